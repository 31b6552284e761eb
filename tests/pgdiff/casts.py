"""Casts and implicit conversions: the cast matrix between the engine's types
(CAST, ::, typed literals; every spelling of the integer, real, text, boolean
and byte types) over literals, bound parameters and table columns; Python
dates, datetimes, times, lists and dicts bound as parameters; TEXT into
VECTOR(n), ARRAY values as text; the conversions a typed column applies when
INSERT, INSERT ... SELECT, UPDATE (literal or parameter) and an upsert's DO
UPDATE store a value of another type (ordinary and STRICT tables); STORED
columns generated as casts and an index on a cast expression; mixed-type
comparisons, IN lists and BETWEEN over indexed and unindexed tables; simple
CASE, IS DISTINCT FROM, NULLIF and ANY over values of different types; CASE,
COALESCE and UNION over branches of different numeric types.

This engine's conversion rules are its own in many places, so much of the
reference is a model of them (`model_cast`, `model_coerce`, `model_strict`)
whose expected value PostgreSQL is asked to echo (`Query.pg_sql`); PostgreSQL
itself is the reference where both engines follow the same rule (text into
dates, times, timestamps, intervals, JSON; dates and timestamps into each
other and into text; comparisons). The differences kept on purpose, each
written into the model or avoided:

  - one 64-bit INTEGER and one 64-bit REAL; REAL to INTEGER truncates toward
    zero and saturates, NaN gives 0, and text in float syntax casts to
    INTEGER through REAL ('4.7' gives 4);
  - boolean words only (no prefixes such as 't' or 'ye'), and the text of a
    BOOLEAN is TRUE/FALSE; the text of a REAL is positional with '.0' for
    whole values ('inf', 'NaN');
  - BLOB from TEXT is the text's UTF-8 bytes (no escape or hex input) and
    BLOB to TEXT its upper-case hexadecimal digits;
  - JSON and JSONB do not cast to numbers or booleans; TEXT does not cast to
    TSVECTOR, TSQUERY or an array type (array types are no column types);
  - INTEGER casts to TIME (microseconds), DATE (day number), TIMESTAMP
    (seconds) and INTERVAL (days), where PostgreSQL has no such casts;
  - TIMESTAMP to TIME and TIME to INTERVAL are refused;
  - an implicit conversion never turns TEXT into a number or a boolean, nor
    a number into TEXT (INSERT '12' into an INTEGER column is refused in an
    ordinary table, read exactly in a STRICT one);
  - CASE, COALESCE and UNION keep each value's own type (1 stays INTEGER
    beside 2.5), so numbers of such results compare as floats;
  - a TEXT compared with a number is not converted (5 = '5' is false), so the
    generator compares texts only with temporal values;
  - lengths of CHAR(n) and VARCHAR(n) are not kept (no padding, no cut);
  - DATE texts have one layout (YYYY-MM-DD, years of at most four digits), a
    second of 60 reads as 59, and an interval of -1 day is written singular
    (the temporal area's `_norm` irons out the spellings);
  - JSONB text is compact with its keys in byte order and its numbers 64-bit,
    so JSONB results compare as parsed documents;
  - NaN is kept out of ordering and grouping (it is unordered here, and
    DISTINCT keeps NaNs apart).

Error classes: every refusal here is a DataError on both sides (SQLSTATE
class 22), so a model's refusal is echoed by a PostgreSQL division by zero.
"""
from __future__ import annotations

import datetime as dt
import json
import math
import re
from decimal import Decimal

import numpy as np

import temporal as T
from peer import Query, Workload

INT_MIN, INT_MAX = -(1 << 63), (1 << 63) - 1
ERR = object()  # the model refuses the conversion

# Unicode White_Space: what the text parsers trim.
WHITE = "\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(chr(c) for c in range(0x2000, 0x200B)) + \
    "\u2028\u2029\u202f\u205f\u3000"
INT_SYNTAX = re.compile(r"[+-]?[0-9]+")
FLOAT_SYNTAX = re.compile(r"[+-]?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|inf|infinity|nan)",
                          re.IGNORECASE)
TRUE_WORDS, FALSE_WORDS = ("1", "on", "yes", "true"), ("0", "no", "off", "false")

INTS = [0, 1, -1, 2, 7, -7, 42, 255, 32767, -32768, 65536, 2147483647, -2147483648, 2147483648,
        86399, 86400, 1 << 53, (1 << 53) + 1, INT_MAX, INT_MIN, INT_MAX - 1, INT_MIN + 1, 1000000007]
REALS = [0.0, -0.0, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 0.49999999999999994, 4.7, -4.7, 1e-7, 0.1, 123.456,
         1e15, 1e20, -1e20, 9.2e18, 9.3e18, -9.3e18, 9.223372036854775807e18, -9.223372036854775808e18,
         2.0 ** 53, 1e300, -1e300, 1e308, 5e-324, 2.2250738585072014e-308, math.inf, -math.inf, math.nan]
NUM_TEXTS = ["42", " 42 ", "\t-7\n", "+5", "-0", "007", "4.7", "-4.7", "1e3", "1E-3", ".5", "5.", "1e400",
             "-1e400", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
             "-9223372036854775809", "NaN", "nan", "inf", "-Infinity", "+INF", "0x1A", "0x10", "1_000", "",
             " ", "abc", "1.5x", "1e", "--1", ".", "e5", "1 2", "\u00a042\u3000", "\u2003 3.25", "٤٢",
             "１２", "infinit", "+.5e+2", "1,5", "4a"]
BOOL_TEXTS = ["1", "0", "on", "off", "yes", "no", "true", "false", " Yes ", "TRUE", "OFF", "\tno\n",
              "\u00a0on\u00a0", "t", "f", "y", "n", "ye", "of", "2", "-1", "", "truee", "on ", "TrUe", "İ"]
TEXTS = ["", "a", "abc", "Straße", "日本語", "😀", "it's", "x\\y", 'q"q', "  pad  ", "\x01", "NULL"]
JSON_TEXTS = ['{"a":1}', '{"a": 1, "b": [1, 2, {"c": null}]}', '[]', '{}', '1', '-0', '1.0', '1e2',
              '"s"', '"\\u00e9"', 'true', 'null', '  [1 , 2]  ', '{"b":1,"a":2}', '{"aa":1,"b":2}',
              '[[[[[]]]]]', '12345678901234567890', '0.1', '-1.5e-3', '"a\\"b"',
              # invalid documents
              '', ' ', '{', '{"a":}', "{'a':1}", '[1,]', 'tru', 'NaN', '01', '1.', '.5', '{"a":1}x', '"\t"',
              '[1 2]']


