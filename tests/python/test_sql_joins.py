"""Joins through Database.query: the column names of joined sources and the
cancellation of a long join from another thread."""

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


def test_a_join_without_key_pairs_stops_when_cancelled(db, stops_when_cancelled):
    stops_when_cancelled(db, "SELECT a.id FROM a JOIN b ON a.v = b.v + 1000000000")
