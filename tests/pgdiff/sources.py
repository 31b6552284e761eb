"""FROM sources that are not stored tables, for the differential driver.

    .venv/bin/python tests/pgdiff/run.py sources --seeds 0:300 [--strict-errors]

Each seed runs on both engines:

  - the JSON table functions in FROM (json[b]_each[_text],
    json[b]_array_elements[_text], json[b]_object_keys) with and without an
    alias, their columns bare or qualified by the alias or by the function's
    lower-cased name, under WHERE, ORDER BY, GROUP BY, DISTINCT, LIMIT/OFFSET,
    aggregates and windows, inside derived tables, CTEs, views, set
    operations, IN and EXISTS subqueries, joined to stored tables, feeding
    INSERT, UPDATE and DELETE, with the document given as a literal, a
    parameter, a scalar subquery over a stored document, the enclosing row of
    a correlated subquery (bare and qualified names) or NULL, and the shape
    errors;
  - jsonb_populate_record / jsonb_populate_recordset into a table of every
    column type both engines have, with missing, extra, null and mistyped
    members (the conversion errors);
  - the catalog system tables over a random schema (composite keys, UNIQUE,
    named foreign keys, checks, views, materialized views with and without
    data and indexes, triggers with several events and timings, disabled
    triggers, a TEMP table), in the order the tables define without any ORDER
    BY (table_constraints against the generator's own model of the schema),
    under WHERE, grouping and joins, and in subqueries reading the enclosing
    row;
  - pg_timezone_names (and its bare alias): every zone, a sample, filters
    and grouping by offset; pg_timezone_abbrevs for the abbreviations whose
    meaning is the same in both engines.

The stored-column side of the JSON functions, their select-list forms and the
information_schema bookkeeping of DDL are the `jsonb` and `ddl` areas; JSON_TABLE
(which PostgreSQL 15 lacks) is checked by tests/sql/json_table*.test.

Where this engine differs on purpose the generator keeps out of it, or gives
PostgreSQL its own spelling; each such place carries a comment saying what
differs.
"""
from __future__ import annotations

import json as _json
import random

from jsonb import Gen, dumps_doc, lit, parse_json_text
from peer import Query, Workload

# -- table functions -----------------------------------------------------------

# name -> (argument shape, columns, value kind)
FUNCS = {
    "json_each": ("object", ("key", "value"), "json"),
    "jsonb_each": ("object", ("key", "value"), "jsonb"),
    "json_each_text": ("object", ("key", "value"), "text"),
    "jsonb_each_text": ("object", ("key", "value"), "text"),
    "json_array_elements": ("array", ("value",), "json"),
    "jsonb_array_elements": ("array", ("value",), "jsonb"),
    "json_array_elements_text": ("array", ("value",), "text"),
    "jsonb_array_elements_text": ("array", ("value",), "text"),
    "json_object_keys": ("object", ("key",), None),
    "jsonb_object_keys": ("object", ("key",), None),
}


class Source:
    """One table function call in FROM, written for both engines.

    Ours reads a JSON text untyped literal as TEXT, which the functions refuse
    (PostgreSQL resolves it to json): every document is cast. The TEXT value of
    a JSON null is the text null here (PostgreSQL: NULL), and the object_keys
    column is named "key" here (PostgreSQL names it after the function), so
    PostgreSQL reads a derived table that renames and fills those columns."""

    def __init__(self, fn: str, arg: str, alias: str | None, shape_fn: str | None = None):
        self.fn, self.arg, self.alias = fn, arg, alias
        self.shape, self.cols, self.kind = FUNCS[fn.lower()]
        self.written = shape_fn or fn

    @property
    def qual(self) -> str:
        return self.alias or self.fn.lower()

    def ours(self) -> str:
        return "%s(%s)%s" % (self.written, self.arg, " AS " + self.alias if self.alias else "")

    def pg(self) -> str:
        call = "%s(%s)" % (self.fn, self.arg)
        if self.kind == "text":
            cols = ", ".join("coalesce(value, 'null') AS value" if c == "value" else c for c in self.cols)
            return "(SELECT %s FROM %s AS f) AS %s" % (cols, call, self.qual)
        if self.kind is None:
            return "(SELECT f AS key FROM %s AS f) AS %s" % (call, self.qual)
        return call + (" AS " + self.alias if self.alias else "")


def scalar_array(g: Gen):
    """An array of strings and integers: its _text elements order alike in both
    engines (the JSON values' own orders differ)."""
    r = g.r
    pool = ["a", "b", "", "é", "B", "a b", "x", "10", "9", "-1"]
    return [r.choice(pool) if r.random() < 0.6 else r.choice([0, 1, -1, 2, 10, 42, 9223372036854775807])
            for _ in range(r.randrange(0, 7))]


def flat_object(g: Gen):
    r = g.r
    keys = ["a", "b", "c", "aa", "", "é", "k1", "A", "a b", "1"]
    out = {}
    for _ in range(r.randrange(0, 6)):
        out[r.choice(keys)] = r.choice([None, True, False, 0, 1, -7, 2.5, "x", "", "b", [1, 2], {"z": 1}, []])
    return out


def doc_for(g: Gen, shape: str, fn: str):
    r = g.r
    if shape == "array":
        if fn.endswith("_text") and r.random() < 0.6:
            return scalar_array(g)
        d = g.doc(1, 3) if r.random() < 0.5 else None
        return [g.doc(1, 3) for _ in range(r.randrange(0, 5))] if not isinstance(d, list) else d
    return flat_object(g) if r.random() < 0.5 else g.obj()


def typed(d, fn: str) -> str:
    return lit(dumps_doc(d)) + ("::jsonb" if fn.lower().startswith("jsonb") else "::json")


def make_source(g: Gen, fn=None, d=None, alias_p=0.5) -> tuple[Source, object]:
    r = g.r
    fn = fn or r.choice(list(FUNCS))
    shape = FUNCS[fn][0]
    if d is None:
        d = doc_for(g, shape, fn)
    alias = r.choice(["e", "f", "src", "t1"]) if r.random() < alias_p else None
    # The function name is matched whatever its letter case.
    written = fn.upper() if r.random() < 0.15 else None
    src = Source(fn, typed(d, fn), alias, written)
    vals = d.values() if isinstance(d, dict) else d if isinstance(d, list) else []
    # The TEXT form of a JSON container is compact here, spaced in PostgreSQL:
    # such values are compared parsed, never sorted.
    src.flat = all(not isinstance(v, (list, dict)) for v in vals)
    return src, d


