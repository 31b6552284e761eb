"""EXPLAIN from Python: the one "plan" column, EXPLAIN ANALYZE running the
statement and annotating the first line, and EXPLAIN inside a write
transaction counting the transaction's own rows."""
import re

import pytest

import viduvurar as v

ANALYZE_LINE = r"^{} \(actual time=\d+\.\d{{3}}ms (scanned=\d+ )?emitted={}\)$"


@pytest.fixture
def db():
    d = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    d.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)")
    d.execute("INSERT INTO t VALUES " + ", ".join(f"({i}, {i % 3})" for i in range(1, 43)))
    yield d
    d.close()


def test_one_plan_column(db):
    for sql in ["EXPLAIN SELECT 1", "EXPLAIN SELECT * FROM t", "EXPLAIN DELETE FROM t WHERE id = 1"]:
        assert db.query(sql).columns == ["plan"]


@pytest.mark.parametrize(
    "sql, line, emitted",
    [
        ("EXPLAIN ANALYZE SELECT * FROM t", "SCAN TABLE t rows=42", 42),
        ("EXPLAIN ANALYZE SELECT * FROM t WHERE id = 2 OR id = 3", "SCAN TABLE t rows=42", 2),
        ("EXPLAIN ANALYZE UPDATE t SET a = 7 WHERE id <= 5", re.escape("UPDATE SEARCH TABLE t USING PRIMARY KEY RANGE (id <= 5) of 42 rows"), 5),
    ],
)
def test_analyze_runs_and_annotates(db, sql, line, emitted):
    rows = db.query(sql).rows
    assert re.match(ANALYZE_LINE.format(line, emitted), rows[0][0]), rows


def test_analyze_changes_rows_plain_explain_does_not(db):
    db.execute("EXPLAIN UPDATE t SET a = 9")
    assert db.query("SELECT COUNT(*) FROM t WHERE a = 9").rows == [(0,)]
    db.execute("EXPLAIN ANALYZE UPDATE t SET a = 9 WHERE id < 4")
    assert db.query("SELECT COUNT(*) FROM t WHERE a = 9").rows == [(3,)]


def test_analyze_of_empty_table_update(db):
    db.execute("CREATE TABLE e (id INTEGER PRIMARY KEY)")
    [(line,)] = db.query("EXPLAIN ANALYZE UPDATE e SET id = 1").rows
    assert re.match(r"^UPDATE SCAN TABLE e rows=0 \(actual time=\d+\.\d{3}ms emitted=0\)$", line), line


def test_analyze_failure_is_the_statement_error(db):
    with pytest.raises(v.IntegrityError):
        db.execute("EXPLAIN ANALYZE INSERT INTO t VALUES (1, 1)")


def test_counts_inside_a_write_transaction(db):
    db.execute("BEGIN")
    db.execute("INSERT INTO t VALUES (100, 0)")
    assert db.query("EXPLAIN SELECT * FROM t").rows == [("SCAN TABLE t rows=43",)]
    db.execute("ROLLBACK")
    assert db.query("EXPLAIN SELECT * FROM t").rows == [("SCAN TABLE t rows=42",)]


@pytest.mark.parametrize(
    "sql, scanned",
    [
        ("SELECT * FROM t", "scanned=42 "),                      # every entry of the table
        ("SELECT * FROM t WHERE id > 40", "scanned=3 "),         # the key range and the entry that ends it
        ("SELECT a FROM t UNION SELECT id FROM t", "scanned=84 "),  # both operands
        ("SELECT * FROM t WHERE id = 2", ""),                     # a point lookup scans nothing
        ("SELECT * FROM t WHERE id IN (2, 9, 9, NULL)", ""),      # nor do the point lookups of an IN list
        ("SELECT * FROM t WHERE a IN (1, 2) AND id > 40", "scanned=3 "),  # the key range still wins
    ],
)
def test_analyze_counts_scanned_entries(db, sql, scanned):
    for in_txn in (False, True):
        if in_txn:
            db.execute("BEGIN")
        [line] = db.query("EXPLAIN ANALYZE " + sql).rows[0]
        if in_txn:
            db.execute("ROLLBACK")
        assert re.search(r"\(actual time=\d+\.\d{3}ms " + scanned + r"emitted=\d+\)$", line), (line, in_txn)


def _scanned(line):
    found = re.search(r"scanned=(\d+) ", line)
    return int(found.group(1)) if found else 0


