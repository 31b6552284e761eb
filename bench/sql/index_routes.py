"""The index routes of WHERE clauses at default settings, each beside Python's
sqlite3 running the same question in the same process: ours opened with
DatabaseOptions() (only the key derivation made fast), sqlite3 as Python
opens it (a third argument gives our page cache in pages instead). Both in
memory, over a notes table of N rows (first argument,
default 50,000) with a users table and a foreign key on notes.user_id:

    in_list      SELECT * FROM notes WHERE id IN ($1, $2, $3)
    text_ts      SELECT count(*) FROM notes WHERE created_at >= '<day>' AND created_at < '<next day>'
                 (a TEXT literal against an indexed TIMESTAMP column; sqlite3 stores ISO text)
    fts_count    SELECT count(*) FROM notes WHERE tsv @@ to_tsquery('english', $1)
                 (full-text index; sqlite3: FTS5 table, MATCH)
    gin_count    SELECT count(*) FROM notes WHERE meta @> '{"prio": "high", "pinned": true}'::jsonb
                 (GIN index; sqlite3: an index on the two json_extract expressions)
    timeline     SELECT id FROM notes WHERE user_id = $1 ORDER BY created_at DESC LIMIT 20
                 (index on (user_id, created_at) beside the foreign key's own index)

Beside each route, the same answer through the general path (a form no
route takes: `id + 0 IN`, `created_at + INTERVAL '0 seconds'`, `AND id IS
NOT NULL`) is timed over the first 10 runs, as the figure before the route.

Each statement runs `reps` times (second argument, default 200) with new
values each run where the shape allows, and a row committed into a side
table of ours before each run (untimed), so no kept result answers; the
median per statement and the ratio to sqlite3 are printed, and both
engines' answers are compared."""

import datetime, json, random, sqlite3, statistics, sys, time

import viduvurar as v

N = int(sys.argv[1]) if len(sys.argv) > 1 else 50_000
REPS = int(sys.argv[2]) if len(sys.argv) > 2 else 200
# Optional third argument: our page cache in pages (default: DatabaseOptions' own).
CACHE = int(sys.argv[3]) if len(sys.argv) > 3 else None
GENERAL_REPS = 10
USERS = max(N // 100, 1)
WORDS = ["fox", "dog", "cat", "river", "stone", "cloud", "green", "quick", "lazy", "bright", "night", "apple",
         "paper", "light", "storm", "field", "glass", "music", "sugar", "tiger"]
BASE = datetime.datetime(2024, 1, 1)

rng = random.Random(67)
rows = []
for i in range(1, N + 1):
    words = [rng.choice(WORDS) for _ in range(8)] + [f"w{rng.randrange(5000)}"]
    body = " ".join(words)
    created = BASE + datetime.timedelta(minutes=rng.randrange(365 * 24 * 60))
    meta = {"prio": rng.choice(["high", "low", "mid"]), "pinned": rng.random() < 0.2}
    rows.append((i, rng.randrange(1, USERS + 1), created, body, meta))

options = (v.DatabaseOptions(argon2_profile="iot") if CACHE is None
           else v.DatabaseOptions(argon2_profile="iot", cache_size=CACHE))
db = v.connect(None, key="k", options=options)
db.execute("CREATE TABLE side (n INTEGER PRIMARY KEY)")
db.execute("CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT)")
db.execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, user_id INTEGER REFERENCES users (id), "
           "created_at TIMESTAMP, body TEXT, tsv TSVECTOR, meta JSONB)")
db.execute("BEGIN")
for u in range(1, USERS + 1):
    db.execute("INSERT INTO users VALUES ($1, $2)", [u, f"user{u}"])
for i, u, created, body, meta in rows:
    db.execute("INSERT INTO notes VALUES ($1, $2, $3, $4, to_tsvector('english', $4), CAST($5 AS JSONB))",
               [i, u, created, body, json.dumps(meta)])
db.execute("COMMIT")
db.execute("CREATE INDEX notes_user_created ON notes (user_id, created_at)")
db.execute("CREATE INDEX notes_created ON notes (created_at)")
db.execute("CREATE INDEX notes_tsv ON notes USING FTS (tsv) WITH (config = 'english')")
db.execute("CREATE INDEX notes_meta ON notes USING GIN (meta)")

lite = sqlite3.connect(":memory:")
lite.execute("CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT)")
lite.execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, user_id INTEGER REFERENCES users (id), "
             "created_at TEXT, body TEXT, meta TEXT)")
lite.executemany("INSERT INTO users VALUES (?, ?)", [(u, f"user{u}") for u in range(1, USERS + 1)])
lite.executemany("INSERT INTO notes VALUES (?, ?, ?, ?, ?)",
                 [(i, u, c.strftime("%Y-%m-%d %H:%M:%S"), b, json.dumps(m)) for i, u, c, b, m in rows])
