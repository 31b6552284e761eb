"""WITH queries: plain and recursive CTEs in every place a query can stand.

Tables: `n` (NULLs, duplicate keys and values, sometimes an index on its
key) with an unindexed copy `nc`, an always empty `e`, a parent table
`tree` (several roots, NULL parents, parent ids that exist nowhere and now
and then cycles), `w` a scratch copy of `n` for writes and `lg` a log that
data-modifying WITH items write into. The queries:

  - one to several items, items reading earlier items, an item read twice
    (self join, correlated subquery, set operation), column lists on items,
    items hiding a table of the same name, MATERIALIZED / NOT MATERIALIZED,
    items nothing reads, DISTINCT, GROUP BY, windows, ORDER BY with LIMIT
    inside items, the simple item the engine merges into the outer block;
  - recursive CTEs: counters, tree walks over `tree` with depth bounds (cycles
    guarded by depth or by UNION), UNION vs UNION ALL dedup, several columns
    with paths built as text, a recursive term with joins and WHERE, several
    recursive items in one clause and a plain item in a RECURSIVE clause,
    LIMIT on the outer query of a bounded recursion;
  - WITH inside scalar, IN and EXISTS subqueries, correlated ones included,
    inside derived tables, views (plain and recursive) and materialized views,
    INSERT ... SELECT, UPDATE and DELETE with WITH ahead of them, and
    data-modifying WITH items (INSERT/UPDATE/DELETE ... RETURNING) whose
    rows the outer query reads, including items nothing reads;
  - errors: a recursive reference in the non-recursive term, a
    non-recursive item reading itself, column lists of the wrong length,
    recursive terms of the wrong width, INTERSECT/EXCEPT as recursive bodies,
    a recursion past the engine's bound;
  - the same in explicit write transactions (each statement under a
    savepoint) and after our file was closed and opened again.

Kept out on purpose (documented behaviour of this engine):
  - every CTE is materialised, whether or not anything reads it, and the
    recursion is bounded at 10,000 productive runs: PostgreSQL evaluates
    items lazily, so an unread failing item and LIMIT over an endless
    recursion succeed there. Unread items never fail here; an endless
    recursion under LIMIT is checked to fail with the bound's error on ours;
  - refused here by name, so not generated: MATERIALIZED / NOT MATERIALIZED,
    WITH inside scalar, IN, EXISTS and quantified subqueries (WITH in
    derived tables is generated), VALUES as an item's body, a data-modifying
    item in a WITH RECURSIVE clause;
  - a UNION recursion keeps the duplicates of its anchor here (PostgreSQL
    removes them): UNION anchors are duplicate-free; a column list shorter
    than the item's columns is refused here (PostgreSQL names the first
    columns only): lists always have the item's width;
  - where PostgreSQL refuses a recursive reference in other places
    (inside a subquery, twice in the recursive term, on the nullable side of
    an outer join, right of EXCEPT) this engine reads the working table: not
    generated;
  - the types of the anchor and the recursive term are not checked against
    each other here (this engine's values carry their types): every
    recursive term keeps the anchor's types, INTEGER arithmetic is cast back
    to INTEGER where PostgreSQL would widen it, text literals are cast;
  - data-modifying items run to their end before the next part of the
    statement, which sees their writes; in PostgreSQL every part sees the
    statement's starting snapshot: no other part reads a table such an
    item writes;
  - with no NULLS FIRST/LAST written, NULL sorts as the smallest value here:
    every ORDER BY item writes its NULL placement; sums are cast to BIGINT.
"""
from __future__ import annotations

from peer import Query, Workload, RandomChoices, in_transaction
from subq import lit

TEXTS = ["", "a", "b", "ab", "B", "x y", "zz"]


def rows_sql(rows):
    return ", ".join("(" + ", ".join(lit(x) for x in r) + ")" for r in rows)


