"""Text functions, LIKE and ARRAY values: LENGTH, UPPER, LOWER, HEX, TRIM,
LTRIM and RTRIM (both argument forms and BOTH/LEADING/TRAILING ... FROM),
SUBSTR and SUBSTRING (FROM/FOR, zero, negative and past-the-end windows),
INSTR and POSITION, REPLACE (empty search text), CONCAT, `||`, TYPEOF, the
text form of integers, booleans and reals inside them; [NOT] LIKE and ILIKE
with and without ESCAPE over multi-byte text; ARRAY literals of every element
kind (NULL elements, empty and nested arrays), their text form, comparisons
between arrays and ANY/ALL over them (ARRAY parameters too). Expressions
run on literals, on the rows of a table (long texts included), in WHERE,
through parameters (each text again with other values), in UPDATE; over
plain, expression and partial indexes; in sorts, grouping, DISTINCT and
aggregates over thousands of rows (the fused aggregate scans); and over whole
cross products of short texts and LIKE patterns on small alphabets. String
constants are sometimes continued over a line break.

The text forms of REALs of any magnitude and of ARRAYs of every element kind
(dates, timestamps, BLOBs, nested arrays) are checked against the form this
engine defines, computed here (`real_text`, `array_text`) from the values
PostgreSQL returns.

Every expression is a small typed tree written twice, once in our dialect and
once for PostgreSQL. Where this engine's functions are defined apart from
PostgreSQL's, the PostgreSQL text calls a helper function created in its
database only (`PG_HELPERS`) that computes this engine's rule, so the tree
can still nest freely:

  - SUBSTR counts a negative start from the end and a negative length
    backwards from the start (PostgreSQL counts positions before the first
    character and refuses a negative length): `vsubstr`;
  - REPLACE with an empty search text inserts the replacement around every
    character (PostgreSQL returns the text as it is): `vreplace`;
  - the text form of a BOOLEAN is TRUE/FALSE and a REAL without a fraction
    keeps one decimal (PostgreSQL writes true/false and 3): `vtb`, `vtf`;
  - the text form of an ARRAY quotes every TEXT element: `vat`, `vai`, `vab`;
  - LIKE folds the ASCII letters and has no escape character unless ESCAPE
    names one: PostgreSQL's ILIKE (C locale: ASCII folding) with ESCAPE '';
  - HEX is PostgreSQL's upper-case hex encoding of the UTF-8 bytes.

Kept out on purpose:
  - inside nested expressions, reals whose text forms differ in shape
    (exponents, NaN, infinities, whole values above 1e15): only values both
    write positionally are used there (`text_forms` covers the others);
  - texts longer than 2048 bytes in indexed columns (index keys are limited
    here), and LIKE patterns over 10,000 bytes (refused here);
  - a NULL operand of a failing call: NULL gives NULL here before the other
    arguments are checked, PostgreSQL checks types first;
  - array comparisons with NULL elements other than = and <>: NULL sorts
    below every value here, above every value in PostgreSQL;
  - a LIKE pattern ending in its escape character: the escape character is
    then an ordinary character here, an error in PostgreSQL;
  - regular expressions, SIMILAR TO, subscripts, array functions and the
    other PostgreSQL string functions this engine does not have (lpad,
    split_part, format, ...): refused here, so nothing to compare.
"""
from __future__ import annotations

import decimal
import math
import random
import struct

from peer import Outcome, Query, Workload

TEXTS = ["", " ", "a", "ab", "abc", "ABC", "aBc", "Straße", "STRASSE", "é", "É", "ééa", "日本語",
         "  pad  ", " x ", "a%b", "a_b", "100%", "x\\y", "\\", "it's", "say \"hi\"", "hello world",
         "aXbXc", "mississippi", "xxhixx", "\t tab", "😀 emoji", "a😀b", "ab  ", "ab\t", "Ünïcödé",
         "%", "_", "-", "e\u0301", "cafe\u0301", "\u00e9\u0301", "ﬀ", "İ", "ǅ", "Ω", "ß", "{}",
         "NULL", "null", "a,b", "{a}", "line\nbreak", "\U0010FFFF", "\u200b", "aaa", "aaaa",
         "abcabd", "12300", "-0", "x" * 40, "é" * 30]
NEEDLES = ["", "a", "b", "ab", "aa", "x", "X", "é", "😀", "\u0301", " ", "ss", "ß", "日", "iss",
           "%", "_", "\\", "\"", "'", "-", "0"]
TRIM_SETS = ["", " ", "x", "xy", "a", "é", "ée", "😀", "\t ", "0", "ab", "abc", "日本", "\\", "%_"]
INTS = [0, 1, -1, 2, 3, 5, 10, -10, 42, 12300, -7, 100, 9223372036854775807,
        -9223372036854775808, 2147483647, -2147483648, 4294967296]
STARTS = [0, 1, 2, 3, -1, -2, -3, 5, 7, 100, -100, 9223372036854775807, -9223372036854775808]
LENGTHS = [0, 1, 2, 3, 4, -1, -2, -3, 10, 100, -100, 9223372036854775807, -9223372036854775808]
# Reals both engines write the same way: a fraction, no exponent (and the
# whole ones, which this engine writes with ".0": vtf adds it for PostgreSQL).
FLOATS = [0.5, -0.5, 1.5, -2.25, 0.1, 123.456, 3.0, -7.0, 0.0, 100.0, 2.5, 0.001, 99999.5]
LIKE_ATOMS = ["a", "b", "c", "A", "B", "x", "é", "É", "日", "😀", "%", "_", "ab", "ss", "ß", " ", "i",
              "\\", "!", "\u0301", "e", "%%", "__"]
ESCAPES = ["!", "\\", "#", "a", "%", "_", "é", "😀"]


def _substr_helpers(typ: str, length_fn: str, take: str) -> list[str]:
    """PostgreSQL functions `vsubstr` over `typ`: SUBSTR's window over N
    units (numeric arithmetic: no overflow at the ends of INTEGER)."""
    return [r"""CREATE FUNCTION vsubstr(s %(typ)s, st numeric, ln numeric) RETURNS %(typ)s
    LANGUAGE plpgsql IMMUTABLE STRICT AS $$
    DECLARE n numeric := %(length_fn)s(s); p numeric; len numeric := ln; tk numeric; sk numeric;
    BEGIN
      IF st > 0 THEN p := st - 1;
      ELSIF st = 0 THEN p := 0; IF len > 0 THEN len := len - 1; END IF;
      ELSE
        p := n + st;
        IF p < 0 THEN
          IF len < 0 THEN RETURN ''::%(typ)s; END IF;
          len := len + p; p := 0;
          IF len < 0 THEN RETURN ''::%(typ)s; END IF;
        END IF;
      END IF;
      IF len < 0 THEN tk := least(-len, p); p := p - tk; len := tk; END IF;
      sk := least(n, p); tk := least(n - sk, len);
      RETURN %(take)s;
    END $$""" % dict(typ=typ, length_fn=length_fn, take=take),
            r"""CREATE FUNCTION vsubstr(s %s, st numeric) RETURNS %s LANGUAGE sql IMMUTABLE STRICT
    AS $$ SELECT vsubstr(s, st, 9223372036854775807) $$""" % (typ, typ)]


