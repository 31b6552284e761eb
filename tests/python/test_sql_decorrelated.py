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


def test_inside_a_write_transaction_the_subqueries_see_its_writes(db):
    db.execute("BEGIN")
    try:
        db.execute("INSERT INTO t VALUES (9, 2, 4, 'q', 2.5)")
        db.execute("DELETE FROM t WHERE id = 8")
        for cond in WHERE:
            fast, slow = (f"SELECT id FROM o WHERE {c} ORDER BY id" for c in twins(cond))
            assert outcome(db, fast) == outcome(db, slow), cond
        assert db.query("SELECT id FROM o WHERE EXISTS (SELECT 1 FROM t WHERE t.k = o.k) ORDER BY id").rows == [
            (1,), (2,), (3,), (4,), (6,), (7,)]
    finally:
        db.execute("ROLLBACK")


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
