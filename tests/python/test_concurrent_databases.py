"""Threads each using their own database at the same time: the process-wide
parts (the open-database registry, the worker pool of the chunked aggregate
scan, per-thread caches of the JSON, text-search and LIKE code, cancellation
tokens) shared between them. Every thread checks its answers against values
computed here, so a result leaking from one database or thread into another
shows. `make tsan` runs this file under ThreadSanitizer as well."""
import threading

import viduvurar as v

IOT = dict(argon2_profile="iot")
ROWS = 40000  # several hundred leaves: the aggregate scan runs in chunks on the pool

NUMBERS = ("WITH RECURSIVE d(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM d WHERE i < 199), "
           "s(g) AS (SELECT a.i * 200 + b.i + 1 FROM d AS a, d AS b WHERE a.i * 200 + b.i < $1)")


def run_threads(count, work):
    errors = []
    barrier = threading.Barrier(count)

    def target(i):
        try:
            barrier.wait()
            work(i)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(f"thread {i}: {type(e).__name__}: {e}")

    threads = [threading.Thread(target=target, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def vector_text(thread_number, row):
    """TO_TSVECTOR('english', 'thread {thread_number} cat number {row}') as text."""
    positions = {}
    for position, word in enumerate(["thread", str(thread_number), "cat", "number", str(row)], 1):
        positions.setdefault(word, []).append(str(position))
    return " ".join(f"'{word}':{','.join(p)}" for word, p in sorted(positions.items()))


def test_threads_query_their_own_databases_at_once(tmp_path):
    def work(i):
        path = None if i % 2 else str(tmp_path / f"db{i}.db")
        db = v.connect(path, key=f"k{i}", options=v.DatabaseOptions(**IOT))
        try:
            db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, doc TEXT, body TEXT)")
            db.execute("INSERT INTO t " + NUMBERS + " SELECT g, g * $2, '{\"k\": ' || g || ', \"tag\": \"t' || (g % 5) "
                       "|| '\"}', 'thread ' || $2 || ' cat number ' || g FROM s", [ROWS, i + 1])
            total = (i + 1) * ROWS * (ROWS + 1) // 2
            for round_ in range(6):
                assert db.query("SELECT count(*), sum(n) FROM t").rows == [(ROWS, total)]
                assert db.query("SELECT sum(n) FROM t WHERE body LIKE $1", [f"thread {i + 1} cat%"]).rows == [(total,)]
                assert db.query("SELECT count(*) FROM t WHERE CAST(doc AS JSONB) ->> 'tag' = 't3'").rows == [(ROWS // 5,)]
                assert db.query("SELECT JSONB_PATH_EXISTS(CAST(doc AS JSONB), '$.k ? (@ > 10)') FROM t WHERE id = $1",
                                [round_ + 9]).rows == [(round_ + 9 > 10,)]
                assert db.query("SELECT CAST(to_tsvector('english', body) AS TEXT) FROM t WHERE id = $1",
                                [round_ + 1]).rows == [(vector_text(i + 1, round_ + 1),)]
                db.execute("UPDATE t SET n = n + 1 WHERE id = $1", [round_ + 1])
                db.execute("UPDATE t SET n = n - 1 WHERE id = $1", [round_ + 2])
        finally:
            db.close()

    run_threads(4, work)


def test_tokens_tripped_from_other_threads_stop_each_their_own_query():
    dbs = [v.connect(None, key="k", options=v.DatabaseOptions(**IOT)) for _ in range(2)]
    for db in dbs:
        db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER)")
        db.execute("INSERT INTO t " + NUMBERS + " SELECT g, g FROM s", [ROWS])
    tokens = [v.CancelToken() for _ in dbs]
    outcome = {}

    # The databases were opened on this thread; each query runs here in turn
    # while the other threads trip the tokens.
    def query(i):
        dbs[i].set_cancel(tokens[i])
        try:
            for k in range(1000):  # a new parameter each time: no cached result
                dbs[i].query("SELECT count(*), sum(a.n) FROM t AS a JOIN t AS b ON a.id = b.n WHERE b.n > $1", [k])
            outcome[i] = "finished"
        except v.OperationalError as e:
            outcome[i] = str(e)
        dbs[i].set_cancel(None)

    for i in range(2):
        timer = threading.Timer(0.05, tokens[i].cancel)
        timer.start()
        query(i)
        timer.join()
    assert outcome == {0: "storage error: the operation was cancelled", 1: "storage error: the operation was cancelled"}
    for db in dbs:
        assert db.query("SELECT count(*) FROM t").rows == [(ROWS,)]
        db.close()