def col(src: Source, c: str, r: random.Random) -> str:
    k = r.randrange(3)
    return c if k == 0 else "%s.%s" % (src.qual, c)


def text_of(src: Source, c: str, r) -> str:
    """An expression of column c whose value sorts alike in both engines."""
    if c == "key" or (src.kind == "text" and src.flat):
        return col(src, c, r)
    return None


def tf_queries(g: Gen, out: list):
    r = g.r
    for _ in range(r.randrange(6, 12)):
        src, d = make_source(g)
        post = parse_json_text
        k = r.randrange(11)
        sortable = [c for c in src.cols if text_of(src, c, r)]
        if k == 0:
            sel = "*" if r.random() < 0.4 else ", ".join(col(src, c, r) for c in src.cols)
            out.append(Q("SELECT %s FROM %s" % (sel, src.ours()), "SELECT %s FROM %s" % (
                sel, src.pg()), post=post))
        elif k == 1 and sortable:
            c = r.choice(sortable)
            e = col(src, c, r)
            cond = r.choice(["%s > 'a'" % e, "%s <> ''" % e, "%s LIKE '%%a%%'" % e, "%s IN ('a', 'b', '1')" % e,
                             "length(%s) <= 1" % e, "NOT (%s = 'x')" % e, "%s IS NOT NULL" % e])
            # LIKE folds ASCII letters here, as ILIKE does
            pg_cond = cond.replace(" LIKE ", " ILIKE ")
            desc = r.choice(["", " DESC"])
            sel = ", ".join(col(src, c2, r) for c2 in src.cols)
            lim = r.choice(["", " LIMIT %d" % r.randrange(0, 4), " LIMIT 2 OFFSET 1", " OFFSET 1"])
            # Rows of equal sort keys may come in either order: order by every
            # column when the other column is a JSON value (its orders differ).
            ordered = len(src.cols) == 1 or c == "key"
            out.append(Q("SELECT %s FROM %s WHERE %s ORDER BY %s%s%s" % (sel, src.ours(), cond, e, desc, lim),
                         "SELECT %s FROM %s WHERE %s ORDER BY %s%s%s" % (sel, src.pg(), pg_cond, e, desc, lim),
                         ordered=ordered and True, post=post) if ordered or not lim else None)
        elif k == 2:
            c = src.cols[-1]
            aggs = ["count(*)", "count(%s)" % col(src, c, r)]
            if sortable:
                e = col(src, r.choice(sortable), r)
                aggs += ["min(%s)" % e, "max(%s)" % e, "count(DISTINCT %s)" % e]
            sel = ", ".join(r.sample(aggs, r.randrange(1, len(aggs) + 1)))
            out.append(Q("SELECT %s FROM %s" % (sel, src.ours()), "SELECT %s FROM %s" % (sel, src.pg())))
        elif k == 3 and sortable:
            e = col(src, r.choice(sortable), r)
            n = r.randrange(1, 3)
            out.append(Q("SELECT %s, count(*) FROM %s GROUP BY %s HAVING count(*) >= %d ORDER BY 1" % (
                e, src.ours(), e, n),
                "SELECT %s, count(*) FROM %s GROUP BY %s HAVING count(*) >= %d ORDER BY 1" % (
                e, src.pg(), e, n), ordered=True))
        elif k == 4 and sortable:
            e = col(src, r.choice(sortable), r)
            lim = r.choice(["", " LIMIT 2"])
            out.append(Q("SELECT DISTINCT %s FROM %s ORDER BY 1%s" % (e, src.ours(), lim),
                         "SELECT DISTINCT %s FROM %s ORDER BY 1%s" % (e, src.pg(), lim), ordered=True))
        elif k == 5:
            # inside a derived table and a CTE
            c = src.cols[0]
            inner_o = "SELECT %s FROM %s" % (col(src, c, r), src.ours())
            inner_p = "SELECT %s FROM %s" % (col(src, c, r), src.pg())
            if r.random() < 0.5:
                out.append(Q("SELECT s.%s FROM (%s) AS s" % (c, inner_o), "SELECT s.%s FROM (%s) AS s" % (
                    c, inner_p), post=post))
            else:
                out.append(Q("WITH w AS (%s) SELECT count(*), count(%s) FROM w" % (inner_o, c),
                             "WITH w AS (%s) SELECT count(*), count(%s) FROM w" % (inner_p, c)))
        elif k == 6 and sortable:
            # a set operation of two table functions
            fn2 = r.choice([f for f in FUNCS if FUNCS[f][2] in ("text", None)])
            src2, _ = make_source(g, fn=fn2, d=scalar_array(g) if FUNCS[fn2][0] == "array" else flat_object(g))
            if not src2.flat:
                continue
            op = r.choice(["UNION", "UNION ALL", "INTERSECT", "EXCEPT"])
            a = r.choice(sortable)
            b = src2.cols[-1] if src2.kind == "text" else "key"
            out.append(Q("SELECT %s FROM %s %s SELECT %s FROM %s ORDER BY 1" % (
                col(src, a, r), src.ours(), op, b, src2.ours()),
                "SELECT %s FROM %s %s SELECT %s FROM %s ORDER BY 1" % (
                col(src, a, r), src.pg(), op, b, src2.pg()), ordered=True))
        elif k == 7:
            # IN and EXISTS over a table function
            arr = scalar_array(g)
            fn = r.choice(["json_array_elements_text", "jsonb_array_elements_text"])
            s = Source(fn, typed(arr, fn), None)
            probe = r.choice(["'a'", "'1'", "''", "'zz'", "'10'", "NULL"])
            neg = r.choice(["", "NOT "])
            out.append(Q("SELECT %s %sIN (SELECT value FROM %s)" % (probe, neg, s.ours()),
                         "SELECT %s %sIN (SELECT value FROM %s)" % (probe, neg, s.pg())))
            out.append(Q("SELECT EXISTS (SELECT 1 FROM %s WHERE value = %s)" % (s.ours(), probe),
                         "SELECT EXISTS (SELECT 1 FROM %s WHERE value = %s)" % (s.pg(), probe)))
        elif k == 8:
            # the document as a parameter
            shape = src.shape
            d = doc_for(g, shape, src.fn)
            cast = "::jsonb" if src.fn.startswith("jsonb") else "::json"
            p = Source(src.fn, "$1" + cast, src.alias)
            out.append(Q("SELECT * FROM %s" % p.ours(), "SELECT * FROM %s" % p.pg(), params=[dumps_doc(d)],
                         post=post))
        elif k == 9:
            # the document from a stored row through a scalar subquery; NULL
            # when no row matches
            i = r.randrange(1, 6)
            cast = "" if src.fn.startswith("jsonb") else "::json"
            p = Source(src.fn, "(SELECT d%s FROM docs WHERE id = %d)" % (cast, i), src.alias)
            out.append(Q("SELECT * FROM %s" % p.ours(), "SELECT * FROM %s" % p.pg(), post=post))
        else:
            # errors: the wrong shape, a scalar, a NULL
            kind = r.randrange(3)
            if kind == 0:
                bad = {} if src.shape == "array" else [1]
            elif kind == 1:
                bad = r.choice([1, "s", True, None])
            else:
                bad = None
            arg = typed(None, src.fn).replace("'null'", "NULL") if kind == 2 else typed(bad, src.fn)
            p = Source(src.fn, arg, src.alias)
            out.append(Q("SELECT * FROM %s" % p.ours(), "SELECT * FROM %s" % p.pg(), post=post))


