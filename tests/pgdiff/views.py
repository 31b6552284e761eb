"""Views, INSTEAD OF triggers and materialized views in depth, on both engines.

One seed builds three small tables full of NULLs, ties, negatives, empty and
unicode texts (`t1`, `t2` referring to `t1` loosely, `alt` whose columns come
and go) and an `audit` log, then views over them and over each other, up to
four levels and now and then a chain of up to 32 (the nesting this engine
runs): filtering `SELECT *` views (merged into the outer block), projections,
column lists (fewer names than columns too), joins, aggregates with HAVING,
windows, DISTINCT (also ordered and cut), set operations (also ordered and
cut as a whole), CTEs (recursive too), `*` over the view's own CTE or derived
table, subqueries, table functions, a system table, blocks without FROM,
ORDER BY with and without LIMIT/OFFSET, and TEMP views; texts long enough for
overflow pages. Materialized views over the tables, over the written views
and over each other (WITH and WITHOUT DATA, plain and UNIQUE indexes on
them, a unique index on another column), and views over those.

The queries read every view whole and through filters (which must stay above
a LIMIT, DISTINCT, window or aggregate of the view), counts and MIN/MAX, GROUP
BY, DISTINCT, windows, ORDER BY ... LIMIT, joins with tables and other views,
IN/NOT IN/EXISTS/scalar subqueries correlated or not, derived tables, CTEs
(also a CTE named like the view's table, which the view must not see) and
set operations, LATERAL, self-joins, recursive CTEs over views, bare names
that are the view's own or the outer row's, parameters. Write phases change
the tables (also with subqueries over views in their WHERE, SET and INSERT
sources, and through INSTEAD OF INSERT/UPDATE/DELETE triggers of views, with
subqueries in SET and WHERE, their row counts, NEW/OLD values logged, a
column list, and chains of a view's trigger writing another view), inside
transactions that commit or roll back, REFRESH [CONCURRENTLY] the
materialized views, and after each phase every view and materialized view
(and pg_matviews) is compared whole; ALTER TABLE ADD/DROP/RENAME COLUMN,
RENAME and DROP of `alt` (and its return) under its views, CREATE OR REPLACE
VIEW, DROP VIEW and DROP MATERIALIZED VIEW [CASCADE]; errors both refuse;
now and then our file is closed and opened again.

Where the two engines differ on purpose the generator keeps out of it:
  - a view here is its SQL text, bound again at each use: `SELECT *` takes in
    columns added later, a renamed or dropped column or table breaks the
    views that name it (until a table of that name comes back), and DROP
    TABLE, DROP VIEW, DROP COLUMN and CREATE OR REPLACE VIEW never look at
    the views over them; PostgreSQL binds a view once and refuses those
    changes (2BP01) or follows renames. PostgreSQL's views are therefore
    made again from their texts after each such change (`DROP VIEW ...
    CASCADE`, the change, `CREATE VIEW` of every view whose names still
    resolve), and the generator's own model says which views resolve;
  - surplus column-list names are ignored here, refused by PostgreSQL: a
    view whose source lost columns below its list is not read;
  - TEMP is ignored for views here (the view stays in the file); PostgreSQL's
    session outlives every reopen of ours, so both keep them;
  - DROP VIEW takes one name and ignores CASCADE here;
  - no writes through a view without INSTEAD OF triggers (PostgreSQL writes a
    simple view through by itself); a view's write reports its row count
    even with RETURNING, so none is written; INSTEAD OF triggers see the
    view's columns as TEXT here, so every value goes into the body in its
    own type and bodies cast what they log; a write through a view whose
    column list is shorter than its columns knows only the listed columns
    here (and refuses rows of the other width): written views list all;
  - a materialized view is a table keyed by its first column here: its first
    column never holds NULL or a repeated value; its column list is ignored,
    so none is written; one not yet populated reads as empty here and fails
    in PostgreSQL; CONCURRENTLY takes any unique index here; DROP
    MATERIALIZED VIEW finds its dependants by the first FROM/JOIN of their
    text, so views over one read it in their first FROM, and no table under
    a materialized view is dropped or loses or renames a column;
  - a materialized view's columns are named by the query's output names,
    `t.c` for a qualified column: such columns are given aliases;
  - jsonb_each_text gives a JSON null as the text null here: no nulls there;
  - a view's body is checked at CREATE VIEW by PostgreSQL only (duplicate
    output names, missing names): bodies here always resolve at creation;
  - NULL sorts first here: every ORDER BY item writes its NULL placement;
    LIKE ignores ASCII case here: PostgreSQL is given ILIKE; one 64-bit
    REAL: PostgreSQL's column is DOUBLE PRECISION; avg() is REAL here and
    NUMERIC there (compared as floats); no qualified `v.*`, no column lists on
    table aliases, no VALUES as a query;
  - CREATE TRIGGER takes UPDATE OF, WHEN and BEFORE/AFTER on a view here, and
    one on a materialized view (which REFRESH never fires); PostgreSQL refuses
    them: none is written;
  - an index key holds at most 2,048 bytes here: no index over texts;
  - not built here, so never generated: REFRESH ... WITH [NO] DATA, DROP VIEW
    of several names, ALTER VIEW, row constructors, RETURNING and ON
    CONFLICT on a view's write;
  - error messages and some error classes are our own (`any_error` marks
    those statements).
"""
from __future__ import annotations

import copy
import re

from peer import Query, RandomChoices, Workload, in_transaction
from view_steps import FIXED, KINDS_OURS, KINDS_PG, REALS, TEXTS, InsteadOfSteps, MatviewSteps, Source, View, lit


