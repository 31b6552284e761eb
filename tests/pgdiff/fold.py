"""Constant expressions the planner computes before the scan.

One table exists twice with the same rows: `ix` carries B-tree indexes on
every column (and a few composite ones), `nx` carries none. Each predicate
compares a column with a constant the planner may compute ahead of time and
turn into a key bound, an IN list, a LIKE prefix or a join probe: CASTs
between INTEGER/REAL/TEXT/BOOLEAN/DATE/TIMESTAMP, functions (abs, round,
lower/upper/trim, substr, length, coalesce, nullif, greatest/least, date
functions), CASE, arithmetic that overflows or divides by zero, `$N`
parameters bound to int, float, str, bool, None and bytes, NULL constants, IN
lists mixing types, duplicates and values the column cannot hold, LIKE with
computed patterns, ESCAPE and NOCASE columns. The statements run as SELECTs,
COUNT(*), UPDATE/DELETE WHERE (both tables written alike), joins against a
constant-filtered table and with constants in the join condition, inside write
transactions and repeated with fresh parameters (cached plans). Half the seeds
add INTEGER and DATE columns with DEFAULTs to the filled tables (rows stored
before read the DEFAULT), and some tests compare the column plus or minus a
literal.

A filter of one test over `nx` is also compared with the same test wrapped in
CASE (evaluated on decoded rows instead of tested on the stored key or cell).

Every statement over `ix` is compared with the same text over `nx` on this
engine: rows, and the error class when one fails (the index path must fail
where the plain scan fails, and only there). A share of the predicates over
INTEGER, TEXT, DATE and TIMESTAMP columns also runs against PostgreSQL, on a
third copy `px` that is never written.

Kept out on purpose:
  - a constant that can fail stands alone: beside another test (AND, both
    ends of a range) it fails only on the rows the other test lets through,
    and an index path visits fewer rows than a plain scan (NULL keys, rows
    outside the range), so whether the statement fails depends on the path,
    as PostgreSQL's errors depend on its plan;
  - comparisons across types PostgreSQL refuses, and REAL literals (NUMERIC
    there): only the ours-against-ours comparison sees them;
  - LIKE folds ASCII letters here: PostgreSQL never sees LIKE;
  - with no NULLS FIRST/LAST written, NULL sorts first here and last in
    PostgreSQL: ORDER BY against PostgreSQL only follows a test NULL fails;
  - INTEGER is 64-bit here (BIGINT there).
"""
from __future__ import annotations

from peer import Query, Workload, RandomChoices

I64_MAX = 9223372036854775807
I64_MIN = -9223372036854775808

TEXTS = ["", "a", "A", "ab", "AB", "Ab", "abc", "abd", "abc ", "b", "B", "ba", "é", "É", "2", "10", "02",
         "2.5", "true", "t", "a%b", "a_b", "a\\b", "x'y", " a", "a ", "日本", "2024-01-02"]
INTS = [-3, -2, -1, 0, 1, 2, 3, 5, 10, I64_MAX, I64_MIN]
REALS = [-2.5, -1.0, -0.0, 0.0, 0.5, 1.0, 2.0, 2.5, 3.0, 1e300, -1e300]
DATES = ["2024-01-01", "2024-01-02", "2024-01-31", "2024-02-29", "2023-12-31", "1999-06-15"]
TSS = ["2024-01-01 00:00:00", "2024-01-01 12:30:00", "2024-01-02 00:00:00", "2023-12-31 23:59:59.5"]


def q(s: str) -> str:
    return "'" + s.replace("'", "''") + "'"


