"""JSON, JSONB and SQL/JSON path workloads for the differential driver.

    .venv/bin/python tests/pgdiff/run.py jsonb --seeds 0:300 [--strict-errors]

(The module is not called json.py: the driver puts this folder first on the
import path, and a json.py here would hide the standard library's json module.)

Each seed draws a handful of random documents (objects, arrays and scalars,
nested, with unicode, escapes, empty containers, NULLs and integer boundaries)
and runs on both engines: casts between text, JSON and JSONB, the access,
containment, existence, deletion and concatenation operators, the construction,
inspection and modification functions, the set-returning functions, record
population, the SQL/JSON path functions and operators, aggregates, and the same
operators over a stored JSONB column with and without a GIN index.

Where this engine differs on purpose the generator keeps out of it, or gives
PostgreSQL its own spelling; each such place carries a comment saying what
differs.
"""
from __future__ import annotations

import json as _json
import math
import random
import re

from peer import Query, Workload, canon

INT64_MIN = -9223372036854775808
INT64_MAX = 9223372036854775807

KEYS = ["a", "b", "c", "aa", "ab", "k1", "x", "", "é", "A", "a b", "日本", "q\"t", "back\\s", "null", "1"]
STRINGS = ["", "x", "abc", "a b", "A", "é", "日本語", "😀", "tab\tnl\n", "q\"uote", "back\\slash", "sl/ash",
           "null", "true", "1", "12", "-3", "\u0001ctl", "\u007f", "  spaced  ", "a.b", "{a}", "[1]"]
# Numbers a JSONB document may hold: 64-bit integers and reals with a non-zero
# fraction and a short plain spelling. This engine keeps JSONB numbers as 64-bit
# integers or doubles (so 1.0 and 1 are different numbers, 1e2 reads back as
# 100.0, 2.50 as 2.5, and integers beyond 64 bits or 1e400 are not JSONB
# numbers), where PostgreSQL keeps exact decimals.
INTS = [0, 1, -1, 2, 3, 7, 10, 42, -42, 100, 255, 256, 65536, 2147483647, -2147483648, 4294967296,
        INT64_MAX, INT64_MIN, 1000000, -7]
REALS = [0.5, -0.5, 1.5, 2.25, -3.75, 0.125, 123.456, 0.001, 99.99, -0.001, 1e-05 * 3, 12345.5]


def real_text(x: float) -> str:
    return repr(x) if "e" not in repr(x) else ("%.12f" % x).rstrip("0")


class Gen:
    def __init__(self, rng: random.Random):
        self.r = rng

    # -- documents (Python values) -------------------------------------------------
    def scalar(self):
        r = self.r
        k = r.randrange(10)
        if k == 0:
            return None
        if k == 1:
            return r.random() < 0.5
        if k <= 4:
            return r.choice(INTS)
        if k == 5:
            if r.random() < 0.5:
                return r.choice(REALS)
            # a random double whose shortest text is plain and has a fraction
            while True:
                x = r.uniform(-1, 1) * 10 ** r.randrange(-4, 15)
                if "e" not in repr(x) and x != int(x):
                    return x
        return r.choice(STRINGS)

    def key(self):
        return self.r.choice(KEYS[:7]) if self.r.random() < 0.7 else self.r.choice(KEYS)

    def doc(self, depth=0, maxdepth=3):
        r = self.r
        k = r.randrange(10)
        if depth >= maxdepth or k < 3:
            return self.scalar()
        if k < 6:
            return [self.doc(depth + 1, maxdepth) for _ in range(r.randrange(0, 5))]
        return {self.key(): self.doc(depth + 1, maxdepth) for _ in range(r.randrange(0, 5))}

    def container(self, maxdepth=3):
        while True:
            d = self.doc(0, maxdepth)
            if isinstance(d, (list, dict)):
                return d

    def obj(self, maxdepth=3):
        d = {self.key(): self.doc(1, maxdepth) for _ in range(self.r.randrange(0, 6))}
        return d

    def sub(self, d):
        """A document often contained in d: a subset of members/elements."""
        r = self.r
        if isinstance(d, dict):
            keys = [k for k in d if r.random() < 0.5]
            out = {k: self.sub(d[k]) if isinstance(d[k], (list, dict)) and r.random() < 0.5 else d[k] for k in keys}
            if r.random() < 0.15:
                out[self.key()] = self.scalar()
            return out
        if isinstance(d, list):
            out = [self.sub(x) if isinstance(x, (list, dict)) and r.random() < 0.4 else x
                   for x in d if r.random() < 0.5]
            if r.random() < 0.15:
                out.append(self.scalar())
            return out
        return d if r.random() < 0.7 else self.scalar()

    # -- rendering -------------------------------------------------------------
    def text(self, d, loose=False) -> str:
        """JSON text of d; loose varies the spacing and escapes."""
        if not loose:
            return dump(d)
        r = self.r
        ws = lambda: r.choice(["", "", " ", "  ", "\n", "\t", " \r\n "])
        if isinstance(d, dict):
            items = list(d.items())
            r.shuffle(items)
            return "{" + ws() + ("," + ws()).join(
                self.text(k, True) + ws() + ":" + ws() + self.text(v, True) for k, v in items) + ws() + "}"
        if isinstance(d, list):
            return "[" + ws() + ("," + ws()).join(self.text(x, True) for x in d) + ws() + "]"
        if isinstance(d, str):
            return str_text(d, r)
        return dump(d)

    def path_to(self, d):
        """A text-array path into d (list of steps), sometimes off the document."""
        r = self.r
        steps = []
        cur = d
        for _ in range(r.randrange(0, 4)):
            if isinstance(cur, dict) and cur and r.random() < 0.85:
                k = r.choice(list(cur))
                steps.append(k)
                cur = cur[k]
            elif isinstance(cur, list) and cur and r.random() < 0.85:
                i = r.randrange(-len(cur), len(cur))
                steps.append(i)
                cur = cur[i]
            else:
                if isinstance(cur, dict):
                    steps.append(self.key())
                elif isinstance(cur, list):
                    steps.append(r.randrange(-3, 4))
                break
        return steps

    def flatdoc(self):
        r = self.r
        k = r.randrange(4)
        if k == 0:
            return [self.scalar() for _ in range(r.randrange(0, 5))]
        if k == 1:
            keys = list({self.key() for _ in range(r.randrange(1, 3))})
            return [{kk: self.scalar() for kk in keys} for _ in range(r.randrange(0, 4))]
        if k == 2:
            return {self.key(): self.scalar() if r.random() < 0.7 else {self.key(): self.scalar()}
                    for _ in range(r.randrange(0, 5))}
        return self.scalar()

    def pdoc(self, depth=0, maxdepth=3, no_objects=False, no_arrays=False):
        """A document for the path language. In lax mode this engine's member and
        wildcard-member accessors give nothing for a whole array as soon as one
        element lacks the member or is not an object (PostgreSQL skips that
        element), and its .** does not descend into arrays: so arrays here hold
        either no objects or objects with one set of keys."""
        r = self.r
        k = r.randrange(10)
        if depth >= maxdepth or k < 3:
            return self.scalar()
        if (k < 6 and not no_arrays) or no_objects:
            if no_objects:
                return [self.scalar() for _ in range(r.randrange(0, 4))]
            if r.random() < 0.3:
                keys = list({self.key() for _ in range(r.randrange(1, 3))})
                return [{kk: self.pdoc(depth + 2, maxdepth) for kk in keys} for _ in range(r.randrange(0, 4))]
            return [self.pdoc(depth + 1, maxdepth, True) if r.random() < 0.3 and depth + 1 < maxdepth
                    else self.scalar() for _ in range(r.randrange(0, 5))]
        return {self.key(): self.pdoc(depth + 1, maxdepth, False, no_arrays) for _ in range(r.randrange(0, 5))}


def dump(d) -> str:
    return _json.dumps(d, ensure_ascii=False, separators=(",", ":"), allow_nan=False) if not isinstance(d, float) \
        else real_text(d)


