"""Blocks over the set-returning JSON functions that take the rows while the
function walks its document (one-row aggregates folded, WHERE filters applied
as rows are made) against the general pipeline over the same rows: each query
runs as written and with an uncorrelated EXISTS conjunct first in its WHERE
(or, for aggregates, with an ORDER BY), either of which leaves it to the
general path; on a read snapshot and inside a write transaction, over seeded
documents (repeated keys in the text, nested and deep containers, every value
kind); columns, rows, types and errors must be the same."""
import json
import random
import time

import pytest

import viduvurar as v


def outcome(d, sql, params):
    try:
        r = d.query(sql, params)
    except (v.ReduvezError, InterruptedError) as e:
        return type(e).__name__, str(e)
    return r.columns, [tuple((type(x).__name__, x) for x in row) for row in r.rows]


def seeded_value(rng, depth):
    kind = rng.randrange(9 if depth > 0 else 6)
    if kind == 0:
        return None
    if kind == 1:
        return rng.random() < 0.5
    if kind == 2:
        return rng.randrange(-10**12, 10**12)
    if kind == 3:
        return rng.choice([1.5, -0.25, 1e300, 2.5e-7])
    if kind in (4, 5):
        return rng.choice(["", "x", "10", "-3", "é\n\"q\"", "k0042", "😀"])
    if kind == 6:
        return [seeded_value(rng, depth - 1) for _ in range(rng.randrange(4))]
    if kind == 7:
        return {f"k{rng.randrange(50)}": seeded_value(rng, depth - 1) for _ in range(rng.randrange(4))}
    deep = "x"
    for i in range(rng.randrange(20, 100)):
        deep = [deep] if i % 2 else {"d": deep}
    return deep


def seeded_text(rng, obj, n):
    """A compact text; objects repeat some keys (the last repeat wins)."""
    if not obj:
        return json.dumps([seeded_value(rng, 4) for _ in range(n)], separators=(",", ":"))
    members = [f'"k{rng.randrange(n * 2 + 1):04d}":{json.dumps(seeded_value(rng, 4))}' for _ in range(n)]
    members.append(members[0].split(":")[0] + ':"repeated"') if members else None
    return "{" + ",".join(members) + "}"


DOCUMENTS = []
for seed in range(14):
    rng = random.Random(seed)
    DOCUMENTS.append(seeded_text(rng, seed % 2 == 1, [0, 1, 5, 40, 300, 700][seed % 6]))
DOCUMENTS += ['{"a":1,"a":2,"b":[1,{"c":null}]}', '[1,"2",3.5,null,true,{"x":1}]', "5", '"s"', "null",
              '{"1":"1","2":"x","3":"3"}', '["1","2","3"]', '[1,2,9223372036854775807]']

