"""Scalar expressions: integer and floating-point arithmetic, comparisons,
three-valued logic, CASE/COALESCE/NULLIF, IN and BETWEEN, LIKE, string
functions, casts, BYTEA from text, and arrays with ANY/ALL.

Every expression is built once as a small typed tree and written out twice,
once in our dialect and once in PostgreSQL's. The two spellings differ only
where the engines differ on purpose; each such place says why in a comment.
Expressions are evaluated both on literals (the constant paths) and over the
rows of a small table (the scan paths), in the SELECT list and in WHERE.

The PostgreSQL side writes every operand with an explicit type, because
this engine has one 64-bit INTEGER and one 64-bit REAL: an integer is
`bigint` and a real is `double precision` there.
"""
from __future__ import annotations

import math
import random
import re

from peer import Query, Workload

INT_MIN = -(1 << 63)
INT_MAX = (1 << 63) - 1

INTS = [0, 1, -1, 2, -2, 3, 7, -7, 10, 100, 127, -128, 255, 32767, -32768, 65536, 2147483647,
        -2147483648, 2147483648, 4294967296, 3037000499, 3037000500, -3037000500,
        INT_MAX, INT_MIN, INT_MAX - 1, INT_MIN + 1, 1 << 62, -(1 << 62), 1000000007]
SMALL_INTS = [0, 1, -1, 2, 3, 5, 7, -3, 10, -10, 42]
# Floats without NaN: comparisons treat NaN apart from PostgreSQL on purpose
# (here NaN equals nothing and is unordered; PostgreSQL sorts it above all).
# MODERATE ones keep arithmetic finite and away from underflow: PostgreSQL
# fails on a double-precision overflow or underflow, where this engine gives
# the IEEE result (infinity, zero) on purpose.
MODERATE_FLOATS = [0.0, -0.0, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 0.1, 0.25, 3.75, -7.125, 100.0, 1e15,
                   -1e15, 123.456, 1e-3, 0.4, 0.6, -0.6, 2.4999, 9.99]
TAME_FLOATS = MODERATE_FLOATS + [2.0 ** 52 + 0.5, 1e300, -1e300, 1e-300, math.inf, -math.inf]
WILD_FLOATS = TAME_FLOATS + [math.nan]
# Values whose decimal rounding is exact in binary too (ROUND's digits).
DYADIC = [0.125, -0.125, 1.125, 2.5, -2.5, 0.375, 12.5, -12.5, 1250.0, 1234.5, 0.0625, 7.0, -3.75]
TEXTS = ["", " ", "a", "abc", "ABC", "aBc", "Straße", "STRASSE", "é", "É", "日本語", "  pad  ",
         "a%b", "a_b", "100%", "x\\y", "it's", "hello world", "aXbXc", "mississippi", "xxhixx",
         "\t tab", "😀 emoji", "ab  ", "ab\t", "Ünïcödé", "%", "_", "-"]
GOOD_INT_TEXTS = ["42", " 42 ", "-7", "+5", "0", "-0", "007", "9223372036854775807", "-9223372036854775808"]
INT_TEXTS = GOOD_INT_TEXTS + ["abc", "", " ", "1 2", "0x10", "4a"]
GOOD_FLOAT_TEXTS = ["1.5", " -2.5 ", ".5", "5.", "1e3", "1E-3", "-0", "+3.25", "42",
                    "NaN", "nan", "inf", "-Infinity", "INFINITY", " infinity ", "-inf"]
# No hexadecimal floats ('0x1p3'): PostgreSQL reads them, this engine refuses them.
FLOAT_TEXTS = GOOD_FLOAT_TEXTS + ["abc", "", "1.5x", "1e", "--1"]
GOOD_BOOL_TEXTS = ["1", "0", "on", "off", "yes", "no", "true", "false", " Yes ", "TRUE", "OFF", "\tno\n"]
# No prefixes such as 't', 'ye' or 'of': PostgreSQL reads them, this engine refuses them.
BOOL_TEXTS = GOOD_BOOL_TEXTS + ["maybe", "", "2", "truee", "yess"]
LIKE_ATOMS = ["a", "b", "c", "A", "x", "é", "É", "日", "%", "_", "ab", "ss", "ß", " "]

TYPES = ("int", "float", "text", "bool")


class E:
    """One expression: our text, PostgreSQL's text, its type, and whether it
    can be NaN / out of the range the cast rules agree on."""
    __slots__ = ("o", "p", "t", "wild")

    def __init__(self, o, p, t, wild=False):
        self.o, self.p, self.t, self.wild = o, p, t, wild


def q(s: str) -> str:
    return "'" + s.replace("'", "''") + "'"


def int_lit(n: int) -> E:
    if n == INT_MIN:
        return E("(-9223372036854775808)", "(-9223372036854775808)::bigint", "int")
    if n < 0:
        return E("(%d)" % n, "(%d)::bigint" % n, "int")
    return E(str(n), "%d::bigint" % n, "int")


def float_lit(x: float) -> E:
    if math.isnan(x) or math.isinf(x):
        s = "NaN" if math.isnan(x) else ("Infinity" if x > 0 else "-Infinity")
        return E("CAST('%s' AS DOUBLE PRECISION)" % s, "'%s'::double precision" % s, "float", True)
    r = repr(x)
    if x < 0 or r.startswith("-"):
        return E("(%s)" % r, "('%s'::double precision)" % r, "float", abs(x) > 1e18)
    return E(r, "'%s'::double precision" % r, "float", abs(x) > 1e18)


def text_lit(s: str) -> E:
    return E(q(s), q(s) + "::text", "text")


def null_of(t: str, rng) -> E:
    pgt = {"int": "bigint", "float": "double precision", "text": "text", "bool": "boolean"}[t]
    ours = "NULL" if rng.random() < 0.5 else "CAST(NULL AS %s)" % pgt.upper()
    return E(ours, "NULL::%s" % pgt, t)