PG_HELPERS = _substr_helpers("text", "char_length", "substr(s, (sk + 1)::int, tk::int)") + _substr_helpers(
    "bytea", "octet_length", "substring(s from (sk + 1)::int for tk::int)") + [
    r"""CREATE FUNCTION vreplace(s text, f text, t text) RETURNS text LANGUAGE sql IMMUTABLE STRICT
    AS $$ SELECT CASE WHEN f <> '' THEN replace(s, f, t) ELSE t || coalesce(
      (SELECT string_agg(c || t, '' ORDER BY i) FROM unnest(string_to_array(s, NULL)) WITH ORDINALITY AS x(c, i)), '') END $$""",
    r"""CREATE FUNCTION vtb(b boolean) RETURNS text LANGUAGE sql IMMUTABLE STRICT
    AS $$ SELECT upper(b::text) $$""",
    r"""CREATE FUNCTION vtf(x double precision) RETURNS text LANGUAGE sql IMMUTABLE STRICT
    AS $$ SELECT CASE WHEN x::text ~ '^-?[0-9]+$' THEN x::text || '.0' ELSE x::text END $$""",
    r"""CREATE FUNCTION vhex(s text) RETURNS text LANGUAGE sql IMMUTABLE STRICT
    AS $$ SELECT upper(encode(convert_to(s, 'UTF8'), 'hex')) $$""",
    # The text form of an ARRAY: TEXT elements always quoted, NULL as NULL.
    r"""CREATE FUNCTION vat(a text[]) RETURNS text LANGUAGE sql IMMUTABLE STRICT
    AS $$ SELECT '{' || coalesce((SELECT string_agg(CASE WHEN e IS NULL THEN 'NULL' ELSE
      '"' || replace(replace(e, '\', '\\'), '"', '\"') || '"' END, ',' ORDER BY i)
      FROM unnest(a) WITH ORDINALITY AS x(e, i)), '') || '}' $$""",
    r"""CREATE FUNCTION vai(a bigint[]) RETURNS text LANGUAGE sql IMMUTABLE STRICT
    AS $$ SELECT '{' || coalesce((SELECT string_agg(coalesce(e::text, 'NULL'), ',' ORDER BY i)
      FROM unnest(a) WITH ORDINALITY AS x(e, i)), '') || '}' $$""",
    r"""CREATE FUNCTION vab(a boolean[]) RETURNS text LANGUAGE sql IMMUTABLE STRICT
    AS $$ SELECT '{' || coalesce((SELECT string_agg(coalesce(vtb(e), 'NULL'), ',' ORDER BY i)
      FROM unnest(a) WITH ORDINALITY AS x(e, i)), '') || '}' $$""",
    r"""CREATE FUNCTION vaf(a double precision[]) RETURNS text LANGUAGE sql IMMUTABLE STRICT
    AS $$ SELECT '{' || coalesce((SELECT string_agg(coalesce(vtf(e), 'NULL'), ',' ORDER BY i)
      FROM unnest(a) WITH ORDINALITY AS x(e, i)), '') || '}' $$""",
]


class E:
    """One expression: our text, PostgreSQL's text, its type ("text", "int",
    "bool", "float", "array:<element type>")."""
    __slots__ = ("o", "p", "t")

    def __init__(self, o, p, t):
        self.o, self.p, self.t = o, p, t


def q(s: str) -> str:
    return "'" + s.replace("'", "''") + "'"


def int_lit(n: int) -> E:
    if n == -(1 << 63):
        return E("(-9223372036854775808)", "(-9223372036854775808)::bigint", "int")
    return E("(%d)" % n if n < 0 else str(n), "(%d)::bigint" % n, "int")


def float_lit(x: float) -> E:
    r = repr(x)
    return E("(%s)" % r if x < 0 else r, "(%s)::double precision" % r, "float")


PG_TYPE = {"text": "text", "int": "bigint", "bool": "boolean", "float": "double precision", "blob": "bytea"}
# Dates and timestamps whose text forms agree (no fraction of a second: this
# engine writes six digits, PostgreSQL drops the trailing zeros).
DATES = ["2024-02-29", "1970-01-01", "0001-01-01", "9999-12-31", "2000-10-05"]
TIMESTAMPS = ["2024-02-29 23:59:59", "1970-01-01 00:00:00", "2001-09-09 01:46:40"]


def null_of(t: str) -> E:
    return E("NULL", "NULL::%s" % PG_TYPE[t], t)


def pg_text(e: E) -> str:
    """PostgreSQL's spelling of `e`'s text form as this engine writes it."""
    if e.t == "text":
        return e.p
    if e.t == "int":
        return "(%s)::text" % e.p
    if e.t == "bool":
        return "vtb(%s)" % e.p
    if e.t == "float":
        return "vtf(%s)" % e.p
    if e.t == "blob":
        return "upper(encode(%s, 'hex'))" % e.p
    if e.t in ("date", "timestamp"):
        return "(%s)::text" % e.p
    return {"array:text": "vat", "array:int": "vai", "array:bool": "vab", "array:float": "vaf"}[e.t] + "(%s)" % e.p


