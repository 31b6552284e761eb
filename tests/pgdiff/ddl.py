"""Schema changes and what they leave behind: CREATE TABLE with constraints,
ALTER TABLE, indexes, views (also over views, and replaced under the views
built over them), materialized views with views and materialized views over
them (REFRESH, DROP refused while read, CASCADE), DROP, TRUNCATE, DDL inside
transactions and across a reopen of the file (now and then of a compacted
copy or a backup our database wrote, which rewrite the catalog).

Foreign keys reference a primary key (one or two columns), a UNIQUE
constraint or a UNIQUE index; a step of their own renames either end, renames
the parent table, tries to drop a referenced column or the index a reference
needs, and then writes through the reference (its checks and its ON UPDATE /
ON DELETE actions), sometimes across a reopen.

After every step the rows of every table (SELECT * in key order: column order
and values after ADD / DROP / RENAME must match) are compared, inserts probe the
constraints (the same rows accepted and refused by both), a foreign key between
columns of types that do not compare is refused by both, a stored expression
that no value of its columns' types computes is refused by both (on empty
tables too), and every few steps information_schema is compared.

The generator keeps a model of the schema it has built so that it stays out of
the places where this engine differs from PostgreSQL on purpose; each such
place carries a comment. The model is exact for everything it relies on: a
statement whose success depends on the rows (a UNIQUE index over possibly
equal values) leaves a "maybe" object that blocks later steps but is never
relied upon.

Modules: `ddl_model.py` (the model and the statements over it),
`ddl_steps.py` (the schema changes), this one (transactions, TEMP tables,
materialized views, reopening, and the workload).
"""
from __future__ import annotations

from ddl_steps import SchemaSteps
from peer import REOPEN_WAYS, Workload