def dumps_doc(d) -> str:
    """Compact JSON with reals written in their short plain form."""
    if isinstance(d, dict):
        return "{" + ",".join(dump(k) + ":" + dumps_doc(v) for k, v in d.items()) + "}"
    if isinstance(d, list):
        return "[" + ",".join(dumps_doc(x) for x in d) + "]"
    return dump(d)


def str_text(s: str, r: random.Random) -> str:
    out = ['"']
    for ch in s:
        c = ord(ch)
        k = r.random()
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif c < 0x20:
            out.append(r.choice(["\\u%04x" % c, "\\u%04X" % c]) if ch not in "\n\t" else r.choice(
                ["\\n" if ch == "\n" else "\\t", "\\u%04x" % c]))
        elif ch == "/" and k < 0.5:
            out.append("\\/")
        elif c > 0xFFFF and k < 0.5:
            v = c - 0x10000
            out.append("\\u%04x\\u%04x" % (0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF)))
        elif c > 0x7F and k < 0.3:
            out.append("\\u%04x" % c)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def lit(text: str) -> str:
    return "'" + text.replace("'", "''") + "'"


def jb(d) -> str:
    return lit(dumps_doc(d)) + "::jsonb"


def js(d) -> str:
    return lit(dumps_doc(d)) + "::json"


def text_array(items) -> str:
    """A PostgreSQL text[] path literal '{a,0,"b c"}' for the steps."""
    parts = []
    for s in items:
        s = str(s)
        parts.append('"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"')
    return lit("{" + ",".join(parts) + "}")


def objects_in(d) -> bool:
    return isinstance(d, dict) or (isinstance(d, list) and any(objects_in(x) for x in d))


def path_targets_fit(d, steps) -> bool:
    """Walks steps over d: False when a step would meet a scalar before the end
    (PostgreSQL refuses to set or delete through a scalar; this engine leaves the
    document unchanged)."""
    cur = d
    for s in steps[:-1]:
        if isinstance(cur, dict) and isinstance(s, str) and s in cur:
            cur = cur[s]
        elif isinstance(cur, list) and isinstance(s, int) and -len(cur) <= s < len(cur):
            cur = cur[s]
        else:
            return isinstance(cur, (dict, list)) and (isinstance(cur, dict) == isinstance(s, str))
    if not isinstance(cur, (dict, list)):
        return False
    return not steps or isinstance(cur, dict) == isinstance(steps[-1], str)


def simple_path(steps) -> bool:
    """Steps this engine's brace path form reads exactly as PostgreSQL does: its
    brace form has no quoting or escapes (a key with a comma, brace, quote or
    blank at an end, or one that reads as an integer, spells another path)."""
    for s in steps:
        if isinstance(s, int):
            continue
        if s == "" or s != s.strip() or any(c in s for c in ',{}"\\') or s.lstrip("+-").isdigit() \
                or s.lower() == "null":   # an unquoted NULL is an SQL NULL in PostgreSQL's text[]
            return False
    return True


def brace_path(steps) -> str:
    return lit("{" + ",".join(str(s) for s in steps) + "}")


def json_array_of(items) -> str:
    return lit(_json.dumps(items, ensure_ascii=False)) + "::jsonb"


def pg_text_array(items) -> str:
    return "ARRAY[" + ",".join(lit(s) for s in items) + "]::text[]" if items else "ARRAY[]::text[]"


def parse_json_text(x):
    """Row-value hook: text holding a JSON container compares as parsed JSON (the
    text forms differ: this engine writes JSONB compactly with keys in byte order,
    PostgreSQL with blanks and keys ordered by length first)."""
    if isinstance(x, str) and x[:1] in ("{", "["):
        try:
            return canon(_json.loads(x))
        except ValueError:
            return x
    return x


def is_float_value(x) -> bool:
    """Whether canonical value x is a double (`peer.canon`'s ("float", v)), not
    a JSON array of two elements the first of which is the string "float"."""
    return isinstance(x, tuple) and len(x) == 2 and x[0] == "float" and isinstance(x[1], float)


def is_object_value(x) -> bool:
    """Whether canonical value x is a JSON object (("object", ((key, value),
    ...))), not an array such as ["object", "null"]."""
    return (isinstance(x, tuple) and len(x) == 2 and x[0] == "object" and isinstance(x[1], tuple)
            and all(isinstance(m, tuple) and len(m) == 2 and isinstance(m[0], str) for m in x[1]))


def wide_ints_as_reals(x):
    """Row-value hook: integers beyond 64 bits inside a JSON value as doubles (this
    engine keeps such JSONB numbers as doubles; path arithmetic can make them)."""
    if isinstance(x, bool):
        return x
    if isinstance(x, int):
        return ("float", float(x)) if not INT64_MIN <= x <= INT64_MAX else x
    if isinstance(x, tuple):
        if is_float_value(x):
            return x
        return tuple(wide_ints_as_reals(y) for y in x)
    return x


def sorted_items(x):
    """Row-value hook: the elements of a JSON array in a fixed order."""
    x = wide_ints_as_reals(x)
    if isinstance(x, tuple) and not is_float_value(x) and not is_object_value(x):
        # (each element's numbers as doubles in the key, so that 25 and 25.0
        # sort alike: a number such as 2.5e1 of a JSON text is a double here,
        # an integer in PostgreSQL's JSONB)
        return tuple(sorted(x, key=lambda y: repr(as_float(y))))
    return x


def Q(sql, pg=None, ordered=False, post=None, rel=1e-9, any_error=False):
    return Query(sql, ordered=ordered, pg_sql=pg, rel=rel, post=post, any_error=any_error)


# ---------------------------------------------------------------------------------
# query families

def casts(g: Gen, out):
    r = g.r
    d = g.doc(maxdepth=4)
    t = g.text(d, loose=True)
    out.append(Q("SELECT %s::json::text" % lit(t)))           # JSON keeps its text
    out.append(Q("SELECT %s::jsonb" % lit(t)))
    out.append(Q("SELECT %s::json::jsonb" % lit(t)))
    out.append(Q("SELECT %s::jsonb::json" % lit(t)))
    out.append(Q("SELECT %s::jsonb = %s::jsonb" % (lit(t), lit(g.text(d, loose=True)))))
    out.append(Q("SELECT %s::jsonb::text" % lit(t), post=parse_json_text))
    out.append(Q("SELECT %s::jsonb::text::jsonb" % lit(t)))
    # malformed and edge texts: both must refuse or both accept
    bad = r.choice(["", " ", "[1,]", "{\"a\":1,}", "1 2", "nul", "tru", "{a:1}", "'x'", "[1", "{\"a\"}", "{\"a\" 1}",
                    "01", "1.", ".5", "-", "+1", "1e", "NaN", "Infinity", "\"\\x\"", "\"\\ud800\"", "\"\\udc00x\"",
                    "\"\\ud83d\\ude00\"", "\"\t\"", "\f1", "1\f", "[\"\\u0000\"]", "\"a\\u0000b\"", "{\"\\u0000\":1}",
                    "-0", "1E5", "1.50", "18446744073709551615", "-9223372036854775808", "[[[]]]", "{}", "[]",
                    "\"\\/\"", "1e-2", "-0.0", "0.0", " \n 5 \t", "true", "null", "\"\"",
                    "{\"b\":1,\"a\":2,\"b\":3}", "[1,{\"a\":[2,{\"b\":null}]}]", "\"\\u00e9\\u00E9\""])
    if bad not in ("\"\\udc00x\"", "\"\\ud800\""):
        # a lone trailing surrogate is refused here also as JSON (PostgreSQL checks
        # surrogates only for JSONB)
        out.append(Q("SELECT %s::json::text" % lit(bad)))
    if bad not in ("1E5", "1e-2", "18446744073709551615"):
        # this engine keeps JSONB numbers as doubles (1E5 reads back 100000.0) and
        # refuses integers beyond 64 bits as JSONB
        out.append(Q("SELECT %s::jsonb" % lit(bad)))
    # nesting up to the parser's depth limit (127 levels parse here; deeper ones are
    # refused by this engine, while PostgreSQL allows far more)
    n = r.choice([1, 50, 126, 127])
    out.append(Q("SELECT %s::jsonb" % lit("[" * n + "]" * n), post=parse_json_text))
    out.append(Q("SELECT json_typeof(%s::json)" % lit("[" * n + "1" + "]" * n)))


