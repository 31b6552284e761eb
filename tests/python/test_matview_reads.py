"""Materialized views over one table whose query the refresh reads straight
from the table (plain columns, no WHERE or one the primary key answers)
against the general pipeline: every view must hold exactly the rows, values
and types of its query run over a derived table of the same rows (which no
direct read takes), after CREATE, a plain REFRESH, a CONCURRENTLY refresh
and a REFRESH inside a transaction that changed the table, and a query that
fails must fail alike."""
import random

import pytest

import viduvurar as v


BODIES = [
    "SELECT id, a, s FROM t",
    "SELECT * FROM t",
    "SELECT id, c, d, r FROM t WHERE id <= 700",
    "SELECT id, s, s AS s2, a FROM t WHERE id > 2.5 AND id < 40.5",
    "SELECT x.id, x.b, ts FROM t AS x WHERE x.id >= 1000",
    "SELECT id, a FROM t WHERE id = 12",
    "SELECT id, a FROM t WHERE id = 97",
    "SELECT id, a FROM t WHERE 500 < id",
    "SELECT id, a FROM t WHERE id > 5000",
    "SELECT k, v FROM nk WHERE k >= 'b'",
    "SELECT k, v FROM nk",
    "SELECT v, k FROM nk",
    "SELECT * FROM mix",
    "SELECT id FROM t WHERE id < 100",
    "SELECT id, a, id AS again FROM t WHERE id >= 1100",
    "SELECT dt, bl, iv, id, bo FROM mix WHERE id < 30",
    # A first column that repeats or is NULL fails, as in the general pipeline.
    "SELECT a, id FROM t WHERE id < 300",
    "SELECT s, id FROM t WHERE id <= 20",
    "SELECT r, id FROM t WHERE id = 1",
]


def general(sql):
    sql = sql.replace(" FROM t AS x ", " FROM (SELECT * FROM t) AS x ")
    for name in ("t", "nk", "mix"):
        sql = sql.replace(f" FROM {name} ", f" FROM (SELECT * FROM {name}) AS {name} ")
        if sql.endswith(f" FROM {name}"):
            sql = sql[: -len(name)] + f"(SELECT * FROM {name}) AS {name}"
    return sql


def typed(rows):
    return sorted((tuple((type(x).__name__, x) for x in row) for row in rows), key=repr)


def outcome(run):
    try:
        return run()
    except v.ReduvezError as e:
        return type(e).__name__, str(e)


def view_rows(d):
    return typed(d.query("SELECT * FROM mv").rows)


def expected(d, body):
    """What the view must hold after a refresh: the general pipeline's rows,
    or its error when the rows cannot be a view (repeated or NULL keys)."""
    def run():
        rows = d.query(general(body)).rows
        keys = [r[0] for r in rows]
        if any(k is None for k in keys):
            return "IntegrityError"
        if len(set(keys)) != len(keys):
            return "IntegrityError"
        return typed(rows)
    return outcome(run)


def change_table(d, rng):
    d.execute(f"UPDATE t SET a = a + 1, s = 'changed' WHERE id % 37 = {rng.randrange(37)}")
    d.execute(f"DELETE FROM t WHERE id % 53 = {rng.randrange(53)}")
    d.execute(f"INSERT INTO t (id, a, s, r) VALUES ({rng.randrange(5000, 6000)}, 1, 'new', 2.5)")
    d.execute("UPDATE nk SET v = v + 10 WHERE k = 'B'")
    d.execute(f"UPDATE mix SET bo = NOT bo, j = '[1]' WHERE id % 7 = {rng.randrange(7)}")


