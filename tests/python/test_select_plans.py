"""Compiled SELECT plans against the general path: each statement shape runs
1,000 times with varying parameters through the statement cache (compiled
after its first run, with its result cache and input caches) and, with the
parameters written as literals, inside a write transaction, where SELECT
always takes the general path. Rows, column names, value types and errors
must agree. Commits through the same handle and through a second handle on
the same file are interleaved, so a cached result or cached input that
outlived a commit would show up as a difference. (Another connection's
uncommitted rows are tested in GoogleTest, where two connections share one
database.)"""
import math

import pytest

import viduvurar as v

SCHEMA = [
    "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, r REAL)",
    "CREATE INDEX t_a ON t (a)",
    "CREATE TABLE u (id INTEGER PRIMARY KEY, tid INTEGER, c TEXT COLLATE NOCASE)",
    "CREATE TABLE k2 (x INTEGER, y TEXT, z INTEGER, PRIMARY KEY (x, y))",
]

# Statement shapes and how to make their parameters from an iteration number.
SHAPES = {
    # Key lookups (one and two key columns), with values that do and do not
    # convert to the key type.
    "lookup": ("SELECT b, a, r FROM t WHERE id = $1", lambda i: [KEYS[i % len(KEYS)]]),
    "lookup_and": ("SELECT id, b FROM t WHERE id = $1 AND a > $2", lambda i: [i % 40, (i * 3) % 9 - 2]),
    "lookup2": ("SELECT z FROM k2 WHERE x = $1 AND y = $2", lambda i: [i % 6, "y%d" % (i % 4)]),
    "lookup_extra": ("SELECT b, r * 2 AS twice FROM t WHERE a IS NOT NULL AND id = $1 AND b <> $2",
                     lambda i: [KEYS[i % len(KEYS)], "b%d" % (i % 13)]),
    # Replanned scans: a filter on an indexed column (covering and not), on
    # a plain column, a computed projection.
    "covering": ("SELECT id, a FROM t WHERE a >= $1 AND a < $2", lambda i: [i % 7, i % 7 + (i % 3)]),
    "index": ("SELECT * FROM t WHERE a = $1", lambda i: [i % 9]),
    "filter": ("SELECT id, b || '!' FROM t WHERE r > $1", lambda i: [(i % 11) / 2.0]),
    "errors": ("SELECT id FROM t WHERE a / $1 > 0", lambda i: [i % 3 if i % 5 else "x"]),
    # Compound and join parts; the general path behind the result cache.
    "union": ("SELECT a FROM t UNION SELECT tid FROM u", lambda i: []),
    "except_all": ("SELECT b FROM t EXCEPT ALL SELECT c FROM u", lambda i: []),
    "join": ("SELECT t.id, u.c FROM t JOIN u ON t.id = u.tid WHERE t.a <> $1", lambda i: [i % 5]),
    "aggregate": ("SELECT COUNT(*), SUM(a), MAX(b) FROM t WHERE a > $1", lambda i: [i % 6 - 1]),
    "constant": ("SELECT $1 AS p, $2 AS q", lambda i: [CONSTANTS[i % len(CONSTANTS)], i]),
}

KEYS = [1, 2, 3.0, 2.5, "abc", "2", None, 17, 39, -0.0, 10**12, True]
CONSTANTS = [1, 1.0, 0.0, -0.0, "1", None, 2.5]


def literal(value):
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "TRUE" if value else "FALSE"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        if value == 0.0 and math.copysign(1, value) < 0:
            return "CAST('-0.0' AS REAL)"
        return repr(value)
    return "'" + value.replace("'", "''") + "'"


def substitute(sql, params):
    for n in range(len(params), 0, -1):
        sql = sql.replace("$%d" % n, literal(params[n - 1]))
    return sql


def typed(result):
    """Rows with each value's Python type beside it (1 and 1.0 differ, -0.0
    keeps its sign)."""
    cols, rows = result
    return cols, [tuple((type(x).__name__, math.copysign(1, x) if isinstance(x, float) and x == 0 else x)
                        for x in row) for row in rows]


def outcome(fn):
    try:
        r = fn()
        return typed((r.columns, r.rows))
    except v.ReduvezError as e:
        return (type(e).__name__, str(e))


