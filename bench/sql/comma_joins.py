"""Comma joins against their JOIN ... ON form, with sqlite3 as the peer in the
same run: t(id INTEGER PRIMARY KEY, x INTEGER) with ids 0..n-1 and
x = id % (n / 10), for n = 800 and 10,000, queried

    SELECT count(*) FROM t a, t b, t c WHERE a.x = b.x AND b.id = c.id
    SELECT count(*) FROM t a JOIN t b ON a.x = b.x JOIN t c ON b.id = c.id

(the answer is 10 n). Each query runs `reps` times (first argument, default
5) with a commit between runs, so no run is answered from the result cache;
the median is printed."""

import sqlite3, statistics, sys, time, viduvurar as v

reps = int(sys.argv[1]) if len(sys.argv) > 1 else 5
QUERIES = [("comma", "SELECT count(*) FROM t a, t b, t c WHERE a.x = b.x AND b.id = c.id"),
           ("JOIN ... ON", "SELECT count(*) FROM t a JOIN t b ON a.x = b.x JOIN t c ON b.id = c.id")]

for n in (800, 10000):
    rows = [(i, i % (n // 10)) for i in range(n)]
    db = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER)")
    db.execute("CREATE TABLE side (n INTEGER PRIMARY KEY)")
    db.execute("BEGIN")
    for r in rows: db.execute("INSERT INTO t VALUES ($1, $2)", list(r))
    db.execute("COMMIT")
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER)")
    lite.executemany("INSERT INTO t VALUES (?, ?)", rows)
    side = 0
    for form, q in QUERIES:
        ours, peer = [], []
        for _ in range(reps):
            side += 1
            db.execute("INSERT INTO side VALUES ($1)", [side])
            t = time.perf_counter(); r = db.query(q).rows; ours.append(time.perf_counter() - t)
            t = time.perf_counter(); p = lite.execute(q).fetchall(); peer.append(time.perf_counter() - t)
        assert r == p == [(10 * n,)], (r, p)
        o, s = statistics.median(ours), statistics.median(peer)
        print(f"n={n:6d}  {form:12s} viduvurar {o * 1000:9.2f} ms  sqlite3 {s * 1000:9.2f} ms  ratio {o / s:6.2f}",
              flush=True)
    db.close()
