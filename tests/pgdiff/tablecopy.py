"""INSERT INTO t SELECT * FROM s: the table-to-table copy and the roads beside it.

One seed builds a source table `s` (a BIGINT key and two to five columns of
BIGINT, DOUBLE PRECISION, TEXT and BOOLEAN, nullable or NOT NULL, the table
STRICT or not) loaded by recursive WITH from none to thousands of rows
(past one 4,096-row batch of the copy), perhaps given a column with a
DEFAULT after its first rows (older records shorter than the table) or made
to lose one (a dropped position kept in its layout). Then three to five
target tables with the source's final columns: the same layout (the byte
copy), a column made NOT NULL where the source holds NULLs, a BIGINT column
widened to DOUBLE PRECISION, the other STRICT flag, an index, a CHECK, a
column added or dropped after creation (their layouts then differ), some
holding a row whose key a source row has (first, last or middle one, so a
copy fails before, between or after its batches) or one it has not.

The statements: INSERT INTO t SELECT * FROM s, with the target's column
list, with the source's columns listed (bare or through an alias), with a
WHERE or in another column order (the general roads), RETURNING over small
sources, copies between targets, DELETE of some or all rows between copies;
alone and in write transactions (a savepoint each, COMMIT or ROLLBACK), now
and then after our file was reopened (or replaced by a compacted copy or a
backup our database wrote); each target compared after each copy
(whole for small tables; counts, sums, MIN/MAX, boolean counts and a page of
rows in key order for large ones); our file's integrity check at the end.

Kept out on purpose (documented behaviour of either engine):
  - PostgreSQL has no STRICT tables (its table is a plain one) and no
    assignment cast from TEXT or BOOLEAN to numbers: a column changes type
    only from BIGINT to DOUBLE PRECISION, with values that convert exactly;
  - INTEGER is 64-bit here (BIGINT there) and sum() of BIGINT is NUMERIC in
    PostgreSQL: sums are cast to BIGINT on both sides;
  - REAL constants are written with a fraction (a bare 2 stays an INTEGER
    here);
  - a failed statement inside a transaction aborts PostgreSQL's whole
    transaction: each statement there runs under a savepoint of its own;
  - error messages are our own.
"""
from __future__ import annotations

from peer import REOPEN_WAYS, Query, Workload, RandomChoices, file_intact, write_steps

KINDS = {"int": "BIGINT", "real": "DOUBLE PRECISION", "text": "TEXT", "bool": "BOOLEAN"}
CONSTS = {"int": ["0", "7", "-2"], "real": ["0.5", "-1.25"], "text": ["'d'", "''"], "bool": ["true", "false"]}


class Col:
    def __init__(self, name, kind, nullable):
        self.name, self.kind, self.nullable = name, kind, nullable

    def ddl(self, kind=None, nullable=None, check=None):
        kind = kind or self.kind
        nullable = self.nullable if nullable is None else nullable
        return "%s %s%s%s" % (self.name, KINDS[kind], "" if nullable else " NOT NULL",
                              " CHECK (%s)" % check if check else "")


