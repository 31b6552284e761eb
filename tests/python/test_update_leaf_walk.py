"""UPDATE patched where the rows lie, over tables of many leaves, against the
general path.

Two databases get the same seeded rows and statements: on the first the
table is unwatched, so UPDATEs of fixed-width NOT NULL columns are decided on
each stored record as it lies in its leaf and patched after the leaf was
made writable (the numeric fast step computing on the stored numbers, other
rows through the per-cell step); on the second an empty referencing table
keeps every statement on the general row-mutation path. Counts, errors and
the stored rows must agree after every statement, also inside a transaction
with savepoints rolled back, and after a reopen."""
import random

import pytest

import viduvurar as v

TABLE = (
    "CREATE TABLE w (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, x REAL NOT NULL, s TEXT, k INTEGER,"
    " b BOOLEAN NOT NULL)"
)
# The same columns with a nullable INTEGER stored first and a REAL after x:
# a statement on n and x reads records whose numeric cells shift by one
# wherever k is NULL.
TABLE_K_FIRST = (
    "CREATE TABLE w (id INTEGER PRIMARY KEY, k INTEGER, n INTEGER NOT NULL, x REAL NOT NULL,"
    " z REAL DEFAULT 0.5, s TEXT, b BOOLEAN NOT NULL)"
)
WATCHER = "CREATE TABLE watcher (id INTEGER PRIMARY KEY, wid INTEGER REFERENCES w(id))"
BIG = 9223372036854775807

# Each statement is run as literal text (its first execution: the general
# executor's in-place walk) and with parameters (compiled at the second run).
STATEMENTS = [
    "UPDATE w SET x = x + 1 WHERE n < $1",
    "UPDATE w SET n = n * $1 WHERE x >= $2",
    "UPDATE w SET x = n - $1, n = 5 - n WHERE id > $2 AND n <> $1",
    "UPDATE w SET n = id + $1 WHERE k = $2",
    "UPDATE w SET x = $1 * x WHERE k > $2 AND id <= $3",
    "UPDATE w SET n = $1, x = $2 WHERE n >= $3",
    "UPDATE w SET b = NOT b, n = n + $1 WHERE x < $2",
    "UPDATE w SET s = s || 'y', n = n - 1 WHERE n > $1",
    "UPDATE w SET n = n + $1 WHERE id >= $2 AND id < $3",
    "UPDATE w SET x = x - $1 WHERE $2 < id AND id <= $3",
]

PARAMS = [0, 1, -3, 7, 2.5, -0.75, 1e300, BIG, -BIG - 1, None, "4", 250000, 500000.5]


def literal(value):
    """The SQL text of a parameter value."""
    if isinstance(value, str):
        return "'%s'" % value.replace("'", "''")
    return "NULL" if value is None else repr(value)


def rows_for(seed, count):
    rng = random.Random(seed)
    out = []
    for i in range(count):
        n = rng.choice([rng.randrange(-1000000, 1000000), rng.randrange(100), BIG - rng.randrange(3), -BIG])
        x = rng.choice([rng.random() * 1000.0, -rng.random(), 0.0, 1e308])
        s = None if i % 9 == 0 else ("t%d" % i) * (900 if i % 97 == 0 else 1)
        k = None if i % 4 == 0 else rng.randrange(20)
        out.append("(%d, %d, %r, %s, %s, %s)" % (i * 3, n, x, literal(s), "NULL" if k is None else k,
                                              "TRUE" if i % 2 else "FALSE"))
    return out


def fill(db, seed, count=6000):
    rows = rows_for(seed, count)
    db.execute("BEGIN")
    for at in range(0, len(rows), 500):
        db.execute("INSERT INTO w (id, n, x, s, k, b) VALUES " + ", ".join(rows[at:at + 500]))
    db.execute("COMMIT")


def outcome(fn):
    try:
        r = fn()
    except v.ReduvezError as e:
        return ("error", type(e).__name__, str(e))
    return ("count", r)


def contents(db):
    return db.query("SELECT * FROM w ORDER BY id").rows


