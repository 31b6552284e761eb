"""connect, the open-database registry, the Database handle and its maintenance methods."""
import inspect
import os
import threading
import time

import pytest

import viduvurar as v

IOT = dict(argon2_profile="iot")


def opts():
    return v.DatabaseOptions(**IOT)


@pytest.fixture
def mem():
    db = v.connect(None, key="k", options=opts())
    yield db
    db.close()


@pytest.fixture
def file_db(tmp_path):
    path = str(tmp_path / "a.db")
    db = v.connect(path, key="k", options=opts())
    yield path, db
    db.close()


def run_in_thread(fn):
    box = {}

    def target():
        try:
            box["result"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed back to the test
            box["error"] = e

    t = threading.Thread(target=target)
    t.start()
    t.join()
    if "error" in box:
        raise box["error"]
    return box.get("result")


def test_surface():
    assert str(inspect.signature(v.connect)) == "(path=None, *, key, create=None, region_keys=False, options=None)"
    assert v.connect.__module__ == "viduvurar._core"
    assert v.Database.__module__ == "builtins" and v.QueryResult.__module__ == "builtins"
    assert v._core.__all__[9:24] == [
        "AgentError", "cli_main", "mcp_main", "connect", "CancelToken", "Database", "QueryResult", "DatabaseOptions",
        "VectorIndex", "Filter",
        "vector_l2_squared", "vector_inner_product", "vector_cosine", "vector_distance", "vector_normalize",
    ]
    assert v.DatabaseOptions.__text_signature__ == (
        "(*, secure_delete=False, cache_size=None, sync_mode=None, kdf=None, pbkdf2_iterations=None, "
        "argon2_profile=None)")
    assert v.Database.__exit__.__text_signature__ == "($self, _exc_type=None, _exc_value=None, _traceback=None)"
    assert str(inspect.signature(v.Database.restore_key_from_backup)) == "(backup, backup_pass, new_db_pass, db_path)"
    assert v.Database.tables.__doc__ == "Names of the user tables." and v.Database.__enter__.__doc__ is None
    for make in (v.Database, v.QueryResult, lambda: type("Sub", (v.Database,), {})):
        with pytest.raises(TypeError):
            make()
    with pytest.raises(AttributeError):
        v.DatabaseOptions(cache_size=512).cache_size
    with pytest.raises(TypeError):
        v.connect(None, "k")
    with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'key'"):
        v.connect(None)


MEMBERS = [
    "execute", "query", "execute_script", "set_cancel", "tables", "in_transaction", "memory",
    "memory_maintenance", "stats", "integrity_check", "backup", "compact", "verify_passphrase",
    "change_passphrase", "persist_ann_index", "ann_cache_status", "export_key_backup",
    "restore_key_from_backup", "verify_audit_log", "audit_log_path", "close", "is_closed", "__enter__", "__exit__",
]


def test_every_member_is_registered():
    for name in MEMBERS:
        assert name in v.Database.__dict__, name


@pytest.mark.parametrize(
    "kwargs,exc,message",
    [
        (dict(sync_mode="Fast"), ValueError, "unknown sync_mode 'fast' (full|normal|off)"),
        (dict(kdf="scrypt"), ValueError, "unknown kdf 'scrypt' (argon2id|pbkdf2)"),
        (dict(argon2_profile="Phone"), ValueError, "unknown argon2_profile 'phone' (iot|desktop|server)"),
        (dict(sync_mode="bad", kdf="bad"), ValueError, "unknown sync_mode 'bad' (full|normal|off)"),
        (dict(cache_size=-1), OverflowError, None),
        (dict(pbkdf2_iterations=2**32), OverflowError, "out of range integral type conversion attempted"),
        (dict(secure_delete=None), TypeError, "'None' is not an instance of 'bool'"),
        (dict(secure_delete=1), TypeError, "'int' object is not an instance of 'bool'"),
    ],
)
def test_database_options_errors(kwargs, exc, message):
    with pytest.raises(exc) as info:
        v.DatabaseOptions(**kwargs)
    if message is not None:
        assert str(info.value) == message


def test_database_options_accepts_their_forms():
    for kwargs in (dict(sync_mode="FULL"), dict(kdf="PBKDF2HMACSHA256"), dict(cache_size=0),
                   dict(secure_delete=True, pbkdf2_iterations=0)):
        v.DatabaseOptions(**kwargs)


def test_in_memory_paths_are_private_databases():
    dbs = [v.connect(p, key="k", options=opts()) for p in (None, "", ":memory:")]
    assert all(repr(db) == "Database(open)" for db in dbs)
    assert dbs[0].audit_log_path() is None
    with pytest.raises(v.ProgrammingError, match="^per-region cryptographic erasure requires a file-backed database"
                       r" \(not in-memory\)$"):
        v.connect(None, key="k", region_keys=True, options=opts())
    with pytest.raises(v.OperationalError, match="^I/O error: cache_size must be at least 1 page$"):
        v.connect(None, key="k", options=v.DatabaseOptions(cache_size=0, **IOT))


def test_same_file_by_relative_absolute_and_symlinked_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    first = v.connect("a.db", key="k", options=opts())
    os.symlink(tmp_path / "a.db", tmp_path / "link.db")
    shared = [v.connect(p, key="k") for p in (str(tmp_path / "a.db"), "link.db")]
    # The one database: its commit state is the same object's, and a second open of
    # the file would be refused by the file lock.
    assert all(db.stats() == first.stats() for db in shared)
    with pytest.raises(v.EncryptionError) as info:
        v.connect("link.db", key="wrong")
    assert str(info.value) == "wrong passphrase for link.db, which this process already holds open"
    for db in shared:
        db.close()
    assert repr(first) == "Database(open)" and first.stats()["tree_depth"] >= 1
    first.close()


def test_same_file_by_hard_link_or_new_name(tmp_path):
    # Another name of the open file (a hard link, or the name it was renamed to) is
    # the same file: connect shares the open database instead of tripping over the
    # file lock this process holds, and the sharing refusals name the caller's path.
    first = v.connect(str(tmp_path / "a.db"), key="k", options=opts())
    first.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)")
    os.link(tmp_path / "a.db", tmp_path / "hard.db")
    linked = v.connect(str(tmp_path / "hard.db"), key="k")
    # One thread's handles over one database share one connection.
    linked.execute("BEGIN")
    assert first.in_transaction()
    first.execute("INSERT INTO t VALUES (1)")
    linked.execute("COMMIT")
    with pytest.raises(v.EncryptionError) as info:
        v.connect(str(tmp_path / "hard.db"), key="wrong")
    assert str(info.value) == f"wrong passphrase for {tmp_path / 'hard.db'}, which this process already holds open"
    with pytest.raises(v.ProgrammingError, match="hard.db is already open in this process, so `create=True`"):
        v.connect(str(tmp_path / "hard.db"), key="k", create=True)
    os.rename(tmp_path / "a.db", tmp_path / "moved.db")
    moved = v.connect(str(tmp_path / "moved.db"), key="k")
    assert moved.execute("SELECT id FROM t").rows == [(1,)]
    for db in (linked, moved, first):
        db.close()


