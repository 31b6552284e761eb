"""Large values, wide rows and big tables: rows past one page and values that
grow and shrink, on both engines.

One seed builds:
  - `big`: an integer key, a small integer `n`, TEXT `s`, BLOB `b`, JSONB
    `j` and a short-ish TEXT `tag`, holding values from empty to a few
    hundred KB (built here and passed as parameters), with random secondary
    indexes (on `n`, on `tag`, on both), a GIN index on `j` (either class),
    a full-text index on `s`, and in some seeds STORED generated columns over
    `n` and over `s`;
  - `wide`: 50 to 300 columns of INTEGER, TEXT and BLOB, many NULL, some texts
    long enough to push the row past one page;
  - `lk`: a composite primary key of two long texts; `bk`: one of a BLOB over
    the bytes a key encoding escapes (0x00, 0x01, 0xFF, ...) and a text;
  - `uq`: a UNIQUE long text and a plainly indexed long text;
  - `pl`: no secondary index, so that its cached point and range writes take
    the compiled plans.
The writes: INSERT of big rows, UPDATE that grows a value from a few bytes to
hundreds of KB and back, UPDATE of one small column of a row holding a huge
one (alone, over key ranges, over a column added later), concatenation
growing values, key moves, upserts, RETURNING, DELETE of big rows and INSERT
of others (page reuse), TRUNCATE, statements over thousands of rows from a
recursive WITH (tree splits and merges), big rows copied between tables,
writes of which one row is refused (duplicates, keys past the limit, NULL in
NOT NULL) leaving nothing behind; all of it also inside explicit transactions
with savepoints, rolled back or committed, our file closed and opened again
(or replaced by a compacted copy or a backup our database wrote), and in some
seeds under a page cache of a few pages or with secure delete. After each phase the
tables are read back (lengths, edges with substr, whole values compared by
digest), sorted, grouped, made DISTINCT, windowed and set-combined on long
texts (near twins, equal up to their last characters, included), joined on
long keys, looked up with keys past the limit, and our integrity check must
stay clean.

Keys past the limit: an index or primary key here holds at most 2,048
encoded bytes; PostgreSQL's B-tree entries hold up to 2,704 bytes after
compression. Keys over the limit are random letters (which PostgreSQL cannot
compress) of 3,000 bytes or more, refused by both engines; the statement must
leave nothing behind. Keys between the two limits are never generated.

Kept out on purpose:
  - SUBSTR with a start below 1 (counted from the end here);
  - `||` on BLOBs (text concatenation here: BLOBs are only replaced whole);
  - REPEAT and OCTET_LENGTH, which this engine does not have (long values
    come as parameters, LENGTH of a BLOB counts its bytes);
  - NULLs in sorts on long texts (NULL sorts below every value here, above
    every value in PostgreSQL);
  - with a GIN index, JSON strings past the 2,048-byte key of a jsonb_ops
    entry; with a full-text index, words past it (PostgreSQL skips words over
    2,047 characters);
  - this engine has no md5(): whole values are fetched and compared by a
    digest computed here (`digest`);
  - phrase queries and ranks over big documents (PostgreSQL caps positions at
    16,383);
  - a word run into a non-ASCII character ('字alpha'): words are cut at
    Unicode word boundaries here, where PostgreSQL's parser (C locale) takes
    every non-ASCII character for a letter; texts are joined with a space;
  - CREATE TABLE ... AS (every table here declares its primary key);
  - error messages are our own.
"""
from __future__ import annotations

import hashlib
import json
import string

import peer
from peer import Outcome, Query, Workload

ALPHA = string.ascii_letters + string.digits
PATTERNS = ["ab", "x", "hello world ", "é", "日本語", "a\nb", "🙂z", " "]
SIZES = [0, 1, 10, 100, 1000, 1900, 1915, 1920, 1925, 2100, 4000, 8092, 8093, 9000,
         16184, 16185, 40000, 100000, 300000]
WORDS = ["alpha", "beta", "gamma", "delta", "river", "stone", "cloud", "ember"]

# A statement ours answers with its integrity check, PostgreSQL with "clean".
INTEGRITY = "-- integrity check"


class Pair(peer.Pair):
    """The usual pair, plus `INTEGRITY` run as our file's integrity check."""

    def compare(self, q):
        if q.sql == INTEGRITY:
            report = self.ours.integrity_check()
            ok = bool(report.get("ok")) if isinstance(report, dict) else bool(report)
            return (Outcome("rows", rows=[(ok if ok else repr(report)[:400],)]),
                    Outcome("rows", rows=[(True,)]))
        return super().compare(q)


