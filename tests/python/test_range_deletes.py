"""DELETE by primary-key range over tables of many pages.

Where nothing watches the rows, a range is removed leaf by leaf; the same
statements on a table that an empty referencing table keeps on the
row-by-row path must give the same counts, errors and contents, on the
first execution (general executor) and on later ones (compiled plan).
Tables with B-tree indexes take the same road, their index entries
removed per index in one batch, and are held to the same comparison."""
import random

import pytest

import viduvurar as v

OPTS = dict(argon2_profile="iot")
ROWS = 3000
TABLE = "CREATE TABLE d (id INTEGER PRIMARY KEY, n INTEGER, s TEXT)"
WATCHER = "CREATE TABLE watcher (id INTEGER PRIMARY KEY, did INTEGER REFERENCES d(id))"
LONG = "w" * 5000


def fill(db, ids):
    rows = []
    for i in ids:
        s = LONG if i % 97 == 0 else "row %d" % i
        rows.append("(%d, %d, '%s')" % (i, i % 11, s))
    for k in range(0, len(rows), 500):
        db.execute("INSERT INTO d VALUES " + ", ".join(rows[k:k + 500]) + " ON CONFLICT (id) DO NOTHING")


def outcome(fn):
    try:
        return ("count", fn())
    except v.ReduvezError as e:
        return ("error", type(e).__name__, str(e))


def literal(x):
    if x is None:
        return "NULL"
    if isinstance(x, str):
        return "'%s'" % x
    return repr(x)


def random_range(rng, sql, rows, spans, odd):
    """The parameters of one random range over ids 1..rows (an odd lower
    bound: REAL, TEXT or NULL) and the statement with them as literals."""
    lo = rng.randrange(-50, rows + 50)
    hi = lo + rng.choice(spans)
    params = [rng.choice([lo, lo + 0.5, str(lo), None]) if odd else lo, hi]
    params = params[:2 if "$2" in sql else 1]
    return params, sql.replace("$2", literal(params[-1])).replace("$1", literal(params[0]))


def assert_agree(fast, slow, sql, text, params, refill, reads, where):
    """The literal text on `fast` (first execution, general executor), then
    the cached statement (compiled plan), each from a refilled table, give
    the outcome and the reads of the literal text on `slow`."""
    for run in (lambda: fast.execute(text), lambda: fast.execute(sql, params)):
        refill(fast)
        refill(slow)
        want = outcome(lambda: slow.execute(text))
        assert outcome(run) == want, where
        for q in reads:
            assert fast.query(q).rows == slow.query(q).rows, (where, q)


SHAPES = [
    "DELETE FROM d WHERE id > $1 AND id <= $2",
    "DELETE FROM d WHERE $1 <= id AND $2 > id",
    "DELETE FROM d WHERE id >= $1",
    "DELETE FROM d WHERE id < $2 AND id > $1 AND id <= $2",
]


@pytest.mark.parametrize("sql", SHAPES)
def test_range_deletes_agree_with_the_row_by_row_path(sql):
    rng = random.Random(len(sql))
    dbs = []
    for watched in (False, True):
        db = v.connect(None, key="k", options=v.DatabaseOptions(**OPTS))
        db.execute(TABLE)
        if watched:
            db.execute(WATCHER)
        fill(db, range(1, ROWS + 1))
        dbs.append(db)
    unwatched, watched = dbs
    q = "SELECT id, n, s FROM d ORDER BY id"
    for i in range(40):
        params, text = random_range(rng, sql, ROWS, [0, 1, 2, 40, 300, 2000, 5000], i % 7 == 3)
        refill = lambda db: fill(db, range(1, ROWS + 1))
        assert_agree(unwatched, watched, sql, text, params, refill, [q], (i, params))


def test_range_deletes_keep_the_file_sound(tmp_path):
    path = str(tmp_path / "d.db")
    w = v.connect(path, key="k", options=v.DatabaseOptions(**OPTS))
    w.execute(TABLE)
    fill(w, range(1, ROWS + 1))
    assert w.execute("DELETE FROM d WHERE id > 100 AND id <= 2900") == 2800
    left = [i for i in range(1, ROWS + 1) if not 100 < i <= 2900]
    assert w.query("SELECT count(*), sum(id) FROM d").rows == [(len(left), sum(left))]
    # Freed pages are reused by later writes; the file checks clean after reopening.
    fill(w, range(101, 2901))
    assert w.execute("DELETE FROM d WHERE id >= 1") == ROWS
    fill(w, range(1, 500))
    w.close()
    again = v.connect(path, key="k", options=v.DatabaseOptions(**OPTS))
    assert again.query("SELECT count(*), sum(id) FROM d").rows == [(499, sum(range(1, 500)))]
    assert again.integrity_check()["ok"]


