"""SQL vector top-k through an ANN index: recall and filters against a NumPy
brute force, the cache across commits, persisting the index and loading it
in a later connection, and the refusals of persist_ann_index.

The default run uses tables of a few thousand to 24,000 rows of small
dimension (the graph route starts above 20,000 points in a cell);
VIDUVURAR_ANN_FULL=1 runs the full sizes (100,000 x 128 and 30,000 x 32).
"""
from __future__ import annotations

import os
import threading

import numpy as np
import pytest

import viduvurar as v

FULL = os.environ.get("VIDUVURAR_ANN_FULL") == "1"
OPTS = v.DatabaseOptions(argon2_profile="iot")


def connect(path=None):
    return v.connect(str(path) if path else None, key="k", options=OPTS)


def clustered(n, dim, queries, seed=7):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((1000, dim), dtype=np.float32)
    make = lambda m: centres[rng.integers(0, 1000, m)] + 0.5 * rng.standard_normal((m, dim), dtype=np.float32)
    return make(n), make(queries)


def truth(X, ids, q, k=10, allowed=None):
    """Top-k ids by a float64 brute force (ties by id)."""
    d = ((X.astype(np.float64) - q.astype(np.float64)) ** 2).sum(axis=1)
    if allowed is not None:
        d, ids = d[allowed], ids[allowed]
    return ids[np.lexsort((ids, d))[:k]].tolist()


def fill(db, table, X, ids, extra=None):
    db.execute("BEGIN")
    for i, x in zip(ids.tolist(), X):
        if extra is None:
            db.execute("INSERT INTO %s VALUES ($1, $2)" % table, [i, x])
        else:
            db.execute("INSERT INTO %s VALUES ($1, $2, $3)" % table, [i, extra(i), x])
    db.execute("COMMIT")


def ids_of(result):
    return [r[0] for r in result.rows]


@pytest.fixture(scope="module")
def docs():
    n, dim = (100_000, 128) if FULL else (24_000, 16)
    X, Qs = clustered(n, dim, 200 if FULL else 40)
    db = connect()
    db.execute("CREATE TABLE docs (id INTEGER PRIMARY KEY, cat TEXT, emb VECTOR(%d))" % dim)
    ids = np.arange(1, n + 1)
    fill(db, "docs", X, ids, extra=lambda i: "abcd"[i % 4])
    db.execute("CREATE INDEX docs_ann ON docs USING ann (emb) WITH (metric = 'l2', filters = 'cat')")
    yield db, X, ids, Qs
    db.close()


def test_recall_and_filters(docs):
    db, X, ids, Qs = docs
    cats = np.array(["abcd"[i % 4] for i in ids.tolist()])
    q_all = "SELECT id FROM docs ORDER BY emb <-> $1 LIMIT 10"
    q_cat = "SELECT id FROM docs WHERE cat = 'a' ORDER BY emb <-> $1 LIMIT 10"
    hits_all = hits_cat = 0
    for q in Qs:
        hits_all += len(set(ids_of(db.query(q_all, [q]))) & set(truth(X, ids, q)))
        hits_cat += len(set(ids_of(db.query(q_cat, [q]))) & set(truth(X, ids, q, allowed=cats == "a")))
    assert hits_all / (10 * len(Qs)) >= 0.95
    assert hits_cat / (10 * len(Qs)) >= 0.95
    for q in Qs[:5]:
        # Two cells of the partition: searched exactly.
        got = ids_of(db.query("SELECT id FROM docs WHERE cat IN ('a', 'b') ORDER BY emb <-> $1 LIMIT 10", [q]))
        assert got == truth(X, ids, q, allowed=np.isin(cats, ["a", "b"]))
        # A residual predicate widens the search until ten rows pass it.
        got = ids_of(db.query("SELECT id FROM docs WHERE cat = 'a' AND id % 3 = 0 ORDER BY emb <-> $1 LIMIT 10", [q]))
        assert len(got) == 10 and all(i % 4 == 0 and i % 3 == 0 for i in got)
    status = db.ann_cache_status("DOCS", "Emb")
    assert list(status) == ["source", "refusal", "generation"]
    assert status["source"] == "built" and status["refusal"] is None and status["generation"] > 0
    # Rebuilding gives the same index, so the same answers.
    before = [ids_of(db.query(q_all, [q])) for q in Qs[:5]]
    db.execute("UPDATE docs SET cat = cat WHERE id = 1")
    assert db.ann_cache_status("docs", "emb") is None
    assert [ids_of(db.query(q_all, [q])) for q in Qs[:5]] == before


