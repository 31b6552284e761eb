"""Subqueries in depth, over small tables of NULLs, duplicates and empty sets.

Tables: an outer `o`, an inner `p` (duplicate and NULL keys, sometimes an
index on its key), a third level `q`, an always empty `e`, views over `p`
and `q`, and `w`, a scratch copy of `o` for writes. The queries put
subqueries everywhere one can stand:

  - IN / NOT IN with NULLs on either side and empty or NULL-holding sets, in
    WHERE and as values of the SELECT list (three-valued results), over
    tables, views, derived tables, CTEs, DISTINCT, GROUP BY/HAVING, ORDER BY
    with LIMIT/OFFSET inside;
  - EXISTS / NOT EXISTS, = ANY / <> ALL / < SOME and the other quantified
    comparisons, under NOT, AND, OR and CASE;
  - scalar subqueries: no row gives NULL, several rows an error, in the
    SELECT list, WHERE, ORDER BY, GROUP BY, HAVING, simple and searched CASE,
    aggregate arguments and FILTER;
  - correlation one to three levels deep (a subquery reading a column two
    levels out), in shapes the decorrelation takes (IN over a key column,
    EXISTS on an equality with the outer row, COUNT and other aggregates
    over a correlated key, with and without an index on the key) and shapes
    it must refuse (non-equality correlation, correlation inside OR, keys
    that are expressions or may be NULL, other outer references beside the
    key);
  - per-row aggregates and REAL walks over p whose key bound changes type
    between outer rows (INTEGER, REAL with -0.0 and infinities, TEXT, NULL:
    see `peer.mixed_compare`), over p's indexes on k, (k, y), (k, id) and r
    in the seeds with indexes, beside a parameter; MAX/MIN/count/sum over
    (k, id) with a range on id and a condition no index holds;
  - reads of p by its primary key under CASE and COALESCE in the SELECT
    list, WHERE and UPDATE SET, the outer key absent, NULL, a REAL with or
    without a fraction or a TEXT of digits (`peer.key_read`), also in write
    transactions after p's rows were inserted, updated, moved and deleted
    by key;
  - reads of p by id, by its indexed k and by id ranges whose bound is an
    expression of the outer row (arithmetic, COALESCE, CASE, abs(), a
    parameter beside outer columns) of one type per expression, in the
    SELECT list, WHERE (comparisons, EXISTS, IN, counts) and UPDATE SET,
    UPDATE WHERE and DELETE WHERE of w (reading p or w itself);
  - per-row IN, NOT IN, EXISTS, NOT EXISTS and op ANY/ALL whose WHERE
    equates an inner side with the outer row beside other comparisons with
    it (the rows grouped by that side once per statement here): REAL keys
    against INTEGER ones (-0.0 and 0, infinities), inner sides that are
    expressions (arithmetic, COALESCE, abs(), lower()), two equalities,
    ranges and inequalities beside the key;
  - joins and LATERAL items whose WHERE, SELECT list or body holds
    subqueries; subqueries in grouped queries over the outer rows;
  - UPDATE SET of one to three columns from correlated subqueries reading
    the written table (as it was before the statement; indexed on (k, x) in
    the seeds with indexes) and p;
  - UPDATE SET / UPDATE WHERE / DELETE WHERE / INSERT ... SELECT / INSERT
    ... VALUES with subqueries, and the same reads inside explicit write
    transactions after uncommitted writes (each statement under a savepoint).

Kept out on purpose:
  - an aggregate inside a subquery whose arguments read only outer columns
    is computed over the subquery's rows here and by the outer query in
    PostgreSQL: every aggregate in a subquery reads one of its own columns;
  - a subquery in a JOIN condition that reads the joined rows, LATERAL as
    the first FROM item, qualified wildcards (l.*), subqueries in RETURNING,
    UPDATE ... FROM and DELETE ... USING are refused here;
  - not built here, so never generated: row constructors, set operations and
    WITH inside subqueries, ARRAY(subquery), aggregate ORDER BY, bool_and;
  - where a scalar subquery may find several rows, PostgreSQL sometimes never
    runs it (a comparison with a NULL constant folded away, AND/OR operands
    in the order it picks, the upper bound of BETWEEN, a WHERE decided before
    a LATERAL join that yields nothing), and here an IN list stops at the
    item that decides it and runs none of its items for a NULL tested value,
    where PostgreSQL builds the whole list first: those places get one-row
    subqueries;
  - CASE and COALESCE take their branches' own types here and INTEGER
    compares with TEXT: branches and operands keep one type; sum() over
    integer subquery values is cast to BIGINT (NUMERIC in PostgreSQL);
  - LIKE folds ASCII letters here: PostgreSQL gets ILIKE;
  - this engine has one 64-bit REAL: PostgreSQL's column is DOUBLE PRECISION;
  - with no NULLS FIRST/LAST written, NULL sorts as the smallest value here:
    every ORDER BY item writes its NULL placement.
"""
from __future__ import annotations

import dataclasses

from peer import Query, Workload, RandomChoices, key_read, mixed_compare

# Texts of digits among them: outer keys of p's INTEGER id that equal no number here.
TEXTS = ["", "a", "A", "ab", "b", "é", "日本", " a", "a ", "x'y", "zz", "1", "03"]
REALS = ["-2.5", "-1", "0", "0.5", "1", "2", "3.25", "-0.0", "1e10", "'Infinity'::real", "'-Infinity'::real"]


class Raw(str):
    """SQL text written as it is (a REAL literal)."""


def lit(v):
    if v is None or isinstance(v, Raw):
        return "NULL" if v is None else str(v)
        return "NULL"
    if isinstance(v, str):
        return "'" + v.replace("'", "''") + "'"
    return str(v)


