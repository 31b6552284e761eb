"""The show commands of Database.execute: fixed queries over the system
tables, the table name of "show triggers on" bound as a value."""
import pytest

import viduvurar as v


@pytest.fixture
def db():
    d = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    d.execute("CREATE TABLE orders (id INTEGER PRIMARY KEY, qty INTEGER)")
    d.execute("CREATE TABLE log (id INTEGER PRIMARY KEY)")
    d.execute("CREATE TRIGGER b_ins AFTER INSERT ON orders FOR EACH ROW INSERT INTO log VALUES (NEW.id)")
    d.execute("CREATE TRIGGER a_del AFTER DELETE ON orders FOR EACH ROW DELETE FROM log WHERE id = OLD.id")
    d.execute("CREATE TRIGGER c_log AFTER INSERT ON log FOR EACH ROW DELETE FROM log WHERE id < 0")
    yield d
    d.close()


def names(result):
    return [row[0] for row in result.rows]


def test_show_triggers_lists_every_trigger_by_name(db):
    for text in ("SHOW TRIGGERS;", "  show triggers ", "Show Triggers ;;"):
        r = db.execute(text)
        assert r.columns == ["trigger_name", "table_name", "action_timing", "event_manipulation",
                             "action_orientation", "action_statement"]
        assert names(r) == ["a_del", "b_ins", "c_log"]


def test_show_triggers_on_a_table(db):
    assert names(db.execute("SHOW TRIGGERS ON Orders")) == ["a_del", "b_ins"]
    assert names(db.execute("show triggers on LOG;")) == ["c_log"]
    # A quote in the name is a value, never SQL.
    r = db.execute("show triggers on o'brien")
    assert r.rows == []
    assert names(db.execute("show triggers on x') OR ('1' = '1")) == []


@pytest.mark.parametrize("text", ["SHOW TRIGGERS ON", "SHOW TRIGGERS FOR orders", "SHOW MATERIALIZED VIEWS; ;"])
def test_other_show_texts_run_as_sql(db, text):
    with pytest.raises(v.NotSupportedError, match="unsupported: statement type: SHOW"):
        db.execute(text)


def test_show_materialized_views(db):
    db.execute("CREATE MATERIALIZED VIEW mv_b AS SELECT 1 AS x WITH NO DATA")
    db.execute("CREATE MATERIALIZED VIEW mv_a AS SELECT 2 AS x")
    r = db.execute("show materialized views;;")
    assert r.columns == ["matviewname", "ispopulated", "hasindexes", "definition"]
    assert [row[:2] for row in r.rows] == [("mv_a", True), ("mv_b", False)]
