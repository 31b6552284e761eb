"""Python values through the SQL value conversion and back (the test-only module)."""
import datetime as dt
import enum
import fractions

import numpy as np
import pytest

UNSUPPORTED = "unsupported SQL parameter type (use None/bool/int/float/str/bytes/datetime/date/time/list/dict)"


class Color(enum.IntEnum):
    RED = 7


class Name(str):
    pass


class Count(int):
    pass


class Ratio(float):
    pass


class Offset(dt.tzinfo):
    def __init__(self, minutes):
        self.minutes = minutes

    def utcoffset(self, _):
        return dt.timedelta(minutes=self.minutes)


class IntOffset(dt.datetime):
    def utcoffset(self):
        return 3600


ROUND_TRIPS = [
    # value, stored tag, value read back
    (None, "Null", None),
    (True, "Boolean", True),
    (np.bool_(False), "Boolean", False),
    (1, "Integer", 1),
    (np.int64(5), "Integer", 5),
    (Color.RED, "Integer", 7),
    (Count(9), "Integer", 9),
    (-(2**63), "Integer", -(2**63)),
    (2**63 - 1, "Integer", 2**63 - 1),
    (1.5, "Real", 1.5),
    (Ratio(2.25), "Real", 2.25),
    (float("-inf"), "Real", float("-inf")),
    (np.float32(0.5), "Real", 0.5),
    (fractions.Fraction(1, 4), "Real", 0.25),
    ("x", "Text", "x"),
    ("12", "Text", "12"),  # never parsed into a number
    (Name("12"), "Text", "12"),
    ("", "Text", ""),
    ("\u00e9\U0001f600", "Text", "\u00e9\U0001f600"),
    (b"\x00\xab", "Blob", b"\x00\xab"),
    (dt.date(2024, 1, 2), "Date", dt.date(2024, 1, 2)),
    (dt.date(1, 1, 1), "Date", dt.date(1, 1, 1)),
    (dt.time(12, 0), "Time", dt.time(12, 0)),
    (dt.time(12, 0, tzinfo=Offset(120)), "Time", dt.time(12, 0)),  # tzinfo not consulted
    (dt.datetime(2024, 1, 1, 12, 0), "Timestamp", dt.datetime(2024, 1, 1, 12, 0)),
    (dt.datetime(2024, 1, 1, 12, 0, tzinfo=Offset(120)), "Timestamp", dt.datetime(2024, 1, 1, 10, 0)),
    (dt.datetime(1969, 12, 31, 23, 59, 59, 999999), "Timestamp", dt.datetime(1969, 12, 31, 23, 59, 59, 999999)),
    ([1, "a", None], "Array", [1, "a", None]),
    ([[True], []], "Array", [[True], []]),
    (np.array([1.0, 2.5], dtype=np.float32), "Vector", [1.0, 2.5]),
    (np.array([], dtype=np.float32), "Vector", []),
    (np.array([1.0, 2.0, 3.0], dtype=np.float32)[::-2][:1], "Vector", [3.0]),  # one element: any stride
]


@pytest.mark.parametrize("value,tag,back", ROUND_TRIPS, ids=[repr(r[0])[:40] for r in ROUND_TRIPS])
def test_round_trip(probe, value, tag, back):
    got_tag, got = probe.roundtrip(value)
    assert got_tag == tag
    assert got == back and type(got) is type(back)


REFUSED = [
    (2**63, OverflowError, "integer parameter out of range for a 64-bit INTEGER column"),
    (-(2**63) - 1, OverflowError, "integer parameter out of range for a 64-bit INTEGER column"),
    (Count(2**64), OverflowError, "integer parameter out of range for a 64-bit INTEGER column"),
    ((1, 2), ValueError, UNSUPPORTED),
    (bytearray(b"a"), ValueError, UNSUPPORTED),
    ({1}, ValueError, UNSUPPORTED),
    (np.array([1.0, 2.0], dtype=np.float64), ValueError, UNSUPPORTED),
    (np.array([1.0, 2.0, 3.0], dtype=np.float32)[::-1], ValueError, "vector parameter must be C-contiguous"),
    (np.array([1.0, np.nan], dtype=np.float32), ValueError,
     "vector parameter contains non-finite values (NaN or inf)"),
    (np.array([np.inf], dtype=np.float32), ValueError, "vector parameter contains non-finite values (NaN or inf)"),
    (IntOffset(2024, 1, 1), ValueError, "datetime utcoffset must be a timedelta"),
    ([1, (2,)], ValueError, UNSUPPORTED),  # the first failing element fails the list
]


