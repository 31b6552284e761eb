"""Triggers and foreign-key actions in depth, on both engines.

One seed builds a family of tables joined by foreign keys with random
ON DELETE / ON UPDATE actions (CASCADE, SET NULL, SET DEFAULT, RESTRICT,
NO ACTION): a parent `par` with two children `ch` and `sib`, a grandchild
`gc` under `ch`, a composite-key parent `ck` with its child `ckr`, a table
that is its own parent (`tree`), plus `chain` (a trigger that inserts into
its own table, up to and past the recursion limit), `side` (written by
trigger chains through upserts), the `audit` and `counters` tables the
trigger bodies write, and a view `pv` over `par` written through INSTEAD OF
triggers.

Then a random set of triggers: row triggers BEFORE and AFTER INSERT, UPDATE
[OF columns], DELETE and their combinations, with WHEN conditions over NEW
and OLD; statement triggers BEFORE and AFTER, with WHEN and with REFERENCING
NEW TABLE / OLD TABLE (also on the events foreign-key actions bring to a
child, and under one alias shared by nested firings); chains of bodies
firing further triggers (`par` inserts a child into `ch`, whose trigger
inserts a grandchild into `gc`, whose trigger upserts into `side`, whose
trigger writes `audit`, whose trigger bumps a counter; a statement trigger
inserting children from its transition table; a child counting itself in
its parent); BEFORE DELETE triggers removing the children of the row, handing
them to another parent, or removing a subtree of `tree`. Each trigger is one
description spelled twice:
ours takes the body inline, PostgreSQL a plpgsql function (`Trigger` of
writes.py, with `pg_guard` for a check ahead of the body).

The queries: inserts of one and many rows, into every table, with references
that exist and that do not, INSERT ... SELECT from the table itself, bulk
children of one parent; upserts (DO UPDATE [WHERE] and DO NOTHING) that fire
both INSERT and UPDATE triggers, some moving the conflicting parent's key;
UPDATEs of the key columns of many rows (single and composite keys, the
self-referencing tree); UPDATEs of other columns, with RETURNING; DELETEs of
single rows, of key ranges and of subtrees; chains up to and past the
recursion limit; writes through the view; CREATE TRIGGER over existing rows,
ALTER TABLE ... ENABLE / DISABLE TRIGGER [ALL], DROP TRIGGER and CREATE
again; explicit transactions with SAVEPOINT, ROLLBACK TO SAVEPOINT, RELEASE,
COMMIT and ROLLBACK; now and then our file is closed and opened again. After
every write every table is compared whole (ORDER BY its key), the audit log
(as a multiset) and the counters.

The generator keeps out of what the two engines do differently on purpose:
  - AFTER row triggers run as each row is written here and at the end of the
    statement in PostgreSQL, and foreign-key actions run from a work list
    here and as triggers of their own there: bodies only append to `audit`
    (compared without its running number), add to counters, upsert `side`
    with commuting increments, or insert rows of their own keys; no body
    reads a table its statement writes, and no AFTER UPDATE/DELETE body
    writes a table a foreign-key action of the same statement writes;
  - BEFORE row triggers see copies here and cannot change the new row, and
    one that changes or deletes the row being processed fails the statement:
    PostgreSQL's function hands the row on unchanged, and no BEFORE body
    touches its own row;
  - PostgreSQL runs each foreign-key action as a statement of its own, which
    fires the statement triggers of the child even when no child row
    matches: on an event an action brings to a table, only AFTER statement
    triggers whose body writes one row per transition row (none for none);
  - an action changes a row the statement visits later before that row's
    own change here (which then starts from the changed row), after it in
    PostgreSQL: many-row writes of the self-referencing `tree` only where
    its actions leave its rows alone;
  - a row a BEFORE trigger removed is skipped here when the statement gets
    to it; PostgreSQL refuses the statement;
  - PostgreSQL computes generated columns after the BEFORE triggers; this
    engine has no DEFAULT keyword among VALUES, no column list on a table
    alias, no whole-row OLD.* / NEW.* outside RETURNING, and gives a
    view's columns to its INSTEAD OF triggers as TEXT (bodies cast them);
  - RESTRICT refuses at once here, at the end of the statement in
    PostgreSQL: a statement that removes a row and its RESTRICT-ed
    referencing rows together is not generated;
  - a statement that may meet both a failing body and a failing action
    reports whichever fires first, which the order of firing decides: such
    statements count as agreeing when both engines fail them;
  - the recursion limit of nested firings is ours: PostgreSQL's function
    refuses past the same depth itself (`pg_trigger_depth()`);
  - a statement that fails inside a transaction aborts PostgreSQL's whole
    transaction: every statement in a transaction runs under a savepoint of
    its own, rolled back on an error;
  - error messages are our own.
"""
from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
from peer import Query, Workload, in_transaction  # noqa: E402
from write_workload import literal  # noqa: E402
from writes import Gen as _WritesGen, Trigger as _Trigger  # noqa: E402

ACTIONS = ["CASCADE", "SET NULL", "SET DEFAULT", "RESTRICT", "NO ACTION", "CASCADE"]
TEXTS = ["a", "b", "", "it's", "café", "日本", "x" * 40, "NULL"]
AUDIT = "INSERT INTO audit VALUES ((SELECT coalesce(max(seq), 0) + 1 FROM audit), "
# nested firings past this depth fail the statement here
DEPTH_LIMIT = 32

