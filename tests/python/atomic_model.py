"""The model of atomic_workload.py: the rows a case's tables hold (`State`),
the schema it builds, and the statements it generates (`Generator`), each
with what it does to a State or the verdict that it must fail (`Refused`)."""
from __future__ import annotations

import copy
import json

I64_MAX = 2**63 - 1
TAGS = ["a", "b", "c"]
WORDS = ["cat", "dog", "owl", "fish"]
ACTIONS = ["CASCADE", "SET NULL", "RESTRICT", "plain"]  # ON DELETE of c's reference to p, or none at all
TROUBLE_V = 666  # the child value whose insert trigger divides by zero


class Refused(Exception):
    """The model's verdict: the statement must fail."""


def lit(value):
    if value is None:
        return "NULL"
    if isinstance(value, str):
        return "'" + value.replace("'", "''") + "'"
    return str(value)


def doc_lit(doc):
    return "NULL" if doc is None else f"'{json.dumps(doc)}'::jsonb"


def checked(n):
    if n is None:
        return None
    if not -I64_MAX - 1 <= n <= I64_MAX:
        raise Refused("integer overflow")
    return n


def int_div(a, b):
    if a is None or b is None:
        return None
    if b == 0:
        raise Refused("division by zero")
    q = abs(a) // abs(b)
    return checked(q if (a >= 0) == (b > 0) else -q)


class State:
    """The rows of every table; p: id -> [id, code, n, w, doc, body];
    c: (a, b) -> [a, b, pid, v]; d: id -> [id, ca, cb]; audit: (op, k) list;
    mv: (count, sum) at the last refresh."""

    def __init__(self, plain):
        # A plain schema has no triggers and no foreign keys.
        self.plain = plain
        self.p, self.c, self.d, self.audit, self.mv = {}, {}, {}, [], (0, 0)
        self.indexes = set()  # indexes the workload created: "p_x", and the UNIQUE "p_uw" on p (w)
        self.e = {}  # id -> [id, pid]; pid references p, checked at COMMIT
        self.mv2 = []  # (id, q) at the last refresh of mv2
        # x: columns after id and a, each [name, default, lower bound of its CHECK or None, NOT NULL];
        # rows id -> {column: value}
        self.x_cols, self.x = [], {}
        self.tt = None  # the TEMP table tt: id -> v, None when it does not exist
        # Set by a statement whose success depends on the order it visits
        # rows: failing is then as right as the model's outcome.
        self.order_dependent = False

    def copy(self):
        return copy.deepcopy(self)

    def log(self, op, k):
        if not self.plain:
            self.audit.append((op, k))

    # The references checked at COMMIT (at the end of an autocommit statement).
    def validate_deferred(self):
        for r in self.e.values() if not self.plain else ():
            if r[1] is not None and r[1] not in self.p:
                raise Refused("deferred FK e -> p")

    # Constraints that hold after every statement.
    def validate(self):
        codes = [r[1] for r in self.p.values()]
        if len(set(codes)) != len(codes):
            raise Refused("UNIQUE code")
        for r in self.p.values():
            if r[1] is None or r[2] is None:
                raise Refused("NOT NULL")
            if r[2] < 0:
                raise Refused("CHECK")
            if len(r[1].encode()) > 2000:
                raise Refused("key too large")
        if "p_uw" in self.indexes:
            ws = [r[3] for r in self.p.values() if r[3] is not None]
            if len(set(ws)) != len(ws):
                raise Refused("UNIQUE w")
        vs = [r[3] for r in self.c.values()]
        if len(set(vs)) != len(vs):
            raise Refused("UNIQUE v")
        if self.plain:
            return
        for r in self.c.values():
            if r[2] is not None and r[2] not in self.p:
                raise Refused("FK c -> p")
        for r in self.d.values():
            if r[1] is not None and r[2] is not None and (r[1], r[2]) not in self.c:
                raise Refused("FK d -> c")


class Step:
    """One statement: its text, its parameters and what it does to a State
    (raising Refused when it must fail)."""

    def __init__(self, sql, params, apply):
        self.sql, self.params, self.apply = sql, params, apply