class Gen:
    def __init__(self, rng: random.Random, cols: bool):
        self.rng = rng
        self.cols = cols
        self.texts = TEXTS

    def leaf(self, t: str) -> E:
        rng = self.rng
        if rng.random() < 0.08:
            return null_of(t)
        if t == "text":
            if self.cols and rng.random() < 0.45:
                c = rng.choice(["s", "u"])
                return E(c, c, "text")
            return self._text_lit()
        if t == "int":
            if self.cols and rng.random() < 0.3:
                return E("n", "n", "int")
            return int_lit(rng.choice(INTS))
        if t == "bool":
            return E("TRUE", "TRUE", "bool") if rng.random() < 0.5 else E("FALSE", "FALSE", "bool")
        return float_lit(rng.choice(FLOATS))

    def _text_lit(self) -> E:
        s = self.rng.choice(self.texts)
        if len(s) > 1 and self.rng.random() < 0.05:
            # A constant continued over a line break (and a comment).
            cut = self.rng.randrange(1, len(s))
            lit = q(s[:cut]) + self.rng.choice(["\n", " \n  ", " -- it's\n", "\r\n\t"]) + q(s[cut:])
            return E(lit, "(%s)::text" % lit, "text")
        return E(q(s), q(s) + "::text", "text")

    def any_scalar(self, d: int) -> E:
        rng = self.rng
        t = rng.choice(["text", "text", "text", "text", "int", "bool", "float", "other"])
        if t == "text":
            return self.text(d)
        if t != "other":
            return self.leaf(t)
        k = rng.randrange(5)
        if k == 0:
            return self.blob(d)
        if k == 4:
            # SUBSTR of a BLOB: a BLOB window of bytes.
            return self.substr(d, self.blob(d))
        if k == 1:
            v = rng.choice(DATES)
            return E("DATE '%s'" % v, "DATE '%s'" % v, "date")
        if k == 2:
            v = rng.choice(TIMESTAMPS)
            return E("TIMESTAMP '%s'" % v, "TIMESTAMP '%s'" % v, "timestamp")
        return self.array(max(d - 1, 0))

    def text(self, d: int) -> E:
        """A TEXT expression."""
        rng = self.rng
        if d <= 0 or rng.random() < 0.25:
            return self.leaf("text")
        k = rng.randrange(13)
        if k == 0:
            a = self.any_scalar(d - 1)
            f = rng.choice(["UPPER", "LOWER"])
            return E("%s(%s)" % (f, a.o), "%s(%s)" % (f.lower(), pg_text(a)), "text")
        if k == 1:
            return self.trim(d)
        if k == 2:
            return self.substr(d)
        if k == 3:
            a, f, t = self.any_scalar(d - 1), self.needle(d - 1), self.any_scalar(d - 1)
            return E("REPLACE(%s, %s, %s)" % (a.o, f.o, t.o),
                     "vreplace(%s, %s, %s)" % (pg_text(a), pg_text(f), pg_text(t)), "text")
        if k == 4:
            args = [self.any_scalar(d - 1) for _ in range(rng.randrange(0, 4))]
            return E("CONCAT(%s)" % ", ".join(a.o for a in args),
                     "concat(%s)" % ", ".join(pg_text(a) for a in args) if args else "''::text", "text")
        if k == 5:
            a, b = self.any_scalar(d - 1), self.any_scalar(d - 1)
            if a.t != "text" and b.t != "text":
                a = self.text(d - 1)
            return E("(%s || %s)" % (a.o, b.o), "(%s || %s)" % (pg_text(a), pg_text(b)), "text")
        if k == 6:
            a = self.any_scalar(d - 1)
            return E("HEX(%s)" % a.o, "upper(encode(%s, 'hex'))" % a.p if a.t == "blob" else "vhex(%s)" % pg_text(a),
                     "text")
        if k == 7:
            a = self.any_scalar(d - 1)
            name = {"text": "text", "int": "integer", "bool": "boolean", "float": "real", "blob": "blob",
                    "date": "date", "timestamp": "timestamp"}.get(a.t, "array")
            return E("TYPEOF(%s)" % a.o, "(CASE WHEN (%s) IS NULL THEN 'null' ELSE '%s' END)" % (a.p, name), "text")
        if k == 8:
            a = self.array(d - 1)
            return E("CAST(%s AS TEXT)" % a.o, pg_text(a), "text")
        if k == 9:
            a = self.any_scalar(d - 1)
            if a.t == "text":
                return E("CAST(%s AS %s)" % (a.o, rng.choice(["TEXT", "VARCHAR(3)", "STRING", "CHAR"])), a.p, "text")
            return E("CAST(%s AS TEXT)" % a.o, pg_text(a), "text")
        if k == 10:
            c, a, b = self.cond(d - 1), self.text(d - 1), self.text(d - 1)
            return E("(CASE WHEN %s THEN %s ELSE %s END)" % (c.o, a.o, b.o),
                     "(CASE WHEN %s THEN %s ELSE %s END)" % (c.p, a.p, b.p), "text")
        if k == 11:
            args = [self.text(d - 1) for _ in range(rng.randrange(1, 4))]
            f = rng.choice(["COALESCE", "GREATEST", "LEAST"])
            return E("%s(%s)" % (f, ", ".join(a.o for a in args)), "%s(%s)" % (f, ", ".join(a.p for a in args)), "text")
        a, b = self.text(d - 1), self.text(d - 1)
        return E("NULLIF(%s, %s)" % (a.o, b.o), "NULLIF(%s, %s)" % (a.p, b.p), "text")

    def blob(self, d: int) -> E:
        """A BLOB: its text form is upper-case hex; this engine's cast takes
        the text's bytes as they are (PostgreSQL reads escapes)."""
        a = self.text(max(d - 1, 0))
        return E("CAST(%s AS BYTEA)" % a.o, "convert_to(%s, 'UTF8')" % a.p, "blob")

    def needle(self, d: int) -> E:
        if self.rng.random() < 0.6:
            s = self.rng.choice(NEEDLES)
            return E(q(s), q(s) + "::text", "text")
        return self.text(d)

    def trim(self, d: int) -> E:
        rng = self.rng
        a = self.any_scalar(d - 1)
        k = rng.randrange(5)
        if k == 0:
            f = rng.choice(["TRIM", "LTRIM", "RTRIM"])
            pf = {"TRIM": "btrim", "LTRIM": "ltrim", "RTRIM": "rtrim"}[f]
            return E("%s(%s)" % (f, a.o), "%s(%s)" % (pf, pg_text(a)), "text")
        s = rng.choice(TRIM_SETS)
        c = E(q(s), q(s) + "::text", "text") if rng.random() < 0.7 else self.any_scalar(d - 1)
        if k == 1:
            f = rng.choice(["TRIM", "LTRIM", "RTRIM"])
            pf = {"TRIM": "btrim", "LTRIM": "ltrim", "RTRIM": "rtrim"}[f]
            return E("%s(%s, %s)" % (f, a.o, c.o), "%s(%s, %s)" % (pf, pg_text(a), pg_text(c)), "text")
        side = rng.choice(["BOTH", "LEADING", "TRAILING", ""])
        pf = {"BOTH": "btrim", "LEADING": "ltrim", "TRAILING": "rtrim", "": "btrim"}[side]
        if k == 2:
            return E("TRIM(%s FROM %s)" % (side, a.o) if side else "TRIM(%s)" % a.o,
                     "%s(%s)" % (pf, pg_text(a)), "text")
        return E("TRIM(%s %s FROM %s)" % (side, c.o, a.o), "%s(%s, %s)" % (pf, pg_text(a), pg_text(c)), "text")

    def int_arg(self, pool) -> E:
        rng = self.rng
        if rng.random() < 0.05:
            return null_of("int")
        if self.cols and rng.random() < 0.15:
            return E("n", "n", "int")
        if rng.random() < 0.2:
            # An integer expression: a length or a position.
            a = self.text(1)
            return E("LENGTH(%s)" % a.o, "char_length(%s)" % a.p, "int")
        return int_lit(rng.choice(pool))

    def substr(self, d: int, a: E | None = None) -> E:
        rng = self.rng
        if a is None:
            a = self.any_scalar(d - 1)
            while a.t == "blob":
                a = self.any_scalar(d - 1)
        pa, t = (a.p, "blob") if a.t == "blob" else (pg_text(a), "text")
        st = self.int_arg(STARTS)
        two = rng.random() < 0.35
        ln = None if two else self.int_arg(LENGTHS)
        k = rng.randrange(3)
        if two:
            o = ["SUBSTR(%s, %s)", "SUBSTRING(%s, %s)", "SUBSTRING(%s FROM %s)"][k] % (a.o, st.o)
            return E(o, "vsubstr(%s, %s)" % (pa, st.p), t)
        o = ["SUBSTR(%s, %s, %s)", "SUBSTRING(%s, %s, %s)", "SUBSTRING(%s FROM %s FOR %s)"][k] % (a.o, st.o, ln.o)
        return E(o, "vsubstr(%s, %s, %s)" % (pa, st.p, ln.p), t)

    def integer(self, d: int) -> E:
        """An INTEGER-valued string function."""
        rng = self.rng
        k = rng.randrange(4)
        if k == 0:
            a = self.any_scalar(d)
            return E("LENGTH(%s)" % a.o, "octet_length(%s)" % a.p if a.t == "blob" else "char_length(%s)" % pg_text(a),
                     "int")
        if k == 1:
            a, n = self.any_scalar(d), self.needle(d)
            return E("INSTR(%s, %s)" % (a.o, n.o), "strpos(%s, %s)" % (pg_text(a), pg_text(n)), "int")
        if k == 2:
            a, n = self.text(d), self.needle(d)
            return E("POSITION(%s IN %s)" % (n.o, a.o), "position(%s in %s)" % (n.p, a.p), "int")
        a = self.text(d)
        return E("LENGTH(HEX(%s)) / 2" % a.o, "octet_length(%s)" % a.p, "int")

    def like(self, d: int) -> E:
        rng = self.rng
        a = self.text(d)
        if rng.random() < 0.6:
            pat = "".join(rng.choice(LIKE_ATOMS) for _ in range(rng.randrange(0, 5)))
            p = E(q(pat), q(pat) + "::text", "text")
        else:
            p = self.text(d)
        neg = "NOT " if rng.random() < 0.3 else ""
        op = rng.choice(["LIKE", "ILIKE"])
        if rng.random() < 0.6 or "'" not in p.o[:1]:
            return E("(%s %s%s %s)" % (a.o, neg, op, p.o), "(%s %sILIKE %s ESCAPE '')" % (a.p, neg, p.p), "bool")
        esc = rng.choice(ESCAPES)
        pat = p.o[1:-1].replace("''", "'")
        if rng.random() < 0.5:
            # Escape some wildcards (and the escape character itself).
            pat = "".join(esc + ch if ch in "%_" + esc and rng.random() < 0.5 else ch for ch in pat)
        if pat.endswith(esc) and not pat.endswith(esc + esc):
            pat += "x"
        # A pattern that still ends in an unpaired escape character is refused
        # by PostgreSQL, and is an ordinary character here.
        i, trailing = 0, False
        while i < len(pat):
            if pat[i] == esc:
                if i + 1 == len(pat):
                    trailing = True
                i += 2
            else:
                i += 1
        if trailing:
            pat += "x"
        return E("(%s %s%s %s ESCAPE %s)" % (a.o, neg, op, q(pat), q(esc)),
                 "(%s %sILIKE %s ESCAPE %s)" % (a.p, neg, q(pat), q(esc)), "bool")

    def cond(self, d: int) -> E:
        rng = self.rng
        k = rng.randrange(6)
        if k <= 1:
            return self.like(d)
        if k == 2:
            a, b = self.integer(d), self.int_arg(INTS)
            op = rng.choice(["=", "<>", "<", ">", "<=", ">="])
            return E("(%s %s %s)" % (a.o, op, b.o), "(%s %s %s)" % (a.p, op, b.p), "bool")
        if k == 3:
            a, b = self.text(d), self.text(d)
            op = rng.choice(["=", "<>", "<", ">", "<=", ">="])
            return E("(%s %s %s)" % (a.o, op, b.o), "(%s %s %s)" % (a.p, op, b.p), "bool")
        if k == 4:
            return self.array_cmp(d)
        return self.quantified(d)

    # -- arrays --------------------------------------------------------------
    def elem_type(self) -> str:
        return self.rng.choice(["text", "text", "int", "int", "bool", "float"])

    def array(self, d: int, et: str | None = None, nonnull_elems=False, n: int | None = None) -> E:
        rng = self.rng
        et = et or self.elem_type()
        n = rng.choice([0, 1, 1, 2, 3, 4, 6]) if n is None else n
        elems = []
        for _ in range(n):
            if not nonnull_elems and rng.random() < 0.12:
                elems.append(null_of(et))
            elif et == "text":
                elems.append(self.text(max(d - 1, 0)) if rng.random() < 0.3 and not nonnull_elems
                             else self._text_lit())
            else:
                elems.append(self.leaf(et) if not nonnull_elems else
                             (int_lit(rng.choice(INTS)) if et == "int" else float_lit(rng.choice(FLOATS))
                              if et == "float" else E("TRUE", "TRUE", "bool")))
            if nonnull_elems and "NULL" in elems[-1].o:
                elems[-1] = self._text_lit() if et == "text" else int_lit(1) if et == "int" else \
                    float_lit(1.5) if et == "float" else E("FALSE", "FALSE", "bool")
        o = "ARRAY[%s]" % ", ".join(e.o for e in elems)
        p = "ARRAY[%s]::%s[]" % (", ".join(e.p for e in elems), PG_TYPE[et])
        return E(o, p, "array:" + et)

    def array_cmp(self, d: int) -> E:
        rng = self.rng
        et = rng.choice(["text", "int", "int", "float", "bool"])
        op = rng.choice(["=", "<>", "<", ">", "<=", ">="])
        eq = op in ("=", "<>")
        a = self.array(d, et, nonnull_elems=not eq)
        if rng.random() < 0.4:
            # The same array, or one that has it as a prefix.
            b = a if rng.random() < 0.5 else self._respell(a, self.array(d, et, nonnull_elems=not eq), et)
        else:
            b = self.array(d, et, nonnull_elems=not eq)
        return E("(%s %s %s)" % (a.o, op, b.o), "(%s %s %s)" % (a.p, op, b.p), "bool")

    def _respell(self, a: E, extra: E, et: str) -> E:
        """The array of `a`'s elements followed by `extra`'s."""
        ao, eo = a.o[len("ARRAY["):-1], extra.o[len("ARRAY["):-1]
        ap = a.p[len("ARRAY["):a.p.rindex("]::")]
        ep = extra.p[len("ARRAY["):extra.p.rindex("]::")]
        o = "ARRAY[%s]" % ", ".join(x for x in (ao, eo) if x)
        p = "ARRAY[%s]::%s[]" % (", ".join(x for x in (ap, ep) if x), PG_TYPE[et])
        return E(o, p, a.t)

    def quantified(self, d: int) -> E:
        rng = self.rng
        et = rng.choice(["text", "int", "float"])
        x = self.text(d) if et == "text" else self.leaf(et)
        arr = self.array(d, et)
        op = rng.choice(["=", "<>", "<", ">", "<=", ">="])
        qn = rng.choice(["ANY", "ALL", "SOME"])
        return E("(%s %s %s(%s))" % (x.o, op, qn, arr.o), "(%s %s %s(%s))" % (x.p, op, qn, arr.p), "bool")


