"""Correlated subqueries decided for all outer rows at once must answer
exactly as the per-row evaluation does: each query of the table runs as
written (a shape the decorrelating strategies accept) and again with
`LIMIT 1000000000` inside the subquery (a shape none accepts, so it is
evaluated row by row); rows and errors must be the same."""

import pytest

import viduvurar as v

FIXTURE = [
    "CREATE TABLE o (id INTEGER PRIMARY KEY, k INTEGER, x INTEGER, n INTEGER, s TEXT, r REAL)",
    "CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, c INTEGER, s TEXT COLLATE NOCASE, r REAL)",
    "INSERT INTO o VALUES (1, 1, 5, 0, 'a', 1.0), (2, 2, NULL, 1, 'A', 2.5), (3, 3, 7, 1, 'b', NULL),"
    " (4, 4, 9, 0, NULL, 4.0), (5, NULL, 1, 0, 'c', 3.0), (6, 3, NULL, 2, 'B', 3.0), (7, 6, 2, 1, 'a', 6.0)",
    "INSERT INTO t VALUES (1, 1, 5, 'a', 1.0), (2, 3, NULL, 'A', 3.0), (3, 3, 8, 'b', 3.0), (4, 4, 1, NULL, 4.5),"
    " (5, NULL, 1, 'c', NULL), (6, 6, 2, 'a', 6.0), (7, 6, NULL, 'B', 6.0), (8, 1, 5, 'x', 1.0)",
    "CREATE VIEW tv AS SELECT id, k, c + 0 AS c FROM t WHERE id <> 8",
]

# {L} marks the end of the subquery: empty, then LIMIT 1000000000.
WHERE = [
    "x IN (SELECT c FROM t WHERE t.k = o.k{L})",
    "x NOT IN (SELECT c FROM t WHERE t.k = o.k{L})",
    "x IN (SELECT c FROM t WHERE t.k = o.k AND t.c > 2{L})",
    "x NOT IN (SELECT c FROM t WHERE o.k = t.k AND c IS NOT NULL{L})",
    "x + 1 NOT IN (SELECT t.c FROM t WHERE t.k = o.k{L})",
    "s IN (SELECT s FROM t WHERE t.k = o.k{L})",
    "s IN (SELECT s COLLATE BINARY FROM t WHERE t.k = o.k{L})",
    "s NOT IN (SELECT s FROM t WHERE t.r = o.r{L})",
    "k IN (SELECT k FROM t WHERE t.s = o.s{L})",
    "EXISTS (SELECT 1 FROM t WHERE t.k = o.k{L})",
    "NOT EXISTS (SELECT 1 FROM t WHERE t.k = o.k{L})",
    "EXISTS (SELECT 1 FROM t WHERE t.s = o.s{L})",
    "EXISTS (SELECT 1 FROM t WHERE o.s = t.s{L})",
    "EXISTS (SELECT 1 FROM t WHERE t.r = o.k{L})",
    "EXISTS (SELECT 1 FROM t WHERE t.k = o.r{L})",
    "EXISTS (SELECT 1 FROM t WHERE t.k = o.k AND t.c > o.x{L})",
    "NOT EXISTS (SELECT 1 FROM t WHERE t.k = o.k AND t.c + o.n > 5{L})",
    "EXISTS (SELECT 1 FROM t AS u WHERE u.k = o.k AND u.s = o.s{L})",
    "EXISTS (SELECT 1 FROM t WHERE t.k = n{L})",
    "EXISTS (SELECT DISTINCT c FROM t WHERE t.k = o.k AND c IS NULL{L})",
    "EXISTS (SELECT 1 FROM tv WHERE tv.k = o.k{L})",
    "NOT EXISTS (SELECT 1 FROM tv AS u WHERE u.k = o.k AND u.c > o.x{L})",
    "EXISTS (SELECT 1 FROM tv WHERE k = o.k AND c IS NOT NULL{L})",
    "EXISTS (SELECT 1 FROM tv WHERE tv.k = k{L})",
    "x IN (SELECT c FROM tv WHERE tv.k = o.k{L})",
    "n > (SELECT COUNT(*) FROM t WHERE t.k = o.k{L})",
    "n = (SELECT COUNT(c) FROM t WHERE t.k = o.k{L})",
    "x >= (SELECT AVG(c) FROM t WHERE t.k = o.k{L})",
    "x < (SELECT MAX(c) FROM t WHERE t.k = o.k AND t.c IS NOT NULL{L})",
    "x = (SELECT c FROM t WHERE t.k = o.k{L})",
    "x = (SELECT c FROM t WHERE t.k = o.k AND t.id < 3{L})",
    "x = (SELECT c + 0 FROM t WHERE t.k = o.k AND t.id IN (1, 3, 4, 6){L})",
    "n = (SELECT COUNT(*) FROM t WHERE t.s = o.s{L})",
    "n = (SELECT COUNT(*) FROM t WHERE o.s = t.s{L})",
    "1 = (SELECT COUNT(*) FROM t WHERE t.r = o.r{L})",
    "x > 2 AND EXISTS (SELECT 1 FROM t WHERE t.k = o.k{L}) AND x NOT IN (SELECT c FROM t WHERE t.k = o.k{L})",
    "EXISTS (SELECT 1 FROM t WHERE t.k = o.k{L}) OR n = 2",
    "x IN (SELECT c FROM t WHERE t.k = o.k{L}) = (n = 0)",
]

