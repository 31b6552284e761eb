"""Writes that are interrupted leave nothing behind: a cancellation token
tripped before the call or from another thread a few milliseconds into a
large INSERT ... SELECT, UPDATE, DELETE (also the forms that patch rows in
their leaves and remove key ranges leaf by leaf), CREATE INDEX (plain,
full-text, CONCURRENTLY) or REFRESH MATERIALIZED VIEW [CONCURRENTLY] fails the statement with the
cancellation error; the file, the catalog and every index are then as
before, and the handle goes on working. Inside a transaction an
interruption after the statement's first change poisons the transaction
until ROLLBACK (or ROLLBACK TO a savepoint taken before it); one before
leaves the transaction as it was."""
import threading
import time

import pytest

import viduvurar as v

ROWS = 120_000
CANCELLED = "the operation was cancelled"


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("interrupts") / "big.db")
    db = v.connect(path, key="k", create=True, options=v.DatabaseOptions(argon2_profile="iot"))
    db.execute("CREATE TABLE big (id INTEGER PRIMARY KEY, g INTEGER, t TEXT)")
    db.execute("CREATE TABLE copy (id INTEGER PRIMARY KEY, g INTEGER, t TEXT)")
    db.execute("CREATE INDEX big_g ON big (g)")
    for low in range(0, ROWS, 10_000):
        db.execute("INSERT INTO big VALUES "
                   + ", ".join(f"({i}, {i % 1000}, 'w{i % 777} x')" for i in range(low + 1, low + 10_001)))
    # Nothing references or watches `fast` and its columns are NOT NULL, so its
    # UPDATEs patch rows where they lie and its key-range DELETEs remove whole
    # leaves; `spare` keeps its rows for putting them back.
    db.execute("CREATE TABLE fast (id INTEGER PRIMARY KEY, n INTEGER NOT NULL)")
    db.execute("CREATE TABLE spare (id INTEGER PRIMARY KEY, n INTEGER NOT NULL)")
    db.execute("INSERT INTO fast SELECT id, id % 1000 FROM big")
    db.execute("INSERT INTO spare SELECT * FROM fast")
    db.execute("CREATE MATERIALIZED VIEW mv AS SELECT g, count(*) AS n FROM big GROUP BY g")
    db.execute("CREATE UNIQUE INDEX mv_g ON mv (g)")  # lets it be refreshed CONCURRENTLY
    db.execute("UPDATE big SET g = g + 1 WHERE id <= 500")  # the view is stale from here on
    yield db
    db.close()


def fingerprint(db):
    db.set_cancel(None)
    return {
        "big": db.query("SELECT count(*), sum(g), sum(length(t)) FROM big").rows,
        "by index": db.query("SELECT count(*) FROM big WHERE g BETWEEN 10 AND 20").rows,
        "copy": db.query("SELECT count(*), sum(g) FROM copy").rows,
        "fast": db.query("SELECT count(*), sum(n), sum(id * n) FROM fast").rows,
        "mv": db.query("SELECT count(*), sum(n), sum(g * n) FROM mv").rows,
        "tables": sorted(db.tables()),
        "in_transaction": db.in_transaction(),
    }


def run_tripped(db, sql, delay):
    """Runs `sql` with a token another thread trips after `delay` seconds
    (before the call when None); True when the statement was cancelled."""
    token = v.CancelToken()
    timer = threading.Timer(delay or 0, token.cancel)
    if delay is None:
        token.cancel()
    else:
        timer.start()
    db.set_cancel(token)
    try:
        db.execute(sql)
        return False
    except v.OperationalError as e:
        assert CANCELLED in str(e), str(e)
        return True
    finally:
        timer.cancel()
        if delay is not None:
            timer.join()
        db.set_cancel(None)


def duration(db, sql):
    """How long `sql` runs, measured inside a transaction that is rolled back."""
    db.execute("BEGIN")
    started = time.monotonic()
    db.execute(sql)
    spent = time.monotonic() - started
    db.execute("ROLLBACK")
    return spent


# Trip points as fractions of the statement's own running time.
FRACTIONS = (0.02, 0.1, 0.3, 0.5, 0.7, 0.85, 0.95)