# --- the model ------------------------------------------------------------

def trim(s: str) -> str:
    return s.strip(WHITE)


def f2i(x: float) -> int:
    if math.isnan(x):
        return 0
    if x >= 2.0 ** 63:
        return INT_MAX
    if x < -(2.0 ** 63):
        return INT_MIN
    return int(x)


def text_float(s: str):
    t = trim(s)
    if not FLOAT_SYNTAX.fullmatch(t):
        return ERR
    return float(t)


def text_int(s: str):
    t = trim(s)
    if INT_SYNTAX.fullmatch(t) and INT_MIN <= int(t) <= INT_MAX:
        return int(t)
    x = text_float(s)
    return ERR if x is ERR else f2i(x)


def text_bool(s: str):
    t = "".join(c.lower() if "A" <= c <= "Z" else c for c in trim(s))
    return True if t in TRUE_WORDS else False if t in FALSE_WORDS else ERR


def real_text(x: float) -> str:
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    if x == int(x):
        return "%.1f" % x
    return format(Decimal(repr(x)), "f")


def value_text(t: str, v) -> str:
    """The TEXT conversion of a value of our type `t`."""
    if t == "int":
        return str(v)
    if t == "real":
        return real_text(v)
    if t == "bool":
        return "TRUE" if v else "FALSE"
    if t == "blob":
        return v.hex().upper()
    return v


def model_cast(t: str, v, target: str):
    """CAST of a non-NULL value of type `t` to `target` (int, real, text, bool, blob)."""
    if target == "text":
        return value_text(t, v)
    if target == "int":
        return {"int": lambda: v, "real": lambda: f2i(v), "bool": lambda: int(v),
                "text": lambda: text_int(v)}.get(t, lambda: ERR)()
    if target == "real":
        return {"int": lambda: float(v), "real": lambda: v, "bool": lambda: float(v),
                "text": lambda: text_float(v)}.get(t, lambda: ERR)()
    if target == "bool":
        return {"int": lambda: v != 0, "bool": lambda: v, "text": lambda: text_bool(v)}.get(t, lambda: ERR)()
    if target == "blob":
        return v.encode() if t == "text" else v if t == "blob" else ERR
    raise ValueError(target)


def model_coerce(t: str, v, target: str):
    """The implicit conversion of an ordinary table's column (numbers and
    booleans only: the temporal and JSON targets take PostgreSQL's word)."""
    if t == target:
        return v
    if target == "real" and t == "int":
        return float(v)
    if target == "int" and t == "real":
        return f2i(v)
    if target == "int" and t == "bool":
        return int(v)
    if target == "bool" and t == "int":
        return v != 0
    return ERR


def model_strict(t: str, v, target: str):
    """The exact conversion of a STRICT table's column."""
    if t == target:
        return v
    if target == "real" and t == "int":
        return float(v) if int(float(v)) == v and abs(v) <= (1 << 63) else ERR
    if target == "bool" and t == "int":
        return {0: False, 1: True}.get(v, ERR)
    if target == "int" and t == "real":
        return int(v) if math.isfinite(v) and v == int(v) and -(2.0 ** 63) <= v < 2.0 ** 63 else ERR
    if target == "int" and t == "text":
        return int(v) if INT_SYNTAX.fullmatch(v) and INT_MIN <= int(v) <= INT_MAX and str(int(v)) == v else ERR
    if target == "real" and t == "text":
        x = float(v) if FLOAT_SYNTAX.fullmatch(v) else ERR
        return x if x is not ERR and math.isfinite(x) else ERR
    if target == "int" and t == "bool":
        return int(v)
    return ERR


# --- SQL spellings --------------------------------------------------------

def q(s: str) -> str:
    return "'" + s.replace("'", "''") + "'"


def lit(t: str, v) -> str:
    """A literal of our dialect for a value of our type `t`."""
    if v is None:
        return "NULL"
    if t == "int":
        return "(%d)" % v if v < 0 else str(v)
    if t == "real":
        if not math.isfinite(v):
            return "CAST('%s' AS REAL)" % ("NaN" if math.isnan(v) else "inf" if v > 0 else "-inf")
        return "(%r)" % v if math.copysign(1, v) < 0 else repr(v)
    if t == "bool":
        return "TRUE" if v else "FALSE"
    if t == "blob":
        # No X'..' literals here: a BLOB is written as the cast of its text.
        return "CAST(%s AS BLOB)" % q(v.decode())
    return q(v)


def pg_value(v) -> str:
    """A PostgreSQL expression of a model's result."""
    if v is ERR:
        return "(1/0)"
    if v is None:
        return "NULL"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return "(%d)::bigint" % v
    if isinstance(v, float):
        return "%s::float8" % q("NaN" if math.isnan(v) else "Infinity" if v == math.inf else
                                 "-Infinity" if v == -math.inf else repr(v))
    if isinstance(v, bytes):
        return "'\\x%s'::bytea" % v.hex()
    return q(v) + "::text"


TYPE_NAMES = {"int": ["INTEGER", "INT", "BIGINT", "INT8", "INT4", "SMALLINT", "INT2", "TINYINT"],
              "real": ["REAL", "DOUBLE PRECISION", "FLOAT", "FLOAT4", "FLOAT64", "DOUBLE"],
              "text": ["TEXT", "VARCHAR", "VARCHAR(3)", "CHAR(2)", "CHARACTER", "STRING"],
              "bool": ["BOOLEAN", "BOOL"], "blob": ["BLOB", "BYTEA"]}
PG_TYPES = {"int": "bigint", "real": "float8", "text": "text", "bool": "boolean", "blob": "bytea"}
SRC_COLS = {"int": "i", "real": "r", "text": "s", "bool": "b", "blob": "bl"}


def cast_text(rng, x: str, name: str) -> str:
    k = rng.randrange(3)
    return "CAST(%s AS %s)" % (x, name) if k == 0 else "(%s)::%s" % (x, name) if k == 1 else \
        "CAST(CAST(%s AS %s) AS %s)" % (x, name, name)


def draw(rng, t: str):
    if rng.random() < 0.06:
        return None
    if t == "int":
        return rng.choice(INTS)
    if t == "real":
        return rng.choice(REALS)
    if t == "bool":
        return rng.random() < 0.5
    if t == "blob":
        return rng.choice(TEXTS).encode()
    return rng.choice(NUM_TEXTS + BOOL_TEXTS + TEXTS)


