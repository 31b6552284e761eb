"""Joins through Database.query: the column names of joined sources and the
cancellation of a long join from another thread."""

import importlib.util
import pathlib
import sys

import pytest

import viduvurar as v


@pytest.fixture
def db():
    d = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    yield d
    d.close()


def test_joined_columns_are_named_by_qualifier(db):
    db.execute("CREATE TABLE c (id INTEGER PRIMARY KEY, name TEXT)")
    db.execute("INSERT INTO c VALUES (1, 'x'), (2, 'y')")
    r = db.query("SELECT * FROM c AS u JOIN c AS w ON u.id = w.id")
    assert r.columns == ["u.id", "u.name", "w.id", "w.name"]
    assert r.rows == [(1, "x", 1, "x"), (2, "y", 2, "y")]


def test_a_join_without_key_pairs_stops_when_cancelled(db, stops_when_cancelled):
    # Each side of the equality reads both rows, so no key can be computed
    # from one side: every one of the 9 * 10^10 pairs would be tested.
    stops_when_cancelled(db, "SELECT a.id FROM a JOIN b ON a.v + b.v = 0")


def _record_parser():
    path = pathlib.Path(__file__).resolve().parents[1] / "sql" / "conftest.py"
    spec = importlib.util.spec_from_file_location("sql_record_files", path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # its dataclasses look their module up
    spec.loader.exec_module(module)
    return module.parse_records


def _outcome(db, sql, params):
    try:
        return ("rows", db.query(sql, params).rows if params is not None else db.query(sql).rows)
    except v.ReduvezError as e:
        return (type(e).__name__, str(e))


@pytest.mark.parametrize(
    "record_file",
    ["join_where_rows.test", "join_pushed_filter_errors.test", "join_expression_keys.test", "join_key_probes.test",
     "join_after_writes.test", "join_computed_key_columns.test", "text_key_probes.test",
     "text_index_bounds.test", "correlated_index_counts.test", "correlated_index_count_values.test",
     "correlated_outer_columns.test", "join_probe_index_entries.test"],
)
def test_where_on_joined_rows_agrees_on_every_path(db, record_file):
    """The records of a join record file under tests/sql (the WHERE clause
    on joined rows; conjuncts used early that fail), each SELECT run three
    times (its first run takes the general path, later ones the compiled
    plan; outside a transaction a commit to a side table between runs keeps
    the plan from answering out of its result cache) and, outside the file's
    own transaction, once more inside one (the write transaction's join):
    every run must give the recorded rows or error."""
    records = _record_parser()(pathlib.Path(__file__).resolve().parents[1] / "sql" / record_file)
    db.execute("CREATE TABLE side (n INTEGER PRIMARY KEY)")
    in_txn = False
    checked = set()
    for rec in records:
        if rec.kind != "statement" and rec.kind != "query":
            continue
        if not rec.sql.lstrip().upper().startswith("SELECT"):
            db.execute(rec.sql, rec.params) if rec.params is not None else db.execute(rec.sql)
            word = rec.sql.strip().upper()
            in_txn = word == "BEGIN" or (in_txn and word not in ("COMMIT", "ROLLBACK"))
            continue
        want = ("rows", rec.rows) if rec.error is None else rec.error
        for run in range(3):
            if not in_txn:
                db.execute("INSERT INTO side VALUES ($1)", [len(checked) * 3 + run])
            assert _outcome(db, rec.sql, rec.params) == want, (rec.line, run)
        if not in_txn:
            db.execute("BEGIN")
            try:
                assert _outcome(db, rec.sql, rec.params) == want, (rec.line, "in a transaction")
            finally:
                db.execute("ROLLBACK")
        checked.add(rec.line)
    assert checked
