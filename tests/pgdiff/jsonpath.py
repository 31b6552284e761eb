"""The SQL/JSON path language in depth, for the differential driver.

    .venv/bin/python tests/pgdiff/run.py jsonpath --seeds 0:300 [--strict-errors]

Each seed draws random documents (objects, arrays, nesting, empty containers,
nulls, numbers of many spellings, strings with unicode and escapes, booleans)
and random paths over them: lax and strict mode, every accessor (members,
quoted members, wildcards, subscripts with expressions, last, ranges, negative
and out-of-range indexes, recursive descent with levels), filters with @, $ and
variables, nested filters, exists, is unknown, like_regex with flags, starts
with, comparisons across types, the logical operators, arithmetic (unary minus
over sequences, division by zero, big operands), the item methods, datetime()
with and without templates and the comparisons between datetime kinds (the
_tz functions, under session time zones with daylight saving), exact decimal
arithmetic (each result minus a close decimal, so that the last digit shows),
syntax errors and paths with a piece cut out or put in, long chains of steps,
paths stored in a table column applied to a column of documents, path calls in
generated columns, CHECKs, views, an expression index and bound parameters,
and @? / @@ over GIN-indexed tables (both operator classes) against an
unindexed copy, also inside a write transaction.

Where this engine differs on purpose the generator keeps out of it, or gives
PostgreSQL its own spelling; each such place carries a comment saying what
differs. The calls of one path through every function and operator, and the
rules under which outcomes that differ on purpose agree, are in
jsonpath_calls.py. The differences that shape the documents:

- in lax mode a member or wildcard-member accessor over an array gives nothing
  for the whole array as soon as one element is no object holding the key
  (PostgreSQL skips that element): arrays reached in lax mode hold either no
  objects or objects with one set of keys;
- comparisons, starts with and like_regex take an array operand as a whole
  (unknown) where PostgreSQL unwraps it in lax mode, and item methods flatten
  nested arrays completely in lax mode (PostgreSQL: one level): lax paths run
  over documents whose only arrays are the top level's and hold scalars or
  objects, and never compare the root of an array document itself;
- .** does not descend into arrays here: it runs over documents without arrays;
- an array or object compared with JSON null is unknown here (PostgreSQL
  takes null against any other kind as unequal: true for !=, false for the
  other operators): random paths holding a comparison run over documents
  whose nulls are made strings;
- JSONB numbers are 64-bit integers or doubles here (PostgreSQL: exact
  decimals): results compare as numbers with a float tolerance, and numbers
  no double holds reach the path only through JSON (text) documents.

And those that shape the comparisons (each rule is an `agree` below): @? and @@
raise evaluation errors (PostgreSQL's operators are silent); a silenced error
leaves no item (PostgreSQL keeps the items found before it); with only the
first item wanted, lax evaluation stops at it, but each accessor takes its
whole input first (PostgreSQL goes depth first), also under an exists()
inside a predicate, where a later element's error makes it unknown here; unary minus refuses a
non-number in lax mode too; comparing datetime kinds one of which has a zone
needs the _tz form also where the answer would be unknown; path syntax errors
and missing variables are invalid values here; `&&` and `||` evaluate both
operands (PostgreSQL stops at a left one that decides), so a variable a
mutation made missing on their right fails here only.
"""
from __future__ import annotations

import decimal
import random
import re

from jsonb import dumps_doc, lit, wide_ints_as_reals
from jsonb import num_text as jsonb_num_text
from jsonpath_calls import (PG_SILENT, Calls, Raw, any_of, as_float, doc_sqls, lax_unary_agrees, numbers_as_floats,
                            str_text_path, strip_ids, tz_usage_agrees, unordered_items)
from peer import Query, RandomChoices, Workload, in_transaction

KEYS = ["a", "b", "c", "ab", "x", "é", "a b", "日本", "q\"t", "", "A", "size", "last", "1"]
STRINGS = ["", "a", "abc", "ABC", "aBc", "a b", "é", "日本語", "😀", "tab\tnl\n", "q\"uote", "back\\slash",
           "a.c", "abc\nabc", "b", "ab", "1", "-3", "2020-01-01", "null", "true", "  sp  "]
INTS = [0, 1, -1, 2, 3, 5, 7, 10, 42, -42, 100, 2147483647, -2147483648, 2147483648,
        9223372036854775807, -9223372036854775808]
REALS = [0.5, -0.5, 1.5, 2.25, -3.75, 0.125, 123.456, 0.001, -0.001, 1e-05 * 3, 12345.5, 2.5, -2.5]
# Number spellings only a JSON (text) document keeps as written here; PostgreSQL's
# JSONB keeps them as exact decimals too.
EXOTIC = ["-0", "0.0", "1.50", "1e2", "1E+2", "-1.5e-3", "2.5e1", "123456789012345678901234567890",
          "-98765432109876543210", "0.1000000000000000000001", "1e-20", "18446744073709551615",
          "9223372036854775808", "3.0", "-7.25"]

DATES = ["2017-03-10", "2020-02-29", "1999-12-31", "2024-01-01", "0001-01-01", "2024-03-10", "2024-11-03",
         "2024-3-5", "+2024-01-01", "12345-01-01", "99-01-01"]
TIMES = ["12:34:56", "00:00:00", "23:59:59", "12:34:56.789", "08:00:00.5", "02:30:00", "01:30:00", "1:2:3",
         "10:0:0", "23:59:59.999999"]
ZONES = ["+05", "+05:30", "-08", "-03:00", "+00", "Z"]


