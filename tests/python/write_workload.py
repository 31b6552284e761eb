"""A seeded random write workload run on viduvurar and on sqlite3 side by side.

One case builds a small schema (parents with a single and a composite key,
children referencing them with random ON DELETE / ON UPDATE actions, UNIQUE,
NOT NULL, CHECK and DEFAULT columns, plain, unique, partial and expression
indexes, a full-text index, STORED and VIRTUAL computed columns, deferred
foreign keys), then runs a random sequence of INSERT (one or many rows,
literal or with parameters, INSERT ... SELECT, also of a table into itself,
ON CONFLICT DO NOTHING / DO UPDATE ... WHERE), UPDATE and DELETE (by key,
key range, key shifts, an unindexed or subquery predicate, with and without
RETURNING), transaction control (BEGIN, COMMIT, ROLLBACK, SAVEPOINT,
ROLLBACK TO, RELEASE), indexes created and dropped and a column added, and
statements only ours runs that must fail (overflow, division by zero, a
wrong type); it closes and reopens the files now and then, sometimes going
on in a compacted copy.

Every statement runs on four databases:
  - `param`: viduvurar with the values as parameters (statement cache and
    compiled plans);
  - `literal`: viduvurar with the values spliced in as literals (the
    template path for single-row inserts, compiled plans otherwise);
  - `general`: as `literal`, on a database whose catalog holds a trigger
    (on a table the workload never touches), which keeps every statement off
    the compiled plans, and an empty table referencing each table nothing
    else references, which keeps them off the in-place and range forms: the
    general executors;
  - `sqlite`: sqlite3 with STRICT tables and foreign keys on.
The three viduvurar databases must agree exactly (outcome, count, RETURNING
rows, error class and message, contents); sqlite3 must agree on outcome,
count, RETURNING rows, the kind of constraint that failed, and contents,
and on the rows of a few reads: through each index, and comma joins with
and without WHERE equalities between their items (COMMA_READS).

The generator keeps to where the two dialects agree: small integers (no
overflow), no division or `||`, text compared for equality only, exact
REAL values, no NULL primary keys, and no multi-row statement whose outcome
depends on the order rows are visited (a multi-row UPDATE never changes a
unique or key column except to one constant, so only the final state can
collide; DO UPDATE never gets two rows with the same key).
"""
import dataclasses
import os
import random
import re
import sqlite3

import viduvurar as v
from probe_modules import use_cheapest_kdf

ACTIONS = ["CASCADE", "SET NULL", "SET DEFAULT", "RESTRICT", "NO ACTION"]
TEXTS = ["a", "b", "cat", "dog cat", "x y", "it's"]
CASED_TEXTS = ["a", "A", "b", "B", "cat", "Cat", "CAT", "x y"]  # for NOCASE columns
FTS_WORDS = ["cat", "dog"]
REALS = [0.5, 1.5, -2.25, 3.0, 10.125]


def literal(value):
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "TRUE" if value else "FALSE"
    if isinstance(value, (int, float)):
        return repr(value)
    return "'" + value.replace("'", "''") + "'"


def splice(sql, params):
    """The statement with each $n replaced by the literal of its value."""
    return re.sub(r"\$(\d+)", lambda m: literal(params[int(m.group(1)) - 1]), sql)


def to_sqlite(sql):
    return re.sub(r"\$(\d+)", r"?\1", sql)


@dataclasses.dataclass
class Table:
    name: str
    key: list            # primary-key columns
    columns: list        # all columns, in order
    kinds: dict          # column -> "int" | "text" | "real"
    notnull: set
    unique_cols: list    # lists of columns with a unique constraint or unique index (not partial)
    parents: list        # (columns, parent table, parent columns)
    ddl: str = ""
    sqlite_ddl: str = ""
    generated: set = dataclasses.field(default_factory=set)  # computed columns, never written
    texts: list = dataclasses.field(default_factory=lambda: TEXTS)  # the values of its text columns

    def writable(self):
        return [c for c in self.columns if c not in self.generated]


def index_name(ddl):
    return re.search(r"INDEX (\w+)", ddl).group(1)