class Source:
    """Where a cast's operand comes from: a literal, a bound parameter, or
    the row `k` of the table `src` (set up with every drawn value)."""

    def __init__(self):
        self.rows = []  # (type, value)

    def operand(self, rng, t, v):
        """(our text, parameters, FROM/WHERE tail)."""
        k = rng.randrange(3)
        if k == 0:
            return lit(t, v), None, ""
        if k == 1:
            return "$1", [v], ""
        self.rows.append((t, v))
        return SRC_COLS[t], None, " FROM src WHERE id = %d" % len(self.rows)

    def setup(self):
        out = []
        for n, (t, v) in enumerate(self.rows, 1):
            col = SRC_COLS[t]
            ours = "INSERT INTO src (id, %s) VALUES (%d, %s)" % (col, n, lit(t, v))
            pg = "INSERT INTO src (id, %s) VALUES (%d, %s)" % (col, n, pg_literal(t, v))
            out.append(Query(ours, pg_sql=pg))
        return out


def pg_literal(t: str, v) -> str:
    if v is None:
        return "NULL"
    if t == "blob":
        return "'\\x%s'::bytea" % v.hex()
    if t == "text":
        return q(v)
    return pg_value(v)


def numeric_cast_query(rng, src: Source) -> Query:
    """A cast between INTEGER, REAL, TEXT, BOOLEAN and BLOB against the model."""
    t = rng.choice(["int", "real", "text", "text", "bool", "blob"])
    target = rng.choice(["int", "real", "text", "bool", "blob"])
    v = draw(rng, t)
    x, params, tail = src.operand(rng, t, v)
    name = rng.choice(TYPE_NAMES[target])
    if t == "text" and v is not None and not params and not tail and "(" not in name and rng.random() < 0.3:
        expr = "%s %s" % (name, x)  # a typed literal: the cast of its text
    else:
        expr = cast_text(rng, x, name)
    want = None if v is None else model_cast(t, v, target)
    if target == "text" and want is not ERR and rng.random() < 0.5:
        # the TEXT form of the result, cast back: a second conversion
        back = rng.choice(["int", "real", "bool"])
        expr = "CAST(%s AS %s)" % (expr, TYPE_NAMES[back][0])
        want = None if want is None else model_cast("text", want, back)
    return Query("SELECT %s%s" % (expr, tail), pg_sql="SELECT %s" % pg_value(want), params=params)


# --- INTEGER into the temporal types ----------------------------------------

EPOCH = dt.datetime(1970, 1, 1)


