"""Joins in depth, over small tables of NULLs, duplicate keys and empty sets.

Four tables `a`, `b`, `c`, `d` of one shape (id INTEGER PRIMARY KEY, k and v
INTEGER, r REAL, t TEXT, n TEXT COLLATE NOCASE, dt DATE, ts TIMESTAMP, iv
INTERVAL, u INTEGER distinct where not NULL) plus an always empty `e`, each
created twice with the same rows: the `i_` copies carry secondary, composite,
partial, expression and UNIQUE indexes (and an index on the NOCASE column), the `n_`
copies none, so every read runs over both and the index nested-loop and probe
paths must give the rows the plain scans give. Keys repeat and hold NULLs on
both sides; a seed's tables may be empty, and now and then hold a few hundred
rows (the hash and key-index paths). The reads:

  - INNER/LEFT/RIGHT/FULL/CROSS joins of two tables, chains of three and four
    (each ON reading any table to its left), a join's rows joined again as a
    derived table, self joins and comma joins with the condition in WHERE;
  - ON conditions of equalities (key to key, key to primary key, INTEGER to
    REAL, text to text, NOCASE to NOCASE, expressions matching an expression
    index, composite keys, keys with a partial index's condition, NOCASE
    against BINARY where the first-written column's collation decides, DATE
    against TIMESTAMP, INTERVALs of one length spelled apart, a right
    column against arithmetic, CASE, COALESCE, a CAST to INTEGER, REAL or
    TEXT or a call over the left row, a residual term beside it and WHERE
    filters on either side, over the right table's plain and UNIQUE indexes
    on the column), inequalities, BETWEEN, ORs, constants, IS [NOT] DISTINCT FROM, and terms
    on the preserved side's columns that must not drop its rows;
  - WHERE after outer joins, NULL-rejecting (turning the join inner) and not
    (IS NULL anti-joins, COALESCE, OR IS NULL);
  - joins to derived tables (grouped, DISTINCT, cut by LIMIT), CTEs (one read
    twice), views (a filtered one and a join view) and LATERAL subqueries
    (keyed, aggregated, ORDER BY ... LIMIT inside, LEFT JOIN LATERAL ON true);
  - aggregates, GROUP BY/HAVING, DISTINCT, ORDER BY ... LIMIT/OFFSET and
    window functions over joined rows, and subqueries over a join;
  - joins from the small tables to `tk`, keyed by TEXT (`code`, the primary
    key of `i_tk`; `n_tk` is keyed by an INTEGER instead): equalities with the
    code under a BINARY "=" (the left's t or NOCASE n written second, keys
    computed from the left row), with `name` (indexed with k), with the NOCASE
    `nn` under its own collation and under a BINARY "=" (an index lookup that
    folds case, whose rows the join tests again), with the RTRIM `rt` likewise
    (PostgreSQL compares rtrim() of both sides where RTRIM decides), codes differing only in case
    or trailing spaces, inner and outer, ordered and cut, grouped, a third
    table joined on `tk`'s columns, EXISTS and IN over `tk`, and writes of
    `tk` (new codes, key changes, deletions by value) between them;
  - the same reads inside explicit write transactions after uncommitted
    inserts, updates and deletes on both copies (each statement under a
    savepoint), committed or rolled back, and re-run after later writes;
  - writes choosing their rows through joins (IN and EXISTS over inner and
    outer joins) with RETURNING, and INSERT ... SELECT of a join's rows with
    ON CONFLICT DO UPDATE reading EXCLUDED and the stored row;
  - qualified columns that their own source lacks while another source has
    them (an error, never the other source's column), also where the join
    evaluates no row (an empty source) and where the block names none of a
    derived table's own columns (x, (SELECT k AS id FROM a) s WHERE x.k =
    s.k);
  - one query per seed checks that JOIN ... USING / NATURAL JOIN are refused as
    unsupported (this engine's documented limit); UPDATE ... FROM and DELETE
    ... USING (also with RETURNING), subqueries in RETURNING, and
    parenthesized join trees (a join as a FROM item), likewise refused here,
    are checked the same way now and then.

Kept out on purpose:
  - COLLATE NOCASE is this engine's (SQLite's) collation; PostgreSQL gets a
    plain TEXT column and compares `lower()` of both sides, which in its C
    locale folds ASCII only, as NOCASE does. NOCASE columns hold ASCII texts;
    against a BINARY column the first-written column's collation decides
    here, so PostgreSQL gets lower() only where the NOCASE column is first;
  - PostgreSQL runs FULL JOIN only over conditions it can merge or hash
    (equalities, all of them): where it refuses a condition with SQLSTATE
    0A000 nothing is compared;
  - with no NULLS FIRST/LAST written, NULL sorts as the smallest value here:
    every ORDER BY item writes its NULL placement; ORDER BY lists end in the
    rows' ids so LIMIT cuts one order;
  - an interval of -1 of a unit is written in the singular here ('-1 day'):
    none is stored;
  - a REAL cast to INTEGER truncates here and rounds in PostgreSQL, which is
    given trunc() first and BIGINT (its INTEGER is 32 bits; REAL casts
    become DOUBLE PRECISION there, `DIALECT`);
  - one 64-bit REAL: PostgreSQL's column is DOUBLE PRECISION; avg() is REAL
    here and NUMERIC there (compared as floats); sum() of integers is cast to
    BIGINT (NUMERIC in PostgreSQL once it may pass BIGINT);
  - a grouped query names only grouped columns (this engine takes the first
    row's value of an ungrouped one where PostgreSQL refuses);
  - a subquery in ON that reads the joined rows and LATERAL as the first FROM
    item are refused here: ON subqueries are uncorrelated;
  - not built here, so never generated: column lists on table aliases, VALUES
    as a FROM item, row constructors, string_agg/array_agg.
"""
from __future__ import annotations

import dataclasses

from peer import lit
from peer import Query, RandomChoices, Workload, in_transaction

TABLES = ("a", "b", "c", "d", "e")
# ... and the table keyed by TEXT (`Gen.text_key_tables`)
NAMED = TABLES + ("tk",)
# (digits among them: the keys a CAST of the left row's INTEGER to TEXT meets)
TEXTS = ["", "a", "ab", "b", "é", "日本", " a", "a ", "x'y", "zz", "B", "1", "2", "10", "-1"]
# NOCASE texts: ASCII only, in several cases.
NOCASE = ["a", "A", "ab", "AB", "aB", "b", "B", "", " a", "zz", "ZZ", "x_y"]
REALS = [-1.0, 0.0, 0.5, 1.0, 2.0, 2.5, 3.0, -0.0, 1e10, 4.0]
DATES = ["2024-01-01", "2024-01-02", "2024-02-29", "1999-12-31"]
# Intervals of equal length spelled apart ('1 day' and '24 hours', '1 mon' and
# '30 days'); none of -1 of a unit, which this engine writes in the singular.
SPANS = ["1 day", "24 hours", "1 mon", "30 days", "2 hours", "120 minutes", "0 seconds", "-2 days"]
# Spelled apart on the two engines, filled in by `Gen.instances` ({ci} and the
# others in templates): NOCASE compared through lower() there; a REAL cast to
# INTEGER truncates here and rounds there, whose INTEGER is 32 bits and REAL
# 4 bytes.
# The codes of `tk` (besides its fillers 'c-1', 'c0', ...): the texts of the
# t and n columns, their other cases, trailing spaces and texts close to a filler.
TK_CODES = sorted(set(TEXTS) | set(NOCASE) | {"C05", "c05 ", "c5 ", "C1", "c01", "A ", "ab ", "X_Y", "Zz", "é ", "日本 "})
TK_NAMES = ["", "a", "A", "ab", "b", "a ", "1", "10", "x'y", "zz"]
# RTRIM texts of `tk`: trailing spaces of none to two.
TK_RTRIM = ["", " ", "a", "a ", "a  ", " a", "ab", "ab ", "b", "b ", "x'y", "1 "]
DIALECT = {"ci": ("", "lower"), "rtrim": ("", "rtrim"), "tr": ("", "trunc"), "int": ("INTEGER", "BIGINT"), "dbl": ("REAL", "DOUBLE PRECISION")}
KEEP = {name: "{%s}" % name for name in DIALECT}
JOIN_TYPES = ["JOIN", "INNER JOIN", "LEFT JOIN", "LEFT OUTER JOIN", "RIGHT JOIN", "FULL JOIN", "FULL OUTER JOIN"]