class Gen(RandomChoices):
    def __init__(self, rng):
        self.rng = rng

    def maybe(self, s, p=0.5):
        return s if self.chance(p) else ""

    def nl(self):
        return self.pick([" NULLS FIRST", " NULLS LAST"])

    def dir(self):
        return self.pick(["", " DESC"]) + self.nl()

    # ---------------------------------------------------------------- data
    def setup(self):
        rng = self.rng
        out = []
        defs = {
            "o": "(id INTEGER PRIMARY KEY, k INTEGER, x INTEGER, t TEXT, r REAL)",
            "p": "(id INTEGER PRIMARY KEY, k INTEGER, y INTEGER, t TEXT, r REAL)",
            "q": "(id INTEGER PRIMARY KEY, k INTEGER, z INTEGER, u TEXT)",
            "e": "(id INTEGER PRIMARY KEY, k INTEGER, y INTEGER, t TEXT, r REAL)",
            "w": "(id INTEGER PRIMARY KEY, k INTEGER, x INTEGER, t TEXT, r REAL)",
        }
        # How o and p store their rows: a column with a DEFAULT, or columns
        # added after the first rows (which take their defaults), make the
        # correlated scan decode rows instead of reading slots straight.
        shape = self.pick(["plain", "plain", "default", "added"])
        late = {}
        if shape == "default":
            defs["o"] = defs["o"].replace("x INTEGER", "x INTEGER DEFAULT 3")
            defs["p"] = defs["p"].replace("y INTEGER", "y INTEGER DEFAULT -1")
        elif shape == "added":
            for name in ("o", "p"):
                defs[name] = defs[name].replace(", t TEXT, r REAL", "")
                late[name] = ["ALTER TABLE %s ADD COLUMN t TEXT DEFAULT %s" % (name, self.pick(["NULL", "'a'", "''"])),
                              Query("ALTER TABLE %s ADD COLUMN r REAL DEFAULT %s" % (name, self.pick(["NULL", "0.5"])),
                                    pg_sql=None)]
                late[name][1].pg_sql = late[name][1].sql.replace("REAL", "DOUBLE PRECISION")
        for name, d in defs.items():
            out.append(Query("CREATE TABLE %s %s" % (name, d), pg_sql="CREATE TABLE %s %s" % (name, d.replace("REAL", "DOUBLE PRECISION"))))
        self.indexed = self.chance(0.5)
        idx = ["CREATE INDEX p_k ON p (k)", "CREATE INDEX p_ky ON p (k, y)", "CREATE INDEX q_k ON q (k)",
               "CREATE INDEX o_k ON o (k)", "CREATE INDEX p_t ON p (t)", "CREATE INDEX p_r ON p (r)",
               "CREATE INDEX w_kx ON w (k, x)"] if self.indexed else []
        if self.indexed and self.chance(0.5):
            idx.append("CREATE INDEX p_kid ON p (k, id)")
        early = self.chance(0.5) and not late
        if early:
            out.extend(idx)

        def key():
            return None if self.chance(0.2) else rng.randint(-1, 4)

        def small():
            return None if self.chance(0.2) else rng.randint(-2, 5)

        def text():
            return None if self.chance(0.2) else self.pick(TEXTS)

        def real():
            return None if self.chance(0.2) else Raw(self.pick(REALS))

        # Now and then tables of a few hundred rows, for the paths that
        # build key indexes and semi-join probes over many rows.
        big = self.chance(0.08)
        n_o = rng.randint(150, 300) if big else self.pick([1, 3, 6, 9, 12])
        n_p = rng.randint(150, 400) if big else self.pick([0, 2, 5, 10, 14, 14])
        n_q = rng.randint(50, 200) if big else self.pick([0, 3, 7, 10])
        span = 1000 if big else 40
        rows_o = [(i, key(), small(), text(), real()) for i in rng.sample(range(1, span), n_o)]
        rows_p = [(i, key(), small(), text(), real()) for i in rng.sample(range(1, span), n_p)]
        rows_q = [(i, key(), small(), text()) for i in rng.sample(range(1, span), n_q)]
        for name, rows in (("o", rows_o), ("p", rows_p), ("q", rows_q), ("w", rows_o)):
            if name in late:
                # the first rows without the late columns, which then take their defaults
                split = rng.randint(0, len(rows))
                head = [r[:3] for r in rows[:split]]
                if head:
                    out.append("INSERT INTO %s VALUES %s" % (name, ", ".join("(" + ", ".join(lit(v) for v in r) + ")" for r in head)))
                out.extend(late[name])
                rows = rows[split:]
            if rows:
                out.append("INSERT INTO %s VALUES %s" % (name, ", ".join("(" + ", ".join(lit(v) for v in r) + ")" for r in rows)))
        if "w" not in late and late:
            # w stays a copy of o
            out.append("DELETE FROM w")
            out.append("INSERT INTO w SELECT * FROM o")
        if not early:
            out.extend(idx)
        out.append("CREATE VIEW pv AS SELECT id, k, y, t FROM p WHERE y IS NOT NULL")
        out.append("CREATE VIEW qv AS SELECT k, count(*) AS n, max(z) AS m FROM q GROUP BY k")
        self.sizes = (n_o, n_p, n_q)
        # keys the writes of p by key draw from: rows of o and p, and a few of neither
        self.keys = sorted({r[0] for r in rows_o + rows_p} | {rng.randint(1, span) for _ in range(3)})
        return out

    # ---------------------------------------------------------------- pieces
    def ival(self):
        return str(self.rng.randint(-2, 5))

    def outer_lhs(self, o="o"):
        return self.pick(["%s.x" % o, "%s.k" % o, "%s.x" % o, "NULL::integer", self.ival(), "%s.x + 1" % o,
                          "%s.id" % o, "coalesce(%s.x, 0)" % o, "-%s.k" % o])

    def inner_source(self):
        """A FROM item for an inner level named p (its columns id, k, y, t)."""
        return self.pick(["p", "p", "p", "pv p", "e p",
                          "(SELECT id, k, y, t FROM p WHERE %s) p" % self.pick(["y > 0", "k IS NOT NULL", "t <> ''", "true"]),
                          "(SELECT DISTINCT id, k, y, t FROM p) p"])

    def corr(self, o="o", p="p"):
        """A correlation of the inner level p with the outer row o."""
        c = self.pick([
            # equalities the decorrelation takes
            "{p}.k = {o}.k", "{p}.k = {o}.k", "{o}.k = {p}.k", "{p}.id = {o}.k", "{p}.k = {o}.x",
            "{p}.t = {o}.t", "{p}.k = {o}.k AND {p}.y > %s" % self.ival(),
            "{p}.k = {o}.k AND {p}.t IS NOT NULL",
            # shapes it must refuse or treat with care
            "{p}.k < {o}.k", "{p}.k <> {o}.k", "{p}.k = {o}.k OR {p}.y IS NULL", "{p}.k = {o}.k OR {p}.y = {o}.x",
            "{p}.k = {o}.k + 0", "coalesce({p}.k, -9) = coalesce({o}.k, -9)", "{p}.k IS NOT DISTINCT FROM {o}.k",
            "{p}.k = {o}.k AND {p}.y <> {o}.x", "{p}.k = {o}.k AND {p}.y >= {o}.x", "{p}.y BETWEEN {o}.k AND {o}.x",
            "{o}.x IS NULL", "{o}.x > 1 AND {p}.k = 1", "NOT ({p}.k = {o}.k)",
        ])
        c = c.format(o=o, p=p)
        if o == "q":
            c = c.replace("q.x", "q.z").replace("q.t", "q.u")
        return c

    def inner_col(self, p="p"):
        return self.pick(["{p}.y", "{p}.k", "{p}.id", "{p}.y", "{p}.y + 0", "coalesce({p}.y, 0)", "{p}.k * 2"]).format(p=p)

    def agg(self, p="p", any_type=False):
        """An aggregate over level p: an integer one, or with `any_type` also
        REAL and TEXT ones (only where no other branch or operand mixes in a
        value of another type: CASE and COALESCE take their branches' own
        types here, and compare INTEGER with TEXT where PostgreSQL refuses)."""
        xs = ["count(*)", "count({p}.y)", "max({p}.y)", "min({p}.k)", "sum({p}.y)", "count(DISTINCT {p}.k)",
              "sum({p}.y) FILTER (WHERE {p}.k > 0)", "count(*) FILTER (WHERE {p}.y IS NULL)", "max({p}.y) - min({p}.y)"]
        if any_type:
            xs += ["avg({p}.y)", "max({p}.t)", "max({p}.r)", "min({p}.t)"]
        return self.pick(xs).format(p=p)

    def inner_tail(self, p="p", col=None):
        """ORDER BY with LIMIT/OFFSET, DISTINCT-free: total orders only."""
        k = self.rng.random()
        if k < 0.6:
            return ""
        if k < 0.8:
            return " ORDER BY %s.id LIMIT %d" % (p, self.rng.randint(0, 3))
        if k < 0.9:
            return " ORDER BY %s.y%s, %s.id OFFSET %d" % (p, self.dir(), p, self.rng.randint(0, 3))
        return " ORDER BY %s.k%s, %s.id%s LIMIT %d OFFSET %d" % (p, self.dir(), p, self.pick(["", " DESC"]), self.rng.randint(1, 4), self.rng.randint(0, 2))

    def uncorr_set(self):
        """An uncorrelated one-column integer subquery body."""
        return self.pick([
            "SELECT p.y FROM p", "SELECT p.y FROM p WHERE p.y IS NOT NULL", "SELECT p.k FROM p WHERE p.t = 'a'",
            "SELECT y FROM e", "SELECT DISTINCT p.k FROM p", "SELECT p.y FROM p ORDER BY p.id LIMIT %d" % self.rng.randint(0, 3),
            "SELECT p.y FROM p ORDER BY p.y%s, p.id OFFSET %d" % (self.dir(), self.rng.randint(0, 4)),
            "SELECT max(p.y) FROM p", "SELECT p.k FROM p GROUP BY p.k HAVING count(*) > 1", "SELECT y FROM pv",
            "SELECT z FROM q WHERE z > %s" % self.ival(), "SELECT p.id FROM p", "SELECT NULL::integer",
            "SELECT d.y FROM (SELECT y FROM p WHERE k > 0) d", "SELECT count(*) FROM p GROUP BY k",
            "SELECT n FROM qv", "SELECT m FROM qv WHERE k IS NOT NULL", "SELECT 1 WHERE false",
            "SELECT p.y FROM p WHERE p.k IN (SELECT q.k FROM q)", "SELECT q.z FROM q WHERE EXISTS (SELECT 1 FROM p WHERE p.k = q.k)",
        ])

    def corr_set(self, o="o"):
        """A correlated one-column integer subquery body over level p."""
        src = self.inner_source()
        col = self.inner_col()
        k = self.rng.random()
        if k < 0.12:
            col = self.pick(["y", "k", "x", "%s.x" % o, "p.y + %s.x" % o])  # bare names: inner first, outer when the inner lacks it
        if k > 0.9:
            return "SELECT %s FROM %s WHERE %s GROUP BY p.k HAVING count(*) >= 1" % (self.pick(["p.k", "max(p.y)", "count(*)"]), src, self.corr(o))
        return "SELECT %s FROM %s WHERE %s%s" % (col, src, self.corr(o), self.inner_tail())

    def set_body(self, o="o"):
        return self.corr_set(o) if self.chance(0.65) else self.uncorr_set()

    def scalar_corr(self, o="o", any_type=False, single=False):
        """A correlated scalar subquery giving one integer (or, with
        `any_type`, a value of another type; or, unless `single`, an error
        for several rows)."""
        k = self.rng.random()
        if single and 0.7 <= k < 0.8:
            k = 0.1
        src = self.pick(["p", "p", "pv p", "e p", "(SELECT * FROM p WHERE y IS NOT NULL) p"])
        if k < 0.55:
            return "(SELECT %s FROM %s WHERE %s)" % (self.agg(any_type=any_type), src, self.corr(o))
        if k < 0.7:
            return "(SELECT p.y FROM %s WHERE %s ORDER BY p.y%s, p.id LIMIT 1%s)" % (src, self.corr(o), self.dir(), self.maybe(" OFFSET 1", 0.3))
        if k < 0.8:
            # may return several rows: an error on both sides
            return "(SELECT p.y FROM %s WHERE %s)" % (src, self.pick(["p.id = %s.k" % o, "p.k = %s.k" % o, "p.k = %s.k AND p.y > 2" % o]))
        if k < 0.9:
            return "(SELECT n FROM qv WHERE qv.k = %s.k)" % o
        return "(SELECT count(*) FROM q WHERE q.k = %s.k AND q.z IN (SELECT p.y FROM p WHERE %s))" % (o, self.corr("q"))

    # The outer row's values a bound draws from, by kind (see `mixed_compare`).
    def bounds(self, o):
        return [("int", "%s.k" % o), ("int", "%s.x" % o), ("real", "%s.r" % o), ("text", "%s.t" % o), ("null", "")]

    def key_bounds(self, o):
        """The outer row's values a read of p by its id draws from: keys
        that may be absent or NULL, REALs with and without a fraction, TEXTs
        of digits and not."""
        return [("int", "%s.k" % o), ("int", "%s.id" % o), ("int", "%s.x" % o), ("real", "%s.r" % o),
                ("real", "%s.k * 1.0" % o), ("real", "%s.id + 0.5" % o), ("text", "%s.t" % o),
                ("text", "%s.id::text" % o), ("null", "")]

    def pk_read(self, o="o", col=None):
        """p's `col` (an INTEGER column unless given) of the row whose id is
        a bound that changes type between outer rows. Returns (ours,
        PostgreSQL's)."""
        return key_read(col or self.pick(["p.y", "p.k", "p.id", "p.y + p.id"]), "p", "p.id", "int", "%s.id" % o,
                        self.rng.sample(self.key_bounds(o), self.rng.randint(1, 4)))

    def cat_agg(self, o="o", aggs=None):
        """MAX/MIN/count/sum over p's (k, id) index (in the seeds with it):
        k equal to a bound that changes type between outer rows, now and then
        a range on id, and a condition no index holds. Returns (ours,
        PostgreSQL's)."""
        rng = self.rng
        conds = [mixed_compare("p.k", "int", "=", "%s.id" % o, rng.sample(self.bounds(o), rng.randint(2, 4)))]
        if self.chance(0.4):
            conds.append(mixed_compare("p.id", "int", self.pick(["<", "<=", ">", ">="]), "%s.id" % o,
                                       rng.sample(self.key_bounds(o), rng.randint(2, 3))))
        extra = self.pick(["p.t <> ''", "p.y IS NOT NULL", "p.r < 1", "p.y > %s" % self.ival(), "p.t IS NULL", "p.y % 2 = 0"])
        conds.append((extra, extra))
        rng.shuffle(conds)
        agg = self.pick(aggs or ["max(p.id)", "min(p.id)", "count(*)", "sum(p.y)", "max(p.y)", "count(p.t)"])
        return tuple("(SELECT %s FROM p WHERE %s)" % (agg, " AND ".join(c[i] for c in conds)) for i in (0, 1))

    def mixed_agg(self, o="o", aggs=None):
        """A correlated aggregate over p whose key bound changes type between
        outer rows (INTEGER, REAL, TEXT, NULL: CASE keeps each branch's type
        here), compared with an indexed key of p in the seeds with indexes:
        the kept access path is bound again to each row's value. Returns
        (ours, PostgreSQL's); `aggs` limits the aggregates (a SET of an
        INTEGER column takes integer ones)."""
        rng = self.rng
        conds = []
        col, kind = self.pick([("p.k", "int"), ("p.k", "int"), ("p.k", "int"), ("p.r", "real"), ("p.t", "text"), ("p.y", "int")])
        first = ["=", "=", "=", "<", "<=", ">", ">=", "<>"]
        conds.append(mixed_compare(col, kind, self.pick(first), "%s.id" % o, rng.sample(self.bounds(o), rng.randint(2, 4))))
        if col == "p.k" and self.chance(0.35):
            # the second key part of p (k, y): an equality prefix and a range
            conds.append(mixed_compare("p.y", "int", self.pick(["<", "<=", ">", ">=", "="]), "%s.id" % o,
                                       rng.sample(self.bounds(o), rng.randint(2, 3))))
        if self.chance(0.3):
            extra = self.pick(["p.y < %s" % self.ival(), "p.y IS NOT NULL", "p.id > 0", "p.t <> ''"])
            conds.append((extra, extra))
        rng.shuffle(conds)
        agg = self.pick(aggs or ["max(p.y)", "min(p.y)", "count(*)", "count(p.y)", "sum(p.y)", "max(p.k)", "min(p.id)",
                                 "max(p.r)", "min(p.r)", "max(p.t)"])
        return tuple("(SELECT %s FROM p WHERE %s)" % (agg, " AND ".join(c[i] for c in conds)) for i in (0, 1))

    def real_walk(self, o="o"):
        """The nearest REAL of p below (or above) a bound that changes type
        between outer rows: a walk of p's REAL index from the bound, DESC
        (or ASC) with LIMIT 1, now and then OFFSET 1. Returns (ours,
        PostgreSQL's)."""
        desc = self.chance(0.7)
        cond = mixed_compare("p.r", "real", self.pick(["<", "<="] if desc else [">", ">="]) if self.chance(0.8) else "<>",
                             "%s.id" % o, self.rng.sample(self.bounds(o), self.rng.randint(2, 4)))
        tail = " ORDER BY p.r%s LIMIT 1%s" % (" DESC" if desc else "", self.maybe(" OFFSET 1", 0.3))
        return tuple("(SELECT p.r FROM p WHERE p.r IS NOT NULL AND %s%s)" % (c, tail) for c in cond)

    def q_mixed(self):
        """Per-row aggregates and REAL walks whose key bounds change type
        between rows."""
        items = [self.pick([self.mixed_agg, self.mixed_agg, self.cat_agg, self.real_walk])() for _ in range(self.rng.randint(1, 3))]
        if self.chance(0.2):
            # a parameter beside the changing bound
            return Query("SELECT o.id, %s FROM o WHERE o.x IS DISTINCT FROM $1" % ", ".join(i[0] for i in items),
                         pg_sql="SELECT o.id, %s FROM o WHERE o.x IS DISTINCT FROM $1" % ", ".join(i[1] for i in items),
                         params=[self.pick([None, 0, 1, 3])])
        return Query("SELECT o.id, %s FROM o" % ", ".join(i[0] for i in items),
                     pg_sql="SELECT o.id, %s FROM o" % ", ".join(i[1] for i in items))

    def set_write(self):
        """UPDATE of w setting one to three columns from correlated
        subqueries that read w itself (as it was before the statement,
        whatever the statement changed first) and p (also through a bound
        that changes type between rows), under a WHERE that may read both."""
        a = self.pick(["w", "w", "w a"])
        t = "a" if a != "w" else "w"
        ints = ["max(p.y)", "min(p.y)", "count(*)", "count(p.y)", "max(p.k)", "min(p.id)"]
        pool = {
            "x": ["(SELECT max(p.y) FROM p WHERE p.k = {t}.k)", "(SELECT count(*) FROM p WHERE p.k = {t}.k AND p.y > {t}.x)",
                  "(SELECT max(w2.x) FROM w w2 WHERE w2.k = {t}.k)", "(SELECT count(*) FROM w w2 WHERE w2.x < {t}.x)",
                  "coalesce((SELECT min(w2.x) FROM w w2 WHERE w2.k = {t}.k AND w2.id <> {t}.id), 0) + 1",
                  "(SELECT p.y FROM p WHERE p.k = {t}.k ORDER BY p.y DESC NULLS LAST, p.id LIMIT 1)", "MIXED", "PK", "PK"],
            "k": ["(SELECT count(*) FROM w w2 WHERE w2.k = {t}.k)", "(SELECT min(p.k) FROM p WHERE p.y = {t}.x)",
                  "(SELECT max(w2.k) FROM w w2 WHERE w2.x > {t}.x)", "{t}.x", "MIXED", "PK"],
            "t": ["(SELECT max(p.t) FROM p WHERE p.k = {t}.k)", "(SELECT min(w2.t) FROM w w2 WHERE w2.k = {t}.k)", "{t}.t || 'u'", "PKT"],
            "r": ["(SELECT max(p.r) FROM p WHERE p.k = {t}.k)", "(SELECT max(w2.r) FROM w w2 WHERE w2.x = {t}.x)", "-{t}.r"],
        }
        sets_o, sets_p = [], []
        for c in self.rng.sample(sorted(pool), self.rng.randint(1, 3)):
            e = self.pick(pool[c])
            if e == "MIXED":
                e_o, e_p = (self.mixed_agg if self.chance(0.6) else self.cat_agg)(t, ints)
            elif e == "PK":
                e_o, e_p = self.pk_case(t)
            elif e == "PKT":
                r = self.pk_read(t, "p.t")
                e_o, e_p = ("CASE WHEN {t}.k IS NULL THEN {t}.t ELSE %s END" % r[0]).format(t=t), \
                           ("CASE WHEN {t}.k IS NULL THEN {t}.t ELSE %s END" % r[1]).format(t=t)
            else:
                e_o = e_p = e.format(t=t)
            sets_o.append("%s = %s" % (c, e_o))
            sets_p.append("%s = %s" % (c, e_p))
        where = self.pick(["", "", " WHERE {t}.k IS NOT NULL", " WHERE {t}.id % 2 = 0",
                           " WHERE {t}.x < (SELECT max(w2.x) FROM w w2)",
                           " WHERE EXISTS (SELECT 1 FROM p WHERE p.k = {t}.k)",
                           " WHERE {t}.x IN (SELECT w2.k FROM w w2)"]).format(t=t)
        return Query("UPDATE %s SET %s%s" % (a, ", ".join(sets_o), where),
                     pg_sql="UPDATE %s SET %s%s" % (a, ", ".join(sets_p), where))

    def pk_case(self, o="o"):
        """An INTEGER value of the outer row built from reads of p by id
        (`pk_read`) under CASE or COALESCE. Returns (ours, PostgreSQL's)."""
        a, b = self.pk_read(o), self.pk_read(o)
        shape = self.pick(["coalesce({a}, {b}, -1)", "coalesce({a}, {o}.x)", "coalesce({a}, 0) + 1",
                           "CASE WHEN {o}.x > 1 THEN {a} WHEN {o}.k IS NULL THEN {b} ELSE {o}.x END",
                           "CASE WHEN {a} IS NULL THEN -1 ELSE {b} END", "CASE {a} WHEN 1 THEN 10 WHEN {o}.x THEN 20 ELSE {b} END",
                           "CASE WHEN {o}.id % 2 = 0 THEN coalesce({a}, {b}) END"])
        return tuple(shape.format(a=x, b=y, o=o) for x, y in ((a[0], b[0]), (a[1], b[1])))

    def q_pk(self):
        """Reads of p by id under CASE and COALESCE, in the SELECT list (also
        TEXT ones) and in WHERE."""
        items = [self.pk_case() for _ in range(self.rng.randint(1, 2))]
        if self.chance(0.3):
            t = self.pk_read(col="p.t")
            items.append(tuple("coalesce(%s, o.t, 'none')" % x for x in t))
        if self.chance(0.2):
            items.append(tuple("CASE WHEN %s IS NULL THEN 'absent' ELSE 'found' END" % x for x in self.pk_read()))
        where = ("", "")
        if self.chance(0.3):
            c = self.pk_case()
            op, bound = self.pick(["<", ">", "=", "<>"]), self.ival()
            where = tuple(" WHERE %s %s %s" % (x, op, bound) for x in c)
        return Query("SELECT o.id, %s FROM o%s" % (", ".join(i[0] for i in items), where[0]),
                     pg_sql="SELECT o.id, %s FROM o%s" % (", ".join(i[1] for i in items), where[1]))

    def computed_bound(self, o="o"):
        """An INTEGER or REAL value computed from the outer row (and now and
        then `$1`), NULL when an operand is: a key a read of p takes per
        outer row. The same text on both engines."""
        return self.pick([
            "{o}.id + coalesce({o}.k, 0)", "CASE WHEN {o}.x > 1 THEN {o}.id ELSE {o}.k END", "coalesce({o}.k, {o}.x) + 1",
            "{o}.id * 2 - {o}.x", "CASE {o}.k WHEN 1 THEN {o}.id WHEN 2 THEN {o}.x END", "abs({o}.x) + {o}.k",
            "CASE WHEN {o}.id % 3 = 0 THEN {o}.id WHEN {o}.k IS NULL THEN -1 ELSE {o}.k + {o}.x END",
            "coalesce({o}.r, {o}.id)", "{o}.k + 0.5", "coalesce({o}.x, {o}.k, {o}.id) * 1.0", "{o}.id + $1",
            "CASE WHEN $1 > 1 THEN {o}.k ELSE coalesce({o}.x, $1) END",
        ]).format(o=o)

    def q_computed_key(self):
        """Reads of p by id, by k and by id ranges whose bounds are computed
        from the outer row."""
        b, c = self.computed_bound(), self.computed_bound()
        items = [self.pick(["(SELECT p.y FROM p WHERE p.id = %s)" % b, "(SELECT p.t FROM p WHERE %s = p.id)" % b,
                            "(SELECT p.y FROM p WHERE p.id = %s AND p.y > %s)" % (b, self.ival())]),
                 self.pick(["(SELECT count(*) FROM p WHERE p.k = %s)" % c, "(SELECT max(p.y) FROM p WHERE p.k = %s)" % c,
                            "(SELECT count(*) FROM p WHERE p.id > %s AND p.id <= %s + 5)" % (b, b),
                            "(SELECT min(p.id) FROM p WHERE p.id BETWEEN %s AND %s)" % (b, c),
                            "(SELECT sum(p.y) FROM p WHERE p.id >= %s)" % c,
                            # a TEXT key cast from the outer row (p.t indexed in some seeds)
                            "(SELECT count(*) FROM p WHERE p.t = CAST(%s AS TEXT))" % self.pick(["o.x", "coalesce(o.k, o.x)", "o.id % 3 - 1"]),
                            "(SELECT max(p.id) FROM p WHERE p.t = CAST(CASE WHEN o.x > 0 THEN o.k ELSE o.x END AS TEXT))"])]
        where = self.pick(["", "", " WHERE EXISTS (SELECT 1 FROM p WHERE p.id = %s)" % c,
                           " WHERE NOT EXISTS (SELECT 1 FROM p WHERE p.id = %s AND p.k IS NOT NULL)" % b,
                           " WHERE o.x %s (SELECT p.y FROM p WHERE p.id = %s)" % (self.pick(["=", "<", ">=", "<>"]), c),
                           " WHERE coalesce((SELECT p.y FROM p WHERE p.id = %s), -9) > %s" % (b, self.ival()),
                           " WHERE (SELECT count(*) FROM p WHERE p.k = %s) %s %d" % (c, self.pick([">", "=", "<"]), self.rng.randint(0, 2)),
                           " WHERE o.k IN (SELECT p.k FROM p WHERE p.id = %s OR p.id = %s)" % (b, c),
                           " WHERE o.id > 2 AND (SELECT p.t FROM p WHERE p.id = %s) IS NOT NULL" % b])
        sql = "SELECT o.id, %s FROM o%s" % (", ".join(items), where)
        if "$1" in sql:
            return Query(sql, params=[self.pick([-1, 0, 1, 2, 3])])
        return Query(sql)

    def computed_self_write(self):
        """UPDATE SET of w from w's own rows (as they were before the
        statement) read by keys computed from the row written."""
        e = self.computed_bound("w").replace("$1", "2")
        return self.pick([
            "UPDATE w SET x = (SELECT w2.x FROM w w2 WHERE w2.id = CASE WHEN w.id % 2 = 0 THEN w.id - 1 ELSE coalesce(w.k, 0) + w.id END)",
            "UPDATE w SET x = (SELECT w2.x FROM w w2 WHERE w2.id = %s)" % e,
            "UPDATE w SET k = coalesce((SELECT w2.k FROM w w2 WHERE w2.id = %s), -1), x = x + 1" % e,
            "UPDATE w SET x = (SELECT count(*) FROM w w2 WHERE w2.id < %s) WHERE w.k IS NOT NULL" % e,
            # the key chooses the rows written
            "UPDATE w SET x = coalesce(x, 0) + 1 WHERE w.k < (SELECT p.y FROM p WHERE p.id = %s)" % e,
            "UPDATE w SET t = 'u' WHERE EXISTS (SELECT 1 FROM w w2 WHERE w2.id = %s AND w2.x IS NOT NULL)" % e,
            "DELETE FROM w WHERE w.x = (SELECT p.y FROM p WHERE p.id = %s)" % e,
            "DELETE FROM w WHERE NOT EXISTS (SELECT 1 FROM p WHERE p.id = %s)" % e,
            "DELETE FROM w WHERE (SELECT count(*) FROM p WHERE p.k = %s) > 1" % e,
            "DELETE FROM w WHERE w.x > (SELECT w2.x FROM w w2 WHERE w2.id = %s)" % e,
        ])

    def key_write(self):
        """A write of p's row by id: inserted (perhaps over a key p has),
        changed, moved to another key or deleted."""
        k = self.pick(self.keys)
        return self.pick([
            "INSERT INTO p VALUES (%d, %s, %s, %s, NULL)" % (k, self.pick(["NULL", self.ival()]), self.ival(), lit(self.pick(TEXTS))),
            "UPDATE p SET y = %s, t = %s WHERE id = %d" % (self.pick(["NULL", self.ival()]), lit(self.pick(TEXTS)), k),
            "UPDATE p SET id = %d WHERE id = %d" % (self.pick(self.keys), k),
            "UPDATE p SET k = %s WHERE id = %d" % (self.pick(["NULL", self.ival()]), k),
            "DELETE FROM p WHERE id = %d" % k,
            "DELETE FROM p WHERE id IN (%d, %d)" % (k, self.pick(self.keys)),
        ])

    def hashed_corr(self, o="o"):
        """A WHERE the per-row walk groups p's rows by (an equality of an inner
        side with the outer row, beside other comparisons with it): REAL keys
        against INTEGER ones (-0.0 equal to 0, infinities), inner sides that
        are expressions, two equalities, TEXT keys, ranges beside the key."""
        key = self.pick([
            "{p}.r = {o}.k", "{p}.k = {o}.r", "{p}.r = {o}.r", "{o}.k = {p}.r", "{p}.k + 1 = {o}.k",
            "coalesce({p}.k, {p}.y) = {o}.k", "{p}.y * 2 = {o}.x", "-{p}.r = {o}.k", "{p}.r + 0.5 = {o}.x",
            "{p}.r * 2 = {o}.r", "lower({p}.t) = {o}.t", "{p}.t = {o}.t", "abs({p}.k) = {o}.x", "{p}.k = {o}.k",
        ])
        rest = self.pick([
            "", "", " AND {p}.id <> {o}.id", " AND {p}.y <> {o}.x", " AND {p}.r > {o}.r", " AND {p}.k < {o}.k",
            " AND {p}.y = {o}.x", " AND {p}.t <> {o}.t", " AND {p}.r >= {o}.r AND {p}.y IS NOT NULL",
            " AND {p}.k = {o}.k", " AND {p}.id > {o}.id", " AND {p}.y > %s" % self.ival(),
        ])
        return (key + rest).format(o=o, p="p")

    def q_hashed(self):
        """IN, NOT IN, EXISTS, NOT EXISTS and op ANY/ALL over p with a
        `hashed_corr` WHERE, in the SELECT list and WHERE."""
        src = self.pick(["p", "p", "p", "e p", "(SELECT * FROM p WHERE y IS NOT NULL) p"])
        c = self.hashed_corr()
        lhs = self.pick(["o.x", "o.k", "o.r", "o.x + 1", "o.id"])
        col = self.pick(["p.y", "p.k", "p.r", "p.id"])
        test = self.pick([
            "%s %sIN (SELECT %s FROM %s WHERE %s)" % (lhs, self.pick(["", "NOT "]), col, src, c),
            "%sEXISTS (SELECT 1 FROM %s WHERE %s)" % (self.pick(["", "NOT "]), src, c),
            "%s %s (SELECT %s FROM %s WHERE %s)" % (lhs, self.quant(), col, src, c),
        ])
        if self.chance(0.5):
            return Query("SELECT o.id, %s FROM o" % test)
        return Query("SELECT o.id FROM o WHERE %s" % test)

    def quant(self):
        return "%s %s" % (self.pick(["=", "<>", "<", "<=", ">", ">="]), self.pick(["ANY", "ALL", "SOME"]))

    def bool_pair(self):
        """Two boolean subquery tests compared for equality. PostgreSQL folds
        the whole comparison to NULL when either side folds to NULL (a NULL
        constant under a strict operator) and then runs neither side, so with
        a NULL literal on either side both sides get one-row subqueries."""
        a, b = self.bool_sub(), self.bool_sub()
        if "NULL" in a or "NULL" in b:
            a, b = self.bool_sub(single=True), self.bool_sub(single=True)
        return "(%s) = (%s)" % (a, b)

    def bool_sub(self, o="o", single=False):
        """One boolean subquery test about the outer row; with `single`, its
        scalar subqueries never fail for several rows."""
        k = self.rng.random()
        if k < 0.3:
            return "%s %sIN (%s)" % (self.outer_lhs(o), self.pick(["", "NOT "]), self.set_body(o))
        if k < 0.6:
            body = self.pick([
                "SELECT 1 FROM %s WHERE %s" % (self.inner_source(), self.corr(o)),
                "SELECT * FROM p WHERE %s" % self.corr(o),
                "SELECT p.y FROM p WHERE %s%s" % (self.corr(o), self.inner_tail()),
                "SELECT count(*) FROM p WHERE %s" % self.corr(o),
                "SELECT p.k FROM p WHERE %s GROUP BY p.k HAVING count(*) > 1" % self.corr(o),
                "SELECT 1 FROM p WHERE %s LIMIT 0" % self.corr(o),
                "SELECT 1 FROM q WHERE q.k = %s.k AND q.z > %s" % (o, self.ival()),
                "SELECT 1 FROM p JOIN q ON q.k = p.k WHERE p.k = %s.k" % o,
                "SELECT 1 FROM p WHERE %s AND p.y IN (SELECT q.z FROM q)" % self.corr(o),
                "SELECT 1 FROM qv WHERE qv.k = %s.k AND qv.n > 1" % o,
            ])
            return "%sEXISTS (%s)" % (self.pick(["", "NOT "]), body)
        if k < 0.8:
            return "%s %s (%s)" % (self.outer_lhs(o), self.quant(), self.set_body(o))
        # PostgreSQL folds a comparison with a NULL constant without running
        # the subquery, so a NULL literal faces only subqueries of one row
        lhs = self.outer_lhs(o)
        return "%s %s %s" % (lhs, self.pick(["=", "<", ">=", "<>", "IS DISTINCT FROM"]), self.scalar_corr(o, single=single or "NULL" in lhs))

    # PostgreSQL may evaluate the operands of AND and OR in another order
    # than written (and skips the upper bound of BETWEEN when the lower one
    # decides): such operands never fail for several rows.
    def combine(self, a, b):
        return self.pick(["%s AND %s", "%s OR %s", "NOT (%s) OR %s", "NOT (%s AND %s)"]) % (a, b)

    def plain_pred(self, o="o"):
        return self.pick(["%s.x > 0" % o, "%s.k IS NULL" % o, "%s.t <> ''" % o, "%s.r < 1" % o, "%s.id %% 2 = 0" % o])

    # ---------------------------------------------------------------- families
    def q_where(self):
        if self.chance(0.35):
            c = self.combine(self.bool_sub(single=True), self.bool_sub(single=True) if self.chance(0.5) else self.plain_pred())
        else:
            c = self.bool_sub()
        return Query("SELECT o.id FROM o WHERE %s" % c)

    def q_select_value(self):
        items = ", ".join(self.bool_sub() for _ in range(self.rng.randint(1, 2)))
        return Query("SELECT o.id, %s FROM o%s" % (items, self.maybe(" WHERE " + self.plain_pred(), 0.3)))

    def q_scalar(self):
        s = self.scalar_corr()
        k = self.rng.random()
        if k < 0.3:
            return Query("SELECT o.id, %s FROM o" % self.scalar_corr(any_type=True))
        if k < 0.45:
            return Query("SELECT o.id FROM o WHERE %s %s %s" % (self.pick(["o.x", "o.k", "1"]), self.pick(["=", "<", ">", "<>"]), s))
        if k < 0.55:
            return Query("SELECT o.id, %s AS s FROM o ORDER BY s%s, o.id" % (self.scalar_corr(any_type=True), self.dir()), ordered=True)
        if k < 0.65:
            return Query("SELECT o.id FROM o ORDER BY %s%s, o.id DESC" % (s, self.dir()), ordered=True)
        if k < 0.75:
            return Query("SELECT o.id, coalesce(%s, -1) + 1, %s IS NULL FROM o" % (s, s))
        if k < 0.85:
            return Query("SELECT o.id, CASE %s WHEN 0 THEN 'zero' WHEN 1 THEN 'one' ELSE 'other' END FROM o" % s)
        return Query("SELECT o.id, CASE WHEN o.x > 1 THEN %s WHEN %s THEN -1 ELSE %s END FROM o" % (s, self.bool_sub(), self.pick(["0", "o.k", self.scalar_corr()])))

    def q_fromless(self):
        """Uncorrelated subqueries where several rows or none can come back."""
        s = self.pick(["SELECT p.y FROM p WHERE p.k = %s" % self.ival(), "SELECT p.y FROM p", "SELECT y FROM e",
                       "SELECT p.y FROM p ORDER BY p.id LIMIT %d OFFSET %d" % (self.rng.randint(0, 2), self.rng.randint(0, 3)),
                       "SELECT max(p.y) FROM p WHERE p.k > %s" % self.ival(), "SELECT q.z FROM q WHERE q.k = %s" % self.ival(),
                       "SELECT p.y FROM p WHERE p.id = %d" % self.rng.randint(1, 39)])
        k = self.rng.random()
        if k < 0.4:
            return Query("SELECT (%s)" % s)
        if k < 0.6:
            return Query("SELECT (%s) IS NULL, coalesce((%s), -7)" % (s, s))
        if k < 0.8:
            return Query("SELECT %s %s (%s), %s %sIN (%s)" % (self.pick(["NULL::integer", self.ival()]), self.quant(), s,
                                                            self.pick(["NULL::integer", self.ival()]), self.pick(["", "NOT "]), s))
        return Query("SELECT EXISTS (%s), NOT EXISTS (%s)" % (s, s))

    def q_nested(self):
        """Two and three levels, a level reading a column two levels out."""
        i = self.ival()
        shapes = [
            "SELECT o.id FROM o WHERE EXISTS (SELECT 1 FROM p WHERE p.k = o.k AND EXISTS (SELECT 1 FROM q WHERE q.k = p.y AND q.z %s o.x))" % self.pick(["=", "<", ">=", "<>"]),
            "SELECT o.id FROM o WHERE %sEXISTS (SELECT 1 FROM p WHERE p.k = o.k AND p.y %sIN (SELECT q.z FROM q WHERE q.k = o.k))" % (self.pick(["", "NOT "]), self.pick(["", "NOT "])),
            "SELECT o.id, (SELECT count(*) FROM p WHERE p.y IN (SELECT q.z FROM q WHERE q.k = o.k)) FROM o",
            "SELECT o.id, (SELECT max(p.y) FROM p WHERE p.k = o.k AND p.y < (SELECT max(q.z) FROM q WHERE q.k = p.k AND q.z <> o.x)) FROM o",
            "SELECT o.id FROM o WHERE o.x = (SELECT min(p.y) FROM p WHERE p.y > (SELECT min(q.z) FROM q WHERE q.k = o.k))",
            "SELECT o.id FROM o WHERE o.x IN (SELECT p.y FROM p WHERE p.k IN (SELECT q.k FROM q WHERE q.z > o.k))",
            "SELECT o.id, (SELECT count(*) FROM p WHERE EXISTS (SELECT 1 FROM q WHERE q.k = p.k AND q.k = o.k)) FROM o",
            "SELECT o.id FROM o WHERE NOT EXISTS (SELECT 1 FROM p WHERE p.k = o.k AND NOT EXISTS (SELECT 1 FROM q WHERE q.z = p.y))",
            "SELECT o.id, (SELECT (SELECT count(*) FROM q WHERE q.k = p.k AND q.z > o.x) FROM p WHERE p.id = o.k) FROM o",
            "SELECT o.id, (SELECT sum((SELECT count(*) FROM q WHERE q.k = p.y))::bigint FROM p WHERE p.k = o.k) FROM o",
            "SELECT o.id FROM o WHERE (SELECT count(*) FROM p WHERE p.k = o.k) > (SELECT count(*) FROM q WHERE q.k = o.k)",
            "SELECT o.id, (SELECT max(p.y) FROM p WHERE p.k = o.k AND EXISTS (SELECT 1 FROM q WHERE q.z = p.y OR q.k = o.x)) FROM o",
            "SELECT o.id FROM o WHERE o.k %s ANY (SELECT p.k FROM p WHERE p.y %s ALL (SELECT q.z FROM q WHERE q.k = o.k))" % (self.pick(["=", "<"]), self.pick(["<", ">=", "<>"])),
            "SELECT o.id FROM o WHERE EXISTS (SELECT 1 FROM p WHERE p.k = o.k AND p.y = (SELECT max(q.z) FROM q WHERE q.k = p.k AND q.z < %s))" % i,
            "SELECT o.id, (SELECT count(*) FROM p WHERE p.k = o.k AND p.y IN (SELECT q.z FROM q WHERE q.k = p.k AND EXISTS (SELECT 1 FROM e WHERE e.k = o.k))) FROM o",
        ]
        return Query(self.pick(shapes))

    def q_grouped(self):
        """Subqueries in grouped queries: SELECT list, HAVING, GROUP BY,
        ORDER BY, aggregate arguments and FILTER."""
        s = self.scalar_corr()
        g = self.pick(["o.k", "o.x"])
        shapes = [
            "SELECT %s, count(*), (SELECT count(*) FROM p WHERE p.k = %s) FROM o GROUP BY %s" % (g, g, g),
            "SELECT %s, count(*) FROM o GROUP BY %s HAVING count(*) %s (SELECT count(*) FROM p WHERE p.k = %s)" % (g, g, self.pick([">", "<=", "="]), g),
            "SELECT %s FROM o GROUP BY %s HAVING %sEXISTS (SELECT 1 FROM p WHERE p.k = %s AND p.y > %s)" % (g, g, self.pick(["", "NOT "]), g, self.ival()),
            "SELECT %s, max(o.id) FROM o GROUP BY %s HAVING %s %sIN (SELECT p.k FROM p)" % (g, g, g, self.pick(["", "NOT "])),
            "SELECT %s, sum(%s)::bigint FROM o GROUP BY %s" % (g, s, g),
            "SELECT %s, count(*) FILTER (WHERE %s), count(*) FROM o GROUP BY %s" % (g, self.bool_sub(), g),
            "SELECT sum(%s)::bigint, count(*) FILTER (WHERE %s) FROM o" % (s, self.bool_sub()),
            "SELECT max(CASE WHEN %s THEN o.id END), min(coalesce(%s, 100)) FROM o" % (self.bool_sub(), s),
            "SELECT (SELECT count(*) FROM p WHERE p.k = o.k) AS n, count(*) FROM o GROUP BY (SELECT count(*) FROM p WHERE p.k = o.k)",
            "SELECT %s AS s, count(*) FROM o GROUP BY 1" % s,
            "SELECT %s, count(*) FROM o GROUP BY %s ORDER BY (SELECT count(*) FROM p WHERE p.k = %s)%s, %s%s" % (g, g, g, self.dir(), g, self.nl()),
            "SELECT %s, count(*) FROM o WHERE %s GROUP BY %s HAVING max(o.id) > (SELECT count(*) FROM q)" % (g, self.bool_sub(), g),
            "SELECT count(DISTINCT %s) FROM o" % s,
            "SELECT %s, (SELECT max(p.y) FROM p WHERE p.k = %s AND p.y IN (SELECT q.z FROM q WHERE q.k = %s)) FROM o GROUP BY %s" % (g, g, g, g),
        ]
        sql = self.pick(shapes)
        return Query(sql, ordered=sql.startswith(shapes[10][:30]) and sql == shapes[10])

    def q_join(self):
        """Joins with subqueries in WHERE and the SELECT list (reading both
        joined rows), and in ON when they read no joined row."""
        jt = self.pick(["JOIN", "LEFT JOIN", "JOIN", "RIGHT JOIN", "FULL JOIN"])
        shapes = [
            "SELECT o.id, p.id FROM o %s p ON p.k = o.k WHERE %s" % (jt, self.pick([
                "p.y IN (SELECT q.z FROM q WHERE q.k = o.x)", "EXISTS (SELECT 1 FROM q WHERE q.k = p.k AND q.z = o.x)",
                "NOT EXISTS (SELECT 1 FROM q WHERE q.z = p.y)", "o.x > (SELECT count(*) FROM q WHERE q.k = p.y)",
                "coalesce(p.y, o.x) NOT IN (SELECT q.z FROM q)"])),
            "SELECT o.id, p.id, (SELECT count(*) FROM q WHERE q.k = p.k OR q.z = o.x) FROM o %s p ON p.k = o.k" % jt,
            "SELECT o.id, p.id FROM o %s p ON p.k = o.k AND p.y %sIN (SELECT q.z FROM q WHERE q.k > %s)" % (jt, self.pick(["", "NOT "]), self.ival()),
            "SELECT o.id, p.id FROM o %s p ON p.k = o.k AND EXISTS (SELECT 1 FROM q WHERE q.z > %s)" % (jt, self.ival()),
            "SELECT o.id, p.id FROM o, p WHERE p.k = o.k AND p.y = (SELECT max(q.z) FROM q WHERE q.k = o.k)",
            "SELECT o.id, q.id FROM o JOIN q ON q.k = o.k WHERE q.z %s ALL (SELECT p.y FROM p WHERE p.k = o.k)" % self.pick(["<", ">=", "<>", "="]),
            "SELECT o.id, d.id FROM o %s (SELECT p.id, p.k, (SELECT count(*) FROM q WHERE q.k = p.k) AS n FROM p) d ON d.k = o.k WHERE d.n %s o.x OR d.n IS NULL" % (jt, self.pick(["<", ">=", "="])),
        ]
        return Query(self.pick(shapes))

    def q_lateral(self):
        lt = self.pick([", LATERAL", " CROSS JOIN LATERAL", " LEFT JOIN LATERAL", " JOIN LATERAL"])
        on = " ON true" if "JOIN LATERAL" in lt and "CROSS" not in lt else ""
        # (body, its columns): a qualified wildcard (l.*) is refused here
        body, cols = self.pick([
            ("SELECT p.y FROM p WHERE p.k = o.k ORDER BY p.y%s, p.id LIMIT %d" % (self.dir(), self.rng.randint(0, 3)), "l.y"),
            ("SELECT count(*) AS n, max(p.y) AS m FROM p WHERE %s" % self.corr(), "l.n, l.m"),
            ("SELECT p.id, p.y FROM p WHERE %s" % self.corr(), "l.id, l.y"),
            ("SELECT p.y, (SELECT count(*) FROM q WHERE q.k = p.k AND q.z <> o.x) AS n FROM p WHERE p.k = o.k", "l.y, l.n"),
            ("SELECT p.y FROM p WHERE p.y %sIN (SELECT q.z FROM q WHERE q.k = o.k)" % self.pick(["", "NOT "]), "l.y"),
            ("SELECT q.z FROM q WHERE EXISTS (SELECT 1 FROM p WHERE p.k = q.k AND p.y = o.x)", "l.z"),
            ("SELECT p.y FROM p WHERE p.k = o.k AND p.y > (SELECT min(q.z) FROM q WHERE q.k = o.k)", "l.y"),
            ("SELECT p.k, count(*) AS n FROM p WHERE p.y >= o.x GROUP BY p.k", "l.k, l.n"),
            ("SELECT max(q.z) AS m FROM q WHERE q.k = o.k AND q.z NOT IN (SELECT p.y FROM p WHERE p.k = q.k AND p.y IS NOT NULL)", "l.m"),
        ])
        if self.chance(0.5):
            cols += ", o.x"
        # PostgreSQL decides a WHERE reading only o before the join, even for
        # an o row the LATERAL item joins nothing to: one-row subqueries there
        return Query("SELECT o.id, %s FROM o%s (%s) l%s%s" % (cols, lt, body, on, self.maybe(" WHERE " + self.bool_sub(single=True), 0.25)))

    def q_sources(self):
        """Subqueries over views, CTEs and derived tables, and in their bodies."""
        shapes = [
            "SELECT d.id, d.s FROM (SELECT o.id, %s AS s FROM o) d WHERE d.s %s %s" % (self.scalar_corr(), self.pick(["<", ">", "=", "IS NOT DISTINCT FROM"]), self.ival()),
            "SELECT d.id FROM (SELECT o.id, o.k, %s AS b FROM o) d WHERE d.b" % self.bool_sub(),
            # PostgreSQL folds a CTE read once (and a derived table) into the
            # query reading it: the two WHEREs become one AND, whose operands
            # it runs in the order it picks (see `combine`)
            "WITH c AS (SELECT o.id, o.k, o.x, o.t FROM o WHERE %s) SELECT c.id FROM c WHERE %s" % (self.bool_sub(single=True), self.bool_sub("c", single=True)),
            "WITH c AS (SELECT p.k, p.y FROM p WHERE p.y IS NOT NULL) SELECT o.id FROM o WHERE o.x %sIN (SELECT c.y FROM c WHERE c.k = o.k)" % self.pick(["", "NOT "]),
            "WITH c AS (SELECT k, count(*) AS n FROM p GROUP BY k) SELECT o.id, (SELECT c.n FROM c WHERE c.k = o.k) FROM o",
            "WITH c AS (SELECT * FROM p) SELECT o.id FROM o WHERE %sEXISTS (SELECT 1 FROM c WHERE c.k = o.k AND c.y %s o.x)" % (self.pick(["", "NOT "]), self.pick(["=", "<", "<>"])),
            "SELECT o.id FROM o WHERE o.x %sIN (SELECT pv.y FROM pv WHERE pv.k = o.k)" % self.pick(["", "NOT "]),
            "SELECT o.id, (SELECT qv.m FROM qv WHERE qv.k = o.k), (SELECT sum(qv.n)::bigint FROM qv WHERE qv.k <> o.k) FROM o",
            "SELECT v.k, v.n FROM qv v WHERE v.n > (SELECT count(*) FROM p WHERE p.k = v.k)",
            "SELECT v.id FROM pv v WHERE %s" % self.bool_sub("v").replace("v.x", "v.y"),
            "WITH RECURSIVE r(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM r WHERE n < 4) SELECT r.n, (SELECT count(*) FROM p WHERE p.k = r.n) FROM r WHERE r.n %sIN (SELECT o.k FROM o WHERE o.k IS NOT NULL)" % self.pick(["", "NOT "]),
            "SELECT s.k, s.c FROM (SELECT o.k, count(*) AS c FROM o GROUP BY o.k) s WHERE s.c < (SELECT count(*) FROM p WHERE p.k = s.k)",
            "SELECT o.id FROM o WHERE o.x IN (SELECT d.y FROM (SELECT p.y, p.k FROM p WHERE p.k = o.k) d)",
            "SELECT o.id FROM o WHERE EXISTS (SELECT 1 FROM (SELECT p.k FROM p WHERE p.y > %s) d WHERE d.k = o.k)" % self.ival(),
            # the outer rows from a derived table, a CTE or a join of them
            "SELECT d.id FROM (SELECT o.id, o.k, o.x, o.t FROM o WHERE o.id > %s) d WHERE %s" % (self.ival(), self.bool_sub("d", single=True)),
            "WITH c AS (SELECT o.id, o.k, o.x, o.t FROM o) SELECT c.id, %s FROM c" % self.scalar_corr("c"),
            "WITH c AS (SELECT o.id, o.k, o.x, o.t FROM o) SELECT a.id, b.id FROM c a JOIN c b ON a.k = b.k WHERE a.x %sIN (SELECT p.y FROM p WHERE p.k = b.k)" % self.pick(["", "NOT "]),
            "SELECT o.id, d.n FROM o JOIN (SELECT q.k, count(*) AS n FROM q GROUP BY q.k) d ON d.k = o.k WHERE d.n %s (SELECT count(*) FROM p WHERE p.k = o.k)" % self.pick(["<", ">=", "="]),
            "SELECT o.id, q.id FROM o LEFT JOIN q ON q.k = o.k WHERE %sEXISTS (SELECT 1 FROM p WHERE p.k = q.k AND p.y %s o.x)" % (self.pick(["", "NOT "]), self.pick(["=", "<>", ">"])),
            "SELECT o.id, q.id, (SELECT max(p.y) FROM p WHERE p.k = q.k AND p.y < o.x) FROM o LEFT JOIN q ON q.z = o.x",
            "WITH RECURSIVE r(n, s) AS (SELECT 0, (SELECT count(*) FROM p) UNION ALL SELECT n + 1, s - 1 FROM r WHERE n < 3) SELECT r.n, r.s, (SELECT count(*) FROM o WHERE o.k = r.n) FROM r",
            "SELECT o.k, count(*) FROM o GROUP BY o.k HAVING (SELECT count(*) FROM p WHERE p.k = o.k) %s count(*)" % self.pick(["<", ">=", "="]),
        ]
        return Query(self.pick(shapes))

    def q_order(self):
        """ORDER BY and LIMIT outside, subqueries inside."""
        s = self.scalar_corr()
        return Query("SELECT o.id, %s FROM o WHERE %s ORDER BY %s%s, o.id LIMIT %d" % (
            self.bool_sub(), self.bool_sub() if self.chance(0.5) else "true", s, self.dir(), self.rng.randint(1, 6)), ordered=True)

    def q_params(self):
        sql = self.pick([
            "SELECT o.id FROM o WHERE o.x IN (SELECT p.y FROM p WHERE p.k = $1)",
            "SELECT o.id, (SELECT count(*) FROM p WHERE p.k = o.k AND p.y > $1) FROM o",
            "SELECT o.id FROM o WHERE EXISTS (SELECT 1 FROM p WHERE p.k = o.k AND p.y = $1)",
            "SELECT o.id FROM o WHERE $1 %s (SELECT p.y FROM p WHERE p.k = o.k)" % self.quant(),
        ])
        return Query(sql, params=[self.pick([None, -1, 0, 1, 2, 3])])

    def q_types(self):
        """IN, quantified and scalar comparisons over TEXT and REAL columns,
        and INTEGER against REAL (-0.0, 1e10, NULL)."""
        lhs, col = self.pick([("o.t", "p.t"), ("o.r", "p.r"), ("o.x", "p.r"), ("o.r", "p.y"), ("o.t", "q.u"),
                              ("o.r", "p.k"), ("lower(o.t)", "upper(p.t)"), ("o.t || 'a'", "p.t")])
        src = "q" if col.startswith("q.") else "p"
        corr = self.pick(["", " WHERE %s.k = o.k" % src, " WHERE %s.k <> o.k" % src, " WHERE %s IS NOT NULL" % col])
        sub = "SELECT %s FROM %s%s" % (col, src, corr)
        k = self.rng.random()
        if k < 0.4:
            return Query("SELECT o.id, %s %sIN (%s) FROM o" % (lhs, self.pick(["", "NOT "]), sub))
        if k < 0.7:
            return Query("SELECT o.id, %s %s (%s) FROM o" % (lhs, self.quant(), sub))
        if k < 0.85:
            return Query("SELECT o.id FROM o WHERE %s = (SELECT max(%s) FROM %s%s)" % (lhs, col, src, corr))
        return Query("SELECT o.id, (SELECT min(%s) FROM %s%s) FROM o WHERE %s IS NOT NULL" % (col, src, corr, lhs))

    def q_shadow(self):
        """Names that resolve at different levels: an inner alias equal to the
        outer one, bare names both levels have (the inner level's), the same
        table at two levels."""
        return Query(self.pick([
            "SELECT o.id FROM o WHERE EXISTS (SELECT 1 FROM p o WHERE o.k = %s)" % self.ival(),
            "SELECT o.id, (SELECT count(*) FROM p o WHERE o.y > 0) FROM o",
            "SELECT o.id FROM o WHERE o.k IN (SELECT k FROM p WHERE y > %s)" % self.ival(),
            "SELECT o.id, (SELECT max(id) FROM p WHERE k = o.k) FROM o",
            "SELECT o.id FROM o WHERE EXISTS (SELECT 1 FROM o o2 WHERE o2.k = o.k AND o2.id <> o.id)",
            "SELECT o.id, (SELECT count(*) FROM o o2 WHERE o2.x < o.x) FROM o",
            "SELECT o.id FROM o WHERE o.x = (SELECT max(o2.x) FROM o o2 WHERE o2.k IS NOT DISTINCT FROM o.k)",
            "SELECT o.id, (SELECT count(*) FROM p WHERE p.k = o.k AND EXISTS (SELECT 1 FROM p p2 WHERE p2.y = p.y AND p2.id <> p.id)) FROM o",
            "SELECT o.id FROM o WHERE EXISTS (SELECT 1 FROM p WHERE p.k = o.k AND t = o.t)",
            "SELECT o.id, (SELECT t FROM p WHERE p.id = o.id) FROM o",
            "SELECT o.id FROM o WHERE x IN (SELECT y FROM p WHERE id = o.k)",
        ]))

    def q_more(self):
        """Subqueries inside IN lists, BETWEEN, simple CASE operands, COALESCE,
        DISTINCT and set operations of outer blocks, and uncorrelated scalar
        subqueries of several rows that no kept row reads."""
        s = self.scalar_corr()
        i = self.ival()
        shapes = [
            # The list's items after one that decides it (or all of them under a
            # NULL tested value) are never run here; PostgreSQL builds the whole
            # array first: one-row subqueries only (see the header).
            "SELECT o.id FROM o WHERE o.x IN (%s, (SELECT min(p.y) FROM p), %s)" % (i, self.scalar_corr(single=True)),
            "SELECT o.id, o.x BETWEEN (SELECT min(p.y) FROM p WHERE p.k = o.k) AND %s FROM o" % self.scalar_corr(single=True),
            "SELECT o.id, CASE %s WHEN 0 THEN 'none' WHEN 1 THEN 'one' ELSE 'many' END FROM o" % s,
            "SELECT o.id, CASE (SELECT count(*) FROM p WHERE p.k = o.k) WHEN o.x THEN 'x' ELSE 'no' END FROM o",
            "SELECT o.id, coalesce(%s, %s, -1) FROM o" % (s, self.scalar_corr()),
            "SELECT DISTINCT %s FROM o" % s,
            "SELECT DISTINCT o.k, %s FROM o" % self.bool_sub(),
            "SELECT o.id FROM o WHERE %s UNION SELECT o.id + 100 FROM o WHERE %s" % (self.bool_sub(), self.bool_sub()),
            "SELECT o.k FROM o WHERE %s EXCEPT SELECT p.k FROM p WHERE %s" % (self.bool_sub(), self.bool_sub("p").replace("p.x", "p.y")),
            "SELECT o.id, (SELECT p.y FROM p) FROM o WHERE false",
            "SELECT o.id FROM o WHERE o.id < 0 AND o.x = (SELECT p.y FROM p)",
            "SELECT o.id, CASE WHEN o.id < 0 THEN (SELECT p.y FROM p) ELSE 0 END FROM o",
            "SELECT o.id FROM o WHERE o.x = (SELECT p.y FROM p WHERE p.id = o.k) OR o.x IS NULL",
            "SELECT o.id FROM o WHERE NOT (o.x %sIN (%s))" % (self.pick(["", "NOT "]), self.set_body()),
            "SELECT o.id, (%s) IS NULL, NOT (%s) FROM o" % (self.bool_sub(), self.bool_sub()),
            "SELECT o.id FROM o WHERE %s" % self.bool_pair(),
            "SELECT o.id, EXISTS (SELECT DISTINCT p.k FROM p WHERE p.k = o.k), EXISTS (SELECT row_number() OVER (ORDER BY p.id) FROM p WHERE p.y = o.x) FROM o",
            "SELECT o.id FROM o WHERE o.x IN (SELECT p.y FROM p WHERE p.k = o.k ORDER BY (SELECT count(*) FROM q WHERE q.z = p.y)%s, p.id LIMIT 1)" % self.dir(),
            "SELECT o.id FROM o WHERE o.k IN (SELECT p.k FROM p GROUP BY p.k HAVING max(p.y) > o.x)",
            "SELECT o.id, (SELECT count(*) FROM (SELECT p.k FROM p WHERE p.y > o.x) d) FROM o",
            "SELECT o.id FROM o WHERE o.x %s ALL (SELECT p.y FROM p WHERE p.k = o.k) AND o.x %s ANY (SELECT q.z FROM q WHERE q.k = o.k)" % (self.pick(["<", ">=", "<>"]), self.pick(["=", "<", ">"])),
        ]
        sql = self.pick(shapes)
        return Query(sql)

    def q_inner(self):
        """The outer row read from inside the subquery's own machinery: a
        join's ON, a LATERAL item within, ORDER BY with LIMIT, GROUP BY and
        HAVING, FILTER, windows of a derived table; and subquery values fed to
        the outer query's windows."""
        i = self.ival()
        jt = self.pick(["JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"])
        q = Query(self.pick([
            "SELECT o.id, (SELECT count(*) FROM p %s q ON q.k = p.k AND q.z %s o.x) FROM o" % (jt, self.pick(["=", ">", "<>"])),
            "SELECT o.id, (SELECT count(*) FROM p LEFT JOIN q ON q.k = p.k AND q.z = o.x WHERE q.id IS NULL) FROM o",
            "SELECT o.id FROM o WHERE EXISTS (SELECT 1 FROM p JOIN q ON q.k = p.k WHERE p.y = o.x %s q.z > o.k)" % self.pick(["AND", "OR"]),
            "SELECT o.id, (SELECT count(*) FROM p, LATERAL (SELECT q.z FROM q WHERE q.k = p.k AND q.z > o.x) l) FROM o",
            "SELECT o.id, (SELECT max(l.z) FROM p CROSS JOIN LATERAL (SELECT q.z FROM q WHERE q.k = p.k ORDER BY q.z DESC NULLS LAST LIMIT 1) l WHERE p.k = o.k) FROM o",
            "SELECT o.id, (SELECT p.y FROM p WHERE p.y IS NOT NULL ORDER BY abs(p.y - o.x)%s, p.id LIMIT 1) FROM o" % self.pick(["", " DESC"]),
            "SELECT o.id, (SELECT p.id FROM p ORDER BY p.k = o.k DESC%s, p.id LIMIT 1 OFFSET %d) FROM o" % (self.nl(), self.rng.randint(0, 2)),
            "SELECT o.id, (SELECT count(*) FROM p GROUP BY p.k HAVING p.k = o.k) FROM o",
            "SELECT o.id, (SELECT max(p.y) FROM p GROUP BY p.k HAVING p.k IS NOT DISTINCT FROM o.k) FROM o",
            "SELECT o.id FROM o WHERE o.x IN (SELECT max(p.y) FROM p GROUP BY p.k HAVING count(*) > %s OR p.k = o.k)" % i,
            "SELECT o.id, (SELECT count(*) FILTER (WHERE p.y > o.x) FROM p), (SELECT sum(p.y) FILTER (WHERE p.k = o.k) FROM p) FROM o",
            "SELECT o.id, (SELECT max(d.rn) FROM (SELECT row_number() OVER (ORDER BY p.id) AS rn FROM p WHERE p.k = o.k) d) FROM o",
            "SELECT o.id, (SELECT count(*) FROM (SELECT p.k, rank() OVER (PARTITION BY p.k ORDER BY p.y%s) AS r FROM p) d WHERE d.r = 1 AND d.k = o.k) FROM o" % self.dir(),
            "SELECT o.id, sum((SELECT count(*) FROM p WHERE p.k = o.k)) OVER (PARTITION BY o.t ORDER BY o.id)::bigint FROM o",
            "SELECT o.id, row_number() OVER (ORDER BY (SELECT count(*) FROM p WHERE p.k = o.k) DESC, o.id) FROM o",
            "SELECT o.id, rank() OVER (PARTITION BY (SELECT max(p.y) FROM p WHERE p.k = o.k) ORDER BY o.id) FROM o",
            "SELECT o.id, (SELECT count(*) FROM (SELECT DISTINCT p.k FROM p WHERE p.y > o.x) d) FROM o",
            "SELECT o.id, (SELECT count(*) FROM p WHERE p.k = o.k AND p.t {LIKE} o.t || '%') FROM o",
            "SELECT o.id, (SELECT p.y FROM p WHERE p.k = o.k ORDER BY p.id LIMIT 1 OFFSET 1) FROM o",
            "SELECT (SELECT count(*) FROM o WHERE o.k = p.k) AS n, count(*) FROM p GROUP BY p.k",
            "SELECT o.id, (SELECT count(*) FROM p WHERE p.k IN (SELECT q.k FROM q WHERE q.z = o.x)) FROM o",
        ]))
        # LIKE here folds ASCII letters: PostgreSQL gets ILIKE
        sql = q.sql
        return Query(sql.replace("{LIKE}", "LIKE"), pg_sql=sql.replace("{LIKE}", "ILIKE") if "{LIKE}" in sql else None)

    # ---------------------------------------------------------------- writes
    def reset_w(self):
        return ["DELETE FROM w", "INSERT INTO w SELECT * FROM o"]

    def write(self):
        s = self.scalar_corr("w")
        b = self.bool_sub("w")
        return self.pick([
            "UPDATE w SET x = %s" % s,
            "UPDATE w SET x = %s WHERE %s" % (s, self.bool_sub("w")),
            "UPDATE w SET x = coalesce(x, 0) + 1 WHERE %s" % b,
            "UPDATE w SET k = (SELECT min(p.k) FROM p WHERE p.y = w.x), t = (SELECT max(p.t) FROM p WHERE p.k = w.k)",
            "UPDATE w SET x = (SELECT count(*) FROM w w2 WHERE w2.k = w.k)",
            "UPDATE w SET x = CASE WHEN %s THEN 1 ELSE 0 END" % b,
            "DELETE FROM w WHERE %s" % b,
            "DELETE FROM w WHERE w.x %sIN (SELECT p.y FROM p WHERE p.k = w.k)" % self.pick(["", "NOT "]),
            "DELETE FROM w WHERE w.id IN (SELECT o.id FROM o WHERE %s)" % self.bool_sub(),
            "DELETE FROM w WHERE w.k = (SELECT max(w2.k) FROM w w2)",
            "INSERT INTO w SELECT o.id + 100, o.k, %s, o.t, o.r FROM o WHERE %s" % (self.scalar_corr(), self.bool_sub()),
            "INSERT INTO w SELECT p.id + 200, p.k, p.y, p.t, p.r FROM p WHERE %sEXISTS (SELECT 1 FROM o WHERE o.k = p.k)" % self.pick(["", "NOT "]),
            "INSERT INTO w VALUES (300, (SELECT count(*) FROM p), (SELECT max(p.y) FROM p WHERE p.k = %s), (SELECT min(q.u) FROM q), NULL)" % self.ival(),
            "INSERT INTO w (id, x) VALUES (301, (SELECT p.y FROM p WHERE p.id = %d)), (302, (SELECT count(*) FROM e))" % self.rng.randint(1, 39),
            "INSERT INTO w (id, k) SELECT 400 + n, n FROM (SELECT count(*) AS n FROM p WHERE p.y %sIN (SELECT q.z FROM q)) c" % self.pick(["", "NOT "]),
        ])

    def self_write(self):
        """Writes whose subqueries read the table being written: they see
        the rows as they were before the statement, whatever it changes first."""
        a = self.pick(["w", "w AS a", "w a"])
        t = "a" if " a" in a else "w"
        return self.pick([
            "UPDATE %s SET x = (SELECT max(w2.x) FROM w w2 WHERE w2.k = %s.k) + 1" % (a, t),
            "UPDATE %s SET x = coalesce(x, 0) + (SELECT count(*) FROM w w2 WHERE w2.x < %s.x)" % (a, t),
            "UPDATE %s SET k = (SELECT min(w2.id) FROM w w2 WHERE w2.id > %s.id)" % (a, t),
            "UPDATE %s SET x = -x WHERE %s.x > (SELECT avg(w2.x) FROM w w2)" % (a, t),
            "UPDATE %s SET x = x + 1 WHERE EXISTS (SELECT 1 FROM w w2 WHERE w2.x = %s.x + 1)" % (a, t),
            "UPDATE %s SET id = id + 50 WHERE %s.id IN (SELECT w2.id FROM w w2 WHERE w2.k = %s.k AND w2.id < %s.id)" % (a, t, t, t),
            "DELETE FROM %s WHERE %s.x < (SELECT max(w2.x) FROM w w2 WHERE w2.k IS NOT DISTINCT FROM %s.k)" % (a, t, t),
            "DELETE FROM %s WHERE EXISTS (SELECT 1 FROM w w2 WHERE w2.k = %s.k AND w2.id > %s.id)" % (a, t, t),
            "DELETE FROM %s WHERE %s.id NOT IN (SELECT min(w2.id) FROM w w2 GROUP BY w2.k)" % (a, t),
            "DELETE FROM %s WHERE (SELECT count(*) FROM w w2) > %d AND %s.k = (SELECT max(w2.k) FROM w w2)" % (a, self.rng.randint(0, 8), t),
            "INSERT INTO w SELECT w.id + 500, w.k, (SELECT count(*) FROM w w2 WHERE w2.k = w.k), w.t, w.r FROM w",
            "INSERT INTO w SELECT w.id + 600, w.k, w.x, w.t, w.r FROM w WHERE NOT EXISTS (SELECT 1 FROM w w2 WHERE w2.id = w.id + 1)",
            "INSERT INTO w (id, x) SELECT 700 + count(*), max(x) FROM w WHERE x IN (SELECT y FROM p)",
            "INSERT INTO w (id, k) VALUES (800, (SELECT count(*) FROM w)), (801, (SELECT max(id) FROM w))",
            "UPDATE %s SET t = (SELECT p.t FROM p WHERE p.k = %s.k ORDER BY p.id LIMIT 1) WHERE %s.k IN (SELECT q.k FROM q)" % (a, t, t),
            "DELETE FROM %s WHERE %s.x %s ALL (SELECT p.y FROM p WHERE p.k = %s.k)" % (a, t, self.pick(["<", ">=", "<>"]), t),
        ])

    def q_writes(self):
        out = [Query(s) for s in self.reset_w()]
        for _ in range(self.rng.randint(1, 3)):
            # an INSERT may fail on a duplicate key and a subquery at once:
            # which one is reported depends on the order rows are written
            k = self.rng.random()
            if k < 0.3:
                out.append(self.set_write())
            else:
                sql = self.write() if k < 0.65 else self.self_write() if k < 0.9 else self.computed_self_write()
                out.append(Query(sql, any_error=sql.startswith("INSERT")))
            out.append(Query("SELECT * FROM w ORDER BY id", ordered=True))
        return out

    def q_txn(self):
        """Reads of uncommitted writes inside an explicit transaction."""
        out = [Query("BEGIN")]
        ends = self.pick(["COMMIT", "ROLLBACK", "ROLLBACK"])
        body = []
        for _ in range(self.rng.randint(2, 6)):
            if self.chance(0.4):
                body.append(Query(self.pick([
                    "INSERT INTO p VALUES (%d, %s, %s, 'n', NULL)" % (self.rng.randint(40, 80), self.pick(["NULL", self.ival()]), self.pick(["NULL", self.ival()])),
                    "UPDATE p SET y = y + 1 WHERE k = %s" % self.ival(),
                    "UPDATE p SET k = NULL WHERE y > %s" % self.ival(),
                    "DELETE FROM p WHERE k = %s" % self.ival(),
                    "DELETE FROM q WHERE z %sIN (SELECT p.y FROM p)" % self.pick(["", "NOT "]),
                    "UPDATE o SET x = (SELECT max(p.y) FROM p WHERE p.k = o.k) WHERE o.id % 2 = 0",
                    "INSERT INTO q SELECT p.id + 100, p.y, p.k, p.t FROM p WHERE p.id > 20",
                    "DELETE FROM o WHERE o.k IN (SELECT p.k FROM p WHERE p.y > %s)" % self.ival(),
                    "UPDATE p SET y = (SELECT max(q.z) FROM q WHERE q.k = p.k)",
                    self.self_write(), self.key_write(), self.key_write(), self.key_write(),
                ])) if self.chance(0.8) else self.set_write())
                if self.chance(0.5):
                    body.append(Query("SELECT * FROM w ORDER BY id", ordered=True))
            else:
                body.append(self.q_pk() if self.chance(0.3) else self.one_read()[0])
        for q in body:
            out.append(Query("SAVEPOINT stmt"))
            q.after_error = "ROLLBACK TO SAVEPOINT stmt"
            out.append(q)
            # now and then a write is undone at once: the next reads must
            # not see it
            if not q.sql.startswith("SELECT") and self.chance(0.25):
                out.append(Query("ROLLBACK TO SAVEPOINT stmt"))
        out.append(Query(ends))
        return out

    # ---------------------------------------------------------------- driver
    READS = [("q_where", 6), ("q_select_value", 4), ("q_scalar", 4), ("q_fromless", 1), ("q_nested", 4),
             ("q_grouped", 3), ("q_join", 3), ("q_lateral", 3), ("q_sources", 3), ("q_order", 1), ("q_params", 1),
             ("q_types", 2), ("q_shadow", 2), ("q_more", 4), ("q_inner", 3), ("q_mixed", 3), ("q_pk", 3),
             ("q_computed_key", 3), ("q_hashed", 3)]

    def one_read(self):
        names = [n for n, wgt in self.READS for _ in range(wgt)]
        return [getattr(self, self.pick(names))()]


