"""VectorIndex and Filter over NumPy arrays: construction checks, search
results and their types, filters, recall of the graph route and exactness of
the scan route.

The full-size workload (100,000 clustered 128-dimension points, as in the
benchmark) runs with VIDUVURAR_ANN_FULL=1; the default run uses 24,000
points of dimension 16, still above the scan limit of 20,000 points.
"""
from __future__ import annotations

import os

import numpy as np
import pytest

import viduvurar as v

FULL = os.environ.get("VIDUVURAR_ANN_FULL") == "1"


def f32(xs):
    return np.array(xs, dtype=np.float32)


def truth(X, q, k=10, cosine=False, allowed=None):
    """Top-k ids by a float64 brute force (ties by id)."""
    Xd, qd = X.astype(np.float64), q.astype(np.float64)
    if cosine:
        d = 1 - (Xd @ qd) / (np.linalg.norm(Xd, axis=1) * np.linalg.norm(qd))
    else:
        d = ((Xd - qd) ** 2).sum(axis=1)
    ids = np.arange(len(X))
    if allowed is not None:
        d, ids = d[allowed], ids[allowed]
    return ids[np.argsort(d, kind="stable")[:k]]


def recall(found, expected):
    return len(set(found.tolist()) & set(expected.tolist())) / len(expected)


@pytest.fixture(scope="module")
def clustered():
    n, dim = (100_000, 128) if FULL else (24_000, 16)
    rng = np.random.default_rng(7)
    centres = rng.standard_normal((1000, dim), dtype=np.float32)
    make = lambda m: centres[rng.integers(0, 1000, m)] + 0.5 * rng.standard_normal((m, dim), dtype=np.float32)
    return make(n), make(50 if not FULL else 200)


def test_small_index_answers():
    ix = v.VectorIndex(f32([[0, 0], [2, 0], [0, 3]]), np.array([10, 20, 30]))
    for k in (3, 2**64 - 1):
        ids, dist = ix.search(f32([0, 0]), k=k)
        assert ids.dtype == np.uint64 and dist.dtype == np.float32
        assert ids.tolist() == [10, 20, 30]
        assert dist.tolist() == [0.0, 2.0, 3.0]
    assert len(ix) == 3 and ix.dim == 2 and ix.metric == "l2"
    assert repr(ix) == "VectorIndex(len=3, dim=2, metric=l2)"
    ids, _ = v.VectorIndex(f32([[0, 0], [1, 1]]), np.array([5, -1])).search(f32([0, 0]), k=2)
    assert ids.tolist() == [5, 18446744073709551615]
    ids, dist = ix.search(f32([0, 0]), k=0)
    assert len(ids) == 0 and len(dist) == 0
    # Results are fresh, writeable arrays.
    ids, dist = ix.search(f32([0, 0]), k=1)
    dist[0] = 9
    assert ix.search(f32([0, 0]), k=1)[1][0] == 0
    assert v.VectorIndex(f32([[3, 4]]), np.array([1]), "COSINE").metric == "cosine"
    assert v.VectorIndex(f32([[3, 4]]), np.array([1]), "euclidean").metric == "l2"


@pytest.mark.parametrize(
    "make, kind, message",
    [
        (lambda: v.VectorIndex(f32([[0, 0], [1, 1], [2, 2], [3, 3]]), np.array([7, 3, 7, 3])), v.DataError,
         "ANN build contains duplicate row_id 3"),
        (lambda: v.VectorIndex(f32([[0, np.nan]]), np.array([1])), ValueError,
         "vectors contains non-finite values (NaN or inf)"),
        (lambda: v.VectorIndex(np.zeros((0, 8), dtype=np.float32), np.array([], dtype=np.int64)), ValueError,
         "vectors must have at least one row"),
        (lambda: v.VectorIndex(np.zeros((3, 0), dtype=np.float32), np.arange(3)), ValueError,
         "dim 0 out of range (1..=65535)"),
        (lambda: v.VectorIndex(np.zeros((1, 65536), dtype=np.float32), np.arange(1)), ValueError,
         "dim 65536 out of range (1..=65535)"),
        (lambda: v.VectorIndex(f32([[1], [2]]), np.arange(3)), ValueError, "ids length 3 != 2 vector rows"),
        (lambda: v.VectorIndex(f32([[1], [2]]), np.arange(2), attrs=np.zeros((3, 1), dtype=np.uint32)), ValueError,
         "attrs rows must match vectors rows"),
        (lambda: v.VectorIndex(f32([[1]]), np.arange(1), "manhattan"), ValueError,
         "unknown metric 'manhattan' (l2|inner|cosine)"),
    ],
)
def test_construction_refusals(make, kind, message):
    with pytest.raises(kind) as e:
        make()
    assert str(e.value) == message


def test_argument_types():
    with pytest.raises(TypeError):
        v.VectorIndex(f32([[1]]), np.array([1], dtype=np.uint64))
    with pytest.raises(TypeError):
        v.VectorIndex(f32([[1]]), np.array([1], dtype=np.int32))
    with pytest.raises(TypeError):
        v.VectorIndex(np.array([[1.0]]), np.array([1]))
    with pytest.raises(TypeError):
        v.VectorIndex(f32([[1]]), np.array([1]), None)
    ix = v.VectorIndex(f32([[1, 2], [3, 4]]), np.arange(2))
    with pytest.raises(TypeError):
        ix.search(f32([1, 2]), k=None)
    with pytest.raises(OverflowError):
        ix.search(f32([1, 2]), k=-1)
    with pytest.raises(TypeError) as e:
        ix.search(f32([1, 2]), filter=[(0, [1])])
    assert "filter" in str(e.value.__notes__)
    with pytest.raises(ValueError, match="query must be C-contiguous"):
        ix.search(f32([1, 9, 2, 9])[::2])
    with pytest.raises(ValueError, match="query contains non-finite values"):
        ix.search(f32([1, np.inf]))


