"""JSON at its limits: a 100 MB text validated and cancelled part-way, and
documents nested far deeper than the parser accepts, built in SQL."""

import time

import pytest

import viduvurar as v


@pytest.fixture
def db():
    d = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    yield d
    d.close()


def big_array_text(size: int) -> str:
    """A JSON array text of about `size` bytes: small objects of numbers,
    strings, literals and a short array (the reader stops at every value)."""
    item = '{"id":%d,"name":"item-%07d","tags":["a","b","c"],"ok":true,"score":12.5,"none":null}'
    n = size // (len(item % (0, 0)) + 1)
    return "[" + ",".join(item % (i, i) for i in range(n)) + "]"


def test_json_valid_of_100_mb_stops_soon_after_the_token_trips(db, cancelled_part_way):
    big = big_array_text(100 * 1000 * 1000)
    assert len(big) > 99_000_000

    started = time.monotonic()
    assert db.query("SELECT JSON_VALID($1)", [big]).rows == [(True,)]
    whole = time.monotonic() - started

    # Tripped 50 ms in: the statement fails as cancelled, and it ends soon
    # after the trip (the reader reads the flag every 8,192 bytes), not when a
    # whole read would have ended. Timed from the trip itself: handing the
    # 100 MB parameter over is a fixed share of both runs.
    after_trip = cancelled_part_way(db, "SELECT JSON_VALID($1)", [big])
    assert after_trip < whole / 2, (after_trip, whole)

    # The handle works again once the token is taken away; a fresh token that
    # never trips changes nothing.
    db.set_cancel(None)
    assert db.query("SELECT JSON_VALID($1)", ["[1,"]).rows == [(False,)]
    db.set_cancel(v.CancelToken())
    assert db.query("SELECT JSON_VALID($1)", ['{"a":[1,2]}']).rows == [(True,)]


NESTED = ("WITH RECURSIVE r(n, d) AS (SELECT 0, CAST('0' AS JSONB) UNION ALL "
          "SELECT n + 1, JSONB_BUILD_ARRAY(d) FROM r WHERE n < 5000) ")


def test_documents_built_deeper_than_the_parser_accepts(db):
    # 5,000 arrays around 0: rendered, compared with itself, and refused when
    # its text is read back (the reader stops at 128 levels).
    # (One statement: building the 5,000 levels is most of the test's time.)
    got = db.query(NESTED + "SELECT LENGTH(CAST(d AS TEXT)), d @> d, d = d, CAST(d AS TEXT) "
                            "FROM r WHERE n = 5000").rows
    assert [row[:3] for row in got] == [(10001, True, True)]
    text = got[0][3]
    assert text == "[" * 5000 + "0" + "]" * 5000
    # As a constant the reader's own failure shows; a cast evaluated at run
    # time (a column, a parameter) reports the failed conversion instead.
    with pytest.raises(v.DataError, match=r"^invalid value: invalid JSON: recursion limit exceeded at line 1 column 128$"):
        db.query(f"SELECT CAST('{text}' AS JSONB)")
    per_row = r"^invalid value: cannot cast TEXT to JSONB$"
    with pytest.raises(v.DataError, match=per_row):
        db.query(NESTED + "SELECT CAST(CAST(d AS TEXT) AS JSONB) FROM r WHERE n = 5000")
    with pytest.raises(v.DataError, match=per_row):
        db.query("SELECT CAST($1 AS JSONB)", [text])
    # 127 levels still parse.
    assert db.query(f"SELECT JSONB_ARRAY_LENGTH(CAST('{'[' * 127 + ']' * 127}' AS JSONB))").rows == [(1,)]