def test_analyze_inverted_counts_read_the_index_answer():
    # COUNT(*) of a full-text match or JSONB containment under an inverted
    # index reads the rows the index names, where the same count beside a
    # conjunct no inverted path takes reads every row; the counts agree.
    d = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    d.execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, tsv TSVECTOR, meta JSONB)")
    d.execute("BEGIN")
    for i in range(1, 401):
        words = "quick fox" if i % 20 == 0 else ("lazy dog" if i % 3 else "fox and dog")
        meta = '{"prio": "high", "pinned": true}' if i % 25 == 0 else '{"prio": "low"}'
        d.execute("INSERT INTO notes VALUES ($1, to_tsvector('english', $2), CAST($3 AS JSONB))", [i, words, meta])
    d.execute("COMMIT")
    d.execute("CREATE INDEX notes_tsv ON notes USING FTS (tsv) WITH (config = 'english')")
    d.execute("CREATE INDEX notes_meta ON notes USING GIN (meta)")
    for where in ["tsv @@ to_tsquery('english', 'quick & fox')",   # the index decides
                  "tsv @@ to_tsquery('english', 'fox & !dog')",    # rechecked
                  "meta @> CAST('{\"prio\": \"high\", \"pinned\": true}' AS JSONB)"]:
        sql = "SELECT count(*) FROM notes WHERE " + where
        [(line,)] = d.query("EXPLAIN ANALYZE " + sql).rows[:1]
        [(whole,)] = d.query("EXPLAIN ANALYZE " + sql + " AND id IS NOT NULL").rows[:1]
        assert _scanned(line) < 200 and _scanned(whole) >= 400, (where, line, whole)
        assert d.query(sql).rows == d.query(sql + " AND id IS NOT NULL").rows == [(20 if "quick" in where or "fox & !" in where else 16,)], where
    d.close()


def test_analyze_date_range_count_reads_the_range_entries():
    # COUNT(*) over a range of an indexed TIMESTAMP or DATE column, its
    # bounds TEXT literals converted to the column's type, reads the range's
    # index entries and the one that ends it; the same count through an
    # expression no index answers reads every row.
    d = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    d.execute("CREATE TABLE e (id INTEGER PRIMARY KEY, ts TIMESTAMP, d DATE)")
    d.execute("WITH RECURSIVE g(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM g WHERE i < 479) "
              "INSERT INTO e SELECT i, TIMESTAMP '2024-01-01' + i * INTERVAL '1 hour', "
              "DATE '2024-01-01' + i / 24 FROM g")
    d.execute("CREATE INDEX e_ts ON e (ts)")
    d.execute("CREATE INDEX e_d ON e (d)")
    for where, general, count in [
        ("ts >= '2024-01-02' AND ts < '2024-01-03'",
         "ts + INTERVAL '0 hours' >= '2024-01-02' AND ts + INTERVAL '0 hours' < '2024-01-03'", 24),
        ("ts > '2024-01-02 23:00:00'", "ts + INTERVAL '0 hours' > '2024-01-02 23:00:00'", 432),
        ("d >= '2024-01-05' AND d <= '2024-01-06'", "d + 0 >= '2024-01-05' AND d + 0 <= '2024-01-06'", 48),
    ]:
        sql = "SELECT count(*) FROM e WHERE "
        [(line,)] = d.query("EXPLAIN ANALYZE " + sql + where).rows[:1]
        [(whole,)] = d.query("EXPLAIN ANALYZE " + sql + general).rows[:1]
        assert "USING INDEX" in line and _scanned(line) <= count + 1 and _scanned(whole) >= 480, (where, line, whole)
        assert d.query(sql + where).rows == d.query(sql + general).rows == [(count,)], where
    d.close()


