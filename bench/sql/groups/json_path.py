"""SQL/JSON path functions over R JSONB rows (1,000,000 at full size).

Neither sqlite3 nor DuckDB evaluates SQL/JSON paths, so the peer is PostgreSQL
15 running the same SQL. Each query is one count(*) over every row with a path
function in WHERE; PostgreSQL casts the constant path once per query, and so
does viduvurar (once per scan).

Rows are objects of about 150 bytes: "name", "tags" (one to three of t0..t19,
t7 in about one row in seven), "o" (an object with "k" in half the rows),
numbers "x" (two decimals) and "y" (an integer), and "ts", a timestamp text of
2024. Two more queries show where the time goes: the same scan with a filter
that reads no document (the scan and decode of the rows), and the path `$`
(that plus the call, compiling a path and checking each JSONB value before
it is read in place).
"""

from __future__ import annotations

import json
import random

TEMPLATE = "YYYY-MM-DD HH24:MI:SS"

QUERIES = [
    # name, WHERE clause, target
    ("json_path_tags_filter", "JSONB_PATH_EXISTS(b, '$.tags[*] ? (@ == \"t7\")')", "<= 1.5 pg"),
    ("json_path_first_member", "JSONB_PATH_QUERY_FIRST(b, '$.o.k') IS NOT NULL", "<= 1.5 pg"),
    ("json_path_arithmetic", "JSONB_PATH_EXISTS(b, '$ ? (@.x * @.y > 100.5)')", "<= 1.5 pg"),
    ("json_path_datetime", f"JSONB_PATH_EXISTS(b, '$.ts.datetime(\"{TEMPLATE}\") ? "
                           f"(@ > \"2024-06-01 00:00:00\".datetime(\"{TEMPLATE}\"))')", "<= 1.5 pg"),
    ("json_path_like_regex", "JSONB_PATH_EXISTS(b, '$.name ? (@ like_regex \"^user-00[0-4]\")')", ""),
    # where the time goes
    ("json_path_scan_only", "id >= 0 AND b IS NOT NULL", ""),
    ("json_path_root_only", "JSONB_PATH_EXISTS(b, '$')", ""),
]


def documents(d) -> list:
    """(id, text) rows, generated once per run."""
    if "json_path_docs" not in d.__dict__:
        rnd = random.Random(3001)
        out = []
        for i in range(1, d.rows + 1):
            doc = {"name": f"user-{i:07d}", "tags": [f"t{t}" for t in rnd.sample(range(20), rnd.randint(1, 3))],
                   "x": round(rnd.random() * 20, 2), "y": rnd.randrange(0, 20),
                   "ts": f"2024-{rnd.randrange(1, 13):02d}-{rnd.randrange(1, 29):02d} "
                         f"{rnd.randrange(24):02d}:{rnd.randrange(60):02d}:{rnd.randrange(60):02d}"}
            if i % 2:
                doc["o"] = {"k": i}
            out.append((i, json.dumps(doc, separators=(",", ":"))))
        d.__dict__["json_path_docs"] = out
    return d.__dict__["json_path_docs"]


def table(h):
    def setup(e, d):
        e.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, b JSONB)")
        h.load(e, "t", documents(d))
    return setup


def workloads(h):
    setup = table(h)
    return [h.Workload(name, "json_path", setup, h.count_where(where), reads=True, pg=True, lite=False, duck=False,
                       target=target)
            for name, where, target in QUERIES]
