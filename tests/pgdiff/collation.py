"""Collations BINARY, NOCASE and RTRIM wherever text is compared, against SQLite.

PostgreSQL has none of these collations; SQLite has the same three with nearly
the same rules (explicit COLLATE on the left, then on the right, then the left
column's declared collation, then the right's), so this area runs its
statements on ours and on an in-memory SQLite database (`SqlitePair`)
instead of a PostgreSQL cluster. It wants a current SQLite (Python's own
3.40 is wrong on RTRIM in ephemeral tables): `make pgdiff` installs the
`pysqlite3-binary` wheel of tests/pgdiff/requirements.txt, or by hand

    .venv/bin/pip install -r tests/pgdiff/requirements.txt

    .venv/bin/python tests/pgdiff/run.py collation --seeds 0:200 [--strict-errors]

One seed makes:
  - `t` (id, a, b, c, d) and `s` (id, x, y): TEXT columns whose declared
    collation is drawn from none, BINARY, NOCASE and RTRIM, filled from a pool
    of texts that differ only by ASCII case, by non-ASCII case (É/é, ß/ẞ,
    which NOCASE does not fold), by trailing spaces against tabs, empty texts,
    NULLs, long common prefixes, "_" and "[" (between "Z" and "a"),
    multi-byte characters; with or without secondary, composite and
    explicitly collated indexes on them;
  - `u` with a NOCASE or RTRIM text primary key or UNIQUE column: which
    inserts are refused as duplicates, ON CONFLICT DO NOTHING / DO UPDATE on
    that key;
  - `p`/`f`: a foreign key between columns of different collations (the
    parent's collation decides which child values match).
The queries: =, <>, <, <=, >, >=, BETWEEN, IN lists, IN and NOT IN
subqueries, EXISTS, IS [NOT] DISTINCT FROM, ANY/ALL over arrays, simple CASE,
each with the collation coming from the left or right column, from both
(different), from an explicit COLLATE on either side or on a literal, through
CAST, or from a COLLATE nested inside concatenations, functions, CASE and
COALESCE; WHERE and NOT (WHERE) (so that NULL and FALSE are told apart);
LIKE with random patterns and ESCAPE characters (it folds ASCII letters
whatever the collation); ORDER BY a collated column, an expression, an alias,
an output position or a COLLATE clause (with filters, LIMIT and OFFSET),
GROUP BY and DISTINCT on one or two keys, HAVING, UNION/INTERSECT/EXCEPT
(also ordered), MIN/MAX as aggregates, window functions and of several
arguments, count(DISTINCT), COUNT(*) under a filter, joins on one or two
collated keys (with and without an index on the inner side), correlated and
scalar subqueries, derived tables, CTEs and a view, window PARTITION BY and
ranks over a collated order; key ranges through single and composite indexes
on collated columns, also with bounds a CAST or a function computes from a
collated constant; parameters; UPDATE and DELETE chosen by a collated
comparison, reads inside a write transaction, statements repeated across a
reopen of our file.

Where the two engines differ on purpose, the generator keeps out:
  - rows that are equal under a collation may come back as any one of them
    (GROUP BY, DISTINCT, set operations, min/max, ties in ORDER BY): such
    queries fold their text values under the collation on both sides before
    comparing (`post`);
  - ANY/ALL over arrays does not exist in SQLite: it gets the same test as
    OR/AND of single comparisons (the collation is written on the left only,
    since ours looks for it over the whole array expression);
  - in an IN list each item's own collation (its column's or a COLLATE on
    it) counts here, SQLite takes the tested side's only: items are literals;
  - x IN (SELECT ...) takes the tested column's declared collation before a
    COLLATE on the selected column here, SQLite the other way round;
  - a compound SELECT takes the left side's collations here, SQLite takes the
    right side's where the left side has none (a literal): left sides are
    columns;
  - the booleans of comparisons are integers in SQLite: they are only used
    as conditions;
  - NULLIF takes its first argument's collation in SQLite (a column's, even
    BINARY) before a COLLATE on the second: COLLATE goes on the first only;
  - an ESCAPE character that ends a LIKE pattern stays an ordinary pattern
    character here and matches nothing in SQLite: patterns never end with it;
  - EXCLUDED.k carries k's collation here, none in SQLite: upserts never
    compare EXCLUDED columns;
  - row constructors ((b, c) IN (SELECT x, y ...)), JOIN ... USING and
    NATURAL JOIN are refused here and not generated;
  - every ORDER BY says NULLS FIRST or NULLS LAST (both engines put NULLs
    first in ascending order by default; the explicit forms are checked);
  - error messages are our own.
"""
from __future__ import annotations

import dataclasses
import random
import re
import sys
from pathlib import Path

try:
    # A current SQLite (the pysqlite3-binary wheel): 3.40's RTRIM order is not
    # consistent, and its ephemeral tables under RTRIM fail as "malformed".
    import pysqlite3.dbapi2 as sqlite3
except ImportError:
    import sqlite3

sys.path.insert(0, str(Path(__file__).resolve().parent))
import peer  # noqa: E402
from peer import Query, Workload  # noqa: E402

PEER_NAME = "sqlite"

# sqlite3 exception -> the SQLSTATE class `peer.differs` maps to ours.
_SQLITE_CLASS = {
    sqlite3.IntegrityError: "23000",
    sqlite3.DataError: "22000",
    sqlite3.NotSupportedError: "0A000",
    sqlite3.ProgrammingError: "42000",
    sqlite3.OperationalError: "42000",
}


