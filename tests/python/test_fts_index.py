"""Full-text indexes answer exactly what the full scan answers.

The full scan of a query is the same query with "AND <key> IS NOT NULL"
added, which no index path takes. Queries are checked from the index alone
(key columns only) and through the inverted scan (whole rows), on a table
keyed by one INTEGER and on one keyed by two columns, before and after
random UPDATEs and DELETEs, some of them rolled back.
"""

import random

import pytest

import viduvurar as v

QUERIES = [
    "cat & dog",
    "cat & !dog",
    "ca:*",
    "cat:A & dog",
    "cat <-> dog",
    "cat <2> dog <-> fish",
    "cat | dog",
    "dog <-> dog",
    "fish & cat & dog",
    "quokka",
]

STEMS = ["cat", "dog", "fish"] + [f"w{chr(97 + i // 26)}{chr(97 + i % 26)}" for i in range(297)]
ENDINGS = ["", "", "s", "ing", "ed"]
STOP_WORDS = ["the", "and", "a", "of", "to", "in"]


def word(rng):
    stem = rng.choice(STEMS[:3]) if rng.random() < 0.35 else rng.choice(STEMS)
    return stem + rng.choice(ENDINGS)


def sentence(rng, n):
    return " ".join(rng.choice(STOP_WORDS) if rng.random() < 0.2 else word(rng) for _ in range(n))


# The title ($2) at weight A over positions the body's ($3) words also use.
VECTOR = "setweight(to_tsvector('simple', $2), 'A') || to_tsvector('simple', $3)"


@pytest.fixture(scope="module")
def db():
    rng = random.Random(20261214)
    db = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    db.execute("CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT, tv TSVECTOR)")
    db.execute("CREATE TABLE docs2 (a INTEGER, b TEXT, body TEXT, tv TSVECTOR, PRIMARY KEY (a, b))")
    db.execute("BEGIN")
    for i in range(1, 3001):
        title, body = sentence(rng, rng.randint(1, 4)), sentence(rng, rng.randint(3, 30))
        db.execute(f"INSERT INTO docs VALUES ($1, $3, {VECTOR})", [i, title, body])
        db.execute(f"INSERT INTO docs2 VALUES ($1 % 7, 'k' || CAST($1 AS TEXT), $3, {VECTOR})", [i, title, body])
    db.execute("COMMIT")
    # One index built over the rows, the others filled row by row.
    db.execute("CREATE INDEX fb ON docs USING FTS (body)")
    db.execute("CREATE INDEX ft ON docs USING FTS (tv) WITH (config = 'simple')")
    db.execute("CREATE INDEX fb2 ON docs2 USING FTS (body)")
    db.execute("CREATE INDEX ft2 ON docs2 USING FTS (tv) WITH (config = 'simple')")
    return db


def check_all(db):
    for column, config in (("body", "english"), ("tv", "simple")):
        for q in QUERIES:
            match = f"{column} @@ to_tsquery('{config}', $1)"
            full = db.query(f"SELECT id FROM docs WHERE {match} AND id IS NOT NULL ORDER BY id", [q]).rows
            assert db.query(f"SELECT id FROM docs WHERE {match}", [q]).rows == full, (column, q)
            whole = db.query(f"SELECT * FROM docs WHERE {match} AND id IS NOT NULL ORDER BY id", [q]).rows
            assert db.query(f"SELECT * FROM docs WHERE {match} ORDER BY id", [q]).rows == whole, (column, q)
            full2 = db.query(f"SELECT a, b FROM docs2 WHERE {match} AND a IS NOT NULL ORDER BY a, b", [q]).rows
            assert db.query(f"SELECT a, b FROM docs2 WHERE {match} ORDER BY a, b", [q]).rows == full2, (column, q)
            assert sorted(db.query(f"SELECT a, b FROM docs2 WHERE {match}", [q]).rows) == full2, (column, q)


def test_index_answers_equal_the_full_scan(db):
    counts = [len(db.query("SELECT id FROM docs WHERE body @@ to_tsquery('english', $1)", [q]).rows)
              for q in ("cat & dog", "cat <-> dog", "dog <-> dog")]
    assert all(c > 0 for c in counts), counts
    check_all(db)


