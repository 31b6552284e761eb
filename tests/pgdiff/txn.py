"""Transactions and savepoints on one connection, on both engines.

One seed builds `a` (NOT NULL, CHECK and UNIQUE columns, AFTER row triggers
appending to `log`), `b` referencing `a` with ON DELETE CASCADE (values past
one page), `c` referencing it with ON DELETE SET NULL (dropped and made
again in transactions), `e` whose reference to `a` is checked at COMMIT,
`clk` (NOW() and statement_timestamp() written), and a materialized view.
Then rounds: statements outside a transaction (a failing one leaves
nothing), and transactions: BEGIN or BEGIN READ ONLY in their several
spellings, nested SAVEPOINT / RELEASE / ROLLBACK TO (names reused and in
either case, release of an outer savepoint, rollback to an outer one),
writes of every kind between them (INSERT of one and several rows, INSERT
... SELECT, bulk inserts, upserts, UPDATE, DELETE with cascades, TRUNCATE,
RETURNING, writes inside SELECT, EXPLAIN ANALYZE, parameterized statements
run again and again, scripts), DDL (CREATE / DROP / RENAME TABLE, TEMP
tables, also hiding permanent ones, ADD / DROP / RENAME COLUMN, CREATE
[UNIQUE] INDEX, DROP INDEX, CREATE [OR REPLACE] / DROP VIEW, trigger
ENABLE / DISABLE, REINDEX, REFRESH), statements that fail (key, NOT NULL,
CHECK, UNIQUE and reference violations, division by zero and overflow in
reads, writes and RETURNING lists, a failing UNIQUE index build or ADD
COLUMN, a reference broken at COMMIT), transaction control where it is
refused (BEGIN inside a transaction, COMMIT without one, unknown savepoint
names, SAVEPOINT inside BEGIN READ ONLY), and our file closed in the middle
of a transaction. Every table touched is read after each step, every table
and view after the transaction ends and after our file was closed and
opened again (no table of the ended connection left behind); the catalog
(tables, views, columns) after each transaction.

Where the engines differ on purpose, this area's `Pair` translates:
  - PostgreSQL aborts its whole transaction after any error; ours keeps the
    transaction when the failed statement changed nothing, and otherwise
    refuses every statement but transaction control until ROLLBACK or
    ROLLBACK TO a savepoint taken before the failure (COMMIT then fails and
    commits nothing). PostgreSQL runs each statement of a transaction under a
    savepoint of its own, rolled back when it fails; when our transaction is
    refusing statements after a failure (a `SELECT 1` after every failure
    tells), PostgreSQL's is left aborted (or made so), which is the same
    state: only ROLLBACK (TO) helps and COMMIT keeps nothing;
  - ours refuses BEGIN inside a transaction, COMMIT / ROLLBACK without one,
    SAVEPOINT in a read-only transaction and unknown savepoint names with an
    error of its own and leaves the transaction as it was; PostgreSQL warns,
    allows, or aborts: those statements run on ours only, against the
    expected error;
  - savepoint names are folded to lower case here, quoted or not: the
    generator does not quote them;
  - while our transaction refuses statements the generator sets no savepoint
    and releases none (ours allows both there, PostgreSQL neither);
  - PostgreSQL refuses ALTER TABLE, CREATE INDEX and TRUNCATE on tables with
    reference checks pending until COMMIT, and writes TEMP tables in a
    read-only transaction: the generator stays out of both;
  - scripts: PostgreSQL would run a multi-statement text as one transaction,
    it gets the statements one at a time;
  - TRUNCATE and EXPLAIN ANALYZE report differently: only success is compared;
  - a statement that fails on two rows may report either failure;
  - ADD COLUMN NOT NULL without a default over rows is unsupported here;
  - our INTEGER is 8 bytes wide, which PostgreSQL spells BIGINT; a sum of
    INTEGERs is an INTEGER here;
  - materialized views are listed in information_schema.tables here, TEMP
    tables as base tables of the one schema;
  - error messages are our own.
"""
from __future__ import annotations

import copy
import dataclasses

import peer
import viduvurar as v
from peer import Outcome, Query, Workload

POISONED = ("storage error: write transaction cannot be committed because an earlier "
            "mutation failed; roll it back")

# Our exception class -> an SQLSTATE of PostgreSQL's class for it, for the
# outcomes this area expects of ours without asking PostgreSQL.
CLASS_STATE = {"ProgrammingError": "42000", "OperationalError": "40000", "IntegrityError": "23000",
               "DataError": "22000", "NotSupportedError": "0A000"}



def control(sql: str) -> tuple[str, str] | None:
    """The transaction statement `sql` is, in one spelling, with the savepoint
    name folded; None for any other statement."""
    w = sql.upper().replace(",", " ").split()
    if w[0] in ("BEGIN", "START"):
        return ("BEGIN READ ONLY" if "ONLY" in w else "BEGIN"), ""
    if w[0] in ("COMMIT", "END"):
        return "COMMIT", ""
    if w[0] in ("ROLLBACK", "ABORT"):
        return ("ROLLBACK TO SAVEPOINT", w[-1].lower()) if "TO" in w else ("ROLLBACK", "")
    if w[0] == "SAVEPOINT":
        return "SAVEPOINT", w[1].lower()
    if w[0] == "RELEASE":
        return "RELEASE SAVEPOINT", w[-1].lower()
    return None


