"""Statements refused part-way: constraint failures in the middle of a write.

One seed builds a parent `p` (INTEGER key, a UNIQUE column `u`, a NOT NULL
column `v` with a DEFAULT and perhaps a CHECK, a text `w` with a DEFAULT,
a STORED generated column `g` over `v` and `u`, perhaps a table CHECK over
two columns, secondary indexes, a UNIQUE expression index over lower(w) and a
partial UNIQUE index over `v`), a child `c` referencing either p's key or
its UNIQUE column with random ON DELETE / ON UPDATE actions (and perhaps
NOT NULL, a CHECK and a DEFAULT that names an existing parent or none), a
grandchild `d` under `c` with actions of its own, a `log` table that
data-modifying WITH items write into, and `q`, which has no index, CHECK or
reference, so that its UPDATEs take the record paths (in place over key
ranges, by key, compiled with parameters) over NOT NULL columns, a STORED
generated column, perhaps a NOT NULL VIRTUAL one, and columns added with a
DEFAULT after its first rows.

The writes: multi-row INSERT ... VALUES with columns left to their DEFAULTs
and the generated column computed, one row now and then breaking the key,
UNIQUE, NOT NULL, a CHECK or a reference; INSERT ... SELECT from the table
itself (new keys shifted, so that they meet old keys now and then); UPDATEs
of many rows that break a constraint on some of them (a CHECK through
arithmetic, NOT NULL through CASE, UNIQUE through constants, keys moved
under their children's actions, overflow inside the generated column,
division by zero in SET); DELETEs that a RESTRICT / NO ACTION grandchild or
child refuses below a CASCADE; data-modifying WITH items whose outer write
fails (or whose own write fails), with RETURNING throughout. After every
write each table is compared whole, and point, range and count lookups go
through every index (an entry a refused statement left behind, or one it
took away, shows there). Writes run alone and in write transactions (under
a savepoint each, with COMMIT or ROLLBACK), now and then after our file was
closed and opened again, or replaced by a compacted copy or a backup our
database wrote; in some seeds under a page cache of a few pages or with
secure delete; our file's integrity check runs at the end.

Kept out on purpose (documented behaviour of either engine):
  - UNIQUE values are checked as each row is written, in both engines, so an
    UPDATE whose new values meet the old values of rows it changes later
    succeeds or fails by visiting order: moves of `id` and `u` shift a range
    onto a range they do not overlap (x + 1000 for x < 1000, x - 1000 for
    1000 <= x < 2000), constants go to all the rows chosen, `w` changes keep
    lower(w) or set a constant, and `v` (in the partial UNIQUE index over
    rows with u >= 1000) changes only outside that index;
  - a row's reference is checked as it is written here and at the end of
    the statement in PostgreSQL, and RESTRICT refuses at once here: no table
    references itself and `c` has one reference only, so no statement both
    breaks and mends a reference;
  - a statement that may fail with a data error (overflow, division by zero)
    on one row and break a constraint on another reports whichever row comes
    first: such statements count as agreeing when both engines fail them;
  - PostgreSQL has no VIRTUAL generated columns (15) and INTEGER is 64-bit
    here: its generated columns are STORED (computed as the row is written,
    so the VIRTUAL one's expression fails on no row) and integer columns
    are BIGINT;
  - a failed statement inside a transaction aborts PostgreSQL's whole
    transaction: each statement there runs under a savepoint of its own;
  - error messages are our own.
"""
from __future__ import annotations

from peer import REOPEN_WAYS, Query, Workload, RandomChoices, file_intact, storage_options, write_steps

ACTIONS = ["CASCADE", "SET NULL", "SET DEFAULT", "RESTRICT", "NO ACTION"]
TEXTS = ["a", "A", "b", "bb", "Bb", "x", "", "é"]
BIG = 4611686018427387904  # 2^62: doubling it leaves the 64-bit range


