"""Comma joins with no equality between their items (true cross products),
with sqlite3 as the peer in the same child process: time and the child's
peak resident memory per query.

    k two-row items   SELECT count(*) FROM (SELECT 1 AS x UNION ALL SELECT 2) s0, ..., s{k-1}
                      for k = 18 and 21 (2^k rows): counted without building a row
    ... filtered      the same with WHERE s0.x < s{k-1}.x (2^k / 4 rows pass):
                      every row is built and tested
    non-equality      SELECT count(*) FROM t a, t b WHERE a.x < b.x
                      and its JOIN ... ON form, over t(id INTEGER PRIMARY KEY,
                      x INTEGER) with ids 0..n-1, x = (id * 7) % n, n = 2,000
                      (n (n - 1) / 2 rows pass, of n^2 pairs)

Each query runs in a fresh child process `reps` times (first argument,
default 3); the median time is printed with the child's peak RSS (ru_maxrss
after all runs, before the engine's own setup is subtracted: the line
"baseline" is a child that only sets up)."""

import json, statistics, subprocess, sys

reps = int(sys.argv[1]) if len(sys.argv) > 1 else 3


def product(k, where=""):
    return ("SELECT count(*) FROM " + ", ".join(f"(SELECT 1 AS x UNION ALL SELECT 2) s{i}" for i in range(k))
            + (f" WHERE {where}" if where else ""))


N = 2000
CASES = [
    ("baseline", None, None),
    ("18 two-row items", product(18), 2 ** 18),
    ("21 two-row items", product(21), 2 ** 21),
    ("18 two-row items, filtered", product(18, "s0.x < s17.x"), 2 ** 16),
    ("21 two-row items, filtered", product(21, "s0.x < s20.x"), 2 ** 19),
    ("non-equality, comma", "SELECT count(*) FROM t a, t b WHERE a.x < b.x", N * (N - 1) // 2),
    ("non-equality, JOIN ... ON", "SELECT count(*) FROM t a JOIN t b ON a.x < b.x", N * (N - 1) // 2),
]

CHILD = """
import json, resource, sqlite3, statistics, sys, time, viduvurar as v
engine, sql, reps, n, want = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), json.loads(sys.argv[5])
rows = [(i, (i * 7) % n) for i in range(n)]
if engine == "viduvurar":
    db = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER)")
    db.execute("CREATE TABLE side (n INTEGER PRIMARY KEY)")
    db.execute("BEGIN")
    for r in rows: db.execute("INSERT INTO t VALUES ($1, $2)", list(r))
    db.execute("COMMIT")
    def run(i):
        db.execute("INSERT INTO side VALUES ($1)", [i])
        return db.query(sql).rows
else:
    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER)")
    db.executemany("INSERT INTO t VALUES (?, ?)", rows)
    def run(i):
        return db.execute(sql).fetchall()
times = []
if sql:
    for i in range(reps):
        t = time.perf_counter(); got = run(i); times.append(time.perf_counter() - t)
        assert [tuple(r) for r in got] == [(want,)], got
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"ms": statistics.median(times) * 1000 if times else 0.0, "rss_mb": peak / 1024}))
"""


def child(engine, sql, want):
    done = subprocess.run([sys.executable, "-c", CHILD, engine, sql or "", str(reps), str(N), json.dumps(want)],
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


for name, sql, want in CASES:
    ours = child("viduvurar", sql, want)
    peer = child("sqlite3", sql, want)
    ratio = ours["ms"] / peer["ms"] if peer["ms"] else float("nan")
    print(f"{name:30s} viduvurar {ours['ms']:9.2f} ms {ours['rss_mb']:7.1f} MB   "
          f"sqlite3 {peer['ms']:9.2f} ms {peer['rss_mb']:7.1f} MB   ratio {ratio:6.2f}", flush=True)