@pytest.fixture()
def db():
    d = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    d.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, gone INTEGER, r REAL, "
              "s TEXT COLLATE NOCASE, b TEXT, ts TIMESTAMP)")
    rng = random.Random(24)
    q = lambda x: "NULL" if x is None else (f"'{x}'" if isinstance(x, str) else repr(x))
    values = []
    for i in range(1, 1201):
        a = None if rng.random() < 0.1 else rng.randrange(-50, 50)
        r = None if rng.random() < 0.2 else rng.choice([0.5, -2.25, 3.0, 1e10, -0.0])
        s = rng.choice(["abc", "ABC", "x", None, "yy", "é" * 3])
        ts = "NULL" if rng.random() < 0.3 else f"TIMESTAMP '2024-0{rng.randrange(1, 9)}-1{rng.randrange(9)} 10:00:00'"
        values.append(f"({i}, {q(a)}, {i}, {q(r)}, {q(s)}, {q(s)}, {ts})")
    d.execute("INSERT INTO t VALUES " + ", ".join(values))
    d.execute("ALTER TABLE t DROP COLUMN gone")  # a hole in the stored records
    d.execute("DELETE FROM t WHERE id % 97 = 0")
    d.execute("ALTER TABLE t ADD COLUMN c INTEGER DEFAULT 7")  # older rows read the default
    d.execute("ALTER TABLE t ADD COLUMN d TEXT")
    d.execute("UPDATE t SET c = id % 5, d = 'd' || id WHERE id > 1000")
    d.execute("CREATE TABLE nk (k TEXT COLLATE NOCASE PRIMARY KEY, v INTEGER)")
    d.execute("INSERT INTO nk VALUES ('a', 1), ('B', 2), ('c', 3), ('D', 4)")
    d.execute("CREATE TABLE mix (id INTEGER PRIMARY KEY, bo BOOLEAN, dt DATE, iv INTERVAL, j JSON, bl BLOB, "
              "tm TIME, ar JSONB)")
    d.execute("INSERT INTO mix VALUES " + ", ".join(
        f"({i}, {['TRUE', 'FALSE', 'NULL'][i % 3]}, DATE '2024-01-01' + {i}, INTERVAL '{i} days', "
        f"'{{\"a\": {i}}}', CAST('b{i}' AS BLOB), TIME '10:{i % 60:02d}:00', '[{i}]')" for i in range(1, 60)))
    yield d
    d.close()


@pytest.mark.parametrize("body", BODIES)
def test_view_holds_the_general_pipelines_rows(db, body):
    rng = random.Random(body)
    want = expected(db, body)
    made = outcome(lambda: db.execute("CREATE MATERIALIZED VIEW mv AS " + body))
    if not isinstance(want, list):
        assert made is not None and made[0] == (want if isinstance(want, str) else want[0])
        return
    assert view_rows(db) == want

    change_table(db, rng)
    db.execute("REFRESH MATERIALIZED VIEW mv")
    assert view_rows(db) == expected(db, body)

    db.execute("CREATE UNIQUE INDEX mv_key ON mv (" + db.query("SELECT * FROM mv").columns[0] + ")")
    change_table(db, rng)
    db.execute("REFRESH MATERIALIZED VIEW CONCURRENTLY mv")
    assert view_rows(db) == expected(db, body)

    # Inside a transaction the refresh reads the transaction's own rows.
    db.execute("BEGIN")
    change_table(db, rng)
    db.execute("REFRESH MATERIALIZED VIEW mv")
    assert view_rows(db) == expected(db, body)
    change_table(db, rng)
    db.execute("REFRESH MATERIALIZED VIEW CONCURRENTLY mv")
    assert view_rows(db) == expected(db, body)
    db.execute("ROLLBACK")


def test_failing_refresh_keeps_rows_and_errors_match(db):
    db.execute("CREATE MATERIALIZED VIEW mv AS SELECT a, id FROM t WHERE id < 3")
    before = view_rows(db)
    db.execute("UPDATE t SET a = 5 WHERE id < 3")
    for sql in ("REFRESH MATERIALIZED VIEW mv", "REFRESH MATERIALIZED VIEW CONCURRENTLY mv"):
        if "CONCURRENTLY" in sql:
            db.execute("CREATE UNIQUE INDEX mv_a ON mv (a)")
        with pytest.raises(v.IntegrityError, match="duplicate primary key"):
            db.execute(sql)
        assert view_rows(db) == before
    db.execute("UPDATE t SET a = NULL WHERE id = 1")
    with pytest.raises(v.IntegrityError, match="matview primary-key column produced NULL"):
        db.execute("REFRESH MATERIALIZED VIEW mv")
    assert view_rows(db) == before