def int_temporal(n: int, target: str):
    """The text of INTEGER n cast to a temporal type, or ERR; None when the
    result lies outside the years this model writes."""
    try:
        if target == "time":
            if not 0 <= n <= 86_400_000_000:
                return ERR
            if n == 86_400_000_000:
                return "24:00:00"
            s, us = divmod(n, 1_000_000)
            return "%02d:%02d:%02d%s" % (s // 3600, s // 60 % 60, s % 60, ".%06d" % us if us else "")
        if target == "date":
            if not -(1 << 31) < n < (1 << 31) - 1:
                return ERR
            return (EPOCH + dt.timedelta(days=n)).date().isoformat()
        if target == "timestamp":
            if not INT_MIN <= n * 1_000_000 <= INT_MAX:
                return ERR
            return (EPOCH + dt.timedelta(seconds=n)).isoformat(sep=" ")
        if not -(1 << 31) <= n < (1 << 31):
            return ERR
        return "00:00:00" if n == 0 else "%d day%s" % (n, "" if abs(n) == 1 else "s")
    except OverflowError:
        return None


def int_temporal_query(rng, src: Source) -> Query | None:
    target = rng.choice(["time", "date", "timestamp", "interval"])
    n = rng.choice(INTS + [86_400_000_000, 86_400_000_001, 19000, -719162, 2932896, 9223372036854,
                           9223372036855, -9223372036854, 253402300799, rng.randint(-10 ** 6, 10 ** 11)])
    want = int_temporal(n, target)
    if want is None:
        return None
    x, params, tail = src.operand(rng, "int", n)
    return Query("SELECT CAST(CAST(%s AS %s) AS TEXT)%s" % (x, target.upper(), tail),
                 pg_sql="SELECT %s" % pg_value(want), params=params)


# --- temporal, JSON and text values, PostgreSQL the reference ----------------

def temporal_text(rng, kind):
    return {"date": lambda: T.date_text(rng), "time": lambda: T.time_text(rng),
            "timestamp": lambda: T.timestamp_text(rng), "interval": lambda: T.interval_text(rng)}[kind]()


BAD_TEMPORAL = {
    # layouts PostgreSQL reads and this engine does not (one pattern per type)
    "date": ["Jan 5 2024", "20240105", "2024/01/05", "01/05/2024", "5 January 2024", "2024-01-05 Bc",
             "12345-01-01", "2024-01-05 12:00", "0000-01-01", "2023-02-29", "2024-13-01", "", "now"],
    "time": ["24:00", "24:00:00.0", "12:00:00.", "1:2:3:4", "10:00 PM", "25:00", "", "allballs"],
    "timestamp": ["2024-01-01 12:00:00 +02:00", "Jan 5 2024 10:00", "20240105T100000", "0000-01-01 00:00",
                  "2023-02-29 00:00", "", "epoch"],
    "interval": ["", "1day", "2 msec", "1:60", "P1H", "PT1D", "1 fortnight"],
}
PG_TYPE = {"date": "date", "time": "time", "timestamp": "timestamp", "interval": "interval"}


def text_temporal_query(rng, src: Source) -> Query:
    """Text into a temporal type (through a parameter or a column: the
    literal forms are the temporal area's) and back to text."""
    kind = rng.choice(["date", "time", "timestamp", "interval", "timestamptz"])
    bad = rng.random() < 0.2
    if kind == "timestamptz":
        s = T.zoned_timestamp_text(rng)
        if bad:
            s = rng.choice(BAD_TEMPORAL["timestamp"])
        x, params, tail = src.operand(rng, "text", s)
        pgx = "$1" if params else q(s)
        # this engine keeps the UTC wall clock of a zoned text in a TIMESTAMP
        return Query("SELECT CAST(CAST(%s AS %s) AS TEXT)%s" % (
            x, rng.choice(["TIMESTAMP", "TIMESTAMPTZ", "TIMESTAMP WITH TIME ZONE"]), tail),
            pg_sql="SELECT ((%s)::timestamptz AT TIME ZONE 'UTC')::text" % pgx if not bad else "SELECT 1/0",
            params=params, post=T._norm)
    s = rng.choice(BAD_TEMPORAL[kind]) if bad else temporal_text(rng, kind)
    if "." in s and kind == "timestamp" and re.search(r":60(\.|$)", s):
        bad = True
    x, params, tail = src.operand(rng, "text", s)
    pg = "SELECT 1/0" if bad else "SELECT CAST(%s AS %s)::text" % ("$1::text" if params else q(s), PG_TYPE[kind])
    return Query("SELECT CAST(CAST(%s AS %s) AS TEXT)%s" % (x, kind.upper(), tail), pg_sql=pg, params=params,
                 post=T._norm)


def temporal_pair_query(rng) -> Query:
    """One temporal value cast to another temporal type or to TEXT."""
    kind = rng.choice(["date", "timestamp", "time", "interval"])
    s = {"date": lambda: T.date_text(rng, valid=True), "timestamp": lambda: T.timestamp_text(rng, valid=True),
         "time": lambda: T.time_text(rng), "interval": lambda: T.interval_text(rng)}[kind]()
    target = rng.choice(["DATE", "TIMESTAMP", "TIME", "INTERVAL", "TEXT", "INTEGER", "REAL", "BOOLEAN",
                         "JSON", "BLOB"])
    ours = "SELECT CAST(CAST(%s AS %s) AS %s)::text" % (q(s), kind.upper(), target)
    agree = {("date", "TIMESTAMP"), ("date", "DATE"), ("timestamp", "DATE"), ("timestamp", "TIMESTAMP"),
             ("time", "TIME"), ("interval", "INTERVAL")} | {(k, "TEXT") for k in PG_TYPE}
    if (kind, target) in agree:
        pg = "SELECT CAST(CAST(%s AS %s) AS %s)::text" % (q(s), PG_TYPE[kind], target.lower())
    else:
        # TIMESTAMP to TIME, TIME to INTERVAL, INTERVAL to TIME and every
        # temporal value into a number, a boolean, JSON or BLOB are refused here
        pg = "SELECT 1/0"
    if kind == "interval" and s.startswith(("-P", "-p")):
        return Query(ours, pg_sql=pg, any_error=True, post=T._norm, agree=lambda o, p: True)
    return Query(ours, pg_sql=pg, post=T._norm, any_error=kind == "interval")


def json_norm(x):
    """JSONB text is compact here and spaced in PostgreSQL: compare parsed."""
    if isinstance(x, str):
        try:
            return ("json", canon_json(json.loads(x, parse_float=float)))
        except ValueError:
            return x
    if isinstance(x, tuple) and len(x) == 2 and x[0] == "float":
        return ("json", canon_json(x[1]))
    if isinstance(x, int) and not isinstance(x, bool):
        return ("json", canon_json(x))
    return x


def canon_json(v):
    if isinstance(v, bool) or v is None or isinstance(v, str):
        return v
    if isinstance(v, (int, float)):
        return ("num", float(v))
    if isinstance(v, dict):
        return tuple(sorted((k, canon_json(x)) for k, x in v.items()))
    if isinstance(v, tuple) and v and v[0] == "object":
        return tuple(sorted((k, canon_json(x)) for k, x in v[1]))
    if isinstance(v, tuple) and v and v[0] == "float":
        return ("num", v[1])
    return tuple(canon_json(x) for x in v)


def json_query(rng, src: Source) -> Query:
    """Text into JSON and JSONB, between the two, and back to text; JSON and
    JSONB into numbers and booleans are refused here."""
    s = rng.choice(JSON_TEXTS)
    x, params, tail = src.operand(rng, "text", s)
    pgx = "$1::text" if params else q(s)
    first = rng.choice(["JSON", "JSONB"])
    k = rng.randrange(4)
    if k == 0:
        return Query("SELECT CAST(CAST(%s AS %s) AS TEXT)%s" % (x, first, tail),
                     pg_sql="SELECT CAST(CAST(%s AS %s) AS text)" % (pgx, first.lower()), params=params,
                     post=json_norm if first == "JSONB" else None)
    if k == 1:
        second = rng.choice(["JSON", "JSONB"])
        return Query("SELECT CAST(CAST(CAST(%s AS %s) AS %s) AS TEXT)%s" % (x, first, second, tail),
                     pg_sql="SELECT CAST(CAST(CAST(%s AS %s) AS %s) AS text)" % (pgx, first.lower(), second.lower()),
                     params=params, post=json_norm if "JSONB" in (first, second) else None)
    if k == 2:
        target = rng.choice(["INTEGER", "REAL", "BOOLEAN", "BLOB", "DATE"])
        return Query("SELECT CAST(CAST(%s AS %s) AS %s)%s" % (x, first, target, tail), pg_sql="SELECT 1/0",
                     params=params)
    # the document itself, compared as parsed values
    return Query("SELECT CAST(%s AS %s)%s" % (x, first, tail),
                 pg_sql="SELECT CAST(%s AS %s)" % (pgx, first.lower()), params=params, post=json_norm)


def text_other_query(rng, src: Source) -> Query:
    """TEXT into types it does not convert to here: text-search values, array
    types (no such column types) and VECTOR, against the model."""
    k = rng.randrange(3)
    if k == 0:
        s = rng.choice(["a cat", "'a' & 'b'", "", "fat:1A rat:2"])
        x, params, tail = src.operand(rng, "text", s)
        return Query("SELECT CAST(%s AS %s)%s" % (x, rng.choice(["TSVECTOR", "TSQUERY"]), tail),
                     pg_sql="SELECT 1/0", params=params)
    if k == 1:
        s = rng.choice(["{1,2}", "{}", "{a,b}", "{1,x}"])
        return Query("SELECT CAST(%s AS %s)" % (q(s), rng.choice(["INTEGER[]", "TEXT[]", "REAL[]"])),
                     pg_sql="SELECT 1/0", any_error=True)
    dim = rng.choice([1, 2, 3])
    elems = [rng.choice(["1", "-2.5", "0.1", "1e3", " 7 ", "nan", "inf", "-inf", "x", "", "0", "-0",
                         "3.4028235e38", "1e39", "1e-50", "0.3333333333"]) for _ in range(rng.choice([dim, dim, dim + 1]))]
    body = ",".join(elems)
    s = rng.choice(["[%s]", "%s", " [ %s ] ", "[%s"]) % body
    want = model_vector(s, dim)
    x, params, tail = src.operand(rng, "text", s)
    return Query("SELECT CAST(CAST(%s AS VECTOR(%d)) AS TEXT)%s" % (x, dim, tail),
                 pg_sql="SELECT %s" % pg_value(want), params=params)


def model_vector(s: str, dim: int):
    t = trim(s)
    if len(t) >= 2 and t[0] == "[" and t[-1] == "]":
        t = t[1:-1]
    out = []
    for piece in t.split(","):
        piece = trim(piece)
        if not piece:
            continue
        if not FLOAT_SYNTAX.fullmatch(piece):
            return ERR
        with np.errstate(over="ignore"):
            out.append(np.float32(float(piece)))
    if len(out) != dim:
        return ERR
    return "[" + ",".join(vec_elem(x) for x in out) + "]"


def vec_elem(x) -> str:
    if np.isnan(x):
        return "NaN"
    if np.isinf(x):
        return "inf" if x > 0 else "-inf"
    r = np.format_float_positional(x, unique=True, trim="-")
    return r


def array_text_query(rng) -> Query:
    """ARRAY literals written as text against the model."""
    def elem(depth):
        k = rng.randrange(7)
        if k == 0 and depth < 2:
            items = [elem(depth + 1) for _ in range(rng.randint(0, 3))]
            return "ARRAY[%s]" % ", ".join(i[0] for i in items), "{%s}" % ",".join(i[1] for i in items)
        if k == 1:
            return "NULL", "NULL"
        if k == 2:
            s = rng.choice(TEXTS)
            return q(s), '"%s"' % s.replace("\\", "\\\\").replace('"', '\\"')
        if k == 3:
            x = rng.choice([v for v in REALS if math.isfinite(v)])
            return lit("real", x), real_text(x)
        if k == 4:
            b = rng.random() < 0.5
            return lit("bool", b), "TRUE" if b else "FALSE"
        n = rng.choice(INTS)
        return lit("int", n), str(n)
    items = [elem(1) for _ in range(rng.randint(0, 4))]
    return Query("SELECT CAST(ARRAY[%s] AS TEXT)" % ", ".join(i[0] for i in items),
                 pg_sql="SELECT %s" % pg_value("{%s}" % ",".join(i[1] for i in items)))


def ts_text(x: dt.datetime) -> str:
    if x.tzinfo is not None:
        x = x.astimezone(dt.timezone.utc).replace(tzinfo=None)
    return x.isoformat(sep=" ")


def array_elem_text(x) -> str:
    """An element of a Python list parameter (an ARRAY) in the ARRAY text."""
    if x is None:
        return "NULL"
    if isinstance(x, str):
        return '"%s"' % x.replace("\\", "\\\\").replace('"', '\\"')
    if isinstance(x, list):
        return "{%s}" % ",".join(array_elem_text(y) for y in x)
    return value_text("bool" if isinstance(x, bool) else "real" if isinstance(x, float) else "int", x)


def python_param_query(rng) -> Query:
    """A Python date, datetime (naive or with an offset), time, list or dict
    bound as a parameter and cast, against the model."""
    k = rng.randrange(5)
    if k == 0:
        v = dt.date(rng.choice([1, 1969, 2000, 2024, 9999]), rng.randint(1, 12), rng.randint(1, 28))
        target = rng.choice(["TEXT", "DATE", "TIMESTAMP", "TIME", "INTEGER", "JSON"])
        want = {"TEXT": v.isoformat(), "DATE": v.isoformat(), "TIMESTAMP": v.isoformat() + " 00:00:00"}.get(target, ERR)
    elif k == 1:
        tz = rng.choice([None, dt.timezone.utc, dt.timezone(dt.timedelta(hours=5, minutes=30)),
                         dt.timezone(dt.timedelta(hours=-8))])
        v = dt.datetime(rng.choice([1970, 2000, 2024]), rng.randint(1, 12), rng.randint(1, 28), rng.randint(0, 23),
                        rng.randint(0, 59), rng.randint(0, 59), rng.choice([0, 1, 500000, 999999]), tzinfo=tz)
        target = rng.choice(["TEXT", "DATE", "TIMESTAMP", "TIME", "INTERVAL"])
        t = ts_text(v)
        want = {"TEXT": t, "TIMESTAMP": t, "DATE": t[:10]}.get(target, ERR)
    elif k == 2:
        v = dt.time(rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59), rng.choice([0, 1, 250000]),
                    tzinfo=rng.choice([None, dt.timezone(dt.timedelta(hours=3))]))
        target = rng.choice(["TEXT", "TIME", "INTERVAL", "TIMESTAMP"])
        t = v.replace(tzinfo=None).isoformat()
        want = {"TEXT": t, "TIME": t}.get(target, ERR)
    elif k == 3:
        v = [rng.choice([1, -2, 2.5, "a", 'q"', "x\\y", "", None, True, [1, "b"], []]) for _ in range(rng.randint(0, 4))]
        target = rng.choice(["TEXT", "TEXT", "INTEGER", "JSON"])
        want = "{%s}" % ",".join(array_elem_text(x) for x in v) if target == "TEXT" else ERR
    else:
        v = {rng.choice(["a", "b", "é", "k k"]): rng.choice([1, "x", None, [1, 2], {"n": True}]) for _ in range(rng.randint(0, 3))}
        target = rng.choice(["TEXT", "JSON", "JSONB", "INTEGER"])
        if target == "INTEGER":
            want = ERR
        else:
            # a dict is bound as the text json.dumps writes for it
            return Query("SELECT CAST(CAST($1 AS %s) AS TEXT)" % target, params=[v], pg_params=[],
                         pg_sql="SELECT %s" % pg_value(json.dumps(v)), post=json_norm if target == "JSONB" else None)
    return Query("SELECT CAST(CAST($1 AS %s) AS TEXT)" % target, params=[v], pg_params=[],
                 pg_sql="SELECT %s" % pg_value(want))