class Schema:
    """The random schema of one case: tables with DDL for both dialects and
    the indexes over them."""

    def __init__(self, rng):
        self.rng = rng
        self.tables = {}
        self.statements = []        # (ours, sqlite's)
        self.fixed_in_multi = set()  # (table, column) no multi-row UPDATE sets
        act = lambda: rng.choice(ACTIONS)  # noqa: E731

        p_check = rng.choice(["CHECK (n >= -50)", "CONSTRAINT n_small CHECK (n < 90)", ""])
        p_cols = ["id INTEGER PRIMARY KEY", "u INTEGER UNIQUE", "n INTEGER NOT NULL DEFAULT 0", "s TEXT",
                  "r REAL"]
        self.add(Table("p", ["id"], ["id", "u", "n", "s", "r"],
                       dict(id="int", u="int", n="int", s="text", r="real"), {"id", "n"}, [["id"], ["u"]], []),
                 p_cols + ([p_check] if p_check else []))
        q = Table("q", ["a", "b"], ["a", "b", "w"], dict(a="int", b="int", w="int"), {"a", "b"}, [["a", "b"]], [])
        q_cols = ["a INTEGER NOT NULL", "b INTEGER NOT NULL", "w INTEGER DEFAULT 7"]
        if rng.random() < 0.4:
            q_cols.append("wv INTEGER GENERATED ALWAYS AS (w * 3) VIRTUAL")
            q.columns.append("wv")
            q.kinds["wv"] = "int"
            q.generated.add("wv")
        self.add(q, q_cols + ["PRIMARY KEY (a, b)"])
        c_pid = "pid INTEGER DEFAULT %s REFERENCES p(id) ON DELETE %s ON UPDATE %s" % (
            rng.choice(["1", "NULL", "2"]), act(), act())
        c_pu = "pu INTEGER REFERENCES p(u) ON DELETE %s ON UPDATE %s" % (act(), act())
        c_k = "k INTEGER" + rng.choice(["", " NOT NULL DEFAULT 3", " CHECK (k <> 13)"])
        self.add(Table("c", ["id"], ["id", "pid", "pu", "k"], dict(id="int", pid="int", pu="int", k="int"),
                       {"id"} | ({"k"} if "NOT NULL" in c_k else set()), [["id"]],
                       [(["pid"], "p", ["id"]), (["pu"], "p", ["u"])]),
                 ["id INTEGER PRIMARY KEY", c_pid, c_pu, c_k])
        d_fk = "FOREIGN KEY (a, b) REFERENCES q(a, b) ON DELETE %s ON UPDATE %s" % (act(), act())
        self.add(Table("d", ["id"], ["id", "a", "b", "cid"], dict(id="int", a="int", b="int", cid="int"),
                       {"id"}, [["id"]], [(["a", "b"], "q", ["a", "b"]), (["cid"], "c", ["id"])]),
                 ["id INTEGER PRIMARY KEY", "a INTEGER DEFAULT 1", "b INTEGER DEFAULT 1",
                  "cid INTEGER REFERENCES c(id) ON DELETE %s" % act(), d_fk])

        # A self-referencing tree: rows go in one at a time (each row's
        # parent is checked as it is written), and no RESTRICT, whose
        # per-row check would make a multi-row delete order-dependent.
        self_act = lambda: rng.choice(["CASCADE", "SET NULL", "NO ACTION"])  # noqa: E731
        self.add(Table("t", ["id"], ["id", "parent", "v"], dict(id="int", parent="int", v="int"), {"id"},
                       [["id"]], [(["parent"], "t", ["id"])]),
                 ["id INTEGER PRIMARY KEY", "parent INTEGER REFERENCES t(id) ON DELETE %s ON UPDATE %s" % (
                     self_act(), self_act()), "v INTEGER"])
        self.add(Table("tk", ["k"], ["k", "v", "pid", "note"], dict(k="text", v="int", pid="int", note="text"), {"k"},
                       [["k"]], [(["pid"], "p", ["id"])]),
                 ["k TEXT NOT NULL PRIMARY KEY", "v INTEGER", "pid INTEGER REFERENCES p(id) ON DELETE %s" % act(),
                  "note TEXT"])
        # Foreign keys checked at commit (NO ACTION) or acted on at once.
        self.add(Table("e", ["id"], ["id", "pid", "pu"], dict(id="int", pid="int", pu="int"), {"id"}, [["id"]],
                       [(["pid"], "p", ["id"]), (["pu"], "p", ["u"])]),
                 ["id INTEGER PRIMARY KEY",
                  "pid INTEGER REFERENCES p(id)%s DEFERRABLE INITIALLY DEFERRED" % rng.choice(
                      ["", "", " ON DELETE CASCADE", " ON UPDATE SET NULL"]),
                  "pu INTEGER REFERENCES p(u) DEFERRABLE INITIALLY DEFERRED"])
        # A case-insensitive text key and a table referencing it: keys equal
        # but for case collide, a change of case only is no change of key.
        self.add(Table("nk", ["k"], ["k", "v"], dict(k="text", v="int"), {"k"}, [["k"]], [], texts=CASED_TEXTS),
                 ["k TEXT COLLATE NOCASE NOT NULL PRIMARY KEY", "v INTEGER"])
        self.add(Table("nc", ["id"], ["id", "r"], dict(id="int", r="text"), {"id"}, [["id"]], [(["r"], "nk", ["k"])],
                       texts=CASED_TEXTS),
                 ["id INTEGER PRIMARY KEY", "r TEXT REFERENCES nk(k) ON DELETE %s ON UPDATE %s" % (
                     rng.choice(["CASCADE", "SET NULL", "NO ACTION", "RESTRICT"]),
                     rng.choice(["CASCADE", "SET NULL", "NO ACTION"]))])
        # Integers only, no foreign keys, defaults or checks: the table the
        # compiled INSERT program, its DO NOTHING / DO UPDATE increments and
        # the in-place UPDATE patches take.
        kv = Table("kv", ["id"], ["id", "a", "b"], dict(id="int", a="int", b="int"), {"id"}, [["id"]], [])
        kv_cols = ["id INTEGER PRIMARY KEY", "a INTEGER", "b INTEGER"]
        kv_generated = rng.random() < 0.5
        if kv_generated:
            # The two computed forms the compiled INSERT program patches in.
            kv_cols += ["g INTEGER GENERATED ALWAYS AS (a * 2 + 1) STORED",
                        "h INTEGER GENERATED ALWAYS AS (a + b) STORED"]
            kv.columns += ["g", "h"]
            kv.kinds.update(g="int", h="int")
            kv.generated |= {"g", "h"}
        self.add(kv, kv_cols)

        choices = [
            ("CREATE INDEX p_n ON p (n)", ("p", "n"), None),
            ("CREATE INDEX t_parent ON t (parent)", ("t", "parent"), None),
            ("CREATE INDEX kv_a ON kv (a)", ("kv", "a"), None),
            ("CREATE INDEX nc_r ON nc (r)", ("nc", "r"), None),
            ("CREATE UNIQUE INDEX tk_v ON tk (v)", ("tk", "v"), ["v"]),
            ("CREATE UNIQUE INDEX p_s ON p (s) WHERE n > 0", ("p", "s"), None),
            ("CREATE INDEX p_nr ON p (n, r)", ("p", "n"), None),
            ("CREATE INDEX p_expr ON p ((n * 2 + 1))", ("p", "n * 2 + 1"), None),
            ("CREATE UNIQUE INDEX p_ul ON p ((u + 1000))", ("p", "u + 1000"), ["u"]),
            ("CREATE INDEX p_part ON p (r) WHERE s IS NOT NULL", ("p", "r"), None),
            ("CREATE INDEX c_k ON c (k)", ("c", "k"), None),
            ("CREATE INDEX c_pid ON c (pid)", ("c", "pid"), None),
            ("CREATE UNIQUE INDEX c_pk ON c (pid, k)", ("c", "pid"), ["pid", "k"]),
            ("CREATE INDEX d_ab ON d (a, b)", ("d", "a"), None),
            ("CREATE INDEX q_w ON q (w) WHERE w > 5", ("q", "w"), None),
            ("CREATE UNIQUE INDEX q_w2 ON q ((w + a))", ("q", "w + a"), None),
        ] + ([("CREATE INDEX kv_g ON kv (g)", ("kv", "g"), None)] if kv_generated else [])
        # A full-text index on p(s) exists on our side only; its probes
        # compare with word matching on sqlite's.
        self.fts = rng.random() < 0.35
        if self.fts:
            self.statements.append(("CREATE INDEX p_fts ON p USING FTS (s)", None))
        self.optional_indexes = choices
        self.present = {}  # index name -> its entry of `choices`
        for entry in rng.sample(choices, rng.randrange(0, 7)):
            self.statements.append((entry[0], entry[0]))
            self.index_created(entry)

    def index_created(self, entry):
        ddl, probe, unique = entry
        self.present[index_name(ddl)] = entry
        # What a unique index adds to the generator's rules is kept after
        # the index is dropped: the rules only get stricter.
        if unique:
            self.tables[probe[0]].unique_cols.append(unique)
        if ddl.startswith("CREATE UNIQUE INDEX q_w2"):
            # w + a: one constant w over rows of different a can collide
            # with a row the statement has not reached yet, so multi-row
            # updates leave w alone.
            self.tables["q"].unique_cols.append(["w", "a"])
            self.fixed_in_multi.add(("q", "w"))
        if ddl.startswith("CREATE UNIQUE INDEX p_s"):
            self.tables["p"].unique_cols.append(["s", "n"])

    def conflict_targets(self, table):
        """Column lists ON CONFLICT may name: the key, a UNIQUE column, a
        plain unique index that exists now."""
        t = self.tables[table]
        out = [list(t.key)]
        if table == "p":
            out.append(["u"])
        if table == "c" and "c_pk" in self.present:
            out.append(["pid", "k"])
        if table == "tk" and "tk_v" in self.present:
            out.append(["v"])
        return out

    def index_dropped(self, name):
        del self.present[name]

    def ddl(self):
        """Creates or drops one optional index, or adds a column to kv:
        compiled plans of the old catalog must not run any more."""
        rng = self.rng
        kv = self.tables["kv"]
        if "z" not in kv.columns and rng.random() < 0.2:
            return "ALTER TABLE kv ADD COLUMN z INTEGER DEFAULT 5", ("column", "kv", "z")
        entry = rng.choice(self.optional_indexes)
        name = index_name(entry[0])
        if name in self.present:
            return "DROP INDEX " + name, ("drop", name)
        return entry[0], ("create", entry)

    def ddl_done(self, change):
        if change[0] == "column":
            t = self.tables[change[1]]
            t.columns.append(change[2])
            t.kinds[change[2]] = "int"
        elif change[0] == "drop":
            self.index_dropped(change[1])
        else:
            self.index_created(change[1])

    def add(self, table, parts):
        body = ", ".join(parts)
        table.ddl = "CREATE TABLE %s (%s)" % (table.name, body)
        table.sqlite_ddl = table.ddl + " STRICT"
        self.tables[table.name] = table
        self.statements.append((table.ddl, table.sqlite_ddl))

    def unique_touching(self, table):
        """Columns that belong to a key, a unique constraint or a foreign key."""
        t = self.tables[table]
        cols = set(t.key)
        for group in t.unique_cols:
            cols |= set(group)
        return cols


