"""One statement kind over tables with expression and partial indexes, for callgrind.

    python bench/sql/index_expression_statements.py create N   # N wide rows, then CREATE INDEX
                                                               # ((n % 1000), lower(s)) WHERE g < 25
    python bench/sql/index_expression_statements.py join N     # two N-row tables, LEFT JOIN on
                                                               # l.x + 950 < r.y AND lower(l.t) <> r.u
    python bench/sql/index_expression_statements.py update N   # 2,000 rows, three expression/partial
                                                               # indexes, N autocommit one-row UPDATEs
    python bench/sql/index_expression_statements.py updtxn N   # the same N UPDATEs in one transaction
    python bench/sql/index_expression_statements.py delete N   # N autocommit one-row DELETEs

Run with N and with 0 (same setup) and subtract for the cost per statement. The module is the
one on PYTHONPATH (a copy of another build's module to compare).
"""

from __future__ import annotations

import random
import sys

import viduvurar as v

WORDS = ["alpha", "Beta", "gamma", "Delta"]
INDEXES = ("CREATE INDEX m_e ON m ((n % 1000))", "CREATE INDEX m_ls ON m (lower(s))",
           "CREATE INDEX m_pn ON m (x) WHERE n < 500000")


def main() -> None:
    mode, n = sys.argv[1], int(sys.argv[2])
    db = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    rnd = random.Random(7)
    if mode == "create":
        db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, x REAL, s TEXT, g INTEGER)")
        db.execute("BEGIN")
        for i in range(1, n + 1):
            db.execute("INSERT INTO t VALUES ($1, $2, $3, $4, $5)",
                       [i, rnd.randrange(1_000_000), rnd.random(), f"{rnd.choice(WORDS)}-{i}",
                        None if i % 7 == 0 else rnd.randrange(50)])
        db.execute("COMMIT")
        db.execute("CREATE INDEX t_e ON t ((n % 1000), lower(s)) WHERE g < 25")
    elif mode == "join":
        db.execute("CREATE TABLE nl_l (id INTEGER PRIMARY KEY, x INTEGER, t TEXT)")
        db.execute("CREATE TABLE nl_r (id INTEGER PRIMARY KEY, y INTEGER, u TEXT)")
        for table in ("nl_l", "nl_r"):
            db.execute("BEGIN")
            for i in range(1, n + 1):
                db.execute(f"INSERT INTO {table} VALUES ($1, $2, $3)",
                           [i, None if i % 13 == 0 else rnd.randrange(1000),
                            None if i % 17 == 0 else rnd.choice(WORDS).lower()])
            db.execute("COMMIT")
        db.query("SELECT l.id, r.id FROM nl_l l LEFT JOIN nl_r r ON l.x + 950 < r.y AND lower(l.t) <> r.u "
                 "ORDER BY l.id, r.id")
    elif mode in ("update", "updtxn", "delete"):
        db.execute("CREATE TABLE m (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, s TEXT, x REAL, g INTEGER, "
                   "u INTEGER NOT NULL)")
        for ddl in INDEXES:
            db.execute(ddl)
        db.execute("BEGIN")
        for i in range(1, 2001):
            db.execute("INSERT INTO m VALUES ($1, $2, $3, $4, $5, $6)",
                       [i, rnd.randrange(1_000_000), f"w-{i}", rnd.random(), rnd.randrange(50), i])
        db.execute("COMMIT")
        if mode == "updtxn":
            db.execute("BEGIN")
        for k in range(n):
            if mode == "delete":
                db.execute("DELETE FROM m WHERE id = $1", [k + 1])
            else:
                db.execute("UPDATE m SET n = n + 1 WHERE id = $1", [k % 2000 + 1])
        if mode == "updtxn":
            db.execute("COMMIT")
    else:
        sys.exit(f"unknown mode {mode!r}")


if __name__ == "__main__":
    main()
