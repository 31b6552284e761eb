"""The schema model of the `ddl` area and the statements that build and read it.

`Schema` keeps the tables (`Table`, `Col`), views and foreign keys the seed has
made, so that later steps know what exists, and writes the statements over
them: CREATE TABLE with its constraints and references, the rows (also rows
meant to break a constraint), the reads that compare every table and
information_schema, and the dependency questions (what reads a column, what
DROP COLUMN refuses). The steps that change the schema are in `ddl_steps.py`,
transactions, TEMP tables, materialized views and the workload in `ddl.py`.
"""
from __future__ import annotations

import dataclasses

from peer import Query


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



class Schema:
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
