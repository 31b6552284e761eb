"""Grouped and window queries from Python: intervals read back as dicts,
column names, and a tripped cancel token ending both kinds of query."""
import pytest

import viduvurar as v


@pytest.fixture
def mem():
    db = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    db.execute("CREATE TABLE s (id INTEGER PRIMARY KEY, g TEXT, v INTEGER)")
    db.execute("INSERT INTO s VALUES (1, 'a', 1), (2, 'b', NULL), (3, 'a', 3), (4, NULL, 4), (5, 'b', 5), (6, 'c', NULL)")
    yield db
    db.close()


def test_column_names_and_rows(mem):
    r = mem.execute("SELECT g, COUNT(*), SUM(v) AS total FROM s GROUP BY g HAVING total > 4")
    assert r.columns == ["g", "COUNT(*)", "total"]
    assert r.rows == [("b", 2, 5)]


def test_interval_sum_and_average(mem):
    mem.execute("CREATE TABLE i (id INTEGER PRIMARY KEY, d INTERVAL)")
    mem.execute("INSERT INTO i VALUES (1, INTERVAL '1 month'), (2, INTERVAL '2 months')")
    assert mem.execute("SELECT SUM(d), AVG(d) FROM i").rows == [
        ({"months": 3, "days": 0, "micros": 0}, {"months": 1, "days": 15, "micros": 0})
    ]


@pytest.mark.parametrize("sql", [
    "SELECT g, SUM(v) FROM s GROUP BY g",
    "SELECT SUM(v) OVER (ORDER BY id ROWS UNBOUNDED PRECEDING) FROM s",
])
def test_tripped_token_cancels(mem, sql):
    t = v.CancelToken()
    t.cancel()
    mem.set_cancel(t)
    with pytest.raises(v.OperationalError, match="the operation was cancelled"):
        mem.execute(sql)
    mem.set_cancel(None)
    assert mem.execute(sql).rows