QUERIES = [
    "SELECT count(*) FROM {arr}({doc}){order}",
    "SELECT count(value), count(*) AS n FROM {arr}({doc}) AS e{order}",
    "SELECT count(key), count(value) FROM {obj}({doc}){order}",
    "SELECT count(*) FROM {keys}({doc}){order} LIMIT 1",
    "SELECT count(*) FROM {keys}({doc}){order} LIMIT 0",
    "SELECT count(*) FROM {keys}({doc}){order} OFFSET 1",
    "SELECT min(key), max(key), count(key) FROM {obj}({doc}){order}",
    "SELECT min(e.value), max(e.value) FROM {arr_text}({doc}) AS e{order}",
    "SELECT sum(length(key)), avg(length(value)) FROM {obj_text}({doc}){order}",
    "SELECT count(*), sum(length(CAST(value AS TEXT))) FROM {arr}({doc}){order}",
    "SELECT sum(value) FROM {arr}({doc}){order}",
    "SELECT count(*), sum(value) FROM {obj_text}({doc}){order}",
    "SELECT sum(CAST(value AS INTEGER)) FROM {arr_text}({doc}){order}",
    "SELECT count(*) FROM {obj}({doc}) WHERE key > 'k0100'{order}",
    "SELECT count(*), max(value) FROM {arr_text}({doc}) WHERE value LIKE '%1%'{order}",
    "SELECT count(*) FROM {arr_text}({doc}) WHERE CAST(value AS INTEGER) > 0{order}",
    "SELECT sum(CAST(value AS INTEGER)) FROM {obj_text}({doc}) WHERE key <> 'a'{order}",
    "SELECT DISTINCT count(*) FROM {keys}({doc}) WHERE length(key) = 5{order}",
    "SELECT count(*) FROM {arr}({doc}) WHERE value = value{order}",
    # JSON_TABLE's rows, folded a row item at a time.
    "SELECT count(*), max(n), count(v), min(v) FROM JSON_TABLE({doc}, '$[*]' COLUMNS (n FOR ORDINALITY, "
    "v TEXT PATH '$', e INTEGER EXISTS PATH '$.k0001')){order}",
    "SELECT count(*), sum(i) FROM JSON_TABLE({doc}, '$[*]' COLUMNS (i INTEGER PATH '$')) AS t{order}",
    "SELECT count(*), sum(length(v)) FROM JSON_TABLE({doc}, '$[*]' COLUMNS (v TEXT PATH '$.k0001')) AS t "
    "WHERE v IS NOT NULL{order}",
    "SELECT count(*), sum(CAST(v AS INTEGER)) FROM JSON_TABLE({doc}, '$[*]' COLUMNS (v TEXT PATH '$')) AS t "
    "WHERE t.v LIKE '1%'{order}",
    "SELECT count(*), count(q), sum(i) FROM JSON_TABLE({doc}, '$' COLUMNS (NESTED PATH '$[*]' COLUMNS "
    "(i FOR ORDINALITY, q TEXT PATH '$'), NESTED PATH '$.*' COLUMNS (z TEXT PATH '$'))){order}",
]

# Row-returning blocks with a WHERE: filtered while the rows are made.
FILTERS = [
    "SELECT key, value FROM {obj}({doc}) WHERE key > 'k0100' ORDER BY key",
    "SELECT e.value FROM {arr_text}({doc}) AS e WHERE e.value LIKE '%1%'",
    "SELECT value FROM {arr_text}({doc}) WHERE CAST(value AS INTEGER) > 0 LIMIT 2",
    "SELECT value FROM {arr_text}({doc}) WHERE CAST(value AS INTEGER) > 0 ORDER BY 2",
    "SELECT key, count(*) FROM {obj_text}({doc}) WHERE value <> 'null' GROUP BY key ORDER BY 2 DESC, 1 LIMIT 3",
    "SELECT DISTINCT value FROM {arr}({doc}) WHERE value = value ORDER BY 1",
    "SELECT key, row_number() OVER (ORDER BY key DESC) FROM {keys}({doc}) WHERE key < 'k0050' ORDER BY 1",
    "SELECT * FROM {obj}({doc}) WHERE value IS NULL OR key = 'a'",
]


def with_exists(sql):
    return sql.replace(" WHERE ", " WHERE EXISTS (SELECT 1) AND ", 1)

SPELLINGS = [
    dict(arr="jsonb_array_elements", arr_text="jsonb_array_elements_text", obj="jsonb_each",
         obj_text="jsonb_each_text", keys="jsonb_object_keys", doc="CAST($1 AS JSONB)"),
    dict(arr="JSON_ARRAY_ELEMENTS", arr_text="json_array_elements_text", obj="json_each",
         obj_text="json_each_text", keys="json_object_keys", doc="CAST($1 AS JSON)"),
    dict(arr="jsonb_array_elements", arr_text="jsonb_array_elements_text", obj="jsonb_each",
         obj_text="jsonb_each_text", keys="jsonb_object_keys", doc="(SELECT b FROM docs WHERE id = $1)"),
]


