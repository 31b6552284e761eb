"""DELETE by primary-key range over tables of many pages.

Where nothing watches the rows, a range is removed leaf by leaf; the same
statements on a table that an empty referencing table keeps on the
row-by-row path must give the same counts, errors and contents, on the
first execution (general executor) and on later ones (compiled plan)."""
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
        lo = rng.randrange(-50, ROWS + 50)
        hi = lo + rng.choice([0, 1, 2, 40, 300, 2000, 5000])
        params = [rng.choice([lo, lo + 0.5, str(lo), None]) if i % 7 == 3 else lo, hi]
        params = params[:2 if "$2" in sql else 1]
        text = sql.replace("$2", literal(params[-1])).replace("$1", literal(params[0]))
        # The literal text on the unwatched table (first execution, general
        # executor), then the cached statement (compiled plan), each from a
        # full table.
        for run in (lambda: unwatched.execute(text), lambda: unwatched.execute(sql, params)):
            fill(unwatched, range(1, ROWS + 1))
            fill(watched, range(1, ROWS + 1))
            want = outcome(lambda: watched.execute(text))
            assert outcome(run) == want, (i, params)
            assert unwatched.query(q).rows == watched.query(q).rows, (i, params)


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
