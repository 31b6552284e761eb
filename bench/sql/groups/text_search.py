"""Text-search functions over the generated corpus (bench/sql/corpus.py):
R/10 documents (100,000 at full size) of about 120 words, TEXT `body` and
TSVECTOR `tv` (computed by each engine's own to_tsvector('english', body)).

Neither sqlite3 nor DuckDB has these functions, so the peer is PostgreSQL 15
running the same SQL. Each query is one count(*) over every document; the
query words are a common one (Zipf rank 3, in nearly every document) and a
less common one (rank 60, in about one document in six).
"""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import corpus  # noqa: E402  (bench/sql/corpus.py, shared with the full-text index group)


def docs(d) -> list:
    if "ts_corpus" not in d.__dict__:
        d.__dict__["ts_corpus"] = list(enumerate(corpus.documents(max(1, d.rows // 10)), start=1))
    return d.__dict__["ts_corpus"]


def docs_table(h):
    def setup(e, d):
        e.execute("CREATE TABLE raw (id INTEGER PRIMARY KEY, body TEXT)")
        h.load(e, "raw", docs(d), batch=200)
        e.execute("CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT, tv TSVECTOR)")
        e.execute("INSERT INTO docs SELECT id, body, to_tsvector('english', body) FROM raw")
        e.execute("DROP TABLE raw")
        if e.name == "postgresql":
            e.execute("ANALYZE docs")
    return setup


def workloads(h):
    setup = docs_table(h)
    q = f"to_tsquery('english', '{corpus.term(3)} & {corpus.term(60)}')"
    sqls = {
        "ts_match_to_tsvector": f"SELECT count(*) FROM docs WHERE to_tsvector('english', body) @@ {q}",
        "ts_rank_over_02": f"SELECT count(*) FROM docs WHERE ts_rank(tv, {q}) > 0.2",
        "ts_rank_cd_over_02": f"SELECT count(*) FROM docs WHERE ts_rank_cd(tv, {q}) > 0.2",
        "ts_headline_length": f"SELECT count(*) FROM docs WHERE length(ts_headline('english', body, {q})) > 0",
        "to_tsvector_length": "SELECT count(*) FROM docs WHERE length(to_tsvector('english', body)) > 0",
    }
    return [h.Workload(name, "text_search", setup, h.query(sql), reads=True, lite=False, duck=False, pg=True,
                       target="<= 1.5 pg")
            for name, sql in sqls.items()]
