"""Statements shaped by a hostile user: each ends with its result or a clear
error, inside a bounded address space and time, and leaves a database that
still answers and passes its integrity check.

Every row runs in a child process limited to 1 GiB of address space (the
values these statements would build run to gigabytes) over a file database
of its own: the child runs the row's setup, then the statement, and reports
the outcome; the parent then opens the database again, writes to the table,
and runs `integrity_check()`.
"""

from __future__ import annotations

import json
import pathlib
import subprocess
import sys
import textwrap

import pytest

import viduvurar as v

KEY = "hostile"
ADDRESS_SPACE = 1 << 30
LIMIT = 268435456  # the largest value a function or operator may build


def _nested(template: str, depth: int, inner: str) -> str:
    text = inner
    for _ in range(depth):
        text = template.format(text)
    return text


def _ctes(n: int) -> str:
    parts = ["c0 AS (SELECT 1 AS x)"] + [f"c{i} AS (SELECT x + 1 AS x FROM c{i - 1})" for i in range(1, n)]
    return "WITH " + ", ".join(parts) + f" SELECT x FROM c{n - 1}"


def _two_row_product(items: int, where: str = "") -> str:
    return ("SELECT count(*) FROM " + ", ".join(f"(SELECT 1 AS x UNION ALL SELECT 2) s{i}" for i in range(items))
            + (f" WHERE {where}" if where else ""))


def _jsonb_array(n: int) -> str:
    doc = "[" + ",".join(str(i) for i in range(n)) + "]"
    return f"SELECT CAST('{doc}' AS JSONB) @> CAST('{doc}' AS JSONB)"


def _jsonb_object(n: int) -> str:
    doc = "{" + ",".join(f'"k{i}": {i}' for i in range(n)) + "}"
    return f"SELECT CAST('{doc}' AS JSONB) @> CAST('{doc}' AS JSONB)"


SETUP = [
    "CREATE TABLE big (id INTEGER PRIMARY KEY, v INTEGER, doc JSONB)",
    "INSERT INTO big SELECT i, i % 7, NULL FROM "
    "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) SELECT i FROM n) s",
]

# (id, statement, expected: rows, or (exception class name, message start))
ROWS = [
    ("index name of 65000 bytes", f"CREATE INDEX {'i' * 65000} ON big (v)",
     ("DataError", "invalid value: index name of 65000 bytes is longer than the limit of 255 bytes")),
    ("quoted index name of spaces", f'CREATE INDEX "{" " * 9000}" ON big (v)',
     ("DataError", "invalid value: index name of 9000 bytes is longer than the limit of 255 bytes")),
    ("table name of 9000 bytes", f"CREATE TABLE {'t' * 9000} (id INTEGER PRIMARY KEY)",
     ("DataError", "invalid value: table name of 9000 bytes is longer than the limit of 255 bytes")),
    ("replace nine deep",
     "SELECT length(" + _nested("replace({}, 'a', 'aaaaaaaaaa')", 9, "'aaaaaaaaaa'") + ")",
     ("DataError", f"invalid value: replace: the result would be 1000000000 bytes, over the limit of {LIMIT} bytes")),
    ("hex forty deep over a table", "SELECT length(" + _nested("hex({})", 40, "id") + ") FROM big",
     ("DataError", "invalid value: hex: the result would be ")),
    ("1000 WITH queries", _ctes(1000), [(1000,)]),
    ("100000 WITH queries", _ctes(100000),
     ("ProgrammingError", "plan error: WITH holds 100000 queries, more than the limit of 1000")),
    ("cross product of 21 two-row items", _two_row_product(21), [(2097152,)]),
    ("filtered cross product of 21 two-row items", _two_row_product(21, "s0.x < s20.x"), [(524288,)]),
    ("JSONB array containment of 100000 elements", _jsonb_array(100000), [(True,)]),
    ("JSONB object containment of 100000 keys", _jsonb_object(100000), [(True,)]),
    ("empty table name", 'CREATE TABLE "" (id INTEGER PRIMARY KEY)',
     ("ProgrammingError", "parse error: table name cannot be empty")),
    ("empty column name", 'CREATE TABLE e (id INTEGER PRIMARY KEY, "" INTEGER)',
     ("ProgrammingError", "parse error: column name cannot be empty")),
]

CHILD = textwrap.dedent(
    """
    import json, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    import viduvurar as v
    path, sql, setup = sys.argv[1], sys.stdin.read(), json.loads(sys.argv[2])
    db = v.connect(path, key={key!r}, options=v.DatabaseOptions(argon2_profile="iot"))
    for s in setup:
        db.execute(s)
    try:
        rows = db.query(sql).rows
        print(json.dumps({{"rows": [list(r) for r in rows]}}))
    except v.ReduvezError as e:
        print(json.dumps({{"error": [type(e).__name__, str(e)]}}))
    """
)