STATEMENTS = [  # (statement, what undoes it when it ran whole)
    ("INSERT INTO copy SELECT * FROM big", "DELETE FROM copy"),
    ("UPDATE big SET g = g + 1", "UPDATE big SET g = g - 1"),
    ("DELETE FROM big WHERE id % 3 = 0", None),
    ("UPDATE fast SET n = n + 1", "UPDATE fast SET n = n - 1"),
    ("DELETE FROM fast WHERE id BETWEEN 2 AND 110000",
     "INSERT INTO fast SELECT * FROM spare WHERE id BETWEEN 2 AND 110000"),
    ("CREATE INDEX big_t ON big (t)", "DROP INDEX big_t"),
    ("CREATE INDEX big_fts ON big USING FTS (t)", "DROP INDEX big_fts"),
    ("CREATE INDEX CONCURRENTLY big_c ON big (t, g)", "DROP INDEX big_c"),
    ("REFRESH MATERIALIZED VIEW mv", None),
    ("REFRESH MATERIALIZED VIEW CONCURRENTLY mv", None),
]


@pytest.mark.parametrize("sql, undo", STATEMENTS, ids=[" ".join(s.split()[:3]) for s, _ in STATEMENTS])
def test_interrupted_statement_leaves_nothing(big, sql, undo):
    before = fingerprint(big)
    assert run_tripped(big, sql, None), "a token tripped before the call stops the statement"
    assert fingerprint(big) == before
    cancelled = 0
    # Timings on a busy machine wander: a round whose trips all came after the
    # statement ended measures it again for the next.
    for _ in range(5):
        # CONCURRENTLY cannot run inside a transaction: time the plain build instead.
        spent = duration(big, sql.replace(" CONCURRENTLY", ""))
        for fraction in FRACTIONS:
            if run_tripped(big, sql, spent * fraction):
                cancelled += 1
                assert fingerprint(big) == before, f"after a cancel at {fraction} of {spent:.3f}s"
            else:  # it ran whole before the trip
                if undo:
                    big.execute(undo)
                before = fingerprint(big)
                break
        if cancelled:
            break
    assert cancelled, "no trip point caught the statement running"
    assert big.integrity_check()["ok"]
    # The handle goes on working, and a cancelled CREATE INDEX left its name free.
    big.execute("BEGIN")
    big.execute(sql.replace(" CONCURRENTLY", ""))
    big.execute("ROLLBACK")
    assert fingerprint(big) == before
    assert big.integrity_check()["ok"]


@pytest.mark.parametrize("sql", ["UPDATE big SET g = g + 1", "DELETE FROM big WHERE id % 3 = 1",
                                 "INSERT INTO copy SELECT * FROM big WHERE id > 1", "UPDATE fast SET n = n + 1",
                                 "DELETE FROM fast WHERE id BETWEEN 2 AND 110000"])
def test_interrupted_statement_in_a_transaction(big, sql):
    # Cancelled before its first change the statement leaves the transaction
    # as it was and usable; cancelled after it, the transaction is poisoned:
    # everything but transaction control fails, also without a token, until
    # ROLLBACK, which leaves the file as before BEGIN.
    before = fingerprint(big)
    poisoned = 0
    # Timings on a busy machine wander: measure again for each further round.
    for fraction in FRACTIONS * 5:
        if fraction == FRACTIONS[0]:
            if poisoned:
                break
            spent = duration(big, sql)
        big.execute("BEGIN")
        big.execute("INSERT INTO copy VALUES (1, 1, 'one')")
        inside = fingerprint(big)
        if run_tripped(big, sql, spent * fraction):
            try:
                assert fingerprint(big) == inside
            except v.OperationalError as e:
                assert CANCELLED in str(e)
                poisoned += 1
                with pytest.raises(v.OperationalError, match=CANCELLED):
                    big.execute("INSERT INTO copy VALUES (2, 2, 'two')")
                assert big.in_transaction()
        big.execute("ROLLBACK")
        assert fingerprint(big) == before
    assert poisoned, "no trip point caught the statement after its first change"
    assert big.integrity_check()["ok"]