def test_refusals_of_sharing_an_open_file(file_db):
    path, db = file_db
    cases = [
        (dict(key="k", create=True), v.ProgrammingError,
         f"{path} is already open in this process, so `create=True` cannot be honoured. Use a different path, "
         "or connect without `create`."),
        (dict(key="k", region_keys=True), v.ProgrammingError,
         f"{path} is already open in this process with region_keys=false"),
        (dict(key="k", options=opts()), v.ProgrammingError,
         f"{path} is already open in this process, so `options` cannot be applied. Pass them on the first connect."),
        (dict(key="nope", create=True), v.EncryptionError,
         f"wrong passphrase for {path}, which this process already holds open"),
    ]
    for kwargs, exc, message in cases:
        with pytest.raises(exc) as info:
            v.connect(path, **kwargs)
        assert str(info.value) == message
    for create in (None, False):
        v.connect(path, key="k", create=create).close()


def test_create_choices_and_argument_errors(tmp_path):
    missing = str(tmp_path / "missing.db")
    with pytest.raises(v.OperationalError):
        v.connect(missing, key="k", create=False, options=opts())
    assert not os.path.exists(missing)
    made = v.connect(missing, key="k", create=True, options=opts())
    made.close()
    with pytest.raises(v.ReduvezError):  # an existing file is never created over
        v.connect(missing, key="k", create=True, options=opts())
    again = v.connect(missing, key="k", create=None)
    again.close()
    for kwargs, name in [(dict(key=b"k"), "key"), (dict(key="k", region_keys=None), "region_keys"),
                         (dict(key="k", create=1), "create"), (dict(key="k", options={}), "options")]:
        with pytest.raises(TypeError) as info:
            v.connect(missing, **kwargs)
        assert info.value.__notes__ == [f"while processing '{name}'"]