# tables, their key columns and the columns a trigger may log or watch
TABLES = {
    "par": (["id"], ["v", "t"]),
    "ch": (["id"], ["pid", "v", "t"]),
    "sib": (["id"], ["pid", "note"]),
    "gc": (["id"], ["cid", "w"]),
    "ck": (["a", "b"], ["v"]),
    "ckr": (["id"], ["a", "b", "v"]),
    "tree": (["id"], ["up", "w"]),
}
# child table -> (parent, its referencing columns)
REFS = {"ch": ("par", ["pid"]), "sib": ("par", ["pid"]), "gc": ("ch", ["cid"]), "ckr": ("ck", ["a", "b"]),
        "tree": ("tree", ["up"])}


class Trigger(_Trigger):
    """A trigger with an optional plpgsql statement run ahead of PostgreSQL's body."""

    def __init__(self, *args, pg_guard=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.pg_guard = pg_guard

    def queries(self):
        q = super().queries()
        if self.pg_guard:
            q.pg_sql = q.pg_sql.replace("$$ BEGIN ", "$$ BEGIN %s " % self.pg_guard, 1)
        return q

    def drop(self):
        # PostgreSQL names the table of the trigger; ours does not need it
        return Query("DROP TRIGGER %s ON %s" % (self.name, self.table),
                     pg_sql="DROP TRIGGER %s ON %s; DROP FUNCTION f_%s()" % (self.name, self.table, self.name))


def txt(rng):
    s = rng.choice(TEXTS)
    return "NULL" if s == "NULL" else literal(s)


class Gen:
    def __init__(self, rng):
        self.rng = rng
        self.in_tx = False
        self.savepoints = []
        self.shift = 0           # the next key shift uses 2 ** shift * 1,000,000
        self.suffix = 0          # the next composite-key suffix
        self.triggers = []       # every trigger made (some dropped later)
        self.dropped = set()
        self.counter_names = ["total"]
        self.ctr = 0
        self.on_delete = {}
        self.on_update = {}
        self.body_deletes = set()  # tables whose rows a BEFORE DELETE body removes
        self.keeps_zero = False    # a BEFORE DELETE body hands children to parent 0
        self.failing = set()       # tables with a body statement that fails for one value

    def pick(self, seq):
        return self.rng.choice(seq)

    # ---- schema ----
    def schema(self, w: Workload):
        rng = self.rng
        for child in REFS:
            self.on_delete[child] = self.pick(ACTIONS)
            self.on_update[child] = self.pick(ACTIONS)

        def acts(child):
            return "ON DELETE %s ON UPDATE %s" % (self.on_delete[child], self.on_update[child])
        w.setup += [
            "CREATE TABLE audit (seq INTEGER PRIMARY KEY, tag TEXT, op TEXT, a INTEGER, b TEXT)",
            "CREATE TABLE counters (name TEXT PRIMARY KEY, n INTEGER NOT NULL)",
            "CREATE TABLE par (id INTEGER PRIMARY KEY, v INTEGER, t TEXT)",
            # the default names parent 0, which the seed creates
            # a generated column over the reference, recomputed by every action
            # (PostgreSQL 15 has STORED ones only)
            Query("CREATE TABLE ch (id INTEGER PRIMARY KEY, pid INTEGER DEFAULT 0 REFERENCES par(id) %s, "
                  "v INTEGER NOT NULL DEFAULT 1, t TEXT, g INTEGER GENERATED ALWAYS AS (coalesce(pid, -1) %% 97 * 10 + v) %s)"
                  % (acts("ch"), self.pick(["STORED", "VIRTUAL"])),
                  pg_sql="CREATE TABLE ch (id INTEGER PRIMARY KEY, pid INTEGER DEFAULT 0 REFERENCES par(id) %s, "
                  "v INTEGER NOT NULL DEFAULT 1, t TEXT, g INTEGER GENERATED ALWAYS AS (coalesce(pid, -1) %% 97 * 10 + v) "
                  "STORED)" % acts("ch")),
            "CREATE TABLE sib (id INTEGER PRIMARY KEY, pid INTEGER DEFAULT %s REFERENCES par(id) %s, note TEXT)" % (
                self.pick(["0", "NULL", "999"]), acts("sib")),
            "CREATE TABLE gc (id INTEGER PRIMARY KEY, cid INTEGER REFERENCES ch(id) %s, w INTEGER DEFAULT 7)"
            % acts("gc"),
            "CREATE TABLE ck (a INTEGER, b TEXT, v INTEGER, PRIMARY KEY (a, b))",
            "CREATE TABLE ckr (id INTEGER PRIMARY KEY, a INTEGER DEFAULT 0, b TEXT DEFAULT 'x', v INTEGER, "
            "FOREIGN KEY (a, b) REFERENCES ck (a, b) %s)" % acts("ckr"),
            "CREATE TABLE tree (id INTEGER PRIMARY KEY, up INTEGER DEFAULT 0 REFERENCES tree(id) %s, w INTEGER)"
            % acts("tree"),
            "CREATE TABLE chain (id INTEGER PRIMARY KEY, v INTEGER)",
            "CREATE TABLE side (id INTEGER PRIMARY KEY, n INTEGER NOT NULL)",
            "CREATE VIEW pv AS SELECT id, v, t FROM par",
        ]
        if rng.random() < 0.5:
            w.setup.append("CREATE INDEX ch_v ON ch (v)")
        if rng.random() < 0.5:
            w.setup.append("CREATE INDEX gc_w ON gc (w, cid)")
        if rng.random() < 0.4:
            w.setup.append("CREATE UNIQUE INDEX sib_note ON sib (note)")
        # rows to start from: parent 0 and composite parent (0, 'x') are
        # the defaults of their children
        w.setup.append("INSERT INTO par VALUES " + ", ".join(
            "(%d, %d, %s)" % (i, rng.randrange(-3, 10), txt(rng)) for i in range(rng.randrange(3, 10))))
        w.setup.append("INSERT INTO ck VALUES " + ", ".join(
            "(%d, '%s', %d)" % (a, b, rng.randrange(10)) for a in range(3) for b in "xy"))
        w.setup.append("INSERT INTO tree VALUES (0, NULL, 0)")
        for i in range(1, rng.randrange(2, 12)):
            w.setup.append("INSERT INTO tree VALUES (%d, %d, %d)" % (i, rng.randrange(i), rng.randrange(10)))
        for i in range(rng.randrange(0, 10)):
            w.setup.append("INSERT INTO ch (id, pid, v, t) VALUES (%d, %d, %d, %s)" % (
                100 + i, rng.randrange(3), rng.randrange(5), txt(rng)))
        for i in range(rng.randrange(0, 6)):
            w.setup.append("INSERT INTO sib VALUES (%d, %d, 'n%d')" % (200 + i, rng.randrange(3), i))
        for i in range(rng.randrange(0, 8)):
            w.setup.append("INSERT INTO gc (id, cid) SELECT %d, min(id) FROM ch" % (300 + i))
        for i in range(rng.randrange(0, 6)):
            w.setup.append("INSERT INTO ckr VALUES (%d, %d, '%s', %d)" % (
                400 + i, rng.randrange(3), self.pick("xy"), rng.randrange(5)))
        self.make_triggers(w)
        w.setup.append("INSERT INTO counters VALUES " + ", ".join("('%s', 0)" % n for n in self.counter_names))

    def add(self, w, t):
        """`t` made in the setup, known to the trigger DDL later."""
        self.triggers.append(t)
        w.setup.append(t.queries())

    def reached(self, table):
        """The events foreign-key actions bring to `table`."""
        if table not in REFS:
            return set()
        out = set()
        if self.on_delete[table] == "CASCADE":
            out.add("DELETE")
        if self.on_delete[table] in ("SET NULL", "SET DEFAULT") or self.on_update[table] in (
                "CASCADE", "SET NULL", "SET DEFAULT"):
            out.add("UPDATE")
        return out

    def make_triggers(self, w):
        rng = self.rng
        for i in range(rng.randrange(2, 9)):
            t = self.trigger("t%d_%s" % (i, "abcdefgh"[rng.randrange(8)]))
            if t:
                self.add(w, t)
        if rng.random() < 0.5:
            self.chain_triggers(w)
        # the recursion: a row of chain inserts its successor while v > 0
        guard = ("IF pg_trigger_depth() >= %d THEN RAISE EXCEPTION 'trigger recursion limit (%d) exceeded' "
                 "USING ERRCODE = 'feature_not_supported'; END IF;" % (DEPTH_LIMIT, DEPTH_LIMIT))
        w.setup.append(Trigger("chain_next", "AFTER", "INSERT", "chain", "ROW",
                               ["INSERT INTO chain VALUES (NEW.id + 1, NEW.v - 1)"], when="NEW.v > 0",
                               pg_guard=guard).queries())
        if rng.random() < 0.5:
            # an UPDATE that walks v down to zero on its own row
            w.setup.append(Trigger("chain_down", "AFTER", "UPDATE OF v", "chain", "ROW",
                                   ["UPDATE chain SET v = v - 1 WHERE id = NEW.id"], when="NEW.v > 0",
                                   pg_guard=guard).queries())
        if rng.random() < 0.4:
            # removing the children first: the parent's own actions then
            # find none (a RESTRICT-ed parent may go)
            child = self.pick(["ch", "sib"])
            body = self.pick(["DELETE FROM %s WHERE pid = OLD.id",
                              # or handing them to parent 0 (whose own delete spares them)
                              "UPDATE %s SET pid = 0 WHERE pid = OLD.id AND OLD.id <> 0"]) % child
            self.keeps_zero = body.startswith("UPDATE")
            t = Trigger("bd_%s" % child, "BEFORE", "DELETE", "par", "ROW", [body])
            self.add(w, t)
        if rng.random() < 0.3 and self.on_delete["tree"] != "RESTRICT":
            # a subtree goes before its root
            t = Trigger("bd_tree", "BEFORE", "DELETE", "tree", "ROW",
                        ["DELETE FROM tree WHERE up = OLD.id AND id <> OLD.id"])
            self.body_deletes.add("tree")
            self.add(w, t)
        if rng.random() < 0.3:
            # a statement trigger's body writing another table: the new
            # parents get a child each, whose own triggers fire in turn
            t = Trigger("st_par", "AFTER", "INSERT", "par", "STATEMENT",
                        ["INSERT INTO ch (id, pid, v, t) SELECT id + 6000, id, 3, t FROM nt WHERE v % 2 = 0 "
                         "ON CONFLICT (id) DO UPDATE SET v = ch.v + 1"], referencing="NEW TABLE AS nt")
            self.add(w, t)
        if rng.random() < 0.4:
            # upwards: a new child counts itself in its parent (the parent
            # table is not what the statement writes, so the increments commute)
            t = Trigger("up_ch", "AFTER", "INSERT", "ch", "ROW",
                        ["UPDATE par SET v = v + 1 WHERE id = NEW.pid"], when="NEW.id < 5000")
            self.add(w, t)
        # INSTEAD OF triggers make the view pv writable
        self.view_events = [e for e in ("INSERT", "UPDATE", "DELETE") if rng.random() < 0.6]
        w.setup += [self.view_trigger(e).queries() for e in self.view_events]
        if rng.random() < 0.4:
            # the log counts its large keys (nothing that writes the log
            # again: a multi-row insert into it has numbered its rows up front)
            w.setup.append(Trigger("audit_big", self.pick(["BEFORE", "AFTER"]), "INSERT", "audit", "ROW",
                                   ["UPDATE counters SET n = n + NEW.a % 7 WHERE name = 'total'"],
                                   when="NEW.a > 100").queries())

    def chain_triggers(self, w):
        """par -> ch -> gc -> side -> audit: a new parent gets a child, the
        child a grandchild, the grandchild bumps side, side is logged."""
        rng = self.rng
        depth = rng.randrange(2, 5)
        chain = [Trigger("ch1_par", "AFTER", "INSERT", "par", "ROW",
                         ["INSERT INTO ch (id, pid, v, t) VALUES (NEW.id + 5000, NEW.id, 2, NEW.t) "
                          "ON CONFLICT (id) DO NOTHING"], when=self.pick([None, "NEW.v > 0", "NEW.t IS NOT NULL"]))]
        if depth >= 2:
            chain.append(Trigger("ch2_ch", "AFTER", "INSERT", "ch", "ROW",
                                 ["INSERT INTO gc (id, cid, w) VALUES (NEW.id + 7000, NEW.id, NEW.v) "
                                  "ON CONFLICT (id) DO UPDATE SET w = gc.w + 1"], when="NEW.id >= 5000"))
        if depth >= 3:
            chain.append(Trigger("ch3_gc", self.pick(["AFTER", "BEFORE"]), "INSERT OR UPDATE OF w", "gc", "ROW",
                                 ["INSERT INTO side VALUES (NEW.id % 5, 1) ON CONFLICT (id) DO UPDATE "
                                  "SET n = side.n + 1"]))
        if depth >= 4:
            chain.append(Trigger("ch4_side", "AFTER", "INSERT OR UPDATE", "side", "ROW",
                                 [AUDIT + "'ch4', 'side', NEW.id, CAST(NEW.n AS TEXT))"]))
        for t in chain:
            self.add(w, t)

    def view_trigger(self, event):
        if event == "INSERT":
            # the view's columns are TEXT here: cast where a number is needed
            body = ["INSERT INTO par VALUES (CAST(NEW.id AS INTEGER), CAST(NEW.v AS INTEGER) + 1, NEW.t)"]
        elif event == "UPDATE":
            body = ["UPDATE par SET v = CAST(NEW.v AS INTEGER), t = coalesce(OLD.t, '') || '>' || "
                    "coalesce(NEW.t, '') WHERE id = CAST(OLD.id AS INTEGER)"]
        else:
            body = [AUDIT + "'pv', 'delete', CAST(OLD.id AS INTEGER), OLD.t)",
                    "DELETE FROM par WHERE id = CAST(OLD.id AS INTEGER)"]
        return Trigger("pv_%s" % event.lower(), "INSTEAD OF", event, "pv", "ROW", body)

    def trigger(self, name):
        rng = self.rng
        table = self.pick(list(TABLES))
        keys, cols = TABLES[table]
        timing = self.pick(["BEFORE", "AFTER", "AFTER"])
        each = "ROW" if rng.random() < 0.7 else "STATEMENT"
        event = self.pick(["INSERT", "UPDATE", "DELETE", "INSERT OR UPDATE", "UPDATE OR DELETE",
                           "INSERT OR DELETE", "INSERT OR UPDATE OR DELETE", "UPDATE OF"])
        if event == "UPDATE OF":
            event = "UPDATE OF " + ", ".join(rng.sample(keys + cols, rng.randrange(1, 3)))
        self.ctr += 1
        counter = "c%d" % self.ctr
        if each == "ROW":
            # log what each event has: OLD and NEW (NULL where the event has none)
            key = keys[0]
            col = self.pick(cols)
            if table == "ch" and timing == "AFTER" and rng.random() < 0.4:
                # (PostgreSQL computes generated columns after the BEFORE triggers)
                col = "g"
            kinds = event.split(" OF ")[0].split(" OR ")
            a = "coalesce(NEW.%s, OLD.%s)" % (key, key) if len(kinds) > 1 else (
                "OLD.%s" % key if kinds == ["DELETE"] else "NEW.%s" % key)
            b = "coalesce(CAST(OLD.%s AS TEXT), '-') || '>' || coalesce(CAST(NEW.%s AS TEXT), '-')" % (col, col)
            if key == "b":
                a = "length(%s)" % a
            body = [AUDIT + "'%s', '%s', %s, %s)" % (name, timing[0], a, b)]
            if rng.random() < 0.4:
                self.counter_names.append(counter)
                body.append("UPDATE counters SET n = n + 1 WHERE name = '%s'" % counter)
            if timing == "BEFORE" and rng.random() < 0.2:
                # a body statement failing for one value fails the statement
                # (plpgsql runs a bare query as PERFORM); BEFORE only: an
                # AFTER body fails here before a later row of the statement
                # meets its own failure, in PostgreSQL after it
                q = "1 / (%s - 3)" % a
                body.append(("SELECT " + q, "PERFORM " + q))
                self.failing.add(table)
            when = None
            # PostgreSQL refuses NEW in a WHEN of a DELETE trigger and OLD
            # in one of an INSERT trigger
            var = "NEW" if "DELETE" not in kinds else "OLD" if "INSERT" not in kinds else None
            if var and rng.random() < 0.5:
                conds = ["%s.%s > 3" % (var, col if col not in ("t", "note", "b") else key),
                         "%s.%s IS NULL" % (var, col), "%s.%s IS NOT NULL" % (var, col)]
                if kinds == ["UPDATE"]:
                    conds += ["OLD.%s IS DISTINCT FROM NEW.%s" % (col, col), "OLD.%s <> NEW.%s" % (key, key),
                              "NEW.%s = OLD.%s" % (key, key)]
                if col in ("t", "note"):
                    conds += ["%s.%s = ''" % (var, col), "%s.%s LIKE '%%a%%'" % (var, col)]
                when = self.pick(conds)
            return Trigger(name, timing, event, table, "ROW", body, when=when)
        # statement triggers. PostgreSQL runs each foreign-key action as a
        # statement of its own, whose statement triggers fire even when no
        # row matches: on an event an action brings here, only an AFTER
        # trigger whose body writes one row per transition row
        cascaded = sorted(self.reached(table))
        if cascaded and rng.random() < 0.5:
            kinds = [self.pick(cascaded)]
            timing = "AFTER"
        else:
            kinds = [k for k in ("INSERT", "UPDATE", "DELETE") if k not in cascaded]
            kinds = rng.sample(kinds, rng.randrange(1, len(kinds) + 1))
        event = " OR ".join(kinds)
        if "UPDATE" in kinds and not cascaded and rng.random() < 0.3:
            event = event.replace("UPDATE", "UPDATE OF " + ", ".join(rng.sample(keys + cols, rng.randrange(1, 3))))
        if kinds[0] in cascaded or timing == "AFTER" and len(kinds) == 1 and " OF " not in event and rng.random() < 0.7:
            # transition tables: one event, no column list
            refs = []
            # one alias shared by every such trigger now and then: a body
            # firing another trigger meets the inner one's tables under it
            own = "" if rng.random() < 0.3 else "_" + name
            if event in ("INSERT", "UPDATE"):
                refs.append("NEW TABLE AS nt%s" % own)
            if event in ("DELETE", "UPDATE"):
                refs.append("OLD TABLE AS ot%s" % own)
            src = refs[0].split()[-1]
            key = keys[0]
            col = self.pick(cols)
            if col in ("t", "note", "b"):
                val = "CAST(length(%s.%s) AS TEXT)" % (src, col)
            else:
                val = "CAST(%s.%s AS TEXT)" % (src, col)
            a = "%s.%s" % (src, key) if key != "b" else "length(%s.b)" % src
            r = rng.random()
            if event == "UPDATE" and r < 0.3 and table != "ck":
                body = ["INSERT INTO audit SELECT (SELECT coalesce(max(seq), 0) FROM audit) + "
                        "row_number() OVER (ORDER BY o.id, n.id), '%s', 'moved', o.id, "
                        "CAST(n.%s AS TEXT) || '<' || CAST(o.%s AS TEXT) "
                        "FROM ot%s AS o JOIN nt%s AS n ON n.id = o.id" % (name, col, col, own, own)]
            elif r < 0.6:
                body = ["INSERT INTO audit SELECT (SELECT coalesce(max(seq), 0) FROM audit) + "
                        "row_number() OVER (ORDER BY %s, %s), '%s', 'st', %s, %s FROM %s" % (
                            a, val, name, a, val, src)]
            elif r < 0.8 or kinds[0] in cascaded:
                # the transition rows against the table as the statement leaves it
                body = ["INSERT INTO audit SELECT (SELECT coalesce(max(seq), 0) FROM audit) + "
                        "row_number() OVER (ORDER BY %s, %s), '%s', 'gone', %s, %s FROM %s WHERE NOT EXISTS "
                        "(SELECT 1 FROM %s AS x WHERE %s)" % (
                            a, val, name, a, val, src, table,
                            " AND ".join("x.%s = %s.%s" % (k, src, k) for k in keys))]
            else:
                other = refs[-1].split()[-1]
                body = [AUDIT + "'%s', 'agg', (SELECT count(*) FROM %s), "
                        "(SELECT CAST(coalesce(sum(%s), -1) AS TEXT) FROM %s))" % (name, other, a, src)]
            return Trigger(name, "AFTER", event, table, "STATEMENT", body, referencing=" ".join(refs))
        self.counter_names.append(counter)
        return Trigger(name, timing, event, table, "STATEMENT",
                       ["UPDATE counters SET n = n + 1 WHERE name = '%s'" % counter,
                        "UPDATE counters SET n = n + 1 WHERE name = 'total'"],
                       when=self.pick([None, None, "1 = 1", "1 > 2", "NULL", "NULL IS NULL"]))

    # ---- writes ----
    def par_id(self):
        return str(self.rng.randrange(-1, 14))

    def next_shift(self):
        """A key offset no row has met: sums of distinct powers of two stay
        apart, so shifted keys never meet each other or an unshifted key."""
        # (every sum stays below 2^31: PostgreSQL's INTEGER has 32 bits, ours 64)
        if self.shift > 10:
            return None
        off = (2 ** self.shift) * 1_000_000
        self.shift += 1
        return off

    def par_pred(self):
        rng = self.rng
        r = rng.randrange(6)
        if r == 0:
            return "id = %s" % self.par_id()
        if r == 1:
            a = rng.randrange(-1, 12)
            return "id BETWEEN %d AND %d" % (a, a + rng.randrange(4))
        if r == 2:
            return "v > %d" % rng.randrange(-3, 10)
        if r == 3:
            return "t IS NULL"
        if r == 4:
            return "id %% 2 = %d" % rng.randrange(2)
        return "id IN (SELECT pid FROM ch WHERE v > %d)" % rng.randrange(0, 5)

    def insert(self):
        rng = self.rng
        table = self.pick(["par", "par", "ch", "ch", "sib", "gc", "ck", "ckr", "tree", "chain"])
        n = rng.choice([1, 1, 2, 3])
        # a column left out of the list takes its default (this engine has
        # no DEFAULT keyword among the VALUES)
        cols = ""
        if table == "par":
            ids = rng.sample(range(-1, 16), n)
            rows = ["(%d, %d, %s)" % (i, rng.randrange(-3, 10), txt(rng)) for i in ids]
        elif table == "ch":
            ids = rng.sample(range(100, 130), n)
            if rng.random() < 0.2:
                cols = " (id, v, t)"
                rows = ["(%d, %d, %s)" % (i, rng.randrange(-2, 6), txt(rng)) for i in ids]
            else:
                # (a table with a generated column takes INSERT with a column list only)
                cols = " (id, pid, v, t)"
                rows = ["(%d, %s, %d, %s)" % (i, self.pick([self.par_id(), "NULL"]), rng.randrange(-2, 6), txt(rng))
                        for i in ids]
        elif table == "sib":
            ids = rng.sample(range(200, 220), n)
            if rng.random() < 0.2:
                cols = " (id, note)"
                rows = ["(%d, %s)" % (i, txt(rng)) for i in ids]
            else:
                rows = ["(%d, %s, %s)" % (i, self.pick([self.par_id(), "NULL"]), txt(rng)) for i in ids]
        elif table == "gc":
            # only rows whose child exists (or that name none)
            ids = rng.sample(range(300, 330), n)
            src = " UNION ALL ".join("SELECT %d AS i, %s AS c, %d AS w" % (
                i, self.pick(["100", "101", "102", "5003", "CAST(NULL AS INTEGER)", "104"]), rng.randrange(-2, 9))
                for i in ids)
            return Query("INSERT INTO gc (id, cid, w) SELECT i, c, w FROM (%s) AS x "
                         "WHERE c IS NULL OR c IN (SELECT id FROM ch)" % src)
        elif table == "ck":
            rows = ["(%d, %s, %d)" % (rng.randrange(-1, 4), literal(self.pick(["x", "y", "z", "", "é"])),
                                      rng.randrange(10)) for _ in range(n)]
        elif table == "ckr":
            ids = rng.sample(range(400, 430), n)
            r = rng.random()
            if r < 0.15:
                cols = " (id, v)"
                rows = ["(%d, %d)" % (i, rng.randrange(5)) for i in ids]
            elif r < 0.3:
                cols = " (id, a, v)"
                rows = ["(%d, %s, %d)" % (i, self.pick(["0", "1", "2", "NULL"]), rng.randrange(5)) for i in ids]
            else:
                rows = ["(%d, %s, %s, %d)" % (i, self.pick(["0", "1", "2", "NULL"]), self.pick(["'x'", "'y'", "NULL"]),
                                              rng.randrange(5)) for i in ids]
        elif table == "tree":
            ids = rng.sample(range(20, 40), n)
            if rng.random() < 0.2:
                cols = " (id, w)"
                rows = ["(%d, %d)" % (i, rng.randrange(10)) for i in ids]
            else:
                rows = ["(%d, %s, %d)" % (i, self.pick(["0", "1", "2", "3", "NULL", str(i)]), rng.randrange(10))
                        for i in ids]
        else:
            # up to and past the limit of nested firings
            start = rng.randrange(1000) * 100
            v = rng.choice([0, 1, 3, 10, DEPTH_LIMIT - 1, DEPTH_LIMIT, DEPTH_LIMIT + 3])
            rows = ["(%d, %d)" % (start, v)]
        conflict = ""
        if table in ("par", "ch", "sib", "ck", "tree") and rng.random() < 0.35:
            # an upsert: the INSERT triggers of every row and the UPDATE
            # triggers of the rows that meet one
            key = "a, b" if table == "ck" else "id"
            sets = {"par": "v = EXCLUDED.v, t = coalesce(par.t, '') || coalesce(EXCLUDED.t, '')",
                    "ch": "v = ch.v + 1, t = EXCLUDED.t",
                    "sib": "note = EXCLUDED.note",
                    "ck": "v = ck.v + EXCLUDED.v",
                    "tree": "w = tree.w + EXCLUDED.w"}[table]
            if rng.random() < 0.25:
                conflict = " ON CONFLICT (%s) DO NOTHING" % key
            else:
                conflict = " ON CONFLICT (%s) DO UPDATE SET %s" % (key, sets)
                if table == "ck":
                    # one key twice in one upsert: refused by PostgreSQL,
                    # and visited in an order of its own here
                    rows = list(dict((r.split(",")[0] + r.split(",")[1], r) for r in rows).values())
                if table == "par" and rng.random() < 0.25:
                    # the conflicting parent takes a key no row has: its
                    # children follow by their ON UPDATE action
                    off = self.next_shift()
                    if off is not None:
                        conflict = " ON CONFLICT (id) DO UPDATE SET id = par.id + %d, v = EXCLUDED.v" % off
                if rng.random() < 0.3:
                    conflict += " WHERE %s.%s IS NOT NULL" % (table, TABLES[table][1][-1])
        return Query("INSERT INTO %s%s VALUES %s%s" % (table, cols, ", ".join(rows), conflict))

    def insert_select(self):
        """Rows of a table copied into it under keys no row has."""
        off = self.next_shift()
        if off is None:
            return Query("SELECT 1")
        if self.rng.random() < 0.5:
            return Query("INSERT INTO par SELECT id + %d, v, t FROM par WHERE %s" % (off, self.par_pred()))
        # (the copies hang under the originals' parents: a row's own
        # reference is checked as it is written here, at the end of the
        # statement in PostgreSQL, so none names another new row)
        return Query("INSERT INTO tree SELECT id + %d, up, w FROM tree WHERE w %% 2 = %d" % (
            off, self.rng.randrange(2)))

    def bulk(self):
        """Many children of one parent (a DELETE of it may then empty the
        child table and its index wholesale, or delete them one by one)."""
        rng = self.rng
        n = rng.choice([2, 30, 300])
        self.bulk_base = getattr(self, "bulk_base", 10_000) + 1000
        gen = "WITH RECURSIVE g(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM g WHERE i < %d) " % n
        if rng.random() < 0.5:
            return Query("INSERT INTO sib " + gen + "SELECT %d + i, %s, NULL FROM g" % (self.bulk_base, self.par_id()))
        return Query("INSERT INTO gc " + gen + "SELECT %d + i, (SELECT min(id) FROM ch WHERE pid = %s), i %% 5 FROM g"
                     % (self.bulk_base, self.par_id()))

    def update(self):
        rng = self.rng
        r = rng.random()
        if r < 0.3:
            return self.key_shift()
        if r < 0.45:
            ret = self.pick(["", "", " RETURNING id, v, t", " RETURNING *"])
            return Query("UPDATE par SET v = v + %d, t = %s WHERE %s%s" % (
                rng.randrange(-2, 3), txt(rng), self.par_pred(), ret))
        if r < 0.55:
            # one parent's key moves to a key no row has (or to one that has a row)
            return Query("UPDATE par SET id = %d WHERE id = %s" % (rng.randrange(20, 40), self.par_id()))
        if r < 0.65:
            return Query("UPDATE ch SET pid = %s, v = v + 1 WHERE id %% %d = %d" % (
                self.pick([self.par_id(), "NULL", "pid"]), rng.randrange(2, 4), rng.randrange(2)))
        if r < 0.72:
            return Query("UPDATE gc SET w = w + 1 WHERE cid IS NOT NULL AND id %% 2 = %d" % rng.randrange(2))
        if r < 0.8:
            return Query("UPDATE ckr SET a = %s, b = %s WHERE id %% 3 = %d" % (
                self.pick(["0", "1", "2", "NULL", "a"]), self.pick(["'x'", "'y'", "b"]), rng.randrange(3)))
        if r < 0.88:
            return Query("UPDATE tree SET w = w + 1, up = %s WHERE id = %d" % (
                self.pick(["0", "1", "NULL", "up"]), rng.randrange(1, 12)))
        if r < 0.94:
            return Query("UPDATE sib SET note = %s WHERE pid = %s" % (txt(rng), self.par_id()))
        return Query("UPDATE chain SET v = %d WHERE id = (SELECT min(id) FROM chain)" % rng.choice([1, 2, 5, 40]))

    def key_shift(self):
        """Keys of many rows move at once; cascades carry them to the children."""
        rng = self.rng
        off = self.next_shift()
        if off is None:
            return Query("SELECT 1")
        table = self.pick(["par", "par", "ch", "ck", "tree", "tree"])
        if table == "ck":
            self.suffix += 1
            if rng.random() < 0.5:
                return Query("UPDATE ck SET b = b || '#%d' WHERE a %% 2 = %d" % (self.suffix, rng.randrange(2)))
            return Query("UPDATE ck SET a = a + %d WHERE b = %s" % (off, literal(self.pick(["x", "y", "z"]))))
        if table == "par":
            return Query("UPDATE par SET id = id + %d WHERE %s" % (off, self.par_pred()))
        if table == "ch":
            return Query("UPDATE ch SET id = id + %d WHERE v %% 2 = %d" % (off, rng.randrange(2)))
        # the tree: one node, or many where no action rewrites a node the
        # statement visits (here the action runs before the next node is
        # visited and fires that node's triggers first, in PostgreSQL after
        # them all)
        if self.on_update["tree"] in ("CASCADE", "SET NULL", "SET DEFAULT"):
            pred = "id = %d" % rng.randrange(0, 12)
        else:
            pred = self.pick(["id > %d" % rng.randrange(0, 8), "w %% 3 = %d" % rng.randrange(3),
                              "up = %d" % rng.randrange(0, 6), "TRUE"])
        return Query("UPDATE tree SET id = id + %d WHERE %s" % (off, pred))

    def delete(self):
        rng = self.rng
        r = rng.random()
        if r < 0.35:
            if "RESTRICT" in (self.on_delete["ch"], self.on_delete["sib"]):
                # RESTRICT refuses at once: one parent per statement
                return Query("DELETE FROM par WHERE id = %s" % self.par_id())
            # (children handed to parent 0 meet it or not depending on
            # whether the statement visits parent 0 first: not among many)
            spare = " AND id <> 0" if self.keeps_zero else ""
            return Query("DELETE FROM par WHERE (%s)%s%s" % (self.par_pred(), spare,
                                                             self.pick(["", " RETURNING id, t"])))
        if r < 0.5:
            return Query("DELETE FROM ch WHERE %s" % self.pick(
                ["id = %d" % rng.randrange(100, 112), "v < %d" % rng.randrange(0, 4), "pid IS NULL",
                 "id >= 5000"] if self.on_delete["gc"] != "RESTRICT" else ["id = %d" % rng.randrange(100, 112)]))
        if r < 0.6:
            return Query("DELETE FROM ck WHERE a = %d%s" % (
                rng.randrange(-1, 4), "" if rng.random() < 0.5 else " AND b = '%s'" % self.pick("xy")))
        if r < 0.85:
            # a subtree, or a single node
            # several nodes at once only where the engines meet a node the
            # action of another node changed alike: here the action runs
            # before the next node is visited, in PostgreSQL after them all
            # (PostgreSQL refuses to delete a node a BEFORE trigger of an
            # earlier node removed; here the node is gone and skipped)
            if (self.on_delete["tree"] not in ("CASCADE", "NO ACTION") or "tree" in self.body_deletes
                    or rng.random() < 0.5):
                return Query("DELETE FROM tree WHERE id = %d" % rng.randrange(0, 12))
            return Query("DELETE FROM tree WHERE %s" % self.pick(
                ["up = %d" % rng.randrange(0, 6), "id > %d" % rng.randrange(3, 12), "w > %d" % rng.randrange(3, 9),
                 "id IN (SELECT id FROM tree WHERE up = %d) OR id = %d" % (rng.randrange(0, 4), rng.randrange(0, 4))]))
        if r < 0.92:
            return Query("DELETE FROM sib WHERE pid IS NULL OR id %% 2 = %d" % rng.randrange(2))
        return Query("DELETE FROM chain WHERE id %% 3 = %d" % rng.randrange(3))

    def view_write(self):
        rng = self.rng
        if not self.view_events:
            return Query("SELECT count(*) FROM pv")
        event = self.pick(self.view_events)
        if event == "INSERT":
            i = rng.randrange(-1, 16)
            return Query("INSERT INTO pv VALUES (%d, %d, %s)" % (i, rng.randrange(5), txt(rng)),
                         status_only=True)
        if event == "UPDATE":
            return Query("UPDATE pv SET v = %d, t = %s WHERE id = %s" % (rng.randrange(5), txt(rng), self.par_id()),
                         status_only=True)
        return Query("DELETE FROM pv WHERE id = %s" % self.par_id(), status_only=True)

    def trigger_ddl(self):
        # a rolled-back transaction may have taken a trigger back or left a
        # dropped one: a missing or doubled trigger is refused with an error
        # class of our own
        out = self._trigger_ddl()
        for q in out:
            q.any_error = True
        return out

    def _trigger_ddl(self):
        rng = self.rng
        live = [t for t in self.triggers if t.name not in self.dropped]
        r = rng.random()
        if r < 0.15:
            table = self.pick(list(TABLES))
            # PostgreSQL's ALL takes in its own foreign-key triggers; USER
            # is what ours means by ALL
            how = self.pick(["DISABLE", "ENABLE"])
            return [Query("ALTER TABLE %s %s TRIGGER ALL" % (table, how),
                          pg_sql="ALTER TABLE %s %s TRIGGER USER" % (table, how))]
        if r < 0.3:
            # a trigger made over the rows already there (its counter first)
            known = len(self.counter_names)
            t = self.trigger("n%d_%s" % (len(self.triggers), "abcdefgh"[rng.randrange(8)]))
            self.triggers.append(t)
            out = [Query("INSERT INTO counters VALUES ('%s', 0) ON CONFLICT (name) DO NOTHING" % n)
                   for n in self.counter_names[known:]]
            return out + [t.queries()]
        if not live:
            return [Query("SELECT 1")]
        t = self.pick(live)
        if r < 0.6:
            return [Query("ALTER TABLE %s %s TRIGGER %s" % (t.table, self.pick(["DISABLE", "ENABLE"]), t.name))]
        # dropped and made again (inside a transaction the rollback may bring it back)
        return [t.drop(), t.queries()]

    # transaction control (BEGIN, SAVEPOINT, ROLLBACK TO, RELEASE, COMMIT,
    # ROLLBACK), kept in step over `in_tx` and `savepoints` as in writes.py
    tx = _WritesGen.tx

    def checks(self):
        out = [Query("SELECT * FROM %s ORDER BY %s" % (t, ", ".join(TABLES[t][0])), ordered=True) for t in TABLES]
        out += [Query("SELECT * FROM chain ORDER BY id", ordered=True), Query("SELECT * FROM side ORDER BY id", ordered=True),
                Query("SELECT tag, op, a, b FROM audit"), Query("SELECT * FROM counters ORDER BY name", ordered=True)]
        return out

    def statement(self):
        r = self.rng.random()
        if r < 0.03:
            return [self.insert_select()]
        if r < 0.05:
            return [self.bulk()]
        if r < 0.3:
            return [self.insert()]
        if r < 0.55:
            return [self.update()]
        if r < 0.75:
            return [self.delete()]
        if r < 0.82:
            return [self.view_write()]
        if r < 0.9:
            return self.trigger_ddl()
        return self.tx()


# Tables joined by references or trigger chains: a write to one may reach the others.
FAMILIES = [{"par", "pv", "ch", "sib", "gc", "side"}, {"ck", "ckr"}, {"tree"}]


def two_failures(g, q) -> bool:
    """Whether `q` may meet a failing body and a failing reference check in
    one statement: which comes first follows the order of firing, which
    differs (a failing action here at once, in PostgreSQL at the end)."""
    words = q.sql.split()
    if words[0] not in ("INSERT", "UPDATE", "DELETE") or not g.failing:
        return False
    target = words[2] if words[0] != "UPDATE" else words[1]
    return any(target in f and f & g.failing for f in FAMILIES)


def workload(rng) -> Workload:
    g = Gen(rng)
    w = Workload()
    g.schema(w)
    for step in range(rng.randrange(20, 45)):
        qs = g.statement()
        for q in qs:
            q.any_error |= two_failures(g, q)
            # in a transaction one statement's failure takes back that statement only
            w.queries += in_transaction(q) if g.in_tx else [q]
        if not qs[0].sql.startswith(("SAVEPOINT", "RELEASE", "BEGIN")):
            checks = g.checks()
            checks[0].reopen = not g.in_tx and rng.random() < 0.1
            w.queries += checks
    if g.in_tx:
        w.queries.append(Query("COMMIT"))
    w.queries += g.checks()
    return w
