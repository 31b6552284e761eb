"""A join on a key computed from the left row (big 100,000 rows, its first
20,000 joined with small, 100,000 rows) against the same join on the bare
column, each run REPS times (default 20) with the median printed; with
NOCOMMIT set no commit separates the runs, so later runs take the compiled
plan with its cached right rows. Arguments pick the queries (col, expr)."""
import sys, time, statistics, viduvurar as v
db = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
db.execute("CREATE TABLE big (id INTEGER PRIMARY KEY, sid INTEGER, pad TEXT)")
db.execute("CREATE TABLE small (id INTEGER PRIMARY KEY, name TEXT)")
db.execute("BEGIN")
for n in range(1, 100001): db.execute("INSERT INTO small VALUES ($1, $2)", [n, f"name{n}"])
for n in range(1, 100001): db.execute("INSERT INTO big VALUES ($1, $2, $3)", [n, (n*7919) % 100000 + 1, "x"*20])
db.execute("COMMIT")
db.execute("CREATE TABLE side (n INTEGER PRIMARY KEY)")
qs = {"col": "SELECT b.id, s.name FROM big b JOIN small s ON s.id = b.sid WHERE b.id <= 20000",
      "expr": "SELECT b.id, s.name FROM big b JOIN small s ON s.id = b.sid + 1 WHERE b.id <= 20000"}
which = sys.argv[1:] or list(qs)
side = 0
for w in which:
    ts = []
    for _ in range(int(__import__('os').environ.get('REPS', '20'))):
        if not __import__("os").environ.get("NOCOMMIT"): side += 1; db.execute("INSERT INTO side VALUES ($1)", [side])
        t = time.perf_counter(); r = db.query(qs[w]).rows; ts.append(time.perf_counter() - t)
    print(w, f"{statistics.median(ts)*1000:.1f} ms", len(r))
