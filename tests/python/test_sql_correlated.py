"""Correlated subqueries through the module: result column names, and a
per-row EXISTS over large tables that stops soon after its token trips."""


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


def test_a_correlated_exists_stops_when_cancelled(db, stops_when_cancelled):
    stops_when_cancelled(db, "SELECT a.id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.v = a.v + 1000000000 LIMIT 1)")
