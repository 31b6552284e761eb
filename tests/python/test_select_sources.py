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


def test_table_function_and_json_table_columns(mem):
    # The names a source gives even when it yields no rows: a NULL document,
    # an empty one, a NULL JSON_TABLE context (nested columns in place).
    mem.execute("CREATE TABLE pop (id INTEGER PRIMARY KEY, Name TEXT, at_ts TIMESTAMP)")
    cases = [
        ("SELECT * FROM json_each(CAST(NULL AS JSON))", ["key", "value"]),
        ("SELECT * FROM JSONB_EACH_TEXT(CAST('{}' AS JSONB))", ["key", "value"]),
        ("SELECT * FROM jsonb_array_elements(CAST(NULL AS JSONB))", ["value"]),
        ("SELECT * FROM json_object_keys(CAST('{}' AS JSON)) AS k", ["key"]),
        ("SELECT * FROM jsonb_populate_record(NULL::pop, NULL)", ["id", "name", "at_ts"]),
        ("SELECT * FROM jsonb_populate_recordset(NULL::POP, CAST('[]' AS JSONB)) AS r", ["id", "name", "at_ts"]),
        ("SELECT * FROM JSON_TABLE(CAST(NULL AS JSONB), '$' COLUMNS (n FOR ORDINALITY, "
         "NESTED PATH '$.a[*]' COLUMNS (x INTEGER PATH '$', NESTED '$.b' COLUMNS (Deep TEXT PATH '$')), "
         "last_one BOOLEAN EXISTS PATH '$.c'))", ["n", "x", "Deep", "last_one"]),
    ]
    for sql, columns in cases:
        r = mem.query(sql)
        assert (r.columns, r.rows) == (columns, []), sql


def test_json_table_cross_product_is_cancelled_part_way(mem, cancelled_part_way):
    # Two sibling NESTED lists of 2,000 items each make 4,000,000 rows for the
    # one row item; a trip 50 ms in ends the statement well before the whole
    # product would have been built.
    import json
    import time

    doc = json.dumps({"a": list(range(2000)), "b": list(range(2000))})
    sql = ("SELECT count(*) FROM JSON_TABLE(CAST($1 AS JSONB), '$' COLUMNS (NESTED PATH '$.a[*]' COLUMNS "
           "(x INTEGER PATH '$'), NESTED PATH '$.b[*]' COLUMNS (y INTEGER PATH '$')))")
    started = time.monotonic()
    assert mem.query(sql, [doc]).rows == [(4_000_000,)]
    whole = time.monotonic() - started

    after_trip = cancelled_part_way(mem, sql, [doc])
    assert after_trip < whole / 2, (after_trip, whole)
    mem.set_cancel(None)
    assert mem.query(sql.replace("2000", "1"), ['{"a":[1],"b":[2,3]}']).rows == [(2,)]
