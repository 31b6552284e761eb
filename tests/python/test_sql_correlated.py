"""Correlated subqueries through the module: result column names, and a
per-row EXISTS over large tables that stops soon after its token trips."""

import threading
import time

import pytest

import viduvurar as v


@pytest.fixture
def db():
    d = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    yield d
    d.close()


def test_a_correlated_select_item_keeps_its_alias(db):
    db.execute("CREATE TABLE o (id INTEGER PRIMARY KEY, k INTEGER)")
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER)")
    db.execute("INSERT INTO o VALUES (1, 1), (2, 2), (3, NULL)")
    db.execute("INSERT INTO t VALUES (1, 1), (2, 1), (3, NULL)")
    r = db.query("SELECT id, (SELECT COUNT(*) FROM t WHERE t.k = o.k) AS cnt FROM o ORDER BY id")
    assert r.columns == ["id", "cnt"]
    assert r.rows == [(1, 2), (2, 0), (3, 0)]


def test_a_correlated_exists_stops_when_cancelled(db):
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
        db.query("SELECT a.id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.v = a.v + 1000000000 LIMIT 1)")
    elapsed = time.monotonic() - started
    timer.join()
    assert elapsed < 1.5
    db.set_cancel(None)
    assert db.query("SELECT 1").rows == [(1,)]