class Gen(InsteadOfSteps, MatviewSteps, RandomChoices):
    def __init__(self, rng):
        self.rng = rng
        self.n = 0
        self.tables = {}
        self.views = {}          # name -> View, in creation order
        self.matviews = {}       # name -> (Source, body, unique index: True, False or "maybe")
        self.in_tx = False
        self.saved = None
        self.instead = {}        # view name -> INSTEAD OF events
        self.dropped_index = set()  # materialized views that lost an index
        self.w = Workload()

    def fresh(self, prefix):
        self.n += 1
        return "%s%d" % (prefix, self.n)

    # ---- values ----
    def val(self, kind, null=0.15):
        if self.chance(null):
            return "NULL"
        if kind == "int":
            return str(self.pick([-3, -1, 0, 1, 2, 2, 3, 5, 7, 10, 100]))
        if kind == "text":
            return lit(self.pick(TEXTS))
        if kind == "real":
            return self.pick(REALS)
        return self.pick(["TRUE", "FALSE"])

    # ---- the model ----
    def sources(self):
        """Every relation a view may read now: tables, materialized views and
        the views whose names resolve, with their present columns."""
        out = dict(self.tables)
        for name, (src, _body, _u) in self.matviews.items():
            out[name] = src
        for v in self.views.values():
            cols = self.resolve(v, out)
            if cols is not None:
                out[v.name] = Source(v.name, cols, "view", all(out[r].populated for r in v.reads if r in out))
        return out

    @staticmethod
    def resolve(v, srcs):
        for r in v.reads:
            s = srcs.get(r)
            if s is None or not set(v.uses.get(r, ())) <= set(s.names()):
                return None
            # a column whose type changed under the view may no longer fit its
            # expressions (PostgreSQL checks them when it makes the view again)
            kinds = dict(s.cols)
            if any(kinds[c] != k for c, k in v.use_kinds.get(r, {}).items()):
                return None
        cols = v.out(srcs)
        if cols is None:
            return None
        if v.aliases:
            if len(v.aliases) > len(cols):
                return None
            cols = [(a, k) for a, (_c, k) in zip(v.aliases, cols)] + cols[len(v.aliases):]
        names = [c for c, _ in cols]
        if len(set(names)) != len(names):
            return None
        return cols

    def readable(self):
        """Views and materialized views to read: (name, Source)."""
        s = self.sources()
        return [(n, src) for n, src in s.items() if src.kind != "table"]

    def rebuild_pg(self, ddl_pg: str) -> str:
        """PostgreSQL's text for a change under views: every view dropped, the
        change, then every view whose names resolve made again in order."""
        names = [n for n in self.views if n not in FIXED]
        parts = []
        if names:
            parts.append("DROP VIEW IF EXISTS %s CASCADE" % ", ".join(names))
        if ddl_pg:
            parts.append(ddl_pg)
        return "; ".join(parts)

    def recreate_pg(self) -> str:
        srcs = dict(self.tables)
        for name, (src, _b, _u) in self.matviews.items():
            srcs[name] = src
        parts = []
        for v in self.views.values():
            cols = self.resolve(v, srcs)
            if cols is not None:
                if v.name not in FIXED:
                    parts.append(v.create(pg=True))
                srcs[v.name] = Source(v.name, cols, "view")
        return "; ".join(parts)

    def ddl(self, ours: str, pg: str, apply, any_error=False) -> Query:
        """A change under views: ours as written, PostgreSQL's views made
        again around it; `apply` changes the model."""
        pg_text = self.rebuild_pg(pg)
        apply()
        rest = self.recreate_pg()
        return Query(ours, pg_sql=pg_text + ("; " + rest if rest else ""), any_error=any_error)

    # ---- tables ----
    def schema(self):
        w = self.w
        t1 = [("id", "int"), ("a", "int"), ("b", "text"), ("r", "real"), ("f", "bool"), ("g", "int")]
        t2 = [("id", "int"), ("t1id", "int"), ("w", "int"), ("s", "text")]
        alt = [("id", "int"), ("c1", "int"), ("c2", "text")]
        for name, cols in (("t1", t1), ("t2", t2), ("alt", alt), ("te", [("id", "int"), ("x", "int")])):
            self.tables[name] = Source(name, cols)
            body = ", ".join("%s %s%s" % (c, KINDS_OURS[k], " PRIMARY KEY" if c == "id" else "") for c, k in cols)
            pg = ", ".join("%s %s%s" % (c, KINDS_PG[k], " PRIMARY KEY" if c == "id" else "") for c, k in cols)
            w.setup.append(Query("CREATE TABLE %s (%s)" % (name, body), pg_sql="CREATE TABLE %s (%s)" % (name, pg)))
        w.setup.append("CREATE TABLE audit (seq INTEGER PRIMARY KEY, tag TEXT, op TEXT, id INTEGER, v TEXT)")
        self.alt_cols = 2
        for name, count in (("t1", self.rng.randrange(0, 14)), ("t2", self.rng.randrange(0, 12)),
                            ("alt", self.rng.randrange(0, 8))):
            for i in range(count):
                w.setup.append(self.insert_row(name, i + 1))

    def insert_row(self, table, key):
        cols = self.tables[table].cols
        vals = [str(key) if c == "id" else (self.val("int", 0.2) if c == "t1id" else self.val(k)) for c, k in cols]
        return "INSERT INTO %s (%s) VALUES (%s)" % (table, ", ".join(c for c, _ in cols), ", ".join(vals))

    # ---- predicates ----
    def pred_on(self, cols, q=""):
        """A condition over some of `cols` ((name, kind) pairs), names
        qualified by `q`: (ours, PostgreSQL's, names used)."""
        if not cols:
            return "TRUE", "TRUE", set()
        c, k = self.pick(cols)
        n = q + c
        if k == "int":
            t = self.pick(["%s > %s" % (n, self.pick(["0", "2", "-1", "5"])), "%s IS NULL" % n, "%s IS NOT NULL" % n,
                           "%s IN (1, 2, 7, NULL)" % n, "%s BETWEEN -1 AND 3" % n, "%s %% 2 = 0" % n,
                           "coalesce(%s, 0) < 3" % n, "%s <> 2" % n])
            ours = pg = t
        elif k == "text":
            t = self.pick(["%s = 'a'" % n, "%s <> ''" % n, "length(%s) > 1" % n, "%s IS NOT NULL" % n,
                           "%s > 'a'" % n, "LIKE"])
            if t == "LIKE":
                pat = lit(self.pick(["a%", "%b", "_", "%", "é%"]))
                # LIKE ignores ASCII case here
                ours, pg = "%s LIKE %s" % (n, pat), "%s ILIKE %s" % (n, pat)
            else:
                ours = pg = t
        elif k == "real":
            ours = pg = self.pick(["%s > 0.5" % n, "%s IS NULL" % n, "%s <= 0" % n])
        else:
            ours = pg = self.pick([n, "NOT %s" % n, "%s IS NULL" % n, "%s IS NOT NULL" % n])
        if self.chance(0.25):
            o2, p2, u2 = self.pred_on(cols, q)
            op = self.pick([" AND ", " OR "])
            return "(%s%s%s)" % (ours, op, o2), "(%s%s%s)" % (pg, op, p2), {c} | u2
        return ours, pg, {c}

    # ---- view bodies ----
    def body(self, src: Source, srcs):
        """A random view body over `src`: (ours, PostgreSQL's, reads, uses,
        out, first FROM, ordered)."""
        rng = self.rng
        ints = src.of("int")
        shapes = ["star", "proj", "proj", "agg", "window", "distinct", "order", "cte", "derived", "setop", "subq",
                  "cte_star", "derived_star"]
        shape = self.pick(shapes)
        name = src.name
        if shape == "star":
            o, p, u = self.pred_on(src.cols) if self.chance(0.8) else ("", "", set())
            where_o = " WHERE " + o if o else ""
            where_p = " WHERE " + p if p else ""
            return ("SELECT * FROM %s%s" % (name, where_o), "SELECT * FROM %s%s" % (name, where_p), [name],
                    {name: u}, lambda s, n=name: s[n].cols, name, False)
        if shape in ("proj", "order"):
            cols = rng.sample(src.cols, rng.randrange(1, len(src.cols) + 1))
            extra = []
            if ints and self.chance(0.3):
                c = self.pick(ints)
                x = self.fresh("e")
                extra.append(("%s * 2 - 1 AS %s" % (c, x), (x, "int"), c))
            if src.of("text") and self.chance(0.2):
                c = self.pick(src.of("text"))
                x = self.fresh("u")
                extra.append(("upper(%s) || '!' AS %s" % (c, x), (x, "text"), c))
            o, p, u = self.pred_on(src.cols) if self.chance(0.6) else ("", "", set())
            items = [c for c, _ in cols] + [e[0] for e in extra]
            out = cols + [e[1] for e in extra]
            uses = {c for c, _ in cols} | {e[2] for e in extra} | u
            sel = "SELECT %s FROM %s" % (", ".join(items), name)
            so, sp = sel + (" WHERE " + o if o else ""), sel + (" WHERE " + p if p else "")
            ordered = False
            if shape == "order":
                # a total order: every output column, NULLs placed
                keys = ", ".join("%d %s NULLS %s" % (i + 1, self.pick(["ASC", "DESC"]), self.pick(["FIRST", "LAST"]))
                                 for i in range(len(items)))
                tail = " ORDER BY " + keys
                if self.chance(0.7):
                    tail += " LIMIT %d" % rng.randrange(0, 6)
                    if self.chance(0.4):
                        tail += " OFFSET %d" % rng.randrange(0, 4)
                else:
                    ordered = True
                so, sp = so + tail, sp + tail
            return so, sp, [name], {name: uses}, lambda s, out=out: list(out), name, ordered
        if shape in ("cte_star", "derived_star"):
            # `*` over the view's own CTE or derived table, whose columns are
            # renamed (by the CTE's column list, or by aliases)
            cols = rng.sample(src.cols, rng.randrange(1, len(src.cols) + 1))
            renamed = [(self.fresh("r"), k) for _c, k in cols]
            o, p, u = self.pred_on(src.cols)
            if shape == "cte_star" and self.chance(0.5):
                inner = "WITH c (%s) AS (SELECT %s FROM %s WHERE %%s) SELECT * FROM c" % (
                    ", ".join(r for r, _ in renamed), ", ".join(c for c, _ in cols), name)
            else:
                sel = ", ".join("%s AS %s" % (c, r) for (c, _), (r, _k) in zip(cols, renamed))
                inner = ("WITH c AS (SELECT %s FROM %s WHERE %%s) SELECT * FROM c" if shape == "cte_star"
                         else "SELECT * FROM (SELECT %s FROM %s WHERE %%s) AS d") % (sel, name)
            return (inner % o, inner % p, [name], {name: {c for c, _ in cols} | u},
                    lambda s, out=renamed: list(out), None, False)
        if shape == "agg" and src.cols:
            g, gk = self.pick(src.cols)
            aggs, out, uses = [], [(g, gk)], {g}
            n = self.fresh("n")
            aggs.append("count(*) AS %s" % n)
            out.append((n, "int"))
            if ints:
                c = self.pick(ints)
                uses.add(c)
                fn = self.pick(["sum", "min", "max", "count"])
                # sum() of a BIGINT is NUMERIC in PostgreSQL
                call = "CAST(sum(%s) AS BIGINT)" % c if fn == "sum" else "%s(%s)" % (fn, c)
                aggs.append("%s AS %s_%s" % (call, fn, n))
                out.append(("%s_%s" % (fn, n), "int"))
            for c in src.of("text")[:1]:
                uses.add(c)
                aggs.append("max(%s) AS mx_%s" % (c, n))
                out.append(("mx_%s" % n, "text"))
            having = " HAVING count(*) > 1" if self.chance(0.3) else ""
            s = "SELECT %s, %s FROM %s GROUP BY %s%s" % (g, ", ".join(aggs), name, g, having)
            return s, s, [name], {name: uses}, lambda s, out=out: list(out), name, False
        if shape == "window" and ints and "id" in src.names():
            c = self.pick(src.cols)[0]
            part = self.pick(src.cols)[0]
            i = self.pick(ints)
            # every column orders the rows (id repeats in a view over a join):
            # rows left in a tie are equal in every column
            order = ", ".join("%s NULLS FIRST" % x for x in ["id"] + [x for x in src.names() if x != "id"])
            fn, used = self.pick([("row_number() OVER (PARTITION BY %s ORDER BY %s)" % (part, order), part),
                                  # (a sum of BIGINT is NUMERIC in PostgreSQL)
                                  ("CAST(sum(%s) OVER (ORDER BY %s) AS BIGINT)" % (i, order), i),
                                  ("rank() OVER (ORDER BY %s NULLS FIRST)" % c, c),
                                  ("count(*) OVER (PARTITION BY %s)" % part, part),
                                  ("lag(%s) OVER (ORDER BY %s)" % (i, order), i)])
            wv = self.fresh("wv")
            s = ("SELECT id, %s, %s AS %s FROM %s" % (c, fn, wv, name) if c != "id"
                 else "SELECT id, %s AS %s FROM %s" % (fn, wv, name))
            out = [("id", "int")] + ([(c, dict(src.cols)[c])] if c != "id" else []) + [(wv, "int")]
            uses = {"id", c, used} | (set(src.names()) if "ORDER BY id" in fn else set())
            return s, s, [name], {name: uses}, lambda s, out=out: list(out), name, False
        if shape == "distinct" and src.cols:
            cols = rng.sample(src.cols, rng.randrange(1, min(3, len(src.cols)) + 1))
            s = "SELECT DISTINCT %s FROM %s" % (", ".join(c for c, _ in cols), name)
            if self.chance(0.3):
                s += " ORDER BY %s LIMIT %d" % (", ".join("%d DESC NULLS LAST" % (i + 1) for i in range(len(cols))),
                                                rng.randrange(0, 4))
            return s, s, [name], {name: {c for c, _ in cols}}, lambda s, out=cols: list(out), name, False
        if shape == "cte" and src.cols:
            c, k = self.pick(src.cols)
            o, p, u = self.pred_on(src.cols)
            n = self.fresh("n")
            s = "WITH w AS (SELECT %s FROM %s WHERE %%s) SELECT %s, count(*) AS %s FROM w GROUP BY %s" % (
                c, name, c, n, c)
            return (s % o, s % p, [name], {name: {c} | u}, lambda s, out=[(c, k), (n, "int")]: list(out), name,
                    False)
        if shape == "derived" and ints and len(src.cols) > 1:
            c = self.pick(ints)
            g = self.pick([x for x in src.names() if x != c])
            s = ("SELECT d.k AS gk, d.m FROM (SELECT %s AS k, max(%s) AS m FROM %s GROUP BY %s) AS d "
                 "WHERE d.m IS NOT NULL" % (g, c, name, g))
            gk = dict(src.cols).get(g, "int")
            return s, s, [name], {name: {c, g}}, lambda s, out=[("gk", gk), ("m", "int")]: list(out), None, False
        if shape == "setop" and ints:
            c = self.pick(ints)
            op = self.pick(["UNION", "UNION ALL", "INTERSECT", "EXCEPT"])
            o, p, u = self.pred_on(src.cols)
            # now and then ordered and cut as a whole, below any outer filter
            tail = self.pick(["", "", " ORDER BY 1 DESC NULLS FIRST LIMIT %d" % rng.randrange(0, 5),
                              " ORDER BY 1 NULLS LAST OFFSET %d" % rng.randrange(1, 4)])
            s = "SELECT %s AS x FROM %s WHERE %%s %s SELECT a FROM t1%s" % (c, name, op, tail)
            return (s % o, s % p, [name, "t1"], {name: {c} | u, "t1": {"a"}},
                    lambda s: [("x", "int")], name, False)
        if shape == "subq" and ints and "id" in src.names():
            c = self.pick(ints)
            cnt = self.fresh("cnt")
            s = ("SELECT id, %s, (SELECT count(*) FROM t2 WHERE t2.t1id = %s.id) AS %s FROM %s WHERE %s IS NULL "
                 "OR %s IN (SELECT w FROM t2 WHERE w IS NOT NULL) OR EXISTS (SELECT 1 FROM t2 WHERE t2.id = %s.%s)"
                 % (c, name, cnt, name, c, c, name, c)) if c != "id" else (
                "SELECT id, (SELECT max(w) FROM t2 WHERE t2.t1id = %s.id) AS %s FROM %s" % (name, cnt, name))
            out = ([("id", "int"), (c, "int"), (cnt, "int")] if c != "id" else [("id", "int"), (cnt, "int")])
            # the first FROM of this text is t2's: no materialized view is read here
            return (s, s, [name, "t2"], {name: {"id", c}, "t2": {"t1id", "w", "id"}},
                    lambda s, out=out: list(out), None, False)
        # no shape fits: a projection of everything
        s = "SELECT %s FROM %s" % (", ".join(src.names()), name)
        return s, s, [name], {name: set(src.names())}, lambda s, out=list(src.cols): list(out), name, False

    def free_body(self):
        """A view body over no view of the model: joins, table functions,
        recursive CTEs, blocks without FROM."""
        shape = self.pick(["join", "ljoin", "func", "rec", "nofrom", "rec_join", "system", "star_join", "star_func"])
        if shape == "star_join":
            # `*` over a join (a renamed derived table on the right)
            k = self.fresh("z")
            s = ("SELECT * FROM t2 AS x %s (SELECT id AS %s, g FROM t1) AS y ON y.%s = x.t1id" % (
                self.pick(["JOIN", "LEFT JOIN"]), k, k))
            return (s, s, ["t2", "t1"], {"t2": {"id", "t1id", "w", "s"}, "t1": {"id", "g"}},
                    lambda s, k=k: list(s["t2"].cols) + [(k, "int"), ("g", "int")], "t2")
        if shape == "star_func":
            s = "SELECT * FROM jsonb_array_elements_text(%s::jsonb)" % lit(self.pick(['["1", "7", "", "é"]', '[]']))
            return s, s, [], {}, lambda s: [("value", "text")], None
        if shape == "system":
            # a system table (read at each use of the view)
            s = "SELECT matviewname AS mname, ispopulated AS pop FROM pg_matviews"
            return s, s, [], {}, lambda s: [("mname", "text"), ("pop", "bool")], None
        if shape in ("join", "ljoin"):
            j = "JOIN" if shape == "join" else "LEFT JOIN"
            o, p, u = self.pred_on([("x.a", "int"), ("y.w", "int"), ("y.s", "text")])
            s = ("SELECT x.id, x.a, y.id AS yid, y.w, y.s FROM t1 AS x %s t2 AS y ON y.t1id = x.id WHERE %%s" % j)
            return (s % o, s % p, ["t1", "t2"], {"t1": {"id", "a"}, "t2": {"id", "w", "s", "t1id"}},
                    lambda s: [("id", "int"), ("a", "int"), ("yid", "int"), ("w", "int"), ("s", "text")], "t1")
        if shape == "func":
            # (a JSON null reads as the text null here)
            doc = self.pick(['{"a": "1", "b": 2, "c": "x"}', '{}', '{"k": "日本", "e": ""}'])
            s = "SELECT key AS k, value AS v FROM jsonb_each_text(%s::jsonb)" % lit(doc)
            return s, s, [], {}, lambda s: [("k", "text"), ("v", "text")], None
        if shape == "rec":
            k = self.rng.randrange(0, 8)
            s = ("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < %d) "
                 "SELECT n, n * n AS sq FROM r" % k)
            return s, s, [], {}, lambda s: [("n", "int"), ("sq", "int")], None
        if shape == "rec_join":
            k = self.rng.randrange(1, 9)
            s = ("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < %d) "
                 "SELECT r.n, t1.a FROM r LEFT JOIN t1 ON t1.id = r.n" % k)
            return s, s, ["t1"], {"t1": {"id", "a"}}, lambda s: [("n", "int"), ("a", "int")], None
        s = "SELECT 1 AS one, 'é' AS s, -2 AS neg"
        return s, s, [], {}, lambda s: [("one", "int"), ("s", "text"), ("neg", "int")], None

    def create_view(self, over=None, temp=False):
        srcs = self.sources()
        if over is None and self.chance(0.25):
            sql, pg, reads, uses, out, first = self.free_body()
            ordered = False
        else:
            # (a view over a chain's last level would nest one execution too many)
            cands = [s for s in srcs.values() if (s.name not in ("te",) or self.chance(0.3))
                     and not s.name.startswith("ch")]
            src = srcs[over] if over else self.pick(cands)
            sql, pg, reads, uses, out, first, ordered = self.body(src, srcs)
        name = self.fresh("v")
        # PostgreSQL makes a view over a TEMP view TEMP too (in a schema of its
        # own, where a permanent view of the same name may still be made)
        over_temp = any(r in self.views and self.views[r].temp for r in reads)
        v = View(name, sql, pg, reads, uses, out, temp=temp or over_temp or self.chance(0.1), first_from=first)
        v.ordered = ordered
        v.pin_kinds(srcs)
        cols = self.resolve(v, srcs)
        if cols and self.chance(0.25):
            # a column list; fewer names than columns leaves the rest as they are
            v.aliases = ["x_%s" % c for c, _ in cols[:self.rng.randrange(1, len(cols) + 1)]]
        self.views[name] = v
        return [Query(v.create(), pg_sql=v.create(pg=True))]

    def chain(self):
        """A chain of views each reading the one before, up to the 32 nested
    executions this engine runs: every level executed."""
        out = []
        prev = "t1"
        for i in range(self.rng.randrange(5, 33)):
            name = self.fresh("ch")
            sql = ("SELECT id, a + 1 AS a FROM %s WHERE id > %d" % (prev, i % 3)) if i % 2 == 0 else (
                "SELECT id, a - 1 AS a FROM %s ORDER BY id LIMIT 20" % prev)
            v = View(name, sql, sql, [prev], {prev: {"id", "a"}}, lambda s: [("id", "int"), ("a", "int")],
                     first_from=prev)
            self.views[name] = v
            out.append(Query(v.create(), pg_sql=v.create(pg=True)))
            prev = name
        out.append(Query("SELECT * FROM %s" % prev))
        return out

    # ---- queries over views ----
    def reads(self, name, src: Source):
        """Queries over one view or materialized view."""
        rng = self.rng
        cols = src.cols
        names = [c for c, _ in cols]
        ints = src.of("int")
        qs = []
        o, p, _u = self.pred_on(cols)
        sel = ", ".join(rng.sample(names, rng.randrange(1, len(names) + 1)))
        qs.append(("SELECT %s FROM %s WHERE %s" % (sel, name, o), "SELECT %s FROM %s WHERE %s" % (sel, name, p), False))
        keys = ", ".join("%d %s NULLS %s" % (i + 1, self.pick(["ASC", "DESC"]), self.pick(["FIRST", "LAST"]))
                         for i in range(len(names)))
        s = "SELECT * FROM %s ORDER BY %s LIMIT %d OFFSET %d" % (name, keys, rng.randrange(0, 5), rng.randrange(0, 3))
        qs.append((s, s, True))
        c = self.pick(names)
        # PostgreSQL has no min/max over BOOLEAN
        s = ("SELECT count(*), count(%s), min(%s), max(%s) FROM %s WHERE %%s" % (c, c, c, name)
             if dict(cols)[c] != "bool" else "SELECT count(*), count(%s) FROM %s WHERE %%s" % (c, name))
        qs.append((s % o, s % p, False))
        s = "SELECT %s, count(*) FROM %s GROUP BY %s" % (c, name, c)
        qs.append((s, s, False))
        s = "SELECT DISTINCT %s FROM %s" % (c, name)
        qs.append((s, s, False))
        s = "SELECT %s, count(*) OVER (PARTITION BY %s) FROM %s" % (c, c, name)
        qs.append((s, s, False))
        # PostgreSQL 15 makes a comparison of a view's window-function column
        # with the outer row the window's run condition, and where the view's
        # rows are grouped above the window its rescans give wrong answers
        # (seed 1000096: count(*) OVER () of 3 against the outer row's -1 and
        # 1, every count 0). The correlated reads of the view are given it
        # through OFFSET 0 there, which keeps the comparison above the window.
        fenced = "(SELECT * FROM %s OFFSET 0)" % name
        if ints:
            c = self.pick(ints)
            for s in ("SELECT id, b FROM t1 WHERE a IN (SELECT %s FROM %s)" % (c, name),
                      "SELECT id FROM t1 WHERE a NOT IN (SELECT %s FROM %s WHERE %s IS NOT NULL)" % (c, name, c),
                      "SELECT id FROM t1 WHERE EXISTS (SELECT 1 FROM %s AS v WHERE v.%s = t1.a)" % (name, c),
                      "SELECT id, (SELECT max(v.%s) FROM %s AS v WHERE v.%s < t1.a) FROM t1" % (c, name, c),
                      "SELECT v.%s, t1.b FROM %s AS v JOIN t1 ON t1.id = v.%s" % (c, name, c),
                      "SELECT v.%s, t2.w FROM %s AS v LEFT JOIN t2 ON t2.t1id = v.%s" % (c, name, c),
                      "SELECT d.%s FROM (SELECT %s FROM %s WHERE %s > 0) AS d WHERE d.%s < 7" % (c, c, name, c, c),
                      "SELECT %s FROM %s UNION SELECT a FROM t1" % (c, name),
                      "SELECT %s FROM %s EXCEPT SELECT w FROM t2" % (c, name),
                      # a CTE named like the tables: the view reads the tables
                      "WITH t1 AS (SELECT 1 AS id, 2 AS a), t2 AS (SELECT 3 AS id) SELECT count(*), CAST(sum(%s) AS BIGINT) FROM %s"
                      % (c, name)):
                qs.append((s, s.replace("FROM %s AS v WHERE" % name, "FROM %s AS v WHERE" % fenced), False))
            # the view twice, and in both parts of a recursive CTE
            s = "SELECT a.%s FROM %s AS a JOIN %s AS b ON a.%s = b.%s WHERE b.%s > 0" % (c, name, name, c, c, c)
            qs.append((s, s, False))
            s = ("WITH RECURSIVE r(n, d) AS (SELECT min(%s), 0 FROM %s UNION ALL SELECT v.%s, r.d + 1 FROM r "
                 "JOIN %s AS v ON v.%s = r.n + 1 WHERE r.d < 5) SELECT n, d FROM r" % (c, name, c, name, c))
            qs.append((s, s, False))
        o2, p2, _ = self.pred_on(cols, "v.")
        s = "WITH w AS (SELECT * FROM %s AS v WHERE %%s) SELECT count(*) FROM w" % name
        qs.append((s % o2, s % p2, False))
        if ints:
            c = self.pick(ints)
            # a filter over the view's columns beside a join: it must not reach
            # below the view's LIMIT, DISTINCT, window or grouping
            s = "SELECT v.%s, t1.id FROM %s AS v JOIN t1 ON t1.a = v.%s WHERE %%s" % (c, name, c)
            qs.append((s % o2, s % p2, False))
            s = "SELECT v.%s, x.w FROM t2 AS x LEFT JOIN %s AS v ON v.%s = x.w WHERE %%s" % (c, name, c)
            qs.append((s % o2, s % p2, False))
            # the view as the outer block of correlated subqueries
            qs.append(("SELECT v.%s, (SELECT count(*) FROM t2 WHERE t2.w = v.%s) AS n FROM %s AS v" % (c, c, name),) * 2
                      + (False,))
            qs.append(("SELECT %s FROM %s AS v WHERE EXISTS (SELECT 1 FROM t2 WHERE t2.t1id = v.%s)" % (c, name, c),) * 2
                      + (False,))
            # bare names: the view's own column when it has one, else the outer row's
            s = "SELECT id FROM t1 WHERE EXISTS (SELECT 1 FROM %s WHERE %s = a)"
            qs.append((s % (name, c), s % ("%s AS %s" % (fenced, name), c), False))
            s = "SELECT id, (SELECT count(*) FROM %s WHERE %s > g) AS n FROM t1"
            qs.append((s % (name, c), s % ("%s AS %s" % (fenced, name), c), False))
            lt, on = self.pick([(",", ""), ("LEFT JOIN", " ON true"), ("CROSS JOIN", "")])
            s = ("SELECT t1.id, l.%s FROM t1 %s LATERAL (SELECT v.%s FROM %s AS v WHERE v.%s <= t1.a "
                 "ORDER BY 1 DESC NULLS LAST LIMIT 1) AS l%s")
            qs.append((s % (c, lt, c, name, c, on), s % (c, lt, c, fenced, c, on), False))
        if ints:
            # one text, two parameter values: the cached statement over the view
            c = self.pick(ints)
            s = "SELECT * FROM %s WHERE %s > $1" % (name, c)
            for k in self.rng.sample([-1, 0, 2, 5], 2):
                qs.append((s, s, False, [k]))
        others = [n for n, s2 in self.readable() if n != name and s2.of("int")]
        if others and ints:
            other = self.pick(others)
            oc = self.pick(self.sources()[other].of("int"))
            s = "SELECT a.%s, b.%s FROM %s AS a JOIN %s AS b ON a.%s = b.%s" % (self.pick(ints), oc, name, other,
                                                                          self.pick(ints), oc)
            qs.append((s, s, False))
        return [Query(x[0], pg_sql=x[1] if x[1] != x[0] else None, ordered=x[2], params=x[3] if len(x) > 3 else None)
                for x in qs]

    def read_some(self, k=3):
        out = []
        readable = self.readable()
        for _ in range(k):
            if not readable:
                break
            name, src = self.pick(readable)
            out.append(self.mark(self.pick(self.reads(name, src))))
        return out

    def mark(self, q, src=None):
        unpopulated = [n for n, s in self.sources().items() if not s.populated]
        if any(re.search(r"\b%s\b" % n, q.sql) for n in unpopulated):
            # a materialized view not yet populated reads as empty here
            q.agree = lambda o, p: o.kind == "rows" and p.kind == "error" and p.error_class == "55000"
        return q

    def check_all(self):
        """Every view and materialized view whole, and the audit log."""
        out = []
        for name, src in self.readable():
            v = self.views.get(name)
            out.append(self.mark(Query("SELECT * FROM %s" % name, ordered=bool(v and v.ordered)), src))
        out.append(Query("SELECT tag, op, id, v FROM audit"))
        # (PostgreSQL's hasindexes stays true after the last index is dropped,
        # until a VACUUM)
        out.append(Query("SELECT matviewname, ispopulated, hasindexes OR %s FROM pg_matviews" % (
            "matviewname IN (%s)" % ", ".join(lit(m) for m in sorted(self.dropped_index)) if self.dropped_index
            else "FALSE")))
        for t in ("t1", "t2", "alt"):
            if t in self.tables:
                out.append(Query("SELECT * FROM %s" % t))
        return out

    # ---- writes ----
    def write(self):
        rng = self.rng
        t = self.pick(["t1", "t1", "t2", "t2", "alt", "te"])
        src = self.tables.get(t)
        if src is None:
            return Query("SELECT 1")
        r = rng.random()
        if r < 0.4:
            rows = [self.insert_row(t, rng.randrange(1, 40)) for _ in range(rng.randrange(1, 3))]
            if len(rows) == 1:
                return Query(rows[0])
            head = rows[0].split(" VALUES ")[0]
            return Query(head + " VALUES " + ", ".join(x.split(" VALUES ")[1] for x in rows))
        cols = [(c, k) for c, k in src.cols if c != "id"]
        o, p, _ = self.pred_on(src.cols)
        if r < 0.75 and cols:
            c, k = self.pick(cols)
            v = self.val(k) if k != "int" or self.chance(0.5) else "%s + 1" % c
            return Query("UPDATE %s SET %s = %s WHERE %s" % (t, c, v, o), pg_sql="UPDATE %s SET %s = %s WHERE %s" % (t, c, v, p))
        return Query("DELETE FROM %s WHERE %s" % (t, o), pg_sql="DELETE FROM %s WHERE %s" % (t, p))

    def write_reading_view(self):
        """A write of a table whose WHERE, SET or source reads a view (which
        may read the table being written: it sees the rows as they were
        before the statement)."""
        views = [(n, s) for n, s in self.readable() if s.of("int") and s.populated]
        if not views:
            return self.write()
        name, src = self.pick(views)
        c = self.pick(src.of("int"))
        rng = self.rng
        return Query(self.pick([
            "DELETE FROM t2 WHERE w IN (SELECT %s FROM %s)" % (c, name),
            "UPDATE t1 SET g = (SELECT count(*) FROM %s) WHERE id = %d" % (name, rng.randrange(1, 15)),
            "UPDATE t2 SET w = w + 1 WHERE EXISTS (SELECT 1 FROM %s AS v WHERE v.%s = t2.w)" % (name, c),
            "UPDATE t1 SET a = (SELECT max(v.%s) FROM %s AS v WHERE v.%s < t1.a) WHERE a > 0" % (c, name, c),
            "DELETE FROM t1 WHERE NOT EXISTS (SELECT 1 FROM %s AS v WHERE v.%s = t1.g) AND id > %d" % (
                name, c, rng.randrange(5, 20)),
            "INSERT INTO t2 (id, w, s) SELECT DISTINCT %s + 200, %s, 'from %s' FROM %s WHERE %s IS NOT NULL" % (
                c, c, name, name, c),
            # bare names: the view's column when it has one, else the written row's
            "UPDATE t2 SET s = coalesce(s, '') || '+' WHERE EXISTS (SELECT 1 FROM %s WHERE %s = w)" % (name, c),
            "DELETE FROM t1 WHERE a IN (SELECT %s FROM %s WHERE %s > g)" % (c, name, c),
        ]))

    # ---- schema changes under views ----
    def alter(self):
        rng = self.rng
        alt = self.tables.get("alt")
        if alt is None and self.gone is None:
            # made again after DROP TABLE, its columns of other names and
            # types: the views over it resolve again where their names do
            cols = [("id", "int")]
            for _ in range(rng.randrange(1, 4)):
                self.alt_cols += 1
                cols.append(("c%d" % rng.randrange(1, self.alt_cols + 1), self.pick(["int", "text"])))
            cols = list(dict(cols).items())
            ddl = "CREATE TABLE alt (%s)" % ", ".join(
                "%s %s%s" % (c, KINDS_OURS[k], " PRIMARY KEY" if c == "id" else "") for c, k in cols)
            return [self.ddl(ddl, ddl, lambda: self.tables.__setitem__("alt", Source("alt", cols)))]
        if alt is None:
            # renamed back: the views over it resolve again here
            return [self.ddl("ALTER TABLE alt_gone RENAME TO alt", "ALTER TABLE alt_gone RENAME TO alt",
                             lambda: self.tables.__setitem__("alt", Source("alt", self.gone)))]
        cols = [c for c, _ in alt.cols if c != "id"]
        r = rng.random()
        if r < 0.35:
            self.alt_cols += 1
            c, k = "c%d" % self.alt_cols, self.pick(["int", "text"])
            typ = KINDS_OURS[k]

            def apply():
                alt.cols.append((c, k))
            return [self.ddl("ALTER TABLE alt ADD COLUMN %s %s" % (c, typ), "ALTER TABLE alt ADD COLUMN %s %s" % (c, typ),
                             apply)]
        if r < 0.55 and cols:
            c = self.pick(cols)

            def apply():
                alt.cols[:] = [x for x in alt.cols if x[0] != c]
            return [self.ddl("ALTER TABLE alt DROP COLUMN " + c, "ALTER TABLE alt DROP COLUMN " + c, apply)]
        if r < 0.8 and cols:
            c = self.pick(cols)
            self.alt_cols += 1
            new = "c%d" % self.alt_cols

            def apply():
                alt.cols[:] = [(new if x == c else x, k) for x, k in alt.cols]
            return [self.ddl("ALTER TABLE alt RENAME COLUMN %s TO %s" % (c, new),
                             "ALTER TABLE alt RENAME COLUMN %s TO %s" % (c, new), apply)]
        if r < 0.9:
            # renamed away: every view over it breaks here until it comes back

            def apply():
                self.gone = alt.cols
                del self.tables["alt"]
            return [self.ddl("ALTER TABLE alt RENAME TO alt_gone", "ALTER TABLE alt RENAME TO alt_gone", apply)]

        def drop():
            self.gone = None
            del self.tables["alt"]
        return [self.ddl("DROP TABLE alt", "DROP TABLE alt", drop)]

    def replace_view(self):
        if self.chance(0.15):
            # a written view replaced by its own text: its INSTEAD OF triggers stay
            v = self.views[self.pick(FIXED)]
            head = " (%s)" % ", ".join(v.aliases) if v.aliases else ""
            return [Query("CREATE OR REPLACE VIEW %s%s AS %s" % (v.name, head, v.sql))]
        cands = [v for v in self.views.values() if v.reads and v.reads[0] in self.sources()
                 and v.name not in FIXED and not v.name.startswith("ch")]
        if not cands:
            return []
        v = self.pick(cands)
        srcs = self.sources()
        src = srcs[v.reads[0]]
        sql, pg, reads, uses, out, first, ordered = self.body(src, srcs)

        temp = v.temp or any(r in self.views and self.views[r].temp for r in reads)

        def apply():
            nv = View(v.name, sql, pg, reads, uses, out, temp=temp, first_from=first).pin_kinds(srcs)
            nv.ordered = ordered
            self.views[v.name] = nv
        text = "CREATE OR REPLACE %sVIEW %s AS %s" % ("TEMP " if temp else "", v.name, sql)
        return [self.ddl(text, "", apply)]

    def drop_view(self):
        if not self.views or self.chance(0.1):
            name = self.fresh("nov")
            return [Query("DROP VIEW %s%s" % (self.pick(["IF EXISTS ", ""]), name))]
        cands = [n for n in self.views if n not in FIXED]
        if not cands:
            return []
        name = self.pick(cands)
        return [self.ddl("DROP VIEW %s%s" % (name, self.pick(["", " CASCADE", " RESTRICT"])), "",
                         lambda: self.views.pop(name))]

    def errors(self):
        """Statements both engines refuse."""
        out = []
        readable = self.readable()
        if readable:
            name, src = self.pick(readable)
            out.append(Query("SELECT nosuch FROM %s" % name))
            out.append(Query("SELECT %s.%s FROM %s AS zz" % (name, src.cols[0][0], name)))
            out.append(Query("INSERT INTO %s VALUES (1)" % name, any_error=True)
                       if src.kind == "matview" else Query("SELECT 1"))
        views = [n for n, s in readable if s.kind == "view" and not self.views[n].temp]
        if views:
            v = self.pick(views)
            out.append(Query("CREATE VIEW %s AS SELECT 1 AS one" % v))
            out.append(Query("DROP TABLE %s" % v, any_error=True))
        out.append(Query("DROP VIEW t1", any_error=True))
        out.append(Query("CREATE VIEW t1 AS SELECT 1 AS one"))
        if "w2" in self.views:
            out.append(Query("CREATE TRIGGER bad INSTEAD OF INSERT ON t1 FOR EACH ROW DELETE FROM t2", any_error=True,
                             pg_sql="CREATE FUNCTION f_bad() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NEW; "
                                    "END $$; CREATE TRIGGER bad INSTEAD OF INSERT ON t1 FOR EACH ROW EXECUTE FUNCTION f_bad()"))
            out.append(Query("CREATE TRIGGER bad INSTEAD OF INSERT ON w2 FOR EACH STATEMENT DELETE FROM t2",
                             pg_sql="CREATE FUNCTION f_bad() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NEW; "
                                    "END $$; CREATE TRIGGER bad INSTEAD OF INSERT ON w2 FOR EACH STATEMENT "
                                    "EXECUTE FUNCTION f_bad()"))
            # the views that no trigger writes refuse writes in both
            agg = [n for n, s in readable if s.kind == "view" and n not in self.instead
                   and "GROUP BY" in self.views[n].sql and n in self.views]
            if agg:
                out.append(Query("DELETE FROM %s" % self.pick(agg), any_error=True))
        return out

    # ---- transactions ----
    def model(self):
        return copy.deepcopy((self.views, self.matviews, self.tables, self.instead, self.gone))

    def restore(self, saved):
        self.views, self.matviews, self.tables, self.instead, self.gone = copy.deepcopy(saved)

    def tx(self):
        if not self.in_tx:
            self.in_tx = True
            self.saved = self.model()
            self.savepoint = None
            return [Query("BEGIN")]
        r = self.rng.random()
        if r < 0.25:
            # a savepoint of our own (the statements' own are named stmt)
            self.savepoint = self.model()
            return [Query("SAVEPOINT sp")]
        if r < 0.4 and self.savepoint is not None:
            self.restore(self.savepoint)
            return [Query("ROLLBACK TO SAVEPOINT sp")]
        self.in_tx = False
        if r < 0.65:
            self.restore(self.saved)
            return [Query("ROLLBACK")]
        return [Query("COMMIT")]


