"""Write statements of a notes application at default settings, each beside
Python's sqlite3 doing the same in the same process: ours opened with
DatabaseOptions() (only the key derivation made fast), sqlite3 as Python
opens it. Both on files in one temporary folder, over N notes (first
argument, default 50,000; a TSVECTOR of the body and a JSONB of flags) of
500 users, with a comments table whose rows (two per note) reference notes
ON DELETE CASCADE:

    create_indexes  four CREATE INDEX on notes, one statement each:
                    (user_id, created_at), (created_at), a full-text index
                    on tsv and a GIN index on meta (sqlite3: the same two,
                    an FTS5 table filled from the bodies, an index on the
                    two json_extract expressions)
    updates         5,000 `UPDATE notes SET title = $1 WHERE id = $2` in one
                    transaction, ids spread over the table
    cascade_delete  `DELETE FROM notes WHERE id > $1 AND id <= $2` over 1,000
                    notes (their index entries, and their 2,000 comments by
                    the cascade), committed

Each run (`reps` of them, second argument, default 3) takes a fresh copy of
each engine's loaded database and runs the three steps on it in that order;
the median of each step is printed with the ratio to sqlite3. The rows of
both engines are compared after each step."""

import datetime, json, os, random, shutil, sqlite3, statistics, sys, tempfile, time

import viduvurar as v

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "groups"))
# The notes group of run.py builds the same four indexes (sqlite3: their nearest forms).
from notes import LITE_INDEXES, OURS_INDEXES as INDEXES  # noqa: E402

N = int(sys.argv[1]) if len(sys.argv) > 1 else 50_000
REPS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
USERS = 500
UPDATES = 5_000
DELETED = 1_000
BASE = datetime.datetime(2024, 1, 1)
WORDS = ["fox", "dog", "cat", "river", "stone", "cloud", "green", "quick", "lazy", "bright", "night", "apple"]

rng = random.Random(67)
notes = []
for i in range(1, N + 1):
    created = BASE + datetime.timedelta(minutes=rng.randrange(365 * 24 * 60))
    title = " ".join(rng.choice(WORDS) for _ in range(3)) + f" {i}"
    body = " ".join(rng.choice(WORDS) for _ in range(30))
    meta = {"prio": rng.choice(["high", "low", "mid"]), "pinned": rng.random() < 0.2}
    notes.append((i, rng.randrange(1, USERS + 1), created, title, body, json.dumps(meta)))
update_ids = rng.sample(range(1, N + 1), UPDATES)
delete_from = N // 2
folder = tempfile.mkdtemp(prefix="write_cost_")
ours_seed, lite_seed = os.path.join(folder, "seed.vdb"), os.path.join(folder, "seed.sqlite")
options = v.DatabaseOptions(argon2_profile="iot")

db = v.connect(ours_seed, key="k", options=options)
db.execute("CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT)")
db.execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, user_id INTEGER REFERENCES users (id), "
           "created_at TIMESTAMP, title TEXT, body TEXT, tsv TSVECTOR, meta JSONB)")
db.execute("CREATE TABLE comments (id INTEGER PRIMARY KEY, note_id INTEGER REFERENCES notes (id) ON DELETE CASCADE, "
           "body TEXT)")
db.execute("BEGIN")
for u in range(1, USERS + 1):
    db.execute("INSERT INTO users VALUES ($1, $2)", [u, f"user{u}"])
for row in notes:
    db.execute("INSERT INTO notes VALUES ($1, $2, $3, $4, $5, to_tsvector('english', $5), CAST($6 AS JSONB))",
               list(row))
for i in range(1, N + 1):
    for k in (0, 1):
        db.execute("INSERT INTO comments VALUES ($1, $2, $3)", [2 * i + k, i, f"comment {k} on {i}"])
db.execute("COMMIT")
db.close()

lite = sqlite3.connect(lite_seed)
lite.execute("PRAGMA foreign_keys = ON")
lite.execute("CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT)")
lite.execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, user_id INTEGER REFERENCES users (id), "
             "created_at TEXT, title TEXT, body TEXT, meta TEXT)")
