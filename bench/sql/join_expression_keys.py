"""Joins whose key is an expression over the left row, timed on their own:
b (100,000 rows keyed 1..100,000) joined to o (20,000 rows) on the bare
column, on arithmetic, on CASE and, as a LEFT JOIN, on COALESCE. Each query
runs `reps` times (first argument, default 3) with a commit between runs, so
no run is answered from the result cache; the median is printed."""

import statistics, sys, time, viduvurar as v
reps = int(sys.argv[1]) if len(sys.argv) > 1 else 3
db = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
db.execute("CREATE TABLE b (id INTEGER PRIMARY KEY, v INTEGER)")
db.execute("CREATE TABLE o (id INTEGER PRIMARY KEY, k INTEGER, c INTEGER)")
db.execute("BEGIN")
for n in range(1, 100001): db.execute("INSERT INTO b VALUES ($1, $2)", [n, n*2])
db.execute("COMMIT")
db.execute("BEGIN")
for n in range(1, 20001): db.execute("INSERT INTO o VALUES ($1, $2, $3)", [n, n*3, n*5])
db.execute("COMMIT")
db.execute("CREATE TABLE side (n INTEGER PRIMARY KEY)")
side = 0
for q in ["SELECT count(*), sum(b.v) FROM o JOIN b ON b.id = o.k",
          "SELECT count(*), sum(b.v) FROM o JOIN b ON b.id = o.k + 1",
          "SELECT count(*), sum(b.v) FROM o JOIN b ON b.id = CASE o.id % 2 WHEN 0 THEN o.k ELSE o.c END",
          "SELECT count(*), sum(b.v) FROM o LEFT JOIN b ON b.id = coalesce(o.k, 0)"]:
    ts = []
    for _ in range(reps):
        # a commit between runs: no run is answered from the result cache
        side += 1
        db.execute("INSERT INTO side VALUES ($1)", [side])
        t = time.perf_counter(); r = db.query(q).rows; ts.append(time.perf_counter() - t)
    print(f"{statistics.median(ts):10.3f}s median of {reps}  {r}  {q}", flush=True)