def workload(rng) -> Workload:
    """50 steps of reads, writes and write transactions; after a write (and
    now and then after our file was closed and opened again) some earlier
    read texts run again, so cached statements, plans and results meet the
    changed rows of tables their subqueries read."""
    g = Gen(rng)
    w = Workload(setup=g.setup())
    seen = []
    for _ in range(50):
        k = rng.random()
        if k < 0.08:
            w.queries.extend(g.q_writes())
        elif k < 0.14:
            w.queries.extend(g.q_txn())
        elif k < 0.2 and seen:
            w.queries.append(Query(g.pick([
                "UPDATE p SET y = y - 1 WHERE id %% 3 = %d" % rng.randint(0, 2),
                "UPDATE q SET k = k + 1 WHERE z > %s" % g.ival(),
                "DELETE FROM p WHERE y = %s" % g.ival(),
                "INSERT INTO p VALUES (%d, %s, %s, 'r', NULL)" % (rng.randint(1000, 2000), g.ival(), g.ival()),
                "INSERT INTO q VALUES (%d, %s, %s, NULL)" % (rng.randint(1000, 2000), g.ival(), g.ival()),
                "UPDATE o SET k = NULL WHERE id % 4 = 0",
            ]), reopen=g.chance(0.2)))
            for q in rng.sample(seen, min(len(seen), 6)):
                w.queries.append(dataclasses.replace(q, reopen=False, after_error=None))
        else:
            reads = g.one_read()
            seen.extend(reads)
            w.queries.extend(reads)
    return w