def refused(ours, pg) -> bool:
    """This engine refuses the statement as unsupported (PostgreSQL runs it)."""
    return ours.kind == "error" and ours.error_class == "NotSupportedError"


def pg_full_refused(ours, pg) -> bool:
    """PostgreSQL runs FULL JOIN only over merge- or hash-joinable conditions."""
    return pg.kind == "error" and pg.error_class == "0A000" and "FULL JOIN" in pg.message


class Gen(RandomChoices):
    def __init__(self, rng):
        self.rng = rng

    # ------------------------------------------------------------ helpers
    def nl(self):
        return self.pick([" NULLS FIRST", " NULLS LAST"])

    def dir(self):
        return self.pick(["", " DESC"]) + self.nl()

    def ival(self):
        return str(self.rng.randint(-1, 4))

    def small_tab(self):
        """A table of at most 20 rows (not `c` in the seeds where it is big)."""
        return self.pick(["a", "b", "d", "e"] if self.big else ["a", "b", "c", "d"])

    def tab(self, allow_empty=True):
        return self.pick(["a", "b", "c", "d", "a", "b", "c", "d"] + (["e"] if allow_empty else []))

    # ------------------------------------------------------------ data
    def setup(self):
        rng = self.rng
        out = []
        cols = "(id INTEGER PRIMARY KEY, k INTEGER, v INTEGER, r REAL, t TEXT, n TEXT%s, dt DATE, ts TIMESTAMP, iv INTERVAL, u INTEGER)"
        # Now and then `c` holds a few hundred rows (one table only: chains
        # of four over several big tables would cross millions of rows).
        big = self.chance(0.1)
        self.big = big
        for name in TABLES:
            if name == "e":
                rows = []
            else:
                n = rng.randint(100, 300) if big and name == "c" else self.pick([0, 1, 3, 6, 10, 14, 14, 20])
                span = 1000 if big and name == "c" else 30
                # u: distinct where not NULL (a UNIQUE index's column)
                us = rng.sample(range(-3, span + 10), n)
                rows = [(i, self.key(), self.small(), self.real(), self.text(), self.nocase(), self.date(), self.stamp(),
                         self.span(), None if self.chance(0.2) else u)
                        for i, u in zip(rng.sample(range(1, span), n), us)]
            for copy in ("i_", "n_"):
                ours = "CREATE TABLE %s%s %s" % (copy, name, cols % " COLLATE NOCASE")
                pg = "CREATE TABLE %s%s %s" % (copy, name, (cols % "").replace("REAL", "DOUBLE PRECISION"))
                out.append(Query(ours, pg_sql=pg))
                # indexes made before the rows, or built over them
                early = copy == "i_" and self.chance(0.5)
                if early:
                    out.extend(self.indexes(name))
                for k in range(0, len(rows), 200):
                    out.append("INSERT INTO %s%s VALUES %s" % (copy, name, ", ".join(
                        "(" + ", ".join(lit(x) for x in row) + ")" for row in rows[k:k + 200])))
                if copy == "i_" and not early:
                    out.extend(self.indexes(name))
        out.extend(self.text_key_tables())
        for copy in ("i_", "n_"):
            out.append("CREATE VIEW %svb AS SELECT id, k, v, t FROM %sb WHERE v IS NOT NULL" % (copy, copy))
            out.append("CREATE VIEW %svab AS SELECT x.id AS aid, y.id AS bid, x.k, y.v FROM %sa x LEFT JOIN %sb y ON y.k = x.k"
                       % (copy, copy, copy))
        return out

    def text_key_tables(self):
        """`tk`, keyed by TEXT: on `i_tk` the primary key is the TEXT `code`
        (and some of the indexes on (name, k), the NOCASE `nn` and k), on
        `n_tk` the INTEGER `rid`, so reads of `n_tk` never look a code up.
        Codes differ in case and trailing spaces and hold the other tables'
        t and n texts, plus fillers 'c-1'..'cN' that `'c' || k` meets; a seed's
        `tk` mostly holds enough rows for joins from the small tables to look
        their keys up one by one."""
        rng = self.rng
        n = self.pick([0, 5, 40, 80, 80, 150, 250])
        codes = TK_CODES + ["c%d" % i for i in range(-1, 240)]
        codes = rng.sample(codes, min(n, len(codes)))
        rows = [(code, rid, self.pick(TK_NAMES) if self.chance(0.85) else None, self.nocase(), self.tk_rtrim(), self.key(),
                 self.small())
                for rid, code in zip(rng.sample(range(1, 1000), len(codes)), codes)]
        self.tk_rid = 1000
        out = []
        for copy in ("i_", "n_"):
            keys = ("code TEXT PRIMARY KEY, rid INTEGER", "code TEXT, rid INTEGER PRIMARY KEY")[copy == "n_"]
            cols = "(%s, name TEXT, nn TEXT%%s, rt TEXT%%s, k INTEGER, v INTEGER)" % keys
            out.append(Query("CREATE TABLE %stk %s" % (copy, cols % (" COLLATE NOCASE", " COLLATE RTRIM")),
                             pg_sql="CREATE TABLE %stk %s" % (copy, cols % ("", ""))))
            early = copy == "i_" and self.chance(0.5)
            idx = [x for x in ("CREATE INDEX i_tk_name ON i_tk (name, k)", "CREATE INDEX i_tk_nn ON i_tk (nn)",
                               "CREATE INDEX i_tk_rt ON i_tk (rt)", "CREATE INDEX i_tk_k ON i_tk (k)") if copy == "i_" and self.chance(0.7)]
            if early:
                out.extend(idx)
            for k in range(0, len(rows), 200):
                out.append("INSERT INTO %stk VALUES %s" % (copy, ", ".join(
                    "(" + ", ".join(lit(x) for x in row) + ")" for row in rows[k:k + 200])))
            if not early:
                out.extend(idx)
        return out

    def tk_rtrim(self):
        return None if self.chance(0.15) else self.pick(TK_RTRIM)

    def indexes(self, name):
        """The indexes of one `i_` table (some of them, at random)."""
        t = "i_" + name
        xs = [
            "CREATE INDEX %s_k ON %s (k)" % (t, t),
            "CREATE INDEX %s_kv ON %s (k, v)" % (t, t),
            "CREATE INDEX %s_vp ON %s (v) WHERE v > 0" % (t, t),
            "CREATE INDEX %s_k2 ON %s ((k * 2))" % (t, t),
            "CREATE INDEX %s_t ON %s (t)" % (t, t),
            "CREATE INDEX %s_n ON %s (n)" % (t, t),
            "CREATE INDEX %s_r ON %s (r)" % (t, t),
            "CREATE INDEX %s_kp ON %s (k) WHERE k IS NOT NULL" % (t, t),
            "CREATE INDEX %s_ts ON %s (ts)" % (t, t),
            "CREATE INDEX %s_dt ON %s (dt, k)" % (t, t),
            "CREATE INDEX %s_iv ON %s (iv)" % (t, t),
            "CREATE UNIQUE INDEX %s_u ON %s (u)" % (t, t),
            "CREATE UNIQUE INDEX %s_uk ON %s (u, k)" % (t, t),
        ]
        return [x for x in xs if self.chance(0.6)]

    def key(self):
        return None if self.chance(0.2) else self.rng.randint(-1, 4)

    def small(self):
        return None if self.chance(0.2) else self.rng.randint(-2, 5)

    def real(self):
        return None if self.chance(0.2) else self.pick(REALS)

    def text(self):
        return None if self.chance(0.2) else self.pick(TEXTS)

    def date(self):
        return None if self.chance(0.2) else self.pick(DATES)

    def stamp(self):
        return None if self.chance(0.2) else self.pick(DATES) + self.pick([" 00:00:00", " 00:00:00", " 12:30:00"])

    def span(self):
        return None if self.chance(0.2) else self.pick(SPANS)

    def nocase(self):
        return None if self.chance(0.2) else self.pick(NOCASE)

    # ------------------------------------------------------------ conditions
    def eq(self, l, r):
        """An equality the planner may hash or probe an index with."""
        return self.pick([
            "{l}.k = {r}.k", "{l}.k = {r}.k", "{r}.k = {l}.k", "{l}.id = {r}.k", "{l}.k = {r}.id", "{l}.v = {r}.k",
            "{l}.k = {r}.r", "{l}.r = {r}.r", "{l}.t = {r}.t", "{ci}({l}.n) = {ci}({r}.n)", "{l}.k + 1 = {r}.k",
            "{r}.k * 2 = {l}.v", "{l}.k = {r}.k AND {l}.v = {r}.v", "{l}.v = {r}.v AND {r}.v > 0",
            "{l}.id = {r}.id", "{r}.r = {l}.v", "{r}.k = {l}.v + 1", "{r}.id = {l}.k * 2", "{r}.k = coalesce({l}.k, {l}.v)",
            "{r}.k = {l}.k AND {r}.v = {l}.v AND {r}.t = {l}.t", "{l}.r = {r}.k", "{l}.r = {r}.id",
            # the first-written column's collation decides: NOCASE, then BINARY
            "{ci}({l}.n) = {ci}({r}.t)", "{r}.t = {l}.n",
            # DATE against TIMESTAMP, intervals of one length spelled apart
            "{l}.dt = {r}.dt", "{l}.dt = {r}.ts", "{r}.ts = {l}.dt", "{l}.ts = {r}.ts", "{l}.iv = {r}.iv",
            "{l}.dt = {r}.dt AND {l}.k = {r}.k",
            # a right column against an expression over the left row
            "{r}.k = {l}.k - {l}.v", "{l}.v * {l}.k = {r}.id", "{r}.k = CASE {l}.k WHEN 1 THEN {l}.v ELSE {l}.k END",
            "{r}.r = {l}.k / 2.0", "{r}.t = lower({l}.t)", "{r}.t = {l}.t || ''", "{r}.k = {l}.k + 1 AND {r}.v = {l}.v",
            "{r}.id = coalesce({l}.v, 0) + 1 AND {r}.v > 0",
            # ... and against the u column (a UNIQUE index on the indexed copies)
            "{r}.u = {l}.k + {l}.v", "{r}.u = coalesce({l}.u, {l}.k, -1)", "{r}.u = CAST({tr}({l}.r) AS {int})",
            "{r}.t = CAST({l}.k AS TEXT)", "{r}.r = CAST({l}.v AS {dbl}) / 2",
            "{r}.u = CASE WHEN {l}.v > 0 THEN {l}.k ELSE {l}.id END",
        ]).format(l=l, r=r, **KEEP)

    def cond(self, l, r):
        """An ON condition between the row of `l` (left, preserved by LEFT
        JOIN) and `r`."""
        k = self.rng.random()
        if k < 0.45:
            return self.eq(l, r)
        if k < 0.6:
            # terms on either side's columns beside the equality
            return "%s AND %s" % (self.eq(l, r), self.pick([
                "{l}.v > 1", "{l}.t IS NOT NULL", "{r}.v > 0", "{r}.t <> ''", "{l}.k = 1", "{r}.r IS NULL",
                "{l}.v < {r}.v", "{l}.id <> {r}.id", "{r}.k IN (1, 2, 3)", "{l}.r >= 0", "{r}.v > {l}.v",
                "{ci}({r}.n) = {ci}('AB')", "{ci}({l}.n) <> {ci}('a')", "{r}.v BETWEEN 0 AND 3", "{l}.t IN ('a', 'b', '')",
            ]).format(l=l, r=r, **KEEP))
        return self.pick([
            "{l}.k < {r}.k", "{l}.v <> {r}.v", "{l}.r >= {r}.k", "{r}.k BETWEEN {l}.k AND {l}.v",
            "{l}.k = {r}.k OR {l}.v = {r}.v", "{l}.k = {r}.k OR {r}.k IS NULL", "{l}.id = {r}.k OR {l}.t = {r}.t",
            "true", "false", "{r}.k = 2", "{l}.k = 1", "1 = 1", "{l}.v > 2",
            "{l}.k IS NOT DISTINCT FROM {r}.k", "{l}.t IS NOT DISTINCT FROM {r}.t", "{l}.k IS DISTINCT FROM {r}.k",
            "coalesce({l}.k, 0) = coalesce({r}.k, 0)", "abs({l}.v - {r}.v) <= 1", "{l}.t || 'x' = {r}.t || 'x'",
            "length({l}.t) = {r}.k", "{l}.id = {r}.k AND {l}.r < {r}.r", "NOT ({l}.k = {r}.k)",
            "{l}.k = {r}.k AND ({l}.v > 0 OR {r}.v > 0)", "{r}.k IN ({l}.k, {l}.v)", "{l}.k IN ({r}.k, {r}.v, 3)",
            "coalesce({l}.v, {r}.v) = {r}.k", "CASE WHEN {r}.k IS NULL THEN 0 ELSE {r}.k END = {l}.k",
            "{ci}({l}.n) < {ci}({r}.n)", "{l}.t < {r}.t", "{l}.k = (SELECT max(k) FROM {{e}})",
            "{r}.k IN (SELECT k FROM {{c}} WHERE v > 0)", "{l}.ts < {r}.ts", "{l}.iv < {r}.iv", "{r}.dt BETWEEN {l}.dt AND {l}.ts", "CASE WHEN {l}.v > 0 THEN {l}.k ELSE {l}.v END = {r}.k",
            "{r}.k + 1 = {l}.v", "{l}.k = {r}.r * 2", "{r}.t || '' = {l}.t", "{r}.k * 2 = {l}.v + 1 AND {l}.id < {r}.id",
        ]).format(l=l, r=r, **KEEP)

    def kcond(self, l, r):
        """An ON condition reading only id, k and v of `l` (a CTE's or
        derived table's columns)."""
        return self.pick([
            "{l}.k = {r}.k", "{l}.id = {r}.k", "{l}.v = {r}.v", "{l}.k = {r}.r", "{l}.k < {r}.k", "{l}.k = {r}.k OR {l}.v = {r}.v",
            "{l}.k IS NOT DISTINCT FROM {r}.k", "{l}.k = {r}.k AND {l}.v > 0", "{l}.k = {r}.k AND {r}.v > 0", "true",
        ]).format(l=l, r=r)

    def where_after(self, l, r, null_rejecting=None):
        """A WHERE over the rows of an outer join of `l` and `r`."""
        rej = ["{r}.v > 0", "{r}.k = {l}.k", "{r}.t IS NOT NULL", "{r}.id IS NOT NULL", "{r}.k IN (0, 1, 2)",
               "{l}.v + {r}.v > 1", "{r}.r < 2"]
        keep = ["{r}.id IS NULL", "{l}.id IS NULL", "coalesce({r}.v, 0) = 0", "{r}.v IS NULL OR {r}.v > 1",
                "{r}.k IS NOT DISTINCT FROM {l}.k", "NOT ({r}.v > 0)", "{r}.v IS DISTINCT FROM 2", "{l}.k > 0",
                "{l}.id IS NOT NULL AND {r}.id IS NULL", "coalesce({r}.t, {l}.t) <> 'a'"]
        xs = rej if null_rejecting else keep if null_rejecting is False else rej + keep
        return self.pick(xs).format(l=l, r=r)

    def ids(self, aliases):
        return ", ".join("%s.id" % x for x in aliases)

    def order_ids(self, aliases):
        return ", ".join("%s.id%s" % (x, self.dir()) for x in aliases)

    def cols(self, aliases):
        extra = [self.pick(["%s.k", "%s.v", "%s.t", "%s.r", "%s.n", "%s.dt", "%s.ts", "%s.iv::text"]) % self.pick(aliases) for _ in range(self.rng.randint(0, 2))]
        return ", ".join([self.ids(aliases)] + extra)

    def limit(self):
        k = self.rng.random()
        if k < 0.5:
            return " LIMIT %d" % self.rng.randint(0, 6)
        if k < 0.7:
            return " LIMIT %d OFFSET %d" % (self.rng.randint(1, 5), self.rng.randint(0, 4))
        return ""

    def finish(self, sql, aliases, order=0.3):
        """`sql` as a Query, now and then ordered by every alias's id and cut."""
        if self.chance(order):
            return Query("%s ORDER BY %s%s" % (sql, self.order_ids(aliases), self.limit()), ordered=True)
        return Query(sql)

    def jt(self):
        return self.pick(JOIN_TYPES)

    # ------------------------------------------------------------ reads
    def q_two(self):
        jt = self.jt()
        x, y = self.tab(), self.tab()
        on = self.cond("x", "y")
        cols = self.cols(["x", "y"])
        where = ""
        if self.chance(0.35):
            if "RIGHT" in jt:
                where = self.where_after("y", "x")
            elif "LEFT" in jt or "FULL" in jt:
                where = self.where_after("x", "y")
            else:
                where = self.pick(["x.v > 0", "y.k IS NULL", "x.t = y.t", "x.k + y.k > 2"])
        sql = "SELECT %s FROM {%s} x %s {%s} y ON %s" % (cols, x, jt, y, on)
        if "FULL" in jt and self.chance(0.7):
            # PostgreSQL runs FULL JOIN over equalities only: it is given the
            # LEFT JOIN and the right side's unmatched rows (x.id, a primary
            # key, is NULL only on those)
            left = "SELECT %s FROM {%s} x LEFT JOIN {%s} y ON %s%s" % (cols, x, y, on, " WHERE " + where if where else "")
            right = "SELECT %s FROM {%s} x RIGHT JOIN {%s} y ON %s WHERE x.id IS NULL%s" % (
                cols, x, y, on, " AND (%s)" % where if where else "")
            return Query(sql + (" WHERE " + where if where else ""), pg_sql=left + " UNION ALL " + right)
        return self.finish(sql + (" WHERE " + where if where else ""), ["x", "y"])

    def q_cross(self):
        x, y = self.tab(), self.tab()
        k = self.rng.random()
        if k < 0.3:
            sql = "SELECT x.id, y.id FROM {%s} x CROSS JOIN {%s} y" % (x, y)
            if self.chance(0.6):
                sql += " WHERE " + self.cond("x", "y")
        elif k < 0.6:
            sql = "SELECT x.id, y.id FROM {%s} x, {%s} y WHERE %s" % (x, y, self.cond("x", "y"))
        elif k < 0.8:
            z = self.tab()
            sql = "SELECT x.id, y.id, z.id FROM {%s} x, {%s} y, {%s} z WHERE %s AND %s" % (
                x, y, z, self.eq("x", "y"), self.pick([self.eq("y", "z"), self.eq("x", "z"), self.cond("z", "y")]))
            return self.finish(sql, ["x", "y", "z"])
        else:
            sql = "SELECT x.id, y.id FROM {%s} x CROSS JOIN {%s} y %s {%s} z ON %s" % (
                x, y, self.pick(["JOIN", "LEFT JOIN"]), self.tab(), self.cond("y", "z"))
        return self.finish(sql, ["x", "y"])

    def q_self(self):
        x = self.tab(False)
        jt = self.jt()
        sql = "SELECT x.id, y.id, x.k FROM {%s} x %s {%s} y ON %s" % (x, jt, x, self.pick([
            "x.k = y.k AND x.id < y.id", "x.k = y.k AND x.id <> y.id", "y.id = x.k", "x.v = y.k",
            "x.k IS NOT DISTINCT FROM y.k AND x.id > y.id", "{ci}(x.n) = {ci}(y.n) AND x.id < y.id", "x.id = y.id",
            "x.r = y.k", "x.id < y.id AND x.v = y.v",
        ]))
        return self.finish(sql, ["x", "y"])

    def q_chain(self):
        """Three or four tables joined one after another; each ON reads the
        new table and one to its left."""
        n = self.pick([3, 3, 4])
        aliases = ["x", "y", "z", "u"][:n]
        sql = "{%s} x" % self.tab()
        for i in range(1, n):
            new = aliases[i]
            old = self.pick(aliases[:i])
            sql += " %s {%s} %s ON %s" % (self.jt(), self.tab(), new, self.cond(old, new))
        where = ""
        if self.chance(0.3):
            l, r = self.rng.sample(aliases, 2)
            where = " WHERE " + self.where_after(l, r)
        return self.finish("SELECT %s FROM %s%s" % (self.cols(aliases), sql, where), aliases)

    def q_nested(self):
        """A join's rows joined again as one item: the inner join's rows, or
        their absence, are what the outer join preserves or adds. (A
        parenthesized join is refused here as a FROM source: the inner join
        is a derived table, and now and then the refusal is checked.)"""
        x, y, z = self.tab(), self.tab(), self.tab()
        inner = self.pick(["JOIN", "LEFT JOIN", "FULL JOIN", "RIGHT JOIN"])
        outer = self.jt()
        if self.chance(0.05):
            return Query("SELECT x.id, y.id, z.id FROM {%s} x %s ({%s} y %s {%s} z ON %s) ON %s" % (
                x, outer, y, inner, z, self.eq("y", "z"), self.eq("x", "y")), agree=refused)
        body = "SELECT y.id, y.k, y.v, y.r, y.t, y.n, y.dt, y.ts, y.iv, y.u, z.id AS zid, z.k AS zk FROM {%s} y %s {%s} z ON %s" % (
            y, inner, z, self.cond("y", "z"))
        on = self.pick([self.cond("x", "s"), self.cond("x", "s"), "x.k = s.zk", "x.k = s.zk AND s.k = x.v", "s.zk IS NULL"])
        if self.chance(0.3):
            sql = "SELECT x.id, s.id, s.zid FROM (%s) s %s {%s} x ON %s" % (body, outer, x, on)
        else:
            sql = "SELECT x.id, s.id, s.zid FROM {%s} x %s (%s) s ON %s" % (x, outer, body, on)
        if self.chance(0.3):
            return Query("%s ORDER BY x.id%s, s.id%s, s.zid%s%s" % (sql, self.dir(), self.dir(), self.dir(), self.limit()),
                         ordered=True)
        return Query(sql)

    def derived(self, alias):
        """A derived table, CTE name or view with columns id, k, v."""
        k = self.rng.random()
        t = self.tab()
        if k < 0.2:
            return "(SELECT id, k, v FROM {%s} WHERE %s) %s" % (t, self.pick(["v > 0", "k IS NOT NULL", "t <> 'a'", "true"]), alias)
        if k < 0.35:
            return "(SELECT k AS id, k, max(v) AS v FROM {%s} GROUP BY k) %s" % (t, alias)
        if k < 0.45:
            return "(SELECT DISTINCT k AS id, k, v FROM {%s}) %s" % (t, alias)
        if k < 0.55:
            return "(SELECT id, k, v FROM {%s} ORDER BY id%s LIMIT %d) %s" % (t, self.pick(["", " DESC"]), self.rng.randint(0, 4), alias)
        if k < 0.7:
            return "{vb} %s" % alias
        if k < 0.8:
            return "(SELECT y.id, y.k, y.v FROM {%s} x JOIN {%s} y ON %s) %s" % (t, self.tab(), self.eq("x", "y"), alias)
        if k < 0.9:
            return "(SELECT aid AS id, k, v FROM {vab}) %s" % alias
        return "(SELECT id, k, v FROM {%s} UNION ALL SELECT id + 100, v, k FROM {%s}) %s" % (t, self.tab(), alias)

    def q_derived(self):
        jt = self.jt()
        x = self.tab()
        on = self.pick(["x.k = s.k", "x.id = s.id", "x.v = s.k", "x.k = s.k AND s.v > 0", "x.k IS NOT DISTINCT FROM s.k",
                        "x.k < s.k", "s.k = 1", "x.k = s.k OR x.v = s.v"])
        cols = "x.id, s.id, s.k, s.v"
        k = self.rng.random()
        if k < 0.6:
            if self.chance(0.5):
                sql = "SELECT %s FROM {%s} x %s %s ON %s" % (cols, x, jt, self.derived("s"), on)
            else:
                sql = "SELECT %s FROM %s %s {%s} x ON %s" % (cols, self.derived("s"), jt, x, on)
            return self.finish(sql, ["x", "s"], order=0.0)
        if k < 0.85:
            # a CTE read twice, joined to itself and to a table
            body = self.pick(["SELECT id, k, v FROM {%s} WHERE v IS NOT NULL" % self.tab(),
                              "SELECT k, count(*) AS c FROM {%s} GROUP BY k" % self.tab(),
                              # (a join of the big table read twice and joined again
                              # would cross it four times: hundreds of millions of rows)
                              "SELECT x.id, x.k, y.v FROM {%s} x LEFT JOIN {%s} y ON %s" % (
                                  self.small_tab(), self.small_tab(), self.eq("x", "y"))])
            if "count" in body:
                return Query("WITH w AS (%s) SELECT w1.k, w1.c, w2.c, x.id FROM w w1 %s w w2 ON %s %s {%s} x ON x.k = w1.k" % (
                    body, self.jt(), self.pick(["w1.k = w2.k", "w1.c = w2.c", "w1.k < w2.k"]), self.pick(["JOIN", "LEFT JOIN", "FULL JOIN"]), self.tab()))
            return Query("WITH w AS (%s) SELECT w1.id, w2.id, x.id FROM w w1 %s w w2 ON %s %s {%s} x ON %s" % (
                body, self.jt(), self.pick(["w1.k = w2.k", "w1.id = w2.id", "w1.v = w2.k AND w1.id <> w2.id"]),
                self.pick(["JOIN", "LEFT JOIN", "RIGHT JOIN"]), self.tab(), self.kcond("w2", "x")))
        return Query("SELECT x.id, v.aid, v.bid, v.v FROM {%s} x %s {vab} v ON %s" % (
            x, jt, self.pick(["v.aid = x.id", "v.k = x.k", "v.bid = x.id", "v.v = x.v AND v.k = x.k"])))

    def q_lateral(self):
        x = self.tab()
        y = self.tab()
        body = self.pick([
            "SELECT y.id AS yid, y.v FROM {%s} y WHERE y.k = x.k" % y,
            "SELECT y.id AS yid, y.v FROM {%s} y WHERE y.k = x.k ORDER BY y.v%s, y.id LIMIT %d" % (y, self.dir(), self.rng.randint(0, 2)),
            "SELECT count(*) AS yid, max(y.v) AS v FROM {%s} y WHERE y.k = x.k" % y,
            "SELECT y.id AS yid, y.v FROM {%s} y WHERE y.v > x.v" % y,
            "SELECT y.id AS yid, x.v + y.v AS v FROM {%s} y WHERE y.k IS NOT DISTINCT FROM x.k AND y.id <> x.id" % y,
            "SELECT sum(y.v)::bigint AS yid, min(y.v) AS v FROM {%s} y WHERE y.k = x.k GROUP BY y.k" % y,
        ])
        form = self.pick(["{%s} x, LATERAL (%s) l", "{%s} x CROSS JOIN LATERAL (%s) l", "{%s} x JOIN LATERAL (%s) l ON true",
                          "{%s} x LEFT JOIN LATERAL (%s) l ON true", "{%s} x LEFT JOIN LATERAL (%s) l ON l.v > 0"]) % (x, body)
        sql = "SELECT x.id, l.yid, l.v FROM %s" % form
        if self.chance(0.3):
            sql += " WHERE " + self.pick(["l.v IS NULL", "l.yid > 0", "x.k > 0", "l.v > x.v"])
        return Query(sql)

    def q_grouped(self):
        jt = self.pick(["JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN", "LEFT JOIN"])
        x, y = self.tab(), self.tab()
        on = self.cond("x", "y")
        # (no NOCASE key: a group's spelling is its first row's here)
        g = self.pick(["x.k", "y.k", "x.t", "y.v", "x.k, y.v", "coalesce(y.k, -9)", "x.r"])
        aggs = ", ".join(self.pick(["count(*)", "count(y.id)", "sum(y.v)::bigint", "max(x.t)", "min(y.r)", "count(DISTINCT y.k)",
                                    "avg(y.v)", "sum(x.r)", "count(*) FILTER (WHERE y.id IS NULL)", "max(y.id) - min(x.id)"])
                         for _ in range(self.rng.randint(1, 3)))
        having = " HAVING count(*) > %d" % self.rng.randint(0, 2) if self.chance(0.3) else ""
        sql = "SELECT %s, %s FROM {%s} x %s {%s} y ON %s GROUP BY %s%s" % (g, aggs, x, jt, y, on, g, having)
        if self.chance(0.3):
            n = g.count(",") + 1
            return Query("%s ORDER BY %s LIMIT %d" % (sql, ", ".join("%d%s" % (i + 1, self.dir()) for i in range(n)), self.rng.randint(1, 5)),
                         ordered=True)
        if self.chance(0.3):
            return Query("SELECT %s FROM {%s} x %s {%s} y ON %s" % (
                self.pick(["count(*)", "count(y.id), count(x.id)", "sum(x.v + y.v)::bigint", "max(y.t), min(x.t)", "avg(x.r)"]),
                x, jt, y, on))
        return Query(sql)

    def q_distinct_order(self):
        x, y = self.tab(), self.tab()
        jt = self.jt()
        on = self.cond("x", "y")
        k = self.rng.random()
        if k < 0.35:
            return Query("SELECT DISTINCT %s FROM {%s} x %s {%s} y ON %s" % (
                self.pick(["x.k, y.k", "y.v", "x.t, y.t", "y.r", "x.k"]), x, jt, y, on))
        if k < 0.7:
            key = self.pick(["y.v", "x.k", "y.t", "x.r", "y.k + x.k"])
            return Query("SELECT x.id, y.id, %s FROM {%s} x %s {%s} y ON %s ORDER BY %s%s, x.id%s, y.id%s%s" % (
                key, x, jt, y, on, key, self.dir(), self.dir(), self.dir(), self.limit()), ordered=True)
        if k < 0.85:
            return Query("SELECT x.id, y.id, row_number() OVER (PARTITION BY x.id ORDER BY y.id%s) FROM {%s} x %s {%s} y ON %s" % (
                self.nl(), x, jt, y, on))
        return Query("SELECT DISTINCT x.k, y.k FROM {%s} x %s {%s} y ON %s ORDER BY 1%s, 2%s LIMIT %d" % (
            x, jt, y, on, self.dir(), self.dir(), self.rng.randint(1, 4)), ordered=True)

    def q_sub(self):
        """Joins inside subqueries and subqueries over a join."""
        x, y = self.tab(), self.tab()
        return Query(self.pick([
            "SELECT z.id FROM {%s} z WHERE z.k IN (SELECT y.k FROM {%s} x JOIN {%s} y ON %s)" % (self.tab(), x, y, self.eq("x", "y")),
            "SELECT z.id FROM {%s} z WHERE EXISTS (SELECT 1 FROM {%s} x LEFT JOIN {%s} y ON %s WHERE x.k = z.k AND y.id IS NULL)" % (
                self.tab(), x, y, self.eq("x", "y")),
            "SELECT z.id, (SELECT count(*) FROM {%s} x JOIN {%s} y ON %s WHERE x.k = z.k) FROM {%s} z" % (x, y, self.eq("x", "y"), self.tab()),
            "SELECT count(*) FROM (SELECT x.id, y.id AS yid FROM {%s} x %s {%s} y ON %s) s" % (x, self.jt(), y, self.cond("x", "y")),
            "SELECT x.id, y.id FROM {%s} x LEFT JOIN {%s} y ON %s WHERE x.v NOT IN (SELECT v FROM {%s} WHERE v IS NOT NULL)" % (
                x, y, self.eq("x", "y"), self.tab()),
            "SELECT x.id, y.id FROM {%s} x JOIN {%s} y ON %s UNION SELECT y.id, x.id FROM {%s} x LEFT JOIN {%s} y ON %s" % (
                x, y, self.eq("x", "y"), y, x, self.eq("x", "y")),
        ]))

    def q_more(self):
        """LATERAL over two tables to its left, a NULL-extended row read by
        LATERAL, WHERE terms across both sides, parameters in ON, top-k and
        grouped orders over joined rows."""
        x, y, z = self.tab(), self.tab(), self.tab()
        jt = self.jt()
        on = self.cond("x", "y")
        k = self.rng.random()
        if k < 0.15:
            return Query("SELECT x.id, y.id, l.c FROM {%s} x %s {%s} y ON %s, LATERAL (SELECT count(*) AS c FROM {%s} z "
                         "WHERE z.k = x.k AND z.v %s y.v) l" % (x, self.pick(["JOIN", "LEFT JOIN"]), y, self.eq("x", "y"), z,
                                                               self.pick(["=", "<", "IS NOT DISTINCT FROM"])))
        if k < 0.25:
            return Query("SELECT x.id, y.id, l.zid FROM {%s} x LEFT JOIN {%s} y ON %s LEFT JOIN LATERAL (SELECT z.id AS zid "
                         "FROM {%s} z WHERE z.k = y.k ORDER BY z.id LIMIT 1) l ON true" % (x, y, self.eq("x", "y"), z))
        if k < 0.4:
            return Query("SELECT x.id, y.id FROM {%s} x %s {%s} y ON %s WHERE %s" % (x, jt, y, on, self.pick([
                "x.k = 1 OR y.k = 2", "x.v > y.v OR y.v IS NULL", "NOT (x.k = 1 AND y.k = 1)", "(x.t, 1) IS NOT NULL",
                "coalesce(x.k, y.k) = 2", "x.id + coalesce(y.id, 0) > 10", "x.k IN (SELECT k FROM {%s})" % z,
                "EXISTS (SELECT 1 FROM {%s} z WHERE z.k = y.k)" % z, "y.v NOT IN (1, 2)", "x.t IS NULL AND y.t IS NULL",
            ]).replace("(x.t, 1) IS NOT NULL", "x.t IS NOT NULL")))
        if k < 0.6:
            p = [self.rng.randint(-1, 4), self.rng.randint(-2, 5)]
            sql = "SELECT x.id, y.id FROM {%s} x %s {%s} y ON %s" % (x, jt, y, self.pick([
                "x.k = y.k AND y.v > $2", "y.k = $1 AND x.k = y.k", "x.k = y.k + $1", "y.k = $1", "x.k = $1 AND y.v = x.v",
                "x.k = y.k OR y.v = $2", "y.k IN ($1, $2) AND x.k = y.k", "y.u = x.k + $1", "y.k = coalesce(x.v, $1) AND y.v > $2",
                "y.u = CASE WHEN x.v > $2 THEN x.id ELSE x.k END", "y.t = CAST(x.k + $1 AS TEXT)"]))
            return Query(sql, params=p[:2 if "$2" in sql else 1])
        if k < 0.8:
            key = self.pick(["y.v", "x.v + y.v", "coalesce(y.t, x.t)", "y.r", "count(*)", "max(y.v)"])
            if key in ("count(*)", "max(y.v)"):
                return Query("SELECT x.id, %s FROM {%s} x %s {%s} y ON %s GROUP BY x.id ORDER BY 2%s, 1%s LIMIT %d" % (
                    key, x, self.pick(["JOIN", "LEFT JOIN"]), y, on, self.dir(), self.dir(), self.rng.randint(1, 4)), ordered=True)
            return Query("SELECT x.id, y.id, %s FROM {%s} x %s {%s} y ON %s ORDER BY %s%s, x.id%s, y.id%s LIMIT %d OFFSET %d" % (
                key, x, jt, y, on, key, self.dir(), self.dir(), self.dir(), self.rng.randint(1, 6), self.rng.randint(0, 3)), ordered=True)
        return Query("SELECT x.k, count(*), count(y.id), sum(y.v)::bigint, max(z.id) FROM {%s} x %s {%s} y ON %s %s {%s} z ON %s "
                     "GROUP BY x.k HAVING count(y.id) %s %d" % (
                         x, self.pick(["JOIN", "LEFT JOIN"]), y, self.eq("x", "y"), self.pick(["JOIN", "LEFT JOIN", "RIGHT JOIN"]), z,
                         self.cond("y", "z"), self.pick([">=", "<", "="]), self.rng.randint(0, 3)))

    def keyexpr(self, l, r):
        """An equality of an indexed column of `r` (k, r, t, the UNIQUE u, the
        primary key) with an expression over the row of `l`: arithmetic,
        CASE, COALESCE, CAST to INTEGER, REAL or TEXT; NULL on some rows."""
        return self.pick([
            "{r}.k = {l}.v - 1", "{r}.u = {l}.id", "{r}.u = {l}.k * {l}.k - 1", "{r}.u = {l}.id * 2 - {l}.k",
            "{r}.u = {l}.u", "{r}.u = {l}.u + 1", "{r}.id = {l}.u * 2 + 1", "{r}.id = {l}.k + {l}.v",
            "{r}.k = CASE WHEN {l}.v > 0 THEN {l}.v ELSE {l}.k END", "{r}.u = CASE {l}.k WHEN 1 THEN {l}.v WHEN 2 THEN {l}.u ELSE {l}.id END",
            "{r}.k = CASE WHEN {l}.t IS NULL THEN {l}.v WHEN {l}.t = '' THEN 0 ELSE length({l}.t) END",
            "{r}.k = coalesce({l}.v, {l}.k, 0)", "{r}.u = coalesce({l}.k + {l}.v, {l}.id)", "{r}.id = coalesce({l}.u, {l}.id)",
            "{r}.k = CAST({tr}({l}.r) AS {int})", "{r}.u = CAST({tr}({l}.r * 2) AS {int})", "{r}.k = CAST({tr}({l}.v / 2.0) AS {int})",
            "{r}.r = CAST({l}.k AS {dbl})", "{r}.r = CAST({l}.v AS {dbl}) / 2", "{r}.r = CAST(coalesce({l}.u, {l}.k) AS {dbl})",
            "{r}.t = CAST({l}.k AS TEXT)", "{r}.t = CAST({l}.u AS TEXT)", "{r}.t = CAST(CASE WHEN {l}.v > 2 THEN {l}.v ELSE {l}.k END AS TEXT)",
            "{r}.k * 2 = {l}.v + {l}.k",
            # INTEGER on some rows and REAL on others (CASE keeps each branch's
            # type here; PostgreSQL's is DOUBLE PRECISION: the same equalities)
            "{r}.k = CASE WHEN {l}.v > 0 THEN {l}.k ELSE {l}.r END", "{r}.u = coalesce({l}.u, {l}.r)",
            "{r}.r = CASE WHEN {l}.v > 0 THEN {l}.k ELSE {l}.r END", "{r}.id = CASE {l}.k WHEN 1 THEN {l}.r ELSE {l}.v END",
        ]).format(l=l, r=r, **KEEP)

    def q_keyexpr(self):
        """Joins probing the right table's column (indexed on the `i_` copies,
        UNIQUE or not) with a key computed from the left row, a residual term
        beside the key now and then, and filters on either side in WHERE."""
        x, y = self.tab(), self.tab()
        jt = self.pick(["JOIN", "JOIN", "INNER JOIN", "LEFT JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"])
        on = self.keyexpr("x", "y")
        if self.chance(0.5):
            on += " AND " + self.pick(["y.v > x.v", "y.v IS NOT NULL", "x.k > 0", "y.id <> x.id", "y.t <> x.t",
                                       "y.r < 3", "x.u IS NOT NULL", "y.k IS DISTINCT FROM x.k", "x.v + y.v > 1"])
        wheres = []
        if self.chance(0.5):
            wheres.append(self.pick(["x.v > 0", "x.k IS NOT NULL", "x.t <> 'a'", "x.u < 20", "x.id % 2 = 0", "x.r >= 0"]))
        if self.chance(0.4):
            wheres.append(self.pick(["y.v > 0", "y.k IN (1, 2, 3)", "y.u IS NOT NULL", "y.r >= 0", "y.id IS NULL",
                                     "coalesce(y.v, 0) < 3"]))
        where = " WHERE " + " AND ".join(wheres) if wheres else ""
        k = self.rng.random()
        if k < 0.6:
            return self.finish("SELECT x.id, y.id, %s FROM {%s} x %s {%s} y ON %s%s" % (
                self.pick(["y.u", "x.u", "y.k", "y.t", "y.r"]), x, jt, y, on, where), ["x", "y"])
        if k < 0.8:
            z = self.tab()
            jt2 = self.pick(["JOIN", "LEFT JOIN"])
            return self.finish("SELECT x.id, y.id, z.id FROM {%s} x %s {%s} y ON %s %s {%s} z ON %s%s" % (
                x, self.pick(["JOIN", "LEFT JOIN"]), y, on, jt2, z, self.keyexpr(self.pick(["x", "y"]), "z"), where),
                ["x", "y", "z"])
        g = self.pick(["x.k", "x.id", "y.k"])
        return Query("SELECT %s, count(*), count(y.id), sum(y.v)::bigint, max(y.u) FROM {%s} x %s {%s} y ON %s%s GROUP BY %s" % (
            g, x, self.pick(["JOIN", "LEFT JOIN"]), y, on, where, g))

    def tkcond(self):
        """An ON condition between a row of x (a small table) and `tk` y that
        may look y up by its TEXT key: by `code` under a BINARY "=" (the
        primary key of `i_tk`), by `name` (the index on (name, k)), by the
        NOCASE `nn` under its own "=" or a BINARY one (the first-written
        column's collation decides: a folded index lookup whose rows the join
        must test again), by the RTRIM `rt` likewise, by keys computed from the
    left row."""
        on = self.pick([
            "y.code = x.t", "x.t = y.code", "y.code = x.n", "{ci}(x.n) = {ci}(y.code)", "y.code = x.t || ''",
            "y.code = lower(x.t)", "y.code = x.t || ' '", "y.code = 'c' || CAST(x.k AS TEXT)", "y.code = CAST(x.v AS TEXT)",
            "y.code = 'c' || CAST(x.id %% 40 AS TEXT)", "y.code = coalesce(x.t, 'c1')",
            "y.code = CASE WHEN x.k > 1 THEN x.t ELSE 'c' || CAST(x.v AS TEXT) END",
            "y.name = x.t", "y.name = x.t AND y.k = x.k", "y.k = x.k AND y.name = x.t", "y.name = CAST(x.k AS TEXT)",
            "{ci}(y.nn) = {ci}(x.n)", "{ci}(x.n) = {ci}(y.nn)", "{ci}(y.nn) = {ci}(x.t)", "x.t = y.nn", "y.code = x.t AND y.k = x.k",
            "{rtrim}(y.rt) = {rtrim}(x.t)", "x.t = y.rt", "y.code = x.t AND {rtrim}(y.rt) = {rtrim}(x.t)",
        ]).replace("%%", "%")
        if self.chance(0.35):
            on += " AND " + self.pick(["y.v > x.v", "x.v IS NOT NULL", "y.k IN (1, 2)", "y.name <> x.t", "y.v > 0",
                                       "x.k = 1", "y.code <> 'a'", "length(y.code) > 1"])
        return on

    def q_textkey(self):
        """Joins from a small table to `tk` on its TEXT keys (see `tkcond`):
        inner and outer, ordered and cut, grouped, a third table joined on
        `tk`'s columns, EXISTS and IN over `tk`, `tk` on the preserved side."""
        x = self.small_tab()
        on = self.tkcond()
        jt = self.pick(["JOIN", "JOIN", "LEFT JOIN", "LEFT JOIN", "INNER JOIN"])
        where = ""
        if self.chance(0.3):
            where = " WHERE " + self.pick(["x.v > 0", "y.v IS NULL", "y.k = x.k", "x.t <> 'a'", "y.name IS NOT NULL",
                                           "coalesce(y.v, 0) < 3"])
        k = self.rng.random()
        if k < 0.35:
            return Query("SELECT x.id, y.code, y.rid, y.v FROM {%s} x %s {tk} y ON %s%s" % (x, jt, on, where))
        if k < 0.5:
            return Query("SELECT x.id, y.code, y.name FROM {%s} x %s {tk} y ON %s%s ORDER BY x.id%s, y.code%s, y.rid%s%s" % (
                x, jt, on, where, self.dir(), self.dir(), self.dir(), self.limit()), ordered=True)
        if k < 0.62:
            g = self.pick(["x.k", "x.id", "y.k"])
            return Query("SELECT %s, count(*), count(y.code), sum(y.v)::bigint, max(y.code), min(y.name) FROM {%s} x %s {tk} y ON %s%s "
                         "GROUP BY %s" % (g, x, jt, on, where, g))
        if k < 0.75:
            z = self.small_tab()
            return Query("SELECT x.id, y.rid, z.id FROM {%s} x %s {tk} y ON %s %s {%s} z ON %s" % (
                x, jt, on, self.pick(["JOIN", "LEFT JOIN"]), z,
                self.pick(["z.t = y.name", "z.k = y.k", "{ci}(z.n) = {ci}(y.nn)", "z.t = y.code", "z.id = y.v"])))
        if k < 0.88:
            return Query("SELECT x.id FROM {%s} x WHERE %s" % (x, self.pick([
                "EXISTS (SELECT 1 FROM {tk} y WHERE %s)" % on, "NOT EXISTS (SELECT 1 FROM {tk} y WHERE %s)" % on,
                "x.t IN (SELECT code FROM {tk} WHERE v > 0)", "x.t NOT IN (SELECT name FROM {tk} WHERE name IS NOT NULL)",
                "(SELECT count(*) FROM {tk} y WHERE %s) > 1" % on])))
        if k < 0.92:
            # per-row reads of `tk` by its keys in the select list
            return Query("SELECT x.id, %s FROM {%s} x" % (self.pick([
                "(SELECT y.v FROM {tk} y WHERE y.code = x.t)", "(SELECT y.rid FROM {tk} y WHERE y.code = 'c' || CAST(x.k AS TEXT))",
                "(SELECT max(y.v) FROM {tk} y WHERE y.name = x.t)", "(SELECT count(*) FROM {tk} y WHERE {ci}(y.nn) = {ci}(x.n))",
                "(SELECT min(y.code) FROM {tk} y WHERE {rtrim}(y.rt) = {rtrim}(x.t))", "coalesce((SELECT y.v FROM {tk} y WHERE y.code = x.t), -1)",
                "(SELECT count(*) FROM {tk} y WHERE %s)" % on]), x))
        if k < 0.95:
            p = self.pick(TK_NAMES)
            return Query("SELECT x.id, y.rid FROM {%s} x %s {tk} y ON y.name = x.t AND y.name <> $1%s" % (x, jt, where),
                         params=[p])
        # `tk` preserved, the small table looked up from it
        return Query("SELECT y.rid, x.id FROM {tk} y LEFT JOIN {%s} x ON %s WHERE y.k %s" % (
            x, on, self.pick(["= 1", "IS NULL", "> 2", "IN (0, 3)"])))

    def tk_write(self):
        """A write of `tk`: new rows (a code `i_tk` holds already is refused
        there, `n_tk` takes it), value and key changes (each statement's key
        suffix new, so no key meets another on the way), deletions."""
        self.tk_rid += 1
        code = self.pick(TK_CODES + ["c%d" % self.rng.randint(-1, 260)])
        return self.pick([
            "INSERT INTO {tk} VALUES (%s, %d, %s, %s, %s, %s, %s)" % (
                lit(code), self.tk_rid, lit(self.pick(TK_NAMES)), lit(self.nocase()), lit(self.tk_rtrim()), lit(self.key()),
                lit(self.small())),
            "UPDATE {tk} SET v = coalesce(v, 0) + 1 WHERE k = %s" % self.ival(),
            "UPDATE {tk} SET name = upper(name) WHERE k = %s" % self.ival(),
            "UPDATE {tk} SET nn = upper(nn), k = k + 1 WHERE v > %s" % self.ival(),
            "UPDATE {tk} SET rt = rt || ' ' WHERE k = %s" % self.ival(),
            "UPDATE {tk} SET code = code || '#%d' WHERE v = %s" % (self.tk_rid, self.ival()),
            "DELETE FROM {tk} WHERE k = %s" % self.ival(),
            "DELETE FROM {tk} WHERE name = %s" % lit(self.pick(TK_NAMES)),
            "DELETE FROM {tk} WHERE code IN (SELECT t FROM {a})",
            # the other way: rows of a small table written from `tk` read by key
            "UPDATE {b} SET v = (SELECT y.v FROM {tk} y WHERE y.code = {b}.t) WHERE k = %s" % self.ival(),
            "UPDATE {d} SET k = coalesce((SELECT max(y.k) FROM {tk} y WHERE y.name = {d}.t), -1) WHERE v > %s" % self.ival(),
        ])

    def q_names(self):
        """A qualified column its own source lacks while another source has
        it: an error on both engines, never the other source's column."""
        x, y = self.tab(), self.tab()
        return Query(self.pick([
            "SELECT x.id FROM {%s} x JOIN (SELECT id, k FROM {%s}) s ON x.v = s.v" % (x, y),
            "SELECT x.id FROM {%s} x LEFT JOIN {vb} s ON x.r = s.r" % x,
            "WITH s AS (SELECT id, k FROM {%s}) SELECT x.id FROM {%s} x JOIN s ON x.k = s.k WHERE s.t IS NULL" % (y, x),
            "SELECT x.id FROM {%s} x, (SELECT k AS id FROM {%s}) s WHERE x.k = s.k" % (x, y),
            "SELECT x.id, s.id FROM {%s} x FULL JOIN (SELECT id AS q, k FROM {%s}) s ON x.id = s.id" % (x, y),
        ]))

    def q_refused(self):
        """JOIN ... USING and NATURAL JOIN are refused here as unsupported."""
        sql = self.pick(["SELECT x.id FROM {a} x JOIN {b} y USING (k)", "SELECT * FROM {a} NATURAL JOIN {b}",
                         "SELECT count(*) FROM {a} x LEFT JOIN {b} y USING (id, k)"])
        return Query(sql, agree=refused)

    READS = [("q_two", 10), ("q_cross", 3), ("q_self", 2), ("q_chain", 6), ("q_nested", 3), ("q_derived", 4),
             ("q_lateral", 3), ("q_grouped", 4), ("q_distinct_order", 3), ("q_sub", 2), ("q_more", 5), ("q_names", 1), ("q_keyexpr", 6), ("q_textkey", 6)]

    def read_template(self):
        names = [n for n, w in self.READS for _ in range(w)]
        return getattr(self, self.pick(names))()

    def instances(self, q):
        """The template `q` over the indexed and the unindexed copies (and
        now and then a mix of both)."""
        out = []
        copies = ["i_", "n_"]
        if self.chance(0.25):
            copies.append(None)
        for copy in copies:
            def name(t, copy=copy):
                return (copy or self.pick(["i_", "n_"])) + t
            m = {t: name(t) for t in NAMED}
            m["vb"] = name("vb")
            m["vab"] = name("vab")

            def fill(text, side):
                for name in DIALECT:
                    text = text.replace("{%s}" % name, "{{%s}}" % name)
                text = text.format(**m)
                for name, spellings in DIALECT.items():
                    text = text.replace("{%s}" % name, spellings[side])
                return text
            ours = fill(q.sql, 0)
            pg = fill(q.pg_sql or q.sql, 1)
            out.append(dataclasses.replace(q, sql=ours, pg_sql=pg if pg != ours else None,
                                           agree=q.agree or (pg_full_refused if "FULL" in ours else None)))
        return out

    def reads(self):
        return self.instances(self.read_template())

    # ------------------------------------------------------------ writes
    def write_template(self):
        if self.chance(0.25):
            return self.tk_write()
        t = self.pick(["a", "b", "c", "d"])
        if self.chance(0.3):
            return self.returning_write(t)
        return self.pick([
            "INSERT INTO {%s} (id, k, v, r, t, n, u) VALUES (%d, %s, %s, %s, %s, %s, %s)" % (
                t, self.rng.randint(40, 80), self.ival(), lit(self.small()), lit(self.real()), lit(self.text()), lit(self.nocase()),
                lit(self.pick([None, self.rng.randint(-3, 60)]))),
            "UPDATE {%s} SET u = NULL WHERE v = %s" % (t, self.ival()),
            "UPDATE {%s} SET k = %s WHERE k = %s" % (t, self.pick(["NULL", self.ival()]), self.ival()),
            "UPDATE {%s} SET v = v + 1 WHERE id %% 3 = %d" % (t, self.rng.randint(0, 2)),
            "UPDATE {%s} SET n = upper(n) WHERE k = %s" % (t, self.ival()),
            "DELETE FROM {%s} WHERE k = %s" % (t, self.ival()),
            "DELETE FROM {%s} WHERE v IS NULL" % t,
            "DELETE FROM {%s} WHERE k IN (SELECT y.k FROM {b} x JOIN {c} y ON x.v = y.k)" % t,
            "UPDATE {%s} SET v = (SELECT count(*) FROM {b} y WHERE y.k = {%s}.k)" % (t, t),
            "INSERT INTO {%s} SELECT x.id + 100, y.k, y.v, x.r, x.t, y.n, y.dt, x.ts, x.iv, NULL FROM {a} x JOIN {b} y ON x.k = y.k WHERE x.id < 10 AND y.id < 10 AND x.id = y.id" % t,
        ])

    def returning_write(self, t):
        """A write choosing its rows through joins, returning the written
        rows' values (a subquery in RETURNING is refused here: `q_update_from`)."""
        o1, o2 = self.rng.sample([x for x in ("a", "b", "c", "d", "e") if x != t], 2)
        join = self.pick(["JOIN", "LEFT JOIN"])
        # (not the INTERVAL column: PostgreSQL's rows bring '1 day' and '24
        # hours' as one Python value, this engine's rows keep them apart)
        ret = self.pick(["id, k, v, r, t, n, dt, ts", "id, k, v", "{%s}.id, coalesce({%s}.v, 0) * 2, upper(n)" % (t, t),
                         "id, k IS NULL, v - k, t || '|'"])
        pick = "(SELECT y.k FROM {%s} x %s {%s} y ON x.v = y.k WHERE y.k IS NOT NULL)" % (o1, join, o2)
        return self.pick([
            "UPDATE {%s} SET v = coalesce(v, 0) + 1 WHERE k IN %s RETURNING %s" % (t, pick, ret),
            "UPDATE {%s} SET k = k + 1, n = n || 'x' WHERE id IN (SELECT x.id FROM {%s} x JOIN {%s} y ON x.k = y.k) "
            "RETURNING %s" % (t, o1, o2, ret),
            "DELETE FROM {%s} WHERE k IN %s RETURNING %s" % (t, pick, ret),
            "DELETE FROM {%s} WHERE EXISTS (SELECT 1 FROM {%s} x %s {%s} y ON x.k = y.k WHERE x.v = {%s}.v) "
            "RETURNING %s" % (t, o1, join, o2, t, ret),
            # rows of a join written over keys stored or not: DO UPDATE reads
            # the stored row and EXCLUDED
            "INSERT INTO {%s} (id, k, v, t) SELECT x.id + 100, y.k, y.v, x.t FROM {%s} x JOIN {%s} y ON x.id = y.id "
            "WHERE x.id < 12 ON CONFLICT (id) DO UPDATE SET v = coalesce(excluded.v, 0) + coalesce({%s}.v, 0), "
            "k = {%s}.k, t = excluded.t || {%s}.t RETURNING %s" % (t, o1, o2, t, t, t, ret),
        ])

    def writes(self):
        """One write template run on both copies."""
        q = Query(self.write_template())
        return [Query(q.sql.format(**{t: c + t for t in NAMED})) for c in ("i_", "n_")]

    def q_update_from(self):
        """UPDATE ... FROM and DELETE ... USING are refused here."""
        sql = self.pick(["UPDATE {b} SET v = x.v FROM {a} x WHERE x.id = {b}.k",
                         "DELETE FROM {b} USING {a} x WHERE x.k = {b}.k AND x.v > 2",
                         "UPDATE {b} SET v = x.v + 1 FROM {a} x, {c} z WHERE x.id = {b}.k AND z.k = x.k "
                         "RETURNING {b}.id, x.v, z.id",
                         "DELETE FROM {b} USING {a} x LEFT JOIN {c} z ON z.k = x.k WHERE x.k = {b}.k "
                         "RETURNING {b}.*, z.v",
                         "UPDATE {b} SET v = 1 WHERE k IN (SELECT x.k FROM {a} x JOIN {c} z ON z.k = x.k) "
                         "RETURNING id, (SELECT count(*) FROM {a} x JOIN {c} z ON z.k = x.k WHERE x.k = {b}.k)"])
        return Query(sql.format(**{t: "n_" + t for t in TABLES}), agree=refused)

    def txn(self):
        out = [Query("BEGIN")]
        for _ in range(self.rng.randint(2, 6)):
            if self.chance(0.45):
                for q in self.writes():
                    out.extend(in_transaction(q))
            else:
                for q in self.reads():
                    out.extend(in_transaction(q))
        out.append(Query(self.pick(["COMMIT", "ROLLBACK"])))
        return out


def workload(rng) -> Workload:
    """40 steps of reads, committed writes and write transactions; after a
    write some earlier reads run again over the changed rows."""
    g = Gen(rng)
    w = Workload(setup=g.setup())
    seen = []
    w.queries.extend(g.instances(g.q_refused())[:1])
    for _ in range(40):
        k = rng.random()
        if k < 0.08:
            w.queries.extend(g.txn())
        elif k < 0.14 and seen:
            writes = g.writes()
            # now and then our file is closed and opened again first
            writes[0].reopen = g.chance(0.2)
            w.queries.extend(writes)
            for q in rng.sample(seen, min(len(seen), 6)):
                w.queries.append(dataclasses.replace(q, after_error=None))
        elif k < 0.15:
            # refused here; PostgreSQL would write: rolled back on its side
            w.queries.append(Query("BEGIN"))
            w.queries.append(g.q_update_from())
            w.queries.append(Query("ROLLBACK"))
        else:
            reads = g.reads()
            seen.extend(reads)
            w.queries.extend(reads)
    return w
