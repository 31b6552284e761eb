"""Schema changes and what they leave behind: CREATE TABLE with constraints,
ALTER TABLE, indexes, views, DROP, TRUNCATE, DDL inside transactions and
across a reopen of the file.

After every step the rows of every table (SELECT * in key order: column order
and values after ADD / DROP / RENAME must match) are compared, inserts probe the
constraints (the same rows accepted and refused by both), a foreign key between
columns of types that do not compare is refused by both, and every few steps
information_schema is compared.

The generator keeps a model of the schema it has built so that it stays out of
the places where this engine differs from PostgreSQL on purpose; each such
place carries a comment. The model is exact for everything it relies on: a
statement whose success depends on the rows (a UNIQUE index over possibly
equal values) leaves a "maybe" object that blocks later steps but is never
relied upon.
"""
from __future__ import annotations

import dataclasses

from peer import Query, Workload

# kind -> (our spelling, PostgreSQL's spelling). Our INTEGER and REAL are 8
# bytes wide, which PostgreSQL spells BIGINT and DOUBLE PRECISION.
TYPES = {
    "int": ("INTEGER", "BIGINT"),
    "big": ("BIGINT", "BIGINT"),
    "text": ("TEXT", "TEXT"),
    "bool": ("BOOLEAN", "BOOLEAN"),
    "real": ("REAL", "DOUBLE PRECISION"),
    "date": ("DATE", "DATE"),
    "ts": ("TIMESTAMP", "TIMESTAMP"),
    "jsonb": ("JSONB", "JSONB"),
}

# PostgreSQL's information_schema type names -> ours.
PG_TYPE_NAME = (
    "CASE data_type WHEN 'integer' THEN 'INTEGER' WHEN 'bigint' THEN 'INTEGER' "
    "WHEN 'smallint' THEN 'INTEGER' WHEN 'double precision' THEN 'REAL' "
    "WHEN 'timestamp without time zone' THEN 'TIMESTAMP' ELSE upper(data_type) END"
)

VALUES = {
    "int": ["0", "1", "-1", "7", "42", "-100", "2147483647", "-2147483648", "99"],
    "big": ["0", "-1", "9223372036854775807", "-9223372036854775808", "4294967296", "12"],
    "text": ["''", "'a'", "'Zürich'", "'日本語'", "'it''s'", "' '", "'%s'" % ("x" * 300), "'NULL'", "'abc'"],
    "bool": ["TRUE", "FALSE"],
    "real": ["0.5", "-1.25", "1e300", "0", "3.0", "-2.5e-7"],
    "date": ["DATE '2024-02-29'", "DATE '1970-01-01'", "DATE '1999-12-31'", "DATE '2000-01-01'"],
    "ts": ["TIMESTAMP '2024-02-29 12:34:56.123456'", "TIMESTAMP '1970-01-01 00:00:00'",
           "TIMESTAMP '2038-01-19 03:14:08'"],
    "jsonb": ["'{}'", "'[]'", "'{\"a\": [1, null, \"x\"]}'", "'\"s\"'", "'null'", "'{\"k\": {\"d\": {\"e\": [[]]}}}'",
              "'12.5'"],
}

# Defaults and column checks by kind (kinds missing here get neither).
# (Every DEFAULT here passes every column CHECK of its kind.)
DEFAULTS = {"int": ["0", "5", "-3", "1000"], "big": ["1", "-9223372036854775807"],
            "text": ["''", "'dflt'", "'ü'"], "bool": ["TRUE", "FALSE"], "date": ["DATE '2000-01-01'"],
            "ts": ["TIMESTAMP '2001-02-03 04:05:06'"], "jsonb": ["'{}'", "'[1, {\"a\": null}]'"],
            "real": ["0.25", "-1e-5"]}
COL_CHECKS = {
    "int": ["{c} > -1000", "{c} <> 13", "{c} BETWEEN -2147483648 AND 1000"],
    "big": ["{c} >= -9223372036854775807"],
    "text": ["length({c}) < 100", "{c} <> 'bad'"],
}


@dataclasses.dataclass
class Col:
    name: str
    kind: str
    nullable: bool = True
    default: str | None = None
    gen: str | None = None           # generated expression (STORED)
    gen_refs: tuple = ()             # columns the expression reads