def test_cache_follows_commits():
    rng = np.random.default_rng(3)
    X = rng.standard_normal((1000, 8), dtype=np.float32)
    db = connect()
    db.execute("CREATE TABLE m (id INTEGER PRIMARY KEY, emb VECTOR(8))")
    fill(db, "m", X, np.arange(1, 1001))
    db.execute("CREATE INDEX m_ann ON m USING ann (emb)")
    assert db.ann_cache_status("m", "emb") is None
    q = "SELECT id FROM m ORDER BY emb <-> $1 LIMIT 3"
    db.query(q, [X[0]])
    G = db.ann_cache_status("m", "emb")["generation"]
    # An append above the indexed keys keeps the entry; the tail answers.
    w = np.full(8, 9.0, dtype=np.float32)
    db.execute("INSERT INTO m VALUES (1001, $1)", [w])
    assert db.query(q, [w]).rows[0] == (1001,)
    assert db.ann_cache_status("m", "emb")["generation"] == G
    for i in range(1002, 1251):
        db.execute("INSERT INTO m VALUES ($1, $2)", [i, rng.standard_normal(8).astype(np.float32)])
    assert db.query(q, [w]).rows[0] == (1001,)
    assert db.ann_cache_status("m", "emb")["generation"] == G
    # A tail longer than a quarter of the index: rebuilt within the statement.
    db.execute("INSERT INTO m VALUES (1251, $1)", [w + np.float32(0.5)])
    assert ids_of(db.query(q, [w]))[:2] == [1001, 1251]
    G2 = db.ann_cache_status("m", "emb")["generation"]
    assert G2 > G
    # A rolled-back write changes nothing.
    db.execute("BEGIN")
    db.execute("UPDATE m SET emb = $1 WHERE id = 7", [w])
    db.execute("ROLLBACK")
    assert db.ann_cache_status("m", "emb")["generation"] == G2
    # An UPDATE, a DELETE, an INSERT below the indexed keys: dropped at once.
    for stmt, params in (("UPDATE m SET emb = $1 WHERE id = 7", [w]), ("DELETE FROM m WHERE id = 1001", []),
                         ("INSERT INTO m VALUES (0, $1)", [w])):
        db.execute(stmt, params)
        assert db.ann_cache_status("m", "emb") is None, stmt
        first = ids_of(db.query(q, [w]))
        assert db.ann_cache_status("m", "emb")["generation"] > G2
        G2 = db.ann_cache_status("m", "emb")["generation"]
        assert first[0] == (7 if stmt.startswith("UPDATE") else 0 if stmt.startswith("INSERT") else 7)
    db.close()


def test_persist_and_load(tmp_path):
    n = 30_000 if FULL else 6_000
    rng = np.random.default_rng(11)
    X = rng.standard_normal((n, 32), dtype=np.float32)
    Qs = rng.standard_normal((20, 32), dtype=np.float32)
    path = tmp_path / "p.vdb"
    db = connect(path)
    db.execute("CREATE TABLE p (id INTEGER PRIMARY KEY, emb VECTOR(32))")
    fill(db, "p", X, np.arange(n))
    db.execute("CREATE INDEX p_ann ON p USING ann (emb)")
    sql = "SELECT id FROM p ORDER BY emb <-> $1 LIMIT 10"
    R = [db.query(sql, [q]).rows for q in Qs]
    m = db.persist_ann_index("p", "emb")
    assert list(m) == ["segment_b3", "content_fingerprint", "n", "dim", "metric_tag", "chunk_count"]
    assert (m["n"], m["dim"], m["metric_tag"]) == (n, 32, 0)
    assert len(m["segment_b3"]) == 32 and len(m["content_fingerprint"]) == 32 and m["chunk_count"] >= 1
    status = db.ann_cache_status("p", "emb")
    assert status["source"] == "built" and status["refusal"] is None
    generation = status["generation"]
    assert [db.query(sql, [q]).rows for q in Qs] == R
    assert db.ann_cache_status("p", "emb")["generation"] == generation
    db.close()

    def reopened_status():
        db = connect(path)
        assert db.ann_cache_status("p", "emb") is None
        assert [db.query(sql, [q]).rows for q in Qs] == R
        status = db.ann_cache_status("p", "emb")
        db.close()
        return status

    status = reopened_status()
    assert list(status) == ["source", "segment_b3", "generation"]
    assert status["source"] == "loaded" and status["segment_b3"] == m["segment_b3"]
    db = connect(path)
    db.execute("BEGIN")
    db.execute("UPDATE p SET emb = $1 WHERE id = 3", [Qs[0]])
    db.execute("ROLLBACK")
    db.close()
    assert reopened_status()["source"] == "loaded"
    db = connect(path)
    db.execute("INSERT INTO p VALUES ($1, $2)", [n, Qs[0] + np.float32(100)])
    db.close()
    status = reopened_status()
    assert (status["source"], status["refusal"]) == ("built", None)