lite.execute("CREATE TABLE comments (id INTEGER PRIMARY KEY, note_id INTEGER REFERENCES notes (id) ON DELETE CASCADE, "
             "body TEXT)")
lite.execute("CREATE INDEX comments_note ON comments (note_id)")
lite.executemany("INSERT INTO users VALUES (?, ?)", [(u, f"user{u}") for u in range(1, USERS + 1)])
lite.executemany("INSERT INTO notes VALUES (?, ?, ?, ?, ?, ?)",
                 [(i, u, c.strftime("%Y-%m-%d %H:%M:%S"), t, b, m) for i, u, c, t, b, m in notes])
lite.executemany("INSERT INTO comments VALUES (?, ?, ?)",
                 [(2 * i + k, i, f"comment {k} on {i}") for i in range(1, N + 1) for k in (0, 1)])
lite.commit()
lite.close()


def fresh(tag):
    ours, peer = os.path.join(folder, f"{tag}.vdb"), os.path.join(folder, f"{tag}.sqlite")
    for f in os.listdir(folder):
        if f.startswith(tag + "."):
            os.remove(os.path.join(folder, f))
    # The database and the files beside it (its key file among them).
    for f in os.listdir(folder):
        if f.startswith("seed.vdb"):
            shutil.copyfile(os.path.join(folder, f), os.path.join(folder, tag + f[len("seed"):]))
    shutil.copyfile(lite_seed, peer)
    d = v.connect(ours, key="k", options=options)
    s = sqlite3.connect(peer)
    s.execute("PRAGMA foreign_keys = ON")
    return d, s


def create_indexes(d, s):
    t = time.perf_counter()
    for ix in INDEXES:
        d.execute(ix)
    ours = time.perf_counter() - t
    t = time.perf_counter()
    for ix in LITE_INDEXES:
        s.execute(ix)
    s.commit()
    return ours, time.perf_counter() - t


def updates(d, s):
    t = time.perf_counter()
    d.execute("BEGIN")
    for k, i in enumerate(update_ids):
        d.execute("UPDATE notes SET title = $1 WHERE id = $2", [f"edited {k}", i])
    d.execute("COMMIT")
    ours = time.perf_counter() - t
    t = time.perf_counter()
    for k, i in enumerate(update_ids):
        s.execute("UPDATE notes SET title = ? WHERE id = ?", (f"edited {k}", i))
    s.commit()
    return ours, time.perf_counter() - t


def cascade_delete(d, s):
    t = time.perf_counter()
    d.execute("DELETE FROM notes WHERE id > $1 AND id <= $2", [delete_from, delete_from + DELETED])
    ours = time.perf_counter() - t
    t = time.perf_counter()
    s.execute("DELETE FROM notes WHERE id > ? AND id <= ?", (delete_from, delete_from + DELETED))
    s.commit()
    return ours, time.perf_counter() - t


CHECKS = ["SELECT count(*), sum(length(title)) FROM notes", "SELECT count(*), sum(note_id) FROM comments",
          "SELECT count(*) FROM notes WHERE user_id = 7"]

print(f"{N} notes, {2 * N} comments; load {os.getloadavg()[0]:.1f}", flush=True)
STEPS = [("create_indexes", create_indexes), ("updates", updates), ("cascade_delete", cascade_delete)]
times = {name: ([], []) for name, _ in STEPS}
for r in range(REPS):
    d, s = fresh("run")
    for name, step in STEPS:
        o, p = step(d, s)
        times[name][0].append(o)
        times[name][1].append(p)
        for q in CHECKS:
            a, b = [tuple(x) for x in d.query(q).rows], s.execute(q).fetchall()
            assert a == b, (name, q, a, b)
    d.close()
    s.close()
for name, _ in STEPS:
    o, p = statistics.median(times[name][0]), statistics.median(times[name][1])
    print(f"{name:15s} viduvurar {o * 1e3:9.1f} ms  sqlite3 {p * 1e3:9.1f} ms  ratio {o / p:6.2f}", flush=True)
shutil.rmtree(folder)