def lit(t: str, rng, tame=1, small=False) -> E:
    if rng.random() < 0.12:
        return null_of(t, rng)
    if t == "int":
        return int_lit(rng.choice(INTS if rng.random() < 0.6 and not small else SMALL_INTS))
    if t == "float":
        return float_lit(rng.choice((WILD_FLOATS, TAME_FLOATS, MODERATE_FLOATS)[tame]))
    if t == "text":
        return text_lit(rng.choice(TEXTS))
    return E("TRUE", "TRUE", "bool") if rng.random() < 0.5 else E("FALSE", "FALSE", "bool")


class Gen:
    """Builds random expressions; `cols` is False for literal-only queries.

    The expressions never fail: PostgreSQL folds constants when it plans
    (also inside CASE branches that never run, and a strict operator with a
    NULL constant operand without looking at the other one) and stops AND
    and OR early, where this engine evaluates CASE lazily and both operands
    of every operator. An expression that may fail would then fail in one
    engine only. So below an arithmetic operator every operand is small
    (`self.small`), divisors are non-zero constants, and casts from text
    read valid texts; the failing cases are the separate `risky` queries,
    whose operands hold no constant NULL."""

    def __init__(self, rng: random.Random, cols: bool):
        self.rng = rng
        self.cols = cols
        self.small = 0
        self.params = None
        self.qual = None  # table names to qualify columns with (a join)

    def ocast(self, x: str, t: str) -> str:
        """A cast in our dialect, in one of its spellings: every integer type
        name is the one 64-bit INTEGER here, every floating-point one the one
        64-bit REAL (PostgreSQL is given bigint and double precision)."""
        rng = self.rng
        name = rng.choice({"int": ["INTEGER", "INT", "BIGINT", "INT8", "INT4", "SMALLINT", "INT2", "TINYINT"],
                           "float": ["DOUBLE PRECISION", "REAL", "FLOAT", "FLOAT4", "FLOAT64", "DOUBLE"],
                           "text": ["TEXT", "VARCHAR", "STRING"],
                           "bool": ["BOOLEAN", "BOOL"],
                           "bytea": ["BYTEA", "BLOB"]}[t])
        k = rng.randrange(3)
        if k == 2 and re.fullmatch(r"'(?:[^']|'')*'", x):
            return "%s %s" % (name, x)
        return "CAST(%s AS %s)" % (x, name) if k == 0 else "(%s)::%s" % (x, name)

    def col(self, name, t):
        if self.qual:
            name = self.rng.choice(self.qual) + "." + name
        return E(name, name, t)

    def under_arith(self, t, d, tame=2):
        self.small += 1
        try:
            return self.gen(t, d, tame)
        finally:
            self.small -= 1

    def divisor(self, t):
        if t == "int":
            return int_lit(self.rng.choice([v for v in SMALL_INTS if v != 0]))
        return float_lit(self.rng.choice([v for v in MODERATE_FLOATS if v != 0]))

    def leaf(self, t, tame=1):
        """tame (REAL only): 0 any value, 1 no NaN, 2 finite and moderate."""
        rng = self.rng
        if self.cols and rng.random() < 0.55:
            if t == "int":
                return self.col(rng.choice(["j", "id"] if self.small else ["i", "j", "id"]), t)
            if t == "float":
                # f may hold NaN, g infinities and huge values, m only moderate ones.
                return self.col(rng.choice((["f", "g", "m"], ["g", "m"], ["m"])[tame]), t)
            if t == "text":
                return self.col(rng.choice(["s", "u"]), t)
            return self.col("b", t)
        if self.params is not None and rng.random() < 0.3:
            return self.param(t, 2 if self.small else tame)
        return lit(t, rng, 2 if self.small else tame, bool(self.small))

    def param(self, t, tame):
        """A bound parameter $n; PostgreSQL is told its type (this engine
        takes the type of the value)."""
        spec = (t, tame, bool(self.small))
        self.params.append((spec, draw_param(self.rng, *spec)))
        n = len(self.params)
        pgt = {"int": "bigint", "float": "double precision", "text": "text", "bool": "boolean"}[t]
        return E("$%d" % n, "$%d::%s" % (n, pgt), t)

    def gen(self, t, depth, tame=1) -> E:
        if depth <= 0 or self.rng.random() < 0.25:
            return self.leaf(t, tame)
        return getattr(self, "gen_" + t)(depth - 1, tame)

    # -- integers ---------------------------------------------------------
    def gen_int(self, d, tame):
        rng = self.rng
        k = rng.randrange(17)
        if k == 15 and self.cols and not self.qual:
            # A scalar subquery over the same table (below an arithmetic
            # operator none over i, whose extremes overflow there).
            agg = rng.choice(["MAX(i)", "MIN(j)", "COUNT(*)", "COUNT(s)", "MAX(id)"][1 if self.small else 0:])
            w = self.gen("bool", min(d, 1))
            return E("(SELECT %s FROM t WHERE %s)" % (agg, w.o), "(SELECT %s FROM t WHERE %s)" % (agg, w.p), "int")
        if k == 16:
            # The byte count of a text converted to BYTEA (no backslash in it:
            # PostgreSQL reads escapes in BYTEA input, this engine takes the
            # text's bytes as they are).
            a = self.gen("text", d)
            if "\\" in a.o or "$" in a.o or re.search(r"\bs\b", a.o):
                a = text_lit(rng.choice(TEXTS[:12]))
            return E("LENGTH(%s)" % self.ocast(a.o, "bytea"), "length(CAST(%s AS bytea))::bigint" % a.p, "int")
        if k <= 3:
            a = self.under_arith("int", d)
            op = rng.choice(["+", "-", "*", "/", "%", "+", "-", "*"])
            b = self.divisor("int") if op in "/%" else self.under_arith("int", d)
            return E("(%s %s %s)" % (a.o, op, b.o), "(%s %s %s)" % (a.p, op, b.p), "int")
        if k == 4:
            a = self.under_arith("int", d)
            return E("(-(%s))" % a.o, "(-(%s))" % a.p, "int")
        if k == 5:
            a = self.under_arith("int", d)
            return E("ABS(%s)" % a.o, "abs(%s)" % a.p, "int")
        if k == 6:
            # CEIL and FLOOR give an INTEGER here (saturating); PostgreSQL a
            # double: compare on finite values of moderate size.
            a = self.moderate_float(d)
            f = rng.choice(["CEIL", "CEILING", "FLOOR"])
            return E("%s(%s)" % (f, a.o), "%s(%s)::bigint" % (f.lower(), a.p), "int")
        if k == 7:
            a = self.moderate_float(d) if rng.random() < 0.5 else self.gen("int", d)
            return E("SIGN(%s)" % a.o, "sign(%s)::bigint" % a.p, "int")
        if k == 8:
            a = self.gen("text", d)
            return E("LENGTH(%s)" % a.o, "length(%s)::bigint" % a.p, "int")
        if k == 9:
            a, b = self.gen("text", d), self.gen("text", d)
            return E("POSITION(%s IN %s)" % (a.o, b.o), "position(%s in %s)::bigint" % (a.p, b.p), "int")
        if k == 10:
            c = rng.randrange(3)
            if c == 0:
                # Text to integer: only integer syntax here (this engine also
                # reads '4.7' as 4, PostgreSQL refuses it).
                s = text_lit(rng.choice(GOOD_INT_TEXTS[:7] if self.small else GOOD_INT_TEXTS)) \
                    if rng.random() < 0.8 or not self.cols or self.small else self.col("u", "text")
                return E(self.ocast(s.o, "int"), "CAST(%s AS bigint)" % s.p, "int")
            if c == 1:
                # REAL to INTEGER truncates here; PostgreSQL rounds half to even.
                a = self.moderate_float(d)
                return E(self.ocast(a.o, "int"), "trunc(%s)::bigint" % a.p, "int")
            a = self.gen("bool", d)
            return E(self.ocast(a.o, "int"), "(%s)::int::bigint" % a.p, "int")
        return self.gen_common("int", d, tame)

    # -- reals ----------------------------------------------------------------
    def moderate_float(self, d):
        """A REAL expression that is finite and within +-1e15 (or NULL)."""
        rng = self.rng
        if self.cols and rng.random() < 0.3:
            return self.col("m", "float")
        if rng.random() < 0.7 or d <= 0:
            x = rng.choice(MODERATE_FLOATS)
            return float_lit(x) if rng.random() > 0.08 else null_of("float", rng)
        a = self.moderate_float(d - 1)
        b = self.moderate_float(d - 1)
        op = rng.choice(["+", "-", "*"])
        if op == "*":
            b = float_lit(rng.choice([0.5, 2.0, -1.5, 3.0]))
        return E("(%s %s %s)" % (a.o, op, b.o), "(%s %s %s)" % (a.p, op, b.p), "float")

    def gen_float(self, d, tame):
        rng = self.rng
        k = rng.randrange(15)
        if k == 13:
            # REAL % REAL is the C remainder here; PostgreSQL has it for
            # NUMERIC only, which agrees on values exact in binary and decimal.
            a = float_lit(rng.choice(DYADIC)) if rng.random() < 0.7 else int_lit(rng.choice(SMALL_INTS))
            b = float_lit(rng.choice([0.5, 2.5, -1.5, 0.25, 3.75, -7.0]))
            if rng.random() < 0.3:
                a, b = int_lit(rng.choice(SMALL_INTS)), b
            return E("(%s %% %s)" % (a.o, b.o), "mod((%s)::numeric, (%s)::numeric)::double precision" % (a.p, b.p), "float")
        if k == 14:
            # The text form of a REAL reads back as the same REAL (the forms
            # differ: PostgreSQL writes exponents, this engine never does).
            a = self.gen("float", d, tame)
            return E(self.ocast(self.ocast(a.o, "text"), "float"), "(%s)" % a.p, "float")
        if k <= 3:
            a = self.under_arith("float", d)
            b = self.under_arith("float" if rng.random() < 0.6 else "int", d)
            if rng.random() < 0.5:
                a, b = b, a
            op = rng.choice(["+", "-", "*", "/"])
            if op == "/":
                b = self.divisor("float" if a.t == "int" else rng.choice(["int", "float"]))
            return E("(%s %s %s)" % (a.o, op, b.o), "(%s %s %s)" % (a.p, op, b.p), "float")
        if k == 4:
            a = self.gen("float", d, tame)
            return E("(-(%s))" % a.o, "(-(%s))" % a.p, "float")
        if k == 5:
            a = self.gen("float", d, tame)
            return E("ABS(%s)" % a.o, "abs(%s)" % a.p, "float")
        if k == 6:
            # SQRT of a negative number is NULL here; PostgreSQL fails.
            a = self.gen("float", d, tame)
            return E("SQRT(%s)" % a.o, "(CASE WHEN (%s) < 0 THEN NULL ELSE sqrt(%s) END)" % (a.p, a.p), "float")
        if k == 7:
            # ROUND rounds half away from zero here, as PostgreSQL does for
            # NUMERIC (its double-precision round goes to even).
            if rng.random() < 0.5:
                a = self.moderate_float(d)
                return E("ROUND(%s)" % a.o, "round((%s)::numeric)::double precision" % a.p, "float")
            x = float_lit(rng.choice(DYADIC))
            n = rng.choice([-3, -2, -1, 0, 1, 2, 3])
            return E("ROUND(%s, %d)" % (x.o, n), "round((%s)::numeric, %d)::double precision" % (x.p, n), "float")
        if k == 8:
            a = self.gen("int", d)
            return E(self.ocast(a.o, "float"), "CAST(%s AS double precision)" % a.p, "float")
        if k == 9:
            s = rng.choice(GOOD_FLOAT_TEXTS if tame == 0 else GOOD_FLOAT_TEXTS[:-7])
            return E(self.ocast(q(s), "float"), "CAST(%s AS double precision)" % q(s), "float")
        return self.gen_common("float", d, tame)

    # -- texts ------------------------------------------------------------------
    def gen_text(self, d, tame):
        rng = self.rng
        k = rng.randrange(17)
        if k == 16:
            # REAL to TEXT where both engines write the same digits: not an
            # integral value (here 2.0 is written '2.0'), no exponent.
            x = rng.choice([0.5, -0.5, 1.5, 0.1, 0.25, 3.75, -7.125, 123.456, 0.001, 2.4999, 9.99, 1e14 + 0.5])
            e = float_lit(x)
            return E(self.ocast(e.o, "text"), "CAST(%s AS text)" % e.p, "text")
        if k <= 1:
            a = self.gen("text", d)
            b = self.gen(rng.choice(["text", "text", "int"]), d)
            if rng.random() < 0.3:
                a, b = b, a
            return E("(%s || %s)" % (a.o, b.o), "(%s || %s)" % (a.p, b.p), "text")
        if k == 2:
            args = [self.gen(rng.choice(["text", "text", "int"]), d) for _ in range(rng.randrange(1, 4))]
            return E("CONCAT(%s)" % ", ".join(a.o for a in args), "concat(%s)" % ", ".join(a.p for a in args), "text")
        if k == 3:
            a = self.gen("text", d)
            f = rng.choice(["UPPER", "LOWER"])
            return E("%s(%s)" % (f, a.o), "%s(%s)" % (f.lower(), a.p), "text")
        if k == 4:
            a = self.gen("text", d)
            c = text_lit(rng.choice(["x", "a", " ", "ab", "é", "日本", "", " x"]))
            form = rng.randrange(7)
            if form == 0:
                return E("TRIM(%s)" % a.o, "trim(%s)" % a.p, "text")
            if form == 1:
                side = rng.choice(["BOTH", "LEADING", "TRAILING"])
                return E("TRIM(%s %s FROM %s)" % (side, c.o, a.o), "trim(%s %s from %s)" % (side, c.p, a.p), "text")
            if form == 2:
                return E("TRIM(%s, %s)" % (a.o, c.o), "btrim(%s, %s)" % (a.p, c.p), "text")
            f = rng.choice(["LTRIM", "RTRIM"])
            if form <= 4:
                return E("%s(%s)" % (f, a.o), "%s(%s)" % (f.lower(), a.p), "text")
            return E("%s(%s, %s)" % (f, a.o, c.o), "%s(%s, %s)" % (f.lower(), a.p, c.p), "text")
        if k in (5, 6):
            # Start and length at 0 or above: a negative start counts from the
            # end here and a negative length takes the characters before it,
            # where PostgreSQL counts positions before the string or fails.
            a = self.gen("text", d)
            st = rng.randrange(0, 9)
            if rng.random() < 0.3:
                if rng.random() < 0.5:
                    return E("SUBSTR(%s, %d)" % (a.o, st), "substr(%s, %d)" % (a.p, st), "text")
                return E("SUBSTRING(%s FROM %d)" % (a.o, st), "substring(%s from %d)" % (a.p, st), "text")
            ln = rng.randrange(0, 7)
            if rng.random() < 0.5:
                return E("SUBSTR(%s, %d, %d)" % (a.o, st, ln), "substr(%s, %d, %d)" % (a.p, st, ln), "text")
            return E("SUBSTRING(%s FROM %d FOR %d)" % (a.o, st, ln), "substring(%s from %d for %d)" % (a.p, st, ln), "text")
        if k == 7:
            # An empty search text inserts the replacement around every
            # character here; PostgreSQL leaves the text as it is.
            a = self.gen("text", d)
            f = text_lit(rng.choice(["a", "s", "ss", "é", "%", " ", "ab", "日本"]))
            t = self.gen("text", d) if rng.random() < 0.5 else text_lit(rng.choice(["", "-", "ZZ", "ü"]))
            return E("REPLACE(%s, %s, %s)" % (a.o, f.o, t.o), "replace(%s, %s, %s)" % (a.p, f.p, t.p), "text")
        if k == 8:
            a = self.gen("int", d)
            return E(self.ocast(a.o, "text"), "CAST(%s AS text)" % a.p, "text")
        return self.gen_common("text", d, tame)

    # -- booleans ---------------------------------------------------------------
    def cmp_operands(self, d):
        rng = self.rng
        t = rng.choice(["int", "int", "float", "num", "text", "text", "bool"])
        if t == "num":
            a, b = self.gen("int", d), self.gen("float", d)
            return (a, b) if rng.random() < 0.5 else (b, a)
        return self.gen(t, d), self.gen(t, d)

    def same_type_list(self, d, n):
        rng = self.rng
        t = rng.choice(["int", "int", "float", "text", "text", "bool"])
        return t, [self.gen(t, d) for _ in range(n)]

    def gen_bool(self, d, tame):
        rng = self.rng
        k = rng.randrange(16)
        if k <= 2:
            a, b = self.cmp_operands(d)
            op = rng.choice(["=", "<>", "!=", "<", ">", "<=", ">="])
            return E("(%s %s %s)" % (a.o, op, b.o), "(%s %s %s)" % (a.p, op, b.p), "bool")
        if k == 3:
            a, b = self.gen("bool", d), self.gen("bool", d)
            op = rng.choice(["AND", "OR"])
            return E("(%s %s %s)" % (a.o, op, b.o), "(%s %s %s)" % (a.p, op, b.p), "bool")
        if k == 4:
            a = self.gen("bool", d)
            return E("(NOT %s)" % a.o, "(NOT %s)" % a.p, "bool")
        if k == 5:
            a = self.gen(rng.choice(TYPES), d)
            n = rng.choice(["IS NULL", "IS NOT NULL"])
            return E("(%s %s)" % (a.o, n), "(%s %s)" % (a.p, n), "bool")
        if k == 6:
            a, b = self.cmp_operands(d)
            n = rng.choice(["IS DISTINCT FROM", "IS NOT DISTINCT FROM"])
            return E("(%s %s %s)" % (a.o, n, b.o), "(%s %s %s)" % (a.p, n, b.p), "bool")
        if k == 7:
            # At least two items: x IN ((SELECT ...)) reads the parentheses as
            # a parenthesised query here, which this engine does not run.
            t, xs = self.same_type_list(d, rng.randrange(3, 6))
            n = rng.choice(["IN", "NOT IN"])
            return E("(%s %s (%s))" % (xs[0].o, n, ", ".join(x.o for x in xs[1:])),
                     "(%s %s (%s))" % (xs[0].p, n, ", ".join(x.p for x in xs[1:])), "bool")
        if k == 8:
            t, xs = self.same_type_list(d, 3)
            n = rng.choice(["BETWEEN", "NOT BETWEEN"])
            return E("(%s %s %s AND %s)" % (xs[0].o, n, xs[1].o, xs[2].o),
                     "(%s %s %s AND %s)" % (xs[0].p, n, xs[1].p, xs[2].p), "bool")
        if k == 9:
            return self.like(d)
        if k == 10:
            t, xs = self.same_type_list(d, rng.randrange(2, 6))
            op = rng.choice(["=", "<>", "<", ">=", "="])
            qn = rng.choice(["ANY", "SOME", "ALL"])
            if t == "bool" or t == "float":
                # An empty-typed array literal needs no special case: at least one element.
                pass
            return E("(%s %s %s(ARRAY[%s]))" % (xs[0].o, op, qn, ", ".join(x.o for x in xs[1:])),
                     "(%s %s %s(ARRAY[%s]))" % (xs[0].p, op, qn, ", ".join(x.p for x in xs[1:])), "bool")
        if k == 11:
            c = rng.randrange(2)
            if c == 0:
                # Only the full words: PostgreSQL also takes prefixes such as
                # 't' or 'ye', which this engine refuses on purpose.
                s = rng.choice(GOOD_BOOL_TEXTS)
                return E(self.ocast(q(s), "bool"), "CAST(%s AS boolean)" % q(s), "bool")
            a = self.gen("int", d)
            return E(self.ocast(a.o, "bool"), "((%s) <> 0)" % a.p, "bool")
        if k == 12:
            return self.array_cmp(d)
        if k == 13 and self.cols and not self.qual:
            c, t = rng.choice([("i", "int"), ("j", "int"), ("g", "float"), ("m", "float"), ("s", "text"), ("u", "text"), ("id", "int")])
            if t == "float":
                t = rng.choice(["int", "float"])
            a = self.gen(t, d)
            w = self.gen("bool", min(d, 1))
            n = rng.choice(["IN", "NOT IN", "= ANY", "<> ALL"] if t == "int" else ["IN", "NOT IN"])
            return E("(%s %s (SELECT %s FROM t WHERE %s))" % (a.o, n, c, w.o),
                     "(%s %s (SELECT %s FROM t WHERE %s))" % (a.p, n, c, w.p), "bool")
        if k == 14:
            # BYTEA made from texts without backslashes (see LENGTH above).
            a, b = (text_lit(rng.choice(TEXTS[:14])) for _ in range(2))
            op = rng.choice(["=", "<>", "<", ">=", "IS DISTINCT FROM"])
            return E("(%s %s %s)" % (self.ocast(a.o, "bytea"), op, self.ocast(b.o, "bytea")),
                     "(CAST(%s AS bytea) %s CAST(%s AS bytea))" % (a.p, op, b.p), "bool")
        return self.gen_common("bool", d, tame)

    def like(self, d):
        rng = self.rng
        a = self.gen("text", d)
        neg = rng.choice(["", "NOT "])
        kw = rng.choice(["LIKE", "ILIKE"])
        if rng.random() < 0.3 and self.cols:
            p = self.col("u", "text")
            esc = None
        else:
            parts = [rng.choice(LIKE_ATOMS) for _ in range(rng.randrange(0, 5))]
            esc = rng.choice([None, None, "!", "\\", "#"])
            if esc:
                # Escaped wildcards; the pattern never ends with a lone escape
                # (PostgreSQL refuses it, here it is an ordinary character).
                parts = [esc + x if x in "%_" + esc and rng.random() < 0.6 else x for x in parts]
                if rng.random() < 0.3:
                    parts.insert(rng.randrange(len(parts) + 1), esc + esc)
            p = text_lit("".join(parts))
        # LIKE folds ASCII letters here (always case-insensitive), as ILIKE
        # does in PostgreSQL's C locale; and there is no default escape
        # character here, where PostgreSQL's default is the backslash.
        pe = " ESCAPE %s" % q(esc) if esc else " ESCAPE ''"
        oe = " ESCAPE %s" % q(esc) if esc else ""
        return E("(%s %s%s %s%s)" % (a.o, neg, kw, p.o, oe), "(%s %sILIKE %s%s)" % (a.p, neg, p.p, pe), "bool")

    def array_cmp(self, d):
        rng = self.rng
        t = rng.choice(["int", "text"])
        op = rng.choice(["=", "<>", "<", ">", "<=", ">="])
        null_ok = op in ("=", "<>")

        def arr():
            xs = []
            for _ in range(rng.randrange(1, 4)):
                x = self.gen(t, d)
                while not null_ok and not _never_null(x):
                    x = lit(t, rng)
                xs.append(x)
            return xs
        # NULL elements order lowest here and highest in PostgreSQL; only
        # = and <> may meet them.
        a, b = arr(), arr()
        return E("(ARRAY[%s] %s ARRAY[%s])" % (", ".join(x.o for x in a), op, ", ".join(x.o for x in b)),
                 "(ARRAY[%s] %s ARRAY[%s])" % (", ".join(x.p for x in a), op, ", ".join(x.p for x in b)), "bool")

    # -- statements that may fail ------------------------------------------
    def risky(self) -> E:
        """One operator or cast that may fail, over operands that are columns
        or non-NULL literals (see the class comment)."""
        rng = self.rng

        def operand(t):
            if self.cols and rng.random() < 0.5:
                # REAL columns: m only (a quotient of f or g may overflow,
                # which PostgreSQL reports and this engine makes infinite).
                return E(rng.choice(["i", "j", "id"]) if t == "int" else "m", None, t).fix()
            if t == "int":
                return int_lit(rng.choice(INTS + SMALL_INTS))
            return float_lit(rng.choice(MODERATE_FLOATS + [math.inf, -math.inf, math.nan]))

        k = rng.randrange(9)
        if k <= 2:
            a, b = operand("int"), operand("int")
            op = rng.choice(["+", "-", "*", "/", "%"])
            if op == "%":
                # PostgreSQL gives 0 for the smallest integer modulo -1; this
                # engine reports the overflow as for division. Add the quotient
                # times zero so that PostgreSQL fails on that pair as well.
                return E("(%s %% %s)" % (a.o, b.o), "((%s) %% (%s) + 0 * ((%s) / (%s)))" % (a.p, b.p, a.p, b.p), "int")
            return E("(%s %s %s)" % (a.o, op, b.o), "(%s %s %s)" % (a.p, op, b.p), "int")
        if k == 3:
            a = operand("int")
            if rng.random() < 0.5:
                return E("(-(%s))" % a.o, "(-(%s))" % a.p, "int")
            return E("ABS(%s)" % a.o, "abs(%s)" % a.p, "int")
        if k == 4:
            # Integer syntax within range only: this engine reads other
            # numbers as REAL and truncates or saturates them.
            s = rng.choice(INT_TEXTS)
            return E(self.ocast(q(s), "int"), "CAST(%s AS bigint)" % q(s), "int")
        if k == 5:
            s = rng.choice(FLOAT_TEXTS)
            return E(self.ocast(q(s), "float"), "CAST(%s AS double precision)" % q(s), "float")
        if k == 6:
            s = rng.choice(BOOL_TEXTS)
            return E(self.ocast(q(s), "bool"), "CAST(%s AS boolean)" % q(s), "bool")
        if k == 7:
            a = operand(rng.choice(["int", "float"]))
            b = operand("float") if rng.random() < 0.5 else float_lit(rng.choice([0.0, -0.0]))
            if "NaN" in a.o or a.o == "f":
                # NaN divided by zero is NaN in PostgreSQL and a division by
                # zero here (the divisor is checked first).
                a = float_lit(rng.choice(MODERATE_FLOATS))
            return E("(%s / %s)" % (a.o, b.o), "(%s / %s)" % (a.p, b.p), "float")
        # A NULL operand gives NULL before the escape is looked at here;
        # PostgreSQL checks the escape first.
        a = text_lit(rng.choice(TEXTS))
        return E("(%s LIKE 'a%%' ESCAPE 'ab')" % a.o, "(%s ILIKE 'a%%' ESCAPE 'ab')" % a.p, "bool")

    # -- shared forms -------------------------------------------------------
    def gen_common(self, t, d, tame):
        rng = self.rng
        k = rng.randrange(6)
        if k <= 1:
            # Searched CASE (k == 0) or simple CASE over an operand.
            ot = rng.choice(["int", "text", "bool"])
            op = self.gen(ot, d) if k == 1 else None
            conds = [(self.gen("bool" if op is None else ot, d), self.gen(t, d, tame)) for _ in range(rng.randrange(1, 4))]
            if rng.random() < 0.6:
                conds.append((None, self.gen(t, d, tame)))

            def body(side):
                parts = ["CASE"] + ([getattr(op, side)] if op else [])
                for c, r in conds:
                    parts += ["ELSE", getattr(r, side)] if c is None else ["WHEN", getattr(c, side), "THEN", getattr(r, side)]
                return "(%s END)" % " ".join(parts)
            return E(body("o"), body("p"), t)
        if k == 2:
            args = [self.gen(t, d, tame) for _ in range(rng.randrange(1, 4))]
            return E("COALESCE(%s)" % ", ".join(a.o for a in args), "COALESCE(%s)" % ", ".join(a.p for a in args), t)
        # (NULLIF, GREATEST and LEAST compare their operands: no NaN; below an
        # arithmetic operator still only moderate values)
        if k == 3:
            a, b = self.gen(t, d, max(tame, 1)), self.gen(t, d, max(tame, 1))
            return E("NULLIF(%s, %s)" % (a.o, b.o), "NULLIF(%s, %s)" % (a.p, b.p), t)
        if k == 4 and t != "bool":
            args = [self.gen(t, d, max(tame, 1)) for _ in range(rng.randrange(1, 4))]
            f = rng.choice(["GREATEST", "LEAST"])
            return E("%s(%s)" % (f, ", ".join(a.o for a in args)), "%s(%s)" % (f, ", ".join(a.p for a in args)), t)
        return self.leaf(t, tame)


