"""Statements inside a write transaction whose rows a cursor walk collects over
a key range, on a file table far larger than the default page cache.

    .venv/bin/python bench/sql/write_scans.py <dir> make        # 200,000 rows, once
    taskset -c 12 .venv/bin/python bench/sql/write_scans.py <dir> run 7

`run` opens the database at DatabaseOptions() ("iot" derivation), and for each
statement, `reps` times over a new 20,000-id range: BEGIN, a one-row UPDATE (so
the transaction holds a change), the statement timed, ROLLBACK. Prints the
median of each. Put another build first on PYTHONPATH to compare two modules,
taking turns on one core.
"""
import os, shutil, sys, time
import viduvurar as v
d = sys.argv[1]; mode = sys.argv[2]
N = 200_000
path = os.path.join(d, "w.db")
opts = v.DatabaseOptions(argon2_profile="iot")
if mode == "make":
    shutil.rmtree(d, ignore_errors=True); os.makedirs(d)
    db = v.connect(path, key="b", options=opts)
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, g INTEGER NOT NULL, s TEXT)")
    db.execute("CREATE INDEX t_g ON t (g)")
    abc = "abcdefghijklmnopqrstuvwxyz" * 2
    db.execute("BEGIN")
    for k in range(1, N + 1, 1000):
        db.execute("INSERT INTO t VALUES " + ",".join(
            f"({i}, {i % 1000}, {(i * 7) % 4000}, 'row {i} {abc[i % 26:i % 26 + 26]}')" for i in range(k, k + 1000)))
    db.execute("COMMIT")
    db.close(); sys.exit(0)
db = v.connect(path, key="b", options=opts)
stmts = {
    "update_range_indexed": "UPDATE t SET g = g + 1 WHERE id > $1 AND id <= $2 AND n % 3 = 0",
    "delete_range_filtered": "DELETE FROM t WHERE id > $1 AND id <= $2 AND n % 4 = 1",
    "select_range_in_txn": "SELECT count(*), sum(n) FROM t WHERE id > $1 AND id <= $2",
}
reps = int(sys.argv[3])
out = []
for name, sql in stmts.items():
    ts = []
    for r in range(reps):
        lo = 1000 + r * 7919 % 100000
        db.execute("BEGIN")
        db.execute("UPDATE t SET n = n WHERE id = 1")
        t = time.perf_counter()
        if name.startswith("select"):
            db.query(sql, [lo, lo + N // 10]).rows
        else:
            db.execute(sql, [lo, lo + N // 10])
        ts.append(time.perf_counter() - t)
        db.execute("ROLLBACK")
    ts.sort()
    out.append(f"{name} {ts[len(ts)//2]*1e3:.1f}")
print(" | ".join(out))
