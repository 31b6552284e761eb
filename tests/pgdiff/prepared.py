"""Repeated statement texts with fresh parameters: the statement cache, INSERT
templates and compiled SELECT, INSERT, UPDATE and DELETE plans against
PostgreSQL 15 (which re-plans after DDL as well).

Each seed builds a few tables (an INTEGER key, a composite key, secondary,
unique, composite, partial and expression indexes), then runs statement
families: one SQL text executed 5 to 20 times in a row, each time with
parameters drawn afresh (NULL, integers near the 64-bit boundaries, floats with
fractions against INTEGER columns, text, booleans, bytes, values of the wrong
type), every execution compared with PostgreSQL. Between executions of a text
the schema changes under it (CREATE/DROP INDEX, ADD COLUMN with DEFAULT, DROP
and RENAME COLUMN, RENAME TABLE with a new table under the old name, DROP +
CREATE with other column types and order, a view under a table's name, a TEMP
table shadowing a permanent one), also inside BEGIN ... ROLLBACK; and more
distinct texts than the cache holds (64) are run so entries are evicted and
parsed again. Writes are followed by a read of the whole table, so the stored
effects are compared too. Now and then a SELECT is also compared with itself
run through the general pipeline (a WITH clause keeps it off the compiled
plan), so a compiled plan that disagrees shows even where PostgreSQL cannot
be compared.

PostgreSQL is told each parameter's type by a cast (`$1::bigint`, ...) chosen
from the value of that execution: this engine types a parameter by its value.

Kept out on purpose:
- fractional floats, booleans and text stored into INTEGER columns: this
  engine converts REAL to INTEGER by truncation and BOOLEAN to INTEGER by
  coercion where PostgreSQL rounds or refuses;
- a second connection's DDL on the same file: handles of one thread on one
  file share one connection, and another thread's connect is refused while it
  is open, so a second connection cannot be reached from Python here.
"""
from __future__ import annotations

import datetime
import re

from peer import Query, Workload, RandomChoices

BIG = 2 ** 63 - 1
# The largest integer written while f holds a REAL column (its values move
# between the columns and get multiplied: far below 2**63 as REALs).
BOUND_F = 2 ** 40
SMALL = -(2 ** 63)

PG_TYPES = [
    (r"\bINTEGER\b", "BIGINT"),
    (r"\bREAL\b", "DOUBLE PRECISION"),
    (r"\bBLOB\b", "BYTEA"),
]


def pg_ddl(sql: str) -> str:
    for pat, rep in PG_TYPES:
        sql = re.sub(pat, rep, sql)
    return sql


def ddl(sql: str) -> Query:
    pg = pg_ddl(sql)
    return Query(sql, pg_sql=pg if pg != sql else None)


def pg_cast(value, hint: str) -> str:
    if value is None:
        return hint
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, int):
        return "bigint"
    if isinstance(value, float):
        return "double precision"
    if isinstance(value, (bytes, bytearray)):
        return "bytea"
    if isinstance(value, datetime.datetime):
        return "timestamp"
    if isinstance(value, datetime.date):
        return "date"
    return "text"


_DOLLAR = re.compile(r"\$(\d+)")


def typed(sql: str, params: list, hints: list) -> str:
    """`sql` with every `$N` cast to the PostgreSQL type of its value."""
    return _DOLLAR.sub(lambda m: "$%s::%s" % (m.group(1), pg_cast(params[int(m.group(1)) - 1],
                                                                   hints[int(m.group(1)) - 1])), sql)


HINT = {"mul": "bigint", "key": "bigint", "int": "bigint", "newid": "bigint", "ival": "bigint", "text": "text",
        "float": "double precision", "bool": "boolean", "limit": "bigint", "blob": "bytea",
        "small": "bigint", "date": "date", "ts": "timestamp", "newdate": "date"}

TEXTS = ["", "a", "b", "ab", "x1", "Zürich", "日本", "a b", "A", "it's", "%", "_x", "zz", "\u00e9t\u00e9"]


