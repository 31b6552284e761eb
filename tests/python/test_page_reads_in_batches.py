"""Scans of tables far larger than the page cache, whose pages are read,
authenticated and decrypted in batches: the parallel aggregate scan (leaves
by id, a batch per scanning thread), the walk (a leaf and the next ones, the
overflow chains of a leaf's values), over inline values and chains of one,
two and several pages. Results must equal what was stored; a damaged frame
anywhere in a scanned table must fail the statement with the page's own
error, never give a result. Long walks load their next pages on a thread
of their own while they read the current ones; connections scanning side
by side each have theirs."""
import random
import threading

import pytest

import viduvurar as v

ROWS = 12000
VALUES = 600
SIZES = (100, 3000, 12000, 40000)  # inline, then chains of 1, 2 and 5 pages
PAGE_FRAME = 8208
HEADER = 512


def options():
    return v.DatabaseOptions(argon2_profile="iot", sync_mode="off", cache_size=32)


# Each random byte names one of 8 letters (256 is a multiple of 8, so each
# letter is as likely as the others).
LETTERS = bytes(b"abcdefgh"[b % 8] for b in range(256))


def letters(rng, n):
    """n letters a to h drawn from `rng`."""
    return rng.randbytes(n).translate(LETTERS).decode()


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    path = tmp_path_factory.mktemp("batches") / "db"
    rng = random.Random(20261215)
    small = [(i, rng.randrange(10**9), "r" * rng.randrange(150, 400)) for i in range(1, ROWS + 1)]
    big = [(i, letters(rng, SIZES[i % 4])) for i in range(1, VALUES + 1)]
    db = v.connect(str(path), key="k", options=options())
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, s TEXT)")
    db.execute("CREATE TABLE o (id INTEGER PRIMARY KEY, s TEXT)")
    for start in range(0, ROWS, 500):
        db.execute("INSERT INTO t VALUES " + ", ".join(f"({i}, {n}, '{s}')" for i, n, s in small[start:start + 500]))
    for start in range(0, VALUES, 50):
        db.execute("INSERT INTO o VALUES " + ", ".join(f"({i}, '{s}')" for i, s in big[start:start + 50]))
    db.close()
    return path, small, big


QUERIES = [
    # the parallel aggregate scan over leaf ids
    ("SELECT count(*), sum(id), sum(n), max(n) FROM t",
     lambda small, big: (len(small), sum(r[0] for r in small), sum(r[1] for r in small), max(r[1] for r in small))),
    # walks with an expression per row, inline and overflow values
    ("SELECT sum(length(s)), count(*) FROM t WHERE n >= 0",
     lambda small, big: (sum(len(r[2]) for r in small), len(small))),
    ("SELECT sum(length(s)), sum(id) FROM o",
     lambda small, big: (sum(len(r[1]) for r in big), sum(r[0] for r in big))),
    ("SELECT count(*) FROM o WHERE s LIKE '%h%a'",
     lambda small, big: sum(1 for r in big if "h" in r[1] and r[1].endswith("a") and r[1].index("h") < len(r[1]) - 1)),
]


@pytest.mark.parametrize("sql,expected", QUERIES, ids=[q[0] for q in QUERIES])
def test_scans_give_the_stored_values(built, sql, expected):
    path, small, big = built
    db = v.connect(str(path), key="k", options=options())
    try:
        want = expected(small, big)
        want = want if isinstance(want, tuple) else (want,)
        for _ in range(2):  # the second pass finds a few pages cached
            assert tuple(db.query(sql).rows[0]) == want
        # the values themselves, by key order through a cursor
        assert [tuple(r) for r in db.query("SELECT id, s FROM o ORDER BY id").rows] == big
    finally:
        db.close()


def copy_of(path, target):
    """The database at `path` copied to `target` (with any files beside it)."""
    target.write_bytes(path.read_bytes())
    for extra in path.parent.glob(path.name + "*"):
        if extra != path:
            (target.parent / (target.name + extra.name[len(path.name):])).write_bytes(extra.read_bytes())
    return target


def test_databases_scanned_side_by_side(built, tmp_path):
    path, small, big = built
    copies = [copy_of(path, tmp_path / f"copy{i}") for i in range(4)]
    results, errors = [], []

    def scan(copy):
        try:
            db = v.connect(str(copy), key="k", options=options())
            try:
                for sql, expected in QUERIES[1:]:
                    want = expected(small, big)
                    results.append(tuple(db.query(sql).rows[0]) == (want if isinstance(want, tuple) else (want,)))
            finally:
                db.close()
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=scan, args=(copy,)) for copy in copies]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    assert results == [True] * (4 * (len(QUERIES) - 1))


@pytest.mark.parametrize("where", [0.3, 0.55, 0.8])
def test_a_damaged_frame_fails_the_scan(built, where, tmp_path):
    path, _, _ = built
    damaged = copy_of(path, tmp_path / "damaged")
    data = bytearray(damaged.read_bytes())
    frames = (len(data) - HEADER) // PAGE_FRAME
    frame = int(frames * where)
    data[HEADER + frame * PAGE_FRAME + 16 + 2000] ^= 0x40
    damaged.write_bytes(bytes(data))
    db = v.connect(str(damaged), key="k", options=options())
    try:
        failures = []
        for sql, _ in QUERIES[:3]:
            try:
                db.query(sql)
            except v.ReduvezError as e:
                failures.append(str(e))
        # the frame belongs to one of the two tables (or is free): whichever
        # scan reads it names it
        assert failures, "no scan read the damaged frame"
        assert all(f"page page:{frame} failed MAC verification" in f for f in failures), failures
    finally:
        db.close()