def tf_mixed(g: Gen, out: list):
    """Table functions beside stored tables: in subqueries of a block over a
    table, in derived tables and CTEs joined to a table, correlated with the
    function's rows, in views, with window functions, and feeding writes."""
    r = g.r
    for _ in range(r.randrange(3, 8)):
        arr = scalar_array(g) + [str(r.randrange(1, 6)) for _ in range(r.randrange(0, 3))]
        fn = r.choice(["json_array_elements_text", "jsonb_array_elements_text"])
        s = Source(fn, typed(arr, fn), r.choice([None, "e"]))
        obj = {str(r.randrange(1, 6)): r.choice(["a", "b", "", "x"]) for _ in range(r.randrange(0, 5))}
        o = Source("jsonb_each_text", typed(obj, "jsonb_each_text"), "o")
        k = r.randrange(11)
        if k >= 9:
            # a table function in a subquery reading the outer row (bare or
            # qualified); the outer WHERE decides before the select list
            obj = "CASE WHEN jsonb_typeof(%s) = 'object' THEN %s END"
            arr = "CASE WHEN jsonb_typeof(%s) = 'array' THEN %s END"
            q = r.choice(["d", "docs.d", "x.d"])
            frm = "docs x" if q.startswith("x.") else "docs"
            fn, shape = r.choice([("jsonb_each", obj), ("jsonb_object_keys", obj), ("jsonb_each_text", obj),
                                  ("jsonb_array_elements", arr), ("jsonb_array_elements_text", arr)])
            call = "%s(%s)" % (fn, shape % (q, q))
            pick = r.randrange(4)
            if pick == 0:
                out.append(Q("SELECT id, (SELECT count(*) FROM %s) FROM %s ORDER BY id" % (call, frm), ordered=True))
            elif pick == 1:
                out.append(Q("SELECT id FROM %s WHERE EXISTS (SELECT 1 FROM %s) ORDER BY id" % (frm, call),
                             ordered=True))
            elif pick == 2:
                # the unchecked call fails on a document of the other shape,
                # unless the WHERE keeps that row away from it
                i = r.randrange(1, 6)
                out.append(Q("SELECT a.id, (SELECT count(*) FROM %s(a.d)) FROM docs a JOIN docs b ON b.id = a.id "
                             "WHERE a.id = %d" % (fn, i)))
            else:
                out.append(Q("SELECT id, (SELECT count(*) FROM %s(%s)) FROM docs WHERE id IN (%d, %d) ORDER BY id" % (
                    fn, q.replace("x.", "docs."), r.randrange(1, 6), r.randrange(1, 6)), ordered=True))
        elif k == 0:
            out.append(QS("SELECT id FROM sink WHERE name IN (SELECT value FROM %s) ORDER BY id", s, ordered=True))
        elif k == 1:
            out.append(QS("SELECT sink.id, d.value FROM sink JOIN (SELECT value FROM %s) AS d "
                          "ON d.value = sink.id::text ORDER BY 1, 2", s, ordered=True))
        elif k == 2:
            join = r.choice(["JOIN", "LEFT JOIN"])
            out.append(QS("WITH w AS (SELECT key, value FROM %s) SELECT sink.id, w.value FROM sink " + join +
                          " w ON w.key = sink.id::text ORDER BY 1", o, ordered=True))
        elif k == 3:
            out.append(QS("SELECT o.key, (SELECT count(*) FROM sink WHERE sink.name = o.value) FROM %s "
                          "ORDER BY 1", o, ordered=True))
            out.append(QS("SELECT o.key FROM %s WHERE EXISTS (SELECT 1 FROM sink WHERE sink.id::text = o.key) "
                          "ORDER BY 1", o, ordered=True))
        elif k == 4:
            out.append(QS("SELECT o.key, row_number() OVER (ORDER BY o.key DESC), count(*) OVER "
                          "(PARTITION BY o.value) FROM %s ORDER BY 1", o, ordered=True))
        elif k == 5:
            out.append(QS("SELECT id, (SELECT count(*) FROM %s) FROM sink ORDER BY id", s, ordered=True))
        elif k == 6:
            # writes fed by a table function; both engines end in the same rows
            w = r.randrange(3)
            if w == 0:
                text = "INSERT INTO sink (id, name) SELECT key::integer + %d, value FROM %s" % (
                    r.choice([0, 10, 100]), "%s")
            elif w == 1:
                text = "UPDATE sink SET name = 'u' WHERE id::text IN (SELECT value FROM %s)"
            else:
                text = "DELETE FROM sink WHERE id::text IN (SELECT value FROM %s)"
            src = o if w == 0 else s
            out.append(QS(text, src))
            out.append(Q("SELECT * FROM sink ORDER BY id", ordered=True))
        elif k == 7:
            # a view over a table function, read with a filter
            n = "vw%d" % r.randrange(1000)
            out.append(QS("CREATE VIEW " + n + " AS SELECT key, value FROM %s", o))
            out.append(Q("SELECT key FROM %s WHERE value <> 'x' ORDER BY key" % n, ordered=True))
            out.append(Q("DROP VIEW %s" % n))
        else:
            # a record set written into a table, inside a transaction rolled back
            # (fresh ids: a failed write ends the transaction here, while
            # PostgreSQL keeps it open in the aborted state)
            rows = [{"id": i, "name": r.choice(["a", "b", None])}
                    for i in r.sample(range(200, 230), r.randrange(0, 4))]
            out.append(Q("BEGIN"))
            out.append(Q("INSERT INTO sink SELECT * FROM jsonb_populate_recordset(NULL::sink, %s)" % (
                lit(dumps_doc(rows)) + "::jsonb")))
            out.append(Q("SELECT count(*), max(id) FROM sink"))
            out.append(Q("ROLLBACK"))