class SqlitePair(peer.Pair):
    """A fresh viduvurar file and a fresh in-memory SQLite database, run like
    `peer.Pair` (the reference is SQLite instead of PostgreSQL)."""

    def __init__(self, folder: str | None = None, options: dict | None = None, pg_ctype: str | None = None):
        self.open_ours(folder, options)
        self.lite = sqlite3.connect(":memory:", isolation_level=None)
        self.lite.execute("PRAGMA foreign_keys = ON")
        # SQLite 3.40's automatic indexes filter joins through a Bloom filter
        # of the raw bytes, which loses RTRIM/NOCASE matches ('ab ' = 'ab').
        self.lite.execute("PRAGMA automatic_index = OFF")

    def run_pg(self, sql: str, params=None) -> peer.Outcome:
        try:
            cur = self.lite.execute(re.sub(r"\$(\d+)", r"?\1", sql), params or [])
            rows = cur.fetchall()
        except sqlite3.Error as e:
            cls = next((c for k, c in _SQLITE_CLASS.items() if isinstance(e, k)), "XX000")
            return peer.Outcome("error", error_class=cls, message=str(e))
        return peer.cursor_outcome(cur, rows)

    def compare(self, q: Query) -> tuple[peer.Outcome, peer.Outcome]:
        ours, ref = super().compare(q)
        folds = getattr(q, "folds", None)
        if folds:
            for o in (ours, ref):
                if o.kind == "rows":
                    o.rows = [tuple(f(x) if f else x for f, x in zip(folds, row)) for row in o.rows]
        return ours, ref

    def close(self):
        try:
            self.ours.close()
            self.lite.close()
        finally:
            if self._tmp is not None:
                self._tmp.cleanup()


Pair = SqlitePair


@dataclasses.dataclass
class FoldQuery(Query):
    """A query whose text columns are folded one by one (`fold` per output
    column, None to keep it) on both sides before the comparison."""
    folds: tuple = ()

COLLATIONS = ["BINARY", "NOCASE", "RTRIM"]
DECLS = ["", " COLLATE BINARY", " COLLATE NOCASE", " COLLATE RTRIM"]

TEXTS = [
    "abc", "ABC", "Abc", "aBC", "abd", "ABD", "ab", "AB", "ab ", "AB  ", "ab\t", "ab \t", "ab\t ",
    "", " ", "  ", "\t", " ab", "a b", "A B ",
    "É", "é", "e", "E", "Éa", "éA", "ÉA", "ß", "ẞ", "SS", "ss",
    "_", "[", "`", "Z", "z", "a_b", "A_B", "a%b",
    "x" * 40 + "A", "x" * 40 + "a", "x" * 40 + "a ", "X" * 40 + "b",
    "日本", "日本 ", "日本語", "Ωmega", "ωMEGA",
    "k", "K", "\u212a", "ab\u00a0", "ab\u3000",  # Kelvin sign; no-break and ideographic spaces
]

_FOLD = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


def fold(collation: str):
    """The value form two texts equal under `collation` share (applied to both
    engines' rows where equal rows may come back as any one of them)."""
    if collation == "NOCASE":
        return lambda x: x.translate(_FOLD) if isinstance(x, str) else x
    if collation == "RTRIM":
        return lambda x: x.rstrip(" ") if isinstance(x, str) else x
    return None


def lit(s: str | None) -> str:
    if s is None:
        return "NULL"
    return "'" + s.replace("'", "''") + "'"