class Gen(RandomChoices):
    def __init__(self, rng: random.Random):
        self.rng = rng

    # -- documents ------------------------------------------------------------
    def scalar(self, exotic=False):
        k = self.rng.randrange(12)
        if k == 0:
            return None
        if k == 1:
            return self.chance(0.5)
        if k <= 4:
            return self.pick(INTS[:11]) if self.chance(0.8) else self.pick(INTS)
        if k == 5:
            return self.pick(REALS)
        if k == 6 and exotic:
            return Raw(self.pick(EXOTIC))
        return self.pick(STRINGS)

    def key(self):
        return self.pick(KEYS[:5]) if self.chance(0.7) else self.pick(KEYS)

    def tree(self, depth=0, maxdepth=4, exotic=False):
        """No arrays at all."""
        if depth >= maxdepth or self.chance(0.35 if depth else 0.1):
            return self.scalar(exotic)
        return {self.key(): self.tree(depth + 1, maxdepth, exotic) for _ in range(self.rng.randrange(0, 5))}

    def flat(self, exotic=False):
        """What lax paths run over: arrays only at the top, holding scalars or
        objects with one set of keys; objects hold scalars and objects."""
        k = self.rng.randrange(5)
        if k == 0:
            return [self.scalar(exotic) for _ in range(self.rng.randrange(0, 6))]
        if k == 1:
            keys = list({self.key() for _ in range(self.rng.randrange(1, 4))})
            return [{kk: self.tree(2, 3, exotic) for kk in keys} for _ in range(self.rng.randrange(0, 4))]
        if k == 2:
            return self.scalar(exotic)
        return self.tree(0, 3, exotic)

    def general(self, depth=0, maxdepth=4, exotic=False):
        """Anything: what strict paths run over."""
        k = self.rng.randrange(10)
        if depth >= maxdepth or k < 3:
            return self.scalar(exotic)
        if k < 6:
            return [self.general(depth + 1, maxdepth, exotic) for _ in range(self.rng.randrange(0, 5))]
        return {self.key(): self.general(depth + 1, maxdepth, exotic) for _ in range(self.rng.randrange(0, 5))}

    # -- paths ----------------------------------------------------------------
    def qkey(self, k):
        """A member accessor for key k: bare when it is an identifier."""
        # (a bare key may begin with a digit here, not in PostgreSQL)
        if k and not k[0].isdigit() and all(c.isalnum() or c == "_" or ord(c) >= 0x80 for c in k) and \
                self.chance(0.7) and \
                k.lower() not in ("size", "last", "type", "abs", "double", "floor"):
            return "." + k
        return "." + str_text_path(k)

    def num_lit(self):
        return self.pick(["0", "1", "2", "-1", "1.5", "0.5", "10", "2147483647", "1e2", "-0.5", "3",
                          ".5", "1.", "100000000000000000000", "1e-3"])

    def literal(self, strings=True, nulls=False):
        k = self.rng.randrange(6)
        if k == 0:
            return self.pick(["null", "true", "false"] if nulls else ["true", "false"])
        if k <= 2 or not strings:
            return self.num_lit()
        return str_text_path(self.pick(STRINGS[:12]))

    def subscript(self, in_filter):
        k = self.rng.randrange(14)
        if k < 3:
            return str(self.rng.randrange(0, 4))
        if k == 3:
            return self.pick(["-1", "100", "1.9", "-0.5", "2147483648", "1e10"])
        if k == 4:
            return "last"
        if k == 5:
            return "last - 1"
        if k == 6:
            return "%d to %d" % (self.rng.randrange(-1, 3), self.rng.randrange(-1, 5))
        if k == 7:
            return "%s to last" % self.rng.randrange(0, 3)
        if k == 8:
            return "0, last"
        if k == 9:
            return "1, 0, 1"
        if k == 10:
            return "$.size() - 1" if self.chance(0.5) else "1 + 1"
        if k == 11:
            return "$v"
        return self.pick(['"a"', "null", "$", "last * 2 - 10", "$[0]", "-last"])

    def accessor(self, lax, in_filter, depth, tree_doc):
        k = self.rng.randrange(20)
        if k < 5:
            return self.qkey(self.key())
        if k == 5:
            return ".*"
        if k <= 7:
            return "[*]"
        if k <= 10:
            return "[%s]" % self.subscript(in_filter)
        if k == 11 and tree_doc:
            # ({last} is the deepest level of the whole document here, PostgreSQL
            # takes each branch's own last level)
            return self.pick([".**", ".**{1}", ".**{0}", ".**{2}", ".**{1 to last}", ".**{0 to 1}",
                              ".**{2 to 5}", ".**{3 to 1}"])
        if k <= 13 and depth < 2:
            return " ? (%s)" % self.pred(lax, True, depth + 1, tree_doc)
        return "." + self.method()

    def method(self):
        return self.pick(["type()", "size()", "double()", "ceiling()", "floor()", "abs()", "keyvalue()",
                          "type()", "size()", "keyvalue().key", "keyvalue().value"])

    def chain(self, lax, in_filter, depth, tree_doc, n=None):
        base = "@" if in_filter and self.chance(0.6) else ("$v" if self.chance(0.05) else "$")
        for _ in range(self.rng.randrange(0, 4) if n is None else n):
            base += self.accessor(lax, in_filter, depth, tree_doc)
        return base

    def operand(self, lax, in_filter, depth, tree_doc):
        k = self.rng.randrange(10)
        if k < 3:
            return self.literal()
        if k == 3:
            return "$v"
        if k == 4:
            return "%s %s %s" % (self.chain(lax, in_filter, depth, tree_doc, 1), self.pick("+-*/%"), self.num_lit())
        c = self.chain(lax, in_filter, depth, tree_doc)
        if lax and c in ("$", "@"):
            # (the root itself may be an array: see the header)
            c += self.pick([".a", "[*]", ".type()", ".size()"]) if c == "$" else ""
        return c

    def pred(self, lax, in_filter, depth, tree_doc):
        k = self.rng.randrange(16)
        op = lambda: self.operand(lax, in_filter, depth, tree_doc)
        if k < 6:
            return "%s %s %s" % (op(), self.pick(["==", "!=", "<>", "<", "<=", ">", ">="]), op())
        if k == 6:
            return "exists(%s)" % self.chain(lax, in_filter, depth, tree_doc)
        if k == 7 and depth < 3:
            return "%s && %s" % (self.pred(lax, in_filter, depth + 1, tree_doc), self.pred(lax, in_filter, depth + 1, tree_doc))
        if k == 8 and depth < 3:
            return "%s || %s" % (self.pred(lax, in_filter, depth + 1, tree_doc), self.pred(lax, in_filter, depth + 1, tree_doc))
        if k == 9 and depth < 3:
            return "!(%s)" % self.pred(lax, in_filter, depth + 1, tree_doc)
        if k == 10 and depth < 3:
            return "(%s) is unknown" % self.pred(lax, in_filter, depth + 1, tree_doc)
        if k == 11:
            return "%s starts with %s" % (op(), self.pick(['"a"', '""', '"ab"', '"é"', "$s"]))
        if k == 12:
            pat = self.pick(["^a", "a$", "^a.c$", "[0-9]+", "(a|b)c", "A", "x*", "^$", "b.", "\\\\.", "日本",
                             "^.*$", "^[a-z ]+$", "c\\\\b"])
            fl = self.pick(["", "", "i", "s", "m", "q", "is", "iq", "ms", "imsq", "ii"])
            return '%s like_regex "%s"%s' % (op(), pat, ' flag "%s"' % fl if fl else "")
        if k == 13:
            return "%s == %s" % (op(), self.pick(["false", "true", '""']))
        if k == 14:
            return "%s %s %s" % (op(), self.pick(["<", ">", "=="]), op())
        return "exists(%s ? (%s))" % (self.chain(lax, in_filter, depth, tree_doc, 1),
                                      self.pred(lax, True, depth + 1, tree_doc)) if depth < 3 else "true == true"

    def path(self, lax, tree_doc):
        """A random path text (expression or predicate root)."""
        while True:
            p = self.path_once(lax, tree_doc)
            # PostgreSQL relaxes strict mode below a .** (structural errors of
            # the accessors after it are ignored); here strict stays strict
            if not lax and re.search(r"\.\*\*(\{[^}]*\})?\s*[.\[?]", p):
                continue
            # the ids of .keyvalue() number objects in order of appearance here
            # (PostgreSQL: byte offsets): only its key and value go on
            return re.sub(r"keyvalue\(\)(?=\s*[.\[?])(?!\.(?:key|value)(?!\w))", "keyvalue().value", p)

    def path_once(self, lax, tree_doc):
        k = self.rng.randrange(12)
        if k < 6:
            body = self.chain(lax, False, 0, tree_doc, self.rng.randrange(1, 5))
        elif k < 8:
            body = self.pred(lax, False, 0, tree_doc)
        elif k == 8:
            body = "%s %s %s" % (self.operand(lax, False, 0, tree_doc), self.pick("+-*/%"),
                                 self.operand(lax, False, 0, tree_doc))
        elif k == 9:
            body = "-" + self.chain(lax, False, 0, tree_doc, self.rng.randrange(1, 3))
        elif k == 10:
            body = "(%s)" % self.pred(lax, False, 0, tree_doc)
        else:
            body = self.literal(nulls=True)
        if lax:
            return self.pick(["", "", "lax ", "LAX "]) + body
        # (a mode word needs no blank after it here: PostgreSQL wants one before
        # anything but $)
        return self.pick(["strict ", "STRICT ", "strict" if body.startswith("$") else "strict "]) + body


