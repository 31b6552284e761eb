"""Window functions, frames and aggregates over small tables full of ties.

One table `w` of 0 to 30 rows whose columns are made of ties, NULLs,
duplicates and mixed signs (INTEGER, REAL, TEXT, DATE, TIMESTAMP, BOOLEAN and
BIGINT values near the 64-bit limits), so that every frame edge shows: the
ranking functions, ntile (0, negative, NULL, more buckets than rows, a bucket
count read from a column), lag/lead (offset 0, negative, NULL, past the
partition, per-row offsets, defaults), first_value/last_value and every
aggregate (also over expressions INTEGER on some rows and REAL on others) as
a window over ROWS frames (UNBOUNDED, CURRENT ROW, n PRECEDING/
FOLLOWING with 0 and huge n, empty frames, frames that end before they start,
negative and NULL offsets) and RANGE frames bounded by UNBOUNDED or CURRENT
ROW, with PARTITION BY several keys and expressions, no ORDER BY, DESC and
NULLS FIRST/LAST keys, several windows in one SELECT, windows over GROUP BY
results, windows in expressions, subqueries, CTEs, under DISTINCT and LIMIT;
then aggregates with FILTER and DISTINCT, JSON aggregates, HAVING without
GROUP BY, empty input and sums that leave the 64-bit range. The table may
carry indexes (index paths, counts and top-k orders under the windows), a
view computes windows that outer filters must not reach below, parameters
fill frame offsets and lag/ntile arguments (each text run twice), and a
write transaction's SELECTs read its own rows; earlier texts run again after
the rows change.

A window function whose value depends on the position of a row among its
peers (row_number, ntile, lag/lead, first/last_value, ROWS frames) always
ends its ORDER BY with the unique id, since PostgreSQL's sort may put peers
in any order; functions that depend only on the peer set (rank, dense_rank,
aggregates over RANGE frames or the whole partition) keep the ties. Results
are compared as multisets of rows that carry the id.

Where the two engines differ on purpose, the generator keeps out of it:

  - with no NULLS FIRST/LAST written, this engine sorts NULL as the smallest
    value: every ORDER BY item writes its NULL placement;
  - this engine has one 64-bit REAL and a 64-bit INTEGER: PostgreSQL's columns
    are DOUBLE PRECISION and, for the large values, BIGINT, whose sum() is
    NUMERIC there, so it is cast back to BIGINT on PostgreSQL only (which
    also makes a sum past the 64-bit range an error on both sides);
  - avg() is REAL here and NUMERIC in PostgreSQL: compared as floats, never
    as text;
  - the default of lag/lead keeps its own type here (PostgreSQL converts it to
    the value's type): defaults are of the value's type;
  - FILTER is a boolean condition in PostgreSQL and follows the wider truth
    rule here: only boolean conditions are written;
  - RANK and DENSE_RANK need an ORDER BY here (PostgreSQL ranks every row 1);
  - a window call in WHERE or HAVING, or nested in another window call, is
    refused when it is evaluated here, while PostgreSQL refuses it at
    planning: such errors only over rows;
  - the SELECT items of a group are computed before its HAVING here, so a
    sum past the 64-bit range fails even in a group that HAVING drops: no
    such sums under HAVING;
  - LIKE ignores ASCII case here: PostgreSQL is given ILIKE;
  - NaN equals every number in this engine's value order and no other NaN
    under DISTINCT, so MIN/MAX/DISTINCT over NaN differ by design: REAL
    columns hold infinities but no NaN;
  - text forms of our own: BOOLEAN as TRUE/FALSE, TIMESTAMP fractions with
    six digits, REAL 3.0 in JSON as 3.0: booleans are mapped by CASE, no
    fractional timestamps, no REAL values inside JSON aggregates;
  - JSON_AGG(DISTINCT ...) keeps first-seen order here, PostgreSQL's sort
    order, and a group's rows may meet PostgreSQL's aggregate in any order:
    aggregated arrays compare as multisets;
  - a window call inside BETWEEN, IN (...) or LIKE is not looked for here;
  - error classes and messages are this engine's own where frame bounds are
    out of order (InvalidValue here, a syntax-class error there);
  - not built here, so never generated: percent_rank/cume_dist/nth_value,
    string_agg/array_agg/bool_and/bool_or and the other aggregates beyond
    count/sum/avg/min/max and the JSON ones, GROUPS frames, RANGE frames with
    offsets, frame EXCLUDE, named WINDOW clauses, window calls outside the
    SELECT list (in ORDER BY), aggregates other than count/sum/avg/min/max
    as window functions (json_agg), FILTER and DISTINCT on window
    aggregates, aggregate ORDER BY and WITHIN GROUP, GROUPING SETS/ROLLUP/
    CUBE, qualified wildcards (t.*), DISTINCT ON, FETCH, LIMIT NULL.
"""
from __future__ import annotations

from peer import Query, Workload
from query import q

