"""Schema changes against sqlite3 (DuckDB left out: no triggers, no
materialized views). Wide table of run.py (R = --rows rows; id INTEGER
PRIMARY KEY, n INTEGER in 0..999,999, x REAL, s TEXT, g INTEGER).

  create_index            CREATE INDEX over n, R rows
  create_unique_index     CREATE UNIQUE INDEX over (n, id), R rows
  create_expr_index_100k  CREATE INDEX over ((n % 1000), lower(s)) WHERE
                          g < 25 (NULL for a seventh of the rows), over the
                          first 100,000 wide rows (fewer when R is smaller)
  insert_no_trigger       --inserts single-row INSERTs with parameters, one
                          transaction (the baseline of the next)
  insert_with_trigger     the same with one AFTER INSERT row trigger that
                          writes a log row (per-row trigger cost = the
                          difference of the two)
  truncate                TRUNCATE t of R rows (sqlite3: DELETE FROM t, its
                          truncate optimisation)
  refresh_matview         REFRESH MATERIALIZED VIEW of 100,000 rows (sqlite3:
                          DELETE + INSERT ... SELECT into a table, one
                          transaction)
  refresh_matview_indexed the plain REFRESH of the view of the next workload
                          (unique index on id, 1% of rows changed)
  refresh_concurrently    REFRESH MATERIALIZED VIEW CONCURRENTLY with 1% of
                          the 100,000 rows changed; the view also carries the
                          unique index CONCURRENTLY needs (sqlite3: the same
                          full rebuild); compare with refresh_matview
"""

from __future__ import annotations

VIEW_ROWS = 100_000
VIEW_SQL = "SELECT id, n, s FROM t WHERE id <= {k}"
TRIGGER = ("CREATE TRIGGER log_ins AFTER INSERT ON t FOR EACH ROW BEGIN "
           "INSERT INTO log VALUES (NEW.id, NEW.a); END")


def index_run(sql):
    def run(e, d):
        e.execute(sql)
    return run


EXPR_INDEX_ROWS = 100_000
EXPR_INDEX = "CREATE INDEX t_e ON t ((n % 1000), lower(s)) WHERE g < 25"


def expr_index_table(h):
    def setup(e, d):
        e.execute(h.WIDE_DDL.format(t="t"))
        h.load(e, "t", d.wide[:EXPR_INDEX_ROWS])
    return setup


def trigger_setup(with_trigger):
    def setup(e, d):
        e.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)")
        e.execute("CREATE TABLE log (id INTEGER PRIMARY KEY, a INTEGER)")
        if with_trigger:
            e.execute(TRIGGER)
    return setup


def truncate_run(e, d):
    e.execute("DELETE FROM t" if e.name == "sqlite3" else "TRUNCATE t")


def view_rows(d):
    return min(VIEW_ROWS, len(d.wide))


def matview_setup(h, indexed, changed=False):
    def setup(e, d):
        h.wide_table(e, d)
        body = VIEW_SQL.format(k=view_rows(d))
        if e.name == "sqlite3":
            e.execute("CREATE TABLE mv (id INTEGER PRIMARY KEY, n INTEGER, s TEXT)")
            e.execute("INSERT INTO mv " + body)
        else:
            e.execute("CREATE MATERIALIZED VIEW mv AS " + body)
            if indexed:
                e.execute("CREATE UNIQUE INDEX mv_id ON mv (id)")
        if changed:
            e.execute(f"UPDATE t SET n = n + 1 WHERE id % 100 = 0 AND id <= {view_rows(d)}")
    return setup


def refresh_run(concurrently):
    def run(e, d):
        if e.name == "sqlite3":
            e.execute("BEGIN")
            e.execute("DELETE FROM mv")
            e.execute("INSERT INTO mv " + VIEW_SQL.format(k=view_rows(d)))
            e.execute("COMMIT")
        else:
            e.execute("REFRESH MATERIALIZED VIEW " + ("CONCURRENTLY " if concurrently else "") + "mv")
    return run


def workloads(h):
    w = h.Workload

    def insert_run(e, d):
        h.insert_param(e, d, txn=True)

    return [
        w("create_index", "ddl", h.wide_table, index_run("CREATE INDEX t_n ON t (n)"), duck=False,
          target="<= 1.5"),
        w("create_unique_index", "ddl", h.wide_table, index_run("CREATE UNIQUE INDEX t_nid ON t (n, id)"),
          duck=False, target="<= 1.5"),
        w("create_expr_index_100k", "ddl", expr_index_table(h), index_run(EXPR_INDEX), duck=False,
          target="<= 1.5"),
        w("insert_no_trigger", "ddl", trigger_setup(False), insert_run, duck=False),
        w("insert_with_trigger", "ddl", trigger_setup(True), insert_run, duck=False, target="<= 1.5"),
        w("truncate", "ddl", h.wide_table, truncate_run, duck=False, target="<= 1.5"),
        w("refresh_matview", "ddl", matview_setup(h, False), refresh_run(False), duck=False, target="<= 1.5"),
        w("refresh_matview_indexed", "ddl", matview_setup(h, True, True), refresh_run(False), duck=False),
        w("refresh_concurrently", "ddl", matview_setup(h, True, True), refresh_run(True), duck=False),
    ]
