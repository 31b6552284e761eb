"""Reads by primary key in tables of thousands of long rows.

Table `b` holds 2,500 to 12,000 rows whose TEXT column is 300 to 1,300 bytes
long, so a leaf holds a few rows and the key tree of the larger tables has
more than two levels (a few hundred leaves and more);
its keys have gaps and are written in an order drawn from the seed (a
permutation of the row numbers), now and then with a page cache of a few
pages. It has an index on (cat, id) in most seeds. Table `o` holds 10 to 60
outer rows whose keys into `b` are present, absent (in a gap or past either
end) or NULL, also as a REAL with and without a fraction and as a TEXT of
digits. The queries:

  - point reads with keys in random order: IN lists, a statement repeated
    with a fresh key parameter, OR of equalities;
  - batches of ascending keys that cross leaf boundaries: IN lists of
    consecutive keys (with the gaps between them), BETWEEN, ORDER BY with
    LIMIT from a key;
  - joins on the key (INNER, LEFT, the outer side as a derived table of
    keys in either order), with a filter on either side;
  - per-row scalar subqueries reading `b` by key under CASE and COALESCE in
    the SELECT list and in UPDATE ... SET of `o`, the key of a type that
    changes between outer rows (`peer.key_read`);
  - per-row reads of `b` whose key, key range or cat is an expression of the
    outer row of one type (arithmetic, COALESCE, CASE, a parameter beside
    outer columns; now and then one dividing by a column that may be 0),
    in the SELECT list, WHERE (comparisons, EXISTS) and UPDATE ... SET of
    `o`, choosing the rows UPDATE and DELETE write in `o`, and as the keys
    of `b` an IN over `o` writes;
  - correlated MAX/MIN/count/sum over (cat, id) with cat equal to a bound
    that changes type between outer rows, a range on id and a condition no
    index holds;
  - all of these inside write transactions after rows of `b` were inserted
    into gaps, changed (the long TEXT grown and shrunk), moved to another
    key and deleted (one key, a key range), then after COMMIT or ROLLBACK
    and after reopening.

Kept out on purpose:
  - INTEGER compares with TEXT here (every number below every text) and is
    refused by PostgreSQL: a TEXT key reaches PostgreSQL as the truth this
    engine gives it (`peer.mixed_compare`);
  - CASE and COALESCE take their branches' own types here: every branch
    holds one type;
  - with no NULLS FIRST/LAST written, NULL sorts as the smallest value here:
    ORDER BY is over the key only;
  - this engine has one 64-bit REAL: PostgreSQL's column is DOUBLE PRECISION.
"""
from __future__ import annotations

import dataclasses

from peer import Query, RandomChoices, Workload, file_intact, in_transaction, key_read, mixed_compare

# A long text cut to each row's length: the rows differ in length and tail.
FILLER = "".join("%s%03d " % (w, i) for i, w in enumerate(["lorem", "ipsum", "dolor", "sit", "amet"] * 50))[:1300]