TEXTS = ["", "a", "A", "ab", "b", "B", "é", "zz", "日本", " a", "a "]
REALS = ["-2.5", "-1", "0", "0.25", "0.5", "1.5", "3", "100.125", "1e10", "-0.75"]
DATES = ["1999-12-31", "2000-01-01", "2000-01-02", "2000-02-29", "2024-06-30", "1970-01-01"]
TSS = ["2000-01-01 00:00:00", "2000-01-01 00:00:01", "2000-01-01 12:30:00", "1999-12-31 23:59:59",
       "2024-02-29 08:00:00"]
BIGS = ["9223372036854775807", "-9223372036854775808", "1", "-1", "4611686018427387904", "0",
        "9223372036854775806", "-4611686018427387904"]


class Gen:
    def __init__(self, rng):
        self.rng = rng
        self.pick = rng.choice

    def chance(self, p):
        return self.rng.random() < p

    # ---------------------------------------------------------------- data
    def setup(self):
        rng = self.rng
        n = self.n = self.pick([0, 1, 2, 3, 5, 8, 12, 20, 30, 30])
        big = self.big = self.chance(0.3)
        rows = []
        for i in range(1, n + 1):
            def maybe(v, p=0.2):
                return "NULL" if self.chance(p) else v
            rows.append("(%d, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s)" % (
                i,
                maybe(str(rng.randint(0, 2))),
                maybe(q(self.pick(["a", "b", "", "é"]))),
                maybe(str(rng.randint(-3, 3))),
                maybe(str(rng.randint(-2, 2))),
                maybe(self.pick(REALS) if not self.chance(0.08) else self.pick(["CAST('Infinity' AS REAL)", "CAST('-Infinity' AS REAL)"])),
                maybe(q(self.pick(TEXTS))),
                maybe("DATE " + q(self.pick(DATES))),
                maybe("TIMESTAMP " + q(self.pick(TSS))),
                maybe(self.pick(["true", "false"])),
                maybe(self.pick(BIGS) if big else str(rng.randint(-100, 100)), 0.3),
            ))
        out = [Query("CREATE TABLE w (id INTEGER PRIMARY KEY, g INTEGER, h TEXT, x INTEGER, y INTEGER, r REAL, "
                     "t TEXT, d DATE, ts TIMESTAMP, b BOOLEAN, bg INTEGER)",
                     pg_sql="CREATE TABLE w (id INTEGER PRIMARY KEY, g INTEGER, h TEXT, x INTEGER, y INTEGER, "
                            "r DOUBLE PRECISION, t TEXT, d DATE, ts TIMESTAMP, b BOOLEAN, bg BIGINT)")]
        # Rows go in in id order, so a scan meets them in the same order on
        # both sides (PostgreSQL's heap order, our key order).
        # Indexes (before or after the rows, or none) give the planner index
        # paths, counts and top-k orders that must not change window input.
        idx = ["CREATE INDEX w_x ON w (x)", "CREATE INDEX w_gx ON w (g, x)", "CREATE INDEX w_t ON w (t)",
               "CREATE INDEX w_d ON w (d)"] if self.chance(0.6) else []
        early = self.chance(0.5)
        if early:
            out.extend(idx)
        if rows:
            out.append("INSERT INTO w VALUES " + ", ".join(rows))
        if not early:
            out.extend(idx)
        out.append("CREATE VIEW vw AS SELECT id, g, x, t, row_number() OVER (PARTITION BY g ORDER BY id) AS rn, "
                   "sum(x) OVER (PARTITION BY g) AS s, lag(x) OVER (ORDER BY id) AS lx, "
                   "count(*) OVER (ORDER BY x NULLS FIRST) AS cx FROM w")
        return out

    # ------------------------------------------------------------- pieces
    def nulls(self):
        return self.pick([" NULLS FIRST", " NULLS LAST"])

    def dir(self):
        return self.pick(["", " ASC", " DESC"])

    def order_key(self):
        return self.pick(["x", "y", "r", "t", "d", "ts", "g", "h", "b", "x + y", "-x", "abs(y)", "x * 0",
                          "coalesce(x, 0)", "lower(t)", "bg", "CASE WHEN id % 2 = 0 THEN x ELSE r END",
                          "CASE WHEN y > 0 THEN r ELSE y END"])

    def partition(self):
        if self.chance(0.35):
            return ""
        keys = self.rng.sample(["g", "h", "b", "x % 2", "y IS NULL", "lower(h)", "d", "bg",
                                "CASE WHEN x > 0 THEN x ELSE r END"], self.rng.randint(1, 3))
        return "PARTITION BY " + ", ".join(keys) + " "

    def order_by(self, total: bool, allow_none: bool):
        """An ORDER BY of a window: with `total` it ends with the id."""
        if allow_none and not total and self.chance(0.25):
            return ""
        keys = [self.order_key() + self.dir() + self.nulls() for _ in range(self.rng.randint(0 if total else 1, 2))]
        if total:
            keys.append("id" + self.dir() + self.nulls())
        return "ORDER BY " + ", ".join(keys)

    def offset(self):
        return self.pick(["0", "1", "1", "2", "3", "5", "100", "9223372036854775807", "(1 + 1)", "CAST(2 AS INTEGER)"])

    def rows_frame(self):
        bounds = [("UNBOUNDED PRECEDING", 0), ("%s PRECEDING", 1), ("CURRENT ROW", 2), ("%s FOLLOWING", 3),
                  ("UNBOUNDED FOLLOWING", 4)]
        if self.chance(0.15):
            s = self.pick(bounds[:3])
            return "ROWS " + (s[0] % self.offset() if "%s" in s[0] else s[0])
        a, b = self.pick(bounds[:4]), self.pick(bounds[1:])
        if a[1] > b[1] or (a[1] == b[1] and a[1] in (0, 4)):
            a, b = b, a
        if a[1] == 4 or b[1] == 0:
            a, b = bounds[0], bounds[4]
        fa = a[0] % self.offset() if "%s" in a[0] else a[0]
        fb = b[0] % self.offset() if "%s" in b[0] else b[0]
        return "ROWS BETWEEN %s AND %s" % (fa, fb)

    def range_frame(self):
        return self.pick(["RANGE UNBOUNDED PRECEDING", "RANGE CURRENT ROW",
                          "RANGE BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW",
                          "RANGE BETWEEN CURRENT ROW AND CURRENT ROW",
                          "RANGE BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING",
                          "RANGE BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING",
                          "ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING"])

    def agg_call(self, real=True):
        """An aggregate used as a window function; without `real`, none over
        the REAL column (infinities may sum to NaN, which DISTINCT keeps apart)."""
        while True:
            c = self.agg_call_any()
            if real or "(r)" not in c:
                return c

    def agg_call_any(self):
        c = self.pick(["count(*)", "count(x)", "count(t)", "sum(x)", "sum(y)", "sum(r)", "avg(x)", "avg(r)",
                       "min(x)", "max(x)", "min(t)", "max(t)", "min(d)", "max(ts)", "min(r)", "max(CASE WHEN b THEN 'y' ELSE 'n' END)",
                       "sum(x * y)", "avg(y)", "count(d)", "sum(bg)", "min(bg)", "max(x + y)", "sum(-x)"])
        return c

    def mixed_agg_call(self):
        """An aggregate over an expression that is INTEGER on some rows and
        REAL (infinities among them) on others, NULL on some."""
        arg = self.pick(["CASE WHEN id % 2 = 0 THEN x ELSE r END", "CASE WHEN y > 0 THEN r ELSE y END",
                         "CASE WHEN g = 1 THEN r WHEN g = 2 THEN x * 1000 ELSE y END", "coalesce(r, x)",
                         "CASE WHEN b THEN x END"])
        return "%s(%s)" % (self.pick(["sum", "sum", "avg", "min", "max", "count"]), arg)

    def window_item(self):
        """(ours, PostgreSQL's) text of one window call with its OVER clause."""
        kind = self.pick(["rank", "rank", "pos", "pos", "agg_range", "agg_range", "agg_rows", "agg_rows", "value"])
        part = self.partition()
        if kind == "rank":
            fn = self.pick(["rank()", "dense_rank()"])
            return "%s OVER (%s%s)" % (fn, part, self.order_by(False, False)), None
        if kind == "pos":
            fn = self.pick(["row_number()", "ntile(%s)" % self.pick(["1", "2", "3", "4", "7", "30", "100", "NULL", "y + 3", "g + 1"]),
                            "lag(x)", "lead(x)", "lag(t, %s)" % self.pick(["0", "1", "2", "-1", "-2", "5", "40", "NULL", "y", "g"]),
                            "lead(x, %s, %s)" % (self.pick(["0", "1", "2", "-1", "30", "y", "NULL"]),
                                                 self.pick(["0", "-7", "NULL", "x", "y * 100"])),
                            "lag(r, 1, 0.5)", "lead(d, 1, DATE '1900-01-01')", "lag(ts, 2)", "lag(b)",
                            "lag(x + y, 1, -1)"])
            frame = " " + self.rows_frame() if self.chance(0.15) else ""
            return "%s OVER (%s%s%s)" % (fn, part, self.order_by(True, False), frame), None
        if kind == "value":
            fn = self.pick(["first_value(x)", "last_value(x)", "first_value(t)", "last_value(r)", "first_value(d)",
                            "last_value(ts)", "first_value(x + 1)", "last_value(b)"])
            frame = " " + (self.rows_frame() if self.chance(0.6) else self.range_frame()) if self.chance(0.8) else ""
            return "%s OVER (%s%s%s)" % (fn, part, self.order_by(True, False), frame), None
        mixed = self.chance(0.2)
        fn = self.mixed_agg_call() if mixed else self.agg_call()
        if kind == "agg_range":
            ob = self.order_by(False, True)
            frame = " " + self.range_frame() if self.chance(0.5) else ""
            if frame.startswith(" ROWS") and ob:
                ob = self.order_by(True, False)
            sql = "%s OVER (%s%s%s)" % (fn, part, ob, frame)
        else:
            sql = "%s OVER (%s%s %s)" % (fn, part, self.order_by(True, False), self.rows_frame())
        if fn in ("sum(bg)",):
            return sql, "(%s)::bigint" % sql
        if mixed:
            # the frame's values are INTEGER on some rows and REAL on others
            # here, DOUBLE PRECISION throughout there: sum/min/max keep the
            # type of what they met here, so both sides compare as REAL
            return "CAST(%s AS REAL)" % sql, "CAST(%s AS DOUBLE PRECISION)" % sql
        return sql, None

    def where(self):
        if self.chance(0.7):
            return ""
        return " WHERE " + self.pick(["x > 0", "x IS NOT NULL", "g = 1", "b", "NOT b", "id % 3 = 0", "false",
                                      "t > 'a'", "r < 1", "id > 25", "y IS NULL OR x < 0"])

    def items(self, k):
        ours, pg = [], []
        for _ in range(k):
            o, p = self.window_item()
            ours.append(o)
            pg.append(p or o)
        return ours, pg

    # ------------------------------------------------------------ families
    def q_windows(self):
        ours, pg = self.items(self.rng.randint(1, 4))
        wh = self.where()
        return Query("SELECT id, %s FROM w%s" % (", ".join(ours), wh),
                     pg_sql="SELECT id, %s FROM w%s" % (", ".join(pg), wh), abs_tol=1e-6)

    def q_text_values(self):
        # dates and timestamps as text: their text form is compared too
        fn = self.pick(["first_value(d)", "last_value(ts)", "lag(d, 1)", "lead(ts, 2)", "min(d)", "max(ts)",
                        "max(d)", "min(ts)"])
        total = not fn.startswith(("min", "max"))
        frame = " " + self.rows_frame() if self.chance(0.5) and total else ""
        return Query("SELECT id, (%s OVER (%s%s%s))::text FROM w%s" % (
            fn, self.partition(), self.order_by(total, not total), frame, self.where()))

    def q_expr(self):
        shapes = [
            "SELECT id, sum(x) OVER (%(p)s) - coalesce(x, 0) FROM w",
            "SELECT id, coalesce(lag(x) OVER (%(p)s%(o)s), -100) FROM w",
            "SELECT id, CASE WHEN row_number() OVER (%(p)s%(o)s) = 1 THEN 'first' ELSE 'other' END FROM w",
            "SELECT id, rank() OVER (%(p)s%(r)s) * 10 + dense_rank() OVER (%(p)s%(r)s) FROM w",
            "SELECT id, x - lag(x, 1, 0) OVER (%(p)s%(o)s) FROM w",
            "SELECT id, (count(*) OVER (%(p)s%(r)s))::text || ':' || coalesce(t, '-') FROM w",
            "SELECT id, row_number() OVER (%(p)s%(o)s), row_number() OVER (%(p)s%(o)s) FROM w",
            "SELECT id, max(x) OVER (%(p)s) = x FROM w",
            "SELECT id, -min(r) OVER (%(p)s%(r)s) FROM w",
        ]
        p = self.partition()
        return Query(self.pick(shapes) % dict(p=p, o=self.order_by(True, False), r=self.order_by(False, False)))

    def q_grouped(self):
        key = self.pick(["g", "h", "b", "x", "g, h", "y % 2"])
        okeys = ", ".join(k.strip() + self.dir() + self.nulls() for k in key.split(","))
        shapes = [
            "SELECT %(k)s, sum(x), sum(sum(x)::integer) OVER (ORDER BY %(ok)s) FROM w GROUP BY %(k)s",
            "SELECT %(k)s, count(*), rank() OVER (ORDER BY count(*) DESC) FROM w GROUP BY %(k)s",
            "SELECT %(k)s, min(x), row_number() OVER (ORDER BY %(ok)s) FROM w GROUP BY %(k)s",
            "SELECT %(k)s, avg(x), avg(avg(x)) OVER () FROM w GROUP BY %(k)s",
            "SELECT %(k)s, max(t), lag(max(t)) OVER (ORDER BY %(ok)s) FROM w GROUP BY %(k)s",
            "SELECT %(k)s, count(x), sum(count(x)::integer) OVER (ORDER BY %(ok)s ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING) FROM w GROUP BY %(k)s",
            "SELECT %(k)s, sum(x), dense_rank() OVER (ORDER BY sum(x) NULLS FIRST) FROM w GROUP BY %(k)s HAVING count(*) > 1",
            "SELECT %(k)s, count(*) OVER () FROM w GROUP BY %(k)s",
        ]
        return Query(self.pick(shapes) % dict(k=key, ok=okeys) + self.pick(["", ""]), abs_tol=1e-6)

    def q_nested(self):
        shapes = [
            "SELECT id, rn FROM (SELECT id, row_number() OVER (%(p)s%(o)s) AS rn FROM w) s WHERE rn <= %(k)d",
            "SELECT id, s FROM (SELECT id, sum(x) OVER (%(p)s%(o)s ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING) AS s FROM w) d WHERE s > %(k)d",
            "WITH c AS (SELECT id, g, rank() OVER (%(p)s%(r)s) AS rk FROM w) SELECT id, rk FROM c WHERE rk = 1",
            "WITH c AS (SELECT g, x, count(*) OVER (PARTITION BY g) AS n FROM w) SELECT g, max(n), sum(x) FROM c GROUP BY g",
            "SELECT id, (SELECT count(*) FROM w AS i WHERE i.g = w.g), count(*) OVER (PARTITION BY g) FROM w",
            "SELECT id, m FROM (SELECT id, x, max(x) OVER (%(p)s) AS m FROM w) s WHERE x = m",
            "SELECT a.id, row_number() OVER (ORDER BY a.id, b.id) FROM w a JOIN w b ON a.g = b.g WHERE a.id <= 5",
            "SELECT id, sum(rn::integer) OVER (ORDER BY id) FROM (SELECT id, row_number() OVER (%(p)s%(o)s) AS rn FROM w) s",
        ]
        return Query(self.pick(shapes) % dict(p=self.partition(), o=self.order_by(True, False),
                                              r=self.order_by(False, False), k=self.rng.randint(0, 3)))

    def q_distinct_limit(self):
        k = self.rng.randint(0, 6)
        shapes = [
            (Query("SELECT DISTINCT g, count(*) OVER (PARTITION BY g) FROM w"), None),
            (Query("SELECT DISTINCT %s OVER (%s%s) FROM w" % (self.agg_call(real=False), self.partition(),
                                                              self.order_by(False, True))), "sum(bg)"),
            (Query("SELECT id, sum(x) OVER (ORDER BY id) AS s FROM w ORDER BY s%s%s, id LIMIT %d" % (
                self.dir(), self.nulls(), k), ordered=True), None),
            (Query("SELECT id, row_number() OVER (%s) AS rn FROM w ORDER BY rn DESC, id LIMIT %d OFFSET 1" % (
                self.order_by(True, False), k), ordered=True), None),
            (Query("SELECT id, rank() OVER (%s) FROM w ORDER BY id DESC LIMIT %d" % (self.order_by(False, False), k),
                   ordered=True), None),
        ]
        qy, avoid = self.pick(shapes)
        if avoid and avoid in qy.sql:
            qy.pg_sql = qy.sql.replace("SELECT DISTINCT ", "SELECT DISTINCT (").replace(" FROM w", ")::bigint FROM w")
        return qy

    # ----------------------------------------------------------- aggregates
    def agg(self):
        a = self.pick(["count(*)", "count(x)", "count(DISTINCT x)", "count(DISTINCT t)", "sum(x)", "sum(DISTINCT x)",
                       "avg(x)", "avg(DISTINCT y)", "avg(r)", "sum(r)", "min(t)", "max(t)", "min(d)", "max(ts)",
                       "min(r)", "max(CASE WHEN b THEN 'y' ELSE 'n' END)", "count(*) FILTER (WHERE x > 0)", "sum(x) FILTER (WHERE b)",
                       "count(t) FILTER (WHERE t <> '')", "max(x) FILTER (WHERE y IS NULL)",
                       "avg(x) FILTER (WHERE x < 0 OR g = 2)", "min(d) FILTER (WHERE NOT b)",
                       "count(DISTINCT g) FILTER (WHERE x IS NOT NULL)", "sum(bg)", "avg(bg)", "sum(DISTINCT bg)",
                       "json_agg(x)", "jsonb_agg(t)", "json_object_agg(id, x)", "jsonb_object_agg(id::text, x)",
                       "json_agg(DISTINCT y)", "sum(x * y)", "max(x + y)", "count(DISTINCT (x, y) IS NULL)"])
        if "(x, y)" in a:
            a = "count(DISTINCT x + y)"
        pg = "(%s)::bigint" % a if a in ("sum(bg)", "sum(DISTINCT bg)") else a
        return a, pg

    def q_aggregate(self):
        k = self.rng.randint(1, 3)
        aggs = [self.agg() for _ in range(k)]
        key = self.pick(["", "", "g", "h", "b", "g, b", "x % 3", "y IS NULL"])
        wh = self.where()
        having = ""
        if self.chance(0.3):
            having = " HAVING " + self.pick(["count(*) > 1", "sum(x) > 0", "min(x) IS NULL", "count(*) > 100",
                                             "max(t) >= 'b'", "count(x) = count(*)", "avg(x) > 0"])
        if having:
            aggs = [(a, p) for a, p in aggs if "bg" not in a] or [("count(*)", "count(*)")]
        group = " GROUP BY " + key if key else ""
        sel = (key + ", " if key else "")
        post = None
        if any(a.startswith(("json_agg", "jsonb_agg")) for a, _ in aggs):
            post = _sort_arrays
        return Query("SELECT %s%s FROM w%s%s%s" % (sel, ", ".join(a for a, _ in aggs), wh, group, having),
                     pg_sql="SELECT %s%s FROM w%s%s%s" % (sel, ", ".join(p for _, p in aggs), wh, group, having),
                     abs_tol=1e-6, post=post)

    def q_errors(self):
        p = self.partition()
        o = self.order_by(True, False)
        shapes = [
            ("SELECT id, ntile(%s) OVER (%s%s) FROM w" % (self.pick(["0", "-1", "-2147483647"]), p, o), False),
            ("SELECT id, sum(x) OVER (%s%s ROWS BETWEEN %s PRECEDING AND CURRENT ROW) FROM w" % (
                p, o, self.pick(["-1", "NULL"])), False),
            ("SELECT id, sum(x) OVER (%s%s ROWS BETWEEN CURRENT ROW AND %s FOLLOWING) FROM w" % (
                p, o, self.pick(["-1", "NULL"])), False),
            ("SELECT id, count(*) OVER (%s%s ROWS BETWEEN CURRENT ROW AND 1 PRECEDING) FROM w" % (p, o), True),
            ("SELECT id, count(*) OVER (%s%s ROWS BETWEEN 1 FOLLOWING AND CURRENT ROW) FROM w" % (p, o), True),
            ("SELECT id, sum(x) OVER (%s%s ROWS UNBOUNDED FOLLOWING) FROM w" % (p, o), True),
            ("SELECT id, sum(x) OVER (%s%s ROWS BETWEEN UNBOUNDED FOLLOWING AND UNBOUNDED FOLLOWING) FROM w" % (p, o), True),
            ("SELECT id, sum(x) OVER (%s%s ROWS BETWEEN x PRECEDING AND CURRENT ROW) FROM w" % (p, o), True),
            ("SELECT id, sum(row_number() OVER (%s)) OVER () FROM w" % o, True),
            ("SELECT id FROM w WHERE row_number() OVER (%s) > 1" % o, True),
            ("SELECT count(DISTINCT x) OVER () FROM w", True),
            ("SELECT id, %s FROM w" % self.pick(["ntile() OVER (ORDER BY id)", "lag() OVER (ORDER BY id)",
                                                   "rank(x) OVER (ORDER BY id)", "row_number(1) OVER ()",
                                                   "sum(x, y) OVER ()", "count(x, y) OVER ()",
                                                   "lead(x, 1, 2, 3) OVER (ORDER BY id)", "first_value() OVER ()"]), False),
            ("SELECT sum(x) FILTER (WHERE sum(y) > 0) FROM w", True),
            ("SELECT g FROM w GROUP BY g HAVING row_number() OVER () > 1", True),
        ]
        sql, any_error = self.pick(shapes)
        qy = Query(sql, any_error=any_error)
        if "row_number" in sql:
            # a misplaced window call is refused when it is evaluated here, at
            # planning in PostgreSQL: over no rows nothing is evaluated
            qy.agree = _no_rows_here
        return qy

    def q_empty(self):
        a, pg = self.agg()
        wh = self.pick([" WHERE false", " WHERE id < 0", " WHERE x > 1000"])
        return Query("SELECT %s, count(*) FROM w%s" % (a, wh), pg_sql="SELECT %s, count(*) FROM w%s" % (pg, wh),
                     post=_sort_arrays)

    def q_having_only(self):
        return Query("SELECT count(*), sum(x) FROM w%s HAVING %s" % (
            self.where(), self.pick(["count(*) > %d" % self.rng.randint(0, 20), "sum(x) IS NULL", "min(id) = 1",
                                     "max(t) IS NOT NULL AND count(*) < 10"])))

    def q_overflow(self):
        fn = self.pick(["sum(bg)", "sum(bg) OVER (ORDER BY id%s)" % self.nulls(),
                        "sum(bg) OVER (%sORDER BY id ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING)" % self.partition(),
                        "sum(bg) OVER (PARTITION BY g)", "avg(bg)", "avg(bg) OVER (ORDER BY id)"])
        grouped = "OVER" not in fn
        sel = fn if grouped else "id, " + fn
        pg = fn if fn.startswith("avg") else "(%s)::bigint" % fn
        pgsel = pg if grouped else "id, " + pg
        wh = self.where()
        return Query("SELECT %s FROM w%s" % (sel, wh), pg_sql="SELECT %s FROM w%s" % (pgsel, wh), rel=1e-12)

    def q_params(self):
        o = self.order_by(True, False)
        p = self.partition()
        shapes = [
            ("SELECT id, sum(x) OVER (%s%s ROWS BETWEEN $1 PRECEDING AND $2 FOLLOWING) FROM w" % (p, o), 2),
            ("SELECT id, lag(x, $1, $2) OVER (%s%s) FROM w" % (p, o), 2),
            ("SELECT id, ntile($1) OVER (%s%s) FROM w" % (p, o), 1),
            ("SELECT id, first_value(t) OVER (%s%s ROWS BETWEEN $1 FOLLOWING AND UNBOUNDED FOLLOWING) FROM w" % (p, o), 1),
            ("SELECT count(*) FILTER (WHERE x > $1), sum(x) FILTER (WHERE y < $2) FROM w", 2),
        ]
        sql, k = self.pick(shapes)
        params = [self.pick([0, 1, 2, 3, 5, 40]) for _ in range(k)]
        if "ntile" in sql:
            params = [self.pick([1, 2, 3, 5, 40])]
        return Query(sql, params=params)

    def q_view(self):
        pred = self.pick(["g = 1", "g IS NULL", "x > 0", "rn = 1", "rn <= 2 AND g = 0", "s > 0", "lx IS NULL",
                          "lx < x", "t > 'a'", "cx > 3", "x IS NULL OR rn > 1", "true"])
        return Query("SELECT * FROM vw WHERE %s" % pred)

    def q_mixed(self):
        # INTEGER and REAL in one column: the window result is cast to one type
        fn = self.pick(["min", "max", "sum", "first_value", "last_value", "avg"])
        arg = self.pick(["CASE WHEN id % 2 = 0 THEN x ELSE r END", "CASE WHEN y > 0 THEN r ELSE x END",
                         "CASE WHEN id % 3 = 0 THEN r ELSE bg END"])
        if fn == "sum" and "bg" in arg:
            fn = "avg"  # an INTEGER-only frame would sum past 2^63 here
        frame = self.pick(["", " ROWS BETWEEN 2 PRECEDING AND CURRENT ROW", " ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING",
                           " ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING", " RANGE BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING"])
        sql = "SELECT id, (%s(%s) OVER (%s%s%s))::real FROM w" % (fn, arg, self.partition(), self.order_by(True, False), frame)
        # PostgreSQL adds BIGINTs near 2^63 as floats: sums and averages may be off by thousands
        return Query(sql, pg_sql=sql.replace("::real", "::float8"), abs_tol=1e5 if "bg" in arg else 1e-6)

    def q_more(self):
        o = self.order_by(True, False)
        shapes = [
            "SELECT id, (SELECT max(rn) FROM (SELECT row_number() OVER (ORDER BY i.id) AS rn FROM w i WHERE i.g = w.g) s) FROM w",
            "SELECT id, row_number() OVER (ORDER BY id) FROM (SELECT * FROM w ORDER BY id DESC LIMIT 5) s",
            "SELECT k, count(*) OVER (PARTITION BY k), rank() OVER (ORDER BY k NULLS FIRST) FROM (SELECT g AS k FROM w UNION ALL SELECT y FROM w) u",
            "SELECT g, count(*), row_number() OVER (PARTITION BY count(*) ORDER BY g NULLS FIRST) FROM w GROUP BY g",
            "SELECT g, sum(x) * 2 - lag(sum(x), 1, 0::bigint) OVER (ORDER BY g NULLS LAST) FROM w GROUP BY g",
            "SELECT g, h, count(*), max(count(*)) OVER (PARTITION BY g) FROM w WHERE x IS NOT NULL GROUP BY g, h HAVING count(*) >= 1",
            "SELECT g, count(*), first_value(count(*)) OVER (ORDER BY count(*) DESC, g NULLS FIRST) FROM w GROUP BY 1",
            "SELECT id, x, x - avg(x) OVER (PARTITION BY g) FROM w",
            "SELECT DISTINCT g, max(x) OVER (PARTITION BY g), min(t) OVER (PARTITION BY g) FROM w",
            "SELECT id, count(*) OVER (%s ROWS BETWEEN 2 PRECEDING AND 2 FOLLOWING) - count(x) OVER (%s ROWS BETWEEN 2 PRECEDING AND 2 FOLLOWING) FROM w" % (o, o),
            "SELECT id, last_value(id) OVER (%s ROWS BETWEEN 3 FOLLOWING AND 1 FOLLOWING), first_value(id) OVER (%s ROWS BETWEEN 1 PRECEDING AND 3 PRECEDING) FROM w" % (o, o),
            "SELECT a.id, count(*) OVER (PARTITION BY a.g), sum(b.x) OVER (PARTITION BY a.id) FROM w a LEFT JOIN w b ON a.x = b.y",
            "SELECT id, row_number() OVER (%s) FROM w WHERE g = 0 UNION ALL SELECT id, count(*) OVER (PARTITION BY x) FROM w WHERE g = 1" % o,
            "SELECT g, rank() OVER (ORDER BY x NULLS FIRST) FROM w EXCEPT SELECT g, dense_rank() OVER (ORDER BY x NULLS FIRST) FROM w",
            "SELECT id, row_number() OVER (%s) FROM w INTERSECT SELECT id, row_number() OVER (ORDER BY id) FROM w" % o,
        ]
        sql = self.pick(shapes)
        pg = sql.replace("0::bigint", "0") if "lag(sum" in sql else None
        if "lag(sum" in sql:
            sql = sql.replace("0::bigint", "0")
            pg = sql.replace("sum(x) * 2 - lag(sum(x), 1, 0)", "sum(x) * 2 - lag(sum(x), 1, 0::bigint)")
        return Query(sql, pg_sql=pg, abs_tol=1e-6)

    def q_pushdown(self):
        """Filters, orders and limits outside a block that computes windows:
        none of them may reach below the windows."""
        k = self.rng.randint(0, 5)
        inner = "SELECT id, g, x, t, d, row_number() OVER (%s%s) AS rn, sum(x) OVER (%s) AS s, " \
                "count(*) OVER (%s) AS c FROM w" % (self.partition(), self.order_by(True, False), self.partition(),
                                                    self.order_by(False, True))
        pred = self.pick(["x > 0", "x = 1", "g = 1", "t >= 'b'", "d > DATE '2000-01-01'", "rn = 1", "s > 0",
                          "x IS NULL", "id BETWEEN 3 AND 9", "c > 2", "t LIKE 'a%'"])
        shapes = [
            (Query("SELECT * FROM (%s) q WHERE %s" % (inner, pred)), None),
            (Query("WITH q AS (%s) SELECT * FROM q WHERE %s" % (inner, pred)), None),
            (Query("SELECT * FROM (%s) q ORDER BY id LIMIT %d" % (inner, k), ordered=True), None),
            (Query("SELECT * FROM (%s) q ORDER BY x%s%s, id LIMIT %d" % (inner, self.dir(), self.nulls(), k), ordered=True), None),
            (Query("SELECT * FROM (%s) q WHERE %s ORDER BY id DESC LIMIT %d OFFSET 1" % (inner, pred, k), ordered=True), None),
            (Query("SELECT id, x, row_number() OVER (%s), count(*) OVER () FROM w ORDER BY x%s%s, id LIMIT %d" % (
                self.order_by(True, False), self.dir(), self.nulls(), k), ordered=True), None),
            (Query("SELECT id, count(*) OVER (), sum(x) OVER (PARTITION BY g) FROM w WHERE %s ORDER BY id LIMIT %d" % (
                self.pick(["x > 0", "x = 1", "t >= 'b'", "g = 1 AND x > -2", "d IS NOT NULL"]), k), ordered=True), None),
            (Query("SELECT q.id, q.rn, w2.x FROM (%s) q JOIN w w2 ON w2.id = q.id + 1 WHERE q.%s" % (inner, pred)), None),
            (Query("SELECT count(*), sum(rn::integer), max(s) FROM (%s) q WHERE %s" % (inner, pred)), None),
        ]
        qy, _ = self.pick(shapes)
        if " LIKE " in qy.sql:
            # LIKE ignores ASCII case here
            qy.pg_sql = qy.sql.replace(" LIKE ", " ILIKE ")
        return qy

    FAMILIES = [("q_windows", 10), ("q_text_values", 2), ("q_expr", 3), ("q_grouped", 3), ("q_nested", 3),
                ("q_distinct_limit", 3), ("q_aggregate", 5), ("q_errors", 2), ("q_empty", 1),
                ("q_having_only", 1), ("q_overflow", 2),
                ("q_params", 2), ("q_view", 2), ("q_mixed", 2), ("q_more", 3), ("q_pushdown", 4)]

    def query(self):
        names = [n for n, wt in self.FAMILIES for _ in range(wt)]
        return getattr(self, self.pick(names))()


