"""Text search through the module: size limits with generated inputs, ranking scores."""
import pytest

import viduvurar as v

WORDS = " ".join(f"w{i}" for i in range(1, 16391))


@pytest.fixture(scope="module")
def db():
    return v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))


def one(db, sql, *params):
    return db.query(sql, list(params)).rows[0]


def test_overflowed_vector(db):
    raw, length = one(db, "SELECT to_tsvector('simple', $1), LENGTH(to_tsvector('simple', $1))", WORDS)
    assert raw[0] == 1 and length == 16383
    # Rewritten vectors start from a fresh map: the flag is gone.
    stripped, weighted = one(db, "SELECT strip(to_tsvector('simple', $1)), setweight(to_tsvector('simple', $1), 'A')", WORDS)
    assert stripped[0] == 0 and weighted[0] == 0
    assert one(db, "SELECT to_tsvector('simple', $1) @@ to_tsquery('simple', 'w1 & w2')", WORDS) == (True,)
    with pytest.raises(v.NotSupportedError, match="^unsupported: tsvector position overflow; phrase queries unreliable$"):
        one(db, "SELECT to_tsvector('simple', $1) @@ to_tsquery('simple', 'w1 <-> w2')", WORDS)


def test_query_size_limits(db):
    limit = "invalid value: tsquery exceeds the complexity limit (4096 nodes, depth 64)"
    words = [f"w{i}" for i in range(2049)]
    assert one(db, "SELECT numnode(plainto_tsquery('simple', $1))", " ".join(words[:2048])) == (4095,)
    with pytest.raises(v.DataError) as e:
        one(db, "SELECT plainto_tsquery('simple', $1)", " ".join(words))
    assert str(e.value) == limit
    assert one(db, "SELECT CAST(to_tsquery('simple', $1) AS TEXT)", "(" * 63 + "a" + ")" * 63) == ("'a'",)
    for text in ["(" * 64 + "a" + ")" * 64, "!" * 64 + "a", " | ".join(words[:65])]:
        with pytest.raises(v.DataError) as e:
            one(db, "SELECT to_tsquery('simple', $1)", text)
        assert str(e.value) == limit
    assert one(db, "SELECT numnode(to_tsquery('simple', $1))", " | ".join(words[:64])) == (127,)
    with pytest.raises(v.DataError) as e:
        one(db, "SELECT to_tsvector('simple', $1)", "a" * 70000)
    assert str(e.value) == "invalid value: FTS lexeme is 70000 bytes; the maximum is 65535"


TIE = ("setweight(to_tsvector('simple', 'x b'), 'B') || to_tsvector('simple', 'x x x x x b') || "
       "setweight(to_tsvector('simple', 'x x x x a x b'), 'B') || setweight(to_tsvector('simple', 'x x x x x x c'), 'C')")


@pytest.mark.parametrize("expr,expected", [
    ("ts_rank(to_tsvector('simple', 'a'), to_tsquery('simple', 'a'))", 0.16931471805599455),
    ("ts_rank(to_tsvector('simple', 'a'), to_tsquery('simple', 'a'), 32)", 0.14479824416944234),
    ("ts_rank(to_tsvector('simple', 'a'), to_tsquery('simple', 'a'), 4)", 0.16931471805599455),
    ("ts_rank_cd(to_tsvector('simple', 'a'), to_tsquery('simple', 'a'))", 0.1),
    ("ts_rank(to_tsvector('simple', 'a b'), to_tsquery('simple', '!!a'))", 0.16931471805599455),
    ("ts_rank_cd(to_tsvector('simple', 'a b'), to_tsquery('simple', '!!a'))", 0.0),
    ("ts_rank(setweight(to_tsvector('simple', 'cat'), 'A') || to_tsvector('simple', 'x cat'), to_tsquery('simple', 'cat'))",
     2.3084735175349214),
    (f"ts_rank_cd({TIE}, to_tsquery('simple', 'a & b & c'))", 0.3666666666666667),
    ("ts_rank_cd(setweight(to_tsvector('simple', 'x x a b'), 'A'), to_tsquery('simple', 'a & b'))", 1.0),
    ("ts_rank(strip(to_tsvector('simple', 'a')), to_tsquery('simple', 'a'))", 0.0),
    ("ts_rank_cd(to_tsvector('simple', 'a'), to_tsquery('simple', 'a | zz'))", 0.0),
])
def test_rank_scores(db, expr, expected):
    (got,) = one(db, f"SELECT {expr}")
    assert isinstance(got, float) and got == pytest.approx(expected, abs=1e-12)


def test_rank_arguments(db):
    assert one(db, "SELECT ts_rank(to_tsvector('cat'), to_tsquery('cat'), NULL)") == (None,)
    with pytest.raises(v.DataError) as e:
        one(db, "SELECT ts_rank(to_tsvector('cat'), to_tsquery('cat'), 2.5)")
    assert str(e.value) == "type mismatch: expected INTEGER (norm), got REAL"
    with pytest.raises(v.DataError) as e:
        one(db, "SELECT ts_rank(to_tsvector('cat'))")
    assert str(e.value) == "invalid value: ts_rank requires 2 or 3 arguments"