# Other spellings of the same statements, accepted by both.
SPELLINGS = {
    "BEGIN": ["BEGIN", "BEGIN", "BEGIN READ WRITE", "START TRANSACTION", "BEGIN WORK",
              "BEGIN ISOLATION LEVEL SERIALIZABLE"],
    "BEGIN READ ONLY": ["BEGIN READ ONLY", "START TRANSACTION READ ONLY",
                        "BEGIN TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY"],
    "COMMIT": ["COMMIT", "COMMIT", "END", "COMMIT WORK"],
    "ROLLBACK": ["ROLLBACK", "ROLLBACK", "ABORT", "ROLLBACK WORK"],
    "ROLLBACK TO SAVEPOINT": ["ROLLBACK TO SAVEPOINT", "ROLLBACK TO", "ROLLBACK WORK TO SAVEPOINT"],
    "RELEASE SAVEPOINT": ["RELEASE SAVEPOINT", "RELEASE"],
}

STATE = [None]  # the running Pair: the generator reads its transaction state


class Script(Query):
    """Statements run as one script (`Database.execute_script`): one after the
    other until the first failure, each in a transaction of its own outside
    BEGIN. PostgreSQL would run a multi-statement text as one transaction:
    it gets the statements one at a time (the parts joined by ";\n")."""


class Pair(peer.Pair):
    """`peer.Pair` with the transaction rules of both engines brought together
    (see the module comment)."""

    def __init__(self, folder=None, options=None, pg_ctype=None):
        super().__init__(folder, options, pg_ctype)
        self.in_tx = False
        self.read_only = False
        self.poisoned = False    # ours refuses statements until ROLLBACK (TO)
        self.stack: list[str] = []
        self.last: Outcome | None = None
        STATE[0] = self

    def expect(self, ours: Outcome, cls: str, message: str) -> Outcome:
        """The reference when ours alone runs a statement: ours itself when it
        failed with `cls` and `message`, else an outcome that disagrees."""
        if ours.kind == "error" and ours.error_class == cls and ours.message == message:
            return Outcome("error", error_class=CLASS_STATE[cls], message=message)
        return Outcome("rows", rows=[("expected %s: %s" % (cls, message),)])

    def ok(self, ours: Outcome) -> Outcome:
        return Outcome("rows", rows=ours.rows) if ours.kind == "rows" else Outcome("rows", rows=[("expected success",)])

    def reopen_ours(self, way="reopen"):
        super().reopen_ours(way)
        if self.in_tx:
            # closing ours abandons its transaction
            self.run_pg("ROLLBACK")
            self.end_tx()
        # our TEMP tables end with the connection; PostgreSQL's session goes on
        self.run_pg("DISCARD TEMP")

    def end_tx(self):
        self.in_tx = self.read_only = self.poisoned = False
        self.stack = []

    def script(self, q: Script):
        try:
            self.ours.execute_script(q.sql)
            ours = Outcome("rows", rows=[])
        except v.ReduvezError as e:
            ours = Outcome("error", error_class=type(e).__name__, message=str(e))
        if self.in_tx and self.poisoned:
            return ours, self.expect(ours, "OperationalError", POISONED)
        ref = Outcome("rows", rows=[])
        for part in q.sql.split(";\n"):
            if self.in_tx:
                self.run_pg("SAVEPOINT pgdiff_stmt")
            ref = self.run_pg(part)
            if ref.kind == "error" and ref.error_class == "25006":
                ref.error_class = "0A000"
            if self.in_tx:
                if ref.kind == "error":
                    self.run_pg("ROLLBACK TO SAVEPOINT pgdiff_stmt")
                self.run_pg("RELEASE SAVEPOINT pgdiff_stmt")
            if ref.kind == "error":
                break
        if ref.kind == "rows":
            ref = Outcome("rows", rows=[])
        if self.in_tx and ours.kind == "error" and not self.read_only and self.run_ours("SELECT 1").kind == "error":
            self.poisoned = True
            self.run_pg("SELECT 1/0")
        return ours, ref

    def compare(self, q: Query):
        if isinstance(q, Script):
            ours, ref = self.script(q)
            self.last = ours
            return ours, ref
        c = control(q.sql)
        ours, ref = self.control(q, *c) if c else self.statement(q)
        self.last = ours
        return ours, ref

    def statement(self, q: Query):
        if not self.in_tx:
            return super().compare(q)
        if self.poisoned:
            # PostgreSQL's transaction is aborted as well: not asked
            ours = self.run_ours(q.sql, q.params)
            return ours, self.expect(ours, "OperationalError", POISONED)
        self.run_pg("SAVEPOINT pgdiff_stmt")
        ours, ref = super().compare(q)
        if ref.kind == "error" and ref.error_class == "25006":
            ref.error_class = "0A000"   # a write in a read-only transaction: ours calls it unsupported
        if ours.kind == "error" and not self.read_only and self.run_ours("SELECT 1").kind == "error":
            self.poisoned = True
            if ref.kind != "error":
                self.run_pg("SELECT 1/0")
        else:
            if ours.kind == "error" or ref.kind == "error":
                self.run_pg("ROLLBACK TO SAVEPOINT pgdiff_stmt")
            self.run_pg("RELEASE SAVEPOINT pgdiff_stmt")
        return ours, ref

    def control(self, q: Query, kind: str, name: str):
        if kind.startswith("BEGIN"):
            if self.in_tx:
                # BEGIN is no transaction control: a refusing transaction refuses it too
                ours = self.run_ours(q.sql)
                if self.poisoned:
                    return ours, self.expect(ours, "OperationalError", POISONED)
                return ours, self.expect(ours, "ProgrammingError", "transaction already active")
            ours, ref = super().compare(q)
            if ours.kind == "rows":
                self.in_tx, self.read_only, self.poisoned, self.stack = True, kind != "BEGIN", False, []
            return ours, ref
        if not self.in_tx or (kind == "SAVEPOINT" and self.read_only):
            ours = self.run_ours(q.sql)
            return ours, self.expect(ours, "ProgrammingError", "no active transaction")
        if kind in ("COMMIT", "ROLLBACK"):
            if kind == "COMMIT" and self.poisoned:
                ours = self.run_ours(q.sql)
                self.run_pg("ROLLBACK")
                self.end_tx()
                return ours, self.expect(ours, "OperationalError", POISONED)
            self.end_tx()
            return super().compare(q)
        if kind == "SAVEPOINT":
            assert not self.poisoned, "the generator sets no savepoint in a refusing transaction"
            ours, ref = super().compare(q)
            if ours.kind == "rows":
                self.stack.append(name)
            return ours, ref
        if name not in self.stack:
            ours = self.run_ours(q.sql)
            return ours, self.expect(ours, "ProgrammingError", "savepoint '%s' does not exist" % name)
        at = len(self.stack) - 1 - self.stack[::-1].index(name)
        if kind == "RELEASE SAVEPOINT":
            assert not self.poisoned, "the generator releases no savepoint in a refusing transaction"
            del self.stack[at:]
            return super().compare(q)
        del self.stack[at + 1:]
        self.poisoned = False
        return super().compare(q)