SELECT_ITEMS = [
    "(SELECT COUNT(*) FROM t WHERE t.k = o.k{L})",
    "(SELECT SUM(c) FROM t WHERE t.k = o.k AND c > 1{L}) AS total",
    "(SELECT c FROM t WHERE t.k = o.k AND t.id <> 3 AND t.id <> 7 AND t.id <> 8{L})",
    "(SELECT c FROM t WHERE t.k = o.k{L})",
    "(SELECT MIN(s) FROM t WHERE t.s = o.s{L}), (SELECT COUNT(*) FROM t WHERE o.s = t.s{L})",
]


def twins(template):
    return template.format(L=""), template.format(L=" LIMIT 1000000000")


def outcome(db, sql):
    try:
        r = db.query(sql)
        return ("rows", r.columns, list(r.rows))
    except v.ReduvezError as e:
        return ("error", type(e).__name__, str(e))


@pytest.fixture(scope="module")
def db():
    d = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    for s in FIXTURE:
        d.execute(s)
    yield d
    d.close()


@pytest.mark.parametrize("cond", WHERE)
@pytest.mark.parametrize(
    "shape",
    [
        "SELECT id FROM o WHERE {c} ORDER BY id",
        "WITH w AS (SELECT * FROM o) SELECT id FROM w AS o WHERE {c} ORDER BY id",
        "SELECT n, count(*) FROM o WHERE {c} GROUP BY n ORDER BY n",
    ],
)
def test_where_conjuncts_answer_as_row_by_row(db, cond, shape):
    fast, slow = (shape.format(c=c) for c in twins(cond))
    assert outcome(db, fast) == outcome(db, slow)


@pytest.mark.parametrize("item", SELECT_ITEMS)
def test_select_items_answer_as_row_by_row(db, item):
    fast, slow = (f"SELECT id, {i} FROM o ORDER BY id" for i in twins(item))
    assert outcome(db, fast) == outcome(db, slow)


def check_in_write_transaction(db, writes, shape, conds, sql, expected):
    """Inside a transaction holding `writes`, each condition's twins agree
    and `sql` gives `expected`: the subqueries see the transaction's writes."""
    db.execute("BEGIN")
    try:
        for w in writes:
            db.execute(w)
        for cond in conds:
            fast, slow = (shape.format(c=c) for c in twins(cond))
            assert outcome(db, fast) == outcome(db, slow), cond
        assert db.query(sql).rows == expected
    finally:
        db.execute("ROLLBACK")


def test_inside_a_write_transaction_the_subqueries_see_its_writes(db):
    check_in_write_transaction(
        db, ["INSERT INTO t VALUES (9, 2, 4, 'q', 2.5)", "DELETE FROM t WHERE id = 8"],
        "SELECT id FROM o WHERE {c} ORDER BY id", WHERE,
        "SELECT id FROM o WHERE EXISTS (SELECT 1 FROM t WHERE t.k = o.k) ORDER BY id",
        [(1,), (2,), (3,), (4,), (6,), (7,)])


