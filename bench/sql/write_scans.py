"""Statements inside a write transaction whose rows a cursor walk collects over
a key range, or that fetch by key the rows an index range names, on a file
table far larger than the default page cache.

    .venv/bin/python bench/sql/write_scans.py <dir> make        # 200,000 rows, once
    taskset -c 12 .venv/bin/python bench/sql/write_scans.py <dir> run 7 [name,...]

`run` opens the database at DatabaseOptions() ("iot" derivation), and for each
statement (or those named), `reps` times over a new 20,000-id range (the index
forms: G_VALUES values of the indexed g, default 100, 50 rows each spread over
the table): BEGIN, a one-row UPDATE (so the transaction holds a change), the
statement timed, ROLLBACK. Prints the median of each. Put another build first
on PYTHONPATH to compare two modules, taking turns on one core.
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
# Each statement with its parameters for run r: an id range of 20,000 ids, or
# (the index forms) G values of g, 50 rows each spread over the whole table.
id_range = lambda r: [1000 + r * 7919 % 100000, 1000 + r * 7919 % 100000 + N // 10]
G = int(os.environ.get("G_VALUES", "100"))
g_range = lambda r: [r * 317 % 3800, r * 317 % 3800 + G]
stmts = {
    "update_range_indexed": ("UPDATE t SET g = g + 1 WHERE id > $1 AND id <= $2 AND n % 3 = 0", id_range),
    "delete_range_filtered": ("DELETE FROM t WHERE id > $1 AND id <= $2 AND n % 4 = 1", id_range),
    "select_range_in_txn": ("SELECT count(*), sum(n) FROM t WHERE id > $1 AND id <= $2", id_range),
    "select_by_index_in_txn": ("SELECT count(*), sum(n) FROM t WHERE g >= $1 AND g < $2", g_range),
    "update_by_index": ("UPDATE t SET n = n + 1 WHERE g >= $1 AND g < $2", g_range),
}
only = sys.argv[4].split(",") if len(sys.argv) > 4 else list(stmts)
reps = int(sys.argv[3])
out = []
for name in only:
    sql, params = stmts[name]
    ts = []
    for r in range(reps):
        db.execute("BEGIN")
        db.execute("UPDATE t SET n = n WHERE id = 1")
        t = time.perf_counter()
        if name.startswith("select"):
            db.query(sql, params(r)).rows
        else:
            db.execute(sql, params(r))
        ts.append(time.perf_counter() - t)
        db.execute("ROLLBACK")
    ts.sort()
    out.append(f"{name} {ts[len(ts)//2]*1e3:.1f}")
print(" | ".join(out))
