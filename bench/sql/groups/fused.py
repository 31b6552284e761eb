"""The fused single-table paths against sqlite3 and DuckDB, on the wide table
of run.py (R = --rows rows: id INTEGER PRIMARY KEY, n INTEGER in 0..999,999,
x REAL in 0..1000, s TEXT, g INTEGER in 0..49 or NULL for every 7th id).

  count_star                COUNT(*) from the recorded entry count
  agg_int_parallel          SUM/MIN/MAX/COUNT over INTEGER columns: chunks of
                            leaf pages on every pool thread
  agg_avg_one_thread        the same with AVG(n), which only the sequential
                            scan computes: one thread
  agg_filtered              aggregates under a WHERE evaluated per stored row
  group_by_integer          GROUP BY an INTEGER column with COUNT and SUM
  order_by_limit_10         ORDER BY n LIMIT 10 (top-k)
  distinct_small / _large   SELECT DISTINCT of one column, 51 and ~630,000 values
  count_index_range         COUNT(*) over an index range on (g, n)
  count_by_key_1000         1,000 COUNT(*) ... WHERE id = $1, each a key search
                            (a different key each, so no result is reused)
  agg_key_range             COUNT(*) and SUM(n) over 10% of the rows by
                            primary-key range
"""

from __future__ import annotations


def indexed_wide_table(h):
    def setup(e, d):
        h.wide_table(e, d)
        e.execute("CREATE INDEX t_gn ON t (g, n)")
    return setup


SQLS = {
    "count_star": "SELECT COUNT(*) FROM t",
    "agg_int_parallel": "SELECT COUNT(*), SUM(n), MIN(n), MAX(n), COUNT(g) FROM t",
    "agg_avg_one_thread": "SELECT SUM(n), MIN(n), MAX(n), AVG(n) FROM t",
    "agg_filtered": "SELECT COUNT(*), SUM(n), MAX(x) FROM t WHERE x < 500.0",
    "group_by_integer": "SELECT g, COUNT(*), SUM(n) FROM t GROUP BY g",
    "order_by_limit_10": "SELECT * FROM t ORDER BY n LIMIT 10",
    "distinct_small": "SELECT DISTINCT g FROM t",
    "distinct_large": "SELECT DISTINCT n FROM t",
}
RANGE_COUNT = "SELECT COUNT(*) FROM t WHERE g = 7 AND n >= 250000 AND n < 750000"


def count_by_key(e, d):
    step = max(1, d.rows // 1000)
    for i in range(1, d.rows + 1, step):
        e.rows("SELECT COUNT(*) FROM t WHERE id = $1", [i])


def agg_key_range(e, d):
    lo = d.rows * 45 // 100
    return len(e.rows("SELECT COUNT(*), SUM(n) FROM t WHERE id > $1 AND id <= $2", [lo, lo + d.rows // 10]))


def workloads(h):
    out = [h.Workload(name, "fused", h.wide_table, h.query(sql), reads=True, target="<= 1.5")
           for name, sql in SQLS.items()]
    out.append(h.Workload("count_index_range", "fused", indexed_wide_table(h), h.query(RANGE_COUNT), reads=True,
                          target="<= 1.5"))
    out.append(h.Workload("count_by_key_1000", "fused", h.wide_table, count_by_key, reads=True, target="<= 1.5"))
    out.append(h.Workload("agg_key_range", "fused", h.wide_table, agg_key_range, reads=True, target="<= 1.5"))
    return out
