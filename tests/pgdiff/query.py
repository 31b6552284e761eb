"""SELECT query shapes over a few small random tables.

Three tables with NULLs and duplicates, created twice with the same rows: the
`i_` copies carry secondary, unique, composite, partial and expression
indexes, the `n_` copies none, so every query runs once over each and the
planner's access paths must give the same rows as the plain scans. The query
families: filters (AND/OR/NOT, IN, BETWEEN, LIKE, IS NULL, key ranges with
fractional bounds and bounds computed by a call or a cast), ORDER BY with
LIMIT/OFFSET, DISTINCT, grouping and aggregates (FILTER, DISTINCT, empty
input, HAVING), window functions with
frames, joins of every kind, subqueries (scalar, IN, NOT IN, EXISTS,
quantified, correlated, derived tables, LATERAL), set operations (also as
derived tables, ordered and cut outside), CTEs (chains, one read twice,
recursion through cycles ended by UNION or by a depth column), FULL and
RIGHT joins whose ON adds other terms to an equality, and views; blocks
without FROM through aggregates, HAVING, windows, DISTINCT, LIMIT/OFFSET and
parameters, also as correlated subqueries, CTE bodies and set operands; and
window and aggregate calls where no row computes them, and calls with an
argument count their function refuses, over empty and filled tables (both
engines refuse them; the error classes are our own).

Where the two engines differ on purpose, the generator keeps out of it:

  - with no NULLS FIRST/LAST written, this engine sorts NULL as the smallest
    value (first ascending, last descending): every ORDER BY item here, in
    queries and in OVER clauses, writes its NULL placement;
  - this engine has one 64-bit REAL: PostgreSQL's column is DOUBLE PRECISION;
  - avg() of integers is REAL here and NUMERIC in PostgreSQL (both compare as
    floats); sum() of BIGINT is INTEGER here and NUMERIC there, so it is cast
    to BIGINT in the statement;
  - not built here, so never generated: string_agg/array_agg/bool_and/bool_or/
    every, percent_rank/cume_dist/nth_value, GROUPS frames, RANGE frames with
    offsets, frame EXCLUDE, DISTINCT ON, JOIN ... USING and NATURAL joins,
    VALUES as a query or FROM item, column lists on table aliases, named
    WINDOW clauses, IS [NOT] TRUE/FALSE, row constructors, set operations
    in IN subqueries and LATERAL items, WITH inside a subquery or a CTE
    body, parenthesized set operands;
  - a grouped query may name a column that is neither grouped nor aggregated
    here (it gives the group's first row) where PostgreSQL refuses it: the
    generator only writes grouped columns.
  - an aggregate inside a subquery whose arguments read only the outer row
    is computed over the subquery's rows here (the outer column a constant
    per outer row) and by the outer query in PostgreSQL: every aggregate the
    generator writes inside a subquery reads a column of the subquery
    (tests/sql/outer_aggregates.test covers this engine's answers).
"""
from __future__ import annotations

from peer import Query, Workload, RandomChoices

TEXTS = ["", "a", "A", "ab", "abc", "b", "B", "a_c", "a%c", "é", "Ä", "zz", "日本", " a", "a ", "x'y", "mm"]
REALS = ["-2.5", "-1", "0", "0.25", "0.5", "1", "1.5", "3", "100.125", "-0.75", "1e10", "-0.0"]
# Row values only (kept out of predicates, where PostgreSQL would read a bare
# 'Infinity' as text).
ROW_REALS = REALS + ["'Infinity'::real", "'-Infinity'::real"]
LIKES = ["a%", "%b", "_", "%", "", "a_", "%a%", "A%", "%c", "a!_c", "a!%c", "%_%", "é%", "_b%", "Ä%", "%!!%", "!_%"]


def q(s: str) -> str:
    return "'" + s.replace("'", "''") + "'"