class Gen(SchemaSteps):
    def step_txn(self):
        """A DDL statement inside BEGIN ... ROLLBACK leaves everything as it was;
        inside BEGIN ... COMMIT it stays."""
        rng = self.rng
        if not self.tables:
            return
        snapshot = self.snapshot()
        self.emit("BEGIN")
        if rng.random() < 0.4:
            # A first change kept, then one undone by ROLLBACK TO SAVEPOINT.
            t = rng.choice(list(self.tables.values()))
            self.in_txn = True
            self.step_add_column(t)
            self.emit("SAVEPOINT sp1")
            inner = self.snapshot()
            t = self.tables.get(t.name) or rng.choice(list(self.tables.values()))
            rng.choice([self.step_drop_column, self.step_rename_column, self.step_add_column,
                        self.step_create_index])(t)
            self.emit("ROLLBACK TO SAVEPOINT sp1")
            self.restore(inner)
            self.in_txn = False
        t = rng.choice(list(self.tables.values()))
        self.in_txn = True
        rng.choice([self.step_add_column, self.step_drop_column, self.step_rename_column,
                    self.step_create_index, self.step_truncate, self.step_drop_table,
                    lambda t: self.step_create_view(), lambda t: self.create_table(),
                    # A failed write ends PostgreSQL's transaction: DDL only.
                    lambda t: self.step_references(t, writes=False)])(t)
        self.in_txn = False
        # A failed statement inside a transaction ends PostgreSQL's transaction
        # (ours rolls back the statement only): the checks run after the end.
        if rng.random() < 0.6:
            self.emit("ROLLBACK")
            self.restore(snapshot)
        else:
            self.emit("COMMIT")
        self.check_all()
        if rng.random() < 0.5:
            self.check_catalog()

    def snapshot(self):
        import copy
        return copy.deepcopy((self.tables, self.views))

    def restore(self, snap):
        tables, views = snap
        # Row counters keep rising so later ids stay fresh.
        for name, t in tables.items():
            if name in self.tables:
                t.next_id = max(t.next_id, self.tables[name].next_id)
                t.empty = t.empty and self.tables[name].empty
        self.tables, self.views = tables, views

    def step_temp(self):
        """A TEMP table's life within the session."""
        rng = self.rng
        perm = [t for t in self.tables.values() if not t.temp]
        if perm and rng.random() < 0.3:
            # A TEMP table hides a permanent one of its name until it is dropped.
            p = rng.choice(perm)
            self.emit("CREATE TEMP TABLE %s (id INTEGER PRIMARY KEY, note TEXT)" % p.name,
                      pg_sql="CREATE TEMP TABLE %s (id BIGINT PRIMARY KEY, note TEXT)" % p.name)
            self.emit("INSERT INTO %s (id, note) VALUES (1, 'temp'), (2, NULL)" % p.name)
            self.emit("ALTER TABLE %s ADD COLUMN extra INTEGER DEFAULT 3" % p.name,
                      pg_sql="ALTER TABLE %s ADD COLUMN extra BIGINT DEFAULT 3" % p.name)
            self.emit("SELECT * FROM %s ORDER BY id" % p.name, ordered=True)
            self.emit("DROP TABLE %s" % p.name)
            self.check_rows(p)
            return
        if rng.random() < 0.2:
            # Made inside a transaction that rolls back: gone.
            name = self.fresh("tmp")
            self.emit("BEGIN")
            self.emit("CREATE TEMP TABLE %s (id INTEGER PRIMARY KEY)" % name)
            self.emit("INSERT INTO %s (id) VALUES (1)" % name)
            self.emit("ROLLBACK")
            self.emit("SELECT * FROM %s" % name)
            return
        t = self.create_table(temp=True)
        self.insert(t)
        self.check_rows(t)
        if self.rng.random() < 0.5:
            self.step_add_column(t)
            self.check_rows(t)
        if self.rng.random() < 0.4:
            new = self.fresh("tmp")
            self.emit("ALTER TABLE %s RENAME TO %s" % (t.name, new))
            self.emit("SELECT * FROM %s" % t.name)  # the old name is free: both refuse
            del self.tables[t.name]
            t.fks = [(n, c, new if p == t.name else p, pc) for n, c, p, pc in t.fks]
            t.name = new
            self.tables[new] = t
            self.check_rows(t)
        if self.rng.random() < 0.4:
            # Dropped inside a transaction that rolls back: still there.
            self.emit("BEGIN")
            self.emit("DROP TABLE %s" % t.name)
            self.emit("ROLLBACK")
            self.check_rows(t)
        self.emit("DROP TABLE %s" % t.name)
        del self.tables[t.name]
        self.emit("SELECT * FROM %s" % t.name)  # gone: both refuse

    def step_create_filled(self):
        t = self.create_table()
        self.insert(t)
        self.check_rows(t)

    def step_matviews(self):
        """Materialized views over a table of their own, views and materialized
        views over them, REFRESH after writes (CONCURRENTLY over a unique
        index), DROP MATERIALIZED VIEW refused while something reads the view
        and CASCADE taking the readers with it; nothing is left behind."""
        rng = self.rng
        base = self.fresh("tb")
        self.emit("CREATE TABLE %s (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)" % base,
                  pg_sql="CREATE TABLE %s (id BIGINT PRIMARY KEY, a BIGINT, s TEXT)" % base)
        nxt = [1]

        def rows():
            out = []
            for _ in range(rng.randint(1, 4)):
                out.append("(%d, %s, %s)" % (nxt[0], rng.choice(["NULL", "-2", "0", "3", "7", "12"]),
                                             rng.choice(["NULL", "'a'", "'b'", "''"])))
                nxt[0] += 1
            return "INSERT INTO %s VALUES %s" % (base, ", ".join(out))

        self.emit(rows())
        # (CREATE MATERIALIZED VIEW reports the rows it took in PostgreSQL)
        m1 = self.fresh("mv")
        self.emit("CREATE MATERIALIZED VIEW %s AS SELECT id, a, s FROM %s WHERE a > %d" % (
            m1, base, rng.choice([-5, 0, 3])), status_only=True)
        readers = []  # (kind, name, what it reads)
        if rng.random() < 0.6:
            v = self.fresh("vw")
            self.emit("CREATE VIEW %s AS SELECT id, a FROM %s WHERE id > 1" % (v, m1))
            readers.append(("VIEW", v, m1))
        m2 = None
        if rng.random() < 0.6:
            m2 = self.fresh("mv")
            self.emit("CREATE MATERIALIZED VIEW %s AS SELECT id, a * 2 AS d FROM %s" % (m2, m1), status_only=True)
            readers.append(("MATERIALIZED VIEW", m2, m1))
            if rng.random() < 0.5:
                v2 = self.fresh("vw")
                self.emit("CREATE VIEW %s AS SELECT d FROM %s WHERE d > 0" % (v2, m2))
                readers.append(("VIEW", v2, m2))
        concurrently = rng.random() < 0.5
        if concurrently:
            self.emit("CREATE UNIQUE INDEX %s ON %s (id)" % (self.fresh("ux"), m1))
        for _ in range(rng.randint(1, 3)):
            self.emit(rng.choice([rows(), "UPDATE %s SET a = a + 5 WHERE id %% 2 = 0" % base,
                                  "DELETE FROM %s WHERE a < 3" % base]))
            self.emit("REFRESH MATERIALIZED VIEW %s%s" % ("CONCURRENTLY " if concurrently else "", m1))
            self.emit("SELECT * FROM %s ORDER BY id" % m1, ordered=True)
            if m2 and rng.random() < 0.7:
                self.emit("REFRESH MATERIALIZED VIEW %s" % m2)
            for kind, name, _src in readers:
                self.emit("SELECT * FROM %s" % name)
        # Something reads m1 (or m2): both refuse the bare DROP, each with an
        # error class of its own.
        target = rng.choice([m1, m2] if m2 else [m1])
        deps = [r for r in readers if r[2] == target]
        self.emit("DROP MATERIALIZED VIEW %s%s" % (target, rng.choice(["", " RESTRICT"])), any_error=bool(deps))
        if deps:
            self.emit("DROP MATERIALIZED VIEW %s%s CASCADE" % (rng.choice(["", "IF EXISTS "]), target))
        gone = {target}
        while True:
            more = {n for _k, n, src in readers if src in gone} - gone
            if not more:
                break
            gone |= more
        for kind, name, _src in readers:
            self.emit("SELECT * FROM %s" % name)  # a dropped reader: both refuse
        for kind, name, _src in reversed(readers):
            if name not in gone:
                self.emit("DROP %s %s" % (kind, name))
        if m1 not in gone:
            self.emit("DROP MATERIALIZED VIEW IF EXISTS %s" % m1)
        self.emit("DROP MATERIALIZED VIEW IF EXISTS %s" % m1)
        self.emit("DROP TABLE %s" % base)

    def step_reopen(self):
        # TEMP tables end with the session; the generator drops them before.
        # The file opened again is now and then a compacted copy or a backup
        # (the catalog, views, triggers and indexes rewritten).
        self.emit("SELECT 1", reopen=self.rng.choice(REOPEN_WAYS))
        self.check_all()


