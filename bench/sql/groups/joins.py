"""Join workloads against sqlite3 and DuckDB, same data and indexes.

Tables (R = --rows, 1,000,000 at full size):
  big   (R rows):    id INTEGER PRIMARY KEY, sid INTEGER in 1..1.1*R/10, code TEXT (small's code of sid), x in 0..999,999
  small (R/10 rows): id INTEGER PRIMARY KEY, code TEXT (indexed), y in 0..99,999, cat in 1..1,000, name TEXT
  cats  (1,000 rows): id INTEGER PRIMARY KEY, flag 0 or 1
About a tenth of big's rows name no small row; `b.x < s.y` holds for about 5% of
the joined pairs. The point workload runs --inserts queries with random small ids.
The write-then-join loops and the wide right table have tables of their own, of
fixed sizes (see accounts_setup and wide_setup). join_nested_loop_range_1k
joins two tables of 1,000 rows each on a condition no key answers (a range
and an inequality over lower(); NULLs in both), every pair tested: a LEFT
join, so unmatched left rows are kept.
"""

from __future__ import annotations

import random
import time


def tables(d) -> tuple[list, list, list]:
    if "join_tables" not in d.__dict__:
        rnd = random.Random(2601)
        n_small = max(10, d.rows // 10)
        small = [(i, f"c{i:07d}", rnd.randrange(100_000), rnd.randint(1, 1000), f"name-{i}")
                 for i in range(1, n_small + 1)]
        top = n_small + n_small // 10
        big = []
        for i in range(1, d.rows + 1):
            sid = rnd.randint(1, top)
            big.append((i, sid, f"c{sid:07d}", rnd.randrange(1_000_000)))
        cats = [(i, rnd.randint(0, 1)) for i in range(1, 1001)]
        d.__dict__["join_tables"] = (big, small, cats)
    return d.__dict__["join_tables"]


def join_tables(h):
    def setup(e, d):
        big, small, cats = tables(d)
        e.execute("CREATE TABLE big (id INTEGER PRIMARY KEY, sid INTEGER, code TEXT, x INTEGER)")
        e.execute("CREATE TABLE small (id INTEGER PRIMARY KEY, code TEXT, y INTEGER, cat INTEGER, name TEXT)")
        e.execute("CREATE TABLE cats (id INTEGER PRIMARY KEY, flag INTEGER)")
        h.load(e, "big", big)
        h.load(e, "small", small)
        h.load(e, "cats", cats)
        e.execute("CREATE INDEX small_code ON small (code)")
    return setup


FIRST = "SELECT b.id, s.name FROM big b JOIN small s ON b.sid = s.id WHERE b.x < s.y"
POINT = "SELECT s.name, c.flag FROM small s JOIN cats c ON s.cat = c.id WHERE s.id = $1"


def in_txn_after_inserts(e, d):
    """BEGIN, 1,000 single-row INSERTs into small, the first join, ROLLBACK."""
    n_small = len(tables(d)[1])
    e.execute("BEGIN")
    try:
        for k in range(1, 1001):
            i = n_small + k
            e.execute("INSERT INTO small VALUES ($1, $2, $3, $4, $5)", [i, f"c{i:07d}", k * 97 % 100_000, k % 1000 + 1,
                                                                          f"name-{i}"])
        return len(e.rows(FIRST))
    finally:
        e.execute("ROLLBACK")


def point_ids(d) -> list:
    if "join_point_ids" not in d.__dict__:
        rnd = random.Random(2602)
        n_small = len(tables(d)[1])
        d.__dict__["join_point_ids"] = [rnd.randint(1, n_small) for _ in range(d.inserts)]
    return d.__dict__["join_point_ids"]


POINT_BUDGET_S = 120.0


class TooSlow(Exception):
    pass


def point_runs(e, d):
    """The point query once per id; an engine still running after
    POINT_BUDGET_S seconds stops there, reporting its rate and the time the
    whole run would take at that rate (instead of running for hours)."""
    ids = point_ids(d)
    found = 0
    started = time.perf_counter()
    for k, i in enumerate(ids, start=1):
        found += len(e.rows(POINT, [i]))
        if k % 100 == 0 and time.perf_counter() - started > POINT_BUDGET_S:
            per = (time.perf_counter() - started) / k
            raise TooSlow(f"stopped after {k} of {len(ids)} runs: {per * 1000:.2f} ms a run, "
                          f"about {per * len(ids):.0f} s for all")
    return found


# The write-then-read loop: accounts small enough for a compiled join to keep
# all of their rows (40,000 rows of 5 columns), orders naming them.
N_ACCOUNTS = 40_000
N_ORDERS = 200_000
LOOP_RUNS = 2_000
ACCOUNT_JOIN = ("SELECT o.id, o.qty, a.name, a.bal FROM orders o JOIN accounts a ON a.id = o.acct "
                "WHERE o.id = $1")


def accounts_setup(h):
    def setup(e, d):
        rnd = random.Random(2603)
        e.execute("CREATE TABLE accounts (id INTEGER PRIMARY KEY, name TEXT, bal INTEGER, region INTEGER, note TEXT)")
        e.execute("CREATE TABLE orders (id INTEGER PRIMARY KEY, acct INTEGER, qty INTEGER)")
        h.load(e, "accounts", [(i, f"acct-{i}", rnd.randrange(10_000), rnd.randrange(50), f"n{i % 97}")
                               for i in range(1, N_ACCOUNTS + 1)])
        h.load(e, "orders", [(i, rnd.randint(1, N_ACCOUNTS), rnd.randrange(100)) for i in range(1, N_ORDERS + 1)])
    return setup


def runs(d) -> int:
    return min(d.inserts, LOOP_RUNS)


def update_then_join(e, d):
    """Per run: one autocommit UPDATE of an account, then the join of one order with its account."""
    rnd = random.Random(2604)
    found = 0
    for _ in range(runs(d)):
        e.execute("UPDATE accounts SET bal = bal + 1 WHERE id = $1", [rnd.randint(1, N_ACCOUNTS)])
        found += len(e.rows(ACCOUNT_JOIN, [rnd.randint(1, N_ORDERS)]))
    return found


def insert_then_join(e, d):
    """Per run: one autocommit INSERT of an order, then the join of that order with its account."""
    rnd = random.Random(2605)
    found = 0
    for k in range(runs(d)):
        i = N_ORDERS + 1 + k
        e.execute("INSERT INTO orders VALUES ($1, $2, $3)", [i, rnd.randint(1, N_ACCOUNTS), k % 100])
        found += len(e.rows(ACCOUNT_JOIN, [i]))
    return found


# A right table of 20 columns joined on a key computed from the left row; the
# query reads three of its columns (the select list, WHERE and ORDER BY).
WIDE_COLUMNS = 19
N_WIDE = 50_000
N_LEFT = 100_000


def wide_setup(h):
    def setup(e, d):
        rnd = random.Random(2606)
        cols = ", ".join(f"c{j} INTEGER" for j in range(1, WIDE_COLUMNS + 1))
        e.execute(f"CREATE TABLE wide_r (id INTEGER PRIMARY KEY, {cols})")
        e.execute("CREATE TABLE narrow_l (id INTEGER PRIMARY KEY, k INTEGER, x INTEGER)")
        h.load(e, "wide_r", [(i,) + tuple(rnd.randrange(1000) for _ in range(WIDE_COLUMNS))
                             for i in range(1, N_WIDE + 1)])
        h.load(e, "narrow_l", [(i, rnd.randint(0, N_WIDE), rnd.randrange(1000)) for i in range(1, N_LEFT + 1)])
    return setup


WIDE_EXPR_JOIN = ("SELECT l.id, r.c5 FROM narrow_l l JOIN wide_r r ON r.id = l.k + 1 "
                  "WHERE r.c3 < 500 ORDER BY r.c7, l.id")


NESTED_ROWS = 1_000
NESTED_JOIN = ("SELECT l.id, r.id FROM nl_l l LEFT JOIN nl_r r "
               "ON l.x + 950 < r.y AND lower(l.t) <> r.u ORDER BY l.id, r.id")


def nested_setup(h):
    def setup(e, d):
        rnd = random.Random(1013)
        words = ["alpha", "Beta", "gamma", "Delta"]

        def rows():
            return [(i, None if i % 13 == 0 else rnd.randrange(1000),
                     None if i % 17 == 0 else f"{rnd.choice(words)}") for i in range(1, NESTED_ROWS + 1)]
        e.execute("CREATE TABLE nl_l (id INTEGER PRIMARY KEY, x INTEGER, t TEXT)")
        e.execute("CREATE TABLE nl_r (id INTEGER PRIMARY KEY, y INTEGER, u TEXT)")
        h.load(e, "nl_l", rows())
        h.load(e, "nl_r", [(i, y, None if u is None else u.lower()) for i, y, u in rows()])
    return setup


def workloads(h):
    setup = join_tables(h)
    W = h.Workload
    sqls = {
        "join_int_key_filter": FIRST,
        "join_text_key_filter": "SELECT b.id, s.name FROM big b JOIN small s ON b.code = s.code WHERE b.x < s.y",
        "left_join_unmatched": "SELECT b.id FROM big b LEFT JOIN small s ON b.sid = s.id WHERE s.id IS NULL",
        "join_chain_three": "SELECT b.id, s.name FROM big b JOIN small s ON b.sid = s.id JOIN cats c ON s.cat = c.id "
                            "WHERE c.flag = 1",
        "join_derived_table": "SELECT d.id, s.name FROM (SELECT id, sid FROM big WHERE x % 10 = 0) d "
                              "JOIN small s ON d.sid = s.id",
        # Keys computed from the left row: joined by key, not by testing
        # every pair of big's first 20,000 rows with small (against the same
        # join on the bare column).
        "join_column_key_20k": "SELECT b.id, s.name FROM big b JOIN small s ON s.id = b.sid WHERE b.id <= 20000",
        "join_expr_key_20k": "SELECT b.id, s.name FROM big b JOIN small s ON s.id = b.sid + 1 WHERE b.id <= 20000",
        "left_join_case_key_20k": "SELECT b.id, s.name FROM big b LEFT JOIN small s ON s.id = CASE b.id % 2 "
                                  "WHEN 0 THEN b.sid ELSE b.sid + 1 END WHERE b.id <= 20000",
    }
    out = [W(name, "joins", setup, h.query(sql), reads=True, target="<= 1.5") for name, sql in sqls.items()]
    # Rolled back, so the tables are as loaded for the next workload.
    out.append(W("join_in_txn_after_1000_inserts", "joins", setup, in_txn_after_inserts, reads=True,
                 target="<= 1.5"))
    # DuckDB is left out of the point work as of single-row writes: a column store
    # not built for 100,000 one-row queries.
    out.append(W("join_point_100k_runs", "joins", setup, point_runs, reads=True, duck=False, target="<= 1.0"))
    # Write, then the compiled join on one order, LOOP_RUNS times (at most
    # --inserts): every run reads after a commit.
    accounts = accounts_setup(h)
    out.append(W("join_after_update_2000_runs", "joins", accounts, update_then_join, duck=False, target="<= 1.0"))
    out.append(W("join_after_insert_2000_runs", "joins", accounts, insert_then_join, duck=False, target="<= 1.0"))
    out.append(W("join_expr_key_wide_right", "joins", wide_setup(h), h.query(WIDE_EXPR_JOIN), reads=True,
                 target="<= 1.5"))
    out.append(W("join_nested_loop_range_1k", "joins", nested_setup(h), h.query(NESTED_JOIN), reads=True,
                 target="<= 1.5"))
    return out
