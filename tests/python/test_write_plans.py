"""Compiled UPDATE and DELETE plans against the general path.

The same parameterised statements run many times on two databases: on the
first through the statement cache (compiled plans), on the second as literal
statements on a table that an empty referencing table keeps off every
compiled and in-place form (the general executors and the row-mutation
engine). Counts, RETURNING rows, errors and the final table contents must be
the same."""
import random

import pytest

import viduvurar as v

TABLE = (
    "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, m INTEGER NOT NULL DEFAULT 0, r REAL, s TEXT,"
    " g INTEGER GENERATED ALWAYS AS (n * 2 + 1) STORED)"
)
WATCHER = "CREATE TABLE watcher (id INTEGER PRIMARY KEY, tid INTEGER REFERENCES t(id))"

STATEMENTS = [
    "UPDATE t SET n = n + 1 WHERE id = $1",
    "UPDATE t SET n = n * $2, m = m - $2 WHERE id = $1",
    "UPDATE t SET n = $2, s = $3 WHERE id = $1",
    "UPDATE t SET m = $2 WHERE id = $1",
    "UPDATE t SET n = m, m = n WHERE id = $1",
    "UPDATE t SET r = 10 - n, s = s || 'x' WHERE $1 = id",
    "UPDATE t SET n = n + $2 WHERE id = $1 RETURNING *",
    "UPDATE t SET s = $2 WHERE t.id = $1 RETURNING id, s, g",
    "DELETE FROM t WHERE id = $1",
    "DELETE FROM t WHERE id = $1 RETURNING *",
    "DELETE FROM t WHERE id >= $1 AND id < $2",
    "DELETE FROM t WHERE $1 < id AND id <= $2",
]

BIG = 9223372036854775807


def literal(value):
    if value is None:
        return "NULL"
    if isinstance(value, (int, float)):
        return repr(value)
    return "'" + value.replace("'", "''") + "'"


def random_value(rng):
    roll = rng.random()
    if roll < 0.6:
        return rng.randrange(-3, 40)
    if roll < 0.7:
        return None
    if roll < 0.8:
        return rng.choice([2.5, 7.0, -1.25])
    if roll < 0.9:
        return rng.choice(["5", "abc", "12"])
    return rng.choice([BIG, -BIG - 1])


def outcome(fn):
    try:
        r = fn()
    except v.ReduvezError as e:
        return ("error", type(e).__name__, str(e))
    if isinstance(r, int) or r is None:
        return ("count", r)
    return ("rows", list(r.columns), sorted(r.rows, key=repr))


def open_db(watched):
    db = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    db.execute(TABLE)
    if watched:
        db.execute(WATCHER)
    return db


REFILL = "INSERT INTO t (id, n, m, r, s) VALUES {} ON CONFLICT (id) DO NOTHING"


def refill(db, rng_seed):
    rng = random.Random(rng_seed)
    rows = []
    for i in range(0, 40):
        n = "NULL" if rng.random() < 0.15 else str(rng.choice([i, i * 3, 2**61, -5]))
        rows.append("(%d, %s, %d, %s, %s)" % (i, n, i % 7, "NULL" if i % 5 == 0 else "%d.5" % i, literal("s%d" % i)))
    db.execute_script(REFILL.format(", ".join(rows)))


@pytest.mark.parametrize("sql", STATEMENTS)
def test_compiled_and_general_paths_agree(sql):
    rng = random.Random(hash(sql) & 0xFFFF)
    cached = open_db(False)
    plain = open_db(True)
    nparams = max(int(p[1:]) for p in sql.split() if p.startswith("$") and p[1:].isdigit())
    for i in range(1000):
        if i % 50 == 0:
            refill(cached, i)
            refill(plain, i)
        params = [random_value(rng) for _ in range(nparams)]
        text = sql
        for n in range(nparams, 0, -1):
            text = text.replace("$%d" % n, literal(params[n - 1]))
        got = outcome(lambda: cached.execute(sql, params))
        want = outcome(lambda: plain.execute(text))
        assert got == want, (i, params)
    rows = lambda db: db.query("SELECT * FROM t ORDER BY id").rows  # noqa: E731
    assert rows(cached) == rows(plain)


def test_compiled_update_overflow_leaves_row_unchanged():
    db = open_db(False)
    db.execute("CREATE TABLE ctr (id INTEGER PRIMARY KEY, n INTEGER)")
    db.execute("INSERT INTO ctr VALUES (1, $1)", [BIG])
    for _ in range(2):
        with pytest.raises(v.DataError, match="integer overflow"):
            db.execute("UPDATE ctr SET n = n + 1 WHERE id = $1", [1])
    assert db.query("SELECT n FROM ctr").rows == [(BIG,)]


def test_compiled_forms_inside_a_transaction_roll_back():
    db = open_db(False)
    refill(db, 1)
    before = db.query("SELECT * FROM t ORDER BY id").rows
    db.execute("BEGIN")
    db.execute("UPDATE t SET m = $2 WHERE id = $1", [3, 100])
    db.execute("DELETE FROM t WHERE id = $1", [4])
    db.execute("DELETE FROM t WHERE id > $1 AND id < $2", [10, 20])
    assert db.query("SELECT m FROM t WHERE id = 3").rows == [(100,)]
    assert db.query("SELECT count(*) FROM t").rows == [(len(before) - 10,)]
    db.execute("ROLLBACK")
    assert db.query("SELECT * FROM t ORDER BY id").rows == before


