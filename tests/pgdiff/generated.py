"""Generated columns and DEFAULT expressions.

One seed builds a table `g` of base columns (two BIGINTs `a` and `b`, two
TEXTs `s` and `t`, a BOOLEAN `f`) and two to five generated columns, each
STORED or VIRTUAL, whose expressions are drawn at random over the base
columns: arithmetic that may overflow or divide by zero on some rows, CASE,
COALESCE, NULLIF, GREATEST/LEAST, ABS, LENGTH, POSITION, SUBSTR, UPPER/LOWER,
REPLACE, TRIM, concatenation, casts between BIGINT and TEXT (failing on
texts that are no numbers), comparisons, ILIKE, IN and BETWEEN. Base columns
carry DEFAULTs that are constant expressions of every type (or none), some a
NOT NULL; generated columns carry a CHECK or NOT NULL now and then, STORED
ones plain, UNIQUE, DESC and expression indexes and partial indexes over
them, and a child table `r` may reference a UNIQUE STORED one.

The statements: multi-row INSERTs that leave columns to their DEFAULTs,
INSERT ... SELECT from the table itself, UPDATEs of base columns (one row
where a UNIQUE generated column could meet another row's value on the way),
DELETEs, writes naming a generated column (refused by both), RETURNING of
generated columns; ALTER TABLE ADD COLUMN with a DEFAULT expression or as a
generated column over the base columns (filled tables take both), RENAME of
a base column that generated expressions read (which must follow it, also
after our file is reopened and the stored expressions are read again),
DROP COLUMN of a generated column and (refused by both) of a base column a
generated column reads. After every statement the table is compared whole,
each generated column against its expression computed in the SELECT list
(`IS DISTINCT FROM` finds no row), and lookups, ranges, ORDER BY with LIMIT,
grouping and counts over the generated columns. Writes run alone and in
write transactions (a savepoint each, COMMIT or ROLLBACK).

Kept out on purpose (documented behaviour of either engine):
  - PostgreSQL 15 has no VIRTUAL generated columns: its column is STORED;
    this engine indexes no VIRTUAL column, and adds no STORED column to a
    table with rows (the added column is VIRTUAL here, STORED there);
  - an expression over `||` with a non-text operand, or over CONCAT, is not
    immutable in PostgreSQL: numbers are cast to TEXT first;
  - LIKE folds ASCII letters here: the expressions use ILIKE on both sides;
  - a text of an integer past the 64-bit range saturates when cast to
    INTEGER here and fails in PostgreSQL: texts cast to BIGINT are columns
    of a few characters (one, trimmed, or two joined);
  - the smallest INTEGER is left out (its modulo -1 overflows here and is 0
    in PostgreSQL); INTEGER is 64-bit here, BIGINT there;
  - columns a UNIQUE generated column reads change one row at a time (a
    value met on the way succeeds or fails by visiting order), and a
    statement over many rows that may fail with a data error on one row and
    a constraint on another counts as agreeing when both engines fail it;
  - this engine refuses to drop an indexed column (PostgreSQL drops the
    index) and a base column that a generated column reads with an error
    class of its own: only unindexed generated columns are dropped, and the
    refused drop compares as an error only;
  - DDL runs outside transactions (the generator's model of the schema does
    not follow a rollback); a failed statement inside a transaction aborts
    PostgreSQL's whole transaction, so each runs under a savepoint of its own;
  - error messages are our own.
"""
from __future__ import annotations

import re

from peer import Query, Workload, RandomChoices, file_intact, transaction_turn, with_reads

BIG = 4611686018427387904  # 2^62
INTS = [0, 1, 2, 3, -1, -2, 5, 7, 10, 12, -7]
WILD_INTS = [BIG, -BIG, 9223372036854775807]
TEXTS = ["a", "Ab", "abc", "", "12", "-3", " 7", "x y", "é", "AbA", "0"]
BASE = {"a": "int", "b": "int", "s": "text", "t": "text", "f": "bool"}
SQL_TYPE = {"int": "BIGINT", "text": "TEXT", "bool": "BOOLEAN"}
DEFAULTS = {"int": ["(1 + 2) * 3", "-7", "length('abc')", "abs(-4)", "CAST('12' AS BIGINT)", "0"],
            "text": ["upper('x') || 'y'", "''", "'d'", "lower('AB')", "substr('hello', 2, 3)", "CAST(42 AS TEXT)"],
            "bool": ["1 > 2", "true", "NOT false", "'a' ILIKE 'A'"]}


