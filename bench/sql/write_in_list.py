"""DELETE and UPDATE by IN lists of ids, beside sqlite3 and beside the same
statements written so that no key can serve them (`id + 0 IN (...)`, read
as a walk of the whole table). One file database of each engine at default
settings (ours with DatabaseOptions(), only the key derivation made fast),
N rows (first argument, default 100,000) of `t (id INTEGER PRIMARY KEY,
a INTEGER, s TEXT)` with an index on a:

    update_by_id    500 `UPDATE t SET s = $1 WHERE id IN ($2, ..., $11)`, one transaction
    update_by_a     500 `UPDATE t SET s = $1 WHERE a IN ($2, ..., $6)` (a unique per row), one transaction
    delete_by_id    500 `DELETE FROM t WHERE id IN ($1, ..., $10)`, one transaction

Each step runs on a fresh copy of the loaded databases; the walk form runs
only its first 20 statements (it reads the whole table each time) and is
reported per statement beside the keyed form. Rows of both engines are
compared after each step."""

import os, random, shutil, sqlite3, sys, tempfile, time

import viduvurar as v

N = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
STATEMENTS = 500
WALKED = 20
rng = random.Random(72)
folder = tempfile.mkdtemp(prefix="write_in_list_")
options = v.DatabaseOptions(argon2_profile="iot")
seed_ours, seed_lite = os.path.join(folder, "seed.vdb"), os.path.join(folder, "seed.sqlite")
rows = [(i, (i * 7919) % N, f"s{i}") for i in range(1, N + 1)]

d = v.connect(seed_ours, key="k", options=options)
d.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)")
d.execute("BEGIN")
for r in rows:
    d.execute("INSERT INTO t VALUES ($1, $2, $3)", list(r))
d.execute("COMMIT")
d.execute("CREATE INDEX t_a ON t (a)")
d.close()
s = sqlite3.connect(seed_lite)
s.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)")
s.executemany("INSERT INTO t VALUES (?, ?, ?)", rows)
s.execute("CREATE INDEX t_a ON t (a)")
s.commit()
s.close()


def fresh(tag):
    for f in os.listdir(folder):
        if f.startswith("seed.vdb"):
            shutil.copyfile(os.path.join(folder, f), os.path.join(folder, tag + f[len("seed"):]))
    shutil.copyfile(seed_lite, os.path.join(folder, tag + ".sqlite"))
    return (v.connect(os.path.join(folder, tag + ".vdb"), key="k", options=options),
            sqlite3.connect(os.path.join(folder, tag + ".sqlite")))


def in_list(count, first):
    return ", ".join(f"${first + i}" for i in range(count))


def lists(count):
    return [[rng.randrange(1, N + 1) for _ in range(count)] for _ in range(STATEMENTS)]


STEPS = [
    ("update_by_id", "UPDATE t SET s = $1 WHERE {col} IN ({ins})", "id", 10, True),
    ("update_by_a", "UPDATE t SET s = $1 WHERE {col} IN ({ins})", "a", 5, True),
    ("delete_by_id", "DELETE FROM t WHERE {col} IN ({ins})", "id", 10, False),
]

print(f"{N} rows; load {os.getloadavg()[0]:.1f}", flush=True)
for name, text, col, count, sets in STEPS:
    values = lists(count)
    first = 2 if sets else 1
    keyed = text.format(col=col, ins=in_list(count, first))
    walked = text.format(col=f"{col} + 0", ins=in_list(count, first))
    lite = text.format(col=col, ins=", ".join("?" * count)).replace("$1", "?")
    d, s = fresh(name)
    params = [([f"x{k}"] if sets else []) + ids for k, ids in enumerate(values)]
    t = time.perf_counter()
    d.execute("BEGIN")
    for p in params:
        d.execute(keyed, p)
    d.execute("COMMIT")
    ours = time.perf_counter() - t
    t = time.perf_counter()
    for p in params:
        s.execute(lite, p)
    s.commit()
    peer = time.perf_counter() - t
    a = [tuple(r) for r in d.query("SELECT id, a, s FROM t ORDER BY id").rows]
    b = s.execute("SELECT id, a, s FROM t ORDER BY id").fetchall()
    assert a == b, name
    d.close()
    s.close()
    d, _ = fresh(name + "_walk")
    t = time.perf_counter()
    d.execute("BEGIN")
    for p in params[:WALKED]:
        d.execute(walked, p)
    d.execute("COMMIT")
    walk = (time.perf_counter() - t) / WALKED
    d.close()
    per = ours / STATEMENTS
    print(f"{name:13s} viduvurar {ours * 1e3:8.1f} ms  sqlite3 {peer * 1e3:8.1f} ms  ratio {ours / peer:5.2f}  "
          f"per statement {per * 1e6:8.1f} us, walked {walk * 1e6:10.1f} us ({walk / per:6.1f}x)", flush=True)
shutil.rmtree(folder)