def mutations(g: Gen, out):
    """JSON texts with one random edit: both engines accept or refuse each (as
    JSON; a text with a \\u escape of a surrogate is left out, see casts())."""
    r = g.r
    alphabet = '{}[],:"\\ 0123456789eE+-.atrufnlsx\t\n\r\f\x0b/u'
    for _ in range(8):
        t = g.text(g.doc(maxdepth=3), loose=r.random() < 0.5)
        for _ in range(r.randrange(1, 3)):
            i = r.randrange(0, len(t) + 1)
            k = r.randrange(4)
            if k == 0 and t:
                t = t[:i] + t[i + 1:]
            elif k == 1:
                t = t[:i] + r.choice(alphabet) + t[i:]
            elif k == 2 and t:
                j = r.randrange(0, len(t))
                t = t[:i] + t[j] + t[i:]
            else:
                t = t[:i] + r.choice(["\\u00", "\\u0041", "1e", "-0", "00", ".5", "tru", "nul", "]", "}", ",", "\"\""]) + t[i:]
        if "\\ud8" in t.lower() or "\\udc" in t.lower() or "\\ud9" in t.lower() or "\\uda" in t.lower() \
                or "\\udb" in t.lower() or "\\udd" in t.lower() or "\\ude" in t.lower() or "\\udf" in t.lower():
            continue
        out.append(Q("SELECT %s::json IS NOT NULL" % lit(t), any_error=True))


def access(g: Gen, out):
    r = g.r
    d = g.container()
    for _ in range(4):
        if isinstance(d, dict) and d and r.random() < 0.7:
            k = lit(r.choice(list(d)))
        elif r.random() < 0.5:
            k = str(r.randrange(-6, 6))
        else:
            k = lit(g.key())
        for op in ("->", "->>"):
            out.append(Q("SELECT %s %s %s" % (jb(d), op, k), post=parse_json_text))
            out.append(Q("SELECT %s %s %s" % (js(d), op, k), post=parse_json_text))
    for _ in range(3):
        steps = g.path_to(d)
        if not simple_path(steps):
            continue
        for op in ("#>", "#>>"):
            out.append(Q("SELECT %s %s %s" % (jb(d), op, brace_path(steps)), post=parse_json_text))
            # PostgreSQL's JSON (not JSONB) path operators do not count negative
            # positions from the end
            if not any(isinstance(x, int) and x < 0 for x in steps):
                out.append(Q("SELECT %s %s %s" % (js(d), op, brace_path(steps)), post=parse_json_text))
    s = g.scalar()
    # a position on a scalar finds nothing here (PostgreSQL reads a scalar as a
    # one-element array)
    out.append(Q("SELECT %s -> 'a', %s ->> 'a', %s #> '{}', %s #>> '{}'" % (jb(s), jb(s), jb(s), js(s)),
                 post=parse_json_text))
    out.append(Q("SELECT %s IS NULL" % (jb(d) + " -> NULL::text")))
    # chained access
    if isinstance(d, dict) and d:
        k = r.choice(list(d))
        if isinstance(d[k], (list, dict)):
            out.append(Q("SELECT %s -> %s -> 0, %s -> %s ->> %s" % (jb(d), lit(k), jb(d), lit(k), lit(g.key())),
                         post=parse_json_text))


def containment(g: Gen, out):
    r = g.r
    d = g.doc(maxdepth=3)
    for _ in range(4):
        e = g.sub(d) if r.random() < 0.7 else g.doc(maxdepth=2)
        out.append(Q("SELECT %s @> %s, %s <@ %s" % (jb(d), jb(e), jb(e), jb(d))))
    for _ in range(3 if not isinstance(d, str) else 0):   # (a top-level string: see stored())
        k = r.choice(list(d)) if isinstance(d, dict) and d and r.random() < 0.6 else \
            (r.choice([x for x in d if isinstance(x, str)] or [g.key()]) if isinstance(d, list) else g.key())
        out.append(Q("SELECT %s ? %s" % (jb(d), lit(k))))
    # key lists search object members only here (PostgreSQL also matches the
    # strings of an array and a top-level string)
    for _ in range(3 if isinstance(d, dict) else 0):
        keys = [r.choice(list(d)) if d and r.random() < 0.6 else g.key()
                for _ in range(r.randrange(0, 4))]
        # this engine takes the key list as a JSON array of strings; PostgreSQL as text[]
        for op in ("?|", "?&"):
            out.append(Q("SELECT %s %s %s" % (jb(d), op, json_array_of(keys)),
                         pg="SELECT %s %s %s" % (jb(d), op, pg_text_array(keys))))
    out.append(Q("SELECT %s = %s, %s <> %s" % (jb(d), jb(g.sub(d)), jb(d), jb(d))))
    if isinstance(d, dict):
        # the function forms of ?, ?| and ?& (PostgreSQL spells them jsonb_exists...)
        k, keys = g.key(), [g.key() for _ in range(r.randrange(0, 3))]
        out.append(Q("SELECT jsonb_has_key(%s, %s), jsonb_has_any_key(%s, %s), json_has_all_keys(%s, %s)"
                     % (jb(d), lit(k), jb(d), json_array_of(keys), js(d), json_array_of(keys)),
                     pg="SELECT jsonb_exists(%s, %s), jsonb_exists_any(%s, %s), jsonb_exists_all(%s, %s)"
                        % (jb(d), lit(k), jb(d), pg_text_array(keys), jb(d), pg_text_array(keys))))


def modify(g: Gen, out):
    r = g.r
    d = g.doc(maxdepth=3)
    e = g.doc(maxdepth=2)
    out.append(Q("SELECT %s || %s" % (jb(d), jb(e))))
    # deleting from, setting in or inserting into a scalar (or by position from an
    # object) leaves the document unchanged here; PostgreSQL refuses it
    if not isinstance(d, (list, dict)):
        d = g.container()
    k = r.choice(list(d)) if isinstance(d, dict) and d and r.random() < 0.7 else g.key()
    out.append(Q("SELECT %s - %s" % (jb(d), lit(k))))
    if isinstance(d, list):
        for s in [x for x in d if isinstance(x, str)][:2]:
            out.append(Q("SELECT %s - %s" % (jb(d), lit(s))))
        out.append(Q("SELECT %s - %d" % (jb(d), r.randrange(-5, 5))))
    for _ in range(3):
        steps = g.path_to(d)
        if simple_path(steps) and path_targets_fit(d, steps):
            out.append(Q("SELECT %s #- %s" % (jb(d), brace_path(steps))))
    for _ in range(4):
        steps = g.path_to(d)
        if steps and r.random() < 0.4:
            last = steps[-1]
            steps[-1] = g.key() if isinstance(last, str) else r.randrange(-6, 7)
        if not simple_path(steps) or not path_targets_fit(d, steps):
            continue
        v = g.doc(maxdepth=1)
        flag = r.choice(["", ", true", ", false"])
        out.append(Q("SELECT jsonb_set(%s, %s, %s%s)" % (jb(d), brace_path(steps), jb(v), flag)))
        out.append(Q("SELECT jsonb_insert(%s, %s, %s%s)" % (jb(d), brace_path(steps), jb(v), flag)))
    out.append(Q("SELECT jsonb_strip_nulls(%s), json_strip_nulls(%s)" % (jb(d), js(d))))
    # jsonb_pretty: this engine indents by two blanks and orders keys by bytes
    out.append(Q("SELECT jsonb_pretty(%s)" % jb(d), post=parse_json_text))