lite.execute("CREATE INDEX notes_user ON notes (user_id)")
lite.execute("CREATE INDEX notes_user_created ON notes (user_id, created_at)")
lite.execute("CREATE INDEX notes_created ON notes (created_at)")
lite.execute("CREATE INDEX notes_meta ON notes (json_extract(meta, '$.prio'), json_extract(meta, '$.pinned'))")
lite.execute("CREATE VIRTUAL TABLE notes_fts USING fts5(body, content='notes', content_rowid='id', "
             "tokenize='porter')")
lite.execute("INSERT INTO notes_fts (rowid, body) SELECT id, body FROM notes")
lite.commit()


def day(k):
    return (BASE + datetime.timedelta(days=k % 360)).strftime("%Y-%m-%d")


def in_list(k):
    ids = [rng.randrange(1, N + 1) for _ in range(3)]
    return (("SELECT * FROM notes WHERE id IN ($1, $2, $3)", ids),
            ("SELECT * FROM notes WHERE id IN (?, ?, ?)", ids), lambda r: sorted(x[0] for x in r),
            "SELECT * FROM notes WHERE id + 0 IN ($1, $2, $3)")


def text_ts(k):
    lo, hi = day(k), day(k + 1)
    return ((f"SELECT count(*) FROM notes WHERE created_at >= '{lo}' AND created_at < '{hi}'", []),
            (f"SELECT count(*) FROM notes WHERE created_at >= '{lo}' AND created_at < '{hi}'", []), None,
            f"SELECT count(*) FROM notes WHERE created_at + INTERVAL '0 seconds' >= '{lo}' "
            f"AND created_at + INTERVAL '0 seconds' < '{hi}'")


def fts_count(k):
    w = WORDS[k % len(WORDS)]
    return (("SELECT count(*) FROM notes WHERE tsv @@ to_tsquery('english', $1)", [f"{w} & w{k % 5000}"]),
            ("SELECT count(*) FROM notes_fts WHERE notes_fts MATCH ?", [f"{w} AND w{k % 5000}"]), None,
            "SELECT count(*) FROM notes WHERE tsv @@ to_tsquery('english', $1) AND id IS NOT NULL")


def gin_count(k):
    prio = ["high", "low", "mid"][k % 3]
    return ((f"SELECT count(*) FROM notes WHERE meta @> CAST('{{\"prio\": \"{prio}\", \"pinned\": true}}' AS JSONB)",
             []),
            (f"SELECT count(*) FROM notes WHERE json_extract(meta, '$.prio') = '{prio}' "
             "AND json_extract(meta, '$.pinned') = 1", []), None,
            f"SELECT count(*) FROM notes WHERE meta @> CAST('{{\"prio\": \"{prio}\", \"pinned\": true}}' AS JSONB) "
            "AND id IS NOT NULL")


def timeline(k):
    u = 1 + k % USERS
    # Ties of created_at are unlikely at minute resolution; the ids are compared as sets.
    return (("SELECT id FROM notes WHERE user_id = $1 ORDER BY created_at DESC LIMIT 20", [u]),
            ("SELECT id FROM notes WHERE user_id = ? ORDER BY created_at DESC LIMIT 20", [u]),
            lambda r: sorted(x[0] for x in r),
            "SELECT id FROM notes WHERE user_id = $1 ORDER BY created_at + INTERVAL '0 seconds' DESC LIMIT 20")


side = 0
for name, make in [("in_list", in_list), ("text_ts", text_ts), ("fts_count", fts_count),
                   ("gin_count", gin_count), ("timeline", timeline)]:
    first = make(0)[0][0]
    print(f"{name}: {db.query('EXPLAIN ' + first, make(0)[0][1]).rows[0][0]}", flush=True)
    ours, general, peer = [], [], []
    for k in range(REPS):
        (q, p), (lq, lp), key, gq = make(k)
        side += 1
        db.execute("INSERT INTO side VALUES ($1)", [side])
        t = time.perf_counter(); r = db.query(q, p).rows; ours.append(time.perf_counter() - t)
        if k < GENERAL_REPS:
            side += 1
            db.execute("INSERT INTO side VALUES ($1)", [side])
            t = time.perf_counter(); g = db.query(gq, p).rows; general.append(time.perf_counter() - t)
            assert sorted(map(tuple, g)) == sorted(map(tuple, r)), (name, gq)
        t = time.perf_counter(); s = lite.execute(lq, lp).fetchall(); peer.append(time.perf_counter() - t)
        if key: r, s = key(r), key(s)
        else: r, s = [tuple(x) for x in r], [tuple(x) for x in s]
        assert r == s, (name, q, r, s)
    o, g, s = statistics.median(ours), statistics.median(general), statistics.median(peer)
    print(f"{name:10s} viduvurar {o * 1e6:9.1f} us  (general path {g * 1e6:9.1f} us)  sqlite3 {s * 1e6:9.1f} us  "
          f"ratio {o / s:6.2f}", flush=True)
db.close()
