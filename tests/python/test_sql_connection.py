"""Transactions through Database.execute: the transaction-control errors and
their exception classes, savepoints and the end of a connection, with
CREATE TABLE as the change that has to be kept or undone."""
import pytest

import viduvurar as v


def opts():
    return v.DatabaseOptions(argon2_profile="iot")


@pytest.fixture
def mem():
    db = v.connect(None, key="k", options=opts())
    yield db
    db.close()


def run_all(db, statements):
    for sql in statements:
        db.execute(sql)


@pytest.mark.parametrize(
    "prefix, sql, exc, message, in_txn",
    [
        (["BEGIN"], "BEGIN", v.ProgrammingError, "transaction already active", True),
        ([], "COMMIT", v.ProgrammingError, "no active transaction", False),
        ([], "ROLLBACK", v.ProgrammingError, "no active transaction", False),
        ([], "SET LOCAL TIME ZONE 'UTC'", v.ProgrammingError, "no active transaction", False),
        (["BEGIN", "SAVEPOINT a"], "ROLLBACK TO SAVEPOINT b", v.ProgrammingError, "savepoint 'b' does not exist",
         True),
        (["BEGIN READ ONLY"], "CREATE TABLE t (id INTEGER PRIMARY KEY)", v.NotSupportedError,
         "unsupported: cannot execute mutating statement inside a read-only transaction", True),
        ([], "SET TIME ZONE 'Nowhere/Special'", v.DataError,
         "invalid timezone: Nowhere/Special: not a recognized IANA name or ISO-8601 offset", False),
    ],
)
def test_transaction_control_errors(mem, prefix, sql, exc, message, in_txn):
    run_all(mem, prefix)
    with pytest.raises(exc) as info:
        mem.execute(sql)
    assert str(info.value) == message
    assert mem.in_transaction() is in_txn


def test_parameter_count_mismatch_runs_nothing(mem):
    with pytest.raises(v.ProgrammingError, match=r"^parameter count mismatch: expected 2, got 1$"):
        mem.query("SELECT $2", [1])
    assert mem.in_transaction() is False


def test_savepoints_and_rollback(mem):
    run_all(mem, ["BEGIN", "SAVEPOINT a", "CREATE TABLE x (id INTEGER PRIMARY KEY)", "ROLLBACK TO SAVEPOINT a",
                  "ROLLBACK TO SAVEPOINT a", "CREATE TABLE y (id INTEGER PRIMARY KEY)", "COMMIT"])
    assert mem.tables() == ["y"]
    run_all(mem, ["BEGIN", "CREATE TABLE z (id INTEGER PRIMARY KEY)"])
    assert mem.in_transaction() is True
    mem.execute("ROLLBACK")
    assert mem.tables() == ["y"]
    assert mem.execute("CREATE TABLE w (id INTEGER PRIMARY KEY)") is None
    assert mem.query("CREATE TABLE q (id INTEGER PRIMARY KEY)").columns == []


def test_uncommitted_work_is_gone_after_close(tmp_path):
    path = str(tmp_path / "t.db")
    db = v.connect(path, key="k", options=opts())
    db.execute("CREATE TABLE kept (id INTEGER PRIMARY KEY)")
    run_all(db, ["BEGIN", "CREATE TABLE lost (id INTEGER PRIMARY KEY)"])
    db.close()
    db = v.connect(path, key="k", options=opts())
    try:
        assert db.tables() == ["kept"]
        assert db.in_transaction() is False
    finally:
        db.close()


def test_script_stops_at_the_first_failure(mem):
    with pytest.raises(v.ProgrammingError, match=r"^table 'a' already exists$"):
        mem.execute_script("CREATE TABLE a (id INTEGER PRIMARY KEY); CREATE TABLE b (id INTEGER PRIMARY KEY); "
                           "CREATE TABLE a (id INTEGER PRIMARY KEY); CREATE TABLE c (id INTEGER PRIMARY KEY)")
    assert mem.tables() == ["a", "b"]
    # A statement that does not parse stops the whole script before anything runs.
    with pytest.raises(v.ReduvezError):
        mem.execute_script("CREATE TABLE d (id INTEGER PRIMARY KEY); CREATE TABL e (id INTEGER PRIMARY KEY)")
    assert mem.tables() == ["a", "b"]
