"""The catalog's share of statements, against sqlite3 (sync "off" against
synchronous=OFF, WAL). DuckDB is left out: single-statement round trips.

  point_select_1_table      --inserts runs of `SELECT v FROM t WHERE id = $1`
                            (random ids) on a database whose schema holds t
  point_select_1000_tables  the same loop with 999 more tables in the schema,
                            each with DEFAULT and CHECK texts (the per-statement
                            catalog check must not grow with the schema)
  create_1000_tables        1,000 CREATE TABLE statements in one transaction
"""

from __future__ import annotations

import random

TABLES = 1_000
ROWS = 100_000


def extra_table(i: int) -> str:
    return (f"CREATE TABLE x{i} (id INTEGER PRIMARY KEY, a INTEGER DEFAULT {i} CHECK (a >= 0), "
            f"s TEXT DEFAULT 'v{i}' CHECK (length(s) < 100), r REAL)")


def point_setup(extra_tables: int):
    def setup(e, d):
        e.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)")
        e.execute("BEGIN")
        for i in range(extra_tables):
            e.execute(extra_table(i))
        e.execute("COMMIT")
        from_rows = [(i, i * 7) for i in range(1, ROWS + 1)]
        e.execute("BEGIN")
        for k in range(0, ROWS, 500):
            e.execute("INSERT INTO t VALUES " + ",".join(f"({i},{v})" for i, v in from_rows[k:k + 500]))
        e.execute("COMMIT")
    return setup


def point_run(e, d):
    rnd = random.Random(17)
    for _ in range(d.inserts):
        e.rows("SELECT v FROM t WHERE id = $1", [rnd.randrange(1, ROWS + 1)])


def create_tables(e, d):
    e.execute("BEGIN")
    for i in range(TABLES):
        e.execute(extra_table(i))
    e.execute("COMMIT")


def workloads(h):
    W = h.Workload
    return [
        W("point_select_1_table", "catalog", point_setup(0), point_run, duck=False, target="<= 1.0"),
        W("point_select_1000_tables", "catalog", point_setup(TABLES - 1), point_run, duck=False, target="<= 1.0"),
        W("create_1000_tables", "catalog", h.no_setup, create_tables, duck=False, target="<= 1.5"),
    ]
