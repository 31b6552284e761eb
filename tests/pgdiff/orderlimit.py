"""Ordered walks under LIMIT and OFFSET.

One table per seed exists twice with the same rows: `ix` carries a random set
of secondary indexes, `nx` none. Its primary key is one INTEGER, one TEXT, one
TEXT COLLATE NOCASE, one REAL (-0.0 or 0.0, infinities, 1e300, halves) or a
composite of a TEXT and an INTEGER in either order. The other columns: small
INTEGERs with NULLs and duplicates (a, b), REALs with -0.0, infinities and
ties (r), texts with shared prefixes, case pairs and unicode (t), a column of
distinct values for UNIQUE indexes (u). Indexes: single and multi-column,
DESC parts, partial, expression (lower(t), a + b), NOCASE, UNIQUE, and indexes
over the primary-key column itself (also DESC).

Every query runs on `ix` against PostgreSQL and on `ix` against the same text
over `nx` on this engine. The queries are walks the planner can stop early:
ORDER BY key and index columns ASC/DESC (walked forwards and backwards), with
NULLS FIRST/LAST, mixed directions over multi-column orders, ORDER BY
expressions, output positions and aliases; WHERE ranges over the walked
column (literals, `$N` parameters, BETWEEN also reversed, folded constants
such as 2 + 3 and casts, 1.5 against INTEGER, empty ranges, NULL bounds),
equality prefixes and a range on the next index column, filters on other
columns; LIMIT and OFFSET as literals, parameters, constant expressions and
subqueries (of a constant, of a count over the table, of a count over the
outer row in correlated walks): 0, 1, the row count, past the end, OFFSET
alone, LIMIT ALL. Ties are broken
by the primary key where a query compares rows as a list; a query whose
order is not total projects only its ORDER BY values (which ties cannot
change) or, without LIMIT/OFFSET, compares multisets. The same walks run
inside derived tables, CTEs, views (also views holding a LIMIT), IN and
scalar subqueries, under DISTINCT and GROUP BY, and under aggregates over a
limited subquery; `SELECT *` and narrow projections. Writes between the
queries (INSERT of new keys past both ends and in between, UPDATE of walked
columns and of keys, DELETE of ranges) run in and out of explicit
transactions, with reads inside the transaction (tombstones and new keys in
the walked range) and after COMMIT or ROLLBACK, and the file is reopened now
and then. A seed holding NaN also keeps a group of rows (b = 42) whose REAL
values are NaNs and NULLs only, under an index on (b, r), read, counted and
walked through ranges of r that hold the NaNs or leave them out.

Where the two engines differ on purpose, the generator keeps out of it:

  - with no NULLS FIRST/LAST written, this engine sorts NULL as the smallest
    value: PostgreSQL's text always writes the placement ours implies;
  - INTEGER is 64-bit here (BIGINT there), REAL is 64-bit here (DOUBLE
    PRECISION there, also in casts); sum() of integers is cast to BIGINT on
    PostgreSQL;
  - NOCASE does not exist in PostgreSQL: its text compares and orders
    lower() of the NOCASE column and of the other side (the database is in
    the C locale, where lower() folds ASCII letters only, as NOCASE does);
  - LIKE folds ASCII letters here: PostgreSQL gets ILIKE;
  - a negative LIMIT keeps no row here (PostgreSQL refuses it), a negative
    OFFSET counts as 0 here, LIMIT NULL and a non-integer LIMIT are type
    errors here (a subquery as the count gives no NULL: counts of rows);
  - a NaN equals every number here and sorts above every number in ORDER BY;
    PostgreSQL sorts it above every number and equal only to itself: seeds
    holding NaN compare this engine's `ix` with `nx` only. Such a seed also
    stores -0.0 and 0.0 as two REAL primary keys, which PostgreSQL takes as
    one;
  - a REAL constant is a 64-bit float here and an exact NUMERIC in
    PostgreSQL: REAL constants compared with INTEGER columns are halves and
    small integers (exact in both), a float parameter is a NUMERIC one on
    PostgreSQL's side;
  - this engine compares values of different types where PostgreSQL refuses
    them (TEXT against numbers): never generated;
  - a WHERE that fails on some row fails the query here even when the walk
    could have stopped at the LIMIT before that row; PostgreSQL stops at the
    LIMIT: such filters (guarded so that they fail only on rows the rest of
    the WHERE keeps, which every access path visits) are compared with the
    unindexed copy only;
  - qualified wildcards (`s.*`) are refused here: columns are named;
  - a compound over a NOCASE column orders by NOCASE here: compounds walk
    other columns;
  - ORDER BY a vector distance has no PostgreSQL peer: `vectors.py` covers
    the vector top-k against its own reference.
"""
from __future__ import annotations

import decimal
import math

from peer import Query, Workload, RandomChoices, in_transaction, lit, q

I64_MAX = 9223372036854775807
I64_MIN = -9223372036854775808

# Texts that differ by ASCII case, share prefixes, sort around "_" and "["
# (between "Z" and "a", so that NOCASE folding shows), and unicode.
WORDS = ["", "a", "A", "ab", "AB", "Ab", "abc", "abd", "ABD", "abc ", "b", "B", "ba", "bB", "z", "Z", "zz",
         "_a", "[b", "a_", "m", "mm", "M", "é", "É", "日本", "😀", " a", "x'y", "m" * 40, "ab" * 30,
         # long keys sharing long prefixes (an index entry of two of them
         # stays below the 2,048-byte key limit)
         "p" * 700 + "a", "p" * 700 + "B", "p" * 700, "P" * 850, "pp" * 400 + "q"]
TEXT_BOUNDS = ["", "a", "A", "ab", "AB", "abc", "b", "B", "c", "m", "z", "Z", "[", "_", "é", "日"]
REAL_POOL = [-2.5, -1.0, 0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.25, 100.125, 1e300, -1e300, 1e-300,
             float("inf"), float("-inf")]
GS = ["x", "y", "Z", "", "é"]


def pg_lit(x) -> str:
    """PostgreSQL's literal: REAL is DOUBLE PRECISION there."""
    return lit(x).replace("::real", "::float8").replace("AS REAL", "AS DOUBLE PRECISION")