# ---------------------------------------------------------------------------
# The generator

TEXTS = ["'a'", "'b'", "'c'", "''", "'Zürich'", "'日本'", "'it''s'", "NULL", "NULL", "'x y'", "'ß'", "'🙂'"]
# values past one page (overflow chains)
BIG = ["'%s'" % ("x" * 3000), "'%s'" % ("é" * 2500), "'%s'" % ("ab" * 9000)]


def ours_and_pg(sql: str) -> tuple[str, str]:
    """`sql` with {int} as our INTEGER and PostgreSQL's BIGINT."""
    return sql.replace("{int}", "INTEGER"), sql.replace("{int}", "BIGINT")


def q2(sql: str, **kw) -> Query:
    ours, pg = ours_and_pg(sql)
    return Query(ours, pg_sql=pg if pg != ours else None, **kw)


@dataclasses.dataclass
class Schema:
    """What the generator believes exists (ours decides: a statement that
    failed on ours changed nothing of this)."""
    a_extra: list = dataclasses.field(default_factory=list)   # extra INTEGER columns of a
    xs: dict = dataclasses.field(default_factory=dict)        # table -> extra column names
    indexes: dict = dataclasses.field(default_factory=dict)   # index -> table
    views: list = dataclasses.field(default_factory=list)
    temps: list = dataclasses.field(default_factory=list)     # TEMP tables of the session
    c: bool = True                                            # c (a child of a) exists