class Gen:
    def __init__(self, rng: random.Random):
        self.rng = rng
        r = rng
        # Declared collation per column ("" = none written, which is BINARY).
        self.tcols = {c: r.choice(DECLS) for c in "abcd"}
        self.scols = {c: r.choice(DECLS) for c in "xy"}
        self.pool = r.sample(TEXTS, r.randint(12, len(TEXTS)))
        self.key_pool = list(self.pool)

    def coll_of(self, col: str) -> str:
        d = {**self.tcols, **self.scols}[col]
        return d.split()[-1] if d else "BINARY"

    def text(self, null_p=0.1) -> str | None:
        return None if self.rng.random() < null_p else self.rng.choice(self.pool)

    def key_text(self, null_p=0.0) -> str | None:
        return None if self.rng.random() < null_p else self.rng.choice(self.key_pool)

    def literal(self) -> str:
        return lit(self.rng.choice(self.pool))

    # ---- operands -------------------------------------------------------
    def operand(self, cols: list[str], qual: str = "") -> str:
        """A text operand: a column, a literal, either under an explicit
        COLLATE, a CAST of a column, or a concatenation."""
        r = self.rng
        k = r.random()
        col = qual + r.choice(cols)
        if k < 0.35:
            return col
        if k < 0.55:
            return self.literal()
        if k < 0.7:
            return "%s COLLATE %s" % (col, r.choice(COLLATIONS))
        if k < 0.8:
            x = "%s COLLATE %s" % (self.literal(), r.choice(COLLATIONS))
            # A constant the planner may compute ahead (a key bound): its
            # COLLATE still decides the comparison.
            return r.choice([x, x, "CAST(%s AS TEXT)" % x, "lower(%s)" % x, "substr(%s, 1, 2)" % x,
                             "CAST(CAST(%s AS TEXT) AS TEXT)" % x])
        if k < 0.87:
            return "CAST(%s AS TEXT)" % col
        if k < 0.9:
            return "(%s || '')" % col
        if k < 0.93:
            return "(%s COLLATE %s || %s)" % (col, r.choice(COLLATIONS), self.literal())
        if k < 0.96:
            # Function results carry no column collation; a COLLATE inside an
            # argument still counts.
            arg = col if r.random() < 0.6 else "%s COLLATE %s" % (col, r.choice(COLLATIONS))
            return r.choice(["COALESCE(%s, %s)" % (arg, self.literal()), "substr(%s, 1, 3)" % arg,
                             "replace(%s, 'a', 'b')" % arg])
        # NULLIF(a, b): SQLite takes the first argument's collation (a column's,
        # even BINARY) before a COLLATE on the second: COLLATE only on the first.
        first = col if r.random() < 0.6 else "%s COLLATE %s" % (col, r.choice(COLLATIONS))
        return "NULLIF(%s, %s)" % (first, self.literal() if r.random() < 0.6 else qual + r.choice(cols))

    def nested(self, cols: list[str], depth: int = 3) -> str:
        """A text expression nesting operators, functions, CASE and COALESCE,
        with COLLATE anywhere inside: the first COLLATE met (operands in
        written order) decides, else a column reached through CAST only."""
        r = self.rng
        if depth <= 0 or r.random() < 0.25:
            return r.choice([r.choice(cols), self.literal(), "CAST(%s AS TEXT)" % r.choice(cols)])
        x = self.nested(cols, depth - 1)
        k = r.randrange(8)
        if k == 0:
            return "%s COLLATE %s" % (x, r.choice(COLLATIONS))
        if k == 1:
            return "(%s || %s)" % (x, self.nested(cols, depth - 1))
        if k == 2:
            return "COALESCE(%s, %s)" % (x, self.nested(cols, depth - 1))
        if k == 3:
            return r.choice(["substr(%s, 1, 3)", "replace(%s, 'b', 'B')", "trim(%s)", "rtrim(%s)"]) % x
        if k == 4:
            return "CASE WHEN %s IS NULL THEN %s ELSE %s END" % (r.choice(cols), x, self.nested(cols, depth - 1))
        if k == 5:
            return "CASE %s WHEN %s THEN %s ELSE %s END" % (r.choice(cols), self.literal(), x,
                                                          self.nested(cols, depth - 1))
        if k == 6:
            return "CAST(%s AS TEXT)" % x
        return "(%s)" % x

    def cond(self, cols: list[str]) -> str:
        """One predicate over text operands of `t`."""
        r = self.rng
        a, b = self.operand(cols), self.operand(cols)
        if r.random() < 0.25:
            a, b = (self.nested(cols), b) if r.random() < 0.5 else (a, self.nested(cols))
        k = r.randrange(9)
        if k <= 2:
            return "%s %s %s" % (a, r.choice(["=", "<>", "<", "<=", ">", ">="]), b)
        if k == 3:
            return "%s %sBETWEEN %s AND %s" % (a, r.choice(["", "NOT "]), b, self.operand(cols))
        if k == 4:
            # Items are plain literals: each item's collation (its column's, or a
            # COLLATE on it) counts here, SQLite takes the tested side's only.
            items = ", ".join(self.literal() for _ in range(r.randint(1, 4)))
            if r.random() < 0.2:
                items += ", NULL"
            return "%s %sIN (%s)" % (a, r.choice(["", "NOT "]), items)
        if k == 5:
            return "%s IS %sDISTINCT FROM %s" % (a, r.choice(["", "NOT "]), b)
        if k == 6:
            pat = r.choice(["ab%", "AB%", "%B%", "_b_", "É%", "é%", "%a_b%", "a\\_b", "ab", "AB ",
                            "日%", "%\t", "%_", "x%A"])
            esc = " ESCAPE '\\'" if "\\" in pat else ""
            if r.random() < 0.4:
                pat = "".join(r.choice("aAbB%_!éÉ 日") for _ in range(r.randint(0, 6)))
                esc = ""
                if r.random() < 0.5:
                    # An ESCAPE as the pattern's last character protects nothing and
                    # stays an ordinary pattern character here; SQLite then
                    # matches nothing: patterns never end with it.
                    e = r.choice("!%_a")
                    esc = " ESCAPE '%s'" % e
                    if pat.endswith(e):
                        pat += "b"
            return "%s %sLIKE %s%s" % (a, r.choice(["", "NOT "]), lit(pat), esc)
        if k == 7:
            item = self.s_operand()
            # (a column or a CAST of one inside parentheses is still one)
            bare = a
            while bare.startswith("(") and bare.endswith(")"):
                bare = bare[1:-1]
            if "COLLATE" not in a and (bare in cols or bare.startswith("CAST(")):
                # x IN (SELECT ...) takes the tested column's declared collation
                # before a COLLATE on the selected column here; SQLite the other
                # way round.
                item = item.split(" COLLATE ")[0]
            return "%s %sIN (SELECT %s FROM s)" % (a, r.choice(["", "NOT "]), item)
        return "%s %s %s" % (a, r.choice(["=", "<", ">="]), "(SELECT %s FROM s ORDER BY id LIMIT 1)"
                             % self.s_operand())

    def s_operand(self) -> str:
        r = self.rng
        c = r.choice("xy")
        k = r.random()
        if k < 0.6:
            return c
        if k < 0.85:
            return "%s COLLATE %s" % (c, r.choice(COLLATIONS))
        return "CAST(%s AS TEXT)" % c


def quantified(g: Gen, cols: list[str]) -> Query:
    """x op ANY/ALL (ARRAY[...]) on ours, the same as OR/AND of comparisons on SQLite."""
    r = g.rng
    col = r.choice(cols)
    left = col if r.random() < 0.6 else "%s COLLATE %s" % (col, r.choice(COLLATIONS))
    op = r.choice(["=", "<>", "<", "<=", ">", ">="])
    items = [g.literal() if r.random() > 0.15 else "NULL" for _ in range(r.randint(1, 4))]
    q = r.choice(["ANY", "ALL"])
    neg = r.choice(["", "NOT "])
    if all(i == "NULL" for i in items):
        items.append(g.literal())  # an array of NULLs only has no element type here
    arr = "ARRAY[%s]" % ", ".join(items)
    ours = "SELECT id FROM t WHERE %s(%s %s %s (%s))" % (neg, left, op, q, arr)
    join = " OR " if q == "ANY" else " AND "
    lite = "SELECT id FROM t WHERE %s(%s)" % (neg, join.join("%s %s %s" % (left, op, i) for i in items))
    return Query(ours, pg_sql=lite)


