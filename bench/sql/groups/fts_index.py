"""Full-text indexes over the generated corpus (bench/sql/corpus.py): R/10
documents (100,000 at full size) of about 120 words from a Zipf vocabulary of
20,000 words, TEXT `body` and TSVECTOR `tv` = to_tsvector('english', body).

Peers: Python's sqlite3 with an FTS5 table (tokenize = 'porter unicode61')
and PostgreSQL 15 with GIN indexes; DuckDB is left out (its full-text
extension is downloaded at run time). Workloads:

  fts_build_index       the index over the loaded table: ours CREATE INDEX ...
                        USING FTS (body) (english), FTS5 INSERT INTO ft SELECT,
                        PostgreSQL CREATE INDEX ... USING GIN (to_tsvector('english', body))
  fts_insert_rows       I/10 single-row INSERTs (10,000 at full size) into the
                        indexed table, in one transaction
  fts_ranked_top10      50 ranked top-10 queries of two terms, a common one and
                        a rare one: ORDER BY ts_rank(tv, q) DESC LIMIT 10 here
                        and in PostgreSQL, ORDER BY rank LIMIT 10 in FTS5
                        (another score, the same shape of work)
  fts_conjunction_ids   50 id-only conjunctions of a common and a rarer term
                        (FTS5 MATCH 'a b')
  fts_phrase_ids        50 id-only phrases of two common terms (FTS5 MATCH '"a b"')
"""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
sys.path.insert(0, str(Path(__file__).resolve().parent))
import corpus  # noqa: E402  (bench/sql/corpus.py)
import text_search  # noqa: E402  (the same documents and the same docs table)

QUERIES = 50
docs = text_search.docs


def new_docs(d) -> list:
    n = max(1, d.inserts // 10)
    first = len(docs(d)) + 1
    return list(enumerate(corpus.documents(n, seed=corpus.SEED + 7), start=first))


def load_docs(h, e, d):
    """docs(id, body, tv); sqlite3 keeps the text only (FTS5 holds its own index)."""
    if e.name == "sqlite3":
        e.execute("CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT)")
        h.load(e, "docs", docs(d), batch=200)
    else:
        text_search.docs_table(h)(e, d)


def build_index(e, d):
    if e.name == "sqlite3":
        e.execute("CREATE VIRTUAL TABLE ft USING fts5(body, tokenize = 'porter unicode61')")
        e.execute("INSERT INTO ft (rowid, body) SELECT id, body FROM docs")
    elif e.name == "postgresql":
        e.execute("CREATE INDEX fb ON docs USING GIN (to_tsvector('english', body))")
    else:
        e.execute("CREATE INDEX fb ON docs USING FTS (body)")


def index_vectors(e):
    """The index the queries read: on tv (FTS5: its own table over body)."""
    if e.name == "sqlite3":
        e.execute("CREATE VIRTUAL TABLE ft USING fts5(body, tokenize = 'porter unicode61')")
        e.execute("INSERT INTO ft (rowid, body) SELECT id, body FROM docs")
    elif e.name == "postgresql":
        e.execute("CREATE INDEX ft ON docs USING GIN (tv)")
        e.execute("ANALYZE docs")
    else:
        e.execute("CREATE INDEX ft ON docs USING FTS (tv) WITH (config = 'english')")


def insert_rows(e, d):
    rows = new_docs(d)
    e.execute("BEGIN")
    if e.name == "sqlite3":
        for i, body in rows:
            e.execute("INSERT INTO ft (rowid, body) VALUES ($1, $2)", [i, body])
    else:
        for i, body in rows:
            e.execute("INSERT INTO docs VALUES ($1, $2, to_tsvector('english', $2))", [i, body])
    e.execute("COMMIT")


def pairs(kind: str) -> list:
    """Fifty term pairs: a common and a rare term for ranking, a common and a
    rarer one for conjunctions, two common ones for phrases."""
    out = []
    for k in range(QUERIES):
        if kind == "ranked":
            out.append((corpus.term(k % 10), corpus.term(1000 + 97 * k)))
        elif kind == "conjunction":
            out.append((corpus.term(k % 10), corpus.term(100 + 13 * k)))
        else:
            out.append((corpus.term(k % 7), corpus.term((k * 3 + 1) % 11)))
    return out


def ranked(e, d):
    n = 0
    for a, b in pairs("ranked"):
        if e.name == "sqlite3":
            n += len(e.rows(f"SELECT rowid, rank FROM ft WHERE ft MATCH '{a} {b}' ORDER BY rank LIMIT 10"))
        else:
            q = f"to_tsquery('english', '{a} & {b}')"
            n += len(e.rows(f"SELECT id, ts_rank(tv, {q}) AS s FROM docs WHERE tv @@ {q} ORDER BY s DESC LIMIT 10"))
    return n


def ids_query(kind: str):
    def run(e, d):
        n = 0
        for a, b in pairs(kind):
            if e.name == "sqlite3":
                match = f"{a} {b}" if kind == "conjunction" else f'"{a} {b}"'
                n += len(e.rows(f"SELECT rowid FROM ft WHERE ft MATCH '{match}'"))
            else:
                op = "&" if kind == "conjunction" else "<->"
                n += len(e.rows(f"SELECT id FROM docs WHERE tv @@ to_tsquery('english', '{a} {op} {b}')"))
        return n
    return run


def workloads(h):
    def loaded(e, d):
        load_docs(h, e, d)

    def indexed(e, d):
        load_docs(h, e, d)
        index_vectors(e)

    common = dict(duck=False, pg=True, target="<= 1.5")
    return [
        h.Workload("fts_build_index", "fts_index", loaded, build_index, **common),
        h.Workload("fts_insert_rows", "fts_index", indexed, insert_rows, **common),
        h.Workload("fts_ranked_top10", "fts_index", indexed, ranked, reads=True, **common),
        h.Workload("fts_conjunction_ids", "fts_index", indexed, ids_query("conjunction"), reads=True, **common),
        h.Workload("fts_phrase_ids", "fts_index", indexed, ids_query("phrase"), reads=True, **common),
    ]