class Gen(RandomChoices):
    # the reads after a copy now and then meet the file reopened, compacted
    # or restored from a backup (thousands of rows and dropped columns
    # rewritten)
    reopen_ways = REOPEN_WAYS

    def __init__(self, rng):
        self.rng = rng
        self.in_tx = False
        self.targets = {}   # name -> True when it may hold many rows

    # -------------------------------------------------------------- source
    def value_expr(self, c: Col):
        """The value of column `c` for row number i (a recursive WITH's i)."""
        m, d = self.rng.randint(2, 9), self.rng.randint(3, 17)
        e = {"int": "(i * %d) %% %d - 3" % (m, d), "real": "(i %% %d) * 0.25" % d,
             "text": "'v' || (i %% %d)" % d, "bool": "i %% %d = 0" % d}[c.kind]
        if c.nullable and self.chance(0.7):
            e = "CASE WHEN i %% %d = 0 THEN NULL ELSE %s END" % (self.rng.randint(2, 13), e)
        return e

    def load(self, n, first, cols):
        """Rows first .. first + n - 1 of `s` (keys i * step)."""
        if n == 0:
            return []
        return ["WITH RECURSIVE n(i) AS (SELECT %d UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
                "INSERT INTO s (id, %s) SELECT i * %d, %s FROM n" % (
                    first, first + n - 1, ", ".join(c.name for c in cols), self.step,
                    ", ".join(self.value_expr(c) for c in cols))]

    def schema(self):
        rng = self.rng
        self.cols = [Col("c%d" % i, self.pick(list(KINDS)), self.chance(0.75)) for i in range(1, rng.randint(3, 6))]
        self.strict = self.chance(0.3)
        self.step = self.pick([1, 2, 3])
        self.n = self.pick([0, 1, 7, 40, 300, 300, 5000, 9000])
        sql = "CREATE TABLE s (id BIGINT PRIMARY KEY, %s)" % ", ".join(c.ddl() for c in self.cols)
        out = [Query(sql + (" STRICT" if self.strict else ""), pg_sql=sql)]
        out += self.load(self.n, 1, self.cols)
        shape = self.pick(["plain", "plain", "added", "dropped"])
        if shape == "added":
            c = Col("c9", self.pick(list(KINDS)), self.chance(0.5))
            out.append("ALTER TABLE s ADD COLUMN %s DEFAULT %s" % (c.ddl(), self.pick(CONSTS[c.kind])))
            self.cols.append(c)
            extra = rng.randint(0, 30)
            out += self.load(extra, self.n + 1, self.cols)
            self.n += extra
        elif shape == "dropped" and len(self.cols) > 1:
            gone = self.cols.pop(rng.randrange(len(self.cols)))
            out.append("ALTER TABLE s DROP COLUMN %s" % gone.name)
        self.big = self.n > 300
        for i in range(rng.randint(3, 5)):
            out += self.target("t%d" % i)
        return out

    # ------------------------------------------------------------- targets
    def target(self, name):
        rng = self.rng
        kind = self.pick(["same", "same", "notnull", "widen", "strict", "index", "check", "added", "dropped"])
        cols = [c.ddl() for c in self.cols]
        out = []
        if kind == "notnull":
            i = rng.randrange(len(cols))
            cols[i] = self.cols[i].ddl(nullable=False)
        elif kind == "widen":
            ints = [i for i, c in enumerate(self.cols) if c.kind == "int"]
            if ints:
                i = self.pick(ints)
                cols[i] = self.cols[i].ddl(kind="real")
        elif kind == "check":
            ints = [i for i, c in enumerate(self.cols) if c.kind == "int"]
            if ints:
                i = self.pick(ints)
                cols[i] = self.cols[i].ddl(check="%s > %d" % (self.cols[i].name, rng.randint(-4, 0)))
        body = "id BIGINT PRIMARY KEY, " + ", ".join(cols)
        if kind == "added":
            body = "id BIGINT PRIMARY KEY, " + ", ".join(cols[:-1]) if len(cols) > 1 else body
        if kind == "dropped":
            body += ", zz TEXT"
        sql = "CREATE TABLE %s (%s)" % (name, body)
        strict = self.strict != (kind == "strict")
        out.append(Query(sql + (" STRICT" if strict else ""), pg_sql=sql))
        if kind == "index":
            out.append("CREATE INDEX %s_i ON %s (%s)" % (name, name, self.pick(self.cols).name))
        # a row before the layout changes, so that old records are shorter
        out += self.prefill(name, lead=len(cols) - 1 if kind == "added" and len(cols) > 1 else None)
        if kind == "added" and len(cols) > 1:
            out.append("ALTER TABLE %s ADD COLUMN %s DEFAULT %s" % (name, cols[-1], self.pick(CONSTS[self.cols[-1].kind])))
        if kind == "dropped":
            out.append("ALTER TABLE %s DROP COLUMN zz" % name)
        self.targets[name] = kind
        return out

    def row_of(self, key, cols=None):
        cols = self.cols if cols is None else cols
        vals = {"int": "1", "real": "1.5", "text": "'pre'", "bool": "true"}
        return "(%d, %s)" % (key, ", ".join(vals[c.kind] for c in cols))

    def prefill(self, name, lead=None):
        """None, a row whose key the source has (first, middle or last), or one
        it has not; `lead`: only the first columns are there yet."""
        k = self.rng.random()
        if k < 0.4 or self.n == 0:
            return []
        if k < 0.8:
            key = self.pick([1, max(1, self.n // 2), self.n]) * self.step
        else:
            key = (self.n + 5) * self.step
        cols = self.cols[:lead] if lead is not None else self.cols
        return ["INSERT INTO %s (id, %s) VALUES %s" % (name, ", ".join(c.name for c in cols), self.row_of(key, cols))]

    # -------------------------------------------------------------- writes
    def names(self):
        return ", ".join(["id"] + [c.name for c in self.cols])

    def copy(self):
        t = self.pick(list(self.targets))
        k = self.rng.random()
        names = self.names()
        if k < 0.35:
            sql = "INSERT INTO %s SELECT * FROM s" % t
        elif k < 0.5:
            sql = "INSERT INTO %s (%s) SELECT * FROM s" % (t, names)
        elif k < 0.6:
            sql = "INSERT INTO %s SELECT %s FROM s" % (t, names)
        elif k < 0.67:
            sql = "INSERT INTO %s SELECT %s FROM s x" % (t, ", ".join("x." + n for n in names.split(", ")))
        elif k < 0.77:
            sql = "INSERT INTO %s SELECT * FROM s WHERE id %% %d = %d" % (t, self.rng.randint(2, 4), self.rng.randint(0, 1))
        elif k < 0.85:
            order = names.split(", ")
            self.rng.shuffle(order)
            sql = "INSERT INTO %s (%s) SELECT %s FROM s" % (t, ", ".join(order), ", ".join(order))
        else:
            other = self.pick([x for x in self.targets if x != t])
            sql = "INSERT INTO %s SELECT * FROM %s" % (t, other)
        if not self.big and self.chance(0.2):
            sql += " RETURNING id"
        # room for the copy now and then: all rows gone, or those past a key
        k = self.rng.random()
        first = ([Query("DELETE FROM %s" % t)] if k < 0.35 else
                 [Query("DELETE FROM %s WHERE id > %d" % (t, self.rng.randint(0, max(1, self.n))))] if k < 0.5 else [])
        return first + [Query(sql)]

    def delete(self):
        t = self.pick(list(self.targets))
        return [Query(self.pick(["DELETE FROM %s" % t, "DELETE FROM %s WHERE id %% 3 = 0" % t,
                                 "DELETE FROM %s WHERE id > %d" % (t, self.rng.randint(0, max(1, self.n)))]))]

    def write(self):
        return self.copy() if self.chance(0.75) else self.delete()

    # --------------------------------------------------------------- reads
    def digest(self, t):
        """The rows of `t`: whole when few, else counts, sums, bounds and a page."""
        if not self.big:
            return [Query("SELECT * FROM %s ORDER BY id" % t, ordered=True)]
        parts = ["count(*)", "CAST(sum(id) AS BIGINT)"]
        for c in self.cols:
            parts.append("count(%s)" % c.name)
            if c.kind == "int":
                parts.append("CAST(sum(%s) AS BIGINT)" % c.name)
            if c.kind == "real":
                parts.append("sum(%s)" % c.name)
            if c.kind in ("int", "real", "text"):
                parts += ["min(%s)" % c.name, "max(%s)" % c.name]
            if c.kind == "bool":
                parts.append("count(*) FILTER (WHERE %s)" % c.name)
        return [Query("SELECT %s FROM %s" % (", ".join(parts), t)),
                Query("SELECT * FROM %s ORDER BY id LIMIT 25 OFFSET %d" % (t, self.rng.randint(0, self.n)),
                      ordered=True)]

    def checks(self):
        return [q for t in self.targets for q in self.digest(t)]

    def probes(self):
        return self.digest("s")


def workload(rng) -> Workload:
    g = Gen(rng)
    w = Workload(setup=g.schema())
    w.queries += g.checks()
    w.queries += write_steps(g, rng.randrange(12, 25), 0.15, 0.3, 0.08)
    w.queries.append(Query("SELECT count(*) FROM s", reopen=True))
    w.queries += g.checks()
    return w


# our file's integrity check at the end of a seed
final_check = file_intact