def nested_array(rng: random.Random, g: Gen) -> E:
    """A rectangular two-level ARRAY (PostgreSQL has no ragged ones)."""
    et = rng.choice(["int", "text"])
    rows, cols = rng.randrange(1, 4), rng.randrange(1, 4)
    inner = [g.array(0, et, nonnull_elems=True, n=cols) for _ in range(rows)]
    o = "ARRAY[%s]" % ", ".join(a.o for a in inner)
    p = "ARRAY[%s]::%s[]" % (", ".join(a.p[:a.p.rindex("::")] for a in inner), PG_TYPE[et])
    return E(o, p, "nested:" + et)


# Characters of random texts: ASCII letters of both cases and their
# neighbours in code-point order, wildcards, quotes, backslashes, and two-,
# three- and four-byte characters (with a combining mark).
ALPHABET = "aAbBzZ@[`{ 09%_\\\"'!#\té日😀\u0301ßİ\U0010FFFF"


def random_text(rng: random.Random) -> str:
    """A random text: short, or long enough to cross the word-at-a-time paths."""
    n = rng.choice([1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 64, 100])
    return "".join(rng.choice(ALPHABET) for _ in range(n))


def real_text(x: float) -> str:
    """This engine's text form of a REAL: a whole value with one decimal, any
    other in the shortest positional form that reads back the same."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    if x == math.floor(x):
        return "%.1f" % x
    return format(decimal.Decimal(repr(x)), "f")


def element_text(v) -> str:
    """The display form of one ARRAY element, from its canonical value
    (peer.canon) as PostgreSQL returned it."""
    if v is None:
        return "NULL"
    if isinstance(v, bool):
        return "TRUE" if v else "FALSE"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, str):
        return '"' + v.replace("\\", "\\\\").replace('"', '\\"') + '"'
    if isinstance(v, bytes):
        return "X'%s'" % v.hex().upper()
    if v[0] == "float":
        return real_text(v[1])
    if v[0] == "date":
        return v[1]
    if v[0] == "timestamp":
        day, _, clock = v[1].partition("T")
        return day + " " + (clock if "." not in clock else clock.ljust(15, "0"))
    return array_text(v)


def array_text(v) -> str:
    """This engine's text form of an ARRAY (a tuple of canonical values)."""
    return "{" + ",".join(element_text(x) for x in v) + "}"


