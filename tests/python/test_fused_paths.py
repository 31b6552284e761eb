"""The fused single-table paths (projection scan, one-row and grouped
aggregate scans, DISTINCT column lists) against the general pipeline on the
same data: each query runs as written and over a derived table of the same
rows (which no fused path takes), on a read snapshot and inside a write
transaction, and must give the same columns, rows, types and errors."""
import math
import random
import threading

import pytest

import viduvurar as v


def general(sql):
    """The same query over a derived table of the same rows."""
    for name in ("t", "big", "e", "kk", "f", "fd"):
        sql = sql.replace(f" FROM {name} ", f" FROM (SELECT * FROM {name}) AS {name} ")
        if sql.endswith(f" FROM {name}"):
            sql = sql[: -len(name)] + f"(SELECT * FROM {name}) AS {name}"
    return sql


def outcome(d, sql, rowsort):
    try:
        r = d.query(sql)
    except (v.ReduvezError, InterruptedError) as e:
        return type(e).__name__, str(e)
    rows = [tuple((type(x).__name__, x) for x in row) for row in r.rows]
    if rowsort:
        rows.sort(key=repr)
    return r.columns, rows


@pytest.fixture(scope="module")
def db():
    d = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    d.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, gone INTEGER, r REAL, n INTEGER, "
              "s TEXT COLLATE NOCASE, b TEXT, g INTEGER, ts TIMESTAMP)")
    rng = random.Random(11)
    values = []
    for i in range(1, 1201):
        a = None if rng.random() < 0.1 else rng.randrange(-50, 50)
        r = None if rng.random() < 0.2 else rng.choice([0.5, -2.25, 3.0, 1e10])
        s = rng.choice(["abc", "ABC", "Abc", "x", "X", None, "yy"])
        g = None if rng.random() < 0.05 else rng.randrange(12) - 3
        ts = "NULL" if rng.random() < 0.3 else f"TIMESTAMP '2024-0{rng.randrange(1, 9)}-1{rng.randrange(9)} 10:00:00'"
        q = lambda x: "NULL" if x is None else (f"'{x}'" if isinstance(x, str) else repr(x))
        values.append(f"({i}, {q(a)}, {i}, {q(r)}, NULL, {q(s)}, {q(s)}, {q(g)}, {ts})")
    d.execute("INSERT INTO t VALUES " + ", ".join(values))
    d.execute("ALTER TABLE t DROP COLUMN gone")  # a hole in the stored records
    d.execute("DELETE FROM t WHERE id % 97 = 0")
    d.execute("ALTER TABLE t ADD COLUMN c INTEGER DEFAULT 7")
    d.execute("ALTER TABLE t ADD COLUMN d INTEGER")
    d.execute("UPDATE t SET c = id % 5, d = id % 3 WHERE id > 1000")
    d.execute("CREATE INDEX t_ga ON t (g, a)")
    d.execute("CREATE INDEX t_s ON t (s)")
    d.execute("CREATE TABLE big (id INTEGER PRIMARY KEY, a INTEGER, iv INTERVAL, s TEXT, g INTEGER)")
    d.execute("INSERT INTO big VALUES (1, 1, INTERVAL '1 month', 'p', 1), (2, 1, NULL, NULL, 1), "
              "(3, 9223372036854775807, INTERVAL '2 months', NULL, 0), (4, 9223372036854775807, NULL, NULL, 0), "
              "(5, -2, NULL, NULL, NULL)")
    d.execute("CREATE TABLE e (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)")
    d.execute("CREATE TABLE kk (x INTEGER, y INTEGER, v REAL, w TEXT, PRIMARY KEY (x, y))")
    d.execute("INSERT INTO kk VALUES " + ", ".join(
        f"({i % 7}, {i}, {i / 4}, '{'w' * (i % 3)}')" for i in range(300)))
    # Fixed-width cells first (the direct cell layout's offsets), NULLs among
    # them, a VIRTUAL column, one overflow value, rows older than an added
    # column without a DEFAULT (f) and with one (fd), and a cell stored before
    # its column's type was the current one is not possible: values are
    # converted on write.
    for name in ("f", "fd"):
        d.execute(f"CREATE TABLE {name} (id INTEGER PRIMARY KEY, a INTEGER, r REAL, bo BOOLEAN, dt DATE, "
                  "ts TIMESTAMP, tm TIME, iv INTERVAL, s TEXT, v INTEGER GENERATED ALWAYS AS (a * 2) VIRTUAL)")
        rows = []
        for i in range(1, 400):
            nul = lambda x, k: "NULL" if (i + k) % 11 == 0 else x
            rows.append(f"({i}, {nul(i % 13 - 6, 0)}, {nul(repr(i / 8), 1)}, {nul('TRUE' if i % 3 else 'FALSE', 2)}, "
                        f"{nul(repr(f'2024-0{i % 9 + 1}-1{i % 10}'), 3)}, "
                        f"{nul(repr(f'2024-01-0{i % 9 + 1} 1{i % 10}:00:00'), 4)}, {nul(repr(f'1{i % 10}:30:00'), 5)}, "
                        f"{nul(repr(f'{i % 4} days'), 6)}, {nul(repr('s' * (i % 5)), 7)})")
        d.execute(f"INSERT INTO {name} (id, a, r, bo, dt, ts, tm, iv, s) VALUES " + ", ".join(rows))
        d.execute(f"UPDATE {name} SET s = '{'L' * 9000}' WHERE id = 7")  # an overflow value
        d.execute(f"ALTER TABLE {name} ADD COLUMN z INTEGER" + (" DEFAULT 5" if name == "fd" else ""))
        d.execute(f"INSERT INTO {name} (id, a, r, bo, dt, ts, tm, iv, s, z) VALUES "
                  "(1000, 1, 0.5, TRUE, '2025-01-01', '2025-01-01 00:00:00', '01:00:00', '1 day', 'new', 8), "
                  "(1001, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)")
    yield d
    d.close()


