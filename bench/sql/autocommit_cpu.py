"""CPU time per one-row autocommit statement: viduvurar against sqlite3 in one process.

Each engine gets its own table `t (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, s TEXT)`
(loaded with --rows rows for UPDATE, DELETE and the point SELECT, empty for
INSERT), then the statements run in blocks of --block, the engines taking each
block in turn, and the thread CPU time (user + system) of every block is summed
per engine. Taking turns block by block puts a drift of a busy machine on every
engine alike, so the ratios hold where wall times of separate runs do not.

    .venv/bin/python bench/sql/autocommit_cpu.py insert,update,delete,select
    .venv/bin/python bench/sql/autocommit_cpu.py delete --rows 100000 --tenths
    # a second build of the module beside the installed one (e.g. main's, to compare):
    .venv/bin/python bench/sql/autocommit_cpu.py update --other /path/to/_core.cpython-313-x86_64-linux-gnu.so

Settings as the driver's (bench/sql/run.py): WAL and synchronous=OFF for sqlite3,
sync_mode "off" for viduvurar, 8192-byte pages, 128 MiB caches.
"""

from __future__ import annotations

import argparse
import importlib
import re
import sqlite3
import sys
import tempfile
import time
from pathlib import Path

import viduvurar

DDL = "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, s TEXT)"
SQL = {
    "insert": "INSERT INTO t VALUES ($1, $2, $3)",
    "update": "UPDATE t SET n = n + 1 WHERE id = $1",
    "delete": "DELETE FROM t WHERE id = $1",
    "select": "SELECT s FROM t WHERE id = $1",
}
CACHE_PAGES = 16384


def vidu(module, path: str):
    opts = module.DatabaseOptions(argon2_profile="iot", sync_mode="off", cache_size=CACHE_PAGES)
    db = module.connect(path, key="bench", options=opts)
    return lambda sql, params=None: db.execute(sql, params) if params is not None else db.execute(sql)


def lite(path: str):
    db = sqlite3.connect(path, isolation_level=None)
    for pragma in ("page_size=8192", "journal_mode=WAL", "synchronous=OFF", f"cache_size={CACHE_PAGES}"):
        db.execute(f"PRAGMA {pragma}")
    cur = db.cursor()
    return lambda sql, params=None: cur.execute(re.sub(r"\$(\d+)", r"?\1", sql), params or ())


def other_module(so: Path, where: Path):
    """The module built at `so`, importable beside the installed one under another package name."""
    pkg = where / "viduvurar_other"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("from ._core import *  # noqa: F401,F403\n")
    (pkg / so.name).symlink_to(so.resolve())
    sys.path.insert(0, str(where))
    return importlib.import_module("viduvurar_other")


def row(i: int) -> list:
    return [i, i * 7 % 1_000_003, f"name-{i}"]


def run(kind: str, engines: dict, rows: int, block: int) -> dict:
    for ex in engines.values():
        ex(DDL)
        if kind != "insert":
            ex("BEGIN")
            for k in range(0, rows, 500):
                ex("INSERT INTO t VALUES " + ",".join(f"({i},{i * 7 % 1_000_003},'name-{i}')"
                                                      for i in range(k + 1, min(rows, k + 500) + 1)))
            ex("COMMIT")
            ex("SELECT count(*) FROM t WHERE id = $1", [1])  # the load's commit, outside the timing
    args = [row(i) if kind == "insert" else [i] for i in range(1, rows + 1)]
    per_block = {name: [] for name in engines}
    for start in range(0, rows, block):
        part = args[start:start + block]
        for name, ex in engines.items():
            before = time.thread_time()
            for a in part:
                ex(SQL[kind], a)
            per_block[name].append((time.thread_time() - before) / len(part) * 1e6)
    return per_block


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("kinds", help="comma-separated: insert, update, delete, select")
    p.add_argument("--rows", type=int, default=20_000, help="rows loaded, and statements run (default 20,000)")
    p.add_argument("--block", type=int, default=1_000, help="statements per engine turn")
    p.add_argument("--other", type=Path, help="a second build's _core extension module, timed as 'other'")
    p.add_argument("--tenths", action="store_true", help="also print each tenth of the run")
    a = p.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        d = Path(tmp)
        other = other_module(a.other, d) if a.other else None
        for kind in a.kinds.split(","):
            engines = {}
            if other is not None:
                engines["other"] = vidu(other, str(d / f"{kind}-other"))
            engines["viduvurar"] = vidu(viduvurar, str(d / f"{kind}-vidu"))
            engines["sqlite3"] = lite(str(d / f"{kind}-lite"))
            per_block = run(kind, engines, a.rows, a.block)
            mean = {k: sum(v) / len(v) for k, v in per_block.items()}
            line = "  ".join(f"{k} {mean[k]:.1f} us" for k in engines)
            line += f"  viduvurar/sqlite3 {mean['viduvurar'] / mean['sqlite3']:.2f}"
            if other is not None:
                line += f"  viduvurar/other {mean['viduvurar'] / mean['other']:.3f}"
            print(f"{kind:7s} {line}", flush=True)
            if a.tenths:
                t = max(1, len(per_block["sqlite3"]) // 10)
                for k, v in per_block.items():
                    print(f"        {k:9s} tenths: " + " ".join(f"{sum(v[i * t:(i + 1) * t]) / t:5.1f}"
                                                           for i in range(len(v) // t)))


if __name__ == "__main__":
    main()
