"""A file held open by one process, met by another and by other paths of the
same process. The other process is refused at once with OperationalError
"database file is locked by another process" (there is no waiting), whatever
the holder is doing, and creating over the held file leaves the holder's
files alone; once the holder is gone the other process sees exactly what was
committed. In one process, a hard link to the file reaches the open database
itself (one transaction state on one thread, refused on another thread)."""
import os
import subprocess
import sys
import threading
import time

import pytest

import viduvurar as v

LOCKED = "database file is locked by another process"

# The other process: tries to open (or create) the file and prints what it met.
OTHER = """
import sys, time, viduvurar as v
create = sys.argv[2] == "create"
started = time.monotonic()
try:
    db = v.connect(sys.argv[1], key="k", create=True if create else None,
                   options=v.DatabaseOptions(argon2_profile="iot") if create else None)
except v.ReduvezError as e:
    print("refused", type(e).__name__, "%.2f" % (time.monotonic() - started), e)
else:
    print("rows", db.query("SELECT id, n FROM t ORDER BY id").rows, db.integrity_check()["ok"])
"""


def other(path, mode="open"):
    done = subprocess.run([sys.executable, "-c", OTHER, path, mode], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


@pytest.fixture
def path(tmp_path):
    path = str(tmp_path / "held.db")
    db = v.connect(path, key="k", create=True, options=v.DatabaseOptions(argon2_profile="iot"))
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER)")
    db.execute("INSERT INTO t VALUES (1, 10), (2, 20)")
    db.close()
    return path


# What the holder is doing while the other process tries, and what the
# other process sees once the holder closed the file.
HOLDER_STATES = [
    ("idle", [], [(1, 10), (2, 20)]),
    ("write transaction", ["BEGIN", "INSERT INTO t VALUES (3, 30)", "UPDATE t SET n = 0 WHERE id = 1",
                           "CREATE TABLE u (id INTEGER PRIMARY KEY)"], [(1, 10), (2, 20)]),
    ("read transaction", ["BEGIN READ ONLY", "SELECT * FROM t"], [(1, 10), (2, 20)]),
    ("committed writes", ["BEGIN", "DELETE FROM t WHERE id = 2", "INSERT INTO t VALUES (4, 40)", "COMMIT"],
     [(1, 10), (4, 40)]),
    ("refusing after a failed write", ["BEGIN", "INSERT INTO t VALUES (5, 50)",
                                       "INSERT INTO t VALUES (6, 60), (1, 1)"], [(1, 10), (2, 20)]),
]


@pytest.mark.parametrize("statements,after", [(s, a) for _, s, a in HOLDER_STATES],
                         ids=[name for name, _, _ in HOLDER_STATES])
def test_another_process_is_refused_at_once_and_sees_only_commits(path, statements, after):
    db = v.connect(path, key="k")
    for sql in statements:
        try:
            db.execute(sql)
        except v.IntegrityError:
            pass  # the failed write of the last state
    for mode in ("open", "create"):
        out = other(path, mode)
        kind, cls, seconds, message = out.split(" ", 3)
        assert (kind, cls) == ("refused", "OperationalError" if mode == "open" else cls), out
        if mode == "open":
            assert message == LOCKED
            assert float(seconds) < 5, out  # refused, not waited for
    # The refused create removed nothing of the holder's.
    assert sorted(os.listdir(os.path.dirname(path))) == ["held.db", "held.db.reduvez-audit", "held.db.reduvez-keys"]
    db.close()
    assert other(path) == "rows %r True" % (after,)


def test_a_hard_link_reaches_the_open_database(path):
    folder = os.path.dirname(path)
    for name in os.listdir(folder):
        os.link(os.path.join(folder, name), os.path.join(folder, name.replace("held.db", "linked.db")))
    linked = os.path.join(folder, "linked.db")
    a = v.connect(path, key="k")
    b = v.connect(linked, key="k")
    a.execute("BEGIN")
    a.execute("INSERT INTO t VALUES (3, 30)")
    assert b.in_transaction()
    assert b.query("SELECT count(*) FROM t").rows == [(3,)]

    outcome = {}

    def elsewhere():
        try:
            v.connect(linked, key="k")
        except v.ProgrammingError as e:
            outcome["refused"] = str(e)

    thread = threading.Thread(target=elsewhere)
    thread.start()
    thread.join()
    assert outcome["refused"].startswith(linked + " is open on another thread of this process.")
    b.execute("ROLLBACK")
    assert not a.in_transaction()
    a.close()
    b.close()
    assert other(linked) == "rows [(1, 10), (2, 20)] True"


def test_holder_that_exits_without_closing_leaves_its_commits_only(path):
    script = ("import sys, viduvurar as v\n"
              "db = v.connect(sys.argv[1], key='k')\n"
              "db.execute('INSERT INTO t VALUES (7, 70)')\n"
              "db.execute('BEGIN')\n"
              "db.execute('DELETE FROM t')\n"
              "print('holding', flush=True)\n"
              "sys.stdin.readline()\n"
              "import os; os._exit(0)\n")
    holder = subprocess.Popen([sys.executable, "-c", script, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    try:
        assert holder.stdout.readline().strip() == "holding"
        with pytest.raises(v.OperationalError, match="^" + LOCKED + "$"):
            v.connect(path, key="k")
    finally:
        holder.stdin.write("\n")
        holder.stdin.flush()
        holder.wait(timeout=60)
    deadline = time.monotonic() + 10
    while True:  # the lock goes with the holder's file descriptor
        try:
            db = v.connect(path, key="k")
            break
        except v.OperationalError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    assert db.query("SELECT id, n FROM t ORDER BY id").rows == [(1, 10), (2, 20), (7, 70)]
    assert db.integrity_check()["ok"]
    db.close()