def _run_child(name: str, path: str, setup: list[str], sql: str) -> dict:
    done = subprocess.run(
        [sys.executable, "-c", CHILD.format(limit=ADDRESS_SPACE, key=KEY), path, json.dumps(setup)],
        input=sql, capture_output=True, text=True, timeout=300,
    )
    assert done.returncode == 0, f"{name}: the child failed:\n{done.stderr[-3000:]}"
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("name, sql, expected", ROWS, ids=[r[0] for r in ROWS])
def test_hostile_statement(name: str, sql: str, expected, tmp_path: pathlib.Path):
    path = str(tmp_path / "h.vdb")
    outcome = _run_child(name, path, SETUP, sql)
    if isinstance(expected, list):
        assert outcome.get("rows") == [list(r) for r in expected], outcome
    else:
        assert "error" in outcome, outcome
        kind, message = outcome["error"]
        assert kind == expected[0] and message.startswith(expected[1]), outcome

    # The database answers, takes writes, and is whole.
    with v.connect(path, key=KEY) as db:
        db.execute("INSERT INTO big VALUES (100000, 1, NULL)")
        assert db.query("SELECT count(*) FROM big").rows == [(2001,)]
        report = db.integrity_check()
        assert report["ok"] and report["error_count"] == 0, report


# Comma joins over 10,000-row tables: the WHERE equalities are the joins' key
# pairs, so neither time nor memory grows with the product of the tables (read
# as a cross product filtered afterwards, the first would hold 10^8 pairs).
# h is a permutation of the ids, f counts up.
TEN_K = [
    "CREATE TABLE t (id INTEGER PRIMARY KEY, h INTEGER, f INTEGER)",
    "INSERT INTO t SELECT i, (i * 7) % 10000, i FROM "
    "(WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) SELECT i FROM n) s",
]

COMMA_JOINS = [
    ("three items, one a derived table",
     "SELECT count(*) FROM t a, t b, (SELECT id FROM t WHERE f < 1000) c WHERE a.id = b.h AND b.id = c.id",
     [(1000,)]),
    ("two items and NOT EXISTS",
     "SELECT a.id FROM t a, t b WHERE a.id = b.h AND NOT EXISTS (SELECT 1 FROM t c WHERE c.id = b.id)", []),
    ("two items and EXISTS",
     "SELECT count(*) FROM t a, t b WHERE a.id = b.h AND EXISTS (SELECT 1 FROM t c WHERE c.id = b.id)",
     [(10000,)]),
]


@pytest.mark.parametrize("name, sql, expected", COMMA_JOINS, ids=[r[0] for r in COMMA_JOINS])
def test_comma_join_of_large_tables(name: str, sql: str, expected, tmp_path: pathlib.Path):
    path = str(tmp_path / "j.vdb")
    outcome = _run_child(name, path, TEN_K, sql)
    assert outcome.get("rows") == [list(r) for r in expected], outcome

    with v.connect(path, key=KEY) as db:
        db.execute("INSERT INTO t VALUES (10000, 0, 10000)")
        assert db.query("SELECT count(*) FROM t").rows == [(10001,)]
        report = db.integrity_check()
        assert report["ok"] and report["error_count"] == 0, report


def test_a_cancelled_token_ends_a_cross_product(cancelled_part_way):
    # 2^40 rows, each tested by the WHERE clause: only a stream that polls
    # the token ends before the product.
    db = v.connect(None, key=KEY, options=v.DatabaseOptions(argon2_profile="iot"))
    after_trip = cancelled_part_way(db, _two_row_product(40, "s0.x <= s39.x"), None, delay=0.1)
    assert after_trip < 0.5, after_trip
    db.set_cancel(None)
    assert db.query(_two_row_product(3)).rows == [(8,)]


def test_a_cancelled_token_ends_a_value_being_built(cancelled_part_way):
    # Three replace chains of 100,000,000 bytes each, in one expression of one
    # row: only the functions themselves can see the token while they build.
    chain = "length(" + _nested("replace({}, 'a', 'aaaaaaaaaa')", 7, "'aaaaaaaaaa'") + ")"
    db = v.connect(None, key=KEY, options=v.DatabaseOptions(argon2_profile="iot"))
    after_trip = cancelled_part_way(db, f"SELECT {chain} + {chain} + {chain}", None, delay=0.1)
    assert after_trip < 0.5, after_trip
    db.set_cancel(None)
    assert db.query("SELECT 1").rows == [(1,)]