def _never_null(e: E) -> bool:
    return not _reads_column(e) and "NULL" not in e.o and "(" not in e.o and "$" not in e.o


def draw_param(rng, t, tame, small):
    if rng.random() < 0.1:
        return None
    if t == "int":
        return rng.choice(SMALL_INTS if small else INTS)
    if t == "float":
        return rng.choice((WILD_FLOATS, TAME_FLOATS, MODERATE_FLOATS)[tame])
    if t == "text":
        return rng.choice(TEXTS)
    return rng.random() < 0.5


def _used_params(e: E, params: list):
    """The texts renumbered to the parameters they use (a generator may drop
    a subexpression it made), and those parameters in order."""
    order = []
    for m in re.finditer(r"\$(\d+)", e.o):
        if int(m.group(1)) not in order:
            order.append(int(m.group(1)))
    new = {old: i + 1 for i, old in enumerate(order)}
    def sub(text):
        return re.sub(r"\$(\d+)", lambda m: "$%d" % new[int(m.group(1))], text)
    return sub(e.o), sub(e.p), [params[old - 1] for old in order]


def _reads_column(e: E) -> bool:
    return re.search(r"\b(id|i|j|f|g|m|s|u|b)\b", re.sub(r"'[^']*'", "", e.o)) is not None


def _fix(self):
    if self.p is None:
        self.p = self.o
    return self


