"""A notes application against sqlite3: 50,000 notes of 500 users (whatever
--rows says), each with a title, a body of nine words, a TSVECTOR of the body
and a JSONB of flags, and 100,000 comments referencing the notes ON DELETE
CASCADE. Ours indexes notes on (user_id, created_at) and created_at, with a
full-text index on the TSVECTOR and a GIN index on the JSONB (the foreign key
keeps an index of its own); sqlite3 has the same two plain indexes, an index on
user_id and on comments.note_id (it makes none for a foreign key), an FTS5
table over the bodies and an index on the two json_extract expressions the
containment count reads. created_at is a TIMESTAMP here, ISO text in sqlite3.
DuckDB is left out (no full-text or containment index of the same kind).

  notes_point_5000          5,000 `SELECT title, body FROM notes WHERE id = $1`
  notes_in_list_1000        1,000 `... WHERE id IN ($1, $2, $3)`
  notes_timeline_500        500 `WHERE user_id = $1 ORDER BY created_at DESC LIMIT 20`
  notes_day_count_360       360 counts of one day, a TEXT literal against created_at
  notes_fts_count_50        50 `count(*) ... WHERE tsv @@ to_tsquery(...)` (FTS5 MATCH)
  notes_gin_count_30        30 `count(*) ... WHERE meta @> '{"prio": .., "pinned": true}'`
  notes_report_month_12     a month's ten busiest users, for twelve months
  notes_report_comments_4   a quarter's users by comments on their notes (a join)
  notes_create_indexes      the four indexes over the loaded notes, one statement each
  notes_update_5000_txn     5,000 `UPDATE notes SET title = $1 WHERE id = $2`, one transaction
  notes_cascade_delete_1000 one DELETE of 1,000 notes and, by the cascade, their 2,000 comments

Every statement's values come from a seeded generator, so each engine runs the
same statements; a read's repeats run after a commit of ours elsewhere, as in
every read workload of the driver."""

from __future__ import annotations

import datetime
import json
import random

NOTES = 50_000
USERS = 500
WORDS = ["fox", "dog", "cat", "river", "stone", "cloud", "green", "quick", "lazy", "bright", "night", "apple",
         "paper", "light", "storm", "field", "glass", "music", "sugar", "tiger"]
BASE = datetime.datetime(2024, 1, 1)
_rows = None


def rows() -> list:
    """(id, user_id, created_at, title, body, meta JSON text), made once."""
    global _rows
    if _rows is None:
        rng = random.Random(67)
        _rows = []
        for i in range(1, NOTES + 1):
            body = " ".join([rng.choice(WORDS) for _ in range(8)] + [f"w{rng.randrange(5000)}"])
            created = BASE + datetime.timedelta(minutes=rng.randrange(365 * 24 * 60))
            meta = {"prio": rng.choice(["high", "low", "mid"]), "pinned": rng.random() < 0.2}
            _rows.append((i, rng.randrange(1, USERS + 1), created, f"note {i}", body, json.dumps(meta)))
    return _rows


def iso(t: datetime.datetime) -> str:
    return t.strftime("%Y-%m-%d %H:%M:%S")


def day(k: int) -> str:
    return (BASE + datetime.timedelta(days=k)).strftime("%Y-%m-%d")


def month(k: int) -> str:
    return f"{2024 + k // 12}-{k % 12 + 1:02d}-01"


OURS_INDEXES = ["CREATE INDEX notes_user_created ON notes (user_id, created_at)",
                "CREATE INDEX notes_created ON notes (created_at)",
                "CREATE INDEX notes_tsv ON notes USING FTS (tsv) WITH (config = 'english')",
                "CREATE INDEX notes_meta ON notes USING GIN (meta)"]
LITE_INDEXES = ["CREATE INDEX notes_user_created ON notes (user_id, created_at)",
                "CREATE INDEX notes_created ON notes (created_at)",
                "CREATE VIRTUAL TABLE notes_fts USING fts5(body, content='notes', content_rowid='id', "
                "tokenize='porter')",
                "INSERT INTO notes_fts (rowid, body) SELECT id, body FROM notes",
                "CREATE INDEX notes_meta ON notes (json_extract(meta, '$.prio'), json_extract(meta, '$.pinned'))"]


def tables(e, d):
    """The three tables filled, without the notes indexes (untimed)."""
    lite = e.name == "sqlite3"
    e.execute("CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT)")
    e.execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, user_id INTEGER REFERENCES users (id), "
              f"created_at {'TEXT' if lite else 'TIMESTAMP'}, title TEXT, body TEXT, "
              f"{'meta TEXT' if lite else 'tsv TSVECTOR, meta JSONB'})")
    e.execute("CREATE TABLE comments (id INTEGER PRIMARY KEY, "
              "note_id INTEGER REFERENCES notes (id) ON DELETE CASCADE, body TEXT)")
    if lite:
        e.execute("CREATE INDEX notes_user ON notes (user_id)")
        e.execute("CREATE INDEX comments_note ON comments (note_id)")
    e.execute("BEGIN")
    for u in range(1, USERS + 1):
        e.execute("INSERT INTO users VALUES ($1, $2)", [u, f"user{u}"])
    for i, u, created, title, body, meta in rows():
        if lite:
            e.execute("INSERT INTO notes VALUES ($1, $2, $3, $4, $5, $6)", [i, u, iso(created), title, body, meta])
        else:
            e.execute("INSERT INTO notes VALUES ($1, $2, $3, $4, $5, to_tsvector('english', $5), CAST($6 AS JSONB))",
                      [i, u, created, title, body, meta])
    for i in range(1, NOTES + 1):
        for k in (0, 1):
            e.execute("INSERT INTO comments VALUES ($1, $2, $3)", [2 * i + k, i, f"comment {k} on {i}"])
    e.execute("COMMIT")


