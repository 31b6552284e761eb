"""ORDER BY a REAL index column with LIMIT, viduvurar only, in process.

t(id INTEGER PRIMARY KEY, b INTEGER, r REAL) of 200,000 rows in memory with
an index on (b, r) (b takes four values, 50,000 rows each) and u(id, r) with
an index on r, rk(k REAL PRIMARY KEY, id) with k = id / 2; each shape runs N queries (default 20) with parameters
cycling over the four prefixes and prints the time per query. Run it under
two modules (PYTHONPATH or another venv's python) to compare them.

    taskset -c 6 .venv/bin/python bench/sql/real_order_walk.py 20
"""

from __future__ import annotations

import random
import sys
import time

import viduvurar as v

ROWS = 200_000
SHAPES = [
    ("SELECT id, r FROM t WHERE b = $1 ORDER BY r LIMIT 10", lambda i: [i % 4]),
    ("SELECT id, r FROM t WHERE b = $1 ORDER BY r NULLS LAST LIMIT 10 OFFSET 5", lambda i: [i % 4]),
    ("SELECT id, r FROM t WHERE b = $1 ORDER BY r DESC LIMIT 10", lambda i: [i % 4]),
    ("SELECT id, r FROM u ORDER BY r LIMIT 10", lambda i: []),
    ("SELECT id, r FROM u ORDER BY r DESC LIMIT 10", lambda i: []),
    ("SELECT id, r FROM t WHERE b = $1 AND r <= $2 ORDER BY r DESC LIMIT 10", lambda i: [i % 4, 500.0 + i]),
    ("SELECT k, id FROM rk ORDER BY k DESC LIMIT 10", lambda i: []),
    ("SELECT k, id FROM rk WHERE k <= $1 ORDER BY k DESC LIMIT 10", lambda i: [50000.0 + i]),
    ("SELECT k, id FROM rk WHERE k >= $1 ORDER BY k LIMIT 10", lambda i: [50000.0 + i]),
]


def main() -> None:
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    db = v.connect(":memory:", key="bench", options=v.DatabaseOptions(argon2_profile="iot"))
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, b INTEGER, r REAL)")
    db.execute("CREATE INDEX t_br ON t (b, r)")
    db.execute("CREATE TABLE u (id INTEGER PRIMARY KEY, r REAL)")
    db.execute("CREATE INDEX u_r ON u (r)")
    db.execute("CREATE TABLE rk (k REAL PRIMARY KEY, id INTEGER)")
    rnd = random.Random(3)
    db.execute("BEGIN")
    for base in range(0, ROWS, 5000):
        ids = range(base + 1, base + 5001)
        db.execute("INSERT INTO t VALUES " + ",".join(f"({i},{i % 4},{rnd.random() * 1000})" for i in ids))
        db.execute("INSERT INTO u VALUES " + ",".join(f"({i},{rnd.random() * 1000})" for i in ids))
        db.execute("INSERT INTO rk VALUES " + ",".join(f"({i / 2},{i})" for i in ids))
    db.execute("COMMIT")
    for sql, params in SHAPES:
        db.execute(sql, params(0)).rows
        start = time.perf_counter()
        for i in range(runs):
            db.execute(sql, params(i)).rows
        print(f"{(time.perf_counter() - start) / runs * 1e3:9.3f} ms  {sql}")


if __name__ == "__main__":
    main()