COMPARISON = re.compile(r"==|!=|<>|<|>")


def nulls_as_strings(d):
    """Document d with each JSON null the string "null"."""
    if d is None:
        return "null"
    if isinstance(d, dict):
        return {k: nulls_as_strings(v) for k, v in d.items()}
    if isinstance(d, list):
        return [nulls_as_strings(x) for x in d]
    return d


def random_paths(g: Gen, c: Calls):
    for _ in range(14):
        lax = g.chance(0.6)
        tree_doc = g.chance(0.3)
        exotic = g.chance(0.3)
        if tree_doc:
            d = g.tree(exotic=exotic)
        elif lax:
            d = g.flat(exotic)
        else:
            d = g.general(exotic=exotic)
        p = g.path(lax, tree_doc)
        if COMPARISON.search(p):
            # (an array or object compared with null: see the header)
            d = nulls_as_strings(d)
        vars_ = None
        if "$v" in p or "$s" in p or g.chance(0.2):
            # (no null: an object or array compared with null is unknown here,
            # false in PostgreSQL)
            vars_ = dumps_doc({"v": g.pick([1, 0, -1, 2, "a", 1.5]), "s": g.pick(["a", "", "é"])})
        silent = g.pick([None, None, None, "true", "false"])
        ours, pg = doc_sqls(g, d)
        unordered = ".*" in p or "keyvalue" in p or ".**" in p
        c.all(ours, pg, p, vars_, silent, unordered, lax)


# Paths whose outcome both engines must share exactly, over small documents.
FIXED = [
    ("$.a", {"a": 1}), ("strict $.a", {"b": 1}), ('$."a b"', {"a b": [1, 2]}), ('$."q\\"t"', {"q\"t": 5}),
    ("$[last]", [1, 2, 3]), ("$[last - 1]", [1, 2, 3]), ("strict $[last]", []), ("$[last]", []),
    ("$[-1]", [1, 2]), ("strict $[-1]", [1, 2]), ("$[1.9]", [1, 2, 3]), ("$[-0.5]", [1, 2]),
    ("$[2147483648]", [1]), ('$["a"]', [1]), ("$[1 to 10]", [1, 2, 3]), ("strict $[1 to 10]", [1, 2, 3]),
    ("$[2 to 1]", [1, 2, 3]), ("$[0, 0]", [7]), ("$[0]", 5), ("$[1]", 5), ("strict $[0]", 5),
    ("$[*]", 5), ("strict $[*]", 5), ("$[$.size() - 1]", [4, 5]), ("$[last - $[0]]", [1, 2, 3]),
    ("$.**{1}", {"a": {"b": 1}, "c": 2}),
    ("$.**{2 to last}", {"a": {"b": {"c": 1}}}), ("$.**{5}", {"a": 1}), ("$.**{0}", {"a": 1}),
    ("1 / 0", {}), ("1 % 0", {}), ("-7 % 3", {}), ("7 % -3", {}), ("10 / 4", {}), ("1 / 3", {}), ("2 / 3", {}),
    ("0.1 + 0.2 == 0.3", {}), ("1.0 == 1", {}), ("-$.a", {"a": [1, 2]}), ("strict -$.a", {"a": [1, 2]}),
    ("$.a + 1", {"a": [5]}), ("$.a + 1", {"a": [5, 6]}), ("1 + \"a\"", {}), ("-(0)", {}), ("- -1", {}),
    ("$.a * 1e100 * 1e100", {"a": 1e200}), ("99999999999999999999999 * 99999999999999999999999", {}),
    ("$ ? (@ > 1)", [1, 2, 3]), ("strict $ ? (@ > 1)", [1, 2, 3]), ("$[*] ? (@ == 1)", [1, "x"]),
    ("null == null", {}), ("null != 1", {}), ("null < 1", {}), ('"abc" < "abd"', {}), ('"B" < "a"', {}),
    ('"ab" < "abc"', {}), ('"é" > "z"', {}), ("true > false", {}), ("1 == \"1\"", {}), ("$x == 1", {}),
    ("exists($.x)", {}), ("strict exists($.x)", {}), ("$.a == $.b", {"b": 1}), ("strict $.a == $.b", {"b": 1}),
    ('$.s starts with "ab"', {"s": "abc"}), ('$.s starts with "ab"', {"s": 5}), ("$.size()", [1, 2]),
    ("$.size()", 5), ("strict $.size()", 5), ("$.type()", [1]), ("$[*].type()", [1, "a", None, True, {}, []]),
    ("$.abs()", [-1, -2.5]), ("$.ceiling()", 1.2), ("$.ceiling()", -1.2), ("$.floor()", -1.2), ("$.floor()", -0.5),
    ("$.ceiling()", -0.5), ("$.abs()", "x"), ("$.floor()", True), ('$.double()', "1e400"), ('$.double()', "NaN"),
    ('$.double()', " -Infinity "), ('$.double()', " 12 "), ('$.double()', "0x10"), ('$.double()', [1.5, "2"]),
    ("$.keyvalue()", {"b": 2, "a": 1}), ("$.keyvalue()", {}), ("$.keyvalue()", 1), ("strict $.keyvalue()", [{"a": 1}]),
    ("$.keyvalue().key", [{"a": 1}, {"b": 2}]), ("$.datetime()", 1), ("$ ? (@ like_regex \"a.c\" flag \"q\")", "a.c"),
    ("$ ? (@ like_regex \"a.c\" flag \"q\")", "abc"), ("$ ? (@ like_regex \"A.C\" flag \"qi\")", "a.c"),
    ('$ ? (@ like_regex "^b" flag "m")', "a\nb"), ('$ ? (@ like_regex "a.b" flag "s")', "a\nb"),
    ('$ ? (@ like_regex "a.b")', "a\nb"), ("$ ? (@ starts with $s)", "abc"), ("$ ? ((@ > 1) is unknown)", "x"),
    ("$ ? (!(@ > 1))", 0), ("$.a ? (@ > 0).b", {"a": {"b": 1}}),
    ("$ ? (@.a[*] > 2)", {"a": [1, 3]}), ("strict $ ? (@.a[*] > 2)", {"a": [1, 3]}),
    ("$.*", {"a": 1, "bb": 2, "c": {"d": 3}}), ("strict $.*", [1]), ("$.*", [{"a": 1}, {"a": 2}]),
    ("strict $.a", [{"a": 1}]), ("$.a", 5), ("strict $.a", 5), ("$.a.b.c", {"a": {"b": None}}),
    ("$.a.type()", {"a": None}), ("$.a.size()", {"a": {}}), ("$[0].a", [{"a": "x"}]),
    ("last", [1]), ("@ + 1", {}), ("$ ? (last > 0)", [1]), ("$ ? (@[last] > 0)", [[1]]),
    ("true", {}), ("TRUE", {}), ("$.a +", {}), ("$.", {}), ("$ a", {}), ("$[]", []), ("$[1,]", []),
    ("$.**{4294967296}", {}), ("1e", {}), (".5", {}), ("1.", {}), ("0x", {}),
    ("+5", {}), ("$a", {}), ("$1", {}), ("lax", {}), ("strict", {}), ("laxity", {}),
    ("strict$.a", {"a": 1}), ("STRICT $.a", {"a": 1}), ('$ ? (@ like_regex "(")', "x"), ("$.SIZE()", [1]),
    ("$.size", {"size": 3}), ("$.sizes()", {}), ("$ ? (@ starts with 1)", "a"),
    ("exists(@ == 1)", {}), ("!$.a", {}), ("$.a == 1 == 1", {}),
    ("$ ? (@ == 1 || @ == 2 && @ == 3)", 1), ("@ <> 1", {}), ("$ <> 1", 2), (" \t$\n ", 1),
    ("1__0", {}), ("1.5e+3", {}), ("$.a[1 TO LAST]", {"a": [1, 2, 3]}),
    ("$[LAST]", [1, 2]), ("$.**{1 TO last}", {"a": 1}), ("null", {}), ("NULL", {}),
    ("$.a.b", {"a": [{"b": 1}, {"b": 2}]}), ("$.a[*].b", {"a": [{"b": 1}, {"b": 2}]}),
    ("$.datetime().type()", "2017-03-10"), ("$.datetime()", "2017-13-10"),
    ('$ ? (@ like_regex "\\\\d+")', "a12"), ('$ ? (@ like_regex "^\\\\w+$")', "ab_1"),
]


