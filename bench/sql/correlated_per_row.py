"""The per-row correlated subqueries of the `correlated` group, viduvurar only,
in process, small enough to run under callgrind.

big (ROWS rows, default 20,000; the benchmark's scale is 100,000), small
(ROWS/10 rows, index on (cat, id)) and cats (1,000 rows), generated as the
group generates them, in memory; then one statement of the chosen shape, N
times (default 1), over ROWS/5 rows of big (4,000 by default):

    correlated_per_row.py SHAPE [N [ROWS]]

  point   CASE WHEN b.x < 500000 THEN (SELECT s.name FROM small s WHERE
          s.id = b.sid) END over big's first rows (a primary-key read)
  max     CASE WHEN c.id % 2 = 0 THEN (SELECT max(s.y) FROM small s WHERE
          s.cat = c.id AND s.y < 50000) END over cats (an index range)
  update  BEGIN; UPDATE big SET x = coalesce((SELECT s.y FROM small s WHERE
          s.id = big.sid), 0) + 1 WHERE big.id <= ROWS/5; ROLLBACK
  none    SELECT 1 (the load alone)

Compare two modules (PYTHONPATH or another venv's python) by the inclusive
instructions of exec::run_correlated_filter (point, max) or exec::execute_update
(update):

    taskset -c 7 valgrind --tool=callgrind --callgrind-out-file=cg.point .venv/bin/python bench/sql/correlated_per_row.py point
    callgrind_annotate --inclusive=yes cg.point | grep 'run_correlated_filter\\|execute_update'
"""

from __future__ import annotations

import random
import sys

import viduvurar as v

ROWS = 20_000
SHAPES = {
    "max": "SELECT c.id, CASE WHEN c.id % 2 = 0 THEN (SELECT max(s.y) FROM small s WHERE s.cat = c.id "
           "AND s.y < 50000) END FROM cats c",
    "point": "SELECT b.id, CASE WHEN b.x < 500000 THEN (SELECT s.name FROM small s WHERE s.id = b.sid) END "
             "FROM big b WHERE b.id <= {fifth}",
    "update": "UPDATE big SET x = coalesce((SELECT s.y FROM small s WHERE s.id = big.sid), 0) + 1 "
              "WHERE big.id <= {fifth}",
    "none": "SELECT 1",
}


def load(db, table: str, rows: list) -> None:
    for i in range(0, len(rows), 1000):
        values = ",".join("(" + ",".join(repr(x) if not isinstance(x, str) else "'%s'" % x for x in r) + ")"
                          for r in rows[i:i + 1000])
        db.execute("INSERT INTO %s VALUES %s" % (table, values))


def main() -> None:
    shape = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    rows = int(sys.argv[3]) if len(sys.argv) > 3 else ROWS
    statement = SHAPES[shape].format(fifth=rows // 5)
    rnd = random.Random(2701)
    n_small = rows // 10
    small = [(i, rnd.randrange(100_000), rnd.randrange(1000), f"name-{i}") for i in range(1, n_small + 1)]
    top = n_small + n_small // 10
    big = [(i, rnd.randint(1, top), rnd.randrange(1000), rnd.randrange(1_000_000)) for i in range(1, rows + 1)]
    db = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    db.execute("CREATE TABLE big (id INTEGER PRIMARY KEY, sid INTEGER, cat INTEGER, x INTEGER)")
    db.execute("CREATE TABLE small (id INTEGER PRIMARY KEY, y INTEGER, cat INTEGER, name TEXT)")
    db.execute("CREATE TABLE cats (id INTEGER PRIMARY KEY)")
    load(db, "big", big)
    load(db, "small", small)
    load(db, "cats", [(i,) for i in range(1000)])
    db.execute("CREATE INDEX small_cat_id ON small (cat, id)")
    for _ in range(runs):
        if shape == "update":
            db.execute("BEGIN")
            db.execute(statement)
            db.execute("ROLLBACK")
        else:
            db.execute(statement)
    db.close()


if __name__ == "__main__":
    main()