class Gen:
    def __init__(self, rng, failing_trigger=False):
        self.rng = rng
        self.failing_trigger = failing_trigger
        self.schema = Schema()
        self.begin_schema: Schema | None = None
        self.sp: list[tuple[str, Schema]] = []
        self.serial = 0
        # PostgreSQL refuses ALTER TABLE and CREATE INDEX on a table with
        # reference checks pending until COMMIT: set once a transaction wrote a or e
        self.pending_checks = False

    @property
    def pair(self) -> Pair:
        return STATE[0]

    def fresh(self, prefix: str) -> str:
        self.serial += 1
        return "%s%d" % (prefix, self.serial)

    # ---- reads -------------------------------------------------------------
    def reads(self, tables=None):
        s = self.schema
        names = tables if tables is not None else ["a", "b", "c", "e", "clk"] + sorted(s.xs) + s.temps
        for t in names:
            if t in ("a", "b", "e") or t in s.xs or t in s.temps or (t == "c" and s.c):
                yield Query("SELECT * FROM %s ORDER BY id" % t, ordered=True)
            if t == "a":
                # what the triggers on a wrote
                yield Query("SELECT aid, op FROM log")
            if t == "clk":
                yield Query("SELECT count(DISTINCT t), count(DISTINCT u), count(*) FROM clk")
        if tables is None:
            for view in s.views + ["mv"]:
                yield Query("SELECT * FROM %s ORDER BY id" % view, ordered=True)

    def catalog(self):
        # ours lists materialized views too (PostgreSQL in a catalog of its
        # own), and TEMP tables as base tables of its one schema
        yield Query("SELECT table_name, table_type FROM information_schema.tables "
                    "WHERE substr(table_name, 1, 2) <> '__' AND table_name <> 'mv'",
                    pg_sql="SELECT table_name::text, CASE table_type WHEN 'LOCAL TEMPORARY' THEN 'BASE TABLE' "
                           "ELSE table_type::text END FROM information_schema.tables "
                           "WHERE table_schema = 'public' OR table_schema LIKE 'pg\\_temp\\_%'")
        # PostgreSQL keeps the ordinal of a dropped column as a gap, ours renumbers densely
        yield Query("SELECT table_name, column_name, ordinal_position FROM information_schema.columns "
                    "WHERE substr(table_name, 1, 2) <> '__' AND table_name NOT LIKE 'v%' AND table_name <> 'mv'",
                    pg_sql="SELECT c.table_name::text, c.column_name::text, "
                           "(row_number() OVER (PARTITION BY c.table_schema, c.table_name ORDER BY c.ordinal_position))::int "
                           "FROM information_schema.columns c JOIN information_schema.tables t "
                           "USING (table_schema, table_name) "
                           "WHERE (c.table_schema = 'public' OR c.table_schema LIKE 'pg\\_temp\\_%') "
                           "AND t.table_type IN ('BASE TABLE', 'LOCAL TEMPORARY')")

    # ---- values ------------------------------------------------------------
    def a_row(self) -> str:
        rng = self.rng
        n = rng.choice([str(rng.randrange(-50, 50))] * 8 + ["NULL", "-5000", "9223372036854775807"])
        cols = "%d, %s, %s" % (rng.randrange(1, 40), n, rng.choice(TEXTS))
        return cols

    def a_cols(self) -> str:
        return "id, n, s"

    # ---- writes ------------------------------------------------------------
    def write(self):
        """One write (it may fail) and the tables it touches."""
        rng = self.rng
        r = rng.random()
        k = rng.randrange(1, 40)
        if r < 0.12:
            return Query("INSERT INTO a (id, n, s) VALUES (%s)" % self.a_row()), ["a"]
        if r < 0.2:
            rows = ", ".join("(%s)" % self.a_row() for _ in range(rng.randrange(2, 5)))
            return Query("INSERT INTO a (id, n, s) VALUES %s" % rows), ["a"]
        if r < 0.25:
            return Query("INSERT INTO a (id, n, s) SELECT id + %d, n - 1, NULL FROM a WHERE id < %d"
                         % (rng.choice([5, 20, 100]), k)), ["a"]
        if r < 0.3:
            how = rng.choice(["DO UPDATE SET n = a.n + excluded.n", "DO NOTHING",
                              "DO UPDATE SET s = excluded.s, n = 0"])
            return Query("INSERT INTO a (id, n, s) VALUES (%s) ON CONFLICT (id) %s" % (self.a_row(), how)), ["a"]
        if r < 0.34:
            return Query("INSERT INTO a (id, n, s) VALUES (%s) RETURNING id, n + 1, s" % self.a_row()), ["a"]
        if r < 0.42:
            expr = rng.choice(["n + %d" % rng.randrange(-5, 6), "n * 2", "100 / (id - %d)" % k, "-5000",
                               "NULL", "n + 9223372036854775800", "length(s)", "0"])
            where = rng.choice(["id = %d" % k, "id < %d" % k, "id > %d" % k, "n > %d" % rng.randrange(-10, 10),
                                "TRUE"])
            ret = rng.choice(["", "", " RETURNING id, n"])
            # rows are visited in another order: of two failing rows (a zero
            # divisor, a UNIQUE index on n) either may be the one reported
            return Query("UPDATE a SET n = %s WHERE %s%s" % (expr, where, ret), any_error=True), ["a"]
        if r < 0.47:
            return Query("UPDATE a SET s = %s WHERE id %s %d" % (rng.choice(TEXTS), rng.choice(["=", "<", ">"]), k)), ["a"]
        if r < 0.5:
            # a key change: refused while b refers to the row
            return Query("UPDATE a SET id = id + 1000 WHERE id = %d" % k), ["a", "b", "c"]
        if r < 0.57:
            where = rng.choice(["id = %d" % k, "n < %d" % rng.randrange(-20, 20), "id > %d" % k])
            ret = rng.choice(["", " RETURNING id"])
            return Query("DELETE FROM a WHERE %s%s" % (where, ret)), ["a", "b", "c"]
        if r < 0.6 and self.schema.c:
            return Query(rng.choice([
                "INSERT INTO c VALUES (%d, %d)" % (rng.randrange(1, 20), k),
                "UPDATE c SET aid = %d WHERE id = %d" % (k, rng.randrange(1, 20)),
                "DELETE FROM c WHERE aid > %d" % k])), ["c"]
        if r < 0.66:
            v = rng.choice(TEXTS + BIG)
            return Query("INSERT INTO b VALUES (%d, %d, %s)" % (rng.randrange(1, 30), k, v)), ["b"]
        if r < 0.71:
            return Query("UPDATE b SET %s WHERE id %s %d" % (
                rng.choice(["aid = %d" % k, "v = %s" % rng.choice(TEXTS + BIG), "v = v || 'z'"]),
                rng.choice(["=", "<", ">"]), rng.randrange(1, 30))), ["b"]
        if r < 0.75:
            return Query("DELETE FROM b WHERE id %s %d" % (rng.choice(["=", "<", ">"]), rng.randrange(1, 30))), ["b"]
        if r < 0.8:
            # a reference checked at COMMIT
            return Query("INSERT INTO e VALUES (%d, %d)" % (rng.randrange(1, 20), k)), ["e"]
        if r < 0.82:
            # PostgreSQL refuses TRUNCATE of a table with reference checks pending
            t = rng.choice(["b"] if self.pending_checks else ["b", "e"])
            # PostgreSQL reports no row count for TRUNCATE
            return Query("TRUNCATE %s" % t, status_only=True), [t]
        # PostgreSQL writes TEMP tables in a read-only transaction, ours refuses
        if r < 0.84 and self.schema.temps and not self.pair.read_only:
            t = rng.choice(self.schema.temps)
            return Query(rng.choice([
                "INSERT INTO %s (id, v) SELECT id, s FROM a WHERE id < %d" % (t, k),
                "INSERT INTO %s (id, v) VALUES (%d, %s)" % (t, k, rng.choice(TEXTS + BIG)),
                "UPDATE %s SET v = v || id WHERE id > %d" % (t, k),
                "DELETE FROM %s WHERE id < %d" % (t, k)])), [t]
        # (a TEMP table that hides one of them is one of them: see above)
        xs = sorted(t for t in self.schema.xs if not (self.pair.read_only and t in self.schema.temps))
        if r < 0.86 and xs:
            t = rng.choice(xs)
            return Query(rng.choice([
                "INSERT INTO %s (id, v) SELECT id, s FROM a WHERE id %% 2 = %d" % (t, rng.randrange(2)),
                "INSERT INTO %s (id, v) VALUES (%d, %s)" % (t, k, rng.choice(TEXTS + BIG)),
                "UPDATE %s SET v = 'u' || id WHERE id < %d" % (t, k),
                "DELETE FROM %s WHERE id > %d" % (t, k)])), [t]
        if r < 0.9 and self.schema.a_extra:
            c = rng.choice(self.schema.a_extra)
            return Query("UPDATE a SET %s = %s WHERE id < %d" % (c, rng.choice(["n", "NULL", "id * 3"]), k)), ["a"]
        if r < 0.905:
            # writes inside a SELECT, EXPLAIN ANALYZE (whose plan text is each
            # engine's own) and RETURNING lists that fail after the rows changed
            return rng.choice([
                (Query("WITH d AS (DELETE FROM b WHERE id > %d RETURNING id) SELECT count(*) FROM d" % k), ["b"]),
                # (of two failing rows, an overflow of n and a UNIQUE index on n,
                # either may be the one reported: see the UPDATEs above)
                (Query("WITH u AS (UPDATE a SET n = n + 1 WHERE id < %d RETURNING id) SELECT count(*) FROM u" % k,
                       any_error=True), ["a"]),
                (Query("WITH i AS (INSERT INTO b VALUES (%d, %d, 'w') RETURNING id) SELECT id FROM i"
                       % (rng.randrange(1, 30), k)), ["b"]),
                (Query("EXPLAIN ANALYZE DELETE FROM b WHERE id < %d" % k, status_only=True), ["b"]),
                (Query("EXPLAIN ANALYZE UPDATE a SET n = n - 1 WHERE id > %d" % k, status_only=True), ["a"]),
                (Query("UPDATE a SET n = n + 1 RETURNING id, 10 / (id - %d)" % k, any_error=True), ["a"]),
                (Query("DELETE FROM b WHERE id > %d RETURNING 1 / (id - %d)" % (k // 2, k)), ["b"]),
                (Query("INSERT INTO b SELECT id + 100, NULL, s FROM a RETURNING 1 / (id - %d)" % (k + 100)), ["b"]),
            ])
        if r < 0.93:
            return self.with_params()
        if r < 0.95:
            return self.bulk()
        if r < 0.96:
            return Query("REFRESH MATERIALIZED VIEW mv"), ["mv"]
        if r < 0.975:
            # NOW() is the instant of BEGIN inside a transaction, the statement's own outside
            return Query("INSERT INTO clk VALUES (%d, now(), statement_timestamp())" % rng.randrange(1, 60)), ["clk"]
        # reads that fail (or not)
        return Query(rng.choice([
            "SELECT 1/0", "SELECT id, n / (id - %d) FROM a ORDER BY id" % k,
            "SELECT 9223372036854775807 + n FROM a WHERE id = %d" % k,
            "SELECT count(*), min(n), max(n) FROM a"])), []

    def with_params(self):
        """The same texts again and again with other parameters: cached
        statements and their compiled plans, across schema changes and
        savepoints."""
        rng = self.rng
        k = rng.randrange(1, 40)
        n = rng.choice([rng.randrange(-50, 50), None, -5000])
        s = rng.choice([None, "a", "b", "", "p%d" % rng.randrange(5)])
        return rng.choice([
            (Query("INSERT INTO a (id, n, s) VALUES ($1, $2, $3)", params=[k, n, s]), ["a"]),
            (Query("UPDATE a SET n = $1 WHERE id = $2", params=[n, k]), ["a"]),
            (Query("UPDATE a SET s = $1 WHERE id > $2", params=[s, k]), ["a"]),
            (Query("DELETE FROM a WHERE id = $1", params=[k]), ["a", "b", "c"]),
            (Query("SELECT * FROM a WHERE id = $1", params=[k]), []),
            (Query("SELECT * FROM a WHERE n > $1 ORDER BY id", params=[rng.randrange(-20, 20)], ordered=True), []),
            (Query("INSERT INTO b (id, aid, v) VALUES ($1, $2, $3)", params=[rng.randrange(1, 30), k, s]), ["b"]),
        ])

    def bulk(self):
        """Many rows at once (trees of several pages), or a range of them gone."""
        rng = self.rng
        lo = rng.choice([100, 300, 1000])
        if rng.random() < 0.3:
            return Query("DELETE FROM a WHERE id BETWEEN %d AND %d" % (lo, lo + rng.randrange(10, 400))), ["a", "b", "c"]
        hi = lo + rng.randrange(20, 500)
        if rng.random() < 0.3:
            return Query("INSERT INTO b (id, aid, v) WITH RECURSIVE r(i) AS (SELECT %d UNION ALL SELECT i + 1 "
                         "FROM r WHERE i < %d) SELECT i, NULL, %s || i FROM r" % (lo, lo + 40, rng.choice(BIG))), ["b"]
        return Query("INSERT INTO a (id, n, s) WITH RECURSIVE r(i) AS (SELECT %d UNION ALL SELECT i + 1 FROM r "
                     "WHERE i < %d) SELECT i, i %% 17 - 3, %s FROM r" % (
                         lo, hi, rng.choice(["NULL", "'k' || i", "'k' || (i % 50)"]))), ["a"]

    # ---- DDL ---------------------------------------------------------------
    def ddl(self):
        """One schema change, its effect on the model when ours succeeds, and
        the tables it touches."""
        rng = self.rng
        s = self.schema
        r = rng.random()
        if r < 0.15:
            t = self.fresh("x")
            return q2("CREATE TABLE %s (id {int} PRIMARY KEY, v TEXT)" % t), lambda: s.xs.__setitem__(t, []), [t]
        if r < 0.04:
            # a child table dropped and made again: the parent's deletes must
            # reach it exactly while it exists (also after ROLLBACK TO)
            if s.c:
                return Query("DROP TABLE c"), lambda: setattr(s, "c", False), []
            return q2(C_TABLE), lambda: setattr(s, "c", True), ["c"]
        visible = sorted(t for t in s.xs if t not in s.temps)   # no TEMP table hides them
        if r < 0.25 and visible:
            t = rng.choice(visible)

            def drop():
                del s.xs[t]
                for ix in [ix for ix, table in s.indexes.items() if table == t]:
                    del s.indexes[ix]
            return Query("DROP TABLE %s" % t), drop, []
        if r < 0.32 and visible:
            t, new = rng.choice(visible), self.fresh("x")

            def rename():
                s.xs[new] = s.xs.pop(t)
                for ix, table in list(s.indexes.items()):
                    if table == t:
                        s.indexes[ix] = new
            return Query("ALTER TABLE %s RENAME TO %s" % (t, new)), rename, [new]
        if r < 0.38 and visible:
            t, c = rng.choice(visible), self.fresh("w")
            return (q2("ALTER TABLE %s ADD COLUMN %s {int} DEFAULT %d" % (t, c, rng.randrange(-3, 4))),
                    lambda: s.xs[t].append(c), [t])
        if self.pending_checks and r < 0.75:
            r = rng.choice([0.77, 0.79, 0.95])   # nothing on a
        if r < 0.5:
            c = self.fresh("z")
            # the last two fail on a table with rows: NOT NULL without a
            # default is unsupported here then, a constraint violation in PostgreSQL
            default = rng.choice([" DEFAULT %d" % rng.randrange(-3, 9), "", " DEFAULT NULL", " NOT NULL",
                                  " DEFAULT 5 CHECK (%s < 3)" % c])
            return (q2("ALTER TABLE a ADD COLUMN %s {int}%s" % (c, default), any_error=default == " NOT NULL"),
                    lambda: s.a_extra.append(c), ["a"])
        if r < 0.57 and s.a_extra:
            c = rng.choice(s.a_extra)
            return Query("ALTER TABLE a DROP COLUMN %s" % c), lambda: s.a_extra.remove(c), ["a"]
        if r < 0.63 and s.a_extra:
            c, new = rng.choice(s.a_extra), self.fresh("z")

            def rename_column():
                s.a_extra[s.a_extra.index(c)] = new
            return Query("ALTER TABLE a RENAME COLUMN %s TO %s" % (c, new)), rename_column, ["a"]
        if r < 0.75:
            ix = "ix%d" % rng.randrange(4)   # names come back: a leftover index shows
            if ix in s.indexes:
                return Query("DROP INDEX %s" % ix), lambda: s.indexes.pop(ix), []
            unique = rng.random() < 0.4
            col = rng.choice(["n", "s", "n, s"])
            return (Query("CREATE %sINDEX %s ON a (%s)" % ("UNIQUE " if unique else "", ix, col)),
                    lambda: s.indexes.__setitem__(ix, "a"), ["a"])
        if r < 0.8:
            ix = "bx%d" % rng.randrange(2)
            if ix in s.indexes:
                return Query("DROP INDEX %s" % ix), lambda: s.indexes.pop(ix), []
            return Query("CREATE INDEX %s ON b (aid)" % ix), lambda: s.indexes.__setitem__(ix, "b"), ["b"]
        if r < 0.86:
            r2 = rng.random()
            if s.temps and r2 < 0.35:
                # a TEMP table that hides a permanent one goes first
                t = rng.choice(s.temps)
                return Query("DROP TABLE %s" % t), lambda: s.temps.remove(t), []
            free = [n for n in ("tt%d" % i for i in range(5)) if n not in s.temps]
            own = [t for t in s.temps if t not in s.xs]
            if own and r2 < 0.5:
                t, new = rng.choice(own), rng.choice(free)

                def rename_temp():
                    s.temps[s.temps.index(t)] = new
                return Query("ALTER TABLE %s RENAME TO %s" % (t, new)), rename_temp, [new]
            hidden = [t for t in s.xs if t not in s.temps]
            t = rng.choice(hidden) if hidden and r2 < 0.65 else rng.choice(free)
            return (q2("CREATE TEMP TABLE %s (id {int} PRIMARY KEY, v TEXT)" % t), lambda: s.temps.append(t), [t])
        if r < 0.89 and not self.pending_checks:
            # PostgreSQL's ALL takes the reference checks' own triggers too: USER is ours' ALL
            how = rng.choice(["DISABLE", "ENABLE"])
            return (Query("ALTER TABLE a %s TRIGGER ALL" % how, pg_sql="ALTER TABLE a %s TRIGGER USER" % how),
                    lambda: None, [])
        if r < 0.9:
            return Query(rng.choice(["REINDEX TABLE a", "REINDEX TABLE b"])), lambda: None, []
        if r < 0.92 and s.views:
            view = rng.choice(s.views)
            return (Query("CREATE OR REPLACE VIEW %s AS SELECT id, n, s FROM a WHERE id %% 2 = %d" % (
                view, rng.randrange(2))), lambda: None, [])
        if r < 0.92 or not s.views:
            view = "v%d" % rng.randrange(3)
            if view in s.views:
                return Query("DROP VIEW %s" % view), lambda: s.views.remove(view), []
            return (Query("CREATE VIEW %s AS SELECT id, n, s FROM a WHERE n %s %d" % (
                view, rng.choice([">", "<", "<>"]), rng.randrange(-10, 10))), lambda: s.views.append(view), [])
        view = rng.choice(s.views)
        return Query("SELECT * FROM %s ORDER BY id" % view, ordered=True), lambda: None, []

    # ---- transactions ------------------------------------------------------
    def step(self):
        """One statement inside a healthy transaction (or outside one), then
        the reads of what it touched."""
        if self.rng.random() < 0.08:
            yield from self.script()
            return
        if self.rng.random() < 0.3 and not self.pair.read_only:
            q, effect, touched = self.ddl()
            yield q
            if self.pair.last.kind == "rows":
                effect()
        else:
            q, touched = self.write()
            # AFTER row triggers run as each row is written here, at the end
            # of the statement in PostgreSQL: with a trigger that fails, either
            # of two failures of one statement may be the one reported
            q.any_error = q.any_error or (self.failing_trigger and "a" in touched)
            yield q
            if self.pair.in_tx and ("a" in touched or "e" in touched):
                self.pending_checks = True
        yield from self.reads(touched)

    def script(self):
        """Writes (no parameters, no schema changes: the model follows only
        whole statements) run as one script."""
        parts, touched = [], []
        while len(parts) < self.rng.randrange(2, 5):
            q, t = self.write()
            if q.params or q.status_only or q.sql.startswith(("WITH", "EXPLAIN")):
                continue
            parts.append(q.sql)
            touched += t
        yield Script(";\n".join(parts), any_error=self.failing_trigger and "a" in touched)
        if self.pair.in_tx and ("a" in touched or "e" in touched):
            self.pending_checks = True
        yield from self.reads(sorted(set(touched)))

    def savepoint_control(self):
        rng = self.rng
        p = self.pair
        r = rng.random()
        if r < 0.45 or not p.stack:
            name = rng.choice(["a", "b", "s1", "s2", "s3", "A", "S2"])   # names come back, in either case
            yield Query("SAVEPOINT " + name)
            if self.pair.last.kind == "rows":
                self.sp.append((name.lower(), copy.deepcopy(self.schema)))
            return
        if r < 0.5:
            # an unknown name: refused, the transaction goes on
            yield Query(rng.choice(["RELEASE SAVEPOINT", "ROLLBACK TO SAVEPOINT"]) + rng.choice([" nosuch", " NoSuch"]))
            return
        name = rng.choice([n for n, _ in self.sp])
        at = max(i for i, (n, _) in enumerate(self.sp) if n == name)
        if rng.random() < 0.2:
            name = name.upper()
        if r < 0.75:
            yield self.say("ROLLBACK TO SAVEPOINT", name)
            self.schema = copy.deepcopy(self.sp[at][1])
            del self.sp[at + 1:]
        else:
            yield self.say("RELEASE SAVEPOINT", name)
            del self.sp[at:]
        yield from self.reads()

    def reopen(self):
        """Our file closed and opened again (TEMP tables end with the
        connection), then every table read; no table of the ended connection
        is left behind."""
        self.schema.temps = []
        first = next(self.reads())
        first.reopen = True
        yield first
        yield Query("SELECT table_name FROM information_schema.tables WHERE substr(table_name, 1, 2) = '__'",
                    pg_sql="SELECT 'none' WHERE false")
        yield from self.reads()

    def say(self, kind: str, name: str = "") -> Query:
        """A transaction statement in one of its spellings."""
        return Query((self.rng.choice(SPELLINGS.get(kind, [kind])) + " " + name).strip())

    def end(self, ok_word: str):
        yield self.say(ok_word)
        if self.pair.last.kind != "rows" or ok_word == "ROLLBACK":
            self.schema = self.begin_schema
        self.begin_schema, self.sp = None, []
        yield from self.reads()
        yield from self.catalog()

    def transaction(self):
        rng = self.rng
        read_only = rng.random() < 0.12
        yield self.say("BEGIN READ ONLY" if read_only else "BEGIN")
        self.begin_schema, self.sp = copy.deepcopy(self.schema), []
        self.pending_checks = False
        for _ in range(rng.randrange(3, 14)):
            p = self.pair
            r = rng.random()
            if p.poisoned:
                # our transaction refuses statements: one more, then out of it
                q, _ = self.write()
                yield q
                if r < 0.1:
                    yield Query("BEGIN")
                if self.sp and r < 0.6:
                    yield self.say("ROLLBACK TO SAVEPOINT", rng.choice([n for n, _ in self.sp]))
                    name = p.stack[-1]
                    at = max(i for i, (n, _) in enumerate(self.sp) if n == name)
                    self.schema = copy.deepcopy(self.sp[at][1])
                    del self.sp[at + 1:]
                    yield from self.reads()
                    continue
                if r > 0.93:
                    # closed while refusing statements: abandoned like any other
                    self.schema, self.begin_schema, self.sp = self.begin_schema, None, []
                    yield from self.reopen()
                    return
                yield from self.end(rng.choice(["COMMIT", "ROLLBACK"]))
                return
            if r < 0.05:
                yield Query("BEGIN")   # refused: one transaction at a time
            elif r < 0.3:
                if read_only:
                    yield Query(rng.choice(["SAVEPOINT a", "RELEASE SAVEPOINT a", "ROLLBACK TO SAVEPOINT a"]))
                else:
                    yield from self.savepoint_control()
            else:
                yield from self.step()
            if rng.random() < 0.15:
                yield from self.reads()
            if rng.random() < 0.03:
                # the file closed in the middle of the transaction: it is abandoned
                self.schema, self.begin_schema, self.sp = self.begin_schema, None, []
                yield from self.reopen()
                return
        yield from self.end(rng.choice(["COMMIT", "COMMIT", "ROLLBACK"]))

    def run(self):
        rng = self.rng
        for _ in range(rng.randrange(5, 12)):
            r = rng.random()
            if r < 0.2:
                # outside a transaction: each statement on its own
                for _ in range(rng.randrange(1, 4)):
                    yield from self.step()
                if rng.random() < 0.3:
                    yield Query(rng.choice(["COMMIT", "ROLLBACK", "SAVEPOINT a", "RELEASE SAVEPOINT a",
                                            "ROLLBACK TO SAVEPOINT a"]))
            else:
                yield from self.transaction()
            if rng.random() < 0.3:
                yield from self.reopen()
        if self.pair.in_tx:
            yield from self.end("ROLLBACK")
        yield from self.reopen()
        yield from self.catalog()


# log's key: the next free number (compared without it)
NEXT = "(SELECT coalesce(max(k), 0) + 1 FROM log)"
TRIGGERS = [
    # (ours, PostgreSQL): AFTER row triggers on a that append to log
    ("CREATE TRIGGER ta_ins AFTER INSERT ON a FOR EACH ROW INSERT INTO log VALUES (" + NEXT + ", NEW.id, 'i')",
     "CREATE FUNCTION f_ins() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN INSERT INTO log VALUES (" + NEXT + ", NEW.id, 'i'); "
     "RETURN NULL; END $$; CREATE TRIGGER ta_ins AFTER INSERT ON a FOR EACH ROW EXECUTE FUNCTION f_ins()"),
    ("CREATE TRIGGER ta_del AFTER DELETE ON a FOR EACH ROW INSERT INTO log VALUES (" + NEXT + ", OLD.id, 'd')",
     "CREATE FUNCTION f_del() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN INSERT INTO log VALUES (" + NEXT + ", OLD.id, 'd'); "
     "RETURN NULL; END $$; CREATE TRIGGER ta_del AFTER DELETE ON a FOR EACH ROW EXECUTE FUNCTION f_del()"),
    ("CREATE TRIGGER ta_upd AFTER UPDATE OF n ON a FOR EACH ROW WHEN (NEW.n > 40) INSERT INTO log VALUES (" + NEXT + ", NEW.id, 'u')",
     "CREATE FUNCTION f_upd() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN INSERT INTO log VALUES (" + NEXT + ", NEW.id, 'u'); "
     "RETURN NULL; END $$; CREATE TRIGGER ta_upd AFTER UPDATE OF n ON a FOR EACH ROW WHEN (NEW.n > 40) "
     "EXECUTE FUNCTION f_upd()"),
    # fails after its row was written: an UPDATE that makes n 13
    ("CREATE TRIGGER ta_fail AFTER UPDATE ON a FOR EACH ROW WHEN (NEW.n = 13) INSERT INTO log VALUES (" + NEXT
     + ", NEW.id / (NEW.n - 13), 'f')",
     "CREATE FUNCTION f_fail() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN INSERT INTO log VALUES (" + NEXT
     + ", NEW.id / (NEW.n - 13), 'f'); RETURN NULL; END $$; CREATE TRIGGER ta_fail AFTER UPDATE ON a FOR EACH ROW "
     "WHEN (NEW.n = 13) EXECUTE FUNCTION f_fail()"),
]

C_TABLE = "CREATE TABLE c (id {int} PRIMARY KEY, aid {int} REFERENCES a(id) ON DELETE SET NULL)"

SETUP = [
    "CREATE TABLE a (id {int} PRIMARY KEY, n {int} NOT NULL CHECK (n > -1000), s TEXT UNIQUE)",
    "CREATE TABLE b (id {int} PRIMARY KEY, aid {int} REFERENCES a(id) ON DELETE CASCADE, v TEXT)",
    "CREATE TABLE e (id {int} PRIMARY KEY, aid {int} REFERENCES a(id) DEFERRABLE INITIALLY DEFERRED)",
    C_TABLE,
    "CREATE TABLE clk (id {int} PRIMARY KEY, t TIMESTAMP, u TIMESTAMP)",
]


def workload(rng) -> Workload:
    w = Workload(setup=[q2(sql) for sql in SETUP])
    w.setup.append(q2("CREATE TABLE log (k {int} PRIMARY KEY, aid {int}, op TEXT)"))
    triggers = rng.sample(TRIGGERS, rng.randrange(0, len(TRIGGERS) + 1))
    for ours, pg in triggers:
        w.setup.append(Query(ours, pg_sql=pg))
    rows = sorted(rng.sample(range(1, 40), rng.randrange(3, 15)))
    w.setup.append(Query("INSERT INTO a VALUES %s" % ", ".join(
        "(%d, %d, %s)" % (i, rng.randrange(-20, 20), "'t%d'" % i if rng.random() < 0.7 else "NULL") for i in rows)))
    refs = [(i, rng.choice(rows)) for i in sorted(rng.sample(range(1, 30), rng.randrange(0, 8)))]
    if refs:
        w.setup.append(Query("INSERT INTO b VALUES %s" % ", ".join(
            "(%d, %d, %s)" % (i, a, rng.choice(TEXTS + BIG)) for i, a in refs)))
    w.setup.append(Query("CREATE MATERIALIZED VIEW mv AS SELECT id, n FROM a WHERE n > 0"))
    w.queries = Gen(rng, failing_trigger=TRIGGERS[-1] in triggers).run()
    return w