def workload(rng: random.Random) -> Workload:
    g = Gen(rng)
    r = rng
    setup = [
        "CREATE TABLE t (id INTEGER PRIMARY KEY, %s)" % ", ".join("%s TEXT%s" % (c, d) for c, d in g.tcols.items()),
        "CREATE TABLE s (id INTEGER PRIMARY KEY, %s)" % ", ".join("%s TEXT%s" % (c, d) for c, d in g.scols.items()),
    ]
    indexed = r.random() < 0.6
    if indexed:
        for i in range(r.randint(1, 4)):
            k = r.randrange(4)
            if k == 0:
                setup.append("CREATE INDEX ti%d ON t (%s)" % (i, r.choice("abcd")))
            elif k == 1:
                parts = r.sample("abcd", r.randint(2, 3))
                setup.append("CREATE INDEX ti%d ON t (%s)" % (i, ", ".join(
                    p + (" COLLATE " + r.choice(COLLATIONS) if r.random() < 0.3 else "") for p in parts)))
            elif k == 2:
                setup.append("CREATE INDEX ti%d ON t (%s COLLATE %s)" % (i, r.choice("abcd"), r.choice(COLLATIONS)))
            else:
                setup.append("CREATE INDEX si%d ON s (%s%s)" % (
                    i, r.choice("xy"), r.choice(["", " COLLATE " + r.choice(COLLATIONS)])))
    long_texts = not indexed and r.random() < 0.3
    if long_texts:
        # Long texts (overflow chains) that differ only at the end; never in a
        # key (keys are limited to 2048 bytes here).
        stem = "".join(r.choice("abAB ") for _ in range(r.choice([300, 3000])))
        g.pool += [stem + "Q", stem + "q", stem + "q  ", stem + "q\t"]
    big = r.random() < 0.2
    n_t, n_s = (r.randint(100, 400), r.randint(50, 200)) if big else (r.randint(5, 30), r.randint(3, 15))
    rows_t = ["(%d, %s)" % (i, ", ".join(lit(g.text()) for _ in "abcd")) for i in range(1, n_t + 1)]
    rows_s = ["(%d, %s)" % (i, ", ".join(lit(g.text()) for _ in "xy")) for i in range(1, n_s + 1)]
    if big:
        setup += ["INSERT INTO t VALUES " + ", ".join(rows_t[i:i + 50]) for i in range(0, n_t, 50)]
        setup += ["INSERT INTO s VALUES " + ", ".join(rows_s[i:i + 50]) for i in range(0, n_s, 50)]
    else:
        setup += ["INSERT INTO t VALUES " + row for row in rows_t]
        setup += ["INSERT INTO s VALUES " + row for row in rows_s]
    if not indexed and not long_texts and r.random() < 0.3:
        # Index built over rows already there.
        setup.append("CREATE INDEX tl ON t (%s)" % r.choice("abcd"))

    cols = list("abcd")
    queries: list[Query] = []
    setup.append("CREATE VIEW vt AS SELECT id, a AS ka, b AS kb, c AS kc, d AS kd FROM t")
    for _ in range(r.randint(30, 50)):
        shape, _weight = r.choices(SHAPES, weights=[w for _, w in SHAPES])[0]
        queries += shape(g, cols)
        if r.random() < 0.04 and not queries[-1].sql.startswith(("BEGIN", "INSERT", "UPDATE", "DELETE")):
            # The same statement again (a cached plan), now and then after our file was reopened.
            queries.append(dataclasses.replace(queries[-1], reopen=r.random() < 0.5))
    if r.random() < 0.4:
        # The same reads inside a write transaction, after a write in it.
        queries.append(Query("BEGIN"))
        queries += write_queries(g, cols)
        for _ in range(r.randint(2, 6)):
            c = g.cond(cols)
            queries.append(r.choice([Query("SELECT id FROM t WHERE %s" % c), order_query(g, cols),
                                     group_query(g, cols), join_query(g), multi_group_query(g, cols)]))
        queries.append(Query(r.choice(["COMMIT", "ROLLBACK"])))
        queries.append(Query("SELECT * FROM t"))
    queries += unique_queries(g)
    queries += fk_queries(g)
    queries += write_queries(g, cols)
    return Workload(setup=setup, queries=queries)


def keyed(g: Gen, col: str) -> tuple[str, str]:
    """A grouping or ordering key over `col`: the column, or the column under
    an explicit COLLATE; with the collation it compares under."""
    r = g.rng
    if r.random() < 0.3:
        c = r.choice(COLLATIONS)
        return "%s COLLATE %s" % (col, c), c
    return col, g.coll_of(col)


def multi_group_query(g: Gen, cols: list[str]) -> Query:
    """Two keys of different collations: GROUP BY, DISTINCT, aggregates per group."""
    r = g.rng
    c1, c2 = r.sample(cols, 2)
    k1, f1 = keyed(g, c1)
    k2, f2 = keyed(g, c2)
    kind = r.randrange(5)
    if kind == 0:
        return FoldQuery("SELECT %s, %s, count(*) FROM t GROUP BY %s, %s" % (c1, c2, k1, k2),
                         folds=(fold(f1), fold(f2), None))
    if kind == 1:
        return FoldQuery("SELECT DISTINCT %s, %s FROM t" % (k1, k2), folds=(fold(f1), fold(f2)))
    if kind == 2:
        a2, fa = keyed(g, c2)
        return FoldQuery("SELECT %s, min(%s), max(%s), count(DISTINCT %s) FROM t GROUP BY %s" % (
            c1, a2, a2, a2, k1), folds=(fold(f1), fold(fa), fold(fa), None))
    if kind == 3:
        # Rows equal under the key's collation may each stand for the group
        # (here the first, in SQLite any): HAVING tests the key under that very
        # collation, which gives one answer for all of them.
        test = r.choice(["%s %s %s" % (k1, r.choice(["=", "<>", "<", ">="]), g.literal()),
                         "%s IN (%s, %s)" % (k1, g.literal(), g.literal()),
                         "%s BETWEEN %s AND %s" % (k1, g.literal(), g.literal())])
        return FoldQuery("SELECT %s, count(*) FROM t GROUP BY %s HAVING %s" % (c1, k1, test),
                         folds=(fold(f1), None))
    # Grouped and ordered by the key: the order of the folded keys counts.
    d = r.choice(["", " DESC"])
    return FoldQuery("SELECT %s, count(*) FROM t GROUP BY %s ORDER BY %s%s NULLS FIRST" % (
        c1, k1, k1, d), folds=(fold(f1), None), ordered=True)


