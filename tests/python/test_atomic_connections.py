"""Several handles on one file. Handles of one thread share one connection
and with it one transaction: what one begins, writes or changes in the
schema the other sees at its next statement, and the transaction ends only
with the last handle. Another process cannot open the file while it is held
(its connect fails, the file stays as it is); once the holder is gone it
sees the committed rows only."""
import subprocess
import sys
import threading

import pytest

import viduvurar as v

OPEN_AND_READ = """
import sys, viduvurar as v
try:
    db = v.connect(sys.argv[1], key="k")
except v.ReduvezError as e:
    print(type(e).__name__, e)
else:
    print(db.query("SELECT id FROM t ORDER BY id").rows, db.integrity_check()["ok"])
"""


def other_process(path):
    done = subprocess.run([sys.executable, "-c", OPEN_AND_READ, path], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def ids(db, table="t"):
    return [row[0] for row in db.query(f"SELECT id FROM {table} ORDER BY id").rows]


@pytest.fixture
def path(tmp_path):
    path = str(tmp_path / "two.db")
    db = v.connect(path, key="k", create=True, options=v.DatabaseOptions(argon2_profile="iot"))
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER)")
    db.execute("INSERT INTO t VALUES (1, 1)")
    db.close()
    return path


def test_handles_of_one_thread_share_the_transaction(path):
    a, b = v.connect(path, key="k"), v.connect(path, key="k")
    assert b.query("SELECT n FROM t WHERE id = $1", [1]).rows == [(1,)]  # cached before the schema changes
    a.execute("BEGIN")
    assert b.in_transaction()
    b.execute("INSERT INTO t VALUES (2, 2)")
    a.execute("CREATE INDEX t_n ON t (n)")
    a.execute("ALTER TABLE t ADD COLUMN z INTEGER DEFAULT 7")
    assert b.query("SELECT n, z FROM t WHERE id = $1", [2]).rows == [(2, 7)]
    assert b.query("SELECT id FROM t WHERE n = 2").rows == [(2,)]
    assert "another process" in other_process(path)
    b.execute("ROLLBACK")
    assert not a.in_transaction()
    assert ids(a) == [1]
    assert a.query("SELECT * FROM t").columns == ["id", "n"]
    assert b.query("SELECT n FROM t WHERE id = $1", [1]).rows == [(1,)]  # the cached statement, rebuilt
    # The transaction outlives a closed handle while another handle of the thread is open.
    a.execute("BEGIN")
    a.execute("INSERT INTO t VALUES (3, 3)")
    a.close()
    assert b.in_transaction() and ids(b) == [1, 3]
    b.close()
    assert other_process(path) == "[(1,)] True"


def test_another_thread_waits_for_the_first_threads_handles(path):
    db = v.connect(path, key="k")
    db.execute("BEGIN")
    db.execute("INSERT INTO t VALUES (2, 2)")
    outcome = {}

    def other():
        try:
            v.connect(path, key="k")
        except v.ProgrammingError as e:
            outcome["refused"] = str(e)

    thread = threading.Thread(target=other)
    thread.start()
    thread.join()
    assert "is open on another thread" in outcome["refused"]
    db.close()  # abandons the open transaction

    def reader():
        other_db = v.connect(path, key="k")
        outcome["rows"] = ids(other_db)
        other_db.close()

    thread = threading.Thread(target=reader)
    thread.start()
    thread.join()
    assert outcome["rows"] == [1]

