"""A deterministic write workload for crash tests, in units of one commit
each: an explicit transaction (small, or large enough that its COMMIT writes
megabytes; now and then with a failing statement rolled back to a
savepoint) or one autocommit statement; rows inserted, updated, deleted
(cascading to a child table) and an index created and dropped.

`python crash_workload.py PATH SEED FIRST` runs units FIRST, FIRST+1, ...
on the file at PATH (creating it when it is missing) until it is killed; on
stdout it writes "B i" before the COMMIT of unit i and "C i" once the
commit returned. The parent replays the same units on a `Model` to know
the rows after any prefix of them."""
import os
import random
import sys

import viduvurar as v

SCHEMA = [
    "CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER NOT NULL, code TEXT UNIQUE, body TEXT)",
    "CREATE INDEX t_g ON t (g)",
    "CREATE INDEX t_body ON t USING FTS (body) WITH (config = 'simple')",
    "CREATE TABLE u (k INTEGER PRIMARY KEY, tid INTEGER REFERENCES t(id) ON DELETE CASCADE)",
    "CREATE INDEX u_tid ON u (tid)",
]
WORDS = ["cat", "dog", "owl", "fish", "emu"]


class Model:
    def __init__(self):
        self.t, self.u, self.next_id = {}, {}, 1
        self.index = False  # whether t_x exists

    def apply(self, op):
        kind = op[0]
        if kind == "insert":
            for row in op[1]:
                self.t[row[0]] = row
        elif kind == "child":
            for k, tid in op[1]:
                self.u[k] = (k, tid)
        elif kind == "bump":
            _, lo, hi, dg = op
            for key in self.t:
                if lo <= key <= hi:
                    row = self.t[key]
                    self.t[key] = (row[0], row[1] + dg, row[2], row[3])
        elif kind == "ddl":
            self.index = not self.index
        elif kind == "delete":
            _, lo, hi = op
            for key in [k for k in self.t if lo <= k <= hi]:
                del self.t[key]
            for k in [k for k, (_, tid) in self.u.items() if lo <= tid <= hi]:
                del self.u[k]


def sql_of(op):
    kind = op[0]
    if kind == "insert":
        return "INSERT INTO t VALUES " + ", ".join(f"({i}, {g}, 'c{i}', '{body}')" for i, g, _, body in op[1])
    if kind == "child":
        return "INSERT INTO u VALUES " + ", ".join(f"({k}, {tid})" for k, tid in op[1])
    if kind == "ddl":
        return "CREATE INDEX t_x ON t (g, id)" if op[1] else "DROP INDEX t_x"
    if kind == "bump":
        return f"UPDATE t SET g = g + {op[3]} WHERE id BETWEEN {op[1]} AND {op[2]}"
    return f"DELETE FROM t WHERE id BETWEEN {op[1]} AND {op[2]}"


def unit(seed, i, model):
    """The ops of unit i, applied to `model`, and whether it is a transaction;
    the third item is a statement that fails inside a savepoint (or None)."""
    rng = random.Random(seed * 100_003 + i)
    large = rng.random() < 0.15
    ops = []
    for _ in range(1 if rng.random() < 0.3 else rng.randint(2, 5)):
        roll = rng.random()
        if roll < 0.45 or not model.t:
            count = rng.randint(1000, 2500) if large else rng.randint(1, 30)
            size = rng.choice([10, 400, 2000]) if large else rng.randint(1, 40)
            rows = []
            for _ in range(count):
                n = model.next_id
                model.next_id += 1
                words = rng.sample(WORDS, rng.randint(1, 3))
                body = " ".join(words * max(1, size // 12))
                rows.append((n, rng.randint(0, 99), f"c{n}", body))
            ops.append(("insert", rows))
        elif roll < 0.6:
            ids = sorted(model.t)
            ops.append(("child", [(rng.randint(1, 10**9), rng.choice(ids)) for _ in range(rng.randint(1, 5))]))
        elif roll < 0.65:
            ops.append(("ddl", not model.index))
        elif roll < 0.85:
            lo = rng.randint(1, model.next_id)
            ops.append(("bump", lo, lo + rng.randint(0, 3000), rng.randint(-5, 5)))
        else:
            lo = rng.randint(1, model.next_id)
            ops.append(("delete", lo, lo + rng.randint(0, 500)))
        model.apply(ops[-1])
    txn = len(ops) > 1 or large or rng.random() < 0.5
    failing = None
    if txn and rng.random() < 0.3 and model.t:
        # Duplicate code at the end of a multi-row insert: fails after writing
        # rows, and is rolled back to a savepoint.
        n = model.next_id + 10**8
        failing = f"INSERT INTO t VALUES ({n}, 1, 'x{n}', 'owl'), ({n + 1}, 1, 'c{min(model.t)}', 'owl')"
    return ops, txn, failing


def report(line):
    # One write per report: under PYTHONUNBUFFERED print() writes its pieces
    # one by one, and a kill between them would leave half a report.
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def run_child(path, seed, first):
    model = Model()
    for i in range(first):
        unit(seed, i, model)
    # A child killed before its first commit leaves the file (and maybe the
    # schema, which is one transaction) for the next one.
    db = v.connect(path, key="k", create=not os.path.exists(path), options=v.DatabaseOptions(argon2_profile="iot"))
    if "t" not in db.tables():
        db.execute("BEGIN")
        for sql in SCHEMA:
            db.execute(sql)
        db.execute("COMMIT")
    print("ready", flush=True)
    i = first
    while True:
        ops, txn, failing = unit(seed, i, model)
        if txn:
            db.execute("BEGIN")
            for op in ops:
                db.execute(sql_of(op))
            if failing:
                db.execute("SAVEPOINT s")
                try:
                    db.execute(failing)
                    raise SystemExit("the failing statement succeeded")
                except v.IntegrityError:
                    pass
                db.execute("ROLLBACK TO SAVEPOINT s")
            report(f"B {i}")
            db.execute("COMMIT")
        else:
            report(f"B {i}")
            db.execute(sql_of(ops[0]))
        report(f"C {i}")
        i += 1


if __name__ == "__main__":
    run_child(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