class Gen(RandomChoices):
    def __init__(self, rng):
        self.rng = rng
        # MATERIALIZED / NOT MATERIALIZED are refused here by name
        self.materialized_ok = False

    def nl(self):
        return self.pick([" NULLS FIRST", " NULLS LAST"])

    def dir(self):
        return self.pick(["", " DESC"]) + self.nl()

    def ival(self, lo=-1, hi=5):
        return str(self.rng.randint(lo, hi))

    def mat(self):
        """An optional MATERIALIZED / NOT MATERIALIZED marker."""
        return self.pick(["", "", "", "MATERIALIZED ", "NOT MATERIALIZED "]) if self.materialized_ok else ""

    # ---------------------------------------------------------------- data
    def setup(self):
        rng = self.rng
        out = []
        for name in ("n", "nc", "e", "w"):
            out.append("CREATE TABLE %s (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER, t TEXT)" % name)
        out.append("CREATE TABLE tree (id INTEGER PRIMARY KEY, parent INTEGER, w INTEGER, name TEXT)")
        out.append("CREATE TABLE lg (id INTEGER PRIMARY KEY, src TEXT, x INTEGER)")
        if self.chance(0.5):
            out += ["CREATE INDEX n_k ON n (k)", "CREATE INDEX tree_parent ON tree (parent)"]

        def maybe_null(x, p=0.2):
            return None if self.chance(p) else x

        count = self.pick([0, 1, 4, 8, 12, 15])
        rows = [(i, maybe_null(rng.randint(0, 4)), maybe_null(rng.randint(-2, 6)), maybe_null(self.pick(TEXTS)))
                for i in rng.sample(range(1, 40), count)]
        if rows:
            for name in ("n", "nc", "w"):
                out.append("INSERT INTO %s VALUES %s" % (name, rows_sql(rows)))
        # a forest: ids 1..m, parents smaller ids (some NULL: roots, some
        # missing), and now and then a cycle
        m = self.pick([0, 3, 7, 12, 20])
        trows = []
        for i in range(1, m + 1):
            parent = None if i == 1 or self.chance(0.15) else rng.randint(1, i - 1)
            if self.chance(0.05):
                parent = 99
            trows.append([i, parent, maybe_null(rng.randint(0, 9)), "n%d" % i])
        if m >= 3 and self.chance(0.3):
            # a cycle: a node takes a descendant-or-later id as its parent
            j = rng.randint(1, m - 1)
            trows[j - 1][1] = rng.randint(j + 1, m)
        self.cyclic = any(r[1] is not None and r[1] >= r[0] and r[1] != 99 for r in trows)
        if trows:
            out.append("INSERT INTO tree VALUES %s" % rows_sql(trows))
        out.append("CREATE VIEW nv AS WITH c AS (SELECT k, count(*)::integer AS cnt, max(v) AS mv FROM n GROUP BY k) "
                   "SELECT k, cnt, mv FROM c WHERE k IS NOT NULL")
        out.append("CREATE VIEW depthv AS WITH RECURSIVE r(id, d) AS (SELECT id, 0 FROM tree WHERE parent IS NULL "
                   "UNION ALL SELECT tree.id, r.d + 1 FROM tree JOIN r ON tree.parent = r.id WHERE r.d < 6) "
                   "SELECT id, d FROM r")
        return out

    # ---------------------------------------------------------------- pieces
    def src(self):
        return self.pick(["n", "n", "nc", "e"])

    def pred(self, a=""):
        p = a + "." if a else ""
        return self.pick(["{p}v > %s" % self.ival(), "{p}k = %s" % self.ival(0, 4), "{p}k IS NULL", "{p}t <> ''",
                          "{p}v IS NOT NULL", "{p}k < {p}v", "{p}id % 2 = 0", "true"]).format(p=p)

    def plain_item(self, name="c"):
        """A non-recursive item over n: its text and its columns."""
        s = self.src()
        k = self.rng.random()
        if k < 0.25:
            return "SELECT id, k, v, t FROM %s WHERE %s" % (s, self.pred()), ["id", "k", "v", "t"]
        if k < 0.35:
            return "SELECT * FROM %s" % s, ["id", "k", "v", "t"]
        if k < 0.5:
            return ("SELECT k, count(*)::integer AS cnt, max(v) AS mv FROM %s GROUP BY k%s" %
                    (s, self.pick(["", " HAVING count(*) > 1"])), ["k", "cnt", "mv"])
        if k < 0.6:
            return "SELECT DISTINCT k, v FROM %s" % s, ["k", "v"]
        if k < 0.7:
            return ("SELECT id, k, v FROM %s ORDER BY v%s, id LIMIT %d" % (s, self.dir(), self.rng.randint(0, 5)),
                    ["id", "k", "v"])
        if k < 0.8:
            return ("SELECT id, k, row_number() OVER (PARTITION BY k ORDER BY id)::integer AS rn FROM %s" % s,
                    ["id", "k", "rn"])
        if k < 0.9:
            return ("SELECT id, k, v FROM %s WHERE %s UNION ALL SELECT id + 100, k, v FROM %s WHERE %s" %
                    (s, self.pred(), self.src(), self.pred()), ["id", "k", "v"])
        return "SELECT %s AS id, %s AS k, NULL::integer AS v" % (self.ival(), self.ival()), ["id", "k", "v"]

    def outer_over(self, name, cols):
        """An outer SELECT over one item `name` of columns `cols`."""
        c0 = cols[0]
        k = self.rng.random()
        if k < 0.3:
            return "SELECT * FROM %s" % name, False
        if k < 0.45:
            return "SELECT %s FROM %s WHERE %s IS NOT NULL" % (", ".join(cols), name, cols[-1]), False
        if k < 0.6:
            return ("SELECT %s FROM %s ORDER BY %s LIMIT %d" %
                    (", ".join(cols), name, ", ".join(c + self.dir() for c in cols), self.rng.randint(0, 4)), True)
        if k < 0.75:
            return "SELECT count(*), count(%s) FROM %s" % (cols[1] if len(cols) > 1 else c0, name), False
        if k < 0.85:
            return "SELECT %s, count(*) FROM %s GROUP BY %s" % (cols[1] if len(cols) > 1 else c0, name,
                                                                 cols[1] if len(cols) > 1 else c0), False
        return "SELECT x.%s, y.%s FROM %s x JOIN %s y ON x.%s = y.%s" % (c0, c0, name, name, c0, c0), False

    # ---------------------------------------------------------------- families
    def q_plain(self):
        """One to several items, later ones reading earlier ones."""
        body, cols = self.plain_item()
        items = ["c AS %s(%s)" % (self.mat(), body)]
        last, last_cols = "c", cols
        for i in range(self.rng.randint(0, 2)):
            name = "c%d" % (i + 1)
            k = self.rng.random()
            if k < 0.4:
                items.append("%s AS %s(SELECT * FROM %s WHERE %s IS NOT NULL)" % (name, self.mat(), last, last_cols[-1]))
            elif k < 0.7:
                items.append("%s AS %s(SELECT %s, count(*)::integer AS n2 FROM %s GROUP BY %s)" %
                             (name, self.mat(), last_cols[0], last, last_cols[0]))
                last, last_cols = name, [last_cols[0], "n2"]
                continue
            else:
                items.append("%s AS %s(SELECT a.%s FROM %s a JOIN %s b ON a.%s = b.%s)" %
                             (name, self.mat(), last_cols[0], last, last, last_cols[0], last_cols[0]))
                last, last_cols = name, [last_cols[0]]
                continue
            last = name
        outer, ordered = self.outer_over(last, last_cols)
        return Query("WITH %s %s" % (", ".join(items), outer), ordered=ordered)

    def q_shapes(self):
        i = self.ival()
        shapes = [
            # column lists on items
            ("WITH c(a, b) AS (SELECT k, v FROM n) SELECT a, b FROM c WHERE a > %s" % i, False),
            ("WITH c(x, y) AS (SELECT 1, 2 UNION ALL SELECT 3, NULL) SELECT x + coalesce(y, 0) FROM c", False),
            # the same item read twice
            ("WITH c AS %s(SELECT id, k, v FROM n) SELECT a.id, b.id FROM c a JOIN c b ON a.k = b.k AND a.id < b.id" % self.mat(), False),
            ("WITH c AS %s(SELECT id, k, v FROM n WHERE %s) SELECT a.id, (SELECT count(*) FROM c b WHERE b.k = a.k) FROM c a" % (self.mat(), self.pred()), False),
            ("WITH c AS (SELECT k FROM n WHERE %s) SELECT k FROM c UNION SELECT k + 10 FROM c" % self.pred(), False),
            ("WITH c AS (SELECT k FROM n) SELECT k FROM c EXCEPT SELECT k FROM c WHERE k > %s" % i, False),
            ("WITH c AS (SELECT k, v FROM n) SELECT k FROM c WHERE v > %s INTERSECT ALL SELECT k FROM c" % i, False),
            # an item hiding a table; a CTE hiding an outer CTE
            ("WITH n AS (SELECT %s AS id, 7 AS k) SELECT * FROM n" % i, False),
            ("WITH nc AS (SELECT id, k FROM n WHERE %s) SELECT count(*) FROM nc" % self.pred(), False),
            # items nothing reads (they never fail)
            ("WITH u AS (SELECT * FROM n), c AS (SELECT k FROM e) SELECT count(*) FROM c", False),
            # the simple item merged into the outer block, with and without an alias
            ("WITH c AS (SELECT id, k, v FROM n WHERE v > %s) SELECT id FROM c WHERE k < %s" % (i, self.ival()), False),
            ("WITH c AS (SELECT * FROM n WHERE %s) SELECT x.id, x.t FROM c x WHERE x.v IS NOT NULL ORDER BY x.id" % self.pred(), True),
            ("WITH c AS (SELECT id, k FROM n) SELECT DISTINCT k FROM c ORDER BY k%s" % self.dir(), True),
            ("WITH c AS (SELECT id, k, v FROM n) SELECT k, sum(v)::bigint FROM c GROUP BY k HAVING count(*) > 1", False),
            ("WITH c AS (SELECT id, k, v FROM nc WHERE k = %s) SELECT id, v FROM c ORDER BY v%s, id LIMIT 2" % (self.ival(0, 4), self.dir()), True),
            # windows over items, items of windows
            ("WITH c AS (SELECT id, k, v FROM n) SELECT id, rank() OVER (PARTITION BY k ORDER BY v%s) FROM c" % self.dir(), False),
            ("WITH c AS (SELECT k, sum(v) OVER (PARTITION BY k)::bigint AS s FROM n) SELECT DISTINCT k, s FROM c", False),
            # joins of an item with tables
            ("WITH c AS (SELECT k, count(*)::integer AS cnt FROM n GROUP BY k) SELECT n.id, c.cnt FROM n %s c ON c.k = n.k" % self.pick(["JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"]), False),
            ("WITH c AS (SELECT id FROM tree WHERE parent IS NULL) SELECT t.id FROM tree t, c WHERE t.parent = c.id", False),
            # an empty item
            ("WITH c AS (SELECT * FROM e) SELECT count(*), max(k) FROM c", False),
            ("WITH c AS (SELECT k FROM n WHERE false) SELECT n.id FROM n WHERE n.k NOT IN (SELECT k FROM c)", False),
            # values lists and expressions
            ("WITH c(a, b) AS (SELECT 1, 'x' UNION ALL SELECT 2, NULL UNION ALL SELECT 1, 'x') SELECT a, b, count(*) FROM c GROUP BY a, b", False),
            ("WITH c AS (SELECT %s AS a) SELECT a * 2, a IS NULL FROM c" % self.pick(["1", "NULL::integer", "-3"]), False),
            # the views built over WITH
            ("SELECT k, cnt, mv FROM nv WHERE cnt %s 1" % self.pick([">", "=", ">="]), False),
            ("SELECT d, count(*) FROM depthv GROUP BY d", False),
            ("WITH c AS (SELECT * FROM nv) SELECT count(*) FROM c JOIN n ON n.k = c.k", False),
        ]
        sql, ordered = self.pick(shapes)
        return Query(sql, ordered=ordered)

    def q_recursive(self):
        b = self.rng.randint(0, 12)
        u = self.pick(["UNION ALL", "UNION"])
        d = self.rng.randint(0, 5)
        shapes = [
            ("WITH RECURSIVE r(x) AS (SELECT 1 %s SELECT x + 1 FROM r WHERE x < %d) SELECT x FROM r" % (u, b), False),
            ("WITH RECURSIVE r(x) AS (SELECT %s %s SELECT x + %d FROM r WHERE x < %d) SELECT sum(x)::bigint, count(*) FROM r" %
             (self.ival(), u, self.rng.randint(1, 3), b), False),
            # dedup: the recursive term produces repeats
            ("WITH RECURSIVE r(x) AS (SELECT 1 %s SELECT (x %% %d) + 1 FROM r WHERE x < 50) SELECT x FROM r" %
             (u if u == "UNION" else "UNION", self.rng.randint(2, 5)), False),
            ("WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT 1 UNION ALL SELECT x + 1 FROM r WHERE x < 3) SELECT x FROM r", False),
            # several columns; a path built as text
            ("WITH RECURSIVE r(i, f, s) AS (SELECT 1, 1, CAST('1' AS TEXT) UNION ALL SELECT i + 1, f * (i + 1), s || ',' || (i + 1)::text FROM r WHERE i < %d) "
             "SELECT i, f, s FROM r ORDER BY i DESC" % min(b, 10), True),
            ("WITH RECURSIVE fib(a, b2) AS (SELECT 0, 1 UNION ALL SELECT b2, a + b2 FROM fib WHERE b2 < %d) SELECT a FROM fib" % (b * 10), False),
            # tree walks, guarded by depth
            ("WITH RECURSIVE r(id, d) AS (SELECT id, 0 FROM tree WHERE parent IS NULL %s "
             "SELECT tree.id, r.d + 1 FROM tree JOIN r ON tree.parent = r.id WHERE r.d < %d) SELECT id, d FROM r" % (u, d), False),
            ("WITH RECURSIVE r(id, d, path) AS (SELECT id, 0, name FROM tree WHERE id = %d UNION ALL "
             "SELECT tree.id, r.d + 1, r.path || '/' || tree.name FROM r, tree WHERE tree.parent = r.id AND r.d < %d) "
             "SELECT id, d, path FROM r ORDER BY path%s, d" % (self.rng.randint(1, 8), d, self.nl()), True),
            # ancestors: the walk upwards
            ("WITH RECURSIVE up(id, parent, d) AS (SELECT id, parent, 0 FROM tree WHERE id = %d UNION ALL "
             "SELECT t.id, t.parent, up.d + 1 FROM tree t JOIN up ON t.id = up.parent WHERE up.d < %d) "
             "SELECT id, d FROM up" % (self.rng.randint(1, 20), d + 3), False),
            # cycles guarded by UNION over nodes alone
            ("WITH RECURSIVE r(id) AS (SELECT id FROM tree WHERE id = %d UNION SELECT tree.id FROM tree JOIN r ON tree.parent = r.id) "
             "SELECT id FROM r" % self.rng.randint(1, 10), False),
            ("WITH RECURSIVE r(id) AS (SELECT id FROM tree WHERE parent IS NULL OR parent = 99 UNION "
             "SELECT t.parent FROM tree t JOIN r ON t.id = r.id WHERE t.parent IS NOT NULL) SELECT count(*) FROM r", False),
            # a recursive term with a join and a WHERE on another table
            ("WITH RECURSIVE r(id, s) AS (SELECT id, coalesce(w, 0) FROM tree WHERE parent IS NULL UNION ALL "
             "SELECT t.id, r.s + coalesce(t.w, 0) FROM tree t JOIN r ON t.parent = r.id WHERE t.w IS NULL OR t.w > %s) "
             "SELECT id, s FROM r WHERE s > %d" % (self.ival(0, 8), self.rng.randint(0, 10)), False),
            ("WITH RECURSIVE r(k, d) AS (SELECT DISTINCT k, 0 FROM n WHERE k = %s UNION SELECT n.v, r.d + 1 FROM n JOIN r ON n.k = r.k WHERE r.d < 4 AND n.v IS NOT NULL) "
             "SELECT k, d FROM r" % self.ival(0, 4), False),
            # the recursive term's WHERE reads another table through a subquery
            ("WITH RECURSIVE r(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM r WHERE x < (SELECT count(*) FROM n WHERE %s)) "
             "SELECT max(x) FROM r" % self.pred(), False),
            # several recursive items, a plain item inside WITH RECURSIVE
            ("WITH RECURSIVE a(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM a WHERE x < %d), "
             "b(y) AS (SELECT x FROM a UNION ALL SELECT y * 2 FROM b WHERE y < %d), c AS (SELECT k FROM n) "
             "SELECT y, count(*) FROM b GROUP BY y" % (self.rng.randint(1, 4), b * 4), False),
            ("WITH RECURSIVE c AS (SELECT k, v FROM n WHERE %s) SELECT count(*) FROM c" % self.pred(), False),
            # the outer query over the recursion: join, LIMIT, window
            ("WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r WHERE x < %d) SELECT n.id, r.x FROM n JOIN r ON r.x = n.k" % b, False),
            ("WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r WHERE x < 100) SELECT x FROM r ORDER BY x DESC LIMIT %d" % self.rng.randint(0, 4), True),
            ("WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r WHERE x < %d) SELECT x, sum(x) OVER (ORDER BY x)::bigint FROM r" % b, False),
            # an empty anchor; an anchor of several rows with duplicates
            ("WITH RECURSIVE r(x) AS (SELECT k FROM e %s SELECT x + 1 FROM r WHERE x < 5) SELECT count(*) FROM r" % u, False),
            ("WITH RECURSIVE r(x) AS (SELECT DISTINCT k FROM n WHERE k IS NOT NULL %s SELECT x + 1 FROM r WHERE x < %d) SELECT x, count(*) FROM r GROUP BY x" % (u, d + 2), False),
            # the recursive term reads a plain item before it
            ("WITH RECURSIVE base AS (SELECT id, parent FROM tree WHERE id %% 2 = %d), r(id, d) AS (SELECT id, 0 FROM base WHERE parent IS NULL "
             "UNION ALL SELECT base.id, r.d + 1 FROM base JOIN r ON base.parent = r.id WHERE r.d < 5) SELECT id, d FROM r" % self.rng.randint(0, 1), False),
            # the depth view
            ("SELECT id, d FROM depthv WHERE d >= %d" % d, False),
        ]
        sql, ordered = self.pick(shapes)
        return Query(sql, ordered=ordered)

    def q_nested(self):
        """WITH inside subqueries and derived tables; WITH in views' bodies."""
        i = self.ival()
        shapes = [
            "SELECT id FROM n WHERE k IN (SELECT k FROM (WITH c AS (SELECT k FROM nc WHERE v > %s) SELECT k FROM c) d)" % i,
            "SELECT d.x, n.id FROM n JOIN (WITH RECURSIVE r(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM r WHERE x < 4) SELECT x FROM r) d ON d.x = n.k",
            "SELECT d.id, d.depth FROM (WITH RECURSIVE r(id, depth) AS (SELECT id, 0 FROM tree WHERE parent IS NULL UNION ALL "
            "SELECT tree.id, r.depth + 1 FROM tree JOIN r ON tree.parent = r.id WHERE r.depth < 3) SELECT * FROM r) d WHERE d.depth > 0",
            "SELECT d.k, d.cnt FROM (WITH c AS (SELECT k, count(*)::integer AS cnt FROM n GROUP BY k) SELECT * FROM c WHERE cnt > 0) d",
            "SELECT count(*) FROM (WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r WHERE x < %d) SELECT x FROM r) d" % self.rng.randint(0, 20),
            "WITH c AS (SELECT k FROM n) SELECT (SELECT count(*) FROM c), (SELECT count(*) FROM c WHERE k IS NULL)",
            "WITH c AS (SELECT k, v FROM n) SELECT k FROM c WHERE v = (SELECT max(v) FROM c c2 WHERE c2.k = c.k)",
            "WITH c AS (SELECT id, k FROM n) SELECT x.id FROM (SELECT * FROM c WHERE k > %s) x" % i,
        ]
        return Query(self.pick(shapes))

    def q_ddl(self):
        """Views and materialized views whose bodies hold WITH."""
        v = "cv%d" % self.rng.randint(0, 999999)
        body = self.pick([
            "WITH c AS (SELECT k, v FROM n WHERE v IS NOT NULL AND k IS NOT NULL) SELECT k, max(v) AS m FROM c GROUP BY k",
            "WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r WHERE x < %d) SELECT x FROM r" % self.rng.randint(0, 6),
            "WITH RECURSIVE r(id, d) AS (SELECT id, 0 FROM tree WHERE parent IS NULL UNION ALL SELECT tree.id, r.d + 1 FROM tree JOIN r ON tree.parent = r.id WHERE r.d < 3) SELECT id, d FROM r",
        ])
        kind = self.pick(["VIEW", "MATERIALIZED VIEW"])
        cols = "m" if "max(v)" in body else ("d" if "d FROM r" in body else "x")
        key = "k" if "max(v)" in body else ("id" if "d FROM r" in body else "x")
        # (PostgreSQL answers CREATE MATERIALIZED VIEW and REFRESH with a row count)
        out = [Query("CREATE %s %s AS %s" % (kind, v, body), status_only=True),
               Query("SELECT * FROM %s" % v),
               Query("SELECT %s FROM %s WHERE %s IS NOT NULL ORDER BY %s%s" % (key, v, cols, key, self.nl()), ordered=True)]
        out.append(Query(self.pick(["UPDATE n SET v = coalesce(v, 0) + 1 WHERE k = %s" % self.ival(0, 4),
                                    "INSERT INTO tree VALUES (%d, %d, 1, 'x')" % (self.rng.randint(100, 500), self.rng.randint(1, 5)),
                                    "DELETE FROM n WHERE k = %s" % self.ival(0, 4)])))
        if kind.startswith("MATERIALIZED"):
            out.append(Query("SELECT * FROM %s" % v))
            out.append(Query("REFRESH MATERIALIZED VIEW %s" % v, status_only=True))
        out.append(Query("SELECT * FROM %s" % v, reopen=self.chance(0.3)))
        out.append(Query("DROP %s %s" % (kind, v)))
        return out

    # ---------------------------------------------------------------- writes
    def reset_w(self):
        return [Query("DELETE FROM w"), Query("INSERT INTO w SELECT * FROM n"), Query("DELETE FROM lg")]

    def write(self):
        i = self.ival()
        return self.pick([
            # WITH ahead of INSERT, UPDATE, DELETE
            "WITH c AS (SELECT id + 100 AS id, k, v, t FROM n WHERE %s) INSERT INTO w SELECT * FROM c" % self.pred(),
            "INSERT INTO w (id, k, v) WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r WHERE x < %d) SELECT x + 200, x %% 3, x FROM r" % self.rng.randint(0, 8),
            "INSERT INTO w (id, k) WITH c AS (SELECT k, count(*)::integer AS cnt FROM n WHERE k IS NOT NULL GROUP BY k) SELECT k + 300, cnt FROM c",
            "WITH c AS (SELECT k, max(v) AS m FROM n GROUP BY k) UPDATE w SET v = (SELECT m FROM c WHERE c.k = w.k) WHERE w.k IS NOT NULL",
            "WITH c AS (SELECT id FROM n WHERE %s) UPDATE w SET t = 'u' WHERE id IN (SELECT id FROM c)" % self.pred(),
            "WITH c AS (SELECT id FROM n WHERE %s) DELETE FROM w WHERE id IN (SELECT id FROM c)" % self.pred(),
            "WITH RECURSIVE r(id) AS (SELECT id FROM tree WHERE id = %d UNION SELECT tree.id FROM tree JOIN r ON tree.parent = r.id) "
            "DELETE FROM w WHERE id IN (SELECT id FROM r)" % self.rng.randint(1, 10),
            "WITH c AS (SELECT id FROM n WHERE v > %s) UPDATE w SET v = -v WHERE id IN (SELECT id FROM c) RETURNING id, v" % i,
            "WITH c AS (SELECT id FROM n WHERE k = %s) DELETE FROM w WHERE id IN (SELECT id FROM c) RETURNING id, k" % self.ival(0, 4),
            # data-modifying items read by the outer query
            "WITH d AS (DELETE FROM w WHERE %s RETURNING id, k) SELECT count(*), coalesce(sum(k), 0)::bigint FROM d" % self.pred(),
            "WITH u AS (UPDATE w SET v = coalesce(v, 0) + 1 WHERE %s RETURNING id, v) SELECT id, v FROM u" % self.pred(),
            "WITH i AS (INSERT INTO w (id, k, v) SELECT id + 400, k, v FROM n WHERE %s RETURNING id, k) SELECT k, count(*) FROM i GROUP BY k" % self.pred(),
            "WITH i AS (INSERT INTO w VALUES (%d, 1, 1, 'i') RETURNING *) SELECT * FROM i" % self.rng.randint(500, 600),
            # an item's rows written into the log by the statement or another item
            "WITH d AS (DELETE FROM w WHERE k = %s RETURNING id, v) INSERT INTO lg SELECT id, 'd', v FROM d" % self.ival(0, 4),
            "WITH u AS (UPDATE w SET k = k + 1 WHERE v > %s RETURNING id, k), l AS (INSERT INTO lg SELECT id, 'u', k FROM u RETURNING id) "
            "SELECT count(*) FROM l" % i,
            "WITH d AS (DELETE FROM w WHERE id %% 3 = %d RETURNING id, k, v) INSERT INTO lg SELECT id, 'x', coalesce(k, 0) + coalesce(v, 0) FROM d RETURNING id, x" % self.rng.randint(0, 2),
            # an item nothing reads still writes
            "WITH d AS (DELETE FROM w WHERE %s RETURNING id) SELECT count(*) FROM n" % self.pred(),
            "WITH i AS (INSERT INTO lg VALUES (%d, 'unread', 0)) SELECT 1" % self.rng.randint(700, 800),
            # a recursive derived table feeding a data-modifying item
            "WITH i AS (INSERT INTO lg SELECT x + 900, 'r', x FROM (WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r WHERE x < %d) "
            "SELECT x FROM r) d RETURNING x) SELECT sum(x)::bigint FROM i" % self.rng.randint(1, 6),
        ])

    def q_writes(self):
        out = self.reset_w()
        for _ in range(self.rng.randint(1, 3)):
            sql = self.write()
            # an INSERT may meet a taken key: both fail, perhaps at different rows
            out.append(Query(sql, any_error="INSERT" in sql))
            out.append(Query(self.pick(["SELECT * FROM w", "SELECT * FROM lg", "SELECT count(*) FROM w"])))
        out.append(Query("SELECT * FROM w"))
        out.append(Query("SELECT * FROM lg"))
        return out

    def q_txn(self):
        out = [Query("BEGIN")]
        for q in self.reset_w():
            out += in_transaction(q)
        for _ in range(self.rng.randint(2, 5)):
            if self.chance(0.5):
                sql = self.write()
                q = Query(sql, any_error="INSERT" in sql)
            else:
                q = self.one_read()
            out += in_transaction(q)
            if self.chance(0.3):
                out += in_transaction(Query("WITH c AS (SELECT * FROM w) SELECT * FROM c"))
        out.append(Query(self.pick(["COMMIT", "ROLLBACK"])))
        out.append(Query("SELECT * FROM w", reopen=self.chance(0.3)))
        out.append(Query("SELECT * FROM lg"))
        return out

    def q_errors(self):
        i = self.rng.randint(2, 4)
        shapes = [
            # a recursive reference in the non-recursive term
            "WITH RECURSIVE r(x) AS (SELECT x FROM r UNION ALL SELECT 1) SELECT * FROM r",
            # a non-recursive item reading itself
            "WITH r AS (SELECT * FROM r) SELECT * FROM r",
            "WITH r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r WHERE x < 3) SELECT * FROM r",
            # a later item read by an earlier one
            "WITH a AS (SELECT * FROM b), b AS (SELECT 1 AS x) SELECT * FROM a",
            # column lists of the wrong length
            "WITH c(a, b) AS (SELECT k FROM n) SELECT * FROM c",
            "WITH c(a, b, c2, d, e2) AS (SELECT * FROM n) SELECT * FROM c",
            "WITH RECURSIVE r(x, y) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r WHERE x < 3) SELECT * FROM r",
            # recursive terms of the wrong width
            "WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x, x FROM r WHERE x < 3) SELECT * FROM r",
            "WITH RECURSIVE r(x, y) AS (SELECT 1, 2 UNION ALL SELECT x + 1 FROM r WHERE x < 3) SELECT * FROM r",
            # a recursion without UNION
            "WITH RECURSIVE r(x) AS (SELECT 1 INTERSECT SELECT x + 1 FROM r) SELECT * FROM r",
            "WITH RECURSIVE r(x) AS (SELECT 1 EXCEPT SELECT x + 1 FROM r) SELECT * FROM r",
            # a name given twice; an unknown column of an item
            "WITH c AS (SELECT 1 AS x), c AS (SELECT 2 AS x) SELECT * FROM c",
            "WITH c AS (SELECT k FROM n) SELECT v FROM c",
            "WITH c AS (SELECT k AS x FROM n) SELECT c.k FROM c",
            # failures inside an item that is read
            "WITH c AS (SELECT 10 / (k - k) AS q FROM n) SELECT count(q) FROM c",
            "WITH RECURSIVE r(x) AS (SELECT %d UNION ALL SELECT 10 / (x - 1) FROM r WHERE x > 0) SELECT * FROM r" % i,
            # a scalar subquery over an item of several rows
            "WITH c AS (SELECT k FROM n) SELECT (SELECT k FROM c)",
        ]
        sql = self.pick(shapes)
        q = Query(sql)
        if sql.startswith("WITH c AS (SELECT 10 /") or sql.startswith("WITH c AS (SELECT k FROM n) SELECT (SELECT"):
            # succeeds on an empty n (and a single row) on both engines
            pass
        if sql == "WITH c AS (SELECT 1 AS x), c AS (SELECT 2 AS x) SELECT * FROM c":
            # both refuse it; the engine's DuplicateCteName comes out as a syntax error of class 42
            q.any_error = True
        return q

    def q_bound(self):
        """An endless recursion under LIMIT: PostgreSQL stops after the rows
        the LIMIT takes; this engine materialises the item and fails at its
        bound of 10,000 runs."""
        sql = "WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r) SELECT x FROM r LIMIT %d" % self.rng.randint(1, 5)
        return Query(sql, agree=lambda ours, pg: ours.kind == "error" and "maximum iterations (10000)" in ours.message
                     and pg.kind == "rows")

    # ---------------------------------------------------------------- driver
    READS = [("q_plain", 6), ("q_shapes", 6), ("q_recursive", 8), ("q_nested", 3), ("q_errors", 2), ("q_bound", 0)]

    def one_read(self):
        names = [n for n, wgt in self.READS for _ in range(wgt)]
        return getattr(self, self.pick(names))()


