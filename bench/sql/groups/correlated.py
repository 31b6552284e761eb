"""Correlated subquery and LATERAL workloads against sqlite3 and DuckDB, same
data and indexes.

Tables (R = --rows, 1,000,000 at full size):
  big   (R rows):    id INTEGER PRIMARY KEY, sid INTEGER in 1..1.1*R/10, cat in 0..999, x in 0..999,999
  small (R/10 rows): id INTEGER PRIMARY KEY, y in 0..99,999, cat in 0..999, name TEXT; index on (cat, id)
  cats  (1,000 rows): id INTEGER PRIMARY KEY in 0..999
About a tenth of big's rows name no small row. The first-match workloads
also run on PostgreSQL. The LATERAL top-3 per category
is written with ROW_NUMBER() for SQLite (it has no LATERAL); the per-row apply
reads 100,000 outer rows.
"""

from __future__ import annotations

import random


def tables(d) -> tuple[list, list, list]:
    if "correlated_tables" not in d.__dict__:
        rnd = random.Random(2701)
        n_small = max(10, d.rows // 10)
        small = [(i, rnd.randrange(100_000), rnd.randrange(1000), f"name-{i}") for i in range(1, n_small + 1)]
        top = n_small + n_small // 10
        big = [(i, rnd.randint(1, top), rnd.randrange(1000), rnd.randrange(1_000_000)) for i in range(1, d.rows + 1)]
        cats = [(i,) for i in range(1000)]
        d.__dict__["correlated_tables"] = (big, small, cats)
    return d.__dict__["correlated_tables"]


def correlated_tables(h):
    def setup(e, d):
        big, small, cats = tables(d)
        e.execute("CREATE TABLE big (id INTEGER PRIMARY KEY, sid INTEGER, cat INTEGER, x INTEGER)")
        e.execute("CREATE TABLE small (id INTEGER PRIMARY KEY, y INTEGER, cat INTEGER, name TEXT)")
        e.execute("CREATE TABLE cats (id INTEGER PRIMARY KEY)")
        h.load(e, "big", big)
        h.load(e, "small", small)
        h.load(e, "cats", cats)
        e.execute("CREATE INDEX small_cat_id ON small (cat, id)")
    return setup


EXISTS = "SELECT b.id FROM big b WHERE EXISTS (SELECT 1 FROM small s WHERE s.id = b.sid AND s.y > 50000)"
LATERAL = ("SELECT c.id, l.y FROM cats c, LATERAL (SELECT s.y FROM small s WHERE s.cat = c.id "
           "ORDER BY s.y DESC LIMIT 3) AS l")
LATERAL_ROW_NUMBER = ("SELECT cat, y FROM (SELECT s.cat, s.y, ROW_NUMBER() OVER (PARTITION BY s.cat ORDER BY s.y DESC) "
                      "AS rn FROM small s JOIN cats c ON s.cat = c.id) WHERE rn <= 3")


def exists_in_txn_after_inserts(e, d):
    """BEGIN, 1,000 single-row INSERTs into small, the EXISTS, ROLLBACK."""
    n_small = len(tables(d)[1])
    e.execute("BEGIN")
    try:
        for k in range(1, 1001):
            i = n_small + k
            e.execute("INSERT INTO small VALUES ($1, $2, $3, $4)", [i, k * 97 % 100_000, k % 1000, f"name-{i}"])
        return len(e.rows(EXISTS))
    finally:
        e.execute("ROLLBACK")


UPDATE_SET = ("UPDATE big SET x = coalesce((SELECT s.y FROM small s WHERE s.id = big.sid), 0) + 1 "
              "WHERE big.id <= 20000")


def update_set_rolled_back(e, d):
    """BEGIN, an UPDATE of 20,000 rows whose SET value reads each row through
    a subquery under COALESCE (computed row by row), ROLLBACK."""
    e.execute("BEGIN")
    try:
        e.execute(UPDATE_SET)
        return len(e.rows("SELECT id FROM big WHERE id <= 3"))
    finally:
        e.execute("ROLLBACK")


def in_tables(h):
    """t1 (1,200 rows) and t2 (3,600 rows, three per t1 row), a in 0..99 in
    both: every t1 value is among t2's first 100 rows."""
    def setup(e, d):
        e.execute("CREATE TABLE t1 (id INTEGER PRIMARY KEY, a INTEGER)")
        e.execute("CREATE TABLE t2 (id INTEGER PRIMARY KEY, t1id INTEGER, a INTEGER)")
        h.load(e, "t1", [(i, i % 100) for i in range(1, 1201)])
        h.load(e, "t2", [(i, i % 1200 + 1, i % 100) for i in range(1, 3601)])
    return setup


def workloads(h):
    setup = correlated_tables(h)
    W = h.Workload
    sqls = {
        "correlated_exists": EXISTS,
        "correlated_not_exists": EXISTS.replace("WHERE EXISTS", "WHERE NOT EXISTS"),
        "correlated_in": "SELECT b.id FROM big b WHERE b.sid IN (SELECT s.id FROM small s WHERE s.cat = b.cat)",
        "correlated_scalar_avg": "SELECT b.id FROM big b WHERE b.x < (SELECT AVG(s.y) FROM small s WHERE s.cat = b.cat)",
        "correlated_select_item_100k": "SELECT b.id, (SELECT s.name FROM small s WHERE s.id = b.sid LIMIT 1) "
                                       "FROM big b WHERE b.id <= 100000",
        # Per-row subqueries under CASE: computed only for the rows whose
        # branch reads them (half the categories; big rows with x below half).
        "correlated_case_per_row": "SELECT c.id, CASE WHEN c.id % 2 = 0 THEN (SELECT max(s.y) FROM small s "
                                   "WHERE s.cat = c.id AND s.y < 50000) END FROM cats c",
        "correlated_case_point_20k": "SELECT b.id, CASE WHEN b.x < 500000 THEN (SELECT s.name FROM small s "
                                     "WHERE s.id = b.sid) END FROM big b WHERE b.id <= 20000",
        # The key computed from the outer row: read by key per outer row,
        # not by a scan of small for each.
        "correlated_case_key_20k": "SELECT b.id, (SELECT s.name FROM small s WHERE s.id = CASE b.id % 2 WHEN 0 "
                                   "THEN b.sid ELSE b.sid + 1 END) FROM big b WHERE b.id <= 20000",
    }
    out = [W(name, "correlated", setup, h.query(sql), reads=True, target="<= 1.5") for name, sql in sqls.items()]
    # IN, EXISTS and ANY/ALL over a subquery the correlation keeps per row
    # (s.id <> c.id): answered at the first deciding row of small, about
    # its thousandth (ten rows per category), except the last, which no row
    # decides before the end. Against PostgreSQL too (its subplan stops there).
    early = {
        "correlated_in_first_match": "SELECT count(*) FROM cats c WHERE c.id IN (SELECT s.cat FROM small s "
                                     "WHERE s.id <> c.id)",
        "correlated_not_in_first_match": "SELECT count(*) FROM cats c WHERE c.id NOT IN (SELECT s.cat FROM small s "
                                         "WHERE s.id <> c.id)",
        "correlated_exists_first_match": "SELECT count(*) FROM cats c WHERE EXISTS (SELECT 1 FROM small s "
                                         "WHERE s.cat + 0 = c.id AND s.id <> c.id)",
        "correlated_any_first_match": "SELECT count(*) FROM cats c WHERE c.id * 50 < ANY (SELECT s.y FROM small s "
                                      "WHERE s.id <> c.id)",
        "correlated_all_no_match": "SELECT count(*) FROM cats c WHERE c.id + 1000 <> ALL (SELECT s.cat FROM small s "
                                   "WHERE s.id <> c.id)",
    }
    t12 = in_tables(h)
    out.append(W("correlated_in_t2_first_100", "correlated", t12,
                 h.query("SELECT count(*) FROM t1 z WHERE z.a IN (SELECT y.a FROM t2 y WHERE y.t1id <> z.id)"),
                 reads=True, pg=True, target="<= 1.5"))
    out.append(W("correlated_in_t2_no_match", "correlated", t12,
                 h.query("SELECT count(*) FROM t1 z WHERE z.a + 1000 IN (SELECT y.a FROM t2 y WHERE y.t1id <> z.id)"),
                 reads=True, pg=True, target="<= 1.5"))
    # An equality correlation (no index on t1id) with another correlated
    # term: answered from t2's rows grouped once by t1id, three per t1 row,
    # none of which settles IN or EXISTS (both read the whole group).
    out.append(W("correlated_in_t2_keyed_other", "correlated", t12,
                 h.query("SELECT count(*) FROM t1 z WHERE z.a IN (SELECT y.a FROM t2 y "
                         "WHERE y.t1id = z.id AND y.id <> z.id)"),
                 reads=True, pg=True, target="<= 1.5"))
    out.append(W("correlated_exists_t2_keyed_other", "correlated", t12,
                 h.query("SELECT count(*) FROM t1 z WHERE EXISTS (SELECT 1 FROM t2 y "
                         "WHERE y.t1id = z.id AND y.a > z.a)"),
                 reads=True, pg=True, target="<= 1.5"))
    # (sqlite3 has no ANY/ALL.)
    out += [W(name, "correlated", setup, h.query(sql), reads=True, pg=True, lite="ANY" not in sql and "ALL" not in sql,
              target="<= 1.5") for name, sql in early.items()]
    out.append(W("lateral_top3_per_category", "correlated", setup,
                 h.spelled(LATERAL, sqlite3=LATERAL_ROW_NUMBER), reads=True, target="<= 1.5"))
    # Rolled back, so the tables are as loaded for the next workload.
    out.append(W("correlated_exists_in_txn_after_1000_inserts", "correlated", setup, exists_in_txn_after_inserts,
                 reads=True, target="<= 1.5"))
    out.append(W("correlated_update_set_20k", "correlated", setup, update_set_rolled_back, reads=True,
                 target="<= 1.5"))
    return out
