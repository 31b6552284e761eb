"""Per-row subqueries bounded by a CASE over the outer row whose branches
differ in type (INTEGER, REAL, TEXT), the shape of a slow differential
seed: an ORDER BY ... LIMIT 1 walk and a MAX-like walk under `<` / `<=`
bounds on an INTEGER column, over an inner table indexed on that column
(ix) and an unindexed copy (nx), ROWS rows each (default 2,600), in memory.

    case_range_per_row.py [ROWS [REPEATS [NAME[:T]]]]

Prints the median wall time of each statement over REPEATS runs (default 3).
Compare two modules through PYTHONPATH, pinned:

    taskset -c 7 .venv/bin/python bench/sql/case_range_per_row.py
    PYTHONPATH=/work/main/.venv/lib/python3.13/site-packages taskset -c 7 .venv/bin/python bench/sql/case_range_per_row.py
"""

from __future__ import annotations

import random
import statistics
import sys
import time

import viduvurar as v

STATEMENTS = {
    "walk": "SELECT o.g, o.id, (SELECT i.t FROM {T} i WHERE i.t IS NOT NULL AND i.a < CASE o.id % 3 WHEN 0 "
            "THEN o.r WHEN 1 THEN o.id ELSE o.t END ORDER BY i.t DESC LIMIT 1) FROM nx o ORDER BY o.g, o.id",
    "walk2": "SELECT o.g, o.id, (SELECT i.r FROM {T} i WHERE i.r IS NOT NULL AND i.a <= CASE o.id % 2 WHEN 0 "
             "THEN o.r ELSE o.t END AND (i.t > 'abc') ORDER BY i.r DESC LIMIT 1) FROM nx o ORDER BY o.g, o.id",
    "sum": "SELECT o.g, o.id, (SELECT sum(i.b) FROM {T} i WHERE i.a = CASE o.id % 2 WHEN 0 THEN o.a ELSE o.t END) "
           "FROM nx o ORDER BY o.g, o.id",
}


def main() -> None:
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 2600
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    only = sys.argv[3] if len(sys.argv) > 3 else ""
    rnd = random.Random(986500)
    texts = ["", "a", " a", "abc", "abd", "ab", "zz", "é", "Ä", "x'y", None, "abcabcabc", "mmm"]
    reals = [0.0, -0.0, 1.0, 2.0, -2.5, 100.125, 1e300, None, 3.0, 7.0]
    data = []
    for n in range(rows):
        data.append((rnd.choice(["", "x", "y", "Z", "é"]), n, rnd.choice([None] + list(range(-4, 40))),
                     rnd.choice([None] + list(range(-5, 13))), rnd.choice(reals), rnd.choice(texts)))
    db = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    for t in ("ix", "nx"):
        db.execute("CREATE TABLE %s (g TEXT, id INTEGER, a INTEGER, b INTEGER, r REAL, t TEXT, "
                   "PRIMARY KEY (g, id))" % t)
        for k in range(0, rows, 500):
            db.execute("INSERT INTO %s VALUES %s" % (t, ", ".join(
                "(%s)" % ", ".join("NULL" if x is None else ("'%s'" % x.replace("'", "''") if isinstance(x, str)
                                                            else repr(x)) for x in r)
                for r in data[k:k + 500])))
    db.execute("CREATE INDEX ix_ab ON ix (a, b)")
    db.execute("CREATE INDEX ix_a ON ix (a)")
    for name, sql in STATEMENTS.items():
        for t in ("ix", "nx"):
            if only and only not in (name, "%s:%s" % (name, t)):
                continue
            times = []
            for _ in range(repeats):
                start = time.perf_counter()
                db.execute(sql.format(T=t))
                times.append(time.perf_counter() - start)
            print("%-6s %s %8.3f s" % (name, t, statistics.median(times)), flush=True)


if __name__ == "__main__":
    main()