# REALs whose text forms the two engines spell apart (exponents, whole
# values, infinities): PostgreSQL returns the value, the form is computed.
WIDE_FLOATS = ["1e20", "1e-7", "5e-324", "1.7976931348623157e308", "1.2345678901234568e+20", "0.30000000000000004",
               "0.3333333333333333", "-0", "9007199254740992", "9223372036854775808", "1e300", "-1e-300",
               "NaN", "Infinity", "-Infinity", "2.5e-5", "123456.789", "1e15", "1e16", "-4.35", "0.1"]


def random_float(rng: random.Random) -> str:
    """A finite REAL of any magnitude (random bits, or a short decimal), as
    its shortest text."""
    while True:
        x = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0] if rng.random() < 0.5 else \
            round(rng.uniform(-1e6, 1e6), rng.randrange(0, 8)) * 10.0 ** rng.randrange(-30, 30)
        if math.isfinite(x):
            return repr(x)


def wide_float(s: str) -> E:
    if s in ("NaN", "Infinity", "-Infinity") or not any(c in s for c in ".e"):
        # (a numeric literal without a point or exponent is an INTEGER)
        return E("CAST('%s' AS REAL)" % s, "'%s'::float8" % s, "float")
    return E("(%s)" % s if s.startswith("-") else s, "'%s'::float8" % s, "float")


def text_forms(rng: random.Random) -> Query:
    """The text form of REALs and of ARRAYs of every element kind, against
    the form computed from PostgreSQL's values."""
    if rng.random() < 0.4:
        # (the form comes from the literal itself: the canonical value has lost
        # the sign of -0.0)
        v = rng.choice(WIDE_FLOATS) if rng.random() < 0.5 else random_float(rng)
        e = wide_float(v)
        f = rng.choice(["CAST(%s AS TEXT)", "(%s || '')", "CONCAT(%s)", "SUBSTR(%s, 1)", "TRIM(%s)"])
        return Query("SELECT " + f % e.o, pg_sql="SELECT %s" % e.p, ref_row=lambda r: (real_text(float(v)),))
    et = rng.choice(["float", "date", "timestamp", "blob", "text", "int", "bool", "nested"])
    n = rng.choice([0, 1, 2, 3, 5])
    if et == "nested":
        inner = [[rng.choice(INTS) for _ in range(2)] for _ in range(rng.randrange(1, 3))]
        o = "ARRAY[%s]" % ", ".join("ARRAY[%s]" % ", ".join(int_lit(x).o for x in row) for row in inner)
        p = "ARRAY[%s]::bigint[]" % ", ".join("ARRAY[%s]" % ", ".join(str(x) for x in row) for row in inner)
    else:
        elems = []
        for _ in range(n):
            if rng.random() < 0.15:
                elems.append(("NULL", "NULL"))
            elif et == "float":
                e = wide_float(rng.choice([x for x in WIDE_FLOATS if x != "-0"]) if rng.random() < 0.6
                               else random_float(rng).replace("-0.0", "0.0"))
                elems.append((e.o, e.p))
            elif et == "date":
                v = rng.choice(DATES)
                elems.append(("DATE '%s'" % v, "DATE '%s'" % v))
            elif et == "timestamp":
                v = rng.choice(TIMESTAMPS + ["2024-01-01 10:00:00.5", "1999-12-31 23:59:59.000001"])
                elems.append(("TIMESTAMP '%s'" % v, "TIMESTAMP '%s'" % v))
            elif et == "blob":
                v = rng.choice(TEXTS)
                elems.append(("CAST(%s AS BYTEA)" % q(v), "convert_to(%s, 'UTF8')" % q(v)))
            elif et == "text":
                v = rng.choice(TEXTS)
                elems.append((q(v), q(v)))
            elif et == "int":
                v = rng.choice(INTS)
                elems.append((int_lit(v).o, str(v)))
            else:
                elems.append(rng.choice([("TRUE", "TRUE"), ("FALSE", "FALSE")]))
        pt = {"float": "float8", "date": "date", "timestamp": "timestamp", "blob": "bytea", "text": "text",
              "int": "bigint", "bool": "boolean"}[et]
        o = "ARRAY[%s]" % ", ".join(x for x, _ in elems)
        p = "ARRAY[%s]::%s[]" % (", ".join(y for _, y in elems), pt)
    return Query("SELECT CAST(%s AS TEXT)" % o, pg_sql="SELECT %s" % p, ref_row=lambda r: (array_text(r[0]),))


LONG_TEXTS = ["a" * 5000, "é" * 3000 + "x", "😀" * 1000, ("ab" * 2000) + "%_", " " * 100 + "mid" + " " * 100,
              "x" * 10000, "\\" * 50 + "\"" * 50]


