"""Writes with triggers, views, inverted indexes and transactions, on both engines.

One seed builds a small schema: a parent `p` (defaults with expressions, a
STORED generated column, CHECK constraints, a JSONB document with a GIN
index, a text column with a full-text index), a child `c` referencing it
with random ON DELETE / ON UPDATE actions, `u` with a unique index on an
expression and a partial unique index, an `audit` table and `counters`,
views and materialized views over them. Then a random set of triggers:
row triggers BEFORE and AFTER INSERT / UPDATE [OF columns] / DELETE with
WHEN conditions, statement triggers, AFTER statement triggers reading their
transition tables (REFERENCING NEW TABLE / OLD TABLE), triggers writing the
audit table, bumping counters, inserting child rows, and a trigger on the
audit table itself, so firings cascade. Each trigger is one logical
definition spelled twice: ours takes the body inline, PostgreSQL a plpgsql
function (`Query.pg_sql`).

The queries: INSERT (VALUES, INSERT ... SELECT from views with ORDER BY and
LIMIT, bulk inserts from a recursive WITH, ON CONFLICT on the key, on a
partial unique index, DO NOTHING over an expression index), UPDATE and
DELETE with subquery (correlated, over views, under CASE and COALESCE),
containment and full-text predicates, JSONB documents rewritten, RETURNING
with expressions, WITH ahead of the write and data-modifying WITH items,
writes through INSTEAD OF triggers of a view, a second level of cascades
(`d` references `c`), a reference over a two-column key (`qr` references
`q`: key changes of one row, deletes, rows a data-modifying WITH removed
written into another table), chains of data-modifying WITH items each
feeding its RETURNING rows to the next write or to a final SELECT joining
them, upserts on a two-column UNIQUE constraint
naming its columns in either order and INSERT ... SELECT from the table
itself (`m`), a table that is its own parent (`tr`: a DELETE
whose chosen rows the action of another chosen row removes or changes
first) and a reference checked at commit (`e`), trigger DDL
(ENABLE/DISABLE, DROP and CREATE again, also inside transactions), REFRESH
MATERIALIZED VIEW [CONCURRENTLY], transaction control (BEGIN, SAVEPOINT,
ROLLBACK TO, RELEASE, COMMIT, ROLLBACK). After every write a query an
inverted index answers is compared, after every few statements every table
and the views (now and then after our file was closed and opened again).

The generator keeps out of what the two engines do differently on purpose:
  - AFTER row triggers run as each row is written here and at the end of the
    statement in PostgreSQL: bodies only append to `audit` (keyed by the next
    free number, compared without it) and add to counters, which commute;
    no body reads the table its statement writes;
  - BEFORE row triggers see copies here and cannot change the row; a body
    never writes the row being processed;
  - a statement that fails inside a transaction aborts PostgreSQL's whole
    transaction, ours only when a write failed: every statement in a
    transaction runs under a savepoint of its own, rolled back on an error;
  - multi-row writes never depend on the order rows are visited (unique
    columns change one row at a time or to one constant; DO UPDATE never
    gets one key twice);
  - a row's own references are checked as it is written here, at the end
    of the statement in PostgreSQL: a statement never holds two failures
    (a trigger that fails for one value only sits where no reference check
    can fail);
  - a cascade reaches a child table only for a parent row that has children
    (PostgreSQL runs the action as a statement of its own anyway), so child
    tables have no UPDATE/DELETE statement triggers;
  - PostgreSQL computes generated columns after the BEFORE triggers, writes
    a simple view through by itself, refuses ALTER TABLE with checks pending
    in the transaction and a key step on a JSON array; other spots are
    marked where they are;
  - error messages are our own.
"""
from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
from peer import Query, Workload, in_transaction  # noqa: E402
from write_workload import literal  # noqa: E402

ACTIONS = ["CASCADE", "SET NULL", "RESTRICT", "NO ACTION", "CASCADE"]
TEXTS = ["cat", "dog", "cat dog", "bird", "", "it's", "café", "日本", "cats and dogs", "x" * 300]
EMAILS = ["a@x", "A@x", "b@x", "B@X", "c@y", None]
DOCS = ['{"a": 1}', '{"a": 2, "b": [1, 2]}', '{"b": [1]}', '{}', '[]', '{"a": {"c": "d"}}',
        '{"a": null}', '{"t": "cat"}', '[1, {"a": 1}]', '{"a": 1, "deep": [[[{"a": 1}]]]}']
# large and deep documents: values past one page, many index entries per row
# (a string stays well under the 2,048-byte key of a jsonb_ops entry here)
DOCS += ['{"big": [%s], "k": "%s"}' % (", ".join(str(i) for i in range(400)), "é" * 600),
         '[' * 40 + '{"a": 1}' + ']' * 40,
         '{%s}' % ", ".join('"k%d": %d' % (i, i) for i in range(300))]
PROBES = ['{"a": 1}', '{"b": [1]}', '{}', '{"a": {"c": "d"}}', '[{"a": 1}]', '{"a": null}', '{"t": [3]}',
          '{"a": 2, "t": [4]}', '[]', '{"big": [399, 0]}', '{"k299": 299}', '[[[[{"a": 1}]]]]']
WORDS = ["cat", "dog", "bird", "cat & dog", "cat | bird", "!dog", "dogs", "ca:*", "cat & !bird", "(dog | bird) & cat"]

AUDIT = "INSERT INTO audit VALUES ((SELECT coalesce(max(seq), 0) + 1 FROM audit), "

# The columns of each subject table a trigger may log, and which it may name
# in UPDATE OF.
LOGGED = {"p": ["n", "g", "length(%s.s)"], "c": ["k", "pid"], "u": ["score", "length(%s.email)"], "d": ["w", "cid"]}
UPDATE_OF = {"p": ["n", "s", "doc"], "c": ["k", "pid"], "u": ["email", "score"], "d": ["w", "cid"]}


class Trigger:
    """One logical trigger, rendered for both engines."""

    def __init__(self, name, timing, events, table, each, body, when=None, referencing=None):
        self.name, self.timing, self.events, self.table = name, timing, events, table
        self.each, self.body, self.when, self.referencing = each, body, when, referencing
        self.maybe_missing = False

    def queries(self):
        when = " WHEN (%s)" % self.when if self.when else ""
        ref = " REFERENCING " + self.referencing if self.referencing else ""
        head = "CREATE TRIGGER %s %s %s ON %s%s FOR EACH %s%s" % (
            self.name, self.timing, self.events, self.table, ref, self.each, when)
        # a body statement is one text, or (ours, PostgreSQL's) where
        # plpgsql spells it apart
        body = "; ".join(b if isinstance(b, str) else b[0] for b in self.body)
        pg_body = "; ".join(b if isinstance(b, str) else b[1] for b in self.body)
        ours = head + (" BEGIN %s; END" % body if len(self.body) > 1 else " " + body)
        # PostgreSQL: the body becomes a plpgsql function; a BEFORE row
        # trigger hands the row on unchanged.
        if self.timing == "AFTER" or self.each == "STATEMENT":
            ret = "RETURN NULL;"
        elif self.timing == "INSTEAD OF":
            # a row counts as written when the function hands a row back
            ret = "RETURN OLD;" if self.events == "DELETE" else "RETURN NEW;"
        elif "DELETE" not in self.events:
            ret = "RETURN NEW;"
        elif "INSERT" not in self.events and "UPDATE" not in self.events:
            ret = "RETURN OLD;"
        else:
            ret = "IF TG_OP = 'DELETE' THEN RETURN OLD; END IF; RETURN NEW;"
        pg = ("CREATE OR REPLACE FUNCTION f_%s() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN %s; %s END $$; "
              "%s EXECUTE FUNCTION f_%s()" % (self.name, pg_body, ret, head, self.name))
        return Query(ours, pg_sql=pg)