def workload(rng):
    g = Gen(rng)
    for _ in range(rng.randint(2, 4)):
        t = g.create_table()
        for _ in range(rng.randint(0, 2)):
            g.insert(t)
    g.check_all()
    g.check_catalog()
    # (weight, step, what it takes: a table "t", nothing "", or the whole
    # step handles its own checks "own")
    steps = [
        (8, Gen.step_add_column, "t"), (6, Gen.step_drop_column, "t"), (5, Gen.step_rename_column, "t"),
        (3, Gen.step_rename_table, "t"), (6, Gen.step_create_index, "t"), (3, Gen.step_drop_index, "t"),
        (5, Gen.step_create_view, ""), (2, Gen.step_replace_view, ""), (2, Gen.step_drop_view, ""), (2, Gen.step_drop_table, "t"),
        (2, Gen.step_truncate, "t"), (8, Gen.insert, "t"), (8, Gen.insert_probe, "t"),
        (3, Gen.update_delete, "t"), (4, Gen.update_values, "t"), (6, Gen.step_references, "t"), (3, Gen.query_indexes, "t"), (3, Gen.step_txn, "own"), (1, Gen.step_temp, "own"),
        (2, Gen.step_reopen, "own"), (2, Gen.step_create_filled, "own"), (2, Gen.step_ill_typed, "t"),
        (2, Gen.step_matviews, "own"),
    ]
    for i in range(rng.randint(15, 35)):
        _, step, takes = rng.choices(steps, [w for w, _, _ in steps])[0]
        tables = [t for t in g.tables.values() if not t.temp]
        if not tables:
            step, takes = Gen.step_create_filled, "own"
        if takes == "t":
            step(g, rng.choice(tables))
        else:
            step(g)
        if takes != "own":
            g.check_all()
            if i % 4 == 3:
                g.check_catalog()
    g.check_catalog()
    return Workload(setup=[], queries=g.q)