def workload(rng: random.Random) -> Workload:
    w = Workload()
    w.setup += [Query("SELECT 1", pg_sql=h) for h in PG_HELPERS]
    # INTEGER is 64-bit here.
    w.setup.append(Query("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, u TEXT, n INTEGER)",
                         pg_sql="CREATE TABLE t (id bigint PRIMARY KEY, s text, u text, n bigint)"))
    # Index keys are limited to 2048 bytes here: no long texts in indexed columns.
    indexed = rng.random() < 0.5
    for i in range(rng.randrange(4, 12)):
        def tv():
            r = rng.random()
            if r < 0.1:
                return None
            if r < 0.2 and not indexed:
                return rng.choice(LONG_TEXTS)
            return rng.choice(TEXTS) if rng.random() < 0.7 else random_text(rng)
        n = None if rng.random() < 0.1 else rng.choice(INTS + STARTS)
        w.setup.append(Query("INSERT INTO t VALUES ($1, $2, $3, $4)", params=[i, tv(), tv(), n]))

    if indexed:
        # Plain and expression indexes: LIKE and comparisons over indexed
        # text must give what a scan gives.
        w.setup += ["CREATE INDEX t_s ON t (s)", "CREATE INDEX t_u ON t (u)"]
        if rng.random() < 0.5:
            w.setup.append(Query("CREATE INDEX t_ls ON t (LOWER(s))", pg_sql="CREATE INDEX t_ls ON t (lower(s))"))
        if rng.random() < 0.5:
            w.setup.append(Query("CREATE INDEX t_ss ON t (SUBSTR(u, 1, 2))", pg_sql="CREATE INDEX t_ss ON t (vsubstr(u, 1, 2))"))
        if rng.random() < 0.5:
            # A partial index whose predicate a query repeats.
            w.setup.append(Query("CREATE INDEX t_pl ON t (u) WHERE s LIKE 'a%'",
                                 pg_sql="CREATE INDEX t_pl ON t (u) WHERE s ILIKE 'a%' ESCAPE ''"))

    cross_tables(rng, w)
    if rng.random() < 0.3:
        big_table(rng, w)
    lit, scan = Gen(rng, False), Gen(rng, True)
    lit.texts = scan.texts = TEXTS + [random_text(rng) for _ in range(12)]
    for _ in range(rng.randrange(25, 45)):
        k = rng.randrange(15)
        if k <= 2:
            e = lit.text(rng.randrange(1, 4))
            w.queries.append(Query("SELECT %s" % e.o, pg_sql="SELECT %s" % e.p))
        elif k == 3:
            e = lit.integer(rng.randrange(0, 3)) if rng.random() < 0.5 else lit.cond(rng.randrange(0, 3))
            w.queries.append(Query("SELECT %s" % e.o, pg_sql="SELECT %s" % e.p))
        elif k == 4:
            e = lit.array(rng.randrange(0, 3)) if rng.random() < 0.7 else nested_array(rng, lit)
            if rng.random() < 0.5 and not e.t.startswith("nested"):
                w.queries.append(Query("SELECT CAST(%s AS TEXT)" % e.o, pg_sql="SELECT %s" % pg_text(e)))
            else:
                w.queries.append(Query("SELECT %s" % e.o, pg_sql="SELECT %s" % e.p))
        elif k <= 7:
            e = scan.text(rng.randrange(1, 4)) if rng.random() < 0.6 else scan.integer(rng.randrange(0, 3))
            w.queries.append(Query("SELECT id, %s FROM t" % e.o, pg_sql="SELECT id, %s FROM t" % e.p))
        elif k <= 9:
            c = scan.cond(rng.randrange(0, 3))
            w.queries.append(Query("SELECT id FROM t WHERE %s" % c.o, pg_sql="SELECT id FROM t WHERE %s" % c.p,
                                   agree=long_pattern))
        elif k == 10:
            w.queries.append(indexed_lookup(rng, scan))
        elif k == 11:
            w.queries.append(grouped(rng, scan))
        elif k == 12:
            # The same text again with other values (the statement cache's
            # plans for it).
            first = with_params(rng)
            w.queries.append(first)
            for _ in range(rng.randrange(0, 3)):
                again = with_params(rng)
                while again.sql != first.sql:
                    again = with_params(rng)
                w.queries.append(again)
        elif k == 13:
            r = rng.random()
            w.queries.append(risky(rng, lit) if r < 0.25 else text_forms(rng) if r < 0.6 else cross_query(rng))
        else:
            # A write through the functions, then a read of what was stored.
            e, c = scan.text(rng.randrange(1, 3)), scan.cond(1)
            w.queries.append(Query("UPDATE t SET u = %s WHERE %s" % (e.o, c.o),
                                   pg_sql="UPDATE t SET u = %s WHERE %s" % (e.p, c.p)))
            w.queries.append(Query("SELECT id, u, n FROM t"))
    for q_ in w.queries:
        q_.agree = q_.agree or long_pattern
    return w


# Small alphabets, so that matches, repeats and overlaps are common.
CROSS_TEXT = "aAbé😀 !%_"
CROSS_PATTERN = "aAbé😀%%__!"


def cross_tables(rng: random.Random, w: Workload):
    """Tables of many short texts (w) and LIKE patterns (pt) over small
    alphabets, for whole cross products of texts and patterns in one query."""
    w.setup.append(Query("CREATE TABLE w (id INTEGER PRIMARY KEY, s TEXT)",
                         pg_sql="CREATE TABLE w (id bigint PRIMARY KEY, s text)"))
    w.setup.append(Query("CREATE TABLE pt (id INTEGER PRIMARY KEY, pat TEXT)",
                         pg_sql="CREATE TABLE pt (id bigint PRIMARY KEY, pat text)"))
    texts = {""} | {"".join(rng.choice(CROSS_TEXT) for _ in range(rng.randrange(1, 7))) for _ in range(30)}
    pats = {"".join(rng.choice(CROSS_PATTERN) for _ in range(rng.randrange(0, 6))) for _ in range(30)}
    for i, t in enumerate(sorted(texts)):
        w.setup.append(Query("INSERT INTO w VALUES ($1, $2)", params=[i, t]))
    for i, pat in enumerate(sorted(pats)):
        w.setup.append(Query("INSERT INTO pt VALUES ($1, $2)", params=[i, pat]))


def cross_query(rng: random.Random) -> Query:
    k = rng.randrange(4)
    if k == 0:
        neg = "NOT " if rng.random() < 0.3 else ""
        return Query("SELECT w.id, pt.id FROM w, pt WHERE w.s %sLIKE pt.pat" % neg,
                     pg_sql="SELECT w.id, pt.id FROM w, pt WHERE w.s %sILIKE pt.pat ESCAPE ''" % neg)
    if k == 1:
        # With '!' as the escape character; patterns ending in '!' are left
        # out (PostgreSQL refuses a pattern that ends in its escape character).
        return Query("SELECT w.id, pt.id, CASE WHEN pt.pat LIKE '%!' ESCAPE '#' THEN NULL "
                     "ELSE w.s LIKE pt.pat ESCAPE '!' END FROM w, pt",
                     pg_sql="SELECT w.id, pt.id, CASE WHEN pt.pat LIKE '%!' ESCAPE '#' THEN NULL "
                            "ELSE w.s ILIKE pt.pat ESCAPE '!' END FROM w, pt")
    if k == 2:
        return Query("SELECT a.id, b.id, INSTR(a.s, b.s), REPLACE(a.s, b.s, '<>'), a.s || b.s FROM w a, w b",
                     pg_sql="SELECT a.id, b.id, strpos(a.s, b.s), vreplace(a.s, b.s, '<>'), a.s || b.s FROM w a, w b")
    return Query("SELECT a.id, b.id, TRIM(a.s, b.s), LTRIM(a.s, b.s), RTRIM(a.s, b.s), a.s < b.s FROM w a, w b",
                 pg_sql="SELECT a.id, b.id, btrim(a.s, b.s), ltrim(a.s, b.s), rtrim(a.s, b.s), a.s < b.s FROM w a, w b")


