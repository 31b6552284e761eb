"""ORDER BY one column with LIMIT (the fused top-k) against Python's own
stable sort of every row, with ties, NULLs and both directions, on a read
snapshot and inside a write transaction."""
import random

import pytest

import viduvurar as v


@pytest.fixture(scope="module")
def db():
    d = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    d.execute("CREATE TABLE r (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)")
    rng = random.Random(7)
    rows = []
    for i in range(1, 2001):
        a = None if rng.random() < 0.1 else rng.randrange(50)
        rows.append((i, a, f"s{rng.randrange(30)}"))
    d.execute("INSERT INTO r VALUES " + ", ".join(f"({i}, {'NULL' if a is None else a}, '{s}')" for i, a, s in rows))
    yield d, rows
    d.close()


def expected(rows, desc, limit, offset, where=None):
    kept = [r for r in rows if where is None or (r[1] is not None and where(r[1]))]
    nn = sorted((r for r in kept if r[1] is not None), key=lambda r: r[1], reverse=desc)  # stable
    nulls = [r for r in kept if r[1] is None]
    ordered = nn + nulls if desc else nulls + nn
    return [(r[0], r[1]) for r in ordered[offset:offset + limit]]


@pytest.mark.parametrize("desc", [False, True])
@pytest.mark.parametrize("limit, offset", [(1, 0), (7, 3), (250, 180), (5, 1990)])
@pytest.mark.parametrize("in_txn", [False, True])
def test_topk_equals_full_sort(db, desc, limit, offset, in_txn):
    d, rows = db
    sql = f"SELECT id, a FROM r ORDER BY a {'DESC' if desc else ''} LIMIT {limit} OFFSET {offset}"
    if in_txn:
        d.execute("BEGIN")
    try:
        assert d.query(sql).rows == expected(rows, desc, limit, offset)
        assert d.query(sql.replace("FROM r", "FROM r WHERE a > 20")).rows == expected(
            rows, desc, limit, offset, lambda a: a > 20)
    finally:
        if in_txn:
            d.execute("ROLLBACK")
