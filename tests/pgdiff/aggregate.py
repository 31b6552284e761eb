"""Aggregates, grouping, windows and sorts over tables of thousands of rows.

The `query` area runs these shapes over a few dozen rows; here the tables hold
2,000 to 30,000 rows, so the executors that only answer larger tables or
particular shapes get their turn: the COUNT(*) shortcut, the aggregate scans
(sequential, parallel over an unfiltered table, filtered, index-range count),
the grouped aggregate page scan, fused top-k and partial-selection ORDER BY
with LIMIT, the DISTINCT column-list stage, grouping of materialised rows,
window partitions of thousands of rows and multi-key sorts. Each of them must
give what the general pipeline (and PostgreSQL) gives.

Every table is loaded by a few INSERT ... SELECT statements over a recursive
WITH, its values computed from the row number with multipliers drawn from the
seed: NULLs, duplicates, negative numbers, INTEGERs near 2^62 (whose sums leave
the 64-bit range on the way and may or may not come back), REALs with exact
and inexact fractions, BOOLEANs, texts with long equal prefixes, unicode and
a few overflow values longer than a page. A column is added with a DEFAULT
half-way through the load, so older records lack it. Every table exists twice
with the same rows: `i_` with secondary, composite and partial indexes, `n_`
without; `e_` is an empty copy.

Where the two engines differ on purpose, the generator keeps out of it:

  - every ORDER BY item, in queries and in OVER clauses, writes its NULL
    placement (this engine sorts NULL as the smallest value by default);
  - integer columns are BIGINT on both sides (INTEGER is 64-bit here);
    PostgreSQL's sum() of BIGINT is NUMERIC, so each integer sum in the output
    is cast back to BIGINT on PostgreSQL only (`«...»` below), which also
    makes a sum past the 64-bit range an error on both sides;
  - this engine has one 64-bit REAL: PostgreSQL's column is DOUBLE PRECISION;
  - avg() is REAL here (a float sum) and NUMERIC in PostgreSQL, and float sums
    depend on the order of addition: such values compare with a tolerance
    scaled to the largest input and the row count (`Query.abs_tol`);
  - not built here, so never generated: string_agg/array_agg/bool_and/
    percent_rank/cume_dist/nth_value, GROUPS frames, RANGE frames with
    offsets, generate_series, column lists on table aliases;
  - SELECT DISTINCT with LIMIT and no ORDER BY keeps the first rows met here
    and any rows in PostgreSQL: only the count of such rows is compared;
  - sum() over TEXT is a type error on both sides with classes of their own;
  - interval text has its own spelling here ('-1 mon 12 days' where
    PostgreSQL writes '-1 mons +12 days'): intervals are compared by their
    fields; a number without a unit is no interval here; window sum() and
    avg() take numbers only;
  - EXTRACT gives an INTEGER here and NUMERIC in PostgreSQL: cast to INTEGER.
"""
from __future__ import annotations

import dataclasses
import re

import query
from peer import Query, Workload
from query import q

EPS = 2.3e-16
BIG = 4611686018427387904  # 2^62


_SUM = re.compile(r"«([^«»]*)»")
_INTERVAL = re.compile(r"^(?:(-?\d+) years? ?)?(?:(-?\d+) mons? ?)?(?:([+-]?\d+) days? ?)?"
                       r"(?:([+-])?(\d+):(\d\d):(\d\d)(?:\.(\d{1,6}))?)?$")


def interval_fields(x):
    """An interval's text, in this engine's form or PostgreSQL's (which signs
    every field after a negative one: '-1 mons +12 days'), as its fields;
    any other value unchanged."""
    if not isinstance(x, str) or not x:
        return x
    m = _INTERVAL.match(x)
    if not m or not any(m.groups()):
        return x
    y, mo, d, sign, hh, mm, ss, frac = m.groups()
    micros = 0
    if hh is not None:
        micros = ((int(hh) * 60 + int(mm)) * 60 + int(ss)) * 1_000_000 + int((frac or "").ljust(6, "0"))
        if sign == "-":
            micros = -micros
    return ("interval", int(y or 0) * 12 + int(mo or 0), int(d or 0), micros)


def split_sum(sql: str) -> tuple[str, str]:
    """Ours and PostgreSQL's text of a statement whose integer sums are
    marked `«...»`: PostgreSQL casts them back to BIGINT."""
    return _SUM.sub(r"\1", sql), _SUM.sub(r"(\1)::bigint", sql)