def rank_query(g: Gen, cols: list[str]) -> Query:
    """Window ranks over a collated order (ties under the collation rank alike)."""
    r = g.rng
    c1 = r.choice(cols)
    k1, _ = keyed(g, c1)
    nulls = r.choice([" NULLS FIRST", " NULLS LAST"])
    d = r.choice(["", " DESC"])
    fn = r.choice(["rank()", "dense_rank()", "count(*)"])
    part = ""
    if r.random() < 0.4:
        part = "PARTITION BY %s " % keyed(g, r.choice(cols))[0]
    return Query("SELECT id, %s OVER (%sORDER BY %s%s%s) FROM t" % (fn, part, k1, d, nulls))


def derived_query(g: Gen, cols: list[str]) -> Query:
    """A comparison over a column of a derived table, a CTE or a view: the
    column keeps its collation (declared, or an explicit COLLATE of the item)."""
    r = g.rng
    col = r.choice(cols)
    item = col if r.random() < 0.6 else "%s COLLATE %s" % (col, r.choice(COLLATIONS))
    op = r.choice(["=", "<>", "<", ">=", "IN", "BETWEEN"])
    if op == "IN":
        test = "k IN (%s, %s)" % (g.literal(), g.literal())
    elif op == "BETWEEN":
        test = "k BETWEEN %s AND %s" % (g.literal(), g.literal())
    else:
        test = "k %s %s" % (op, g.literal())
    k = r.randrange(4)
    if k == 0:
        return Query("SELECT q.id FROM (SELECT id, %s AS k FROM t) q WHERE %s" % (item, test))
    if k == 1:
        return Query("WITH w AS (SELECT id, %s AS k FROM t) SELECT id FROM w WHERE %s" % (item, test))
    if k == 2:
        # The view vt renames t's columns a..d to ka..kd.
        return Query("SELECT id FROM vt WHERE %s" % test.replace("k", "k" + col, 1))
    fk = fold(g.coll_of(col) if item == col else item.split()[-1])
    return FoldQuery("SELECT k FROM (SELECT %s AS k FROM t) q ORDER BY k%s NULLS LAST" % (
        item, r.choice(["", " DESC"])), folds=(fk,), ordered=True)


def correlated_query(g: Gen, cols: list[str]) -> Query:
    """Correlated subqueries keyed on a collated equality."""
    r = g.rng
    col = r.choice(cols)
    sc = r.choice("xy")
    a, b = ("s.%s" % sc, "t.%s" % col) if r.random() < 0.5 else ("t.%s" % col, "s.%s" % sc)
    if r.random() < 0.25:
        a += " COLLATE " + r.choice(COLLATIONS)
    k = r.randrange(3)
    if k == 0:
        return Query("SELECT id, (SELECT count(*) FROM s WHERE %s = %s) FROM t" % (a, b))
    if k == 1:
        other = r.choice([c for c in cols if c != col])
        return Query("SELECT id FROM t WHERE %s %sIN (SELECT s.%s FROM s WHERE %s = %s)" % (
            other, r.choice(["", "NOT "]), r.choice("xy"), a, b))
    return Query("SELECT id, (SELECT min(s.id) FROM s WHERE %s = %s) FROM t" % (a, b))


def multi_join_query(g: Gen) -> Query:
    """Two-key joins, each key under its own collation."""
    r = g.rng
    c1, c2 = r.sample("abcd", 2)
    on = "t.%s = s.x AND %s = %s" % (c1, r.choice(["t.%s" % c2, "s.y"]),
                                     r.choice(["s.y", "t.%s" % c2]))
    if r.random() < 0.3:
        on = "s.x = t.%s COLLATE %s AND s.y = t.%s" % (c1, r.choice(COLLATIONS), c2)
    return Query("SELECT t.id, s.id FROM t %s s ON %s" % (r.choice(["JOIN", "LEFT JOIN"]), on))


def param_query(g: Gen, cols: list[str]) -> Query:
    r = g.rng
    col = r.choice(cols)
    op = r.choice(["=", "<>", "<", ">="])
    if r.random() < 0.3:
        col += " COLLATE " + r.choice(COLLATIONS)
    return Query("SELECT id FROM t WHERE %s %s $1" % (col, op), params=[r.choice(g.pool)])


def more_aggregates(g: Gen, cols: list[str]) -> Query:
    """Aggregate paths that read collated columns: COUNT(*) under a filter on
    one column, grouped MIN/MAX without DISTINCT, aggregates over the view,
    windowed MIN/MAX, HAVING and ORDER BY on aggregates of text."""
    r = g.rng
    c1, c2 = r.sample(cols, 2)
    f1, f2 = fold(g.coll_of(c1)), fold(g.coll_of(c2))
    k = r.randrange(7)
    if k == 0:
        op = r.choice(["=", "<>", "<", "<=", ">", ">="])
        return Query("SELECT count(*) FROM t WHERE %s %s %s" % (c1, op, g.literal()))
    if k == 1:
        return FoldQuery("SELECT count(*), max(%s), min(%s) FROM t WHERE %s %s %s" % (
            c2, c2, c1, r.choice(["=", ">", "<="]), g.literal()), folds=(None, f2, f2))
    if k == 2:
        return FoldQuery("SELECT %s, min(%s), max(%s), count(*), max(id) FROM t GROUP BY %s" % (
            c1, c2, c2, c1), folds=(f1, f2, f2, None, None))
    if k == 3:
        return FoldQuery("SELECT k%s, count(*), min(k%s) FROM vt GROUP BY k%s" % (c1, c2, c1),
                         folds=(f1, None, f2))
    if k == 4:
        return FoldQuery("SELECT id, max(%s) OVER (PARTITION BY %s), min(%s) OVER (ORDER BY id) FROM t" % (
            c2, c1, c2), folds=(None, f2, f2))
    if k == 5:
        # MIN may be any of the texts equal under the column's collation: it is
        # compared under that collation (an aggregate's result has none of its own).
        return FoldQuery("SELECT %s FROM t GROUP BY %s HAVING min(%s) COLLATE %s %s %s" % (
            c1, c1, c2, g.coll_of(c2), r.choice(["=", "<", ">="]), g.literal()), folds=(f1,))
    return FoldQuery("SELECT %s, min(%s) FROM t GROUP BY %s ORDER BY min(%s) COLLATE %s%s NULLS FIRST, count(*), 1"
                     % (c1, c2, c1, c2, g.coll_of(c2), r.choice(["", " DESC"])), folds=(f1, f2), ordered=True)