class Gen(RandomChoices):
    def __init__(self, rng):
        self.rng = rng
        self.in_tx = False

    # ---------------------------------------------------------------- data
    def setup(self) -> list:
        rng = self.rng
        n = self.n = self.pick([2500, 5000, 8000, 12000])
        step = self.step = self.pick([1, 2, 3, 7])
        off = self.off = self.pick([0, 1, -1000, 50])
        m = self.pick([m for m in (7, 13, 101, 389, 1009, 4093) if _coprime(m, n)])
        ncat = self.ncat = self.pick([3, 10, 50])
        lo, hi = self.pick([(300, 900), (600, 1300), (600, 1300)])
        # row i (1..n) gets key perm(i) * step + off, a permutation of the row numbers
        pos = "((i * %d) %% %d)" % (m, n)
        self.keys = sorted(((i * m) % n) * step + off for i in range(1, n + 1))
        key = "%s * %d + %d" % (pos, step, off)
        cat = "CASE WHEN i %% 17 = 0 THEN NULL ELSE (i * 31) %% %d - 1 END" % ncat
        v = "CASE WHEN i %% 13 = 0 THEN NULL ELSE (i * 7) %% 97 - 10 END"
        s = "substr(%s, 1 + i %% 50, %d + (i * 11) %% %d) || CAST(i AS TEXT)" % (lit(FILLER), lo, hi - lo)
        r = "CASE WHEN i %% 11 = 0 THEN NULL ELSE ((i * 5) %% 41 - 20) / 4.0 END"
        out = [Query("CREATE TABLE b (id INTEGER PRIMARY KEY, cat INTEGER, v INTEGER, s TEXT, r REAL)",
                     pg_sql="CREATE TABLE b (id INTEGER PRIMARY KEY, cat INTEGER, v INTEGER, s TEXT, r DOUBLE PRECISION)"),
               Query("CREATE TABLE o (id INTEGER PRIMARY KEY, k INTEGER, r REAL, t TEXT, c INTEGER)",
                     pg_sql="CREATE TABLE o (id INTEGER PRIMARY KEY, k INTEGER, r DOUBLE PRECISION, t TEXT, c INTEGER)")]
        self.indexed = self.chance(0.75)
        early = self.chance(0.5)
        if self.indexed and early:
            out.append("CREATE INDEX b_cat ON b (cat, id)")
        body = ("SELECT %s, %s, %s, %s, %s" % (key, cat, v, s, r)).replace("%%", "%")
        for a in range(0, n, 2000):
            out.append("INSERT INTO b SELECT %s FROM (WITH RECURSIVE g(i) AS (SELECT %d UNION ALL SELECT i + 1 FROM g "
                       "WHERE i < %d) SELECT i FROM g) q" % (body[len("SELECT "):], a + 1, min(n, a + 2000)))
        if self.indexed and not early:
            out.append("CREATE INDEX b_cat ON b (cat, id)")
        rows = []
        for i in range(1, rng.randint(10, 60) + 1):
            k = self.outer_key()
            real = None if k is None or self.chance(0.1) else k + self.pick([0, 0, 0.5, -0.25])
            text = None if k is None or self.chance(0.1) else self.pick([str(k), "0%d" % k if k >= 0 else str(k), "x"])
            rows.append("(%d, %s, %s, %s, %s)" % (i, _sql(k), _sql(real), _sql(text), _sql(self.pick([None, 0, 1, 5]))))
        out.append("INSERT INTO o VALUES " + ", ".join(rows))
        self.n_o = len(rows)
        return out

    def outer_key(self):
        """A key of b, a key in a gap or past either end, or NULL."""
        k = self.rng.random()
        if k < 0.1:
            return None
        if k < 0.7:
            return self.pick(self.keys)
        if k < 0.85 and self.step > 1:
            return self.pick(self.keys) + 1
        return self.pick([self.keys[0] - 1, self.keys[-1] + 1, self.keys[-1] + 1000, -5000])

    def some_keys(self, n):
        return [self.outer_key() or self.pick(self.keys) for _ in range(n)]

    # ---------------------------------------------------------------- pieces
    def bounds(self, o="o"):
        return [("int", "%s.k" % o), ("int", "%s.k" % o), ("real", "%s.r" % o), ("real", "%s.k * 1.0" % o),
                ("text", "%s.t" % o), ("int", "%s.c" % o), ("null", "")]

    def key_read(self, col, o="o"):
        return key_read(col, "b", "b.id", "int", "%s.id" % o, self.rng.sample(self.bounds(o), self.rng.randint(1, 4)))

    def int_col(self):
        return self.pick(["b.v", "b.cat", "length(b.s)", "b.id", "b.v + b.id"])

    def cols(self):
        return self.pick(["b.id, b.v, length(b.s), substr(b.s, length(b.s) - 4, 5)", "b.id, b.cat, b.r", "b.id, b.s",
                          "b.id, b.v"])

    def case_read(self, o="o"):
        """An INTEGER value of the outer row from reads of b by key under
        CASE or COALESCE. Returns (ours, PostgreSQL's)."""
        a, c = self.key_read(self.int_col(), o), self.key_read(self.int_col(), o)
        shape = self.pick(["coalesce({a}, {c}, -1)", "coalesce({a}, {o}.c)", "coalesce({a}, 0) + 1",
                           "CASE WHEN {o}.k IS NULL THEN -2 WHEN {a} IS NULL THEN -1 ELSE {c} END",
                           "CASE WHEN {o}.id % 3 = 0 THEN {a} ELSE coalesce({c}, {o}.k) END",
                           "CASE {a} WHEN 0 THEN 100 WHEN {o}.c THEN 200 ELSE {c} END"])
        return tuple(shape.format(a=x, c=y, o=o) for x, y in ((a[0], c[0]), (a[1], c[1])))

    def cat_agg(self, o="o"):
        """MAX/MIN/count/sum over (cat, id): cat equal to a bound that
        changes type between outer rows, now and then a range on id, and a
        condition no index holds. Returns (ours, PostgreSQL's)."""
        conds = [mixed_compare("b.cat", "int", "=", "%s.id" % o, self.rng.sample(
            [("int", "%s.k %% %d" % (o, self.ncat)), ("int", "%s.c" % o), ("real", "%s.r" % o), ("text", "%s.t" % o),
             ("null", "")], self.rng.randint(2, 4)))]
        if self.chance(0.5):
            conds.append(mixed_compare("b.id", "int", self.pick(["<", "<=", ">", ">="]), "%s.id" % o,
                                       self.rng.sample(self.bounds(o), self.rng.randint(2, 3))))
        extra = self.pick(["b.v > %d" % self.rng.randint(-5, 60), "b.v IS NOT NULL", "b.r < 0", "length(b.s) > %d" % self.rng.randint(150, 900),
                           "b.v % 2 = 0"])
        conds.append((extra, extra))
        self.rng.shuffle(conds)
        agg = self.pick(["max(b.id)", "min(b.id)", "count(*)", "sum(b.v)", "max(b.v)", "min(length(b.s))"])
        return tuple("(SELECT %s FROM b WHERE %s)" % (agg, " AND ".join(c[i] for c in conds)) for i in (0, 1))

    def computed_bound(self, o="o"):
        """An INTEGER or REAL value computed from the outer row (and now and
        then `$1`), NULL when an operand is; rarely one that divides by
        o.c, which may be 0 (`b` is never empty: the error is raised on
        both engines). The same text on both engines."""
        shapes = ["{o}.k + {o}.c", "coalesce({o}.k, {o}.c, 0)", "CASE WHEN {o}.id % 2 = 0 THEN {o}.k ELSE {o}.k + {o}.c END",
                  "CASE {o}.c WHEN 0 THEN {o}.k WHEN 1 THEN {o}.k + {step} END", "coalesce({o}.k, 0) - {o}.id % 2",
                  "abs({o}.k)", "coalesce({o}.r, {o}.k)", "{o}.k + 0.5 * {o}.c", "{o}.k + $1", "CASE WHEN $1 > 0 THEN {o}.k END"]
        if self.chance(0.1):
            shapes = ["{o}.k + 10 / {o}.c", "CASE WHEN {o}.c = 0 THEN 1 / {o}.c ELSE {o}.k END"]
        return self.pick(shapes).format(o=o, step=self.step)

    def q_computed(self):
        """Reads of b by a key, a key range and a cat computed from the outer
        row, in the SELECT list and WHERE (comparisons, EXISTS)."""
        b, c = self.computed_bound(), self.computed_bound()
        # PostgreSQL folds a comparison with a NULL constant (`CASE WHEN $1 >
        # 0 THEN o.k END` for $1 <= 0) and the conditions beside it away and
        # never computes a division there; here every bound is computed: a
        # bound dividing by o.c is never read beside one holding $1
        while "/ o.c" in b + c and "$1" in b + c:
            c = self.computed_bound()
        items = [self.pick(["(SELECT %s FROM b WHERE b.id = %s)" % (self.int_col(), b),
                            "(SELECT length(b.s) FROM b WHERE %s = b.id AND b.v > %d)" % (b, self.rng.randint(-5, 60))]),
                 self.pick(["(SELECT count(*) FROM b WHERE b.id >= %s AND b.id < %s + %d)" % (c, c, self.rng.randint(1, 60)),
                            "(SELECT sum(b.v) FROM b WHERE b.id BETWEEN %s AND %s)" % (b, c),
                            "(SELECT max(b.id) FROM b WHERE b.cat = coalesce(o.k, o.c, 0) %% %d)" % self.ncat,
                            "(SELECT min(b.id) FROM b WHERE b.cat = CASE WHEN o.c > 0 THEN o.c ELSE o.id %% %d END AND b.id > %s)" % (self.ncat, c)])]
        where = self.pick(["", "", " WHERE EXISTS (SELECT 1 FROM b WHERE b.id = %s)" % c,
                           " WHERE o.c %s (SELECT b.v FROM b WHERE b.id = %s)" % (self.pick(["<", ">=", "="]), c),
                           " WHERE (SELECT length(b.s) FROM b WHERE b.id = %s) > %d" % (b, self.rng.randint(300, 1000)),
                           " WHERE o.k IS NOT NULL AND NOT EXISTS (SELECT 1 FROM b WHERE b.id = %s AND b.v > 0)" % c])
        sql = "SELECT o.id, %s FROM o%s" % (", ".join(items), where)
        if "$1" in sql:
            return Query(sql, params=[self.pick([0, 1, self.step, -1])])
        return Query(sql)

    # ---------------------------------------------------------------- reads
    def q_in_random(self):
        keys = self.some_keys(self.rng.randint(1, 40))
        return Query("SELECT %s FROM b WHERE b.id IN (%s)" % (self.cols(), ", ".join(map(str, keys))))

    def q_in_run(self):
        """Consecutive keys of b (and the gaps between them) crossing leaf
        boundaries, written ascending, descending or shuffled."""
        i = self.rng.randrange(len(self.keys))
        run = self.keys[i:i + self.rng.randint(5, 120)]
        if self.step > 1 and self.chance(0.5):
            run = list(range(run[0], run[-1] + 1))
        how = self.pick(["asc", "asc", "desc", "shuffle"])
        if how == "desc":
            run = run[::-1]
        elif how == "shuffle":
            run = run[:]
            self.rng.shuffle(run)
        k = self.rng.random()
        if k < 0.6:
            return Query("SELECT %s FROM b WHERE b.id IN (%s)" % (self.cols(), ", ".join(map(str, run))))
        if k < 0.8:
            return Query("SELECT %s FROM b WHERE b.id BETWEEN %d AND %d%s" % (
                self.cols(), min(run), max(run), self.pick(["", " AND b.v > 0", " AND b.cat IS NULL"])))
        return Query("SELECT %s FROM b WHERE b.id >= %d ORDER BY b.id%s LIMIT %d" % (
            self.cols(), run[0], self.pick(["", " DESC"]), len(run)), ordered=True)

    def q_param(self):
        """One point read run for several fresh keys (the compiled plan
        bound again to each)."""
        sql = self.pick(["SELECT %s FROM b WHERE b.id = $1" % self.cols(),
                         "SELECT b.id, (SELECT count(*) FROM b b2 WHERE b2.id = $1 + 1) FROM b WHERE b.id = $1"])
        return [Query(sql, params=[k]) for k in self.some_keys(self.rng.randint(2, 8))]

    def q_or(self):
        keys = self.some_keys(self.rng.randint(2, 6))
        return Query("SELECT %s FROM b WHERE %s" % (self.cols(), " OR ".join("b.id = %d" % k for k in keys)))

    def q_join(self):
        jt = self.pick(["JOIN", "LEFT JOIN", "JOIN"])
        src = self.pick(["o", "(SELECT o.id, o.k, o.r, o.c FROM o ORDER BY o.k%s NULLS LAST, o.id LIMIT %d) o" % (
            self.pick(["", " DESC"]), self.rng.randint(1, self.n_o))])
        on = self.pick(["b.id = o.k", "o.k = b.id", "b.id = o.k AND b.v > 0", "b.id = o.r"])
        where = self.pick(["", " WHERE o.c IS NOT NULL", " WHERE b.cat = 1", " WHERE o.id % 2 = 0"])
        return Query("SELECT o.id, b.id, b.v, length(b.s) FROM %s %s b ON %s%s" % (src, jt, on, where))

    def q_case(self):
        items = [self.case_read() for _ in range(self.rng.randint(1, 2))]
        if self.chance(0.3):
            items.append(tuple("coalesce(%s, o.t, 'none')" % x for x in self.key_read("substr(b.s, 1, 12)")))
        if self.chance(0.4):
            items.append(self.cat_agg())
        where = ("", "")
        if self.chance(0.25):
            bound = self.rng.randint(-5, 50)
            where = tuple(" WHERE %s > %d" % (x, bound) for x in self.case_read())
        return Query("SELECT o.id, %s FROM o%s" % (", ".join(i[0] for i in items), where[0]),
                     pg_sql="SELECT o.id, %s FROM o%s" % (", ".join(i[1] for i in items), where[1]))

    def q_cat(self):
        items = [self.cat_agg() for _ in range(self.rng.randint(1, 3))]
        return Query("SELECT o.id, %s FROM o" % ", ".join(i[0] for i in items),
                     pg_sql="SELECT o.id, %s FROM o" % ", ".join(i[1] for i in items))

    def reads(self) -> list:
        k = self.rng.random()
        if k < 0.15:
            return [self.q_in_random()]
        if k < 0.3:
            return [self.q_in_run()]
        if k < 0.38:
            return self.q_param()
        if k < 0.43:
            return [self.q_or()]
        if k < 0.58:
            return [self.q_join()]
        if k < 0.85:
            return [self.q_case()] if self.chance(0.7) else [self.q_computed()]
        return [self.q_cat()]

    # ---------------------------------------------------------------- writes
    def long_text(self):
        a = self.rng.randrange(0, 200)
        return lit(FILLER[a:a + self.rng.randint(0, 1100)])

    def write(self) -> list:
        k = self.pick(self.keys)
        w = self.pick([
            "INSERT INTO b VALUES (%d, %d, %d, %s, NULL)" % (self.outer_key() or k, self.rng.randint(-1, self.ncat), self.rng.randint(-5, 80), self.long_text()),
            "UPDATE b SET s = %s, v = %s WHERE id = %d" % (self.long_text(), self.pick(["NULL", "v + 1", "7"]), k),
            "UPDATE b SET s = s || s WHERE id IN (%d, %d)" % (k, self.pick(self.keys)),
            "UPDATE b SET id = %d WHERE id = %d" % (self.outer_key() or k, k),
            "UPDATE b SET cat = %s WHERE id BETWEEN %d AND %d" % (self.pick(["NULL", "1", "cat + 1"]), k, k + self.rng.randint(0, 60)),
            "DELETE FROM b WHERE id = %d" % k,
            "DELETE FROM b WHERE id BETWEEN %d AND %d" % (k, k + self.rng.randint(0, 120)),
            "UPDATE o SET c = %s" % "CASE_READ",
            "UPDATE o SET c = %s" % "COMPUTED_READ",
            "UPDATE o SET k = %s WHERE id %% 4 = 0" % self.pick(["NULL", "k + 1", "-k"]),
            "COMPUTED_WHERE",
        ])
        if w == "UPDATE o SET c = CASE_READ":
            a = self.pick(["o", "o x"])
            t = "x" if a == "o x" else "o"
            c = self.case_read(t)
            where = self.pick(["", " WHERE %s.k IS NOT NULL" % t, " WHERE %s.id %% 2 = 1" % t])
            return [Query("UPDATE %s SET c = %s%s" % (a, c[0], where), pg_sql="UPDATE %s SET c = %s%s" % (a, c[1], where)),
                    Query("SELECT * FROM o")]
        if w == "UPDATE o SET c = COMPUTED_READ":
            bound = self.computed_bound().replace("$1", str(self.step))
            return [Query("UPDATE o SET c = (SELECT b.v FROM b WHERE b.id = %s)%s" % (
                bound, self.pick(["", " WHERE o.k IS NOT NULL", " WHERE o.id % 2 = 1"]))), Query("SELECT * FROM o")]
        if w == "COMPUTED_WHERE":
            # rows of o chosen by reads of b through keys computed from them,
            # rows of b chosen by keys computed from the rows of o
            bound = self.computed_bound().replace("$1", str(self.step))
            return [Query(self.pick([
                "UPDATE o SET c = coalesce(c, 0) + 1 WHERE (SELECT b.v FROM b WHERE b.id = %s) > %d" % (bound, self.rng.randint(-5, 60)),
                "UPDATE o SET r = 0.5 WHERE NOT EXISTS (SELECT 1 FROM b WHERE b.id = %s)" % bound,
                "DELETE FROM o WHERE o.c = (SELECT b.cat FROM b WHERE b.id = %s) AND o.id %% 3 = 0" % bound,
                "UPDATE b SET v = coalesce(v, 0) + 1 WHERE b.id IN (SELECT %s FROM o)" % bound,
                "DELETE FROM b WHERE b.id IN (SELECT %s FROM o WHERE o.id %% 2 = 0)" % bound,
            ])), Query("SELECT * FROM o")]
        return [Query(w)]

    def checks(self) -> list:
        return [Query("SELECT count(*), sum(length(s)), min(id), max(id), sum(v) FROM b"), Query("SELECT * FROM o")]