def Q(sql, pg=None, **kw):
    return Query(sql, pg_sql=pg, **kw)


def QS(template: str, *sources: Source, **kw) -> Query:
    """The template filled with each source's FROM text for either engine."""
    return Q(template % tuple(x.ours() for x in sources), template % tuple(x.pg() for x in sources), **kw)


# -- record population ------------------------------------------------------------

# kind -> (our type, PostgreSQL's type, JSON values both engines read alike,
# JSON values both refuse). Our INTEGER and REAL are 8 bytes wide.
# Left out on purpose: a real into INTEGER (cast here, refused by PostgreSQL);
# a number into BOOLEAN other than 0 and 1, into DATE or TIMESTAMP (this
# engine's casts read it as a day number or epoch seconds); a boolean into
# INTEGER, REAL or TEXT (TRUE here); single-letter boolean words; a JSON
# container into TEXT (compact text here).
POP_TYPES = {
    "int": ("INTEGER", "BIGINT", [0, 1, -5, 9223372036854775807, -9223372036854775808, "12", "-3", " 7 "],
            ["x", "", [1], {"a": 1}, "1.5x"]),
    "text": ("TEXT", "TEXT", ["", "x", "é", "日本", "a b", 12, -4, 0.5, "null", "  pad "], []),
    "real": ("REAL", "DOUBLE PRECISION", [1.5, -0.25, 2, 0, "3.5", "1e3", "-7", 123.456], ["abc", "", [1.5]]),
    "bool": ("BOOLEAN", "BOOLEAN", [True, False, "true", "false", "yes", "off", " No ", 1, 0, "on"],
             ["maybe", "", [True], {"b": 1}]),
    "date": ("DATE", "DATE", ["2024-01-02", "1999-12-31", "2000-02-29", "1970-01-01"],
             ["nope", "", "2024-13-01", [1]]),
    "ts": ("TIMESTAMP", "TIMESTAMP", ["2024-01-02 03:04:05", "2024-01-02T03:04:05.123456", "2000-02-29 00:00:00",
                                      "1999-12-31 23:59:59.5"], ["x", "", "2024-01-02 25:00:00"]),
    "time": ("TIME", "TIME", ["01:02:03", "23:59:59.999999", "00:00:00", "12:30"], ["nope", "", "25:00:00"]),
    "jsonb": ("JSONB", "JSONB", None, []),
    "json": ("JSON", "JSON", None, []),
}


def pop_table(r: random.Random) -> tuple[list, list, list]:
    # ("at" is a keyword of this parser: AT TIME ZONE)
    names = ["id", "name", "score", "flag", "day", "stamp", "doc", "raw", "tm", "Mixed", "n2"]
    kinds = list(POP_TYPES)
    cols = [("id", "int")]
    for _ in range(r.randrange(1, 7)):
        n = r.choice(names[1:])
        if n not in [c[0] for c in cols]:
            cols.append((n, r.choice(kinds)))
    # A column named in mixed case is folded to lower case by both engines.
    cols = [(n.lower(), k) for n, k in cols]
    ours = "CREATE TABLE pop (%s, PRIMARY KEY (id))" % ", ".join("%s %s" % (n, POP_TYPES[k][0]) for n, k in cols)
    pg = "CREATE TABLE pop (%s, PRIMARY KEY (id))" % ", ".join("%s %s" % (n, POP_TYPES[k][1]) for n, k in cols)
    return cols, [Query(ours, pg_sql=pg)], cols


def pop_object(g: Gen, cols, bad_p=0.0):
    r = g.r
    o = {}
    for n, k in cols:
        x = r.random()
        if x < 0.2:
            continue
        if x < 0.3:
            o[n] = None
            continue
        good, bad = POP_TYPES[k][2], POP_TYPES[k][3]
        if bad and r.random() < bad_p:
            o[n] = r.choice(bad)
        elif good is None:
            o[n] = g.doc(1, 3)
        else:
            o[n] = r.choice(good)
    if r.random() < 0.3:
        # members that name no column, or a column in another letter case
        o[r.choice(["extra", "ID", "Name", "zz"])] = r.choice([1, "x", None, [1]])
    return o