QUERIES = [
    # projection scan
    ("SELECT * FROM t", False),
    ("SELECT s, id, s, c FROM t", False),
    ("SELECT t.b FROM t", False),
    ("SELECT * FROM e", False),
    ("SELECT y, w FROM kk", False),
    # projections and filtered scans read through the direct cell layout
    ("SELECT id, a FROM f", False),
    ("SELECT a, id FROM f", False),
    ("SELECT r, bo, dt, ts, tm, iv FROM f", False),
    ("SELECT s, iv, id FROM f", False),
    ("SELECT z, a, s FROM f", False),
    ("SELECT id, z FROM fd", False),
    ("SELECT v, a FROM f", False),
    ("SELECT * FROM f", False),
    ("SELECT * FROM fd", False),
    ("SELECT id FROM f WHERE a > 3 AND r < 20.0", False),
    ("SELECT id, s FROM f WHERE bo AND dt > DATE '2024-05-01'", False),
    ("SELECT id, a FROM f WHERE z IS NULL AND tm < TIME '13:00:00'", False),
    ("SELECT id FROM f WHERE s = 'sss' OR iv = INTERVAL '2 days'", False),
    ("SELECT id, z FROM fd WHERE z = 5 AND a < 0", False),
    ("SELECT id FROM f WHERE length(s) > 100", False),
    ("SELECT id FROM f WHERE v > 8", False),
    ("SELECT id FROM f WHERE 10 / a > 3", False),
    # one-row aggregates
    ("SELECT COUNT(*), COUNT(a), SUM(a), AVG(a), MIN(a), MAX(a) FROM t", False),
    ("SELECT SUM(r), AVG(r), MIN(r), MAX(r), COUNT(r) FROM t", False),
    ("SELECT SUM(n), AVG(n), MIN(n), MAX(n), COUNT(n) FROM t", False),
    ("SELECT MIN(s), MAX(s), MIN(b), MAX(b), MIN(ts), MAX(ts) FROM t", False),
    ("SELECT SUM(id), MIN(id), MAX(id), SUM(c), MIN(c), SUM(d), COUNT(d) FROM t", False),
    ("SELECT sum(a) AS total, max(a) FROM t", False),
    ("SELECT COUNT(*), SUM(a) FROM t WHERE a > 10", False),
    ("SELECT COUNT(*) FROM t WHERE a > 10", False),
    ("SELECT COUNT(*) FROM t WHERE a BETWEEN -5 AND 5", False),
    ("SELECT COUNT(*), MAX(s) FROM t WHERE s = 'abc' OR a < 0", False),
    ("SELECT COUNT(*), MAX(b) FROM t WHERE r", False),
    ("SELECT SUM(a) FROM t WHERE a > 1000", False),
    ("SELECT SUM(a), COUNT(*) FROM t LIMIT 0", False),
    ("SELECT SUM(a) FROM t LIMIT 1 OFFSET 1", False),
    ("SELECT SUM(a) FROM t LIMIT -1", False),
    ("SELECT SUM(a) FROM t LIMIT 'x'", False),
    ("SELECT DISTINCT COUNT(a) FROM t", False),
    ("SELECT COUNT(*), SUM(a), MIN(a), MAX(s), AVG(a) FROM e", False),
    ("SELECT SUM(a) FROM big", False),
    ("SELECT SUM(a) FROM big WHERE id < 3", False),
    ("SELECT SUM(a) FROM big WHERE id >= 2", False),
    ("SELECT SUM(a) FROM big WHERE id <> 4", False),
    # error order: the first failed aggregate in select-list order, after
    # every WHERE error; groups in ascending key order
    ("SELECT SUM(a), SUM(s) FROM big", False),
    ("SELECT SUM(a), SUM(s) FROM big WHERE id > 0", False),
    ("SELECT SUM(s) FROM big WHERE 10 / (id - 4) > 0", False),
    ("SELECT g, SUM(a), SUM(s) FROM big GROUP BY g", True),
    ("SELECT SUM(iv), AVG(iv), MIN(iv) FROM big", False),
    ("SELECT SUM(x), SUM(y), AVG(v), MIN(w), COUNT(w) FROM kk", False),
    ("SELECT SUM(y) FROM kk WHERE x = 3", False),
    # COUNT(*) over an index range (t_ga), and shapes that fall back to the walk
    ("SELECT COUNT(*) FROM t WHERE g = 2 AND a > 5", False),
    ("SELECT COUNT(*) FROM t WHERE g = 2 AND a >= 5 AND a < 9", False),
    ("SELECT COUNT(*) FROM t WHERE a <= 9 AND g = 2 AND a > -3", False),
    ("SELECT COUNT(*) FROM t WHERE g = 2", False),
    ("SELECT COUNT(*) FROM t WHERE g = 2 AND a = 3", False),
    ("SELECT COUNT(*) FROM t WHERE g > 1", False),
    ("SELECT COUNT(*) FROM t WHERE g >= -1 AND g < 4", False),
    ("SELECT COUNT(*) FROM t WHERE g = NULL", False),
    ("SELECT COUNT(*) FROM t WHERE g = 2 AND a > NULL", False),
    ("SELECT COUNT(*) FROM t WHERE g = 2 AND b = 'x'", False),
    ("SELECT COUNT(*) FROM t WHERE g = 2 AND g = 3", False),
    ("SELECT COUNT(*) FROM t WHERE g = 2.0", False),
    ("SELECT COUNT(*), COUNT(*) AS n FROM t WHERE g = 2 AND a < 0", False),
    ("SELECT COUNT(*) FROM t WHERE s = 'abc'", False),
    ("SELECT COUNT(*) FROM t WHERE s > 'X'", False),
    # grouped
    ("SELECT g, COUNT(*), SUM(a), AVG(r), MIN(s), MAX(b) FROM t GROUP BY g", True),
    ("SELECT COUNT(*), g FROM t GROUP BY g", True),
    ("SELECT g, COUNT(a) FROM t WHERE a > 0 GROUP BY g", True),
    ("SELECT c, COUNT(*), SUM(d) FROM t GROUP BY c", True),
    ("SELECT d, COUNT(*) FROM t GROUP BY d", True),
    ("SELECT id, a FROM t GROUP BY id", True),
    ("SELECT x, SUM(y), MIN(w) FROM kk GROUP BY x", True),
    ("SELECT y, COUNT(*) FROM kk GROUP BY y", True),
    ("SELECT g, COUNT(*) FROM e GROUP BY g", True),
    ("SELECT g, SUM(a) AS s FROM t GROUP BY g ORDER BY s DESC, g", False),
    ("SELECT g, COUNT(*) FROM t GROUP BY g ORDER BY g DESC", False),
    ("SELECT g, COUNT(*) FROM t GROUP BY g ORDER BY 2, 1", False),
    ("SELECT g, COUNT(*) FROM t GROUP BY g ORDER BY 3", False),
    ("SELECT g AS k, MAX(s) FROM t GROUP BY g ORDER BY g", False),
    # DISTINCT column lists
    ("SELECT DISTINCT s FROM t", False),
    ("SELECT DISTINCT b FROM t", False),
    ("SELECT DISTINCT s COLLATE BINARY FROM t", False),
    ("SELECT DISTINCT b COLLATE NOCASE, g FROM t", False),
    ("SELECT DISTINCT g FROM t LIMIT 3 OFFSET 2", False),
    ("SELECT DISTINCT g FROM t OFFSET 100", False),
    ("SELECT DISTINCT c, d FROM t", False),
    ("SELECT DISTINCT x FROM kk", False),
    ("SELECT DISTINCT a FROM e", False),
    # DISTINCT over expressions (the general path, rows deduplicated as evaluated)
    ("SELECT DISTINCT a % 7 FROM t", False),
    ("SELECT DISTINCT a % 7 AS m, s FROM t LIMIT 4 OFFSET 2", False),
    ("SELECT DISTINCT c + d, r * 2 FROM t", False),
    ("SELECT DISTINCT 1 / (id - 600) FROM t", False),
    # top-k: only the order column is read until a row enters the heap
    # (order values without ties: the order among equal values is not fixed)
    ("SELECT * FROM t ORDER BY id DESC LIMIT 10 OFFSET 10", False),
    ("SELECT s, id FROM t WHERE a > 10 ORDER BY 2 DESC LIMIT 9", False),
    ("SELECT * FROM kk ORDER BY y DESC LIMIT 4", False),
    ("SELECT * FROM kk ORDER BY v LIMIT 5 OFFSET 2", False),
    ("SELECT w, v FROM kk ORDER BY v DESC LIMIT 3 OFFSET 295", False),
    ("SELECT * FROM f ORDER BY r DESC LIMIT 9", False),
    ("SELECT id, s FROM f ORDER BY r LIMIT 5 OFFSET 300", False),
    ("SELECT id, r FROM f WHERE a > 2 ORDER BY r DESC LIMIT 4", False),
]