def test_index_answers_stay_equal_after_random_writes(db):
    rng = random.Random(77)
    for step in range(500):
        rolled_back = rng.random() < 0.2
        if rolled_back:
            db.execute("BEGIN")
        i = rng.randint(1, 3000)
        if rng.random() < 0.3:
            db.execute("DELETE FROM docs WHERE id = $1", [i])
            db.execute("DELETE FROM docs2 WHERE b = 'k' || CAST($1 AS TEXT)", [i])
        else:
            title, body = sentence(rng, rng.randint(1, 4)), sentence(rng, rng.randint(3, 30))
            db.execute(f"UPDATE docs SET body = $3, tv = {VECTOR} WHERE id = $1", [i, title, body])
            db.execute(f"UPDATE docs2 SET body = $3, tv = {VECTOR} WHERE b = 'k' || CAST($1 AS TEXT)",
                       [i, title, body])
        if rolled_back:
            db.execute("ROLLBACK")
    check_all(db)


def test_a_tripped_token_stops_the_index_only_answer(db):
    token = v.CancelToken()
    token.cancel()
    db.set_cancel(token)
    try:
        with pytest.raises(v.OperationalError, match="^storage error: the operation was cancelled$"):
            db.query("SELECT id FROM docs WHERE body @@ to_tsquery('english', 'cat')")
    finally:
        db.set_cancel(None)
    assert db.query("SELECT count(*) FROM docs WHERE id = 1").rows in ([(0,)], [(1,)])


def test_index_answers_stay_equal_through_transactions_of_inserts(db):
    # Entries written by INSERTs inside a transaction meet UPDATEs, DELETEs,
    # upserts, savepoint rollbacks and whole rollbacks of the same rows.
    rng = random.Random(4242)
    last_id = 3000
    for _ in range(40):
        db.execute("BEGIN")
        savepoint = False
        for _ in range(rng.randint(5, 40)):
            r = rng.random()
            title, body = sentence(rng, rng.randint(1, 4)), sentence(rng, rng.randint(3, 30))
            i = rng.randint(1, last_id)
            if r < 0.4:
                last_id += 1
                db.execute(f"INSERT INTO docs VALUES ($1, $3, {VECTOR})", [last_id, title, body])
                db.execute(f"INSERT INTO docs2 VALUES ($1 % 7, 'k' || CAST($1 AS TEXT), $3, {VECTOR})",
                           [last_id, title, body])
            elif r < 0.55:
                db.execute("DELETE FROM docs WHERE id = $1", [i])
                db.execute("DELETE FROM docs2 WHERE b = 'k' || CAST($1 AS TEXT)", [i])
            elif r < 0.7:
                db.execute(f"UPDATE docs SET body = $3, tv = {VECTOR} WHERE id = $1", [i, title, body])
            elif r < 0.85:
                db.execute(f"INSERT INTO docs VALUES ($1, $3, {VECTOR}) ON CONFLICT (id) DO UPDATE "
                           "SET body = excluded.body, tv = excluded.tv", [i, title, body])
            elif not savepoint:
                db.execute("SAVEPOINT s")
                savepoint = True
            else:
                db.execute("ROLLBACK TO SAVEPOINT s")
        db.execute("ROLLBACK" if rng.random() < 0.25 else "COMMIT")
    check_all(db)


def test_index_answers_stay_equal_after_inserts_out_of_key_order(db):
    # One transaction's rows queued in shuffled key order (the entries of a
    # term then arrive out of key order and must still land in place), with
    # terms that are prefixes of one another (cat, cats, catting).
    rng = random.Random(515)
    ids = list(range(6001, 6401))
    rng.shuffle(ids)
    db.execute("BEGIN")
    for i in ids:
        title, body = sentence(rng, rng.randint(1, 4)), sentence(rng, rng.randint(3, 30))
        db.execute(f"INSERT INTO docs VALUES ($1, $3, {VECTOR})", [i, title, body])
        db.execute(f"INSERT INTO docs2 VALUES ($1 % 7, 'k' || CAST($1 AS TEXT), $3, {VECTOR})", [i, title, body])
    db.execute("COMMIT")
    assert db.query("SELECT count(*) FROM docs WHERE id > 6000").rows == [(400,)]
    check_all(db)
