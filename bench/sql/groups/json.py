"""JSON and JSONB workloads: parse and minify, JSON_VALID of one large text
(with and without a CancelToken), `->>` by object size, JSONB containment,
set-returning functions and JSON_TABLE over one large document.

Sizes follow `--rows` (R, 1,000,000 at full size): R objects of about 200
bytes as TEXT `s`, JSON `j` and JSONB `b`; R/10 objects of 100 keys and R/100
of 1,000 keys; one document of R items (an array of small objects, and an
object of R members); a JSON array text of R * 100 bytes (100 MB at full size).

Each engine stores the types it has: sqlite3 keeps all three as TEXT (its
JSON functions read text), DuckDB has JSON (for `j` and `b`: no binary form),
PostgreSQL and viduvurar have JSON and JSONB. DuckDB runs with extension
auto-installation off (its wheel has the JSON functions built in) and a
memory_limit of 2 GB (see _duck_no_downloads).
"""

from __future__ import annotations

import random
import sys
from pathlib import Path

import viduvurar as v


def _stdlib_json():
    """The standard library's json module. Another group puts this folder on
    sys.path, where this very file would be found as `json`."""
    here = Path(__file__).resolve().parent
    mod = sys.modules.get("json")
    if mod is not None and hasattr(mod, "dumps"):
        return mod
    sys.modules.pop("json", None)
    saved = sys.path[:]
    sys.path[:] = [p for p in sys.path if Path(p or ".").resolve() != here]
    try:
        import json as std
    finally:
        sys.path[:] = saved
    return std


json = _stdlib_json()


def _cached(d, name, make):
    if name not in d.__dict__:
        d.__dict__[name] = make()
    return d.__dict__[name]


# ---------------------------------------------------------------- data

CITIES = ["Reykjavik", "Akureyri", "Selfoss", "Husavik", "Isafjordur", "Egilsstadir", "Keflavik", "Vik"]


def objects(d) -> list:
    """(id, text) of about 200-byte objects; tags from t0..t19 (t7 in about 10% of rows)."""
    def make():
        rnd = random.Random(2901)
        out = []
        for i in range(1, d.rows + 1):
            doc = {"id": i, "name": f"user-{i:07d}", "email": f"user{i:07d}@example.com",
                   "city": rnd.choice(CITIES), "tags": [f"t{t}" for t in rnd.sample(range(20), rnd.randint(1, 3))],
                   "score": round(rnd.random() * 100, 2), "active": rnd.random() < 0.5,
                   "address": {"street": f"{rnd.randrange(1, 200)} Main Street", "zip": f"{rnd.randrange(100000):05d}"}}
            out.append((i, json.dumps(doc)))  # ", " and ": " separators: minifying has work to do
        return out
    return _cached(d, "json_objects", make)


