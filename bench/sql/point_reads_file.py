"""The per-row point reads of the `correlated` group over a database file at
the group's full size (big 1,000,000 rows, small 100,000), viduvurar only, in
process: the file is built on the first call and reused after, then one
statement runs RUNS times and the median and best times are printed.

    point_reads_file.py FILE RUNS SHAPE

  point   CASE WHEN b.x < 500000 THEN (SELECT s.name FROM small s WHERE
          s.id = b.sid) END over big's first 20,000 rows
  update  BEGIN; UPDATE big SET x = coalesce((SELECT s.y FROM small s WHERE
          s.id = big.sid), 0) + 1 WHERE big.id <= 20000; ROLLBACK

The cache is run.py's (16,384 pages), so after the first run every page is
in the pool; compare two modules by PYTHONPATH, or under callgrind with
--cache-sim=yes for the misses of a search.
"""

from __future__ import annotations

import os
import random
import sys
import time

import viduvurar as v

ROWS = 1_000_000
STATEMENTS = {
    "point": "SELECT b.id, CASE WHEN b.x < 500000 THEN (SELECT s.name FROM small s WHERE s.id = b.sid) END "
             "FROM big b WHERE b.id <= 20000",
    "update": "UPDATE big SET x = coalesce((SELECT s.y FROM small s WHERE s.id = big.sid), 0) + 1 "
              "WHERE big.id <= 20000",
}


def build(path: str, opts) -> None:
    rnd = random.Random(2701)
    n_small = ROWS // 10
    small = [(i, rnd.randrange(100_000), rnd.randrange(1000), f"name-{i}") for i in range(1, n_small + 1)]
    top = n_small + n_small // 10
    big = [(i, rnd.randint(1, top), rnd.randrange(1000), rnd.randrange(1_000_000)) for i in range(1, ROWS + 1)]
    db = v.connect(path, key="k", options=opts)
    db.execute("CREATE TABLE big (id INTEGER PRIMARY KEY, sid INTEGER, cat INTEGER, x INTEGER)")
    db.execute("CREATE TABLE small (id INTEGER PRIMARY KEY, y INTEGER, cat INTEGER, name TEXT)")
    for table, rows in (("big", big), ("small", small)):
        for i in range(0, len(rows), 1000):
            values = ",".join("(" + ",".join(repr(x) if not isinstance(x, str) else "'%s'" % x for x in r) + ")"
                              for r in rows[i:i + 1000])
            db.execute(f"INSERT INTO {table} VALUES {values}")
    db.execute("CREATE INDEX small_cat_id ON small (cat, id)")
    db.close()


def main() -> None:
    path, runs, shape = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    opts = v.DatabaseOptions(argon2_profile="iot", cache_size=16384)
    if not os.path.exists(path):
        build(path, opts)
    db = v.connect(path, key="k", options=opts)
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        if shape == "update":
            db.execute("BEGIN")
            db.execute(STATEMENTS[shape])
            db.execute("ROLLBACK")
        else:
            db.execute(STATEMENTS[shape])
        times.append((time.perf_counter() - t) * 1000)
    times.sort()
    print(shape, "median ms %.2f min %.2f" % (times[len(times) // 2], times[0]))
    db.close()


if __name__ == "__main__":
    main()