def inspect(g: Gen, out):
    r = g.r
    d = g.doc(maxdepth=3)
    out.append(Q("SELECT jsonb_typeof(%s), json_typeof(%s)" % (jb(d), js(d))))
    out.append(Q("SELECT jsonb_array_length(%s)" % jb(d)))
    out.append(Q("SELECT json_array_length(%s)" % js(d)))
    steps = g.path_to(d)
    # on an array, a key that is not an integer is an error here (PostgreSQL: NULL)
    args = ", ".join(lit(str(s)) for s in steps)
    cur, ok = d, True
    for s in steps:
        if isinstance(cur, list) and not (isinstance(s, int) or str(s).lstrip("-").isdigit()):
            ok = False
            break
        try:
            cur = cur[s] if isinstance(cur, (list, dict)) else None
        except (KeyError, IndexError, TypeError):
            break
    if ok and steps:
        out.append(Q("SELECT jsonb_extract_path(%s, %s)" % (jb(d), args)))
        out.append(Q("SELECT jsonb_extract_path_text(%s, %s)" % (jb(d), args), post=parse_json_text))
        if not any(str(x).startswith("-") for x in steps):   # (JSON: no negative positions in PostgreSQL)
            out.append(Q("SELECT json_extract_path_text(%s, %s)" % (js(d), args), post=parse_json_text))
            out.append(Q("SELECT json_extract_path(%s, %s)" % (js(d), args)))


def construct(g: Gen, out):
    r = g.r
    vals = ["1", "-7", "'x'::text", "''::text", "NULL::text", "true", "false", "1.5", "2.0", "'é\"q'::text", "ARRAY[1,2,3]",
            "ARRAY['a','b']", "'{\"a\":1}'::jsonb", "'[1,\"x\"]'::json", "DATE '2020-02-29'", "9223372036854775807"]
    args = []
    for _ in range(r.randrange(0, 5)):
        # keys: text and integers (a NULL key or a boolean key differs: this engine
        # skips the pair / spells the key TRUE)
        args += [r.choice([lit(g.key()), str(r.randrange(0, 4))]), r.choice(vals)]
    a = ", ".join(args)
    out.append(Q("SELECT json_build_object(%s)" % a))
    out.append(Q("SELECT jsonb_build_object(%s)" % a))
    b = ", ".join(r.choice(vals) for _ in range(r.randrange(0, 5)))
    out.append(Q("SELECT json_build_array(%s)" % b))
    out.append(Q("SELECT jsonb_build_array(%s)" % b))
    v = r.choice(vals)
    out.append(Q("SELECT to_json(%s), to_jsonb(%s)" % (v, v)))
    out.append(Q("SELECT jsonb_build_object('a', %s) -> 'a'" % jb(g.doc(maxdepth=2))))
    # json_object over a JSON array of alternating keys and values here, over text[]
    # in PostgreSQL
    n = r.randrange(0, 4)
    kv = []
    for _ in range(n):
        kv += [g.key(), r.choice(STRINGS)]
    out.append(Q("SELECT json_object(%s)" % (lit(_json.dumps(kv, ensure_ascii=False)) + "::json"),
                 pg="SELECT json_object(%s)" % pg_text_array(kv)))
    ks = [g.key() for _ in range(n)]
    vs = [r.choice(STRINGS) for _ in range(n)]
    out.append(Q("SELECT json_object(%s, %s)" % (json_array_of(ks), json_array_of(vs)),
                 pg="SELECT json_object(%s, %s)" % (pg_text_array(ks), pg_text_array(vs))))


def srf(g: Gen, out):
    r = g.r
    d = g.container()
    for fn in ("jsonb_each", "json_each"):
        src = jb(d) if fn.startswith("jsonb") else js(d)
        out.append(Q("SELECT key, value FROM %s(%s) AS e" % (fn, src)))
    # the TEXT value column holds the text null for a JSON null (PostgreSQL: NULL)
    for fn, src in (("jsonb_each_text", jb(d)), ("json_each_text", js(d))):
        out.append(Q("SELECT key, value FROM %s(%s) AS e" % (fn, src),
                     pg="SELECT key, coalesce(value, 'null') FROM %s(%s) AS e" % (fn, src), post=parse_json_text))
    out.append(Q("SELECT key FROM jsonb_object_keys(%s) AS k" % jb(d),
                 pg="SELECT k AS key FROM jsonb_object_keys(%s) AS k" % jb(d)))
    for fn in ("jsonb_array_elements", "json_array_elements"):
        src = jb(d) if fn.startswith("jsonb") else js(d)
        out.append(Q("SELECT value FROM %s(%s) AS e" % (fn, src)))
    for fn in ("jsonb_array_elements_text", "json_array_elements_text"):
        src = jb(d) if fn.startswith("jsonb") else js(d)
        out.append(Q("SELECT value FROM %s(%s) AS e" % (fn, src),
                     pg="SELECT coalesce(value, 'null') FROM %s(%s) AS e" % (fn, src), post=parse_json_text))
    out.append(Q("SELECT count(*) FROM jsonb_each(%s) AS e" % jb(d)))


def populate(g: Gen, out):
    r = g.r
    # (a real into INTEGER is cast here, where PostgreSQL refuses "1.5"; the
    # boolean words here are 1/0, on/off, yes/no, true/false, not single letters)
    vals = {"id": [1, -5, INT64_MAX, None, "12", "x", " 7 ", "-0"],
            "name": ["x", "", "é", None, 12, -0.5],  # a boolean into TEXT is spelt TRUE here
            "score": [1.5, 2, -0.25, None, "3.5", "abc", INT64_MAX, "1e3"], "doc": [{"a": 1}, [1, 2], "s", None, 3],
            "flag": [True, False, None, "true", "yes", "off", 1, 0, "maybe", " No "]}
    def one():
        o = {}
        for k, vs in vals.items():
            if r.random() < 0.8:
                o[k] = r.choice(vs)
        if r.random() < 0.2:
            o["other"] = 1
        return o
    o = one()
    out.append(Q("SELECT * FROM jsonb_populate_record(NULL::pop, %s)" % jb(o)))
    arr = [one() for _ in range(r.randrange(0, 4))]
    out.append(Q("SELECT * FROM jsonb_populate_recordset(NULL::pop, %s)" % jb(arr)))


PATHS = [
    "$", "$.a", "$.b", "$.*", "$[*]", "$[0]", "$[last]", "$[1 to last]", "$[0,1]", "$.a[*]",
    "$.a.b", "strict $.a", "strict $[*]", "strict $.a.b", "lax $.a[*].b",
    "$[*] ? (@ > 1)", "$[*] ? (@ == null)", "$.* ? (@.type() == \"string\")", "$ ? (exists (@.a))",
    "$[*] ? (@ starts with \"a\")", "$[*] ? (@ like_regex \"^a\" flag \"i\")", "$[*] ? (@ like_regex \"b.\")",
    "$.size()", "$.type()", "$[*].type()", "$.a.size()", "$.keyvalue().key", "$.keyvalue().value",
    "$[*] ? (@ > $x)", "$.a ? (@ == $x)", "$[*] ? (@ >= 2 && @ < 100)", "$[*] ? (@ < 0 || @ > 100)",
    "$[*] ? (!(@ > 1))", "$[*] ? ((@ > 1) is unknown)", "$.a + 1", "$[0] * 2", "$[0] - $[1]", "$[0] / 2",
    "$[0] % 3", "$.a == 1", "$[*] > 1", "$.a.type() == \"number\"", "exists($.a)", "$[0] == $[1]",
    "$.a[1 to 2]", "$[-1]", "$[2.7]", "$[last - 1]", "strict $[10]", "lax $[10]", "$.\"a b\"", "$.\"é\"",
    "$[*] ? (@.a == 1).b", "$.a ? (@ != \"x\")", "\"abc\"", "1 + 2", "null",
    "$[*] ? (@ == true)", "$ ? (@ == false)", "$.datetime()", "$[*].datetime().type()",
    "$.a.datetime(\"yyyy-mm-dd\")", "strict $.a.size()", "$[1 / 0]", "$[*] ? (@ == 1 / 0)", "1 / 0",
    "$.x + 1", "($.a)", "$.a.b.c.d", "$ ? (@.a like_regex \"^\\\\d+$\")", "$[$x]",
    "$.a ? (@ > 1 && @ < 10)", "$.* ? (@ == $x)", "strict $.*", "strict $[*].a", "$[*].a", "$.*[*]",
]
# numeric documents only: unary minus on a non-number is an error here in lax mode
# too (PostgreSQL skips the item)
# (also: with only the first item wanted, lax evaluation stops at the first item
# here, so a later item's error is not seen)
NUM_PATHS = ["-$[*]", "-$", "+$[*]", "$[0] + $[1]", "$[*] ? (-@ > 1)", "$[*].abs()", "$[*].floor()",
             "$[*].ceiling()", "$[*].double()", "$[*] ? (@.abs() > 1)", "$[0] * 2", "$[last] / 4"]