# --- stored conversions ---------------------------------------------------

STORE_COLS = {"int": "i", "real": "r", "text": "s", "bool": "b"}


class Store:
    """Rows written into `w` (ordinary) and `ws` (STRICT) with a value of
    another type than the column's; each write is followed by the read."""

    def __init__(self):
        self.next = 1000

    def query(self, rng):
        strict = rng.random() < 0.5
        table = "ws" if strict else "w"
        target = rng.choice(["int", "real", "text", "bool"])
        t = rng.choice(["int", "real", "text", "bool"])
        v = draw(rng, t)
        if t == "text" and rng.random() < 0.5:
            v = rng.choice(["12", "012", "+5", "-0", "-7", "1.5", "1e3", "inf", "NaN", " 2.5", "0x10",
                            "9223372036854775808", "-9223372036854775808", "true", "1"])
        want = None if v is None else (model_strict if strict else model_coerce)(t, v, target)
        col = STORE_COLS[target]
        self.next += 1
        k = self.next
        how = rng.randrange(6)
        if how == 0:
            ours = "INSERT INTO %s (id, %s) VALUES (%d, %s)" % (table, col, k, lit(t, v))
            params = None
        elif how == 1:
            ours = "INSERT INTO %s (id, %s) VALUES ($1, $2)" % (table, col)
            params = [k, v]
        elif how == 2:
            ours = "INSERT INTO %s (id, %s) SELECT %d, %s" % (table, col, k, lit(t, v))
            params = None
        else:
            ours = None
        # a refusal echoed as a division by zero of the column's type
        pv = "CAST(1/0 AS %s)" % PG_TYPES[target] if want is ERR else pg_value(want)
        pg = "INSERT INTO %s (id, %s) VALUES (%d, %s)" % (table, col, k, pv)
        out = []
        if ours is None:
            # a row written before, then changed: UPDATE with a literal or a
            # parameter, or an upsert's DO UPDATE
            out.append(Query("INSERT INTO %s (id) VALUES (%d)" % (table, k)))
            pg = "UPDATE %s SET %s = %s WHERE id = %d" % (table, col, pv, k)
            params = None
            if how == 3:
                ours = "UPDATE %s SET %s = %s WHERE id = %d" % (table, col, lit(t, v), k)
            elif how == 4:
                ours = "UPDATE %s SET %s = $1 WHERE id = $2" % (table, col)
                params = [v, k]
            else:
                ours = "INSERT INTO %s (id) VALUES (%d) ON CONFLICT (id) DO UPDATE SET %s = %s" % (
                    table, k, col, lit(t, v))
        out.append(Query(ours, pg_sql=pg, params=params, pg_params=[]))
        out.append(Query("SELECT %s FROM %s WHERE id = %d" % (col, table, k)))
        return out