# Indexed tables: the range goes at once and each index's entries are
# removed as one sorted batch. Every kind of B-tree index a row can have:
# plain, composite over TEXT, UNIQUE with NULLs, partial, expression.
INDEXED = [
    "CREATE TABLE e (id INTEGER PRIMARY KEY, n INTEGER, s TEXT, u INTEGER UNIQUE, r REAL)",
    "CREATE INDEX e_n ON e (n)",
    "CREATE INDEX e_sn ON e (s, n)",
    "CREATE INDEX e_big ON e (r) WHERE n > 5",
    "CREATE UNIQUE INDEX e_expr ON e ((n * 100000 + id))",
]
E_ROWS = 2500
# Reads answered from one index alone (covering walks: an entry left
# behind shows up here), then from the table. The UNIQUE indexes are also
# checked by every refill, which puts the deleted rows back.
E_READS = [
    "SELECT id, n FROM e WHERE n >= 0 AND n < 20",
    "SELECT id, s, n FROM e WHERE s >= 's' AND s < 'zz'",
    "SELECT id, u FROM e WHERE u >= 0 AND u < 1000000",
    "SELECT id FROM e WHERE n > 5 AND r > 0 ORDER BY id",
    "SELECT id FROM e WHERE n * 100000 + id > 0 ORDER BY id",
    "SELECT id, n, s, u, r FROM e ORDER BY id",
]


def fill_indexed(db, ids):
    rows = []
    for i in ids:
        u = "NULL" if i % 13 == 0 else str(i * 7 % 100003)
        s = LONG[:1500] if i % 211 == 0 else "s%d" % (i % 37)
        rows.append("(%d, %d, '%s', %s, %r)" % (i, i % 11, s, u, i / 3))
    for k in range(0, len(rows), 500):
        db.execute("INSERT INTO e VALUES " + ", ".join(rows[k:k + 500]) + " ON CONFLICT (id) DO NOTHING")


def indexed_db(watched, path=None):
    db = v.connect(path, key="k", options=v.DatabaseOptions(**OPTS))
    for ddl in INDEXED:
        db.execute(ddl)
    if watched:
        db.execute("CREATE TABLE watcher (id INTEGER PRIMARY KEY, eid INTEGER REFERENCES e(id))")
    fill_indexed(db, range(1, E_ROWS + 1))
    return db


@pytest.mark.parametrize("sql", SHAPES)
def test_range_deletes_on_indexed_tables_agree_with_the_row_by_row_path(sql):
    sql = sql.replace("FROM d", "FROM e")
    rng = random.Random(7 + len(sql))
    batched, watched = indexed_db(False), indexed_db(True)
    for i in range(25):
        params, text = random_range(rng, sql, E_ROWS, [0, 1, 3, 40, 700, 3000], i % 6 == 5)
        # Refilling puts every deleted row back: an index entry left behind
        # would fail the UNIQUE indexes there.
        refill = lambda db: fill_indexed(db, range(1, E_ROWS + 1))
        assert_agree(batched, watched, sql, text, params, refill, E_READS, (i, params))


def test_range_deletes_on_indexed_tables_keep_the_file_sound(tmp_path):
    path = str(tmp_path / "e.db")
    db = indexed_db(False, path)
    db.execute("BEGIN")
    assert db.execute("DELETE FROM e WHERE id > 100 AND id <= 2400") == 2300
    # Inside the transaction the indexes already miss the rows.
    assert len(db.query(E_READS[0]).rows) == 200
    db.execute("ROLLBACK")
    assert len(db.query(E_READS[0]).rows) == E_ROWS
    assert db.execute("DELETE FROM e WHERE id > 100 AND id <= 2400") == 2300
    left = [i for i in range(1, E_ROWS + 1) if not 100 < i <= 2400]
    db.close()
    again = v.connect(path, key="k", options=v.DatabaseOptions(**OPTS))
    assert again.integrity_check()["ok"]
    assert again.query(E_READS[0]).rows == sorted(((i, i % 11) for i in left), key=lambda r: (r[1], r[0]))
    assert sorted(again.query(E_READS[2]).rows) == [(i, i * 7 % 100003) for i in left if i % 13]
    fill_indexed(again, range(1, E_ROWS + 1))
    assert len(again.query(E_READS[0]).rows) == E_ROWS
    assert again.integrity_check()["ok"]
