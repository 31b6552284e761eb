"""The schema changes of the `ddl` area: ADD / DROP / RENAME COLUMN, foreign
keys written through renames of either end, RENAME TABLE, indexes (also ill-typed
stored expressions refused by both), views, DROP TABLE and TRUNCATE, each step
keeping the model of `ddl_model.Schema` exact (see `ddl.py` for the area).
"""
from __future__ import annotations

from ddl_model import TYPES, Col, Schema, Table


class SchemaSteps(Schema):
    # ---- steps -----------------------------------------------------------------
    def step_add_column(self, t: Table):
        rng = self.rng
        # Ours refuses a STORED generated column on a table with rows (it does
        # not rewrite rows); PostgreSQL computes it for them.
        if not t.empty and not self.in_txn and rng.random() < 0.1:
            # The rows there would read a DEFAULT that breaks the column's CHECK
            # or NOT NULL: both refuse.
            name = self.fresh("zq")
            bad = rng.choice(["INTEGER DEFAULT 13 CONSTRAINT %s CHECK (%%s <> 13)" % self.fresh("ck"),
                              "INTEGER NOT NULL DEFAULT NULL",
                              "TEXT DEFAULT '' CONSTRAINT %s CHECK (length(%s) > 0)" % (self.fresh("ck"), "%s")])
            sql = "ALTER TABLE %s ADD COLUMN %s %s" % (t.name, name, bad.replace("%s", name))
            self.emit(sql, pg_sql=sql.replace("INTEGER", "BIGINT"))
            # "May hold rows" is all the model knows: on an empty table both add it.
            self.emit("ALTER TABLE %s DROP COLUMN IF EXISTS %s" % (t.name, name))
            return
        c = self.new_column(t, allow_gen=t.empty)
        # (not the name of a column a foreign key that may exist still lists:
        # its writes would fill the new column with the parent's keys)
        reuse = [n for n in t.dropped if n not in t.names() and not any(n in fk[1] for fk in t.fks)]
        if reuse and rng.random() < 0.4:
            # A dropped column's name again: a new column, the old values gone.
            old = c.name
            c.name = rng.choice(reuse)
            if old in t.colchecks:
                n, sql = t.colchecks.pop(old)
                t.colchecks[c.name] = (n, sql.replace(old, c.name))
        if not t.empty and not c.nullable and c.default is None:
            if self.in_txn:
                # A refusal ends PostgreSQL's transaction: none inside one.
                c.nullable = True
            else:
                # NOT NULL without DEFAULT on a table with rows: both refuse
                # (ours as an unsupported change, PostgreSQL as a NOT NULL violation).
                d, pd = self.col_def(c, t)
                self.emit("ALTER TABLE %s ADD COLUMN %s" % (t.name, d), pg_sql="ALTER TABLE %s ADD COLUMN %s" % (t.name, pd),
                          any_error=True)
                t.colchecks.pop(c.name, None)
                # "May hold rows" is all the model knows: on an empty table both add it.
                self.emit("ALTER TABLE %s DROP COLUMN IF EXISTS %s" % (t.name, c.name))
                return
        fk = None
        if c.kind in ("int", "big", "text") and not c.gen and rng.random() < 0.3:
            # A key of another table (or this table's own primary key) over one
            # column of the new column's kind.
            targets = [(p, cols) for p, cols in self.fk_targets(t.temp, single=True)
                       if p.col(cols[0]).kind == c.kind and (p is not t or cols == (t.pk[0],))]
            if targets:
                p, pcols = rng.choice(targets)
                fk = (self.fresh("fk"), (c.name,), p.name, pcols)
                # The rows there read the DEFAULT, which must find its parent
                # (or both refuse).
                c.default = None
                if not self.in_txn and not t.empty and pcols == (p.pk[0],) and p.next_id > 1 \
                        and rng.random() < 0.4:
                    c.default = str(rng.randrange(1, p.next_id + 1))
                c.nullable = True
                t.colchecks.pop(c.name, None)
        d, pd = self.col_def(c, t)
        if fk:
            ref = " CONSTRAINT %s REFERENCES %s (%s)%s" % (fk[0], fk[2], fk[3][0], self.fk_actions(p is t))
            d += ref
            pd += ref
            t.fks.append(fk)
        kw = "ADD COLUMN IF NOT EXISTS" if rng.random() < 0.1 else "ADD COLUMN"
        tn = self.cased(t.name)
        self.emit("ALTER TABLE %s %s %s" % (tn, kw, d), pg_sql="ALTER TABLE %s %s %s" % (tn, kw, pd))
        if fk and c.default is not None:
            # Whether the rows find that parent is not known here: the column
            # may or may not exist, so no later step names it (its key stays in
            # the model, which only makes later steps more careful, and no step
            # relies on it being there).
            self.maybe_fks.add(fk[0])
            return
        t.cols.append(c)
        if rng.random() < 0.15 and not self.in_txn:
            # Already there: with IF NOT EXISTS nothing happens, without it both refuse.
            other = rng.choice(t.cols)
            kw = rng.choice(["ADD COLUMN IF NOT EXISTS", "ADD COLUMN"])
            self.emit("ALTER TABLE %s %s %s TEXT" % (t.name, kw, other.name))

    def step_drop_column(self, t: Table):
        rng = self.rng
        free = [c for c in t.cols if not self.column_in_use(t, c.name)]
        if rng.random() < 0.15 and not self.in_txn:
            # Missing column: IF EXISTS passes, the bare form fails on both.
            self.emit("ALTER TABLE %s DROP COLUMN %s%s" % (
                t.name, rng.choice(["IF EXISTS ", ""]), self.fresh("zq")))
            return
        if not free or (not self.in_txn and rng.random() < 0.2):
            if self.in_txn:
                return
            # Our DROP COLUMN refuses a column an index, key or constraint uses
            # (the primary key's too) where PostgreSQL drops the dependent object
            # with it. PostgreSQL gets a statement it refuses as well (a missing
            # column), and the rows and catalog compared after the next steps
            # show that the refusal left the table, its indexes and keys as they
            # were.
            held = [c for c in t.cols if self.column_refused(t, c.name)]
            if rng.random() < 0.8:
                held = [c for c in held if c.name not in t.pk] or held
            if held:
                c = rng.choice(held)
                self.emit("ALTER TABLE %s DROP COLUMN %s" % (self.cased(t.name), self.cased(c.name)),
                          pg_sql="ALTER TABLE %s DROP COLUMN %s" % (t.name, self.fresh("zq")), any_error=True)
                if rng.random() < 0.5:
                    self.insert(t)
            return
        c = rng.choice(free)
        self.emit("ALTER TABLE %s DROP COLUMN %s%s" % (self.cased(t.name), rng.choice(["", "IF EXISTS "]),
                                                       self.cased(c.name)))
        t.cols.remove(c)
        t.dropped.append(c.name)
        t.colchecks.pop(c.name, None)

    def step_rename_column(self, t: Table, only=None):
        rng = self.rng
        # Views keep the old column name in ours (PostgreSQL follows the
        # rename); leave those columns alone.
        cands = [c for c in t.cols
                 if not any(src == t.name and c.name in cols for src, cols, *_rest in self.views.values())]
        if only is not None:
            cands = [c for c in cands if c.name == only]
            if not cands:
                return
        if not cands or (rng.random() < 0.1 and not self.in_txn):
            if self.in_txn:
                return
            # To a name already taken: both refuse.
            a, b = rng.sample(t.cols, 2) if len(t.cols) >= 2 else (t.cols[0], t.cols[0])
            self.emit("ALTER TABLE %s RENAME COLUMN %s TO %s" % (t.name, a.name, b.name))
            return
        c = rng.choice(cands)
        new = self.fresh("zr")
        self.emit("ALTER TABLE %s RENAME COLUMN %s TO %s" % (self.cased(t.name), self.cased(c.name), new))
        old = c.name
        c.name = new
        t.pk = [new if x == old else x for x in t.pk]
        t.checks = [(n, sql.replace(old, new), tuple(new if x == old else x for x in cs)) for n, sql, cs in t.checks]
        if old in t.colchecks:
            n, sql = t.colchecks.pop(old)
            t.colchecks[new] = (n, sql.replace(old, new))
        for x in t.cols:
            if x.gen and old in x.gen_refs:
                x.gen = x.gen.replace(old, new)
                x.gen_refs = tuple(new if r == old else r for r in x.gen_refs)
        t.uniques = [(n, tuple(new if x == old else x for x in cs)) for n, cs in t.uniques]
        t.indexes = {n: (tuple(new if x == old else x for x in cs), tuple(new if x == old else x for x in e), ok, u)
                     for n, (cs, e, ok, u) in t.indexes.items()}
        for other in self.tables.values():
            fks = []
            for n, cols, p, pcols in other.fks:
                if other is t:
                    cols = tuple(new if x == old else x for x in cols)
                if p == t.name:
                    pcols = tuple(new if x == old else x for x in pcols)
                fks.append((n, cols, p, pcols))
            other.fks = fks

    def step_references(self, t: Table, writes=True):
        """DDL on both ends of a foreign key, then the writes the reference must
        check through the changed names."""
        rng = self.rng
        refs = [(k, fk) for k in self.tables.values() for fk in k.fks
                if fk[2] in self.tables and not k.temp and fk[0] not in self.maybe_fks]
        if not refs or rng.random() < 0.2:
            # A new reference to another table's UNIQUE columns, added to t.
            targets = [(p, cols) for p, cols in self.fk_targets(False)
                       if p is not t and cols != tuple(p.pk) and len(cols) == 1]
            if targets:
                p, (pc,) = rng.choice(targets)
                c = Col(self.fresh("zq"), p.col(pc).kind)
                fk = (self.fresh("fk"), (c.name,), p.name, (pc,))
                ref = " CONSTRAINT %s REFERENCES %s (%s)%s" % (fk[0], p.name, pc, self.fk_actions())
                self.emit("ALTER TABLE %s ADD COLUMN %s %s%s" % (t.name, c.name, TYPES[c.kind][0], ref),
                          pg_sql="ALTER TABLE %s ADD COLUMN %s %s%s" % (t.name, c.name, TYPES[c.kind][1], ref))
                t.cols.append(c)
                t.fks.append(fk)
            if writes:
                self.insert(t)
            return
        k, fk = rng.choice(refs)
        p = self.tables[fk[2]]
        what = rng.choice(["rename_parent", "rename_parent", "rename_child", "rename_child", "drop_parent_col",
                           "drop_index", "rename_table"])
        if what == "rename_parent":
            self.step_rename_column(p, only=rng.choice(fk[3]))
        elif what == "rename_child":
            self.step_rename_column(k, only=rng.choice(fk[1]))
        elif what == "drop_parent_col" and not self.in_txn and p is not k:
            # A referenced column: both refuse (PostgreSQL without CASCADE). A
            # referencing column, or a column its own table references, is left
            # alone: PostgreSQL drops the foreign key with it, ours refuses while
            # the key needs it.
            # (PostgreSQL's class is "dependent objects", ours "unsupported".)
            self.emit("ALTER TABLE %s DROP COLUMN %s" % (p.name, rng.choice(fk[3])), any_error=True)
        elif what == "drop_index":
            names = [n for n, (kc, ec, _c, u) in p.indexes.items() if u and kc == fk[3] and not ec]
            if names:
                self.step_drop_index(p, only=rng.choice(names))
        elif what == "rename_table" and p is not k:
            self.step_rename_table(p)
        if not writes:
            return
        # The names as they are now.
        fk = next(f for f in k.fks if f[0] == fk[0])
        p = self.tables[fk[2]]
        for _ in range(rng.randint(1, 3)):
            r = rng.random()
            if r < 0.3:
                self.insert(k, bad=rng.choice([None, None, "fk"]))
            elif r < 0.45 and fk[2] != k.name:
                # Points child rows elsewhere: the new key must exist.
                vals = self.fk_values(k, fk, 0, rng.choice([None, None, "fk"]))
                self.emit("UPDATE %s SET %s WHERE %s %% 2 = %d" % (
                    k.name, ", ".join("%s = %s" % cv for cv in zip(fk[1], vals)), k.pk[0], rng.randrange(2)))
            elif r < 0.6:
                self.insert(p)
            elif r < 0.8:
                self.update_delete(p)
            else:
                self.update_referenced(p, fk[3])
        if rng.random() < 0.2 and not self.in_txn:
            self.step_reopen()

    def update_referenced(self, p: Table, cols):
        """Moves referenced values that are not the primary key's first column
        (update_delete moves that one): ON UPDATE actions follow them."""
        c = p.col(self.rng.choice(cols))
        if c.name == p.pk[0]:
            self.update_delete(p)
            return
        expr = "%s || 'x'" % c.name if c.kind == "text" else "%s + 1000" % c.name
        self.emit("UPDATE %s SET %s = %s WHERE %s %% 2 = %d" % (
            p.name, c.name, expr, p.pk[0], self.rng.randrange(2)))

    def step_rename_table(self, t: Table):
        # Views keep naming the old table in ours; rename only tables no view uses.
        if self.views_on(t.name):
            return
        new = self.fresh("tb")
        self.emit("ALTER TABLE %s RENAME TO %s" % (t.name, new))
        old = t.name
        del self.tables[old]
        t.name = new
        self.tables[new] = t
        for other in self.tables.values():
            other.fks = [(n, c, new if p == old else p, pc) for n, c, p, pc in other.fks]
        if self.in_txn:
            # A failed statement ends PostgreSQL's transaction.
            return
        for k in self.children(t):
            if self.rng.random() < 0.5:
                # The children's references follow the new name.
                self.insert(k, bad=self.rng.choice([None, "fk"]))
        if self.rng.random() < 0.2:
            # To a name in use (its own included): both refuse.
            self.emit("ALTER TABLE %s RENAME TO %s" % (new, self.rng.choice(list(self.tables))))

    def step_create_index(self, t: Table):
        rng = self.rng
        cols = [c for c in t.cols if c.kind in ("int", "text", "big", "bool", "date", "ts", "real")]
        if not cols:
            return
        form = rng.choice(["plain", "plain", "unique", "expr", "partial", "multi"])
        if self.in_txn:
            # A failed statement ends PostgreSQL's transaction: only forms that
            # cannot fail (an expression can overflow, divide by zero).
            form = "plain"
        unique = form == "unique" or (form in ("partial", "multi") and rng.random() < 0.4)
        if self.in_txn and not t.empty:
            unique = False
        name = self.fresh("ux" if unique else "ix")
        c = rng.choice(cols)
        exprcols = ()
        if form == "expr":
            if c.kind == "text":
                key = "(lower(%s))" % c.name
            elif c.kind in ("int", "big"):
                # An expression that fails for some rows (0): the index build or
                # the write that meets such a row fails on both.
                key = self.rng.choice(["((%s + 1))", "((100 / %s))", "(abs(%s))"]) % c.name
            else:
                key = c.name
            exprcols = (c.name,)
            keycols = ()
        elif form == "multi" and len(cols) >= 2:
            a, b = rng.sample(cols, 2)
            key = "%s, %s" % (a.name, b.name)
            keycols = (a.name, b.name)
        else:
            key = c.name
            keycols = (c.name,)
        where = ""
        if form == "partial":
            where = " WHERE %s IS NOT NULL" % c.name
            if c.kind in ("int", "big") and rng.random() < 0.5:
                where = " WHERE %s > 0" % c.name
            exprcols = (c.name,)
        ine = "IF NOT EXISTS " if rng.random() < 0.1 else ""
        self.emit("CREATE %sINDEX %s%s ON %s (%s)%s" % ("UNIQUE " if unique else "", ine, name, t.name, key, where))
        # A UNIQUE index over rows with equal keys fails on both and must leave
        # nothing behind: its name stays free, the rows stay insertable.
        # Expressions may fail for some rows (division by zero, overflow).
        certain = (not unique and not exprcols) or t.empty
        t.indexes[name] = (keycols, exprcols, certain, unique)
        if unique and not certain and rng.random() < 0.5 and not self.in_txn:
            self.emit("CREATE INDEX %s ON %s (%s)" % (name + "b", t.name, key))
            t.indexes[name + "b"] = (keycols, exprcols, not exprcols, False)
        if rng.random() < 0.1 and not self.in_txn:
            # Same name again: both refuse (IF NOT EXISTS: both pass).
            self.emit("CREATE INDEX %s%s ON %s (%s)" % (rng.choice(["", "IF NOT EXISTS "]), name, t.name, key))

    # Stored expressions no value of their column's type computes: PostgreSQL
    # refuses them for their types, ours with the type mismatch a written row
    # would give (another error class), on empty tables too.
    ILL_TYPED = {
        "text": ["CREATE INDEX {n} ON {t} (({c} + 1))", "CREATE INDEX {n} ON {t} ({c}) WHERE {c} * 2 > 0",
                 "ALTER TABLE {t} ADD COLUMN {n} INTEGER CHECK ({c} - {n} > 0)"],
        "bool": ["CREATE INDEX {n} ON {t} ((-{c}))"],
        "ts": ["CREATE INDEX {n} ON {t} (({c} + 1))"],
        "jsonb": ["CREATE INDEX {n} ON {t} (({c} + 1))"],
        "int": ["CREATE INDEX {n} ON {t} (({c} LIKE 'x%'))"],
        "real": ["CREATE INDEX {n} ON {t} ((NOT {c}))"],
    }

    def step_ill_typed(self, t: Table):
        cols = [c for c in t.cols if c.kind in self.ILL_TYPED]
        if not cols or self.in_txn:
            return
        c = self.rng.choice(cols)
        sql = self.rng.choice(self.ILL_TYPED[c.kind]).format(n=self.fresh("zt"), t=t.name, c=c.name)
        self.emit(sql, pg_sql=sql.replace("INTEGER", "BIGINT"), any_error=True)

    def step_drop_index(self, t: Table, only=None):
        rng = self.rng
        # Our UNIQUE constraints are indexes of their own (PostgreSQL refuses to
        # drop an index a constraint owns): only CREATE INDEX indexes are dropped.
        if only is None and (not t.indexes or rng.random() < 0.15):
            self.emit("DROP INDEX %s%s" % (rng.choice(["IF EXISTS ", ""]), self.fresh("ix")))
            return
        name = only or rng.choice(list(t.indexes))
        keycols, exprcols, certain, unique = t.indexes[name]
        # An index that backs a foreign key's child columns is refused by ours
        # ("required to enforce a foreign key"); PostgreSQL needs none.
        if any(fk[1] == keycols for fk in t.fks):
            return
        if unique and not exprcols and any(fk[2] == t.name and fk[3] == keycols
                                           for o in self.tables.values() for fk in o.fks):
            # A reference needs this index. When it is the only one over those
            # columns both refuse (ours: "required by a reference"); beside
            # another one, PostgreSQL's reference depends on the index it found
            # first while ours takes any that still backs it: left alone.
            backers = [n for n, (kc, ec, _c, u) in t.indexes.items() if u and not ec and kc == keycols]
            if len(backers) == 1 and keycols not in [cols for _, cols in t.uniques] \
                    and keycols != tuple(t.pk) and not self.in_txn:
                self.emit("DROP INDEX %s" % name, any_error=True)
            return
        self.emit("DROP INDEX %s%s" % ("IF EXISTS " if not certain or rng.random() < 0.3 else "", name))
        del t.indexes[name]

    def step_create_view(self):
        rng = self.rng
        srcs = [t for t in self.tables.values() if not t.temp]
        if not srcs:
            return
        if self.views and rng.random() < 0.3:
            # A view over a view.
            base = rng.choice(list(self.views))
            cols = self.views[base][3]
            name = self.fresh("vw")
            self.emit("CREATE VIEW %s AS SELECT %s FROM %s" % (name, ", ".join(cols), base))
            self.views[name] = (base, cols, True, cols)
            return
        t = rng.choice(srcs)
        # Ours parses a view's body again on each use, so SELECT * would take in
        # columns added later, where PostgreSQL fixes the list at CREATE VIEW:
        # views name their columns.
        cols = tuple(rng.sample(t.names(), rng.randint(1, len(t.cols))))
        name = self.fresh("vw")
        where = ""
        ints = [c for c in cols if t.col(c).kind == "int"]
        if ints and rng.random() < 0.5:
            where = " WHERE %s > %d" % (rng.choice(ints), rng.choice([-5, 0, 10]))
        if rng.random() < 0.3:
            # Column aliases name the view's columns; an expression column too.
            aliases = ["va%d" % i for i in range(len(cols))]
            exprs = list(cols)
            if ints:
                exprs.append("%s * 2" % ints[0])
                aliases.append("dbl")
            self.emit("CREATE VIEW %s (%s) AS SELECT %s FROM %s%s" % (
                name, ", ".join(aliases), ", ".join(exprs), t.name, where))
            self.views[name] = (t.name, cols, False, tuple(aliases))
        else:
            self.emit("CREATE VIEW %s AS SELECT %s FROM %s%s" % (name, ", ".join(cols), t.name, where))
            self.views[name] = (t.name, cols, False, cols)
        if rng.random() < 0.3 and self.views[name][3] == cols:
            # OR REPLACE keeping the column list (PostgreSQL allows only appending).
            self.emit("CREATE OR REPLACE VIEW %s AS SELECT %s FROM %s" % (name, ", ".join(cols), t.name))
        if rng.random() < 0.1 and not self.in_txn:
            self.emit("CREATE VIEW %s AS SELECT 1 AS x" % name)  # taken: both refuse
        if rng.random() < 0.1 and not self.in_txn:
            self.emit("CREATE VIEW %s AS SELECT 1 AS x" % t.name)  # a table's name: both refuse

    def step_replace_view(self):
        """A view replaced under the views built over it: the same columns,
        another filter; the views over it read the new rows."""
        rng = self.rng
        cands = [v for v, (src, cols, over_view, out) in self.views.items()
                 if not over_view and out == cols and src in self.tables
                 and all(c in self.tables[src].names() for c in cols)]
        if not cands:
            return
        v = rng.choice(cands)
        src, cols = self.views[v][0], self.views[v][1]
        t = self.tables[src]
        ints = [c for c in cols if t.col(c).kind == "int"]
        where = ""
        if ints and rng.random() < 0.7:
            where = " WHERE %s %s %d" % (rng.choice(ints), rng.choice(["<", ">", "<>"]), rng.choice([-5, 0, 3, 10]))
        self.emit("CREATE OR REPLACE VIEW %s AS SELECT %s FROM %s%s" % (v, ", ".join(cols), src, where))

    def step_drop_view(self):
        rng = self.rng
        if not self.views or rng.random() < 0.15:
            self.emit("DROP VIEW %s%s" % (rng.choice(["IF EXISTS ", ""]), self.fresh("vw")))
            return
        # Ours drops a view whatever other views use it; PostgreSQL needs CASCADE:
        # dependents go first.
        v = rng.choice(list(self.views))
        self.drop_views_on(v)
        self.emit("DROP VIEW %s" % v)
        del self.views[v]

    def step_drop_table(self, t: Table):
        kids = self.children(t)
        if kids and self.in_txn:
            return
        if kids:
            # Referenced by another table's foreign key: both refuse.
            self.emit("DROP TABLE %s" % t.name)
            return
        # Ours does not look at views over the table; PostgreSQL refuses without
        # CASCADE: they go first.
        self.drop_views_on(t.name)
        ie = "IF EXISTS " if self.rng.random() < 0.3 else ""
        self.emit("DROP TABLE %s%s" % (ie, t.name))
        del self.tables[t.name]
        if self.rng.random() < 0.2 and not self.in_txn:
            self.emit("DROP TABLE %s" % t.name)                # gone: both refuse
            self.emit("DROP TABLE IF EXISTS %s" % t.name)      # gone: both pass
        if self.rng.random() < 0.4:
            # The same name again, another shape: nothing of the old table shows.
            nt = self.create_table(name=t.name)
            if not self.in_txn:
                self.insert(nt)

    def step_truncate(self, t: Table):
        group = self.descendants(t)
        if len(group) > 1 and self.rng.random() < 0.3 and not self.in_txn:
            # A parent alone while a child references it: both refuse (ours as a
            # foreign-key violation, PostgreSQL as an unsupported feature).
            self.emit("TRUNCATE %s" % t.name, status_only=True, any_error=True)
            return
        # Our TRUNCATE returns the number of rows it removed; PostgreSQL none.
        names = [g.name for g in group]
        self.rng.shuffle(names)
        self.emit("TRUNCATE %s" % ", ".join(names), status_only=True)
        for g in group:
            g.empty = True