@dataclasses.dataclass
class Table:
    name: str
    cols: list
    pk: list                         # key column names
    checks: list = dataclasses.field(default_factory=list)    # (name, sql, column names)
    colchecks: dict = dataclasses.field(default_factory=dict)  # column -> (name, sql)
    uniques: list = dataclasses.field(default_factory=list)   # (name, columns)
    fks: list = dataclasses.field(default_factory=list)       # (name, column, parent, parent column)
    indexes: dict = dataclasses.field(default_factory=dict)   # name -> (columns, exprcols, certain, unique)
    dropped: list = dataclasses.field(default_factory=list)   # names of dropped columns
    empty: bool = True               # certainly empty (fresh or truncated, no insert tried since)
    temp: bool = False
    next_id: int = 1

    def col(self, name):
        return next(c for c in self.cols if c.name == name)

    def names(self):
        return [c.name for c in self.cols]


class Gen:
    def __init__(self, rng):
        self.rng = rng
        self.tables: dict[str, Table] = {}
        self.views: dict[str, tuple] = {}   # name -> (source, columns used, source is view)
        self.q: list = []
        self.counter = 0
        self.in_txn = False

    # ---- names -------------------------------------------------------------
    def fresh(self, prefix):
        # Fixed-width unique names: no name is a substring of another, so
        # substring-based rewrites of expression texts touch only real uses.
        self.counter += 1
        return "%s%03d" % (prefix, self.counter)

    def cased(self, name):
        """Unquoted names fold to lower case in both engines."""
        r = self.rng.random()
        if r < 0.1:
            return name.upper()
        if r < 0.2:
            return name[:1].upper() + name[1:]
        return name

    # ---- emission ------------------------------------------------------------
    def emit(self, sql, pg_sql=None, **kw):
        self.q.append(Query(sql, pg_sql=pg_sql, **kw))

    def check_rows(self, t: Table):
        self.emit("SELECT * FROM %s ORDER BY %s" % (t.name, ", ".join(t.pk)), ordered=True)

    def check_all(self):
        for t in list(self.tables.values()):
            self.check_rows(t)
        for v in self.views:
            self.emit("SELECT * FROM %s" % v)

    def check_catalog(self):
        # Our TEMP tables live under internal names starting with "__"; PostgreSQL
        # keeps them in a schema of their own.
        ours_filter = "substr(table_name, 1, 2) <> '__'"
        self.emit(
            "SELECT table_name, table_type FROM information_schema.tables WHERE " + ours_filter,
            pg_sql="SELECT table_name::text, table_type::text FROM information_schema.tables "
                   "WHERE table_schema = 'public'")
        # PostgreSQL keeps the ordinal of a dropped column as a gap, ours renumbers
        # densely; column_default texts are each engine's own rendering, so only
        # their presence is compared; views list no columns here.
        self.emit(
            "SELECT table_name, column_name, ordinal_position, data_type, is_nullable, "
            "column_default IS NULL FROM information_schema.columns WHERE " + ours_filter,
            pg_sql="SELECT c.table_name::text, c.column_name::text, "
                   "(row_number() OVER (PARTITION BY c.table_name ORDER BY c.ordinal_position))::int, "
                   + PG_TYPE_NAME + ", c.is_nullable::text, c.column_default IS NULL "
                   "FROM information_schema.columns c JOIN information_schema.tables t "
                   "USING (table_schema, table_name) "
                   "WHERE c.table_schema = 'public' AND t.table_type = 'BASE TABLE'")
        # The primary key's name is derived from the current table name in ours
        # (PostgreSQL keeps the name it had when made); UNIQUE indexes ("ux...") are
        # constraints of their own in ours; PostgreSQL lists NOT NULL as checks.
        self.emit(
            "SELECT table_name, CASE WHEN constraint_type = 'PRIMARY KEY' THEN '' ELSE constraint_name END, "
            "constraint_type FROM information_schema.table_constraints WHERE " + ours_filter +
            " AND substr(constraint_name, 1, 2) <> 'ux'",
            pg_sql="SELECT table_name::text, CASE WHEN constraint_type = 'PRIMARY KEY' THEN '' "
                   "ELSE constraint_name::text END, constraint_type::text "
                   "FROM information_schema.table_constraints WHERE table_schema = 'public' "
                   "AND constraint_name NOT LIKE '%\\_not\\_null'")
        # Ours lists the columns of primary and foreign keys only.
        self.emit(
            "SELECT k.table_name, CASE WHEN c.constraint_type = 'PRIMARY KEY' THEN '' ELSE k.constraint_name END, "
            "k.column_name, k.ordinal_position FROM information_schema.key_column_usage k "
            "JOIN information_schema.table_constraints c ON c.constraint_name = k.constraint_name "
            "AND c.table_name = k.table_name WHERE substr(k.table_name, 1, 2) <> '__'",
            pg_sql="SELECT k.table_name::text, CASE WHEN c.constraint_type = 'PRIMARY KEY' THEN '' "
                   "ELSE k.constraint_name::text END, k.column_name::text, k.ordinal_position::int "
                   "FROM information_schema.key_column_usage k JOIN information_schema.table_constraints c "
                   "ON c.constraint_name = k.constraint_name AND c.table_name = k.table_name "
                   "AND c.table_schema = k.table_schema "
                   "WHERE k.table_schema = 'public' AND c.constraint_type IN ('PRIMARY KEY', 'FOREIGN KEY')")

    # ---- values --------------------------------------------------------------
    def value(self, kind):
        return self.rng.choice(VALUES[kind])

    # ---- CREATE TABLE --------------------------------------------------------
    def col_def(self, c: Col, t: Table, for_add=False):
        """Column definition text for ours and for PostgreSQL."""
        parts, pparts = [c.name, TYPES[c.kind][0]], [c.name, TYPES[c.kind][1]]
        extra = []
        if c.gen:
            extra.append("GENERATED ALWAYS AS (%s) STORED" % c.gen)
        if not c.nullable:
            extra.append("NOT NULL")
        if c.default is not None:
            extra.append("DEFAULT %s" % c.default)
        if c.name in t.colchecks:
            n, sql = t.colchecks[c.name]
            extra.append("CONSTRAINT %s CHECK (%s)" % (n, sql))
        return " ".join(parts + extra), " ".join(pparts + extra)

    def new_column(self, t: Table, kinds=None, allow_gen=True):
        rng = self.rng
        kind = rng.choice(kinds or list(TYPES))
        c = Col(self.fresh("zq"), kind)
        if rng.random() < 0.2:
            c.nullable = False
        if kind in DEFAULTS and rng.random() < 0.35:
            c.default = rng.choice(DEFAULTS[kind])
        if kind in COL_CHECKS and rng.random() < 0.3:
            t.colchecks[c.name] = (self.fresh("ck"), rng.choice(COL_CHECKS[kind]).format(c=c.name))
        ints = [x.name for x in t.cols if x.kind == "int" and not x.gen]
        if allow_gen and kind == "int" and ints and c.default is None and rng.random() < 0.2:
            src = rng.choice(ints)
            c.gen = rng.choice(["%s * 2", "%s + 1", "COALESCE(%s, -1)", "abs(%s) %% 1000"]) % src
            c.gen_refs = (src,)
            c.nullable = True
            t.colchecks.pop(c.name, None)
        return c

    def create_table(self, temp=False, name=None):
        rng = self.rng
        name = name or self.fresh("tmp" if temp else "tb")
        t = Table(name, [], [], temp=temp)
        composite = rng.random() < 0.25
        if composite:
            t.cols = [Col("k1", "int", nullable=False), Col("k2", "text", nullable=False)]
            t.pk = ["k1", "k2"]
        else:
            t.cols = [Col("id", "int", nullable=False)]
            t.pk = ["id"]
        for _ in range(rng.randint(1, 4)):
            t.cols.append(self.new_column(t))
        defs, pdefs = [], []
        for i, c in enumerate(t.cols):
            d, pd = self.col_def(c, t)
            if i == 0 and not composite and rng.random() < 0.5:
                d += " PRIMARY KEY"
                pd += " PRIMARY KEY"
                t.pk_inline = True
            defs.append(d)
            pdefs.append(pd)
        cons = []
        if not getattr(t, "pk_inline", False):
            cons.append("PRIMARY KEY (%s)" % ", ".join(t.pk))
        plain = [c for c in t.cols if c.name not in t.pk and not c.gen]
        ints = [c for c in plain if c.kind == "int"]
        if len(ints) >= 2 and rng.random() < 0.4:
            a, b = rng.sample(ints, 2)
            n = self.fresh("ck")
            sql = "%s IS NULL OR %s IS NULL OR %s <= %s" % (a.name, b.name, a.name, b.name)
            t.checks.append((n, sql, (a.name, b.name)))
            cons.append("CONSTRAINT %s CHECK (%s)" % (n, sql))
        uq_cands = [c for c in plain if c.kind in ("int", "text", "big")]
        if uq_cands and rng.random() < 0.4:
            cols = rng.sample(uq_cands, min(len(uq_cands), rng.choice([1, 1, 2])))
            n = self.fresh("uq")
            t.uniques.append((n, tuple(c.name for c in cols)))
            cons.append("CONSTRAINT %s UNIQUE (%s)" % (n, ", ".join(c.name for c in cols)))
        # Foreign keys: to another table's single-column key, or to this table.
        parents = [p for p in self.tables.values() if len(p.pk) == 1 and p.temp == temp]
        if rng.random() < 0.6 and (parents or rng.random() < 0.3):
            self_ref = not composite and (not parents or rng.random() < 0.2)
            if not self_ref and not parents:
                parents = [t]
            p = t if self_ref else rng.choice(parents)
            if p is t and composite:
                p = None
        else:
            p = None
        if p is not None:
            fc = Col(self.fresh("zq"), "int")
            t.cols.append(fc)
            defs.append("%s INTEGER" % fc.name)
            pdefs.append("%s BIGINT" % fc.name)
            n = self.fresh("fk")
            od = rng.choice(["", " ON DELETE CASCADE", " ON DELETE SET NULL", " ON DELETE RESTRICT",
                             " ON DELETE NO ACTION"])
            ou = rng.choice(["", "", " ON UPDATE CASCADE"])
            t.fks.append((n, fc.name, p.name, p.pk[0]))
            cons.append("CONSTRAINT %s FOREIGN KEY (%s) REFERENCES %s (%s)%s%s" % (
                n, fc.name, p.name, p.pk[0], od, ou))
        body = ", ".join(defs + cons)
        pbody = ", ".join(pdefs + cons)
        kw = "CREATE TEMP TABLE" if temp else "CREATE TABLE"
        self.emit("%s %s (%s)" % (kw, name, body), pg_sql="%s %s (%s)" % (kw, name, pbody))
        self.tables[name] = t
        if p is not None and not self.in_txn and rng.random() < 0.15:
            # A key between columns whose types do not compare is refused by
            # both (PostgreSQL's class 42, our NotSupportedError).
            self.emit("%s %s (id INTEGER PRIMARY KEY, r TEXT REFERENCES %s (%s))" % (
                kw, self.fresh("zbad"), p.name, p.pk[0]), any_error=True)
        if rng.random() < 0.2 and not temp:
            # Already there: nothing changes. (PostgreSQL would make a permanent
            # table beside a TEMP one of that name: ours has one namespace.)
            self.emit("CREATE TABLE IF NOT EXISTS %s (id INTEGER PRIMARY KEY)" % name)
        return t

    # ---- rows ------------------------------------------------------------------
    def row_values(self, t: Table, cols, bad=None):
        vals = []
        row_id = 0
        for c in cols:
            if c.name == t.pk[0]:
                if bad == "dup_pk" and t.next_id > 1:
                    v = "1"
                elif bad == "null_pk":
                    v = "NULL"
                else:
                    v = str(t.next_id)
                    row_id = t.next_id
                    t.next_id += 1
            elif c.name in t.pk:
                v = self.rng.choice(["'a'", "''", "'ß'"])
            elif any(fk[1] == c.name for fk in t.fks):
                fk = next(fk for fk in t.fks if fk[1] == c.name)
                parent = self.tables.get(fk[2])
                if bad == "fk":
                    v = "999999"
                elif parent is None or parent.next_id <= 1 or self.rng.random() < 0.3:
                    v = "NULL"
                elif fk[2] == t.name:
                    # Ours checks a row's own keys as it is written, so a row may
                    # refer to itself or an earlier row, not to a later row of the
                    # same INSERT (PostgreSQL checks at the end of the statement).
                    v = str(self.rng.randrange(1, row_id + 1)) if row_id else "NULL"
                else:
                    v = str(self.rng.randrange(1, parent.next_id))
            else:
                r = self.rng.random()
                if r < 0.15 and (c.nullable or bad == "null"):
                    v = "NULL"
                else:
                    v = self.value(c.kind)
            vals.append(v)
        return "(%s)" % ", ".join(vals)

    def insert(self, t: Table, bad=None):
        rng = self.rng
        cols = [c for c in t.cols if not c.gen]
        # Leave out some optional columns: they take their DEFAULT (or NULL).
        cols = [c for c in cols if c.name in t.pk or rng.random() < 0.8 or (not c.nullable and c.default is None)]
        if bad == "gen":
            gens = [c for c in t.cols if c.gen]
            if not gens:
                bad = None
            else:
                cols = cols + [gens[0]]
        n = rng.randint(1, 3)
        rows = []
        for _ in range(n):
            rows.append(self.row_values(t, cols, bad=bad))
        t.empty = False
        sql = "INSERT INTO %s (%s) VALUES %s" % (t.name, ", ".join(c.name for c in cols), ", ".join(rows))
        self.emit(sql)

    def insert_probe(self, t: Table):
        """One insert meant to break a constraint (or, by chance, not)."""
        bad = self.rng.choice(["dup_pk", "null_pk", "fk", "null", "gen", None])
        self.insert(t, bad=bad)

    def update_values(self, t: Table):
        """Rewrites rows, also rows stored before later columns were added or
        dropped, through a non-key column."""
        cols = [c for c in t.cols if c.name not in t.pk and not c.gen
                and not any(fk[1] == c.name for fk in t.fks)]
        if not cols:
            return
        c = self.rng.choice(cols)
        v = "NULL" if c.nullable and self.rng.random() < 0.2 else self.value(c.kind)
        self.emit("UPDATE %s SET %s = %s WHERE %s %% 3 = %d" % (
            t.name, c.name, v, t.pk[0], self.rng.randrange(3)))

    def query_indexes(self, t: Table):
        """Reads through each index (equality on its first key), in key order."""
        for name, (keycols, exprcols, certain, unique) in t.indexes.items():
            if keycols:
                c = t.col(keycols[0])
                self.emit("SELECT %s FROM %s WHERE %s = %s ORDER BY %s" % (
                    ", ".join(t.pk), t.name, c.name, self.value(c.kind), ", ".join(t.pk)), ordered=True)
            elif exprcols:
                c = t.col(exprcols[0])
                if c.kind == "text":
                    cond = "lower(%s) = %s" % (c.name, self.value("text"))
                elif c.kind in ("int", "big"):
                    cond = "%s + 1 = %s" % (c.name, self.value("int"))
                else:
                    cond = "%s IS NOT NULL" % c.name
                self.emit("SELECT %s FROM %s WHERE %s ORDER BY %s" % (
                    ", ".join(t.pk), t.name, cond, ", ".join(t.pk)), ordered=True)

    def update_delete(self, t: Table):
        rng = self.rng
        key = t.pk[0]
        if rng.random() < 0.5:
            self.emit("DELETE FROM %s WHERE %s %% 3 = %d" % (t.name, key, rng.randrange(3)))
        else:
            # Moves keys: ON UPDATE CASCADE children follow, others refuse.
            self.emit("UPDATE %s SET %s = %s + 1000 WHERE %s %% 4 = %d" % (
                t.name, key, key, key, rng.randrange(4)))

    # ---- dependencies --------------------------------------------------------
    def views_on(self, name):
        return [v for v, (src, *_rest) in self.views.items() if src == name]

    def drop_views_on(self, name):
        for v in self.views_on(name):
            self.drop_views_on(v)
            self.emit("DROP VIEW %s" % v)
            del self.views[v]

    def children(self, t: Table):
        return [c for c in self.tables.values() if c is not t and any(fk[2] == t.name for fk in c.fks)]

    def descendants(self, t: Table):
        out = [t]
        for x in out:
            for k in self.children(x):
                if k not in out:
                    out.append(k)
        return out

    def column_in_use(self, t: Table, col: str):
        if col in t.pk:
            return True
        if any(col in ix[0] or col in ix[1] for ix in t.indexes.values()):
            return True
        if any(fk[1] == col for fk in t.fks):
            return True
        if any(fk[2] == t.name and fk[3] == col for other in self.tables.values() for fk in other.fks):
            return True
        if any(col in sql for _, sql, _ in t.checks):
            return True
        if any(col in c.gen_refs for c in t.cols):
            return True
        if any(col in cols for _, cols in t.uniques):
            return True
        if any(src == t.name and col in cols for src, cols, *_rest in self.views.values()):
            return True
        return False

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
        reuse = [n for n in t.dropped if n not in t.names()]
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
        if c.kind == "int" and not c.gen and rng.random() < 0.3:
            parents = [p for p in self.tables.values() if len(p.pk) == 1 and p.temp == t.temp]
            if parents:
                p = rng.choice(parents)
                fk = (self.fresh("fk"), c.name, p.name, p.pk[0])
                # The rows there read the DEFAULT, which must find its parent
                # (or both refuse).
                c.default = None
                if not self.in_txn and not t.empty and p.next_id > 1 and rng.random() < 0.4:
                    c.default = str(rng.randrange(1, p.next_id + 1))
                c.nullable = True
                t.colchecks.pop(c.name, None)
        d, pd = self.col_def(c, t)
        if fk:
            d += " CONSTRAINT %s REFERENCES %s (%s)" % (fk[0], fk[2], fk[3])
            pd += " CONSTRAINT %s REFERENCES %s (%s)" % (fk[0], fk[2], fk[3])
            t.fks.append(fk)
        kw = "ADD COLUMN IF NOT EXISTS" if rng.random() < 0.1 else "ADD COLUMN"
        tn = self.cased(t.name)
        self.emit("ALTER TABLE %s %s %s" % (tn, kw, d), pg_sql="ALTER TABLE %s %s %s" % (tn, kw, pd))
        if fk and c.default is not None:
            # Whether the rows find that parent is not known here: the column
            # may or may not exist, so no later step names it (its key stays in
            # the model, which only makes later steps more careful).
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
        if not free:
            if self.in_txn:
                return
            # Our DROP COLUMN refuses a column an index, key or constraint uses
            # (the primary key's too) where PostgreSQL drops the dependent object
            # with it: nothing to drop here.
            return
        c = rng.choice(free)
        self.emit("ALTER TABLE %s DROP COLUMN %s%s" % (self.cased(t.name), rng.choice(["", "IF EXISTS "]),
                                                       self.cased(c.name)))
        t.cols.remove(c)
        t.dropped.append(c.name)
        t.colchecks.pop(c.name, None)

    def step_rename_column(self, t: Table):
        rng = self.rng
        # Views keep the old column name in ours (PostgreSQL follows the
        # rename); leave those columns alone.
        cands = [c for c in t.cols
                 if not any(src == t.name and c.name in cols for src, cols, *_rest in self.views.values())]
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
            for n, col, p, pc in other.fks:
                if other is t and col == old:
                    col = new
                if p == t.name and pc == old:
                    pc = new
                fks.append((n, col, p, pc))
            other.fks = fks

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

    def step_drop_index(self, t: Table):
        rng = self.rng
        # Our UNIQUE constraints are indexes of their own (PostgreSQL refuses to
        # drop an index a constraint owns): only CREATE INDEX indexes are dropped.
        if not t.indexes or rng.random() < 0.15:
            self.emit("DROP INDEX %s%s" % (rng.choice(["IF EXISTS ", ""]), self.fresh("ix")))
            return
        name = rng.choice(list(t.indexes))
        keycols, exprcols, certain, unique = t.indexes[name]
        # An index that backs a foreign key's child columns is refused by ours
        # ("required to enforce a foreign key"); PostgreSQL needs none.
        if any((fk[1],) == keycols for fk in t.fks) or (unique and any(
                fk[2] == t.name and (fk[3],) == keycols for o in self.tables.values() for fk in o.fks)):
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
                    lambda t: self.step_create_view(), lambda t: self.create_table()])(t)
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

    def step_reopen(self):
        # TEMP tables end with the session; the generator drops them before.
        self.emit("SELECT 1", reopen=True)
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
        (5, Gen.step_create_view, ""), (2, Gen.step_drop_view, ""), (2, Gen.step_drop_table, "t"),
        (2, Gen.step_truncate, "t"), (8, Gen.insert, "t"), (8, Gen.insert_probe, "t"),
        (3, Gen.update_delete, "t"), (4, Gen.update_values, "t"), (3, Gen.query_indexes, "t"), (3, Gen.step_txn, "own"), (1, Gen.step_temp, "own"),
        (2, Gen.step_reopen, "own"), (2, Gen.step_create_filled, "own"),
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