FIXED = (
    "CREATE TABLE f (id INTEGER PRIMARY KEY, a INTEGER NOT NULL, b REAL NOT NULL, flag BOOLEAN NOT NULL,"
    " big TEXT, g INTEGER NOT NULL GENERATED ALWAYS AS (a * 2) STORED)"
)
# The same columns without a STORED generated column, plus a nullable
# INTEGER c: numeric SET values and comparisons are patched by the numeric
# fast step, which hands every unusual row (NULL, overflow, a parameter that
# is no number, an older layout) to the general per-cell step.
NUMERIC = (
    "CREATE TABLE f (id INTEGER PRIMARY KEY, a INTEGER NOT NULL, b REAL NOT NULL, flag BOOLEAN NOT NULL,"
    " big TEXT, c INTEGER)"
)
RANGE_STATEMENTS = [
    # Fixed-width NOT NULL targets over an exact key range: patched in place.
    (FIXED, "UPDATE f SET a = a + $3 WHERE id >= $1 AND id < $2"),
    (FIXED, "UPDATE f SET a = b, b = a, flag = NOT flag WHERE id > $1 AND id <= $2"),
    # A full scan whose WHERE reads other columns: patched in place too.
    (FIXED, "UPDATE f SET a = a + $3, b = b + $1 WHERE flag AND a < $2"),
    # A nullable target, a text target, a WHERE that is not only the range: the write-back path.
    (FIXED, "UPDATE f SET big = big || 'x' WHERE id >= $1 AND id < $2"),
    (FIXED, "UPDATE f SET a = a - 1 WHERE id >= $1 AND id < $2 AND a > $3"),
    (NUMERIC, "UPDATE f SET a = a + $3 WHERE id >= $1 AND id < $2"),
    (NUMERIC, "UPDATE f SET b = b * $3, a = 7 - a WHERE id > $1 AND id <= $2 AND c < $3"),
    (NUMERIC, "UPDATE f SET a = $3, b = $1 WHERE b >= $2"),
    (NUMERIC, "UPDATE f SET b = b + 1, a = a * 2 WHERE a <> $1 AND c = $3"),
    (NUMERIC, "UPDATE f SET a = a * $3 WHERE $1 < id AND a > $2 AND 100 > c"),
    (NUMERIC, "UPDATE f SET a = c + $3 WHERE id < $2 AND c > -100"),
    (NUMERIC, "UPDATE f SET b = a - $3 WHERE b < 300.5 AND id >= $1"),
]


def fill_fixed(db, ids=range(300)):
    rows = []
    for i in ids:
        big = "NULL" if i % 4 == 0 else "'%s'" % ("b%d" % i * (700 if i % 9 == 0 else 2))
        rows.append("(%d, %d, %d.25, %s, %s)" % (i, i * 3 - 200, i, "TRUE" if i % 2 else "FALSE", big))
    db.execute_script("INSERT INTO f (id, a, b, flag, big) VALUES " + ", ".join(rows))


@pytest.mark.parametrize("ddl,sql", RANGE_STATEMENTS)
def test_range_updates_in_place_agree_with_the_general_path(ddl, sql):
    rng = random.Random(len(sql))
    dbs = []
    for watched in (False, True):
        db = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
        db.execute(ddl)
        fill_fixed(db)
        # Rows written before a column was added are brought to the new layout.
        db.execute("ALTER TABLE f ADD COLUMN z INTEGER")
        fill_fixed(db, range(400, 700))
        if ddl is NUMERIC:
            db.execute("UPDATE f SET c = id % 11 - 3 WHERE id % 3 <> 0")
        if watched:
            db.execute("CREATE TABLE watcher (id INTEGER PRIMARY KEY, fid INTEGER REFERENCES f(id))")
        dbs.append(db)
    cached, plain = dbs
    for i in range(300):
        lo = rng.randrange(-10, 720)
        third = [1, -7, BIG, 0] if ddl is FIXED else [1, -7, BIG, 0, 2.5, -0.75, None, 3, 5]
        params = [lo, lo + rng.randrange(0, 80), rng.choice(third)]
        nparams = 3 if "$3" in sql else 2
        text = sql
        for n in range(nparams, 0, -1):
            text = text.replace("$%d" % n, literal(params[n - 1]))
        got = outcome(lambda: cached.execute(sql, params[:nparams]))
        want = outcome(lambda: plain.execute(text))
        assert got == want, (i, params)
    rows = lambda db: db.query("SELECT * FROM f ORDER BY id").rows  # noqa: E731
    assert rows(cached) == rows(plain)


def test_failed_range_update_in_a_transaction_leaves_the_rows():
    db = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    db.execute(FIXED)
    fill_fixed(db)
    db.execute("UPDATE f SET a = $1 WHERE id = 150", [BIG // 2 - 5])
    before = db.query("SELECT * FROM f ORDER BY id").rows
    db.execute("BEGIN")
    with pytest.raises(v.DataError, match="integer overflow"):
        db.execute("UPDATE f SET a = a + 20 WHERE id >= 100 AND id < 200")
    db.execute("ROLLBACK")
    assert db.query("SELECT * FROM f ORDER BY id").rows == before
    with pytest.raises(v.DataError, match="integer overflow"):
        db.execute("UPDATE f SET a = a + 20 WHERE id >= 100 AND id < 200")
    assert db.query("SELECT * FROM f ORDER BY id").rows == before