def pop_queries(g: Gen, cols, out: list):
    r = g.r
    names = [n for n, _ in cols]
    for _ in range(r.randrange(4, 9)):
        bad_p = 0.15 if r.random() < 0.4 else 0.0
        if r.random() < 0.5:
            o = pop_object(g, cols, bad_p)
            src = "jsonb_populate_record(NULL::pop, %s)" % (lit(dumps_doc(o)) + "::jsonb")
        else:
            arr = [pop_object(g, cols, bad_p) for _ in range(r.randrange(0, 5))]
            src = "jsonb_populate_recordset(NULL::pop, %s)" % (lit(dumps_doc(arr)) + "::jsonb")
        alias = r.choice([None, "r", "p"])
        fn = src.split("(")[0]
        q = alias or fn
        sel = r.choice(["*", ", ".join(r.sample(names, r.randrange(1, len(names) + 1))),
                        ", ".join("%s.%s" % (q, n) for n in names)])
        where = ""
        if r.random() < 0.4:
            where = r.choice([" WHERE id IS NOT NULL", " WHERE id > 0", " WHERE %s IS NULL" % r.choice(names)])
        # NULL sorts as the smallest value here, as the largest in PostgreSQL;
        # equal ids leave the order of the rest free, so no LIMIT
        tail = r.choice(["", " ORDER BY id NULLS FIRST", " ORDER BY id DESC NULLS LAST"])
        text = "SELECT %s FROM %s%s%s%s" % (sel, src, " AS " + alias if alias else "", where, tail)
        # ties in id (NULLs, repeats) make the order of the rest free
        out.append(Q(text, ordered=False))
        if r.random() < 0.3:
            out.append(Q("SELECT count(*), count(id), min(id), max(id) FROM %s" % src))
    # populate errors shared by both engines
    out.append(Q("SELECT * FROM jsonb_populate_record(NULL::pop, '[1]'::jsonb)"))
    out.append(Q("SELECT * FROM jsonb_populate_recordset(NULL::pop, '{\"id\":1}'::jsonb)"))
    out.append(Q("SELECT * FROM jsonb_populate_recordset(NULL::pop, '[{\"id\":1}, 2]'::jsonb)"))
    out.append(Q("SELECT * FROM jsonb_populate_recordset(NULL::pop, NULL::jsonb)"))
    # An unknown row type, and a first argument that is not a typed NULL: the
    # error classes are our own (PostgreSQL reports an undefined type or function).
    for s in ("SELECT * FROM jsonb_populate_record(NULL::no_such, '{}'::jsonb)",
              "SELECT * FROM jsonb_populate_record('{}'::jsonb)",
              "SELECT * FROM jsonb_populate_recordset(NULL::pop)"):
        out.append(Q(s, any_error=True))


# -- system tables -----------------------------------------------------------------

COLTYPES = [("INTEGER", "BIGINT"), ("TEXT", "TEXT"), ("REAL", "DOUBLE PRECISION"), ("BOOLEAN", "BOOLEAN"),
            ("DATE", "DATE"), ("JSONB", "JSONB")]
TABLE_NAMES = ["a", "b", "t1", "t2", "zeta", "Alpha", "m_x", "ab", "t10", "t9"]


class Schema:
    def __init__(self, r: random.Random):
        self.r = r
        self.tables = {}      # name -> list of (col, ours type, pg type), primary key list
        self.views = []
        self.matviews = []
        self.triggers = []    # (name, table)
        self.setup = []
        self.fk_n = 0
        # table -> its constraints (name, type) in the order of
        # information_schema.table_constraints: the primary key, foreign keys,
        # table checks, column checks in column order, unique indexes
        self.constraints = {"docs": [("docs_pkey", "PRIMARY KEY")], "sink": [("sink_pkey", "PRIMARY KEY")],
                            "pop": [("pop_pkey", "PRIMARY KEY")]}

    def add(self, ours, pg=None):
        self.setup.append(Query(ours, pg_sql=pg))

    def table(self):
        r = self.r
        free = [n.lower() for n in TABLE_NAMES if n.lower() not in self.tables]
        if not free:
            return
        name = r.choice(free)
        cols = [("id", "INTEGER", "BIGINT")]
        for i in range(r.randrange(1, 5)):
            t = r.choice(COLTYPES)
            cols.append(("c%d" % i, t[0], t[1]))
        pk = ["id"] if r.random() < 0.6 else ["id", cols[1][0]]
        o_defs, p_defs = [], []
        column_checks = []
        for n, ot, pt in cols:
            extra = ""
            if n != "id" and r.random() < 0.2:
                extra += " NOT NULL"
            if ot == "INTEGER" and n != "id" and r.random() < 0.3:
                named = r.random() < 0.5
                extra += " CONSTRAINT ck_%s_%s CHECK (%s <> 3)" % (name, n, n) if named else " CHECK (%s > 0)" % n
                column_checks.append("ck_%s_%s" % (name, n) if named else "%s_%s_check" % (name, n))
            o_defs.append("%s %s%s" % (n, ot, extra))
            p_defs.append("%s %s%s" % (n, pt, extra))
        uniques = []
        if r.random() < 0.3:
            # A UNIQUE column is an index named after the table and its number here.
            o_defs.append("u TEXT UNIQUE")
            p_defs.append("u TEXT UNIQUE")
            uniques.append("__uq_%s_0" % name)
        constraints = [("%s_pkey" % name, "PRIMARY KEY")]
        tail = ["PRIMARY KEY (%s)" % ", ".join(pk)]
        # a foreign key to another table's whole primary key, always named
        # (unnamed ones are named after the table here, after the column in
        # PostgreSQL)
        if self.tables and r.random() < 0.6:
            parent = r.choice(list(self.tables))
            pcols, ppk = self.tables[parent]
            ptypes = {c[0]: c for c in pcols}
            mine = []
            for k in ppk:
                c = "r_%s" % k
                mine.append(c)
                o_defs.append("%s %s" % (c, ptypes[k][1]))
                p_defs.append("%s %s" % (c, ptypes[k][2]))
                cols.append((c, ptypes[k][1], ptypes[k][2]))
            self.fk_n += 1
            tail.append("CONSTRAINT fk%d FOREIGN KEY (%s) REFERENCES %s (%s)" % (
                self.fk_n, ", ".join(mine), parent, ", ".join(ppk)))
            constraints.append(("fk%d" % self.fk_n, "FOREIGN KEY"))
        if r.random() < 0.3:
            tail.append("CHECK (id <> 0)")
            constraints.append(("%s_check" % name, "CHECK"))
        constraints += [(c, "CHECK") for c in column_checks] + [(u, "UNIQUE") for u in uniques]
        self.constraints[name] = constraints
        self.add("CREATE TABLE %s (%s)" % (name, ", ".join(o_defs + tail)),
                 "CREATE TABLE %s (%s)" % (name, ", ".join(p_defs + tail)))
        self.tables[name] = (cols, pk)
        for i in range(r.randrange(0, 3)):
            fill = [c[0] for c in cols[1:] if not c[0].startswith("r_")]
            self.add("INSERT INTO %s (id%s) VALUES (%d%s)" % (
                name, "".join(", " + c for c in fill), i + 1,
                "".join(", " + self.value(cols, c) for c in fill)))

    def value(self, cols, c):
        t = {x[0]: x[1] for x in cols}[c]
        return {"INTEGER": "5", "TEXT": "'v'", "REAL": "1.5", "BOOLEAN": "true", "DATE": "'2024-01-02'",
                "JSONB": "'1'"}[t]

    def view(self):
        if not self.tables:
            return
        r = self.r
        t = r.choice(list(self.tables))
        n = "v_%s%d" % (t, len(self.views))
        self.add("CREATE VIEW %s AS SELECT * FROM %s" % (n, t))
        self.views.append(n)

    def matview(self):
        if not self.tables:
            return
        r = self.r
        t = r.choice(list(self.tables))
        n = "mv_%s%d" % (t, len(self.matviews))
        # This engine keys a materialized view's rows by its first column, so it
        # starts with the primary key's first column (unique for a one-column key).
        cols, pk = self.tables[t]
        if len(pk) > 1:
            return
        data = r.random() < 0.7
        self.add("CREATE MATERIALIZED VIEW %s AS SELECT id FROM %s%s" % (n, t, "" if data else " WITH NO DATA"))
        self.matviews.append([n, data, t])

    def trigger(self):
        if not self.tables:
            return
        r = self.r
        t = r.choice(list(self.tables))
        n = r.choice(["tg_a", "tg_b", "tg_c", "z_tg", "tg_%s" % t, "a1"])
        if any(x[0] == n and x[1] == t for x in self.triggers):
            return
        if any(x[0] == n for x in self.triggers):
            # PostgreSQL names triggers per table, this engine per database
            return
        timing = r.choice(["BEFORE", "AFTER"])
        events = [e for e in ("INSERT", "UPDATE", "DELETE") if r.random() < 0.5] or ["INSERT"]
        row = r.random() < 0.7
        when = r.random() < 0.3 and row
        cond = " WHEN (NEW.id > 0)" if when and "DELETE" not in events else ""
        ev = " OR ".join(events)
        head = "CREATE TRIGGER %s %s %s ON %s FOR EACH %s%s" % (n, timing, ev, t, "ROW" if row else "STATEMENT",
                                                                  cond)
        # The body is a statement here, a function in PostgreSQL; it never runs.
        self.add(head + " SELECT 1",
                 "CREATE OR REPLACE FUNCTION tgf() RETURNS trigger LANGUAGE plpgsql AS "
                 "$$ BEGIN RETURN NULL; END $$; " + head + " EXECUTE FUNCTION tgf()")
        self.triggers.append((n, t, events))

    def alter(self):
        r = self.r
        k = r.randrange(6)
        if k == 5 and self.matviews:
            # an index on a materialized view (never dropped: PostgreSQL keeps
            # hasindexes set until its table is vacuumed)
            m = r.choice(self.matviews)
            self.add("CREATE INDEX mvi_%s_%d ON %s (id)" % (m[0], len(self.setup), m[0]))
        elif k == 0 and self.triggers:
            n, t, _ = r.choice(self.triggers)
            self.add("ALTER TABLE %s DISABLE TRIGGER %s" % (t, n))
        elif k == 1 and self.triggers:
            t = r.choice(self.triggers)[1]
            how = r.choice(["DISABLE", "ENABLE"])
            # PostgreSQL's ALL includes its internal constraint triggers
            self.add("ALTER TABLE %s %s TRIGGER ALL" % (t, how), "ALTER TABLE %s %s TRIGGER USER" % (t, how))
        elif k == 2 and self.matviews:
            m = r.choice(self.matviews)
            self.add("REFRESH MATERIALIZED VIEW %s" % m[0])
            m[1] = True
        elif k == 3 and self.triggers:
            n, t, _ = r.choice(self.triggers)
            self.add("DROP TRIGGER %s ON %s" % (n, t))
            self.triggers = [x for x in self.triggers if x[0] != n]
        elif k == 4 and self.tables:
            t = r.choice(list(self.tables))
            self.add("ALTER TABLE %s ADD COLUMN extra_%d TEXT" % (t, r.randrange(100)))


