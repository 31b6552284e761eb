"""Joins looked up through a secondary index, timed on their own: small
(100,000 rows of 5 columns, y random in 0..99,999, indexed) joined with the
first N rows of big (sid random in 1..110,000) on `s.y = b.sid`, for each N
of the first argument (comma-separated, default a sweep). Each query runs 7
times with a commit between runs (none answered from the result cache); the
median CPU time of the last 6 is printed (the machine is shared, and wall
time moves with it). Run it against two modules to compare."""

import random, statistics, sys, time, viduvurar as v
bounds = [int(a) for a in (sys.argv[1] if len(sys.argv) > 1 else "2000,5000,8000,12000").split(",")]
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
db.execute("CREATE INDEX small_y ON small (y)")
side = 0
for n in bounds:
    q = f"SELECT b.id, s.name FROM big b JOIN small s ON s.y = b.sid WHERE b.id <= {n}"
    ts = []
    for _ in range(7):
        side += 1
        db.execute("INSERT INTO side VALUES ($1)", [side])
        t = time.process_time(); r = db.query(q).rows; ts.append(time.process_time() - t)
    print(f"{n:7d} left rows: {statistics.median(ts[1:]) * 1000:7.1f} ms CPU ({len(r)} rows)", flush=True)
