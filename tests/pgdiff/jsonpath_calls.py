"""What the jsonpath area compares and how: documents spelt for each engine,
the calls of one path through every path function and operator, and the rules
under which the two engines' outcomes agree although they differ (each a
difference this engine has on purpose; see jsonpath.py).
"""
from __future__ import annotations

from jsonb import (as_float, dumps_doc, is_float_value, is_object_value, lit, sorted_items, str_text,
                   wide_ints_as_reals)
from peer import Query


class Raw:
    """A number spelt exactly as given in the document text."""
    def __init__(self, text):
        self.text = text


def doc_text(d, rng=None) -> str:
    """JSON text of d; with rng, blanks and escapes vary and a member may come
    twice (the last one counts)."""
    ws = (lambda: rng.choice(["", "", " ", "\n", "\t ", "\r\n"])) if rng else (lambda: "")
    if isinstance(d, Raw):
        return d.text
    if isinstance(d, dict):
        items = [(k, doc_text(v, rng)) for k, v in d.items()]
        if rng and items and rng.random() < 0.2:
            items.insert(0, (items[-1][0], "0"))
        key = (lambda k: str_text(k, rng)) if rng else dumps_doc
        return "{" + ws() + ",".join(key(k) + ws() + ":" + ws() + v for k, v in items) + ws() + "}"
    if isinstance(d, list):
        return "[" + ws() + ("," + ws()).join(doc_text(x, rng) for x in d) + ws() + "]"
    if isinstance(d, str) and rng:
        return str_text(d, rng)
    return dumps_doc(d)


def has_raw(d) -> bool:
    if isinstance(d, Raw):
        return True
    if isinstance(d, dict):
        return any(has_raw(v) for v in d.values())
    if isinstance(d, list):
        return any(has_raw(v) for v in d)
    return False


def str_text_path(s: str) -> str:
    """A path string literal: the path language has no \\u escape."""
    out = ['"']
    for ch in s:
        out.append({'"': '\\"', "\\": "\\\\", "\n": "\\n", "\t": "\\t", "\r": "\\r"}.get(ch, ch))
    out.append('"')
    return "".join(out)


def strip_ids(x):
    """Row-value hook: .keyvalue() objects without their "id" (the ids number
    objects in order of appearance here, PostgreSQL gives byte offsets)."""
    x = wide_ints_as_reals(x)
    if isinstance(x, tuple):
        if is_object_value(x):
            keys = {k for k, _ in x[1]}
            return ("object", tuple((k, strip_ids(v)) for k, v in x[1]
                                    if not (k == "id" and keys == {"id", "key", "value"})))
        if is_float_value(x):
            return x
        return tuple(strip_ids(y) for y in x)
    return x


def unordered_items(x):
    return sorted_items(strip_ids(x))


def numbers_as_floats(post):
    """Row-value hook around `post`: every JSON number as a double (JSONB
    numbers are 64-bit integers or doubles here: 1e2 in a document is the
    double 100, PostgreSQL's numeric 100)."""
    return lambda x: as_float(post(x))


def lax_first_agrees(ours, pg) -> bool:
    """With only the first item wanted (exists, query_first), lax evaluation
    stops at the first item here, so a later item's error is not met; but each
    accessor takes its whole base sequence first, so an error there is met here
    where PostgreSQL, which goes depth first, stops at its first item."""
    if pg.kind == "error" and ours.kind == "rows":
        return bool(ours.rows) and found_item(ours.rows[0][0])
    if ours.kind == "error" and pg.kind == "rows":
        return bool(pg.rows) and found_item(pg.rows[0][0])
    return False


def lax_exists_agrees(ours, pg) -> bool:
    """exists() inside a lax predicate: an item method or accessor here takes
    every element of an array it unwraps, so an error on a later element
    makes the exists unknown where PostgreSQL stops at its first element and
    answers. The predicate is then unknown here (a JSON null item, or
    jsonb_path_match refusing it) and TRUE or FALSE there."""
    if pg.kind != "rows" or not pg.rows or pg.rows[0][0] not in (True, False, (True,), (False,)):
        return False
    if ours.kind == "error":
        return "result is not a boolean" in ours.message
    return bool(ours.rows) and ours.rows[0][0] in (None, (None,))


def found_item(x) -> bool:
    """A first item or TRUE (not NULL, not FALSE; a number 0 is an item)."""
    return x is not None and x is not False


def silent_first_agrees(ours, pg) -> bool:
    """The same as lax_first_agrees for a silent call: a silenced error gives
    NULL on the side that met it."""
    def found(o):
        return o.kind == "rows" and o.rows and found_item(o.rows[0][0])

    def silenced(o):
        return o.kind == "rows" and o.rows and o.rows[0][0] is None
    return (silenced(ours) and found(pg)) or (found(ours) and silenced(pg))


def lax_unary_agrees(ours, pg) -> bool:
    """Unary minus and plus refuse a non-number in lax mode too here
    (PostgreSQL skips it)."""
    if ours.kind == "rows" and pg.kind == "rows" and ours.rows and ours.rows[0][0] in (None, ()):
        return True     # (silenced)
    return ours.kind == "error" and "operand of unary jsonpath operator" in ours.message and pg.kind == "rows"


def tz_usage_agrees(ours, pg) -> bool:
    """Without the time-zone flag every comparison of two datetime kinds one of
    which has a zone and needs a conversion here fails, also the pairs whose
    comparison would be unknown with the flag (PostgreSQL: unknown for them)."""
    return ours.kind == "error" and "without time zone usage" in ours.message and pg.kind == "rows"


