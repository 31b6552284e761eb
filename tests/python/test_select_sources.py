"""Column names that the SQL record files cannot show: a view's column list,
a compound's left operand, a CTE's aliases; and the values' Python types
after a set operation."""
import pytest

import viduvurar as v


@pytest.fixture
def mem():
    db = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    yield db
    db.close()


def test_result_columns_come_from_aliases_and_the_left_operand(mem):
    mem.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)")
    mem.execute("CREATE VIEW v(p, q) AS SELECT id, a FROM t")
    mem.execute("CREATE VIEW one(p) AS SELECT id, a FROM t")
    cases = [
        ("SELECT * FROM v", ["p", "q"]),
        ("SELECT * FROM one", ["p", "a"]),
        ("SELECT 1 AS x, 2 AS y UNION SELECT 3 AS m, 4 AS n", ["x", "y"]),
        ("WITH c(u, w) AS (SELECT 1, 2) SELECT * FROM c", ["u", "w"]),
        ("SELECT a FROM t LIMIT -5", ["a"]),
    ]
    for sql, columns in cases:
        r = mem.query(sql)
        assert r.columns == columns, sql
    assert mem.query("SELECT a FROM t LIMIT -5").rows == []


def test_union_keeps_the_left_integer(mem):
    rows = mem.query("SELECT 1 UNION SELECT 1.0").rows
    assert rows == [(1,)] and type(rows[0][0]) is int