@pytest.mark.parametrize("in_txn", [False, True])
@pytest.mark.parametrize("sql, rowsort", QUERIES)
def test_fused_path_equals_general_path(db, sql, rowsort, in_txn):
    if in_txn:
        db.execute("BEGIN")
        db.execute("INSERT INTO t (id, a, s, g) VALUES (5000, 3, 'ABC', 2)")
        db.execute("INSERT INTO f (id, a, r, s) VALUES (5000, 9, 1.5, 'in txn')")
        db.execute("UPDATE fd SET z = NULL WHERE id = 3")
    try:
        assert outcome(db, sql, rowsort) == outcome(db, general(sql), rowsort)
    finally:
        if in_txn:
            db.execute("ROLLBACK")


def test_fused_answers_against_python(db):
    rows = db.query("SELECT a, r, g FROM t").rows
    a = [x for x, _, _ in rows if x is not None]
    got = db.query("SELECT COUNT(*), COUNT(a), SUM(a), MIN(a), MAX(a), AVG(a) FROM t").rows
    assert got == [(len(rows), len(a), sum(a), min(a), max(a), sum(a) / len(a))]
    groups = {}
    for x, _, g in rows:
        c, s = groups.get(g, (0, None))
        groups[g] = (c + 1, s if x is None else (x if s is None else s + x))
    got = db.query("SELECT g, COUNT(*), SUM(a) FROM t GROUP BY g").rows
    assert sorted(got, key=repr) == sorted(((g, c, s) for g, (c, s) in groups.items()), key=repr)
    assert got[0][0] is None  # the NULL group comes first


