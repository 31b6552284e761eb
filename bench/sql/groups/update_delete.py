"""UPDATE and DELETE: single-row statements by primary key (the compiled
point forms) in autocommit and inside one transaction, a 10% primary-key
range updated in place and deleted (also from a table with two secondary
indexes, whose entries go too), an UPDATE selected by a non-indexed
column, and ON DELETE CASCADE of one parent with `inserts` children.

The six-index workloads run on a table of their own (100,000 rows, an
INTEGER primary key and six secondary indexes: INTEGER, TEXT, REAL, a
composite one, a UNIQUE one and a partial one) and change 20% of its rows in
one statement: DELETE by a primary-key range and by a range of an indexed
column, UPDATE of an indexed column by a primary-key range. PostgreSQL runs
them too. `update_expr_partial_indexes` runs the same UPDATE on the table
with other indexes: two expression indexes and a UNIQUE expression index
(one over the updated column), and two partial ones (one whose predicate
reads the updated column).
`insert_expr_partial_indexes_10k` inserts 10,000 of those rows, one
parameterized INSERT each in one transaction, into the empty table with the
same expression and partial indexes.

Peak memory: while a workload of this group runs, a sampling thread reads the
process's resident set every 2 ms; the growth above the resident set at the
start of the run is printed per engine after the table (one process holds
every engine, so only the growth during the run is the engine's own).
"""

from __future__ import annotations

import atexit
import os
import random
import threading

RANGE_DDL = "CREATE TABLE r (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, x REAL NOT NULL, s TEXT)"
POINT_DDL = "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, s TEXT)"
MANY_DDL = "CREATE TABLE m (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, s TEXT, x REAL, g INTEGER, u INTEGER NOT NULL)"
MANY_INDEXES = (
    "CREATE INDEX m_n ON m (n)",
    "CREATE INDEX m_s ON m (s)",
    "CREATE INDEX m_x ON m (x)",
    "CREATE INDEX m_gn ON m (g, n)",
    "CREATE UNIQUE INDEX m_u ON m (u)",
    "CREATE INDEX m_p ON m (x) WHERE g < 10",
)
# The same table with indexes that read the updated column n through an
# expression or a partial-index predicate (the predicate flips for the rows
# that cross 500,000).
EXPR_PARTIAL_INDEXES = (
    "CREATE INDEX m_n ON m (n)",
    "CREATE INDEX m_e ON m ((n % 1000))",
    "CREATE INDEX m_ls ON m (lower(s))",
    "CREATE INDEX m_pn ON m (x) WHERE n < 500000",
    "CREATE INDEX m_pg ON m (u) WHERE g < 10",
    "CREATE UNIQUE INDEX m_ue ON m ((u * 2))",
)
MANY_ROWS = 100_000
EXPR_INSERTS = 10_000  # rows of insert_expr_partial_indexes_10k

_PAGE = os.sysconf("SC_PAGE_SIZE")
_peaks: list = []


def _rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * _PAGE


def _report():
    if not _peaks:
        return
    print("\n| update/delete workload | engine | peak resident growth during the run |")
    print("|---|---|---|")
    for name, engine, grown in _peaks:
        print(f"| {name} | {engine} | {grown / (1 << 20):.1f} MiB |")


atexit.register(_report)


def with_peak(name, run):
    """`run` with the resident-set growth sampled while it runs."""

    def measured(e, d):
        start = _rss()
        top = [start]
        done = threading.Event()

        def sample():
            while not done.wait(0.002):
                top[0] = max(top[0], _rss())

        t = threading.Thread(target=sample, daemon=True)
        t.start()
        try:
            return run(e, d)
        finally:
            done.set()
            t.join()
            top[0] = max(top[0], _rss())
            _peaks.append((name, e.name, top[0] - start))

    return measured