E.fix = _fix


# -- the table ----------------------------------------------------------------
SETUP_TYPES = ("id BIGINT PRIMARY KEY, i BIGINT, j BIGINT, f DOUBLE PRECISION, g DOUBLE PRECISION, "
               "m DOUBLE PRECISION, s TEXT, u TEXT, b BOOLEAN")


def _row(rng, rid):
    def maybe(v):
        return None if rng.random() < 0.15 else v
    return dict(id=rid, i=maybe(rng.choice(INTS + SMALL_INTS)), j=maybe(rng.choice([v for v in SMALL_INTS if v != 0])),
                f=maybe(rng.choice(WILD_FLOATS)), g=maybe(rng.choice(TAME_FLOATS)),
                m=maybe(rng.choice(MODERATE_FLOATS)),
                s=maybe(rng.choice(TEXTS)), u=maybe(rng.choice(GOOD_INT_TEXTS)),
                b=maybe(rng.random() < 0.5))


def _val(col, v, pg):
    if v is None:
        return "NULL"
    if col in ("id", "i", "j"):
        return str(v)
    if col in ("f", "g", "m"):
        if math.isnan(v) or math.isinf(v) or not pg:
            e = float_lit(v)
            return e.p if pg else e.o
        return q(repr(v))
    if col == "b":
        return "TRUE" if v else "FALSE"
    return q(v)