class Generator:
    def __init__(self, rng, action, heavy=False):
        self.rng, self.action, self.heavy = rng, action, heavy

    def key_range(self, width):
        # Heavy runs reach over the rows of the bulk inserts too.
        r = self.rng
        if self.heavy and r.random() < 0.5:
            lo = r.randint(1, 5400)
            return lo, lo + r.randint(0, 600)
        lo = r.randint(1, 80)
        return lo, lo + r.randint(0, width)

    def p_row(self, state, pid):
        r = self.rng
        return [pid, f"k{pid}", r.randint(0, 50), r.choice([None, r.randint(0, 30)]),
                r.choice([None, self.doc()]),
                r.choice([None, " ".join(r.sample(WORDS, r.randint(1, 3)))])]

    def doc(self):
        r = self.rng
        doc = {"t": r.choice(TAGS)}
        if r.random() < 0.5:
            doc["g"] = r.sample(range(10), r.randint(0, 4))
        return doc

    def insert_p(self, state):
        r = self.rng
        count = r.randint(1, 6)
        rows = [self.p_row(state, r.randint(1, 80)) for _ in range(count)]
        exprs = [None] * count  # a late-failing expression for one row's n
        fault = r.random() < 0.5
        if fault:
            at = r.randrange(count)
            kind = r.choice(["dup_id", "dup_code", "neg", "null_code", "overflow", "div0", "key_size"])
            row = rows[at]
            if kind == "dup_id" and (state.p or at):
                row[0] = r.choice(list(state.p) + [x[0] for x in rows[:at]])
            elif kind == "dup_code" and state.p:
                row[1] = r.choice([x[1] for x in state.p.values()])
            elif kind == "neg":
                row[2] = -r.randint(1, 5)
            elif kind == "null_code":
                row[1] = None
            elif kind == "overflow":
                exprs[at] = f"9223372036854775800 + {row[2] + 8}"
            elif kind == "div0":
                exprs[at] = f"{row[2]} / ({row[2]} - {row[2]})"
            elif kind == "key_size":
                row[1] = "x" * 3000
        use_params = r.random() < 0.4
        params, parts = [], []
        for row, expr in zip(rows, exprs):
            if use_params and expr is None:
                base = len(params)
                params += [row[0], row[1], row[2], row[3], None if row[4] is None else json.dumps(row[4]), row[5]]
                parts.append("(" + ", ".join(f"${base + i}" for i in range(1, 5))
                             + f", ${base + 5}::jsonb, ${base + 6})")
            else:
                parts.append(f"({row[0]}, {lit(row[1])}, {expr or lit(row[2])}, {lit(row[3])}, "
                             f"{doc_lit(row[4])}, {lit(row[5])})")
        sql = "INSERT INTO p VALUES " + ", ".join(parts)

        def apply(s):
            for row, expr in zip(rows, exprs):
                if expr is not None:
                    raise Refused("expression")
                if row[0] in s.p:
                    raise Refused("duplicate key")
                s.p[row[0]] = list(row)
                s.log("pi", row[0])
        return Step(sql, params, apply)

    def insert_p_select(self, state):
        r = self.rng
        lo = r.randint(1, 80)
        hi, shift, dn = lo + r.randint(0, 15), r.randint(1, 60), r.choice([0, 0, 1, -3])
        sql = (f"INSERT INTO p SELECT id + {shift}, 'k' || (id + {shift}), n + {dn}, w, doc, body "
               f"FROM p WHERE id BETWEEN {lo} AND {hi}")

        def apply(s):
            source = [list(row) for k, row in sorted(s.p.items()) if lo <= k <= hi]
            for row in source:
                new = [row[0] + shift, f"k{row[0] + shift}", row[2] + dn] + row[3:]
                if new[0] in s.p:
                    raise Refused("duplicate key")
                s.p[new[0]] = new
                s.log("pi", new[0])
        return Step(sql, [], apply)

    def update_p(self, state):
        r = self.rng
        lo, hi = self.key_range(20)
        where = f"id BETWEEN {lo} AND {hi}"
        kind = r.choice(["add", "add", "setw", "div", "mul", "code_const", "code_suffix", "doc_body", "code_big",
                         "long_body"])
        params = []
        if kind == "add":
            dn = r.randint(-8, 8)
            sets, fn = f"n = n + {dn}", lambda row: row.__setitem__(2, checked(row[2] + dn))
        elif kind == "setw":
            w = r.choice([None, r.randint(0, 30)])
            sets, fn = f"w = {lit(w)}", lambda row: row.__setitem__(3, w)
        elif kind == "div":
            x, y = r.randint(0, 100), r.randint(0, 30)
            sets, fn = f"n = {x} / (w - {y})", lambda row: row.__setitem__(
                2, None if row[3] is None else int_div(x, row[3] - y))
        elif kind == "mul":
            m = r.choice([2, 1 << 40, 1 << 62])
            sets, fn = f"n = n * {m}", lambda row: row.__setitem__(2, checked(row[2] * m))
        elif kind == "code_const":
            code = r.choice(["same", f"k{r.randint(1, 80)}"])
            sets, fn = f"code = {lit(code)}", lambda row: row.__setitem__(1, code)
        elif kind == "code_suffix":
            sets, fn = "code = code || 'x'", lambda row: row.__setitem__(1, row[1] + "x")
        elif kind == "code_big":
            # One row's new code is too large a key for the UNIQUE index.
            big_at, params = r.randint(lo, hi), ["z" * 3000]
            sets = f"code = CASE WHEN id = {big_at} THEN $1 ELSE code || 'y' END"

            def fn(row):
                row[1] = params[0] if row[0] == big_at else row[1] + "y"
        elif kind == "long_body":
            body = " ".join(r.choice(WORDS) for _ in range(r.randint(300, 1500)))
            sets, params = "body = $1", [body]

            def fn(row):
                row[5] = body
        else:
            doc = r.choice([None, self.doc()])
            body = r.choice([None, " ".join(r.sample(WORDS, 2))])
            sets = f"doc = {doc_lit(doc)}, body = {lit(body)}"

            def fn(row):
                row[4], row[5] = copy.deepcopy(doc), body
        if r.random() < 0.4:  # the compiled-plan road
            where = f"id BETWEEN ${len(params) + 1} AND ${len(params) + 2}"
            params = params + [lo, hi]
        sql = f"UPDATE p SET {sets} WHERE {where}"

        def apply(s):
            old_codes = {row[1] for k, row in s.p.items() if lo <= k <= hi}
            for k, row in s.p.items():
                if lo <= k <= hi:
                    fn(row)
                    if row[2] is None:
                        raise Refused("NOT NULL")
                    # A new code equal to the old code of a row the statement
                    # changes later collides for a moment: whether that fails
                    # depends on the order the rows are visited.
                    s.order_dependent |= kind in ("code_suffix", "code_big") and row[1] in old_codes
            s.log("pu", 0)
        return Step(sql, params, apply)

    def delete_p(self, state):
        r = self.rng
        lo, hi = self.key_range(r.choice([0, 0, 3, 10]))
        action = self.action

        def apply(s):
            gone = [k for k in s.p if lo <= k <= hi]
            for k in gone:
                del s.p[k]
                for key, child in sorted(s.c.items()) if not s.plain else ():
                    if child[2] != k:
                        continue
                    if action == "RESTRICT":
                        raise Refused("RESTRICT c")
                    if action == "CASCADE":
                        delete_c(s, key)
                    else:
                        child[2] = None
                        s.log("cu", key[0] * 1000 + key[1])
        if r.random() < 0.4:
            return Step("DELETE FROM p WHERE id BETWEEN $1 AND $2", [lo, hi], apply)
        return Step(f"DELETE FROM p WHERE id BETWEEN {lo} AND {hi}", [], apply)

    def insert_c(self, state):
        r = self.rng
        rows = []
        for _ in range(r.randint(1, 5)):
            pid = r.choice([None] + list(state.p)[:20] + [r.randint(1, 80)]) if state.p else r.choice([None, 5])
            val = TROUBLE_V if r.random() < 0.08 else r.randint(0, 300)
            rows.append([r.randint(1, 5), r.randint(1, 8), pid, val])
        sql = "INSERT INTO c VALUES " + ", ".join(f"({a}, {b}, {lit(pid)}, {val})" for a, b, pid, val in rows)

        def apply(s):
            for row in rows:
                if (row[0], row[1]) in s.c:
                    raise Refused("duplicate key")
                if row[3] == TROUBLE_V and not s.plain:
                    raise Refused("trigger division by zero")
                s.c[(row[0], row[1])] = list(row)
                s.log("ci", row[3])
        return Step(sql, [], apply)

    def update_c(self, state):
        r = self.rng
        a = r.randint(1, 5)
        if r.random() < 0.5:
            pid = r.choice([None, r.randint(1, 80)])
            sql, fn = f"UPDATE c SET pid = {lit(pid)} WHERE a = {a}", lambda row: row.__setitem__(2, pid)
        else:
            val = r.randint(0, 300)
            sql, fn = f"UPDATE c SET v = {val} WHERE a = {a}", lambda row: row.__setitem__(3, val)

        def apply(s):
            for key, row in sorted(s.c.items()):
                if key[0] == a:
                    fn(row)
                    s.log("cu", key[0] * 1000 + key[1])
        return Step(sql, [], apply)

    def delete_c(self, state):
        a = self.rng.randint(1, 5)

        def apply(s):
            for key in sorted(s.c):
                if key[0] == a:
                    delete_c(s, key)
        return Step(f"DELETE FROM c WHERE a = {a}", [], apply)

    def insert_d(self, state):
        r = self.rng
        rows = []
        for _ in range(r.randint(1, 4)):
            ca, cb = (r.choice(list(state.c)) if state.c and r.random() < 0.8
                      else (r.randint(1, 5), r.randint(1, 8)))
            rows.append([r.randint(1, 30), ca, cb])
        sql = "INSERT INTO d VALUES " + ", ".join(f"({i}, {ca}, {cb})" for i, ca, cb in rows)

        def apply(s):
            for row in rows:
                if row[0] in s.d:
                    raise Refused("duplicate key")
                s.d[row[0]] = list(row)
            # The statement trigger divides by (rows inserted - 3) once every row is in.
            if not s.plain:
                s.log("ds", int_div(100, len(rows) - 3))
        return Step(sql, [], apply)

    def delete_d(self, state):
        i = self.rng.randint(1, 30)
        return Step(f"DELETE FROM d WHERE id <= {i}", [],
                    lambda s: [s.d.pop(k) for k in list(s.d) if k <= i])

    def bulk_p(self, state):
        # Many rows, long texts in overflow chains, the fault (if any) late.
        r = self.rng
        start, count = r.randint(100, 5000), r.randint(100, 400)
        rows = [self.p_row(state, start + i) for i in range(count)]
        for row in rows:
            if r.random() < 0.3:
                row[5] = " ".join(r.choice(WORDS) for _ in range(r.randint(200, 1200)))
        fault = r.random() < 0.7
        if fault:
            at = r.randint(count * 3 // 4, count - 1)
            kind = r.choice(["neg", "dup", "null_code"])
            if kind == "neg":
                rows[at][2] = -1
            elif kind == "dup":
                rows[at][0] = rows[0][0]
            else:
                rows[at][1] = None
        params, parts = [], []
        for row in rows:
            base = len(params)
            params += [row[0], row[1], row[2], row[3], None if row[4] is None else json.dumps(row[4]), row[5]]
            parts.append("(" + ", ".join(f"${base + i}" for i in range(1, 5)) + f", ${base + 5}::jsonb, ${base + 6})")

        def apply(s):
            for row in rows:
                if row[0] in s.p:
                    raise Refused("duplicate key")
                s.p[row[0]] = list(row)
                s.log("pi", row[0])
        return Step("INSERT INTO p VALUES " + ", ".join(parts), params, apply)

    def upsert_p(self, state):
        r = self.rng
        ids = r.sample(list(state.p), min(len(state.p), r.randint(0, 3))) + [r.randint(1, 80)]
        rows = [(pid, r.randint(-30, 20)) for pid in dict.fromkeys(ids)]
        sql = ("INSERT INTO p (id, code, n) VALUES " + ", ".join(f"({pid}, 'k{pid}', {n})" for pid, n in rows)
               + " ON CONFLICT (id) DO UPDATE SET n = p.n + excluded.n")

        def apply(s):
            for pid, n in rows:
                if n < 0:
                    raise Refused("CHECK on the proposed row")  # checked before the conflict, as PostgreSQL does
                if pid in s.p:
                    s.p[pid][2] += n
                else:
                    s.p[pid] = [pid, f"k{pid}", n, None, None, None]
                    s.log("pi", pid)
                if s.p[pid][2] < 0:
                    raise Refused("CHECK")
            s.log("pu", 0)
        return Step(sql, [], apply)

    def cte_delete_update(self, state):
        # A data-modifying WITH: its DELETE stands or falls with the UPDATE.
        r = self.rng
        i, lo = r.randint(1, 30), r.randint(1, 80)
        hi = lo + r.randint(0, 10)
        sql = (f"WITH gone AS (DELETE FROM d WHERE id <= {i} RETURNING id) "
               f"UPDATE p SET n = n - (SELECT count(*) FROM gone) WHERE id BETWEEN {lo} AND {hi}")

        def apply(s):
            gone = [k for k in s.d if k <= i]
            for k in gone:
                del s.d[k]
            for k, row in s.p.items():
                if lo <= k <= hi:
                    row[2] -= len(gone)
            s.log("pu", 0)
        return Step(sql, [], apply)

    def ddl(self, state):
        r = self.rng
        name = r.choice(["p_x", "p_uw"])
        if r.random() < 0.5:
            sql = "CREATE INDEX p_x ON p (w, n)" if name == "p_x" else "CREATE UNIQUE INDEX p_uw ON p (w)"

            def apply(s):
                if name in s.indexes:
                    raise Refused("index exists")
                s.indexes.add(name)
        else:
            sql = f"DROP INDEX {name}"

            def apply(s):
                if name not in s.indexes:
                    raise Refused("no such index")
                s.indexes.discard(name)
        return Step(sql, [], apply)

    def insert_e(self, state):
        r = self.rng
        rows = [[r.randint(1, 40), r.choice([None, r.randint(1, 80)] + list(state.p)[:10])]
                for _ in range(r.randint(1, 3))]
        sql = "INSERT INTO e VALUES " + ", ".join(f"({i}, {lit(pid)})" for i, pid in rows)

        def apply(s):
            for row in rows:
                if row[0] in s.e:
                    raise Refused("duplicate key")
                s.e[row[0]] = list(row)
        return Step(sql, [], apply)

    def fix_e(self, state):
        # Points dangling references of e somewhere valid (or nowhere).
        target = self.rng.choice([None] + list(state.p)[:5])
        sql = f"UPDATE e SET pid = {lit(target)} WHERE pid NOT IN (SELECT id FROM p)"

        def apply(s):
            for row in s.e.values():
                if row[1] is not None and row[1] not in s.p:
                    row[1] = target
        return Step(sql, [], apply)

    def insert_x(self, state):
        r = self.rng
        rows = [(r.randint(1, 30), r.randint(0, 9)) for _ in range(r.randint(1, 3))]
        sql = "INSERT INTO x (id, a) VALUES " + ", ".join(f"({i}, {a})" for i, a in rows)

        def apply(s):
            for i, a in rows:
                if i in s.x:
                    raise Refused("duplicate key")
                row = {"a": a}
                for name, default, low, not_null in s.x_cols:
                    if default is None and not_null:
                        raise Refused("NOT NULL")
                    if low is not None and default <= low:
                        raise Refused("CHECK")
                    row[name] = default
                s.x[i] = row
        return Step(sql, [], apply)

    def alter_x(self, state):
        r = self.rng
        name = f"z{r.randint(1, 3)}"
        kind = r.choice(["check", "check", "not_null", "drop", "delete"])
        if kind == "delete":
            return Step("DELETE FROM x WHERE id % 2 = 0", [],
                        lambda s: [s.x.pop(k) for k in list(s.x) if k % 2 == 0])
        if kind == "drop":
            def apply(s):
                if name not in [c[0] for c in s.x_cols]:
                    raise Refused("no such column")
                s.x_cols = [c for c in s.x_cols if c[0] != name]
                for row in s.x.values():
                    del row[name]
            return Step(f"ALTER TABLE x DROP COLUMN {name}", [], apply)
        if kind == "check":
            default, low = r.randint(0, 5), r.randint(0, 5)
            sql = f"ALTER TABLE x ADD COLUMN {name} INTEGER DEFAULT {default} CHECK ({name} > {low})"
            column = [name, default, low, False]
        else:
            sql, column = f"ALTER TABLE x ADD COLUMN {name} INTEGER NOT NULL", [name, None, None, True]

        def apply(s):
            if name in [c[0] for c in s.x_cols]:
                raise Refused("column exists")
            if s.x and (column[3] or column[1] <= column[2]):
                raise Refused("existing rows fail the new column")
            s.x_cols.append(column)
            for row in s.x.values():
                row[name] = column[1]
        return Step(sql, [], apply)

    def temp(self, state):
        # The connection's TEMP table: created, written and dropped under the
        # same transaction rules; gone when the database is opened again.
        r = self.rng
        if state.tt is None or r.random() < 0.15:
            if r.random() < 0.5 or state.tt is None:
                def create(s):
                    if s.tt is not None:
                        raise Refused("table exists")
                    s.tt = {}
                return Step("CREATE TEMP TABLE tt (id INTEGER PRIMARY KEY, v INTEGER CHECK (v < 90))", [], create)

            def drop(s):
                s.tt = None
            return Step("DROP TABLE tt", [], drop)
        rows = [(r.randint(1, 20), r.randint(0, 99)) for _ in range(r.randint(1, 4))]

        def insert(s):
            for i, val in rows:
                if i in s.tt:
                    raise Refused("duplicate key")
                if val >= 90:
                    raise Refused("CHECK")
                s.tt[i] = val
        return Step("INSERT INTO tt VALUES " + ", ".join(f"({i}, {val})" for i, val in rows), [], insert)

    def truncate_d(self, state):
        return Step("TRUNCATE d", [], lambda s: s.d.clear())

    def refresh(self, state):
        if self.rng.random() < 0.5:
            def apply(s):
                s.mv = (len(s.p), checked(sum(row[2] for row in s.p.values())))  # n >= 0: no partial sum is larger
            return Step("REFRESH MATERIALIZED VIEW mv", [], apply)

        def apply2(s):  # divides by zero for a row with w = 7
            s.mv2 = sorted((k, int_div(100, row[3] - 7)) for k, row in s.p.items() if row[3] is not None)
        return Step("REFRESH MATERIALIZED VIEW mv2", [], apply2)

    def statement(self, state):
        choices = [(self.insert_p, 6), (self.insert_p_select, 2), (self.update_p, 5), (self.delete_p, 3),
                   (self.insert_c, 4), (self.update_c, 2), (self.delete_c, 1), (self.insert_d, 2),
                   (self.delete_d, 1), (self.refresh, 1), (self.bulk_p, 1), (self.upsert_p, 2),
                   (self.cte_delete_update, 1), (self.ddl, 1), (self.truncate_d, 0.3), (self.insert_e, 1),
                   (self.fix_e, 0.5), (self.insert_x, 1), (self.alter_x, 1), (self.temp, 1)]
        if self.heavy:
            choices += [(self.bulk_p, 5)]
        make = self.rng.choices([f for f, _ in choices], [w for _, w in choices])[0]
        return make(state)


def delete_c(s, key):
    for row in s.d.values() if not s.plain else ():
        if (row[1], row[2]) == key:
            raise Refused("RESTRICT d")
    del s.c[key]
    s.log("cd", key[0] * 1000 + key[1])


SCHEMA = [
    "CREATE TABLE p (id INTEGER PRIMARY KEY, code TEXT NOT NULL UNIQUE, n INTEGER NOT NULL CHECK (n >= 0), "
    "w INTEGER, doc JSONB, body TEXT)",
    "CREATE INDEX p_n ON p (n)",
    "CREATE INDEX p_w ON p (w) WHERE w > 10",
    "CREATE INDEX p_lc ON p (lower(code))",
    "CREATE INDEX p_doc ON p USING GIN (doc)",
    "CREATE INDEX p_body ON p USING FTS (body) WITH (config = 'simple')",
    "CREATE TABLE c (a INTEGER, b INTEGER, pid INTEGER{p_ref}, v INTEGER NOT NULL, PRIMARY KEY (a, b))",
    "CREATE UNIQUE INDEX c_v ON c (v)",
    "CREATE INDEX c_pid ON c (pid)",
    "CREATE TABLE d (id INTEGER PRIMARY KEY, ca INTEGER, cb INTEGER{c_ref})",
    "CREATE TABLE audit (id INTEGER PRIMARY KEY, op TEXT, k INTEGER)",
    "CREATE MATERIALIZED VIEW mv AS SELECT count(*) AS cnt, coalesce(sum(n), 0) AS s FROM p",
    "CREATE MATERIALIZED VIEW mv2 AS SELECT id, 100 / (w - 7) AS q FROM p WHERE w IS NOT NULL",
    "CREATE TABLE e (id INTEGER PRIMARY KEY, pid INTEGER{e_ref})",
    "CREATE TABLE x (id INTEGER PRIMARY KEY, a INTEGER)",
]
REFERENCES = {
    "p_ref": " REFERENCES p(id) ON DELETE {action}",
    "c_ref": ", FOREIGN KEY (ca, cb) REFERENCES c(a, b) ON DELETE RESTRICT",
    "e_ref": " REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED",
}
TRIGGERS = [
    "CREATE TRIGGER p_ins AFTER INSERT ON p FOR EACH ROW "
    "INSERT INTO audit SELECT coalesce(max(id), 0) + 1, 'pi', NEW.id FROM audit",
    "CREATE TRIGGER p_upd AFTER UPDATE ON p FOR EACH STATEMENT "
    "INSERT INTO audit SELECT coalesce(max(id), 0) + 1, 'pu', 0 FROM audit",
    "CREATE TRIGGER c_ins AFTER INSERT ON c FOR EACH ROW "
    f"INSERT INTO audit SELECT coalesce(max(id), 0) + 1, 'ci', NEW.v + 0 * (1 / (NEW.v - {TROUBLE_V})) FROM audit",
    "CREATE TRIGGER c_upd AFTER UPDATE ON c FOR EACH ROW "
    "INSERT INTO audit SELECT coalesce(max(id), 0) + 1, 'cu', OLD.a * 1000 + OLD.b FROM audit",
    "CREATE TRIGGER c_del AFTER DELETE ON c FOR EACH ROW "
    "INSERT INTO audit SELECT coalesce(max(id), 0) + 1, 'cd', OLD.a * 1000 + OLD.b FROM audit",
    "CREATE TRIGGER d_ins AFTER INSERT ON d REFERENCING NEW TABLE AS nt FOR EACH STATEMENT "
    "INSERT INTO audit SELECT (SELECT coalesce(max(id), 0) FROM audit) + 1, 'ds', 100 / (count(*) - 3) FROM nt",
]


def schema(action):
    """The statements that build a case; with the action "plain" no table
    references another and no trigger exists, which lets writes take the
    compiled plans and the in-place, range and leaf-walk forms."""
    if action == "plain":
        return [sql.format(p_ref="", c_ref="", e_ref="") for sql in SCHEMA]
    refs = {k: ref.format(action=action) for k, ref in REFERENCES.items()}
    return [sql.format(**refs) for sql in SCHEMA] + TRIGGERS