class Gen(RandomChoices):
    def __init__(self, rng):
        self.rng = rng
        # Constants that cannot fail: a failing constant beside another test
        # fails on the rows a plain scan visits and an index path may never
        # visit (NULL keys, rows outside the other test's range), so the two
        # paths may differ there; PostgreSQL's errors depend on its plan too.
        self.safe = False

    # ------------------------------------------------------------ constants
    def int_const(self, depth=0):
        """An expression the planner may fold into an INTEGER-ish constant."""
        r = self.rng
        x = self.pick(INTS[:9])
        forms = [
            str(x), "%d" % x, "CAST(%s AS INTEGER)" % q(str(x)), "CAST(%r AS INTEGER)" % (x + 0.5),
            "CAST(%s AS INTEGER)" % self.pick(["true", "false"]), "abs(%d)" % -x, "round(%r)" % (x + 0.5),
            "round(%r)" % (x - 0.5), "length(%s)" % q(self.pick(TEXTS)), "coalesce(NULL, %d)" % x,
            "nullif(%d, %d)" % (x, self.pick([x, 1])), "greatest(%d, %d)" % (x, r.randint(-3, 3)),
            "least(%d, %d)" % (x, r.randint(-3, 3)), "CASE WHEN %d > 0 THEN %d ELSE %d END" % (x, x, -x),
            "(%d + %d)" % (x, r.randint(-2, 2)), "(%d * 2)" % x, "(%d / 2)" % x, "(%d %% 3)" % x,
            "%s" % q(str(x)), "%r" % float(x), "2.5", "1e300", "-0.0", "NULL", "CAST(NULL AS INTEGER)",
            "CAST(%s AS REAL)" % q(str(x)), "CAST(%d AS TEXT)" % x, "CAST(%d AS BOOLEAN)" % self.pick([0, 1]),
            # errors: overflow, division by zero, bad text
            "(9223372036854775807 + %d)" % self.pick([0, 1]), "(1 / %d)" % self.pick([0, 1]),
            "(%d %% 0)" % x, "CAST('x' AS INTEGER)", "CAST(1e300 AS INTEGER)", "abs(-9223372036854775808)",
            "CAST(%s AS INTEGER)" % q(" %d " % x), "(-9223372036854775808 - 1)",
            "CAST(CAST(%d AS TEXT) AS INTEGER)" % x, "CAST(CAST(%d AS REAL) AS INTEGER)" % x,
            "substr('12345', %d, 1)" % r.randint(1, 5),
        ]
        if depth < 1 and self.chance(0.2):
            return "coalesce(%s, %s)" % (self.int_const(depth + 1), self.int_const(depth + 1))
        return self.pick(forms)

    def real_const(self):
        x = self.pick(REALS)
        return self.pick([
            repr(x), "CAST(%s AS REAL)" % q(repr(x)), "CAST(%d AS REAL)" % int(x if abs(x) < 1e9 else 1),
            "abs(%r)" % x, "round(%r)" % x, "-(%r)" % x, "(%r * 2)" % x, "(%r / 0)" % x, "(%r / 0.0)" % x,
            "greatest(%r, 0.5)" % x, "least(%r, -0.0)" % x, "%d" % int(x if abs(x) < 1e9 else 2), "'-0.0'",
            "CAST('NaN' AS REAL)", "CAST('Infinity' AS REAL)", "CAST('-Infinity' AS REAL)", "NULL",
            "coalesce(NULL, %r)" % x, "CAST(true AS REAL)", "'2.5'", "(1e308 * 10)",
        ])

    def text_const(self):
        s = self.pick(TEXTS)
        return self.pick([
            q(s), "lower(%s)" % q(s), "upper(%s)" % q(s), "trim(%s)" % q(" %s " % s), "rtrim(%s)" % q(s + "  "),
            "substr(%s, 2)" % q("x" + s), "substr(%s, 1, 1)" % q(s), "%s || %s" % (q(s[:1]), q(s[1:])),
            "CAST(%d AS TEXT)" % self.pick(INTS[:9]), "CAST(%s AS TEXT)" % self.pick(["true", "false"]),
            "CAST(%r AS TEXT)" % self.pick(REALS), "coalesce(NULL, %s)" % q(s), "nullif(%s, 'a')" % q(s),
            "greatest(%s, 'ab')" % q(s), "least(%s, 'ab')" % q(s), "CASE WHEN true THEN %s END" % q(s),
            "NULL", "CAST(NULL AS TEXT)", "replace(%s, 'b', 'c')" % q(s), "%d" % self.pick([2, 10]),
            "CAST(DATE '2024-01-02' AS TEXT)", "repeat('a', 2)", "lower(%s) || ''" % q(s),
        ])

    def bool_const(self):
        return self.pick(["true", "false", "NULL", "CAST('t' AS BOOLEAN)", "CAST('no' AS BOOLEAN)",
                          "CAST(1 AS BOOLEAN)", "CAST(0 AS BOOLEAN)", "CAST('x' AS BOOLEAN)", "(1 = 1)",
                          "coalesce(NULL, false)", "NOT true", "CASE WHEN 1 > 2 THEN true ELSE false END",
                          "1", "0", "'true'"])

    def date_const(self):
        d = self.pick(DATES)
        return self.pick([
            "DATE %s" % q(d), "CAST(%s AS DATE)" % q(d), "%s" % q(d), "(DATE %s + %d)" % (q(d), self.rng.randint(-2, 2)),
            "CAST(TIMESTAMP %s AS DATE)" % q(self.pick(TSS)), "make_date(2024, 1, %d)" % self.rng.randint(1, 3),
            "CAST(date_trunc('month', TIMESTAMP %s) AS DATE)" % q(self.pick(TSS)), "CAST('2024-02-30' AS DATE)",
            "NULL", "(DATE %s - 1)" % q(d), "greatest(DATE %s, DATE '2024-01-01')" % q(d),
        ])

    def ts_const(self):
        t = self.pick(TSS)
        return self.pick([
            "TIMESTAMP %s" % q(t), "CAST(%s AS TIMESTAMP)" % q(t), q(t),
            "CAST(DATE %s AS TIMESTAMP)" % q(self.pick(DATES)), "date_trunc('day', TIMESTAMP %s)" % q(t),
            "(TIMESTAMP %s + INTERVAL '1 hour')" % q(t), "make_timestamp(2024, 1, 1, 12, 30, 0)",
            "DATE %s" % q(self.pick(DATES)), "NULL", "CAST('2024-13-01' AS TIMESTAMP)",
        ])

    def param(self, kind):
        """A Python value to bind for a column of `kind`."""
        r = self.rng
        return self.pick([
            None, True, False, r.randint(-3, 10), I64_MAX, float(r.randint(-3, 3)), 2.5, -0.0, 1e300,
            float("nan"), str(r.randint(-3, 10)), self.pick(TEXTS), b"ab", b"",
            self.pick(DATES) if kind in ("date", "ts") else "a",
        ])

    def typed_param(self, kind):
        """A parameter of the column's own type."""
        r = self.rng
        return {"int": lambda: self.pick(INTS + [None]), "real": lambda: self.pick(REALS + [None, float(r.randint(-3, 3))]),
                "text": lambda: self.pick(TEXTS + [None]), "nocase": lambda: self.pick(TEXTS + [None]),
                "bool": lambda: self.pick([True, False, None]),
                "date": lambda: self.pick(DATES + [None]), "ts": lambda: self.pick(TSS + [None])}[kind]()

    def param_template(self, col, kind):
        """A statement text whose constant is computed from `$1`."""
        typ = {"int": "INTEGER", "real": "REAL", "text": "TEXT", "nocase": "TEXT", "bool": "BOOLEAN",
               "date": "DATE", "ts": "TIMESTAMP"}[kind]
        shapes = ["%s = CAST($1 AS %s)" % (col, typ), "%s IN ($1, coalesce($1, NULL), NULL)" % col,
                  "%s BETWEEN $1 AND coalesce($1, NULL)" % col, "%s >= $1" % col, "$1 > %s" % col,
                  "%s = coalesce($1, %s)" % (col, self.safe_const(kind)),
                  "%s = CASE WHEN $1 IS NULL THEN %s ELSE $1 END" % (col, self.safe_const(kind)),
                  "%s IS NOT DISTINCT FROM $1" % col, "%s IN (%s, $1)" % (col, self.safe_const(kind))]
        if kind in ("int", "real"):
            shapes += ["%s = abs($1)" % col, "%s < greatest($1, 0)" % col, "%s = $1 + 1" % col,
                       "%s = -$1" % col, "%s IN (round($1), $1)" % col]
        if kind in ("text", "nocase"):
            shapes += ["%s LIKE $1 || '%%'" % col, "%s LIKE lower($1) || '%%'" % col, "%s = upper($1)" % col,
                       "%s LIKE $1" % col, "%s LIKE $1 || '#%%' ESCAPE '#'" % col, "%s = trim($1)" % col,
                       "%s > substr($1, 1, 1)" % col]
        if kind in ("date", "ts"):
            shapes += ["%s = CAST($1 AS DATE)" % col, "%s >= CAST($1 AS TIMESTAMP)" % col]
        pred = self.pick(shapes)
        return self.pick(["SELECT id FROM ix WHERE %s", "SELECT count(*) FROM ix WHERE %s",
                          "UPDATE ix SET b = coalesce(b, 0) + 1 WHERE %s", "DELETE FROM ix WHERE %s AND id %% 3 = 0",
                          "SELECT id FROM ix WHERE %s ORDER BY id DESC LIMIT 3"]) % pred

    CONST = {"int": "int_const", "real": "real_const", "text": "text_const", "nocase": "text_const",
             "bool": "bool_const", "date": "date_const", "ts": "ts_const"}

    def safe_const(self, kind):
        """A constant of `kind` whose computation cannot fail."""
        r = self.rng
        x, s = self.pick(INTS[:9]), self.pick(TEXTS)
        d, t = self.pick(DATES), self.pick(TSS)
        y = self.pick([v for v in REALS if abs(v) < 1e9])
        return self.pick({
            "int": [str(x), "abs(%d)" % -x, "length(%s)" % q(s), "coalesce(NULL, %d)" % x,
                    "greatest(%d, %d)" % (x, r.randint(-3, 3)), "least(%d, %d)" % (x, r.randint(-3, 3)),
                    "CASE WHEN %d > 0 THEN %d ELSE %d END" % (x, x, -x), "(%d + 1)" % x, "round(%r)" % (x + 0.5)],
            "real": [repr(y), "abs(%r)" % y, "round(%r)" % y, "-(%r)" % y, "greatest(%r, 0.5)" % y, "%d" % x],
            "text": [q(s), "lower(%s)" % q(s), "upper(%s)" % q(s), "trim(%s)" % q(" %s " % s),
                     "substr(%s, 2)" % q("x" + s), "%s || %s" % (q(s[:1]), q(s[1:])), "coalesce(NULL, %s)" % q(s)],
            "bool": ["true", "false", "NOT true", "(1 = 1)", "coalesce(NULL, false)"],
            "date": ["DATE %s" % q(d), "CAST(%s AS DATE)" % q(d), "(DATE %s + 1)" % q(d),
                     "make_date(2024, 1, %d)" % r.randint(1, 3)],
            "ts": ["TIMESTAMP %s" % q(t), "CAST(%s AS TIMESTAMP)" % q(t), "date_trunc('day', TIMESTAMP %s)" % q(t)],
        }["text" if kind == "nocase" else kind])

    def const(self, kind, params):
        """A constant for a column of `kind`: mostly of its type, sometimes another's, sometimes `$N`."""
        if self.safe:
            return self.safe_const(kind)
        if self.chance(0.15):
            params.append(self.param(kind))
            n = len(params)
            return self.pick(["$%d" % n, "CAST($%d AS %s)" % (n, self.pick(["INTEGER", "REAL", "TEXT", "BOOLEAN"])),
                              "coalesce($%d, NULL)" % n, "abs($%d)" % n, "lower($%d)" % n])
        k = kind if self.chance(0.8) else self.pick(list(self.CONST))
        return getattr(self, self.CONST[k])()

    # ------------------------------------------------------------ predicates
    def like_pattern(self, params):
        s = self.pick(["a", "A", "ab", "é", "a%", "a_", "2", "日", "x'", ""])
        pat = self.pick([
            "%s || '%%'" % q(s), "lower(%s) || '%%'" % q(s.upper()), "upper(%s) || '%%'" % q(s),
            "substr(%s, 2)" % q("z" + s + "%"), "concat(%s, '%%')" % q(s), "%s" % q(s + "%"),
            "%s" % q(s + "_%"), "trim(%s)" % q(" " + s + "% "), "CAST(%s AS TEXT)" % q(s + "%"),
            "replace(%s, '#', '%%')" % q(s + "#"), "coalesce(NULL, %s)" % q(s + "%"), "NULL",
        ])
        if self.chance(0.2):
            params.append(self.pick([s + "%", s, "%", None, s.upper() + "%"]))
            pat = "$%d" % len(params)
        esc = ""
        if not self.safe and self.chance(0.25):
            esc = self.pick([" ESCAPE '\\'", " ESCAPE '#'", " ESCAPE ''", " ESCAPE 'ab'", " ESCAPE lower('#')"])
            if self.chance(0.5):
                pat = self.pick([q(s + "\\%%"), q(s + "#%%"), q(s + "\\_%"), q(s + "#_%"), q("a\\\\%"),
                                 "%s || '#%%'" % q(s), q(s + "#")])
        return pat + esc

    def predicate(self, col, kind, params, alias=""):
        r = self.rng
        col = alias + col
        if not self.safe and kind in ("int", "real", "date", "ts") and self.chance(0.1):
            # the column plus or minus a literal (tested on the stored cell)
            col = "%s %s %s" % (col, self.pick(["+", "-"]), self.pick(["1", "2", "0.5", "9223372036854775807", "1e308"]))
        c = self.const
        shape = r.random()
        if kind in ("text", "nocase") and shape < 0.25:
            neg = "NOT " if self.chance(0.1) else ""
            return "%s %sLIKE %s" % (col, neg, self.like_pattern(params))
        if shape < 0.45:
            op = self.pick(["=", "<", "<=", ">", ">=", "=", "<>"])
            if self.chance(0.2):
                return "%s %s %s" % (c(kind, params), {"<": ">", ">": "<", "<=": ">=", ">=": "<="}.get(op, op), col)
            return "%s %s %s" % (col, op, c(kind, params))
        if shape < 0.6:
            neg = "NOT " if self.chance(0.1) else ""
            return "%s %sBETWEEN %s AND %s" % (col, neg, c(kind, params), c(kind, params))
        if shape < 0.85:
            items = [c(kind, params) for _ in range(r.randint(1, 5))]
            if self.chance(0.3):
                items.append(items[0])
            if self.chance(0.2):
                items.append("NULL")
            neg = "NOT " if self.chance(0.1) else ""
            return "%s %sIN (%s)" % (col, neg, ", ".join(items))
        if shape < 0.9:
            how = self.pick(["NULL", "NOT NULL", "DISTINCT FROM ", "NOT DISTINCT FROM "])
            return "%s IS %s" % (col, how + c(kind, params) if how.endswith(" ") else how)
        if shape < 0.95:
            safe, self.safe = self.safe, True
            lo, hi = c(kind, params), c(kind, params)
            self.safe = safe
            return "%s > %s AND %s < %s" % (col, lo, col, hi)
        return "(%s = %s OR %s = %s)" % (col, c(kind, params), col, c(kind, params))