def test_sum_rules(db):
    db.execute("CREATE TABLE m (id INTEGER PRIMARY KEY, a INTEGER, r REAL, x TEXT)")
    try:
        db.execute("INSERT INTO m VALUES (1, 9223372036854775807, 1, 'p'), (2, 1, 2.5, NULL), (3, -2, NULL, NULL)")
        assert db.query("SELECT SUM(a) FROM m").rows == [(9223372036854775806,)]
        assert db.query("SELECT SUM(r), AVG(id), MAX(x) FROM m WHERE id < 3").rows == [(3.5, 1.5, "p")]
        db.execute("INSERT INTO m VALUES (4, 9223372036854775807, NULL, NULL)")
        with pytest.raises(v.DataError, match="^integer overflow$"):
            db.query("SELECT SUM(a) FROM m")
        assert db.query("SELECT SUM(a) FROM m WHERE id <> 1").rows == [(9223372036854775806,)]
        # stored rows read in place name no type; decoded rows name theirs
        with pytest.raises(v.DataError, match="^type mismatch: expected numeric, got non-numeric$"):
            db.query("SELECT SUM(x) FROM m")
        with pytest.raises(v.DataError, match="^type mismatch: expected numeric, got TEXT$"):
            db.query("SELECT SUM(x) FROM m WHERE id > 0")
    finally:
        db.execute("DROP TABLE m")