def keyed_objects(d, keys: int) -> list:
    """(id, text) of objects with `keys` members "k000".. each a 6-letter string."""
    def make():
        rnd = random.Random(2900 + keys)
        count = max(1, d.rows // (10 if keys == 100 else 100))
        width = 3 if keys <= 1000 else 4
        letters = "abcdefghijklmnopqrstuvwxyz"
        return [(i, json.dumps({f"k{k:0{width}d}": "".join(rnd.choices(letters, k=6)) for k in range(keys)},
                               separators=(",", ":")))
                for i in range(1, count + 1)]
    return _cached(d, f"json_keyed_{keys}", make)


def big_documents(d) -> tuple[str, str]:
    """An array of R small objects and an object of R members, as compact text."""
    def make():
        arr = json.dumps([{"id": i, "v": f"x{i:07d}"} for i in range(d.rows)], separators=(",", ":"))
        obj = json.dumps({f"k{i:07d}": i for i in range(d.rows)}, separators=(",", ":"))
        return arr, obj
    return _cached(d, "json_big_documents", make)


def big_array_text(d) -> str:
    """A JSON array text of about R * 100 bytes (100 MB at full size)."""
    def make():
        item = '{"id":%d,"name":"item-%07d","tags":["a","b","c"],"ok":true,"score":12.5,"none":null}'
        n = max(1, d.rows * 100 // (len(item % (0, 0)) + 1))
        return "[" + ",".join(item % (i, i) for i in range(n)) + "]"
    return _cached(d, "json_big_array", make)


# ---------------------------------------------------------------- setups

def _types(e):
    """(JSON type, JSONB type) of the engine."""
    return {"sqlite3": ("TEXT", "TEXT"), "duckdb": ("JSON", "JSON")}.get(e.name, ("JSON", "JSONB"))


def _duck_no_downloads(e):
    """DuckDB without extension downloads, and with room for one large value: its
    memory_limit caps all its memory (128 MB in run.py, the others' page cache),
    and a 100 MB text or a 25 MB document with its intermediates does not fit."""
    if e.name == "duckdb":
        e.execute("SET autoinstall_known_extensions = false")
        e.execute("SET memory_limit = '2GB'")


def objects_table(h):
    def setup(e, d):
        _duck_no_downloads(e)
        j, b = _types(e)
        e.execute(f"CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, j {j}, b {b})")
        h.load(e, "t", [(i, s, s, s) for i, s in objects(d)])
    return setup


def keyed_tables(h):
    def setup(e, d):
        _duck_no_downloads(e)
        j, b = _types(e)
        for keys in (100, 1000):
            e.execute(f"CREATE TABLE w{keys} (id INTEGER PRIMARY KEY, j {j}, b {b})")
            h.load(e, f"w{keys}", [(i, s, s) for i, s in keyed_objects(d, keys)], batch=50)
    return setup


def document_table(h):
    def setup(e, d):
        _duck_no_downloads(e)
        _, b = _types(e)
        arr, obj = big_documents(d)
        e.execute(f"CREATE TABLE doc (id INTEGER PRIMARY KEY, d {b})")
        h.load(e, "doc", [(1, arr), (2, obj)], batch=1)
    return setup


def big_text_setup(e, d):
    """No tables: the large text is made here, untimed (the first engine to
    run would otherwise pay for building it inside its timed run)."""
    _duck_no_downloads(e)
    big_array_text(d)


# ---------------------------------------------------------------- runs

def json_valid(token: bool):
    def run(e, d):
        text = big_array_text(d)
        if token and e.name == "viduvurar":
            e.db.set_cancel(v.CancelToken())
        try:
            got = e.rows("SELECT json_valid($1)", [text])
        finally:
            if token and e.name == "viduvurar":
                e.db.set_cancel(None)
        assert got[0][0] in (True, 1), got
        return got
    return run


MINIFY = "SELECT sum(length(CAST(CAST(s AS JSONB) AS TEXT))) FROM t"
CONTAINS = """SELECT count(*) FROM t WHERE b @> CAST('{"tags":["t7"]}' AS JSONB)"""
ARRAY_ELEMENTS = "SELECT count(value) FROM jsonb_array_elements((SELECT d FROM doc WHERE id = 1))"
EACH = "SELECT count(key), count(value) FROM jsonb_each((SELECT d FROM doc WHERE id = 2))"
PEER_EACH = "SELECT count(key), count(value) FROM json_each((SELECT d FROM doc WHERE id = {id}))"
JSON_TABLE = ("SELECT count(*), sum(x), sum(length(v)) FROM JSON_TABLE((SELECT d FROM doc WHERE id = 1), '$[*]' "
              "COLUMNS (x INTEGER PATH '$.id', v TEXT PATH '$.v'))")
EACH_GET = ("SELECT count(*), sum(CAST(value ->> 'id' AS INTEGER)), sum(length(value ->> 'v')) "
            "FROM {fn}((SELECT d FROM doc WHERE id = 1)){alias}")


def workloads(h):
    objs, keyed, doc = objects_table(h), keyed_tables(h), document_table(h)
    W = h.Workload
    out = [
        # (a) parse and minify, each engine's own spelling
        W("json_parse_minify", "json", objs, h.spelled(
            MINIFY, sqlite3="SELECT sum(length(json(s))) FROM t",
            duckdb="SELECT sum(length(CAST(json(s) AS VARCHAR))) FROM t",
            postgresql="SELECT sum(length(s::jsonb::text)) FROM t"), reads=True, pg=True, target="<= 1.5"),
        # (b) one key by ->>, over JSONB and JSON, by object size
        W("json_get_200b_jsonb", "json", objs, h.query("SELECT sum(length(b ->> 'city')) FROM t"),
          reads=True, pg=True, target="<= 1.0"),
        W("json_get_200b_json", "json", objs, h.query("SELECT sum(length(j ->> 'city')) FROM t"),
          reads=True, pg=True, target="<= 1.5"),
        # (c) containment (the scan's JSONB fast path); SQLite has no such operator
        W("jsonb_contains_tag", "json", objs, h.spelled(
            CONTAINS, duckdb="""SELECT count(*) FROM t WHERE json_contains(b, '{"tags":["t7"]}')"""),
          reads=True, pg=True, lite=False, target="<= 1.5 pg"),
    ]
    for keys, key in ((100, "k077"), (1000, "k777")):
        for col, target in (("b", "<= 1.0"), ("j", "<= 1.5")):
            kind = "jsonb" if col == "b" else "json"
            out.append(W(f"json_get_{keys}_keys_{kind}", "json", keyed,
                         h.query(f"SELECT sum(length({col} ->> '{key}')) FROM w{keys}"),
                         reads=True, pg=True, target=target))
    out += [
        # (d) set-returning functions over one large stored document
        W("jsonb_array_elements_big", "json", doc, h.spelled(
            ARRAY_ELEMENTS, sqlite3=PEER_EACH.format(id=1).replace("count(key), ", ""),
            duckdb=PEER_EACH.format(id=1).replace("count(key), ", "")), reads=True, pg=True, target="<= 1.5"),
        W("jsonb_each_big", "json", doc, h.spelled(
            EACH, sqlite3=PEER_EACH.format(id=2), duckdb=PEER_EACH.format(id=2)), reads=True, pg=True,
          target="<= 1.5"),
        # (e) JSON_TABLE against each peer's json_each with ->>
        W("json_table_big", "json", doc, h.spelled(
            JSON_TABLE, sqlite3=EACH_GET.format(fn="json_each", alias=""),
            duckdb=EACH_GET.format(fn="json_each", alias="").replace("AS INTEGER", "AS BIGINT"),
            postgresql=EACH_GET.format(fn="jsonb_array_elements", alias=" AS e(value)")),
          reads=True, pg=True, target="<= 1.5"),
        # (a) JSON_VALID of one large text, bound as a parameter
        W("json_valid_100mb", "json", big_text_setup, json_valid(False), reads=True, target="<= 1.5"),
        W("json_valid_100mb_token", "json", big_text_setup, json_valid(True), reads=True, target="<= 1.5"),
    ]
    return out