class CastTable:
    """Table `c`: a TEXT column, a STORED column generated as its INTEGER
    cast and one as its REAL cast, an index on the INTEGER cast expression and
    one on the REAL column. PostgreSQL's copy holds the model's values in
    plain columns. Rows are written and changed by the compared queries (a
    text that does not convert fails the write on both sides)."""

    def __init__(self):
        self.next = 0
        self.ids = []

    @staticmethod
    def setup():
        return [Query("CREATE TABLE c (id INTEGER PRIMARY KEY, s TEXT, "
                      "gi INTEGER GENERATED ALWAYS AS (CAST(s AS INTEGER)) STORED, "
                      "gr REAL GENERATED ALWAYS AS (CAST(s AS DOUBLE PRECISION)) STORED)",
                      pg_sql="CREATE TABLE c (id bigint PRIMARY KEY, s text, gi bigint, gr float8)"),
                Query("CREATE INDEX c_cast ON c ((CAST(s AS INTEGER)))",
                      pg_sql="CREATE INDEX c_cast ON c (gi)"),
                Query("CREATE INDEX c_gr ON c (gr)")]

    @staticmethod
    def text(rng):
        # NaN is left out: it sorts and groups apart from PostgreSQL on purpose
        s = rng.choice([x for x in NUM_TEXTS + BOOL_TEXTS if "nan" not in x.lower()])
        return s

    def write(self, rng) -> Query:
        s = self.text(rng)
        gi, gr = text_int(s), text_float(s)
        if rng.random() < 0.3 and self.ids:
            k = rng.choice(self.ids)
            ours = "UPDATE c SET s = %s WHERE id = %d" % (q(s), k)
            pg = "UPDATE c SET s = %s, gi = %s, gr = %s WHERE id = %d" % (
                q(s), typed_err(gi, "bigint"), typed_err(gr, "float8"), k)
            return Query(ours, pg_sql=pg)
        self.next += 1
        k = self.next
        if gi is not ERR:
            self.ids.append(k)
        if rng.random() < 0.5:
            return Query("INSERT INTO c (id, s) VALUES ($1, $2)", params=[k, s],
                         pg_sql="INSERT INTO c VALUES (%d, %s, %s, %s)" % (
                             k, q(s), typed_err(gi, "bigint"), typed_err(gr, "float8")), pg_params=[])
        return Query("INSERT INTO c (id, s) VALUES (%d, %s)" % (k, q(s)),
                     pg_sql="INSERT INTO c VALUES (%d, %s, %s, %s)" % (
                         k, q(s), typed_err(gi, "bigint"), typed_err(gr, "float8")))

    def read(self, rng) -> Query:
        k = rng.randrange(7)
        n = rng.choice([0, 5, -7, 42, 1000, INT_MAX, INT_MIN, 1])
        op = rng.choice(["=", "<", ">=", "<>"])
        if k == 0:
            return Query("SELECT id FROM c WHERE CAST(s AS INTEGER) %s %d ORDER BY id" % (op, n),
                         pg_sql="SELECT id FROM c WHERE gi %s %s ORDER BY id" % (op, pg_value(n)), ordered=True)
        if k == 1:
            x = rng.choice([0.0, 4.7, 1.5, -4.7, 1e300, math.inf, 1000.0, 0.5])
            return Query("SELECT id FROM c WHERE gr %s %s ORDER BY id" % (op, lit("real", x)),
                         pg_sql="SELECT id FROM c WHERE gr %s %s ORDER BY id" % (op, pg_value(x)), ordered=True)
        if k == 2:
            return Query("SELECT id, gi, gr FROM c ORDER BY id", ordered=True)
        if k == 3:
            return Query("SELECT CAST(s AS INTEGER) AS x, count(*) FROM c GROUP BY x",
                         pg_sql="SELECT gi AS x, count(*) FROM c GROUP BY x")
        if k == 4:
            return Query("SELECT DISTINCT CAST(s AS REAL) FROM c", pg_sql="SELECT DISTINCT gr FROM c")
        if k == 5:
            return Query("SELECT id FROM c ORDER BY CAST(s AS REAL), id", pg_sql="SELECT id FROM c ORDER BY gr, id",
                         ordered=True)
        return Query("SELECT count(*) FROM c WHERE gr = CAST(s AS INTEGER)",
                     pg_sql="SELECT count(*) FROM c WHERE gr = gi")


def typed_err(v, pg_type: str) -> str:
    return "CAST(1/0 AS %s)" % pg_type if v is ERR else pg_value(v)