def test_rollback_to_a_savepoint_heals_an_interrupted_transaction(big):
    before = fingerprint(big)
    # Timings on a busy machine wander: measure again for each further round.
    for fraction in FRACTIONS[::-1] * 5:
        if fraction == FRACTIONS[-1]:
            spent = duration(big, "UPDATE big SET g = g + 1")
        big.execute("BEGIN")
        big.execute("INSERT INTO copy VALUES (1, 1, 'one')")
        big.execute("SAVEPOINT s")
        big.execute("INSERT INTO copy VALUES (2, 2, 'two')")
        cancelled = run_tripped(big, "UPDATE big SET g = g + 1", spent * fraction)
        try:
            big.query("SELECT 1")
        except v.OperationalError:
            assert cancelled
            break  # poisoned
        big.execute("ROLLBACK")
    else:
        pytest.fail("no trip point caught the UPDATE after its first change")
    big.execute("ROLLBACK TO SAVEPOINT s")
    big.execute("INSERT INTO copy VALUES (3, 3, 'three')")
    big.execute("COMMIT")
    assert big.query("SELECT id FROM copy ORDER BY id").rows == [(1,), (3,)]
    big.execute("DELETE FROM copy")
    assert fingerprint(big) == before
    assert big.integrity_check()["ok"]


def test_commit_under_a_tripped_token_is_whole_or_nothing(big):
    before = fingerprint(big)
    copied = big.query("SELECT count(*), sum(g) FROM big WHERE id <= 50000").rows
    for delay in (None, 0.0, 0.002, 0.01):
        big.execute("BEGIN")
        big.execute("INSERT INTO copy SELECT * FROM big WHERE id <= 50000")
        big.execute("UPDATE big SET g = g + 1 WHERE id <= 1000")
        try:
            committed = not run_tripped(big, "COMMIT", delay)
        finally:
            assert not big.in_transaction()
        after = fingerprint(big)
        if committed:
            assert after["copy"] == copied
            big.execute("DELETE FROM copy")
            big.execute("UPDATE big SET g = g - 1 WHERE id <= 1000")
        assert fingerprint(big) == before
    assert big.integrity_check()["ok"]


class SlowEmbedder:
    """A Python embedder that takes its time, so a token can trip while it runs."""

    dim, metric, model_id = 8, "cosine", "slow-1"

    def __init__(self):
        self.started = threading.Event()

    def embed_with_cancel(self, texts, token):
        self.started.set()
        time.sleep(0.05)
        return [[1.0] * 8 for _ in texts]


@pytest.mark.parametrize("encrypted", [False, True])
def test_interrupted_memory_writes_leave_nothing(tmp_path, encrypted):
    # A token tripped before the call, or by another thread while the
    # embedder runs or the batch is written, fails the write as cancelled;
    # the region then holds exactly what it held before, keys included.
    db = v.connect(str(tmp_path / "m.db"), key="k", region_keys=True, options=v.DatabaseOptions(argon2_profile="iot"))
    m = db.memory()
    slow = SlowEmbedder()
    (m.create_encrypted_region if encrypted else m.create_region)("r", slow)
    kept = m.remember_batch("r", [{"kind": "k", "text": f"kept {i}"} for i in range(10)])
    table = "memory_atoms_d8_cosine" + ("_enc" if encrypted else "")

    def state():
        db.set_cancel(None)
        return (db.query(f"SELECT id, text_content FROM {table} ORDER BY id").rows if not encrypted else
                db.query(f"SELECT id, key_slot FROM {table} ORDER BY id").rows,
                db.query("SELECT key, value FROM memory_meta ORDER BY key").rows,
                db.memory_maintenance().count("r"))

    before = state()
    cancelled = 0
    writes = [
        lambda: m.remember("r", {"kind": "k", "text": "one"}),
        lambda: m.remember_batch("r", [{"kind": "k", "text": f"x{i}"} for i in range(2000)]),
        lambda: m.remember_batch("r", [{"kind": "k", "text": f"y{i}", "embedding": [1.0] * 8} for i in range(20000)]),
        lambda: m.remember_if_absent_keyed_batch("r", [({"kind": "k", "text": f"z{i}"}, f"z{i}") for i in range(2000)]),
    ]
    for write in writes:
        for delay in (None, 0.0, 0.02):
            token = v.CancelToken()
            if delay is None:
                token.cancel()
            else:
                threading.Timer(delay, token.cancel).start()
            db.set_cancel(token)
            try:
                write()
            except v.OperationalError as e:
                # seen by the memory store, or inside one of its SQL statements
                assert str(e) in (CANCELLED, "storage error: " + CANCELLED)
                assert state() == before
                cancelled += 1
            else:
                # finished before the token tripped: keep its atoms as the new state
                before = state()
            finally:
                db.set_cancel(None)
    assert cancelled > len(writes), "no token tripped while a write ran"
    assert [h.text for h in m.fetch_by_ids("r", kept)] == [f"kept {i}" for i in range(10)]
    db.close()