class Generator:
    """Random statements over a schema; each is (sql with $n, params,
    kind) where kind is "write", "tx", "reopen", "ddl" or "refused" (ours
    only)."""

    def __init__(self, rng, schema):
        self.rng = rng
        self.schema = schema
        self.in_tx = False
        self.savepoints = []
        # A wide case spreads keys over hundreds of values, inserts rows in
        # bulk and writes long texts, so trees grow past one page and range
        # writes cross leaves.
        self.wide = rng.random() < 0.3
        self.key_span = 400 if self.wide else 12

    def value(self, table, col):
        rng = self.rng
        kind = self.schema.tables[table].kinds[col]
        if rng.random() < (0.03 if col in self.schema.tables[table].notnull else 0.15):
            return None
        if kind == "int":
            if col == "n" and rng.random() < 0.05:
                return rng.choice([-60, 95])
            if col == "k" and rng.random() < 0.1:
                return 13
            return rng.randrange(-2, 12)
        if kind == "real":
            return rng.choice(REALS)
        if self.wide and rng.random() < 0.3:
            # A text an index may cover stays under the 2,048-byte key limit.
            indexed = (table, col) in [e[1] for e in self.schema.optional_indexes]
            return " ".join([rng.choice(TEXTS)] * rng.choice([100, 200] if indexed else [100, 500, 2000]))
        return rng.choice(self.schema.tables[table].texts)

    def key_value(self, table=None, col=None):
        if table is not None and self.schema.tables[table].kinds[col] == "text":
            return self.rng.choice(self.schema.tables[table].texts)
        return self.rng.randrange(0, self.key_span)

    def row(self, table, cols):
        t = self.schema.tables[table]
        out = []
        for c in cols:
            if c in t.key:
                out.append(self.key_value(table, c))
            else:
                out.append(self.value(table, c))
        return out

    def pick_cols(self, table):
        t = self.schema.tables[table]
        rest = [c for c in t.writable() if c not in t.key]
        chosen = [c for c in rest if self.rng.random() < 0.7]
        return list(t.key) + chosen

    def insert(self):
        rng = self.rng
        table = rng.choice(list(self.schema.tables))
        t = self.schema.tables[table]
        cols = self.pick_cols(table)
        nrows = 1 if table == "t" else rng.choice([1, 1, 1, 2, 3, 5] + ([40, 150] if self.wide else []))
        rows = [self.row(table, cols) for _ in range(nrows)]
        conflict = ""
        roll = rng.random()
        if roll < 0.15:
            conflict = " ON CONFLICT DO NOTHING"
        elif roll < 0.3:
            target = rng.choice(self.schema.conflict_targets(table))
            conflict = " ON CONFLICT (%s) DO NOTHING" % ", ".join(target)
        elif roll < 0.5:
            target = rng.choice(self.schema.conflict_targets(table))
            if not set(target) <= set(cols):
                target = t.key
            # No two rows with the same conflict key: DO UPDATE may touch a row once.
            seen, kept = set(), []
            for r in rows:
                k = tuple(r[cols.index(c)] for c in target)
                if None in k:
                    kept.append(r)  # NULL never conflicts
                    continue
                if k in seen:
                    continue
                seen.add(k)
                kept.append(r)
            rows = kept
            sets = []
            nonkey = [c for c in t.writable() if c not in t.key and c not in target]
            for c in rng.sample(nonkey, rng.randrange(1, len(nonkey) + 1)) if nonkey else []:
                if c in self.schema.unique_touching(table) and rng.random() < 0.5:
                    continue
                src = rng.choice(["excluded.%s" % c, "%s.%s" % (table, c), "$%d" % 0])
                if t.kinds[c] == "int" and c not in self.schema.unique_touching(table) and rng.random() < 0.4:
                    src = "%s.%s %s %d" % (table, c, rng.choice(["+", "-"]), rng.randrange(1, 4))
                sets.append((c, src))
            if table == "p" and target == ["u"] and rng.random() < 0.25:
                # DO UPDATE moving the colliding row's key: its children follow their ON UPDATE action.
                sets.append(("id", "p.id + %d" % rng.choice([1000, 2000])))
            if not sets:
                conflict = " ON CONFLICT (%s) DO NOTHING" % ", ".join(target)
            else:
                conflict = " ON CONFLICT (%s) DO UPDATE SET %s" % (
                    ", ".join(target), ", ".join("%s = %s" % s for s in sets))
                if rng.random() < 0.4:
                    conflict += " WHERE %s" % self.predicate(table, qualify=table)
        params = []
        groups = []
        for r in rows:
            holes = []
            for val in r:
                params.append(val)
                holes.append("$%d" % len(params))
            groups.append("(" + ", ".join(holes) + ")")
        # Parameters for the "$0" placeholders in DO UPDATE SET.
        while "$0" in conflict:
            c = re.search(r"(\w+) = \$0", conflict).group(1)
            params.append(self.value(table, c))
            conflict = conflict.replace("$0", "$%d" % len(params), 1)
        # Without a column list the values fill the columns in order, computed
        # ones too (sqlite3 skips those), so only a table without them.
        if cols == t.columns and not t.generated and rng.random() < 0.5:
            sql = "INSERT INTO %s VALUES %s%s" % (table, ", ".join(groups), conflict)
        else:
            sql = "INSERT INTO %s (%s) VALUES %s%s" % (table, ", ".join(cols), ", ".join(groups), conflict)
        return sql + self.returning(table), params

    def insert_select(self):
        rng = self.rng
        choices = [
            ("c", "INSERT INTO c (id, pid, k) SELECT id + %d, id, n FROM p WHERE %s" % (
                rng.choice([0, 3, 20]), self.predicate("p"))),
            ("p", "INSERT INTO p (id, u, n, s) SELECT id + 20, NULL, k, NULL FROM c WHERE k IS NOT NULL AND %s" %
             self.predicate("c")),
            ("q", "INSERT INTO q (a, b, w) SELECT id, %d, n FROM p WHERE %s" % (rng.randrange(0, 3),
                                                                                   self.predicate("p"))),
            ("d", "INSERT INTO d (id, a, b) SELECT a * 1000 + b + %d, a, b FROM q WHERE %s" % (
                rng.choice([0, 100]), self.predicate("q"))),
            # A table copied into itself reads only the rows it had before.
            ("kv", "INSERT INTO kv (id, a, b) SELECT id + %d, b, a FROM kv WHERE %s" % (
                rng.choice([1, 500, 5000]), self.predicate("kv"))),
            ("t", "INSERT INTO t (id, parent, v) SELECT id + %d, id, v FROM t WHERE %s" % (
                rng.choice([1, 500, 5000]), self.predicate("t"))),
        ]
        table, sql = rng.choice(choices)
        # Rows go in in one order on both sides: which of two colliding
        # rows DO NOTHING keeps depends on it.
        sql += " ORDER BY a, b" if table == "d" else " ORDER BY id"
        if rng.random() < 0.3:
            sql += " ON CONFLICT DO NOTHING"
        return sql + self.returning(table), []

    def returning(self, table, write="insert"):
        # RETURNING of an UPDATE of the self-referencing tree shows the row
        # as its own ON UPDATE action left it (ours) or as the UPDATE wrote
        # it (sqlite3, PostgreSQL): not compared.
        if write == "update" and table == "t":
            return ""
        roll = self.rng.random()
        if roll < 0.15:
            return " RETURNING *"
        t = self.schema.tables[table]
        if roll < 0.25:
            return " RETURNING " + ", ".join(self.rng.sample(t.columns, 2))
        if roll < 0.3:
            ints = [c for c in t.columns if t.kinds[c] == "int"]
            # (sqlite3 3.40 answers `x IS NULL` wrongly in RETURNING on a text-keyed table.)
            return " RETURNING %s * 2 + 1, coalesce(%s, -1), %s" % (self.rng.choice(ints), self.rng.choice(ints),
                                                               t.key[0])
        return ""

    def predicate(self, table, qualify=None):
        """A predicate over a table's columns, spliced as literals."""
        rng = self.rng
        t = self.schema.tables[table]
        col = rng.choice(t.columns)
        name = "%s.%s" % (qualify, col) if qualify else col
        kind = t.kinds[col]
        roll = rng.random()
        if roll < 0.15:
            return "%s IS NULL" % name
        if roll < 0.25:
            return "%s IS NOT NULL" % name
        if kind == "text":
            return "%s = %s" % (name, literal(rng.choice(t.texts)))
        if kind == "real":
            return "%s %s %s" % (name, rng.choice(["<", ">", "="]), literal(rng.choice(REALS)))
        op = rng.choice(["<", "<=", ">", ">=", "=", "<>"])
        pred = "%s %s %d" % (name, op, rng.randrange(-1, 12))
        if rng.random() < 0.2:
            pred = "(%s OR %s)" % (pred, self.predicate(table, qualify))
        elif rng.random() < 0.2:
            pred = "%s AND %s %% 2 = %d" % (pred, name, rng.randrange(0, 2))
        return pred

    def where_key(self, table, params):
        """A WHERE clause by key: point (parameter or literal), range or predicate."""
        rng = self.rng
        t = self.schema.tables[table]
        roll = rng.random()
        k0 = t.key[0]
        self.point = roll < 0.4
        if roll > 0.985:
            return "TRUE"
        if self.point:
            parts = []
            for k in t.key:
                params.append(self.key_value(table, k))
                n = len(params)
                parts.append(rng.choice(["%s = $%d" % (k, n), "$%d = %s" % (n, k)]))
            return " AND ".join(parts)
        if roll < 0.65 and t.kinds[k0] == "text":
            params.extend(sorted([self.key_value(table, k0), self.key_value(table, k0)]))
            return "%s >= $%d AND %s <= $%d" % (k0, len(params) - 1, k0, len(params))
        if roll < 0.65:
            lo = self.key_value() - 1
            hi = lo + rng.randrange(0, 6 if not self.wide else 120)
            params.extend([lo, hi])
            a, b = len(params) - 1, len(params)
            return rng.choice([
                "%s >= $%d AND %s < $%d" % (k0, a, k0, b),
                "%s > $%d AND %s <= $%d" % (k0, a, k0, b),
                "%s BETWEEN $%d AND $%d" % (k0, a, b),
                "$%d < %s AND %s < $%d" % (a, k0, k0, b),
            ])
        if roll < 0.7:
            params.append(self.key_value(table, k0))
            return "%s IN ($%d, %s, %s)" % (k0, len(params), literal(self.key_value(table, k0)),
                                           literal(self.key_value(table, k0)))
        if roll < 0.76:
            return self.subquery_predicate(table)
        if roll < 0.78:
            t = self.schema.tables[table]
            col = self.rng.choice([c for c in t.columns if t.kinds[c] == "int"])
            return "%s %s %s" % (col, self.rng.choice(["=", "<", ">="]), self.scalar_subquery(table))
        if roll < 0.84 and table in EXPRESSIONS:
            expr = rng.choice(EXPRESSIONS[table])
            return "%s %s %d" % (expr, rng.choice(["=", "<", ">="]), rng.randrange(-1, 25))
        return self.predicate(table)

    def scalar_subquery(self, table):
        """An uncorrelated aggregate over the statement's own table: taken
        once, before the statement changes anything."""
        t = self.schema.tables[table]
        ints = [c for c in t.columns if t.kinds[c] == "int"]
        return "(SELECT %s(%s) FROM %s)" % (self.rng.choice(["min", "max", "count"]), self.rng.choice(ints), table)

    def subquery_predicate(self, table):
        """IN / EXISTS over another table (uncorrelated and correlated)."""
        rng = self.rng
        t = self.schema.tables[table]
        ints = [c for c in t.columns if t.kinds[c] == "int"]
        col = rng.choice(ints)
        other = rng.choice([n for n in self.schema.tables if n != table])
        o = self.schema.tables[other]
        ocol = rng.choice([c for c in o.columns if o.kinds[c] == "int"])
        # A correlated WHERE of a write needs a single-column key (ours refuses others).
        if rng.random() < 0.5 or len(t.key) > 1:
            return "%s IN (SELECT %s FROM %s WHERE %s IS NOT NULL)" % (col, ocol, other, ocol)
        return "%sEXISTS (SELECT 1 FROM %s WHERE %s.%s = %s.%s)" % (
            rng.choice(["", "NOT "]), other, other, ocol, table, col)

    def update(self):
        rng = self.rng
        table = rng.choice(list(self.schema.tables))
        t = self.schema.tables[table]
        params = []
        where = self.where_key(table, params)
        point = self.point
        uniq = self.schema.unique_touching(table)
        sets = []
        for c in t.writable():
            if rng.random() > 0.4:
                continue
            if (c in t.key or (table, c) in self.schema.fixed_in_multi) and not point:
                continue
            roll = rng.random()
            if c in uniq and not point:
                if roll < 0.5:
                    params.append(self.value(table, c))
                    sets.append("%s = $%d" % (c, len(params)))
                continue
            if c in t.key:
                params.append(self.key_value(table, c))
                sets.append("%s = $%d" % (c, len(params)))
            elif t.kinds[c] == "int" and roll < 0.33:
                sets.append("%s = %s %s %d" % (c, c, rng.choice(["+", "-", "*"]), rng.randrange(1, 3)))
            elif t.kinds[c] == "int" and roll < 0.37:
                sets.append("%s = CASE WHEN %s > %d THEN %s - 1 ELSE NULL END" % (c, c, rng.randrange(0, 6), c))
            elif t.kinds[c] == "int" and roll < 0.4 and c not in uniq:
                sets.append("%s = %s" % (c, self.scalar_subquery(table)))
            elif roll < 0.5 and c in ("n", "k"):
                other = "k" if c == "n" else "n"
                sets.append("%s = %s" % (c, other if other in t.columns else c))
            else:
                params.append(self.value(table, c))
                sets.append("%s = $%d" % (c, len(params)))
        if not sets:
            free = [c for c in t.writable() if c not in uniq]
            if free:
                c = rng.choice(free)
                params.append(self.value(table, c))
                sets.append("%s = $%d" % (c, len(params)))
            else:
                sets.append("%s = %s" % (t.key[-1], t.key[-1]))
        return "UPDATE %s SET %s WHERE %s%s" % (table, ", ".join(sets), where, self.returning(table, "update")), params

    def shift(self):
        """Moves a key range of a single-key parent above every key the
        workload writes, so no row collides with one the statement moves
        later: only the final state can collide."""
        rng = self.rng
        table, k = rng.choice([("p", "id"), ("t", "id"), ("q", "a"), ("c", "id")])
        lo = self.key_value() - 1
        hi = lo + rng.randrange(0, 8 if not self.wide else 150)
        by = rng.choice([1000, 2000, 3000])
        sql = "UPDATE %s SET %s = %s + %d WHERE %s < 1000 AND %s BETWEEN $1 AND $2" % (table, k, k, by, k, k)
        if table == "p" and rng.random() < 0.5:
            sql = "UPDATE p SET id = id + %d, u = NULL WHERE id < 1000 AND id BETWEEN $1 AND $2" % by
        return sql + self.returning(table, "update"), [lo, hi]

    def delete(self):
        table = self.rng.choice(list(self.schema.tables))
        params = []
        where = self.where_key(table, params)
        return "DELETE FROM %s WHERE %s%s" % (table, where, self.returning(table)), params

    def tx(self):
        rng = self.rng
        if not self.in_tx:
            self.in_tx = True
            return "BEGIN"
        roll = rng.random()
        if roll < 0.3:
            name = "sp%d" % len(self.savepoints)
            self.savepoints.append(name)
            return "SAVEPOINT " + name
        if roll < 0.5 and self.savepoints:
            i = rng.randrange(len(self.savepoints))
            name = self.savepoints[i]
            if rng.random() < 0.5:
                del self.savepoints[i + 1:]
                return "ROLLBACK TO SAVEPOINT " + name
            del self.savepoints[i:]
            return "RELEASE SAVEPOINT " + name
        self.in_tx = False
        self.savepoints = []
        # A wide case spreads keys over hundreds of values, inserts rows in
        # bulk and writes long texts, so trees grow past one page and range
        # writes cross leaves.
        self.wide = rng.random() < 0.3
        self.key_span = 400 if self.wide else 12
        return "COMMIT" if roll < 0.8 else "ROLLBACK"

    def refused(self):
        """A statement ours must refuse whenever it would change a row
        (integer overflow, division by zero, a value of the wrong type),
        run on our side only: it fails or changes nothing."""
        rng = self.rng
        big = 9223372036854775807
        k = self.key_value()
        choices = [
            ("UPDATE kv SET b = 1, a = a + %d WHERE a > 7" % (big - 7), []),
            ("UPDATE p SET r = 0.5, n = n * %d WHERE n > 1 OR n < -2" % (2 ** 62), []),
            ("UPDATE c SET k = 1 / (k - k) WHERE k IS NOT NULL AND id BETWEEN $1 AND $2", [k, k + rng.randrange(0, 5)]),
            ("INSERT INTO kv (id, a) VALUES ($1, 1), ($2, %d + 1)" % big, [k, k + 1]),
            ("INSERT INTO kv (id, a, b) VALUES ($1, 'abc', 2)", [k]),
            ("INSERT INTO q (a, b, w) SELECT id + 500, 0, n * %d FROM p WHERE n > 1 ORDER BY id" % (2 ** 62), []),
            ("DELETE FROM kv WHERE id = $1 AND a / (b - b) = 1", [k]),
            ("INSERT INTO kv (id, a) SELECT id, 2 FROM kv WHERE id = $1 AND a >= 1 ON CONFLICT (id) DO UPDATE "
             "SET a = kv.a + %d" % big, [k]),
        ]
        return rng.choice(choices)

    def step(self):
        """The next (sql, params, kind)."""
        rng = self.rng
        roll = rng.random()
        if roll < 0.08:
            return self.tx(), [], "tx"
        if roll < 0.1 and not self.in_tx:
            return None, [], "reopen"
        if roll < 0.13:
            sql, params = self.refused()
            return sql, params, "refused"
        if roll < 0.15 and not self.in_tx:
            sql, self.pending_ddl = self.schema.ddl()
            return sql, [], "ddl"
        if roll < 0.45:
            sql, params = self.insert()
        elif roll < 0.52:
            sql, params = self.insert_select()
        elif roll < 0.75:
            sql, params = self.update()
        elif roll < 0.8:
            sql, params = self.shift()
        else:
            sql, params = self.delete()
        return sql, params, "write"