def implicit_query(rng, table) -> Query:
    """A filter comparing a column with a value of another type."""
    k = rng.randrange(8)
    if k == 0:
        x = rng.choice([1.5, 1.0, 2.0, -0.5, 9.2e18, 9.3e18, -9.3e18, 2.5, 0.0, 1e300])
        op = rng.choice(["=", "<>", "<", "<=", ">", ">="])
        return Query("SELECT id FROM %s WHERE i %s %s ORDER BY id" % (table, op, lit("real", x)),
                     pg_sql="SELECT id FROM %s WHERE i %s %s ORDER BY id" % (table, op, pg_value(x)))
    if k == 1:
        n = rng.choice([0, 1, 2, -1, 3, INT_MAX, INT_MIN])
        op = rng.choice(["=", "<>", "<", "<=", ">", ">="])
        return Query("SELECT id FROM %s WHERE r %s %s ORDER BY id" % (table, op, lit("int", n)),
                     pg_sql="SELECT id FROM %s WHERE r %s %s ORDER BY id" % (table, op, pg_value(n)))
    if k == 2:
        vals = rng.sample([lit("real", 1.0), lit("real", 2.5), "2", "3", lit("real", -0.0), "NULL"], 3)
        pgv = [v if v == "NULL" or "." not in v and "REAL" not in v else "%s::float8" % v.strip("()")
               for v in vals]
        neg = rng.choice(["", "NOT "])
        return Query("SELECT id FROM %s WHERE i %sIN (%s) ORDER BY id" % (table, neg, ", ".join(vals)),
                     pg_sql="SELECT id FROM %s WHERE i %sIN (%s) ORDER BY id" % (table, neg, ", ".join(pgv)))
    if k == 3:
        lo, hi = sorted(rng.sample([0.5, 1.5, 2.5, -1.0, 3.0, 1e19], 2))
        return Query("SELECT id FROM %s WHERE i BETWEEN %s AND %s ORDER BY id" % (table, lit("real", lo),
                                                                                  lit("real", hi)),
                     pg_sql="SELECT id FROM %s WHERE i BETWEEN %s AND %s ORDER BY id" % (table, pg_value(lo),
                                                                                        pg_value(hi)))
    if k == 4:
        # DATE against TIMESTAMP values and texts
        v = rng.choice(["TIMESTAMP '2024-01-01 00:00'", "TIMESTAMP '2024-01-01 12:00'",
                        "TIMESTAMP '2023-12-31 23:59:59.999999'", "'2024-01-02'", "'2024-1-1'",
                        "TIMESTAMP 'infinity'", "'infinity'", "TIMESTAMP '0001-01-01 00:00:00 BC'"])
        op = rng.choice(["=", "<>", "<", "<=", ">", ">="])
        return Query("SELECT id FROM %s WHERE d %s %s ORDER BY id" % (table, op, v))
    if k == 5:
        v = rng.choice(["DATE '2024-01-01'", "DATE '2024-01-02'", "'2024-01-01 12:00'", "DATE 'infinity'",
                        "'2024-01-01'", "DATE '-infinity'"])
        op = rng.choice(["=", "<>", "<", "<=", ">", ">="])
        return Query("SELECT id FROM %s WHERE ts %s %s ORDER BY id" % (table, op, v))
    if k == 6:
        col, vals = rng.choice([("tm", ["'24:00:00'", "'10:00'", "'00:00:00'", "'23:59:59.999999'"]),
                                ("iv", ["'1 day'", "'30 days'", "'1 mon'", "'-1 day'", "'24:00:00'"])])
        op = rng.choice(["=", "<>", "<", "<=", ">", ">="])
        return Query("SELECT id FROM %s WHERE %s %s %s ORDER BY id" % (table, col, op, rng.choice(vals)))
    col, vals = rng.choice([("d", ["TIMESTAMP '2024-01-01 00:00'", "'2024-01-02'", "DATE '2024-01-03'"]),
                            ("ts", ["DATE '2024-01-01'", "'2024-01-01 12:00'", "TIMESTAMP '2024-01-03'"])])
    chosen = rng.sample(vals, rng.randint(1, 3))
    neg = rng.choice(["", "NOT "])
    return Query("SELECT id FROM %s WHERE %s %sIN (%s) ORDER BY id" % (table, col, neg, ", ".join(chosen)))


MIXED_PAIRS = [  # (left, right) pairs of different types that compare by conversion in both engines
    ("DATE '2024-01-01'", "'2024-01-01'"), ("DATE '2024-01-01'", "TIMESTAMP '2024-01-01 00:00'"),
    ("DATE '2024-01-02'", "TIMESTAMP '2024-01-01 23:59:59.999999'"), ("TIMESTAMP '2024-01-01 12:00'", "'2024-01-01 12:00'"),
    ("TIME '10:00'", "'10:00:00'"), ("TIME '24:00:00'", "'24:00:00'"), ("INTERVAL '1 day'", "'24 hours'"),
    ("INTERVAL '1 mon'", "INTERVAL '30 days'"), ("1", "1.0"), ("(-0.0)", "0"), ("9007199254740993", "9007199254740992.0"),
    ("DATE 'infinity'", "TIMESTAMP 'infinity'"), ("DATE '0001-01-01 BC'", "TIMESTAMP '0001-01-01 00:00:00 BC'"),
    ("TIMESTAMP '2024-01-01 00:00'", "'2024-01-01'"), ("DATE '2024-01-01'", "'2024-1-1'"),
]


def mixed_query(rng) -> Query:
    """Simple CASE, IS [NOT] DISTINCT FROM, NULLIF, = ANY, BETWEEN, GREATEST and
    LEAST over two values of different types."""
    a, b = rng.choice(MIXED_PAIRS)
    if rng.random() < 0.5:
        a, b = b, a
    if a.startswith("'"):
        a, b = b, a  # an untyped text first would be a TEXT here
    pa, pb = a, b
    if re.fullmatch(r"\(?-?[0-9.]+\)?", a):
        pa = "%s::%s" % (a, "float8" if "." in a else "bigint")
    if re.fullmatch(r"\(?-?[0-9.]+\)?", b):
        pb = "%s::%s" % (b, "float8" if "." in b else "bigint")
    k = rng.randrange(6)
    if k == 0:
        f = "SELECT CASE %s WHEN %s THEN 'y' ELSE 'n' END"
    elif k == 1:
        f = "SELECT %%s IS %sDISTINCT FROM %%s" % rng.choice(["", "NOT "])
    elif k == 2:
        f = "SELECT NULLIF(%s, %s) IS NULL"
    elif k == 3:
        f = "SELECT %s = ANY(ARRAY[%s])"
    elif k == 4:
        f = "SELECT %%s %s %%s" % rng.choice(["=", "<>", "<", "<=", ">", ">="])
    else:
        f = "SELECT %s IN (%s)"
    if k == 3 and b.startswith("'"):
        # PostgreSQL reads ARRAY['...'] as text[]; an array literal takes the
        # left operand's type there, as each text is converted here
        return Query(f % (a, b), pg_sql="SELECT %s = ANY('{\"%s\"}')" % (pa, b.strip("'")))
    return Query(f % (a, b), pg_sql=f % (pa, pb))


