"""Several SQL connections over one open database, each on its own thread
(the test-only module `_shared_connections`; the public module pins a file
database to one thread). What one connection commits the others read at
their next statement; a read-only transaction keeps the commit it began on;
a second writer is refused at once; a schema change rebuilds the other
connections' cached statements. The seeded runs of tests/pgdiff/conns.py
check the same against a model over random interleavings; a few seeds of
each mode run here. Another process cannot open the file while it is held."""
import os
import pathlib
import sys
import threading

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "pgdiff"))
import conns  # noqa: E402
from test_atomic_connections import other_process  # noqa: E402


@pytest.fixture(scope="module")
def mod():
    try:
        return conns.load_module()
    except SystemExit as e:
        if os.environ.get("VIDUVURAR_PROBE_DIR"):
            pytest.fail(str(e))
        pytest.skip(str(e))


class Conn:
    """A connection living on a thread of its own; every call runs there."""

    def __init__(self, mod, db):
        self.worker = conns.Worker(mod, db)

    def run(self, sql, params=None):
        kind, out = self.worker.run(sql, params, query=sql.lstrip().upper().startswith("SELECT"))
        if kind == "err":
            raise RuntimeError(f"{out[0]}: {out[1]}")
        return out[1] if isinstance(out, tuple) else out

    def refused(self, sql, params=None):
        kind, out = self.worker.run(sql, params)
        assert kind == "err", f"{sql} did not fail"
        return f"{out[0]}: {out[1]}"

    def close(self):
        self.worker.stop()


@pytest.fixture
def pair(mod, tmp_path):
    db = mod.open_database(str(tmp_path / "shared.db"), "k")
    a, b = Conn(mod, db), Conn(mod, db)
    a.run("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER)")
    a.run("INSERT INTO t (id, n) VALUES (1, 10), (2, 20)")
    yield a, b
    a.close()
    b.close()


def test_a_second_writer_is_refused_at_once_and_readers_see_the_last_commit(pair):
    a, b = pair
    assert b.run("SELECT sum(n) FROM t") == [(30,)]  # compiled and cached before the writer starts
    a.run("BEGIN")
    a.run("UPDATE t SET n = n + 1 WHERE id = $1", [1])
    busy = "ProgrammingError: storage error: a write transaction is already active"
    assert b.refused("INSERT INTO t (id, n) VALUES (3, 30)") == busy
    assert b.refused("BEGIN") == busy
    assert b.refused("CREATE INDEX t_n ON t (n)") == busy
    assert b.run("SELECT sum(n) FROM t") == [(30,)]
    assert a.run("SELECT sum(n) FROM t") == [(31,)]
    a.run("COMMIT")
    assert b.run("SELECT sum(n) FROM t") == [(31,)]
    b.run("INSERT INTO t (id, n) VALUES (3, 30)")  # the writer flag is free again
    assert a.run("SELECT count(*) FROM t") == [(3,)]


def test_a_read_only_transaction_keeps_its_commit_while_another_connection_commits(pair):
    a, b = pair
    b.run("BEGIN READ ONLY")
    assert b.run("SELECT id, n FROM t ORDER BY n DESC LIMIT $1", [5]) == [(2, 20), (1, 10)]
    a.run("DELETE FROM t WHERE id = 2")
    a.run("INSERT INTO t (id, n) VALUES (3, 99)")
    a.run("ALTER TABLE t ADD COLUMN z INTEGER DEFAULT 7")
    assert b.run("SELECT id, n FROM t ORDER BY n DESC LIMIT $1", [5]) == [(2, 20), (1, 10)]
    assert b.run("SELECT * FROM t WHERE id = $1", [1]) == [(1, 10)]
    b.run("COMMIT")
    assert b.run("SELECT id, n FROM t ORDER BY n DESC LIMIT $1", [5]) == [(3, 99), (1, 10)]
    assert b.run("SELECT * FROM t WHERE id = $1", [1]) == [(1, 10, 7)]


