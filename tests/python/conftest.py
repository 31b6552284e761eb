import pytest

from probe_modules import build_tests_dir, load_test_module


@pytest.fixture(scope="session")
def blake3_tool():
    """The command-line front to the engine's BLAKE3 (tests/tools/blake3_tool.cpp);
    a missing tool fails the tests that need it."""
    tool = build_tests_dir() / "blake3_tool"
    if not tool.exists():
        pytest.fail(f"{tool} is missing: `make build` (or `make sanitize` for build/asan) builds it")
    return tool


@pytest.fixture(scope="session")
def llm_tool():
    """The command-line front to the language-model clients (tests/tools/llm_tool.cpp)."""
    tool = build_tests_dir() / "llm_tool"
    if not tool.exists():
        pytest.fail(f"{tool} is missing: `make build` (or `make sanitize` for build/asan) builds it")
    return tool


@pytest.fixture(scope="session")
def probe():
    """The test-only module over the binding layer."""
    return load_test_module("_binding_probe")


@pytest.fixture(scope="session")
def agent_probe():
    """The test-only module over the agent bindings' conversions."""
    return load_test_module("_agent_probe")


@pytest.fixture
def cancelled_part_way():
    """Runs `db.query(sql, params)` under a fresh token that another thread
    trips `delay` seconds in; checks that the statement fails as cancelled and
    returns the seconds from the trip to the end of the call (the token stays
    set on the handle)."""
    import threading
    import time

    import viduvurar as v

    def run(db, sql, params, delay=0.05):
        tok = v.CancelToken()
        db.set_cancel(tok)
        tripped = []

        def trip():
            tripped.append(time.monotonic())
            tok.cancel()

        timer = threading.Timer(delay, trip)
        timer.start()
        with pytest.raises(v.OperationalError, match="the operation was cancelled"):
            db.query(sql, params)
        ended = time.monotonic()
        timer.join()
        return ended - tripped[0]

    return run


@pytest.fixture
def stops_when_cancelled(cancelled_part_way):
    """Checks that a query over two 300,000-row tables a(id, v) and b(id, v)
    ends with the cancellation error within a second of another thread
    tripping the handle's token 0.5 s in, and that the handle works
    afterwards. Timed from the trip itself: on a busy machine the tripping
    thread may run late, which says nothing about the statement."""
    def check(db, sql):
        db.execute("CREATE TABLE a (id INTEGER PRIMARY KEY, v INTEGER)")
        db.execute("CREATE TABLE b (id INTEGER PRIMARY KEY, v INTEGER)")
        rows = ", ".join(f"({i}, {i})" for i in range(1, 300001))
        db.execute(f"INSERT INTO a VALUES {rows}")
        db.execute(f"INSERT INTO b VALUES {rows}")
        after_trip = cancelled_part_way(db, sql, None, delay=0.5)
        assert after_trip < 1.0, after_trip
        db.set_cancel(None)
        assert db.query("SELECT 1").rows == [(1,)]

    return check