def sys_queries(r: random.Random, out: list) -> list:
    s = Schema(r)
    for _ in range(r.randrange(2, 6)):
        s.table()
    for _ in range(r.randrange(0, 8)):
        r.choice([s.view, s.matview, s.trigger, s.trigger, s.alter])()
    # A TEMP table is listed here under its own name beside the permanent
    # ones; PostgreSQL lists it in a schema of its own, so the comparisons of
    # the public schema leave it out and one query looks for it by name.
    # Names starting with "__" are this engine's own (materialized views'
    # storage tables).
    if r.random() < 0.3:
        s.add("CREATE TEMP TABLE tmp1 (k INTEGER PRIMARY KEY)")
        out.append(Q("SELECT table_name, column_name FROM information_schema.columns WHERE table_name = 'tmp1'",
                     "SELECT table_name::text, column_name::text FROM information_schema.columns "
                     "WHERE table_name = 'tmp1'", ordered=True))
    ours_f = "substr(table_name, 1, 2) <> '__' AND table_name <> 'tmp1'"
    # information_schema.tables in its own order (by name); PostgreSQL lists
    # materialized views in pg_matviews only.
    out.append(Q("SELECT table_name, table_type FROM information_schema.tables WHERE " + ours_f,
                 "SELECT * FROM (SELECT table_name::text, table_type::text FROM information_schema.tables "
                 "WHERE table_schema = 'public' UNION ALL SELECT matviewname::text, 'MATERIALIZED VIEW' "
                 "FROM pg_matviews) x ORDER BY 1", ordered=True))
    out.append(Q("SELECT table_type, count(*) FROM information_schema.tables WHERE " + ours_f +
                 " GROUP BY table_type ORDER BY table_type",
                 "SELECT table_type, count(*) FROM (SELECT table_type::text FROM information_schema.tables "
                 "WHERE table_schema = 'public' UNION ALL SELECT 'MATERIALIZED VIEW' FROM pg_matviews) x "
                 "GROUP BY table_type ORDER BY table_type", ordered=True))
    # information_schema.columns in its own order (table name, then column
    # position) over the base tables; the materialized views' storage tables
    # are tables here.
    mvs = ", ".join(lit(m[0]) for m in s.matviews) or "''"
    out.append(Q("SELECT table_name, column_name, ordinal_position, is_nullable, data_type "
                 "FROM information_schema.columns WHERE " + ours_f + " AND table_name NOT IN (%s)" % mvs,
                 "SELECT c.table_name::text, c.column_name::text, c.ordinal_position::int, c.is_nullable::text, "
                 "CASE data_type WHEN 'bigint' THEN 'INTEGER' WHEN 'double precision' THEN 'REAL' "
                 "WHEN 'time without time zone' THEN 'TIME' WHEN 'timestamp without time zone' THEN 'TIMESTAMP' "
                 "ELSE upper(data_type) END FROM information_schema.columns c JOIN information_schema.tables t "
                 "USING (table_schema, table_name) WHERE c.table_schema = 'public' AND t.table_type = 'BASE TABLE' "
                 "ORDER BY 1, 3", ordered=True))
    # a join of two system tables with a filter
    out.append(Q("SELECT t.table_name, t.table_type, count(c.column_name) FROM information_schema.tables t "
                 "LEFT JOIN information_schema.columns c ON c.table_name = t.table_name "
                 "WHERE t.table_type <> 'MATERIALIZED VIEW' AND substr(t.table_name, 1, 2) <> '__' AND t.table_name <> 'tmp1' "
                 "GROUP BY t.table_name, t.table_type ORDER BY t.table_name",
                 "SELECT t.table_name::text, t.table_type::text, count(c.column_name) "
                 "FROM information_schema.tables t LEFT JOIN information_schema.columns c "
                 "ON c.table_name = t.table_name AND c.table_schema = t.table_schema AND t.table_type = 'BASE TABLE' "
                 "WHERE t.table_schema = 'public' GROUP BY t.table_name, t.table_type ORDER BY t.table_name",
                 ordered=True))
    # primary and foreign key columns in their own order: by table, the primary
    # key first, then the foreign keys in declaration order
    out.append(Q("SELECT table_name, constraint_name, column_name, ordinal_position FROM "
                 "information_schema.key_column_usage WHERE " + ours_f + " AND table_name NOT IN (%s)" % mvs,
                 "SELECT k.table_name::text, CASE WHEN c.constraint_type = 'PRIMARY KEY' THEN k.table_name || "
                 "'_pkey' ELSE k.constraint_name::text END, k.column_name::text, k.ordinal_position::int "
                 "FROM information_schema.key_column_usage k JOIN information_schema.table_constraints c "
                 "USING (constraint_schema, constraint_name) WHERE k.table_schema = 'public' AND "
                 "c.constraint_type IN ('PRIMARY KEY', 'FOREIGN KEY') ORDER BY 1, c.constraint_type DESC, "
                 "(SELECT oid FROM pg_constraint WHERE conname = k.constraint_name), 4", ordered=True))
    # table_constraints in its own order (by table, then primary key, foreign
    # keys, table checks, column checks, unique indexes), against the model:
    # the names differ by design (a check and a unique index are named here
    # after the table, in PostgreSQL after the column too).
    expected = [(t, c, k) for t in sorted(s.constraints) for c, k in s.constraints[t]]
    out.append(Q("SELECT table_name, constraint_name, constraint_type FROM information_schema.table_constraints "
                 "WHERE " + ours_f + " AND table_name NOT IN (%s)" % mvs,
                 "SELECT * FROM (VALUES %s) AS v" % ", ".join("(%s, %s, %s)" % (lit(t), lit(c), lit(k))
                                                              for t, c, k in expected), ordered=True))
    # Triggers: one row per event, by table and name; the WHEN text is each
    # engine's own rendering, so only its presence is compared.
    ev_order = "CASE event_manipulation WHEN 'INSERT' THEN 1 WHEN 'UPDATE' THEN 2 ELSE 3 END"
    out.append(Q("SELECT trigger_name, event_manipulation, event_object_table, action_order, "
                 "action_orientation, action_timing, action_condition IS NULL FROM information_schema.triggers",
                 "SELECT trigger_name::text, event_manipulation::text, event_object_table::text, "
                 "action_order::int, action_orientation::text, action_timing::text, action_condition IS NULL "
                 "FROM information_schema.triggers ORDER BY event_object_table, trigger_name, " + ev_order,
                 ordered=True))
    out.append(Q("SELECT event_object_table, count(*), max(action_order) FROM information_schema.triggers "
                 "WHERE action_timing = 'AFTER' GROUP BY event_object_table ORDER BY 1",
                 "SELECT event_object_table::text, count(*), max(action_order)::int FROM information_schema.triggers "
                 "WHERE action_timing = 'AFTER' GROUP BY event_object_table ORDER BY 1", ordered=True))
    out.append(Q("SELECT trigger_name, table_name, enabled FROM reduvez_triggers_status",
                 "SELECT t.tgname::text, c.relname::text, t.tgenabled <> 'D' FROM pg_trigger t "
                 "JOIN pg_class c ON c.oid = t.tgrelid WHERE NOT t.tgisinternal ORDER BY 2, 1", ordered=True))
    out.append(Q("SELECT count(*) FROM reduvez_triggers_status WHERE NOT enabled",
                 "SELECT count(*) FROM pg_trigger WHERE NOT tgisinternal AND tgenabled = 'D'"))
    # subqueries over system tables reading the enclosing row by bare names
    # (sink's names are a, b, x, '' and NULL: some are tables here)
    out.append(Q("SELECT id, (SELECT count(*) FROM information_schema.columns WHERE table_name = name) "
                 "FROM sink ORDER BY id", ordered=True))
    out.append(Q("SELECT id FROM sink WHERE EXISTS (SELECT 1 FROM information_schema.tables WHERE "
                 "table_name = name) ORDER BY id",
                 "SELECT id FROM sink WHERE EXISTS (SELECT 1 FROM information_schema.tables WHERE "
                 "table_name = name AND table_schema = 'public') ORDER BY id", ordered=True))
    out.append(Q("SELECT id, (SELECT count(*) FROM information_schema.triggers WHERE event_object_table = name) "
                 "FROM sink ORDER BY id", ordered=True))
    # pg_matviews in name order. (hasindexes: PostgreSQL counts no index for a
    # view without CREATE INDEX, ours none either: compared.)
    out.append(Q("SELECT schemaname, matviewname, tablespace, hasindexes, ispopulated FROM pg_matviews",
                 "SELECT schemaname::text, matviewname::text, tablespace::text, hasindexes, ispopulated "
                 "FROM pg_matviews ORDER BY matviewname", ordered=True))
    out.append(Q("SELECT m.matviewname, t.table_type FROM pg_matviews m JOIN information_schema.tables t "
                 "ON t.table_name = m.matviewname WHERE m.ispopulated ORDER BY 1",
                 "SELECT matviewname::text, 'MATERIALIZED VIEW' FROM pg_matviews WHERE ispopulated ORDER BY 1",
                 ordered=True))
    return s.setup