def test_the_forms_give_the_documented_answers(db):
    q = lambda s: db.query(s).rows
    # NULL rules: no inner row for the key passes NOT IN even with a NULL
    # operand; with inner rows a NULL operand fails both; a NULL among the
    # key's values fails NOT IN for a value not among them.
    assert q("SELECT id FROM o WHERE x NOT IN (SELECT c FROM t WHERE t.k = o.k) ORDER BY id") == [(2,), (4,), (5,)]
    assert q("SELECT id FROM o WHERE n > (SELECT COUNT(*) FROM t WHERE t.k = o.k) ORDER BY id") == [(2,)]
    # The pair's collation is that of the column left of "=".
    assert q("SELECT id, (SELECT COUNT(*) FROM t WHERE o.s = t.s) FROM o ORDER BY id")[:3] == [(1, 2), (2, 1), (3, 1)]
    assert q("SELECT id, (SELECT COUNT(*) FROM t WHERE t.s = o.s) FROM o ORDER BY id")[:3] == [(1, 3), (2, 3), (3, 2)]
    # INTEGER and REAL keys meet as the "=" of the per-row path does.
    assert q("SELECT id FROM o WHERE EXISTS (SELECT 1 FROM t WHERE t.r = o.k) ORDER BY id") == [(1,), (3,), (6,), (7,)]


# LATERAL: the keyed evaluation (a comma join) against the per-row one (the
# same join written with ON true, which the keyed evaluation never takes).
LATERAL = [
    "SELECT o.id, l.c FROM o{J}(SELECT c FROM t WHERE t.k = o.k ORDER BY c DESC LIMIT 1){ON} ORDER BY 1, 2",
    "SELECT o.id, l.c FROM o{J}(SELECT c FROM t WHERE t.k = o.k ORDER BY c LIMIT 2 OFFSET 1){ON} ORDER BY 1, 2",
    "SELECT o.id, l.id, l.s FROM o{J}(SELECT * FROM t WHERE t.s = o.s AND t.id > 1){ON} ORDER BY 1, 2",
    "SELECT o.id, l.id FROM o{J}(SELECT id FROM t WHERE o.s = t.s){ON} ORDER BY 1, 2",
    "SELECT o.id, l.r FROM o{J}(SELECT t.r FROM t AS t WHERE t.r = o.k AND t.k = o.k){ON} ORDER BY 1, 2",
    "SELECT o.id, l.c FROM o{J}(SELECT c AS c FROM t WHERE k = o.n LIMIT 0){ON} ORDER BY 1, 2",
]


@pytest.mark.parametrize("template", LATERAL)
def test_lateral_keyed_answers_as_per_row(db, template):
    keyed = template.format(J=", LATERAL ", ON=" AS l")
    per_row = template.format(J=" JOIN LATERAL ", ON=" AS l ON true")
    assert outcome(db, keyed) == outcome(db, per_row)


# Whole statements: value columns under GROUP BY, DISTINCT, ORDER BY by
# alias and LIMIT; several subqueries; a parameter inside the subquery.
STATEMENTS = [
    "SELECT k, (SELECT COUNT(*) FROM t WHERE t.k = o.k{L}) FROM o GROUP BY k ORDER BY 1",
    "SELECT DISTINCT (SELECT COUNT(*) FROM t WHERE t.k = o.k{L}) AS c FROM o ORDER BY 1",
    "SELECT (SELECT COUNT(*) FROM t WHERE t.k = o.k{L}) AS c, count(*) FROM o GROUP BY 1 ORDER BY 1",
    "SELECT id, (SELECT COUNT(*) FROM t WHERE t.k = o.k{L}) AS c FROM o ORDER BY c DESC, id LIMIT 3",
    "SELECT id, (SELECT AVG(c) FROM t WHERE t.k = o.k{L}) FROM o WHERE x > (SELECT MIN(c) FROM t WHERE t.k = o.k{L}) "
    "ORDER BY id",
    "SELECT id FROM o WHERE x IN (SELECT c FROM t WHERE t.k = o.k{L}) AND (SELECT COUNT(*) FROM t WHERE t.k = o.k{L}) > 1"
    " ORDER BY id",
    "SELECT id, (SELECT COUNT(*) FROM t WHERE t.k = o.k AND t.k = $1{L}) FROM o WHERE EXISTS (SELECT 1 FROM t WHERE "
    "t.c = $1 - 2 AND t.k = o.k{L}) ORDER BY id",
]


@pytest.mark.parametrize("statement", STATEMENTS)
def test_whole_statements_answer_as_row_by_row(db, statement):
    fast, slow = twins(statement)
    run = lambda sql: list(db.query(sql, [3]).rows) if "$1" in sql else outcome(db, sql)
    assert run(fast) == run(slow)