class Gen(RandomChoices):
    def __init__(self, rng):
        self.rng = rng

    # ---------------------------------------------------------------- data
    def tables(self):
        rng = self.rng
        huge = self.huge = self.chance(0.04)
        big = huge or self.chance(0.15)
        n1 = 40000 if huge else rng.randint(150, 400) if big else self.pick([0, 1, 3, 8, 15, 25, 25])
        ids = rng.sample(range(-5, 45) if not big else range(-50, 900) if not huge else range(-50, 60000), n1)
        bs = rng.sample([-9007199254740993, -1000000, -7, -1, 0, 1, 2, 3, 5, 8, 13, 40, 99, 4294967296,
                         9000000000000000, 123456789012], min(n1, 16))
        t1 = []
        for k, i in enumerate(ids):
            a = None if self.chance(0.2) else rng.randint(-3, 6)
            b = bs[k] if k < len(bs) and not self.chance(0.25) else None
            c = None if self.chance(0.2) else self.pick(TEXTS)
            r = None if self.chance(0.2) else self.pick(ROW_REALS if self.chance(0.1) else REALS)
            f = self.pick([None, "true", "false", "true"])
            d = None if self.chance(0.2) else rng.randint(-2, 4)
            e = None if self.chance(0.3) else self.pick(TEXTS)
            t1.append((i, a, b, c, r, f, d, e))
        # Columns d and e are added after the first `split` rows: those rows
        # take the defaults.
        self.split = rng.randint(0, n1)
        self.d_default = self.pick(["3", "NULL", "-1"])
        self.e_default = self.pick(["NULL", "'dflt'"])
        n2 = rng.randint(100, 500) if big else self.pick([0, 2, 6, 12, 20])
        t2 = []
        for i in rng.sample(range(1, 60 if not big else 2000), n2):
            ref = None if self.chance(0.15) else (self.pick(ids) if ids and self.chance(0.8) else rng.randint(-5, 45))
            a = None if self.chance(0.2) else rng.randint(-3, 6)
            c = None if self.chance(0.2) else self.pick(TEXTS)
            r = None if self.chance(0.2) else self.pick(REALS)
            t2.append((i, ref, a, c, r))
        n3 = self.pick([0, 3, 8])
        t3 = []
        for k in rng.sample([t for t in TEXTS], n3):
            a = None if self.chance(0.2) else rng.randint(-3, 6)
            r = None if self.chance(0.2) else self.pick(REALS)
            t3.append((k, a, r))
        return t1, t2, t3

    def setup(self):
        t1, t2, t3 = self.tables()

        def lit(x):
            if x is None:
                return "NULL"
            if isinstance(x, str) and not x.lstrip("-").replace(".", "").replace("e", "").isdigit() \
                    and x not in ("true", "false") and not x.endswith("::real"):
                return q(x)
            return str(x)

        out = []
        for p in ("i", "n"):
            out.append(Query("CREATE TABLE %s_t1 (id INTEGER PRIMARY KEY, a INTEGER, b BIGINT, c TEXT, r REAL, f BOOLEAN)" % p,
                             pg_sql="CREATE TABLE %s_t1 (id INTEGER PRIMARY KEY, a INTEGER, b BIGINT, c TEXT, r DOUBLE PRECISION, f BOOLEAN)" % p))
            out.append(Query("CREATE TABLE %s_t2 (id INTEGER PRIMARY KEY, t1id INTEGER, a INTEGER, c TEXT, r REAL)" % p,
                             pg_sql="CREATE TABLE %s_t2 (id INTEGER PRIMARY KEY, t1id INTEGER, a INTEGER, c TEXT, r DOUBLE PRECISION)" % p))
            out.append(Query("CREATE TABLE %s_t3 (k TEXT PRIMARY KEY, a INTEGER, r REAL)" % p,
                             pg_sql="CREATE TABLE %s_t3 (k TEXT PRIMARY KEY, a INTEGER, r DOUBLE PRECISION)" % p))
            idx = []
            if p == "i":
                idx = [
                    "CREATE INDEX i_t1_a ON i_t1 (a)",
                    "CREATE UNIQUE INDEX i_t1_b ON i_t1 (b)",
                    "CREATE INDEX i_t1_c ON i_t1 (c)",
                    "CREATE INDEX i_t1_ac ON i_t1 (a, c)",
                    "CREATE INDEX i_t1_r ON i_t1 (r)",
                    "CREATE INDEX i_t1_pa ON i_t1 (a) WHERE f",
                    "CREATE INDEX i_t1_lc ON i_t1 (lower(c))",
                    "CREATE INDEX i_t1_ab ON i_t1 ((a + b))",
                    "CREATE INDEX i_t2_ref ON i_t2 (t1id)",
                    "CREATE INDEX i_t2_a ON i_t2 (a, id)",
                    "CREATE INDEX i_t2_c ON i_t2 (c)",
                    "CREATE INDEX i_t3_a ON i_t3 (a)",
                ]
                # Indexes before the rows half the time, after them otherwise.
                if self.chance(0.5):
                    out.extend(idx)
                    idx = []
            def insert(name, rows):
                for k in range(0, len(rows), 500):
                    out.append("INSERT INTO %s_%s VALUES %s" % (
                        p, name, ", ".join("(" + ", ".join(lit(x) for x in row) + ")" for row in rows[k:k + 500])))

            insert("t1", [row[:6] for row in t1[:self.split]])
            out.append("ALTER TABLE %s_t1 ADD COLUMN d INTEGER DEFAULT %s" % (p, self.d_default))
            out.append("ALTER TABLE %s_t1 ADD COLUMN e TEXT DEFAULT %s" % (p, self.e_default))
            insert("t1", t1[self.split:])
            insert("t2", t2)
            insert("t3", t3)
            out.extend(idx)
            if p == "i":
                out.append("CREATE INDEX i_t1_d ON i_t1 (d)")
                out.append("CREATE INDEX i_t1_de ON i_t1 (d, e)")
            out.append("CREATE VIEW %s_v1 AS SELECT id, a, c FROM %s_t1 WHERE a IS NOT NULL" % (p, p))
            out.append("CREATE VIEW %s_v2 AS SELECT a, count(*) AS n, sum(r) AS s FROM %s_t1 GROUP BY a" % (p, p))
            out.append("CREATE VIEW %s_v3 AS SELECT x.id, y.id AS yid, y.a, x.c FROM %s_t1 x JOIN %s_t2 y ON y.t1id = x.id" % (p, p, p))
        return out

    # ---------------------------------------------------------------- expressions
    def int_lit(self):
        k = self.rng.random()
        if k < 0.6:
            return str(self.rng.randint(-4, 8))
        if k < 0.85:
            return "%d.5" % self.rng.randint(-3, 7)
        return self.pick(["0", "-1", "9000000000000000", "-9007199254740993", "2147483647", "4294967296"])

    def text_lit(self):
        return q(self.pick(TEXTS + ["c", "a b", "zzz"]))

    def col_pred(self, al, cols):
        """One predicate over one column. `cols` maps name -> kind (int, text, real, bool)."""
        name = self.pick(sorted(cols))
        kind = cols[name]
        c = al + name
        rng = self.rng
        k = rng.random()
        if kind == "bool":
            return self.pick([c, "NOT " + c, c + " = true", c + " IS NULL", c + " IS NOT NULL",
                              c + " <> false", c + " IS DISTINCT FROM true", "coalesce(%s, false)" % c])
        if k < 0.1:
            return c + self.pick([" IS NULL", " IS NOT NULL"])
        lit = {"int": self.int_lit, "text": self.text_lit, "real": lambda: self.pick(REALS + ["2", "0.5"])}[kind]
        if kind == "text" and k < 0.35:
            # LIKE here folds ASCII letters and has no default escape character:
            # PostgreSQL (C locale) gets ILIKE, and '!' is always the explicit escape.
            pat = self.pick(LIKES)
            return "%s %s{LIKE} %s%s" % (c, self.pick(["", "NOT "]), q(pat), " ESCAPE '!'" if "!" in pat or self.chance(0.3) else "")
        if k < 0.5:
            lo, hi = lit(), lit()
            return "%s %sBETWEEN %s AND %s" % (c, self.pick(["", "", "NOT "]), lo, hi)
        if k < 0.65:
            items = [lit() for _ in range(rng.randint(1, 4))]
            if self.chance(0.2):
                items.append("NULL")
            return "%s %sIN (%s)" % (c, self.pick(["", "", "NOT "]), ", ".join(items))
        if k < 0.72:
            return "%s IS %sDISTINCT FROM %s" % (c, self.pick(["", "NOT "]), lit())
        if kind == "int" and k < 0.8:
            return "%s %s %s %s" % (c, self.pick(["+", "-", "*", "%"]), self.pick(["1", "2", "3"]),
                                    self.pick(["=", "<", ">", "<>"])) + " " + str(rng.randint(-3, 6))
        if kind == "text" and k < 0.8:
            return self.pick(["lower(%s) = %s" % (c, self.text_lit()), "length(%s) %s %d" % (c, self.pick(["<", ">", "="]), rng.randint(0, 3)),
                              "%s || 'x' > %s" % (c, self.text_lit())])
        return "%s %s %s" % (c, self.pick(["=", "<", "<=", ">", ">=", "<>"]), lit())

    def pred(self, al, cols, depth=2):
        k = self.rng.random()
        if depth <= 0 or k < 0.45:
            return self.col_pred(al, cols)
        if k < 0.7:
            return "(%s AND %s)" % (self.pred(al, cols, depth - 1), self.pred(al, cols, depth - 1))
        if k < 0.9:
            return "(%s OR %s)" % (self.pred(al, cols, depth - 1), self.pred(al, cols, depth - 1))
        return "NOT (%s)" % self.pred(al, cols, depth - 1)

    def nulls(self):
        return self.pick([" NULLS FIRST", " NULLS LAST"])

    def dir(self):
        return self.pick(["", " ASC", " DESC"])

    def limit(self):
        s = ""
        if self.chance(0.7):
            s += " LIMIT %d" % self.pick([0, 1, 2, 3, 5, 10, 100])
        if self.chance(0.4):
            s += " OFFSET %d" % self.pick([0, 1, 2, 4, 30])
        return s

    # ---------------------------------------------------------------- query families
    T1 = {"id": "int", "a": "int", "b": "int", "c": "text", "r": "real", "f": "bool", "d": "int", "e": "text"}
    T2 = {"id": "int", "t1id": "int", "a": "int", "c": "text", "r": "real"}
    T3 = {"k": "text", "a": "int", "r": "real"}

    def q_filter(self):
        cols = self.pick(["*", "id", "id, a, c", "id, b, r, f", "a, b", "c, lower(c), length(c)", "id, a + b, r * 2",
                          "id, c || '-' || a, -a"])
        where = self.pred("", self.T1, self.rng.randint(0, 3))
        if self.chance(0.5):
            keys = [self.pick(["a", "b", "c", "r", "f", "a * -1", "length(c)", "a + b", "lower(c)"]) + self.dir() + self.nulls()
                    for _ in range(self.rng.randint(0, 2))]
            keys.append("id" + self.dir())
            return Query("SELECT %s FROM {t1} WHERE %s ORDER BY %s%s" % (cols, where, ", ".join(keys), self.limit()), ordered=True)
        return Query("SELECT %s FROM {t1} WHERE %s" % (cols, where))

    def q_keyrange(self):
        col = self.pick(["id", "a", "b", "r", "c"])
        lit = (self.text_lit if col == "c" else (lambda: self.pick(REALS)) if col == "r" else self.int_lit)

        def bound():
            # now and then a bound computed ahead of the scan (a function call,
            # a cast, COALESCE) rather than written as a literal
            x = lit()
            if not self.chance(0.3):
                return x
            if col == "c":
                return self.pick(["lower(%s)", "CAST(%s AS TEXT)", "substr(%s, 1, 2)", "coalesce(%s, 'z')",
                                  "trim(%s)"]) % x
            return self.pick(["abs(%s)", "coalesce(%s, 0)", "(%s)", "coalesce(NULL, %s)"]) % x
        parts = [col + " " + self.pick([">", ">=", "<", "<=", "="]) + " " + bound() for _ in range(self.rng.randint(1, 2))]
        if self.chance(0.3):
            parts.append(self.col_pred("", self.T1))
        order = "ORDER BY %s%s%s, id" % (col, self.dir(), self.nulls())
        return Query("SELECT id, %s FROM {t1} WHERE %s %s%s" % (col, " AND ".join(parts), order, self.limit()), ordered=True)

    def q_order(self):
        k = self.rng.random()
        if k < 0.3:
            return Query("SELECT id, a, c FROM {t1} ORDER BY %d%s%s, %d%s%s, 1%s" % (
                self.pick([2, 3]), self.dir(), self.nulls(), self.pick([2, 3]), self.dir(), self.nulls(), self.dir()) + self.limit(), ordered=True)
        if k < 0.6:
            return Query("SELECT id, a * 2 AS x, c AS y FROM {t1} ORDER BY %s%s%s, id%s%s" % (
                self.pick(["x", "y", "a", "-a", "a + 1", "length(c)"]), self.dir(), self.nulls(), self.dir(), self.limit()), ordered=True)
        return Query("SELECT c FROM {t1} WHERE %s ORDER BY %s%s%s, r%s%s, id%s" % (
            self.pred("", self.T1, 1), self.pick(["c", "f", "b"]), self.dir(), self.nulls(), self.dir(), self.nulls(), self.limit()), ordered=True)

    def q_distinct(self):
        cols = self.pick(["a", "c", "f", "a, f", "a % 2, c", "lower(c)", "r", "a, r", "b IS NULL, f", "d", "e", "d, e"])
        where = " WHERE " + self.pred("", self.T1, 1) if self.chance(0.5) else ""
        if self.chance(0.5):
            n = cols.count(",") + 1
            order = ", ".join("%d%s%s" % (i + 1, self.dir(), self.nulls()) for i in range(n))
            return Query("SELECT DISTINCT %s FROM {t1}%s ORDER BY %s%s" % (cols, where, order, self.limit()), ordered=True)
        return Query("SELECT DISTINCT %s FROM {t1}%s" % (cols, where))

    def agg(self, al="", cols=None):
        cols = cols or self.T1
        ints = [al + c for c, k in cols.items() if k == "int"]
        any_ = [al + c for c in cols]
        x = self.pick(ints)
        k = self.rng.random()
        if k < 0.12:
            e = "count(*)"
        elif k < 0.22:
            e = "count(%s)" % self.pick(any_)
        elif k < 0.32:
            e = "count(DISTINCT %s)" % self.pick(any_)
        elif k < 0.45:
            e = "sum(%s%s)::bigint" % (self.pick(["", "DISTINCT "]), x)
        elif k < 0.52:
            e = "sum(%sr)" % al if "r" in cols else "sum(%s)::bigint" % x
        elif k < 0.62:
            e = "avg(%s%s)" % (self.pick(["", "DISTINCT "]), self.pick(ints + ([al + "r"] if "r" in cols else [])))
        elif k < 0.8:
            e = "%s(%s)" % (self.pick(["min", "max"]), self.pick(any_ if "f" not in cols else [c for c in any_ if not c.endswith("f")]))
        elif k < 0.9:
            e = "sum(%s * 2 + 1)::bigint" % x
        else:
            e = "max(length(%sc) + 0)" % al if "c" in cols else "min(-%s)" % x
        if self.chance(0.2):
            # FILTER goes after the aggregate's closing parenthesis, before any cast.
            head, cast = (e.split("::") + [""])[:2]
            e = "%s FILTER (WHERE %s)%s" % (head, self.col_pred(al, cols), "::" + cast if cast else "")
        return e

    def q_aggregate(self):
        where = " WHERE " + self.pred("", self.T1, 1) if self.chance(0.6) else ""
        aggs = [self.agg() for _ in range(self.rng.randint(1, 4))]
        if self.chance(0.25):
            # No GROUP BY: one row even over empty input.
            return Query("SELECT %s FROM {t1}%s" % (", ".join(aggs), where))
        g = self.pick(["a", "c", "f", "a % 3", "a, f", "lower(c)", "length(c)", "b IS NULL", "r", "c IS NULL, a", "d", "e", "d, a"])
        gb = g
        if self.chance(0.3):
            gb = ", ".join(str(i + 1) for i in range(g.count(",") + 1))
        having = ""
        if self.chance(0.35):
            having = " HAVING " + self.pick(["count(*) > 1", "sum(a) > 2", "min(id) < 10", "max(c) > 'a'", "count(r) = 0",
                                             "avg(a) > 1", "count(DISTINCT f) > 1", "sum(id) % 2 = 0", "max(r) IS NULL"])
        if self.chance(0.5):
            n = g.count(",") + 1
            order = ", ".join("%d%s%s" % (i + 1, self.dir(), self.nulls()) for i in range(n))
            return Query("SELECT %s, %s FROM {t1}%s GROUP BY %s%s ORDER BY %s%s" % (g, ", ".join(aggs), where, gb, having, order, self.limit()),
                         ordered=True)
        return Query("SELECT %s, %s FROM {t1}%s GROUP BY %s%s" % (g, ", ".join(aggs), where, gb, having))

    def q_aggregate_order(self):
        # ORDER BY an aggregate, ties broken by the grouping key.
        g = self.pick(["a", "c", "f", "d", "e"])
        a = self.pick(["count(*)", "sum(id)", "max(r)", "min(c)", "count(b)", "sum(d)", "max(e)"])
        return Query("SELECT %s, %s AS v FROM {t1} GROUP BY %s ORDER BY %s%s%s, 1%s%s" % (
            g, a, g, self.pick([a, "v", "2"]), self.dir(), self.nulls(), self.nulls(), self.limit()), ordered=True)

    def window(self, total):
        part = self.pick(["", "", "PARTITION BY a ", "PARTITION BY f ", "PARTITION BY c IS NULL ", "PARTITION BY a % 2 "])
        okey = self.pick(["a", "c", "r", "b", "f", "-a", "d", "e"]) + self.dir() + self.nulls()
        order = "ORDER BY " + okey + (", id" + self.dir() if total else "")
        return part, order

    def frame(self):
        n, m = self.rng.randint(0, 3), self.rng.randint(0, 3)
        return self.pick([
            "", "", "",
            " ROWS BETWEEN %d PRECEDING AND CURRENT ROW" % n,
            " ROWS BETWEEN %d PRECEDING AND %d FOLLOWING" % (n, m),
            " ROWS BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING",
            " ROWS BETWEEN UNBOUNDED PRECEDING AND %d FOLLOWING" % m,
            " ROWS BETWEEN %d FOLLOWING AND %d FOLLOWING" % (n, n + m),
            " ROWS BETWEEN %d PRECEDING AND %d PRECEDING" % (n + m, n),
            " ROWS UNBOUNDED PRECEDING",
            " ROWS %d PRECEDING" % n,
            " RANGE BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW",
            " RANGE BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING",
            " RANGE BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING",
            " RANGE BETWEEN CURRENT ROW AND CURRENT ROW",
        ])

    def q_window(self):
        items = []
        for _ in range(self.rng.randint(1, 3)):
            k = self.rng.random()
            if k < 0.25:
                fn = self.pick(["rank()", "dense_rank()", "count(*)", "sum(a)", "max(c)", "min(r)", "avg(a)", "count(c)"])
                part, order = self.window(total=False)
                items.append("%s OVER (%s%s)" % (fn, part, order))
            elif k < 0.55:
                fn = self.pick(["row_number()", "ntile(%d)" % self.rng.randint(1, 5), "lag(a)", "lead(c)", "lag(r, 2)",
                                "lead(a, 1, -100)", "lag(id, 0)", "lead(b, 3)", "lag(c, 1, 'none')"])
                part, order = self.window(total=True)
                items.append("%s OVER (%s%s)" % (fn, part, order))
            elif k < 0.85:
                fn = self.pick(["sum(a)", "sum(b)::bigint", "count(*)", "count(a)", "avg(a)", "min(a)", "max(c)", "sum(r)",
                                "first_value(c)", "last_value(a)", "min(r)", "max(b)", "avg(r)", "first_value(r)"])
                part, order = self.window(total=True)
                cast = ""
                if fn.endswith("::bigint"):
                    fn, cast = fn[:-8], "::bigint"
                items.append("(%s OVER (%s%s%s))%s" % (fn, part, order, self.frame(), cast))
            else:
                fn = self.pick(["sum(a)", "count(*)", "max(c)", "min(id)", "avg(r)", "max(b)", "count(f)"])
                part = self.pick(["", "PARTITION BY a", "PARTITION BY f"])
                items.append("%s OVER (%s)" % (fn, part))
        where = " WHERE " + self.pred("", self.T1, 1) if self.chance(0.4) else ""
        sql = "SELECT id, %s FROM {t1}%s" % (", ".join(items), where)
        if self.chance(0.3):
            return Query(sql + " ORDER BY id%s%s" % (self.dir(), self.limit()), ordered=True)
        return Query(sql)

    def q_window_first_last(self):
        # first_value/last_value need a total order to be deterministic with ROWS frames.
        fn = self.pick(["first_value(a)", "last_value(c)", "first_value(b)", "last_value(r)"])
        part, order = self.window(total=True)
        return Query("SELECT id, %s OVER (%s%s%s) FROM {t1}" % (fn, part, order, self.frame()))

    def join_on(self, l, r):
        return self.pick([
            "%s.id = %s.t1id" % (l, r), "%s.id = %s.t1id" % (l, r), "%s.a = %s.a" % (l, r), "%s.c = %s.c" % (l, r),
            "%s.a < %s.a" % (l, r), "%s.r = %s.a" % (l, r), "%s.b = %s.a" % (l, r), "%s.id = %s.t1id + 1" % (l, r),
            "%s.id = %s.t1id AND %s.a > %s.a" % (l, r, l, r), "%s.r = %s.r" % (l, r), "%s.a = %s.a AND %s.c <> %s.c" % (l, r, l, r),
            "%s.id = %s.t1id AND %s" % (l, r, self.col_pred(r + ".", self.T2)),
            "%s.id = %s.t1id OR %s.a = %s.a" % (l, r, l, r),
            # keys computed from the right row, or from both
            "%s.c = %s.c || ''" % (l, r), "%s.a + 1 = %s.a - 1" % (l, r), "%s.a = %s.r * 2" % (l, r),
            "%s.a = nullif(%s.a, 0) AND %s.id < %s.id" % (l, r, l, r),
        ])

    def q_join(self):
        jt = self.pick(["JOIN", "INNER JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN", "LEFT OUTER JOIN", "FULL OUTER JOIN"])
        on = self.join_on("x", "y")
        if jt.startswith("FULL") and (" OR " in on or "<" in on):
            on = "x.id = y.t1id"  # FULL JOIN needs a merge- or hash-joinable condition in PostgreSQL
        cols = self.pick(["x.id, y.id", "x.id, y.id, x.a, y.a", "x.c, y.c, x.id, y.id", "x.id, y.id, x.r + y.r"])
        where = ""
        if self.chance(0.4):
            where = " WHERE " + self.pick([self.pred("x.", self.T1, 1), self.pred("y.", self.T2, 1), "y.id IS NULL", "x.id IS NULL"])
        sql = "SELECT %s FROM {t1} x %s {t2} y ON %s%s" % (cols, jt, on, where)
        if self.chance(0.3):
            return Query(sql + " ORDER BY x.id%s%s, y.id%s%s%s" % (self.dir(), self.nulls(), self.dir(), self.nulls(), self.limit()),
                         ordered=True)
        return Query(sql)

    def q_join_more(self):
        k = self.rng.random()
        if k < 0.2:
            return Query("SELECT x.id, y.id FROM {t1} x CROSS JOIN {t2} y WHERE %s" % self.pick(
                ["x.a = y.a", "x.id < y.t1id AND y.a > 0", "x.c > y.c", "x.a + y.a = 3"]))
        if k < 0.35:
            return Query("SELECT x.id, y.id FROM {t1} x, {t1} y WHERE x.a = y.a AND x.id < y.id%s" % (
                " AND " + self.col_pred("y.", self.T1) if self.chance(0.5) else ""))
        if k < 0.5:
            return Query("SELECT x.id, y.id, z.k FROM {t1} x %s {t2} y ON %s %s {t3} z ON %s" % (
                self.pick(["JOIN", "LEFT JOIN"]), self.join_on("x", "y"), self.pick(["JOIN", "LEFT JOIN", "RIGHT JOIN"]),
                self.pick(["z.a = y.a", "z.k = x.c", "z.a = x.a AND z.r > 0", "z.k = y.c"])))
        if k < 0.65:
            return Query("SELECT x.id, s.n FROM {t1} x, LATERAL (SELECT count(*) AS n FROM {t2} y WHERE y.t1id = x.id%s) s" % (
                " AND " + self.col_pred("y.", self.T2) if self.chance(0.5) else ""))
        if k < 0.8:
            return Query("SELECT x.id, s.yid FROM {t1} x LEFT JOIN LATERAL (SELECT y.id AS yid FROM {t2} y WHERE y.a = x.a "
                         "ORDER BY y.id%s LIMIT %d) s ON true" % (self.dir(), self.rng.randint(0, 2)))
        if k < 0.9:
            return Query("SELECT x.id, y.id FROM {t1} x JOIN {t2} y ON %s JOIN {t1} z ON z.id = y.t1id WHERE %s" % (
                self.join_on("x", "y"), self.pred("z.", self.T1, 1)))
        return Query("SELECT v.id, y.id FROM {v1} v LEFT JOIN {t2} y ON v.id = y.t1id WHERE %s" % self.pred("v.", {"id": "int", "a": "int", "c": "text"}, 1))

    def q_subquery(self):
        k = self.rng.random()
        inner_where = (" WHERE " + self.pred("y.", self.T2, 1)) if self.chance(0.5) else ""
        if k < 0.15:
            outer, inner = self.pick([("a", "a"), ("id", "t1id"), ("c", "c"), ("a", "t1id"), ("r", "a")])
            return Query("SELECT id FROM {t1} x WHERE x.%s %sIN (SELECT y.%s FROM {t2} y%s)" % (
                outer, self.pick(["", "NOT "]), inner, inner_where))
        if k < 0.3:
            return Query("SELECT id FROM {t1} x WHERE %sEXISTS (SELECT 1 FROM {t2} y WHERE %s)" % (
                self.pick(["", "NOT "]), self.pick(["y.t1id = x.id", "y.a = x.a", "y.c = x.c AND y.a > x.a", "y.t1id = x.id AND " + self.col_pred("y.", self.T2)])))
        if k < 0.45:
            return Query("SELECT id, (SELECT %s FROM {t2} y WHERE %s) FROM {t1} x" % (
                self.pick(["max(y.a)", "count(*)", "min(y.c)", "sum(y.a)", "avg(y.r)"]),
                self.pick(["y.t1id = x.id", "y.a = x.a", "y.a > x.a", "y.c = x.c"])))
        if k < 0.55:
            return Query("SELECT id FROM {t1} x WHERE x.a %s (SELECT %s FROM {t2} y%s)" % (
                self.pick(["=", ">", "<", "<>"]), self.pick(["min(y.a)", "max(y.a)", "count(*)", "sum(y.a) / 4"]), inner_where))
        if k < 0.65:
            return Query("SELECT id FROM {t1} x WHERE x.a %s %s (SELECT y.a FROM {t2} y%s)" % (
                self.pick(["=", ">", "<", "<>", ">="]), self.pick(["ANY", "ALL", "SOME"]), inner_where))
        if k < 0.75:
            return Query("SELECT a, count(*) FROM {t1} x GROUP BY a HAVING count(*) %s (SELECT count(*) FROM {t2} y WHERE y.a = x.a)" % (
                self.pick([">", "<", "=", ">="])))
        if k < 0.85:
            return Query("SELECT s.g, count(*), sum(s.v)::bigint FROM (SELECT a %% 2 AS g, id AS v FROM {t1} WHERE %s) s GROUP BY s.g" % (
                self.pred("", self.T1, 1)))
        if k < 0.92:
            return Query("SELECT id FROM {t1} x WHERE x.id IN (SELECT y.t1id FROM {t2} y WHERE y.a = x.a) OR x.c = %s" % self.text_lit())
        return Query("SELECT (SELECT y.id FROM {t2} y WHERE y.a = x.a ORDER BY y.id LIMIT 1), x.id FROM {t1} x WHERE %s" % self.pred("x.", self.T1, 1))

    def q_setop(self):
        op = self.pick(["UNION", "UNION ALL", "INTERSECT", "INTERSECT ALL", "EXCEPT", "EXCEPT ALL"])
        shape = self.pick([("a", "a"), ("c", "c"), ("a, c", "a, c"), ("id", "t1id"), ("r", "r"), ("a, r", "a, r")])
        w1 = " WHERE " + self.pred("", self.T1, 1) if self.chance(0.6) else ""
        w2 = " WHERE " + self.pred("", self.T2, 1) if self.chance(0.6) else ""
        sql = "SELECT %s FROM {t1}%s %s SELECT %s FROM {t2}%s" % (shape[0], w1, op, shape[1], w2)
        if shape[0] in ("a", "c") and self.chance(0.2):
            sql += " %s SELECT %s FROM {t3}" % (self.pick(["UNION", "UNION ALL", "EXCEPT", "INTERSECT"]), "a" if shape[0] == "a" else "k")
        if self.chance(0.5):
            n = shape[0].count(",") + 1
            order = ", ".join("%d%s%s" % (i + 1, self.dir(), self.nulls()) for i in range(n))
            return Query(sql + " ORDER BY " + order + self.limit(), ordered=True)
        return Query(sql)

    def q_cte(self):
        k = self.rng.random()
        if k < 0.35:
            return Query("WITH w AS (SELECT id, a, c FROM {t1} WHERE %s) SELECT w.id, y.id FROM w %s {t2} y ON %s" % (
                self.pred("", self.T1, 1), self.pick(["JOIN", "LEFT JOIN"]), self.pick(["y.t1id = w.id", "y.a = w.a", "y.c = w.c"])))
        if k < 0.55:
            n = self.rng.randint(0, 6)
            return Query("WITH RECURSIVE r(n) AS (SELECT %d UNION ALL SELECT n + 1 FROM r WHERE n < %d) "
                         "SELECT r.n, count(x.id) FROM r LEFT JOIN {t1} x ON x.a = r.n GROUP BY r.n" % (self.rng.randint(-3, 1), n))
        if k < 0.75:
            return Query("WITH RECURSIVE r(id, d) AS (SELECT id, 0 FROM {t1} WHERE %s %s SELECT y.id, r.d + 1 FROM r JOIN {t2} y ON y.t1id = r.id "
                         "WHERE r.d < 3) SELECT id, d FROM r" % (self.pred("", self.T1, 1), self.pick(["UNION", "UNION ALL"])))
        if k < 0.9:
            return Query("WITH g AS (SELECT a, count(*) AS n FROM {t1} GROUP BY a), h AS (SELECT a, max(id) AS m FROM {t2} GROUP BY a) "
                         "SELECT g.a, g.n, h.m FROM g %s h ON g.a = h.a" % self.pick(["JOIN", "LEFT JOIN", "FULL JOIN"]))
        return Query("WITH v(x, y) AS (SELECT a, c FROM {t1} WHERE %s) SELECT x, count(*) FROM v GROUP BY x" % self.pred("", self.T1, 1))


    def scalar_expr(self, al=""):
        """A scalar expression and its kind. Values keep their own types here
        (a CASE with an INTEGER and a REAL branch gives either), so every
        branch of one expression has one type."""
        return self.pick([
            ("CASE WHEN %sa > 2 THEN 'hi' WHEN %sa IS NULL THEN NULL ELSE 'lo' END" % (al, al), "text"),
            ("CASE %sa WHEN 1 THEN 10 WHEN 2 THEN 20 ELSE -1 END" % al, "int"),
            ("coalesce(%sa, %sb, -99)" % (al, al), "int"), ("nullif(%sa, 1)" % al, "int"), ("coalesce(%sc, '?')" % al, "text"),
            ("%sa * 10 + coalesce(%sb, 0) %% 7" % (al, al), "int"), ("%sr * 2" % al, "real"), ("%sa / 2" % al, "int"), ("-%sid" % al, "int"),
            ("CASE WHEN %sf THEN %sr ELSE 0.0 END" % (al, al), "real"), ("abs(%sa - 3)" % al, "int"), ("%sc || %sc" % (al, al), "text"),
            ("CASE WHEN %sc < 'b' THEN 1 END" % al, "int"), ("greatest(%sa, 2)" % al, "int"), ("least(%sa, %sid)" % (al, al), "int"),
        ])

    def q_exprs(self):
        k = self.rng.random()
        e, kind = self.scalar_expr()
        if k < 0.35:
            return Query("SELECT id, %s FROM {t1} WHERE %s" % (e, self.pred("", self.T1, 1)))
        if k < 0.6:
            return Query("SELECT %s AS ex, count(*) FROM {t1} GROUP BY %s" % (e, self.pick(["1", "ex", e])))
        if k < 0.8:
            return Query("SELECT id, %s AS ex FROM {t1} ORDER BY %s%s%s, id%s" % (
                e, self.pick(["ex", "2", e]), self.dir(), self.nulls(), self.limit()), ordered=True)
        lit = self.text_lit() if kind == "text" else self.pick(["1", "20", "2.5", "NULL", "-1", "0"])
        return Query("SELECT id FROM {t1} WHERE %s %s %s" % (e, self.pick(["=", "<", ">", "<>", "IS DISTINCT FROM"]), lit))

    def q_mixed_types(self):
        # Numeric comparisons across INTEGER and REAL, on keys and indexed columns.
        col = self.pick(["id", "a", "b", "r", "a + b"])
        k = self.rng.random()
        if k < 0.3:
            lits = [self.pick(["1.0", "2.5", "-0.5", "3", "1e10", "0", "2", "-3.0"]) for _ in range(self.rng.randint(1, 4))]
            return Query("SELECT id FROM {t1} WHERE %s %sIN (%s)" % (col, self.pick(["", "NOT "]), ", ".join(lits)))
        if k < 0.55:
            return Query("SELECT id FROM {t1} WHERE %s %s %s AND %s %s %s" % (
                col, self.pick([">", ">="]), self.pick(["-2.5", "0.5", "1.0", "1"]), col, self.pick(["<", "<="]), self.pick(["5.5", "3.0", "7", "1e10"])))
        if k < 0.75:
            return Query("SELECT x.id, y.id FROM {t1} x JOIN {t2} y ON %s = y.%s" % (
                self.pick(["x.r", "x.a", "x.id", "x.b"]), self.pick(["r", "a", "t1id"])))
        # A set operation keeps each row's own number type here, where PostgreSQL
        # makes the column DOUBLE PRECISION: the INTEGER side is made REAL.
        return Query("SELECT %s, count(*) FROM (SELECT a * 1.0 AS v FROM {t1} UNION ALL SELECT r FROM {t2}) s GROUP BY 1" % self.pick(["v", "v * 2"]))

    def q_grouped_join(self):
        jt = self.pick(["JOIN", "LEFT JOIN"])
        g = self.pick(["x.a", "y.a", "x.f", "x.c", "y.c, x.f"])
        aggs = ", ".join(self.pick(["count(*)", "count(y.id)", "sum(y.a)", "max(x.c)", "min(y.r)", "count(DISTINCT y.t1id)",
                                    "avg(x.r)", "sum(x.id + y.id)"]) for _ in range(self.rng.randint(1, 3)))
        having = " HAVING " + self.pick(["count(*) > 1", "count(y.id) = 0", "sum(y.a) > 0"]) if self.chance(0.3) else ""
        return Query("SELECT %s, %s FROM {t1} x %s {t2} y ON %s GROUP BY %s%s" % (g, aggs, jt, self.join_on("x", "y"), g, having))

    def q_window_grouped(self):
        fn, cast = self.pick([("sum(count(*))", "::bigint"), ("rank()", ""), ("row_number()", ""), ("max(sum(id))", ""),
                              ("lag(count(*))", ""), ("avg(min(r))", "")])
        # sum() of a bigint is NUMERIC in PostgreSQL: cast back.
        return Query("SELECT a, count(*), (%s OVER (ORDER BY a%s%s))%s FROM {t1} GROUP BY a" % (fn, self.dir(), self.nulls(), cast))

    def q_in_subquery_nulls(self):
        # NOT IN and IN over subqueries whose rows may hold NULL, both sides.
        sub = self.pick(["SELECT a FROM {t2}", "SELECT a FROM {t2} WHERE a IS NOT NULL", "SELECT t1id FROM {t2} WHERE c IS NULL",
                         "SELECT a FROM {t2} WHERE false", "SELECT NULL::integer", "SELECT a FROM {t3} ORDER BY k LIMIT 2",
                         "SELECT max(a) FROM {t2}", "SELECT a FROM {t2} ORDER BY id LIMIT 3"])
        outer = self.pick(["a", "id", "b", "a + 1", "r"])
        neg = self.pick(["", "NOT "])
        if self.chance(0.5):
            return Query("SELECT id, %s %sIN (%s) FROM {t1}" % (outer, neg, sub))
        return Query("SELECT id FROM {t1} WHERE %s %sIN (%s)" % (outer, neg, sub))

    def q_empty(self):
        # Aggregates and windows over empty input.
        w = self.pick(["false", "id > 100000", "a IS NULL AND a IS NOT NULL", "c = 'no such'"])
        return Query(self.pick([
            "SELECT count(*), count(a), sum(a), avg(r), min(c), max(b), count(DISTINCT a) FROM {t1} WHERE %s",
            "SELECT count(*) FROM {t1} WHERE %s HAVING count(*) = 0",
            "SELECT a, count(*) FROM {t1} WHERE %s GROUP BY a",
            "SELECT id, row_number() OVER (ORDER BY id) FROM {t1} WHERE %s",
            "SELECT sum(a) FILTER (WHERE a > 0), count(*) FILTER (WHERE %s) FROM {t1}",
            "SELECT (SELECT max(a) FROM {t2} WHERE %s), count(*) FROM {t1}",
            "SELECT count(*) FROM {t1} x WHERE NOT EXISTS (SELECT 1 FROM {t2} WHERE %s)",
        ]) % w)

    def q_topk(self):
        # ORDER BY with a small LIMIT over joins, derived tables and subqueries.
        k = self.rng.random()
        lim = " LIMIT %d" % self.pick([1, 2, 3, 7])
        if k < 0.4:
            return Query("SELECT x.id, y.id, y.a FROM {t1} x JOIN {t2} y ON %s ORDER BY y.a%s%s, x.id%s, y.id%s%s" % (
                self.join_on("x", "y"), self.dir(), self.nulls(), self.dir(), self.dir(), lim), ordered=True)
        if k < 0.7:
            return Query("SELECT s.id, s.c FROM (SELECT id, c FROM {t1} WHERE %s ORDER BY c%s%s, id%s%s) s ORDER BY s.id" % (
                self.pred("", self.T1, 1), self.dir(), self.nulls(), self.dir(), lim), ordered=True)
        return Query("SELECT id, r FROM {t1} WHERE id IN (SELECT t1id FROM {t2} ORDER BY a%s%s, id%s) ORDER BY r%s%s, id%s" % (
            self.dir(), self.nulls(), lim, self.dir(), self.nulls(), self.limit()), ordered=True)

    def q_access(self):
        """Shapes aimed at the index paths of the `i_` copy: composite prefixes,
        partial and expression indexes, mixed-type bounds, index order with
        LIMIT, min/max and count over indexed columns."""
        k = self.rng.random()
        num = lambda: self.pick(["1", "2", "1.5", "-0.5", "3.0", "0", "6", "-3", "2.0", "4294967296", "-4294967296.5"])
        if k < 0.15:
            return Query("SELECT id, a, c FROM {t1} WHERE a %s %s AND c %s %s" % (
                self.pick(["=", "=", ">", "<=", "<>"]), num(), self.pick(["=", ">", "<", ">=", "<="]), self.text_lit()))
        if k < 0.25:
            return Query("SELECT id FROM {t1} WHERE a IN (%s) AND c %s" % (
                ", ".join(num() for _ in range(self.rng.randint(1, 3))), self.pick(["IS NULL", "IS NOT NULL", "= 'a'", "> 'a'", "{LIKE} 'a%'"])))
        if k < 0.35:
            return Query("SELECT id, a FROM {t1} WHERE %s" % self.pick([
                "f AND a = %s" % num(), "f AND a > %s" % num(), "f = true AND a IN (1, 2, 3)", "NOT f AND a = %s" % num(),
                "a = %s AND f IS NULL" % num(), "(f OR a = %s) AND a < 4" % num(), "f AND a BETWEEN %s AND %s" % (num(), num())]))
        if k < 0.45:
            return Query("SELECT id, lower(c) FROM {t1} WHERE %s" % self.pick([
                "lower(c) = %s" % self.text_lit(), "lower(c) > %s" % self.text_lit(), "lower(c) BETWEEN %s AND %s" % (self.text_lit(), self.text_lit()),
                "lower(c) IN (%s, %s)" % (self.text_lit(), self.text_lit()), "lower(c) IS NULL", "lower(c) {LIKE} 'a%'"]))
        if k < 0.55:
            return Query("SELECT id, a + b FROM {t1} WHERE %s" % self.pick([
                "a + b = %s" % num(), "a + b > %s" % num(), "a + b BETWEEN %s AND %s" % (num(), num()), "a + b IS NULL", "a + b IN (%s, %s)" % (num(), num())]))
        if k < 0.7:
            col = self.pick(["a", "c", "b", "r", "id", "lower(c)", "a + b", "d", "e"])
            w = " WHERE " + self.pred("", self.T1, 1) if self.chance(0.3) else ""
            return Query("SELECT id, %s FROM {t1}%s ORDER BY %s%s%s, id%s LIMIT %d" % (
                col, w, col, self.dir(), self.nulls(), self.dir(), self.pick([1, 2, 3, 5])), ordered=True)
        if k < 0.85:
            col = self.pick(["a", "b", "c", "r", "id", "lower(c)"])
            w = self.pick(["", " WHERE %s > %s" % (col, self.text_lit() if "c" in col else num()), " WHERE %s IS NOT NULL" % col,
                           " WHERE f", " WHERE a = %s" % num(), " WHERE %s < %s" % (col, self.text_lit() if "c" in col else num())])
            return Query("SELECT %s(%s), %s(%s), count(%s), count(*) FROM {t1}%s" % (
                self.pick(["min", "max"]), col, self.pick(["min", "max"]), col, col, w))
        if k < 0.92:
            return Query("SELECT count(*) FROM {t1} WHERE %s" % self.pick([
                "a = %s" % num(), "a > %s" % num(), "c = %s" % self.text_lit(), "b IS NULL", "a IS NOT NULL", "id > %s" % num(),
                "r >= %s" % num(), "a = %s AND c IS NULL" % num()]))
        return Query("SELECT DISTINCT %s FROM {t1} WHERE %s %s %s" % (
            self.pick(["a", "c", "a, c", "d", "d, e"]), self.pick(["a", "id", "d"]), self.pick([">", "<", "<>"]), num()))

    def q_fused(self):
        """The one-table aggregate shapes that have their own scans: plain
        aggregates of columns with at most one pushed-down comparison, and
        GROUP BY one INTEGER column."""
        cols = ["id", "a", "b", "d"]
        anycol = cols + ["c", "e", "f", "r"]
        n = self.rng.randint(1, 4)
        aggs = []
        for _ in range(n):
            fn = self.pick(["count", "sum", "min", "max", "avg", "count*"])
            if fn == "count*":
                aggs.append("count(*)")
            elif fn == "sum":
                aggs.append("sum(%s)::bigint" % self.pick(cols) if self.chance(0.8) else "sum(r)")
            elif fn == "avg":
                aggs.append("avg(%s)" % self.pick(cols + ["r"]))
            elif fn in ("min", "max"):
                aggs.append("%s(%s)" % (fn, self.pick([c for c in anycol if c != "f"])))
            else:
                aggs.append("count(%s)" % self.pick(anycol))
        if self.chance(0.2):
            aggs.append(self.pick(["sum(a + d)::bigint", "avg(length(c))", "count(d * 2)", "sum(-b)::bigint", "sum(CAST(d AS REAL))"]))
        col = self.pick(["id", "a", "b", "d", "c", "e", "r"])
        lit = self.text_lit() if col in ("c", "e") else self.pick(["0", "1", "3", "-1", "2.5", "4294967296"])
        where = self.pick(["", "", " WHERE %s %s %s" % (col, self.pick(["=", "<", ">", "<=", ">=", "<>"]), lit),
                           " WHERE %s BETWEEN %s AND %s" % (col, lit, lit), " WHERE %s IS NULL" % col, " WHERE " + self.pred("", self.T1, 1)])
        if self.chance(0.5):
            tail = self.pick(["", " LIMIT 1", " OFFSET 1", " LIMIT 0"])
            return Query("SELECT %s FROM {t1}%s%s" % (", ".join(aggs), where, tail))
        g = self.pick(["a", "d", "id", "b"])
        order = self.pick(["", " ORDER BY 1%s%s" % (self.dir(), self.nulls()), " ORDER BY %s%s%s" % (g, self.dir(), self.nulls())])
        return Query("SELECT %s, %s FROM {t1}%s GROUP BY %s%s" % (g, ", ".join(aggs), where, g, order), ordered=bool(order))

    def q_textkey(self):
        """The TEXT primary key of t3: ranges, LIKE prefixes, IN lists, order."""
        w = self.pick(["k %s %s" % (self.pick(["=", "<", ">", "<=", ">="]), self.text_lit()),
                       "k BETWEEN %s AND %s" % (self.text_lit(), self.text_lit()),
                       "k {LIKE} %s" % q(self.pick(LIKES[:10])), "k IN (%s, %s)" % (self.text_lit(), self.text_lit()),
                       "k > %s AND a IS NOT NULL" % self.text_lit(), "k IS NOT NULL"])
        if self.chance(0.5):
            return Query("SELECT k, a FROM {t3} WHERE %s ORDER BY k%s%s" % (w, self.dir(), self.limit()), ordered=True)
        return Query("SELECT min(k), max(k), count(*), sum(a) FROM {t3} WHERE %s" % w)

    def q_semijoin(self):
        """Correlated IN / NOT IN / EXISTS / NOT EXISTS and quantified
        comparisons, with NULLs on either side and empty inner sets, in WHERE
        and in the SELECT list."""
        outer = self.pick(["x.a", "x.b", "x.id", "x.r", "x.d", "x.a + 1", "NULL::integer"])
        inner = self.pick(["y.a", "y.t1id", "y.r", "y.a * 2"])
        corr = self.pick(["y.t1id = x.id", "y.a = x.d", "y.c = x.c", "y.t1id = x.id AND y.a IS NOT NULL", "y.a < x.a",
                          "y.t1id = x.id OR y.c = x.e", "false", "x.f"])
        form = self.pick([
            "%s %sIN (SELECT %s FROM {t2} y WHERE %s)" % (outer, self.pick(["", "NOT "]), inner, corr),
            "%sEXISTS (SELECT 1 FROM {t2} y WHERE %s AND %s IS NOT DISTINCT FROM %s)" % (self.pick(["", "NOT "]), corr, inner, outer),
            "%s %s %s (SELECT %s FROM {t2} y WHERE %s)" % (outer, self.pick(["=", "<>", "<", ">="]), self.pick(["ANY", "ALL"]), inner, corr),
        ])
        if self.chance(0.4):
            return Query("SELECT x.id, %s FROM {t1} x" % form)
        extra = " AND " + self.col_pred("x.", self.T1) if self.chance(0.4) else ""
        return Query("SELECT x.id FROM {t1} x WHERE %s%s" % (form, extra))

    def q_params(self):
        val = self.pick([1, 2, -1, 0, 3, 2.5, -0.5, "a", "ab", None])
        if isinstance(val, str):
            return Query("SELECT id FROM {t1} WHERE c %s $1" % self.pick(["=", ">", "<", "<>"]), params=[val])
        if val is None:
            return Query("SELECT id FROM {t1} WHERE a = $1 OR $1::integer IS NULL", params=[val])
        col = self.pick(["id", "a", "r", "b"])
        return Query("SELECT id, %s FROM {t1} WHERE %s %s $1" % (col, col, self.pick(["=", ">", "<", ">=", "<="])), params=[val])

    def q_nested(self):
        """Deeper nesting: correlation two levels down, subqueries in ON, HAVING and
        grouped SELECT lists, window results filtered from a derived table,
        set operations inside subqueries, derived aggregates joined back."""
        k = self.rng.random()
        p1 = self.col_pred("y.", self.T2)
        shapes = [
            "SELECT id FROM {t1} x WHERE EXISTS (SELECT 1 FROM {t2} y WHERE y.t1id = x.id AND EXISTS (SELECT 1 FROM {t3} z WHERE z.a = y.a AND z.k %s x.c))" % self.pick(["=", "<>", ">"]),
            "SELECT id FROM {t1} x WHERE x.a = (SELECT max(y.a) FROM {t2} y WHERE y.a < x.id AND NOT EXISTS (SELECT 1 FROM {t3} z WHERE z.a = y.a))",
            # A subquery in ON may not read the joined rows here; an uncorrelated one is fine.
            "SELECT x.id, y.id FROM {t1} x %s {t2} y ON y.a = (SELECT min(z.a) FROM {t3} z WHERE z.a >= %d) AND x.id = y.t1id" % (
                self.pick(["JOIN", "LEFT JOIN", "RIGHT JOIN"]), self.rng.randint(-2, 4)),
            "SELECT a, (SELECT count(*) FROM {t2} y WHERE y.a = x.a) FROM {t1} x GROUP BY a",
            "SELECT a, count(*) FROM {t1} x GROUP BY a HAVING EXISTS (SELECT 1 FROM {t2} y WHERE y.a = x.a AND %s)" % p1,
            "SELECT id, rn FROM (SELECT id, row_number() OVER (PARTITION BY a ORDER BY id%s) AS rn FROM {t1}) s WHERE rn <= %d" % (self.dir(), self.rng.randint(1, 3)),
            "SELECT id, s FROM (SELECT id, sum(a) OVER (ORDER BY id ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING) AS s FROM {t1}) d WHERE s > %d" % self.rng.randint(-2, 6),
            # A set operation is not a subquery body here, but it is a derived table.
            "SELECT id FROM {t1} WHERE a %sIN (SELECT u.a FROM (SELECT a FROM {t2} %s SELECT a FROM {t3}) u)" % (self.pick(["", "NOT "]), self.pick(["UNION", "INTERSECT", "EXCEPT", "UNION ALL"])),
            "SELECT x.id, g.n FROM {t1} x %s (SELECT t1id, count(*) AS n, max(c) AS m FROM {t2} GROUP BY t1id) g ON g.t1id = x.id" % self.pick(["JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"]),
            "SELECT x.id, y.id FROM {t1} x LEFT JOIN {t2} y ON %s" % self.pick(["x.a > 2", "y.a > 2", "false", "x.id = y.t1id AND x.f", "true AND y.t1id = x.id"]),
            "SELECT x.id, y.id FROM {t1} x RIGHT JOIN {t2} y ON %s" % self.pick(["x.a > 2", "y.a > 2", "false", "x.id = y.t1id AND y.a IS NULL"]),
            "SELECT x.id, y.id FROM {t1} x LEFT JOIN {t2} y ON x.id = y.t1id WHERE %s" % self.pick(["y.a IS NULL", "y.a > 0 OR y.id IS NULL", "coalesce(y.a, 0) = 0", "y.c IS NOT DISTINCT FROM x.c"]),
            "SELECT x.id, s.m, s.n FROM {t1} x, LATERAL (SELECT max(y.a) AS m, count(*) AS n FROM {t2} y WHERE y.t1id = x.id OR y.a = x.a) s",
            "SELECT x.id, s.k FROM {t1} x JOIN {t2} y ON y.t1id = x.id, LATERAL (SELECT z.k FROM {t3} z WHERE z.a = y.a AND z.k <> coalesce(x.c, '') ORDER BY z.k LIMIT 1) s",
            "WITH w AS (SELECT a, count(*) AS n FROM {t1} GROUP BY a) SELECT p.a, q.a FROM w p JOIN w q ON p.n = q.n AND p.a %s q.a" % self.pick(["<", "<>", "="]),
            "WITH RECURSIVE f(i, x, y) AS (SELECT 1, 0, 1 UNION ALL SELECT i + 1, y, x + y FROM f WHERE i < %d) SELECT i, x FROM f" % self.rng.randint(1, 40),
            "WITH RECURSIVE s(n, t) AS (SELECT 1, 'a' UNION ALL SELECT n + 1, t || substr('bcdefghijk', n, 1) FROM s WHERE n < %d) SELECT n, t FROM s" % self.rng.randint(1, 10),
            "SELECT id FROM {t1} x WHERE (SELECT count(*) FROM {t2} y WHERE y.a = x.a) %s (SELECT count(*) FROM {t3} z WHERE z.a = x.a)" % self.pick(["=", ">", "<"]),
            "SELECT id, CASE WHEN EXISTS (SELECT 1 FROM {t2} y WHERE y.t1id = x.id) THEN 'has' ELSE 'none' END FROM {t1} x",
            "SELECT id FROM {t1} x ORDER BY (SELECT count(*) FROM {t2} y WHERE y.t1id = x.id) DESC, id LIMIT %d" % self.rng.randint(1, 5),
            "SELECT y.a, sum(x.id)::bigint, count(*) FROM {t1} x JOIN {t2} y ON x.id = y.t1id WHERE x.a IN (SELECT a FROM {t3}) GROUP BY y.a",
            "SELECT id FROM {t1} x WHERE x.a > ALL (SELECT y.a FROM {t2} y WHERE y.t1id = x.id)",
            "SELECT id FROM {t1} x WHERE x.c = ANY (SELECT y.c FROM {t2} y WHERE y.a = x.a)",
            "SELECT count(*) FROM (SELECT DISTINCT a, c FROM {t1}) d",
            "SELECT * FROM (SELECT a FROM {t1} UNION SELECT a FROM {t2}) u WHERE a > %d" % self.rng.randint(-2, 4),
            "SELECT x.a, count(*) FROM {t1} x WHERE x.id NOT IN (SELECT t1id FROM {t2} WHERE t1id IS NOT NULL) GROUP BY x.a",
        ]
        sql = shapes[int(k * len(shapes))]
        ordered = "ORDER BY (SELECT" in sql
        return Query(sql, ordered=ordered)

    def q_errors(self):
        """Statements that fail on both sides (or only on some rows' values).

        Kept out: names that resolve only when a row is evaluated (an unknown
        column in the SELECT list, ORDER BY, HAVING or WHERE, or an ambiguous
        one, over empty input gives no rows here); an uncorrelated scalar
        subquery runs once before the rows are read, so its error comes also
        when no row would need it; errors whose class is this engine's own (a
        GROUP BY position out of range and bad frame bounds are invalid values,
        an aggregate in WHERE an unknown scalar function); LIMIT and OFFSET,
        which are constants here and take no subquery."""
        return Query(self.pick([
            "SELECT id, 10 / (a - a) FROM {t1} WHERE %s" % self.pred("", self.T1, 1),
            "SELECT id, a % (a - a) FROM {t1}",


            "SELECT sum(a) FROM {nosuch}",

            "SELECT id FROM {t1} UNION SELECT id, a FROM {t2}",
            "SELECT id FROM {t1} WHERE id IN (SELECT id, a FROM {t2})",
            "SELECT b * 4611686018427387904 FROM {t1} WHERE b IS NOT NULL AND b <> 0",
            "SELECT -b - 9223372036854775807 FROM {t1} WHERE b > 1",
            "SELECT row_number(a) OVER (ORDER BY id) FROM {t1}",
            "SELECT ntile(0) OVER (ORDER BY id) FROM {t1}",

        ]).replace("{nosuch}", "no_such_table"))

    def q_fromless(self):
        """Blocks without FROM: one row, through aggregates, HAVING, ORDER BY,
        windows, LIMIT/OFFSET and DISTINCT, with parameters, and as scalar,
        EXISTS, IN and LATERAL subqueries (correlated), CTE bodies and set
        operands. An aggregate of a FROM-less subquery reads only constants
        here: one over outer columns belongs to the outer query in PostgreSQL."""
        rng = self.rng
        cond = self.pick(["true", "false", "NULL", "1 > 2", "2 > 1", "NOT (1 = 1)", "$1::integer > 0",
                          "(SELECT count(*) FROM {t1}) > %d" % rng.randint(0, 10),
                          "EXISTS (SELECT 1 FROM {t2} WHERE a = %d)" % rng.randint(-3, 6)])
        aggs = self.pick(["count(*)", "count(*), sum(2)::bigint", "sum(%d)::bigint, min(%d), max('x')" % (rng.randint(-3, 5), rng.randint(-3, 5)),
                          "count(NULL::integer), avg(4)", "count(DISTINCT 3), max(NULL::integer)",
                          "count(*) FILTER (WHERE %s), count(*)" % self.pick(["false", "true", "1 < 2"])])
        having = self.pick(["", " HAVING count(*) > 0", " HAVING count(*) = 0", " HAVING sum(1) IS NULL", " HAVING false"])
        tail = self.pick(["", " ORDER BY 1", " ORDER BY 1 DESC LIMIT 1", " LIMIT 0", " OFFSET 1", " LIMIT 1 OFFSET 0", " LIMIT 2 OFFSET 1"])
        win = self.pick(["row_number() OVER ()", "count(*) OVER ()", "sum(4) OVER (ORDER BY 1)", "rank() OVER (ORDER BY 2)",
                         "ntile(2) OVER ()", "lag(5) OVER ()", "lead(5, 1, 9) OVER ()", "first_value(7) OVER ()",
                         "sum(count(*)) OVER ()::bigint", "max(count(*)) OVER (PARTITION BY 1)"])
        corr = self.pick(["x.a > 0", "x.a IS NULL", "x.c = 'a'", "x.id % 2 = 0"])
        shapes = [
            "SELECT %s WHERE %s%s%s" % (aggs, cond, having, tail),
            "SELECT DISTINCT %s WHERE %s%s" % (aggs, cond, having),
            "SELECT 3 AS k, %s WHERE %s%s" % (win, cond, tail),
            "SELECT %s, %s WHERE %s%s" % (win, aggs, cond, having),
            "SELECT DISTINCT %s" % win,
            "SELECT count(*) GROUP BY 1 + 0 HAVING count(*) %s 1" % self.pick(["=", ">", "<"]),
            "SELECT 2 GROUP BY 1 HAVING count(*) > %d" % rng.randint(-1, 1),
            "SELECT sum($1::integer)::bigint, count($1::integer), max($1::integer) WHERE $1::integer IS NOT NULL OR %s" % self.pick(["true", "false"]),
            "SELECT x.id, (SELECT count(*) WHERE %s) FROM {t1} x" % corr,
            "SELECT x.id, (SELECT count(*) + x.a WHERE %s) FROM {t1} x" % corr,
            "SELECT x.id, (SELECT max(3) WHERE %s HAVING count(*) > 0) FROM {t1} x" % corr,
            "SELECT x.id, (SELECT row_number() OVER () WHERE %s) FROM {t1} x" % corr,
            "SELECT x.id FROM {t1} x WHERE EXISTS (SELECT count(*) WHERE %s HAVING count(*) > 0)" % corr,
            "SELECT x.id FROM {t1} x WHERE x.a %sIN (SELECT count(*) WHERE %s)" % (self.pick(["", "NOT "]), corr),
            "SELECT x.id, s.n FROM {t1} x, LATERAL (SELECT count(*) AS n, sum(2)::bigint AS m WHERE %s) s" % corr,
            "WITH c AS (SELECT count(*) AS n, sum(5)::bigint AS s WHERE %s) SELECT n, s FROM c" % cond,
            "WITH c AS (SELECT %s AS w) SELECT w, count(*) FROM c GROUP BY w" % win,
            "SELECT count(*) WHERE %s UNION %s SELECT sum(2)::bigint WHERE %s" % (cond, self.pick(["", "ALL "]), self.pick(["true", "false"])),
            "SELECT count(*) AS n FROM {t1} UNION ALL SELECT count(*) WHERE %s" % cond,
            "SELECT sum(n)::bigint FROM (SELECT count(*) AS n WHERE %s UNION ALL SELECT 4) s" % cond,
            "SELECT (SELECT count(*) FROM {t2}), count(*), max((SELECT min(a) FROM {t3}))",
        ]
        sql = self.pick(shapes)
        params = [self.pick([1, 0, -2, None])] if "$1" in sql else None
        return Query(sql, ordered="ORDER BY" in sql and " UNION" not in sql, params=params)

    def q_misplaced(self):
        """Window and aggregate calls where no row computes them, and calls
        with an argument count their function refuses: both engines refuse
        them, also over an empty table (the error classes are our own)."""
        t = self.pick(["{t1}", "{t2}", "{t3}"])
        col = "a"
        sql = self.pick([
            "SELECT * FROM %s WHERE sum(%s) > 0" % (t, col),
            "SELECT * FROM %s WHERE row_number() OVER () > 0" % t,
            "SELECT count(*) FROM %s GROUP BY sum(%s)" % (t, col),
            "SELECT count(*) FROM %s GROUP BY rank() OVER (ORDER BY %s)" % (t, col),
            "SELECT %s FROM %s GROUP BY %s HAVING row_number() OVER () > 1" % (col, t, col),
            "SELECT sum(sum(%s)) FROM %s" % (col, t),
            "SELECT max(count(*)) FROM %s" % t,
            "SELECT count(*) FROM %s HAVING sum(count(*)) > 0" % t,
            "SELECT %s FROM %s GROUP BY %s ORDER BY sum(max(%s))" % (col, t, col, col),
            "SELECT sum(CASE WHEN %s > 100 THEN sum(%s) END) FROM %s" % (col, col, t),
            "SELECT sum(row_number() OVER ()) FROM %s" % t,
            "SELECT lag(row_number() OVER ()) OVER () FROM %s" % t,
            "SELECT row_number() OVER (ORDER BY sum(%s) OVER ()) FROM %s" % (col, t),
            "SELECT sum(%s) OVER (PARTITION BY rank() OVER (ORDER BY %s)) FROM %s" % (col, col, t),
            "SELECT count(*) FILTER (WHERE sum(%s) > 0) FROM %s" % (col, t),
            "SELECT x.a FROM %s x JOIN {t2} y ON sum(y.a) > 0" % t,
            "SELECT lower(%s, %s) FROM %s" % (col, col, t),
            "SELECT abs(%s, 1) FROM %s" % (col, t),
            "SELECT * FROM %s WHERE substr(%s::text) = 'x'" % (t, col),
            "SELECT * FROM %s ORDER BY round(%s, 1, 2)" % (t, col),
            "SELECT length(%s::text, 1) FROM %s" % (col, t),
            "SELECT sum(%s, 1) FROM %s" % (col, t),
            "SELECT count(%s, %s) FROM %s" % (col, col, t),
            "SELECT ntile(1, 2) OVER () FROM %s" % t,
            "SELECT row_number(1) OVER () FROM %s" % t,
            "SELECT upper() FROM %s" % t,
            "SELECT * FROM %s WHERE length() > 0" % t,
            "SELECT * FROM %s ORDER BY abs()" % t,
            "UPDATE %s SET a = sum(a)" % t,
            "DELETE FROM %s WHERE row_number() OVER () > 0" % t,
            "SELECT count(count(*))",
            "SELECT 1 WHERE sum(1) > 0",
            "SELECT 1 GROUP BY sum(1)",
            "SELECT sum(row_number() OVER ())",
            "SELECT lower('a', 'b')",
        ])
        return Query(sql, any_error=True)

    def change(self):
        """One INSERT, UPDATE or DELETE, the same on both copies."""
        self.next_id = getattr(self, "next_id", 50000) + 10
        i = self.next_id
        return Query(self.pick([
            "UPDATE {t1} SET a = a + 1 WHERE id %% 3 = %d" % self.rng.randint(0, 2),
            "UPDATE {t1} SET c = %s WHERE %s" % (self.text_lit(), self.col_pred("", self.T1)),
            "UPDATE {t1} SET d = NULL, e = 'upd' WHERE %s" % self.col_pred("", self.T1),
            "UPDATE {t1} SET r = r * -1, f = NOT f WHERE a > %d" % self.rng.randint(-2, 4),
            "UPDATE {t1} SET b = NULL WHERE b > %d" % self.rng.randint(-5, 50),
            "UPDATE {t1} SET id = id + 100000 WHERE a = %d" % self.rng.randint(-3, 6),
            "DELETE FROM {t1} WHERE %s" % self.col_pred("", self.T1),
            "DELETE FROM {t2} WHERE a = %d" % self.rng.randint(-3, 6),
            "UPDATE {t2} SET t1id = NULL WHERE id % 2 = 0",
            "INSERT INTO {t1} VALUES (%d, 2, NULL, 'ab', 0.5, true, 1, 'new'), (%d, NULL, 77777, NULL, NULL, NULL, NULL, NULL), "
            "(%d, -3, NULL, 'A', -2.5, false, 4, '')" % (i, i + 1, i + 2),
            "INSERT INTO {t2} VALUES (%d, %d, 1, 'b', 1.5), (%d, NULL, NULL, NULL, NULL)" % (i, self.rng.randint(-5, 45), i + 1),
            "DELETE FROM {t3} WHERE a IS NULL OR a > %d" % self.rng.randint(-3, 6),
        ]))

    def q_more(self):
        """Sorts whose ties are invisible (only the sort keys are selected, so
        any tie order gives the same rows), ORDER BY items not in the SELECT
        list, window calls inside expressions, windows with DISTINCT and LIMIT.
        (A window call in ORDER BY is refused here; INTEGER is 64-bit, so
        PostgreSQL's int4 overflow has no counterpart.)"""
        col = self.pick(["a", "c", "b", "r", "d", "e", "a, c", "d, e", "lower(c)", "a % 3"])
        n = col.count(",") + 1
        keys = ", ".join("%d%s%s" % (i + 1, self.dir(), self.nulls()) for i in range(n))
        w = " WHERE " + self.pred("", self.T1, 1) if self.chance(0.3) else ""
        return self.pick([
            lambda: Query("SELECT %s FROM {t1}%s ORDER BY %s%s" % (col, w, keys, self.limit()), ordered=True),
            lambda: Query("SELECT DISTINCT %s FROM {t1}%s ORDER BY %s%s" % (col, w, keys, self.limit()), ordered=True),
            lambda: Query("SELECT a FROM {t1} GROUP BY a ORDER BY count(*)%s, a%s%s" % (self.dir(), self.nulls(), self.limit()), ordered=True),
            lambda: Query("SELECT a, count(*) FROM {t1} GROUP BY a ORDER BY a %% 2%s%s, a%s%s" % (self.dir(), self.nulls(), self.nulls(), self.limit()), ordered=True),
            lambda: Query("SELECT a, rank() OVER (ORDER BY count(*) DESC, a%s) FROM {t1} GROUP BY a" % self.nulls()),
            lambda: Query("SELECT id, sum(a) OVER (PARTITION BY f) - a, coalesce(lag(a) OVER (ORDER BY id), 0) FROM {t1}"),
            lambda: Query("SELECT id, CASE WHEN row_number() OVER (PARTITION BY a ORDER BY id) = 1 THEN 'first' ELSE 'other' END FROM {t1}"),
            lambda: Query("SELECT DISTINCT a, count(*) OVER (PARTITION BY a) FROM {t1}"),
            lambda: Query("SELECT id, row_number() OVER (ORDER BY id) FROM {t1} ORDER BY id DESC%s" % self.limit(), ordered=True),
            lambda: Query("SELECT id, max(a) OVER (ORDER BY id ROWS BETWEEN 2 PRECEDING AND CURRENT ROW) FROM {t1} WHERE id IN (SELECT t1id FROM {t2})"),
            lambda: Query("SELECT id, b * b FROM {t1} WHERE b IS NOT NULL"),
            lambda: Query("SELECT a, count(*) FILTER (WHERE %s), count(DISTINCT c) FILTER (WHERE f), avg(DISTINCT r), sum(DISTINCT b)::bigint FROM {t1} GROUP BY a" % self.col_pred("", self.T1)),
            lambda: Query("SELECT max(c) FROM {t1} WHERE c > %s" % self.text_lit()),
            lambda: Query("SELECT e, min(c), max(c), min(e) FROM {t1} GROUP BY e HAVING min(c) IS NOT NULL"),
        ])()

    def q_pushdown(self):
        """Outer conditions over derived tables and views whose bodies a
        filter must not pass through: LIMIT/OFFSET, DISTINCT, grouping,
        window calls, set operations, outer joins."""
        lim = " LIMIT %d" % self.rng.randint(0, 6) + (" OFFSET %d" % self.rng.randint(0, 3) if self.chance(0.3) else "")
        outer = self.pick(["s.a > 1", "s.a IS NULL", "s.c {LIKE} 'a%'", "s.a = 2 OR s.c IS NULL", "s.a %% 2 = 0", "NOT (s.a < 3)"])
        body = self.pick([
            "SELECT id, a, c FROM {t1} ORDER BY id%s" % lim,
            "SELECT id, a, c FROM {t1} ORDER BY c%s, id%s" % (self.nulls(), lim),
            "SELECT DISTINCT a, c, 0 AS id FROM {t1}",
            "SELECT max(id) AS id, a, min(c) AS c FROM {t1} GROUP BY a",
            "SELECT id, a, c FROM {t1} WHERE %s" % self.pred("", self.T1, 1),
            "SELECT id, a, c, row_number() OVER (PARTITION BY a ORDER BY id) AS rn FROM {t1}",
            "SELECT id, a, c FROM {t1} UNION SELECT id, a, c FROM {t2}",
            "SELECT id, a, c FROM {t1} EXCEPT SELECT t1id, a, c FROM {t2}",
            "SELECT x.id, y.a, y.c FROM {t1} x LEFT JOIN {t2} y ON y.t1id = x.id",
            "SELECT x.id, x.a, y.c FROM {t1} x RIGHT JOIN {t2} y ON y.t1id = x.id",
            "SELECT id, a, c FROM {v1}",
            "SELECT 1 AS id, a, NULL AS c FROM {v2} WHERE n > 1",
        ])
        k = self.rng.random()
        if k < 0.6:
            return Query("SELECT * FROM (%s) s WHERE %s" % (body, outer.replace("%%", "%")))
        if k < 0.8:
            return Query("WITH s AS (%s) SELECT s.id, s.a FROM s WHERE %s" % (body, outer.replace("%%", "%")))
        return Query("SELECT x.id, s.id FROM {t1} x LEFT JOIN (%s) s ON s.a = x.a WHERE %s" % (body, self.pick(["s.id IS NULL", "x.a > 0", "s.c IS NOT NULL", "true"])))

    def q_sources(self):
        """Views, CTEs and derived tables over joins, read as sources of
        further joins, groupings, subqueries and LATERAL."""
        src = self.pick([
            "{v3}",
            "(SELECT x.id, y.id AS yid, y.a, x.c FROM {t1} x JOIN {t2} y ON y.t1id = x.id)",
            "(SELECT x.id, y.id AS yid, y.a, x.c FROM {t1} x LEFT JOIN {t2} y ON y.t1id = x.id)",
            "(SELECT y.t1id AS id, y.id AS yid, y.a, y.c FROM {t2} y WHERE %s)" % self.pred("y.", self.T2, 1),
            "(SELECT x.id, x.id AS yid, x.a, x.c FROM {t1} x ORDER BY x.id LIMIT %d)" % self.rng.randint(0, 8),
        ])
        k = self.rng.random()
        if k < 0.25:
            return Query("SELECT s.id, s.yid, z.id FROM %s s %s {t1} z ON z.a = s.a" % (src, self.pick(["JOIN", "LEFT JOIN", "RIGHT JOIN"])))
        if k < 0.4:
            return Query("SELECT s.a, count(*), max(s.c), count(DISTINCT s.id) FROM %s s GROUP BY s.a" % src)
        if k < 0.55:
            return Query("SELECT z.id FROM {t1} z WHERE z.a IN (SELECT s.a FROM %s s WHERE s.id <> z.id)" % src)
        if k < 0.7:
            return Query("SELECT z.id, (SELECT count(*) FROM %s s WHERE s.a = z.a) FROM {t1} z" % src)
        if k < 0.85:
            return Query("WITH w AS (SELECT * FROM %s s) SELECT w.id, w.yid, z.k FROM w LEFT JOIN {t3} z ON z.a = w.a" % src)
        return Query("SELECT s.id, s.yid FROM %s s, {t3} z WHERE z.a = s.a AND z.k %s s.c" % (src, self.pick(["=", "<>", "<"])))

    def q_view(self):
        k = self.rng.random()
        if k < 0.5:
            return Query("SELECT * FROM {v1} WHERE %s" % self.pred("", {"id": "int", "a": "int", "c": "text"}, 2))
        if k < 0.8:
            cond = self.pick(["n > 1", "a IS NULL", "s > 0", "a > 1 OR n = 1", "s IS NULL"])
            # (a sum of both infinities is NaN, which compares with nothing
            # here and above every number in PostgreSQL)
            return Query("SELECT a, n, s FROM {v2} WHERE %s" % cond,
                         pg_sql="SELECT a, n, s FROM {v2} WHERE %s" % cond.replace("s > 0", "s > 0 AND s <> 'NaN'"))
        return Query("SELECT x.id, v.n FROM {t1} x JOIN {v2} v ON v.a = x.a WHERE v.n %s 1" % self.pick(["=", ">", ">="]))

    def q_cte_more(self):
        """CTE chains, a CTE read twice, recursion through cycles (stopped by
        UNION's duplicate removal or by a depth column) and set operations
        inside derived tables."""
        k = self.rng.random()
        if k < 0.2:
            # t1 as a graph id -> a: cycles and self-loops; UNION stops them
            start = self.pred("", self.T1, 1)
            return Query("WITH RECURSIVE r(v) AS (SELECT id FROM {t1} WHERE %s UNION SELECT x.a FROM r JOIN {t1} x ON x.id = r.v "
                         "WHERE x.a IS NOT NULL) SELECT v FROM r" % start)
        if k < 0.35:
            # the same walk with a depth: UNION ALL keeps every path up to it
            return Query("WITH RECURSIVE r(v, d, path) AS (SELECT id, 0, CAST(id AS TEXT) FROM {t1} WHERE %s UNION ALL "
                         "SELECT x.a, r.d + 1, r.path || '>' || CAST(x.a AS TEXT) FROM r JOIN {t1} x ON x.id = r.v "
                         "WHERE x.a IS NOT NULL AND r.d < %d) SELECT v, d, path FROM r%s" % (
                             self.pred("", self.T1, 1), self.rng.randint(0, 4),
                             self.pick(["", " WHERE d > 0", " ORDER BY path, d LIMIT 5"])),
                         ordered=False)
        if k < 0.45:
            # a closed walk over a small ring of numbers: UNION ends it
            m = self.rng.randint(2, 9)
            return Query("WITH RECURSIVE r(n) AS (SELECT %d UNION SELECT (n * %d + %d) %% %d FROM r) SELECT n, count(*) OVER () FROM r" % (
                self.rng.randint(0, m - 1), self.rng.randint(1, 4), self.rng.randint(0, 3), m))
        if k < 0.6:
            # a chain of CTEs, each reading the ones before it
            return Query("WITH w1 AS (SELECT id, a, c FROM {t1} WHERE %s), w2 AS (SELECT a, count(*) AS n FROM w1 GROUP BY a), "
                         "w3 AS (SELECT w1.id, w2.n FROM w1 JOIN w2 ON w2.a = w1.a) "
                         "SELECT w3.id, w3.n, y.id FROM w3 %s {t2} y ON y.t1id = w3.id%s" % (
                             self.pred("", self.T1, 1), self.pick(["JOIN", "LEFT JOIN", "FULL JOIN"]),
                             self.pick(["", " WHERE w3.n > 1", " WHERE y.a IS NULL"])))
        if k < 0.7:
            # one CTE read twice
            return Query("WITH w AS (SELECT id, a FROM {t1} WHERE %s) SELECT x.id, y.id FROM w x JOIN w y ON x.a = y.a AND x.id %s y.id" % (
                self.pred("", self.T1, 1), self.pick(["<", "<>", "="])))
        if k < 0.85:
            # a set operation as a derived table, ordered and cut outside
            op = self.pick(["UNION", "UNION ALL", "INTERSECT", "EXCEPT", "EXCEPT ALL"])
            return Query("SELECT v, count(*) FROM (SELECT a AS v FROM {t1} WHERE %s %s SELECT a FROM {t2} WHERE %s) s "
                         "GROUP BY v ORDER BY v%s%s%s" % (
                             self.pred("", self.T1, 1), op, self.pred("", self.T2, 1), self.dir(), self.nulls(), self.limit()),
                         ordered=True)
        op = self.pick(["UNION", "INTERSECT", "EXCEPT"])
        return Query("SELECT x.id, (SELECT count(*) FROM (SELECT a FROM {t2} WHERE t1id = x.id %s SELECT a FROM {t3}) s) FROM {t1} x" % op)

    def q_join_full(self):
        """FULL and RIGHT joins whose ON holds an equality and other terms
        (PostgreSQL needs one hash- or merge-joinable equality)."""
        extra = self.pick(["x.id < y.t1id", "y.r > 0", "x.c <> y.c", "x.a IS NOT NULL", "y.id % 2 = 0",
                           "x.r < y.r", "coalesce(x.c, '') = coalesce(y.c, '')", "x.f"])
        eq = self.pick(["x.a = y.a", "x.id = y.t1id", "x.c = y.c"])
        jt = self.pick(["FULL JOIN", "RIGHT JOIN", "LEFT JOIN", "FULL JOIN"])
        where = self.pick(["", " WHERE x.id IS NULL", " WHERE y.id IS NULL", " WHERE coalesce(x.a, y.a) > 0"])
        return Query("SELECT x.id, y.id, coalesce(x.a, y.a) FROM {t1} x %s {t2} y ON %s AND %s%s" % (jt, eq, extra, where))

    FAMILIES = [
        ("q_filter", 5), ("q_keyrange", 3), ("q_order", 2), ("q_distinct", 2), ("q_aggregate", 5), ("q_aggregate_order", 1),
        ("q_window", 4), ("q_window_first_last", 1), ("q_join", 4), ("q_join_more", 3), ("q_subquery", 4), ("q_setop", 3),
        ("q_cte", 2), ("q_view", 1), ("q_exprs", 3), ("q_mixed_types", 3), ("q_grouped_join", 2), ("q_window_grouped", 1),
        ("q_in_subquery_nulls", 2), ("q_empty", 1), ("q_topk", 2), ("q_access", 6), ("q_params", 2),
        ("q_nested", 6), ("q_errors", 2), ("q_fused", 6), ("q_more", 6), ("q_pushdown", 6), ("q_sources", 6), ("q_textkey", 2), ("q_semijoin", 6),
        ("q_cte_more", 4), ("q_join_full", 3), ("q_fromless", 4), ("q_misplaced", 2),
    ]

    # One-table families: the only ones run over the 25,000-row tables, where
    # joins would multiply the rows past what either engine answers quickly.
    ONE_TABLE = {"q_filter", "q_keyrange", "q_order", "q_distinct", "q_aggregate", "q_aggregate_order", "q_window",
                 "q_window_first_last", "q_exprs", "q_empty", "q_access", "q_params", "q_fused", "q_more"}

    def query(self):
        names = [n for n, w in self.FAMILIES for _ in range(w) if not self.huge or n in self.ONE_TABLE]
        return getattr(self, self.pick(names))()


def workload(rng) -> Workload:
    """40 queries, then rounds of one change to the rows followed by a re-run
    of earlier queries (the same texts, so cached plans and results meet
    changed rows) and a few new ones."""
    g = Gen(rng)
    w = Workload(setup=g.setup())

    def emit(base):
        for p in ("i", "n"):
            names = {k: "%s_%s" % (p, k) for k in ("t1", "t2", "t3", "v1", "v2", "v3")}
            ours = base.sql.replace("{LIKE}", "LIKE").format(**names)
            pg = (base.pg_sql or base.sql).replace("{LIKE}", "ILIKE").format(**names)
            w.queries.append(Query(ours, ordered=base.ordered, pg_sql=pg if pg != ours else None, rel=base.rel, params=base.params,
                                   any_error=base.any_error))

    seen = []
    for _ in range(40):
        seen.append(g.query())
        emit(seen[-1])
    for _ in range(rng.randint(0, 3)):
        emit(g.change())
        for base in rng.sample(seen, min(len(seen), 12)):
            emit(base)
        for _ in range(4):
            seen.append(g.query())
            emit(seen[-1])
    return w
