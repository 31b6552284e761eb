"""Scans stopped after a few long values, on a cold page cache, viduvurar only.

Builds (once) a table of 2,000 rows whose values are 40,000 characters (five
overflow pages each) and times LIMIT queries over it, each on a freshly
opened connection so that the cache is empty; median of 15. What pages a
scan loads ahead of its reads shows here: a LIMIT 1 should cost about one
value's pages.

    PYTHONPATH=<module dir> taskset -c 4,5 .venv/bin/python bench/sql/limit_scan.py /tmp/limit.vdb
"""

from __future__ import annotations

import os
import sys
import time

import viduvurar as v

QUERIES = [
    "SELECT substr(s, $1, 3) FROM o LIMIT 1",
    "SELECT id, substr(s, $1, 3) FROM o WHERE id > 1000 LIMIT 3",
]


def options():
    return v.DatabaseOptions(argon2_profile="iot", sync_mode="off")


def build(path: str) -> None:
    db = v.connect(path, key="k", options=options())
    db.execute("CREATE TABLE o (id INTEGER PRIMARY KEY, s TEXT)")
    for start in range(0, 2000, 50):
        db.execute("INSERT INTO o VALUES " + ", ".join(f"({i}, '{'x' * 40000}')" for i in range(start + 1, start + 51)))
    db.close()


def main() -> None:
    path = sys.argv[1]
    if not os.path.exists(path):
        build(path)
    for q in QUERIES:
        times = []
        for n in range(15):
            db = v.connect(path, key="k", options=options())
            db.query("SELECT 1")
            start = time.perf_counter()
            db.query(q, [39000 + n])  # a new argument each time: no result is reused
            times.append(time.perf_counter() - start)
            db.close()
        times.sort()
        print(f"median {times[len(times) // 2] * 1e3:8.3f} ms  {q}")


if __name__ == "__main__":
    main()
