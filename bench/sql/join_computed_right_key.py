"""Joins whose ON condition computes from the right row (p.code || '' against
a bare left column), answered by hashing the right rows' computed values: 400
visits against 20,000 people, as an inner join and as a LEFT JOIN, on a file
database at default settings, beside Python's sqlite3 (at its defaults) on
the same rows. Each query runs `reps` times (first argument, default 3)
with a commit between runs, so no run is answered from the result cache; the
median is printed, then ours / sqlite3."""

import os, sqlite3, statistics, sys, tempfile, time, viduvurar as v
reps = int(sys.argv[1]) if len(sys.argv) > 1 else 3
where = tempfile.mkdtemp(prefix="join_right_key_")
db = v.connect(os.path.join(where, "v.db"), key="k", options=v.DatabaseOptions(argon2_profile="iot"))
lite = sqlite3.connect(os.path.join(where, "s.db"))
people = [("P%d" % (100000 + i), "n%d" % i, i % 90) for i in range(1, 20001)]
visits = [(i, "P%d" % (100000 + (i * 37) % 21000)) for i in range(1, 401)]
for e in (db, lite):
    e.execute("CREATE TABLE people (code TEXT PRIMARY KEY, name TEXT, age INTEGER)")
    e.execute("CREATE TABLE visits (id INTEGER PRIMARY KEY, code TEXT)")
    e.execute("CREATE TABLE side (n INTEGER PRIMARY KEY)")
db.execute("BEGIN")
for r in people: db.execute("INSERT INTO people VALUES ($1, $2, $3)", list(r))
for r in visits: db.execute("INSERT INTO visits VALUES ($1, $2)", list(r))
db.execute("COMMIT")
lite.executemany("INSERT INTO people VALUES (?, ?, ?)", people)
lite.executemany("INSERT INTO visits VALUES (?, ?)", visits)
lite.commit()
side = 0
for q in ["SELECT v.id, p.age FROM visits v JOIN people p ON p.code || '' = v.code",
          "SELECT v.id, p.age FROM visits v LEFT JOIN people p ON p.code || '' = v.code"]:
    medians = []
    for run in (lambda: db.query(q).rows, lambda: lite.execute(q).fetchall()):
        ts = []
        for _ in range(reps):
            side += 1
            db.execute("INSERT INTO side VALUES ($1)", [side])
            t = time.perf_counter(); rows = run(); ts.append(time.perf_counter() - t)
        medians.append(statistics.median(ts))
    print(f"{medians[0]:8.3f}s / {medians[1]:8.3f}s = {medians[0] / medians[1]:5.2f}  {len(rows)} rows  {q}", flush=True)
