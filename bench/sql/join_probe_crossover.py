"""Where looking a join's right rows up by key stops paying: small (100,000
rows of 5 columns, keyed 1..100,000, more than a compiled plan keeps) joined
with the first N rows of big (100,000 rows, sid random in 1..110,000) on the
bare key, for each N of the first argument (comma-separated, default a
sweep). Each query runs 9 times with a commit between runs (none answered
from the result cache); the median of the last 8 is printed. Run it against
two modules (one that probes, one that does not) to compare."""

import random, statistics, sys, time, viduvurar as v
bounds = [int(a) for a in (sys.argv[1] if len(sys.argv) > 1 else "10000,20000,33000,50000,70000,100000").split(",")]
db = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
db.execute("CREATE TABLE small (id INTEGER PRIMARY KEY, code TEXT, y INTEGER, cat INTEGER, name TEXT)")
db.execute("CREATE TABLE big (id INTEGER PRIMARY KEY, sid INTEGER, code TEXT, x INTEGER)")
db.execute("CREATE TABLE side (n INTEGER PRIMARY KEY)")
rnd = random.Random(5)
db.execute("BEGIN")
for i in range(1, 100001):
    db.execute("INSERT INTO small VALUES ($1, $2, $3, $4, $5)",
               [i, f"c{i:07d}", rnd.randrange(100000), rnd.randint(1, 1000), f"name-{i}"])
for i in range(1, 100001):
    db.execute("INSERT INTO big VALUES ($1, $2, $3, $4)", [i, rnd.randint(1, 110000), "c", rnd.randrange(1000000)])
db.execute("COMMIT")
side = 0
for n in bounds:
    q = f"SELECT b.id, s.name FROM big b JOIN small s ON s.id = b.sid WHERE b.id <= {n}"
    ts = []
    for _ in range(9):
        side += 1
        db.execute("INSERT INTO side VALUES ($1)", [side])
        t = time.perf_counter(); db.query(q); ts.append(time.perf_counter() - t)
    print(f"{n:7d} left rows: {statistics.median(ts[1:]) * 1000:7.1f} ms", flush=True)