def workloads(h):
    # The first statement after a large load pays for that load's commit
    # (issue of small commits, not of UPDATE); one read outside the timed part takes it.
    # It binds a parameter: the module's first bound parameter imports the
    # Python modules its conversions use, a one-time cost of the process
    # that would otherwise land in whichever workload runs first.
    def settle(e, table):
        e.rows(f"SELECT count(*) FROM {table} WHERE id = $1", [1])

    def point_table(e, d):
        e.execute(POINT_DDL)
        h.load(e, "t", [(i, a, s) for i, a, s in d.small])
        settle(e, "t")

    def range_rows(d):
        return [(i, n, x, s) for i, n, x, s, _ in d.wide]

    def range_table(e, d):
        e.execute(RANGE_DDL)
        h.load(e, "r", range_rows(d))
        settle(e, "r")

    def per_key(sql, txn):
        def run(e, d):
            if txn:
                e.execute("BEGIN")
            for i, _, _ in d.small:
                e.execute(sql, [i])
            if txn:
                e.execute("COMMIT")

        return run

    def point_update(txn):
        return per_key("UPDATE t SET n = n + 1 WHERE id = $1", txn)

    def point_delete(txn):
        return per_key("DELETE FROM t WHERE id = $1", txn)

    def tenth(d):
        lo = d.rows * 45 // 100
        return [lo, lo + d.rows // 10]

    def indexed_range_table(e, d):
        range_table(e, d)
        e.execute("CREATE INDEX r_n ON r (n)")
        e.execute("CREATE INDEX r_s ON r (s)")
        settle(e, "r")

    def range_update(e, d):
        e.execute("UPDATE r SET n = n + 1 WHERE id > $1 AND id <= $2", tenth(d))

    def range_delete(e, d):
        e.execute("DELETE FROM r WHERE id > $1 AND id <= $2", tenth(d))

    def scan_update(e, d):
        e.execute("UPDATE r SET x = x + 1 WHERE n < 100000")

    def cascade_setup(e, d):
        e.execute("CREATE TABLE p (id INTEGER PRIMARY KEY, name TEXT)")
        e.execute("CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) ON DELETE CASCADE, v INTEGER)")
        e.execute("INSERT INTO p VALUES (1, 'one'), (2, 'two')")
        h.load(e, "c", [(i, 1, a) for i, a, _ in d.small] + [(len(d.small) + 1, 2, 0)])
        settle(e, "c")

    def cascade_run(e, d):
        e.execute("DELETE FROM p WHERE id = 1")

    many = []

    def many_rows():
        # Made once, in a random insertion order; u is a permutation (UNIQUE).
        if not many:
            rnd = random.Random(20261217)
            words = ["alpha", "Beta", "gamma", "Delta", "epsilon", "Zeta", "eta", "Theta", "iota", "Kappa"]
            us = list(range(MANY_ROWS))
            rnd.shuffle(us)
            rows = [(i, rnd.randrange(1_000_000), f"{rnd.choice(words)}-{rnd.randrange(100_000):05d}",
                     rnd.random() * 1000.0, rnd.randrange(50), us[i - 1]) for i in range(1, MANY_ROWS + 1)]
            rnd.shuffle(rows)
            many.extend(rows)
        return many

    def indexed_many_table(indexes):
        def setup(e, d):
            e.execute(MANY_DDL)
            for ddl in indexes:
                e.execute(ddl)
            h.load(e, "m", many_rows())
            settle(e, "m")
        return setup

    many_table = indexed_many_table(MANY_INDEXES)

    fifth = [MANY_ROWS * 2 // 5, MANY_ROWS * 3 // 5]  # ids (lo, hi]: 20% of the rows
    n_fifth = [400_000, 600_000]  # n in [lo, hi): about 20% of the rows

    def many_delete_by_key(e, d):
        e.execute("DELETE FROM m WHERE id > $1 AND id <= $2", fifth)

    def many_delete_by_column(e, d):
        e.execute("DELETE FROM m WHERE n >= $1 AND n < $2", n_fifth)

    def many_update_indexed(e, d):
        e.execute("UPDATE m SET n = n + 1 WHERE id > $1 AND id <= $2", fifth)

    def empty_expr_table(e, d):
        e.execute(MANY_DDL)
        for ddl in EXPR_PARTIAL_INDEXES:
            e.execute(ddl)
        settle(e, "m")

    def insert_expr_indexed(e, d):
        e.execute("BEGIN")
        for r in many_rows()[:EXPR_INSERTS]:
            e.execute("INSERT INTO m VALUES ($1, $2, $3, $4, $5, $6)", list(r))
        e.execute("COMMIT")

    W = h.Workload
    spec = [
        ("update_point_autocommit", point_table, point_update(False), "<= 1.0"),
        ("update_point_txn", point_table, point_update(True), "<= 1.0"),
        ("delete_point_autocommit", point_table, point_delete(False), "<= 1.0"),
        ("delete_point_txn", point_table, point_delete(True), "<= 1.0"),
        ("update_range_10pct", range_table, range_update, "<= 1.5"),
        ("delete_range_10pct", range_table, range_delete, "<= 1.5"),
        ("delete_range_10pct_indexed", indexed_range_table, range_delete, "<= 1.5"),
        ("update_by_nonindexed", range_table, scan_update, "<= 1.5"),
        ("delete_cascade_children", cascade_setup, cascade_run, "<= 1.5"),
    ]
    out = [W(name, "update_delete", setup, with_peak(name, run), duck=False, target=t)
           for name, setup, run, t in spec]
    many_spec = [
        ("delete_range_6_indexes", many_delete_by_key),
        ("delete_column_range_6_indexes", many_delete_by_column),
        ("update_indexed_column_6_indexes", many_update_indexed),
    ]
    out += [W(name, "update_delete", many_table, with_peak(name, run), duck=False, pg=True, target="<= 1.5")
            for name, run in many_spec]
    out.append(W("update_expr_partial_indexes", "update_delete", indexed_many_table(EXPR_PARTIAL_INDEXES),
                 with_peak("update_expr_partial_indexes", many_update_indexed), duck=False, pg=True,
                 target="<= 1.5"))
    out.append(W("insert_expr_partial_indexes_10k", "update_delete", empty_expr_table,
                 with_peak("insert_expr_partial_indexes_10k", insert_expr_indexed), duck=False, target="<= 1.5"))
    return out
