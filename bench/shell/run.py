"""The SQL shell against Debian's sqlite3 command-line shell, one run, same rows.

Two measurements, each with hyperfine (30 runs, medians) on both tools:

- start-up: `viduvurar --passphrase k DB "SELECT 1"` against `sqlite3 DB "SELECT 1"`;
  from the shell's time the time of a script that only imports the module and
  connects (same key-derivation profile, the default "desktop") is subtracted,
  since key derivation and the interpreter's start are paid by design. The rest
  is compared with sqlite3's whole run.
- 100,000-row SELECT to a pipe: five columns (INTEGER, REAL, TEXT, INTEGER with
  NULLs, BLOB) in csv, json, box and line, against `sqlite3 -csv/-json/-box/-line`,
  each minus its own tool's "SELECT 1" run. Output goes through a pipe to `cat`
  into /dev/null for both. Peak RSS of one run of each is reported too (the
  shell renders a result whole before writing it; sqlite3 streams).

    .venv/bin/python bench/shell/run.py              # prints a Markdown table
    .venv/bin/python bench/shell/run.py --runs 10    # quicker
    .venv/bin/python bench/shell/run.py --argon2-profile iot   # on a loaded machine

Needs `hyperfine`, `sqlite3` and `/usr/bin/time` (scripts/apt-packages-bench.txt; `make bench`
installs them).
"""

from __future__ import annotations

import argparse
import datetime
import json
import random
import shlex
import shutil
import sqlite3
import subprocess
import sys
import tempfile
from pathlib import Path

import viduvurar as v

ROWS = 100_000
KEY = "k"
SHELL = str(Path(sys.executable).with_name("viduvurar"))
MODES = ["csv", "json", "box", "line"]


def rows(n: int):
    rng = random.Random(7)
    for i in range(n):
        yield (
            i,
            rng.random() * 1000.0,
            f"text value {rng.randrange(10**9)}",
            None if i % 3 == 0 else rng.randrange(-(10**6), 10**6),
            rng.randbytes(12),
        )


def make_databases(folder: Path, n: int, profile: str | None = None) -> tuple[Path, Path]:
    ours = folder / "shell.db"
    theirs = folder / "shell.sqlite"
    options = v.DatabaseOptions(argon2_profile=profile) if profile else None
    db = v.connect(str(ours), key=KEY, create=True, options=options)
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, r REAL, s TEXT, maybe INTEGER, b BLOB)")
    db.execute("BEGIN")
    for row in rows(n):
        db.execute("INSERT INTO t VALUES ($1, $2, $3, $4, $5)", list(row))
    db.execute("COMMIT")
    db.close()
    del db
    lite = sqlite3.connect(theirs)
    lite.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, r REAL, s TEXT, maybe INTEGER, b BLOB)")
    lite.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?)", rows(n))
    lite.commit()
    lite.close()
    return ours, theirs


def hyperfine(commands: dict[str, str], runs: int, folder: Path) -> tuple[dict[str, float], dict[str, float]]:
    """Median wall seconds and mean CPU seconds (user + system) per named command."""
    out = folder / "hyperfine.json"
    args = ["hyperfine", "--runs", str(runs), "--warmup", "2", "--style", "none", "--export-json", str(out)]
    for name, cmd in commands.items():
        args += ["--command-name", name, cmd]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    data = json.loads(out.read_text())
    wall = {r["command"]: r["median"] for r in data["results"]}
    cpu = {r["command"]: r["user"] + r["system"] for r in data["results"]}
    return wall, cpu


def peak_rss_kib(cmd: str) -> int:
    # Measured by /usr/bin/time: a child forked from this interpreter would
    # report the interpreter's own resident size carried across exec.
    done = subprocess.run(["/usr/bin/time", "-f", "%M", "sh", "-c", cmd],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
    return int(done.stderr.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--rows", type=int, default=ROWS)
    parser.add_argument("--argon2-profile", choices=["iot", "desktop", "server"], default=None,
                        help="key-derivation profile of the shell's database (default: the default, "
                             "\"desktop\"); \"iot\" keeps its jitter from swamping the differences "
                             "on a loaded machine")
    args = parser.parse_args()
    for tool in ("hyperfine", "sqlite3"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing: `make bench` installs it (scripts/apt-packages-bench.txt)")

    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        ours, theirs = make_databases(folder, args.rows, args.argon2_profile)
        q = shlex.quote
        py = q(sys.executable)
        shell = f"{q(SHELL)} --passphrase {KEY}"
        commands = {
            "viduvurar SELECT 1": f"{shell} {q(str(ours))} 'SELECT 1'",
            "import+connect": f"{py} -c " + q(f"import viduvurar as v; v.connect({str(ours)!r}, key={KEY!r})"),
            "sqlite3 SELECT 1": f"sqlite3 {q(str(theirs))} 'SELECT 1'",
        }
        for mode in MODES:
            commands[f"viduvurar {mode}"] = f"{shell} --mode {mode} {q(str(ours))} 'SELECT * FROM t' | cat > /dev/null"
            commands[f"sqlite3 {mode}"] = f"sqlite3 -{mode} {q(str(theirs))} 'SELECT * FROM t' | cat > /dev/null"
        medians, cpu = hyperfine(commands, args.runs, folder)
        rss = {name: peak_rss_kib(cmd.split(" | ")[0]) for name, cmd in commands.items() if " | " in cmd}

    ours_start = medians["viduvurar SELECT 1"] - medians["import+connect"]
    lite_start = medians["sqlite3 SELECT 1"]
    today = datetime.date.today().isoformat()
    profile = args.argon2_profile or "desktop (default)"
    print(f"Shell benchmark, {today}, {args.rows} rows, {args.runs} runs each (hyperfine medians), "
          f"key profile {profile}\n")
    print("| measurement | viduvurar | sqlite3 | viduvurar / sqlite3 |")
    print("|---|---|---|---|")
    print(f"| start-up, SELECT 1 (whole run) | {medians['viduvurar SELECT 1'] * 1000:.1f} ms "
          f"| {lite_start * 1000:.1f} ms | |")
    print(f"| import + connect alone | {medians['import+connect'] * 1000:.1f} ms | | |")
    print(f"| start-up less import + connect | {ours_start * 1000:.1f} ms | {lite_start * 1000:.1f} ms "
          f"| {ours_start / lite_start:.2f} |")
    # CPU time is far less disturbed than wall time by other work on the
    # machine (waiting for a core is not counted).
    ours_cpu = cpu["viduvurar SELECT 1"] - cpu["import+connect"]
    lite_cpu = cpu["sqlite3 SELECT 1"]
    print(f"| start-up less import + connect, CPU (user+system, mean) | {ours_cpu * 1000:.1f} ms "
          f"| {lite_cpu * 1000:.1f} ms | {ours_cpu / lite_cpu:.2f} |")
    for mode in MODES:
        a = medians[f"viduvurar {mode}"] - medians["viduvurar SELECT 1"]
        b = medians[f"sqlite3 {mode}"] - lite_start
        print(f"| {args.rows} rows, {mode} (less SELECT 1) | {a * 1000:.1f} ms | {b * 1000:.1f} ms | {a / b:.2f} |")
    print()
    print("| peak RSS | viduvurar | sqlite3 |")
    print("|---|---|---|")
    for mode in MODES:
        print(f"| {mode} | {rss[f'viduvurar {mode}'] / 1024:.0f} MiB | {rss[f'sqlite3 {mode}'] / 1024:.0f} MiB |")


if __name__ == "__main__":
    main()