def test_region_keys_must_match_the_open_database(tmp_path):
    path = str(tmp_path / "r.db")
    db = v.connect(path, key="k", region_keys=True, options=opts())
    with pytest.raises(v.ProgrammingError) as info:
        v.connect(path, key="k")
    assert str(info.value) == f"{path} is already open in this process with region_keys=true"
    v.connect(path, key="k", region_keys=True).close()
    db.close()


def test_with_block_closes_and_lets_exceptions_through(file_db):
    _, db = file_db
    with pytest.raises(KeyError):
        with db:
            raise KeyError("x")
    assert db.is_closed


def test_changed_passphrase_is_checked_against_the_key_file(file_db):
    path, db = file_db
    db.change_passphrase("k", "k2")
    with pytest.raises(v.EncryptionError):
        v.connect(path, key="k")
    other = v.connect(path, key="k2")
    assert other.verify_passphrase("k2") and not other.verify_passphrase("k")
    other.close()


THREAD_MESSAGE = ("Database operations must run on the thread that opened the handle; pass its Memory or "
                  "MemoryMaintenance capability across threads instead")


def test_threads(file_db):
    path, db = file_db
    with pytest.raises(v.ProgrammingError) as info:
        run_in_thread(lambda: v.connect(path, key="k"))
    assert str(info.value) == (
        f"{path} is open on another thread of this process. A connection belongs to the thread that opened it, "
        "so open it once and dispatch work to that thread, or pass a Memory or MemoryMaintenance capability, "
        "which any thread may use.")
    for call in (db.stats, db.tables, lambda: db.integrity_check(), db.__enter__):
        with pytest.raises(v.ProgrammingError) as info:
            run_in_thread(call)
        assert str(info.value) == THREAD_MESSAGE
    db.close()
    # Once the first thread's handles are gone another thread may open it,
    # and a closed handle used from another thread reports the thread first.
    run_in_thread(lambda: v.connect(path, key="k").close())
    with pytest.raises(v.ProgrammingError, match="^Database operations must run"):
        run_in_thread(db.stats)
    assert run_in_thread(lambda: repr(db)) == "Database(closed)"