class Gen(RandomChoices):
    # the reads after a write now and then meet the file reopened, compacted
    # or restored from a backup (references, triggers and the audit log
    # rewritten with every index)
    reopen_ways = REOPEN_WAYS

    def __init__(self, rng):
        self.rng = rng
        self.next_id = {"p": 1, "c": 1, "d": 1, "log": 1}
        self.in_tx = False

    # ------------------------------------------------------------- schema
    def schema(self):
        rng = self.rng
        self.v_check = self.chance(0.7)
        self.pair_check = self.chance(0.5)
        self.lower_unique = self.chance(0.5)
        self.partial_unique = self.chance(0.4)
        self.v_default = self.pick([0, 1, 5, 25])
        # what c references: p's key or its UNIQUE column
        self.c_ref = self.pick(["id", "u"])
        self.c_del, self.c_upd = self.pick(ACTIONS), self.pick(ACTIONS)
        self.c_notnull = self.chance(0.3)
        self.c_default = self.pick([None, 1, 2, 999])
        self.d_del = self.pick(ACTIONS)
        self.d_upd = self.pick(ACTIONS)
        self.d_default = self.pick([None, 1, 999])
        self.x_check = self.chance(0.5)
        p = ["id BIGINT PRIMARY KEY", "u BIGINT UNIQUE",
             "v BIGINT NOT NULL DEFAULT %d%s" % (self.v_default, " CHECK (v BETWEEN 0 AND 20)" if self.v_check else ""),
             "w TEXT DEFAULT %s" % self.pick(["'dflt'", "'a'", "upper('q')", "NULL"]),
             "g BIGINT GENERATED ALWAYS AS (v * 3 + coalesce(u, 0)) STORED"]
        if self.pair_check:
            p.append("CONSTRAINT uv CHECK (u IS NULL OR u <> v)")
        out = ["CREATE TABLE p (%s)" % ", ".join(p)]
        pool = ["CREATE INDEX p_v ON p (v)", "CREATE INDEX p_wv ON p (w, v)", "CREATE INDEX p_g ON p (g DESC)",
                "CREATE INDEX p_e ON p ((v + u))"]
        out += rng.sample(pool, rng.randint(0, len(pool)))
        if self.lower_unique:
            out.append("CREATE UNIQUE INDEX p_lw ON p (lower(w))")
        if self.partial_unique:
            out.append("CREATE UNIQUE INDEX p_pv ON p (v) WHERE u >= 1000")
        c = ["id BIGINT PRIMARY KEY",
             "pid BIGINT%s%s REFERENCES p (%s) ON DELETE %s ON UPDATE %s" % (
                 " NOT NULL" if self.c_notnull else "",
                 " DEFAULT %d" % self.c_default if self.c_default is not None else "",
                 self.c_ref, self.c_del, self.c_upd),
             "x BIGINT DEFAULT 1%s" % (" CHECK (x >= 0)" if self.x_check else ""),
             "t TEXT"]
        out.append("CREATE TABLE c (%s)" % ", ".join(c))
        if self.chance(0.6):
            out.append("CREATE INDEX c_pid ON c (pid)")
        if self.chance(0.4):
            out.append("CREATE INDEX c_xt ON c (x, t)")
        out.append("CREATE TABLE d (id BIGINT PRIMARY KEY, cid BIGINT%s REFERENCES c (id) ON DELETE %s ON UPDATE %s, "
                   "n BIGINT NOT NULL DEFAULT 0)" % (
                       " DEFAULT %d" % self.d_default if self.d_default is not None else "", self.d_del, self.d_upd))
        if self.chance(0.5):
            out.append("CREATE INDEX d_cid ON d (cid)")
        out.append("CREATE TABLE log (id BIGINT PRIMARY KEY, src TEXT NOT NULL, n BIGINT)")
        out += self.q_schema()
        # rows that break nothing
        out += self.fill()
        return out

    def q_schema(self):
        """`q`: no index, CHECK or reference, so that its UPDATEs take the
        record paths (in place over a key range, by key, compiled with
        parameters); NOT NULL columns, a STORED generated column and perhaps
        a NOT NULL VIRTUAL one (STORED in PostgreSQL; its expression fails
        on no row)."""
        self.q_virtual = self.chance(0.5)
        cols = ["id BIGINT PRIMARY KEY", "n BIGINT NOT NULL", "m BIGINT NOT NULL DEFAULT 1", "s TEXT",
                "gq BIGINT GENERATED ALWAYS AS (n * m) STORED"]
        pg = list(cols)
        if self.q_virtual:
            cols.append("vq TEXT GENERATED ALWAYS AS (s || 'v') VIRTUAL NOT NULL")
            pg.append("vq TEXT GENERATED ALWAYS AS (s || 'v') STORED NOT NULL")
        rows = ", ".join("(%d, %d, %d, '%s')" % (i, self.rng.randint(-5, 20), self.rng.randint(0, 3), self.pick(TEXTS))
                         for i in range(1, self.rng.randint(3, 16)))
        self.q_rows = rows.count("(")
        return [Query("CREATE TABLE q (%s)" % ", ".join(cols), pg_sql="CREATE TABLE q (%s)" % ", ".join(pg)),
                Query("INSERT INTO q (id, n, m, s) VALUES " + rows)]

    def fill(self):
        out = []
        n = self.rng.randint(4, 14)
        us = self.rng.sample(range(0, 30), n)
        ws = list(TEXTS) if not self.lower_unique else [t for t in TEXTS if t not in ("A", "Bb")]
        rows = []
        self.p_rows = []
        for u in us:
            i = self.take("p")
            v = self.rng.randint(0, 12)
            if self.pair_check and u == v:
                u += 30
            w = self.pick(ws)
            if self.lower_unique:
                ws.remove(w)
                if not ws:
                    ws = ["w%d" % i]
            u = self.maybe_null(u, 0.15)
            if u != "NULL":
                self.p_rows.append(int(u))
            rows.append("(%d, %s, %d, %s)" % (i, u, v, "'%s'" % w))
        out.append("INSERT INTO p (id, u, v, w) VALUES " + ", ".join(rows))
        crow = []
        for _ in range(self.rng.randint(3, 12)):
            i = self.take("c")
            crow.append("(%d, %s, %d, %s)" % (i, self.parent_ref(exists=True), self.rng.randint(0, 5),
                                               self.pick(["'k'", "NULL", "'m'"])))
        out.append("INSERT INTO c VALUES " + ", ".join(crow))
        drow = []
        for _ in range(self.rng.randint(0, 8)):
            cid = self.pick([str(self.rng.randint(1, self.next_id["c"] - 1)), "NULL"])
            drow.append("(%d, %s, %d)" % (self.take("d"), cid, self.rng.randint(0, 3)))
        if drow:
            out.append("INSERT INTO d VALUES " + ", ".join(drow))
        out.append("INSERT INTO log VALUES (1, 'seed', 0), (5, 'seed', 0), (50, 'seed', 1)")
        self.next_id["log"] = 60
        return out

    # ------------------------------------------------------------- values
    def take(self, table):
        i = self.next_id[table]
        self.next_id[table] += 1
        return i

    def maybe_null(self, x, p=0.1):
        return "NULL" if self.chance(p) else str(x)

    def parent_ref(self, exists=False):
        """A value for c.pid: a parent that probably exists, or (unless
        `exists`) NULL or one that does not."""
        if self.c_ref == "id":
            good = str(self.rng.randint(1, max(1, self.next_id["p"] - 1)))
        else:
            good = str(self.pick(self.p_rows or [0]))
        if exists:
            return good if self.c_notnull or self.chance(0.85) else "NULL"
        return self.pick([good, good, good, "NULL", "777", "-1"])

    def text(self):
        # (mostly new texts where lower(w) is UNIQUE, else nearly every insert fails)
        if self.lower_unique and self.chance(0.6):
            return "'n%d'" % self.rng.randint(0, 10000)
        return self.pick(["'%s'" % t for t in TEXTS] + ["NULL", "'w%d'" % self.rng.randint(0, 99)])

    def fresh_or_old(self, table):
        return self.take(table) if self.chance(0.85) else self.rng.randint(1, max(1, self.next_id[table] - 1))

    # --------------------------------------------------------- predicates
    def p_pred(self):
        return self.pick(["id %% 2 = %d" % self.rng.randint(0, 1), "v > %d" % self.rng.randint(0, 10),
                          "u < %d" % self.rng.randint(0, 40), "w = '%s'" % self.pick(TEXTS), "id BETWEEN %d AND %d" % (
                              self.rng.randint(1, 8), self.rng.randint(4, 20)), "true", "u IS NULL",
                          "id = %d" % self.rng.randint(1, 15), "lower(w) = 'b'", "g > %d" % self.rng.randint(0, 60)])

    def c_pred(self):
        return self.pick(["id %% 3 = %d" % self.rng.randint(0, 2), "pid = %s" % self.parent_ref(True),
                          "x > %d" % self.rng.randint(0, 4), "true", "t IS NULL", "id < %d" % self.rng.randint(2, 10)])

    # -------------------------------------------------------------- writes
    def ret(self, cols):
        return " RETURNING " + cols if self.chance(0.35) else ""

    def insert_p(self):
        n = self.rng.randint(1, 5)
        cols = ["id", "u", "v", "w"]
        leave = [c for c in ("u", "v", "w") if self.chance(0.25)]
        cols = [c for c in cols if c not in leave]
        rows = []
        for _ in range(n):
            vals = {"id": str(self.fresh_or_old("p")),
                    "u": self.maybe_null(self.pick([self.rng.randint(0, 40), self.rng.randint(1000, 1030)]), 0.2),
                    "v": self.pick([str(self.rng.randint(0, 20)), str(self.rng.randint(-3, 25)), "NULL"]
                                   if self.chance(0.3) else [str(self.rng.randint(0, 15))]),
                    "w": self.text()}
            rows.append("(" + ", ".join(vals[c] for c in cols) + ")")
        return [Query("INSERT INTO p (%s) VALUES %s%s" % (", ".join(cols), ", ".join(rows), self.ret("id, g, w")))]

    def insert_p_select(self):
        shift = self.pick([100, 200, 1000, 5])
        ushift = self.pick([100, 300, 0])
        # new keys and u values come from distinct old ones, so they are
        # distinct among themselves: only old rows can meet them
        return [Query("INSERT INTO p (id, u, v, w) SELECT id + %d, u + %d, %s, %s FROM p WHERE %s%s" % (
            shift, ushift, self.pick(["v", "v + 1", "v * 2", "20 - v"]),
            self.pick(["w", "w || 'i'", "NULL", "upper(w)"]), self.p_pred(), self.ret("id, u, g")))]

    def update_p(self):
        """(statements, may fail with a data error)"""
        k = self.rng.random()
        where = self.p_pred()
        data = False
        if k < 0.25:
            sets = self.pick(["v = v + %d" % self.rng.randint(-3, 8), "v = 20 - v", "v = v * 2",
                              "v = CASE WHEN id % 3 = 0 THEN NULL ELSE v END", "v = coalesce(u, v)"])
            if self.partial_unique:
                # outside the partial UNIQUE index over v only
                where = "(%s) AND (u IS NULL OR u < 1000)" % where
        elif k < 0.33:
            # a subquery over the table being written: every row sees the
            # table as it was when the statement began
            sets = self.pick(["v = (SELECT count(*) FROM p q WHERE q.v < %d)" % self.rng.randint(1, 12),
                              "v = v + (SELECT min(q.v) FROM p q WHERE q.id > p.id)",
                              "v = (SELECT max(q.v) FROM p q) - v",
                              "v = coalesce((SELECT q.v FROM p q WHERE q.id = p.id + 1), 0)"])
            if self.partial_unique:
                where = "(%s) AND (u IS NULL OR u < 1000)" % where
        elif k < 0.4:
            sets = self.pick(["u = u + 1000", "u = NULL", "u = %d" % self.rng.randint(0, 40)])
            if sets == "u = u + 1000":
                where = "(%s) AND u < 1000" % where
            elif self.chance(0.4):
                sets, where = "u = u - 1000", "(%s) AND u >= 1000 AND u < 2000" % where
        elif k < 0.55:
            sets = self.pick(["id = id + 1000", "id = %d" % self.rng.randint(1, 20)])
            if sets == "id = id + 1000":
                where = "(%s) AND id < 1000" % where
                if self.chance(0.4):
                    sets, where = "id = id - 1000", "(%s) AND id >= 1000 AND id < 2000" % self.p_pred()
        elif k < 0.7:
            sets = self.pick(["w = upper(w)", "w = lower(w)", "w = '%s'" % self.pick(TEXTS), "w = NULL"])
            if sets == "w = lower(w)" and self.lower_unique:
                sets = "w = upper(w)"
        elif k < 0.85:
            # failing arithmetic on some rows: overflow in v or in g, division by zero
            data = True
            sets = self.pick(["v = v * %d" % BIG, "v = 10 / (v - %d)" % self.rng.randint(0, 10),
                              "u = u * %d" % BIG, "v = v + 9223372036854775807"])
            if self.partial_unique and sets.startswith("v"):
                where = "(%s) AND (u IS NULL OR u < 1000)" % where
        else:
            sets = "v = %d, w = %s" % (self.rng.randint(0, 22), self.pick(["w || 'z'", "upper(w)", "w"]))
            if self.lower_unique:
                sets = sets.replace("w || 'z'", "upper(w)")
            if self.partial_unique:
                where = "(%s) AND (u IS NULL OR u < 1000)" % where
        return [Query("UPDATE p SET %s WHERE %s%s" % (sets, where, self.ret("id, u, v, g")),
                      any_error=data and self.integrity_risk())], data

    def integrity_risk(self):
        return self.v_check or self.pair_check or self.partial_unique

    def delete_p(self):
        where = self.p_pred()
        if self.chance(0.3):
            # against the table as it was when the statement began
            where = self.pick(["v > (SELECT avg(q.v) FROM p q)",
                               "id < (SELECT max(q.id) FROM p q) - %d" % self.rng.randint(1, 6),
                               "EXISTS (SELECT 1 FROM p q WHERE q.id = p.id + 1)",
                               "v >= (SELECT min(q.v) FROM p q WHERE q.id <> p.id)"])
        return [Query("DELETE FROM p WHERE %s%s" % (where, self.ret("id, u")))]

    def insert_c(self):
        rows = []
        cols = self.pick([("id", "pid", "x", "t"), ("id", "pid"), ("id", "x"), ("id", "t")])
        for _ in range(self.rng.randint(1, 4)):
            vals = {"id": str(self.fresh_or_old("c")), "pid": self.parent_ref(),
                    "x": str(self.pick([0, 1, 3, -1])), "t": self.pick(["'k'", "NULL", "'n'"])}
            rows.append("(" + ", ".join(vals[c] for c in cols) + ")")
        return [Query("INSERT INTO c (%s) VALUES %s%s" % (", ".join(cols), ", ".join(rows), self.ret("*")))]

    def update_c(self):
        sets = self.pick(["pid = %s" % self.parent_ref(), "pid = NULL", "x = x - %d" % self.rng.randint(1, 3),
                          "id = id + 1000", "t = 'u', x = x + 1", "pid = pid + 1"])
        where = self.c_pred()
        if sets == "id = id + 1000":
            where = "(%s) AND id < 1000" % where
        return [Query("UPDATE c SET %s WHERE %s%s" % (sets, where, self.ret("id, pid, x")))]

    def delete_c(self):
        return [Query("DELETE FROM c WHERE %s%s" % (self.c_pred(), self.ret("id")))]

    def insert_d(self):
        rows = ", ".join("(%d, %s, %s)" % (self.fresh_or_old("d"), self.pick(["1", "2", "3", "5", "NULL", "888"]),
                                           self.pick(["0", "1", "NULL"]))
                         for _ in range(self.rng.randint(1, 4)))
        return [Query("INSERT INTO d VALUES %s%s" % (rows, self.ret("id, cid")))]

    def with_write(self):
        """A data-modifying WITH item feeding another table's write."""
        shift = self.pick([0, 4, 49, 100, 200])
        k = self.rng.random()
        if k < 0.3:
            sql = ("WITH x AS (DELETE FROM %s RETURNING id) INSERT INTO log (id, src, n) SELECT id + %d, 'del', id FROM x"
                   % (self.pick(["c WHERE " + self.c_pred(), "d WHERE n > 0", "d WHERE cid IS NULL"]), shift))
        elif k < 0.55:
            where = self.p_pred()
            if self.partial_unique:
                where = "(%s) AND (u IS NULL OR u < 1000)" % where
            sql = ("WITH x AS (UPDATE p SET v = v + %d WHERE %s RETURNING id, v) "
                   "INSERT INTO log (id, src, n) SELECT id + %d, 'upd', v FROM x" % (
                       self.rng.randint(-2, 9), where, shift))
        elif k < 0.8:
            sql = ("WITH x AS (INSERT INTO log (id, src, n) SELECT id + %d, 'cp', x FROM c WHERE %s RETURNING n) "
                   "UPDATE d SET n = n + 1 WHERE cid IN (SELECT n FROM x)" % (shift, self.c_pred()))
        else:
            sql = ("WITH x AS (INSERT INTO log (id, src, n) VALUES (%d, 'one', %d), (%d, %s, 0) RETURNING id, n) "
                   "DELETE FROM p WHERE id IN (SELECT n FROM x)" % (
                       self.take("log"), self.rng.randint(1, 12), self.pick([self.take("log"), 1, 5]),
                       self.pick(["'two'", "NULL"])))
        return [Query(sql + self.ret("*"))]

    def q_range(self):
        lo = self.rng.randint(1, self.q_rows)
        return self.pick(["id >= %d AND id < %d" % (lo, lo + self.rng.randint(1, 6)), "id = %d" % lo,
                          "id > %d" % lo, "n > %d" % self.rng.randint(-3, 15), "true"])

    def update_q(self):
        """UPDATEs of `q` that fail on some rows with one kind of error each
        (data errors, or NOT NULL), or on none; a text run twice with
        parameters now and then."""
        if self.chance(0.25):
            sql = self.pick(["UPDATE q SET n = $1 WHERE id = $2", "UPDATE q SET n = n + $1 WHERE id >= $2 AND id < $2 + 3",
                             "UPDATE q SET s = $1 WHERE id = $2", "UPDATE q SET m = $1 WHERE id >= $2"])
            def args():
                v = self.pick([0, 1, -4, 7, BIG, None] if " s = " not in sql else ["z", "", None])
                return [v, self.rng.randint(1, self.q_rows)]
            return [Query(sql, params=args()), Query(sql, params=args())]
        sets = self.pick(["n = n + %d" % self.rng.randint(-3, 5), "n = n * %d" % BIG, "m = m + 1, n = n - 1",
                          "n = 100 / (n - %d)" % self.rng.randint(-2, 6), "m = %d" % BIG,
                          "n = CASE WHEN id %% 3 = %d THEN NULL ELSE n END" % self.rng.randint(0, 2),
                          "s = NULL", "s = upper(s)", "s = CASE WHEN n > %d THEN NULL ELSE s END" % self.rng.randint(0, 15),
                          "m = NULL"])
        return [Query("UPDATE q SET %s WHERE %s%s" % (sets, self.q_range(), self.ret("id, gq")))]

    def add_q_column(self):
        """A column added to `q` (so that older records are shorter than the
        table), then the record paths over both."""
        self.q_added = getattr(self, "q_added", 0) + 1
        c = "a%d" % self.q_added
        return [Query("ALTER TABLE q ADD COLUMN %s BIGINT NOT NULL DEFAULT %d" % (c, self.rng.randint(0, 9))),
                Query("UPDATE q SET %s = %s + 1 WHERE %s" % (c, c, self.q_range()))]

    WRITES = [("update_q", 4), ("add_q_column", 1), ("insert_p", 5), ("insert_p_select", 2), ("update_p", 6),
              ("delete_p", 3), ("insert_c", 3),
              ("update_c", 3), ("delete_c", 2), ("insert_d", 2), ("with_write", 3)]

    def write(self):
        names = [n for n, wgt in self.WRITES for _ in range(wgt)]
        r = getattr(self, self.pick(names))()
        return r[0] if isinstance(r, tuple) else r

    # --------------------------------------------------------------- reads
    def checks(self):
        """Every table whole, in key order."""
        return [Query("SELECT * FROM %s ORDER BY id" % t, ordered=True) for t in ("p", "c", "d", "log", "q")]

    def probes(self):
        """Lookups that go through the indexes (and the same counted)."""
        v, u = self.rng.randint(0, 15), self.pick([self.rng.randint(0, 40), self.rng.randint(1000, 1040)])
        qs = ["SELECT id FROM p WHERE v = %d ORDER BY id" % v,
              "SELECT id, v FROM p WHERE u = %d" % u,
              "SELECT count(*) FROM p WHERE u BETWEEN %d AND %d" % (u, u + 20),
              "SELECT id FROM p WHERE lower(w) = '%s' ORDER BY id" % self.pick(TEXTS).lower(),
              "SELECT id, g FROM p WHERE g >= %d ORDER BY g DESC, id LIMIT 3" % self.rng.randint(0, 60),
              "SELECT w, v FROM p WHERE w >= '%s' ORDER BY w, v, id" % self.pick(TEXTS),
              "SELECT id FROM p WHERE v + u = %d ORDER BY id" % self.rng.randint(0, 60),
              "SELECT id FROM p WHERE u >= 1000 AND v = %d" % v,
              "SELECT id FROM c WHERE pid = %s ORDER BY id" % self.parent_ref(True),
              "SELECT count(*), count(pid) FROM c",
              "SELECT id FROM c WHERE x = %d AND t IS NOT NULL ORDER BY id" % self.rng.randint(0, 4),
              "SELECT id FROM d WHERE cid = %d ORDER BY id" % self.rng.randint(1, 8),
              "SELECT p.id, count(c.id) FROM p LEFT JOIN c ON c.pid = p.%s GROUP BY p.id ORDER BY p.id" % self.c_ref]
        return [Query(q, ordered=" ORDER BY " in q) for q in self.rng.sample(qs, 4)]

    def all_probes(self):
        return self.checks() + self.probes() + self.probes()


def workload(rng) -> Workload:
    g = Gen(rng)
    w = Workload(setup=g.schema(), ours_options=storage_options(rng))
    w.queries += g.checks()
    w.queries += write_steps(g, rng.randrange(25, 45), 0.15, 0.25, 0.08)
    w.queries += g.all_probes()
    w.queries.append(Query("SELECT count(*) FROM p", reopen=True))
    w.queries += g.all_probes()
    return w


# our file's integrity check at the end of a seed
final_check = file_intact