# .** over documents without arrays below the top: this engine does not descend
# into arrays and lists the levels breadth first (compared here as sets)
# ({last} is the deepest level here)
DEEP_PATHS = ["$.**", "$.**{1}", "$.**{0 to 1}", "$.**{2}", "$.** ? (@.type() == \"number\")",
              "$.** ? (@ == 1)", "$.** ? (@ starts with \"\")", "$.**{1 to 2}"]


def path_queries(out, doc, p, vars_=None, silent=None, post=None):
    """The path functions and operators over one document and path."""
    extra = ""
    if vars_ is not None or silent is not None:
        extra = ", " + (jb(vars_) if vars_ is not None else "'{}'::jsonb")
        if silent is not None:
            extra += ", " + silent
    args = "%s, %s%s" % (jb(doc), lit(p), extra)
    out.append(Q("SELECT jsonb_path_exists(%s)" % args))
    # jsonb_path_match of a JSON null item is an error here unless silent
    # (PostgreSQL: NULL); PostgreSQL is given a division by zero in its place
    pg = None
    if silent != "true":
        pg = ("SELECT CASE WHEN jsonb_path_query_array(%s) = '[null]'::jsonb THEN 1 / 0 = 1 "
              "ELSE jsonb_path_match(%s) END" % (args, args))
    out.append(Q("SELECT jsonb_path_match(%s)" % args, pg=pg))
    if post is None:
        out.append(Q("SELECT jsonb_path_query_first(%s)" % args, rel=1e-12, post=wide_ints_as_reals))
    out.append(Q("SELECT jsonb_path_query_array(%s)" % args, rel=1e-12, post=post or wide_ints_as_reals))
    if not extra:
        # @? and @@ raise evaluation errors here; PostgreSQL's operators are silent
        # (jsonb_path_exists is not). @@ is true here when any item is JSON true.
        out.append(Q("SELECT %s @? %s" % (jb(doc), lit(p)),
                     pg="SELECT jsonb_path_exists(%s, %s)" % (jb(doc), lit(p))))
        out.append(Q("SELECT %s @@ %s" % (jb(doc), lit(p)),
                     pg="SELECT EXISTS (SELECT 1 FROM jsonb_path_query(%s, %s) AS i WHERE i = 'true'::jsonb)"
                        % (jb(doc), lit(p))))


def path(g: Gen, out):
    r = g.r
    d = g.pdoc(maxdepth=3)
    if r.random() < 0.3:
        d = {"a": d, "b": g.pdoc(maxdepth=2)}
    if r.random() < 0.15:
        d = r.choice(["2017-03-10", "12:34:56", "2017-03-10 12:34:56", "2017-03-10T12:34:56+05",
                      "10.03.2017", ["2017-03-10", "2017-03-11"], {"a": "2020-02-29"}])
    # comparisons, starts with and like_regex take an array operand as a whole here
    # (unknown); PostgreSQL unwraps it in lax mode: paths with them run over a
    # document whose arrays hold no arrays and whose members hold no arrays
    flat = g.flatdoc()
    for _ in range(6):
        p = r.choice(PATHS)
        # item methods flatten nested arrays completely here in lax mode (PostgreSQL:
        # one level), so they run over the flat document too
        methods = p.replace(".type()", "").replace(".size()", "")
        doc = flat if any(op in p for op in ("==", "!=", ">", "<", "starts", "like_regex")) \
            or re.search(r"\.\w+\(", methods) else d
        vars_ = r.choice([None, None, {"x": r.choice(INTS[:10])}, {"x": "a"}, {"x": 0}])
        silent = r.choice([None, None, "true", "false"])
        if "$x" in p and vars_ is None:
            vars_ = {"x": 1}
        # members come in key byte order here (PostgreSQL: shorter keys first)
        unordered = ".*" in p or "keyvalue" in p
        path_queries(out, doc, p, vars_, silent, post=sorted_items if unordered else None)
    nums = [r.choice(INTS[:12] + REALS) for _ in range(r.randrange(0, 4))]
    path_queries(out, r.choice([nums, r.choice(INTS[:12] + REALS)]), r.choice(NUM_PATHS))
    path_queries(out, {"a": r.choice(INTS[:12] + REALS + [[1, -2]])}, r.choice(["-$.a", "$.a * -1", "$.a.abs()"]))
    dd = g.pdoc(maxdepth=4, no_arrays=True)
    path_queries(out, dd, r.choice(DEEP_PATHS), post=sorted_items)
    # bad path texts: both refuse
    bad = r.choice(["", "$.", "$[]", "$ ? (@ > 1", "@ == 1", "last", "$.a +", "$ a", "$[1,]", "$ ? (@ like_regex \"(\")",
                    "$ ? (@ like_regex \"a\" flag \"x\")", "$ ? (@ like_regex \"a\" flag \"z\")", "lax", "strict",
                    "$.\"abc", "$ ? (last == 1)"])
    # a path syntax error is an invalid value here (PostgreSQL: a syntax error)
    out.append(Query("SELECT jsonb_path_exists('{}'::jsonb, %s)" % lit(bad), any_error=True))


def aggregates(g: Gen, out):
    out.append(Q("SELECT json_agg(v) FROM (SELECT v FROM agg ORDER BY id) s"))
    out.append(Q("SELECT jsonb_agg(v) FROM (SELECT v FROM agg ORDER BY id) s"))
    out.append(Q("SELECT jsonb_agg(doc) FROM (SELECT doc FROM agg ORDER BY id) s"))
    out.append(Q("SELECT json_agg(doc) FROM (SELECT doc FROM agg WHERE id < 0) s"))
    # a NULL key is skipped by this engine and refused by PostgreSQL
    out.append(Q("SELECT json_object_agg(k, v) FROM (SELECT k, v FROM agg WHERE k IS NOT NULL ORDER BY id) s"))
    out.append(Q("SELECT jsonb_object_agg(k, doc) FROM (SELECT k, doc FROM agg WHERE k IS NOT NULL ORDER BY id) s"))
    out.append(Q("SELECT k, jsonb_agg(v) FROM (SELECT k, v FROM agg ORDER BY id) s GROUP BY k"))
    out.append(Q("SELECT count(*) FROM agg WHERE doc IS NOT NULL AND doc @> '{}'::jsonb"))
    out.append(Q("SELECT jsonb_agg(DISTINCT k) FROM agg", post=sorted_items))
    out.append(Q("SELECT json_agg(v) FILTER (WHERE v > 0) FROM (SELECT v FROM agg ORDER BY id) s"))
    out.append(Q("SELECT k, jsonb_object_agg(id, doc) FROM agg GROUP BY k"))