def pair(path=None, table=TABLE):
    dbs = []
    for watched in (False, True):
        where = None if path is None else str(path / ("watched.db" if watched else "plain.db"))
        db = v.connect(where, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
        db.execute(table)
        if watched:
            db.execute(WATCHER)
        dbs.append(db)
    return dbs


def run_both(dbs, sql, params, literal_text):
    nparams = max(int(p[1:]) for p in sql.replace(",", " ").split() if p.startswith("$"))
    params = params[:nparams]
    text = sql
    for n in range(nparams, 0, -1):
        text = text.replace("$%d" % n, literal(params[n - 1]))
    fast, plain = dbs
    got = outcome(lambda: fast.execute(text) if literal_text else fast.execute(sql, params))
    want = outcome(lambda: plain.execute(text))
    return got, want


@pytest.mark.parametrize("table", [TABLE, TABLE_K_FIRST], ids=["n_first", "k_first"])
@pytest.mark.parametrize("sql", STATEMENTS)
def test_leaf_walk_agrees_with_the_general_path(sql, table):
    rng = random.Random(sql)
    dbs = pair(table=table)
    for db in dbs:
        fill(db, len(sql))
    for i in range(24):
        params = [rng.choice(PARAMS) for _ in range(3)]
        if "id" in sql and rng.random() < 0.5:
            lo = rng.randrange(-10, 18000)
            params[1:3] = [lo, lo + rng.randrange(0, 6000)]
        got, want = run_both(dbs, sql, params, literal_text=i % 3 == 0)
        assert got == want, (i, params)
        if i % 6 == 5:
            assert contents(dbs[0]) == contents(dbs[1]), (i, params)
    assert contents(dbs[0]) == contents(dbs[1])


def test_leaf_walk_in_a_transaction_with_savepoints(tmp_path):
    rng = random.Random(7)
    dbs = pair(tmp_path)
    for db in dbs:
        fill(db, 11)
    for round_ in range(6):
        for db in dbs:
            db.execute("BEGIN")
        steps = []
        for j in range(8):
            sql = rng.choice(STATEMENTS)
            params = [rng.choice(PARAMS) for _ in range(3)]
            if j == 3:
                steps.append("SAVEPOINT a")
            if j == 6:
                steps.append(rng.choice(["ROLLBACK TO a", "RELEASE a"]))
            steps.append((sql, params))
        for step in steps:
            if isinstance(step, str):
                for db in dbs:
                    db.execute(step)
                continue
            got, want = run_both(dbs, step[0], step[1], literal_text=False)
            assert got == want, (round_, step)
        end = "ROLLBACK" if round_ % 3 == 2 else "COMMIT"
        for db in dbs:
            db.execute(end)
        assert contents(dbs[0]) == contents(dbs[1]), round_
    want = contents(dbs[1])
    for db in dbs:
        db.close()
    reopened = v.connect(str(tmp_path / "plain.db"), key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    assert contents(reopened) == want
    assert reopened.integrity_check()["ok"]


@pytest.mark.parametrize("watched", [False, True])
def test_failed_update_inside_a_transaction_is_undone_whole(watched):
    # Rows before and after the overflowing one span many leaves: the rows
    # patched before the failure must come back, and the transaction goes on.
    db = pair()[1 if watched else 0]
    db.execute("BEGIN")
    db.execute("INSERT INTO w VALUES " + ", ".join("(%d, %d, %r, NULL, NULL, FALSE)" % (i, i, i * 0.5)
                                                    for i in range(1, 5001)))
    db.execute("UPDATE w SET n = %d WHERE id = 4000" % BIG)
    before = contents(db)
    for sql in ("UPDATE w SET n = n + 1", "UPDATE w SET n = n + 1 WHERE id > 10 AND id <= 4500",
                "UPDATE w SET x = x + 1, n = n * 2 WHERE x >= 0"):
        with pytest.raises(v.DataError, match="integer overflow"):
            db.execute(sql)
        assert contents(db) == before
    assert db.execute("UPDATE w SET x = x + 1 WHERE n < 100") == 99
    db.execute("COMMIT")
    assert db.query("SELECT count(*) FROM w WHERE x = n * 0.5 + 1").rows == [(99,)]