def scalar_minmax(g: Gen, cols: list[str]) -> Query:
    """MIN/MAX of several arguments: the first argument with a collation (a
    COLLATE, else a column's declared one) decides; MAX keeps the first of
    equal maxima and MIN the last of equal minima, exactly as SQLite."""
    r = g.rng
    def arg():
        k = r.random()
        if k < 0.5:
            return r.choice(cols)
        if k < 0.75:
            return g.literal()
        return "%s COLLATE %s" % (r.choice(cols + [g.literal()]), r.choice(COLLATIONS))
    items = ", ".join("%s(%s)" % (r.choice(["min", "max"]), ", ".join(arg() for _ in range(r.randint(2, 4))))
                      for _ in range(r.randint(1, 3)))
    return Query("SELECT id, %s FROM t" % items)


def order_query(g: Gen, cols: list[str]) -> Query:
    r = g.rng
    col = r.choice(cols)
    coll = None
    key = col
    k = r.random()
    if k < 0.4:
        coll = r.choice(COLLATIONS)
        key = "%s COLLATE %s" % (col, coll)
    elif k < 0.5:
        key = "%s || ''" % col
        coll = "BINARY"
    elif k < 0.6:
        key = "1"  # by output position
    coll = coll or g.coll_of(col)
    direction = r.choice(["", " DESC"])
    nulls = r.choice([" NULLS FIRST", " NULLS LAST"])
    limit = " LIMIT %d" % r.randint(1, 8) if r.random() < 0.4 else ""
    if limit and r.random() < 0.3:
        limit += " OFFSET %d" % r.randint(0, 5)
    # A filter in the same scan (the fused scan, filter, sort and limit).
    where = " WHERE %s" % g.cond(cols) if r.random() < 0.3 else ""
    if r.random() < 0.5:
        # Ties broken by id: the exact row order.
        return Query("SELECT %s, id FROM t%s ORDER BY %s%s%s, id%s" % (col, where, key, direction, nulls, limit),
                     ordered=True)
    # Ties in any order: only the sequence of folded keys counts.
    return Query("SELECT %s FROM t%s ORDER BY %s%s%s%s" % (col, where, key, direction, nulls, limit),
                 ordered=True, post=fold(coll))


def group_query(g: Gen, cols: list[str]) -> Query:
    r = g.rng
    col = r.choice(cols)
    key, coll = keyed(g, col)
    k = r.randrange(4)
    if k == 0:
        sql = "SELECT %s, count(*) FROM t GROUP BY %s" % (col, key)
    elif k == 1:
        sql = "SELECT DISTINCT %s FROM t" % key
    elif k == 2:
        sql = "SELECT %s, count(*) FROM t GROUP BY %s HAVING count(*) > 1" % (col, key)
    else:
        sql = "SELECT count(DISTINCT %s) FROM t" % key
    return Query(sql, post=fold(coll))


def aggregate_query(g: Gen, cols: list[str]) -> Query:
    r = g.rng
    col = r.choice(cols)
    arg, coll = keyed(g, col)
    where = " WHERE %s" % g.cond(cols) if r.random() < 0.3 else ""
    if r.random() < 0.3:
        return Query("SELECT id %% 3, min(%s), max(%s) FROM t%s GROUP BY id %% 3" % (arg, arg, where),
                     post=fold(coll))
    return Query("SELECT min(%s), max(%s), count(%s) FROM t%s" % (arg, arg, arg, where), post=fold(coll))


def ordered_shapes(g: Gen, cols: list[str]) -> Query:
    """DISTINCT and compound results ordered, a COLLATE in the select list
    ordered by its alias: the sequence of folded keys counts."""
    r = g.rng
    col = r.choice(cols)
    key, coll = keyed(g, col)
    d = r.choice(["", " DESC"])
    nulls = r.choice([" NULLS FIRST", " NULLS LAST"])
    k = r.randrange(3)
    if k == 0:
        return FoldQuery("SELECT DISTINCT %s FROM t ORDER BY 1%s%s" % (key, d, nulls), folds=(fold(coll),),
                         ordered=True)
    if k == 1:
        return FoldQuery("SELECT %s AS k, id FROM t ORDER BY k%s%s, id" % (key, d, nulls),
                         folds=(None, None), ordered=True)
    return FoldQuery("SELECT %s FROM t %s SELECT %s FROM s ORDER BY 1%s%s" % (
        key, r.choice(["UNION", "UNION ALL", "EXCEPT", "INTERSECT"]), r.choice("xy"), d, nulls),
        folds=(fold(coll),), ordered=True)


def compound_query(g: Gen) -> Query:
    r = g.rng
    col = r.choice("abcd")
    coll = g.coll_of(col)
    left = col
    if r.random() < 0.3:
        coll = r.choice(COLLATIONS)
        left = "%s COLLATE %s" % (col, coll)
    op = r.choice(["UNION", "UNION ALL", "INTERSECT", "EXCEPT"])
    right = r.choice(["x", "y", g.literal()])
    return Query("SELECT %s FROM t %s SELECT %s FROM s" % (left, op, right), post=fold(coll))


def join_query(g: Gen) -> Query:
    r = g.rng
    col = r.choice("abcd")
    sc = r.choice("xy")
    a, b = ("t.%s" % col, "s.%s" % sc)
    if r.random() < 0.5:
        a, b = b, a
    k = r.random()
    if k < 0.2:
        a += " COLLATE " + r.choice(COLLATIONS)
    elif k < 0.35:
        b += " COLLATE " + r.choice(COLLATIONS)
    kind = r.choice(["JOIN", "LEFT JOIN"])
    if r.random() < 0.5:
        return Query("SELECT t.id, s.id FROM t %s s ON %s = %s" % (kind, a, b))
    return Query("SELECT s.id, t.id FROM s %s t ON %s = %s" % (kind, a, b))


