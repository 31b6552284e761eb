"""Compiled INSERT plans against the general path: the same parameterised
INSERT run many times through the statement cache (compiled after its first
run) and as literal statements through execute_script (no cache, no plan)
must leave the same rows and raise the same errors."""
import pytest

import viduvurar as v

SCHEMAS = {
    # Every column INTEGER, a linear generated column, a plain index and a
    # foreign key: the fast mode.
    "fast": [
        "CREATE TABLE p (id INTEGER PRIMARY KEY)",
        "INSERT INTO p VALUES (1), (2), (3)",
        "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER GENERATED ALWAYS AS (a * 3 + 1) STORED,"
        " pid INTEGER REFERENCES p(id))",
        "CREATE INDEX t_a ON t (a)",
    ],
    # TEXT, DEFAULT, CHECK and UNIQUE: the prepared mode.
    "prepared": [
        "CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT UNIQUE, b INTEGER DEFAULT 7 CHECK (b > 0), pid INTEGER)",
    ],
}

INSERTS = {
    "fast": [
        "INSERT INTO t (id, a, pid) VALUES ($1, $2, $3)",
        "INSERT INTO t (id, a, pid) VALUES ($1, $2, $3) ON CONFLICT (id) DO NOTHING",
    ],
    "prepared": [
        "INSERT INTO t (id, a, pid) VALUES ($1, $2, $3)",
        "INSERT INTO t (id, a, pid) VALUES ($1, $2, $3) ON CONFLICT (id) DO UPDATE SET b = b + 1",
    ],
}


def literal(value):
    if value is None:
        return "NULL"
    if isinstance(value, int):
        return str(value)
    return "'" + value.replace("'", "''") + "'"


def params_for(i):
    kinds = [i % 37, (i * 7) % 50, (i % 5)]
    if i % 11 == 0:
        kinds[0] = "k%d" % i  # a TEXT key
    if i % 13 == 0:
        kinds[1] = None
    if i % 17 == 0:
        kinds[1] = "text %d" % (i % 4)
    if i % 19 == 0:
        kinds[2] = 99  # no such parent
    return kinds


def outcome(fn):
    try:
        fn()
        return None
    except v.ReduvezError as e:
        return (type(e).__name__, str(e))


def open_db(statements):
    db = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    for sql in statements:
        db.execute(sql)
    return db


@pytest.mark.parametrize("schema", sorted(SCHEMAS))
@pytest.mark.parametrize("which", [0, 1])
def test_compiled_and_general_paths_agree(schema, which):
    sql = INSERTS[schema][which]
    cached = open_db(SCHEMAS[schema])
    plain = open_db(SCHEMAS[schema])
    for i in range(1000):
        params = params_for(i)
        text = sql
        for n in range(len(params), 0, -1):
            text = text.replace("$%d" % n, literal(params[n - 1]))
        got = outcome(lambda: cached.execute(sql, params))
        want = outcome(lambda: plain.execute_script(text))
        assert got == want, (i, params)
    rows = lambda db: db.query("SELECT * FROM t ORDER BY id").rows  # noqa: E731
    assert rows(cached) == rows(plain)
    assert len(rows(cached)) > 0
