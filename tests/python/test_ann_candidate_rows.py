"""The ANN top-k route against the exact route on the statement shape a
plaintext recall gathers its candidates with: the same rows in the same
order, every value equal (distances bit for bit).

The ANN route answers in autocommit; inside an explicit transaction the same
statement takes the exact route. The ANN route measures its hits' distances
several rows side by side and moves plain column values into the result
instead of copying them; the fixtures hold what those must get right: tied
distances (identical vectors), expired, forgotten and superseded atoms,
NULL payloads and texts, a select list reading one column twice and a column
inside an expression beside the same column alone.
"""
from __future__ import annotations

import datetime
import time

import numpy as np
import pytest

import viduvurar as v

DIM = 16
EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
N = 600


def both_routes(db, sql, params):
    """(autocommit rows, rows inside BEGIN) of one statement."""
    plan = db.query("EXPLAIN " + sql, params).rows
    assert plan[0][0].startswith("ANN TOP-K"), plan
    fast = db.query(sql, params).rows
    db.execute("BEGIN")
    try:
        exact = db.query(sql, params).rows
    finally:
        db.execute("ROLLBACK")
    return fast, exact


@pytest.fixture
def region():
    db = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    m = db.memory()
    m.create_region("r", v.MockEmbedder(DIM))
    rng = np.random.default_rng(75)
    vecs = rng.standard_normal((N, DIM)).astype(np.float32)
    vecs[100:120] = vecs[99]  # a run of tied distances for every query
    vecs[300:305] = vecs[7]
    now = int(time.time() * 1e6)
    atoms = []
    for i in range(N):
        a = {"kind": ("fact", "note", "evidence")[i % 3], "text": f"atom {i} words {i % 17}", "embedding": vecs[i],
             "importance": float(i % 5) / 4}
        if i % 7 == 0:
            a["payload"] = {"n": i, "tag": ["x", "y"][i % 2]}
        if i % 11 == 0:
            a["expires_at"] = now - 1_000_000  # already expired
        elif i % 13 == 0:
            a["expires_at"] = now + 3_600_000_000
        atoms.append(a)
    ids = m.remember_batch("r", atoms)
    m.forget("r", [ids[i] for i in range(5, N, 19)])
    db.execute("BEGIN")
    for src, dst in ((1, 2), (3, 4), (44, 102)):  # 44 has expired: its edge hides nothing
        db.execute(f"INSERT INTO memory_edges (src_id, dst_id, kind, weight, evidence_ref) VALUES "
                   f"({ids[src]}, {ids[dst]}, 'supersedes', 1.0, NULL)")
    db.execute("COMMIT")
    table = "memory_atoms_d16_cosine"
    region_id = db.query(f"SELECT region_id FROM {table} LIMIT 1").rows[0][0]
    yield db, table, region_id, vecs, now, ids
    db.close()


def candidate_sql(table, kinds, with_filter, superseded):
    cond = "region_id = $2"
    n = 3
    if kinds:
        cond += " AND kind IN (" + ", ".join(f"${n + i}" for i in range(len(kinds))) + ")"
        n += len(kinds)
    if with_filter:
        cond += f" AND payload @> CAST(${n} AS JSONB)"
        n += 1
    cond += f" AND (expires_at IS NULL OR expires_at > ${n})"
    if not superseded:
        cond += (f" AND id NOT IN (SELECT e.dst_id FROM memory_edges e JOIN {table} src ON src.id = e.src_id JOIN "
                 f"{table} dst ON dst.id = e.dst_id WHERE e.kind = 'supersedes' AND src.region_id = $2 AND "
                 f"dst.region_id = $2 AND (src.expires_at IS NULL OR src.expires_at > ${n}) AND "
                 f"(dst.expires_at IS NULL OR dst.expires_at > ${n}))")
    return (f"SELECT id, kind, CAST(payload AS TEXT), text_content, score, confidence, created_at, expires_at, "
            f"embedding <=> $1, 0.0, immutable FROM {table} WHERE {cond} ORDER BY embedding <=> $1 LIMIT {{}}")


@pytest.mark.parametrize("kinds,payload,superseded,limit", [
    ([], None, False, 4096),
    ([], None, True, 50),
    (["fact", "evidence"], None, False, 4096),
    ([], '{"tag": "x"}', False, 4096),
    (["note"], '{"tag": "y"}', True, 7),
])
def test_candidate_statement_routes_agree(region, kinds, payload, superseded, limit):
    db, table, region_id, vecs, now, ids = region
    sql = candidate_sql(table, kinds, payload is not None, superseded).format(limit)
    for q in (vecs[99], vecs[7] + 0.01, vecs[450], np.ones(DIM, dtype=np.float32)):
        params = [q.astype(np.float32), region_id, *kinds] + ([payload] if payload else []) + [EPOCH + datetime.timedelta(microseconds=now)]
        fast, exact = both_routes(db, sql, params)
        assert fast == exact
        got = [r[0] for r in fast]
        assert len(got) == len(set(got))
        forgotten = {ids[i] for i in range(5, N, 19)}
        expired = {ids[i] for i in range(0, N, 11)}
        assert not (set(got) & (forgotten | expired))
        if not superseded:
            assert ids[2] not in got and ids[4] not in got
        if not kinds and payload is None and limit == 4096:
            assert ids[102] in got
            assert len(got) == N - len(forgotten | expired) - (0 if superseded else 2)


def test_select_list_reading_a_column_twice(region):
    db, table, region_id, vecs, now, ids = region
    sql = (f"SELECT id, kind, kind, upper(kind), text_content, length(text_content), embedding <=> $1, id * 2, "
           f"payload, embedding <=> $1 AS again FROM {table} WHERE region_id = $2 ORDER BY embedding <=> $1 LIMIT 300")
    fast, exact = both_routes(db, sql, [vecs[99], region_id])
    assert fast == exact
    assert all(r[1] == r[2] and r[3] == r[1].upper() and r[5] == len(r[4]) and r[7] == 2 * r[0] and r[6] == r[9]
               for r in fast)