def workload(rng) -> Workload:
    g = Gen(rng)
    g.gone = None
    g.schema()
    w = g.w
    w.setup += g.writable_views()
    for _ in range(rng.randrange(2, 7)):
        w.setup += g.create_view()
    for _ in range(rng.randrange(0, 4)):
        # views over views, up to four levels
        names = [n for n, s in g.readable() if s.kind == "view" and not n.startswith("ch")]
        if names:
            w.setup += g.create_view(over=rng.choice(names))
    for _ in range(rng.randrange(0, 3)):
        w.setup += g.create_matview()
    q = w.queries
    q += g.check_all()
    if rng.random() < 0.2:
        q += g.chain()
    for step in range(rng.randrange(15, 35)):
        r = rng.random()
        if r < 0.25:
            batch = [g.write() for _ in range(rng.randrange(1, 4))]
        elif r < 0.35:
            batch = [g.view_write() for _ in range(rng.randrange(1, 3))]
        elif r < 0.4:
            batch = [g.write_reading_view()]
        elif r < 0.5:
            batch = g.refresh()
        elif r < 0.58:
            batch = g.create_view(over=g.pick([None, None] + [n for n, s in g.readable()
                                                              if s.kind != "table" and not n.startswith("ch")]))
        elif r < 0.62:
            batch = g.create_matview(later=True)
        elif r < 0.7 and not g.in_tx:
            batch = g.alter()
        elif r < 0.74:
            batch = g.replace_view()
        elif r < 0.78:
            batch = g.drop_view()
        elif r < 0.8:
            batch = g.drop_matview()
        elif r < 0.85:
            batch = g.errors()
        elif r < 0.92:
            batch = g.tx()
        else:
            batch = g.read_some(4)
        for x in batch:
            q += in_transaction(x) if g.in_tx else [x]
        q += [y for x in g.read_some(2) for y in (in_transaction(x) if g.in_tx else [x])]
        if step % 4 == 3:
            checks = g.check_all()
            if not g.in_tx and rng.random() < 0.3 and checks:
                checks[0].reopen = True
            q += [y for x in checks for y in (in_transaction(x) if g.in_tx else [x])]
    if g.in_tx:
        q.append(Query("COMMIT"))
    q += g.check_all()
    return w