def big_table(rng: random.Random, w: Workload):
    """A table of thousands of rows and aggregates over its texts: the fused
    aggregate scans (stored-byte filters, LENGTH expressions, MIN/MAX merged
    from parallel parts) against PostgreSQL."""
    w.setup.append(Query("CREATE TABLE big (id INTEGER PRIMARY KEY, s TEXT, b BLOB, n INTEGER, r REAL)",
                         pg_sql="CREATE TABLE big (id bigint PRIMARY KEY, s text, b bytea, n bigint, r float8)"))
    if rng.random() < 0.5:
        w.setup.append("CREATE INDEX big_s ON big (s)")
    rows = rng.choice([2000, 5000, 9000])
    pool = TEXTS + [random_text(rng) for _ in range(200)]
    for lo in range(0, rows, 500):
        vals, params = [], []
        for i in range(lo, min(rows, lo + 500)):
            t = None if rng.random() < 0.05 else rng.choice(pool)
            bb = None if rng.random() < 0.05 else rng.choice(pool).encode()
            n = None if rng.random() < 0.05 else rng.choice(INTS[:13])
            r = None if rng.random() < 0.05 else rng.choice(FLOATS)
            k = len(params)
            vals.append("($%d, $%d, $%d, $%d, $%d)" % (k + 1, k + 2, k + 3, k + 4, k + 5))
            params += [i, t, bb, n, r]
        w.setup.append(Query("INSERT INTO big VALUES " + ", ".join(vals), params=params))
    lo_, hi_ = sorted([rng.choice(pool), rng.choice(pool)])
    where = rng.choice(["", " WHERE s > %s" % q(lo_), " WHERE s BETWEEN %s AND %s" % (q(lo_), q(hi_)),
                        " WHERE s = %s" % q(lo_), " WHERE s <> %s" % q(lo_), " WHERE n > 3",
                        " WHERE s LIKE %s" % q(like_prefix(rng))])
    pg_where = where.replace(" LIKE ", " ILIKE ") + (" ESCAPE ''" if " LIKE " in where else "")
    w.queries += [
        Query("SELECT MIN(s), MAX(s), COUNT(s), COUNT(*) FROM big" + where,
              pg_sql="SELECT min(s), max(s), count(s), count(*) FROM big" + pg_where),
        # (PostgreSQL has no MIN and MAX of bytea: hex text sorts alike)
        Query("SELECT MIN(b), MAX(b), COUNT(b) FROM big" + where,
              pg_sql="SELECT min(encode(b, 'hex')), max(encode(b, 'hex')), count(b) FROM big" + pg_where,
              ref_row=lambda r: tuple(bytes.fromhex(x) if isinstance(x, str) else x for x in r)),
        Query("SELECT SUM(LENGTH(s)), SUM(LENGTH(b)), SUM(LENGTH(n)), SUM(LENGTH(r)), COUNT(LENGTH(s)) FROM big" + where,
              pg_sql="SELECT sum(char_length(s))::bigint, sum(octet_length(b))::bigint, sum(char_length(n::text))::bigint, "
                     "sum(char_length(vtf(r)))::bigint, count(char_length(s)) FROM big" + pg_where),
        Query("SELECT AVG(LENGTH(s || 'x')), SUM(LENGTH(s) * 2 - 1) FROM big" + where,
              pg_sql="SELECT avg(char_length(s || 'x'))::float8, sum(char_length(s) * 2 - 1)::bigint FROM big" + pg_where),
        Query("SELECT LENGTH(s) AS k, COUNT(*), MIN(s), MAX(UPPER(s)) FROM big GROUP BY LENGTH(s)",
              pg_sql="SELECT char_length(s) AS k, count(*), min(s), max(upper(s)) FROM big GROUP BY char_length(s)"),
        Query("SELECT s, COUNT(*) FROM big GROUP BY s"),
        Query("SELECT id, s FROM big ORDER BY s, id LIMIT 20", pg_sql="SELECT id, s FROM big ORDER BY s NULLS FIRST, id LIMIT 20",
              ordered=True),
        Query("SELECT id, s FROM big ORDER BY s DESC, id LIMIT 20 OFFSET 7",
              pg_sql="SELECT id, s FROM big ORDER BY s DESC NULLS LAST, id LIMIT 20 OFFSET 7", ordered=True),
        Query("SELECT COUNT(DISTINCT s), COUNT(DISTINCT LOWER(s)) FROM big" + where,
              pg_sql="SELECT count(DISTINCT s), count(DISTINCT lower(s)) FROM big" + pg_where),
    ]


def long_pattern(ours: Outcome, _ref: Outcome) -> bool:
    """A pattern built from a long column value passes this engine's limit on
    LIKE patterns (10,000 bytes), which PostgreSQL does not have."""
    return ours.kind == "error" and "LIKE pattern too long" in ours.message


def like_prefix(rng: random.Random) -> str:
    """A pattern with a literal prefix (the shape an index range serves)."""
    pre = "".join(rng.choice(["a", "A", "b", "x", "X", "é", "S", "s", "t", "m", "_", "%", " ", "日", "\\"])
                  for _ in range(rng.randrange(0, 4)))
    return pre + rng.choice(["%", "", "_%", "%a", "%s%", "_"])


def indexed_lookup(rng: random.Random, g: Gen) -> Query:
    """Comparisons and LIKE on the (maybe indexed) columns and expressions."""
    col = rng.choice(["s", "u"])
    k = rng.randrange(7)
    if k == 6:
        pat, v = rng.choice(["a%", "A%", "ab%", "a_%", "%a"]), rng.choice(TEXTS)
        return Query("SELECT id FROM t WHERE s LIKE %s AND u = %s" % (q(pat), q(v)),
                     pg_sql="SELECT id FROM t WHERE s ILIKE %s ESCAPE '' AND u = %s" % (q(pat), q(v)))
    if k <= 1:
        pat = like_prefix(rng)
        neg = "NOT " if rng.random() < 0.2 else ""
        if rng.random() < 0.3:
            esc = rng.choice(["!", "\\", "a"])
            pat = pat.replace("%", esc + "%", 1) if rng.random() < 0.5 else pat
            if pat.endswith(esc):
                pat += "x"
            return Query("SELECT id FROM t WHERE %s %sLIKE %s ESCAPE %s" % (col, neg, q(pat), q(esc)),
                         pg_sql="SELECT id FROM t WHERE %s %sILIKE %s ESCAPE %s" % (col, neg, q(pat), q(esc)))
        return Query("SELECT id FROM t WHERE %s %sLIKE %s" % (col, neg, q(pat)),
                     pg_sql="SELECT id FROM t WHERE %s %sILIKE %s ESCAPE ''" % (col, neg, q(pat)))
    v = rng.choice(TEXTS)
    if k == 2:
        op = rng.choice(["=", "<", ">", "<=", ">=", "<>"])
        return Query("SELECT id FROM t WHERE %s %s %s" % (col, op, q(v)))
    if k == 3:
        lo, hi = sorted([rng.choice(TEXTS), rng.choice(TEXTS)])
        return Query("SELECT id FROM t WHERE %s BETWEEN %s AND %s" % (col, q(lo), q(hi)))
    if k == 4:
        vs = [rng.choice(TEXTS) for _ in range(rng.randrange(1, 4))]
        return Query("SELECT id FROM t WHERE %s IN (%s)" % (col, ", ".join(q(x) for x in vs)))
    if rng.random() < 0.5:
        return Query("SELECT id FROM t WHERE LOWER(s) = %s" % q(v.lower() if v.isascii() else v),
                     pg_sql="SELECT id FROM t WHERE lower(s) = %s" % q(v.lower() if v.isascii() else v))
    return Query("SELECT id FROM t WHERE SUBSTR(u, 1, 2) = %s" % q(v[:2]),
                 pg_sql="SELECT id FROM t WHERE vsubstr(u, 1, 2) = %s" % q(v[:2]))