def workload(rng: random.Random) -> Workload:
    w = Workload()
    w.setup.append("CREATE TABLE t (%s)" % SETUP_TYPES)
    # Indexes make WHERE over these columns take key ranges, where mixed
    # INTEGER/REAL and text bounds are converted to the key's type.
    for c in ("i", "g", "s", "j"):
        if rng.random() < 0.5:
            w.setup.append("CREATE INDEX t_%s ON t (%s)" % (c, c))
    # Expression indexes, which WHERE over the same expression may use.
    for k, (x, _) in enumerate(INDEX_EXPRS):
        if rng.random() < 0.4:
            w.setup.append("CREATE INDEX t_x%d ON t ((%s))" % (k, x))
    cols = ["id", "i", "j", "f", "g", "m", "s", "u", "b"]
    # c starts as a copy of t; UPDATE statements change it.
    w.setup.append("CREATE TABLE c (%s)" % SETUP_TYPES)
    w.setup.append("CREATE TABLE r (id BIGINT PRIMARY KEY, x BIGINT, y DOUBLE PRECISION, z TEXT, w BOOLEAN)")
    for rid in range(1, rng.randrange(3, 8)):
        r = _row(rng, rid)
        for table in ("t", "c"):
            w.setup.append(Query("INSERT INTO %s VALUES (%s)" % (table, ", ".join(_val(c, r[c], False) for c in cols)),
                                 pg_sql="INSERT INTO %s VALUES (%s)" % (table, ", ".join(_val(c, r[c], True) for c in cols))))
    lits = Gen(rng, cols=False)
    scan = Gen(rng, cols=True)
    for _ in range(40):
        t = rng.choice(TYPES)
        depth = rng.randrange(1, 4)
        form = rng.randrange(5)
        if form <= 1:
            lits.params = [] if rng.random() < 0.3 else None
            e = lits.gen(t, depth, tame=rng.choice([0, 1, 1, 2]))
            o, pg, params = _used_params(e, lits.params or [])
            w.queries.append(Query("SELECT %s" % o, pg_sql="SELECT %s" % pg, params=[v for _, v in params] or None))
            if params:
                # The same text again with other values: the second run may
                # take the cached plan of the first.
                w.queries.append(Query("SELECT %s" % o, pg_sql="SELECT %s" % pg,
                                       params=[draw_param(rng, *spec) for spec, _ in params]))
            lits.params = None
        elif form <= 3:
            e = scan.gen(t, depth, tame=rng.choice([0, 1, 1, 2]))
            w.queries.append(Query("SELECT id, %s FROM t" % e.o, pg_sql="SELECT id, %s FROM t" % e.p))
        else:
            e = scan.gen("bool", depth)
            w.queries.append(Query("SELECT id FROM t WHERE %s" % e.o, pg_sql="SELECT id FROM t WHERE %s" % e.p))
    for n in range(8):
        _statement_forms(rng, w, scan, n)
    for _ in range(10):
        g = rng.choice([lits, scan])
        e = g.risky()
        if g is lits:
            w.queries.append(Query("SELECT %s" % e.o, pg_sql="SELECT %s" % e.p))
        else:
            w.queries.append(Query("SELECT id, %s FROM t" % e.o, pg_sql="SELECT id, %s FROM t" % e.p))
    return w