def stored(g: Gen, out, rows):
    r = g.r
    qs = []
    for _ in range(6):
        d = r.choice(rows)
        if d is None:
            continue
        e = g.sub(d) if r.random() < 0.8 else g.doc(maxdepth=2)
        qs.append("SELECT id FROM docs WHERE doc @> %s ORDER BY id" % jb(e))
        qs.append("SELECT id FROM docs WHERE %s <@ doc ORDER BY id" % jb(e))
    for _ in range(3):
        k = g.key()
        # a top-level string is no key holder here (PostgreSQL: it has itself as key)
        qs.append("SELECT id FROM docs WHERE doc ? %s AND jsonb_typeof(doc) <> 'string' ORDER BY id" % lit(k))
        qs.append("SELECT id, doc -> %s, doc ->> %s FROM docs ORDER BY id" % (lit(k), lit(k)))
    # (stored documents are not shaped for the lax member accessor: see pdoc)
    qs.append("SELECT id FROM docs WHERE doc @? '$ ? (@.type() == \"array\")' ORDER BY id")
    qs.append("SELECT id FROM docs WHERE jsonb_path_exists(doc, 'strict $.a', '{}'::jsonb, true) ORDER BY id")
    qs.append("SELECT id, jsonb_typeof(doc) FROM docs ORDER BY id")
    # containment of queries with few or no index keys: empty containers, scalars,
    # nulls, and a key list (key lists match object members only here)
    for e in ({}, [], [[]], [{}], {"a": {}}, {"a": []}, 1, "x", None, True, [1], ["x"], [None], {"a": None}):
        if r.random() < 0.3:
            qs.append("SELECT id FROM docs WHERE doc @> %s ORDER BY id" % jb(e))
            qs.append("SELECT id FROM docs WHERE %s <@ doc ORDER BY id" % jb(e))
    keys = [g.key() for _ in range(r.randrange(0, 3))]
    for op in ("?|", "?&"):
        qs.append(Query("SELECT id FROM docs WHERE doc %s %s AND jsonb_typeof(doc) = 'object' ORDER BY id"
                        % (op, json_array_of(keys)), ordered=True,
                        pg_sql="SELECT id FROM docs WHERE doc %s %s AND jsonb_typeof(doc) = 'object' ORDER BY id"
                        % (op, pg_text_array(keys))))
    qs.append("SELECT id FROM docs WHERE doc @> %s OR (doc ? %s AND jsonb_typeof(doc) <> 'string') ORDER BY id"
              % (jb(g.sub(r.choice(rows) or {})), lit(g.key())))
    qs.append("SELECT id FROM docs WHERE doc @> %s AND id > %d ORDER BY id" % (jb(g.sub(r.choice(rows) or {})), r.randrange(0, 10)))
    qs.append("SELECT count(*) FROM docs WHERE NOT (doc @> %s)" % jb(g.sub(r.choice(rows) or {})))
    # the same statement text with bound parameters (a cached plan must take each
    # execution's value)
    for _ in range(3):
        e = g.sub(r.choice(rows) or {}) if r.random() < 0.8 else g.doc(maxdepth=1)
        qs.append(Query("SELECT id FROM docs WHERE doc @> $1::jsonb ORDER BY id", ordered=True,
                        params=[dumps_doc(e)]))
        qs.append(Query("SELECT id, doc -> $1, jsonb_path_query_array(doc, $2) FROM docs "
                        "WHERE jsonb_typeof(doc) = 'object' ORDER BY id", ordered=True,
                        params=[g.key(), r.choice(["$.*", "$.a", "strict $.b", "$.keyvalue().key"])],
                        post=sorted_items))
    # JSONB equality in DISTINCT, GROUP BY and set operations
    qs.append(Q("SELECT count(DISTINCT doc) FROM docs"))
    qs.append(Q("SELECT doc, count(*) FROM docs GROUP BY doc"))
    qs.append(Q("SELECT doc -> 'a' FROM docs UNION SELECT doc -> 'b' FROM docs"))
    qs.append(Q("SELECT d.id FROM docs d JOIN docs e ON d.doc = e.doc AND d.id < e.id"))
    qs.append("SELECT id FROM docs WHERE doc = %s ORDER BY id" % jb(r.choice([x for x in rows if x is not None] or [1])))
    qs.append("SELECT id FROM docs WHERE doc -> 'a' = '1'::jsonb ORDER BY id")
    return [q if isinstance(q, Query) else Q(q, ordered=True, post=parse_json_text) for q in qs]


def misc(g: Gen, out):
    r = g.r
    d = g.container()
    # NULL operands and arguments
    nulls = ("SELECT NULL::jsonb -> 'a', NULL::jsonb ->> 0, %s -> NULL::int, %s #> NULL::{path}, "
             "NULL::jsonb @> %s, %s ? NULL::text, NULL::jsonb || %s" % (jb(d), jb(d), jb(d), jb(d), jb(d)))
    # (no text[] type here: a path operand is TEXT)
    out.append(Q(nulls.replace("{path}", "text"), pg=nulls.replace("{path}", "text[]")))
    out.append(Q("SELECT jsonb_typeof(NULL::jsonb), jsonb_array_length(NULL::jsonb), jsonb_strip_nulls(NULL::jsonb), "
                 "to_jsonb(NULL::int), jsonb_build_array(NULL::int, NULL::text), jsonb_set(NULL::jsonb, '{a}', '1'::jsonb)"))
    out.append(Q("SELECT jsonb_path_exists(NULL::jsonb, '$'), jsonb_path_query_first(%s, NULL::text), "
                 "jsonb_path_query_array(NULL::jsonb, '$')" % jb(d),
                 pg="SELECT jsonb_path_exists(NULL::jsonb, '$'), jsonb_path_query_first(%s, NULL::jsonpath), "
                    "jsonb_path_query_array(NULL::jsonb, '$')" % jb(d)))
    out.append(Q("SELECT count(*) FROM jsonb_each(NULL::jsonb) AS e"))
    # errors the two engines share
    bad = r.choice([
        "SELECT jsonb_array_length(%s)" % jb(g.obj()),
        "SELECT json_array_length(%s)" % js(g.obj()),
        "SELECT key FROM jsonb_each(%s) AS e" % jb([1, 2]),
        "SELECT value FROM jsonb_array_elements(%s) AS e" % jb({"a": 1}),
        "SELECT value FROM jsonb_array_elements(%s) AS e" % jb(g.scalar()),
        "SELECT * FROM jsonb_object_keys(%s) AS e" % jb([1]),
        "SELECT jsonb_insert('{\"a\":1}'::jsonb, '{a}', '2'::jsonb)",
        "SELECT * FROM jsonb_populate_recordset(NULL::pop, '[{\"id\":1}, 2]'::jsonb)",
        "SELECT * FROM jsonb_populate_record(NULL::pop, '[1]'::jsonb)",
        "SELECT * FROM jsonb_populate_recordset(NULL::pop, '{\"id\":1}'::jsonb)",
        "SELECT * FROM jsonb_populate_record(NULL::pop, '{\"id\":\"x\"}'::jsonb)",
        "SELECT * FROM jsonb_populate_record(NULL::pop, '{\"flag\":\"maybe\"}'::jsonb)",
        "SELECT jsonb_build_object('a')",
        "SELECT jsonb_path_query_array('[1]'::jsonb, '$[*]', '[1]'::jsonb)",
        "SELECT jsonb_path_exists('{}'::jsonb, '$x')",
        "SELECT jsonb_path_exists('{}'::jsonb, '$x', '{}'::jsonb, true)",
        "SELECT jsonb_path_match('[1,2]'::jsonb, '$[*] > 0')",
        "SELECT jsonb_path_match('1'::jsonb, '$')",
        "SELECT jsonb_path_query_first('{\"a\":1}'::jsonb, 'strict $.b')",
        "SELECT jsonb_path_query_first('[1]'::jsonb, 'strict $[5]')",
        "SELECT jsonb_path_query_first('\"x\"'::jsonb, '$.datetime()')",
        "SELECT jsonb_path_query_first('\"2020-13-45\"'::jsonb, '$.datetime()')",
        "SELECT jsonb_path_query_first('1'::jsonb, '$.keyvalue()')",
        "SELECT jsonb_path_query_first('1'::jsonb, 'strict $.size()')",
        "SELECT jsonb_path_query_first('\"abc\"'::jsonb, '$.double()')",
        "SELECT jsonb_path_query_first('\"1e400\"'::jsonb, '$.double()')",
        "SELECT jsonb_path_query_first('\"nan\"'::jsonb, '$.double()')",
        "SELECT jsonb_path_query_array('[1,2]'::jsonb, '$[*] + 1')",
        "SELECT jsonb_path_query_first('{}'::jsonb, '1 + \"a\"')",
        "SELECT jsonb_path_query_first('{}'::jsonb, '$[1.5e10]')",
        "SELECT '\"\\u0000\"'::jsonb",
        "SELECT '{\"a\":1}'::jsonb ->> 'a' || 'x'",
        "SELECT '[1,2]'::json -> 5",
    ])
    # a missing variable is an invalid value here (PostgreSQL: an undefined object)
    out.append(Query(bad, any_error="$x" in bad))
    # duplicate keys in JSON text: the last one wins for ->
    k = g.key()
    t = "{%s:1,%s:[2],%s:{\"z\":3}}" % (dump(k), dump(g.key()), dump(k))
    out.append(Q("SELECT %s::json -> %s, %s::json ->> %s, %s::jsonb -> %s" % (lit(t), lit(k), lit(t), lit(k), lit(t), lit(k)),
                 post=parse_json_text))
    out.append(Q("SELECT %s::json::text, json_typeof(%s::json)" % (lit(t), lit(t))))
    # values through to_jsonb and back
    s_ = r.choice(STRINGS)
    out.append(Q("SELECT to_jsonb(%s::text)::text, jsonb_build_array(%s::text) ->> 0, to_json(%s::text)::text"
                 % (lit(s_), lit(s_), lit(s_))))