def workload(rng) -> Workload:
    """40 steps of reads, writes, transactions and view DDL; after a change
    of n or tree (and now and then after our file was closed and opened
    again) some earlier reads run again."""
    g = Gen(rng)
    w = Workload(setup=g.setup())
    seen = []
    for _ in range(40):
        k = rng.random()
        if k < 0.08:
            w.queries.extend(g.q_writes())
        elif k < 0.13:
            w.queries.extend(g.q_txn())
        elif k < 0.17:
            w.queries.extend(g.q_ddl())
        elif k < 0.18:
            w.queries.append(g.q_bound())
        elif k < 0.24 and seen:
            w.queries.append(Query(g.pick([
                "UPDATE n SET v = v + 1 WHERE k = %s" % g.ival(0, 4),
                "DELETE FROM n WHERE id %% 4 = %d" % rng.randint(0, 3),
                "INSERT INTO n VALUES (%d, %s, %s, 'r')" % (rng.randint(100, 200), g.ival(0, 4), g.ival()),
                "UPDATE tree SET parent = NULL WHERE id = %d" % rng.randint(1, 12),
                "INSERT INTO tree VALUES (%d, %d, 2, 'm')" % (rng.randint(30, 99), rng.randint(1, 12)),
            ]), reopen=g.chance(0.25)))
            for q in rng.sample(seen, min(len(seen), 5)):
                w.queries.append(Query(q.sql, ordered=q.ordered, pg_sql=q.pg_sql, any_error=q.any_error, agree=q.agree))
        else:
            q = g.one_read()
            seen.append(q)
            w.queries.append(q)
    return w