def general(db, sql):
    db.execute("BEGIN")
    try:
        return outcome(lambda: db.query(sql))
    finally:
        db.execute("ROLLBACK")


def write(db, i):
    """One committed change, different every time (or none)."""
    step = i % 4
    if step == 0:
        db.execute("INSERT INTO t VALUES ($1, $2, $3, $4) ON CONFLICT (id) DO UPDATE SET a = a + 1",
                   [i % 40, i % 9, "b%d" % (i % 13), (i % 7) / 2.0])
    elif step == 1:
        db.execute("INSERT INTO u VALUES ($1, $2, $3) ON CONFLICT (id) DO NOTHING",
                   [i, i % 40, ("B%d" % (i % 13)) if i % 2 else "b%d" % (i % 13)])
    elif step == 2:
        db.execute("DELETE FROM u WHERE id = $1", [i - 7])
    else:
        db.execute("INSERT INTO k2 VALUES ($1, $2, $3) ON CONFLICT (x, y) DO UPDATE SET z = z + 1",
                   [i % 6, "y%d" % (i % 4), i])


@pytest.fixture
def dbs(tmp_path):
    path = str(tmp_path / "plans.db")
    first = v.connect(path, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    for sql in SCHEMA:
        first.execute(sql)
    for i in range(60):
        write(first, i)
    second = v.connect(path, key="k")
    yield first, second
    second.close()
    first.close()


@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_compiled_and_general_paths_agree(dbs, shape):
    cached, other = dbs
    sql, make = SHAPES[shape]
    for i in range(1000):
        params = make(i)
        got = outcome(lambda: cached.query(sql, params))
        want = general(cached, substitute(sql, params))
        assert got == want, (i, params)
        # Equal parameters again: a result-cache hit must equal the run.
        assert outcome(lambda: cached.query(sql, params)) == want, (i, params)
        if i % 10 == 3:
            write(cached, i)
        elif i % 10 == 7:
            write(other, 1000 + i)


def test_own_transaction_rows_are_seen_and_rolled_back(dbs):
    cached, _ = dbs
    sql = "SELECT a FROM t UNION SELECT tid FROM u"
    before = cached.query(sql).rows
    assert cached.query(sql).rows == before
    # Inside the connection's own transaction the statement sees its rows.
    cached.execute("BEGIN")
    cached.execute("INSERT INTO u VALUES (9998, 654321, 'q')")
    assert (654321,) in cached.query(sql).rows
    cached.execute("ROLLBACK")
    assert cached.query(sql).rows == before


def test_schema_change_recompiles(dbs):
    cached, _ = dbs
    sql = "SELECT * FROM t WHERE id = $1"
    key = cached.query("SELECT MIN(id) FROM t").rows[0][0]
    assert cached.query(sql, [key]).columns == ["id", "a", "b", "r"]
    cached.execute("ALTER TABLE t ADD COLUMN extra INTEGER DEFAULT 7")
    result = cached.query(sql, [key])
    assert result.columns == ["id", "a", "b", "r", "extra"]
    assert result.rows[0][-1] == 7
    cached.execute("DROP TABLE k2")
    with pytest.raises(v.ReduvezError, match="k2"):
        cached.query("SELECT z FROM k2 WHERE x = $1 AND y = $2", [1, "y1"])


def test_result_cache_edges():
    db = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    assert db.query("SELECT $1", [0.0]).rows == [(0.0,)]
    [(x,)] = db.query("SELECT $1", [-0.0]).rows
    assert math.copysign(1, x) == -1.0
    # Volatile results are never reused.
    assert db.query("SELECT random()").rows != db.query("SELECT random()").rows
    db.execute("CREATE TABLE big (id INTEGER PRIMARY KEY, a INTEGER)")
    db.execute("INSERT INTO big WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 2341) "
               "SELECT n, n % 10 FROM c")
    # Too large for the result cache: returned in full every time.
    for _ in range(3):
        assert len(db.query("SELECT * FROM big").rows) == 2341
    # Returned rows are the caller's: changing them changes no later run.
    first = db.query("SELECT id FROM big WHERE a = $1", [3]).rows
    first.clear()
    assert len(db.query("SELECT id FROM big WHERE a = $1", [3]).rows) == 234
    db.close()
