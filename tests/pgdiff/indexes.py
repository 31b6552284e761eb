"""Access paths through B-tree indexes, under writes.

One random table exists twice with the same rows: `ix` carries a random set
of indexes (single and multi-column, UNIQUE, partial, expression keys over
lower(t) and a + b, DESC key parts, indexes over the primary key's columns in
another order), `nx` carries none. The primary key is a single INTEGER or a
composite of a TEXT and an INTEGER in either order. Columns: small INTEGERs
with NULLs and duplicates (a, b), extreme INTEGERs (w), a column of distinct
values for UNIQUE indexes (u), REALs with -0.0, infinities and INTEGER and
REAL values mixed (r), texts that are empty, unicode, long or share prefixes
(t), BOOLEANs (f).

Every query runs on `ix` twice: against PostgreSQL (rows ordered by a
complete ORDER BY, or compared as multisets), and against the same text over
`nx` on this engine (the planner's index paths must give what the plain scans
give). A seed in eight also stores NaN and -NaN in the REAL column; it
compares `ix` with `nx` only (queries and the row counts of writes). The queries are the shapes an index can serve: =, <, <=, >, >=,
BETWEEN (also with reversed bounds), IN lists (NULL, duplicates, 2 and 2.0,
2.5 against INTEGER columns), IS [NOT] NULL, an equality prefix and a range
on the next key column, OR of such tests, LIKE 'abc%', ORDER BY index
columns ASC/DESC with LIMIT/OFFSET, MIN/MAX, COUNT(*) over a range,
DISTINCT and GROUP BY on indexed columns, joins and IN/EXISTS subqueries that
probe the index, and `$N` parameters in place of constants. Between the
queries: UPDATEs of indexed columns (moving rows across ranges, into and out
of partial-index predicates, changing the primary key), DELETEs of ranges,
INSERTs of boundary values, in and out of explicit transactions (the reads
inside a transaction must see its writes through the index, and what a
ROLLBACK takes back must be gone from the index), REINDEX, DROP INDEX and
CREATE INDEX over the filled table, reopening the file, upserts on the
primary key, writes that fail half-way (their changes must be gone from every
index), views holding partial-index predicates, subqueries correlated with a
table of the same column names, per-row aggregates and REAL walks whose key
bound changes type between outer rows (INTEGER, REAL, TEXT, NULL: see
`peer.mixed_compare`), LIMIT and OFFSET counts as parameters, and
statements repeated after writes and index DDL with fresh parameters
(cached plans).

Where the two engines differ on purpose, the generator keeps out of it:

  - with no NULLS FIRST/LAST written, this engine sorts NULL as the smallest
    value: the text for this engine leaves the NULL placement out (so that
    an index order can serve it), PostgreSQL's text writes NULLS FIRST for
    ascending and NULLS LAST for descending items;
  - INTEGER is 64-bit here (BIGINT there); this engine has one 64-bit REAL
    (DOUBLE PRECISION there); sum() of integers is cast to BIGINT on
    PostgreSQL;
  - LIKE folds ASCII letters here: PostgreSQL (C locale) gets ILIKE;
  - a REAL literal is a 64-bit float here and an exact NUMERIC in
    PostgreSQL: literals compared with INTEGER columns are exact in both
    (small values, halves, and integers that a float represents exactly);
  - REINDEX of a bare name is REINDEX TABLE in PostgreSQL's spelling;
  - min()/max() over BOOLEAN do not exist in PostgreSQL: never generated;
  - a NaN equals every number here (it passes <= and >=, fails <, > and =);
    PostgreSQL sorts it above every number and equal to itself: NaN seeds
    compare this engine with itself only;
  - INTEGER against REAL compares as 64-bit floats here: REAL constants
    against INTEGER columns stay below 2^53, and a float parameter is
    NUMERIC on PostgreSQL's side (a DOUBLE PRECISION one would turn an IN
    list or a BIGINT comparison into floats there);
  - this engine compares values of different types where PostgreSQL refuses
    them: parameters keep the types of the constants they replace.
Not built here, so never generated: TEXT with zero bytes (no chr(), no
conversion from BLOB; tests/sql/index_count_zero_bytes.test covers them).
"""
from __future__ import annotations

import decimal
import math

from peer import Query, Workload, RandomChoices, VALUE_CLASS, lit, mixed_compare, q

I64_MAX = 9223372036854775807
I64_MIN = -9223372036854775808

TEXTS = ["", "a", "A", "ab", "abc", "abd", "abc ", "b", "B", "ba", "é", "Ä", "zz", "日本", "😀",
         " a", "a%b", "a_b", "x'y", "m" * 300, "ab" + "é" * 120, "abc" * 50]
TEXT_BOUNDS = ["", "a", "ab", "abc", "abd", "b", "c", "é", "zz", "日", "A", "Z", "m", "mm", "a%"]
LIKES = ["a%", "ab%", "abc%", "A%", "b%", "é%", "m%", "%", "a_%", "z%", "日%"]
GS = ["x", "y", "Z", "", "é"]
REALS = [-2.5, -1.0, -0.0, 0.0, 0.5, 1.0, 2.0, 2.5, 3.0, 100.125, 1e300, -1e-300, 7.0]
W_VALUES = [I64_MAX, I64_MIN, I64_MAX - 1, I64_MIN + 1, 9007199254740993, 9007199254740992,
            -9007199254740993, 0, 1, -1, 4294967296, 2147483647, -2147483648]


class Pred:
    """One WHERE text with its `$N` parameters and PostgreSQL's own text."""

    def __init__(self, ours: str, pg: str | None = None):
        self.ours = ours
        self.pg = ours if pg is None else pg