# -- time zones ---------------------------------------------------------------------

ZONES = ["UTC", "Etc/UTC", "Europe/Paris", "Europe/London", "America/New_York", "America/Los_Angeles",
         "Asia/Tokyo", "Asia/Kolkata", "Australia/Sydney", "Australia/Adelaide", "America/Sao_Paulo",
         "Pacific/Auckland", "Africa/Casablanca", "Asia/Kathmandu", "America/St_Johns", "Etc/GMT+5",
         "Etc/GMT-14", "Pacific/Chatham", "Europe/Dublin", "Asia/Tehran", "America/Santiago", "GMT",
         "Pacific/Kiritimati", "America/Argentina/Buenos_Aires", "Antarctica/Troll", "Europe/Moscow"]
# Abbreviations whose offset and daylight flag agree between PostgreSQL's
# abbreviation file and the first zone showing them at this time of year.
# (IST is India's here, the first zone showing it; Israel's in PostgreSQL's file;
# the numeric abbreviations such as +05 are not in that file.)
ABBREVS = ["GMT", "EAT", "CET", "WAT", "EET", "SAST", "HST", "AKST", "AST", "EST", "CST", "MST", "PST", "NST",
           "AEDT", "NZDT", "HKT", "PKT", "KST", "JST", "WET", "ACDT", "AEST", "ACST", "AWST", "UTC", "MSK", "MET"]