def grouped(rng: random.Random, g: Gen) -> Query:
    """Sorting, grouping and DISTINCT over string expressions (byte order:
    PostgreSQL's C collation)."""
    e = g.text(rng.randrange(1, 3))
    k = rng.randrange(5)
    if k == 4:
        # Equal arrays group together (NULL elements equal to each other in
        # both engines).
        a = g.array(1, rng.choice(["text", "int"]), n=rng.randrange(1, 3))
        return Query("SELECT DISTINCT %s FROM t" % a.o, pg_sql="SELECT DISTINCT %s FROM t" % a.p)
    if k == 0:
        return Query("SELECT %s AS x, id FROM t ORDER BY x, id" % e.o,
                     pg_sql="SELECT %s AS x, id FROM t ORDER BY x NULLS FIRST, id" % e.p, ordered=True)
    if k == 1:
        return Query("SELECT %s AS x, COUNT(*) FROM t GROUP BY %s" % (e.o, e.o),
                     pg_sql="SELECT %s AS x, COUNT(*) FROM t GROUP BY %s" % (e.p, e.p))
    if k == 2:
        return Query("SELECT DISTINCT %s FROM t" % e.o, pg_sql="SELECT DISTINCT %s FROM t" % e.p)
    return Query("SELECT MIN(%s), MAX(%s), COUNT(%s) FROM t" % (e.o, e.o, e.o),
                 pg_sql="SELECT min(%s), max(%s), count(%s) FROM t" % (e.p, e.p, e.p))


def with_params(rng: random.Random) -> Query:
    """The functions over parameters (the values arrive typed from Python)."""
    s, f = rng.choice(TEXTS + LONG_TEXTS[:2] + [None]), rng.choice(NEEDLES + [None])
    st, ln = rng.choice(STARTS + [None]), rng.choice(LENGTHS)
    k = rng.randrange(7)
    if k >= 5:
        # A Python list is an ARRAY parameter.
        op = rng.choice(["=", "<>", "<", ">="])
        qn = rng.choice(["ANY", "ALL"])
        if rng.random() < 0.5:
            vals = [rng.choice(INTS + STARTS) for _ in range(rng.randrange(0, 5))]
            col, pt = "n", "bigint[]"
        else:
            vals = [rng.choice(TEXTS) for _ in range(rng.randrange(0, 5))]
            col, pt = rng.choice(["s", "u"]), "text[]"
        if k == 6 and vals:
            return Query("SELECT CAST($1 AS TEXT), $1 = $1", params=[vals],
                         pg_sql="SELECT $1::%s, $1::%s = $1::%s" % (pt, pt, pt),
                         ref_row=lambda r: (array_text(r[0]), r[1]))
        return Query("SELECT id FROM t WHERE %s %s %s($1)" % (col, op, qn), params=[vals],
                     pg_sql="SELECT id FROM t WHERE %s %s %s($1::%s)" % (col, op, qn, pt))
    if k == 0:
        return Query("SELECT SUBSTR($1, $2, $3), LENGTH($1)", params=[s, st, ln],
                     pg_sql="SELECT vsubstr($1::text, $2::bigint, $3::bigint), char_length($1::text)")
    if k == 1:
        return Query("SELECT INSTR($1, $2), REPLACE($1, $2, '<>')", params=[s, f],
                     pg_sql="SELECT strpos($1::text, $2::text), vreplace($1::text, $2::text, '<>')")
    if k == 2:
        pat = like_prefix(rng)
        return Query("SELECT $1 LIKE $2, $1 NOT LIKE $2", params=[s, pat],
                     pg_sql="SELECT $1::text ILIKE $2::text ESCAPE '', $1::text NOT ILIKE $2::text ESCAPE ''")
    if k == 3:
        return Query("SELECT TRIM($1, $2), LTRIM($1, $2), RTRIM($1, $2), UPPER($1), LOWER($1)", params=[s, f],
                     pg_sql="SELECT btrim($1::text, $2::text), ltrim($1::text, $2::text), rtrim($1::text, $2::text), "
                            "upper($1::text), lower($1::text)")
    if rng.random() < 0.5:
        return Query("SELECT CONCAT($1, $2, $3), $1 || $2", params=[s, f, st],
                     pg_sql="SELECT concat($1::text, $2::text, $3::bigint), $1::text || $2::text")
    return Query("SELECT id FROM t WHERE LOWER(s) = $1 OR SUBSTR(u, 1, 2) = $2 OR s LIKE $3", params=[s, f, like_prefix(rng)],
                 pg_sql="SELECT id FROM t WHERE lower(s) = $1::text OR vsubstr(u, 1, 2) = $2::text "
                        "OR s ILIKE $3::text ESCAPE ''")


def risky(rng: random.Random, g: Gen) -> Query:
    """Statements that fail (a NULL operand gives NULL here before the other
    operands are looked at: none of them is NULL)."""
    a = g._text_lit()
    k = rng.randrange(4)
    if k == 0:
        # A multi-character ESCAPE (this engine also refuses the empty one,
        # which PostgreSQL reads as no escape character).
        esc = rng.choice(["ab", "!!", "éé", "\\\\"])
        return Query("SELECT %s LIKE 'a%%' ESCAPE %s" % (a.o, q(esc)),
                     pg_sql="SELECT %s ILIKE 'a%%' ESCAPE %s" % (a.p, q(esc)))
    if k == 1:
        # Wrong argument counts: PostgreSQL finds no such function (its own
        # error class), this engine reports the count.
        f = rng.choice(["UPPER()", "LOWER('a', 'b')", "LENGTH()", "REPLACE('a', 'b')", "INSTR('a')",
                        "SUBSTR('abc')", "SUBSTR('a', 1, 2, 3)", "HEX()", "LTRIM()"])
        return Query("SELECT " + f, any_error=True)
    if k == 2:
        # A start or length that is not an INTEGER.
        return Query("SELECT SUBSTR(%s, %s)" % (a.o, rng.choice(["'1'", "1.5", "TRUE"])),
                     pg_sql="SELECT substr(%s, 'x'::text)" % a.p, any_error=True)
    # LIKE over a non-text value: this engine refuses it when it runs,
    # PostgreSQL finds no such operator.
    return Query("SELECT %s LIKE 'a'" % rng.choice(["1", "1.5", "TRUE", "CAST('a' AS BYTEA)", "ARRAY['a']"]),
                 pg_sql="SELECT 1 ILIKE 'a'", any_error=True)