# A plain scalar subquery with LIMIT whose equalities cover the primary key
# is looked up once for all rows; with ORDER BY it runs per row.
KEYED_LIMIT = [
    "(SELECT c FROM t WHERE t.id = o.x{O} LIMIT 1)",
    "(SELECT s FROM t WHERE o.n = t.id{O} LIMIT 3)",
    "(SELECT c FROM t WHERE t.id = o.r{O} LIMIT 1 OFFSET 0)",
    "(SELECT c FROM t WHERE t.id = o.x AND t.c > 1{O} LIMIT 1)",
    "(SELECT c FROM t WHERE t.id = o.x{O} LIMIT 0)",
    "(SELECT c FROM t WHERE t.k = o.k AND t.id = o.id{O} LIMIT 1)",
]


@pytest.mark.parametrize("item", KEYED_LIMIT)
def test_keyed_limit_scalar_answers_as_row_by_row(db, item):
    fast, slow = (f"SELECT id, {item.format(O=o)} FROM o ORDER BY id" for o in ("", " ORDER BY 1"))
    assert outcome(db, fast) == outcome(db, slow)


# UPDATE SET values that read the row: computed once for all rows, or per row.
SET_VALUES = [
    "n = (SELECT COUNT(*) FROM t WHERE t.k = o.k{L})",
    "x = (SELECT MAX(c) FROM t WHERE t.k = o.k{L}), n = n + 1",
    "x = (SELECT c FROM t WHERE t.k = o.k AND t.id <> 3 AND t.id <> 7 AND t.id <> 8{L})",
    "x = (SELECT c FROM t WHERE t.k = o.k{L})",
    "r = (SELECT AVG(r) FROM t WHERE t.s = o.s{L})",
    "n = (SELECT SUM(c) FROM t WHERE t.k = o.k{L}) WHERE id > 2",
    "k = k + 1, n = (SELECT COUNT(*) FROM t WHERE t.k = o.k{L}) WHERE EXISTS (SELECT 1 FROM t WHERE t.k = o.k{L})",
]


@pytest.mark.parametrize("assignments", SET_VALUES)
def test_update_set_values_answer_as_row_by_row(db, assignments):
    got = []
    for sql in twins(f"UPDATE o SET {assignments} RETURNING id, k, x, n, r"):
        db.execute("BEGIN")
        try:
            got.append(outcome(db, sql))
            got.append(outcome(db, "SELECT * FROM o ORDER BY id"))
        finally:
            db.execute("ROLLBACK")
    assert got[:2] == got[2:]


# The stored-row filter of the correlated scan reads only the probes'
# columns of each row first: through single-cell reads when the table allows
# them (one-column primary key of any type, no DEFAULT, no VIRTUAL column),
# else through a decode of those columns. Each layout must answer as the
# row-by-row form does.
SCAN_LAYOUTS = [
    "CREATE TABLE p (id INTEGER PRIMARY KEY, k INTEGER, x INTEGER, s TEXT, r REAL)",
    "CREATE TABLE p (s2 TEXT PRIMARY KEY, id INTEGER, k INTEGER, x INTEGER, s TEXT, r REAL)",
    "CREATE TABLE p (k INTEGER, id INTEGER PRIMARY KEY, x INTEGER DEFAULT 7, s TEXT, r REAL)",
    "CREATE TABLE p (id INTEGER PRIMARY KEY, k INTEGER, x INTEGER, s TEXT, r REAL,"
    " v INTEGER GENERATED ALWAYS AS (x * 2) VIRTUAL)",
    "CREATE TABLE p (id INTEGER, k INTEGER, x INTEGER, s TEXT, r REAL, PRIMARY KEY (k, id))",
    "CREATE TABLE p (id INTEGER PRIMARY KEY, k INTEGER, x INTEGER, s TEXT COLLATE NOCASE, r REAL)",
]
SCAN_ROWS = [(1, 1, 5, "a", 1.0), (2, 2, None, "A", 2.5), (3, 3, 7, "b", None), (4, 4, 9, None, 4.0),
             (5, None, 1, "c", 3.0), (6, 3, None, "B", 3.0), (7, 6, 2, "a", 6.0), (8, 9, 5, "z", 9.0)]