def tz_queries(r: random.Random, out: list):
    zones = r.sample(ZONES, r.randrange(3, 9))
    src = r.choice(["pg_timezone_names", "timezone_names"])
    inlist = ", ".join(lit(z) for z in zones)
    out.append(Q("SELECT name, utc_offset::text, is_dst FROM %s WHERE name IN (%s)" % (src, inlist),
                 "SELECT name, utc_offset::text, is_dst FROM pg_timezone_names WHERE name IN (%s)" % inlist))
    out.append(Q("SELECT count(*) FROM %s n WHERE n.name IN (%s) AND n.is_dst" % (src, inlist),
                 "SELECT count(*) FROM pg_timezone_names n WHERE n.name IN (%s) AND n.is_dst" % inlist))
    if r.random() < 0.3:
        # Every zone, in the zoneinfo's own list order here. PostgreSQL also
        # lists the posix/ and right/ copies of the zones and two names that
        # are not zones (Factory, posixrules).
        out.append(Q("SELECT name, utc_offset::text, is_dst FROM pg_timezone_names",
                     "SELECT name, utc_offset::text, is_dst FROM pg_timezone_names WHERE name NOT LIKE 'posix/%' "
                     "AND name NOT LIKE 'right/%' AND name NOT IN ('Factory', 'posixrules')"))
    # filters, grouping and order over the offsets
    pg_zones = ("(SELECT * FROM pg_timezone_names WHERE name NOT LIKE 'posix/%' AND name NOT LIKE 'right/%' "
                "AND name NOT IN ('Factory', 'posixrules')) AS z")
    hours = r.choice([-10, -3, 0, 5, 9, 13])
    op = r.choice([">=", "<", "="])
    out.append(Q("SELECT name, is_dst FROM pg_timezone_names AS z WHERE utc_offset %s INTERVAL '%d hours' "
                 "ORDER BY name" % (op, hours),
                 "SELECT name, is_dst FROM %s WHERE utc_offset %s INTERVAL '%d hours' ORDER BY name" % (
                     pg_zones, op, hours), ordered=True))
    # (qualified in ORDER BY: PostgreSQL names the text column utc_offset too)
    out.append(Q("SELECT utc_offset::text, count(*), count(*) FILTER (WHERE is_dst) FROM timezone_names AS z "
                 "GROUP BY utc_offset ORDER BY z.utc_offset",
                 "SELECT utc_offset::text, count(*), count(*) FILTER (WHERE is_dst) FROM %s "
                 "GROUP BY utc_offset ORDER BY z.utc_offset" % pg_zones, ordered=True))
    ab = r.sample(ABBREVS, r.randrange(2, 8))
    src = r.choice(["pg_timezone_abbrevs", "timezone_abbrevs"])
    inlist = ", ".join(lit(a) for a in ab)
    out.append(Q("SELECT abbrev, utc_offset::text, is_dst FROM %s WHERE abbrev IN (%s)" % (src, inlist),
                 "SELECT abbrev, utc_offset::text, is_dst FROM pg_timezone_abbrevs WHERE abbrev IN (%s)" % inlist))


def workload(rng: random.Random) -> Workload:
    g = Gen(rng)
    setup = [Query("CREATE TABLE docs (id INTEGER PRIMARY KEY, d JSONB)",
                   pg_sql="CREATE TABLE docs (id BIGINT PRIMARY KEY, d JSONB)")]
    setup.append(Query("CREATE TABLE sink (id INTEGER PRIMARY KEY, name TEXT)",
                       pg_sql="CREATE TABLE sink (id BIGINT PRIMARY KEY, name TEXT)"))
    setup.append("INSERT INTO sink VALUES (1, 'a'), (2, 'b'), (3, NULL), (4, 'x'), (5, '')")
    for i in range(1, 5):
        d = g.container() if rng.random() < 0.8 else None
        setup.append("INSERT INTO docs VALUES (%d, %s)" % (i, "NULL" if d is None else lit(dumps_doc(d)) + "::jsonb"))
    cols, pop_setup, _ = pop_table(rng)
    setup += pop_setup
    queries: list = []
    tf_queries(g, queries)
    tf_mixed(g, queries)
    pop_queries(g, cols, queries)
    setup += sys_queries(rng, queries)
    tz_queries(rng, queries)
    queries = [q for q in queries if q is not None]
    return Workload(setup=setup, queries=queries)