def num_text(r: random.Random) -> str:
    """A decimal literal text: integers, fractions, zeros, long digit runs."""
    k = r.randrange(8)
    if k == 0:
        return r.choice(["0", "0.0", "0.00", "-0", "1", "-1", "10", "100", "0.5", "1.0"])
    if k == 1:
        return str(r.choice(INTS))
    if k == 2:
        return str(r.randrange(-10 ** r.randrange(1, 25), 10 ** r.randrange(1, 25)))
    if k == 3:
        return "%s%d.%s" % (r.choice(["", "-"]), r.randrange(0, 1000), "".join(r.choice("0123456789") for _ in range(r.randrange(1, 25))))
    if k == 4:
        return "0.%s%d" % ("0" * r.randrange(0, 12), r.randrange(1, 99999))
    if k == 5:
        return "%d.%s" % (r.randrange(1, 10 ** 8), "0" * r.randrange(1, 5))
    if k == 6:
        return repr(r.choice([1 / 3, 2 / 3, 0.1, 0.2, 123.456, 1e-05 * 7]))
    return "%d.%d" % (r.randrange(-99999, 99999), r.randrange(0, 10 ** 6))


def path_numbers(g: Gen, out):
    """Exact decimal arithmetic, comparison and the numeric item methods."""
    r = g.r
    for _ in range(4):
        a, b = num_text(r), num_text(r)
        if "e" in a + b:
            continue
        op = r.choice(["+", "-", "*", "/", "%"])
        expr = "%s %s %s" % (a, op, b if not b.startswith("-") else "(" + b + ")")
        # result texts: this engine's JSONB keeps a 64-bit double, so compare the
        # numbers as floats (exact digits are checked through comparisons below)
        out.append(Q("SELECT jsonb_path_query_first('{}'::jsonb, %s)" % lit(expr), rel=1e-12, post=as_float))
        out.append(Q("SELECT jsonb_path_match('{}'::jsonb, %s)" % lit("%s %s %s" % (
            a, r.choice(["==", "<", ">", "<=", ">=", "!="]), b))))
        if float(b) != 0:   # (a division by zero makes the predicate unknown: see path_queries)
            out.append(Q("SELECT jsonb_path_match('{}'::jsonb, %s)" % lit("(%s) == (%s) %s (%s)" % (
                expr, a, op, b))))
        m = r.choice(["floor", "ceiling", "abs", "double", "type", "size"])
        doc = jb([float(a) if "." in a and float(a) != int(float(a)) and len(a) < 16 else int(float(a))
                  if "." not in a and INT64_MIN <= int(a) <= INT64_MAX else 0])
        out.append(Q("SELECT jsonb_path_query_first('{}'::jsonb, %s)" % lit("(%s).%s()" % (a, m)),
                     rel=1e-12, post=as_float))
        out.append(Q("SELECT jsonb_path_query_array(%s, %s)" % (doc, lit("$[*].%s()" % m)), rel=1e-12, post=as_float))
    # numeric strings through .double()
    sv = r.choice(["1.5", " 2 ", "1e3", "-0.25", "abc", "", "inf", "NaN", "1e400", "0x10", "+7", "1_000"])
    out.append(Q("SELECT jsonb_path_query_first(%s, '$.double()')" % jb(sv), rel=1e-12, post=as_float))
    # like_regex over strings with line breaks and cases
    pat = r.choice(["^a", "a$", "^a.c$", "[0-9]+", "(a|b)c", "A", "x*", "^$", "b.", "\\\\.", "日本", "^.*$"])
    flags = r.choice(["", "i", "s", "m", "q", "is", "iq", "ms"])
    strs = r.sample(STRINGS + ["abc", "ABC", "a\nc", "xa\nb", "a.c", "abc\nabc", "Bc"], 5)
    cl = ' flag "%s"' % flags if flags else ""
    out.append(Q("SELECT jsonb_path_query_array(%s, %s)" % (jb(strs), lit('$[*] ? (@ like_regex "%s"%s)' % (pat, cl)))))
    out.append(Q("SELECT jsonb_path_query_array(%s, %s)" % (
        jb(strs), lit('$[*] ? (@ starts with "%s")' % r.choice(["a", "", "ab", "é", "A"])))))
    out.append(Q("SELECT jsonb_path_query_array(%s, %s)" % (
        jb(strs), lit('$[*] ? (@ %s "%s")' % (r.choice(["<", ">", "==", "<="]), r.choice(["a", "é", "B", "", "abc"]))))))


def as_float(x):
    """Row-value hook: a JSON number as a double (see path_numbers; JSONB
    numbers are 64-bit integers or doubles here, PostgreSQL's exact decimals)."""
    if isinstance(x, bool):
        return x
    if isinstance(x, int):
        try:
            return ("float", float(x))
        except OverflowError:
            return ("float", math.inf if x > 0 else -math.inf)
    if isinstance(x, tuple) and not is_float_value(x):
        return tuple(as_float(y) for y in x)
    return x