SCAN_WHERE = [
    "EXISTS (SELECT 1 FROM t WHERE t.k = p.k{L})",
    "NOT EXISTS (SELECT 1 FROM t WHERE t.k = p.k{L})",
    "EXISTS (SELECT 1 FROM t WHERE t.s = p.s{L})",
    "EXISTS (SELECT 1 FROM t WHERE p.s = t.s{L})",
    "EXISTS (SELECT 1 FROM t WHERE t.k = p.id{L})",
    "EXISTS (SELECT 1 FROM t WHERE t.r = p.k{L})",
    "EXISTS (SELECT 1 FROM t WHERE t.k = p.k AND t.c > p.x{L})",
    "NOT EXISTS (SELECT 1 FROM t WHERE t.k = p.k AND t.c + p.x > 5{L})",
    "x IN (SELECT c FROM t WHERE t.k = p.k{L})",
    "x NOT IN (SELECT c FROM t WHERE t.k = p.k{L})",
    "id NOT IN (SELECT c FROM t WHERE t.k = p.k{L})",
    "x + 1 NOT IN (SELECT t.c FROM t WHERE t.k = p.k{L})",
    "s IN (SELECT s FROM t WHERE t.k = p.k{L})",
    "s NOT IN (SELECT s COLLATE BINARY FROM t WHERE t.r = p.r{L})",
    "k IN (SELECT k FROM t WHERE t.s = p.s{L})",
    # Several probes, and probes ahead of conjuncts they do not take.
    "EXISTS (SELECT 1 FROM t WHERE t.k = p.k{L}) AND x NOT IN (SELECT c FROM t WHERE t.k = p.k{L})",
    "x IN (SELECT c FROM t WHERE t.k = p.k{L}) AND NOT EXISTS (SELECT 1 FROM t WHERE t.s = p.s{L})",
    "EXISTS (SELECT 1 FROM t WHERE t.k = p.k{L}) AND x >= (SELECT AVG(c) FROM t WHERE t.k = p.k{L})",
    "EXISTS (SELECT 1 FROM t WHERE t.k = p.k{L}) AND x = (SELECT c FROM t WHERE t.k = p.k{L})",
    "EXISTS (SELECT 1 FROM t WHERE t.k = p.k{L}) AND (x IN (SELECT c FROM t WHERE t.k = p.k{L}) OR r > 2)",
    "x = (SELECT c FROM t WHERE t.k = p.k{L}) AND EXISTS (SELECT 1 FROM t WHERE t.k = p.k{L})",
    # Plain conjuncts decide each row before the probes do.
    "x > 2 AND EXISTS (SELECT 1 FROM t WHERE t.k = p.k{L}) AND x NOT IN (SELECT c FROM t WHERE t.k = p.k{L})",
    "EXISTS (SELECT 1 FROM t WHERE t.k = p.k{L}) AND s <> 'b' AND r IS NOT NULL",
    "p.x >= 2 AND k IN (SELECT k FROM t WHERE t.s = p.s{L})",
    "id <= 5 AND NOT EXISTS (SELECT 1 FROM t WHERE t.k = p.k{L})",
    "CAST(s AS INTEGER) > 0 AND EXISTS (SELECT 1 FROM t WHERE t.k = p.k{L})",
    "EXISTS (SELECT 1 FROM t WHERE t.k = p.k{L}) AND 10 / (x - 5) > 0",
]


@pytest.fixture(scope="module", params=range(len(SCAN_LAYOUTS)))
def scan_db(request):
    d = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    for s in FIXTURE[:-1]:
        d.execute(s)
    d.execute(SCAN_LAYOUTS[request.param])
    layout = SCAN_LAYOUTS[request.param]
    lit = lambda x: "NULL" if x is None else repr(x)
    for i, k, x, s, r in SCAN_ROWS:
        if k is None and "PRIMARY KEY (k" in layout:
            k = 0  # a key column holds no NULL
        extra = ("s2", repr(f"key{9 - i}")) if "s2" in layout else ()
        names = ", ".join(("id", "k", "x", "s", "r") + extra[:1])
        values = ", ".join([lit(i), lit(k), lit(x), lit(s), lit(r)] + list(extra[1:]))
        d.execute(f"INSERT INTO p ({names}) VALUES ({values})")
    assert d.query("SELECT count(*) FROM p").rows == [(len(SCAN_ROWS),)]
    yield d
    d.close()


