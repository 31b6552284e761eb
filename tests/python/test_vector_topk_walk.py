"""The exact vector top-k agrees with the evaluator row for row: the same
distances (bit for bit) in the same order, over tables of many leaves, rows
too long for a page, NULL and zero vectors, deleted and updated rows inside
an explicit transaction, and a cell test in the WHERE; a cancelled walk
stops part way.

The reference is the general path: every row's distance computed by the
evaluator (`SELECT id, emb <-> $1`, no LIMIT), sorted in Python by distance
(NULL first, or last with NULLS LAST) and then by key.
"""
from __future__ import annotations

import math

import numpy as np
import pytest

import viduvurar as v

OPS = ("<->", "<#>", "<=>")


def connect(path=None):
    return v.connect(path, key="k", options=v.DatabaseOptions(argon2_profile="iot"))


def fill(db, table, dim, rows, seed):
    rng = np.random.default_rng(seed)
    db.execute("CREATE TABLE %s (id INTEGER PRIMARY KEY, cat INTEGER, emb VECTOR(%d))" % (table, dim))
    db.execute("BEGIN")
    for i in range(rows):
        if i % 37 == 4:
            emb = None
        elif i % 53 == 9:
            emb = np.zeros(dim, dtype=np.float32)  # no direction: a NULL cosine distance
        elif i % 41 == 0 and i > 0:
            emb = np.full(dim, 0.25, dtype=np.float32)  # ties between distinct rows
        else:
            emb = rng.standard_normal(dim).astype(np.float32)
        db.execute("INSERT INTO %s VALUES ($1, $2, $3)" % table, [i, i % 10, emb])
    db.execute("COMMIT")


def reference(db, table, op, q, where="", nulls_last=False):
    rows = db.query("SELECT id, emb %s $1 FROM %s%s" % (op, table, where), [q]).rows
    null = math.inf if nulls_last else -math.inf
    return sorted(((null if d is None else d), i) for i, d in rows)


def check(db, table, q, where="", limit=10, offset=0):
    for op in OPS:
        for nulls_last in (False, True):
            want = reference(db, table, op, q, where, nulls_last)[offset:offset + limit]
            sql = "SELECT id, emb %s $1 FROM %s%s ORDER BY emb %s $1%s LIMIT %d OFFSET %d" % (
                op, table, where, op, " NULLS LAST" if nulls_last else "", limit, offset)
            got = db.query(sql, [q]).rows
            null = math.inf if nulls_last else -math.inf
            assert [((null if d is None else d), i) for i, d in got] == want, sql


@pytest.fixture(scope="module")
def many_leaves():
    db = connect()
    fill(db, "t", 48, 3000, seed=11)
    yield db
    db.close()


def test_topk_matches_the_evaluator_over_many_leaves(many_leaves):
    db = many_leaves
    rng = np.random.default_rng(3)
    for q in (rng.standard_normal(48).astype(np.float32), np.full(48, 0.25, dtype=np.float32)):
        check(db, "t", q)
        check(db, "t", q, limit=7, offset=25)
        check(db, "t", q, where=" WHERE cat = 3")
        check(db, "t", q, where=" WHERE cat = 3 AND id % 2 = 0", limit=5, offset=2)
    # More rows wanted than the table holds: every row, in order.
    check(db, "t", rng.standard_normal(48).astype(np.float32), where=" WHERE cat = 7", limit=1000)


def test_topk_inside_a_transaction_sees_its_own_changes(many_leaves):
    db = many_leaves
    q = np.random.default_rng(4).standard_normal(48).astype(np.float32)
    db.execute("BEGIN")
    try:
        db.execute("DELETE FROM t WHERE id % 5 = 1")
        db.execute("UPDATE t SET emb = $1 WHERE id = 2222", [q])
        db.execute("INSERT INTO t VALUES (5000, 3, $1)", [(q + np.float32(1e-3)).astype(np.float32)])
        check(db, "t", q)
        check(db, "t", q, where=" WHERE cat = 3")
        top = db.query("SELECT id FROM t ORDER BY emb <-> $1 NULLS LAST LIMIT 2", [q]).rows
        assert top == [(2222,), (5000,)]
    finally:
        db.execute("ROLLBACK")
    # The snapshot after the rollback: none of it.
    check(db, "t", q)
    assert db.query("SELECT id FROM t ORDER BY emb <-> $1 NULLS LAST LIMIT 1", [q]).rows != [(2222,)]


def test_rows_longer_than_a_page(tmp_path):
    db = connect(str(tmp_path / "wide.vdb"))
    try:
        # 3,000 floats: 12 KB a row, beside short rows of NULL vectors.
        fill(db, "w", 3000, 60, seed=12)
        q = np.random.default_rng(5).standard_normal(3000).astype(np.float32)
        check(db, "w", q, limit=12)
        check(db, "w", q, where=" WHERE cat = 4", limit=3)
        db.execute("BEGIN")
        db.execute("DELETE FROM w WHERE id = 10")
        check(db, "w", q, limit=12)
        db.execute("ROLLBACK")
    finally:
        db.close()


def test_cancelled_walk_stops_part_way(tmp_path, cancelled_part_way):
    db = connect(str(tmp_path / "big.vdb"))
    try:
        db.execute("CREATE TABLE big (id INTEGER PRIMARY KEY, emb VECTOR(128))")
        vec = "[" + ",".join("%d" % (i % 7) for i in range(128)) + "]"
        db.execute("INSERT INTO big WITH RECURSIVE g(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM g WHERE i < 999), "
                   "h(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM h WHERE j < 299) "
                   "SELECT i * 300 + j, CAST('%s' AS VECTOR(128)) FROM g, h" % vec)
        q = np.zeros(128, dtype=np.float32)
        for op in ("<->", "<=>"):
            after = cancelled_part_way(db, "SELECT id FROM big ORDER BY emb %s $1 LIMIT 10" % op, [q], delay=0.01)
            assert after < 0.5
            db.set_cancel(None)
    finally:
        db.close()
