"""Joins through Database.query: the column names of joined sources and the
cancellation of a long join from another thread."""
import threading
import time

import pytest

import viduvurar as v


@pytest.fixture
def db():
    d = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    yield d
    d.close()


def test_joined_columns_are_named_by_qualifier(db):
    db.execute("CREATE TABLE c (id INTEGER PRIMARY KEY, name TEXT)")
    db.execute("INSERT INTO c VALUES (1, 'x'), (2, 'y')")
    r = db.query("SELECT * FROM c AS u JOIN c AS w ON u.id = w.id")
    assert r.columns == ["u.id", "u.name", "w.id", "w.name"]
    assert r.rows == [(1, "x", 1, "x"), (2, "y", 2, "y")]


def test_a_join_without_key_pairs_stops_when_cancelled(db):
    db.execute("CREATE TABLE a (id INTEGER PRIMARY KEY, v INTEGER)")
    db.execute("CREATE TABLE b (id INTEGER PRIMARY KEY, v INTEGER)")
    rows = ", ".join(f"({i}, {i})" for i in range(1, 300001))
    db.execute(f"INSERT INTO a VALUES {rows}")
    db.execute(f"INSERT INTO b VALUES {rows}")
    tok = v.CancelToken()
    db.set_cancel(tok)
    timer = threading.Timer(0.5, tok.cancel)
    timer.start()
    started = time.monotonic()
    with pytest.raises(v.OperationalError, match="the operation was cancelled"):
        db.query("SELECT a.id FROM a JOIN b ON a.v = b.v + 1000000000")
    elapsed = time.monotonic() - started
    timer.join()
    assert elapsed < 1.5
    db.set_cancel(None)
    assert db.query("SELECT 1").rows == [(1,)]