def range_query(g: Gen, cols: list[str]) -> Query:
    """Conjunctions of bounds on one column (key ranges through an index on it)."""
    r = g.rng
    col = r.choice(cols)

    def bound():
        # now and then a constant computed ahead (CAST, a function) whose
        # COLLATE decides the comparison, not the key's collation
        x = g.literal()
        if r.random() < 0.25:
            x = "%s COLLATE %s" % (x, r.choice(COLLATIONS))
            x = r.choice(["CAST(%s AS TEXT)", "lower(%s)", "CAST(CAST(%s AS TEXT) AS TEXT)", "substr(%s, 1, 3)"]) % x
        return x
    lo, hi = bound(), bound()
    k = r.randrange(4)
    if k == 0:
        c = "%s > %s AND %s <= %s" % (col, lo, col, hi)
    elif k == 1:
        c = "%s >= %s AND %s < %s" % (col, lo, col, hi)
    elif k == 2:
        c = "%s = %s" % (col, lo)
    else:
        c = "%s > %s" % (col, lo)
    if r.random() < 0.4:
        # More bounds on other columns (a composite index's later key parts).
        for other in r.sample([x for x in cols if x != col], r.randint(1, 2)):
            v = g.literal()
            c += " AND " + r.choice(["%s = %s" % (other, v), "%s >= %s" % (other, v), "%s < %s" % (other, v),
                                     "%s IN (%s, %s)" % (other, v, g.literal()),
                                     "%s COLLATE %s = %s" % (other, r.choice(COLLATIONS), v)])
    if r.random() < 0.3:
        return Query("SELECT id FROM t WHERE %s ORDER BY id LIMIT 3" % c, ordered=True)
    return Query("SELECT id FROM t WHERE %s" % c)


def window_query(g: Gen, cols: list[str]) -> Query:
    r = g.rng
    col = r.choice(cols)
    key = col
    if r.random() < 0.3:
        key = "%s COLLATE %s" % (col, r.choice(COLLATIONS))
    fn = r.choice(["count(*)", "min(id)", "max(id)", "row_number()"])
    order = " ORDER BY id" if fn == "row_number()" else ""
    return Query("SELECT id, %s OVER (PARTITION BY %s%s) FROM t" % (fn, key, order))


def unique_queries(g: Gen) -> list[Query]:
    """A NOCASE or RTRIM key (primary or UNIQUE): which inserts are duplicates, upserts on it."""
    r = g.rng
    coll = r.choice(["NOCASE", "RTRIM"])
    form = r.randrange(3)
    if form == 0:
        ddl = "CREATE TABLE u (k TEXT COLLATE %s PRIMARY KEY, n INTEGER)" % coll
    elif form == 1:
        ddl = "CREATE TABLE u (id INTEGER PRIMARY KEY, k TEXT COLLATE %s UNIQUE, n INTEGER)" % coll
    else:
        decl = r.choice(DECLS)
        ddl = "CREATE TABLE u (id INTEGER PRIMARY KEY, k TEXT%s, n INTEGER)" % decl
    # The column's own collation orders and compares; a unique index's only decides duplicates.
    col_coll = coll if form != 2 else (decl.split()[-1] if decl else "BINARY")
    out = [Query(ddl)]
    if form == 2:
        out.append(Query("CREATE UNIQUE INDEX uk ON u (k COLLATE %s)" % coll))
    cols = "(k, n)" if form == 0 else "(id, k, n)"
    for i in range(r.randint(4, 12)):
        key = g.key_text(null_p=0.05 if form else 0)
        vals = "%s, %d" % (lit(key), i) if form == 0 else "%d, %s, %d" % (100 + i, lit(key), i)
        k = r.random()
        if k < 0.5:
            out.append(Query("INSERT INTO u %s VALUES (%s)" % (cols, vals)))
        elif k < 0.7:
            out.append(Query("INSERT INTO u %s VALUES (%s) ON CONFLICT (k) DO NOTHING" % (cols, vals)))
        elif form != 2:
            sets = r.choice(["n = u.n + 100", "k = excluded.k, n = excluded.n + 1000"])
            out.append(Query("INSERT INTO u %s VALUES (%s) ON CONFLICT (k) DO UPDATE SET %s"
                             % (cols, vals, sets)))
        else:
            out.append(Query("INSERT INTO u %s VALUES (%s) ON CONFLICT DO NOTHING" % (cols, vals)))
    out.append(Query("SELECT k, n FROM u"))
    probe = lit(g.key_text())
    out.append(Query("SELECT n FROM u WHERE k = %s" % probe))
    out.append(Query("SELECT n FROM u WHERE k >= %s" % probe))
    out.append(Query("SELECT n FROM u WHERE k IN (%s, %s)" % (probe, lit(g.key_text()))))
    out.append(Query("SELECT n FROM u WHERE k > %s AND k <= %s" % (probe, lit(g.key_text()))))
    out.append(FoldQuery("SELECT k FROM u ORDER BY k%s NULLS FIRST%s" % (
        r.choice(["", " DESC"]), r.choice(["", " LIMIT 3", " LIMIT 2 OFFSET 1"])),
        folds=(fold(col_coll),), ordered=True))
    out.append(FoldQuery("SELECT min(k), max(k) FROM u", folds=(fold(col_coll), fold(col_coll))))
    for _ in range(r.randint(1, 3)):
        k = r.random()
        if k < 0.4:
            # A key respelled: equal under the collation, or another row's key.
            old = g.key_text(null_p=0)
            new = r.choice([old.swapcase(), old + " ", old.rstrip(" "), g.key_text(null_p=0)])
            out.append(Query("UPDATE u SET k = %s WHERE k = %s" % (lit(new), lit(old))))
        elif k < 0.7:
            out.append(Query("UPDATE u SET k = %s WHERE n = %d" % (lit(g.key_text()), r.randint(0, 11))))
        elif k < 0.85:
            out.append(Query("DELETE FROM u WHERE k = %s" % lit(g.key_text())))
        else:
            # Key ranges of the primary key's own tree (which orders bytes).
            lo, hi = lit(g.key_text()), lit(g.key_text())
            out.append(r.choice([Query("DELETE FROM u WHERE k > %s AND k <= %s" % (lo, hi)),
                                 Query("UPDATE u SET n = n + 1 WHERE k BETWEEN %s AND %s" % (lo, hi)),
                                 Query("DELETE FROM u WHERE k < %s" % lo)]))
        out.append(Query("SELECT k, n FROM u"))
    return out