def test_analyze_large_containment_count_reads_little_of_the_index():
    # A containment whose answer is too large to fetch row by row is counted
    # by a walk of the table; the GIN posting lists are read only as far as
    # it takes to tell (their heads), not whole before the walk. A small
    # answer of long lists is still counted from the index.
    d = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    d.execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, meta JSONB)")
    d.execute("WITH RECURSIVE g(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM g WHERE i < 6000) "
              "INSERT INTO notes SELECT i, CAST('{\"prio\": \"' || CASE i % 3 WHEN 0 THEN 'high' ELSE 'low' END "
              "|| '\", \"pinned\": ' || CASE WHEN i % 5 = 0 THEN 'true' ELSE 'false' END "
              "|| ', \"tag\": \"' || CASE WHEN i % 7 = 0 THEN 'x' ELSE 'y' END || '\"}' AS JSONB) FROM g")
    d.execute("CREATE INDEX notes_meta ON notes USING GIN (meta)")
    sql = "SELECT count(*) FROM notes WHERE meta @> CAST('{}' AS JSONB)"
    large = sql.format('{"prio": "high", "pinned": true}')      # 400 rows: past a twentieth
    small = sql.format('{"pinned": true, "tag": "x", "prio": "high"}')  # 57 rows
    [(line,)] = d.query("EXPLAIN ANALYZE " + large).rows[:1]
    # Whole lists would add 2,000 + 1,200 entries to the walk's 6,000.
    assert 6000 <= _scanned(line) < 6000 + 1000, line
    [(line,)] = d.query("EXPLAIN ANALYZE " + small).rows[:1]
    assert _scanned(line) < 6000, line
    for q, n in ((large, 400), (small, 57)):
        assert d.query(q).rows == d.query(q + " AND id IS NOT NULL").rows == [(n,)], q
    d.close()


@pytest.fixture
def shop():
    d = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    d.execute("CREATE TABLE c (id INTEGER PRIMARY KEY, name TEXT)")
    d.execute("CREATE TABLE o (id INTEGER PRIMARY KEY, cid INTEGER, total INTEGER)")
    d.execute("CREATE INDEX o_cid ON o (cid)")
    d.execute("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 300) "
              "INSERT INTO c SELECT i, 'c' || i FROM s")
    d.execute("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 900) "
              "INSERT INTO o SELECT i, i % 300 + 1, i * 10 FROM s")
    yield d
    d.close()


BY_KEY = "INDEX PROBE c USING PRIMARY KEY (id)"


@pytest.mark.parametrize(
    "sql, probes",
    [
        # few left rows: the right rows are looked up by key
        ("SELECT o.id, c.name FROM o JOIN c ON c.id = o.cid WHERE o.id <= 3", [BY_KEY + " (probed=1 declined=0)"]),
        ("SELECT o.id, c.name FROM o JOIN c ON c.id = o.cid + 1 WHERE o.id <= 3", [BY_KEY + " (probed=1 declined=0)"]),
        ("SELECT x.id, y.total FROM c AS x LEFT JOIN o AS y ON y.cid = x.id WHERE x.id <= 2",
         ["INDEX PROBE o AS y USING INDEX o_cid (cid) (probed=1 declined=0)"]),
        # every order on the left: the planned probe is declined, the table read whole
        ("SELECT count(c.name) FROM o JOIN c ON c.id = o.cid", [BY_KEY + " (probed=0 declined=1)"]),
        # the runs of one clause add up: once per row of the correlated subquery's outer query
        ("SELECT (SELECT max(c.name) FROM o JOIN c ON c.id = o.cid WHERE o.id = t.id) FROM c AS t WHERE t.id <= 2",
         [BY_KEY + " (probed=2 declined=0)"]),
        # no probe planned: no line
        ("SELECT c.id, o.id FROM o RIGHT JOIN c ON c.id = o.cid WHERE c.id <= 2", []),
        ("SELECT o.id, c.id FROM o JOIN c ON c.name = 'c' || o.cid WHERE o.id <= 2", []),
    ],
)
def test_analyze_reports_the_planned_probe_joins(shop, sql, probes):
    plan = [r[0] for r in shop.query("EXPLAIN " + sql).rows]
    for in_txn in (False, True):
        if in_txn:
            shop.execute("BEGIN")
        for _ in range(2):  # the same text run again
            lines = [r[0] for r in shop.query("EXPLAIN ANALYZE " + sql).rows]
            assert re.match(ANALYZE_LINE.format(re.escape(plan[0]), r"\d+"), lines[0]), lines
            assert lines[1:] == plan[1:] + probes, (lines, in_txn)
            # plain EXPLAIN prints the plan's lines alone
            assert [r[0] for r in shop.query("EXPLAIN " + sql).rows] == plan
        if in_txn:
            shop.execute("ROLLBACK")


