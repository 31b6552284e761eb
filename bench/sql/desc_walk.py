"""ORDER BY ... DESC LIMIT 10 per query, viduvurar only, in process.

ni(id INTEGER PRIMARY KEY, n INTEGER) of 200,000 rows with an index on n,
in memory; each shape runs N queries (default 5) with a new parameter each
(so no statement result is reused) and prints the median. Run it under two
modules (PYTHONPATH or another venv's python) to compare them.

    taskset -c 7 .venv/bin/python bench/sql/desc_walk.py 5
"""

from __future__ import annotations

import sys
import time

import viduvurar as v

ROWS = 200_000
SHAPES = {
    "pk_desc_offset": ("SELECT * FROM ni ORDER BY id DESC LIMIT 10 OFFSET $1", lambda i: [i]),
    "pk_desc_param": ("SELECT * FROM ni WHERE id <= $1 ORDER BY id DESC LIMIT 10", lambda i: [10 + (i * 7919) % ROWS]),
    "index_desc_param": ("SELECT id, n FROM ni WHERE n <= $1 ORDER BY n DESC LIMIT 10",
                         lambda i: [(i * 7919) % 1_000_000]),
}


def main() -> None:
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    db = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    db.execute("CREATE TABLE ni (id INTEGER PRIMARY KEY, n INTEGER)")
    db.execute("BEGIN")
    for b in range(0, ROWS, 5000):
        db.execute("INSERT INTO ni VALUES " + ",".join(f"({i}, {(i * 7919) % 1000000})" for i in range(b + 1, b + 5001)))
    db.execute("COMMIT")
    db.execute("CREATE INDEX ni_n ON ni (n)")
    for name, (sql, params) in SHAPES.items():
        times = []
        for i in range(runs):
            t = time.perf_counter()
            db.execute(sql, params(i)).rows
            times.append(time.perf_counter() - t)
        times.sort()
        print(f"{name}: median {times[len(times) // 2] * 1000:.3f} ms over {runs}")


if __name__ == "__main__":
    main()
