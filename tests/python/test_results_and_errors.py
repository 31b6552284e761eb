"""What execute, query and execute_script hand back through the real module:
result shapes per statement kind, the exception class of each failure kind, and
how much of a script survives a failure."""

import pytest

import viduvurar as v


def fresh():
    d = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    d.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)")
    d.execute("INSERT INTO t VALUES (1, 'x'), (2, NULL)")
    return d


@pytest.fixture
def db():
    d = fresh()
    yield d
    d.close()


def ids(db):
    return [r[0] for r in db.query("SELECT id FROM t ORDER BY id").rows]


def needs_update(db):
    try:
        db.execute("UPDATE t SET id = id WHERE id < 0")
    except v.NotSupportedError as e:
        pytest.skip(f"the UPDATE executor is not on this branch yet ({e})")


# A row-changing statement: execute gives the count as an int, query the same
# count as one row of one column named rows_affected.
@pytest.mark.parametrize(
    "sql,count",
    [
        ("INSERT INTO t VALUES (3, 'c'), (4, 'd')", 2),
        ("INSERT INTO t SELECT id + 10, name FROM t", 2),
        ("UPDATE t SET id = id", 2),
        ("UPDATE t SET name = 'z' WHERE id = 99", 0),
    ],
)
def test_row_count_of_changing_statements(db, sql, count):
    if sql.startswith("UPDATE"):
        needs_update(db)
    got = db.execute(sql)
    assert got == count and type(got) is int
    # The same statement through query, on a database in the same state.
    other = fresh()
    try:
        r = other.query(sql)
        assert (r.columns, r.rows) == (["rows_affected"], [(count,)])
        assert ids(other) == ids(db)
    finally:
        other.close()


@pytest.mark.parametrize(
    "call,sql,expected",
    [
        ("execute", "CREATE TABLE z (id INTEGER PRIMARY KEY)", None),
        ("query", "CREATE TABLE y (id INTEGER PRIMARY KEY)", "QueryResult(columns=[], rows=0)"),
        ("query", "SELECT id, name FROM t", 'QueryResult(columns=["id", "name"], rows=2)'),
        ("query", "SELECT id, name FROM t WHERE id > 5", 'QueryResult(columns=["id", "name"], rows=0)'),
    ],
)
def test_result_shapes(db, call, sql, expected):
    got = getattr(db, call)(sql)
    assert (got if expected is None else repr(got)) == expected


def test_query_result_from_a_real_select(db):
    r = db.query("SELECT id AS a, name AS a, id * 2 AS b FROM t ORDER BY id")
    assert len(r) == 2 and r.columns == ["a", "a", "b"]
    assert r.rows == [(1, "x", 2), (2, None, 4)]
    # Repeated column names: the later value wins in the dict.
    assert r.to_dicts() == [{"a": "x", "b": 2}, {"a": None, "b": 4}]
    with pytest.raises(TypeError):
        iter(r)


@pytest.mark.parametrize(
    "sql,exc,message",
    [
        ("INSERT INTO t VALUES (1, 'again')", v.IntegrityError, None),
        ("SELECT 1/0", v.DataError, "division by zero"),
        ("SELECT * FROM missing", v.ProgrammingError, None),
        ("INSERT INTO missing VALUES (1)", v.ProgrammingError, None),
    ],
)
def test_failure_classes(db, sql, exc, message):
    for call in (db.execute, db.query):
        with pytest.raises(exc) as info:
            call(sql)
        if message is not None:
            assert str(info.value) == message
    assert ids(db) == [1, 2]


@pytest.mark.parametrize(
    "script,exc,kept",
    [
        # A statement that does not parse stops the script before anything runs.
        ("INSERT INTO t VALUES (10, 'a'); INSERT INTO t VALUES (11, 'b'); INSRT INTO t VALUES (12, 'c')",
         v.ProgrammingError, [1, 2]),
        # A constraint failure stops at that statement; what ran before it stays.
        ("INSERT INTO t VALUES (10, 'a'); INSERT INTO t VALUES (1, 'b'); INSERT INTO t VALUES (12, 'c')",
         v.IntegrityError, [1, 2, 10]),
        ("INSERT INTO t VALUES (10, 'a'); SELECT 1/0; INSERT INTO t VALUES (12, 'c')", v.DataError, [1, 2, 10]),
    ],
)
def test_script_failures(db, script, exc, kept):
    with pytest.raises(exc):
        db.execute_script(script)
    assert ids(db) == kept
    assert db.in_transaction() is False


def shape(value):
    """A result as plain data: QueryResult as (columns, rows)."""
    if isinstance(value, v.QueryResult):
        return (value.columns, value.rows)
    return value


@pytest.mark.parametrize(
    "script,expected",
    [
        # One entry per statement, in order: None for DDL and transaction
        # control, the count for a change, a QueryResult for rows.
        ("CREATE TABLE s (id INTEGER PRIMARY KEY); INSERT INTO s VALUES (1), (2); SELECT id FROM s ORDER BY id",
         [None, 2, (["id"], [(1,), (2,)])]),
        ("BEGIN; UPDATE t SET name = 'y'; DELETE FROM t WHERE id = 2 RETURNING id; COMMIT",
         [None, 2, (["id"], [(2,)]), None]),
        ("SELECT 1 AS a; ; SELECT 2 AS b;", [(["a"], [(1,)]), (["b"], [(2,)])]),
        ("EXPLAIN SELECT * FROM t WHERE id = 1", [(["plan"], [("SEARCH TABLE t USING PRIMARY KEY (id = 1) of 2 rows",)])]),
    ],
)
def test_script_results(db, script, expected):
    assert [shape(r) for r in db.execute_script(script)] == expected


def test_script_failure_returns_no_list(db):
    # The error is raised; the completed statements stay, and nothing of
    # their results is handed back.
    with pytest.raises(v.IntegrityError):
        db.execute_script("INSERT INTO t VALUES (3, 'c'); INSERT INTO t VALUES (3, 'd'); SELECT 1")
    assert ids(db) == [1, 2, 3]