class Gen:
    def __init__(self, rng):
        self.rng = rng
        self.in_tx = False
        self.savepoints = []
        self.key_span = rng.choice([12, 30])
        self.triggers = []
        self.counter_names = ["total"]
        self.reads_p = False  # a statement trigger reads p whole
        self.ctr = 0

    # ---- values ----
    def pick(self, seq):
        return self.rng.choice(seq)

    def text(self):
        r = self.rng.random()
        if r < 0.12:
            return "NULL"
        return literal(self.pick(TEXTS))

    def n_value(self):
        r = self.rng.random()
        if r < 0.04:
            return self.pick(["-150", "1000", "NULL"])  # CHECK / NOT NULL failures
        return str(self.rng.randrange(-5, 25))

    def doc(self):
        if self.rng.random() < 0.1:
            return "NULL"
        return literal(self.pick(DOCS))

    def pid(self):
        return str(self.rng.randrange(0, self.key_span))

    def k_value(self):
        if self.rng.random() < 0.05:
            return "13"  # CHECK (k <> 13)
        if self.rng.random() < 0.08:
            return "NULL"
        return str(self.rng.randrange(-3, 12))

    # ---- schema ----
    def schema(self, w: Workload):
        rng = self.rng
        w.setup += [
            "CREATE TABLE audit (seq INTEGER PRIMARY KEY, tag TEXT, op TEXT, id INTEGER, v INTEGER)",
            "CREATE TABLE counters (name TEXT PRIMARY KEY, n INTEGER NOT NULL)",
            "CREATE TABLE p (id INTEGER PRIMARY KEY, n INTEGER NOT NULL DEFAULT (2 + 3), "
            "s TEXT DEFAULT 'a' || 'b', doc JSONB, g INTEGER GENERATED ALWAYS AS (n * 2 + 1) STORED, "
            "CHECK (n > -100), CONSTRAINT n_small CHECK (n < 500), CONSTRAINT s_len CHECK (length(s) <= 302))",
            "CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) ON DELETE %s ON UPDATE %s, "
            "k INTEGER DEFAULT (length('abc') * 2) CHECK (k <> 13), note TEXT)" % (
                self.pick(ACTIONS), self.pick(ACTIONS)),
            "CREATE TABLE u (id INTEGER PRIMARY KEY, email TEXT, score INTEGER)",
            # a second level of cascades, and references checked at commit
            "CREATE TABLE d (id INTEGER PRIMARY KEY, cid INTEGER REFERENCES c(id) ON DELETE %s ON UPDATE CASCADE, "
            "w INTEGER NOT NULL DEFAULT 0)" % self.pick(["CASCADE", "SET NULL", "CASCADE", "NO ACTION"]),
            # (its own parent: PostgreSQL refuses ALTER TABLE and DROP
            # TRIGGER on a table with checks pending in the transaction)
            "CREATE TABLE ep (id INTEGER PRIMARY KEY)",
            # keyed by two columns: correlated writes match rows on the whole key
            "CREATE TABLE q (a INTEGER, b TEXT, w INTEGER, PRIMARY KEY (a, b))",
            # a reference over both key columns of q (a NULL in either column
            # leaves the row unchecked), whose actions key changes of q start
            "CREATE TABLE qr (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, FOREIGN KEY (a, b) REFERENCES q (a, b) "
            "ON DELETE %s ON UPDATE %s)" % (self.pick(["CASCADE", "SET NULL", "NO ACTION", "RESTRICT"]),
                                            self.pick(["CASCADE", "SET NULL", "CASCADE", "RESTRICT"])),
            # a two-column UNIQUE constraint, the target of upserts naming its
            # columns in either order (NULL in y never collides)
            "CREATE TABLE m (id INTEGER PRIMARY KEY, x INTEGER, y TEXT, z INTEGER, UNIQUE (x, y))",
            # a second, partial, two-column unique index: upserts aimed at
            # one unique index meet refusals from the other
            "CREATE UNIQUE INDEX m_zx ON m (z, x) WHERE y IS NULL",
            # its own parent: one DELETE chooses rows that the action of
            # another chosen row removes or changes first (root 0 is the
            # default and is never deleted)
            "CREATE TABLE tr (id INTEGER PRIMARY KEY, up INTEGER DEFAULT 0 REFERENCES tr(id) ON DELETE %s, "
            "w INTEGER)" % self.pick(["CASCADE", "SET NULL", "SET DEFAULT", "CASCADE"]),
            "INSERT INTO tr VALUES (0, NULL, 0)",
            "INSERT INTO ep VALUES (1), (2), (3)",
            "CREATE TABLE e (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES ep(id) DEFERRABLE INITIALLY DEFERRED)",
            "CREATE UNIQUE INDEX u_email ON u ((lower(email)))",
            "CREATE UNIQUE INDEX u_score ON u (score) WHERE score > 0",
            "CREATE VIEW pv AS SELECT id, n, s FROM p WHERE n > 3",
            "CREATE VIEW cv AS SELECT c.id, c.k, p.n FROM c JOIN p ON p.id = c.pid",
            "CREATE VIEW cw AS SELECT id, pid, k, note FROM c",
            "CREATE VIEW agg AS SELECT pid, count(*) AS cnt, sum(k) AS sk FROM c GROUP BY pid",
            "CREATE VIEW pu AS SELECT id FROM p UNION SELECT pid FROM c",
        ]
        if rng.random() < 0.8:
            # ours names the full-text index kind; PostgreSQL indexes the
            # document of the text
            w.setup.append(Query("CREATE INDEX p_fts ON p USING FTS (s)",
                                 pg_sql="CREATE INDEX p_fts ON p USING GIN (to_tsvector('english', s))"))
        if rng.random() < 0.8:
            w.setup.append("CREATE INDEX p_doc ON p USING GIN (doc%s)" % self.pick(["", "", " jsonb_path_ops"]))
        if rng.random() < 0.5:
            w.setup.append("CREATE INDEX c_pid ON c (pid)")
        # B-tree indexes on an expression and under a predicate, which every
        # write (and every cascade and trigger) must keep in step
        if rng.random() < 0.6:
            w.setup.append("CREATE INDEX p_twice ON p ((n * 2))")
        if rng.random() < 0.6:
            w.setup.append("CREATE INDEX p_named ON p (n) WHERE s IS NOT NULL")
        # a few rows to start from
        for i in range(rng.randrange(0, 8)):
            w.setup.append("INSERT INTO p (id, n, s, doc) VALUES (%d, %d, %s, %s)" % (
                i, rng.randrange(-3, 20), literal(self.pick(TEXTS[:4])), literal(self.pick(DOCS))))
        w.setup.append("CREATE MATERIALIZED VIEW mv AS SELECT coalesce(pid, -1) AS pid, count(*) AS cnt, "
                       "CAST(sum(k) AS BIGINT) AS sk FROM c GROUP BY pid")
        # (a materialized view is keyed by its first column: no NULL there)
        w.setup.append("CREATE MATERIALIZED VIEW mvp AS SELECT id, n, g FROM p WHERE s IS NOT NULL")
        # a unique index lets REFRESH ... CONCURRENTLY apply the difference
        w.setup.append("CREATE UNIQUE INDEX mvp_id ON mvp (id)")
        if rng.random() < 0.5:
            w.setup.append("CREATE INDEX mv_cnt ON mv (cnt)")
        self.make_triggers(w)
        w.setup.append("INSERT INTO counters VALUES " + ", ".join(
            "('%s', 0)" % n for n in self.counter_names))

    def make_triggers(self, w):
        rng = self.rng
        for i in range(rng.randrange(1, 8)):
            t = self.trigger("tr%d_%s" % (i, "abcdefgh"[rng.randrange(8)]))
            if t:
                self.triggers.append(t)
                w.setup.append(t.queries())
        # INSTEAD OF triggers make the view cw writable (without RETURNING,
        # which a view's write does not produce here)
        self.view_events = []
        for event in ("INSERT", "UPDATE", "DELETE"):
            if rng.random() < 0.6:
                self.view_events.append(event)
                w.setup.append(self.view_trigger(event).queries())
        if not self.reads_p and rng.random() < 0.3:
            # an AFTER trigger that rewrites the row just inserted (its own
            # row only, so the order of firing does not matter); its UPDATE
            # fires the UPDATE triggers in turn
            t = Trigger("self_fix", "AFTER", "INSERT", "p", "ROW",
                        ["UPDATE p SET n = -NEW.n, s = coalesce(NEW.s, 'fixed') WHERE id = NEW.id"], when="NEW.n < 0")
            self.triggers.append(t)
            w.setup.append(t.queries())
        if rng.random() < 0.4:
            # a row trigger of p writing tables of their own keys: deletes
            # from q reach qr through the two-column reference, increments
            # of m commute (rows outside the partial unique index m_zx), so
            # the time each engine fires them does not matter
            event = self.pick(["DELETE", "UPDATE", "UPDATE OF n"])
            body = self.pick(["DELETE FROM q WHERE a = OLD.id % 8",
                              "UPDATE m SET z = coalesce(z, 0) + 1 WHERE x = OLD.id % 5 AND y IS NOT NULL"])
            t = Trigger("other_w", "AFTER", event, "p", "ROW", [body],
                        when=self.pick([None, "OLD.n > 2", "OLD.id % 2 = 0"]))
            self.triggers.append(t)
            w.setup.append(t.queries())
        if rng.random() < 0.4:
            # a trigger on the audit table: firings cascade
            self.counter_names.append("big")
            w.setup.append(Trigger("audit_big", "AFTER", "INSERT", "audit", "ROW",
                                   ["UPDATE counters SET n = n + 1 WHERE name = 'big'"],
                                   when="NEW.v > 10").queries())

    def view_trigger(self, event):
        rng = self.rng
        if event == "INSERT":
            body = ["INSERT INTO c VALUES (NEW.id, NEW.pid, coalesce(NEW.k, 0) + %d, NEW.note)" % rng.randrange(3)]
        elif event == "UPDATE":
            body = ["UPDATE c SET k = NEW.k, note = coalesce(OLD.note, '') || '>' || coalesce(NEW.note, '') "
                    "WHERE id = OLD.id"]
        else:
            body = [AUDIT + "'cw', 'delete', OLD.id, OLD.k)", "DELETE FROM c WHERE id = OLD.id"]
        return Trigger("cw_%s" % event.lower(), "INSTEAD OF", event, "cw", "ROW", body)

    def trigger(self, name):
        rng = self.rng
        table = self.pick(["p", "p", "c", "u", "d"])
        timing = self.pick(["BEFORE", "AFTER", "AFTER"])
        each = "ROW" if rng.random() < 0.7 else "STATEMENT"
        event = self.pick(["INSERT", "UPDATE", "DELETE", "INSERT OR UPDATE", "UPDATE OR DELETE", "UPDATE OF"])
        if event == "UPDATE OF":
            cols = rng.sample(UPDATE_OF[table], rng.randrange(1, 3))
            event = "UPDATE OF " + ", ".join(cols)
        # the row a body logs: NEW where every event has one, else OLD
        var = "OLD" if event.startswith("DELETE") or event == "UPDATE OR DELETE" else "NEW"
        self.ctr += 1
        counter = "c%d" % self.ctr
        if each == "ROW":
            # PostgreSQL computes generated columns after the BEFORE triggers
            col = self.pick([c for c in LOGGED[table] if not (timing == "BEFORE" and c == "g")])
            val = (col % var) if "%s" in col else "%s.%s" % (var, col)
            body = [AUDIT + "'%s', '%s', %s.id, %s)" % (name, event.split()[0].lower(), var, val)]
            if rng.random() < 0.4:
                self.counter_names.append(counter)
                body.append("UPDATE counters SET n = n + 1 WHERE name = '%s'" % counter)
            if table == "u" and "UPDATE" not in event and rng.random() < 0.3:
                # a body statement that fails for one value fails the
                # statement that fired it (plpgsql runs a bare query as
                # PERFORM). On u's single-row INSERT and DELETE only: no
                # reference or multi-row unique check can fail the same
                # statement, and which of two failures comes first depends
                # on when each engine checks and the order rows are visited.
                q = "1 / (%s.score - 3)" % var
                body.append(("SELECT " + q, "PERFORM " + q))
            if table == "p" and timing == "AFTER" and var == "NEW" and rng.random() < 0.35:
                # a child row for a new parent, whose own triggers fire
                body.append("INSERT INTO c (id, pid, k) VALUES (NEW.id + 1000, NEW.id, %d)" % rng.randrange(0, 5))
            when = None
            if rng.random() < 0.5:
                conds = ["%s.id > 3" % var, "%s IS NOT NULL" % val, "%s.id %% 2 = 0" % var]
                if table == "u" and "UPDATE" not in event:
                    conds.append("10 / (%s.id - 5) > 0" % var)  # fails for one row (see above)
                if table == "p":
                    conds += ["%s.s IS NOT NULL" % var, "%s.doc @> '{\"a\": 1}'::jsonb" % var,
                              "%s.s = ''" % var, "%s.doc ? 'a'" % var, "length(%s.s) > 3 AND %s.n BETWEEN 0 AND 9" % (var, var),
                              "%s.s LIKE 'c%%' OR %s.n < 0" % (var, var)]
                if event.startswith("UPDATE") and var == "NEW":
                    conds.append("OLD.id IS DISTINCT FROM NEW.id OR OLD.%s <> NEW.%s" % (
                        UPDATE_OF[table][0], UPDATE_OF[table][0]))
                when = self.pick(conds)
            return Trigger(name, timing, event, table, "ROW", body, when=when)
        # statement triggers
        if table in ("c", "d") and event != "INSERT":
            # a parent row without children fires no cascade here, so no
            # statement trigger of the child; PostgreSQL runs the action as
            # a statement of its own all the same
            event = "INSERT"
        if timing == "AFTER" and " " not in event and rng.random() < 0.7:
            # transition tables: one event, no column list
            refs = []
            if event in ("INSERT", "UPDATE"):
                refs.append("NEW TABLE AS nt_%s" % name)
            if event in ("DELETE", "UPDATE"):
                refs.append("OLD TABLE AS ot_%s" % name)
            src = refs[0].split()[-1]
            col = self.pick(LOGGED[table])
            val = (col % src) if "%s" in col else "%s.%s" % (src, col)
            if event == "UPDATE" and rng.random() < 0.3:
                body = ["INSERT INTO audit SELECT (SELECT coalesce(max(seq), 0) FROM audit) + "
                        "row_number() OVER (ORDER BY o.id), '%s', 'moved', o.id, n.%s - o.%s "
                        "FROM ot_%s AS o JOIN nt_%s AS n ON n.id = o.id" % (
                            name, UPDATE_OF[table][1] if table == "u" else "n", UPDATE_OF[table][1] if table == "u" else "n",
                            name, name)]
            elif rng.random() < 0.2:
                # a body with a WITH clause, grouping the transition rows
                body = ["WITH g AS (SELECT %s %% 3 AS r, count(*) AS n FROM %s GROUP BY %s %% 3) "
                        "INSERT INTO audit SELECT (SELECT coalesce(max(seq), 0) FROM audit) + row_number() OVER "
                        "(ORDER BY r), '%s', 'grp', r, n FROM g" % (src + ".id", src, src + ".id", name)]
            elif rng.random() < 0.5:
                body = ["INSERT INTO audit SELECT (SELECT coalesce(max(seq), 0) FROM audit) + "
                        "row_number() OVER (ORDER BY %s.id), '%s', 'st', %s.id, %s FROM %s" % (
                            src, name, src, val, src)]
            else:
                other = refs[-1].split()[-1]
                body = [AUDIT + "'%s', 'agg', (SELECT count(*) FROM %s), "
                        "(SELECT CAST(coalesce(sum(%s), -1) AS INTEGER) FROM %s))" % (
                            name, other, val, src)]
            return Trigger(name, "AFTER", event, table, "STATEMENT", body, referencing=" ".join(refs))
        if table in ("p", "u") and rng.random() < 0.4:
            # the table as the statement leaves it (AFTER) or finds it
            # (BEFORE); c is left out: cascades reach it row by row
            col = "n" if table == "p" else "score"
            self.reads_p |= table == "p"
            return Trigger(name, timing, event, table, "STATEMENT",
                           [AUDIT + "'%s', 'count', (SELECT count(*) FROM %s), "
                            "(SELECT CAST(coalesce(sum(%s), 0) AS INTEGER) FROM %s))" % (name, table, col, table)])
        self.counter_names.append(counter)
        return Trigger(name, timing, event, table, "STATEMENT",
                       ["UPDATE counters SET n = n + 1 WHERE name = '%s'" % counter,
                        "UPDATE counters SET n = n + 1 WHERE name = 'total'"],
                       when=self.pick([None, None, None, "1 = 1", "1 > 2", "NULL"]))

    # ---- predicates ----
    def p_pred(self):
        k = self.key_span
        r = self.rng.randrange(13)
        if r == 0:
            return "id = %d" % self.rng.randrange(k)
        if r == 1:
            a = self.rng.randrange(k)
            return "id BETWEEN %d AND %d" % (a, a + self.rng.randrange(5))
        if r == 2:
            return "n > %d" % self.rng.randrange(-2, 20)
        if r == 3:
            return "s IS NULL"
        if r == 4:
            return "id IN (SELECT pid FROM c WHERE k > %d)" % self.rng.randrange(-2, 8)
        if r == 5:
            return "id IN (SELECT id FROM pv WHERE n < %d)" % self.rng.randrange(5, 25)
        if r == 6:
            return "doc @> %s::jsonb" % literal(self.pick(PROBES))
        if r == 7:
            return "EXISTS (SELECT 1 FROM c WHERE c.pid = p.id)"
        if r == 8:
            return "s = %s" % literal(self.pick(TEXTS))
        if r == 9:
            return "id %% 3 = %d" % self.rng.randrange(3)
        if r == 10:
            return "n * 2 + 1 = g AND id < %d" % self.rng.randrange(k)
        if r == 11:
            return self.pick(["id IN (SELECT pid FROM agg WHERE cnt > %d)" % self.rng.randrange(3),
                              "EXISTS (SELECT 1 FROM pu WHERE pu.id = p.id + %d)" % self.rng.randrange(1, 3),
                              "n > (SELECT count(*) FROM pv WHERE pv.id <= p.id)",
                              "id NOT IN (SELECT pid FROM c WHERE pid IS NOT NULL)",
                              "n < ALL (SELECT k FROM c WHERE c.pid = p.id AND k IS NOT NULL)"])
        return "true"

    def fts(self, col="s"):
        q = "to_tsquery('english', %s)" % literal(self.pick(WORDS))
        return "%s @@ %s" % (col, q), "to_tsvector('english', %s) @@ %s" % (col, q)

    def c_pred(self, name="c"):
        r = self.rng.randrange(8)
        if r == 0:
            return "id = %d" % self.rng.randrange(self.key_span + 1000)
        if r == 6:
            return "k > (SELECT count(*) FROM pv WHERE pv.id >= %s.pid)" % name
        if r == 7:
            return "EXISTS (SELECT 1 FROM agg WHERE agg.pid = %s.pid AND agg.cnt = %d)" % (name, self.rng.randrange(1, 3))
        if r == 1:
            return "k > %d" % self.rng.randrange(-2, 10)
        if r == 2:
            return "pid IN (SELECT id FROM pv)"
        if r == 3:
            return "pid = %s" % self.pid()
        if r == 4:
            return "id IN (SELECT id FROM cv WHERE n > %d)" % self.rng.randrange(0, 20)
        return "k IS NULL"

    def returning(self, table):
        rng = self.rng
        if rng.random() < 0.5:
            return ""
        opts = {"p": ["id", "n", "g", "n * 2 - 1", "coalesce(s, '?') || '!'", "length(s)", "doc", "doc -> 'a'",
                      "s IS NULL", "*", "CASE WHEN n > 5 THEN 'big' ELSE 'small' END"],
                "c": ["id", "pid", "k", "k + pid", "note", "*", "coalesce(note, 'none')"],
                "u": ["id", "email", "score", "lower(email)", "*", "score * -1"]}[table]
        return " RETURNING " + ", ".join(rng.sample(opts, rng.randrange(1, 4)))

    # ---- statements ----
    def insert_p(self):
        rng = self.rng
        if rng.random() < 0.12:
            # rows of p copied into p under new keys: the copy reads p as the
            # statement found it, while the row triggers of the new rows fire
            return Query("INSERT INTO p (id, n, s, doc) SELECT id + %d, n, s, doc FROM p WHERE %s "
                         "ON CONFLICT DO NOTHING%s" % (rng.choice([500, 2000, 1]), self.p_pred(), self.returning("p")))
        rows = rng.choice([1, 1, 1, 2, 3])
        ids = rng.sample(range(self.key_span + 2), rows)
        cols = ["id"] + [c for c in ["n", "s", "doc"] if rng.random() < 0.8]
        vals = []
        for i in ids:
            v = [str(i)]
            for c in cols[1:]:
                v.append({"n": self.n_value, "s": self.text, "doc": self.doc}[c]())
            vals.append("(" + ", ".join(v) + ")")
        sql = "INSERT INTO p (%s) VALUES %s" % (", ".join(cols), ", ".join(vals))
        r = rng.random()
        if r < 0.2:
            sql += " ON CONFLICT DO NOTHING"
        elif r < 0.45:
            sets = rng.choice(["n = excluded.n + p.n" if "n" in cols else "n = p.n + 1",
                               "s = excluded.s" if "s" in cols else "s = 'up'",
                               "doc = excluded.doc" if "doc" in cols else "doc = NULL",
                               "n = p.n + 1, s = coalesce(p.s, '') || 'x'",
                               "n = excluded.g % 40 + p.g % 7"])  # generated values of both rows
            sql += " ON CONFLICT (id) DO UPDATE SET " + sets
            if rng.random() < 0.3:
                sql += " WHERE p.n < %d" % rng.randrange(0, 20)
        return Query(sql + self.returning("p"))

    def with_params(self):
        """The same few texts again and again with new values: cached
        statements and compiled plans, which a trigger created, dropped,
        enabled or disabled in between must not outlive."""
        rng = self.rng
        r = rng.randrange(5)
        doc = rng.choice(DOCS + [None])
        if r == 0:
            return Query("INSERT INTO p (id, n, s, doc) VALUES ($1, $2, $3, $4)",
                         params=[rng.randrange(self.key_span + 2), rng.randrange(-5, 25), rng.choice(TEXTS + [None]), doc])
        if r == 1:
            return Query("INSERT INTO c (id, pid, k) VALUES ($1, $2, $3) ON CONFLICT (id) DO UPDATE SET k = excluded.k",
                         params=[rng.randrange(self.key_span * 2), rng.randrange(self.key_span), rng.randrange(-3, 12)])
        if r == 2:
            return Query("UPDATE p SET n = n + $1 WHERE id = $2",
                         params=[rng.randrange(-3, 6), rng.randrange(self.key_span)])
        if r == 3:
            return Query("UPDATE c SET k = $1 WHERE id = $2 RETURNING id, k",
                         params=[rng.randrange(-3, 12), rng.randrange(self.key_span * 2)])
        return Query("DELETE FROM c WHERE id = $1", params=[rng.randrange(self.key_span * 2)])

    def bulk(self):
        """Many rows at once (trees past one page, many index entries), or
        a range of them gone again."""
        rng = self.rng
        lo = rng.choice([100, 150, 200])
        if rng.random() < 0.35:
            return Query("DELETE FROM p WHERE id BETWEEN %d AND %d%s" % (lo, lo + rng.randrange(10, 120),
                                                                        " AND n % 2 = 0" if rng.random() < 0.5 else ""))
        hi = lo + rng.randrange(20, 150)
        words = ["cat", "dog bird", "cats and dogs", "the bird", "日本 cat"]
        return Query(
            "INSERT INTO p (id, n, s, doc) WITH RECURSIVE r(i) AS (SELECT %d UNION ALL SELECT i + 1 FROM r WHERE i < %d) "
            "SELECT i, i %% 17 - 3, CASE i %% 6 %s ELSE NULL END, "
            "CAST('{\"a\": ' || CAST(i %% 3 AS TEXT) || ', \"t\": [' || CAST(i %% 5 AS TEXT) || ']}' AS JSONB) FROM r "
            "ON CONFLICT DO NOTHING" % (lo, hi, " ".join("WHEN %d THEN '%s'" % (j, w) for j, w in enumerate(words))))

    def insert_c(self):
        rng = self.rng
        r = rng.random()
        if r < 0.5:
            rows = rng.choice([1, 1, 2, 3])
            ids = rng.sample(range(self.key_span * 2), rows)
            vals = ", ".join("(%d, %s, %s, %s)" % (i, self.pid() if rng.random() < 0.9 else "NULL", self.k_value(),
                                                 self.text()) for i in ids)
            sql = "INSERT INTO c VALUES " + vals
            if rng.random() < 0.2:
                sql += " ON CONFLICT (id) DO UPDATE SET k = excluded.k, note = 'up'"
            return Query(sql + self.returning("c"))
        if r < 0.8:
            src = rng.choice(["pv", "p"])
            order = rng.choice(["id", "id DESC", "n, id", "n DESC, id DESC"])
            off = rng.randrange(0, 100)
            sql = "INSERT INTO c (id, pid, k) SELECT id + %d, id, n %% 12 FROM %s WHERE id %% 2 = %d ORDER BY %s LIMIT %d" % (
                100 + off, src, rng.randrange(2), order, rng.randrange(0, 5))
            if rng.random() < 0.3:
                sql += " ON CONFLICT DO NOTHING"
            return Query(sql + self.returning("c"))
        # WITH ahead of the INSERT
        sql = ("WITH s AS (SELECT id, n FROM p WHERE %s) INSERT INTO c (id, pid, k) "
               "SELECT id + %d, id, 1 FROM s ORDER BY id LIMIT 3" % (self.p_pred(), 200 + rng.randrange(50)))
        return Query(sql + self.returning("c"))

    def update_p(self):
        rng = self.rng
        r = rng.random()
        if r < 0.12:
            # a key change of one row: the child rows' ON UPDATE action
            i = rng.randrange(self.key_span)
            return Query("UPDATE p SET id = %d WHERE id = %d%s" % (i + rng.choice([1, 50, 1000]), i, self.returning("p")))
        if r < 0.16:
            # the keys of several rows at once, to new keys no chosen row
            # holds: each row's children follow, are cleared or refuse
            lo = rng.randrange(self.key_span)
            return Query("UPDATE p SET id = id + %d WHERE id BETWEEN %d AND %d%s" % (
                rng.choice([500, 2000]), lo, lo + rng.randrange(1, 6), self.returning("p")))
        sets = []
        for c in rng.sample(["n", "s", "doc"], rng.randrange(1, 3)):
            if c == "n":
                sets.append(rng.choice(["n = n + %d" % rng.randrange(-3, 6), "n = %s" % self.n_value(),
                                        "n = (SELECT count(*) FROM c WHERE c.pid = p.id)",
                                        "n = coalesce((SELECT cnt FROM agg WHERE agg.pid = p.id), -1)",
                                        # the table itself as the statement found it
                                        "n = coalesce((SELECT max(z.n) FROM p AS z WHERE z.id < p.id), 0) % 50",
                                        "n = CASE WHEN n > 10 THEN n - 10 ELSE n + 1 END"]))
            elif c == "s":
                sets.append(rng.choice(["s = %s" % self.text(), "s = s || ' cat'", "s = NULL"]))
            else:
                sets.append(rng.choice(["doc = %s" % self.doc(), "doc = doc", "doc = doc || '{\"z\": 1}'::jsonb",
                                        "doc = doc - 'a'", "doc = doc || '[7]'::jsonb",
                                        # a key step on an array finds nothing here, PostgreSQL
                                        # refuses it: paths only into objects
                                        "doc = CASE WHEN jsonb_typeof(doc) = 'object' THEN "
                                        "jsonb_set(doc, '{a}', '5'::jsonb) ELSE doc END",
                                        "doc = CASE WHEN jsonb_typeof(doc) = 'object' THEN doc #- '{a,c}' ELSE doc END"]))
        if rng.random() < 0.02:
            sets.append("g = 1")  # a generated column cannot be assigned
        if rng.random() < 0.15:
            ours, pg = self.fts()
            ret = self.returning("p")
            return Query("UPDATE p SET %s WHERE %s%s" % (", ".join(sets), ours, ret),
                         pg_sql="UPDATE p SET %s WHERE %s%s" % (", ".join(sets), pg, ret))
        sql = "UPDATE p SET %s WHERE %s" % (", ".join(sets), self.p_pred())
        if rng.random() < 0.15:
            sql = "WITH x AS (SELECT id FROM pv) " + sql + " AND id IN (SELECT id FROM x)"
        return Query(sql + self.returning("p"))

    def write_d_e(self):
        rng = self.rng
        r = rng.random()
        if r < 0.35:
            rows = rng.choice([1, 2])
            ids = rng.sample(range(40), rows)
            return Query("INSERT INTO d VALUES " + ", ".join(
                "(%d, %d, %d)" % (i, rng.randrange(self.key_span * 2), rng.randrange(-2, 15)) for i in ids) +
                self.pick(["", " ON CONFLICT (id) DO UPDATE SET w = d.w + 1", " RETURNING w * 2, cid"]))
        if r < 0.5:
            return Query("UPDATE d SET w = w + %d WHERE cid %% 3 = %d" % (rng.randrange(1, 4), rng.randrange(3)))
        if r < 0.6:
            return Query("DELETE FROM d WHERE w > %d" % rng.randrange(0, 15))
        if r < 0.8:
            # checked when the transaction commits
            return Query("INSERT INTO e VALUES (%d, %d)" % (rng.randrange(20), rng.randrange(6)))
        if r < 0.9:
            return Query(self.pick(["INSERT INTO ep VALUES (%d)", "DELETE FROM ep WHERE id = %d"]) % rng.randrange(6))
        return Query("DELETE FROM e WHERE pid %% 2 = %d" % rng.randrange(2))

    def write_q(self):
        rng = self.rng
        r = rng.randrange(7)
        if r >= 5:
            return self.write_qr()
        if r == 0:
            rows = {(rng.randrange(8), rng.choice("xyz")) for _ in range(rng.randrange(1, 4))}
            # an increment, or the stored row's key moved out of the way of
            # the later rows (qr's rows follow it, are cleared or refuse)
            act = self.pick(["w = q.w + 1", "w = q.w + 1", "a = q.a + 100", "b = q.b || 'm', w = excluded.w"])
            return Query("INSERT INTO q VALUES %s ON CONFLICT (a, b) DO UPDATE SET %s%s" % (", ".join(
                "(%d, '%s', %d)" % (a, b, rng.randrange(-2, 9)) for a, b in sorted(rows)), act,
                self.pick(["", " RETURNING a, b, w"])))
        if r == 1:
            return Query("UPDATE q SET w = w + 1 WHERE EXISTS (SELECT 1 FROM c WHERE c.pid = q.a)%s" % self.pick(
                ["", " RETURNING a, b, w"]))
        if r == 2:
            return Query("DELETE FROM q WHERE w > (SELECT count(*) FROM c WHERE c.k = q.a) AND b <> '%s'%s" % (
                rng.choice("xyz"), self.pick(["", " RETURNING a, b"])))
        if r == 3:
            return Query("UPDATE q SET w = coalesce((SELECT max(k) FROM c WHERE c.pid = q.a), -1) WHERE b = '%s'" %
                         rng.choice("xyz"))
        return Query("UPDATE q SET w = 0 WHERE a IN (SELECT id FROM pv) AND q.w < (SELECT count(*) FROM p WHERE p.n > q.a)")

    def write_qr(self):
        """Key changes of q and the composite reference's actions in qr."""
        rng = self.rng
        r = rng.randrange(5)
        b = lambda: rng.choice(["'x'", "'y'", "'z'", "NULL"])  # noqa: E731
        if r == 0:
            rows = ", ".join("(%d, %s, %s)" % (i, rng.randrange(-1, 9) if rng.random() < 0.9 else "NULL", b())
                             for i in rng.sample(range(30), rng.choice([1, 1, 2])))
            return Query("INSERT INTO qr VALUES %s ON CONFLICT (id) DO NOTHING%s" % (
                rows, self.pick(["", " RETURNING id, a, b"])))
        if r == 1:
            # one row's key: the reference follows it, is cleared or refuses
            return Query("UPDATE q SET %s WHERE a = %d AND b = '%s'%s" % (
                rng.choice(["a = a + %d" % rng.choice([1, 10, 100]), "b = '%s'" % rng.choice("xyzw"),
                            "a = -a, b = b || b"]), rng.randrange(8), rng.choice("xyz"),
                self.pick(["", " RETURNING a, b, w + 1"])))
        if r == 2:
            return Query("DELETE FROM q WHERE a = %d%s" % (rng.randrange(8), self.pick(["", " RETURNING *"])))
        if r == 3:
            return Query("UPDATE qr SET a = %d, b = %s WHERE id = %d" % (rng.randrange(-1, 9), b(), rng.randrange(30)))
        # the rows a data-modifying WITH removed, written into another table
        # (rows of one a share an id: written in key order, the first stays)
        return Query("WITH g AS (DELETE FROM q WHERE w > %d RETURNING a, b, w) "
                     "INSERT INTO m (id, x, y, z) SELECT a + %d, a, b, w FROM g ORDER BY a, b ON CONFLICT DO NOTHING%s" % (
                         rng.randrange(-2, 9), rng.choice([0, 500]), self.pick(["", " RETURNING id, x, y, z * 2"])))

    def write_m(self):
        """Upserts on a two-column unique constraint, INSERT ... SELECT from
        the table itself."""
        rng = self.rng
        ret = self.pick(["", " RETURNING *", " RETURNING id, z - id, coalesce(y, '-') || x"])
        target = self.pick(["(x, y)", "(y, x)"])
        r = rng.randrange(4)
        if r < 2:
            keys = set()
            rows = []
            zx = {}
            for i in rng.sample(range(40), rng.choice([1, 2, 3])):
                k = (rng.randrange(5), rng.choice(["'a'", "'b'", "NULL"]))
                if k in keys and k[1] != "NULL":
                    continue  # DO UPDATE never meets one key twice
                keys.add(k)
                z = rng.randrange(-3, 10)
                rows.append("(%d, %d, %s, %d)" % (i, k[0], k[1], z))
                if k[1] == "NULL":
                    zx.setdefault((z, k[0]), []).append(rows[-1])
            if rng.random() < 0.25:
                # aimed at the partial index: PostgreSQL wants its predicate named
                zt = self.pick(["(z, x)", "(x, z)"])
                act = self.pick(["DO NOTHING", "DO UPDATE SET y = 'c'", "DO UPDATE SET id = m.id + 100"])
                if act != "DO NOTHING":
                    # a later row updates an earlier row of the statement with
                    # its key here; PostgreSQL refuses to change a row twice
                    rows = [x for x in rows if not any(x in same[1:] for same in zx.values())]
                sql = "INSERT INTO m VALUES %s ON CONFLICT %s %%s%s%s" % (", ".join(rows), zt, act, ret)
                return Query(sql % "", pg_sql=sql % "WHERE y IS NULL ")
            tail = self.pick([" ON CONFLICT %s DO NOTHING" % target, " ON CONFLICT DO NOTHING",
                              " ON CONFLICT %s DO UPDATE SET z = m.z + excluded.z" % target,
                              " ON CONFLICT %s DO UPDATE SET z = excluded.id WHERE m.z < %d" % (
                                  target, rng.randrange(10)), ""])
            return Query("INSERT INTO m VALUES %s%s%s" % (", ".join(rows), tail, ret))
        if r == 2:
            # new keys (x + 1, y) are apart from each other: a conflict only
            # meets a row stored before the statement
            return Query("INSERT INTO m SELECT id + %d, x + %d, y, z FROM m WHERE %s ON CONFLICT %s %s%s" % (
                rng.choice([50, 100, 1]), rng.choice([1, 2]), self.pick(["true", "y IS NOT NULL", "z > 2", "x < 3"]),
                target, self.pick(["DO NOTHING", "DO UPDATE SET z = m.z + 100"]), ret))
        return Query(self.pick(["UPDATE m SET z = z * 2 WHERE x = %d AND y IS NOT NULL" % rng.randrange(5),
                                "DELETE FROM m WHERE z > %d" % rng.randrange(0, 12),
                                "UPDATE m SET y = NULL WHERE id = %d" % rng.randrange(40)]) + ret)

    def write_tr(self):
        rng = self.rng
        if rng.random() < 0.4:
            # parents first: a row's reference is checked as it is written
            # here, at the end of the statement in PostgreSQL
            rows = []
            for i in sorted({rng.randrange(1, 16) for _ in range(rng.randrange(1, 5))}):
                up = "NULL" if rng.random() < 0.2 else str(rng.randrange(0, i))
                rows.append("(%d, %s, %d)" % (i, up, rng.randrange(6)))
            return Query("INSERT INTO tr VALUES %s ON CONFLICT (id) DO NOTHING" % ", ".join(rows))
        if rng.random() < 0.5:
            pred = "id IN (%s)" % ", ".join(str(rng.randrange(1, 16)) for _ in range(rng.randrange(1, 5)))
        else:
            pred = "id > 0 AND w %% 3 = %d" % rng.randrange(3)
        return Query("DELETE FROM tr WHERE %s%s" % (pred, self.pick(["", " RETURNING id, up, w", " RETURNING *"])))

    def update_c(self):
        rng = self.rng
        if rng.random() < 0.15:
            # c's own key: d follows it (ON UPDATE CASCADE)
            i = rng.randrange(self.key_span * 2)
            return Query("UPDATE c SET id = %d WHERE id = %d%s" % (i + rng.choice([1, 3000]), i, self.returning("c")))
        sets = rng.choice(["k = k + 1", "k = %s" % self.k_value(), "pid = %s" % self.pid(), "note = %s" % self.text(),
                           "k = (SELECT n FROM p WHERE p.id = c.pid)", "pid = pid"])
        return Query("UPDATE c SET %s WHERE %s%s" % (sets, self.c_pred(), self.returning("c")))

    def delete(self):
        rng = self.rng
        if rng.random() < 0.5:
            if rng.random() < 0.15:
                ours, pg = self.fts()
                ret = self.returning("p")
                return Query("DELETE FROM p WHERE %s%s" % (ours, ret), pg_sql="DELETE FROM p WHERE %s%s" % (pg, ret))
            return Query("DELETE FROM p WHERE %s%s" % (self.p_pred(), self.returning("p")))
        if rng.random() < 0.3:
            return Query("DELETE FROM u WHERE id = %d%s" % (rng.randrange(8), self.returning("u")))
        return Query("DELETE FROM c WHERE %s%s" % (self.c_pred(), self.returning("c")))

    def data_modifying_with(self):
        rng = self.rng
        r = rng.randrange(6)
        if r == 0:
            return Query("WITH gone AS (DELETE FROM c WHERE %s RETURNING id, pid) "
                         "SELECT count(*), CAST(coalesce(sum(pid), 0) AS BIGINT) FROM gone" % self.c_pred())
        if r == 1:
            return Query("WITH x AS (UPDATE p SET n = n + 1 WHERE %s RETURNING id, n) "
                         "SELECT id, n FROM x" % self.p_pred())
        if r == 2:
            i = rng.randrange(self.key_span * 2)
            return Query("WITH i AS (INSERT INTO c (id, pid, k) VALUES (%d, %s, %s) RETURNING id, k) "
                         "SELECT id, k FROM i" % (i, self.pid(), self.k_value()))
        if r == 3:
            return Query("WITH x AS (SELECT id FROM p WHERE %s) DELETE FROM c WHERE pid IN (SELECT id FROM x)%s" % (
                self.p_pred(), self.returning("c")))
        return self.chained_with()

    def chained_with(self):
        """Data-modifying WITH items whose RETURNING rows feed further writes:
        a later item, the statement's own write, or a final SELECT joining
        several items' rows.

        Every item runs to its end before the next one here, and later parts
        of the statement see its writes; in PostgreSQL all parts see the
        snapshot of the statement's start. So no part reads a table that
        another part writes (triggers and cascades included) and no two parts
        write one row; a child row is written after its parent (references
        are checked as each row is written here, at the end of the statement
        in PostgreSQL). Keys written are made from a source row's key, so no
        statement writes one key twice."""
        rng = self.rng
        r = rng.randrange(7)
        if r == 4 and any(t.name == "other_w" for t in self.triggers):
            # p's row trigger writes q or m, at the end of the statement in
            # PostgreSQL: after the statement's own write into m
            r = 0
        if r == 0:
            # q -> m -> an aggregate of what m took
            return Query("WITH g AS (DELETE FROM q WHERE w > %d RETURNING a, b, w), "
                         "h AS (INSERT INTO m (id, x, y, z) SELECT a + 600, a, b, w FROM g ORDER BY a, b "
                         "ON CONFLICT DO NOTHING RETURNING id, x, z) "
                         "SELECT count(*), CAST(coalesce(sum(z), 0) AS BIGINT), CAST(coalesce(max(x), -1) AS BIGINT) "
                         "FROM h" % rng.randrange(-2, 9))
        if r == 1:
            # m's rows changed, their new values upserted into q (keys from m's key)
            return Query("WITH x AS (UPDATE m SET z = coalesce(z, 0) + %d WHERE x = %d AND y IS NOT NULL "
                         "RETURNING id, x, y, z) "
                         "INSERT INTO q (a, b, w) SELECT x + 20, coalesce(y, 'n') || id, z FROM x "
                         "ON CONFLICT (a, b) DO %s%s" % (
                             rng.randrange(1, 4), rng.randrange(5),
                             self.pick(["UPDATE SET w = excluded.w", "UPDATE SET w = q.w + excluded.w", "NOTHING"]),
                             self.pick(["", " RETURNING a, b, w", " RETURNING a - 20, length(b), w * 2"])))
        if r == 2:
            # one item's rows feed two others; the statement reads both
            return Query("WITH d AS (DELETE FROM m WHERE z > %d AND id < 600 RETURNING id, x, y, z), "
                         "u AS (UPDATE tr SET w = coalesce(w, 0) + 1 WHERE id IN (SELECT x FROM d) RETURNING id, w), "
                         "i AS (INSERT INTO q (a, b, w) SELECT id + 40, 'm', z FROM d ON CONFLICT DO NOTHING "
                         "RETURNING a, w) "
                         "SELECT (SELECT count(*) FROM u), (SELECT count(*) FROM i), "
                         "(SELECT CAST(coalesce(sum(w), 0) AS BIGINT) FROM i)" % rng.randrange(-2, 9))
        if r == 3:
            # the rows one item removed choose the rows the statement changes
            return Query("WITH g AS (DELETE FROM qr WHERE id %% %d = %d RETURNING id, a) "
                         "UPDATE m SET z = coalesce(z, 0) - 1 WHERE x IN (SELECT a FROM g WHERE a IS NOT NULL) "
                         "AND y IS NOT NULL%s" % (rng.choice([2, 3, 5]), rng.randrange(2),
                                                  self.pick(["", " RETURNING id, z", " RETURNING *"])))
        if r == 4:
            # p's rows (its triggers fire) copied into m under keys of their own
            return Query("WITH x AS (UPDATE p SET n = n + 1 WHERE %s RETURNING id, n, g) "
                         "INSERT INTO m (id, x, y, z) SELECT id + 800, n, 'p' || id, g FROM x "
                         "ON CONFLICT DO NOTHING%s" % (self.p_pred(), self.pick(["", " RETURNING id, x, y, z"])))
        if r == 5:
            # c's rows (cascading into d) kept in q; the statement joins both items
            return Query("WITH gone AS (DELETE FROM c WHERE %s RETURNING id, pid, k), "
                         "kept AS (INSERT INTO q (a, b, w) SELECT id + 300, 'c' || coalesce(pid, -1), k FROM gone "
                         "ON CONFLICT (a, b) DO UPDATE SET w = excluded.w RETURNING a, b, w) "
                         "SELECT gone.id, gone.pid, kept.b, kept.w FROM gone JOIN kept ON kept.a = gone.id + 300" %
                         self.c_pred())
        # q's rows moved: removed, written again under new keys, and given
        # children (after their parents) whose rows the statement returns
        # (rows of one a share a child's id: written in key order, the first stays)
        return Query("WITH g AS (DELETE FROM q WHERE a = %d RETURNING a, b, w), "
                     "h AS (INSERT INTO q SELECT a + 1000, b || '2', w FROM g RETURNING a, b) "
                     "INSERT INTO qr SELECT a + 500, a, b FROM h ORDER BY a, b ON CONFLICT (id) DO NOTHING%s" % (
                         rng.randrange(8), self.pick(["", " RETURNING id, a, b"])))

    def upsert_u(self):
        rng = self.rng
        i = rng.randrange(8)
        email = literal(self.pick(EMAILS)) if rng.random() < 0.9 else "NULL"
        score = str(rng.randrange(-2, 6))
        base = "INSERT INTO u VALUES (%d, %s, %s)" % (i, email, score)
        r = rng.random()
        ret = self.returning("u")
        if r < 0.3:
            return Query(base + ret)
        if r < 0.33:
            # no unique index on the column itself (only on lower(email))
            return Query(base + " ON CONFLICT (email) DO NOTHING")
        if r < 0.5:
            return Query(base + " ON CONFLICT DO NOTHING" + ret)
        if r < 0.75:
            tail = " DO UPDATE SET email = excluded.email, score = u.score + 1%s%s" % (
                " WHERE u.score < 4" if rng.random() < 0.3 else "", ret)
            return Query(base + " ON CONFLICT (id)" + tail)
        # A partial unique index: PostgreSQL wants its predicate named.
        tail = " DO UPDATE SET score = -u.id%s" % ret
        return Query(base + " ON CONFLICT (score)" + tail,
                     pg_sql=base + " ON CONFLICT (score) WHERE score > 0" + tail)

    def update_u(self):
        rng = self.rng
        if rng.random() < 0.5:
            return Query("UPDATE u SET %s WHERE id = %d%s" % (
                rng.choice(["email = %s" % literal(self.pick(EMAILS)), "score = %d" % rng.randrange(-2, 6),
                            "score = score + 1", "email = upper(email)"]), rng.randrange(8), self.returning("u")))
        # many rows to one constant: collides on two or more, in any order
        return Query("UPDATE u SET score = %d WHERE id < %d%s" % (rng.randrange(-1, 3), rng.randrange(8),
                                                                 self.returning("u")))

    def view_write(self):
        rng = self.rng
        # only through INSTEAD OF triggers: PostgreSQL writes a simple view
        # through to its table on its own, ours refuses
        if not self.view_events:
            return self.insert_c()
        event = rng.choice(self.view_events)
        if event == "INSERT" and rng.random() < 0.3:
            return Query("INSERT INTO cw SELECT id + %d, id, n %% 12, s FROM pv ORDER BY id%s LIMIT %d" % (
                rng.randrange(300, 400), rng.choice(["", " DESC"]), rng.randrange(0, 4)))
        if event == "INSERT":
            rows = rng.choice([1, 1, 2])
            ids = rng.sample(range(self.key_span * 2), rows)
            return Query("INSERT INTO cw VALUES " + ", ".join(
                "(%d, %s, %s, %s)" % (i, self.pid(), self.k_value(), self.text()) for i in ids))
        if event == "UPDATE":
            return Query("UPDATE cw SET k = %s, note = %s WHERE %s" % (self.k_value(), self.text(), self.c_pred("cw")))
        return Query("DELETE FROM cw WHERE %s" % self.c_pred("cw"))

    def trigger_ddl(self):
        rng = self.rng
        if not self.triggers:
            return []
        t = rng.choice(self.triggers)
        r = rng.random()
        # a trigger that may be gone (dropped, the transaction's end not
        # known here) is only dropped IF EXISTS and made again: a missing
        # trigger is refused with an error class of our own
        if t.maybe_missing:
            r = 1.0
        if r < 0.4:
            return [Query("ALTER TABLE %s %s TRIGGER %s" % (t.table, rng.choice(["DISABLE", "ENABLE"]), t.name))]
        if r < 0.5:
            # PostgreSQL's ALL takes in its own foreign-key triggers; USER
            # is the triggers a user made
            verb = rng.choice(["DISABLE", "ENABLE"])
            return [Query("ALTER TABLE %s %s TRIGGER ALL" % (t.table, verb),
                          pg_sql="ALTER TABLE %s %s TRIGGER USER" % (t.table, verb))]
        # dropped, then created again: also inside a transaction that may be
        # rolled back, which must bring the trigger back
        q = t.queries()
        exists = " IF EXISTS" if t.maybe_missing else ""
        again = rng.random() < 0.7 or t.maybe_missing
        # inside a transaction a later ROLLBACK (TO) may undo either step
        t.maybe_missing = not again or self.in_tx
        return [Query("DROP TRIGGER%s %s ON %s" % (exists, t.name, t.table),
                      pg_sql="DROP TRIGGER%s %s ON %s; DROP FUNCTION IF EXISTS f_%s()" % (exists, t.name, t.table, t.name))] + (
            [q] if again else [])

    def tx(self):
        rng = self.rng
        if not self.in_tx:
            self.in_tx = True
            self.savepoints = []
            return [Query("BEGIN")]
        r = rng.random()
        if r < 0.3:
            name = "s%d" % rng.randrange(3)
            self.savepoints.append(name)
            return [Query("SAVEPOINT " + name)]
        if r < 0.45 and self.savepoints:
            name = rng.choice(self.savepoints)
            # ROLLBACK TO keeps the savepoint, drops later ones
            idx = len(self.savepoints) - 1 - self.savepoints[::-1].index(name)
            del self.savepoints[idx + 1:]
            return [Query("ROLLBACK TO SAVEPOINT " + name)]
        if r < 0.55 and self.savepoints:
            name = rng.choice(self.savepoints)
            idx = len(self.savepoints) - 1 - self.savepoints[::-1].index(name)
            del self.savepoints[idx:]
            return [Query("RELEASE SAVEPOINT " + name)]
        self.in_tx = False
        return [Query(rng.choice(["COMMIT", "COMMIT", "ROLLBACK"]))]

    def index_probe(self):
        """One query an index answers: after every write."""
        r = self.rng.random()
        if r < 0.2:
            return Query("SELECT id FROM p WHERE n * 2 = %d" % (2 * self.rng.randrange(-3, 20)))
        if r < 0.3:
            return Query("SELECT id, s FROM p WHERE n = %d AND s IS NOT NULL" % self.rng.randrange(-3, 20))
        if r < 0.65:
            return Query("SELECT id FROM p WHERE doc @> %s::jsonb" % literal(self.pick(PROBES)))
        ours, pg = self.fts()
        return Query("SELECT id FROM p WHERE " + ours, pg_sql="SELECT id FROM p WHERE " + pg)

    def checks(self):
        out = [Query("SELECT * FROM p"), Query("SELECT * FROM c"), Query("SELECT * FROM u"),
               Query("SELECT * FROM d"), Query("SELECT * FROM e"), Query("SELECT * FROM ep"), Query("SELECT * FROM q"),
               Query("SELECT * FROM tr"), Query("SELECT * FROM qr"), Query("SELECT * FROM m"),
               Query("SELECT tag, op, id, v FROM audit"), Query("SELECT * FROM counters"),
               Query("SELECT * FROM cv")]
        probe = self.pick(PROBES)
        # a text literal is no document here: the probe is cast
        out.append(Query("SELECT id FROM p WHERE doc @> %s::jsonb" % literal(probe)))
        out.append(Query("SELECT id FROM p WHERE doc ? %s" % literal(self.pick(["a", "z", "t", "c"]))))
        ours, pg = self.fts()
        out.append(Query("SELECT id, s FROM p WHERE " + ours, pg_sql="SELECT id, s FROM p WHERE " + pg))
        return out

    def statement(self):
        rng = self.rng
        if rng.random() < 0.12:
            # the composite keys and their references
            return [rng.choice([self.write_q, self.write_m])()]
        r = rng.random()
        if r < 0.08:
            return [self.with_params()]
        if r < 0.16:
            return [self.insert_p()]
        if r < 0.3:
            return [self.insert_c()]
        if r < 0.42:
            return [self.update_p()]
        if r < 0.5:
            return [self.update_c()]
        if r < 0.6:
            return [self.delete()]
        if r < 0.67:
            return [self.data_modifying_with()]
        if r < 0.75:
            return [self.upsert_u()]
        if r < 0.8:
            return [self.update_u()]
        if r < 0.84:
            mv = rng.choice(["mv", "mvp", "mvp CONCURRENTLY"])
            if mv.endswith("CONCURRENTLY"):
                return [Query("REFRESH MATERIALIZED VIEW CONCURRENTLY mvp"), Query("SELECT * FROM mvp"),
                        Query("SELECT id FROM mvp WHERE n > %d" % rng.randrange(-3, 15))]
            return [Query("REFRESH MATERIALIZED VIEW " + mv), Query("SELECT * FROM " + mv)]
        if r < 0.89:
            return [self.view_write()]
        if r < 0.91:
            return self.trigger_ddl()
        if r < 0.925:
            return [self.bulk()]
        if r < 0.94:
            return [self.write_d_e()]
        if r < 0.96:
            return [self.write_q()]
        if r < 0.97:
            return [self.write_m()]
        if r < 0.98:
            return [self.write_tr()]
        return self.tx()


def workload(rng) -> Workload:
    g = Gen(rng)
    w = Workload()
    g.schema(w)
    steps = rng.randrange(30, 70)
    for step in range(steps):
        for q in g.statement():
            # in a transaction one statement's failure takes back that statement only
            w.queries += in_transaction(q) if g.in_tx else [q]
        w.queries.append(g.index_probe())
        if step % 4 == 3:
            checks = g.checks()
            # now and then the file is closed and opened again first: the
            # triggers, views and indexes come back from the catalog
            checks[0].reopen = not g.in_tx and rng.random() < 0.25
            w.queries += checks
    if g.in_tx:
        w.queries.append(Query("COMMIT"))
    w.queries += g.checks()
    return w