# Expressions some indexes cover, for predicates of writes.
EXPRESSIONS = {"p": ["n * 2 + 1", "u + 1000"], "q": ["w + a"]}


def error_kind(message):
    m = message.lower()
    for needle, kind in (("not null", "notnull"), ("check", "check"), ("foreign key", "fk"),
                         ("unique", "unique"), ("duplicate", "unique")):
        if needle in m:
            return kind
    return "other:" + message


OPTIONS = dict(argon2_profile="iot")


class Ours:
    def __init__(self, path, mode):
        self.path = path
        self.mode = mode  # "param" | "literal" | "general"
        # The literal database runs with a page cache of a few pages, so
        # pages are dropped and read back from the file mid-statement.
        self.options = dict(OPTIONS, cache_size=8) if mode == "literal" else OPTIONS
        # Created, then opened again at the cheapest key derivation: the
        # workload reopens the file every few statements.
        v.connect(path, key="k", options=v.DatabaseOptions(**self.options)).close()
        use_cheapest_kdf(path, "k")
        self.db = v.connect(path, key="k", options=v.DatabaseOptions(**self.options))

    def setup_extra(self):
        if self.mode == "general":
            self.db.execute("CREATE TABLE zz_guard (id INTEGER PRIMARY KEY)")
            self.db.execute("CREATE TRIGGER zz_guard_t AFTER INSERT ON zz_guard FOR EACH ROW "
                            "INSERT INTO zz_guard VALUES (NEW.id + 1)")
            # Empty referencing tables keep the unreferenced tables off the
            # in-place and range forms of the executors too.
            for table, key in (("kv", "id"), ("d", "id"), ("tk", "k")):
                self.db.execute("CREATE TABLE zz_watch_%s (id INTEGER PRIMARY KEY, ref %s REFERENCES %s(%s))" % (
                    table, "TEXT" if key == "k" else "INTEGER", table, key))

    def run(self, sql, params):
        text = sql if self.mode == "param" else splice(sql, params)
        try:
            r = self.db.execute(text, params) if self.mode == "param" and params else self.db.execute(text)
        except v.ReduvezError as e:
            return ("error", type(e).__name__, str(e))
        if r is None or isinstance(r, int):
            return ("count", r)
        return ("rows", sorted(r.rows, key=sort_key))

    def poisoned(self):
        try:
            self.db.query("SELECT 1 FROM p LIMIT 1")
        except v.OperationalError as e:
            if "earlier mutation failed" in str(e):
                return True
            raise
        return False

    def contents(self, table, key):
        return sorted(self.db.query("SELECT * FROM %s" % table).rows, key=sort_key)

    def query(self, sql):
        return sorted(self.db.query(sql).rows, key=sort_key)

    def reopen(self, compact=False):
        """Closes and opens the file again; with `compact`, goes on in a
        compacted copy of it."""
        if compact:
            self.generation = getattr(self, "generation", 0) + 1
            copy = "%s.c%d" % (self.path, self.generation)
            self.db.compact(copy)
            self.db.close()
            os.remove(self.path)
            self.path = copy
        else:
            self.db.close()
        self.db = v.connect(self.path, key="k", options=v.DatabaseOptions(**self.options))

    def close(self):
        self.db.close()