def lit(s):
    return "'" + s.replace("'", "''") + "'"


def _sql(x):
    if x is None:
        return "NULL"
    return lit(x) if isinstance(x, str) else repr(x)


def _coprime(a, b):
    while b:
        a, b = b, a % b
    return a == 1


def workload(rng) -> Workload:
    """40 steps of reads, writes and write transactions; now and then our
    file is reopened (outside a transaction) and earlier reads run again."""
    g = Gen(rng)
    w = Workload(setup=g.setup(), ours_options={"cache_size": 16} if g.chance(0.25) else None)
    seen = []
    out = w.queries
    for _ in range(40):
        k = rng.random()
        if k < 0.1 and not g.in_tx:
            g.in_tx = True
            out.append(Query("BEGIN"))
        elif k < 0.18 and g.in_tx:
            g.in_tx = False
            out.append(Query(g.pick(["COMMIT", "ROLLBACK"])))
            out.extend(g.checks())
        elif k < 0.4:
            for q in g.write():
                out.extend(in_transaction(q) if g.in_tx else [q])
        else:
            reads = g.reads()
            if not g.in_tx and seen and g.chance(0.1):
                reads[0] = dataclasses.replace(reads[0], reopen=True)
            seen.extend(reads)
            for q in reads:
                out.extend(in_transaction(q) if g.in_tx else [q])
            if seen and g.chance(0.2):
                for q in rng.sample(seen, min(len(seen), 3)):
                    q = dataclasses.replace(q, reopen=False, after_error=None)
                    out.extend(in_transaction(q) if g.in_tx else [q])
    if g.in_tx:
        out.append(Query("COMMIT"))
    out.extend(g.checks())
    return w


final_check = file_intact
