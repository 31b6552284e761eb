"""The connection's own share of every statement, against sqlite3 (sync
"off" against synchronous=OFF, WAL). DuckDB is left out: these are
single-statement round trips, not the work it is built for.

  select_param_cached     100,000 executions of one cached `SELECT $1`, a new
                          parameter each time
  empty_transactions      10,000 explicit BEGIN + COMMIT with nothing between
  first_execution_1000    the first execution of 1,000 distinct statement
                          texts (parse and plan on a cache miss), each a point
                          SELECT on its own table (sqlite3: prepare and step)
"""

from __future__ import annotations

CACHED_RUNS = 100_000
EMPTY_TXNS = 10_000
DISTINCT_TEXTS = 1_000


def select_param(e, d):
    for i in range(CACHED_RUNS):
        e.rows("SELECT $1", [i])


def empty_transactions(e, d):
    for _ in range(EMPTY_TXNS):
        e.execute("BEGIN")
        e.execute("COMMIT")


def distinct_setup(e, d):
    e.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)")
    e.execute("INSERT INTO t VALUES (1, 10)")


def first_executions(e, d):
    # Distinct texts that all mean the same point read: every one is a cache miss.
    for k in range(DISTINCT_TEXTS):
        e.rows(f"SELECT v + {k} FROM t WHERE id = 1")


def workloads(h):
    W = h.Workload
    return [
        W("select_param_cached", "connection", h.no_setup, select_param, duck=False, target="<= 1.0"),
        W("empty_transactions", "connection", h.no_setup, empty_transactions, duck=False, target="<= 1.0"),
        W("first_execution_1000", "connection", distinct_setup, first_executions, duck=False, target="<= 1.5"),
    ]