# What PostgreSQL may fold away before it looks at a generation expression's
# collation or constants (see `read_col`).
FOLDED = re.compile(r"CASE|coalesce|greatest|least|\bAND\b|\bOR\b")

class Expr:
    """An expression template over base-column placeholders ({a}, {s} ...),
    its type, and whether it can fail on some row (overflow, division by
    zero, a failing cast)."""

    def __init__(self, text, typ, fails=False):
        self.text, self.typ, self.fails = text, typ, fails

    def sql(self, names):
        return self.text.format(**names)


class Gen(RandomChoices):
    def __init__(self, rng):
        self.rng = rng
        self.names = {c: c for c in BASE}      # placeholder -> current name
        self.gens = {}                          # name -> (Expr, stored, indexed)
        self.next_id = 1
        self.n_gen = 0
        self.unique_gen = None                  # a STORED generated column under a UNIQUE index
        self.has_integrity = False
        self.in_tx = False

    # --------------------------------------------------------- expressions
    def col(self, typ):
        return "{%s}" % self.pick([c for c, t in BASE.items() if t == typ])

    def read_col(self, typ, depth) -> Expr:
        """An expression of `typ` that reads a column: PostgreSQL 15 finds no
        collation for a text function or comparison over constants only in a
        generation expression (not even with COLLATE written), and computes a
        constant operand of a cast or a division when the column is created.
        It folds CASE, COALESCE, AND and OR over constants first, so that
        `CASE WHEN false THEN {t} ELSE 'a' END` reads no column there."""
        x = self.expr(typ, depth)
        return x if "{" in x.text and not FOLDED.search(x.text) else Expr(self.col(typ), typ)

    def expr(self, typ, depth=0) -> Expr:
        rng = self.rng
        if depth >= 2 or self.chance(0.25):
            if self.chance(0.8):
                return Expr(self.col(typ), typ)
            return Expr({"int": str(self.pick(INTS)), "text": "'%s'" % self.pick(TEXTS),
                         "bool": self.pick(["true", "false"])}[typ], typ)
        if typ == "int":
            k = rng.randrange(13)
            if k < 3:
                op = self.pick(["+", "-", "*", "/", "%"])
                # (a divisor that reads a column: PostgreSQL computes a
                # constant one when the column is created, and fails there)
                x, y = self.expr("int", depth + 1), (self.read_col if op in "/%" else self.expr)("int", depth + 1)
                if op in "/%" and self.chance(0.7):
                    return Expr("(%s %s NULLIF(%s, 0))" % (x.text, op, y.text), typ, x.fails or y.fails)
                return Expr("(%s %s %s)" % (x.text, op, y.text), typ, True)
            if k == 3:
                x = self.expr("int", depth + 1)
                return Expr(self.pick(["abs(%s)", "(-(%s))"]) % x.text, typ, True)
            if k == 4:
                parts = [self.expr("int", depth + 1) for _ in range(rng.randint(2, 3))]
                return Expr("%s(%s)" % (self.pick(["coalesce", "greatest", "least"]), ", ".join(p.text for p in parts)),
                            typ, any(p.fails for p in parts))
            if k == 5:
                x, y = self.expr("int", depth + 1), self.expr("int", depth + 1)
                return Expr("nullif(%s, %s)" % (x.text, y.text), typ, x.fails or y.fails)
            if k == 6:
                c, x, y = self.expr("bool", depth + 1), self.expr("int", depth + 1), self.expr("int", depth + 1)
                return Expr("(CASE WHEN %s THEN %s ELSE %s END)" % (c.text, x.text, y.text), typ,
                            c.fails or x.fails or y.fails)
            if k == 7:
                x = self.expr("text", depth + 1)
                return Expr("length(%s)" % x.text, typ, x.fails)
            if k == 8:
                x = self.read_col("text", depth + 1)
                return Expr("position('%s' in %s)" % (self.pick(["a", "b", " ", "A"]), x.text), typ, x.fails)
            if k == 9:
                # a text column or two joined: texts of a few digits at most
                # (an integer text past the 64-bit range saturates here and
                # fails in PostgreSQL)
                cols = [self.col("text"), self.col("text")]
                x = self.pick(["%s" % cols[0], "trim(%s)" % cols[0], "(%s || %s)" % tuple(cols)])
                return Expr("CAST(%s AS BIGINT)" % x, typ, True)
            if k == 10:
                x = self.expr("int", depth + 1)
                return Expr("(%s + %d)" % (x.text, self.pick(INTS)), typ, True)
            return Expr(self.col("int"), typ)
        if typ == "text":
            k = rng.randrange(10)
            x = self.read_col("text", depth + 1)
            if k == 0:
                y = self.expr("text", depth + 1)
                return Expr("(%s || %s)" % (x.text, y.text), typ, x.fails or y.fails)
            if k == 1:
                return Expr("%s(%s)" % (self.pick(["upper", "lower", "trim"]), x.text), typ, x.fails)
            if k == 2:
                return Expr("substr(%s, %d, %d)" % (x.text, self.rng.randint(1, 3), self.rng.randint(0, 3)), typ, x.fails)
            if k == 3:
                return Expr("replace(%s, '%s', '%s')" % (x.text, self.pick(["a", "b", "A", " "]),
                                                         self.pick(["", "x", "zz"])), typ, x.fails)
            if k == 4:
                return Expr("coalesce(%s, '%s')" % (x.text, self.pick(["none", ""])), typ, x.fails)
            if k == 5:
                y = self.expr("int", depth + 1)
                return Expr("CAST(%s AS TEXT)" % y.text, typ, y.fails)
            if k == 6:
                y = self.expr("int", depth + 1)
                return Expr("(%s || CAST(%s AS TEXT))" % (x.text, y.text), typ, x.fails or y.fails)
            if k == 7:
                c, y = self.expr("bool", depth + 1), self.expr("text", depth + 1)
                return Expr("(CASE WHEN %s THEN %s ELSE %s END)" % (c.text, x.text, y.text), typ,
                            c.fails or x.fails or y.fails)
            if k == 8:
                x = self.read_col("text", depth + 1)
                return Expr("nullif(%s, '%s')" % (x.text, self.pick(TEXTS)), typ, x.fails)
            return x
        k = rng.randrange(9)
        if k < 2:
            t = self.pick(["int", "text"])
            x, y = self.read_col(t, depth + 1), self.expr(t, depth + 1)
            return Expr("(%s %s %s)" % (x.text, self.pick(["=", "<", ">=", "<>"]), y.text), typ, x.fails or y.fails)
        if k == 2:
            x = self.read_col("text", depth + 1)
            return Expr("(%s ILIKE '%s')" % (x.text, self.pick(["a%", "%b%", "_", "", "%"])), typ, x.fails)
        if k == 3:
            x, y = self.expr("bool", depth + 1), self.expr("bool", depth + 1)
            return Expr("(%s %s %s)" % (x.text, self.pick(["AND", "OR"]), y.text), typ, x.fails or y.fails)
        if k == 4:
            x = self.expr("bool", depth + 1)
            return Expr("(NOT %s)" % x.text, typ, x.fails)
        if k == 5:
            x = self.expr(self.pick(["int", "text", "bool"]), depth + 1)
            return Expr("(%s IS %sNULL)" % (x.text, self.pick(["", "NOT "])), typ, x.fails)
        if k == 6:
            x = self.expr("int", depth + 1)
            return Expr("(%s BETWEEN %d AND %d)" % (x.text, self.pick(INTS), self.pick(INTS)), typ, x.fails)
        if k == 7:
            x = self.expr("int", depth + 1)
            return Expr("(%s IN (%s))" % (x.text, ", ".join(str(self.pick(INTS)) for _ in range(3))), typ, x.fails)
        return Expr(self.col("bool"), typ)

    # -------------------------------------------------------------- schema
    def gen_def(self, stored, safe=False):
        """(name, column definition for ours, for PostgreSQL); `safe`: an
        expression that fails on no row."""
        typ = self.pick(["int", "int", "text", "bool"])
        e = self.expr(typ)
        # a VIRTUAL column is computed when read here (and when a CHECK on it
        # or a write needs it), PostgreSQL's STORED one when the row is
        # written: VIRTUAL columns get expressions that fail on no row
        while (safe or not stored) and e.fails:
            e = self.expr(typ)
        self.n_gen += 1
        name = "g%d" % self.n_gen
        extra = ""
        if self.chance(0.15):
            extra = " NOT NULL"
            self.has_integrity = True
        elif typ == "int" and self.chance(0.25):
            extra = " CHECK (%s > %d)" % (name, self.pick([-100, -5, 0]))
            self.has_integrity = True
        elif typ == "text" and self.chance(0.15):
            extra = " CHECK (length(%s) < %d)" % (name, self.pick([3, 5, 8]))
            self.has_integrity = True
        head = "%s %s GENERATED ALWAYS AS " % (name, SQL_TYPE[typ])
        self.gens[name] = [e, stored, False]
        return (name, head + "(%s) %s%s" % (e.sql(self.names), "STORED" if stored else "VIRTUAL", extra),
                head + "(%s) STORED%s" % (e.sql(self.names), extra))

    def schema(self):
        rng = self.rng
        ours, pg = [], []
        ours.append("id BIGINT PRIMARY KEY")
        for c, typ in BASE.items():
            d = ""
            if self.chance(0.5):
                d = " DEFAULT (%s)" % self.pick(DEFAULTS[typ])
            if self.chance(0.15):
                d += " NOT NULL"
                self.has_integrity = True
            ours.append("%s %s%s" % (c, SQL_TYPE[typ], d))
        pg = list(ours)
        for _ in range(rng.randint(2, 5)):
            _n, o, p = self.gen_def(self.chance(0.6))
            ours.append(o)
            pg.append(p)
        out = [Query("CREATE TABLE g (%s)" % ", ".join(ours), pg_sql="CREATE TABLE g (%s)" % ", ".join(pg))]
        stored = [n for n, (_e, st, _i) in self.gens.items() if st]
        for n in stored:
            if self.chance(0.6):
                out.append(Query(self.pick(["CREATE INDEX g_{n} ON g ({n})", "CREATE INDEX g_{n} ON g ({n} DESC, id)",
                                            "CREATE INDEX g_{n} ON g ({n}) WHERE {n} IS NOT NULL",
                                            "CREATE INDEX g_{n} ON g (a, {n})"]).format(n=n)))
                self.gens[n][2] = True
        if stored and self.chance(0.35):
            n = self.pick(stored)
            out.append(Query("CREATE UNIQUE INDEX g_u ON g (%s)" % n))
            self.gens[n][2] = True
            self.unique_gen = n
            self.has_integrity = True
            if self.chance(0.5):
                out.append(Query("CREATE TABLE r (id BIGINT PRIMARY KEY, gv %s REFERENCES g (%s))" % (
                    SQL_TYPE[self.gens[n][0].typ], n)))
        if self.chance(0.3):
            out.append(Query("CREATE INDEX g_e ON g (lower(s), b)"))
        return out

    # -------------------------------------------------------------- values
    def value(self, typ):
        if self.chance(0.12):
            return "NULL"
        if typ == "int":
            return str(self.pick(WILD_INTS) if self.chance(0.06) else self.pick(INTS))
        if typ == "text":
            return "'%s'" % self.pick(TEXTS)
        return self.pick(["true", "false"])

    def pred(self):
        n = self.names
        return self.pick(["id %% 2 = %d" % self.rng.randint(0, 1), "%s > %d" % (n["a"], self.pick(INTS)),
                          "%s IS NULL" % n["s"], "%s" % n["f"], "id < %d" % self.rng.randint(2, 12), "true",
                          "%s = '%s'" % (n["t"], self.pick(TEXTS))])

    def ret(self):
        if not self.chance(0.3):
            return ""
        return " RETURNING id, " + ", ".join(self.gens) if self.gens else " RETURNING *"

    def bulk(self, q: Query, set_fails=False):
        """A statement over many rows that may fail on two rows for two
        reasons (`set_fails`: its own expressions may fail on some row)."""
        q.any_error = self.has_integrity and (set_fails or any(e.fails for e, _s, _i in self.gens.values()))
        return q

    # -------------------------------------------------------------- writes
    def insert(self):
        cols = [c for c in BASE if self.chance(0.75)]
        rows = []
        for _ in range(self.rng.randint(1, 5)):
            i = self.next_id if self.chance(0.9) else self.rng.randint(1, self.next_id)
            self.next_id = max(self.next_id, i + 1)
            rows.append("(%s)" % ", ".join([str(i)] + [self.value(BASE[c]) for c in cols]))
        names = ", ".join(["id"] + [self.names[c] for c in cols])
        return Query("INSERT INTO g (%s) VALUES %s%s" % (names, ", ".join(rows), self.ret()))

    def insert_select(self):
        shift = self.pick([100, 1000, 3])
        n = self.names
        sets = [n["a"], n["b"], n["s"], n["t"], n["f"]]
        if self.unique_gen is not None:
            # one row: the new generated values could meet each other
            where = "id = %d" % self.rng.randint(1, self.next_id)
        else:
            where = self.pred()
        return self.bulk(Query("INSERT INTO g (id, %s) SELECT id + %d, %s FROM g WHERE %s%s" % (
            ", ".join(sets), shift, ", ".join(sets), where, self.ret())))

    def update(self):
        n = self.names
        c = self.pick(list(BASE))
        typ = BASE[c]
        k = self.rng.random()
        if typ == "int":
            rhs = self.pick(["{c} + 1", "{c} * 2", "NULL", "{o}", str(self.pick(INTS)), "{c} - %d" % BIG])
        elif typ == "text":
            rhs = self.pick(["upper({c})", "{c} || 'x'", "NULL", "'%s'" % self.pick(TEXTS), "lower({c})"])
        else:
            rhs = self.pick(["NOT {c}", "NULL", "true", "{c} IS NULL"])
        other = n["b"] if c == "a" else n["a"]
        sql = "UPDATE g SET %s = %s" % (n[c], rhs.format(c=n[c], o=other))
        if k < 0.2 and len(BASE) > 1:
            c2 = self.pick([x for x in BASE if x != c])
            sql += ", %s = %s" % (n[c2], self.value(BASE[c2]))
        where = "id = %d" % self.rng.randint(1, self.next_id) if self.unique_gen is not None else self.pred()
        return self.bulk(Query("%s WHERE %s%s" % (sql, where, self.ret())),
                         set_fails=rhs.startswith("{c} ") and "*" in rhs)

    def py_value(self, typ):
        if self.chance(0.2):
            return None
        if typ == "int":
            return self.pick(WILD_INTS) if self.chance(0.06) else self.pick(INTS)
        if typ == "text":
            return self.pick(TEXTS)
        return self.chance(0.5)

    def update_params(self):
        """One UPDATE text run twice with fresh parameters (the statement
        cache's compiled plan serves the second run): by key or key range."""
        c = self.pick(list(BASE))
        if self.unique_gen is None and self.chance(0.5):
            sql = "UPDATE g SET %s = $1 WHERE id >= $2 AND id < $3" % self.names[c]
            args = lambda: [self.py_value(BASE[c]), self.rng.randint(1, 8), self.rng.randint(2, 14)]  # noqa: E731
        else:
            sql = "UPDATE g SET %s = $1 WHERE id = $2" % self.names[c]
            args = lambda: [self.py_value(BASE[c]), self.rng.randint(1, self.next_id)]  # noqa: E731
        return [Query(sql, params=args()), Query(sql, params=args())]

    def delete(self):
        return Query("DELETE FROM g WHERE %s%s" % (self.pred(), self.ret()))

    def write_generated(self):
        """Writes naming a generated column: refused by both (an insert when
        every generated column was dropped)."""
        if not self.gens:
            return self.insert()
        name = self.pick(list(self.gens))
        e = self.gens[name][0]
        if self.chance(0.5):
            return Query("INSERT INTO g (id, %s) VALUES (%d, %s)" % (name, self.next_id + 50, self.value(e.typ)))
        return Query("UPDATE g SET %s = %s WHERE id = 1" % (name, self.value(e.typ)))

    def insert_child(self):
        """A row of `r`, referencing a value of the UNIQUE generated column
        (or one that is not there)."""
        n = self.unique_gen
        e = self.gens[n][0]
        return Query("INSERT INTO r VALUES (%d, %s)" % (self.rng.randint(1, 1000), self.value(e.typ)))

    # ----------------------------------------------------------------- DDL
    def ddl(self):
        k = self.rng.random()
        n = self.names
        if k < 0.3:
            # a new column with a DEFAULT: rows already there take it
            typ = self.pick(list(SQL_TYPE))
            c = "d%d" % self.rng.randint(0, 10 ** 6)
            return [Query("ALTER TABLE g ADD COLUMN %s %s DEFAULT (%s)" % (c, SQL_TYPE[typ], self.pick(DEFAULTS[typ])))]
        if k < 0.55:
            # VIRTUAL here, STORED in PostgreSQL, which computes it for the
            # rows there now: an expression that fails on no row
            name, o, p = self.gen_def(False, safe=True)
            return [Query("ALTER TABLE g ADD COLUMN " + o, pg_sql="ALTER TABLE g ADD COLUMN " + p)]
        if k < 0.8:
            c = self.pick(list(BASE))
            new = "%s_%d" % (c, self.rng.randint(0, 999))
            old = n[c]
            n[c] = new
            return [Query("ALTER TABLE g RENAME COLUMN %s TO %s" % (old, new))]
        droppable = [g for g, (_e, _s, ix) in self.gens.items() if not ix]
        if droppable and self.chance(0.6):
            name = self.pick(droppable)
            del self.gens[name]
            return [Query("ALTER TABLE g DROP COLUMN %s" % name)]
        # a base column some generated column reads: refused by both
        used = [c for c in BASE if any("{%s}" % c in e.text for e, _s, _i in self.gens.values())]
        if not used:
            return []
        q = Query("ALTER TABLE g DROP COLUMN %s" % n[self.pick(used)])
        q.any_error = True
        return [q]

    # ---------------------------------------------------------------- reads
    def checks(self):
        out = [Query("SELECT * FROM g ORDER BY id", ordered=True)]
        if self.gens:
            # every generated column against its expression, computed here
            conds = " OR ".join("%s IS DISTINCT FROM (%s)" % (g, e.sql(self.names))
                                for g, (e, _s, _i) in self.gens.items() if not e.fails)
            if conds:
                out.append(Query("SELECT id FROM g WHERE %s" % conds))
        return out

    def probes(self):
        out = []
        for name in self.rng.sample(list(self.gens), min(2, len(self.gens))):
            e = self.gens[name][0]
            v = self.value(e.typ)
            qs = ["SELECT id FROM g WHERE %s = %s ORDER BY id" % (name, v),
                  "SELECT id, %s FROM g ORDER BY %s %s NULLS %s, id LIMIT %d" % (
                      name, name, self.pick(["ASC", "DESC"]), self.pick(["FIRST", "LAST"]), self.rng.randint(1, 4)),
                  "SELECT %s, count(*) FROM g GROUP BY %s" % (name, name),
                  "SELECT count(*), count(%s) FROM g" % name,
                  "SELECT id FROM g WHERE %s IS NOT NULL AND %s ORDER BY id" % (name, self.pred())]
            if e.typ != "bool":
                qs.append("SELECT id FROM g WHERE %s >= %s ORDER BY id" % (name, v))
            q = self.pick(qs)
            out.append(Query(q, ordered=" ORDER BY " in q))
        return out

    WRITES = [("insert", 6), ("insert_select", 2), ("update", 6), ("update_params", 2), ("delete", 2),
              ("write_generated", 1)]

    def write(self):
        """One write: a list of statements."""
        names = [n for n, wgt in self.WRITES for _ in range(wgt)]
        r = getattr(self, self.pick(names))()
        return r if isinstance(r, list) else [r]


def workload(rng) -> Workload:
    g = Gen(rng)
    w = Workload(setup=g.schema())
    has_child = any(q.sql.startswith("CREATE TABLE r") for q in w.setup)
    for _ in range(rng.randrange(30, 50)):
        k = rng.random()
        if transaction_turn(g, k, 0.1, 0.17, w.queries):
            continue
        if k < 0.3 and not g.in_tx:
            qs = g.ddl()
        elif has_child and rng.random() < 0.1:
            qs = [g.insert_child()]
        else:
            qs = g.write()
        w.queries += with_reads(g, qs, 0.1)
    if g.in_tx:
        w.queries.append(Query("COMMIT"))
    w.queries += g.checks()
    w.queries.append(Query("SELECT * FROM g ORDER BY id", ordered=True, reopen=True))
    w.queries += g.checks() + g.probes()
    if has_child:
        w.queries.append(Query("SELECT * FROM r ORDER BY id", ordered=True))
    return w


# our file's integrity check at the end of a seed
final_check = file_intact