COLUMNS = [("a", "int"), ("b", "int"), ("r", "real"), ("t", "text"), ("tn", "nocase"), ("f", "bool"),
           ("d", "date"), ("ts", "ts")]
COLS = "id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, r REAL, t TEXT, tn TEXT COLLATE NOCASE, " \
       "f BOOLEAN, d DATE, ts TIMESTAMP"
# INTEGER is BIGINT there, REAL is DOUBLE PRECISION, and there are no NOCASE texts.
PG_CREATE = ("CREATE TABLE %s (id BIGINT PRIMARY KEY, a BIGINT, b BIGINT, r DOUBLE PRECISION, t TEXT, "
             "tn TEXT, f BOOLEAN, d DATE, ts TIMESTAMP)")
INDEXES = ["(a)", "(b)", "(r)", "(t)", "(tn)", "(f)", "(d)", "(ts)", "(a, t)", "(t, a)", "(b DESC)",
           "(tn, b)", "(r, a)", "(d, a)", "(a) WHERE b > 0", "(lower(t))"]


def row_values(g: Gen, i: int) -> str:
    r = g.rng

    def maybe(x):
        return "NULL" if g.chance(0.15) else x

    a = maybe(str(g.pick(INTS) if g.chance(0.2) else r.randint(-3, 10)))
    b = maybe(str(r.randint(-3, 10)))
    rv = maybe(repr(g.pick(REALS) if g.chance(0.5) else float(r.randint(-3, 5))))
    rv = rv if rv not in ("inf", "-inf") else "NULL"
    t = maybe(q(g.pick(TEXTS)))
    tn = maybe(q(g.pick(TEXTS)))
    f = maybe(g.pick(["true", "false"]))
    d = maybe("DATE " + q(g.pick(DATES)))
    ts = maybe("TIMESTAMP " + q(g.pick(TSS)))
    return "(%d, %s, %s, %s, %s, %s, %s, %s, %s)" % (i, a, b, rv, t, tn, f, d, ts)