class Gen(RandomChoices):
    def __init__(self, rng):
        self.rng = rng
        self.next_id = 100
        self.ids = set()
        self.idx_seq = 0
        # what the name t stands for now: a table or a view, TEMP or not,
        # and the indexes made on it by the events
        self.t = {"kind": "table", "temp": False, "idx": [], "saved_idx": []}
        # the same for f, whose texts have compiled INSERT, UPDATE and DELETE plans
        # (real: f's layout has a REAL column)
        self.f = {"kind": "table", "temp": False, "idx": [], "saved_idx": [], "real": False}

    # -- parameter values -----------------------------------------------
    def value(self, kind):
        r = self.rng
        x = r.random()
        if kind == "key":
            if x < 0.55:
                return r.randrange(-2, 45)
            return self.pick([None, BIG, SMALL, BIG - 1, 2.5, 2.0, -0.5, 7.0, 1e300, 0, -1, "abc", "3", True])
        if kind == "small":
            if x < 0.8:
                return r.randrange(-3, 25)
            return self.pick([None, 2.5, -1.5, 10.0, BIG, SMALL])
        if kind == "int":
            if x < 0.6:
                return r.randrange(-5, 20)
            return self.pick([None, BIG, SMALL, 2.5, -0.5, 3.0, "x", 0])
        if kind == "ival":
            # stored into an INTEGER column: integers (or integral floats) only
            if x < 0.75:
                return r.randrange(-5, 20)
            return self.pick([None, BIG, SMALL, BIG - 1, 0, 4.0])
        if kind == "newid":
            if x < 0.7:
                self.next_id += r.randrange(1, 4)
                return self.next_id
            if x < 0.9:
                return r.randrange(0, 45)
            return self.pick([None, BIG, SMALL, "q", 3.0])
        if kind == "text":
            if x < 0.5:
                return "v%d" % r.randrange(0, 40)
            if x < 0.9:
                return self.pick(TEXTS)
            return self.pick([None, 5, "V3"])
        if kind == "float":
            return self.pick([None, 0.0, -0.0, 1.5, -2.25, 3.0, 1e-9, 1e300, -7.5, 10.0, 2])
        if kind == "bool":
            return self.pick([True, False, None])
        if kind == "mul":
            # an INTEGER factor: REAL stored into an INTEGER column saturates here
            return r.randrange(-3, 12)
        if kind in ("date", "newdate"):
            if kind == "newdate" and x < 0.8:
                return datetime.date(2030, 1, 1) + datetime.timedelta(days=r.randrange(0, 3000))
            return self.pick([None, datetime.date(2024, 1, r.randrange(1, 10)), datetime.date(1999, 12, 31),
                              datetime.date(1, 1, 1), datetime.date(9999, 12, 31), datetime.date(2024, 2, 29)])
        if kind == "ts":
            return self.pick([None, datetime.datetime(2024, 1, r.randrange(1, 10), r.randrange(24), 30),
                              datetime.datetime(2024, 1, 3, 0, 0), datetime.datetime(1970, 1, 1),
                              datetime.datetime(2024, 1, 5, 23, 59, 59, 999999)])
        if kind == "limit":
            # LIMIT NULL is refused here (PostgreSQL: no limit)
            return self.pick([0, 1, 2, 3, 5, 10, 100])
        if kind == "blob":
            return self.pick([b"", b"\x00", b"ab", None, bytes(range(5))])
        raise ValueError(kind)

    # -- schema ----------------------------------------------------------
    def setup(self, w: Workload):
        r = self.rng
        w.setup += [
            ddl("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL, d BOOLEAN)"),
            ddl("CREATE TABLE k2 (x INTEGER, y TEXT, v INTEGER, PRIMARY KEY (x, y))"),
            ddl("CREATE TABLE u (id INTEGER PRIMARY KEY, tid INTEGER, w TEXT)"),
            ddl("CREATE TABLE f (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)"),
            ddl("CREATE TABLE s (id INTEGER PRIMARY KEY, n INTEGER NOT NULL DEFAULT 7, m INTEGER DEFAULT (2 + 3), note TEXT)"),
            ddl("CREATE TABLE g (id INTEGER PRIMARY KEY, k TEXT, v INTEGER, bl BLOB)"),
            ddl("CREATE TABLE pc (id INTEGER PRIMARY KEY, n INTEGER)"),
            ddl("CREATE TABLE dt (d DATE PRIMARY KEY, ts TIMESTAMP, n INTEGER)"),
            Query("INSERT INTO dt VALUES ('2024-01-01', '2024-01-01 10:00:00', 1), ('2024-01-03', '2024-01-03 00:00:00', 2), "
                  "('2024-01-05', NULL, 3), ('1999-12-31', '1999-12-31 23:59:59.5', 4), ('2024-02-29', '2024-02-29 12:00:00', 5)"),
            ddl("CREATE TABLE ch (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES pc (id) ON DELETE %s)"
                % self.pick(["CASCADE", "SET NULL", "NO ACTION"])),
            ddl("CREATE TABLE gc (id INTEGER PRIMARY KEY, a INTEGER, g INTEGER GENERATED ALWAYS AS (a * 3 + 1) STORED, "
                "h INTEGER GENERATED ALWAYS AS (a + id) STORED)"),
            Query("INSERT INTO pc VALUES (1, 1), (2, 2), (3, 3), (5, 5), (8, 8)"),
            Query("INSERT INTO ch VALUES (1, 1), (2, 1), (3, 2), (4, NULL)"),
        ]
        rows = []
        for i in range(1, r.randrange(15, 40)):
            # large values, but a SUM of them stays within 64 bits
            a = self.pick([None, r.randrange(-5, 20), r.randrange(-5, 20), 2 ** 56, -(2 ** 56)]) if \
                r.random() < 0.3 else r.randrange(-5, 20)
            b = None if r.random() < 0.1 else ("v%d" % i if r.random() < 0.7 else self.pick(TEXTS[1:]) + str(i))
            c = self.pick([None, 1.5, -2.25, 0.0, 3.0, 1e300, r.randrange(-100, 100) / 8])
            d = self.pick([True, False, None])
            rows.append("(%d, %s, %s, %s, %s)" % (i, lit(a), lit(b), lit(c), lit(d)))
            self.ids.add(i)
        w.setup.append(Query("INSERT INTO t VALUES " + ", ".join(rows)))
        rows = []
        seen = set()
        for _ in range(r.randrange(10, 30)):
            x, y = r.randrange(0, 8), self.pick(["a", "b", "c", "", "Ä", "v1"])
            if (x, y) in seen:
                continue
            seen.add((x, y))
            rows.append("(%d, %s, %s)" % (x, lit(y), lit(self.pick([None, r.randrange(-5, 20)]))))
        w.setup.append(Query("INSERT INTO k2 VALUES " + ", ".join(rows)))
        rows = ["(%d, %s, %s)" % (i, lit(self.pick([None, r.randrange(-2, 40), r.randrange(-2, 40)])),
                                  lit(self.pick(TEXTS))) for i in range(1, r.randrange(5, 25))]
        w.setup.append(Query("INSERT INTO u VALUES " + ", ".join(rows)))
        rows = ["(%d, %s, %s)" % (i, lit(r.randrange(-5, 20)), lit(self.pick([None, r.randrange(0, 9)])))
                for i in range(1, r.randrange(5, 30))]
        w.setup.append(Query("INSERT INTO f VALUES " + ", ".join(rows)))
        w.setup.append(Query("INSERT INTO s (id, note) VALUES (1, 'one'), (2, NULL)"))
        rows = ["(%d, %s, %s, %s)" % (i, lit(self.pick(["p", "q", "", None])), lit(r.randrange(0, 5)),
                                      "NULL")
                for i in range(1, 8)]
        w.setup.append(Query("INSERT INTO g VALUES " + ", ".join(rows)))
        # indexes: some of each kind
        for name, sql in [
            ("t_a", "CREATE INDEX t_a ON t (a)"),
            ("t_b", "CREATE UNIQUE INDEX t_b ON t (b)"),
            ("t_ab", "CREATE INDEX t_ab ON t (a, b)"),
            ("t_ap", "CREATE INDEX t_ap ON t (a) WHERE d"),
            ("t_e", "CREATE INDEX t_e ON t ((a * 2))"),
            ("t_lb", "CREATE INDEX t_lb ON t (lower(b))"),
            ("k2_v", "CREATE INDEX k2_v ON k2 (v)"),
            ("u_tid", "CREATE INDEX u_tid ON u (tid)"),
            ("f_a", "CREATE INDEX f_a ON f (a)"),
        ]:
            if self.chance(0.5):
                w.setup.append(Query(sql))

    # -- statement families --------------------------------------------
    # (ours text, parameter kinds, ordered, check after each run)
    SELECTS = [
        ("SELECT id, a, b, c, d FROM t WHERE id = $1", ["key"], False),
        ("SELECT b FROM t WHERE $1 = id", ["key"], False),
        ("SELECT * FROM t WHERE id = $1", ["key"], False),
        ("SELECT id FROM t WHERE id = $1 AND a > $2", ["key", "int"], False),
        ("SELECT * FROM k2 WHERE x = $1 AND y = $2", ["small", "text"], False),
        ("SELECT v FROM k2 WHERE y = $2 AND x = $1", ["small", "text"], False),
        ("SELECT x, y FROM k2 WHERE x = $1", ["small"], False),
        ("SELECT id FROM t WHERE id > $1 AND id <= $2", ["key", "key"], False),
        ("SELECT id, a FROM t WHERE id BETWEEN $1 AND $2", ["key", "key"], False),
        ("SELECT id, a FROM t WHERE a = $1", ["int"], False),
        ("SELECT id FROM t WHERE a > $1", ["int"], False),
        ("SELECT a, id FROM t WHERE a >= $1 AND a < $2", ["int", "int"], False),
        ("SELECT a, b FROM t WHERE a = $1 AND b > $2", ["int", "text"], False),
        ("SELECT id FROM t WHERE b = $1", ["text"], False),
        ("SELECT id, b FROM t WHERE b >= $1", ["text"], False),
        ("SELECT id FROM t WHERE a = $1 AND d", ["int"], False),
        ("SELECT id FROM t WHERE a * 2 = $1", ["int"], False),
        ("SELECT id FROM t WHERE lower(b) = $1", ["text"], False),
        ("SELECT id FROM t WHERE a IS NOT DISTINCT FROM $1", ["int"], False),
        ("SELECT id FROM t WHERE id IN ($1, $2, $3)", ["key", "key", "key"], False),
        ("SELECT id FROM t WHERE id = $1 OR a = $2", ["key", "int"], False),
        ("SELECT id, c FROM t WHERE c > $1", ["float"], False),
        ("SELECT id FROM t WHERE d = $1", ["bool"], False),
        ("SELECT id, a + $1 FROM t WHERE id < 6", ["int"], False),
        ("SELECT t.id, u.w FROM t JOIN u ON u.tid = t.id WHERE t.id = $1", ["key"], False),
        ("SELECT t.id, u.id FROM t JOIN u ON u.tid = t.id WHERE u.w = $1", ["text"], False),
        ("SELECT t.id, u.id FROM t LEFT JOIN u ON u.tid = t.id WHERE t.a > $1", ["int"], False),
        ("SELECT t.id, u.id FROM t RIGHT JOIN u ON u.tid = t.id WHERE u.id < $1", ["key"], False),
        ("SELECT t.id, u.id FROM t FULL JOIN u ON u.tid = t.a", [], False),
        ("SELECT t.b, k2.y FROM t JOIN k2 ON k2.x = t.a AND k2.y = t.b", [], False),
        ("SELECT a FROM t UNION SELECT v FROM k2", [], False),
        ("SELECT a FROM t UNION ALL SELECT tid FROM u", [], False),
        ("SELECT a FROM t INTERSECT SELECT v FROM k2", [], False),
        ("SELECT a FROM t EXCEPT ALL SELECT tid FROM u", [], False),
        ("SELECT id FROM t WHERE a > $1 UNION SELECT id FROM u WHERE tid = $2", ["int", "int"], False),
        ("SELECT id, a FROM t ORDER BY a DESC NULLS LAST, id LIMIT $1", ["limit"], True),
        ("SELECT id FROM t WHERE a > $1 ORDER BY id LIMIT $2", ["int", "limit"], True),
        ("SELECT id, b FROM t ORDER BY b NULLS FIRST, id LIMIT $1 OFFSET $2", ["limit", "limit"], True),
        ("SELECT COUNT(*) FROM t WHERE a > $1", ["int"], False),
        ("SELECT COUNT(*) FROM t WHERE id >= $1", ["key"], False),
        ("SELECT COUNT(*) FROM t", [], False),
        ("SELECT SUM(a), MIN(b), MAX(c), COUNT(a) FROM t WHERE id < $1", ["key"], False),
        ("SELECT a, COUNT(*), SUM(id) FROM t WHERE id > $1 GROUP BY a", ["key"], False),
        ("SELECT d, COUNT(*) FROM t GROUP BY d HAVING COUNT(*) > $1", ["small"], False),
        ("SELECT DISTINCT a FROM t WHERE id <> $1", ["key"], False),
        ("SELECT id FROM t WHERE a = (SELECT MAX(tid) FROM u WHERE id < $1)", ["key"], False),
        ("SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.tid = t.id AND u.id > $1)", ["key"], False),
        ("SELECT $1, $2", ["int", "text"], False),
        ("SELECT id FROM t WHERE id = $1 AND id = $2", ["key", "key"], False),
        ("SELECT n, ts FROM dt WHERE d = $1", ["date"], False),
        ("SELECT n FROM dt WHERE d > $1 AND d <= $2", ["date", "date"], False),
        ("SELECT d, n FROM dt WHERE ts >= $1", ["ts"], False),
        ("SELECT COUNT(*) FROM dt WHERE ts BETWEEN $1 AND $2", ["ts", "ts"], False),
        ("SELECT d::text, ts FROM dt WHERE d = $1 OR ts < $2", ["date", "ts"], False),
        ("SELECT t.a FROM t WHERE t.id = $1", ["key"], False),
        ("SELECT a FROM t WHERE id = $1 AND a = $2", ["key", "int"], False),
        ("SELECT a FROM t WHERE a = $1", ["int"], False),
        ("SELECT b, a FROM t WHERE a BETWEEN $1 AND $2", ["int", "int"], False),
        ("SELECT * FROM t WHERE b LIKE $1", ["text"], False),
        ("SELECT id FROM t WHERE a = $1 UNION ALL SELECT id FROM t WHERE a = $1", ["int"], False),
        ("SELECT id FROM g WHERE k = $1", ["text"], False),
        ("SELECT id FROM g WHERE bl = $1", ["blob"], False),
    ]

    WRITES = [
        # (ours text, kinds, table to read afterwards); INSERTs into f name
        # their columns: f gains columns between runs, and a VALUES row here
        # must give every column of the table when it lists none
        ("INSERT INTO f (id, a, b) VALUES ($1, $2, $3)", ["newid", "ival", "ival"], "f"),
        ("INSERT INTO f (id, a) VALUES ($1, $2)", ["newid", "ival"], "f"),
        ("INSERT INTO f (b, id) VALUES ($1, $2) RETURNING id, a, b", ["ival", "newid"], "f"),
        ("INSERT INTO f (id, a, b) VALUES ($1, $2, $3) ON CONFLICT (id) DO NOTHING", ["newid", "ival", "ival"], "f"),
        ("INSERT INTO f (id, a, b) VALUES ($1, $2, $3) ON CONFLICT DO NOTHING", ["newid", "ival", "ival"], "f"),
        ("INSERT INTO f (id, a, b) VALUES ($1, $2, 1) ON CONFLICT (id) DO UPDATE SET a = f.a + 1", ["newid", "ival"], "f"),
        ("INSERT INTO f (id, a, b) VALUES ($1, $2, 1) ON CONFLICT (id) DO UPDATE SET b = f.b - 2, a = f.a + 3", ["newid", "ival"], "f"),
        ("INSERT INTO f (id, a, b) VALUES ($1, $2, $3) ON CONFLICT (id) DO UPDATE SET a = excluded.a, b = f.b + excluded.b RETURNING *",
         ["newid", "ival", "ival"], "f"),
        ("INSERT INTO f (id, a, b) VALUES ($1, $2, $3) ON CONFLICT (id) DO UPDATE SET a = excluded.a WHERE f.b IS NOT NULL",
         ["newid", "ival", "ival"], "f"),
        ("INSERT INTO f (id, a, b) VALUES ($1, $2, $3), ($4, $5, $6)", ["newid", "ival", "ival", "newid", "ival", "ival"], "f"),
        ("INSERT INTO s (id, note) VALUES ($1, $2) RETURNING *", ["newid", "text"], "s"),
        # (no DEFAULT keyword among VALUES here)
        ("INSERT INTO s (id, m, note) VALUES ($1, $2, $3)", ["newid", "ival", "text"], "s"),
        ("INSERT INTO s (id, n) VALUES ($1, $2) RETURNING id, n, m", ["newid", "ival"], "s"),
        ("INSERT INTO s (id, n, note) VALUES ($1, $2, $3) ON CONFLICT (id) DO UPDATE SET n = excluded.n + s.n, note = excluded.note",
         ["newid", "ival", "text"], "s"),
        ("INSERT INTO k2 VALUES ($1, $2, $3) ON CONFLICT (x, y) DO UPDATE SET v = excluded.v",
         ["small", "text", "ival"], "k2"),
        ("INSERT INTO t (id, a, b) VALUES ($1, $2, $3) ON CONFLICT (b) DO NOTHING", ["newid", "ival", "text"], "t"),
        ("INSERT INTO t (id, a, b) VALUES ($1, $2, $3) ON CONFLICT (b) DO UPDATE SET a = excluded.a RETURNING id, a, b",
         ["newid", "ival", "text"], "t"),
        ("INSERT INTO g (id, k, bl) VALUES ($1, $2, $3)", ["newid", "text", "blob"], "g"),
        ("INSERT INTO ch VALUES ($1, $2)", ["newid", "small"], "ch"),
        ("INSERT INTO ch (pid, id) VALUES ($1, $2) ON CONFLICT (id) DO NOTHING", ["small", "newid"], "ch"),
        ("INSERT INTO pc VALUES ($1, $2) ON CONFLICT (id) DO UPDATE SET n = pc.n + 1", ["small", "ival"], "pc"),
        ("DELETE FROM pc WHERE id = $1", ["small"], "ch"),
        ("UPDATE ch SET pid = $2 WHERE id = $1", ["key", "small"], "ch"),
        ("INSERT INTO gc (id, a) VALUES ($1, $2)", ["newid", "ival"], "gc"),
        ("INSERT INTO dt VALUES ($1, $2, $3)", ["newdate", "ts", "ival"], "dt"),
        ("INSERT INTO dt (d, n) VALUES ($1, $2) ON CONFLICT (d) DO UPDATE SET n = dt.n + 1", ["date", "ival"], "dt"),
        ("UPDATE dt SET ts = $2 WHERE d = $1 RETURNING n", ["date", "ts"], "dt"),
        ("DELETE FROM dt WHERE d < $1 RETURNING n", ["date"], "dt"),
        ("INSERT INTO gc (a, id) VALUES ($1, $2) ON CONFLICT (id) DO UPDATE SET a = gc.a + 1", ["ival", "small"], "gc"),
        ("UPDATE gc SET a = $2 WHERE id = $1 RETURNING g, h", ["key", "ival"], "gc"),
        ("UPDATE f SET a = a + 1 WHERE id = $1", ["key"], "f"),
        ("UPDATE f SET a = $2 WHERE id = $1", ["key", "ival"], "f"),
        ("UPDATE f SET b = a * 3, a = b WHERE id > $1 AND id < $2", ["key", "key"], "f"),
        ("UPDATE f SET a = a - $2 WHERE id = $1 RETURNING id, a", ["key", "ival"], "f"),
        ("UPDATE f SET a = $2 * a WHERE id >= $1 RETURNING *", ["key", "mul"], "f"),
        ("UPDATE f SET b = 5 WHERE a = $1", ["int"], "f"),
        ("UPDATE f SET a = 3 - a, b = $2 + b WHERE id = $1 RETURNING *", ["key", "ival"], "f"),
        ("UPDATE f SET a = 7 WHERE f.id = $1", ["key"], "f"),
        ("DELETE FROM f WHERE id < $1 RETURNING id", ["small"], "f"),
        ("DELETE FROM f WHERE id = $1 AND a = $2", ["key", "int"], "f"),
        ("UPDATE t SET a = $2 WHERE b = $1 RETURNING id", ["text", "ival"], "t"),
        ("UPDATE t SET c = c + $2 WHERE id = $1", ["key", "float"], "t"),
        ("UPDATE t SET a = a + 1 WHERE a = $1", ["int"], "t"),
        ("UPDATE k2 SET v = $3 WHERE x = $1 AND y = $2", ["small", "text", "ival"], "k2"),
        ("UPDATE s SET n = n + 1 WHERE id = $1 RETURNING n, m", ["key"], "s"),
        ("DELETE FROM f WHERE id = $1", ["key"], "f"),
        ("DELETE FROM f WHERE id = $1 RETURNING *", ["key"], "f"),
        ("DELETE FROM f WHERE id >= $1 AND id < $2", ["key", "key"], "f"),
        ("DELETE FROM f WHERE $1 < id RETURNING b", ["key"], "f"),
        ("DELETE FROM f WHERE a = $1 RETURNING id", ["int"], "f"),
        ("DELETE FROM t WHERE a = $1", ["int"], "t"),
        ("DELETE FROM t WHERE b = $1 RETURNING id, a", ["text"], "t"),
        ("DELETE FROM k2 WHERE x = $1 AND y = $2", ["small", "text"], "k2"),
    ]

    def family_runs(self, w: Workload, sql, kinds, ordered=False, check=None, times=None, events=None, tx=None,
                    in_tx=False):
        """One text executed several times with fresh parameters; now and then
        a schema change first. With `tx` ("COMMIT" or "ROLLBACK") the runs sit
        inside an explicit transaction ended that way, and one more run follows."""
        n = times or self.rng.randrange(5, 21)
        if tx:
            table = check or ("t" if re.search(r"\bt\b", sql) else "f" if re.search(r"\bf\b", sql) else None)
            w.queries.append(Query("BEGIN"))
            inner = Workload()
            if table in ("t", "f") and self.t["kind"] == "table" and self.chance(0.6):
                # DDL taken back by ROLLBACK TO SAVEPOINT between runs, then
                # other DDL: a plan of the abandoned schema must not come back
                saved = self.table_state(table)
                inner.queries.append(Query("SAVEPOINT a"))
                inner.queries += self.ddl_event(table)
                self.family_runs(inner, sql, kinds, ordered, check, self.rng.randrange(1, 4), in_tx=True)
                inner.queries.append(Query("ROLLBACK TO SAVEPOINT a"))
                self.set_table_state(table, saved)
                self.family_runs(inner, sql, kinds, ordered, check, self.rng.randrange(1, 3), in_tx=True)
                inner.queries += self.ddl_event(table)
                self.family_runs(inner, sql, kinds, ordered, check, self.rng.randrange(1, 4), in_tx=True)
                if tx == "ROLLBACK":
                    self.set_table_state(table, saved)
            else:
                self.family_runs(inner, sql, kinds, ordered, check, n, in_tx=True)
            for q in inner.queries:
                q.agree = q.agree or drift
                if q.sql.startswith(("SAVEPOINT", "ROLLBACK TO")):
                    w.queries.append(q)
                    continue
                # one statement's failure takes back that statement only
                w.queries.append(Query("SAVEPOINT s"))
                q.after_error = "ROLLBACK TO SAVEPOINT s"
                w.queries.append(q)
                w.queries.append(Query("RELEASE SAVEPOINT s"))
            w.queries.append(Query(tx))
            events = None
            n = 1
        hints = [HINT[k] for k in kinds]
        write = sql.startswith(("INSERT", "UPDATE", "DELETE"))
        after_event = False
        for i in range(n):
            if events and self.chance(0.25):
                for q in events():
                    q.agree = q.agree or drift
                    w.queries.append(q)
                after_event = True
            params = [self.value(k) for k in kinds]
            if write:
                # a comparison of a column with a value of another kind is no
                # error here (values of different kinds compare by kind)
                params = [self.value("key") if k == "key" and not comparable(k, p) else p
                          for k, p in zip(kinds, params)]
                params = [p if comparable(k, p) else None for k, p in zip(kinds, params)]
                if sql.startswith("INSERT"):
                    # REAL into an INTEGER column truncates here, PostgreSQL rounds
                    params = [float(int(p)) if isinstance(p, float) and p != int(p) else p for p in params]
                if check == "f" and self.f["real"]:
                    # f's columns are copied into each other: an integer near
                    # 2**63 in its REAL column is rounded up past the 64-bit
                    # range (BIG - 1 becomes 2**63), which saturates when copied
                    # back here and fails in PostgreSQL. Smaller bounds there.
                    params = [max(-BOUND_F, min(BOUND_F, p)) if isinstance(p, int) and not isinstance(p, bool) else p
                              for p in params]
            if "* 2 = $1" in sql:
                # PostgreSQL folds a comparison with NULL without computing the
                # other side, which may overflow here
                params = [0 if p is None else p for p in params]
            pg = pg_text(typed(sql, params, hints) if params else sql)
            q = Query(sql, ordered=ordered, pg_sql=pg if pg != sql else None, params=params or None,
                      agree=sum_drift if "SUM(" in sql else drift)
            # SUM over BIGINT is NUMERIC in PostgreSQL, and over a column
            # that became REAL after a schema change DOUBLE PRECISION
            if re.search(r"\b(UNION|INTERSECT|EXCEPT|SUM)\b", sql):
                q.post = numbers_as_floats
            if not all(comparable(k, p) for k, p in zip(kinds, params)):
                # PostgreSQL has no such comparison: ours against its general pipeline
                q.pg_sql, q.ours_ref = None, general(sql)
            # now and then a fresh connection (the file opened again): the text
            # is parsed and compiled anew mid-run (TEMP tables would not survive)
            q.reopen = (not in_tx and i == n // 2 and not self.t["temp"] and self.chance(0.1))
            # writing through a view: both refuse, with error classes of their
            # own; a swap of two columns over several rows may meet a NOT NULL
            # and an overflow in either row first
            q.any_error = (check == "t" and self.t["kind"] == "view") or "a = b" in sql
            w.queries.append(q)
            if check:
                w.queries.append(Query("SELECT * FROM %s" % check, agree=lazy_columns))
                if check in PROBES and self.chance(0.4):
                    # the indexes written by the statement answer as the table does
                    text, kind = self.pick(PROBES[check])
                    p = [self.value(kind)]
                    if "* 2 = $1" in text and p[0] is None:
                        p = [0]  # as in the texts above: no NULL against what may overflow
                    if comparable(kind, p[0]):
                        w.queries.append(Query(text, pg_sql=pg_text(typed(text, p, [HINT[kind]])), params=p,
                                               agree=drift))
            elif q.ours_ref is None and (after_event or self.chance(0.15)):
                w.queries.append(Query(sql, ordered=ordered, params=params or None, ours_ref=general(sql)))
            after_event = False

    # -- schema-change events between executions --------------------------
    def event_f(self, kind=None):
        """A schema change of f: its layout, its indexes, its name."""
        r = self.rng
        st = self.f
        kind = kind or self.pick(["idx", "idx", "add_col", "add_col", "drop_col", "rename_col", "recreate", "rollback"])
        if kind == "idx":
            if st["idx"] and self.chance(0.5):
                name = self.pick(st["idx"])
                st["idx"].remove(name)
                return [Query("DROP INDEX %s" % name)]
            self.idx_seq += 1
            name = "fi%d" % self.idx_seq
            st["idx"].append(name)
            return [Query("CREATE %sINDEX %s ON f %s" % (self.pick(["", "", "UNIQUE "]), name,
                                                        self.pick(["(b)", "(a, b)", "(b) WHERE a > 0", "((b + 1))"])))]
        if kind == "add_col":
            return [ddl("ALTER TABLE f ADD COLUMN %s INTEGER DEFAULT %d" % (self.pick(["z0", "z1"]), r.randrange(-3, 9)))]
        if kind == "drop_col":
            return [Query("ALTER TABLE f DROP COLUMN %s" % self.pick(["z0", "z1", "z0"]))]
        if kind == "rename_col":
            # (not b: an index over a renamed column on an empty table is not refused here)
            a, b = self.pick([("z0", "z1"), ("z1", "z0")])
            return [Query("ALTER TABLE f RENAME COLUMN %s TO %s" % (a, b))]
        if kind == "recreate":
            cols = self.pick(F_SHAPES)
            st["idx"] = []
            st["real"] = "REAL" in cols
            return [Query("DROP TABLE f"), ddl("CREATE TABLE f (%s)" % cols), self.fill("f", cols)]
        saved = {k: (list(v) if isinstance(v, list) else v) for k, v in st.items()}
        inner = self.event_f(self.pick(["idx", "add_col", "drop_col", "rename_col", "recreate"]))
        self.f = saved
        return self.in_rollback(inner, "f")

    # -- views over u, redefined under their prepared texts ---------------
    # Definitions of uv: the same column names and types, so that
    # CREATE OR REPLACE VIEW keeps uvv (a view over uv) valid in PostgreSQL.
    UV_DEFS = [
        "SELECT id, tid, w FROM u WHERE tid IS NOT NULL",
        "SELECT id, tid + 1 AS tid, w FROM u",
        "SELECT id, tid, upper(w) AS w FROM u WHERE id % 2 = 0",
        "SELECT u.id, u.tid, u.w FROM u JOIN pc ON pc.id = u.tid",
        # (pc's keys reach the 64-bit bounds: PostgreSQL drops a branch a
        # filter rules out without computing it, ours computes the view)
        "SELECT id, tid, w FROM u UNION ALL SELECT id % 1000 + 100, n, 'pc' FROM pc",
        "SELECT id, max(tid) AS tid, min(w) AS w FROM u GROUP BY id",
    ]
    UV_SELECTS = [
        ("SELECT id, w FROM uv WHERE tid > $1", ["int"], False),
        ("SELECT count(*) FROM uv WHERE w = $1", ["text"], False),
        ("SELECT id FROM uvv WHERE id < $1", ["key"], False),
        ("SELECT uv.id, pc.n FROM uv JOIN pc ON pc.id = uv.tid WHERE uv.id >= $1", ["key"], False),
        ("SELECT id FROM u WHERE tid IN (SELECT tid FROM uv WHERE id < $1)", ["key"], False),
        ("SELECT tid, count(*) FROM uv WHERE id > $1 GROUP BY tid", ["key"], False),
        ("SELECT id, tid FROM uv ORDER BY tid NULLS FIRST, id LIMIT $1", ["limit"], True),
        ("SELECT uvv.w, uv.tid FROM uvv JOIN uv ON uv.id = uvv.id WHERE uv.tid = $1", ["int"], False),
    ]
    UV_WRITES = [
        ("UPDATE u SET w = $2 WHERE id IN (SELECT id FROM uv WHERE tid = $1) RETURNING id, w", ["int", "text"], "u"),
        ("DELETE FROM u WHERE id IN (SELECT id FROM uvv WHERE id = $1) RETURNING id", ["key"], "u"),
        ("INSERT INTO u (id, tid, w) SELECT id + 1000, tid, w FROM uv WHERE id = $1 ON CONFLICT (id) DO NOTHING",
         ["key"], "u"),
    ]

    def setup_views(self, w: Workload):
        w.setup += [Query("CREATE VIEW uv AS " + self.pick(self.UV_DEFS)),
                    Query("CREATE VIEW uvv AS SELECT id, w FROM uv WHERE id > 1")]

    def event_view(self):
        """A change under the texts reading uv and uvv: uv redefined, an index
        of u made or dropped, a column of u that no view names added, dropped
        or renamed; now and then inside a transaction rolled back."""
        r = self.rng
        kind = self.pick(["redefine", "redefine", "idx", "add_col", "drop_col", "rename_col", "rollback"])
        if kind == "redefine":
            return [Query("CREATE OR REPLACE VIEW uv AS " + self.pick(self.UV_DEFS))]
        if kind == "idx":
            self.idx_seq += 1
            if self.chance(0.4):
                return [Query("DROP INDEX %s" % self.pick(["u_tid", "ui%d" % (self.idx_seq - 1)]))]
            return [Query("CREATE INDEX ui%d ON u %s" % (self.idx_seq, self.pick(
                ["(tid)", "(w)", "(tid, w)", "(w) WHERE tid > 3", "((tid + 1))"])))]
        if kind == "add_col":
            return [ddl("ALTER TABLE u ADD COLUMN %s INTEGER DEFAULT %d" % (self.pick(["z0", "z1"]), r.randrange(-3, 9)))]
        if kind == "drop_col":
            return [Query("ALTER TABLE u DROP COLUMN %s" % self.pick(["z0", "z1"]))]
        if kind == "rename_col":
            a, b = self.pick([("z0", "z1"), ("z1", "z0")])
            return [Query("ALTER TABLE u RENAME COLUMN %s TO %s" % (a, b))]
        inner = self.event_view()
        if inner and inner[0].sql == "BEGIN":
            return inner
        return self.in_rollback(inner, "u")

    def table_state(self, table):
        st = self.t if table == "t" else self.f
        return {k: (list(v) if isinstance(v, list) else v) for k, v in st.items()}

    def set_table_state(self, table, state):
        if table == "t":
            self.t = state
        else:
            self.f = state

    def ddl_event(self, table):
        """One schema change of t or f, without a transaction of its own."""
        if table == "f":
            return self.event_f(self.pick(["idx", "add_col", "drop_col", "rename_col", "recreate"]))
        return self.run_event(self.pick(["idx", "add_col", "drop_col", "rename_col"] +
                                        ([] if self.t["temp"] else ["recreate", "swap"])))

    def in_rollback(self, inner, table):
        out = [Query("BEGIN")]
        for q in inner:
            # one statement's failure takes back that statement only
            out.append(Query("SAVEPOINT s"))
            q.after_error = "ROLLBACK TO SAVEPOINT s"
            out.append(q)
            out.append(Query("RELEASE SAVEPOINT s"))
        # and a read of the table inside the transaction, with the new schema
        out.append(Query("SELECT * FROM %s" % table, agree=lazy_columns))
        out.append(Query("ROLLBACK"))
        return out

    def event(self):
        """A schema change of t (or of what the name t means), as queries."""
        r = self.rng
        st = self.t
        opts = []
        if st["kind"] == "view":
            opts = ["unview"]
        else:
            opts = ["idx", "idx", "add_col", "drop_col", "rename_col", "rollback", "rollback"]
            if st["temp"]:
                opts += ["untemp", "untemp"]
            else:
                opts += ["swap", "recreate", "view", "temp"]
        return self.run_event(self.pick(opts))

    def run_event(self, kind):
        r = self.rng
        st = self.t
        if kind == "idx":
            if st["idx"] and self.chance(0.5):
                name = self.pick(st["idx"])
                st["idx"].remove(name)
                return [Query("DROP INDEX %s" % name)]
            self.idx_seq += 1
            name = "ti%d" % self.idx_seq
            # (no expression over a: after a schema change a may be TEXT, and an
            # expression is typed only when it is evaluated here)
            body = self.pick(["(a)", "(a, b)", "(b, a)", "((a IS NULL))", "(a) WHERE d", "(id, a)"])
            st["idx"].append(name)
            return [Query("CREATE INDEX %s ON t %s" % (name, body))]
        if kind == "add_col":
            col = "z%d" % r.randrange(3)
            return [ddl("ALTER TABLE t ADD COLUMN %s INTEGER DEFAULT %d" % (col, r.randrange(-3, 9)))]
        if kind == "drop_col":
            # never an indexed column: this engine asks for the index to be dropped first
            return [Query("ALTER TABLE t DROP COLUMN %s" % self.pick(["c", "z0", "z1"]))]
        if kind == "rename_col":
            a, b = self.pick([("a", "aa"), ("aa", "a"), ("c", "cc"), ("cc", "c"), ("b", "a")])
            return [Query("ALTER TABLE t RENAME COLUMN %s TO %s" % (a, b))]
        if kind == "swap":
            # the old table keeps its rows and indexes under a new name; a new table takes the name
            self.idx_seq += 1
            cols = self.pick(T_SHAPES)
            st["idx"] = []
            return [Query("ALTER TABLE t RENAME TO t_old%d" % self.idx_seq), ddl("CREATE TABLE t (%s)" % cols),
                    self.fill_t(cols)]
        if kind == "recreate":
            cols = self.pick(T_SHAPES)
            st["idx"] = []
            return [Query("DROP TABLE t"), ddl("CREATE TABLE t (%s)" % cols), self.fill_t(cols)]
        if kind == "view":
            st["kind"], st["idx"] = "view", []
            # DISTINCT keeps PostgreSQL from writing through the view
            return [Query("DROP TABLE t"),
                    Query("CREATE VIEW t AS SELECT DISTINCT id, tid AS a, w AS b, 1.5 AS c, true AS d FROM u")]
        if kind == "unview":
            st["kind"] = "table"
            cols = self.pick(T_SHAPES)
            return [Query("DROP VIEW t"), ddl("CREATE TABLE t (%s)" % cols), self.fill_t(cols)]
        if kind == "temp":
            cols = self.pick(T_SHAPES)
            st["temp"], st["saved_idx"], st["idx"] = True, st["idx"], []
            return [ddl("CREATE TEMP TABLE t (%s)" % cols), self.fill_t(cols)]
        if kind == "untemp":
            st["temp"], st["idx"] = False, st["saved_idx"]
            return [Query("DROP TABLE t")]
        if kind == "rollback":
            saved = {k: (list(v) if isinstance(v, list) else v) for k, v in st.items()}
            inner = self.run_event(self.pick(["idx", "add_col", "drop_col", "rename_col"] +
                                             ([] if st["temp"] else ["recreate", "swap"])))
            self.t = saved
            return self.in_rollback(inner, "t")
        raise ValueError(kind)

    def fill_t(self, cols: str) -> Query:
        return self.fill("t", cols)

    def fill(self, table: str, cols: str) -> Query:
        r = self.rng
        names = [c.split()[0] for c in cols.split(", ") if "GENERATED" not in c]
        types = {c.split()[0]: c.split()[1] for c in cols.split(", ")}
        positive = {c.split()[0] for c in cols.split(", ") if "NOT NULL" in c or "CHECK" in c}
        rows = []
        for i in range(1, r.randrange(3, 12)):
            vals = []
            for n in names:
                t = types[n]
                if n == "id":
                    vals.append({"TEXT": lit(str(i)), "REAL": lit(i + 0.5 if i % 3 == 0 else float(i))}.get(t, str(i)))
                elif t == "INTEGER" and n in positive:
                    vals.append(lit(r.randrange(1, 20)))
                elif t == "INTEGER":
                    vals.append(lit(self.pick([None, r.randrange(-5, 20)])))
                elif t == "REAL" and table == "f":
                    # f's columns are copied into each other: integral values only,
                    # since REAL into INTEGER truncates here and rounds in PostgreSQL
                    vals.append(lit(self.pick([None, float(r.randrange(-10, 10))])))
                elif t == "REAL":
                    vals.append(lit(self.pick([None, r.randrange(-40, 40) / 4])))
                elif t == "TEXT":
                    vals.append(lit(self.pick([None, "n%d" % i])))
                else:
                    vals.append(lit(self.pick([None, True, False])))
            rows.append("(%s)" % ", ".join(vals))
        return Query("INSERT INTO %s (%s) VALUES %s" % (table, ", ".join(names), ", ".join(rows)))

    def eviction(self, w: Workload):
        """More distinct texts than the cache holds, then the first ones again."""
        r = self.rng
        texts = ["SELECT id, a + %d FROM t WHERE id = $1" % k for k in range(r.randrange(66, 80))]
        # the last texts again (still cached), then the first ones (evicted),
        # now and then across a schema change
        again = texts[-r.randrange(1, 6):] + texts[: r.randrange(3, 10)]
        for i, sql in enumerate(texts + again):
            if i == len(texts) and r.random() < 0.5:
                for q in self.event():
                    q.agree = q.agree or drift
                    w.queries.append(q)
            p = [self.value("key")]
            q = Query(sql, pg_sql=typed(sql, p, ["bigint"]), params=p, agree=drift)
            if not comparable("key", p[0]):
                q.pg_sql, q.ours_ref = None, general(sql)
            w.queries.append(q)

    def literal_inserts(self, w: Workload):
        """INSERT texts of plain literals (one shared template), with values of
        several kinds for the same columns."""
        r = self.rng
        for _ in range(r.randrange(5, 15)):
            # text into an INTEGER column is refused here (no untyped literals),
            # and an integer literal past 64 bits is a REAL that saturates
            idv = self.pick([self.next_id + r.randrange(1, 9), r.randrange(0, 40), "NULL", "-0", "'x'"])
            a = self.pick(["NULL", str(r.randrange(-9, 9)), "-5", "2.0", "'x'"] +
                          # (not into a REAL column of f: see BOUND_F)
                          ([] if self.f["real"] else ["9223372036854775807", "-9223372036854775808"]))
            b = self.pick(["NULL", "3", "1.5e1", "0.0", "-7"])
            if isinstance(idv, int):
                idv = str(idv)
            elif idv is None:
                idv = "NULL"
            elif not isinstance(idv, str):
                idv = repr(idv)
            sql = "INSERT INTO f (id, a, b) VALUES (%s, %s, %s)" % (idv, a, b)
            w.queries.append(Query(sql))
            w.queries.append(Query("SELECT * FROM f"))


T_SHAPES = [
    "id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL, d BOOLEAN",
    "b TEXT, id INTEGER PRIMARY KEY, a REAL, d BOOLEAN",
    "id TEXT PRIMARY KEY, a TEXT, b INTEGER",
    "id INTEGER PRIMARY KEY, a INTEGER",
    "a INTEGER, id INTEGER PRIMARY KEY, b TEXT, c REAL, d BOOLEAN",
    "id REAL PRIMARY KEY, a INTEGER, b TEXT",
    "id TEXT PRIMARY KEY, a INTEGER, b TEXT, d BOOLEAN",
]

F_SHAPES = [
    "id INTEGER PRIMARY KEY, a INTEGER, b INTEGER",
    "a INTEGER, b INTEGER, id INTEGER PRIMARY KEY",
    "id INTEGER PRIMARY KEY, b INTEGER, a INTEGER NOT NULL DEFAULT 4",
    "id INTEGER PRIMARY KEY, a INTEGER, b REAL",
    "id INTEGER PRIMARY KEY, a REAL, b INTEGER CHECK (b > 0)",
    "id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, g INTEGER GENERATED ALWAYS AS (a * 2 + 1) STORED",
]

# Reads of a table written by a family, through its secondary indexes.
PROBES = {
    "t": [("SELECT id FROM t WHERE a = $1", "int"), ("SELECT id, a FROM t WHERE a > $1", "int"),
          ("SELECT id FROM t WHERE b = $1", "text"), ("SELECT id FROM t WHERE lower(b) = $1", "text"),
          ("SELECT id FROM t WHERE a * 2 = $1", "int"), ("SELECT a, b FROM t WHERE a = $1 AND b IS NOT NULL", "int")],
    "f": [("SELECT id FROM f WHERE a = $1", "int"), ("SELECT id, b FROM f WHERE b >= $1", "int"),
          ("SELECT a, b FROM f WHERE a = $1 AND b > 0", "int")],
    "k2": [("SELECT x, y FROM k2 WHERE v = $1", "int")],
    "ch": [("SELECT id FROM ch WHERE pid = $1", "small")],
}

NUMERIC_KINDS = {"mul", "key", "int", "small", "ival", "newid", "limit", "float"}


def comparable(kind, value) -> bool:
    """Whether PostgreSQL can take `value` where a parameter of `kind` stands."""
    if value is None:
        return True
    if kind in NUMERIC_KINDS:
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    if kind == "text":
        return isinstance(value, str)
    if kind == "bool":
        return isinstance(value, bool)
    if kind == "blob":
        return isinstance(value, bytes)
    if kind in ("date", "newdate"):
        return isinstance(value, datetime.date) and not isinstance(value, datetime.datetime)
    if kind == "ts":
        return isinstance(value, datetime.datetime)
    return True


def general(sql: str) -> str:
    """The same statement through the general pipeline: a query with a WITH
    clause gets no compiled plan of its own."""
    return "WITH w_ AS (SELECT 1) " + sql


def pg_text(sql: str) -> str:
    # LIKE folds ASCII letters here: PostgreSQL's ILIKE (in the C locale)
    return sql.replace(" LIKE ", " ILIKE ")


def lazy_columns(ours, pg) -> bool:
    """This engine resolves a column name when it evaluates it: a name that no
    row reaches is not reported, where PostgreSQL refuses the statement."""
    if pg.kind == "error" and pg.error_class == "42703" and ours.kind == "rows":
        # no row reached the name (aggregates over no rows give one row of NULLs and zeros)
        if not ours.rows or (len(ours.rows) == 1 and all(x in (None, 0, ("float", 0.0)) for x in ours.rows[0])):
            return True
    # After a schema change a column may hold another type than the text was
    # written for: values of different kinds compare by kind here, where
    # PostgreSQL has no such operator.
    # Nor does a compound convert its columns to one type. An operator or
    # function over a value of the wrong kind is a type mismatch when it is
    # evaluated here (DataError), at planning in PostgreSQL.
    if pg.kind == "error" and pg.error_class in ("42883", "42804"):
        return ours.kind == "rows" or (ours.error_class == "DataError" and "type mismatch" in ours.message)
    return False


def drift(ours, pg) -> bool:
    """`lazy_columns`, or a VALUES row shorter than the table after ADD
    COLUMN: here a row must name every column it does not list, PostgreSQL
    fills the rest with defaults."""
    if lazy_columns(ours, pg):
        return True
    return (ours.kind == "error" and "values, got" in ours.message and pg.kind == "rows")


def sum_drift(ours, pg) -> bool:
    """`drift`, or a SUM over INTEGER past 64 bits: an overflow here, a
    NUMERIC in PostgreSQL."""
    return drift(ours, pg) or (ours.kind == "error" and "integer overflow" in ours.message and pg.kind == "rows")


def numbers_as_floats(x):
    """A compound of an INTEGER and a REAL column keeps each value's own type
    here, where PostgreSQL makes every value DOUBLE PRECISION (and SUM over
    BIGINT is NUMERIC there): numbers compare as numbers."""
    if isinstance(x, int) and not isinstance(x, bool):
        return ("float", float(x))
    return x


def lit(x) -> str:
    if x is None:
        return "NULL"
    if isinstance(x, bool):
        return "TRUE" if x else "FALSE"
    if isinstance(x, int):
        return str(x)
    if isinstance(x, float):
        return repr(x)
    return "'" + x.replace("'", "''") + "'"


def workload(rng) -> Workload:
    g = Gen(rng)
    w = Workload()
    g.setup(w)
    plan = []
    for _ in range(rng.randrange(6, 12)):
        plan.append(("select", rng.choice(Gen.SELECTS)))
    for _ in range(rng.randrange(4, 9)):
        plan.append(("write", rng.choice(Gen.WRITES)))
    rng.shuffle(plan)
    for kind, fam in plan:
        if kind == "select":
            sql, kinds, ordered = fam
            ev = g.event if re.search(r"\bt\b", sql) and rng.random() < 0.5 else None
            tx = rng.choice(["COMMIT", "ROLLBACK"]) if rng.random() < 0.15 else None
            g.family_runs(w, sql, kinds, ordered=ordered, events=None if tx else ev, tx=tx)
        else:
            sql, kinds, table = fam
            ev = {"t": g.event, "f": g.event_f}.get(table) if rng.random() < 0.6 else None
            tx = rng.choice(["COMMIT", "ROLLBACK"]) if rng.random() < 0.2 else None
            g.family_runs(w, sql, kinds, check=table, events=None if tx else ev, tx=tx)
    if rng.random() < 0.4:
        # texts over views of u while the views and u change under them
        g.setup_views(w)
        for _ in range(rng.randrange(2, 6)):
            if rng.random() < 0.7:
                sql, kinds, ordered = rng.choice(Gen.UV_SELECTS)
                tx = rng.choice(["COMMIT", "ROLLBACK"]) if rng.random() < 0.15 else None
                g.family_runs(w, sql, kinds, ordered=ordered, events=None if tx else g.event_view, tx=tx)
            else:
                sql, kinds, table = rng.choice(Gen.UV_WRITES)
                g.family_runs(w, sql, kinds, check=table, events=g.event_view)
    if rng.random() < 0.3:
        g.literal_inserts(w)
    if rng.random() < 0.25:
        g.eviction(w)
    # Transactions: a text run inside BEGIN ... COMMIT/ROLLBACK
    return w
