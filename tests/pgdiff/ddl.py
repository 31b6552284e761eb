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
"""
from __future__ import annotations

import dataclasses

from peer import REOPEN_WAYS, Query, Workload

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
    fks: list = dataclasses.field(default_factory=list)       # (name, columns, parent, parent columns)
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
        self.maybe_fks: set = set()        # foreign keys that may not exist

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
        # What each foreign key column references, after renames of either end
        # (PostgreSQL keeps it in its own catalog: information_schema has no
        # such columns).
        self.emit(
            "SELECT table_name, constraint_name, column_name, ordinal_position, referenced_table_name, "
            "referenced_column_name FROM information_schema.key_column_usage "
            "WHERE referenced_table_name IS NOT NULL AND substr(table_name, 1, 2) <> '__'",
            pg_sql="SELECT c.conrelid::regclass::text, c.conname::text, a.attname::text, k.ord::int, "
                   "c.confrelid::regclass::text, fa.attname::text FROM pg_constraint c "
                   "CROSS JOIN LATERAL unnest(c.conkey, c.confkey) WITH ORDINALITY AS k(ck, fk, ord) "
                   "JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = k.ck "
                   "JOIN pg_attribute fa ON fa.attrelid = c.confrelid AND fa.attnum = k.fk "
                   "WHERE c.contype = 'f' AND c.connamespace = 'public'::regnamespace")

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
        # Foreign keys: to another table's key or UNIQUE columns (one or two
        # columns), or to this table's own single-column key.
        targets = self.fk_targets(temp)
        target = None
        if rng.random() < 0.6 and (targets or rng.random() < 0.3):
            if not composite and (not targets or rng.random() < 0.2):
                target = (t, (t.pk[0],))
            else:
                # UNIQUE columns (not a primary key) more often than their share.
                others = [x for x in targets if x[1] != tuple(x[0].pk)]
                target = rng.choice(others if others and rng.random() < 0.5 else targets) if targets else None
        if target is not None:
            p, pcols = target
            fcols = []
            for pc in pcols:
                kind = "int" if p is t else p.col(pc).kind
                fc = Col(self.fresh("zq"), kind)
                t.cols.append(fc)
                fcols.append(fc.name)
                defs.append("%s %s" % (fc.name, TYPES[kind][0]))
                pdefs.append("%s %s" % (fc.name, TYPES[kind][1]))
            n = self.fresh("fk")
            t.fks.append((n, tuple(fcols), p.name, tuple(pcols)))
            cons.append("CONSTRAINT %s FOREIGN KEY (%s) REFERENCES %s (%s)%s" % (
                n, ", ".join(fcols), p.name, ", ".join(pcols), self.fk_actions(p is t)))
        body = ", ".join(defs + cons)
        pbody = ", ".join(pdefs + cons)
        kw = "CREATE TEMP TABLE" if temp else "CREATE TABLE"
        self.emit("%s %s (%s)" % (kw, name, body), pg_sql="%s %s (%s)" % (kw, name, pbody))
        self.tables[name] = t
        if target is not None and not self.in_txn and rng.random() < 0.15:
            # A key between columns whose types do not compare is refused by
            # both (PostgreSQL's class 42, our NotSupportedError).
            p = target[0]
            bad = "INTEGER" if p.col(p.pk[0]).kind == "text" else "TEXT"
            self.emit("%s %s (id INTEGER PRIMARY KEY, r %s REFERENCES %s (%s))" % (
                kw, self.fresh("zbad"), bad, p.name, p.pk[0]), any_error=True)
        if not self.in_txn and rng.random() < 0.1:
            # A CHECK holding a window or aggregate call can hold for no row:
            # both refuse the table (error classes our own).
            self.emit("%s %s (id INTEGER PRIMARY KEY, n INTEGER%s)" % (kw, self.fresh("zbad"), rng.choice([
                " CHECK (sum(n) > 0)", " CHECK (max(n) IS NULL)", ", CHECK (count(*) > 0)",
                " CHECK (row_number() OVER () > 0)", ", CHECK (coalesce(avg(n), 0) = 0)"])), any_error=True)
        if rng.random() < 0.2 and not temp:
            # Already there: nothing changes. (PostgreSQL would make a permanent
            # table beside a TEMP one of that name: ours has one namespace.)
            self.emit("CREATE TABLE IF NOT EXISTS %s (id INTEGER PRIMARY KEY)" % name)
        return t

    def fk_targets(self, temp, single=False):
        """(table, columns) a foreign key may reference: a primary key, a UNIQUE
        constraint or a UNIQUE index certainly built, over plain columns (no
        predicate, no expression) of the kinds a key column has. A reference
        names them in the key's own order: ours looks for a key with the
        columns in that order, PostgreSQL for one with the same set."""
        out = []
        for p in self.tables.values():
            if p.temp != temp:
                continue
            keys = [tuple(p.pk)] + [cols for _, cols in p.uniques]
            keys += [kc for kc, ec, certain, unique in p.indexes.values() if unique and certain and kc and not ec]
            for cols in keys:
                if len(cols) > 2 or (single and len(cols) != 1):
                    continue
                if any(p.col(c).kind not in ("int", "big", "text") for c in cols):
                    continue
                if (p, cols) not in out:
                    out.append((p, cols))
        return out

    def fk_actions(self, self_ref=False):
        # Our RESTRICT refuses as each parent row is written; PostgreSQL looks at
        # the end of the statement, when a self-reference's other rows may be
        # gone as well: no RESTRICT on a self-reference.
        restrict = [] if self_ref else [" ON DELETE RESTRICT"]
        od = self.rng.choice(["", " ON DELETE CASCADE", " ON DELETE SET NULL", " ON DELETE NO ACTION",
                              " ON DELETE SET DEFAULT"] + restrict)
        restrict = [] if self_ref else [" ON UPDATE RESTRICT"]
        return od + self.rng.choice(["", "", " ON UPDATE CASCADE", " ON UPDATE SET NULL"] + restrict)

    def fk_values(self, t: Table, fk, row_id, bad):
        """Values for one foreign key's child columns: mostly keys that may be
        in the parent, some NULL (then nothing is checked), some surely absent."""
        _, cols, pname, pcols = fk
        parent = self.tables.get(pname)
        if bad == "fk":
            return ["999999" if parent is None or parent.col(pc).kind != "text" else "'no such key'"
                    for pc in pcols] if parent is not None and pname != t.name else ["999999"] * len(cols)
        if parent is None or self.rng.random() < 0.3:
            return ["NULL"] * len(cols)
        if pname == t.name:
            # Ours checks a row's own keys as it is written, so a row may
            # refer to itself or an earlier row, not to a later row of the
            # same INSERT (PostgreSQL checks at the end of the statement).
            return [str(self.rng.randrange(1, row_id + 1)) if row_id else "NULL"]
        out = []
        for pc in pcols:
            if pc == parent.pk[0] and parent.next_id > 1:
                out.append(str(self.rng.randrange(1, parent.next_id)))
            elif pc in parent.pk and pc != parent.pk[0]:
                out.append(self.rng.choice(["'a'", "''", "'ß'"]))
            else:
                out.append(self.value(parent.col(pc).kind))
        return out

    # ---- rows ------------------------------------------------------------------
    def row_values(self, t: Table, cols, bad=None):
        vals = []
        row_id = 0
        fkvals = {}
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
            elif any(c.name in fk[1] for fk in t.fks):
                fk = next(fk for fk in t.fks if c.name in fk[1])
                if fk[0] not in fkvals:
                    fkvals[fk[0]] = dict(zip(fk[1], self.fk_values(t, fk, row_id, bad)))
                v = fkvals[fk[0]][c.name]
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
        # A row's references are checked before its index keys are computed
        # here, at the end of the statement in PostgreSQL: where an index
        # expression can fail (overflow, division by zero) beside a reference
        # that can, either failure may come first.
        failable = any(not keycols and exprcols and t.col(exprcols[0]).kind in ("int", "big")
                       for keycols, exprcols, _c, _u in t.indexes.values())
        self.emit(sql, any_error=bool(failable and t.fks))

    def insert_probe(self, t: Table):
        """One insert meant to break a constraint (or, by chance, not)."""
        bad = self.rng.choice(["dup_pk", "null_pk", "fk", "null", "gen", None])
        self.insert(t, bad=bad)

    def update_values(self, t: Table):
        """Rewrites rows, also rows stored before later columns were added or
        dropped, through a non-key column."""
        cols = [c for c in t.cols if c.name not in t.pk and not c.gen
                and not any(c.name in fk[1] for fk in t.fks)]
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
        if any(col in fk[1] for fk in t.fks):
            return True
        if any(fk[2] == t.name and col in fk[3] for other in self.tables.values() for fk in other.fks):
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

    def column_refused(self, t: Table, col: str):
        """Whether our DROP COLUMN certainly refuses `col`: a key, constraint,
        generated column or index that certainly exists needs it."""
        return (col in t.pk
                or any((col in ix[0] or col in ix[1]) and ix[2] for ix in t.indexes.values())
                or any(col in fk[1] and fk[0] not in self.maybe_fks for fk in t.fks)
                or any(fk[2] == t.name and col in fk[3] and fk[0] not in self.maybe_fks
                       for other in self.tables.values() for fk in other.fks if other is not t)
                or any(col in cols for _, _, cols in t.checks)
                or any(col in c.gen_refs for c in t.cols)
                or any(col in cols for _, cols in t.uniques))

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