def workload(rng) -> Workload:
    g = Gen(rng)
    n = g.pick([0, 0, 3, 20, 60, 200])
    setup = []
    # `ix` and `nx` are this engine's own pair; `px` (indexed here, never
    # written) is the table PostgreSQL holds as well.
    for name in ("ix", "nx", "px"):
        setup.append(Query("CREATE TABLE %s (%s)" % (name, COLS),
                           pg_sql=PG_CREATE % name if name == "px" else "SELECT 1"))
    chosen = rng.sample(INDEXES, rng.randint(4, len(INDEXES)))
    for i, cols in enumerate(chosen):
        for name in ("ix", "px"):
            setup.append(Query("CREATE INDEX %s_%d ON %s %s" % (name, i, name, cols), pg_sql="SELECT 1"))
    rows = [row_values(g, i) for i in range(1, n + 1)]
    for k in range(0, len(rows), 50):
        chunk = ", ".join(rows[k:k + 50])
        for name in ("ix", "nx", "px"):
            setup.append(Query("INSERT INTO %s VALUES %s" % (name, chunk),
                               pg_sql=None if name == "px" else "SELECT 1"))

    # Columns added to the filled tables: rows stored before read their DEFAULT.
    columns = list(COLUMNS)
    if g.chance(0.5):
        c_def = g.pick(["NULL", "-1", "0", "2", "(1 + 1)"])
        dd_def = g.pick(["NULL", "'2024-01-02'", "DATE '2023-12-31'"])
        for name in ("ix", "nx"):
            setup.append(Query("ALTER TABLE %s ADD COLUMN c INTEGER DEFAULT %s" % (name, c_def), pg_sql="SELECT 1"))
            setup.append(Query("ALTER TABLE %s ADD COLUMN dd DATE DEFAULT %s" % (name, dd_def), pg_sql="SELECT 1"))
        extra = ", ".join("(%d, %s, %s, %s)" % (n + 1 + i, rng.randint(-3, 10), g.pick(["NULL", "2", "-1", "5"]),
                                                  g.pick(["NULL", "DATE '2024-01-02'", "DATE '2024-01-01'"]))
                          for i in range(rng.randint(1, 10)))
        for name in ("ix", "nx"):
            setup.append(Query("INSERT INTO %s (id, a, c, dd) VALUES %s" % (name, extra), pg_sql="SELECT 1"))
        for i, cols in enumerate(g.pick([["(c)", "(dd)"], ["(c, a)"], ["(dd, c)"], []])):
            setup.append(Query("CREATE INDEX ix_c%d ON ix %s" % (i, cols), pg_sql="SELECT 1"))
        columns += [("c", "int"), ("dd", "date")]

    queries = []

    def both(sql_ix: str, params=None, ordered=False):
        """One statement over ix compared with the same over nx on this engine."""
        queries.append(Query(sql_ix, ordered=ordered, params=params or None,
                             ours_ref=sql_ix.replace("ix", "nx")))

    in_tx = False
    for _ in range(rng.randint(30, 70)):
        col, kind = g.pick(columns)
        params: list = []
        pred = g.predicate(col, kind, params)
        if g.chance(0.2):
            g.safe = True
            params = []
            col2, kind2 = g.pick(columns)
            pred = "%s AND %s" % (g.predicate(col, kind, params), g.predicate(col2, kind2, params))
            g.safe = False
        s = rng.random()
        if s < 0.37:
            both("SELECT id FROM ix WHERE %s" % pred, params)
        elif s < 0.45:
            # a whole filter of one test, tested on the stored key or cell,
            # against the same test evaluated on decoded rows
            queries.append(Query("SELECT id FROM nx WHERE %s" % pred, params=params or None,
                                 ours_ref="SELECT id FROM nx WHERE CASE WHEN %s THEN true ELSE false END" % pred))
        elif s < 0.55:
            both("SELECT count(*) FROM ix WHERE %s" % pred, params)
        elif s < 0.62:
            both("SELECT id, %s FROM ix WHERE %s ORDER BY %s, id LIMIT 5" % (col, pred, col), params, ordered=True)
        elif s < 0.66:
            # a constant inside the join condition
            jc, jk = g.pick(columns)
            g.safe = g.chance(0.5)
            jparams: list = []
            cond = g.predicate(col, kind, jparams, "ix.")
            g.safe = False
            both("SELECT o.id, ix.id FROM nx o %s JOIN ix ON ix.%s = o.%s AND %s" % (
                g.pick(["", "LEFT"]), jc, jc, cond), jparams)
        elif s < 0.7:
            # a join probing the indexed table from a constant-filtered one
            jc, jk = g.pick(columns)
            jparams: list = []
            both("SELECT o.id, ix.id FROM ix o JOIN ix ON ix.%s = o.%s WHERE %s" % (
                jc, jc, g.predicate(col, kind, jparams, "o.")), jparams)
        elif s < 0.78:
            both("UPDATE ix SET b = coalesce(b, 0) + 1 WHERE %s" % pred, params)
        elif s < 0.82:
            both("DELETE FROM ix WHERE %s" % pred, params)
        elif s < 0.9:
            # the same text many times with fresh parameters (cached plans)
            k = rng.randint(2, 6)
            if g.chance(0.5):
                text = "SELECT id FROM ix WHERE %s" % g.predicate(col, kind, [0])
                text = text if "$1" in text else "SELECT id FROM ix WHERE %s = $1" % col
                text = text.replace("$2", "$1").replace("$3", "$1").replace("$4", "$1")
            else:
                text = g.param_template(col, kind)
            for _ in range(k):
                both(text, [g.param(kind) if g.chance(0.4) else g.typed_param(kind)])
        elif s < 0.93:
            if not in_tx:
                queries.append(Query("BEGIN", ours_ref="SELECT 1 WHERE false"))
                in_tx = True
            else:
                queries.append(Query(g.pick(["COMMIT", "ROLLBACK"]), ours_ref="SELECT 1 WHERE false"))
                in_tx = False
        else:
            # INTEGER, TEXT, DATE and TIMESTAMP predicates PostgreSQL reads alike
            pc, pk = g.pick([("a", "int"), ("b", "int"), ("t", "text"), ("d", "date"), ("ts", "ts")])
            pg_pred = g.predicate_pg(pc, pk)
            shape = g.pick(["SELECT id FROM px WHERE %s", "SELECT count(*) FROM px WHERE %s",
                            "SELECT min(%s), max(%s) FROM px WHERE %%s" % (pc, pc)])
            queries.append(Query(shape % pg_pred))
            if g.chance(0.3):
                # an index order serving the range (NULLs never pass the test)
                queries.append(Query("SELECT id, %s FROM px WHERE %s ORDER BY %s DESC, id LIMIT 4" % (pc, pg_pred, pc),
                                     ordered=True))
        # keep failing writes inside a transaction from ending the comparison:
        # an error leaves ours' transaction open; pair runs COMMIT/ROLLBACK later
    if in_tx:
        queries.append(Query("COMMIT", ours_ref="SELECT 1 WHERE false"))
    queries.append(Query("SELECT * FROM ix ORDER BY id", ordered=True, ours_ref="SELECT * FROM nx ORDER BY id"))
    return Workload(setup=setup, queries=queries)