def _no_rows_here(ours, ref):
    return ours.kind == "rows" and not ours.rows and ref.kind == "error"


def _sort_arrays(x):
    """An aggregated JSON array as a multiset: PostgreSQL's grouping may feed a
    group's rows in another order."""
    if isinstance(x, tuple) and (not x or x[0] not in ("float", "object", "interval", "timestamp", "date", "repr")):
        return tuple(sorted(x, key=repr))
    return x


def workload(rng) -> Workload:
    """45 queries, then a write transaction (rows inserted, updated and
    deleted in it) whose SELECTs read through it, then a few more queries."""
    g = Gen(rng)
    w = Workload(setup=g.setup())

    def add(qy):
        # avg() adds INTEGERs as floats here: near 2^63 each addend may be off by 1024
        if "avg(bg)" in qy.sql:
            qy.abs_tol = max(qy.abs_tol, 1e5)
        w.queries.append(qy)

    for _ in range(45):
        qy = g.query()
        add(qy)
        if qy.params:
            # the same text again with other values (a cached plan meets new parameters)
            add(Query(qy.sql, params=[rng.choice([1, 2, 3, 5, 40]) for _ in qy.params]))
    # Inside the transaction only statements that cannot fail: PostgreSQL
    # would abort the transaction at the first error.
    w.queries.append(Query("BEGIN"))
    for k in range(rng.randint(0, 4)):
        w.queries.append(Query("INSERT INTO w VALUES (%d, %s, 'a', %d, %s, 0.5, 'tx', NULL, NULL, true, 7)" % (
            100 + k, rng.choice(["0", "1", "NULL"]), rng.randint(-3, 3), rng.choice(["1", "NULL", "-2"]))))
    w.queries.append(Query(rng.choice(["UPDATE w SET x = x + 1 WHERE id %% %d = 0" % rng.randint(2, 5),
                                       "DELETE FROM w WHERE id %% %d = 1" % rng.randint(2, 5),
                                       "UPDATE w SET g = NULL WHERE x < 0"])))
    safe = ["q_aggregate", "q_empty", "q_having_only", "q_pushdown", "q_windows", "q_expr", "q_grouped",
            "q_nested", "q_view", "q_more", "q_mixed", "q_text_values"]
    added = 0
    while added < 15:
        qy = getattr(g, rng.choice(safe))()
        if "bg" in qy.sql or "ntile(y" in qy.sql:
            continue
        add(qy)
        added += 1
    w.queries.append(Query(rng.choice(["COMMIT", "ROLLBACK"])))
    # The same texts again after the rows changed (cached plans and results
    # must see the change), then a change outside a transaction and again.
    earlier = [qy for qy in w.queries[:45] if not qy.any_error]
    for qy in rng.sample(earlier, min(len(earlier), 8)):
        add(qy)
    w.queries.append(Query(rng.choice(["UPDATE w SET x = -x WHERE id % 3 = 0", "DELETE FROM w WHERE g = 1",
                                       "INSERT INTO w (id, g, x, y, t) VALUES (200, 1, 3, 3, 'new')",
                                       "UPDATE w SET t = NULL, d = NULL WHERE x > 0"])))
    for qy in rng.sample(earlier, min(len(earlier), 8)):
        add(qy)
    for _ in range(5):
        add(g.query())
    return w