def fk_queries(g: Gen) -> list[Query]:
    """A foreign key from a column of one collation to a key of another."""
    r = g.rng
    pc, cc = r.choice(DECLS), r.choice(DECLS)
    unique = r.random() < 0.5
    action = r.choice(["", " ON DELETE CASCADE", " ON UPDATE CASCADE", " ON DELETE SET NULL",
                       " ON DELETE CASCADE ON UPDATE CASCADE"])
    out = [Query("CREATE TABLE p (id INTEGER PRIMARY KEY, k TEXT%s %s)" % (pc, "UNIQUE" if unique else "")),
           Query("CREATE TABLE f (id INTEGER PRIMARY KEY, pk TEXT%s REFERENCES p (k)%s)" % (cc, action))]
    if not unique:
        # A key the foreign key can use: one unique key on the parent column.
        out[0] = Query("CREATE TABLE p (k TEXT%s PRIMARY KEY)" % pc)
    keys = []
    for i in range(r.randint(2, 6)):
        k = g.key_text(null_p=0)
        keys.append(k)
        out.append(Query("INSERT INTO p VALUES (%d, %s)" % (i, lit(k)) if unique else
                         "INSERT INTO p VALUES (%s)" % lit(k)))
    for i in range(r.randint(3, 8)):
        val = r.choice(keys) if r.random() < 0.3 else g.key_text(null_p=0.1)
        out.append(Query("INSERT INTO f VALUES (%d, %s)" % (i, lit(val))))
    out.append(Query("SELECT id, pk FROM f"))
    out.append(Query("SELECT f.id, p.k FROM f JOIN p ON f.pk = p.k"))
    for _ in range(r.randint(1, 3)):
        key = r.choice(keys)
        if r.random() < 0.5:
            out.append(Query("DELETE FROM p WHERE k = %s" % lit(r.choice([key, key.swapcase(), key + " "]))))
        else:
            out.append(Query("UPDATE p SET k = %s WHERE k = %s" % (
                lit(r.choice([key.swapcase(), key + "  ", g.key_text(null_p=0)])), lit(key))))
        out.append(Query("SELECT id, pk FROM f"))
        out.append(Query("SELECT k FROM p"))
    return out


def write_queries(g: Gen, cols: list[str]) -> list[Query]:
    r = g.rng
    out = []
    for _ in range(r.randint(1, 3)):
        c = g.cond(cols) if r.random() < 0.6 else range_query(g, cols).sql.split(" WHERE ", 1)[1].split(" ORDER BY")[0]
        if r.random() < 0.5:
            out.append(Query("UPDATE t SET %s = %s WHERE %s" % (r.choice(cols), g.literal(), c)))
        else:
            out.append(Query("DELETE FROM t WHERE %s" % c))
        out.append(Query("SELECT * FROM t"))
        out.append(Query("SELECT id FROM t WHERE %s" % g.cond(cols)))
    return out


def where_pair(g: Gen, cols: list[str]) -> list[Query]:
    """One predicate as WHERE and as WHERE NOT (so NULL and FALSE are told apart)."""
    c = g.cond(cols)
    return [Query("SELECT id FROM t WHERE %s" % c), Query("SELECT id FROM t WHERE NOT (%s)" % c)]


def case_query(g: Gen, cols: list[str]) -> Query:
    r = g.rng
    col = r.choice(cols)
    whens = " ".join("WHEN %s THEN %d" % (g.operand(cols) if r.random() < 0.3 else g.literal(), j)
                     for j in range(1, r.randint(2, 4)))
    operand = col if r.random() < 0.6 else "%s COLLATE %s" % (col, r.choice(COLLATIONS))
    return Query("SELECT id, CASE %s %s ELSE 0 END FROM t" % (operand, whens))


def exists_query(g: Gen, cols: list[str]) -> Query:
    r = g.rng
    col, sc = r.choice(cols), r.choice("xy")
    a, b = ("t.%s" % col, "s.%s" % sc) if r.random() < 0.5 else ("s.%s" % sc, "t.%s" % col)
    if r.random() < 0.3:
        a += " COLLATE " + r.choice(COLLATIONS)
    return Query("SELECT id FROM t WHERE %sEXISTS (SELECT 1 FROM s WHERE %s = %s)" % (
        r.choice(["", "NOT "]), a, b))


def range_count(g: Gen, cols: list[str]) -> Query:
    """Counting the rows of a key range, the way a ranged write chooses them.
    (Row constructors, (b, c) IN (SELECT x, y ...), are refused here.)"""
    rq = range_query(g, cols)
    return Query(rq.sql.replace("SELECT id FROM", "SELECT count(*) FROM", 1).split(" ORDER BY")[0])


def _one(f):
    return lambda g, cols: [f(g, cols)]


# Query shapes over t and s with their weights.
SHAPES = [
    (where_pair, 4), (_one(quantified), 1), (_one(case_query), 1), (_one(order_query), 1),
    (_one(group_query), 1), (_one(lambda g, cols: compound_query(g)), 1), (_one(lambda g, cols: join_query(g)), 1),
    (_one(range_query), 1), (_one(window_query), 1), (_one(exists_query), 1), (_one(aggregate_query), 1),
    (_one(multi_group_query), 1), (_one(rank_query), 1), (_one(derived_query), 1), (_one(correlated_query), 1),
    (_one(lambda g, cols: multi_join_query(g)), 1), (_one(ordered_shapes), 1), (_one(more_aggregates), 1),
    (_one(range_count), 1), (_one(scalar_minmax), 1), (_one(param_query), 1),
]