def _predicate_pg(self, col, kind):
    r = self.rng
    if kind == "int":
        x = r.randint(-3, 10)
        consts = ["%d" % x, "CAST('%d' AS INTEGER)" % x, "abs(%d)" % -x, "length(%s)" % q(self.pick(TEXTS)),
                  "coalesce(NULL, %d)" % x, "nullif(%d, 2)" % x, "greatest(%d, 1)" % x, "least(%d, 4)" % x,
                  "(%d + 1)" % x, "CASE WHEN %d > 2 THEN %d END" % (x, x), "(%d / 2)" % x, "NULL"]
    elif kind == "date":
        d, t = self.pick(DATES), self.pick(TSS)
        consts = ["DATE %s" % q(d), "CAST(%s AS DATE)" % q(d), "(DATE %s + %d)" % (q(d), r.randint(-2, 2)),
                  "make_date(2024, 1, %d)" % r.randint(1, 3), "CAST(TIMESTAMP %s AS DATE)" % q(t),
                  "CAST(date_trunc('month', TIMESTAMP %s) AS DATE)" % q(t), "greatest(DATE %s, DATE '2024-01-01')" % q(d),
                  "coalesce(NULL, DATE %s)" % q(d), "NULL"]
    elif kind == "ts":
        d, t = self.pick(DATES), self.pick(TSS)
        consts = ["TIMESTAMP %s" % q(t), "CAST(%s AS TIMESTAMP)" % q(t), "CAST(DATE %s AS TIMESTAMP)" % q(d),
                  "date_trunc('day', TIMESTAMP %s)" % q(t), "(TIMESTAMP %s + INTERVAL '1 hour')" % q(t),
                  "make_timestamp(2024, 1, 1, 12, 30, 0)", "(DATE %s + INTERVAL '12 hours')" % q(d), "NULL"]
    else:
        s = self.pick(TEXTS)
        consts = [q(s), "lower(%s)" % q(s), "upper(%s)" % q(s), "trim(%s)" % q(" %s " % s),
                  "substr(%s, 2)" % q("x" + s), "%s || %s" % (q(s[:1]), q(s[1:])), "coalesce(NULL, %s)" % q(s),
                  "nullif(%s, 'a')" % q(s), "CAST(%d AS TEXT)" % r.randint(0, 10), "NULL"]
    c = lambda: self.pick(consts)  # noqa: E731
    return self.pick(["%s = %s" % (col, c()), "%s < %s" % (col, c()), "%s >= %s" % (col, c()),
                      "%s BETWEEN %s AND %s" % (col, c(), c()), "%s IN (%s, %s, NULL)" % (col, c(), c()),
                      "%s > %s AND %s <= %s" % (col, c(), col, c())])


Gen.predicate_pg = _predicate_pg
