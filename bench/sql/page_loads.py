"""One run.py workload alone, on a database made once, to count its page loads.

    .venv/bin/python bench/sql/page_loads.py setup <dir> <workload>   # run.py's own setup, at defaults
    .venv/bin/python bench/sql/page_loads.py run <dir> <workload> [times]
    .venv/bin/python bench/sql/page_loads.py turns <dir> <workload> [rounds]

`run` opens the database at default settings (a write workload on a copy), prints
START, then runs the workload `times` times with its time each. To count what the
run loads, put uprobes on the module's page loaders (root, tracefs) and run it under
`perf stat`:

    SO=<dir of the module>/viduvurar/_core.cpython-313-x86_64-linux-gnu.so   # an unstripped build
    T=/sys/kernel/tracing/uprobe_events
    sym() { nm "$SO" | awk -v s="$1" '$2 ~ /^[Tt]$/ && $3 ~ s {print "0x" $1; exit}'; }   # local: not exported
    echo "p:pages/single $SO:$(sym '^_ZN9viduvurar7storage19load_page_from_fileERNS0_6PageIo')" >> $T
    echo "p:pages/lanes $SO:$(sym '^_ZN9viduvurar7storage11open_frames')" >> $T   # and the other open_frames* forms
    PYTHONPATH=<dir of the module> perf stat -e 'pages:*' .venv/bin/python bench/sql/page_loads.py run <dir> <workload>

FRESH=1 commits a row to a table of its own before each run, so that every run of a
read computes its result again (without it, later runs of a read may be answered
from the last result).

`turns` runs a read workload on the database `setup` made and on a sqlite3 file
of the same setup (made beside it on first use, at sqlite3's defaults), the two
taking turns in one process for `rounds` rounds (default 10) after one untimed
round, each of ours after a commit as FRESH=1 makes it; it prints the medians,
the spreads and ours / sqlite3.

`single` counts pages loaded alone (also a batch's page-by-page fallback), `lanes` the
lane passes of batch loads (up to 16 pages each). Rows: ROWS (default 1,000,000);
INSERTS (default 5,000) sizes the write workloads as run.py's --inserts does.
Read workloads need no generated data to run; FULLDATA=1 makes it for those that do.
"""

from __future__ import annotations

import os
import shutil
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as R  # noqa: E402

R.DEFAULTS = True


def main(argv: list[str]) -> None:
    mode, where, name = argv[:3]
    times = int(argv[3]) if len(argv) > 3 else 1
    rows = int(os.environ.get("ROWS", "1000000"))
    inserts = int(os.environ.get("INSERTS", "5000"))
    if mode == "setup" or os.environ.get("FULLDATA"):
        d = R.Data.make(rows, inserts)
    else:
        d = R.Data(rows, inserts)
        d.wide = [None] * rows
    w = next(x for x in R.WORKLOADS + R.group_workloads() if x.name == name)
    stem = "".join(c if c.isalnum() else "_" for c in w.setup.__qualname__)
    path = os.path.join(where, stem + ".db")
    if mode == "setup":
        if not os.path.exists(path):
            e = R.Vidu(path, w.sync)
            w.setup(e, d)
            e.close()
        print(path)
        return
    if mode == "turns":
        turns(w, d, path, times if len(argv) > 3 else 10)
        return
    if not w.reads:
        for suffix in ("", ".reduvez-keys", ".reduvez-audit"):
            if os.path.exists(path + suffix):
                shutil.copy(path + suffix, path + ".w.db" + suffix)
                # Written back now: the workload's first sync would otherwise
                # flush the whole copy and be timed with it.
                fd = os.open(path + ".w.db" + suffix, os.O_RDONLY)
                os.fsync(fd)
                os.close(fd)
        path += ".w.db"
    e = R.Vidu(path, w.sync)
    # FRESH=1: a small commit before each run, so a read is computed again
    # every time instead of answered from the last result.
    fresh = bool(os.environ.get("FRESH"))
    if fresh:
        e.execute("CREATE TABLE IF NOT EXISTS page_loads_generation (n INTEGER PRIMARY KEY)")
    print("START", flush=True)
    for _ in range(times):
        if fresh:
            e.execute("INSERT INTO page_loads_generation SELECT coalesce(max(n), 0) + 1 FROM page_loads_generation")
        t = time.perf_counter()
        w.run(e, d)
        print(f"{name} {(time.perf_counter() - t) * 1000:.1f} ms", flush=True)
    e.close()


def turns(w, d, path: str, rounds: int) -> None:
    lite_path = path[:-len(".db")] + ".sqlite3.db"
    if not os.path.exists(lite_path):
        e = R.Lite(lite_path, w.sync)
        w.setup(e, d)
        e.close()
    ours, lite = R.Vidu(path, w.sync), R.Lite(lite_path, w.sync)
    ours.execute("CREATE TABLE IF NOT EXISTS page_loads_generation (n INTEGER PRIMARY KEY)")
    times: dict[str, list[float]] = {"ours": [], "sqlite3": []}
    for r in range(rounds + 1):
        ours.execute("INSERT INTO page_loads_generation SELECT coalesce(max(n), 0) + 1 FROM page_loads_generation")
        for name, e in (("ours", ours), ("sqlite3", lite)):
            t = time.perf_counter()
            w.run(e, d)
            if r > 0:
                times[name].append((time.perf_counter() - t) * 1000)
    ours.close()
    lite.close()
    med = {k: statistics.median(v) for k, v in times.items()}
    spread = {k: f"{min(v):.2f}-{max(v):.2f}" for k, v in times.items()}
    print(f"{w.name}: ours {med['ours']:.2f} ms ({spread['ours']}), sqlite3 {med['sqlite3']:.2f} ms "
          f"({spread['sqlite3']}), ours / sqlite3 {med['ours'] / med['sqlite3']:.2f}", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