class T2:
    """One piece of SQL in this engine's spelling and PostgreSQL's."""

    def __init__(self, ours: str, pg: str | None = None):
        self.ours = ours
        self.pg = ours if pg is None else pg

    def __add__(self, other):
        if isinstance(other, str):
            return T2(self.ours + other, self.pg + other)
        return T2(self.ours + other.ours, self.pg + other.pg)

    def __radd__(self, other):
        return T2(other + self.ours, other + self.pg)


def join(sep: str, parts) -> T2:
    parts = list(parts)
    return T2(sep.join(p.ours for p in parts), sep.join(p.pg for p in parts))


class Gen(RandomChoices):
    def __init__(self, rng):
        self.rng = rng
        self.params: list = []
        self.pg_params: list = []
        self.shift = 0
        self.next_key = 0
        self.again: list = []

    # ------------------------------------------------------------ schema
    def schema(self):
        rng = self.rng
        self.kind = self.pick(["int", "int", "text", "nocase", "real", "gn", "ng"])
        self.nan = self.kind in ("real", "int", "gn") and self.chance(0.2)
        if self.kind in ("gn", "ng"):
            self.pk = ["g", "n"] if self.kind == "gn" else ["n", "g"]
        else:
            self.pk = ["k"]
        self.types = {"g": "text", "n": "int", "a": "int", "b": "int", "r": "real", "t": "text", "u": "int",
                      "k": {"int": "int", "text": "text", "nocase": "text", "real": "real"}.get(self.kind)}
        self.nocase = {"k"} if self.kind == "nocase" else set()
        self.columns = self.pk + ["a", "b", "r", "t", "u"]
        ours_t = {"int": "INTEGER", "real": "REAL", "text": "TEXT"}
        pg_t = {"int": "BIGINT", "real": "DOUBLE PRECISION", "text": "TEXT"}
        cols, pcols = [], []
        for c in self.columns:
            o, p = c + " " + ours_t[self.types[c]], c + " " + pg_t[self.types[c]]
            if c in self.nocase:
                o += " COLLATE NOCASE"
            if self.pk == [c]:
                o, p = o + " PRIMARY KEY", p + " PRIMARY KEY"
            cols.append(o)
            pcols.append(p)
        if len(self.pk) > 1:
            cols.append("PRIMARY KEY (%s)" % ", ".join(self.pk))
            pcols.append("PRIMARY KEY (%s)" % ", ".join(self.pk))
        self.create = T2("CREATE TABLE {T} (%s)" % ", ".join(cols), "CREATE TABLE {T} (%s)" % ", ".join(pcols))
        size = rng.random()
        self.n = (rng.randint(0, 4) if size < 0.12 else rng.randint(5, 40) if size < 0.8
                  else rng.randint(100, 400) if size < 0.96 else rng.randint(1000, 2500))
        self.a_hi = self.pick([3, 6, 12])

    def fresh_key(self):
        """A primary key no row has held (of the key's kind)."""
        self.next_key += 1
        n = self.next_key
        if self.kind == "int":
            return (self.pick([10 ** 6 + n * 7, -(10 ** 6) - n * 7, n * 1000 + 3]),)
        if self.kind in ("text", "nocase"):
            return (self.pick(["~", "!", "m", "B", "ab"]) + "#%d" % n,)
        if self.kind == "real":
            return (self.pick([1e6 + n + 0.5, -1e6 - n - 0.25, n * 1000 + 0.75]),)
        g = self.pick(GS)
        return (g, 10 ** 5 + n) if self.kind == "gn" else (10 ** 5 + n, g)

    def keys(self, n):
        rng = self.rng
        if self.kind == "int":
            pool = list(range(-30, max(60, 3 * n)))
            out = rng.sample(pool, n)
            if n and self.chance(0.2):
                out[0] = self.pick([I64_MAX, I64_MIN])
            return [(k,) for k in set(out)]
        if self.kind in ("text", "nocase"):
            seen, out = set(), []
            cands = list(WORDS) + ["%s%d" % (self.pick(["a", "B", "c", "_", "é"]), i) for i in range(n + 10)]
            rng.shuffle(cands)
            for w in cands:
                # (lower() of a non-ASCII letter: PostgreSQL's C locale keeps it)
                fold = "".join(ch.lower() if ch.isascii() else ch for ch in w) if self.kind == "nocase" else w
                if fold not in seen:
                    seen.add(fold)
                    out.append((w,))
                if len(out) == n:
                    break
            return out
        if self.kind == "real":
            pool = [x for x in REAL_POOL] + [i * 0.5 for i in range(-40, 3 * n + 40)]
            out = set()
            for x in rng.sample(pool, min(n, len(pool))):
                out.add(x)
            keys = [(x,) for x in out]
            if self.nan and keys:
                keys[0] = (self.pick([math.nan, -math.nan]),)
                if len(keys) > 2:
                    keys[1] = (-0.0,)
            elif self.chance(0.3):
                keys = [(-0.0,) if k == (0.0,) else k for k in keys]
            return keys
        pairs = set()
        while len(pairs) < n:
            pairs.add((self.pick(GS), rng.randint(-10, max(20, n // 2))))
        return [p if self.kind == "gn" else (p[1], p[0]) for p in pairs]

    def row(self, key):
        rng = self.rng
        a = None if self.chance(0.15) else rng.randint(-3, self.a_hi)
        b = None if self.chance(0.2) else rng.randint(-5, 12)
        r = None if self.chance(0.15) else (float(rng.randint(-3, 5)) if self.chance(0.4)
                                            else self.pick([-0.0, 0.0, 0.5, -2.5, 2.5, float("inf"),
                                                            float("-inf"), 1e300]))
        if self.nan and self.chance(0.3):
            r = self.pick([math.nan, -math.nan])
        if self.nan and self.chance(0.12):
            # a group whose REAL values are NaNs and NULLs only: a range
            # after its equality prefix meets no number
            b, r = 42, self.pick([math.nan, -math.nan, math.nan, None])
        t = None if self.chance(0.15) else self.pick(WORDS)
        self.next_u += rng.randint(1, 4)
        u = None if self.chance(0.25) else self.next_u * self.pick([1, -1])
        return list(key) + [a, b, r, t, u]

    def index_pool(self):
        k0 = self.pk[0]
        pool = ["(a)", "(a DESC)", "(a, b)", "(a, b DESC)", "(a DESC, b)", "(b, a)", "(b, r)", "(r)", "(r DESC)",
                "(t)", "(t DESC)", "(t, a)", "(lower(t))", "((a + b))", "(a) WHERE b > 0",
                "(r) WHERE a IS NOT NULL", "(t COLLATE NOCASE)", "(a, %s)" % k0, "(%s DESC)" % k0,
                "(b DESC, r)"]
        if len(self.pk) > 1:
            pool += ["(%s)" % self.pk[1], "(%s, %s DESC)" % (self.pk[1], self.pk[0])]
        uniq = ["UNIQUE (u)", "UNIQUE (u DESC)", "UNIQUE (u, a)"]
        return pool, uniq

    def index_pg(self, body: str) -> str:
        """PostgreSQL's text of an index body (NOCASE as lower())."""
        body = body.replace("(t COLLATE NOCASE)", "(lower(t))")
        for c in self.nocase:
            body = body.replace("(%s DESC)" % c, "(lower(%s) DESC)" % c)
        return body

    def setup(self, w: Workload):
        rng = self.rng
        self.next_u = 1000
        for T in ("ix", "nx"):
            w.setup.append(Query(self.create.ours.format(T=T), pg_sql=self.create.pg.format(T=T)))
        pool, uniq = self.index_pool()
        chosen = rng.sample(pool, rng.randint(1, min(7, len(pool))))
        if self.chance(0.5):
            chosen.append(self.pick(uniq))
        if self.nan and "(b, r)" not in chosen:
            chosen.append("(b, r)")  # ranges of r after b = 42, a group of NaNs only
        self.defs = {"ix_%d" % i: d for i, d in enumerate(chosen)}
        early = self.chance(0.5)
        if early:
            w.setup += self.create_indexes()
        rows = [self.row(k) for k in self.keys(self.n)]
        self.count = len(rows)
        for T in ("ix", "nx"):
            for k in range(0, len(rows), 200):
                w.setup.append(Query("INSERT INTO %s VALUES %s" % (T, ", ".join(
                    "(" + ", ".join(lit(x) for x in row) + ")" for row in rows[k:k + 200])),
                    # (a seed holding NaN is not compared with PostgreSQL, and
                    # may hold -0.0 and 0.0 as two keys)
                    pg_sql="SELECT 1" if self.nan else "INSERT INTO %s VALUES %s" % (T, ", ".join(
                        "(" + ", ".join(pg_lit(x) for x in row) + ")" for row in rows[k:k + 200]))))
        if not early:
            w.setup += self.create_indexes()
        pk = ", ".join(self.pk)
        # a view holding its own walk and LIMIT
        desc = self.pick(["", " DESC"])
        lim = self.pick([0, 1, 3, 8])
        for T in ("ix", "nx"):
            w.setup.append("CREATE VIEW va_%s AS SELECT * FROM %s WHERE a IS NOT NULL" % (T, T))
            o = ", ".join(self.key_expr(c).ours + desc for c in self.pk)
            p = ", ".join(self.key_expr(c).pg + desc for c in self.pk)
            w.setup.append(Query("CREATE VIEW vl_%s AS SELECT %s, a, t FROM %s ORDER BY %s LIMIT %d" % (T, pk, T, o, lim),
                                 pg_sql="CREATE VIEW vl_%s AS SELECT %s, a, t FROM %s ORDER BY %s LIMIT %d" % (
                                     T, pk, T, p, lim)))

    def create_indexes(self):
        out = []
        for name, d in self.defs.items():
            uniq = d.startswith("UNIQUE ")
            body = d[7:] if uniq else d
            head = "CREATE %sINDEX %s ON ix " % ("UNIQUE " if uniq else "", name)
            out.append(Query(head + body, pg_sql=head + self.index_pg(body)))
        return out

    # ------------------------------------------------------------ values
    def key_expr(self, c, al="") -> T2:
        """A column as a sort or comparison operand: NOCASE columns fold on PostgreSQL."""
        return T2(al + c, "lower(%s%s)" % (al, c)) if c in self.nocase else T2(al + c)

    def pk_order(self, al="", desc=False) -> T2:
        """ORDER BY the primary key: a total order."""
        return join(", ", (self.order_item(self.key_expr(c, al), desc) for c in self.pk))

    def value(self, c):
        kind = self.types[c]
        rng = self.rng
        if kind == "int":
            if c == "u":
                return self.pick([rng.randint(-self.next_u, self.next_u), 0, 1000])
            hi = {"a": self.a_hi, "b": 12}.get(c, max(60, 3 * self.n))
            if c == "b" and self.nan and self.chance(0.25):
                return 42
            k = rng.random()
            if k < 0.7:
                return rng.randint(-5, hi + 2)
            if k < 0.85:
                return rng.randint(-5, hi) + 0.5
            if k < 0.95:
                return float(rng.randint(-5, hi))
            return self.pick([I64_MAX, I64_MIN])
        if kind == "real":
            k = rng.random()
            if self.nan and k < 0.05:
                return self.pick([math.nan, -math.nan])
            if k < 0.5:
                return self.pick(REAL_POOL + [-0.0])
            if k < 0.8:
                return rng.randint(-5, 8) * 0.5
            return rng.randint(-5, 40)
        if c == "g" and self.chance(0.6):
            return self.pick(GS)
        return self.pick(TEXT_BOUNDS + WORDS)

    def const(self, v, c) -> T2:
        """A constant compared with column `c`: a literal, a `$N` parameter,
        or a constant the planner folds."""
        fold = c in self.nocase
        finite = not isinstance(v, float) or (v == v and abs(v) != float("inf"))
        k = self.rng.random()
        if v is not None and finite and k < 0.25:
            self.params.append(v)
            self.pg_params.append(decimal.Decimal(repr(v)) if isinstance(v, float) else v)
            s = "$%d" % len(self.params)
            return T2(s, "lower(%s)" % s if fold else s)
        if isinstance(v, int) and abs(v) < 10 ** 9 and k < 0.45:
            x = self.rng.randint(-3, 3)
            form = self.pick(["(%d + %d)" % (v - x, x), "CAST('%d' AS INTEGER)" % v, "abs(%d) * %d" % (v, 1 if v >= 0 else -1),
                              "(%d - (%d))" % (v + x, x)])
            return T2(form, form.replace("AS INTEGER", "AS BIGINT"))
        if isinstance(v, float) and finite and k < 0.45:
            return T2("CAST('%r' AS REAL)" % v, "CAST('%r' AS DOUBLE PRECISION)" % v)
        if isinstance(v, str) and v and k < 0.4:
            cut = self.rng.randint(0, len(v))
            form = "(%s || %s)" % (q(v[:cut]), q(v[cut:]))
            return T2(form, "lower%s" % form if fold else form)
        s = lit(v)
        return T2(s, "lower(%s)" % s if fold and v is not None else pg_lit(v))

    def count_val(self, what) -> T2:
        """A LIMIT or OFFSET count near the interesting values."""
        n = self.count
        mid = self.rng.randint(0, n)
        v = self.pick([0, 1, 1, 2, 3, 5, mid, mid, n, n + 1, n + 5, max(n - 1, 0), 100, I64_MAX] if what == "LIMIT"
                      else [0, 1, 2, 3, mid, n, max(n - 1, 0), n + 2, 7, I64_MAX, I64_MAX - 1])
        k = self.rng.random()
        if k < 0.25:
            self.params.append(v)
            self.pg_params.append(v)
            return T2("$%d" % len(self.params))
        if k < 0.35:
            return T2("(%d + %d)" % (v - 1, 1))
        if k < 0.42:
            return T2("(SELECT %d)" % v)
        if k < 0.47:
            # a count the table decides (never NULL: PostgreSQL takes a NULL count as none)
            return T2("(SELECT count(*) FROM {T} WHERE a <= %d)" % self.rng.randint(-1, 6))
        return T2(str(v))

    def outer_count(self, outer="o") -> T2:
        """A count read per outer row: a subquery over the outer row's b."""
        return T2("(SELECT count(*) FROM {T} x WHERE x.b = %s.b)" % outer)

    def limit(self) -> T2:
        k = self.rng.random()
        out = T2("")
        if k < 0.75:
            out = " LIMIT " + self.count_val("LIMIT")
        elif k < 0.8:
            out = T2(" LIMIT ALL")
        if self.chance(0.35):
            out = out + " OFFSET " + self.count_val("OFFSET")
        return out

    # ------------------------------------------------------------ predicates
    def cmp(self, c) -> T2:
        """A test of column `c` a walk can take as its bounds."""
        e = self.key_expr(c)
        k = self.rng.random()
        if k < 0.07:
            return T2(c + self.pick([" IS NULL", " IS NOT NULL"]))
        if k < 0.4:
            op = self.pick(["=", "<", "<=", ">", ">=", "<", ">"])
            v = self.const(self.value(c), c)
            if self.chance(0.2):
                return v + " " + {"<": ">", ">": "<", "<=": ">=", ">=": "<=", "=": "="}[op] + " " + e
            return e + " " + op + " " + v
        if k < 0.6:
            lo, hi = self.value(c), self.value(c)
            if self.chance(0.75) and lo > hi:
                lo, hi = hi, lo
            return e + " BETWEEN " + self.const(lo, c) + " AND " + self.const(hi, c)
        if k < 0.65:
            # a NULL bound: no row
            op = self.pick(["<", ">=", "="])
            return e + " %s " % op + T2(self.pick(["NULL", "CAST(NULL AS INTEGER)"]) if self.types[c] != "text"
                                        else "CAST(NULL AS TEXT)")
        if k < 0.75:
            vals = [self.value(c) for _ in range(self.rng.randint(1, 4))]
            return e + " IN (" + join(", ", (self.const(v, c) for v in vals)) + ")"
        if k < 0.82:
            lo, hi = sorted([self.value(c), self.value(c)])
            if self.chance(0.5):
                return e + " NOT BETWEEN " + self.const(lo, c) + " AND " + self.const(hi, c)
            return "(" + e + " < " + self.const(lo, c) + " OR " + e + " > " + self.const(hi, c) + ")"
        lo, hi = self.value(c), self.value(c)
        return (e + self.pick([" > ", " >= "]) + self.const(lo, c) + " AND " + e + self.pick([" < ", " <= "])
                + self.const(hi, c))

    def extra(self) -> T2:
        """A filter on a column the walk does not order by."""
        return self.pick([T2("b > %d" % self.rng.randint(-3, 8)), T2("a IS NOT NULL"), T2("b IS NULL"),
                          T2("t LIKE 'a%'", "t ILIKE 'a%'"), T2("r >= 0"), T2("a <> %d" % self.rng.randint(0, 3)),
                          T2("u IS NOT NULL"), T2("(a + b) % 2 = 0")])

    # ------------------------------------------------------------ orders
    def walk(self):
        """The columns of a walk: an index's plain columns with their
        directions, or the primary key's."""
        names = [n for n in self.defs if self.index_cols(n)]
        if names and self.chance(0.6):
            cols = self.index_cols(self.pick(names))
        else:
            cols = [(c, False) for c in self.pk]
        return cols

    def index_cols(self, name):
        d = self.defs[name].replace("UNIQUE ", "")
        inner = d[d.index("(") + 1: d.rindex(")")] if "WHERE" not in d else d[d.index("(") + 1: d.index(")")]
        if "(" in inner or "+" in inner or "COLLATE" in inner:
            return None
        out = []
        for p in inner.split(","):
            bits = p.split()
            out.append((bits[0], len(bits) > 1 and bits[1] == "DESC"))
        return out

    def order_item(self, e: T2, desc: bool, c=None) -> T2:
        nulls = self.pick([None, None, None, "FIRST", "LAST"])
        d = " DESC" if desc else ""
        ours = e.ours + d + (" NULLS " + nulls if nulls else "")
        # NULL is the smallest value here
        pg = e.pg + d + " NULLS " + (nulls or ("LAST" if desc else "FIRST"))
        return T2(ours, pg)

    def order_spec(self):
        """([(column or None, T2 expression, desc)], total): the ORDER BY of a walk."""
        cols = self.walk()
        flip = self.chance(0.45)
        items = []
        # one item most often: the shape the walks and the fused top-k take
        for c, d in cols[:1 if self.chance(0.5) else self.rng.randint(1, len(cols))]:
            desc = d != flip
            if self.chance(0.15):
                desc = not desc  # mixed directions
            items.append((c, self.key_expr(c), desc))
        k = self.rng.random()
        if k < 0.08:
            items = [(None, T2("lower(t)"), self.chance(0.5))]
        elif k < 0.14:
            items = [(None, T2("a + b"), self.chance(0.5))]
        elif k < 0.18:
            items = [(None, T2("-a"), self.chance(0.5))]
        elif k < 0.22 and "t" not in self.nocase:
            items = [(None, T2("t COLLATE NOCASE", "lower(t)"), self.chance(0.5))]
        elif k < 0.34:
            # columns no index orders: a sort, or the fused top-k under LIMIT
            items = [(c, self.key_expr(c), self.chance(0.5))
                     for c in self.rng.sample(["a", "b", "r", "t", "u"], self.rng.randint(1, 3))]
        total = self.chance(0.45)
        if total:
            have = [c for c, _, _ in items]
            for c in self.pk:
                if c not in have:
                    items.append((c, self.key_expr(c), self.chance(0.3)))
        else:
            # ties in NOCASE orders show different texts: keep those total
            if any(c in self.nocase or e.ours.endswith("NOCASE") for c, e, _ in items):
                items += [(c, self.key_expr(c), False) for c in self.pk if c not in [x for x, _, _ in items]]
                total = True
            elif set(self.pk) <= {c for c, _, _ in items}:
                total = True
        return items, total

    def where_for(self, items) -> T2 | None:
        """WHERE over the walked columns: equalities on leading ones and a
        range on the next, sometimes a filter on another column."""
        cols = [c for c, _, _ in items if c is not None]
        parts = []
        self.fixed = []  # the leading walked columns held by an equality
        if cols and self.chance(0.8):
            m = self.rng.randint(0, len(cols) - 1)
            held = True
            for c in cols[:m]:
                if self.chance(0.12):
                    # a list on a leading column: the next one is no order of the rows
                    vals = [self.const(self.value(c), c) for _ in range(2)]
                    parts.append(self.key_expr(c) + " IN (" + join(", ", vals) + ")")
                    held = False
                elif self.chance(0.85):
                    parts.append(self.key_expr(c) + " = " + self.const(self.value(c), c))
                    if held:
                        self.fixed.append(c)
                else:
                    held = False
            parts.append(self.cmp(cols[m]))
        elif self.chance(0.5):
            parts.append(self.cmp(self.pick(self.columns)))
        if self.chance(0.3):
            parts.append(self.extra())
        if not parts:
            return None
        self.rng.shuffle(parts)
        return join(" AND ", parts)

    # ------------------------------------------------------------ queries
    def walk_query(self, src="{T}", nested=False):
        """(sql T2, ordered, numeric output names): one ORDER BY walk over `src`."""
        items, total = self.order_spec()
        where = self.where_for(items)
        if self.fixed and self.chance(0.6) and len(items) > len(self.fixed) and all(
                self.types[c] != "real" for c in self.fixed):
            # ORDER BY the columns after those an equality holds
            items = items[len(self.fixed):]
        lim = self.limit()
        limited = bool(lim.ours)
        if (not total and limited) or self.chance(0.25):
            # only the ORDER BY values, which ties cannot change; ordered by
            # output position or alias
            sel, order = [], []
            for i, (c, e, d) in enumerate(items):
                alias = "o%d" % i
                plain = e.ours == e.pg
                shown = c if c is not None else e.ours if plain else "t"
                sel.append(T2(shown + " AS " + alias))
                ref = self.pick([str(i + 1), alias, e.ours if plain else alias])
                if c is None and not plain:
                    ref_e = e  # t COLLATE NOCASE: the alias would order binary
                else:
                    ref_e = T2(ref, ref if plain else e.pg)
                order.append(self.order_item(ref_e, d))
            proj, ob = join(", ", sel), join(", ", order)
            names = [("o%d" % i) for i, (c, e, _) in enumerate(items)
                     if c is not None and c not in self.nocase and self.types[c] != "text"]
            ordered = True
        else:
            k = self.rng.random()
            if k < 0.25 and not nested:
                proj = T2("*")
                shown = list(self.columns)
            elif k < 0.5:
                shown = list(self.columns)
                proj = T2(", ".join(shown))
            else:
                shown = [c for c, _, _ in items if c is not None] + [c for c in self.pk if self.chance(0.5)]
                shown = list(dict.fromkeys(shown + [self.pick(["a", "t", "r", "u", "b"])]))
                proj = T2(", ".join(shown))
            ob = join(", ", (self.order_item(e, d) for _, e, d in items))
            names = [c for c in shown if c not in self.nocase and self.types[c] != "text"]
            ordered = total
        sql = "SELECT " + proj + " FROM " + src
        if where is not None:
            sql = sql + " WHERE " + where
        return sql + " ORDER BY " + ob + lim, ordered, names

    def nocase_walk(self, src="{T}"):
        """ORDER BY t COLLATE NOCASE under a range of that collation (the
        NOCASE index walks it): lower(t) shows what ties cannot change."""
        e = T2("t COLLATE NOCASE", "lower(t)")
        parts = []
        for op in self.rng.sample(["<", "<=", ">", ">=", "="], self.rng.randint(0, 2)):
            v = self.pick(TEXT_BOUNDS + WORDS)
            if self.chance(0.3):
                self.params.append(v)
                self.pg_params.append(v)
                b = T2("$%d" % len(self.params), "lower($%d)" % len(self.params))
            else:
                b = T2(q(v), "lower(%s)" % q(v))
            parts.append(e + " " + op + " " + b)
        lim = " LIMIT " + self.count_val("LIMIT") + (" OFFSET " + self.count_val("OFFSET") if self.chance(0.3) else "")
        sql = "SELECT lower(t) FROM " + src
        if parts:
            sql = sql + " WHERE " + join(" AND ", parts)
        return sql + " ORDER BY " + self.order_item(e, self.chance(0.5)) + lim, True

    def nan_group(self):
        """Reads, counts and walks of r after b = 42, a group of NaNs and
        NULLs only (seeds holding NaN): bounds of <= and >= hold the NaNs."""
        lo, hi = self.pick(REAL_POOL[:-2]), self.pick(REAL_POOL[:-2])
        rng = self.pick(["r >= %r" % lo, "r <= %r" % hi, "r BETWEEN %r AND %r" % (min(lo, hi), max(lo, hi)),
                         "r >= %r AND r <= %r" % (lo, hi), "r IS NOT NULL", "r > %r" % lo])
        shape = self.pick(["SELECT r FROM {T} WHERE b = 42 AND %s ORDER BY r%s LIMIT %d",
                           "SELECT count(*), count(r) FROM {T} WHERE b = 42 AND %s",
                           "SELECT %s FROM {T} WHERE b = 42 AND %s" % (", ".join(self.pk), "%s")])
        if shape.startswith("SELECT r"):
            sql = shape % (rng, self.pick(["", " DESC", " NULLS LAST"]), self.pick([1, 2, 5, 50]))
        else:
            sql = shape % rng
        return T2(sql), shape.startswith("SELECT r")

    def direct_walk(self, src="{T}"):
        """(sql T2, ordered): ORDER BY the one column an index or the primary
        key walks after equalities on the columns before it, with a LIMIT:
        the shape a walk answers (forwards or backwards) and stops early."""
        if "(t COLLATE NOCASE)" in self.defs.values() and self.chance(0.3):
            return self.nocase_walk(src)
        cols = self.walk()
        m = self.rng.randint(0, len(cols) - 1)
        parts = [self.key_expr(c) + " = " + self.const(self.value(c), c) for c, _ in cols[:m]]
        c, d = cols[m]
        desc = self.chance(0.5)
        if self.chance(0.8):
            parts.append(self.cmp(c))
        if self.chance(0.2):
            parts.append(self.extra())
        if c == "u":
            parts.append(T2("u IS NOT NULL"))  # u holds distinct values and NULLs
        self.rng.shuffle(parts)
        unique = c == "u" or c == self.pk[0] and len(self.pk) == 1
        if unique and self.chance(0.6):
            proj = self.pick(["*", ", ".join(self.columns), c + ", a, t"])
        else:
            # the walked value and the held ones: what ties cannot change
            proj = ", ".join([x for x, _ in cols[:m] if self.types[x] != "real" and x not in self.nocase] + [c])
        ref = self.pick([self.key_expr(c), T2(str(proj.split(", ").index(c) + 1)) if c in proj.split(", ")
                         and c not in self.nocase else self.key_expr(c)])
        if self.chance(0.1):
            # an output alias named as the walked column: ORDER BY takes the
            # alias, not the column WHERE bounds
            other = self.pick([x for x in ("a", "b", "u") if x != c])
            proj, ref = "%s AS %s" % (other, c), T2(c)
        lim = " LIMIT " + self.count_val("LIMIT")
        if self.chance(0.35):
            lim = lim + " OFFSET " + self.count_val("OFFSET")
        if self.chance(0.12) and self.types[c] != "real":
            # a filter that fails on the rows of one value of the walked
            # column, among the rows the rest of WHERE keeps: this engine
            # fails the query then, however early its walk could stop
            # (PostgreSQL stops at the LIMIT: compared with `nx` only)
            v = self.value(c)
            rest = join(" AND ", parts) if parts else T2("true")
            if self.types[c] == "text":
                fail = "10 / (length(%s) - %d)" % (c, len(v))
            else:
                fail = "10 / (%s - %s)" % (c, lit(int(v)))
            parts = parts + [T2("(CASE WHEN ") + rest + " THEN " + fail + " ELSE 1 END) <> 0"]
            self.ours_only = True
        sql = "SELECT " + proj + " FROM " + src
        if parts:
            sql = sql + " WHERE " + join(" AND ", parts)
        return sql + " ORDER BY " + self.order_item(ref, desc) + lim, True

    def query(self):
        """(sql T2, ordered): a walk, plain or inside another query."""
        k = self.rng.random()
        self.params, self.pg_params = [], []
        if self.nan and self.chance(0.12):
            return self.nan_group()
        if self.chance(0.3):
            return self.direct_walk(self.pick(["{T}", "{T}", "{T}", "va_{T}"]))
        if k < 0.4:
            sql, ordered, _ = self.walk_query(self.pick(["{T}", "{T}", "{T}", "va_{T}"]))
            return sql, ordered
        if k < 0.5:
            inner, _, names = self.walk_query(nested=True)
            outer = self.pick(["SELECT * FROM (%s) s", "WITH w AS (%s) SELECT * FROM w",
                               "SELECT count(*) FROM (%s) s"])
            return T2(outer % inner.ours, outer % inner.pg), False
        if k < 0.58:
            inner, _, names = self.walk_query(nested=True)
            agg = "count(*)"
            if names:
                c = self.pick(names)
                agg += ", count(%s), min(%s), max(%s)" % (c, c, c)
            pagg = agg
            if "a" in names:
                agg += ", sum(a)"
                pagg += ", sum(a)::bigint"
            return T2("SELECT %s FROM (%s) s" % (agg, inner.ours), "SELECT %s FROM (%s) s" % (pagg, inner.pg)), False
        if k < 0.66:
            return self.in_subquery()
        if k < 0.72:
            return self.scalar_subquery()
        if k < 0.82:
            return self.distinct_or_group()
        if k < 0.88:
            # the view holding a walk and LIMIT, filtered and walked again
            items = [self.order_item(self.key_expr(c), self.chance(0.5)) for c in self.pk]
            where = " WHERE a IS NOT NULL" if self.chance(0.4) else ""
            sql = "SELECT * FROM vl_{T}%s ORDER BY " % where + join(", ", items) + self.limit()
            return sql, True
        if k < 0.92:
            return self.cte_walk()
        if k < 0.95:
            return self.correlated()
        if k < 0.97:
            return self.joined()
        return self.compound()

    def correlated(self):
        """A walk with LIMIT per outer row: correlated scalar subquery or LATERAL."""
        link = self.pick(["i.a = o.a", "i.a = o.b", "i.b = o.a", "i.t = o.t", "i.r > o.r"])
        items, total = self.order_spec()
        if not total:
            items += [(c, self.key_expr(c), False) for c in self.pk if c not in [x for x, _, _ in items]]
        ob = join(", ", (self.order_item(self.key_expr(c, "i.") if c is not None else e, d)
                         for c, e, d in items if c is not None))
        if not ob.ours:
            ob = self.pk_order("i.", True)
        # (the outer row's count is picked first: count_val may add a parameter)
        off = " OFFSET " + self.outer_count() if self.chance(0.05) else (
            " OFFSET " + self.count_val("OFFSET") if self.chance(0.3) else "")
        pk_i = ", ".join("i.%s AS p%d" % (c, j) for j, c in enumerate(self.pk))
        if self.chance(0.5):
            c = self.pick(["a", "b", "r", "u"])
            sql = ("SELECT " + ", ".join("o." + c for c in self.pk) + ", (SELECT i.%s FROM {T} i WHERE %s ORDER BY " % (c, link)
                   + ob + " LIMIT 1" + off + ") FROM {T} o ORDER BY " + self.pk_order("o."))
            return sql, True
        lim = " LIMIT " + (self.outer_count() if self.chance(0.2) else self.count_val("LIMIT"))
        # (no qualified wildcard s.* here: the columns by name)
        sql = ("SELECT " + ", ".join("o." + c for c in self.pk) + ", " + ", ".join(
            "s.p%d" % j for j in range(len(self.pk))) + ", s.b FROM {T} o, LATERAL (SELECT %s, i.b FROM {T} i WHERE %s ORDER BY " % (pk_i, link)
               + ob + lim + off + ") s")
        return sql, False

    def joined(self):
        """A limited walk as a derived table joined back to the table."""
        inner = self.pick(self.pk)
        items = [(c, self.key_expr(c), self.chance(0.5)) for c in self.pk]
        where = self.where_for(items)
        w = T2("") if where is None else " WHERE " + where
        sub = ("SELECT " + ", ".join(self.pk) + " FROM {T}" + w + " ORDER BY "
               + join(", ", (self.order_item(e, d) for _, e, d in items)) + self.limit())
        on = " AND ".join("x.%s = s.%s" % (c, c) for c in self.pk)
        kind = self.pick(["JOIN", "LEFT JOIN"])
        sql = "SELECT x.a, x.b, x.t, s." + inner + " FROM (" + sub + ") s " + kind + " {T} x ON " + on
        return sql, False

    def compound(self):
        """Two walks under one ORDER BY and LIMIT."""
        # (a NOCASE key would order the compound by NOCASE here)
        c = self.pick([x for x in self.pk[:1] if x not in self.nocase] + ["a", "b"])
        parts = []
        for _ in range(2):
            items = [(c, self.key_expr(c), False)]
            where = self.where_for(items)
            parts.append("SELECT " + c + " FROM {T}" + (T2("") if where is None else " WHERE " + where))
        op = self.pick([" UNION ALL ", " UNION ", " EXCEPT ", " INTERSECT "])
        return parts[0] + op + parts[1] + " ORDER BY " + self.order_item(T2("1"), self.chance(0.5)) + self.limit(), True

    def in_subquery(self):
        inner_items = [(c, self.key_expr(c), self.chance(0.5)) for c in self.pk]
        inner_ob = join(", ", (self.order_item(e, d) for _, e, d in inner_items))
        where = self.where_for(inner_items)
        w = T2("") if where is None else " WHERE " + where
        lim = " LIMIT " + self.count_val("LIMIT") + (" OFFSET " + self.count_val("OFFSET") if self.chance(0.3) else "")
        pk = ", ".join(self.pk)
        if len(self.pk) == 1:
            cond = "k %sIN (SELECT k FROM {T}" % self.pick(["", "NOT "])
        else:
            cond = "%s IN (SELECT %s FROM {T}" % (self.pk[0], self.pk[0])
        outer = join(", ", (self.order_item(self.key_expr(c), False) for c in self.pk))
        sql = "SELECT %s, a FROM {T} WHERE %s" % (pk, cond) + w + " ORDER BY " + inner_ob + lim + ") ORDER BY " + outer
        return sql, True

    def scalar_subquery(self):
        outs = []
        for _ in range(self.rng.randint(1, 2)):
            items, total = self.order_spec()
            if not total:
                items += [(c, self.key_expr(c), False) for c in self.pk if c not in [x for x, _, _ in items]]
            c = self.pick(self.columns)
            where = self.where_for(items)
            w = T2("") if where is None else " WHERE " + where
            off = " OFFSET " + self.count_val("OFFSET") if self.chance(0.4) else ""
            outs.append("(SELECT " + c + " FROM {T}" + w + " ORDER BY "
                        + join(", ", (self.order_item(e, d) for _, e, d in items)) + " LIMIT 1" + off + ")")
        return "SELECT " + join(", ", outs), True

    def distinct_or_group(self):
        c = self.pick(["a", "b", "r", "t", self.pk[0], "a + b", "lower(t)"])
        e = self.key_expr(c) if c in self.types else T2(c)
        desc = self.chance(0.5)
        items = [(c if c in self.types else None, e, desc)]
        where = self.where_for(items)
        w = T2("") if where is None else " WHERE " + where
        ob = self.order_item(T2("1") if self.chance(0.3) else e, desc)
        lim = self.limit()
        if c in self.nocase:
            # PostgreSQL's DISTINCT over lower() shows folded texts
            c, e = "a", T2("a")
            ob = self.order_item(e, desc)
        if self.chance(0.5):
            return "SELECT DISTINCT " + e + " FROM {T}" + w + " ORDER BY " + ob + lim, True
        return ("SELECT " + e + ", count(*), " + T2("sum(b)", "sum(b)::bigint") + " FROM {T}" + w + " GROUP BY "
                + e + " ORDER BY " + ob + lim), True

    def cte_walk(self):
        inner, ordered, names = self.walk_query(nested=True)
        if not ordered:
            return T2("WITH w AS (%s) SELECT count(*) FROM w" % inner.ours,
                      "WITH w AS (%s) SELECT count(*) FROM w" % inner.pg), False
        # the CTE read twice: its rows and their count
        c = names[0] if names else "count(*) OVER ()"
        return (T2("WITH w AS (%s) SELECT %s, (SELECT count(*) FROM w) FROM w" % (inner.ours, c),
                   "WITH w AS (%s) SELECT %s, (SELECT count(*) FROM w) FROM w" % (inner.pg, c)), False)

    def queries(self):
        self.ours_only = False
        sql, ordered = self.query()
        params = list(self.params) or None
        pg_params = list(self.pg_params) or None
        out = [Query(sql.ours.format(T="ix"), ordered=ordered, pg_sql=sql.pg.format(T="ix"), params=params,
                     pg_params=pg_params),
               Query(sql.ours.format(T="ix"), ordered=ordered, ours_ref=sql.ours.format(T="nx"), params=params)]
        if params and self.chance(0.3) and not self.ours_only:
            self.again.append((sql, ordered, params, pg_params))
        return out[1:] if self.nan or self.ours_only else out

    def repeat(self):
        """A statement run before, with other LIMIT/OFFSET and bound values."""
        sql, ordered, params, pg_params = self.pick(self.again)
        vals, pvals = [], []
        for v in params:
            if isinstance(v, str):
                x = self.pick(TEXT_BOUNDS)
                vals.append(x)
                pvals.append(x)
            elif isinstance(v, float):
                x = self.rng.randint(-6, 10) + 0.5
                vals.append(x)
                pvals.append(decimal.Decimal(repr(x)))
            else:
                x = self.rng.randint(0, self.count + 3)
                vals.append(x)
                pvals.append(x)
        out = [Query(sql.ours.format(T="ix"), ordered=ordered, pg_sql=sql.pg.format(T="ix"), params=vals,
                     pg_params=pvals),
               Query(sql.ours.format(T="ix"), ordered=ordered, ours_ref=sql.ours.format(T="nx"), params=vals)]
        return out[1:] if self.nan else out

    # ------------------------------------------------------------ writes
    def write(self) -> T2:
        rng = self.rng
        k = rng.random()
        self.params, self.pg_params = [], []
        if k < 0.35:
            rows = [self.row(self.fresh_key()) for _ in range(rng.randint(1, 4))]
            self.count += len(rows)
            return T2("INSERT INTO {T} VALUES " + ", ".join("(" + ", ".join(lit(x) for x in r) + ")" for r in rows),
                      "INSERT INTO {T} VALUES " + ", ".join("(" + ", ".join(pg_lit(x) for x in r) + ")" for r in rows))
        items = [(c, self.key_expr(c), False) for c, _ in self.walk()]
        where = self.where_for(items) or T2("a > 0")
        if k < 0.6:
            sets = self.pick(["a = a + 1", "a = NULL", "b = a", "t = upper(t)", "r = -r", "u = NULL",
                              "a = -a, b = b - 1", "t = t || 'x'", "r = r + 0.5"])
            return "UPDATE {T} SET %s WHERE " % sets + where
        if k < 0.68:
            # rows chosen by a limited walk
            sub_items = [(c, self.key_expr(c), d) for c, d in self.walk()]
            tail = join(", ", (self.order_item(e, self.chance(0.5)) for _, e, _ in sub_items))
            tail = tail + ", " + self.pk_order()
            sub = ("SELECT " + self.pk[0] + " FROM {T} WHERE " + where + " ORDER BY " + tail + " LIMIT "
                   + self.count_val("LIMIT"))
            head = self.pick(["DELETE FROM {T}", "UPDATE {T} SET a = coalesce(a, 0) + 100, b = NULL",
                              "UPDATE {T} SET r = -r, t = 'w'"])
            return head + " WHERE " + self.pk[0] + " IN (" + sub + ")"
        if k < 0.75:
            # keys moved past every key there is
            self.shift += 1
            c = self.pick([c for c in self.pk if self.types[c] != "text"] or self.pk)
            if self.types[c] == "text":
                sets = "%s = %s || '~%d'" % (c, c, self.shift)
            elif self.types[c] == "real":
                sets = "%s = %s + %d.5" % (c, c, 10 ** 7 * self.shift)
            else:
                sets = "%s = %s %s %d" % (c, c, self.pick(["+", "-"]), 10 ** 7 * self.shift)
            return "UPDATE {T} SET %s WHERE " % sets + where
        return "DELETE FROM {T} WHERE " + where

    def write_queries(self):
        sql = self.write()
        params = list(self.params) or None
        pg_params = list(self.pg_params) or None
        if self.nan:
            # the write on `ix`, its rows counted against the write on `nx`
            # (a key moved past the 64-bit range fails on both, whatever
            # the second error says inside a transaction)
            return [Query(sql.ours.format(T="ix"), params=params, ours_ref=sql.ours.format(T="nx"), any_error=True)]
        return [Query(sql.ours.format(T=T), pg_sql=sql.pg.format(T=T), params=params, pg_params=pg_params)
                for T in ("ix", "nx")]

    def body(self, w: Workload):
        rng = self.rng
        for _ in range(rng.randint(15, 30)):
            k = rng.random()
            if self.again and self.chance(0.1):
                w.queries += self.repeat()
            if k < 0.55:
                w.queries += self.queries()
            elif k < 0.75:
                w.queries += self.write_queries()
                w.queries += self.queries()
            elif k < 0.95:
                self.transaction(w)
            else:
                qs = self.queries()
                qs[0].reopen = True
                w.queries += qs

    def transaction(self, w: Workload):
        w.queries.append(Query("BEGIN"))
        for _ in range(self.rng.randint(1, 4)):
            for qq in self.write_queries():
                w.queries += in_transaction(qq)
            for _ in range(self.rng.randint(1, 3)):
                for qq in self.queries():
                    w.queries += in_transaction(qq)
        w.queries.append(Query(self.pick(["COMMIT", "COMMIT", "ROLLBACK"])))
        w.queries += self.queries()


def workload(rng) -> Workload:
    g = Gen(rng)
    w = Workload()
    g.schema()
    g.setup(w)
    g.body(w)
    return w
