"""Set operations: UNION, INTERSECT and EXCEPT, with and without ALL, wherever a query can hold one.

Tables `ia`/`ib` and their unindexed copies `na`/`nb` (id INTEGER PRIMARY KEY,
k INTEGER, r DOUBLE PRECISION, t TEXT, f BOOLEAN) hold the same rows over
small value domains with NULLs, duplicates, -0.0 and 0.0, so that
intersections and differences are seldom empty; `ia` and `ib` carry
secondary, composite, partial, expression and DESC indexes, and every query
runs over both pairs. `e` is always empty; `s` is a scratch table that
INSERT ... SELECT fills. The queries:

  - chains of two to four operands under every operator (INTERSECT binding
    tighter than UNION and EXCEPT), one to three output columns of one type
    each (INTEGER, REAL, TEXT, BOOLEAN); operands with WHERE, DISTINCT,
    expressions, GROUP BY/HAVING, aggregates without GROUP BY, joins, window
    calls, rows without FROM (with and without WHERE), the empty table and
    parameters;
  - ORDER BY over every output column (positions or the first operand's
    names, mixed directions and NULL placements), LIMIT/OFFSET (0, 1, past
    the end, ALL, OFFSET ... ROWS, parameters, constant expressions); LIMIT
    without a total order only under a count;
  - as derived tables with and without their own ORDER BY/LIMIT, read by
    WHERE, GROUP BY, DISTINCT, aggregates (FILTER too), window calls, inner
    and outer joins, IN and NOT IN, EXISTS, scalar and correlated
    subqueries, LATERAL items whose operands read the outer row, the outer
    value as an operand of its own; as CTE bodies (with
    column lists, read twice, operands of a further set operation); as views
    (holding ORDER BY/LIMIT) and in set operations over views;
  - INSERT ... SELECT of a set operation with ORDER BY/LIMIT, ON CONFLICT
    DO NOTHING and RETURNING; INSERT, UPDATE and DELETE of the tables whose
    rows a set operation picks through IN, each on both copies, the tables
    read again after them;
  - errors: operands of different widths, ORDER BY names no output column
    has, positions out of range, an operand failing on its rows;
  - in write transactions (each statement under a savepoint), after COMMIT
    and ROLLBACK, and after our file was closed and opened again.

Kept out on purpose (documented behaviour of this engine):
  - with no NULLS FIRST/LAST written, NULL sorts as the smallest value here:
    every ORDER BY item writes its NULL placement;
  - values keep their own types here (an INTEGER and a REAL in one output
    column stay an INTEGER and a REAL, TEXT against INTEGER is no error):
    every column position holds one type in every operand, REAL constants
    are written with a fraction;
  - NaN is unequal to itself here, also when duplicates are removed: no NaN;
  - set operations directly inside IN, EXISTS, scalar subqueries and
    LATERAL, and parenthesized operands with an ORDER BY/LIMIT of their own,
    are refused here: they are reached through derived tables;
  - ORDER BY over a set operation may name an expression or a qualified
    column here (PostgreSQL takes output columns only): only output columns
    are named; a position out of range is a DataError here (42P10 there);
  - LIMIT/OFFSET of NULL, of negative counts and of non-INTEGER values are
    refused or read apart here: counts are non-negative INTEGERs;
  - LIKE folds ASCII letters here: PostgreSQL gets ILIKE (the patterns hold
    ASCII letters only, and no backslash).
"""
from __future__ import annotations

from peer import Query, Workload, RandomChoices, in_transaction, lit

COLS = ("k", "r", "t", "f")
TYPE = {"k": "int", "r": "real", "t": "text", "f": "bool"}
TEXTS = ["", "a", "A", "ab", "b", "é", "x y", "zz"]
REALS = [-2.5, -1.0, -0.0, 0.0, 0.5, 1.5, 3.0, 100.125]
# Constants of each type as both engines read them (REALs with a fraction:
# a bare 2 stays an INTEGER here; a NULL of a type other than TEXT carries
# it, since PostgreSQL takes two bare NULLs set against each other for TEXT).
CONSTS = {"int": ["0", "1", "2", "3", "-1", "7", "CAST(NULL AS INTEGER)"],
          "real": ["0.5", "-2.5", "1.5", "3.0", "0.0", "CAST(NULL AS DOUBLE PRECISION)"],
          "text": ["''", "'a'", "'b'", "'ab'", "'zz'", "'new'", "NULL"],
          "bool": ["true", "false", "CAST(NULL AS BOOLEAN)"]}