def test_write_after_persist_discards_the_segment(tmp_path):
    # A connection writes while no segment exists (probing for it and finding
    # none), persists, then writes again: that write must still find and drop
    # the segment, whatever the statement and whether in BEGIN or not.
    writes = [
        ("INSERT INTO s VALUES (100, CAST('[5,5]' AS VECTOR(2)))",),
        ("UPDATE s SET emb = CAST('[9,9]' AS VECTOR(2)) WHERE id = 3",),
        ("DELETE FROM s WHERE id = 4",),
        ("BEGIN", "INSERT INTO s VALUES (101, CAST('[6,6]' AS VECTOR(2)))", "COMMIT"),
    ]
    sql = "SELECT id FROM s ORDER BY emb <-> CAST('[0,0]' AS VECTOR(2)) LIMIT 3"

    def reopened_source():
        db = connect(path)
        db.query(sql)
        status = db.ann_cache_status("s", "emb")
        db.close()
        return status["source"]

    for i, statements in enumerate(writes):
        path = tmp_path / f"s{i}.vdb"
        db = connect(path)
        db.execute("CREATE TABLE s (id INTEGER PRIMARY KEY, emb VECTOR(2))")
        db.execute("CREATE INDEX s_ann ON s USING ann (emb)")
        for k in range(1, 11):
            db.execute("INSERT INTO s VALUES ($1, $2)", [k, np.array([k, -k], dtype=np.float32)])
        db.persist_ann_index("s", "emb")
        db.close()
        assert reopened_source() == "loaded", statements
        db = connect(path)
        db.execute("INSERT INTO s VALUES (50, CAST('[1,1]' AS VECTOR(2)))")  # drops it
        db.execute("INSERT INTO s VALUES (51, CAST('[2,1]' AS VECTOR(2)))")  # finds none
        db.persist_ann_index("s", "emb")
        for statement in statements:
            db.execute(statement)
        db.close()
        assert reopened_source() == "built", statements


def test_persist_refusals(tmp_path):
    db = connect(tmp_path / "r.vdb")
    db.execute("CREATE TABLE e (id INTEGER PRIMARY KEY, emb VECTOR(2))")
    db.execute("CREATE INDEX e_ann ON e USING ann (emb)")
    db.execute("INSERT INTO e VALUES (1, NULL)")
    db.execute("CREATE TABLE tk (k TEXT PRIMARY KEY, emb VECTOR(2))")
    db.execute("CREATE TABLE ni (id INTEGER PRIMARY KEY, emb VECTOR(2), t TEXT)")
    db.execute("INSERT INTO ni VALUES (1, CAST('[1,2]' AS VECTOR(2)), 'x')")
    tables = sorted(db.tables())
    cases = [
        (("e", "emb"), v.DataError, "invalid value: nothing to persist: the table has no indexable (non-NULL) vectors"),
        (("tk", "emb"), v.DataError,
         "invalid value: ANN persistence requires a single INTEGER primary key (same rule as the ANN query plan)"),
        (("ni", "emb"), v.DataError, "invalid value: no ANN index declared on `emb`"),
        (("ni", "t"), v.DataError, "invalid value: column `t` is not VECTOR(N)"),
    ]
    for args, exc, message in cases:
        with pytest.raises(exc) as e:
            db.persist_ann_index(*args)
        assert str(e.value) == message, args
    with pytest.raises(v.ProgrammingError):
        db.persist_ann_index("nope", "emb")
    with pytest.raises(v.ProgrammingError):
        db.ann_cache_status("ni", "nope")
    db.execute("BEGIN")
    with pytest.raises(v.DataError) as e:
        db.persist_ann_index("ni", "emb")
    assert str(e.value) == "invalid value: persist_ann_index: not allowed inside an explicit transaction"
    db.execute("ROLLBACK")
    db.execute("CREATE INDEX ni_ann ON ni USING ann (emb)")
    token = v.CancelToken()
    token.cancel()
    db.set_cancel(token)
    with pytest.raises(v.OperationalError) as e:
        db.persist_ann_index("ni", "emb")
    assert str(e.value) == "storage error: the operation was cancelled"
    db.set_cancel(None)
    # Nothing was written by any refusal.
    assert sorted(db.tables()) == tables
    assert db.ann_cache_status("ni", "emb") is None
    db.close()


def test_cancelled_first_query_installs_nothing():
    X, _ = clustered(24_000, 16, 1, seed=5)
    db = connect()
    db.execute("CREATE TABLE c (id INTEGER PRIMARY KEY, emb VECTOR(16))")
    fill(db, "c", X, np.arange(len(X)))
    db.execute("CREATE INDEX c_ann ON c USING ann (emb)")
    token = v.CancelToken()
    db.set_cancel(token)
    timer = threading.Timer(0.05, token.cancel)
    timer.start()
    try:
        with pytest.raises(v.OperationalError) as e:
            db.query("SELECT id FROM c ORDER BY emb <-> $1 LIMIT 10", [X[0]])
        assert str(e.value) == "storage error: the operation was cancelled"
    finally:
        timer.join()
        db.set_cancel(None)
    assert db.ann_cache_status("c", "emb") is None
    db.close()