@pytest.fixture
def staged():
    d = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    d.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)")
    d.execute("INSERT INTO t VALUES " + ", ".join(f"({i}, {i % 4}, 'b{i % 3}')" for i in range(1, 31)))
    d.execute("CREATE VIEW tv AS SELECT * FROM t")
    d.execute("CREATE TABLE r (id INTEGER PRIMARY KEY, doc TSVECTOR)")
    d.execute("CREATE INDEX r_doc ON r USING FTS (doc) WITH (config = 'simple')")
    words = ["cat dog", "cat", "dog", "cat cat dog", "bird"]
    d.execute("INSERT INTO r VALUES " + ", ".join(f"({i}, to_tsvector('simple', '{words[i % 5]}'))"
                                                   for i in range(1, 21)))
    yield d
    d.close()


MATCH = "doc @@ to_tsquery('simple', 'cat & dog')"  # 8 of the 20 documents
RANKED = f"SELECT id, ts_rank(doc, to_tsquery('simple', 'cat & dog')) AS s FROM r WHERE {MATCH} ORDER BY s DESC"


@pytest.mark.parametrize(
    "sql, stages",
    [
        ("SELECT b, id FROM t", ["PROJECTION STAGE t (runs=1 rows=30)"]),
        ("SELECT x.id FROM t AS x", ["PROJECTION STAGE t AS x (runs=1 rows=30)"]),
        # both operands read through the same node: the runs add up
        ("SELECT id FROM t UNION ALL SELECT id FROM t", ["PROJECTION STAGE t (runs=2 rows=60)"]),
        ("SELECT DISTINCT a FROM t", ["DISTINCT COLUMNS STAGE t (runs=1 rows=4)"]),
        ("SELECT DISTINCT b FROM t LIMIT 2", ["DISTINCT COLUMNS STAGE t (runs=1 rows=2)"]),
        ("SELECT DISTINCT a + 1 FROM t", ["DISTINCT EXPRESSIONS STAGE t (runs=1 rows=4)"]),
        # a view inlined over its table: the block reads the table under the view's name
        ("SELECT DISTINCT a FROM tv", ["DISTINCT COLUMNS STAGE t AS tv (runs=1 rows=4)"]),
        (RANKED + " LIMIT 3", ["FULL-TEXT RANKED TOP-K STAGE r USING INDEX r_doc (runs=1 rows=3)"]),
        (f"SELECT id FROM r WHERE {MATCH} ORDER BY id DESC",
         ["FULL-TEXT INDEX-ONLY STAGE r USING INDEX r_doc (runs=1 rows=8)"]),
        # the stages decline: the general scan answers, and no stage line is added
        ("SELECT b, id FROM t WHERE a = 1", []),
        ("SELECT DISTINCT a FROM t ORDER BY a", []),
        (RANKED + " LIMIT 3 OFFSET 1", []),
        (f"SELECT id, doc FROM r WHERE {MATCH}", []),
        ("SELECT count(*) FROM t", []),
        ("SELECT a, count(*) FROM t GROUP BY a", []),
    ],
)
def test_analyze_reports_the_stages_that_answered(staged, sql, stages):
    plan = [r[0] for r in staged.query("EXPLAIN " + sql).rows]
    expected = staged.query(sql).rows
    for in_txn in (False, True):
        if in_txn:
            staged.execute("BEGIN")
        for _ in range(2):  # the same text run again
            lines = [r[0] for r in staged.query("EXPLAIN ANALYZE " + sql).rows]
            assert re.match(ANALYZE_LINE.format(re.escape(plan[0]), len(expected)), lines[0]), lines
            assert lines[1:] == plan[1:] + stages, (lines, in_txn)
            # plain EXPLAIN prints the plan's lines alone, and the rows are the query's
            assert [r[0] for r in staged.query("EXPLAIN " + sql).rows] == plan
            assert staged.query(sql).rows == expected
        if in_txn:
            staged.execute("ROLLBACK")


def test_stage_and_probe_lines_keep_the_order_they_first_ran(shop):
    # The probe join in the subquery runs before the projection stage of the outer block's table.
    shop.execute("CREATE TABLE p (id INTEGER PRIMARY KEY, note TEXT)")
    shop.execute("INSERT INTO p VALUES (1, 'a'), (2, 'b')")
    sql = ("SELECT id FROM o WHERE id <= 2 AND cid IN (SELECT c.id FROM o JOIN c ON c.id = o.cid WHERE o.id <= 3) "
           "UNION ALL SELECT id FROM p")
    lines = [r[0] for r in shop.query("EXPLAIN ANALYZE " + sql).rows]
    assert lines[-2:] == [BY_KEY + " (probed=1 declined=0)", "PROJECTION STAGE p (runs=1 rows=2)"], lines