@pytest.mark.parametrize("cond", SCAN_WHERE)
@pytest.mark.parametrize("shape", [
    "SELECT * FROM p WHERE {c} ORDER BY id",
    "SELECT id, (SELECT COUNT(*) FROM t WHERE t.k = p.k) FROM p WHERE {c} ORDER BY id",
    "SELECT count(*), sum(x) FROM p WHERE {c}",
])
def test_stored_row_filter_answers_as_row_by_row(scan_db, cond, shape):
    fast, slow = (shape.format(c=c) for c in twins(cond))
    assert outcome(scan_db, fast) == outcome(scan_db, slow)


def test_stored_row_filter_inside_a_write_transaction_sees_its_writes(scan_db):
    check_in_write_transaction(
        scan_db, ["INSERT INTO t VALUES (9, 9, 5, 'Z', 9.0)", "DELETE FROM t WHERE id IN (1, 8)"],
        "SELECT * FROM p WHERE {c} ORDER BY id", SCAN_WHERE,
        "SELECT id FROM p WHERE EXISTS (SELECT 1 FROM t WHERE t.k = p.k) ORDER BY id",
        [(3,), (4,), (6,), (7,), (8,)])


def test_stored_row_filter_keeps_other_columns_of_rejected_rows_unread():
    d = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    d.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, c INTEGER)")
    d.execute("INSERT INTO t VALUES (1, 1, 5), (2, NULL, 7)")
    d.execute("CREATE TABLE g (id INTEGER PRIMARY KEY, k INTEGER, s TEXT,"
              " v INTEGER GENERATED ALWAYS AS (CAST(s AS INTEGER)) VIRTUAL)")
    d.execute("INSERT INTO g (id, k, s) VALUES (1, 1, '5'), (2, 2, 'zz'), (3, NULL, 'zz')")
    q = lambda s: d.query(s).rows
    # Rows 2 and 3 (a key with no inner row, a NULL key) are rejected before
    # their VIRTUAL column is computed, so its cast error never shows.
    assert q("SELECT id, v FROM g WHERE EXISTS (SELECT 1 FROM t WHERE t.k = g.k)") == [(1, 5)]
    assert q("SELECT id, v FROM g WHERE 5 IN (SELECT c FROM t WHERE t.k = g.k)") == [(1, 5)]
    assert q("SELECT * FROM g WHERE k IN (SELECT k FROM t WHERE t.id = g.k)") == [(1, 1, "5", 5)]
    assert q("SELECT id FROM g WHERE v + 0 IN (SELECT c FROM t WHERE t.k = g.k)") == [(1,)]
    assert q("SELECT id FROM g WHERE EXISTS (SELECT 1 FROM t WHERE t.k = g.k AND t.c >= g.v)") == [(1,)]
    # A row that passes, or whose decision reads the failing column, raises it.
    d.execute("INSERT INTO t VALUES (3, 2, 9)")
    for sql in ["SELECT id FROM g WHERE NOT EXISTS (SELECT 1 FROM t WHERE t.k = g.k)",
                "SELECT id FROM g WHERE EXISTS (SELECT 1 FROM t WHERE t.k = g.k)",
                "SELECT id FROM g WHERE v + 0 NOT IN (SELECT c FROM t WHERE t.k = g.k)",
                "SELECT id FROM g WHERE EXISTS (SELECT 1 FROM t WHERE t.k = g.k AND t.c > g.v)"]:
        with pytest.raises(v.DataError, match="cannot cast 'zz' to INTEGER"):
            d.query(sql)
    d.close()


def test_stored_row_filter_stops_on_a_tripped_token():
    import threading
    import time
    d = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    d.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER)")
    d.execute("INSERT INTO t VALUES " + ", ".join(f"({i}, {i * 2})" for i in range(500)))
    d.execute("CREATE TABLE big (id INTEGER PRIMARY KEY, k INTEGER, pad TEXT)")
    for start in range(0, 100000, 5000):
        d.execute("INSERT INTO big VALUES " + ", ".join(
            f"({i}, {i % 1000}, 'p{i}')" for i in range(start, start + 5000)))
    sql = "SELECT count(*) FROM big WHERE EXISTS (SELECT 1 FROM t WHERE t.k = big.k)"
    assert d.query(sql).rows == [(50000,)]
    token = v.CancelToken()
    d.set_cancel(token)
    timer = threading.Timer(0.05, token.cancel)
    timer.start()
    deadline = time.monotonic() + 30
    with pytest.raises(v.OperationalError, match="the operation was cancelled"):
        while time.monotonic() < deadline:
            assert d.query(sql).rows == [(50000,)]
    timer.join()
    d.close()
