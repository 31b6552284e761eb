"""Where looking a join's right rows up by key stops paying: small (100,000
rows of 5 columns, keyed 1..100,000, more than a compiled plan keeps) joined
with the first N rows of big (100,000 rows, sid random in 1..110,000) on the
bare key, for each N of the first argument (comma-separated, default a
sweep). Each query runs 9 times with a commit between runs (none answered
from the result cache); the median wall time of the last 8 is printed.

With --index the join is on `s.y = b.sid` instead, y random in 0..99,999 and
indexed (lookups through a secondary index): 7 runs, the median CPU time of
the last 6 (the machine is shared, and wall time moves with it), default
sweep 2000,5000,8000,12000. Run it against two modules (one that probes,
one that does not) to compare.

With --text the keys are TEXT: small's primary key is code ('c' and seven
digits of its id) and the join is on `s.code = b.code` (big's code that of
sid); with --index too, on `s.t = b.code`, t being code of y (random, so
repeated) and indexed."""

import random, statistics, sys, time, viduvurar as v
flags = {"--index", "--text"}
args = [a for a in sys.argv[1:] if a not in flags]
by_index = "--index" in sys.argv[1:]
text = "--text" in sys.argv[1:]
default = "2000,5000,8000,12000" if by_index else "10000,20000,33000,50000,70000,100000"
bounds = [int(a) for a in (args[0] if args else default).split(",")]
db = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
if text:
    db.execute("CREATE TABLE small (code TEXT PRIMARY KEY, id INTEGER, y INTEGER, t TEXT, name TEXT)")
else:
    db.execute("CREATE TABLE small (id INTEGER PRIMARY KEY, code TEXT, y INTEGER, cat INTEGER, name TEXT)")
db.execute("CREATE TABLE big (id INTEGER PRIMARY KEY, sid INTEGER, code TEXT, x INTEGER)")
db.execute("CREATE TABLE side (n INTEGER PRIMARY KEY)")
rnd = random.Random(5)
db.execute("BEGIN")
for i in range(1, 100001):
    y = rnd.randrange(100000)
    if text:
        db.execute("INSERT INTO small VALUES ($1, $2, $3, $4, $5)", [f"c{i:07d}", i, y, f"c{y:07d}", f"name-{i}"])
    else:
        db.execute("INSERT INTO small VALUES ($1, $2, $3, $4, $5)",
                   [i, f"c{i:07d}", y, rnd.randint(1, 1000), f"name-{i}"])
for i in range(1, 100001):
    sid = rnd.randint(1, 110000)
    db.execute("INSERT INTO big VALUES ($1, $2, $3, $4)", [i, sid, f"c{sid:07d}" if text else "c", rnd.randrange(1000000)])
db.execute("COMMIT")
if by_index:
    db.execute(f"CREATE INDEX small_y ON small ({'t' if text else 'y'})")
clock, runs, unit = (time.process_time, 7, " CPU") if by_index else (time.perf_counter, 9, "")
key = {(False, False): "s.id", (True, False): "s.y", (False, True): "s.code", (True, True): "s.t"}[by_index, text]
right = "b.code" if text else "b.sid"
side = 0
for n in bounds:
    q = f"SELECT b.id, s.name FROM big b JOIN small s ON {key} = {right} WHERE b.id <= {n}"
    ts = []
    for _ in range(runs):
        side += 1
        db.execute("INSERT INTO side VALUES ($1)", [side])
        t = clock(); r = db.query(q).rows; ts.append(clock() - t)
    print(f"{n:7d} left rows: {statistics.median(ts[1:]) * 1000:7.1f} ms{unit} ({len(r)} rows)", flush=True)