class Gen(query.Gen):
    """The query area's random helpers (pick, chance, dir, nulls) with this
    area's tables and query families."""
    INT_COLS = ["id", "g", "h", "b", "x", "d"]
    COLS = {"id": "int", "g": "int", "h": "int", "b": "int", "x": "int", "d": "int",
            "r": "real", "f": "bool", "c": "text", "lt": "text", "dt": "date", "ts": "ts", "iv": "iv"}

    # ---------------------------------------------------------------- data
    def setup(self):
        rng = self.rng
        n = self.n = self.pick([2000, 3000, 5000, 8000, 12000, 20000, 30000])
        self.split = rng.randint(0, n)
        ng = self.ng = self.pick([1, 2, 3, 7, 10, 40, 100, 1000, 5000])
        nh = self.nh = self.pick([2, 5, 13, 60])
        m1, m2, m3, m4, m5 = (rng.randrange(3, 10007, 2) for _ in range(5))
        nullg = self.pick([0, 3, 7, 50, 1000000])
        self.big_every = self.pick([0, 0, 97, 1009, 4001])      # rows of x near +-2^62
        self.big_skew = self.pick([0, 0, 1])                    # 1: more + than -, so the total overflows
        self.long_every = self.pick([0, 0, 997, 3001])
        self.d_default = self.pick(["5", "NULL", "-2"])
        # id: unique, possibly negative and with gaps.
        step, off = self.pick([1, 1, 2, 3]), self.pick([0, 0, -n // 2, 100])
        self.id_lo, self.id_hi = off + step, off + step * n
        g = "CASE WHEN %s THEN NULL ELSE (i * %d) %% %d - %d END" % (
            "i %% %d = 0" % nullg if nullg else "false", m1, ng, ng // 3)
        h = "CASE WHEN i %% 11 = 4 THEN NULL ELSE (i * %d) %% %d END" % (m2, nh)
        b = "CASE WHEN i %% 5 = 0 THEN NULL ELSE ((i * %d) %% 2000003 - 1000000) * 1000003 END" % m3
        if self.big_every:
            be = self.big_every
            neg = "-" if not self.big_skew else ""
            # Two +2^62 in a row pass 2^63 on the way; two -2^62 later bring
            # the total back (or, skewed, never do).
            x = ("CASE WHEN i %% %d IN (0, 1) THEN %d WHEN i %% %d IN (%d, %d) THEN %s%d WHEN i %% 13 = 0 THEN NULL ELSE i * %d - 50000 END"
                 % (be, BIG, be, be // 2, be // 2 + 1, neg, BIG, m4 % 97))
            self.x_max = BIG
        else:
            x = "CASE WHEN i %% 13 = 0 THEN NULL ELSE i * %d - 50000 END" % (m4 % 97)
            self.x_max = n * 100 + 50000
        # r: mostly eighths (exact sums), some tenths (inexact), a few NULLs.
        r = ("CASE WHEN i %% 17 = 0 THEN NULL WHEN i %% 9 = 0 THEN (i %% 1000 - 500) / 10.0 "
             "ELSE ((i * %d) %% 20001 - 10000) / 8.0 END" % m5)
        self.r_max = 1250.0
        f = "CASE i %% 3 WHEN 0 THEN NULL WHEN 1 THEN true ELSE false END"
        words = ["", "a", "A", "ab", "abc", "b", "é", "Ä", "日本", "zz", " a", "a "]
        wl = " ".join("WHEN %d THEN %s" % (k, q(w)) for k, w in enumerate(words))
        prefix = self.pick(["", "prefix-prefix-prefix-", "x" * 40])
        c = ("CASE WHEN i %% 19 = 0 THEN NULL WHEN i %% 7 = 0 THEN CASE i %% %d %s END "
             "ELSE %s || ((i * %d) %% %d)::text END" % (len(words), wl, q(prefix), m1, self.pick([10, 50, 300, 2000])))
        if self.long_every:
            lt = ("CASE WHEN i %% %d = 0 THEN '%s' || (i %% 5)::text WHEN i %% 4 = 0 THEN NULL "
                  "ELSE '%s' || (i %% 23)::text END" % (self.long_every, "long" * 2500, "p" * 30))
        else:
            lt = "CASE WHEN i %% 4 = 0 THEN NULL ELSE '%s' || (i %% 23)::text END" % ("p" * 30)
        ident = "i * %d + %d" % (step, off)
        m6, m7, m8 = (rng.randrange(3, 10007, 2) for _ in range(3))
        dt = "CASE WHEN i %% 23 = 0 THEN NULL ELSE DATE '2020-02-29' + CAST((i * %d) %% 3000 - 1500 AS INTEGER) END" % m6
        ts = ("CASE WHEN i %% 29 = 0 THEN NULL ELSE TIMESTAMP '2020-01-01 00:00:00' + "
              "CAST(((i * %d) %% 200000 - 100000)::text || ' minutes' AS INTERVAL) END" % m7)
        # Days below 30 and hours below 24: intervals of one length have one
        # spelling, so the first of equal values is the only one.
        iv = ("CASE WHEN i %% 31 = 0 THEN NULL ELSE CAST(((i * %d) %% 13 - 3)::text || ' months ' || ((i * %d) %% 30)::text || "
              "' days ' || (i %% 24)::text || ' hours' AS INTERVAL) END" % (m8, m6))
        out = []
        for p in ("i", "n", "e"):
            out.append(Query("CREATE TABLE %s_t (id BIGINT PRIMARY KEY, g BIGINT, h BIGINT, b BIGINT, x BIGINT, r REAL, f BOOLEAN, c TEXT, lt TEXT, "
                             "dt DATE, ts TIMESTAMP, iv INTERVAL)" % p,
                             pg_sql="CREATE TABLE %s_t (id BIGINT PRIMARY KEY, g BIGINT, h BIGINT, b BIGINT, x BIGINT, r DOUBLE PRECISION, f BOOLEAN, c TEXT, lt TEXT, "
                             "dt DATE, ts TIMESTAMP, iv INTERVAL)" % p))
            idx = []
            if p in ("i", "e"):
                idx = ["CREATE INDEX %s_t_g ON %s_t (g)" % (p, p),
                       "CREATE INDEX %s_t_hg ON %s_t (h, g)" % (p, p),
                       "CREATE INDEX %s_t_b ON %s_t (b)" % (p, p),
                       "CREATE INDEX %s_t_x ON %s_t (x)" % (p, p),
                       "CREATE INDEX %s_t_r ON %s_t (r)" % (p, p),
                       "CREATE INDEX %s_t_c ON %s_t (c)" % (p, p),
                       "CREATE INDEX %s_t_gr ON %s_t (g, r)" % (p, p),
                       "CREATE INDEX %s_t_pg ON %s_t (g) WHERE f" % (p, p),
                       "CREATE INDEX %s_t_dt ON %s_t (dt)" % (p, p),
                       "CREATE INDEX %s_t_ts ON %s_t (ts)" % (p, p),
                       "CREATE INDEX %s_t_iv ON %s_t (iv)" % (p, p)]
                if self.chance(0.5):
                    out.extend(idx)
                    idx = []

            def load(lo, hi):
                # Chunks of at most 5000 rows per statement (recursion depth).
                for a in range(lo, hi, 5000):
                    z = min(hi, a + 5000)
                    body = ("SELECT %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s" % (ident, g, h, b, x, r, f, c, lt, dt, ts, iv)).replace("%%", "%")
                    out.append("INSERT INTO %s_t (id, g, h, b, x, r, f, c, lt, dt, ts, iv) SELECT %s FROM (WITH RECURSIVE s(i) AS "
                               "(SELECT CAST(%d AS BIGINT) UNION ALL SELECT i + 1 FROM s WHERE i < %d) SELECT i FROM s) q" % (
                                   p, body[len("SELECT "):], a + 1, z))
            if p != "e":
                load(0, self.split)
            out.append("ALTER TABLE %s_t ADD COLUMN d BIGINT DEFAULT %s" % (p, self.d_default))
            if p != "e":
                load(self.split, n)
                out.append("UPDATE %s_t SET d = (id * 7) %% 23 - 11 WHERE id %% 5 = 1 OR (d IS NULL AND id %% 3 = 0)" % p)
            out.extend(idx)
            if p in ("i", "e"):
                out.append("CREATE INDEX %s_t_d ON %s_t (d)" % (p, p))
                out.append("CREATE INDEX %s_t_dh ON %s_t (d, h)" % (p, p))
        # A table keyed by (TEXT, BIGINT): aggregates and orders read from key bytes.
        nk = self.nk = self.pick([2000, 6000, 15000])
        mk = rng.randrange(3, 1001, 2)
        for p in ("i", "n"):
            out.append(Query("CREATE TABLE %s_k (c TEXT, n BIGINT, v BIGINT, w REAL, PRIMARY KEY (c, n))" % p,
                             pg_sql="CREATE TABLE %s_k (c TEXT, n BIGINT, v BIGINT, w DOUBLE PRECISION, PRIMARY KEY (c, n))" % p))
            if p == "i":
                out.append("CREATE INDEX i_k_v ON i_k (v)")
                out.append("CREATE INDEX i_k_vw ON i_k (v, w)")
            for a in range(0, nk, 5000):
                out.append("INSERT INTO %s_k SELECT CASE i %% 5 WHEN 0 THEN '' WHEN 1 THEN 'é' || (i %% 3)::text ELSE 'key' || (i %% 41)::text END, "
                           "i * 3 - 5000, CASE WHEN i %% 9 = 0 THEN NULL ELSE (i * %d) %% 50 - 20 END, (i %% 200 - 100) / 4.0 "
                           "FROM (WITH RECURSIVE s(i) AS (SELECT CAST(%d AS BIGINT) UNION ALL SELECT i + 1 FROM s WHERE i < %d) SELECT i FROM s) q"
                           % (p, mk, a + 1, min(nk, a + 5000)))
        return out

    # ---------------------------------------------------------------- pieces
    def num_lit(self, col):
        """A literal for a comparison on `col`: inside, at and outside its range,
        fractional half the time for numbers."""
        rng = self.rng
        if col == "id":
            v = rng.randint(self.id_lo - 5, self.id_hi + 5)
        elif col == "g":
            v = rng.randint(-self.ng // 3 - 2, self.ng)
        elif col == "h":
            v = rng.randint(-1, self.nh)
        elif col == "b":
            v = rng.randint(-1000001, 1000001) * 1000003
        elif col == "x":
            v = self.pick([rng.randint(-50000, self.n * 100), BIG, -BIG, 0, BIG - 1])
        elif col == "d":
            v = rng.randint(-12, 12)
        elif col == "r":
            return self.pick(["%d" % rng.randint(-1300, 1300), "%.3f" % rng.uniform(-1300, 1300), "0.1", "-49.9", "0", "-0.5", "0.0", "-0.0"])
        else:
            v = 0
        # A fractional literal is a 64-bit REAL here (no NUMERIC type): keep
        # them where a double holds them exactly.
        if self.chance(0.3) and abs(v) < 2 ** 52:
            return "%d.5" % v if v >= 0 else "-%d.5" % -v
        return str(v)

    def text_lit(self, col="c"):
        if col == "lt":
            return q(self.pick(["", "long", "longlong", "p" * 30 + "1", "p" * 30 + "22", "q", "p"]))
        return q(self.pick(["", "a", "A", "ab", "b", "é", "日本", "zz", "1", "2", "5", "prefix-prefix-prefix-1",
                            "prefix-prefix-prefix-5", "x" * 40 + "3", "x" * 40]))

    def lit(self, col):
        k = self.COLS[col]
        if k == "date":
            return "DATE '%s'" % self.pick(["2020-02-29", "2018-01-01", "2024-03-01", "2016-02-01", "2021-07-15", "2000-01-01"])
        if k == "ts":
            return "TIMESTAMP '%s'" % self.pick(["2020-01-01 00:00:00", "2019-12-01 12:30:00", "2020-03-15 06:00:00", "2019-11-01 00:00:00",
                                                 "2020-01-01 00:00:01"])
        if k == "iv":
            return "CAST('%s' AS INTERVAL)" % self.pick(["1 mon", "30 days", "0 days", "-2 mons 3 days", "5 mons 29 days 23 hours", "1 day",
                                                          "24 hours", "-3 mons", "100 days"])
        if k == "text":
            return self.text_lit(col)
        if k == "bool":
            return self.pick(["true", "false"])
        return self.num_lit(col)

    def cmp(self, col=None):
        """One comparison on one column: what the scan paths push down."""
        col = col or self.pick(["id", "id", "g", "h", "b", "x", "r", "c", "d", "f", "lt", "dt", "ts", "iv"])
        kind = self.COLS[col]
        k = self.rng.random()
        if kind == "bool":
            return self.pick(["f", "NOT f", "f = true", "f IS NULL", "f IS NOT NULL", "f = false"])
        if k < 0.1:
            return col + self.pick([" IS NULL", " IS NOT NULL"])
        if k < 0.3:
            lo, hi = self.lit(col), self.lit(col)
            return "%s BETWEEN %s AND %s" % (col, lo, hi)
        if k < 0.38:
            return "%s IN (%s)" % (col, ", ".join(self.lit(col) for _ in range(self.rng.randint(1, 4))))
        return "%s %s %s" % (col, self.pick(["=", "<", "<=", ">", ">=", "<>"]), self.lit(col))

    def where(self, p_none=0.3):
        k = self.rng.random()
        if k < p_none:
            return ""
        if k < 0.75:
            return " WHERE " + self.cmp()
        if k < 0.9:
            return " WHERE %s AND %s" % (self.cmp(), self.cmp())
        return " WHERE (%s OR %s)" % (self.cmp(), self.cmp())

    def agg(self, cols=None, fused=False):
        """One aggregate call; integer sums marked for PostgreSQL's cast."""
        cols = cols or list(self.COLS)
        col = self.pick([c for c in cols if c != "f"])
        kind = self.COLS[col]
        fns = ["count", "count*", "min", "max"]
        if kind in ("int", "real", "iv"):
            fns += ["sum", "sum", "avg"]
        fn = self.pick(fns)
        if fn == "count*":
            e = "count(*)"
        else:
            dist = "DISTINCT " if not fused and fn != "count*" and self.chance(0.15) else ""
            arg = col
            if not fused and kind == "int" and self.chance(0.15):
                arg = self.pick(["%s * 2 + 1" % col, "-%s" % col, "%s %% 7" % col])
            e = "%s(%s%s)" % (fn, dist, arg)
        if not fused and self.chance(0.2):
            e += " FILTER (WHERE %s)" % self.cmp()
        if kind == "iv" and not e.startswith("count"):
            e = "(%s)::text" % e
        if e.startswith("sum(") and kind == "int":
            e = "«%s»" % e
            self.note_sum(col)
        return e

    def note_sum(self, col):
        # An integer sum past the 64-bit range is an error here as soon as it
        # is computed; PostgreSQL computes it in NUMERIC and fails only when an
        # output row casts it. With such sums possible, no LIMIT, OFFSET or
        # HAVING keeps a group or row out of the output.
        if col == "x" and self.big_every:
            self.risky = True

    @staticmethod
    def out(e):
        """`e` as a SELECT item: intervals as text (psycopg folds months into days)."""
        # Aliased: PostgreSQL names iv::text "iv", which ORDER BY iv would then mean.
        return e + "::text AS ivt" if e == "iv" else e

    def limit(self):
        s = ""
        if self.risky:
            return s
        if self.chance(0.6):
            s += " LIMIT %d" % self.pick([0, 1, 2, 3, 5, 10, 100, 5000])
        if self.chance(0.35):
            s += " OFFSET %d" % self.pick([0, 1, 2, 7, 1000])
        return s

    def tol(self, sql):
        """Absolute tolerance for the float results of `sql`: float sums over
        up to n values of at most the largest input, in any order."""
        # Only the arguments of sum() and avg() round by the order of addition.
        args = " ".join(re.findall(r"(?:sum|avg)\(([^()]*(?:\([^()]*\)[^()]*)*)\)", sql))
        m = 1.0
        for col, mx in (("x", float(self.x_max)), ("b", 1.1e12), ("id", float(max(abs(self.id_lo), abs(self.id_hi)))),
                        ("r", self.r_max), ("n", 50000.0), ("w", 25.0)):
            if re.search(r"\b%s\b" % col, args):
                m = max(m, mx)
        return m * self.n * EPS * 4

    def make(self, sql, ordered=False):
        ours, pg = split_sum(sql)
        # Interval text differs in spelling on purpose: compared by fields.
        post = interval_fields if "iv" in sql else None
        return Query(ours, ordered=ordered, pg_sql=pg if pg != ours else None, rel=1e-9, abs_tol=self.tol(sql), post=post)

    # ---------------------------------------------------------------- families
    def q_count(self):
        """The COUNT(*) shortcut and the index-range count."""
        k = self.rng.random()
        if k < 0.25:
            return self.make("SELECT count(*) FROM {t}" + self.pick(["", " LIMIT 0", " OFFSET 1", " ORDER BY 1", " LIMIT 1 OFFSET 0"]))
        if k < 0.35:
            return self.make("SELECT DISTINCT count(*) FROM {t}")
        if k < 0.75:
            # Prefix equality plus a range on the next column of (h, g), (g, r), (d, h).
            pre, nxt = self.pick([("h", "g"), ("g", "r"), ("d", "h"), ("g", None), ("h", None), ("d", None)])
            w = "%s = %s" % (pre, self.lit(pre).replace(".5", ""))
            if nxt:
                for _ in range(self.rng.randint(0, 2)):
                    w += " AND %s %s %s" % (nxt, self.pick(["<", "<=", ">", ">="]), self.lit(nxt))
            return self.make("SELECT count(*) FROM {t} WHERE " + w)
        return self.make("SELECT count(*)%s FROM {t}%s" % (self.pick(["", ", count(*)"]), self.where(0)))

    def q_scan_aggs(self):
        """Plain single-column aggregates with at most one pushed comparison:
        the aggregate scan (parallel when unfiltered) and its filtered walk."""
        aggs = [self.agg(fused=True) for _ in range(self.rng.randint(1, 5))]
        if self.chance(0.25):
            # Arguments the one-row scan evaluates over the decoded row.
            aggs.append(self.pick(["«sum(g + d)»", "avg(length(c))", "count(d * 2)", "«sum(-b)»", "sum(CAST(d AS REAL))", "avg(h * 3 - 1)",
                                   "count(length(lt))", "«sum(length(lt))»", "sum(r * 2)", "avg(-r)"]))
        w = self.pick(["", "", " WHERE " + self.cmp()])
        tail = "" if self.risky else self.pick(["", "", "", " LIMIT 1", " LIMIT 0", " OFFSET 1"])
        return self.make("SELECT %s FROM {t}%s%s" % (", ".join(aggs), w, tail))

    def q_aggs(self):
        """Aggregates with FILTER, DISTINCT and expressions over any WHERE:
        grouping of materialised rows."""
        aggs = [self.agg() for _ in range(self.rng.randint(1, 4))]
        return self.make("SELECT %s FROM {t}%s" % (", ".join(aggs), self.where()))

    def q_group_int(self):
        """GROUP BY one INTEGER column with plain aggregates: the grouped page scan."""
        g = self.pick(["g", "h", "d", "g", "x", "id"])
        aggs = [self.agg(fused=True) for _ in range(self.rng.randint(1, 4))]
        w = self.pick(["", "", " WHERE " + self.cmp()])
        order = self.pick(["", " ORDER BY 1%s%s" % (self.dir(), self.nulls()), " ORDER BY %s%s%s" % (g, self.dir(), self.nulls()),
                           # An aggregate's output position, ties broken by the group key.
                           " ORDER BY %d%s%s, 1%s%s" % (self.rng.randint(2, len(aggs) + 1), self.dir(), self.nulls(), self.dir(), self.nulls())])
        if "ORDER BY 2" in order or "ORDER BY 3" in order or "ORDER BY 4" in order or "ORDER BY 5" in order:
            # Sorting by a float aggregate would order near-equal sums by
            # rounding, by interval text by its spelling.
            if any(a.startswith(("avg", "sum(r", "(")) for a in aggs):
                order = ""
        return self.make("SELECT %s, %s FROM {t}%s GROUP BY %s%s" % (g, ", ".join(aggs), w, g, order), ordered=bool(order))

    def q_group(self):
        """Grouping by one or two columns or expressions, HAVING, ORDER BY and LIMIT."""
        g = self.pick(["g", "h", "f", "c", "d", "g, h", "h, f", "g % 3", "c IS NULL, h", "length(c)", "r > 0", "lt", "d, g",
                       "x > 0", "substr(c, 1, 3)", "b % 5", "dt", "ts", "dt, h", "CAST(extract(year FROM dt) AS INTEGER)", "iv::text"])
        aggs = [self.agg() for _ in range(self.rng.randint(1, 4))]
        having = ""
        if self.chance(0.35) and not self.risky:
            having = " HAVING " + self.pick(["count(*) > %d" % self.rng.randint(1, 50), "sum(g) > 0", "min(id) < %s" % self.num_lit("id"),
                                             "max(c) > 'a'", "count(r) = 0", "avg(r) > 0", "count(DISTINCT f) > 1", "sum(id) % 2 = 0",
                                             "max(x) IS NULL", "count(*) FILTER (WHERE f) > 2"])
        n = len(re.split(r",(?![^(]*\))", g))
        gb = g if not self.chance(0.3) else ", ".join(str(i + 1) for i in range(n))
        if self.chance(0.5):
            order = ", ".join("%d%s%s" % (i + 1, self.dir(), self.nulls()) for i in range(n))
            return self.make("SELECT %s, %s FROM {t}%s GROUP BY %s%s ORDER BY %s%s" % (
                g, ", ".join(aggs), self.where(), gb, having, order, self.limit()), ordered=True)
        return self.make("SELECT %s, %s FROM {t}%s GROUP BY %s%s" % (g, ", ".join(aggs), self.where(), gb, having))

    def q_order_agg(self):
        """ORDER BY an aggregate with LIMIT/OFFSET, ties broken by the key."""
        g = self.pick(["g", "h", "d", "c", "f", "g, h"])
        a = self.pick(["count(*)", "«sum(id)»", "max(r)", "min(c)", "count(b)", "«sum(x)»", "avg(r)", "max(lt)", "min(b)"])
        if a == "«sum(x)»":
            self.note_sum("x")
        n = g.count(",") + 1
        keys = ", ".join("%d%s" % (i + 1, self.nulls()) for i in range(n))
        by = self.pick(["v", str(n + 1)] + ([a] if "«" not in a else []))
        return self.make("SELECT %s, %s AS v FROM {t}%s GROUP BY %s ORDER BY %s%s%s, %s%s" % (
            g, a, self.where(), g, by.strip("«»"), self.dir(), self.nulls(), keys, self.limit()), ordered=True)

    def q_minmax(self):
        """min/max on indexed columns over ranges that may be empty or all NULL."""
        col = self.pick(["g", "b", "x", "r", "c", "d", "id", "h", "dt", "ts", "iv"])
        fn1, fn2 = self.pick(["min", "max"]), self.pick(["min", "max"])
        w = self.pick(["", " WHERE %s" % self.cmp(col), " WHERE %s" % self.cmp(col), " WHERE %s IS NULL" % col,
                       " WHERE g = %s" % self.num_lit("g"), " WHERE f", " WHERE %s AND %s" % (self.cmp(col), self.cmp(col)),
                       " WHERE id > %d" % (self.id_hi + 1)])
        return self.make("SELECT %s, %s, count(%s) FROM {t}%s" % (
            self.out_agg("%s(%s)" % (fn1, col), col), self.out_agg("%s(%s)" % (fn2, col), col), col, w))

    @staticmethod
    def out_agg(e, col):
        return "(%s)::text" % e if col == "iv" else e

    def q_overflow(self):
        """Integer sums near and past the 64-bit range; avg of large integers."""
        e = self.pick(["«sum(x)»", "«sum(x)»", "avg(x)", "«sum(x + x)»", "«sum(b)»", "«sum(DISTINCT x)»",
                       "«sum(x) FILTER (WHERE x > 0)»", "avg(b)", "«sum(-x)»", "count(x)", "«sum(x / 2)»"])
        if self.chance(0.5):
            g = self.pick(["g", "h", "d", "f"])
            return self.make("SELECT %s, %s FROM {t}%s GROUP BY %s" % (g, e, self.where(0.5), g))
        return self.make("SELECT %s FROM {t}%s" % (e, self.where(0.5)))

    def q_topk(self):
        """ORDER BY one column with LIMIT: fused top-k; partial selection for
        more keys. Ordered only where the ORDER BY is total or ties are invisible."""
        col = self.pick(["g", "h", "b", "x", "r", "c", "d", "id", "lt", "f", "dt", "ts", "iv"])
        k = self.rng.random()
        w = self.pick(["", "", " WHERE " + self.cmp()])
        lim = " LIMIT %d" % self.pick([0, 1, 3, 10, 50, 400]) + self.pick(["", " OFFSET %d" % self.pick([1, 5, 100])])
        if k < 0.4:
            # Only the key selected: any order of ties gives the same rows.
            return self.make("SELECT %s FROM {t}%s ORDER BY %s%s%s%s" % (self.out(col), w, col, self.dir(), self.nulls(), lim), ordered=True)
        if k < 0.8:
            return self.make("SELECT id, %s FROM {t}%s ORDER BY %s%s%s, id%s%s" % (self.out(col), w, col, self.dir(), self.nulls(), self.dir(), lim),
                             ordered=True)
        return self.make("SELECT id, g, r FROM {t}%s ORDER BY id%s%s" % (w, self.dir(), lim), ordered=True)

    def q_sort(self):
        """Several keys of mixed types and directions, expressions, with and
        without LIMIT; compared in order only when the keys end in id."""
        exprs, keys = [], []
        for _ in range(self.rng.randint(1, 4)):
            e = self.pick(["g", "h", "b", "r", "c", "f", "d", "lt", "x", "-g", "g % 4", "length(c)", "lower(c)", "r * -1",
                           "c || lt", "coalesce(g, h)", "substr(lt, 1, 31)", "dt", "ts", "iv", "ts - iv", "dt - 1"])
            exprs.append(e)
            keys.append(e + self.dir() + self.nulls())
        total = self.chance(0.7)
        if total:
            keys.append("id" + self.dir())
            sel = ", ".join(["id"] + [self.out(e) for e in exprs[:3]])
        else:
            # Only the keys selected: ties are invisible.
            sel = ", ".join(self.out(e) for e in exprs)
        sql = "SELECT %s FROM {t}%s ORDER BY %s%s" % (sel, self.where(0.5), ", ".join(keys), self.limit())
        return self.make(sql, ordered=True)

    def q_distinct(self):
        """The DISTINCT column-list stage and DISTINCT over expressions."""
        cols = self.pick(["g", "h", "c", "f", "d", "g, h", "h, f", "c, f", "lt", "d, h", "r", "g, d", "b", "dt", "ts", "dt, f", "iv::text"])
        n = cols.count(",") + 1
        k = self.rng.random()
        w = self.pick(["", "", " WHERE " + self.cmp()])
        if k < 0.4:
            return self.make("SELECT DISTINCT %s FROM {t}%s" % (cols, w))
        if k < 0.7:
            order = ", ".join("%d%s%s" % (i + 1, self.dir(), self.nulls()) for i in range(n))
            return self.make("SELECT DISTINCT %s FROM {t}%s ORDER BY %s%s" % (cols, w, order, self.limit()), ordered=True)
        if k < 0.85:
            return self.make("SELECT count(*) FROM (SELECT DISTINCT %s FROM {t}%s%s) s" % (cols, w, self.limit()))
        return self.make("SELECT count(DISTINCT %s), count(*) FROM {t}%s" % (cols.split(",")[0], w))

    def window_spec(self, total):
        part = self.pick(["", "", "PARTITION BY g ", "PARTITION BY h ", "PARTITION BY f ", "PARTITION BY g, h ",
                          "PARTITION BY c IS NULL ", "PARTITION BY id ", "PARTITION BY d "])
        okey = self.pick(["g", "h", "r", "b", "c", "f", "d", "x", "-g", "lt", "dt", "ts", "iv"]) + self.dir() + self.nulls()
        return part, "ORDER BY " + okey + (", id" + self.dir() if total else "")

    def frame(self):
        """The query area's frames, and wider ones for partitions of thousands."""
        if self.chance(0.25):
            return self.pick([" ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING",
                              " ROWS BETWEEN %d PRECEDING AND %d FOLLOWING" % (self.rng.randint(4, 300), self.rng.randint(4, 300)),
                              " ROWS BETWEEN %d PRECEDING AND %d PRECEDING" % (self.rng.randint(50, 300), self.rng.randint(4, 49))])
        return super().frame()

    def window_item(self):
        k = self.rng.random()
        if k < 0.2:
            fn = self.pick(["rank()", "dense_rank()", "count(*)", "«sum(g)»", "max(c)", "min(r)", "avg(g)", "count(c)", "sum(r)"])
            part, order = self.window_spec(total=False)
            if fn.startswith("«"):
                return "«%s OVER (%s%s)»" % (fn[1:-1], part, order)
            return "%s OVER (%s%s)" % (fn, part, order)
        if k < 0.5:
            fn = self.pick(["row_number()", "ntile(%d)" % self.pick([1, 2, 3, 7, 100, 50000]), "lag(g)", "lead(c)", "lag(r, 2)",
                            "lead(g, 1, -100)", "lag(id, 0)", "lead(b, 3)", "lag(c, 1, 'none')", "lag(x, 1000, 0)",
                            "lead(id, %d)" % self.rng.randint(1, 30), "lag(dt, 2)", "lead(ts)", "lag(dt, 1, DATE '1999-01-01')"])
            part, order = self.window_spec(total=True)
            return "%s OVER (%s%s)" % (fn, part, order)
        fn = self.pick(["sum(g)", "sum(x)", "count(*)", "count(g)", "avg(g)", "min(g)", "max(c)", "sum(r)", "first_value(c)",
                        "last_value(g)", "min(r)", "max(b)", "avg(r)", "first_value(r)", "avg(x)", "max(lt)", "min(x)", "min(dt)",
                        "max(ts)", "last_value(dt)", "max(iv)", "first_value(iv)"])
        part, order = self.window_spec(total=True)
        frame = self.frame()
        if frame.endswith("AND UNBOUNDED FOLLOWING") and "UNBOUNDED PRECEDING AND" not in frame:
            # A frame whose start moves to the end of the partition costs
            # PostgreSQL a new aggregate per row for min/max: thousands of rows
            # in one partition would take minutes there.
            part = "PARTITION BY id % 97 "
        call = "%s OVER (%s%s%s)" % (fn, part, order, frame)
        if fn.endswith("(iv)"):
            call = "(%s)::text" % call
        if fn in ("sum(g)", "sum(x)"):
            call = "«%s»" % call
            self.note_sum(fn[4])
        return call

    def q_window(self):
        items = [self.window_item() for _ in range(self.rng.randint(1, 3))]
        w = self.where(0.6)
        sql = "SELECT id, %s FROM {t}%s" % (", ".join(items), w)
        if self.chance(0.3):
            return self.make(sql + " ORDER BY id%s%s" % (self.dir(), self.limit()), ordered=True)
        return self.make(sql)

    def q_window_more(self):
        """Windows over grouped rows, in ORDER BY, filtered by an outer query."""
        k = self.rng.random()
        if k < 0.3:
            fn = self.pick(["«sum(count(*))»", "rank()", "row_number()", "«max(sum(id))»", "lag(count(*))", "avg(min(r))",
                            "dense_rank()", "«sum(sum(g))»"])
            g = self.pick(["g", "h", "d"])
            call = "%s OVER (ORDER BY %s%s%s)" % (fn.strip("«»"), g, self.dir(), self.nulls())
            if fn.startswith("«"):
                call = "«%s»" % call
            return self.make("SELECT %s, count(*), %s FROM {t}%s GROUP BY %s" % (g, call, self.where(0.6), g))
        if k < 0.6:
            part, order = self.window_spec(total=True)
            return self.make("SELECT id, rn FROM (SELECT id, row_number() OVER (%s%s) AS rn FROM {t}) s WHERE rn <= %d" % (
                part, order, self.rng.randint(1, 4)))
        if k < 0.8:
            part, order = self.window_spec(total=True)
            # An integer sum: a float sum near the bound or a tie would depend on
            # the order of addition.
            col = self.pick(["g", "h", "d"])
            return self.make("SELECT id, «s» FROM (SELECT id, sum(%s) OVER (%s%s%s) AS s FROM {t}) q WHERE s > %s ORDER BY s%s, id LIMIT %d" % (
                col, part, order, self.frame(), self.num_lit(col), self.nulls(), self.rng.randint(1, 40)), ordered=True)
        part, order = self.window_spec(total=True)
        return self.make("SELECT id, rank() OVER (%s%s) AS rk FROM {t}%s ORDER BY rk%s, id LIMIT %d" % (
            part, order, self.where(0.5), self.dir(), self.rng.randint(1, 30)), ordered=True)

    def q_empty(self):
        """Aggregates over the empty copy and over empty ranges."""
        t = self.pick(["{e}", "{t}"])
        w = "" if t == "{e}" and self.chance(0.5) else self.pick([" WHERE id > %d" % (self.id_hi + 10), " WHERE g = 99999",
                                                                   " WHERE r > 5000", " WHERE c = 'none'", " WHERE false"])
        return self.make(self.pick([
            "SELECT count(*), count(g), «sum(g)», avg(r), min(c), max(b), «sum(x)», min(lt) FROM %s%s",
            "SELECT count(*) FROM %s%s",
            "SELECT g, count(*), «sum(x)» FROM %s%s GROUP BY g",
            "SELECT count(*) FROM %s%s HAVING count(*) = 0",
            "SELECT max(g), min(r) FROM %s%s",
            "SELECT DISTINCT g FROM %s%s",
            "SELECT id, row_number() OVER (ORDER BY id) FROM %s%s",
            "SELECT g FROM %s%s ORDER BY g NULLS FIRST LIMIT 3",
        ]) % (t, w))

    def q_keytable(self):
        """The (TEXT, BIGINT)-keyed table: aggregates, groups, top-k, DISTINCT
        and counts over key columns."""
        kc = lambda: self.pick(["''", "'key1'", "'key40'", "'key5'", "'é1'", "'k'", "'key10'", "'f'"])
        nl = lambda: str(self.rng.randint(-5100, self.nk * 3 - 4900))
        w = self.pick(["", "", " WHERE c = %s" % kc(), " WHERE c > %s" % kc(), " WHERE n > %s" % nl(), " WHERE v = %d" % self.rng.randint(-21, 30),
                       " WHERE c = %s AND n < %s" % (kc(), nl()), " WHERE c BETWEEN %s AND %s" % (kc(), kc()), " WHERE v > %d AND v < %d" % (
                           self.rng.randint(-21, 30), self.rng.randint(-21, 30)), " WHERE v = %d AND w >= %s" % (self.rng.randint(-21, 30), self.pick(["0.0", "-12.25", "5"]))])
        aggs = ", ".join(self.pick(["count(*)", "count(v)", "«sum(n)»", "«sum(v)»", "min(c)", "max(c)", "min(n)", "max(n)", "avg(n)", "avg(w)",
                                    "sum(w)", "max(w)", "count(DISTINCT c)", "min(v)"]) for _ in range(self.rng.randint(1, 4)))
        k = self.rng.random()
        if k < 0.3:
            return self.make("SELECT %s FROM {k}%s" % (aggs, w))
        if k < 0.55:
            g = self.pick(["c", "v", "n % 7", "c, v"])
            return self.make("SELECT %s, %s FROM {k}%s GROUP BY %s" % (g, aggs, w, g))
        if k < 0.8:
            col = self.pick(["c", "n", "v", "w"])
            lim = " LIMIT %d" % self.pick([1, 5, 40]) + self.pick(["", " OFFSET 3"])
            return self.make("SELECT c, n, %s FROM {k}%s ORDER BY %s%s%s, c%s, n%s%s" % (
                col, w, col, self.dir(), self.nulls(), self.dir(), self.dir(), lim), ordered=True)
        if k < 0.9:
            return self.make("SELECT DISTINCT %s FROM {k}%s" % (self.pick(["c", "v", "c, v", "w"]), w))
        return self.make("SELECT count(*) FROM {k}%s" % w)

    def q_errors(self):
        # sum() of TEXT or BOOLEAN is a type error on both sides, each with its
        # own class. Here the error comes from a value (PostgreSQL's from the
        # type): over NULLs only it is NULL, so the arguments are never NULL.
        return Query(self.pick(["SELECT sum(coalesce(c, 'z')) FROM {t}", "SELECT avg(coalesce(lt, 'z')) FROM {t} WHERE id > 0",
                                "SELECT g, sum(coalesce(f, true)) FROM {t} GROUP BY g"]), any_error=True)

    FAMILIES = [("q_count", 3), ("q_scan_aggs", 6), ("q_aggs", 4), ("q_group_int", 6), ("q_group", 6), ("q_order_agg", 3),
                ("q_minmax", 4), ("q_overflow", 4), ("q_topk", 5), ("q_sort", 4), ("q_distinct", 4), ("q_window", 6),
                ("q_window_more", 3), ("q_empty", 2), ("q_errors", 1), ("q_keytable", 5)]

    risky = False

    def query(self):
        self.risky = False
        names = [n for n, w in self.FAMILIES for _ in range(w)]
        return getattr(self, self.pick(names))()


def workload(rng) -> Workload:
    """30 queries over each copy, then one change to the rows inside a
    transaction-free UPDATE/DELETE/INSERT and a re-run of some of them."""
    g = Gen(rng)
    w = Workload(setup=g.setup())

    def emit(base):
        for p in ("i", "n"):
            names = {"t": "%s_t" % p, "e": "e_t", "k": "%s_k" % p}
            ours = base.sql.format(**names)
            pg = (base.pg_sql or base.sql).format(**names)
            w.queries.append(Query(ours, ordered=base.ordered, pg_sql=pg if pg != ours else None, rel=base.rel,
                                   abs_tol=base.abs_tol, any_error=base.any_error, after_error=base.after_error, post=base.post))

    seen = []
    for _ in range(30):
        seen.append(g.query())
        emit(seen[-1])
    changes = [
        "UPDATE {t} SET g = g + 1, r = r * -1 WHERE id % 4 = 1",
        "DELETE FROM {t} WHERE h = 1 OR g IS NULL",
        "UPDATE {t} SET x = NULL, c = NULL WHERE id % 3 = 0",
        "INSERT INTO {t} (id, g, h, x, c) SELECT id + 1000000, g, h, -x, c FROM {t} WHERE id % 10 = 0",
        # Most rows gone: leaves emptied and merged under the scans.
        "DELETE FROM {t} WHERE id % 7 <> 3",
        # Values grow past a page and shrink back.
        "UPDATE {t} SET lt = c || lt || lt || lt || lt || lt || lt, c = NULL WHERE h = 2",
    ]
    if rng.random() < 0.5:
        emit(Query(rng.choice(changes)))
        for base in rng.sample(seen, 10):
            emit(base)
    if rng.random() < 0.5:
        # Inside a write transaction (after a change of its own), the read
        # paths run over the transaction's pages: uncommitted rows must count.
        w.queries.append(Query("BEGIN"))
        emit(Query(rng.choice(changes).replace("1000000", "2000000")))
        w.queries.append(Query("SAVEPOINT sp"))
        for base in rng.sample(seen, 8) + [g.query() for _ in range(4)]:
            emit(dataclasses.replace(base, after_error="ROLLBACK TO SAVEPOINT sp"))
        w.queries.append(Query("COMMIT"))
        for base in rng.sample(seen, 4):
            emit(base)
    return w