class Gen(RandomChoices):
    def __init__(self, rng):
        self.rng = rng
        self.params: list = []
        self.pg_params: list = []
        self.count_at: set = set()  # which of `params` are LIMIT/OFFSET counts
        self.shift = 0          # the next power of two for primary-key moves
        self.next_u = 10000     # fresh values for the UNIQUE column
        self.next_id = 100000   # fresh primary keys
        self.in_tx = False
        self.again: list = []

    # ------------------------------------------------------------ schema
    def schema(self):
        rng = self.rng
        self.pk_kind = self.pick([0, 0, 1, 2])
        if self.pk_kind == 0:
            self.pk = ["id"]
            head = "id INTEGER PRIMARY KEY, "
            pg_head = "id BIGINT PRIMARY KEY, "
            tail = pg_tail = ""
        else:
            self.pk = ["g", "id"] if self.pk_kind == 1 else ["id", "g"]
            head = "g TEXT, id INTEGER, "
            pg_head = "g TEXT, id BIGINT, "
            tail = pg_tail = ", PRIMARY KEY (%s)" % ", ".join(self.pk)
        cols = "a INTEGER, b INTEGER, r REAL, t TEXT, f BOOLEAN, w INTEGER, u INTEGER"
        pg_cols = "a BIGINT, b BIGINT, r DOUBLE PRECISION, t TEXT, f BOOLEAN, w BIGINT, u BIGINT"
        self.create = ("CREATE TABLE {T} (" + head + cols + tail + ")",
                       "CREATE TABLE {T} (" + pg_head + pg_cols + pg_tail + ")")
        self.columns = (["g"] if self.pk_kind else []) + ["id", "a", "b", "r", "t", "f", "w", "u"]
        self.kinds = {"g": "text", "id": "int", "a": "int", "b": "int", "r": "real", "t": "text",
                      "f": "bool", "w": "big", "u": "int"}
        size = rng.random()
        self.n = (rng.randint(0, 6) if size < 0.15 else rng.randint(10, 60) if size < 0.8
                  else rng.randint(200, 700) if size < 0.97 else rng.randint(2000, 3000))
        self.a_hi = self.pick([3, 6, 10]) if self.n < 200 else self.pick([10, 40])
        # NaN in REAL columns: PostgreSQL sorts NaN above every number and
        # equal to itself, this engine equals it to every number (it passes
        # <= and >=): such seeds compare `ix` with `nx` only.
        self.nan = self.chance(0.12)

    def row(self, key):
        rng = self.rng
        a = None if self.chance(0.15) else rng.randint(-3, self.a_hi)
        b = None if self.chance(0.2) else rng.randint(-5, 12)
        r = None if self.chance(0.15) else (float(rng.randint(-3, 5)) if self.chance(0.3)
                                            else self.pick(REALS + [float("inf"), float("-inf")]
                                                           if self.chance(0.1) else REALS))
        if self.nan and self.chance(0.15):
            r = self.pick([math.nan, -math.nan])
        t = None if self.chance(0.15) else self.pick(TEXTS)
        f = None if self.chance(0.15) else self.chance(0.5)
        w = None if self.chance(0.2) else (self.pick(W_VALUES) if self.chance(0.5) else rng.randint(-1000, 1000))
        u = None if self.chance(0.3) else self.fresh_u()
        return list(key) + [a, b, r, t, f, w, u]

    def fresh_u(self):
        self.next_u += self.rng.randint(1, 5)
        return self.next_u * self.pick([1, -1])

    def keys(self, n):
        rng = self.rng
        if self.pk_kind == 0:
            return [(i,) for i in rng.sample(range(-40, max(60, 3 * n)), n)]
        pairs = set()
        while len(pairs) < n:
            pairs.add((self.pick(GS), rng.randint(-20, max(30, n // 2))))
        return list(pairs)

    def index_pool(self):
        """Candidate index definitions (ours, PostgreSQL's) over {T}."""
        pk_other = list(reversed(self.pk)) if len(self.pk) == 2 else ["a", "id"]
        pool = [
            ("(a)",), ("(b)",), ("(r)",), ("(t)",), ("(w)",), ("(f)",),
            ("(a, b)",), ("(a, r)",), ("(t, a)",), ("(b, a, t)",), ("(a DESC)",), ("(a, b DESC)",),
            ("(r DESC, a)",), ("(t DESC)",), ("(f, a)",),
            ("(%s)" % ", ".join(pk_other),), ("(a, id)",), ("(id, a)",), ("(id)",),
            ("(lower(t))",), ("((a + b))",), ("(lower(t), a)",),
            ("(a) WHERE f",), ("(r) WHERE a > 0",), ("(t) WHERE t IS NOT NULL",),
            ("(a, b) WHERE b IS NOT NULL",), ("(b) WHERE a IS NOT NULL",), ("(lower(t)) WHERE f",),
            ("(w) WHERE w > 0",),
        ]
        uniq = ["(u)", "(u, a)", "(u) WHERE u > 0", "(u DESC)"]
        if self.pk_kind:
            pool += [("(g)",), ("(g, a)",), ("(g, t)",)]
        return [p[0] for p in pool], uniq

    def setup(self, w: Workload):
        rng = self.rng
        self.index_names = []
        for T in ("ix", "nx"):
            w.setup.append(Query(self.create[0].format(T=T), pg_sql=self.create[1].format(T=T)))
        w.setup.append(Query("CREATE TABLE jx (k INTEGER PRIMARY KEY, x INTEGER, s TEXT, y REAL, z INTEGER)",
                             pg_sql="CREATE TABLE jx (k BIGINT PRIMARY KEY, x BIGINT, s TEXT, y DOUBLE PRECISION, z BIGINT)"))
        pool, uniq = self.index_pool()
        chosen = rng.sample(pool, rng.randint(2, min(9, len(pool))))
        if self.chance(0.6):
            chosen.append("UNIQUE " + self.pick(uniq))
        self.defs = {}
        for k, d in enumerate(chosen):
            self.defs["ix_%d" % k] = d
        early = self.chance(0.5)
        if early:
            w.setup += self.create_indexes(list(self.defs))
        self.initial_keys = self.keys(self.n)
        rows = [self.row(k) for k in self.initial_keys]
        for T in ("ix", "nx"):
            for k in range(0, len(rows), 400):
                w.setup.append("INSERT INTO %s VALUES %s" % (
                    T, ", ".join("(" + ", ".join(lit(x) for x in row) + ")" for row in rows[k:k + 400])))
        if not early:
            w.setup += self.create_indexes(list(self.defs))
        jrows = []
        for k in range(rng.randint(0, 12)):
            jrows.append((k, None if self.chance(0.15) else rng.randint(-3, self.a_hi + 2),
                          None if self.chance(0.15) else self.pick(TEXT_BOUNDS + TEXTS[:10]),
                          None if self.chance(0.15) else self.pick(REALS),
                          None if self.chance(0.2) else rng.randint(-30, 80)))
        if jrows:
            w.setup.append("INSERT INTO jx VALUES %s" % ", ".join(
                "(" + ", ".join(lit(x) for x in row) + ")" for row in jrows))
        self.rows_u = [r[-1] for r in rows]
        for T in ("ix", "nx"):
            # the predicates of partial indexes, as views
            w.setup.append("CREATE VIEW vf_%s AS SELECT * FROM %s WHERE f" % (T, T))
            w.setup.append("CREATE VIEW va_%s AS SELECT * FROM %s WHERE a > 0 AND b IS NOT NULL" % (T, T))

    def create_indexes(self, names):
        out = []
        for name in names:
            d = self.defs[name]
            uniq = d.startswith("UNIQUE ")
            body = d[7:] if uniq else d
            out.append(Query("CREATE %sINDEX %s ON ix %s" % ("UNIQUE " if uniq else "", name, body)))
        return out

    # ------------------------------------------------------------ values
    def int_val(self, col):
        """A constant for an INTEGER column: small, halves, x.0, extremes."""
        rng = self.rng
        if col == "w":
            k = rng.random()
            if k < 0.5:
                return self.pick(W_VALUES)
            if k < 0.7:
                return rng.randint(-1000, 1000)
            return self.pick([0.5, -0.5, 2.0, 1000.5, -999.5, 4294967296.0, -4294967296.5])
        hi = {"a": self.a_hi, "b": 12, "id": 80, "u": 10100}.get(col, 10)
        lo = {"u": -10100}.get(col, -5)
        k = rng.random()
        if col == "u" and k < 0.5 and self.rows_u:
            v = self.pick(self.rows_u)
            if v is not None:
                return v
        if k < 0.65:
            return rng.randint(lo, hi + 2)
        if k < 0.8:
            return rng.randint(lo, hi) + 0.5
        if k < 0.92:
            return float(rng.randint(lo, hi))
        return self.pick([I64_MAX, I64_MIN, 4503599627370496.5, -4294967296])

    def real_val(self):
        k = self.rng.random()
        if self.nan and k < 0.05:
            return self.pick([math.nan, -math.nan])
        if k < 0.6:
            return self.pick(REALS)
        if k < 0.85:
            return self.rng.randint(-3, 5)
        return self.pick([float("inf"), float("-inf"), 1.5, -0.5, 1e-300])

    def value(self, col):
        kind = self.kinds[col]
        if kind in ("int", "big"):
            return self.int_val(col)
        if kind == "real":
            return self.real_val()
        if kind == "text":
            return self.pick(GS) if col == "g" and self.chance(0.7) else self.pick(TEXT_BOUNDS + TEXTS)
        return self.chance(0.5)

    def const(self, v, col=None) -> str:
        """The text of a constant, now and then as a `$N` parameter."""
        if v is not None and not isinstance(v, float) or (isinstance(v, float) and v == v and abs(v) != float("inf")):
            # a negative literal is a minus applied to a number, which no key
            # bound takes: as a parameter it reaches the index paths
            negative = not isinstance(v, (bool, str)) and (v < 0 or repr(v) == "-0.0")
            if self.chance(0.5 if negative else 0.12) and not isinstance(v, bool):
                self.params.append(v)
                # a float parameter would make PostgreSQL compare an IN list
                # or an INTEGER column in DOUBLE PRECISION: NUMERIC there
                self.pg_params.append(decimal.Decimal(repr(v)) if isinstance(v, float) else v)
                return "$%d" % len(self.params)
        return lit(v)

    # ------------------------------------------------------------ predicates
    def cmp(self, col, al=""):
        """One test of one column that an index can serve."""
        rng = self.rng
        c = al + col
        kind = self.kinds[col]
        if kind == "bool":
            return Pred(self.pick([c, "NOT " + c, c + " = true", c + " = false", c + " IS NULL",
                                   c + " IS NOT NULL", c + " > false", c + " >= true", c + " < true",
                                   c + " <= false", "true > " + c, c + " BETWEEN false AND true"]))
        k = rng.random()
        if k < 0.08:
            return Pred(c + self.pick([" IS NULL", " IS NOT NULL"]))
        if k < 0.45:
            op = self.pick(["=", "=", "<", "<=", ">", ">=", "<>"])
            v = self.const(self.value(col))
            if self.chance(0.2):
                mirror = {"<": ">", ">": "<", "<=": ">=", ">=": "<=", "=": "=", "<>": "<>"}
                return Pred("%s %s %s" % (v, mirror[op], c))
            return Pred("%s %s %s" % (c, op, v))
        if k < 0.62:
            lo, hi = self.value(col), self.value(col)
            if kind != "text" and lo is not None and hi is not None and self.chance(0.7) and lo > hi:
                lo, hi = hi, lo
            if kind == "text" and self.chance(0.7) and lo > hi:
                lo, hi = hi, lo
            neg = "NOT " if self.chance(0.15) else ""
            return Pred("%s %sBETWEEN %s AND %s" % (c, neg, self.const(lo), self.const(hi)))
        if k < 0.8:
            vals = [self.value(col) for _ in range(rng.randint(1, 5))]
            if self.chance(0.3):
                vals.append(None)
            if self.chance(0.3):
                vals.append(vals[0])
            if kind in ("int", "big") and self.chance(0.3):
                x = rng.randint(-3, 6)
                vals += [x, float(x)]
            neg = "NOT " if self.chance(0.15) else ""
            return Pred("%s %sIN (%s)" % (c, neg, ", ".join(self.const(v) for v in vals)))
        if kind == "text" and k < 0.9:
            pat = q(self.pick(LIKES))
            return Pred("%s LIKE %s" % (c, pat), "%s ILIKE %s" % (c, pat))
        # two bounds on one column
        lo, hi = self.value(col), self.value(col)
        return Pred("%s %s %s AND %s %s %s" % (c, self.pick([">", ">="]), self.const(lo),
                                               c, self.pick(["<", "<="]), self.const(hi)))

    def expr_cmp(self, al=""):
        """A test of an expression key: lower(t) or a + b."""
        rng = self.rng
        if self.chance(0.5):
            e = "lower(%st)" % al
            v = self.pick(TEXT_BOUNDS + TEXTS)
            v = v.lower() if v.isascii() else v
        else:
            e = "%sa + %sb" % (al, al)
            v = rng.randint(-8, self.a_hi + 12)
        op = self.pick(["=", "=", "=", "<", ">=", "<>"])
        if self.chance(0.2):
            return Pred("%s %s %s" % (self.const(v), {"<": ">", ">=": "<=", "=": "=", "<>": "<>"}[op], e))
        if self.chance(0.15):
            return Pred("%s IN (%s, %s)" % (e, self.const(v), lit(v)))
        if self.chance(0.25):
            # the predicate of the partial expression index
            return Pred("%s %s %s AND %sf" % (e, op, self.const(v), al))
        return Pred("%s %s %s" % (e, op, self.const(v)))

    def col(self):
        """A column to test: mostly one an index of `ix` leads with."""
        lead = [cols[0][0] for cols in (self.index_cols(n) for n in getattr(self, "live", [])) if cols]
        if lead and self.chance(0.7):
            return self.pick(lead)
        return self.pick(self.columns)

    def index_cols(self, name):
        """The plain key columns of an index, with their DESC flags, or None."""
        d = self.defs.get(name, "")
        body = d.replace("UNIQUE ", "")
        inner = body[body.index("(") + 1: body.index(")")]
        if "(" in inner or "+" in inner or "lower" in inner:
            return None
        parts = []
        for p in inner.split(","):
            bits = p.strip().split()
            parts.append((bits[0], len(bits) > 1 and bits[1] == "DESC"))
        return parts

    def prefix_range(self, al=""):
        """Equalities on an index's first columns and a range on the next."""
        names = [n for n in self.live if self.index_cols(n)]
        if not names:
            return self.cmp(self.col(), al)
        cols = [c for c, _ in self.index_cols(self.pick(names))]
        k = self.rng.randint(0, len(cols))
        preds = []
        for c in cols[:k]:
            if self.chance(0.9):
                preds.append(Pred("%s%s = %s" % (al, c, self.const(self.value(c)))))
        if k < len(cols):
            c = cols[k]
            if self.kinds[c] == "bool":
                preds.append(self.cmp(c, al))
            else:
                for op in self.rng.sample([">", ">=", "<", "<="], self.rng.randint(1, 2)):
                    preds.append(Pred("%s%s %s %s" % (al, c, op, self.const(self.value(c)))))
        # the index's predicate, for partial indexes
        if self.chance(0.5):
            preds.append(self.pick([Pred(al + "f"), Pred(al + "a > 0"), Pred(al + "t IS NOT NULL"),
                                    Pred(al + "b IS NOT NULL"), Pred(al + "w > 0")]))
        if not preds:
            preds.append(self.cmp(cols[0], al))
        self.rng.shuffle(preds)
        return Pred(" AND ".join(p.ours for p in preds), " AND ".join(p.pg for p in preds))

    def where(self, al=""):
        rng = self.rng
        k = rng.random()
        if k < 0.3:
            p = self.cmp(self.col(), al)
        elif k < 0.55:
            p = self.prefix_range(al)
        elif k < 0.65:
            p = self.expr_cmp(al)
        elif k < 0.8:
            ps = [self.cmp(self.col(), al) for _ in range(rng.randint(2, 3))]
            p = Pred(" AND ".join("(%s)" % x.ours for x in ps), " AND ".join("(%s)" % x.pg for x in ps))
        elif k < 0.93:
            ps = [self.pick([lambda: self.cmp(self.col(), al), lambda: self.prefix_range(al),
                             lambda: self.expr_cmp(al)])() for _ in range(2)]
            p = Pred(" OR ".join("(%s)" % x.ours for x in ps), " OR ".join("(%s)" % x.pg for x in ps))
        else:
            x = self.cmp(self.col(), al)
            p = Pred("NOT (%s)" % x.ours, "NOT (%s)" % x.pg)
        return p

    # ------------------------------------------------------------ queries
    def order(self, items):
        """ORDER BY texts for ours and PostgreSQL: items are (expr, desc)."""
        ours, pg = [], []
        for e, desc in items:
            ours.append(e + (" DESC" if desc else ""))
            pg.append(e + (" DESC NULLS LAST" if desc else " NULLS FIRST"))
        return ", ".join(ours), ", ".join(pg)

    def select(self):
        """One query over {T}: (ours, pg, ordered)."""
        rng = self.rng
        self.params, self.pg_params = [], []
        self.count_at = set()
        k = rng.random()
        allcols = ", ".join(self.columns)
        pk_order = [(c, False) for c in self.pk]
        if k < 0.3:
            p = self.where()
            o, po = self.order(pk_order)
            src = self.pick(["{T}", "{T}", "{T}", "vf_{T}", "va_{T}"])
            return ("SELECT %s FROM %s WHERE %s ORDER BY %s" % (allcols, src, p.ours, o),
                    "SELECT %s FROM %s WHERE %s ORDER BY %s" % (allcols, src, p.pg, po), True)
        if k < 0.5:
            # ORDER BY index columns with LIMIT/OFFSET
            names = [n for n in self.live if self.index_cols(n)]
            if names and self.chance(0.8):
                cols = self.index_cols(self.pick(names))
                flip = self.chance(0.4)
                items = [(c, d != flip) for c, d in cols]
            else:
                items = [(c, self.chance(0.4)) for c in rng.sample(self.columns, rng.randint(1, 2))]
            if self.chance(0.3):
                items = [("lower(t)", self.chance(0.5))] if self.chance(0.5) else [("a + b", self.chance(0.5))]
            full = self.chance(0.4)
            if full:
                items = items + [(c, False) for c in self.pk if c not in [e for e, _ in items]]
                proj = allcols
            else:
                proj = ", ".join(e for e, _ in items)
            p = self.where() if self.chance(0.7) else None
            o, po = self.order(items)
            lim = " LIMIT %s" % self.count(self.pick([0, 1, 2, 3, 5, 10, 40])) if self.chance(0.85) else ""
            if self.chance(0.4):
                lim += " OFFSET %s" % self.count(self.pick([0, 1, 3, 7, 30]))
            wo = " WHERE " + p.ours if p else ""
            wp = " WHERE " + p.pg if p else ""
            return ("SELECT %s FROM {T}%s ORDER BY %s%s" % (proj, wo, o, lim),
                    "SELECT %s FROM {T}%s ORDER BY %s%s" % (proj, wp, po, lim), True)
        if k < 0.62:
            p = self.where()
            c = self.pick(["a", "b", "r", "t", "w", "id", "u", "lower(t)", "a + b"] + (["g"] if self.pk_kind else []))
            return ("SELECT count(*), min(%s), max(%s), count(%s) FROM {T} WHERE %s" % (c, c, c, p.ours),
                    "SELECT count(*), min(%s), max(%s), count(%s) FROM {T} WHERE %s" % (c, c, c, p.pg), False)
        if k < 0.7:
            p = self.prefix_range()
            return ("SELECT count(*) FROM {T} WHERE %s" % p.ours, "SELECT count(*) FROM {T} WHERE %s" % p.pg, False)
        if k < 0.78:
            c = self.pick(["a", "b", "r", "t", "f", "w", "lower(t)", "a + b"] + (["g"] if self.pk_kind else []))
            p = self.where() if self.chance(0.7) else None
            desc = self.chance(0.4)
            o, po = self.order([(c, desc)])
            wo = " WHERE " + p.ours if p else ""
            wp = " WHERE " + p.pg if p else ""
            if self.chance(0.5):
                lim = " LIMIT %d" % self.pick([1, 3, 8]) if self.chance(0.4) else ""
                return ("SELECT DISTINCT %s FROM {T}%s ORDER BY %s%s" % (c, wo, o, lim),
                        "SELECT DISTINCT %s FROM {T}%s ORDER BY %s%s" % (c, wp, po, lim), True)
            return ("SELECT %s, count(*), sum(a) FROM {T}%s GROUP BY %s ORDER BY %s" % (c, wo, c, o),
                    "SELECT %s, count(*), sum(a)::bigint FROM {T}%s GROUP BY %s ORDER BY %s" % (c, wp, c, po), True)
        if k < 0.86:
            return self.join()
        if k < 0.88:
            return self.correlated()
        if k < 0.9:
            return self.correlated_agg()
        # covering shapes: only index columns, no ORDER BY
        names = [n for n in self.live if self.index_cols(n)]
        cols = [c for c, _ in self.index_cols(self.pick(names))] if names else ["a"]
        p = self.prefix_range() if self.chance(0.6) else self.where()
        proj = ", ".join(cols + ([] if self.chance(0.5) else [c for c in self.pk if c not in cols]))
        return ("SELECT %s FROM {T} WHERE %s" % (proj, p.ours), "SELECT %s FROM {T} WHERE %s" % (proj, p.pg), False)

    def count(self, n: int) -> str:
        """A LIMIT or OFFSET count, now and then a `$N` parameter."""
        if self.chance(0.25):
            self.count_at.add(len(self.params))
            self.params.append(n)
            self.pg_params.append(n)
            return "$%d" % len(self.params)
        return str(n)

    # The outer row's values a bound draws from, by kind (see `mixed_compare`).
    BOUNDS = [("int", "o.a"), ("int", "o.b"), ("real", "o.r"), ("text", "o.t"), ("null", ""), ("int", "o.id")]

    def correlated_agg(self):
        """Per-row aggregates and REAL walks over {T} whose key bound changes
        type between the outer rows of `nx` (INTEGER, REAL with -0.0 and
        infinities, TEXT, NULL): a kept access path is bound again to each
        row's value. The key compared is mostly the first column of a live
        index, the aggregate over its second one."""
        rng = self.rng
        leads = [cols for cols in (self.index_cols(n) for n in self.live) if cols]
        cols = [c for c, _ in self.pick(leads)] if leads and self.chance(0.8) else [self.pick(["a", "b", "r", "t", "id"])]
        key = cols[0] if self.kinds[cols[0]] != "bool" else "a"
        kind = {"int": "int", "big": "int", "real": "real", "text": "text"}[self.kinds[key]]
        second = cols[1] if len(cols) > 1 and self.kinds[cols[1]] != "bool" else self.pick(["b", "r", "t", "id"])
        items_o, items_p = [], []
        for _ in range(rng.randint(1, 3)):
            op = self.pick(["=", "=", "=", "<", "<=", ">", ">=", "<>"])
            branches = rng.sample(self.BOUNDS, rng.randint(2, 4))
            if not any(VALUE_CLASS.get(b) == VALUE_CLASS[kind] for b, _ in branches):
                # mostly a bound the key's own class meets on some rows
                branches[0] = ("text", "o.t") if kind == "text" else ("real", "o.r")
            conds = [mixed_compare("i." + key, kind, op, "o.id", branches)]
            if self.chance(0.3):
                conds.append(self.cmp(second, "i."))
                conds[-1] = ("(%s)" % conds[-1].ours, "(%s)" % conds[-1].pg)
            w_o = " AND ".join(c[0] for c in conds)
            w_p = " AND ".join(c[1] for c in conds)
            if self.chance(0.25):
                # a walk down the value order from the bound
                c = self.pick(["r", second])
                walk = ("SELECT i.%s FROM {T} i WHERE i.%s IS NOT NULL AND %%s ORDER BY i.%s DESC%%s LIMIT 1%s"
                        % (c, c, c, self.pick(["", " OFFSET 1"])))
                items_o.append("(%s)" % (walk % (w_o, "")))
                items_p.append("(%s)" % (walk % (w_p, " NULLS LAST")))
                continue
            agg = self.pick(["max(i.%s)", "min(i.%s)", "count(i.%s)", "count(*)", "sum(i.b)"])
            agg = agg % second if "%s" in agg else agg
            pg_agg = agg + "::bigint" if agg.startswith("sum") else agg
            if second == "f" and agg.startswith(("max", "min")):
                agg = pg_agg = "count(*)"
            items_o.append("(SELECT %s FROM {T} i WHERE %s)" % (agg, w_o))
            items_p.append("(SELECT %s FROM {T} i WHERE %s)" % (pg_agg, w_p))
        o, po = self.order([("o." + c, False) for c in self.pk])
        keys = ", ".join("o." + c for c in self.pk)
        return ("SELECT %s, %s FROM nx o ORDER BY %s" % (keys, ", ".join(items_o), o),
                "SELECT %s, %s FROM nx o ORDER BY %s" % (keys, ", ".join(items_p), po), True)

    def correlated(self):
        """Subqueries over {T} correlated with `nx` as the outer table, whose
        columns have the same names: a qualified outer column must never be
        taken for a key bound of the inner table."""
        rng = self.rng
        inner = self.where("i.")
        outer_c = self.pick(["a", "b", "t", "r", "f"])
        oc = self.cmp(outer_c, "o.")
        link = self.pick(["i.a = o.b", "i.b = o.a", "i.t = o.t", "i.a = o.a", "i.r = o.r", "lower(i.t) = o.t"])
        conds = [link, "(%s)" % oc.ours, "(%s)" % inner.ours]
        pconds = [link, "(%s)" % oc.pg, "(%s)" % inner.pg]
        if self.chance(0.3):
            del conds[0], pconds[0]
        order = list(range(len(conds)))
        rng.shuffle(order)
        w_o = " AND ".join(conds[i] for i in order)
        w_p = " AND ".join(pconds[i] for i in order)
        o, po = self.order([("o." + c, False) for c in self.pk])
        keys = ", ".join("o." + c for c in self.pk)
        if self.chance(0.5):
            neg = "NOT " if self.chance(0.3) else ""
            base = "SELECT %s, o.a FROM nx o WHERE %sEXISTS (SELECT 1 FROM {T} i WHERE %%s) ORDER BY %%s" % (keys, neg)
        else:
            base = "SELECT %s, (SELECT count(*) FROM {T} i WHERE %%s) FROM nx o ORDER BY %%s" % keys
        return base % (w_o, o), base % (w_p, po), True

    def join(self):
        rng = self.rng
        k = rng.random()
        on = self.pick(["i.a = j.x", "i.b = j.x", "i.t = j.s", "i.r = j.y", "lower(i.t) = j.s",
                        "i.id = j.z", "i.a + i.b = j.x", "i.w = j.z", "i.u = j.z", "i.a = j.y"])
        cols = ", ".join("i." + c for c in self.pk)
        if k < 0.5:
            extra = ("", "")
            if self.chance(0.5):
                p = self.where("i.")
                extra = (" AND " + p.ours, " AND " + p.pg)
            kind = self.pick(["JOIN", "LEFT JOIN"])
            sel = "SELECT j.x, j.s, j.y, j.z, %s, i.a, i.t FROM jx j %s {T} i ON %s%s" % (cols, kind, on, "%s")
            o, po = self.order([("j.x", False), ("j.s", False), ("j.y", False), ("j.z", False)]
                               + [("i." + c, False) for c in self.pk])
            return ((sel % extra[0]) + " ORDER BY " + o, (sel % extra[1]) + " ORDER BY " + po, True)
        if k < 0.75:
            c, jc = self.pick([("a", "x"), ("b", "x"), ("t", "s"), ("r", "y"), ("id", "z"), ("w", "z"), ("u", "z")])
            neg = "NOT " if self.chance(0.2) else ""
            p = self.where()
            cond = "%s %sIN (SELECT j.%s FROM jx j WHERE j.%s IS NOT NULL)" % (c, neg, jc, jc)
            o, po = self.order([(x, False) for x in self.pk])
            return ("SELECT %s FROM {T} WHERE %s AND (%s) ORDER BY %s" % (", ".join(self.columns), cond, p.ours, o),
                    "SELECT %s FROM {T} WHERE %s AND (%s) ORDER BY %s" % (", ".join(self.columns), cond, p.pg, po),
                    True)
        neg = "NOT " if self.chance(0.3) else ""
        p = self.where("i.")
        base = "SELECT j.x, j.s, j.z FROM jx j WHERE %sEXISTS (SELECT 1 FROM {T} i WHERE %s AND (%s))"
        o, po = self.order([("j.x", False), ("j.s", False), ("j.z", False)])
        return ((base % (neg, on, p.ours)) + " ORDER BY " + o, (base % (neg, on, p.pg)) + " ORDER BY " + po, True)

    def query_pair(self):
        ours, pg, ordered = self.select() if self.chance(0.85) else self.natural_limit()
        params = list(self.params) or None
        pair = [Query(ours.format(T="ix"), ordered=ordered, pg_sql=pg.format(T="ix"), params=params,
                      pg_params=list(self.pg_params) or None),
                Query(ours.format(T="ix"), ordered=ordered, ours_ref=ours.format(T="nx"), params=params)]
        if self.chance(0.3 if params else 0.1):
            # the same text again later (with other values): a cached plan
            # must plan its access path again, after writes and index DDL
            self.again.append((ours, pg, ordered, params or [], frozenset(self.count_at)))
        return pair[self.nan:]

    def repeat(self):
        """A statement run before, with fresh parameter values."""
        ours, pg, ordered, old, counts = self.pick(self.again)
        # values of the same types (PostgreSQL refuses text against numbers);
        # LIMIT and OFFSET counts stay counts (a negative one counts 0 here
        # and fails in PostgreSQL)
        vals = [self.pick(TEXT_BOUNDS + GS) if isinstance(v, str)
                else self.pick([self.rng.randint(-4, 8) + 0.5, -0.0, 0.0, 2.0, -2.5]) if isinstance(v, float)
                else self.pick([0, 1, 2, 5, 40, I64_MAX]) if i in counts
                else self.pick([self.rng.randint(-4, 12), self.rng.randint(-40, 120), I64_MIN, I64_MAX])
                for i, v in enumerate(old)]
        pg_vals = [decimal.Decimal(repr(v)) if isinstance(v, float) else v for v in vals]
        return [Query(ours.format(T="ix"), ordered=ordered, pg_sql=pg.format(T="ix"), params=vals,
                      pg_params=pg_vals),
                Query(ours.format(T="ix"), ordered=ordered, ours_ref=ours.format(T="nx"), params=vals)][self.nan:]

    def natural_limit(self):
        """LIMIT without ORDER BY under an equality on `a`: where every index
        leading with `a` keeps equal keys in primary-key order, the rows come
        in primary-key order whichever way the table is read (the batched
        index walk stops at the limit)."""
        self.params, self.pg_params = [], []
        self.count_at = set()
        fits = self.pk_kind == 0 and all(
            self.defs[n] in ("(a)", "(a, id)", "(a DESC)", "(a) WHERE f")
            for n in self.live if (self.index_cols(n) or [("", 0)])[0][0] == "a")
        if not fits:
            return self.select()
        conds = ["a = %s" % self.const(self.rng.randint(-3, self.a_hi))]
        if self.chance(0.5):
            conds.append("id %s %s" % (self.pick([">", ">="]), self.const(self.rng.randint(-40, 100))))
        if self.chance(0.3):
            conds.append("id %s %s" % (self.pick(["<", "<="]), self.const(self.rng.randint(0, 400))))
        self.rng.shuffle(conds)
        lim = " LIMIT %d" % self.pick([1, 3, 5, 20, 40, 100])
        proj = self.pick([", ".join(self.columns), "id, a", "id"])
        where = " AND ".join(conds)
        return ("SELECT %s FROM {T} WHERE %s%s" % (proj, where, lim),
                "SELECT %s FROM {T} WHERE %s ORDER BY id%s" % (proj, where, lim), True)

    # ------------------------------------------------------------ writes
    def write(self):
        """One write over {T}: (ours, pg)."""
        rng = self.rng
        self.params, self.pg_params = [], []
        k = rng.random()
        if k < 0.45:
            sets = []
            for c in rng.sample(["a", "b", "r", "t", "f", "w", "u"], rng.randint(1, 2)):
                if c == "a":
                    sets.append(self.pick(["a = a + %d" % rng.randint(-4, 4), "a = NULL", "a = %d" % rng.randint(-3, self.a_hi),
                                           "a = b", "a = -a"]))
                elif c == "b":
                    sets.append(self.pick(["b = b - 1", "b = NULL", "b = %d" % rng.randint(-5, 12), "b = a"]))
                elif c == "r":
                    sets.append(self.pick(["r = -r", "r = r + 0.5", "r = %s" % lit(self.real_val()), "r = a", "r = NULL"]))
                elif c == "t":
                    sets.append(self.pick(["t = %s" % lit(self.pick(TEXTS)), "t = upper(t)", "t = t || 'b'",
                                           "t = NULL", "t = substr(t, 2)"]))
                elif c == "f":
                    sets.append(self.pick(["f = NOT f", "f = NULL", "f = a > 2", "f = true"]))
                elif c == "w":
                    sets.append(self.pick(["w = %s" % lit(self.pick(W_VALUES)), "w = -w" if False else "w = NULL",
                                           "w = a"]))
                else:
                    sets.append("u = NULL")
            if self.chance(0.12):
                # move primary keys past every key there is
                self.shift += 1
                sets.append("id = id + %d" % (10 ** 6 * 2 ** self.shift))
            p = self.where()
            if self.chance(0.15):
                fresh = self.fresh_u()
                self.rows_u.append(fresh)
                # one row only: `nx` has no UNIQUE index to refuse a second
                self.params, self.pg_params = [], []
                one = "id = (SELECT min(id) FROM {T})"
                if self.pk_kind:
                    one += " AND g = (SELECT min(g) FROM {T} WHERE id = (SELECT min(id) FROM {T}))"
                p = Pred(one)
                sets = ["u = %d" % fresh] + [s for s in sets if not s.startswith(("u =", "id ="))]
            return ("UPDATE {T} SET %s WHERE %s" % (", ".join(sets), p.ours),
                    "UPDATE {T} SET %s WHERE %s" % (", ".join(sets), p.pg))
        if k < 0.56:
            p = self.where() if self.chance(0.8) else self.prefix_range()
            return "DELETE FROM {T} WHERE %s" % p.ours, "DELETE FROM {T} WHERE %s" % p.pg
        if k < 0.59:
            return self.upsert()
        if k < 0.62:
            # rows copied from the table into itself, read through its indexes
            self.shift += 1
            p = self.where()
            cols = ("g, " if self.pk_kind else "") + "id, a, b, r, t, f, w, u"
            sel = ("g, " if self.pk_kind else "") + "id + %d, b, a, r, t || 'c', NOT f, w, NULL" % (10 ** 6 * 2 ** self.shift)
            return ("INSERT INTO {T} (%s) SELECT %s FROM {T} WHERE %s" % (cols, sel, p.ours),
                    "INSERT INTO {T} (%s) SELECT %s FROM {T} WHERE %s" % (cols, sel, p.pg))
        if k < 0.7:
            return self.failing_write()
        rows = []
        for _ in range(rng.randint(1, 4)):
            self.next_id += rng.randint(1, 7)
            key = (self.next_id,) if self.pk_kind == 0 else ((self.pick(GS), self.next_id) if self.pk_kind == 1
                                                            else (self.pick(GS), self.next_id))
            row = self.row(key)
            # boundary values of the indexed columns
            if self.chance(0.5):
                row[len(key)] = self.pick([None, -3, 0, self.a_hi, self.a_hi + 1])
            if self.chance(0.3):
                row[len(key) + 2] = self.pick([-0.0, 0.0, float("inf"), float("-inf"), 2.0, 2.5])
            if self.chance(0.3):
                row[len(key) + 3] = self.pick(["", "abc", "abd", "ab", "m" * 300])
            if self.chance(0.3):
                row[len(key) + 5] = self.pick([I64_MAX, I64_MIN])
            rows.append(row)
        vals = ", ".join("(" + ", ".join(lit(x) for x in row) + ")" for row in rows)
        if self.pk_kind:
            cols = "(g, id, a, b, r, t, f, w, u)"
        else:
            cols = "(id, a, b, r, t, f, w, u)"
        return ("INSERT INTO {T} %s VALUES %s" % (cols, vals),) * 2

    def upsert(self):
        """INSERT ... ON CONFLICT on the primary key: rows that exist take the
        update (moving their index entries), the others are inserted."""
        rng = self.rng
        keys = []
        for _ in range(rng.randint(1, 4)):
            if self.chance(0.6) and self.initial_keys:
                key = self.pick(self.initial_keys)
            else:
                self.next_id += rng.randint(1, 7)
                key = (self.next_id,) if self.pk_kind == 0 else ((self.pick(GS), self.next_id) if self.pk_kind == 1
                                                                else (self.pick(GS), self.next_id))
            if key not in keys:
                keys.append(key)
        rows = [self.row(key) for key in keys]
        for row in rows:
            row[-1] = None  # u: no second UNIQUE conflict
        cols = "(g, id, a, b, r, t, f, w, u)" if self.pk_kind else "(id, a, b, r, t, f, w, u)"
        vals = ", ".join("(" + ", ".join(lit(x) for x in row) + ")" for row in rows)
        target = "(%s)" % ", ".join(self.pk)
        if self.chance(0.25):
            action = "DO NOTHING"
        else:
            sets = self.pick(["a = excluded.a, t = excluded.t", "a = {T}.a + 1, r = excluded.r",
                              "b = excluded.b, f = NOT {T}.f", "t = lower({T}.t), w = excluded.w",
                              "a = excluded.b, b = excluded.a"])
            action = "DO UPDATE SET " + sets
            if self.chance(0.3):
                action += " WHERE {T}.a > 0"
        sql = "INSERT INTO {T} %s VALUES %s ON CONFLICT %s %s" % (cols, vals, target, action)
        return sql, sql

    def failing_write(self):
        """A write that may fail after it changed some rows: what it changed
        must be gone from the table and from every index."""
        rng = self.rng
        k = rng.random()
        p = self.where() if k < 0.7 else None
        if k < 0.4:
            # overflow on the rows holding the largest INTEGERs
            d = rng.choice([1, 2 ** 40])
            return ("UPDATE {T} SET a = a + 1, t = 'moved', w = w + %d WHERE %s" % (d, p.ours),
                    "UPDATE {T} SET a = a + 1, t = 'moved', w = w + %d WHERE %s" % (d, p.pg))
        if k < 0.7:
            # the second row given one key collides with the first
            key = "id = 7" if self.pk_kind == 0 else "id = 7, g = 'x'"
            return ("UPDATE {T} SET a = a - 2, %s WHERE %s" % (key, p.ours),
                    "UPDATE {T} SET a = a - 2, %s WHERE %s" % (key, p.pg))
        # new rows, then one whose key is taken
        rows = []
        for _ in range(rng.randint(1, 3)):
            self.next_id += rng.randint(1, 7)
            key = (self.next_id,) if self.pk_kind == 0 else ((self.pick(GS), self.next_id) if self.pk_kind == 1
                                                            else (self.pick(GS), self.next_id))
            rows.append(self.row(key))
        rows.append(self.row((7,) if self.pk_kind == 0 else ("x", 7)))
        cols = "(g, id, a, b, r, t, f, w, u)" if self.pk_kind else "(id, a, b, r, t, f, w, u)"
        vals = ", ".join("(" + ", ".join(lit(x) for x in row) + ")" for row in rows)
        return ("INSERT INTO {T} %s VALUES %s" % (cols, vals),) * 2

    def write_queries(self):
        ours, pg = self.write()
        params = list(self.params) or None
        if self.nan:
            # inside a transaction a failed write on `ix` leaves the
            # transaction refusing the `nx` one until the savepoint is rolled
            # back: both failing agrees, whatever the second error says
            return [Query(ours.format(T="ix"), params=params, ours_ref=ours.format(T="nx"), any_error=True)]
        out = []
        for T in ("ix", "nx"):
            out.append(Query(ours.format(T=T), pg_sql=pg.format(T=T), params=params,
                             pg_params=list(self.pg_params) or None))
        return out

    def maintenance(self):
        """REINDEX, DROP INDEX or CREATE INDEX (outside transactions)."""
        rng = self.rng
        k = rng.random()
        if k < 0.35 and self.live:
            name = self.pick(self.live)
            form = self.pick(["REINDEX INDEX %s" % name, "REINDEX TABLE ix", "REINDEX ix", "REINDEX TABLE " + name])
            pg = form if not form.startswith("REINDEX ix") else "REINDEX TABLE ix"
            if form == "REINDEX TABLE " + name:
                pg = "REINDEX TABLE ix"
            return [Query(form, pg_sql=pg)]
        if k < 0.65 and self.live:
            name = self.pick(self.live)
            self.live.remove(name)
            return [Query("DROP INDEX %s" % name)]
        dropped = [n for n in self.defs if n not in self.live]
        if dropped:
            name = self.pick(dropped)
            self.live.append(name)
            return self.create_indexes([name])
        return []

    def body(self, w: Workload):
        rng = self.rng
        self.live = list(self.defs)
        for step in range(rng.randint(12, 24)):
            k = rng.random()
            if self.again and self.chance(0.15):
                w.queries += self.repeat()
            if k < 0.45:
                w.queries += self.query_pair()
            elif k < 0.7:
                w.queries += self.write_queries()
                w.queries += self.query_pair()
            elif k < 0.85:
                self.transaction(w)
            elif k < 0.95:
                w.queries += self.maintenance()
                w.queries += self.query_pair()
            else:
                qs = self.query_pair()
                qs[0].reopen = True
                w.queries += qs

    def transaction(self, w: Workload):
        """Writes, index DDL and savepoints inside BEGIN ... COMMIT/ROLLBACK,
        with reads between them."""
        rng = self.rng
        live = list(self.live)
        w.queries.append(Query("BEGIN"))
        sp_live = None
        for _ in range(rng.randint(1, 5)):
            k = rng.random()
            if k < 0.15:
                w.queries += self.maintenance()
            elif k < 0.25 and sp_live is None:
                sp_live = list(self.live)
                w.queries.append(Query("SAVEPOINT s1"))
            elif k < 0.32 and sp_live is not None:
                w.queries.append(Query(self.pick(["ROLLBACK TO SAVEPOINT s1", "RELEASE SAVEPOINT s1"])))
                if w.queries[-1].sql.startswith("ROLLBACK"):
                    self.live = sp_live
                sp_live = None
            else:
                for qq in self.write_queries():
                    w.queries.append(Query("SAVEPOINT stmt"))
                    qq.after_error = "ROLLBACK TO SAVEPOINT stmt"
                    w.queries.append(qq)
                    w.queries.append(Query("RELEASE SAVEPOINT stmt"))
            for _ in range(rng.randint(0, 2)):
                w.queries += self.query_pair()
        end = self.pick(["COMMIT", "COMMIT", "ROLLBACK"])
        w.queries.append(Query(end))
        if end == "ROLLBACK":
            self.live = live
        w.queries += self.query_pair()


def workload(rng) -> Workload:
    g = Gen(rng)
    w = Workload()
    g.schema()
    g.setup(w)
    g.body(w)
    return w