class Lite:
    def __init__(self):
        self.db = sqlite3.connect(":memory:", isolation_level=None)
        self.db.execute("PRAGMA foreign_keys = ON")

    def run(self, sql, params):
        try:
            cur = self.db.execute(to_sqlite(sql), params)
            rows = cur.fetchall()
        except sqlite3.Error as e:
            return ("error", type(e).__name__, str(e))
        if cur.description is not None and " RETURNING " in sql:
            return ("rows", sorted(rows, key=sort_key))
        if re.match(r"(BEGIN|COMMIT|ROLLBACK|SAVEPOINT|RELEASE|CREATE|DROP|ALTER)\b", sql):
            return ("count", None)
        return ("count", cur.rowcount)

    def contents(self, table, key):
        return sorted(self.db.execute("SELECT * FROM %s" % table).fetchall(), key=sort_key)

    def query(self, sql):
        return sorted(self.db.execute(sql).fetchall(), key=sort_key)


COMMA_READS = [
    "SELECT p.id, c.id FROM p, c WHERE c.pid = p.id",
    "SELECT p.id, c.id, d.id FROM p, c, d WHERE c.pid = p.id AND d.cid = c.id",
    "SELECT p.id, c.id FROM p, c WHERE c.k < p.n",
    "SELECT p.id, c.id, kv.id FROM p, c, kv WHERE c.k <> p.n AND kv.a > p.n",
    "SELECT count(*) FROM p, c, kv",
    "SELECT count(*), sum(kv.a) FROM p, c, kv WHERE c.pid = p.id AND kv.b >= c.k",
    "SELECT p.id, c.id, t.id FROM p, c LEFT JOIN t ON t.parent = c.id WHERE c.k <> p.n",
    "SELECT c.id, p.id FROM c, p WHERE c.pid = p.id AND NOT EXISTS (SELECT 1 FROM d WHERE d.cid = c.id)",
    "SELECT q.a, kv.id FROM q, kv WHERE q.w < kv.b AND EXISTS (SELECT 1 FROM p WHERE p.n = kv.a)",
]