def big(g: Gen, out):
    """Long strings, keys and containers around the JSONB length-form boundaries."""
    r = g.r
    n = r.choice([11, 12, 13, 254, 255, 256, 257, 65533, 65534, 65535, 65536, 70000])
    ch = r.choice(["x", "é", "😀", "\\"])
    sval = (ch * n)[:n] if len(ch) == 1 else ch * (n // 2)
    key = (r.choice(["k", "é"]) * r.choice([1, 11, 12, 255, 256, 300]))
    m = r.choice([0, 1, 10, 11, 12, 100, 255, 256, 1000])
    arr = [r.choice(INTS[:12]) if i % 3 else "s%d" % i for i in range(m)]
    obj = {"%s%d" % (key[:5], i): i for i in range(r.choice([1, 12, 200]))}
    doc = {key: sval, "arr": arr, "obj": obj, "n": None}
    d = jb(doc)
    out.append(Q("SELECT length(%s ->> %s), %s -> 'arr' -> -1, jsonb_array_length(%s -> 'arr')"
                 % (d, lit(key), d, d)))
    out.append(Q("SELECT %s @> %s, %s ? %s, %s -> 'obj' ? %s" % (
        d, jb({key: sval}), d, lit(key), d, lit(r.choice(list(obj))))))
    out.append(Q("SELECT count(*) FROM jsonb_each(%s -> 'obj') AS e" % d))
    out.append(Q("SELECT count(*) FROM jsonb_array_elements(%s -> 'arr') AS e" % d))
    rest = {k: v for k, v in doc.items() if k != "obj"}
    rest["z"] = arr[-3:]
    out.append(Q("SELECT (%s - 'obj' || %s) = %s" % (d, jb({"z": arr[-3:]}), jb(rest))))
    out.append(Q("SELECT jsonb_set(%s, '{arr,0}', %s) -> 'arr' -> 0" % (d, jb(sval[:20]))))
    out.append(Q("SELECT length(%s::json ->> %s), json_array_length(%s::json -> 'arr')" % (
        lit(dumps_doc(doc)), lit(key), lit(dumps_doc(doc)))))
    out.append(Q("SELECT jsonb_path_query_first(%s, '$.arr.size()'), jsonb_path_exists(%s, '$.obj.* ? (@ == 7)')"
                 % (d, d)))
    # deep nesting with members (within the parser's depth limit)
    depth = r.choice([10, 100, 126])
    t = "".join('{"a":[' for _ in range(depth // 2)) + "1" + "".join("]}" for _ in range(depth // 2))
    out.append(Q("SELECT %s::jsonb #>> %s, %s::jsonb @> %s::jsonb" % (
        lit(t), lit("{" + ",".join(["a", "0"] * (depth // 2)) + "}"), lit(t), lit(t))))


def stored_json(g: Gen, out):
    """A JSON (text) column and a JSONB column side by side."""
    out.append(Q("SELECT id, j -> 'a', j ->> 'b', j #>> '{a,0}', json_typeof(j) FROM jt ORDER BY id",
                 ordered=True, post=parse_json_text))
    out.append(Q("SELECT id, j::jsonb = b, b -> 'a', b ->> 'b', jsonb_typeof(b) FROM jt ORDER BY id",
                 ordered=True, post=parse_json_text))
    out.append(Q("SELECT id, j::text FROM jt ORDER BY id", ordered=True))
    out.append(Q("SELECT id FROM jt WHERE b @> '{\"a\":[1]}'::jsonb OR b ? 'b' ORDER BY id", ordered=True))
    out.append(Q("SELECT id, jsonb_path_query_array(b, '$.a[*] ? (@ > $m)', jsonb_build_object('m', id)) "
                 "FROM jt WHERE jsonb_typeof(b) = 'object' ORDER BY id", ordered=True))
    out.append(Q("UPDATE jt SET b = jsonb_set(b, '{c}', to_jsonb(id)) WHERE jsonb_typeof(b) = 'object'"))
    out.append(Q("SELECT id, b FROM jt ORDER BY id", ordered=True))
    out.append(Q("UPDATE jt SET b = b - 'c' WHERE jsonb_typeof(b) = 'object'"))
    out.append(Q("SELECT id, b FROM jt ORDER BY id", ordered=True))


def workload(rng: random.Random) -> Workload:
    g = Gen(rng)
    w = Workload()
    # INTEGER here is 64-bit, REAL a double; no DOUBLE PRECISION spelling here
    w.setup.append(Query("CREATE TABLE pop (id INTEGER PRIMARY KEY, name TEXT, score REAL, doc JSONB, flag BOOLEAN)",
                         pg_sql="CREATE TABLE pop (id BIGINT PRIMARY KEY, name TEXT, score DOUBLE PRECISION, doc JSONB, flag BOOLEAN)"))
    w.setup.append(Query("CREATE TABLE agg (id INTEGER PRIMARY KEY, k TEXT, v INTEGER, doc JSONB)",
                         pg_sql="CREATE TABLE agg (id BIGINT PRIMARY KEY, k TEXT, v BIGINT, doc JSONB)"))
    for i in range(rng.randrange(0, 6)):
        k = rng.choice(["a", "b", "c", None])
        v = rng.choice([1, 2, -3, None])
        d = g.doc(maxdepth=2) if rng.random() < 0.85 else None
        w.setup.append("INSERT INTO agg VALUES (%d, %s, %s, %s)" % (
            i, lit(k) if k is not None else "NULL", v if v is not None else "NULL",
            jb(d) if d is not None else "NULL"))
    w.setup.append(Query("CREATE TABLE docs (id INTEGER PRIMARY KEY, doc JSONB)",
                         pg_sql="CREATE TABLE docs (id BIGINT PRIMARY KEY, doc JSONB)"))
    rows = []
    base = g.obj(maxdepth=2)
    path_ops = rng.random() < 0.5
    for i in range(rng.randrange(3, 25)):
        d = g.sub(base) if rng.random() < 0.6 else (g.doc(maxdepth=3) if rng.random() < 0.9 else None)
        if rng.random() < 0.08:
            # a long document (stored out of line): a long string, many members
            d = dict(g.sub(base)) if isinstance(base, dict) else {}
            # (under jsonb_ops an index entry holds the whole string, and an entry
            # over 2048 bytes is refused here, so long strings go with jsonb_path_ops)
            d["long"] = rng.choice(["x", "é"]) * (rng.choice([3000, 9000, 70000]) if path_ops else 900)
            d.update({"m%d" % j: j for j in range(rng.choice([10, 600]))})
        rows.append(d)
        w.setup.append("INSERT INTO docs VALUES (%d, %s)" % (i, jb(d) if d is not None else "NULL"))

    w.setup.append(Query("CREATE TABLE jt (id INTEGER PRIMARY KEY, j JSON, b JSONB)",
                         pg_sql="CREATE TABLE jt (id BIGINT PRIMARY KEY, j JSON, b JSONB)"))
    for i in range(rng.randrange(0, 6)):
        d = g.doc(maxdepth=2)
        if rng.random() < 0.5:
            d = {"a": [rng.choice(INTS[:10]) for _ in range(rng.randrange(0, 4))], "b": g.scalar()}
        t = g.text(d, loose=True)
        w.setup.append("INSERT INTO jt VALUES (%d, %s, %s)" % (i, lit(t), lit(t)))

    q = w.queries
    for fam in (casts, mutations, misc, big, path_numbers, access, containment, modify, inspect, construct, srf,
                populate, path, path):
        fam(g, q)
    aggregates(g, q)
    stored_json(g, q)
    plain = stored(g, q, rows)
    q.extend(plain)
    # the operator class is chosen by WITH (ops = ...) here (one written after the
    # column is accepted and ignored)
    q.append(Query("CREATE INDEX docs_gin ON docs USING GIN (doc)" + (" WITH (ops = 'jsonb_path_ops')" if path_ops else ""),
                   pg_sql="CREATE INDEX docs_gin ON docs USING GIN (doc%s)" % (" jsonb_path_ops" if path_ops else "")))
    q.extend(plain)                       # the same queries through the index
    q.append(Query("INSERT INTO docs VALUES (1000, %s)" % jb(g.sub(base))))
    q.append(Query("UPDATE docs SET doc = %s WHERE id %% 3 = 0" % jb(g.sub(base))))
    q.append(Query("DELETE FROM docs WHERE id % 5 = 1"))
    q.extend(plain)
    # writes whose rows are found through the index
    q.append(Query("UPDATE docs SET doc = doc || '{\"z\":1}'::jsonb WHERE doc @> %s" % jb(g.sub(base))))
    q.append(Query("DELETE FROM docs WHERE doc @> %s AND id %% 2 = 0" % jb(g.sub(base))))
    q.append(Q("SELECT id, doc FROM docs ORDER BY id", ordered=True))
    q.extend(plain)
    return w