INDEX_EXPRS = [("id * j", "num"), ("LOWER(s)", "text"), ("m * 2", "num"), ("s || u", "text"), ("j - id", "num")]


def _statement_forms(rng, w: Workload, scan: Gen, n: int):
    """The same kind of expressions in other places of a statement: a view's
    stored query, GROUP BY, ORDER BY, aggregates, a top-k, INSERT ... SELECT
    and UPDATE."""
    def add(ours, pg, ordered=False):
        w.queries.append(Query(ours, pg_sql=pg, ordered=ordered))
    t = rng.choice(TYPES)
    depth = rng.randrange(1, 4)
    form = rng.randrange(13)
    if form == 12:
        x, xt = rng.choice(INDEX_EXPRS)
        g = Gen(rng, cols=False)
        bound = g.gen(rng.choice(["int", "float"]) if xt == "num" else "text", 1)
        op = rng.choice(["=", "<", ">=", "<>", "IS NOT DISTINCT FROM"])
        add("SELECT id FROM t WHERE (%s) %s %s" % (x, op, bound.o), "SELECT id FROM t WHERE (%s) %s %s" % (x, op, bound.p))
        return
    if form == 11:
        # INSERT ... VALUES of constant expressions and parameters into typed
        # columns, twice with other parameter values (a cached insert plan).
        g = Gen(rng, cols=False)
        g.params = []
        es = [g.gen(x, depth) for x in ("int", "float", "text", "bool")]
        whole = E(" ,, ".join(e.o for e in es), " ,, ".join(e.p for e in es), "row")
        o, pg, params = _used_params(whole, g.params)
        o, pg = o.replace(" ,, ", ", "), pg.replace(" ,, ", ", ")
        for k in range(2 if params else 1):
            values = [v for _, v in params] if k == 0 else [draw_param(rng, *spec) for spec, _ in params]
            rid = 1000 + 10 * n + k
            w.queries.append(Query("INSERT INTO r VALUES (%d, %s)" % (rid, o), pg_sql="INSERT INTO r VALUES (%d, %s)" % (rid, pg),
                                   params=values or None))
            add("SELECT id, x, y, z, w FROM r WHERE id = %d" % rid, None)
        return
    if form == 7:
        # A join of t with its changed copy c: qualified columns of both, in
        # the SELECT list and in WHERE conjuncts that may be pushed down.
        jg = Gen(rng, cols=True)
        jg.qual = ["t", "c"]
        e, cond = jg.gen(t, depth), jg.gen("bool", depth)
        add("SELECT t.id, %s FROM t JOIN c ON c.id = t.id WHERE %s" % (e.o, cond.o),
            "SELECT t.id, %s FROM t JOIN c ON c.id = t.id WHERE %s" % (e.p, cond.p))
        return
    if form == 8:
        e = scan.gen(rng.choice(["int", "text", "bool"]), depth)
        add("SELECT DISTINCT %s FROM t" % e.o, "SELECT DISTINCT %s FROM t" % e.p)
        return
    if form == 9:
        # HAVING over the group key j and aggregates of expressions.
        e = scan.gen("int", depth)
        cond = Gen(rng, cols=False).gen("bool", 1)
        op = rng.choice(["=", "<>", "<", ">="])
        add("SELECT j, COUNT(*) FROM t GROUP BY j HAVING (COUNT(%s) %s j) OR %s" % (e.o, op, cond.o),
            "SELECT j, COUNT(*) FROM t GROUP BY j HAVING (COUNT(%s) %s j) OR %s" % (e.p, op, cond.p))
        return
    if form == 10:
        e, cond = scan.gen(t, depth), scan.gen("bool", depth)
        add("WITH x AS (SELECT id, %s AS v, j FROM t) SELECT id, v FROM x WHERE (v IS NULL) = (j > 3)" % e.o,
            "WITH x AS (SELECT id, %s AS v, j FROM t) SELECT id, v FROM x WHERE (v IS NULL) = (j > 3)" % e.p)
        return
    if form == 0:
        e = scan.gen(t, depth)
        add("CREATE VIEW v%d AS SELECT id, %s AS x FROM t" % (n, e.o), "CREATE VIEW v%d AS SELECT id, %s AS x FROM t" % (n, e.p))
        add("SELECT id, x FROM v%d" % n, None)
    elif form == 1:
        # REAL keys are left out: which of 0.0 and -0.0 names their group is
        # not defined.
        e = scan.gen(rng.choice(["int", "text", "bool"]), depth)
        add("SELECT %s, COUNT(*) FROM t GROUP BY 1" % e.o, "SELECT %s, COUNT(*) FROM t GROUP BY 1" % e.p)
    elif form == 2:
        # NULLs last as in PostgreSQL, written out (they sort first here). A
        # key without a column is left out: a constant ORDER BY key is read as
        # a column position in different cases by the two engines.
        e = scan.gen(t, depth)
        if not _reads_column(e):
            return
        add("SELECT id FROM t ORDER BY (%s) IS NULL, %s, id" % (e.o, e.o),
            "SELECT id FROM t ORDER BY (%s) IS NULL, %s, id" % (e.p, e.p), ordered=True)
    elif form == 3:
        e = scan.gen(rng.choice(["int", "text", "float"]), depth)
        add("SELECT COUNT(%s), MAX(%s), MIN(%s) FROM t" % (e.o, e.o, e.o),
            "SELECT COUNT(%s), MAX(%s), MIN(%s) FROM t" % (e.p, e.p, e.p))
    elif form == 4:
        e = scan.gen(t, depth)
        k = rng.randrange(1, 4)
        add("SELECT id, %s AS x FROM t ORDER BY id DESC LIMIT %d" % (e.o, k),
            "SELECT id, %s AS x FROM t ORDER BY id DESC LIMIT %d" % (e.p, k), ordered=True)
    elif form == 5:
        es = [scan.gen(x, depth) for x in ("int", "float", "text", "bool")]
        add("DELETE FROM r", None)
        add("INSERT INTO r SELECT id, %s FROM t" % ", ".join(e.o for e in es),
            "INSERT INTO r SELECT id, %s FROM t" % ", ".join(e.p for e in es))
        add("SELECT id, x, y, z, w FROM r", None)
    else:
        # Only columns whose values the generator makes no assumption about
        # (j stays small and non-zero, m moderate, u an integer text).
        # No subquery under CASE or COALESCE in the WHERE: refused here
        # ("correlated subqueries in the WHERE of UPDATE and DELETE").
        ei, es, eb = scan.gen("int", depth), scan.gen("text", depth), scan.gen("bool", depth)
        for _ in range(20):
            cond = scan.gen("bool", 1)
            if "(SELECT" not in cond.o:
                break
        else:
            return
        add("UPDATE c SET i = %s, s = %s, b = %s WHERE %s" % (ei.o, es.o, eb.o, cond.o),
            "UPDATE c SET i = %s, s = %s, b = %s WHERE %s" % (ei.p, es.p, eb.p, cond.p))
        add("SELECT id, i, s, b FROM c", None)