def test_large_table_scans_in_parallel_chunks():
    d = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    d.execute("CREATE TABLE big (id INTEGER PRIMARY KEY, a INTEGER, name TEXT COLLATE NOCASE, pad TEXT)")
    rng = random.Random(3)
    n = 60000
    a = [rng.randrange(-10**12, 10**12) for _ in range(n)]
    names = ["a" if i == 5 else ("A" if i == n - 5 else f"n{rng.randrange(10**6)}") for i in range(n)]
    for start in range(0, n, 5000):
        d.execute("INSERT INTO big VALUES " + ", ".join(
            f"({i}, {a[i]}, '{names[i]}', '{'p' * 40}')" for i in range(start, start + 5000)))
    d.execute("INSERT INTO big VALUES (-1, NULL, 'zz', '" + "q" * 20000 + "')")  # one overflow value
    assert d.query("EXPLAIN SELECT COUNT(*) FROM big").rows  # the table has rows
    got = d.query("SELECT COUNT(*), SUM(a), MIN(a), MAX(a), MIN(name), COUNT(pad) FROM big").rows
    assert got == [(n + 1, sum(a), min(a), max(a), "a", n + 1)]
    assert d.query("SELECT SUM(a) FROM (SELECT * FROM big) AS big").rows == [(sum(a),)]
    t = v.CancelToken()
    d.set_cancel(t)
    t.cancel()
    with pytest.raises(v.OperationalError, match="the operation was cancelled"):
        d.query("SELECT SUM(a), MAX(name) FROM big")
    d.close()


@pytest.mark.parametrize("sql", [
    "SELECT * FROM t",
    "SELECT s, id FROM t",
    "SELECT id FROM t WHERE a > 5 AND g < 3",
    "SELECT SUM(a), MIN(s) FROM t",
    "SELECT COUNT(*) FROM t WHERE a > 0",
    "SELECT SUM(a) FROM t WHERE s = 'x'",
    "SELECT g, SUM(a) FROM t GROUP BY g",
    "SELECT DISTINCT s FROM t",
    "SELECT DISTINCT a % 7 FROM t",
])
@pytest.mark.parametrize("in_txn", [False, True])
def test_tripped_token_interrupts_each_path(sql, in_txn):
    d = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    d.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, s TEXT, g INTEGER)")
    d.execute("INSERT INTO t VALUES " + ", ".join(f"({i}, {i}, 's{i % 9}', {i % 4})" for i in range(300)))
    if in_txn:
        d.execute("BEGIN")
    t = v.CancelToken()
    d.set_cancel(t)
    t.cancel()
    with pytest.raises(v.OperationalError, match="the operation was cancelled"):
        d.query(sql)
    d.close()


@pytest.mark.parametrize("in_txn", [False, True])
@pytest.mark.parametrize("items, nocase", [
    ("a % 7", ()),
    ("a % 7, s", (1,)),
    ("g * 2 AS k, c + d", ()),
    ("r * 2, b COLLATE NOCASE", (1,)),
    ("1 / (id - 600)", ()),
])
def test_distinct_expressions_keep_first_rows_in_order(db, items, nocase, in_txn):
    """DISTINCT over expressions keeps the first of each set of equal rows
    (NOCASE columns compared case-blind), in scan order, and fails with the
    error evaluating every row fails with."""
    if in_txn:
        db.execute("BEGIN")
        db.execute("INSERT INTO t (id, a, s, g) VALUES (5000, 3, 'ABC', 2)")
    try:
        plain = outcome(db, f"SELECT {items} FROM t ORDER BY id", False)
        got = outcome(db, f"SELECT DISTINCT {items} FROM t", False)
        if isinstance(plain[0], str):
            assert got == plain
            return
        seen, want = set(), []
        for row in plain[1]:
            key = tuple(x.lower() if i in nocase and isinstance(x, str) else x for i, (_, x) in enumerate(row))
            if key not in seen:
                seen.add(key)
                want.append(row)
        assert got == (plain[0], want)
        sliced = outcome(db, f"SELECT DISTINCT {items} FROM t LIMIT 3 OFFSET 1", False)
        assert sliced == (plain[0], want[1:4])
    finally:
        if in_txn:
            db.execute("ROLLBACK")