def test_close_and_closed_handle(mem):
    with mem as same:
        assert same is mem
    assert mem.is_closed and repr(mem) == "Database(closed)"
    assert mem.close() is None and mem.__exit__(None, None, None) is False
    for call in (mem.tables, mem.stats, mem.integrity_check, lambda: mem.query("SELECT 1"),
                 lambda: mem.set_cancel(None), mem.audit_log_path):
        with pytest.raises(v.ProgrammingError, match="^operation on a closed Database$"):
            call()
    with mem:  # entering a closed handle does not test whether it is closed
        pass
    # Argument errors come before the closed-handle error.
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`") as info:
        mem.query("SELECT 1", "ab")
    assert info.value.__notes__ == ["while processing 'params'"]
    with pytest.raises(TypeError):
        mem.tables(1)


def test_sql_members_report_missing_executors(mem):
    # The SQL connection runs every member through the executors; a SELECT
    # over a missing table names it.
    calls = [lambda: mem.execute("SELECT 1 FROM t"), lambda: mem.query("SELECT $1 FROM t", [1]),
             lambda: mem.execute_script("SELECT 1 FROM t")]
    for call in calls:
        with pytest.raises(v.ProgrammingError, match="^table 't' not found$"):
            call()
    assert mem.tables() == []
    assert mem.in_transaction() is False
    for call in (lambda: mem.persist_ann_index("t", "v"), lambda: mem.ann_cache_status("t", "v")):
        with pytest.raises(v.ProgrammingError, match="^table 't' not found$"):
            call()
    # Parameters are converted before anything else.
    with pytest.raises(OverflowError, match="^integer parameter out of range for a 64-bit INTEGER column$"):
        mem.query("SELECT $1", [2**63])
    with pytest.raises(UnicodeEncodeError):
        mem.execute("SELECT '\ud800'")


def test_cancellation(mem):
    t = v.CancelToken()
    assert repr(t) == "CancelToken(cancelled=false)"
    t.cancel()
    with pytest.raises(InterruptedError, match="^operation interrupted$"):
        t.check()
    mem.set_cancel(t)
    with pytest.raises(v.OperationalError, match="the operation was cancelled"):
        mem.integrity_check()
    mem.set_cancel(None)
    assert mem.integrity_check()["ok"]
    mem.set_cancel(t)
    mem.set_cancel()
    assert mem.integrity_check(quiet=True)["ok"]
    with pytest.raises(TypeError, match="is not an instance of 'CancelToken'") as info:
        mem.set_cancel(5)
    assert info.value.__notes__ == ["while processing 'token'"]


def test_close_while_another_thread_is_inside_a_call(tmp_path):
    # verify_passphrase derives a key with the file's (desktop) profile and
    # holds the handle's shared borrow with the interpreter lock released; a
    # close from another thread meanwhile fails and leaves the handle open.
    # The closer tries 50 ms after this thread sets off, well inside the
    # derivation of about a quarter second, but a busy machine may hold this
    # thread back past that (the close comes first and the call meets a
    # closed handle) or the derivation may end first: the times of both
    # calls tell those cases apart, and such an attempt is made again.
    path = str(tmp_path / "slow.db")
    v.connect(path, key="k").close()
    for _ in range(5):
        db = v.connect(path, key="k")
        outcome = {}
        started = threading.Event()

        def closer():
            started.wait()
            time.sleep(0.05)
            outcome["tried"] = time.monotonic()
            try:
                db.close()
                outcome["closed"] = time.monotonic()
            except RuntimeError as e:
                outcome["error"] = str(e)

        t = threading.Thread(target=closer)
        t.start()
        started.set()
        try:
            verified = db.verify_passphrase("k")
        except v.ProgrammingError as e:
            verified = str(e)
        returned = time.monotonic()
        t.join()
        if verified == "operation on a closed Database":
            assert "closed" in outcome  # closed before the call took its borrow
            continue
        assert verified is True
        if "closed" in outcome:
            # The close went through: only once the call had returned.
            assert outcome["tried"] > returned, "closed while another thread was inside a call"
            continue
        assert outcome == {"tried": outcome["tried"], "error": "Already borrowed"}
        assert repr(db) == "Database(open)" and db.stats()["tree_depth"] >= 1
        db.close()
        return
    pytest.fail("no close attempt met the call in progress")


def test_maintenance(file_db, tmp_path):
    path, db = file_db
    report = db.integrity_check()
    assert list(report) == ["ok", "pages_checked", "error_count", "tampered_count", "errors"]
    assert report["ok"] is True and report["errors"] == [] and report["error_count"] == 0
    with pytest.raises(TypeError) as info:
        db.integrity_check(quiet=1)
    assert info.value.__notes__ == ["while processing 'quiet'"]
    stats = db.stats()
    assert list(stats) == ["tree_depth", "entry_count", "total_pages", "high_water_mark", "merkle_root"]
    assert isinstance(stats["merkle_root"], bytes) and len(stats["merkle_root"]) == 28
    assert db.verify_passphrase("wrong") is False and db.verify_passphrase("k") is True
    audit = db.verify_audit_log()
    assert list(audit) == ["entries_verified", "chain_valid", "chain_break_at"]
    assert audit["chain_valid"] is True and audit["chain_break_at"] is None and audit["entries_verified"] >= 2
    assert db.audit_log_path() == path + ".reduvez-audit"
    # Each check appends one audit entry unless quiet.
    before = audit["entries_verified"]
    db.integrity_check()
    db.integrity_check(quiet=True)
    db.integrity_check(False)
    assert db.verify_audit_log()["entries_verified"] == before + 2

    for method in ("backup", "compact"):
        dest = str(tmp_path / f"{method}.db")
        getattr(db, method)(dest)
        copy = v.connect(dest, key="k")
        assert copy.stats()["entry_count"] == stats["entry_count"] and copy.integrity_check()["ok"]
        copy.close()
        with pytest.raises(v.OperationalError):
            getattr(db, method)(dest)  # the destination exists

    escrow = str(tmp_path / "escrow")
    with pytest.raises(v.EncryptionError, match="^incorrect passphrase or wrong key file$"):
        db.export_key_backup("wrong", "b", escrow)
    db.export_key_backup("k", "b", escrow)
    assert os.path.getsize(escrow) == 124
    with pytest.raises(v.OperationalError, match="^database file is locked by another process$"):
        v.Database.restore_key_from_backup(escrow, "b", "new", path)
    db.close()
    v.Database.restore_key_from_backup(backup=escrow, backup_pass="b", new_db_pass="new", db_path=path)
    reopened = v.connect(path, key="new")
    assert reopened.stats()["merkle_root"] == stats["merkle_root"]
    reopened.close()


def test_restore_refuses_a_backup_of_the_wrong_size(tmp_path):
    for size in (123, 125):
        bad = tmp_path / f"bad{size}"
        bad.write_bytes(b"\0" * size)
        with pytest.raises(v.OperationalError) as info:
            v.Database.restore_key_from_backup(str(bad), "b", "n", str(tmp_path / "none.db"))
        assert str(info.value).endswith(f"has incorrect size: expected 124 bytes, found {size}")


def test_in_memory_maintenance(mem):
    with pytest.raises(v.OperationalError, match="audit logging is not enabled"):
        mem.verify_audit_log()
    assert mem.audit_log_path() is None
    with pytest.raises(v.OperationalError, match="an in-memory database has no key file to verify against"):
        mem.verify_passphrase("k")


def test_missing_or_unreadable_side_files_are_named(tmp_path):
    # A data file copied without its key file: the same exception class as
    # any I/O failure, naming the key file looked for.
    path = str(tmp_path / "a.vdb")
    with v.connect(path, key="k", options=opts()) as db:
        db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)")
    copy = tmp_path / "copy"
    copy.mkdir()
    (copy / "a.vdb").write_bytes((tmp_path / "a.vdb").read_bytes())
    key_path = str(copy / "a.vdb.reduvez-keys")
    with pytest.raises(v.OperationalError) as info:
        v.connect(str(copy / "a.vdb"), key="k")
    assert str(info.value) == f"I/O error: key file '{key_path}': No such file or directory (os error 2)"

    # A missing data file with `create=False`: the data file is named.
    missing = str(tmp_path / "none.vdb")
    with pytest.raises(v.OperationalError) as info:
        v.connect(missing, key="k", create=False)
    assert str(info.value) == f"I/O error: database file '{missing}': No such file or directory (os error 2)"

    # A key file or an audit log that cannot be read (here a folder in its
    # place, which stops the superuser too) is named as well.
    key_file = tmp_path / "a.vdb.reduvez-keys"
    key_file.rename(tmp_path / "keys.saved")
    key_file.mkdir()
    with pytest.raises(v.OperationalError, match=r"^I/O error: key file '.*a\.vdb\.reduvez-keys': "):
        v.connect(path, key="k")
    key_file.rmdir()
    (tmp_path / "keys.saved").rename(key_file)
    audit = tmp_path / "a.vdb.reduvez-audit"
    audit.rename(tmp_path / "audit.saved")
    audit.mkdir()
    with pytest.raises(v.OperationalError, match=r"^I/O error: audit log '.*a\.vdb\.reduvez-audit': "):
        v.connect(path, key="k")
    audit.rmdir()
    (tmp_path / "audit.saved").rename(audit)
    with v.connect(path, key="k") as db:
        assert db.tables() == ["t"]