def fixed(g: Gen, c: Calls):
    for p, d in g.rng.sample(FIXED, 24):
        vars_ = dumps_doc({"s": "ab", "v": 1}) if "$s" in p or g.chance(0.2) else None
        ours, pg = doc_sqls(g, d)
        lax = not p.lstrip().lower().startswith("strict")
        unordered = ".*" in p or "keyvalue" in p or ".**" in p
        c.all(ours, pg, p, vars_, g.pick([None, None, "true", "false"]), unordered, lax)


# -- datetimes ---------------------------------------------------------------------
def dt_text(g: Gen) -> str:
    # (a one-digit time field is read here only where no zone follows it and
    # the year has at most four digits: the zone is found from the ninth
    # character on, and a wider year takes two-digit fields; PostgreSQL reads
    # both)
    short = lambda t: ":" in t and len(t.split(":")[0]) < 2 or ":0:" in t
    wide = lambda d: len(d.lstrip("+-").split("-")[0]) > 4
    times2 = [t for t in TIMES if not short(t)]
    k = g.rng.randrange(8)
    if k == 0:
        return g.pick(DATES)
    if k == 1:
        return g.pick(TIMES)
    if k == 2:
        return g.pick(times2) + g.pick(ZONES[:5])
    if k in (3, 4, 7):
        d = g.pick(DATES)
        return "%s%s%s" % (d, g.pick([" ", "T"]), g.pick(times2 if wide(d) else TIMES))
    if k == 5:
        return "%s%s%s%s" % (g.pick(DATES), g.pick([" ", "T"]), g.pick(times2), g.pick(ZONES[:5]))
    return g.pick(["2017-03-10 12:34:56 +05", "2020-02-30", "25:00:00", "x", "",
                   "12:34", "2017/03/10", "10.03.2017", " 2017-03-10 "])


# Templates with an input that matches them character by character (this engine
# reads each field with its exact width: PostgreSQL's variable-width reading of
# a shorter field, and its inputs of other shapes, are kept out).
TEMPLATES = [
    ("yyyy-mm-dd", ["2017-03-10", "2020-02-29", "2021-02-29", "0001-01-01"]),
    ("dd.mm.yyyy", ["10.03.2017", "31.12.1999"]),
    ("HH24:MI:SS", ["12:34:56", "23:59:59", "24:00:00"]),
    ("HH24:MI", ["08:30", "25:00"]),
    ("yyyy-mm-dd HH24:MI:SS", ["2017-03-10 12:34:56", "2020-01-01 00:00:00"]),
    ('yyyy-mm-dd"T"HH24:MI:SS', ["2017-03-10T12:34:56"]),
    ("yyyy-mm-dd HH24:MI:SS TZH:TZM", ["2017-03-10 12:34:56 +05:30", "2017-03-10 12:34:56 -08:00"]),
    ("yyyy-mm-dd HH24:MI:SS TZH", ["2017-03-10 12:34:56 +05", "2017-03-10 12:34:56 -03"]),
    ("HH24:MI:SS TZH:TZM", ["12:34:56 +05:30"]),
    ("dd/mm/yyyy HH12:MI AM", ["10/03/2017 01:15 AM", "10/03/2017 12:00 AM"]),
    ("HH12:MI PM", ["01:15 PM", "12:30 PM"]),
    ("yyyy", ["2017"]), ("HH24", ["07"]), ("MON dd yyyy", ["MAR 10 2017", "dec 31 1999"]),
    ("yyyy-mm-dd HH24:MI:SS.US", ["2017-03-10 12:34:56.123456"]),
    ("yyyy-mm-dd HH24:MI:SS.MS", ["2017-03-10 12:34:56.123"]),
    ("yyyy-mm-dd HH24:MI:SS.FF3", ["2017-03-10 12:34:56.123"]),
]


MONTHS = ["january", "february", "march", "april", "may", "june", "july", "august", "september", "october",
          "november", "december"]
ROMAN = ["I", "II", "III", "IV", "V", "VI", "VII", "VIII", "IX", "X", "XI", "XII"]