# Expressions that keep a column's type.
EXPRS = {"k": ["k + 1", "-k", "abs(k)", "coalesce(k, 0)", "k * 2", "k % 3"],
         "r": ["r * 2", "-r", "r + 0.5", "coalesce(r, 0.0)"],
         "t": ["t || 'x'", "coalesce(t, '-')", "substr(t, 1, 1)"],
         "f": ["NOT f", "k > 1", "t IS NULL", "coalesce(f, false)"]}
OPS = ["UNION", "UNION ALL", "INTERSECT", "INTERSECT ALL", "EXCEPT", "EXCEPT ALL"]
SHAPES = [("k",), ("k",), ("t",), ("r",), ("f",), ("k", "t"), ("t", "k"), ("k", "r"), ("k", "t", "f"), ("r", "t")]
COPIES = ({"A": "ia", "B": "ib"}, {"A": "na", "B": "nb"})


def stmt(sql: str, **kw) -> Query:
    """`sql` for both engines; PostgreSQL reads LIKE as ILIKE (this engine's
    LIKE folds ASCII letters)."""
    return Query(sql, pg_sql=sql.replace(" LIKE ", " ILIKE ") if " LIKE " in sql else None, **kw)


class Gen(RandomChoices):
    def __init__(self, rng):
        self.rng = rng
        self.params: list = []

    # ---------------------------------------------------------------- data
    def value(self, c):
        if self.chance(0.18):
            return None
        if c == "k":
            return self.rng.randint(-2, 5)
        if c == "r":
            return self.pick(REALS)
        if c == "t":
            return self.pick(TEXTS)
        return self.chance(0.5)

    def rows(self, n, lo=1, hi=40):
        return [(i, self.value("k"), self.value("r"), self.value("t"), self.value("f"))
                for i in sorted(self.rng.sample(range(lo, hi), n))]

    def setup(self):
        out = []
        for name in ("ia", "ib", "na", "nb", "e"):
            out.append("CREATE TABLE %s (id INTEGER PRIMARY KEY, k INTEGER, r DOUBLE PRECISION, t TEXT, f BOOLEAN)" % name)
        out.append("CREATE TABLE s (id INTEGER PRIMARY KEY, k INTEGER, t TEXT)")
        for name in ("ia", "ib"):
            pool = ["CREATE INDEX {n}_k ON {n} (k)", "CREATE INDEX {n}_kt ON {n} (k, t)", "CREATE INDEX {n}_t ON {n} (t)",
                    "CREATE INDEX {n}_p ON {n} (k) WHERE f", "CREATE INDEX {n}_e ON {n} ((k + 1))",
                    "CREATE INDEX {n}_rd ON {n} (r DESC, t)", "CREATE INDEX {n}_tf ON {n} (t, f)"]
            for sql in self.rng.sample(pool, self.rng.randint(1, len(pool))):
                out.append(sql.format(n=name))
        for a, b in (("ia", "na"), ("ib", "nb")):
            rows = self.rows(self.pick([0, 1, 3, 6, 10, 14, 20]))
            if rows:
                values = ", ".join("(" + ", ".join(lit(x) for x in row) + ")" for row in rows)
                out += ["INSERT INTO %s VALUES %s" % (a, values), "INSERT INTO %s VALUES %s" % (b, values)]
        # views over each pair (`iv_*`, `nv_*`): a plain set operation and one
        # holding ORDER BY with LIMIT
        self.params = None
        views = ["CREATE VIEW {v}v_u AS SELECT k AS c1, t AS c2 FROM {A} WHERE %s %s SELECT k, t FROM {B}" % (
                     self.pred(), self.pick(OPS)),
                 "CREATE VIEW {v}v_l AS SELECT k AS c1 FROM {A} %s SELECT k FROM {B} WHERE %s ORDER BY 1%s LIMIT %d" % (
                     self.pick(OPS), self.pred(), self.dir(), self.rng.randint(0, 6))]
        for c in COPIES:
            out += [stmt(v.format(v=c["A"][0], **c)) for v in views]
        return out

    # ---------------------------------------------------------- small parts
    def nulls(self):
        return self.pick([" NULLS FIRST", " NULLS LAST"])

    def dir(self):
        return self.pick(["", " ASC", " DESC"]) + self.nulls()

    def param(self, v):
        self.params.append(v)
        return "$%d" % len(self.params)

    def count(self):
        """A LIMIT or OFFSET count: a literal, a constant expression or a parameter."""
        v = self.pick([0, 1, 1, 2, 3, 5, 8, 100])
        k = self.rng.random()
        if k < 0.2:
            return self.param(v)
        if k < 0.3:
            return "(%d + 1)" % (v - 1)
        return str(v)

    def limit(self):
        k = self.rng.random()
        out = ""
        if k < 0.7:
            out = " LIMIT " + self.count()
        elif k < 0.78:
            out = " LIMIT ALL"
        if self.chance(0.35):
            out += " OFFSET " + self.count() + self.pick(["", "", " ROWS"])
        return out

    def pred(self, p=""):
        """A WHERE condition over one table's columns (`p`: an alias and a dot)."""
        n = self.rng.randint(-2, 5)
        shapes = [
            "{p}k > %d" % n, "{p}k <= %d" % n, "{p}k IS NULL", "{p}k IS NOT NULL", "{p}k IN (%d, %d)" % (n, n + 2),
            "{p}k BETWEEN %d AND %d" % (n, n + 2), "{p}r < %s" % self.pick(["0.5", "1.5", "-1.0"]), "{p}r >= 0.0",
            "{p}t LIKE %s" % self.pick(["'a%'", "'%b'", "'_'", "''"]), "{p}t > 'a'", "{p}t IS NULL", "{p}f", "NOT {p}f",
            "{p}f IS NULL", "{p}id %% 3 = %d" % self.rng.randint(0, 2), "({p}k > %d OR {p}t = 'a')" % n,
            "{p}k = {p}id % 4", "{p}id > %d" % self.rng.randint(0, 30),
        ]
        if self.params is not None and self.chance(0.1):
            return "%sk > %s" % (p, self.param(n))
        return self.pick(shapes).format(p=p)

    def const(self, c):
        return self.pick(CONSTS[TYPE[c]])

    # ------------------------------------------------------------- operands
    def operand(self, shape, names, safe=True):
        """One SELECT of a chain with the columns of `shape` (names given as
        `AS c1...` when `names`); `safe=False` allows an operand that fails
        on its rows."""
        def named(items):
            return ", ".join("%s AS c%d" % (e, i + 1) if names else e for i, e in enumerate(items))

        k = self.rng.random()
        # (drawn only where an operand uses it: a parameter it adds must be used)
        uses_where = not (0.52 <= k < 0.6 or 0.8 <= k < 0.88 or (k >= 0.94 and not safe and "k" in shape))
        where = " WHERE " + self.pred() if uses_where and self.chance(0.6) else ""
        if k < 0.4:
            return "SELECT %s%s FROM {%s}%s" % (self.pick(["", "", "DISTINCT "]), named(shape), self.pick("AB"), where)
        if k < 0.52:
            return "SELECT %s FROM {%s}%s" % (named([self.pick(EXPRS[c]) if self.chance(0.7) else c for c in shape]),
                                             self.pick("AB"), where)
        if k < 0.6:
            w = self.pick(["", "", " WHERE true", " WHERE false"])
            return "SELECT %s%s" % (named([self.const(c) for c in shape]), w)
        if k < 0.66:
            return "SELECT %s FROM e%s" % (named(shape), where)
        if k < 0.74:
            having = " HAVING count(*) %s %d" % (self.pick([">", ">=", "<"]), self.rng.randint(1, 3)) if self.chance(0.6) else ""
            return "SELECT %s FROM {%s}%s GROUP BY %s%s" % (named(shape), self.pick("AB"), where, ", ".join(shape), having)
        if k < 0.8:
            # aggregates without GROUP BY: one row, also over no rows
            aggs = {"k": ["count(*)", "min(k)", "max(k)", "count(k)"], "r": ["min(r)", "max(r)"],
                    "t": ["min(t)", "max(t)"], "f": ["count(*) > 2", "max(k) IS NULL"]}
            return "SELECT %s FROM {%s}%s" % (named([self.pick(aggs[c]) for c in shape]), self.pick("AB"), where)
        if k < 0.88:
            on = self.pick(["x.k = y.k", "x.t = y.t", "x.id = y.id", "x.k = y.k + 1", "x.f = y.f"])
            jt = self.pick(["JOIN", "JOIN", "LEFT JOIN"])
            cols = ["%s.%s" % (self.pick("xy"), c) for c in shape]
            return "SELECT %s FROM {A} x %s {B} y ON %s%s" % (
                named(cols), jt, on, " WHERE " + self.pred("x.") if self.chance(0.5) else "")
        if k < 0.94:
            wins = {"k": ["row_number() OVER (ORDER BY id)", "count(*) OVER (PARTITION BY k)",
                          "rank() OVER (ORDER BY k NULLS FIRST)", "dense_rank() OVER (ORDER BY t NULLS LAST)"],
                    "r": ["max(r) OVER (PARTITION BY k)", "r"], "t": ["t", "min(t) OVER (PARTITION BY f)"],
                    "f": ["f", "row_number() OVER (ORDER BY id) > 2"]}
            return "SELECT %s FROM {%s}%s" % (named([self.pick(wins[c]) for c in shape]), self.pick("AB"), where)
        if not safe and "k" in shape:
            # fails on any row where k is not NULL
            return "SELECT %s FROM {%s} WHERE k IS NOT NULL" % (
                named(["10 / (k - k)" if c == "k" else c for c in shape]), self.pick("AB"))
        return "SELECT %s FROM {%s}%s" % (named(shape), self.pick("AB"), where)

    def chain(self, shape, names=True, safe=True, n=None):
        """Two to four operands joined by random operators; `safe=False` lets
        one UNION [ALL]-only chain hold an operand that fails."""
        n = n or self.pick([2, 2, 2, 3, 3, 4])
        if not safe:
            ops = [self.pick(["UNION", "UNION ALL"]) for _ in range(n - 1)]
        else:
            ops = [self.pick(OPS) for _ in range(n - 1)]
        parts = [self.operand(shape, names)]
        for op in ops:
            parts += [op, self.operand(shape, False, safe)]
        return " ".join(parts)

    def order_all(self, shape, by_name=True):
        """ORDER BY every output column: a total order of the rows."""
        idx = list(range(len(shape)))
        self.rng.shuffle(idx)
        items = []
        for i in idx:
            ref = "c%d" % (i + 1) if by_name and self.chance(0.5) else str(i + 1)
            items.append(ref + self.dir())
        return " ORDER BY " + ", ".join(items)

    def ordered_or_cut(self, shape):
        """An ORDER BY over every column, perhaps with LIMIT/OFFSET, or nothing:
        (text, ordered)."""
        if self.chance(0.7):
            return self.order_all(shape) + (self.limit() if self.chance(0.6) else ""), True
        return "", False

    # -------------------------------------------------------------- queries
    def q_top(self):
        shape = self.pick(SHAPES)
        if self.chance(0.08):
            return Query(self.chain(shape, safe=False))
        body = self.chain(shape)
        if self.chance(0.15):
            # LIMIT without a total order: only how many rows come back
            return Query("SELECT count(*) FROM (%s%s) s" % (body, self.limit()))
        tail, ordered = self.ordered_or_cut(shape)
        return Query(body + tail, ordered=ordered)

    def q_derived(self):
        shape = self.pick(SHAPES)
        inner = self.chain(shape) + (self.ordered_or_cut(shape)[0] if self.chance(0.6) else "")
        c = "s.c%d" % self.rng.randint(1, len(shape))
        cols = ", ".join("s.c%d" % (i + 1) for i in range(len(shape)))
        first = "s.c1"
        k = self.rng.random()
        if k < 0.25:
            return Query("SELECT %s FROM (%s) s WHERE %s IS NOT NULL%s" % (
                cols, inner, c, self.order_all(shape, False)), ordered=True)
        if k < 0.45:
            return Query("SELECT %s, count(*) FROM (%s) s GROUP BY %s ORDER BY 1%s" % (c, inner, c, self.nulls()), ordered=True)
        if k < 0.55:
            return Query("SELECT DISTINCT %s FROM (%s) s ORDER BY 1%s" % (c, inner, self.nulls()), ordered=True)
        if k < 0.7:
            aggs = "count(*), count(%s)" % first
            if shape[0] != "f":
                # (PostgreSQL has no min/max of BOOLEAN)
                aggs += ", min(%s), max(%s)" % (first, first)
            if shape[0] == "k":
                aggs += ", sum(s.c1)::bigint, count(*) FILTER (WHERE s.c1 > %d)" % self.rng.randint(-1, 3)
            return Query("SELECT %s FROM (%s) s" % (aggs, inner))
        if k < 0.85 and shape[0] in ("k", "t"):
            col = shape[0]
            jt = self.pick(["JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"])
            return Query("SELECT x.id, s.c1 FROM {A} x %s (%s) s ON s.c1 = x.%s ORDER BY 1 NULLS LAST, 2 NULLS LAST" % (
                jt, inner, col), ordered=True)
        # a set operation over a derived set operation
        return Query("SELECT %s FROM (%s) s %s %s" % (cols, inner, self.pick(OPS), self.chain(shape, names=False, n=2))
                     + self.order_all(shape, False), ordered=True)

    def q_subquery(self):
        """A set operation read through IN, EXISTS or a scalar subquery
        (by way of a derived table), correlated or not."""
        col = self.pick(["k", "t"])
        k = self.rng.random()
        if k < 0.75:
            inner = self.chain((col,)) + (self.ordered_or_cut((col,))[0] if self.chance(0.3) else "")
        if k < 0.35:
            return Query("SELECT id FROM {A} x WHERE x.%s %sIN (SELECT c1 FROM (%s) s) ORDER BY 1" % (
                col, self.pick(["", "NOT "]), inner), ordered=True)
        if k < 0.55:
            return Query("SELECT id FROM {B} x WHERE %sEXISTS (SELECT 1 FROM (%s) s WHERE s.c1 = x.%s) ORDER BY 1" % (
                self.pick(["", "NOT "]), inner, col), ordered=True)
        if k < 0.75:
            return Query("SELECT id, (SELECT %s FROM (%s) s) FROM {A} x ORDER BY 1" % (
                self.pick(["count(*)", "max(c1)", "min(c1)", "count(DISTINCT c1)"]), inner), ordered=True)
        # correlated operands inside the derived table of a scalar subquery
        op = self.pick(OPS)
        return Query("SELECT x.id, (SELECT count(*) FROM (SELECT y.%s AS c1 FROM {B} y WHERE y.k %s x.k %s "
                     "SELECT %s FROM {A} z WHERE z.id %s x.id) s) FROM {A} x ORDER BY 1" % (
                         col, self.pick(["=", "<", "<>"]), op, col, self.pick(["<", ">", "="])), ordered=True)

    def q_lateral(self):
        """A derived set operation whose operands read the outer row: in a
        LATERAL item, a scalar subquery (the outer value as an operand of its
        own), or under window calls."""
        col = self.pick(["k", "t"])
        op = self.pick(OPS)
        k = self.rng.random()
        if k < 0.35:
            inner = ("SELECT %s AS c1 FROM {A} y WHERE y.id %s x.id %s SELECT %s FROM {B} z WHERE z.k %s x.k" % (
                col, self.pick(["<", ">", "<>"]), op, col, self.pick(["=", "<", ">="])))
            tail = self.pick(["", " ORDER BY 1%s LIMIT %d" % (self.dir(), self.rng.randint(0, 3))])
            jt = self.pick(["JOIN", "LEFT JOIN"])
            return Query("SELECT x.id, l.c1 FROM {B} x %s LATERAL (SELECT c1 FROM (%s) s%s) l ON true "
                         "ORDER BY 1, 2 NULLS LAST" % (jt, inner, tail), ordered=True)
        if k < 0.65:
            return Query("SELECT x.id, (SELECT %s FROM (SELECT %s AS c1 FROM {A} y WHERE %s %s SELECT x.%s) s) "
                         "FROM {B} x ORDER BY 1" % (self.pick(["count(*)", "max(c1)", "min(c1)"]), col, self.pred("y."),
                                                     op, col), ordered=True)
        shape = self.pick(SHAPES)
        cols = ", ".join("s.c%d" % (i + 1) for i in range(len(shape)))
        order = ", ".join("s.c%d%s" % (i + 1, self.dir()) for i in range(len(shape)))
        win = self.pick(["row_number() OVER (ORDER BY %s)" % order, "rank() OVER (ORDER BY %s)" % order,
                         "count(*) OVER (PARTITION BY s.c1)", "dense_rank() OVER (ORDER BY %s)" % order])
        return Query("SELECT %s, %s FROM (%s) s" % (cols, win, self.chain(shape)))

    def q_cte(self):
        shape = self.pick(SHAPES)
        body = self.chain(shape) + (self.ordered_or_cut(shape)[0] if self.chance(0.5) else "")
        names = ", ".join("c%d" % (i + 1) for i in range(len(shape)))
        head = "WITH w(%s) AS (%s) " % (names, body) if self.chance(0.3) else "WITH w AS (%s) " % body
        k = self.rng.random()
        if k < 0.35:
            return Query(head + "SELECT * FROM w" + self.order_all(shape) + (self.limit() if self.chance(0.4) else ""),
                         ordered=True)
        if k < 0.6:
            # read twice, as the operands of a further set operation
            return Query(head + "SELECT * FROM w %s SELECT * FROM w WHERE c1 IS NOT NULL" % self.pick(OPS)
                         + self.order_all(shape), ordered=True)
        if k < 0.8:
            return Query(head + "SELECT x.c1, count(*) FROM w x JOIN w y ON x.c1 = y.c1 GROUP BY x.c1 ORDER BY 1%s" % self.nulls(),
                         ordered=True)
        return Query(head + "SELECT count(*), count(DISTINCT c1) FROM w")

    def q_view(self):
        k = self.rng.random()
        if k < 0.3:
            return Query("SELECT * FROM {v}v_u WHERE %s ORDER BY 1%s, 2%s" % (
                self.pick(["c1 > 1", "c2 IS NOT NULL", "c1 IS NULL", "true"]), self.dir(), self.dir()), ordered=True)
        if k < 0.5:
            return Query("SELECT * FROM {v}v_l ORDER BY 1%s" % self.dir() + (self.limit() if self.chance(0.5) else ""),
                         ordered=True)
        if k < 0.75:
            return Query("SELECT c1 FROM {v}v_u %s SELECT c1 FROM {v}v_l ORDER BY 1%s" % (self.pick(OPS), self.dir()),
                         ordered=True)
        return Query("SELECT count(*), count(c1) FROM {v}v_%s" % self.pick(["u", "l"]))

    def q_errors(self):
        shape = self.pick(SHAPES)
        wider = shape + ("k",)
        k = self.rng.random()
        if k < 0.35:
            a, b = (shape, wider) if self.chance(0.5) else (wider, shape)
            return Query("%s %s %s" % (self.operand(a, True), self.pick(OPS), self.operand(b, False)))
        if k < 0.7:
            return Query(self.chain(shape) + " ORDER BY %s%s" % (self.pick(["zz", "c9", "id"]), self.nulls()))
        q = Query(self.chain(shape) + " ORDER BY %d" % self.pick([0, len(shape) + 1]))
        # both refuse it: a DataError here, 42P10 in PostgreSQL
        q.any_error = True
        return q

    READS = [("q_top", 8), ("q_derived", 6), ("q_subquery", 4), ("q_lateral", 2), ("q_cte", 4), ("q_view", 2),
             ("q_errors", 1)]

    def read(self):
        """One read, run over both pairs of tables."""
        self.params = []
        names = [n for n, wgt in self.READS for _ in range(wgt)]
        q = getattr(self, self.pick(names))()
        params = self.params or None
        return [stmt(q.sql.format(v=c["A"][0], **c), ordered=q.ordered, params=params, any_error=q.any_error)
                for c in COPIES]

    # --------------------------------------------------------------- writes
    def write(self):
        """One write, run on both copies, and the tables it changed read again."""
        self.params = []
        k = self.rng.random()
        out = []
        if k < 0.4:
            # INSERT ... SELECT of a set operation into the scratch table: ids
            # shifted per operand, so that rows meet on their key now and then
            ops = [self.pick(OPS) for _ in range(self.pick([1, 1, 2]))]
            parts = []
            for i in range(len(ops) + 1):
                shift = self.pick([0, 0, 100, 200])
                src = self.pick(["{A}", "{B}"])
                w = " WHERE " + self.pred() if self.chance(0.6) else ""
                parts.append("SELECT id + %d%s, k, t FROM %s%s" % (shift, " AS c1" if i == 0 else "", src, w))
            body = parts[0] + "".join(" %s %s" % (op, p) for op, p in zip(ops, parts[1:]))
            order = " ORDER BY " + ", ".join("%d%s" % (i, self.dir()) for i in (1, 2, 3))
            conflict = " ON CONFLICT (id) DO NOTHING" if self.chance(0.4) else ""
            tail = order + (" LIMIT " + self.count() if self.chance(0.5) else "")
            ret = " RETURNING id, k, t" if self.chance(0.4) else ""
            c = self.pick(COPIES)
            if self.chance(0.4):
                out.append(Query("DELETE FROM s"))
            out.append(stmt(("INSERT INTO s (id, k, t) " + body + tail + conflict + ret).format(**c),
                            params=self.params or None))
            out.append(Query("SELECT * FROM s ORDER BY id", ordered=True))
            return out
        col = self.pick(["k", "t"])
        if k < 0.85:
            inner = self.chain((col,))
        if k < 0.7:
            sets = self.pick(["k = k + 1", "t = coalesce(t, '') || 'u'", "f = NOT f", "r = -r", "k = NULL"])
            sql = "UPDATE {A} SET %s WHERE %s IN (SELECT c1 FROM (%s) s)" % (sets, col, inner)
        elif k < 0.85:
            sql = "DELETE FROM {A} WHERE %s %sIN (SELECT c1 FROM (%s) s)" % (col, self.pick(["", "NOT "]), inner)
        else:
            # rows of {B} only (which of two rows meeting on a new key comes
            # first is no order either engine promises)
            shift = 40 * self.rng.randint(1, 4)
            sql = ("INSERT INTO {A} SELECT id + %d, k, r, t, f FROM (SELECT id, k, r, t, f FROM {B} WHERE %s %s "
                   "SELECT id, k, r, t, f FROM {A}) s ON CONFLICT (id) DO NOTHING" % (
                       shift, self.pred(), self.pick(["INTERSECT", "INTERSECT ALL", "EXCEPT", "EXCEPT ALL"])))
        params = self.params or None
        ret = " RETURNING id" if self.chance(0.3) else ""
        for c in COPIES:
            out.append(stmt(sql.format(**c) + ret, params=params))
        for c in COPIES:
            out.append(Query("SELECT * FROM %s ORDER BY id" % c["A"], ordered=True))
        return out

    def transaction(self):
        out = [Query("BEGIN")]
        for _ in range(self.rng.randint(2, 5)):
            for q in (self.write() if self.chance(0.5) else self.read()):
                out += in_transaction(q)
        out.append(Query(self.pick(["COMMIT", "ROLLBACK"])))
        for c in COPIES:
            out.append(Query("SELECT * FROM %s ORDER BY id" % c["A"], ordered=True, reopen=self.chance(0.2)))
        out.append(Query("SELECT * FROM s ORDER BY id", ordered=True))
        return out


def workload(rng) -> Workload:
    """40 steps of reads, writes and write transactions; after a write some
    earlier reads run again, now and then after our file was reopened."""
    g = Gen(rng)
    w = Workload(setup=g.setup())
    seen = []
    for _ in range(40):
        k = rng.random()
        if k < 0.12:
            w.queries.extend(g.write())
            for q in rng.sample(seen, min(len(seen), 3)):
                w.queries.append(stmt(q.sql, ordered=q.ordered, params=q.params, any_error=q.any_error,
                                      reopen=g.chance(0.15)))
        elif k < 0.18:
            w.queries.extend(g.transaction())
        else:
            qs = g.read()
            seen.extend(qs)
            w.queries.extend(qs)
    return w
