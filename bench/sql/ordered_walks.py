"""ORDER BY ... LIMIT 10 walks per query, viduvurar only, in process.

A file database of 200,000 rows like the benchmark's wide table t(id INTEGER
PRIMARY KEY, n INTEGER, x REAL, s TEXT, g INTEGER) with an index on n, and
ni(id, n) with an index on n; each shape runs N queries (default 3,000) with
parameters cycling over a few values, so that its pages are cached, and
prints the time per query. Run it under two modules (PYTHONPATH or another
venv's python) to compare them; under callgrind with
--toggle-collect='viduvurar::connection::Connection::execute*' for the
instructions per query.

    taskset -c 4 .venv/bin/python bench/sql/ordered_walks.py 3000
"""

from __future__ import annotations

import random
import sys
import tempfile
import time
from pathlib import Path

import viduvurar as v

ROWS = 200_000
SHAPES = {
    "pk_desc_offset": ("SELECT * FROM t ORDER BY id DESC LIMIT 10 OFFSET $1", lambda i: [i % 1000]),
    "pk_desc_offset_id": ("SELECT id FROM t ORDER BY id DESC LIMIT 10 OFFSET $1", lambda i: [i % 1000]),
    "pk_param": ("SELECT * FROM t WHERE id >= $1 ORDER BY id LIMIT 10", lambda i: [1 + (i % 50) * 3_999]),
    "index_param": ("SELECT id, n FROM ni WHERE n >= $1 ORDER BY n LIMIT 10", lambda i: [(i % 50) * 19_997]),
    "index_desc_param": ("SELECT id, n FROM ni WHERE n <= $1 ORDER BY n DESC LIMIT 10",
                         lambda i: [(i % 50) * 19_997]),
    "index_order_offset": ("SELECT id, n FROM ni ORDER BY n LIMIT 10 OFFSET $1", lambda i: [i % 100]),
    "wide_index_desc": ("SELECT id, n FROM t WHERE n <= $1 ORDER BY n DESC LIMIT 10", lambda i: [(i % 50) * 19_997]),
    "wide_index_offset": ("SELECT id, n FROM t ORDER BY n LIMIT 10 OFFSET $1", lambda i: [i % 100]),
}


def build(path: Path) -> None:
    db = v.connect(str(path), key="bench", options=v.DatabaseOptions(argon2_profile="iot", sync_mode="off"))
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, x REAL, s TEXT, g INTEGER)")
    db.execute("CREATE TABLE ni (id INTEGER PRIMARY KEY, n INTEGER)")
    rnd = random.Random(7)
    db.execute("BEGIN")
    for b in range(0, ROWS, 5000):
        vals = [(i, rnd.randrange(1_000_000)) for i in range(b + 1, b + 5001)]
        db.execute("INSERT INTO ni VALUES " + ",".join(f"({i},{n})" for i, n in vals))
        db.execute("INSERT INTO t VALUES " + ",".join(f"({i},{n},{n / 7.0},'text {n} padding',{i % 50})"
                                                      for i, n in vals))
    db.execute("COMMIT")
    db.execute("CREATE INDEX t_n ON t (n)")
    db.execute("CREATE INDEX ni_n ON ni (n)")
    db.close()


def main() -> None:
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3000
    only = sys.argv[2].split(",") if len(sys.argv) > 2 else list(SHAPES)
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "walks.vdb"
        build(path)
        db = v.connect(str(path), key="bench",
                       options=v.DatabaseOptions(argon2_profile="iot", sync_mode="off", cache_size=16384))
        for name in only:
            sql, params = SHAPES[name]
            for i in range(200):
                db.execute(sql, params(i)).rows
            start = time.perf_counter()
            for i in range(runs):
                db.execute(sql, params(i)).rows
            print(f"{name}: {(time.perf_counter() - start) / runs * 1e6:.1f} us per query over {runs}")


if __name__ == "__main__":
    main()