def test_search_refusals():
    ix = v.VectorIndex(f32([[0, 0], [2, 0], [0, 3]]), np.array([10, 20, 30]))
    with pytest.raises(ValueError) as e:
        ix.search(f32([1, 2, 3]))
    assert str(e.value) == "query dim 3 != index dim 2"
    with pytest.raises(ValueError) as e:
        v.VectorIndex(f32([[0]]), np.array([1])).search(f32([1e19]))
    assert str(e.value) == (
        "invalid input: query value at flat index 0 must be finite with absolute magnitude at most "
        "6521908718298356000 for dimension 1, got 10000000000000000000"
    )
    with pytest.raises(ValueError) as e:
        ix.search(f32([0, 0]), filter=v.Filter.eq(1, 0))
    assert str(e.value) == "invalid input: attribute index 1 is out of range for 1 attributes"
    # Without attrs every point has attribute 0 equal to 0.
    assert ix.search(f32([0, 0]), filter=v.Filter.eq(0, 0))[0].tolist() == [10, 20, 30]
    assert ix.search(f32([0, 0]), filter=v.Filter.eq(0, 1))[0].tolist() == []


def test_strided_build_arrays():
    base = np.arange(40, dtype=np.float32).reshape(10, 4)
    strided = base[::2, ::-2]  # negative and non-unit strides
    ids = np.arange(20, dtype=np.int64)[::4]
    attrs = np.arange(30, dtype=np.uint32).reshape(10, 3)[::2, 1:2]
    ix = v.VectorIndex(strided, ids, attrs=attrs)
    contiguous = v.VectorIndex(np.ascontiguousarray(strided), np.ascontiguousarray(ids),
                               attrs=np.ascontiguousarray(attrs))
    q = np.ascontiguousarray(strided[2])
    assert ix.search(q, k=5)[0].tolist() == contiguous.search(q, k=5)[0].tolist()
    assert ix.search(q, k=1)[0].tolist() == [8]
    assert ix.search(q, k=5, filter=v.Filter.eq(0, int(attrs[1, 0])))[0].tolist() == [4]


def test_filters():
    f = v.Filter([(0, [3, 1, 3]), (0, [1, 2])])
    assert f.strength() == 1
    assert v.Filter().strength() == 0 and v.Filter(None).strength() == 0 and v.Filter([]).strength() == 0
    ix = v.VectorIndex(f32([[0], [1], [2], [3]]), np.arange(4),
                       attrs=np.array([[1, 0, 5], [2, 0, 5], [3, 1, 5], [1, 1, 5]], dtype=np.uint32))
    assert ix.search(f32([0]), filter=f)[0].tolist() == [0, 3]
    assert ix.search(f32([0]), filter=v.Filter([(2, []), (0, [1])]))[0].tolist() == []
    assert ix.search(f32([0]), filter=v.Filter(((1, (1,)), (0, (1, 3)))))[0].tolist() == [2, 3]
    for bad, kind in [([[0, [1]]], TypeError), ([(0, 1)], TypeError), ([(0, "ab")], TypeError), ("ab", TypeError),
                      ([(0,)], ValueError), ([(0, [4294967296])], OverflowError), ({(0, (1,))}, TypeError)]:
        with pytest.raises(kind) as e:
            v.Filter(bad)
        assert "constraints" in str(getattr(e.value, "__notes__", ""))
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        v.Filter("x")
    with pytest.raises(ValueError, match="expected tuple of length 2, but got tuple of length 1"):
        v.Filter([(0,)])
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        v.Filter.eq(0, -1)
    with pytest.raises(TypeError):
        v.Filter.eq("a", 1)
    assert v.Filter.eq(3, 7).strength() == 1
    assert v.Filter.__doc__ == "A conjunctive attribute filter for `VectorIndex.search`."


def test_graph_recall_and_exact_scan(clustered):
    X, Qs = clustered
    n = len(X)
    for metric in ("l2", "cosine"):
        ix = v.VectorIndex(X, np.arange(n), metric=metric)
        found = [ix.search(q, k=10)[0] for q in Qs]
        r = np.mean([recall(f, truth(X, q, cosine=metric == "cosine")) for f, q in zip(found, Qs)])
        assert r >= 0.95, (metric, r)
        if metric == "l2":  # the same input builds the same index
            again = v.VectorIndex(X, np.arange(n), metric=metric)
            assert all((again.search(q, k=10)[0] == f).all() for f, q in zip(found[:10], Qs))
    small = v.VectorIndex(X[:20_000], np.arange(20_000))
    for q in Qs[:20]:
        assert small.search(q, k=10)[0].tolist() == truth(X[:20_000], q).tolist()


def test_filtered_cells(clustered):
    X, Qs = clustered
    n = len(X)
    attrs = (np.arange(n) % 4).astype(np.uint32)[:, None]
    ix = v.VectorIndex(X, np.arange(n), attrs=attrs)
    one = np.arange(n) % 4 == 1
    two = (np.arange(n) % 4 == 1) | (np.arange(n) % 4 == 2)
    r = []
    for q in Qs:
        ids = ix.search(q, k=10, filter=v.Filter.eq(0, 1))[0]
        assert (ids % 4 == 1).all()
        r.append(recall(ids, truth(X, q, allowed=one)))
        # Two cells: every cell alone is below the scan limit, so the answer is exact.
        assert ix.search(q, k=10, filter=v.Filter([(0, [1, 2])]))[0].tolist() == truth(X, q, allowed=two).tolist()
    assert np.mean(r) >= 0.95