def random_template(g: Gen):
    """A template of random directives and the input that matches it, field by
    field at the exact width (YY, Y, YYY, RR, ISO years, day-of-year, Julian
    days, quarters and centuries are read differently by PostgreSQL; an era is
    kept to AD, whose dates both write alike)."""
    y, mo, d = g.rng.randrange(1, 9999), g.rng.randrange(1, 13), g.rng.randrange(1, 29)
    h, mi, sec, us = g.rng.randrange(0, 24), g.rng.randrange(0, 60), g.rng.randrange(0, 60), g.rng.randrange(0, 10 ** 6)
    # (a date without a year is in 1970 here, in year 0 in PostgreSQL: a
    # month or a day comes with a year)
    parts = []
    dated = g.chance(0.8)
    if dated:
        parts.append(g.pick([("YYYY", "%04d" % y), ("yyyy", "%04d" % y)]))
    if dated and g.chance(0.8):
        name = MONTHS[mo - 1]
        parts.append(g.pick([("MM", "%02d" % mo), ("Month", name.capitalize()), ("MONTH", name.upper()),
                             ("Mon", name[:3].capitalize()), ("mon", name[:3]), ("RM", ROMAN[mo - 1])]))
    if dated and g.chance(0.8):
        parts.append(("DD", "%02d" % d))
    timed = g.chance(0.7) or not parts
    if timed:
        if g.chance(0.7):
            parts.append(("HH24", "%02d" % h))
        else:
            mer = "AM" if h < 12 else "PM"
            parts.append(("HH12", "%02d" % (h % 12 or 12)))
            parts.append((mer, mer))
        parts.append(("MI", "%02d" % mi))
        if g.chance(0.8):
            parts.append(("SS", "%02d" % sec))
            k = g.rng.randrange(4)
            if k == 1:
                parts.append(("US", "%06d" % us))
            elif k == 2:
                parts.append(("MS", "%03d" % (us // 1000)))
            elif k == 3:
                n = g.rng.randrange(1, 7)
                parts.append(("FF%d" % n, ("%06d" % us)[:n]))
        if g.chance(0.3):
            zh = g.rng.randrange(-12, 15) or 1
            parts.append(("TZH", "%+03d" % zh))
            if g.chance(0.5):
                parts.append(("TZM", "%02d" % g.pick([0, 30, 45])))
    tpl, inp = [], []
    for i, (directive, text) in enumerate(parts):
        if i:
            sep = g.pick([" ", "-", "/", ":", ".", ",", ";", "\"T\""])
            if directive in ("AM", "PM") or (directive == "TZM" and g.chance(0.5)):
                sep = " " if directive in ("AM", "PM") else ":"
            tpl.append(sep)
            inp.append(sep.strip('"'))
        tpl.append(directive)
        inp.append(text)
    return "".join(tpl), "".join(inp)


def datetimes(g: Gen, c: Calls, out):
    # the _tz calls convert with the session time zone (daylight saving
    # included); the plain calls must not depend on it
    zone = g.pick(["UTC", "UTC", "America/New_York", "Asia/Kolkata", "Europe/Berlin", "Australia/Lord_Howe"])
    if zone != "UTC":
        out.append(Query("SET TIME ZONE '%s'" % zone))
    for _ in range(6):
        vals = [dt_text(g) for _ in range(g.rng.randrange(1, 4))]
        d = vals[0] if g.chance(0.4) else vals
        p = g.pick(["$.datetime()", "$[*].datetime()", "$.datetime().type()", "$[*].datetime().type()",
                    "$ ? (@.datetime() < \"2018-01-01\".datetime())", "$[*] ? (@.datetime() > \"12:00:00\".datetime())",
                    "$.datetime() == \"2017-03-10\".datetime()", "$[*].datetime() < \"2017-03-10 12:00:00\".datetime()",
                    "$[*] ? (@.datetime() >= \"2017-03-10T00:00:00+00\".datetime())",
                    "$[*] ? (@.datetime() == \"12:34:56+05\".datetime())", "$.datetime().size()",
                    "strict $.datetime()", "$[*] ? (@.datetime().type() == \"date\")", "$.datetime().datetime()"])
        ours, pg = doc_sqls(g, d)
        for tz in ("", "_tz"):
            if g.chance(0.6):
                c.all(ours, pg, p, None, g.pick([None, "true"]), False, True, tz)
    for _ in range(4):
        tpl, inputs = g.pick(TEMPLATES)
        s = g.pick(inputs)
        p = '$.datetime(%s)' % str_text_path(tpl)
        d = dumps_doc(s)
        out.append(Query("SELECT jsonb_path_query_first(%s::jsonb, %s)" % (lit(d), lit(p)), any_error=True))
        out.append(Query("SELECT jsonb_path_query_first(%s::jsonb, %s)" % (lit(d), lit(p + ".type()")),
                         any_error=True))
        other_tpl, other_inputs = g.pick(TEMPLATES)
        q = '$.datetime(%s) %s %s' % (str_text_path(tpl), g.pick(["<", "==", ">="]),
                                       '"%s".datetime(%s)' % (g.pick(other_inputs), str_text_path(other_tpl)))
        for tz in ("", "_tz"):
            out.append(Query("SELECT jsonb_path_match%s(%s::jsonb, %s, '{}'::jsonb, true)" % (tz, lit(d), lit(q)),
                             any_error=True, agree=None if tz else tz_usage_agrees))
    for _ in range(4):
        tpl, inp = random_template(g)
        p = "$.datetime(%s)" % str_text_path(tpl)
        for q in (p, p + ".type()", p + ' < "2000-01-01 12:00:00".datetime()'):
            out.append(Query("SELECT jsonb_path_query_first%s(%s::jsonb, %s)" % (
                g.pick(["", "_tz"]) if "<" in q else "", lit(dumps_doc(inp)), lit(q)), agree=any_of(tz_usage_agrees)))
    if zone != "UTC":
        out.append(Query("SET TIME ZONE 'UTC'"))


# -- tables ------------------------------------------------------------------------
def tables(g: Gen, w: Workload):
    w.setup.append(Query("CREATE TABLE d (id INTEGER PRIMARY KEY, doc JSONB)",
                         pg_sql="CREATE TABLE d (id BIGINT PRIMARY KEY, doc JSONB)"))
    w.setup.append(Query("CREATE TABLE di (id INTEGER PRIMARY KEY, doc JSONB)",
                         pg_sql="CREATE TABLE di (id BIGINT PRIMARY KEY, doc JSONB)"))
    w.setup.append(Query("CREATE TABLE p (id INTEGER PRIMARY KEY, path TEXT)",
                         pg_sql="CREATE TABLE p (id BIGINT PRIMARY KEY, path jsonpath)"))
    path_ops = g.chance(0.5)
    w.setup.append(Query("CREATE INDEX di_gin ON di USING GIN (doc)" + (" WITH (ops = 'jsonb_path_ops')" if path_ops else ""),
                         pg_sql="CREATE INDEX di_gin ON di USING GIN (doc%s)" % (" jsonb_path_ops" if path_ops else "")))
    docs = []
    for i in range(g.rng.randrange(4, 20)):
        d = g.flat() if g.chance(0.7) else g.tree(maxdepth=3)
        if g.chance(0.3):
            d = {"a": g.scalar(), "b": {"c": g.scalar()}, "t": g.pick(STRINGS), "n": g.pick(INTS[:10])}
        docs.append(d)
    paths = []
    for i in range(g.rng.randrange(2, 6)):
        lax = True
        p = g.pick(["$.a", "$.b.c", "$.n ? (@ > 3)", "$.t starts with \"a\"", "$.a == 1", "$.* ? (@ == \"a\")",
                    "$.b ? (exists(@.c))", "$.a.type()", "$.n + 1", "strict $.a", "$[*]", "$.x"])
        if g.chance(0.5):
            p = g.path(lax, False)
            # (no random exists(): in a lax predicate it stops at its first
            # item in PostgreSQL and meets a later element's error here, see
            # lax_exists_agrees; the rows of the queries below take no such rule)
            while "exists(" in p:
                p = g.path(lax, False)
        paths.append(p)
    q = w.queries
    # a path column applied to a document column (a path that does not parse
    # fails the whole statement on both)
    vs = "'{\"v\":1,\"s\":\"a\"}'::jsonb"
    q.append(Query("SELECT d.id, p.id, jsonb_path_query_array(d.doc, p.path, %s) FROM d, p ORDER BY 1, 2" % vs,
                   ordered=True, post=unordered_items, rel=1e-12, any_error=True))
    q.append(Query("SELECT p.id, count(*) FROM d, p WHERE jsonb_path_query_array(d.doc, p.path, %s, true) <> '[]'::jsonb "
                   "GROUP BY p.id ORDER BY 1" % vs, ordered=True, any_error=True,
                   pg_sql="SELECT p.id, count(*) FROM d, p WHERE pj_silent('jsonb_path_query_array', d.doc, p.path, %s) "
                          "<> '[]' GROUP BY p.id ORDER BY 1" % vs))
    preds = []
    for _ in range(8):
        k = g.rng.randrange(8)
        if k == 0:
            pr = '$.a == %s' % g.pick(["1", "\"a\"", "true", "0"])
        elif k == 1:
            pr = '$.b.c == %s' % g.pick(["1", "\"abc\"", "false", "-1"])
        elif k == 2:
            pr = '$.n > %d' % g.rng.randrange(-2, 12)
        elif k == 3:
            pr = '$[*] == %s' % g.pick(["1", "\"a\"", "true"])
        elif k == 4:
            pr = 'exists($.%s)' % g.pick(["a", "b.c", "x", "t"])
        elif k == 5:
            pr = '$.t starts with "%s"' % g.pick(["a", "", "ab"])
        elif k == 6:
            # (an object or array compared with null is unknown here, false in
            # PostgreSQL: the generated comparisons leave null out)
            pr = '$.* == %s' % g.pick(["1", "\"a\""])
        else:
            pr = None
        # (@? of a predicate is always true: it asks for a filter instead;
        # random paths here are strict: a lax exists() or first-item test
        # stops at the first item in PostgreSQL, which goes depth first, where
        # this engine takes each accessor's whole input first and may meet an
        # error there)
        preds.append((pr, "$ ? (%s)" % pr) if pr else (g.path(False, False), g.path(False, False)))
    # (an array or object compared with null: see the header; the random
    # predicates below read the documents too, and so does the row written
    # in the transaction)
    no_nulls = any(COMPARISON.search(p) for p in paths + [x for pair in preds for x in pair])
    if no_nulls:
        docs = [nulls_as_strings(d) for d in docs]
    for i, d in enumerate(docs):
        for t in ("d", "di"):
            w.setup.append("INSERT INTO %s VALUES (%d, %s::jsonb)" % (t, i, lit(dumps_doc(d))))
    for i, p in enumerate(paths):
        w.setup.append(Query("INSERT INTO p VALUES (%d, %s)" % (i, lit(p))))
    for pr, ex in preds:
        for t in ("d", "di"):
            for op, pp in (("@@", pr), ("@?", ex)):
                # @@ and @? raise evaluation errors here, PostgreSQL's operators
                # are silent: the silent functions stand for them there
                pgf = ("SELECT id FROM %s WHERE EXISTS (SELECT 1 FROM jsonb_path_query(doc, %s, '{}'::jsonb, true) AS i "
                       "WHERE i = 'true'::jsonb) ORDER BY id" % (t, lit(pp)) if op == "@@" else
                       "SELECT id FROM %s WHERE jsonb_path_exists(doc, %s, '{}'::jsonb, true) IS TRUE ORDER BY id" % (t, lit(pp)))
                q.append(Query("SELECT id FROM %s WHERE doc %s %s ORDER BY id" % (t, op, lit(pp)), ordered=True,
                               pg_sql=pgf, any_error=True, agree=lambda o, r: o.kind == "error"))
        # the index against the plain table, on ours itself
        for op, pp in (("@@", pr), ("@?", ex)):
            q.append(Query("SELECT id FROM di WHERE doc %s %s ORDER BY id" % (op, lit(pp)), ordered=True,
                           ours_ref="SELECT id FROM d WHERE doc %s %s ORDER BY id" % (op, lit(pp))))
    # writes inside a transaction, then the same lookups through the index
    tx = [Query("BEGIN")]
    late = g.flat()
    tx.append(Query("INSERT INTO di VALUES (100, %s::jsonb)" % lit(dumps_doc(nulls_as_strings(late) if no_nulls else late))))
    tx.append(Query("INSERT INTO d VALUES (100, (SELECT doc FROM di WHERE id = 100))"))
    tx.append(Query("UPDATE di SET doc = jsonb_set(doc, '{a}', '1'::jsonb) WHERE jsonb_typeof(doc) = 'object' AND id % 2 = 0"))
    tx.append(Query("UPDATE d SET doc = jsonb_set(doc, '{a}', '1'::jsonb) WHERE jsonb_typeof(doc) = 'object' AND id % 2 = 0"))
    tx.append(Query("DELETE FROM di WHERE doc @? '$.n ? (@ > 5)'", pg_sql="DELETE FROM di WHERE jsonb_path_exists(doc, '$.n ? (@ > 5)')"))
    tx.append(Query("DELETE FROM d WHERE doc @? '$.n ? (@ > 5)'", pg_sql="DELETE FROM d WHERE jsonb_path_exists(doc, '$.n ? (@ > 5)')"))
    for pr, ex in preds[:3]:
        tx.append(Query("SELECT id FROM di WHERE doc @? %s ORDER BY id" % lit(ex), ordered=True,
                        ours_ref="SELECT id FROM d WHERE doc @? %s ORDER BY id" % lit(ex)))
        # (an operand that fails makes a comparison unknown, but its other
        # operand is still evaluated here, so a missing variable there is met)
        tx.append(Query("SELECT id, jsonb_path_query_array(doc, %s, %s, true) FROM di ORDER BY id" % (lit(pr), vs),
                        ordered=True, post=unordered_items, rel=1e-12, any_error=True,
                        pg_sql="SELECT id, pj_silent('jsonb_path_query_array', doc, %s, %s) FROM di "
                               "ORDER BY id" % (lit(pr), vs)))
    tx.append(Query(g.pick(["COMMIT", "ROLLBACK"])))
    for t in tx:
        q.extend(in_transaction(t))
    q.append(Query("SELECT id, doc FROM di ORDER BY id", ordered=True, post=wide_ints_as_reals, rel=1e-12))
    for pr, ex in preds[3:]:
        for op, pp in (("@@", pr), ("@?", ex)):
            q.append(Query("SELECT id FROM di WHERE doc %s %s ORDER BY id" % (op, lit(pp)), ordered=True,
                           ours_ref="SELECT id FROM d WHERE doc %s %s ORDER BY id" % (op, lit(pp))))


# -- exact numbers -----------------------------------------------------------------
def num_text(g: Gen) -> str:
    """A decimal number text: the jsonb area's integers, fractions and zeros,
    and exponents and long spellings besides."""
    r = g.rng
    k = r.randrange(5)
    if k == 0:
        return "%s%d%s%s" % (g.pick(["", "-"]), r.randrange(0, 100), g.pick(["", ".5", ".25", ".000"]),
                             g.pick(["e", "E"]) + g.pick(["", "+", "-"]) + str(r.randrange(0, 25)))
    if k == 1:
        return g.pick(["9999999999999999999999999999", "0.0000000000000000000000001", "1e-30", "123456789.987654321",
                       "-1e25", "3.14159265358979323846264338327950288", "-0", "-0.0", "1.50"])
    return jsonb_num_text(r)


def dec(text: str) -> decimal.Decimal:
    return decimal.Decimal(text)


def plain(x: decimal.Decimal) -> str:
    """A path literal for x, in plain notation (a leading minus in parentheses)."""
    t = format(x, "f")
    return "(%s)" % t if t.startswith("-") else t


def exact_numbers(g: Gen, out):
    """Exact decimal arithmetic: each result minus a close decimal C, so that a
    difference in the last digit shows in the residual (results compare as
    doubles otherwise)."""
    decimal.getcontext().prec = 120
    for _ in range(10):
        a, b = num_text(g), num_text(g)
        op = g.pick(["+", "-", "*", "/", "%"])
        da, db = dec(a), dec(b)
        if op in "/%" and db == 0:
            c = decimal.Decimal(0)
        elif op == "+":
            c = da + db
        elif op == "-":
            c = da - db
        elif op == "*":
            c = da * db
        elif op == "/":
            c = da / db
        else:
            c = da.copy_abs() % db.copy_abs() * (1 if da >= 0 else -1)
        if abs(c.adjusted()) > 60:
            continue
        c = c.quantize(decimal.Decimal(1).scaleb(min(0, c.adjusted() - 40))) if c != 0 else c
        bt = "(%s)" % b if b.startswith("-") else b
        expr = "(%s %s %s) - %s" % (a, op, bt, plain(c))
        out.append(Query("SELECT jsonb_path_query_first('{}'::jsonb, %s)" % lit(expr), rel=1e-9,
                         post=as_float))
        # the same operands read from a document (JSON text here keeps their
        # spelling; PostgreSQL's JSONB keeps the exact decimal)
        doc = "{\"a\":%s,\"b\":%s}" % (a, b)
        out.append(Query("SELECT jsonb_path_query_first(%s::json, %s)" % (lit(doc), lit("($.a %s $.b) - %s" % (op, plain(c)))),
                         pg_sql="SELECT jsonb_path_query_first(%s::jsonb, %s)" % (lit(doc), lit("($.a %s $.b) - %s" % (op, plain(c)))),
                         rel=1e-9, post=as_float))
        cmp = g.pick(["==", "!=", "<", "<=", ">", ">="])
        out.append(Query("SELECT jsonb_path_match(%s::json, %s)" % (lit(doc), lit("$.a %s $.b" % cmp)),
                         pg_sql="SELECT jsonb_path_match(%s::jsonb, %s)" % (lit(doc), lit("$.a %s $.b" % cmp))))
        m = g.pick(["floor", "ceiling", "abs"])
        mv = {"floor": da.to_integral_value(decimal.ROUND_FLOOR), "ceiling": da.to_integral_value(decimal.ROUND_CEILING),
              "abs": abs(da)}[m]
        out.append(Query("SELECT jsonb_path_query_first(%s::json, %s)" % (lit(doc), lit("$.a.%s() - %s" % (m, plain(mv)))),
                         pg_sql="SELECT jsonb_path_query_first(%s::jsonb, %s)" % (lit(doc), lit("$.a.%s() - %s" % (m, plain(mv)))),
                         rel=1e-9, post=as_float))
        out.append(Query("SELECT jsonb_path_query_first('{}'::jsonb, %s)" % lit("-(%s) + %s" % (a, plain(da))),
                         rel=1e-9, post=as_float))
    # subscripts that are numbers of every spelling
    arr = "[0,1,2,3,4]"
    for _ in range(3):
        sub = g.pick(["1.9", "-0.5", "1e0", "2.5e-1", "0.99999", "4.0000001", "-1", "5", "1.5 to 3.5", "-0.9 to 0.9",
                      "last - 0.5", "2147483647", "2147483647.9", "-2147483648", "-2147483648.5", "-2147483649"])
        for mode in ("", "strict "):
            out.append(Query("SELECT jsonb_path_query_array(%s::jsonb, %s)" % (lit(arr), lit("%s$[%s]" % (mode, sub)))))
    # .double() over strings and numbers
    for _ in range(2):
        sv = g.pick(["1.5", " 2 ", "1e3", "-0.25", "abc", "", "inf", "-inf", "NaN", "nan(123)", "1e400", "1e-400", "0x10",
                     "+7", "1e308", "2.2250738585072014e-308", "4.9e-324", "\t3\n", "-0"])
        out.append(Query("SELECT jsonb_path_query_first(%s::jsonb, '$.double()')" % lit('"%s"' % sv), rel=1e-12,
                         post=as_float))
        nv = num_text(g)
        out.append(Query("SELECT jsonb_path_query_first(%s::json, '$.double() - $')" % lit(nv),
                         pg_sql="SELECT jsonb_path_query_first(%s::jsonb, '$.double() - $')" % lit(nv), post=as_float))


# Paths over values the evaluation makes itself (arithmetic, .keyvalue(),
# literals): accessors after them read owned items.
OWNED = ["$.keyvalue().value.keyvalue().key", "$.keyvalue() ? (@.value > 1).key", "$.keyvalue()[*].value[*]",
         "$.keyvalue().value.*", "($.a + 1).type()", "$.a.keyvalue() ? (@.key starts with \"b\").value",
         "$.keyvalue().value ? (@.type() == \"object\").keyvalue().value", "(1 + 2).abs()", "\"abc\".type()",
         "($.a[*] ? (@ > 1)).keyvalue()", "$.* ? (@.type() == \"array\")[last]", "$.keyvalue().value.**",
         "$.keyvalue().value[0 to last]", "($.a).keyvalue().value", "(-$.n).abs().floor()"]


def owned(g: Gen, c: Calls):
    for _ in range(4):
        d = {"a": {"b": g.scalar(), "bb": {"c": g.pick(INTS[:8])}}, "n": g.pick(INTS[:8] + REALS[:4]),
             "x": {"y": {"z": g.scalar()}}}
        if g.chance(0.3):
            d["a"] = g.tree(1, 3)
        ours, pg = doc_sqls(g, d)
        c.all(ours, pg, g.pick(OWNED), None, g.pick([None, "true"]), True, True)


def sql_level(g: Gen, w: Workload):
    """Path calls in stored definitions (generated columns, CHECK, views, an
    expression index), bound parameters, and writes through them."""
    w.setup.append(Query("CREATE TABLE s (id INTEGER PRIMARY KEY, doc JSONB, "
                         "a JSONB GENERATED ALWAYS AS (jsonb_path_query_first(doc, '$.a')) STORED, "
                         "big BOOLEAN GENERATED ALWAYS AS (doc @? '$.n ? (@ > 3)') STORED, "
                         "CHECK (NOT (doc @? '$.bad')))",
                         pg_sql="CREATE TABLE s (id BIGINT PRIMARY KEY, doc JSONB, "
                                "a JSONB GENERATED ALWAYS AS (jsonb_path_query_first(doc, '$.a')) STORED, "
                                "big BOOLEAN GENERATED ALWAYS AS (doc @? '$.n ? (@ > 3)') STORED, "
                                "CHECK (NOT (doc @? '$.bad')))"))
    w.setup.append("CREATE INDEX s_n ON s ((jsonb_path_query_first(doc, '$.n')))")
    w.setup.append("CREATE VIEW sv AS SELECT id, jsonb_path_query_array(doc, '$.* ? (@.type() == \"number\")') AS nums "
                   "FROM s WHERE doc @? '$.a'")
    q = w.queries
    for i in range(g.rng.randrange(3, 10)):
        d = {"a": g.scalar(), "n": g.pick(INTS[:9]), "t": g.pick(STRINGS[:8])}
        if g.chance(0.15):
            d["bad"] = 1
        if g.chance(0.2):
            del d["a"]
        q.append(Query("INSERT INTO s (id, doc) VALUES (%d, %s::jsonb)" % (i, lit(dumps_doc(d)))))
    q.append(Query("SELECT id, a, big FROM s ORDER BY id", ordered=True, post=strip_ids, rel=1e-12))
    q.append(Query("SELECT id, nums FROM sv ORDER BY id", ordered=True, post=unordered_items, rel=1e-12))
    q.append(Query("UPDATE s SET doc = jsonb_set(doc, '{n}', to_jsonb(id * 2)) WHERE doc @? '$.n ? (@ < 3)'",
                   pg_sql="UPDATE s SET doc = jsonb_set(doc, '{n}', to_jsonb(id * 2)) WHERE jsonb_path_exists(doc, '$.n ? (@ < 3)')"))
    q.append(Query("UPDATE s SET doc = doc || '{\"bad\":true}'::jsonb WHERE id = 1"))
    q.append(Query("SELECT id, a, big FROM s ORDER BY id", ordered=True, post=strip_ids, rel=1e-12))
    for _ in range(3):
        n = g.rng.randrange(0, 10)
        q.append(Query("SELECT id FROM s WHERE jsonb_path_query_first(doc, '$.n') = %s::jsonb ORDER BY id" % lit(str(n)),
                       ordered=True))
    # the same statement text with fresh parameters
    for _ in range(4):
        pth = g.pick(["$.n ? (@ > $m)", "$.a", "strict $.t", "$.* ? (@ == $m)", "$.n + $m", "$.t starts with $s"])
        vars_ = dumps_doc({"m": g.pick([0, 2, 5, "a"]), "s": g.pick(["a", ""])})
        q.append(Query("SELECT id, jsonb_path_query_array(doc, $1, $2::jsonb, $3) FROM s ORDER BY id", ordered=True,
                       params=[pth, vars_, g.chance(0.5)], post=unordered_items, rel=1e-12,
                       pg_sql="SELECT id, jsonb_path_query_array(doc, $1::jsonpath, $2::jsonb, $3) FROM s ORDER BY id"))
        q.append(Query("SELECT count(*) FROM s WHERE jsonb_path_exists(doc, $1, $2::jsonb, true)",
                       params=[pth, vars_],
                       pg_sql="SELECT count(*) FROM s WHERE pj_silent('jsonb_path_exists', doc, $1::jsonpath, $2::jsonb)::boolean"))
    # the operators with the path as a parameter (@? and @@ raise evaluation
    # errors here, PostgreSQL's operators are silent: paths that cannot fail)
    for _ in range(3):
        pth = g.pick(["$.n ? (@ > 3)", "$.a", "$.t ? (@ starts with \"a\")", "$.* ? (@ == 5)", "$.x"])
        q.append(Query("SELECT id FROM s WHERE doc @? $1 ORDER BY id", ordered=True, params=[pth],
                       pg_sql="SELECT id FROM s WHERE doc @? $1::jsonpath ORDER BY id"))
        prd = g.pick(["$.n > 3", "$.a == 1", "$.t starts with \"a\"", "exists($.a)", "$.n == $.n"])
        q.append(Query("SELECT id FROM s WHERE doc @@ $1 ORDER BY id", ordered=True, params=[prd],
                       pg_sql="SELECT id FROM s WHERE doc @@ $1::jsonpath ORDER BY id"))
    q.append(Query("DELETE FROM s WHERE doc @@ '$.n > 4'",
                   pg_sql="DELETE FROM s WHERE jsonb_path_match(doc, '$.n > 4', '{}', true)"))
    q.append(Query("SELECT id, a, big FROM s ORDER BY id", ordered=True, post=strip_ids, rel=1e-12))


# (no backslash: PostgreSQL reads escapes in a bare member name, this engine
# takes no backslash outside a string)
MUTATIONS = ["", " ", "$", "@", ".", "[", "]", "(", ")", "?", "*", "**", "\"", ",", "-", "+", "!", "&&", "||", "==",
             "<", ">", "to", "last", "1", "a", "{", "}", "strict ", "lax ", "exists", "like_regex", "flag"]


def wider_grammar_agrees(path):
    """This engine reads some paths PostgreSQL refuses: a member name that
    begins with a digit (also after a number such as `0.`), `@` in a subscript
    outside a filter, a parenthesized predicate as an operand of an operator,
    a keyword or name right after a number or a number right after a keyword
    (`[1to3]`, `[1 to3]`: keywords and numbers need no boundary here)."""
    def agree(ours, pg):
        if ours.kind != "rows" or pg.kind != "error" or pg.error_class != "42601":
            return False
        return bool(re.search(r"[\w$@\])\".]\s*\.\s*\d", path) or
                    ("@" in path and ("?" not in path or path.index("@") < path.index("?"))) or
                    re.search(r"[-+*/%<>=]\s*\(|\)\s*[-+*/%<>=]", path) or
                    re.search(r"\d[A-Za-z_]|\b(?:to|last)\d", path))
    return agree


def both_operands_agree(path, names):
    """`&&`, `||` and the comparisons (also `like_regex` and `starts with`)
    evaluate both operands here, the left first, and return a missing
    variable met in either (an error of any other kind in an operand of a
    comparison makes it unknown); PostgreSQL stops at a left operand that
    decides or fails. A piece put in may make a variable missing (`$v`
    into `$vflag`, `$` before a keyword), which fails even in a silent
    call: on the right of such an operand it is met here only. `names`
    are the variables the call passes: one of them is never missing."""
    def agree(ours, pg):
        m = re.search(r'could not find jsonpath variable "([^"]*)"', ours.message) if ours.kind == "error" else None
        return (m is not None and m.group(1) not in names and pg.kind == "rows"
                and re.search(r"&&|\|\||[<>=!]|like_regex|starts\s+with", path) is not None)
    return agree


# `$` standing for the root itself (no accessor, no variable name after it),
# and a comparison.
BARE_ROOT = re.compile(r"\$(?!\s*[.\[\w\"])")
COMPARES = re.compile(r"[<>=!]|like_regex|starts\s+with")


def mutated(g: Gen, c: Calls):
    """Paths with one piece cut out or put in: both engines must accept or
    refuse them alike."""
    for _ in range(8):
        p = g.path(g.chance(0.5), False)
        for _ in range(g.rng.randrange(1, 3)):
            i = g.rng.randrange(0, len(p) + 1)
            j = min(len(p), i + g.rng.randrange(0, 3))
            p = p[:i] + g.pick(MUTATIONS) + p[j:]
        q = p.lstrip()
        # (a string takes only the escapes \" \\ \/ \b \f \n \r \t here)
        if re.search(r'\\[^"\\/bfnrt]|\\$', p):
            continue
        if not p.strip() or q.lower().startswith(("strict", "lax")) and not q[3:].lstrip().startswith(
                ("$", "@", "(", "-", "\"", "!", "e", "n", "t", "f", "l")):
            continue
        # (.** does not descend into arrays here)
        d = g.tree() if "**" in p else g.flat()
        # (a comparison takes an array operand as a whole here, where
        # PostgreSQL unwraps it in lax mode: no bare root of an array
        # document beside a comparison)
        if isinstance(d, list) and not q.lower().startswith("strict") and BARE_ROOT.search(p) and COMPARES.search(p):
            continue
        ours, pg = doc_sqls(g, d)
        given = {"v": 1, "s": "a"}
        vars_ = dumps_doc(given)
        c.out.append(Query("SELECT jsonb_path_query_array(%s, %s, %s::jsonb, true)" % (ours, lit(p), lit(vars_)),
                           pg_sql="SELECT pj_silent('jsonb_path_query_array', %s, %s, %s::jsonb)" % (pg, lit(p), lit(vars_)),
                           post=numbers_as_floats(unordered_items), rel=1e-12,
                           agree=any_of(lax_unary_agrees, wider_grammar_agrees(p), both_operands_agree(p, given))))


def long_paths(g: Gen, c: Calls):
    """Long chains of steps, operators and predicates (a path deeper than 1000
    steps is refused here; PostgreSQL's bound is its stack: they stay below)."""
    n = g.rng.randrange(50, 400)
    d = {"a": {"a": {"a": 1}}, "b": [1, 2, 3]}
    for p in ("$.a.a.a" + ".type()" * n, "$.b[0]" + " + $.b[1]" * n, "$.b[*] ? (@ > 0" + " && @ > 0" * n + ")",
              "$" + "[0]" * n + ".a.a.a", "$.b" + "[last]" * n, "(" * 100 + "$.b.size()" + " * 1" * n + ")" * 100):
        ours, pg = doc_sqls(g, d)
        c.all(ours, pg, p, None, g.pick([None, "true"]), False, True)


def workload(rng: random.Random) -> Workload:
    g = Gen(rng)
    w = Workload()
    c = Calls(w.queries)
    w.setup.append(Query("SELECT 1", pg_sql=PG_SILENT))
    random_paths(g, c)
    fixed(g, c)
    datetimes(g, c, w.queries)
    exact_numbers(g, w.queries)
    owned(g, c)
    mutated(g, c)
    if g.chance(0.2):
        long_paths(g, c)
    sql_level(g, w)
    tables(g, w)
    return w
