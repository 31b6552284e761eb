"""CPU time per statement of `correlated_update_set_20k` in process: the
group's tables (big 1,000,000 rows, small 100,000 by default) in a file
database with the benchmark's cache and sync settings, made on the first run
and reused after; then BEGIN, the UPDATE, a three-row SELECT and ROLLBACK,
RUNS times, timed by time.process_time (what other processes on the machine
take is left out); prints the best and the median.

    correlated_update_cpu.py PATH RUNS [ROWS]

Compare two modules taking turns (PYTHONPATH=<module dir> for the other one).
"""
import os, random, sys, time
import viduvurar as v
path = sys.argv[1]; runs = int(sys.argv[2]); rows = int(sys.argv[3]) if len(sys.argv) > 3 else 1_000_000
fresh = not os.path.exists(path)
opts = v.DatabaseOptions(argon2_profile="iot", sync_mode="off", cache_size=16384)
db = v.connect(path, key="bench", options=opts)
if fresh:
    rnd = random.Random(2701)
    n_small = rows // 10
    small = [(i, rnd.randrange(100_000), rnd.randrange(1000), f"name-{i}") for i in range(1, n_small + 1)]
    top = n_small + n_small // 10
    big = [(i, rnd.randint(1, top), rnd.randrange(1000), rnd.randrange(1_000_000)) for i in range(1, rows + 1)]
    db.execute("CREATE TABLE big (id INTEGER PRIMARY KEY, sid INTEGER, cat INTEGER, x INTEGER)")
    db.execute("CREATE TABLE small (id INTEGER PRIMARY KEY, y INTEGER, cat INTEGER, name TEXT)")
    db.execute("CREATE TABLE cats (id INTEGER PRIMARY KEY)")
    def load(t, rs):
        db.execute("BEGIN")
        for k in range(0, len(rs), 500):
            db.execute(f"INSERT INTO {t} VALUES " + ",".join("(" + ",".join(repr(x) if not isinstance(x, str) else "'%s'" % x for x in r) + ")" for r in rs[k:k+500]))
        db.execute("COMMIT")
    load("big", big); load("small", small); load("cats", [(i,) for i in range(1000)])
    db.execute("CREATE INDEX small_cat_id ON small (cat, id)")
S = "UPDATE big SET x = coalesce((SELECT s.y FROM small s WHERE s.id = big.sid), 0) + 1 WHERE big.id <= 20000"
ts = []
for _ in range(runs):
    t = time.process_time()
    db.execute("BEGIN"); db.execute(S); db.query("SELECT id FROM big WHERE id <= 3").rows; db.execute("ROLLBACK")
    ts.append(time.process_time() - t)
ts.sort()
print("best %.2f ms median %.2f ms" % (ts[0]*1e3, ts[len(ts)//2]*1e3))
db.close()