def num_post(x):
    """A result whose numbers may be INTEGER or REAL by branch."""
    if isinstance(x, int) and not isinstance(x, bool):
        return ("float", float(x))
    return x


def unify_query(rng) -> Query:
    """CASE, COALESCE and UNION over INTEGER and REAL branches."""
    a, b = rng.choice(INTS[:12]), rng.choice([x for x in REALS if math.isfinite(x) and abs(x) < 1e15])
    k = rng.randrange(4)
    if k == 0:
        c = rng.choice(["TRUE", "FALSE", "NULL"])
        return Query("SELECT CASE WHEN %s THEN %s ELSE %s END" % (c, lit("int", a), lit("real", b)),
                     pg_sql="SELECT CASE WHEN %s THEN %s ELSE %s END" % (c, pg_value(a), pg_value(b)), post=num_post)
    if k == 1:
        first = rng.choice(["NULL", lit("int", a)])
        return Query("SELECT COALESCE(%s, %s, %s)" % (first, lit("real", b), lit("int", a)),
                     pg_sql="SELECT COALESCE(%s, %s, %s)" % ("NULL" if first == "NULL" else pg_value(a),
                                                             pg_value(b), pg_value(a)), post=num_post)
    if k == 2:
        op = rng.choice(["UNION", "UNION ALL", "INTERSECT", "EXCEPT"])
        c = rng.choice([a, int(b) if b == int(b) else a])
        return Query("SELECT %s AS x %s SELECT %s" % (lit("int", a), op, lit("real", float(c))),
                     pg_sql="SELECT %s AS x %s SELECT %s" % (pg_value(a), op, pg_value(float(c))), post=num_post)
    # (NULL sorts first here, last in PostgreSQL: the ordered form leaves it out)
    return Query("SELECT x FROM (SELECT i AS x FROM t UNION SELECT r FROM t) u WHERE x IS NOT NULL ORDER BY x",
                 pg_sql="SELECT x FROM (SELECT i::float8 AS x FROM t UNION SELECT r FROM t) u "
                        "WHERE x IS NOT NULL ORDER BY x",
                 post=num_post, ordered=True)


TABLE_ROWS = [
    (1, 1, 1.0, "2024-01-01", "2024-01-01 00:00:00", "10:00:00", "1 day"),
    (2, 2, 1.5, "2024-01-02", "2024-01-01 12:00:00", "24:00:00", "1 mon"),
    (3, INT_MIN, -0.0, "0001-01-01 BC", "infinity", "00:00:00", "30 days"),
    (4, INT_MAX, 1e300, "infinity", "-infinity", "23:59:59.999999", "-1 day"),
    (5, None, None, None, None, None, None),
    (6, 0, -2.5, "2023-12-31", "2024-01-02 00:00:00", "00:00:00.000001", "24:00:00"),
    (7, 9007199254740993, 9.3e18, "2024-01-03", "2024-01-01 00:00:00", "12:00:00", "-1 mon 30 days"),
]


def setup() -> list:
    out = []
    cols = "id INTEGER PRIMARY KEY, i INTEGER, r REAL, d DATE, ts TIMESTAMP, tm TIME, iv INTERVAL"
    pg_cols = "id bigint PRIMARY KEY, i bigint, r float8, d date, ts timestamp, tm time, iv interval"
    for name in ("t", "ti"):
        out.append(Query("CREATE TABLE %s (%s)" % (name, cols), pg_sql="CREATE TABLE %s (%s)" % (name, pg_cols)))
        for row in TABLE_ROWS:
            vals = [str(row[0]), "NULL" if row[1] is None else lit("int", row[1]),
                    "NULL" if row[2] is None else lit("real", row[2])] + \
                   ["NULL" if x is None else q(x) for x in row[3:]]
            pgvals = vals[:2] + ["NULL" if row[2] is None else pg_value(row[2])] + vals[3:]
            out.append(Query("INSERT INTO %s VALUES (%s)" % (name, ", ".join(vals)),
                             pg_sql="INSERT INTO %s VALUES (%s)" % (name, ", ".join(pgvals))))
    for c in ("i", "r", "d", "ts", "tm", "iv"):
        out.append("CREATE INDEX ti_%s ON ti (%s)" % (c, c))
    out.append(Query("CREATE TABLE src (id INTEGER PRIMARY KEY, i INTEGER, r REAL, s TEXT, b BOOLEAN, bl BLOB)",
                     pg_sql="CREATE TABLE src (id bigint PRIMARY KEY, i bigint, r float8, s text, b boolean, bl bytea)"))
    for name, strict in (("w", ""), ("ws", " STRICT")):
        out.append(Query("CREATE TABLE %s (id INTEGER PRIMARY KEY, i INTEGER, r REAL, s TEXT, b BOOLEAN)%s"
                         % (name, strict),
                         pg_sql="CREATE TABLE %s (id bigint PRIMARY KEY, i bigint, r float8, s text, b boolean)"
                         % name))
    return out


def workload(rng) -> Workload:
    w = Workload(setup=setup())
    src = Source()
    store = Store()
    ctab = CastTable()
    w.setup.extend(CastTable.setup())
    queries = []
    gens = [(numeric_cast_query, 10), (int_temporal_query, 3), (text_temporal_query, 4), (temporal_pair_query, 3),
            (json_query, 4), (text_other_query, 2), (python_param_query, 2)]
    total = sum(n for _, n in gens)
    for _ in range(160):
        r = rng.randrange(total + 12)
        if r >= total:
            k = r - total
            if k >= 8:
                queries.append(ctab.write(rng) if k < 10 else ctab.read(rng))
            elif k < 3:
                queries.extend(store.query(rng))
            elif k < 6:
                queries.append(implicit_query(rng, rng.choice(["t", "ti"])))
            elif k < 7:
                queries.append(unify_query(rng) if rng.random() < 0.5 else mixed_query(rng))
            else:
                queries.append(array_text_query(rng))
            continue
        for g, n in gens:
            if r < n:
                qy = g(rng) if g in (temporal_pair_query, python_param_query) else g(rng, src)
                if qy is not None:
                    queries.append(qy)
                break
            r -= n
    for qy in queries:
        if qy.params and "$1" not in (qy.pg_sql or qy.sql):
            qy.pg_params = []  # PostgreSQL's text holds the expected value
    w.setup.extend(src.setup())
    w.queries = queries
    return w