@pytest.mark.parametrize("value,exc,message", REFUSED, ids=[repr(r[0])[:40] for r in REFUSED])
def test_refused_parameters(probe, value, exc, message):
    with pytest.raises(exc) as info:
        probe.roundtrip(value)
    assert type(info.value) is exc and str(info.value) == message


def test_lone_surrogate_is_refused_before_the_engine(probe):
    with pytest.raises(UnicodeEncodeError):
        probe.roundtrip("a\ud800")
    with pytest.raises(UnicodeEncodeError):
        probe.roundtrip(Name("a\ud800"))


def test_json_bridge_both_ways(probe):
    # A dict parameter becomes JSON text, compact with its keys in byte order;
    # JSON values come back through json.loads.
    assert probe.roundtrip({"b": [1, None, {"z": 2.5}], "a": "\u00e9"}) == ("Json", {"a": "\u00e9", "b": [1, None, {"z": 2.5}]})
    assert list(probe.roundtrip({"b": 1, "a": 2})[1]) == ["a", "b"]
    assert probe.roundtrip({"n": 2**70})[1] == {"n": 2**70}
    assert probe.from_engine("json", 0, 0, 0) == {}
    with pytest.raises(Exception) as info:
        probe.roundtrip({"x": float("nan")})
    assert type(info.value).__name__ == "DataError" and "invalid JSON" in str(info.value)
    with pytest.raises(TypeError):
        probe.roundtrip({"s": {1, 2}})


FROM_ENGINE = [
    # values only the engine makes: the text forms outside Python's range
    (("time", 86_400_000_000, 0, 0), "24:00:00"),
    (("time", 3_723_000_004, 0, 0), dt.time(1, 2, 3, 4)),
    (("date", 2**31 - 1, 0, 0), "infinity"),
    (("date", -(2**31), 0, 0), "-infinity"),
    (("timestamp", 2**63 - 1, 0, 0), "infinity"),
    (("timestamp", -86_400_000_000, 0, 0), dt.datetime(1969, 12, 31)),
    (("interval", 1, 2, 3), {"months": 1, "days": 2, "micros": 3}),
    (("vector", 0, 0, 0), [0.5, -1.25]),
    (("tsvector", 0, 0, 0), b"\x01"),
]


@pytest.mark.parametrize("args,expected", FROM_ENGINE, ids=[str(a[0]) for a in FROM_ENGINE])
def test_engine_values_to_python(probe, args, expected):
    got = probe.from_engine(*args)
    assert got == expected and type(got) is type(expected)


def test_year_zero_timestamp_reads_as_text(probe):
    # 0000-12-31 lies before year 1: the engine's text rendering, not a datetime.
    got = probe.from_engine("timestamp", -62_135_596_800_000_000 - 86_400_000_000, 0, 0)
    assert isinstance(got, str) and "BC" in got


def test_query_result(probe):
    r = probe.query_result(["id", "name"], [[1, "x"], [2, None]])
    assert repr(r) == 'QueryResult(columns=["id", "name"], rows=2)'
    assert len(r) == 2 and r.columns == ["id", "name"]
    assert r.rows == [(1, "x"), (2, None)] and r.rows is not r.rows
    assert r.to_dicts() == [{"id": 1, "name": "x"}, {"id": 2, "name": None}]
    with pytest.raises(TypeError):
        iter(r)
    with pytest.raises(AttributeError):
        r.columns = []

    dup = probe.query_result(["a", "a"], [[1, 2]])
    assert dup.rows == [(1, 2)] and dup.to_dicts() == [{"a": 2}]
    empty = probe.query_result([], [])
    assert repr(empty) == "QueryResult(columns=[], rows=0)"
    assert (empty.columns, empty.rows, empty.to_dicts(), len(empty)) == ([], [], [], 0)
    assert repr(probe.query_result(['say "hi"\\\n'], [])) == 'QueryResult(columns=["say \\"hi\\"\\\\\\n"], rows=0)'