def sort_key(row):
    return tuple((0, 0) if x is None else (1, x) if not isinstance(x, str) else (2, x) for x in row)


def normal(outcome, exact):
    """The part of an outcome two engines must share: everything between our
    databases, the outcome class, count, rows and constraint kind with sqlite."""
    if exact or outcome[0] != "error":
        return outcome
    return ("error", error_kind(outcome[2]) if outcome[1] in ("IntegrityError",) else outcome[1])


class Mismatch(AssertionError):
    pass


def run_case(seed, folder, steps=120, log=None):
    """Runs one seeded case; raises Mismatch naming the step and the
    statements so far on the first disagreement or unexpected error."""
    history = []
    try:
        _run_case(seed, folder, steps, log, history)
    except Mismatch:
        raise
    except Exception as e:
        raise Mismatch("seed %d: %s: %s\n-- statements:\n%s" % (seed, type(e).__name__, e, "\n".join(history))) from e


def _run_case(seed, folder, steps, log, history):
    rng = random.Random(seed)
    schema = Schema(rng)
    gen = Generator(rng, schema)
    ours = {m: Ours(os.path.join(folder, "%d-%s.db" % (seed, m)), m) for m in ("param", "literal", "general")}
    lite = Lite()

    def fail(msg):
        raise Mismatch("seed %d: %s\n-- statements:\n%s" % (seed, msg, "\n".join(history)))

    for ddl, sqlite_ddl in schema.statements:
        history.append(ddl + ";")
        for o in ours.values():
            o.db.execute(ddl)
        if sqlite_ddl is not None:
            lite.db.execute(sqlite_ddl)
    for o in ours.values():
        o.setup_extra()

    def compare_contents(where):
        for name, t in schema.tables.items():
            want = lite.contents(name, t.key)
            for o in ours.values():
                got = o.contents(name, t.key)
                if got != want:
                    fail("%s: table %s differs on %s\n ours %r\n sqlite %r" % (where, name, o.mode, got, want))
        # Reads through each index (its leading column or expression, under
        # its predicate when partial): a stale or missing entry shows.
        for ddl, (table, expr), _ in list(schema.present.values()):
            partial = re.search(r" WHERE (.*)$", ddl)
            extra = " AND " + partial.group(1) if partial else ""
            t = schema.tables[table]
            values = [r[0] for r in lite.query("SELECT DISTINCT %s FROM %s WHERE %s IS NOT NULL" % (expr, table, expr))]
            values = rng.sample(values, min(len(values), 4))
            sqls = ["SELECT * FROM %s WHERE %s IS NULL%s" % (table, expr, extra)]
            for val in values:
                sqls.append("SELECT * FROM %s WHERE %s = %s%s" % (table, expr, literal(val), extra))
                sqls.append("SELECT %s, %s FROM %s WHERE %s >= %s%s" % (
                    t.key[0], expr, table, expr, literal(val), extra))
            for sql in sqls:
                want = lite.query(sql)
                for o in ours.values():
                    got = o.query(sql)
                    if got != want:
                        fail("%s: index probe %s differs on %s\n ours %r\n sqlite %r" % (where, sql, o.mode, got, want))

        # Comma joins, with WHERE equalities as their keys and without any
        # (a cross product, filtered or counted), beside outer joins and
        # subqueries.
        for sql in COMMA_READS:
            want = lite.query(sql)
            for o in ours.values():
                got = o.query(sql)
                if got != want:
                    fail("%s: comma join %s differs on %s\n ours %r\n sqlite %r" % (where, sql, o.mode, got, want))

        if schema.fts:
            word = rng.choice(FTS_WORDS)
            want = lite.query("SELECT * FROM p WHERE ' ' || s || ' ' LIKE '%% %s %%'" % word)
            for o in ours.values():
                got = o.query("SELECT * FROM p WHERE s @@ to_tsquery('english', '%s')" % word)
                if got != want:
                    fail("%s: full-text probe %r differs on %s\n ours %r\n sqlite %r" % (where, word, o.mode, got, want))

    for step in range(steps):
        sql, params, kind = gen.step()
        if kind == "reopen":
            compacted = rng.choice(list(ours) + [None])
            history.append("-- reopen" + (" (%s compacted)" % compacted if compacted else ""))
            for m, o in ours.items():
                o.reopen(compact=m == compacted)
            compare_contents("after reopen at step %d" % step)
            continue
        history.append("%s;%s" % (splice(sql, params), "" if not params else "  -- params %r" % (params,)))
        results = {m: o.run(sql, params) for m, o in ours.items()}
        if kind == "refused":
            history[-1] += "  -- ours only"
            first = results["param"]
            for m, got in results.items():
                if got != first:
                    fail("step %d: %s and param differ\n %s %r\n param %r" % (step, m, m, got, first))
            if first not in (("count", 0), ("rows", [])) and first[0] != "error":
                fail("step %d: a statement that must fail or change nothing gave %r" % (step, first))
            want = first
        else:
            want = lite.run(sql, params)
        if log is not None:
            log.append((sql, params, results["param"], want))
        first = results["param"]
        for m, got in results.items():
            if got != first:
                fail("step %d: %s and param differ\n %s %r\n param %r" % (step, m, m, got, first))
        a, b = normal(first, False), normal(want, False)
        if a[0] == b[0] == "error" and "fk" in (a[1], b[1]) and a[1] != b[1]:
            pass  # sqlite checks foreign keys at the statement's end, we check each row as it is written
        elif a != b:
            fail("step %d: ours and sqlite differ\n ours %r\n sqlite %r" % (step, first, want))
        if kind == "ddl" and first[0] != "error":
            schema.ddl_done(gen.pending_ddl)
            compare_contents("step %d (after %s)" % (step, sql))
            continue
        if kind == "tx" and sql == "COMMIT" and first[0] == "error":
            # A deferred foreign key refused the commit: ours has rolled
            # the transaction back, sqlite3 keeps it open.
            history.append("ROLLBACK;  -- sqlite3 only, after the refused commit")
            lite.run("ROLLBACK", [])
            compare_contents("step %d (after the refused commit)" % step)
            continue
        if first[0] == "error" and gen.in_tx:
            # A failed write poisons an explicit transaction once it has
            # changed something: then only a rollback (to a savepoint taken
            # before it, or of the whole transaction) goes on. A statement
            # that failed before changing anything leaves it usable.
            poisoned = {m: o.poisoned() for m, o in ours.items()}
            if len(set(poisoned.values())) > 1:
                fail("step %d: the failure poisoned some of our transactions only: %r" % (step, poisoned))
            if not any(poisoned.values()):
                compare_contents("step %d (failed, not poisoned)" % step)
            undo = "ROLLBACK TO SAVEPOINT " + gen.savepoints[-1] if gen.savepoints else "ROLLBACK"
            if undo == "ROLLBACK":
                gen.in_tx = False
            history.append(undo + ";  -- after the failure")
            for o in ours.values():
                o.run(undo, [])
            lite.run(undo, [])
            compare_contents("step %d (after %s)" % (step, undo))
        elif step % 4 == 3 or first[0] == "error":
            compare_contents("step %d" % step)
    if gen.in_tx:
        history.append("COMMIT;")
        done = {o.run("COMMIT", [])[0] for o in ours.values()}
        if lite.run("COMMIT", [])[0] == "error" or "error" in done:
            history.append("ROLLBACK;  -- after the refused commit")
            lite.run("ROLLBACK", [])
            for o in ours.values():
                if o.db.in_transaction():
                    o.run("ROLLBACK", [])
    compare_contents("end")
    for o in ours.values():
        o.reopen()
    compare_contents("end after reopen")
    for o in ours.values():
        report = o.db.integrity_check()
        if not report["ok"]:
            fail("integrity check of %s: %r" % (o.mode, report))
        o.close()