def dialect_error_agrees(ours, pg) -> bool:
    """A path syntax error and a missing variable are invalid values here
    (PostgreSQL: a syntax error, an undefined object)."""
    if ours.kind != "error" or pg.kind != "error" or ours.error_class != "DataError":
        return False
    # (and a conversion that needs the time zone: PostgreSQL's "feature not supported")
    return pg.error_class in ("42601", "42704") or (pg.error_class == "0A000" and "time zone usage" in pg.message)


def any_of(*rules):
    rules = [r for r in rules if r is not None] + [dialect_error_agrees]
    return (lambda o, r: any(rule(o, r) for rule in rules)) if rules else None


# PostgreSQL's silent path functions keep the items found before a silenced
# error; here a silenced error leaves no item (NULL, or the empty array). Its
# silent calls go through this function: the call without silence, and where
# that fails, NULL or [] unless the silent call fails as well.
PG_SILENT = """CREATE FUNCTION pj_silent(fn text, doc jsonb, p jsonpath, vars jsonb) RETURNS jsonb
LANGUAGE plpgsql AS $f$
DECLARE r jsonb;
BEGIN
  BEGIN
    EXECUTE format('SELECT to_jsonb(%s($1, $2, $3, false))', fn) INTO r USING doc, p, vars;
    RETURN r;
  EXCEPTION WHEN OTHERS THEN
    EXECUTE format('SELECT to_jsonb(%s($1, $2, $3, true))', fn) INTO r USING doc, p, vars;
    RETURN CASE WHEN fn LIKE '%array%' THEN '[]'::jsonb END;
  END;
END $f$"""


class Calls:
    def __init__(self, out):
        self.out = out

    def all(self, doc_sql, pg_doc, p, vars_=None, silent=None, unordered=False, lax=True, tz=""):
        """The path functions and operators over one document and path."""
        extra = ""
        vars_sql = lit(vars_) + "::jsonb" if vars_ is not None else "'{}'::jsonb"
        if vars_ is not None or silent is not None:
            extra = ", " + vars_sql
            if silent is not None:
                extra += ", " + silent
        args = "%s, %s%s" % (doc_sql, lit(p), extra)
        pargs = "%s, %s%s" % (pg_doc, lit(p), extra)
        post = unordered_items if unordered else strip_ids
        if doc_sql.endswith("::json"):
            post = numbers_as_floats(post)
        tz_only = tz_usage_agrees if not tz else None
        unary = lax_unary_agrees if lax and ("-" in p or "+" in p) else None
        nested = lax_exists_agrees if lax and "exists(" in p else None
        agree = any_of(lax_first_agrees if lax else None, silent_first_agrees if lax and silent == "true" else None,
                       tz_only, unary, nested)
        tz_rule = any_of(tz_only, unary, nested)

        def pg_call(fn, cast=""):
            if silent == "true":
                return "SELECT pj_silent('%s%s', %s, %s, %s)%s" % (fn, tz, pg_doc, lit(p), vars_sql, cast)
            return "SELECT %s%s(%s)" % (fn, tz, pargs)

        self.out.append(Query("SELECT jsonb_path_exists%s(%s)" % (tz, args),
                              pg_sql=pg_call("jsonb_path_exists", "::boolean"), agree=agree))
        # jsonb_path_match of a JSON null item is an error here unless silent
        # (PostgreSQL: NULL); PostgreSQL is given a division by zero in its place
        pg = pg_call("jsonb_path_match", "::boolean")
        if silent != "true":
            pg = ("SELECT CASE WHEN jsonb_path_query_array%s(%s) = '[null]'::jsonb "
                  "THEN 1 / (random() * 0)::int = 1 ELSE jsonb_path_match%s(%s) END" % (tz, pargs, tz, pargs))
        self.out.append(Query("SELECT jsonb_path_match%s(%s)" % (tz, args), pg_sql=pg,
                              agree=tz_rule))
        if not unordered:
            self.out.append(Query("SELECT jsonb_path_query_first%s(%s)" % (tz, args),
                                  pg_sql=pg_call("jsonb_path_query_first"),
                                  rel=1e-12, post=post, agree=agree))
        self.out.append(Query("SELECT jsonb_path_query_array%s(%s)" % (tz, args),
                              pg_sql=pg_call("jsonb_path_query_array"), rel=1e-12, post=post,
                              agree=tz_rule))
        if not extra and not tz:
            # @? and @@ raise evaluation errors here; PostgreSQL's operators are
            # silent (jsonb_path_exists is not). @@ is true here when any item is
            # JSON true.
            self.out.append(Query("SELECT %s @? %s" % (doc_sql, lit(p)),
                                  pg_sql="SELECT jsonb_path_exists(%s, %s)" % (pg_doc, lit(p)),
                                  agree=agree))
            self.out.append(Query("SELECT %s @@ %s" % (doc_sql, lit(p)),
                                  pg_sql="SELECT EXISTS (SELECT 1 FROM jsonb_path_query(%s, %s) AS i "
                                         "WHERE i = 'true'::jsonb)" % (pg_doc, lit(p)),
                                  agree=tz_rule))


def doc_sqls(g, d):
    """Our and PostgreSQL's spelling of document d: JSONB, or JSON text here
    when it holds numbers a double does not keep (PostgreSQL: JSONB)."""
    t = lit(doc_text(d, g.rng if g.chance(0.3) else None))
    if has_raw(d) or g.chance(0.1):
        return t + "::json", t + "::jsonb"
    return t + "::jsonb", t + "::jsonb"