def too_long(ours, pg) -> bool:
    """Both refused a key past their limits (a data error here, a program
    limit in PostgreSQL)."""
    return (ours.kind == pg.kind == "error" and ours.error_class == "DataError"
            and "key too large" in ours.message and pg.error_class == "54000")


def digest(x):
    """A long text or byte string as (kind, length, sha256); short values as they are."""
    if isinstance(x, str) and len(x) > 48:
        return ("text", len(x), hashlib.sha256(x.encode()).hexdigest()[:16])
    if isinstance(x, bytes) and len(x) > 48:
        return ("bytes", len(x), hashlib.sha256(x).hexdigest()[:16])
    if isinstance(x, tuple):
        return tuple(digest(y) for y in x)
    return x


def text_of(rng, size: int) -> str:
    """About `size` characters: a repeated pattern, random letters, or a mix."""
    kind = rng.random()
    if kind < 0.5:
        pat = rng.choice(PATTERNS)
        return (pat * (size // len(pat) + 1))[:size]
    if kind < 0.8 or size > 50000:
        return "".join(rng.choices(ALPHA, k=size))
    return "".join(rng.choice(["ä", "b", "字", " ", "q", "🙂"]) for _ in range(size))


def words_of(rng, size: int) -> str:
    out, n = [], 0
    while n < size:
        w = rng.choice(WORDS)
        out.append(w)
        n += len(w) + 1
    return " ".join(out)


def blob_of(rng, size: int) -> bytes:
    if rng.random() < 0.5:
        return rng.randbytes(size)
    return (bytes([rng.randrange(256), 0]) * (size // 2 + 1))[:size]


def doc_of(rng, size: int, big_keys: bool) -> str:
    n = max(1, size // 12)
    doc = {"k": text_of(rng, min(size, 5000 if big_keys else 400)).replace("\x00", ""), "w": rng.choice(WORDS),
           "a": list(range(min(n, 20000))), "deep": {"x": [{"y": rng.randrange(10)}]}}
    return json.dumps(doc, ensure_ascii=False)


def pick_size(rng) -> int:
    s = rng.choice(SIZES)
    if 0 < s < 20000 and rng.random() < 0.3:
        s += rng.randint(-8, 8)
    return max(0, s)


def safe_key(rng, limit=900) -> str:
    """A text whose encoded key stays well under the 2,048-byte limit."""
    size = rng.choice([0, 1, 5, 50, 200, 400, limit])
    if rng.random() < 0.5:
        return "".join(rng.choices(ALPHA, k=size))
    pat = rng.choice(["ab", "é", "x", "k-"])
    s = (pat * size)[:size]
    return s if len(s.encode()) <= limit else s[:limit // 2]


def long_key(rng) -> str:
    """Random letters past both engines' key limits (PostgreSQL cannot compress them)."""
    return "".join(rng.choices(ALPHA, k=rng.choice([3000, 4100, 9000])))


class Gen:
    def __init__(self, rng):
        self.rng = rng
        self.q: list = []
        self.in_txn = False
        self.next_id = 1
        self.big_ids: list[int] = []
        self.keys: list[tuple[str, str]] = []
        self.uvals: list[str] = []
        self.extra = False
        self.gen = False
        self.svals: list[str] = []
        self.bkeys: list[tuple[bytes, str]] = []

    # -- statements -------------------------------------------------------

    def add(self, sql, params=None, pg_sql=None, **kw):
        self.q.append(Query(sql, params=params, pg_sql=pg_sql, post=kw.pop("post", digest), **kw))

    def risky(self, sql, params=None, pg_sql=None, long=False):
        """A statement that may fail: inside a transaction, under a savepoint
        both engines return to when it did. A key over the limit (`long`) is a
        data error here and a program-limit error in PostgreSQL."""
        agree = too_long if long else None
        if self.in_txn:
            self.add("SAVEPOINT risky")
            self.add(sql, params, pg_sql, after_error="ROLLBACK TO SAVEPOINT risky", agree=agree)
            self.add("RELEASE SAVEPOINT risky")
        else:
            self.add(sql, params, pg_sql, agree=agree)

    def stext(self, size: int) -> str:
        """A value of `big.s`: with a full-text index, no word over 2,000
        bytes (PostgreSQL skips words over 2,047 characters; a term here is an
        index key, at most 2,048 bytes)."""
        r = self.rng
        if r.random() < 0.3 or (self.fts and size > 500):
            return words_of(r, size)
        return text_of(r, size)

    def big_row(self):
        r = self.rng
        i = self.next_id
        self.next_id += 1
        self.big_ids.append(i)
        s = self.stext(pick_size(r)) if r.random() < 0.9 else None
        if self.svals and r.random() < 0.25:
            # a near twin of an earlier value: equal up to its last characters
            base = r.choice(self.svals)
            s = r.choice([base, base + "a", base[:-1], base[:-1] + "~", base[:-1] + "é"])
        if s:
            self.svals = (self.svals + [s])[-6:]
        b = blob_of(r, pick_size(r)) if r.random() < 0.8 else None
        j = doc_of(r, pick_size(r), not self.gin) if r.random() < 0.6 else None
        tag = safe_key(r) if r.random() < 0.8 else None
        return [i, r.randint(-5, 5), s, b, j, tag]

    def insert_big(self):
        rows = [self.big_row() for _ in range(self.rng.randint(1, 4))]
        marks = ", ".join("($%d, $%d, $%d, $%d, $%d::jsonb, $%d)" % tuple(range(6 * k + 1, 6 * k + 7))
                          for k in range(len(rows)))
        self.add("INSERT INTO big (id, n, s, b, j, tag) VALUES " + marks, [x for row in rows for x in row])

    def some_id(self):
        if self.big_ids and self.rng.random() < 0.9:
            return self.rng.choice(self.big_ids)
        return self.rng.randint(1, self.next_id + 5)

    def update_big(self):
        r = self.rng
        i = self.some_id()
        c = r.randrange(10)
        if c == 9:
            self.add("UPDATE big SET j = j || $1::jsonb, n = -n WHERE id = $2",
                     [json.dumps({"w": r.choice(WORDS), "z": text_of(r, r.choice([1, 300]))}), i])
            return
        if c == 0:  # grow or shrink the text
            self.add("UPDATE big SET s = $1 WHERE id = $2", [self.stext(pick_size(r)), i])
        elif c == 1:  # one small column beside a huge one
            self.add("UPDATE big SET n = n + 1 WHERE id = $1", [i])
        elif c == 2:
            self.add("UPDATE big SET s = s || $1 WHERE id = $2", [" " + self.stext(r.choice([1, 10, 2000, 20000])), i])
        elif c == 3:
            self.add("UPDATE big SET b = $1, n = $2 WHERE id = $3", [blob_of(r, pick_size(r)), r.randint(-9, 9), i])
        elif c == 4:
            self.add("UPDATE big SET j = $1::jsonb WHERE id = $2", [doc_of(r, pick_size(r), not self.gin), i])
        elif c == 5:  # grow to ~300 KB and back in one transaction-free pair
            self.add("UPDATE big SET s = $1 WHERE id = $2", [self.stext(300000), i])
            self.add("UPDATE big SET s = substr(s, 1, 10) WHERE id = $1", [i])
        elif c == 6:
            self.add("UPDATE big SET n = n * 2, tag = $1 WHERE n = $2", [safe_key(r), r.randint(-5, 5)])
        elif c == 7:
            self.add("UPDATE big SET s = NULL, b = NULL WHERE id = $1", [i])
        else:
            self.add("UPDATE big SET s = upper(s) WHERE id BETWEEN $1 AND $2", [i, i + r.randint(0, 20)])

    def more_big(self):
        """Key moves, upserts, RETURNING and comparisons of whole long values."""
        r = self.rng
        i = self.some_id()
        c = r.randrange(7)
        if c == 0:  # the whole row, overflow chains and all, moves to another key
            j = self.next_id + r.randint(0, 3)
            self.next_id = max(self.next_id, j + 1)
            self.big_ids.append(j)
            self.risky("UPDATE big SET id = $1 WHERE id = $2", [j, i])
        elif c == 1:
            row = self.big_row()
            if i < row[0]:  # an existing key, or a fresh one (never a key later inserts take)
                row[0] = i
            self.add("INSERT INTO big (id, n, s, b, j, tag) VALUES ($1, $2, $3, $4, $5::jsonb, $6) "
                     "ON CONFLICT (id) DO UPDATE SET s = excluded.s || ' ' || big.s, n = big.n + 1, b = excluded.b",
                     row)
        elif c == 2:
            self.add("UPDATE big SET s = s || $1 WHERE id = $2 RETURNING id, length(s), substr(s, 1, 5), n",
                     [" " + self.stext(r.choice([5, 3000])), i])
        elif c == 3:
            self.add("DELETE FROM big WHERE id = $1 RETURNING id, s, b, tag", [i])
        elif c == 4:  # small columns of a range, rewritten where they lie
            self.add("UPDATE big SET n = n + 1 WHERE id BETWEEN $1 AND $2", [i, i + r.randint(0, 30)])
        elif c == 5:
            self.add("UPDATE big SET n = -n WHERE n > $1 AND length(s) > $2", [r.randint(-3, 3), r.choice([0, 1920])])
        else:
            self.add("SELECT b.id, c.id FROM big b JOIN big c ON b.s = c.s AND b.id < c.id")
            self.add("SELECT id FROM big WHERE s = (SELECT s FROM big WHERE id = $1) AND b IS NOT DISTINCT FROM "
                     "(SELECT b FROM big WHERE id = $1)", [i])
            self.add("SELECT count(*) FROM big WHERE s > (SELECT s FROM big WHERE id = $1)", [i])

    def delete_big(self):
        r = self.rng
        if r.random() < 0.6 and self.big_ids:
            i = r.choice(self.big_ids)
            self.add("DELETE FROM big WHERE id = $1", [i])
        else:
            self.add("DELETE FROM big WHERE n = $1 OR length(s) > $2", [r.randint(-5, 5), r.choice([1900, 50000])])

    def bulk(self):
        r = self.rng
        lo = 100000 + r.randrange(5) * 5000
        n = r.choice([100, 800, 3000])
        c = r.randrange(5)
        if c == 0:
            self.add("WITH RECURSIVE s(g) AS (SELECT %d UNION ALL SELECT g + 1 FROM s WHERE g < %d) "
                     "INSERT INTO big (id, n, s, tag) SELECT g, g %% 7, substr($1, 1, g %% %d), 'k' || (g %% 13) "
                     "FROM s ON CONFLICT (id) DO NOTHING"
                     % (lo, lo + n, r.choice([10, 1500, 4000])), [self.stext(4000)])
        elif c == 1:
            self.add("DELETE FROM big WHERE id >= %d AND id %% %d <> 0" % (lo, r.choice([2, 3, 50])))
        elif c == 2:
            self.add("UPDATE big SET s = s || $1 WHERE id >= %d AND id %% 5 = 1" % lo,
                     [" " + self.stext(r.choice([10, 2000, 9000]))])
        elif c == 3:
            self.add("UPDATE big SET s = substr(s, 1, 3) WHERE id >= %d" % lo)
        else:
            self.add("DELETE FROM big WHERE id >= %d" % lo)

    def key_write(self):
        r = self.rng
        c = r.randrange(10)
        if c == 7:  # one row of several past the limit: the statement leaves nothing
            rows = [[r.randint(1, 10**6), safe_key(r, 1500), safe_key(r)] for _ in range(r.randint(2, 5))]
            rows[r.randrange(len(rows))][r.choice([1, 2])] = long_key(r)
            self.risky("INSERT INTO uq (id, u, x) VALUES %s" % ", ".join(
                "($%d, $%d, $%d)" % (3 * k + 1, 3 * k + 2, 3 * k + 3) for k in range(len(rows))),
                [x for row in rows for x in row], long=True)
            return
        if c == 8:  # many rows rewritten, the last ones past the limit
            self.risky("UPDATE uq SET x = CASE WHEN id > $1 THEN $2 ELSE x || 'y' END",
                       [r.randint(1, 10**6), long_key(r)], long=True)
            return
        if c == 9:  # thousands of keys from a table, some too long
            # (keys are either well under both limits or past both)
            sql = ("INSERT INTO lk (a, b, v) SELECT 'bulk' || id, "
                   "substr($1, 1, CASE WHEN id % $2 = 0 THEN 4000 ELSE 600 + id % 900 END), 7 "
                   "FROM big ON CONFLICT DO NOTHING")
            self.risky(sql, [long_key(r) * 2, r.choice([7, 50, 5000])], long=True,
                       pg_sql=sql.replace("substr($1, 1, CASE", "substr($1::text, 1, (CASE").replace("END)", "END)::int)"))
            return
        if c == 6 and r.random() < 0.5:  # every row rewritten, often into a duplicate
            self.risky("UPDATE uq SET u = substr(u, 1, %d)" % r.choice([3, 40, 1000]))
            return
        if c == 0 or not self.keys:
            a, b = safe_key(r), safe_key(r)
            self.keys.append((a, b))
            self.risky("INSERT INTO lk (a, b, v) VALUES ($1, $2, $3)", [a, b, r.randint(0, 99)])
        elif c == 1:
            a, b = r.choice(self.keys)
            if r.random() < 0.5:
                a = long_key(r)
            else:
                b = long_key(r)
            self.risky("INSERT INTO lk (a, b, v) VALUES ($1, $2, 0)", [a, b], long=True)
        elif c == 2:
            a, b = r.choice(self.keys)
            long = r.random() < 0.3
            self.risky("UPDATE lk SET b = $1 WHERE a = $2 AND b = $3",
                       [long_key(r) if long else safe_key(r), a, b], long=long)
        elif c == 3:
            u = r.choice(self.uvals) if self.uvals and r.random() < 0.4 else safe_key(r, 1500)
            self.uvals.append(u)
            long = r.random() < 0.2
            x = long_key(r) if long else safe_key(r)
            self.risky("INSERT INTO uq (id, u, x) VALUES ($1, $2, $3)", [r.randint(1, 10**6), u, x], long=long)
        elif c == 4 and self.uvals:
            long = r.random() < 0.3
            self.risky("UPDATE uq SET u = $1 WHERE u = $2",
                       [long_key(r) if long else r.choice(self.uvals), r.choice(self.uvals)], long=long)
        elif c == 5:
            a, b = r.choice(self.keys)
            self.add("DELETE FROM lk WHERE a = $1 AND b >= $2", [a, b])
        else:
            self.risky("UPDATE big SET tag = $1 WHERE id = $2", [long_key(r), self.some_id()], long=True)

    def plain_write(self):
        """The same statement texts again and again with new parameters over
        rows holding overflow values."""
        r = self.rng
        for _ in range(r.randint(2, 8)):
            i = r.randint(1, 60)
            c = r.randrange(9)
            if c < 2:
                self.add("INSERT INTO pl (id, k, s, b) VALUES ($1, $2, $3, $4) ON CONFLICT (id) DO NOTHING",
                         [i, r.randint(0, 9), self.stext(pick_size(r)), blob_of(r, pick_size(r))])
            elif c == 2:
                if r.random() < 0.1:
                    self.risky("UPDATE pl SET k = NULL WHERE id >= $1 AND id < $2", [i, i + 5])
                else:
                    self.add("UPDATE pl SET k = k + 1 WHERE id = $1", [i])
            elif c == 3:
                self.add("UPDATE pl SET k = $1 WHERE id >= $2 AND id < $3", [r.randint(-99, 99), i, i + r.randint(1, 20)])
            elif c == 4:
                self.add("UPDATE pl SET k = k * 2 WHERE id > $1 AND id <= $2", [i, i + r.randint(1, 30)])
            elif c == 5:
                self.add("UPDATE pl SET s = $1 WHERE id = $2", [self.stext(pick_size(r)), i])
            elif c == 6:
                self.add("DELETE FROM pl WHERE id = $1", [i])
            elif c == 7:
                self.add("DELETE FROM pl WHERE id >= $1 AND id < $2", [i, i + r.randint(1, 10)])
            elif r.random() < 0.6:
                self.add("DELETE FROM pl WHERE id = $1 RETURNING id, k, length(s), s", [i])
            elif r.random() < 0.7:  # whole big rows copied from another table, then dropped again
                self.add("INSERT INTO pl (id, k, s, b) SELECT id + 1000, coalesce(n, 0), s, b FROM big "
                         "WHERE id < 100000 ON CONFLICT (id) DO NOTHING")
                self.add("SELECT id, k, s, b FROM pl WHERE id > 1000 ORDER BY id", ordered=True)
                self.add("DELETE FROM pl WHERE id > $1", [1000 + r.randint(0, 20)])
            else:  # every chain of the table freed at once (its count differs by design)
                self.q.append(Query("TRUNCATE pl", status_only=True))

    def blob_key(self) -> bytes:
        """Byte strings over the bytes a key encoding escapes, often prefixes of each other."""
        r = self.rng
        if self.bkeys and r.random() < 0.4:
            base = r.choice(self.bkeys)[0]
            return base[:r.randint(0, len(base))] + bytes(r.choices([0, 1, 255], k=r.randint(0, 3)))
        return bytes(r.choices([0, 1, 2, 127, 128, 255], k=r.choice([0, 1, 2, 5, 40, 700])))

    def blob_key_write(self):
        r = self.rng
        c = r.randrange(4)
        if c == 0 or not self.bkeys:
            rows = [(self.blob_key(), r.choice(["", "a", "é" * 100])) for _ in range(r.randint(1, 6))]
            rows = list(dict.fromkeys(rows))
            self.bkeys.extend(rows)
            self.risky("INSERT INTO bk (b, t, v) VALUES %s ON CONFLICT DO NOTHING" % ", ".join(
                "($%d, $%d, %d)" % (2 * k + 1, 2 * k + 2, k) for k in range(len(rows))),
                [x for row in rows for x in row])
        elif c == 1:
            b = r.choice(self.bkeys)[0]
            self.add("SELECT length(b), t, v FROM bk WHERE b >= $1 ORDER BY b, t LIMIT 20", [b], ordered=True)
            self.add("SELECT count(*) FROM bk WHERE b < $1", [b])
            self.add("SELECT t, v FROM bk WHERE b = $1", [b])
        elif c == 2:
            b, t = r.choice(self.bkeys)
            self.risky("UPDATE bk SET b = $1, v = v + 1 WHERE b = $2 AND t = $3", [self.blob_key(), b, t])
        else:
            self.add("DELETE FROM bk WHERE b > $1 AND b < $2", [self.blob_key(), self.blob_key()])

    def wide_write(self):
        r = self.rng
        c = r.randrange(4)
        if c == 3:  # two text columns swapped: the right-hand sides read the old row
            a, b = r.sample([x for x in range(1, self.ncols) if x % 3 == 1], 2)
            self.add("UPDATE wide SET c%d = c%d, c%d = c%d WHERE c0 %% 2 = $1" % (a, b, b, a), [r.randrange(2)])
        elif c == 0:
            self.add(*self.wide_insert())
        elif c == 1:
            col = r.randrange(1, self.ncols)
            self.add("UPDATE wide SET c%d = $1 WHERE c0 %% 3 = $2" % col,
                     [self.wide_value(col), r.randrange(3)])
        else:
            self.add("DELETE FROM wide WHERE c0 = $1", [r.randrange(self.wide_rows + 2)])

    def wide_value(self, col):
        r = self.rng
        if r.random() < 0.3:
            return None
        kind = col % 3
        if kind == 0:
            return r.randint(-10**12, 10**12)
        if kind == 1:
            return text_of(r, r.choice([0, 3, 40, 400, 3000]))
        return blob_of(r, r.choice([0, 5, 500]))

    def wide_insert(self):
        self.wide_rows += 1
        vals = [self.wide_rows] + [self.wide_value(c) for c in range(1, self.ncols)]
        marks = ", ".join("$%d" % (k + 1) for k in range(self.ncols))
        return "INSERT INTO wide VALUES (%s)" % marks, vals

    # -- checks -----------------------------------------------------------

    def check(self):
        r = self.rng
        checks = [
            "SELECT id, n, length(s), length(b), substr(s, 1, 7), "
            "CASE WHEN length(s) > 5 THEN substr(s, length(s) - 4, 5) END, substr(b, 1, 3), tag FROM big ORDER BY id",
            "SELECT id, s, b, j, tag FROM big WHERE id < 100000 ORDER BY id",
            "SELECT count(*), sum(length(s)), sum(length(b)), max(length(s)), count(j) FROM big",
            "SELECT s, count(*) FROM big GROUP BY s",
            "SELECT DISTINCT tag FROM big",
            "SELECT tag, id FROM big WHERE tag IS NOT NULL ORDER BY tag, id",
            "SELECT length(s), id FROM big WHERE s IS NOT NULL ORDER BY s DESC, id LIMIT 7",
            "SELECT a, b, v FROM lk ORDER BY a, b",
            "SELECT b, t, v FROM bk ORDER BY b, t",
            "SELECT id, k, length(s), s, b FROM pl ORDER BY id",
            "SELECT id, k, length(s), s, b FROM pl ORDER BY id",
            "SELECT b, count(*) FROM bk GROUP BY b",
            "SELECT length(a), length(b), v FROM lk ORDER BY a DESC, b DESC LIMIT 5",
            "SELECT u, count(*) FROM uq GROUP BY u",
            "SELECT id, u, x FROM uq ORDER BY id",
            "SELECT lk.v, uq.id FROM lk JOIN uq ON lk.a = uq.u",
            "SELECT big.id, lk.v FROM big JOIN lk ON big.tag = lk.b",
            "SELECT * FROM wide ORDER BY c0",
            "SELECT count(*), count(c1), count(c%d) FROM wide" % (self.ncols - 1),
            "SELECT c%d, c%d, c0 FROM wide WHERE c0 > 1 ORDER BY c0" % (self.ncols - 1, self.ncols // 2),
            "SELECT max(s), min(s), max(tag), min(tag) FROM big",
            "SELECT count(DISTINCT s), count(DISTINCT b), count(DISTINCT tag) FROM big",
            "SELECT id, length(lag(s) OVER (ORDER BY id)), substr(lead(tag) OVER (ORDER BY id), 1, 9) "
            "FROM big ORDER BY id",
            "SELECT id FROM big WHERE tag IN (SELECT b FROM lk) OR tag IN (SELECT u FROM uq)",
            "SELECT s FROM big WHERE id < 50 UNION SELECT a FROM lk INTERSECT SELECT a FROM lk",
            "SELECT DISTINCT b FROM big",
            "SELECT id, j->>'w', length(j->>'k'), jsonb_array_length(j->'a') FROM big ORDER BY id",
            "SELECT tag, count(*), sum(length(s)) FROM big GROUP BY tag HAVING count(*) > 1",
        ]
        if self.gen:
            checks.append("SELECT id, n, g, ln, length(s) FROM big ORDER BY id")
        for sql in r.sample(checks, r.randint(2, 5)):
            self.add(sql, ordered="ORDER BY" in sql)
        if self.keys and r.random() < 0.6:
            a, b = r.choice(self.keys)
            self.add("SELECT v FROM lk WHERE a = $1 AND b = $2", [a, b])
            self.add("SELECT count(*) FROM lk WHERE a = $1", [a])
        if self.uvals and r.random() < 0.5:
            self.add("SELECT id FROM uq WHERE u = $1", [r.choice(self.uvals)])
        if r.random() < 0.4:
            self.add("SELECT id FROM big WHERE tag = $1", [safe_key(r)])
        if r.random() < 0.3:  # lookups and bounds past the key limit find nothing or compare as usual
            k = long_key(r)
            self.add("SELECT id FROM big WHERE tag %s $1" % r.choice(["=", "<", ">=", "<>"]), [k])
            self.add("SELECT v FROM lk WHERE a = $1 OR (a = $2 AND b <= $1)",
                     [k, r.choice(self.keys)[0] if self.keys else ""])
            self.add("SELECT id FROM uq WHERE u IN ($1, $2)", [k, r.choice(self.uvals) if self.uvals else ""])
        if r.random() < 0.4:  # through the GIN index when there is one
            self.add("SELECT id FROM big WHERE j @> $1::jsonb", [r.choice([
                '{"w": "%s"}' % r.choice(WORDS), '{"a": [%d]}' % r.choice([0, 7, 400, 3000, 19999]),
                '{"deep": {"x": [{"y": %d}]}}' % r.randrange(10), '{"z": "x"}'])])
            self.add("SELECT id FROM big WHERE j ? $1", [r.choice(["z", "w", "k", "a", "nope"])])
        if self.fts and r.random() < 0.4:
            w = r.choice(WORDS)
            self.add("SELECT id FROM big WHERE s @@ to_tsquery('english', '%s')" % w,
                     pg_sql="SELECT id FROM big WHERE to_tsvector('english', s) @@ to_tsquery('english', '%s')" % w)

    def integrity(self):
        if not self.in_txn:
            self.add(INTEGRITY, post=None)

    # -- the whole seed -----------------------------------------------------

    def setup(self) -> list:
        r = self.rng
        self.ncols = r.randint(50, 300)
        self.wide_rows = 0
        self.gin = r.random() < 0.5
        self.fts = r.random() < 0.4
        # STORED generated columns recomputed when a row is patched: one of the
        # compiled forms over the small column, one reading the big text
        gen = r.choice(["", ", g INTEGER GENERATED ALWAYS AS (n * 3 + 1) STORED, "
                            "ln INTEGER GENERATED ALWAYS AS (length(s)) STORED"])
        self.gen = bool(gen)
        cols = ["c0 INTEGER PRIMARY KEY"] + ["c%d %s" % (c, ["INTEGER", "TEXT", "BLOB"][c % 3])
                                             for c in range(1, self.ncols)]
        pg_cols = ["c0 BIGINT PRIMARY KEY"] + ["c%d %s" % (c, ["BIGINT", "TEXT", "BYTEA"][c % 3])
                                               for c in range(1, self.ncols)]
        setup = [
            Query("CREATE TABLE big (id INTEGER PRIMARY KEY, n INTEGER, s TEXT, b BLOB, j JSONB, tag TEXT%s)" % gen,
                  pg_sql="CREATE TABLE big (id BIGINT PRIMARY KEY, n BIGINT, s TEXT, b BYTEA, j JSONB, tag TEXT%s)"
                  % gen.replace("INTEGER", "BIGINT")),
            Query("CREATE TABLE wide (%s)" % ", ".join(cols), pg_sql="CREATE TABLE wide (%s)" % ", ".join(pg_cols)),
            Query("CREATE TABLE lk (a TEXT, b TEXT, v INTEGER, PRIMARY KEY (a, b))"),
            Query("CREATE TABLE uq (id INTEGER PRIMARY KEY, u TEXT UNIQUE, x TEXT)",
                  pg_sql="CREATE TABLE uq (id BIGINT PRIMARY KEY, u TEXT UNIQUE, x TEXT)"),
            "CREATE INDEX uq_x ON uq (x)",
            # no secondary index: cached point and range writes take their compiled plans
            Query("CREATE TABLE pl (id INTEGER PRIMARY KEY, k INTEGER NOT NULL, s TEXT, b BLOB)",
                  pg_sql="CREATE TABLE pl (id BIGINT PRIMARY KEY, k BIGINT NOT NULL, s TEXT, b BYTEA)"),
            Query("CREATE TABLE bk (b BLOB, t TEXT, v INTEGER, PRIMARY KEY (b, t))",
                  pg_sql="CREATE TABLE bk (b BYTEA, t TEXT, v BIGINT, PRIMARY KEY (b, t))"),
        ]
        if r.random() < 0.6:
            setup.append("CREATE INDEX big_n ON big (n)")
        if r.random() < 0.6:
            setup.append("CREATE INDEX big_tag ON big (tag)")
        if r.random() < 0.3:
            setup.append("CREATE INDEX big_tag_n ON big (n, tag)")
        if self.gin:
            setup.append("CREATE INDEX big_j ON big USING GIN (j%s)" % r.choice(["", " jsonb_path_ops"]))
        if self.fts:
            setup.append(Query("CREATE INDEX big_s ON big USING FTS (s)",
                               pg_sql="CREATE INDEX big_s ON big USING GIN (to_tsvector('english', s))"))
        return setup

    def phase(self):
        r = self.rng
        for _ in range(r.randint(3, 8)):
            c = r.random()
            if c < 0.25:
                self.insert_big()
            elif c < 0.5:
                self.update_big()
            elif c < 0.55:
                self.delete_big()
            elif c < 0.65:
                self.more_big()
            elif c < 0.72:
                self.bulk()
            elif c < 0.88:
                self.key_write()
            elif c < 0.92:
                self.wide_write()
            elif c < 0.97:
                self.plain_write()
            else:
                self.blob_key_write()

    def run(self) -> Workload:
        r = self.rng
        setup = self.setup()
        for _ in range(r.randint(2, 5)):
            self.insert_big()
        for _ in range(r.randint(2, 6)):
            self.add(*self.wide_insert())
        self.check()
        for _ in range(r.randint(4, 9)):
            mode = r.random()
            if mode < 0.35:
                self.add("BEGIN")
                self.in_txn = True
                self.phase()
                if r.random() < 0.5:
                    self.add("SAVEPOINT sp")
                    self.phase()
                    self.add("ROLLBACK TO SAVEPOINT sp" if r.random() < 0.5 else "RELEASE SAVEPOINT sp")
                self.check()
                self.add("COMMIT" if r.random() < 0.6 else "ROLLBACK")
                self.in_txn = False
            else:
                self.phase()
            if r.random() < 0.3:
                # (a compacted copy or a backup rewrites every overflow chain)
                self.q.append(Query("SELECT count(*) FROM big", reopen=r.choice(peer.REOPEN_WAYS)))
            if r.random() < 0.15:
                # (CREATE TABLE ... AS makes no table here: every table declares its key)
                self.q.append(Query("CREATE TABLE cp (id INTEGER PRIMARY KEY, s TEXT, b BLOB, j JSONB, tag TEXT)",
                                    pg_sql="CREATE TABLE cp (id BIGINT PRIMARY KEY, s TEXT, b BYTEA, j JSONB, tag TEXT)"))
                self.add("INSERT INTO cp SELECT id, s, b, j, tag FROM big WHERE id %% %d <> 0" % r.choice([2, 3, 1000000]))
                self.add("SELECT id, s, b, j, tag FROM cp ORDER BY id", ordered=True)
                self.add("SELECT count(*) FROM cp c JOIN big g ON c.s = g.s AND c.b = g.b AND c.id = g.id")
                self.add("DROP TABLE cp")
            if not self.extra and r.random() < 0.2:
                # rows written before the column exist without it: patching them
                # appends to records that may live in overflow chains
                self.extra = True
                self.add("ALTER TABLE big ADD COLUMN extra TEXT DEFAULT 'd'")
                self.add("UPDATE big SET extra = $1 WHERE id % 2 = 0", [text_of(r, r.choice([1, 3000]))])
                self.add("SELECT id, length(extra), substr(extra, 1, 4), length(s) FROM big ORDER BY id", ordered=True)
            self.check()
            self.integrity()
        self.integrity()
        return Workload(setup=setup, queries=self.q)


def workload(rng) -> Workload:
    # (a few pages of cache now and then, so that overflow chains are read
    # through eviction; secure delete now and then)
    options = peer.storage_options(rng)
    w = Gen(rng).run()
    w.ours_options = options
    return w
