"""The module's vector functions over NumPy float32 vectors."""
import math

import numpy as np
import pytest

import viduvurar as v


def f32(xs):
    return np.array(xs, dtype=np.float32)


def test_surface():
    assert v.vector_distance.__text_signature__ == '(a, b, metric="l2")'
    assert v.vector_normalize.__doc__ == "L2-normalized copy of `v` as a numpy float32 array."


def test_known_values():
    assert v.vector_inner_product(f32([0.1]), f32([1.0])) == 0.10000000149011612
    a, b = f32([]), f32([])
    assert v.vector_l2_squared(a, b) == 0.0
    ip = v.vector_inner_product(a, b)
    assert ip == 0.0 and math.copysign(1.0, ip) == -1.0
    dist = v.vector_distance(a, b, "inner")
    assert dist == 0.0 and math.copysign(1.0, dist) == 1.0
    assert v.vector_cosine(a, b) == 1.0
    assert v.vector_cosine(f32([0, 0]), f32([1, 2])) == 1.0
    assert v.vector_cosine(f32([1, 2]), f32([-1, -2])) == 2.0
    assert v.vector_cosine(f32([1, 0]), f32([0, 1])) == 1.0
    same = v.vector_cosine(f32([0.3, 0.7, 1.1]), f32([0.3, 0.7, 1.1]))
    assert 0.0 <= same < 1e-15


@pytest.mark.parametrize(
    "name,expected",
    [("DOT", lambda a, b: -v.vector_inner_product(a, b)), ("Euclidean", v.vector_l2_squared),
     ("cos", v.vector_cosine), ("l2", v.vector_l2_squared), ("IP", lambda a, b: -v.vector_inner_product(a, b)),
     ("inner_product", lambda a, b: -v.vector_inner_product(a, b)), ("COSINE", v.vector_cosine)],
)
def test_metric_names(name, expected):
    a, b = f32([1, -2, 3.5]), f32([0.25, 4, -1])
    assert v.vector_distance(a, b, name) == expected(a, b)
    assert v.vector_distance(a, b, metric=name) == expected(a, b)


@pytest.mark.parametrize("n", [1, 3, 4, 5, 7, 8, 9, 33])
def test_kernels_against_references(n):
    rng = np.random.default_rng(n)
    a = rng.standard_normal(n).astype(np.float32)
    b = rng.standard_normal(n).astype(np.float32)
    assert v.vector_inner_product(a, b) == float(np.float32(np.dot(a.astype(np.float64), b.astype(np.float64))))
    assert v.vector_l2_squared(a, b) == v.vector_distance(a, b, "l2")
    ref_l2 = float(np.sum((a.astype(np.float64) - b.astype(np.float64)) ** 2))
    assert v.vector_l2_squared(a, b) == pytest.approx(ref_l2, rel=1e-5)
    da, db_ = a.astype(np.float64), b.astype(np.float64)
    cos = float(np.dot(da, db_) / (math.sqrt(np.dot(db_, db_)) * math.sqrt(np.dot(da, da))))
    assert v.vector_cosine(a, b) == pytest.approx(1.0 - cos, abs=1e-6)


def test_normalize():
    arg = f32([3, 4])
    out = v.vector_normalize(arg)
    assert out.dtype == np.float32 and list(out) == [np.float32(0.6), np.float32(0.8)]
    assert list(arg) == [3.0, 4.0]
    out[0] = 9  # writeable, and its own buffer
    assert list(arg) == [3.0, 4.0]
    zeros = f32([0, 0, 0])
    z = v.vector_normalize(zeros)
    assert list(z) == [0, 0, 0] and z is not zeros
    assert v.vector_normalize(f32([])).shape == (0,)


A_NAN = f32([np.nan, 1.0])


@pytest.mark.parametrize(
    "call,exc,message",
    [
        (lambda: v.vector_distance(f32([1]), f32([1]), "L1"), ValueError, "unknown metric 'l1' (l2|inner|cosine)"),
        (lambda: v.vector_distance(f32([1]), f32([1]), " l2"), ValueError, "unknown metric ' l2' (l2|inner|cosine)"),
        (lambda: v.vector_distance(A_NAN, f32([1, 1]), "bogus"), ValueError,
         "unknown metric 'bogus' (l2|inner|cosine)"),
        (lambda: v.vector_l2_squared(A_NAN, f32([1, 2, 3])), ValueError, "a contains non-finite values (NaN or inf)"),
        (lambda: v.vector_l2_squared(A_NAN, f32([1, 2, 3, 4])[::2]), ValueError,
         "a contains non-finite values (NaN or inf)"),
        (lambda: v.vector_l2_squared(f32([1, 2]), f32([1, 2, 3, 4])[::2]), ValueError, "b must be C-contiguous"),
        (lambda: v.vector_cosine(f32([1, 2]), f32([1, 2, 3])), ValueError, "length mismatch: 2 vs 3"),
        (lambda: v.vector_normalize(f32([np.inf])), ValueError, "v contains non-finite values (NaN or inf)"),
        (lambda: v.vector_normalize(f32([1, 2, 3])[::-1]), ValueError, "v must be C-contiguous"),
    ],
)
def test_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "a,name",
    [([1.0, 2.0], "a"), (np.array([1.0, 2.0]), "a"), (np.float32(1.0), "a"), (f32([[1.0, 2.0]]), "a"),
     (np.array(1.0, dtype=np.float32), "a")],
)
def test_only_one_dimensional_float32_arrays(a, name):
    with pytest.raises(TypeError) as info:
        v.vector_l2_squared(a, f32([1, 2]))
    assert info.value.__notes__ == [f"while processing '{name}'"]
    with pytest.raises(TypeError):
        v.vector_distance(f32([1]), f32([1]), None)


def test_edge_elements_pass():
    big = f32([3.4028235e38, 1.0])
    assert v.vector_l2_squared(big[:1], big[1:]) > 0
    assert v.vector_l2_squared(f32([1, 2])[::2], f32([5])) == 16.0  # a one-element view with a stride