@pytest.fixture(scope="module")
def db():
    d = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    d.execute("CREATE TABLE docs (id INTEGER PRIMARY KEY, b JSONB)")
    for i, text in enumerate(DOCUMENTS):
        d.execute("INSERT INTO docs VALUES ($1, CAST($2 AS JSONB))", [i, text])
    return d


def pairs():
    for query in QUERIES:
        yield query.format(order="", **names), query.format(order=" ORDER BY 1", **names)
        if " WHERE " in query:
            yield query.format(order="", **names), with_exists(query.format(order="", **names))
    for query in FILTERS:
        yield query.format(**names), with_exists(query.format(**names))


@pytest.mark.parametrize("spelling", range(len(SPELLINGS)))
def test_streamed_blocks_agree_with_the_general_path(db, spelling):
    global names
    names = SPELLINGS[spelling]
    compared = 0
    for folded, general in pairs():
        for i, text in enumerate(DOCUMENTS):
            params = [i] if "$1)" in names["doc"] and "docs" in names["doc"] else [text]
            want = outcome(db, general, params)
            assert outcome(db, folded, params) == want, (folded, text[:80])
            db.execute("BEGIN")
            try:
                assert outcome(db, folded, params) == want, ("in a transaction", folded, text[:80])
            finally:
                db.execute("ROLLBACK")
            compared += want[0] not in ("DataError", "NotSupportedError")
    assert compared > len(QUERIES) + len(FILTERS)  # most pairs gave rows, not only errors


def test_a_where_error_yields_to_the_documents_own_error(db):
    # The general path reads every row before it filters: a document that
    # does not convert fails first, whatever the WHERE would have said.
    sql = "SELECT count(*) FROM jsonb_each_text(CAST($1 AS JSONB)) WHERE CAST(value AS INTEGER) > 0{}"
    for doc in ['{"a":"x","b":1}', "[1]", '{"a":"x","b":1e400}']:
        assert outcome(db, sql.format(""), [doc]) == outcome(db, sql.format(" ORDER BY 1"), [doc])
    with pytest.raises(v.DataError, match="jsonb_each_text requires JSON object"):
        db.query(sql.format(""), ["[1]"])
    # JSON_TABLE's error on a later row item comes before the WHERE's on an earlier row.
    sql = ("SELECT count(*) FROM JSON_TABLE(CAST($1 AS JSONB), '$[*]' COLUMNS (v TEXT PATH '$', i INTEGER PATH '$.a'))"
           " WHERE CAST(v AS INTEGER) > 0{}")
    for doc in ['["x", {"a": 1.5}]', '["x", {"a": 1}]', '["1", {"a": 1}]']:
        assert outcome(db, sql.format(""), [doc]) == outcome(db, sql.format(" ORDER BY 1"), [doc])
    with pytest.raises(v.DataError, match="JSON_TABLE: number not i64"):
        db.query(sql.format(""), ['["x", {"a": 1.5}]'])


def test_a_tripped_token_stops_a_folded_walk(db, cancelled_part_way):
    big = json.dumps(list(range(3_000_000)))
    db.execute("INSERT INTO docs VALUES (1000, CAST($1 AS JSONB))", [big])
    sql = "SELECT count(*), sum(CAST(value AS INTEGER)) FROM jsonb_array_elements_text((SELECT b FROM docs WHERE id = 1000))"
    started = time.monotonic()
    assert db.query(sql).rows == [(3_000_000, sum(range(3_000_000)))]
    whole = time.monotonic() - started
    try:
        # Tripped a tenth of the way in, it ends well before the whole walk
        # would have; timed from the trip, which a busy machine may run late.
        after_trip = cancelled_part_way(db, sql, None, delay=whole / 10)
        assert after_trip < whole * 0.4 + 0.2, (after_trip, whole)
    finally:
        db.set_cancel(None)
        db.execute("DELETE FROM docs WHERE id = 1000")
    assert db.query("SELECT count(*) FROM jsonb_array_elements(CAST('[1,2]' AS JSONB))").rows == [(2,)]