def create_indexes(e, d=None):
    for sql in (LITE_INDEXES if e.name == "sqlite3" else OURS_INDEXES):
        e.execute(sql)


def loaded(e, d):
    """The application's database: the tables and every index."""
    tables(e, d)
    create_indexes(e)


def point_reads(e, d):
    rng = random.Random(1)
    for _ in range(5000):
        e.rows("SELECT title, body FROM notes WHERE id = $1", [rng.randrange(1, NOTES + 1)])


def in_lists(e, d):
    rng = random.Random(2)
    for _ in range(1000):
        e.rows("SELECT * FROM notes WHERE id IN ($1, $2, $3)", [rng.randrange(1, NOTES + 1) for _ in range(3)])


def timelines(e, d):
    for u in range(1, 501):
        e.rows("SELECT id, title FROM notes WHERE user_id = $1 ORDER BY created_at DESC LIMIT 20",
               [1 + (u * 7) % USERS])


def day_counts(e, d):
    for k in range(360):
        e.rows(f"SELECT count(*) FROM notes WHERE created_at >= '{day(k)}' AND created_at < '{day(k + 1)}'")


def fts_counts(e, d):
    for k in range(50):
        w, rare = WORDS[k % len(WORDS)], f"w{(k * 97) % 5000}"
        if e.name == "sqlite3":
            e.rows("SELECT count(*) FROM notes_fts WHERE notes_fts MATCH $1", [f"{w} AND {rare}"])
        else:
            e.rows("SELECT count(*) FROM notes WHERE tsv @@ to_tsquery('english', $1)", [f"{w} & {rare}"])


def gin_counts(e, d):
    for k in range(30):
        prio = ["high", "low", "mid"][k % 3]
        if e.name == "sqlite3":
            e.rows(f"SELECT count(*) FROM notes WHERE json_extract(meta, '$.prio') = '{prio}' "
                   "AND json_extract(meta, '$.pinned') = 1")
        else:
            e.rows(f"SELECT count(*) FROM notes WHERE meta @> CAST('{{\"prio\": \"{prio}\", \"pinned\": true}}' "
                   "AS JSONB)")


def month_reports(e, d):
    for k in range(12):
        e.rows("SELECT user_id, count(*), max(created_at) FROM notes "
               f"WHERE created_at >= '{month(k)}' AND created_at < '{month(k + 1)}' "
               "GROUP BY user_id ORDER BY count(*) DESC, user_id LIMIT 10")


def comment_reports(e, d):
    for q in range(4):
        e.rows("SELECT n.user_id, count(*) FROM notes n JOIN comments c ON c.note_id = n.id "
               f"WHERE n.created_at >= '{month(3 * q)}' AND n.created_at < '{month(3 * q + 3)}' "
               "GROUP BY n.user_id ORDER BY count(*) DESC, n.user_id LIMIT 10")


def updates(e, d):
    ids = random.Random(3).sample(range(1, NOTES + 1), 5000)
    e.execute("BEGIN")
    for k, i in enumerate(ids):
        e.execute("UPDATE notes SET title = $1 WHERE id = $2", [f"edited {k}", i])
    e.execute("COMMIT")


def cascade_delete(e, d):
    e.execute("DELETE FROM notes WHERE id > $1 AND id <= $2", [NOTES // 2, NOTES // 2 + 1000])


def workloads(h):
    def w(name, setup, run, reads=True):
        return h.Workload(name, "notes", setup, run, reads=reads, duck=False, target="<= 1.5")
    return [
        w("notes_point_5000", loaded, point_reads),
        w("notes_in_list_1000", loaded, in_lists),
        w("notes_timeline_500", loaded, timelines),
        w("notes_day_count_360", loaded, day_counts),
        w("notes_fts_count_50", loaded, fts_counts),
        w("notes_gin_count_30", loaded, gin_counts),
        w("notes_report_month_12", loaded, month_reports),
        w("notes_report_comments_4", loaded, comment_reports),
        w("notes_create_indexes", tables, create_indexes, reads=False),
        w("notes_update_5000_txn", loaded, updates, reads=False),
        w("notes_cascade_delete_1000", loaded, cascade_delete, reads=False),
    ]


def space(h):
    """The data the driver's space report loads: the whole application."""
    return ("notes application (50,000 notes, 100,000 comments, every index)", loaded, ("viduvurar", "sqlite3"))
