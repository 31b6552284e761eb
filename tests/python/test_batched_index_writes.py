"""DELETE and UPDATE of many rows of a table with B-tree indexes of every
kind, against the row-by-row path.

Where nothing watches the rows, a DELETE removes them and their index
entries tree by tree in key order, and an UPDATE defers the writes of its
records and non-unique index entries to the end of the statement. The same
seeded statements run on a twin database whose table an empty referencing
table keeps on the row-by-row path; counts, errors (UNIQUE and CHECK
failures part-way through), the table, the reads through every index and
the integrity check must agree after every step, also inside transactions
rolled back or committed."""
import random

import pytest

import viduvurar as v

OPTS = dict(argon2_profile="iot")
ROWS = 2000
SCHEMA = [
    "CREATE TABLE m (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, s TEXT, x REAL, g INTEGER, "
    "u INTEGER NOT NULL CONSTRAINT u_small CHECK (u < 100000))",
    "CREATE INDEX m_n ON m (n)",
    "CREATE INDEX m_s ON m (s)",
    "CREATE INDEX m_x ON m (x)",
    "CREATE INDEX m_gn ON m (g, n)",
    "CREATE UNIQUE INDEX m_u ON m (u)",
    "CREATE INDEX m_p ON m (x) WHERE g < 3",
    "CREATE INDEX m_e ON m ((n % 7))",
    "CREATE UNIQUE INDEX m_us ON m (s, u)",
]
LOAD = ("INSERT INTO m WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < %d) "
        "SELECT i, (i * 37) %% 1000, CASE WHEN i %% 23 = 0 THEN NULL ELSE 's' || ((i * 13) %% 500) END, "
        "(i %% 100) * 0.5, CASE WHEN i %% 17 = 0 THEN NULL ELSE i %% 10 END, i FROM k" % ROWS)
# Each answered through one index, then by a full scan (an expression no index serves).
READS = [
    ("n >= 0", "n + 0 >= 0"),
    ("s >= ''", "s || '' >= ''"),
    ("x >= -1000000", "x + 0 >= -1000000"),
    ("g >= 0", "g + 0 >= 0"),
    ("u >= -1000000", "u + 0 >= -1000000"),
    ("g < 3 AND x >= -1000000", "g + 0 < 3 AND x + 0 >= -1000000"),
    ("n % 7 = 3", "(n + 0) % 7 = 3"),
]
ORDERED = [
    "SELECT id, n FROM m WHERE n BETWEEN 100 AND 300 ORDER BY n, id",
    "SELECT id, s FROM m WHERE s BETWEEN 's1' AND 's3' ORDER BY s, id",
    "SELECT id, u FROM m WHERE u BETWEEN 500 AND 900 ORDER BY u",
    "SELECT id, g, n FROM m WHERE g = 4 ORDER BY g, n, id",
    "SELECT id, x FROM m WHERE g < 3 AND x BETWEEN 5 AND 30 ORDER BY x, id",
]


def open_pair(tmp_path):
    fast = v.connect(str(tmp_path / "fast.db"), key="k", create=True, options=v.DatabaseOptions(**OPTS))
    slow = v.connect(str(tmp_path / "slow.db"), key="k", create=True, options=v.DatabaseOptions(**OPTS))
    for db in (fast, slow):
        for ddl in SCHEMA:
            db.execute(ddl)
        db.execute(LOAD)
    slow.execute("CREATE TABLE watcher (id INTEGER PRIMARY KEY, mid INTEGER REFERENCES m(id))")
    return fast, slow


def outcome(db, sql):
    try:
        return ("count", db.execute(sql))
    except v.ReduvezError as e:
        return ("error", type(e).__name__, str(e))


def reads(db):
    out = [db.query("SELECT * FROM m ORDER BY id").rows]
    for indexed, scanned in READS:
        # A bare count(*) is answered from the index entries alone.
        for what in ("count(*)", "count(*), sum(id)"):
            through = db.query(f"SELECT {what} FROM m WHERE {indexed}").rows
            assert through == db.query(f"SELECT {what} FROM m WHERE {scanned}").rows, (what, indexed)
            out.append(through)
    out += [db.query(q).rows for q in ORDERED]
    return out


def predicate(rng):
    a = rng.randrange(0, 1000)
    return rng.choice([
        f"n BETWEEN {a} AND {a + rng.choice([5, 100, 400])}",
        f"id % {rng.randrange(2, 9)} = {rng.randrange(0, 2)}",
        f"s < 's{rng.randrange(0, 500)}'",
        f"g = {rng.randrange(0, 10)}",
        f"x > {rng.randrange(0, 50)} AND g IS NULL",
        f"id > {rng.randrange(0, ROWS)}",
    ])


def assignment(rng):
    return rng.choice([
        "n = n + %d" % rng.randrange(1, 50),
        "n = (n * 3) %% 1000",
        "s = s || 'z'",
        "s = NULL",
        "x = x + 0.5",
        "g = %d" % rng.randrange(0, 5),
        "g = NULL",
        "u = u + %d" % rng.choice([1, 3, 100000, 50000]),  # collisions, CHECK failures
        "u = u + 200000 - 200000",
        "u = CASE WHEN id %% 97 = 0 THEN 1 ELSE u END",
    ])


def statement(rng):
    if rng.random() < 0.4:
        return f"DELETE FROM m WHERE {predicate(rng)}"
    sets = ", ".join(assignment(rng) for _ in range(rng.randrange(1, 4)))
    return f"UPDATE m SET {sets} WHERE {predicate(rng)}"


@pytest.mark.parametrize("seed", range(4))
def test_batched_writes_agree_with_row_by_row(tmp_path, seed):
    rng = random.Random(seed)
    fast, slow = open_pair(tmp_path)
    try:
        assert reads(fast) == reads(slow)
        for step in range(30):
            txn = rng.random() < 0.25
            sqls = [statement(rng) for _ in range(rng.randrange(1, 4) if txn else 1)]
            end = rng.choice(["COMMIT", "ROLLBACK"]) if txn else None
            for db in (fast, slow):
                if txn:
                    db.execute("BEGIN")
            for sql in sqls:
                got = outcome(fast, sql)
                assert got == outcome(slow, sql), (seed, step, sql)
                if got[0] == "error" and txn:
                    end = "ROLLBACK"
                    break
            for db in (fast, slow):
                if txn:
                    db.execute(end)
            assert reads(fast) == reads(slow), (seed, step, sqls, end)
            if fast.query("SELECT count(*) FROM m").rows[0][0] < ROWS // 4:
                for db in (fast, slow):
                    db.execute("DELETE FROM m")
                    db.execute(LOAD)
        assert fast.integrity_check()["ok"]
        assert slow.integrity_check()["ok"]
    finally:
        fast.close()
        slow.close()