def test_schema_changes_of_one_connection_reach_the_cached_statements_of_another(pair):
    a, b = pair
    star = "SELECT * FROM t WHERE id = $1"
    assert b.run(star, [1]) == [(1, 10)]
    assert b.run("SELECT id FROM t WHERE n = $1", [20]) == [(2,)]
    a.run("ALTER TABLE t ADD COLUMN z INTEGER DEFAULT 5")
    a.run("CREATE INDEX t_n ON t (n)")
    a.run("UPDATE t SET n = 21 WHERE id = 2")
    assert b.run(star, [1]) == [(1, 10, 5)]
    assert b.run("SELECT id FROM t WHERE n = $1", [20]) == []
    assert b.run("SELECT id FROM t WHERE n = $1", [21]) == [(2,)]
    a.run("DROP INDEX t_n")
    a.run("CREATE MATERIALIZED VIEW mv AS SELECT count(*) AS c, sum(n) AS s FROM t")
    assert b.run("SELECT * FROM mv") == [(2, 31)]
    a.run("DELETE FROM t WHERE id = 1")
    assert b.run("SELECT * FROM mv") == [(2, 31)]
    b.run("REFRESH MATERIALIZED VIEW mv")
    assert a.run("SELECT * FROM mv") == [(1, 21)]


def test_a_parent_deleted_by_one_connection_is_missing_for_the_children_of_another(mod, tmp_path):
    db = mod.open_database(str(tmp_path / "fk.db"), "k")
    a, b = Conn(mod, db), Conn(mod, db)
    try:
        a.run("CREATE TABLE p (id INTEGER PRIMARY KEY)")
        a.run("CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id))")
        a.run("INSERT INTO p (id) VALUES (1), (2)")
        insert = "INSERT INTO c (id, pid) VALUES ($1, $2)"
        b.run(insert, [1, 1])  # the parent is found (and may be remembered as found)
        a.run("DELETE FROM p WHERE id = $1", [2])
        assert "FOREIGN KEY" in b.refused(insert, [2, 2])
        a.run("BEGIN")
        a.run("DELETE FROM c WHERE id = 1")
        a.run("DELETE FROM p WHERE id = 1")
        a.run("COMMIT")
        assert "FOREIGN KEY" in b.refused(insert, [3, 1])
        assert b.run("SELECT count(*) FROM c") == [(0,)]
    finally:
        a.close()
        b.close()


def test_readers_on_other_threads_never_wait_for_the_writer(pair):
    a, b = pair
    a.run("BEGIN")
    a.run("UPDATE t SET n = 0")
    done = threading.Event()
    out = {}

    def read():
        out["rows"] = b.run("SELECT sum(n) FROM t")
        done.set()

    threading.Thread(target=read).start()
    assert done.wait(10), "a reader waited for the open write transaction"
    assert out["rows"] == [(30,)]
    a.run("ROLLBACK")


def test_another_process_is_refused_while_the_connections_hold_the_file_then_sees_the_commits(mod, tmp_path):
    path = str(tmp_path / "held.db")
    db = mod.open_database(path, "k")
    a, b = Conn(mod, db), Conn(mod, db)
    a.run("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER)")
    b.run("INSERT INTO t (id, n) VALUES (1, 1)")
    a.run("BEGIN")
    a.run("INSERT INTO t (id, n) VALUES (2, 2)")
    assert other_process(path) == "OperationalError database file is locked by another process"
    a.close()  # ends the connection and with it the open transaction
    b.run("INSERT INTO t (id, n) VALUES (3, 3)")
    b.close()
    del db  # the last reference: the file is closed and unlocked
    assert other_process(path) == "[(1,), (3,)] True"


@pytest.mark.parametrize("seed", range(4))
def test_seeded_interleavings_agree_with_the_model(mod, seed):
    assert conns.run_seed(mod, seed, steps=300) is None


@pytest.mark.parametrize("seed", range(2))
def test_free_running_threads_keep_the_invariants(mod, seed):
    assert conns.run_free_seed(mod, seed, seconds=1.5) is None
