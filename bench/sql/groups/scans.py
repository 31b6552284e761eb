"""Table scans and access paths against sqlite3 and DuckDB: filters that
return few rows, primary-key and unique-index ranges, and LIMIT 10 on a large
and a small table. Wide table of run.py (R = --rows rows, id INTEGER PRIMARY
KEY, n INTEGER in 0..999,999, x REAL, s TEXT, g INTEGER in 0..49 or NULL),
plus u(id INTEGER PRIMARY KEY, k INTEGER UNIQUE) with k = 3 * id, t1k, the
first 1,000 rows of t, rx(id, x) with an index on x, and rk(k REAL PRIMARY
KEY, id) with k = id / 2, ni(id, n) with an index on n.

  scan_pushable_eq     5 x SELECT id FROM t WHERE n = $1 (no index: full scan,
                       a predicate the scan decides from the stored cell)
  scan_evaluated_eq    5 x SELECT id FROM t WHERE n * 2 = $1 (full scan, an
                       evaluated filter)
  scan_pk_range_10pct  5 x SELECT id, n FROM t WHERE id >= $1 AND id < $2
                       (a tenth of the table by primary key)
  scan_unique_range    20 x SELECT id FROM u WHERE k >= $1 AND k < $2 (one
                       percent of u through the UNIQUE column's index)
  scan_real_range      20 x SELECT id FROM rx WHERE x >= $1 AND x < $2 (a
                       thousandth of rx through the index on its REAL column)
  scan_real_lower      5 x SELECT id FROM rx WHERE x >= $1 (the same index
                       cannot serve >= alone: a NaN passes it from outside
                       every key range, so the table is scanned)
  topk_real_pk         1,000 x SELECT k, id FROM rk ORDER BY k LIMIT 10 (a
                       REAL primary key: its numbers in key order, NaNs last)
  topk_real_pk_range   1,000 x SELECT k, id FROM rk WHERE k >= <literal> ORDER
                       BY k LIMIT 10 (a primary-key range that holds the
                       NaNs; 1,000 different bounds)
  topk_pk_param        1,000 x SELECT * FROM t WHERE id >= $1 ORDER BY id
                       LIMIT 10 (a parameter bound: the walk stops after
                       10 keys, as with a literal)
  topk_real_pk_param   1,000 x SELECT k, id FROM rk WHERE k >= $1 ORDER BY
                       k LIMIT 10
  topk_index_param     1,000 x SELECT id, n FROM ni WHERE n >= $1 ORDER BY
                       n LIMIT 10 (ni(id, n) with an index on n: the index
                       walk stops after 10 entries)
  topk_index_order     1,000 x SELECT id, n FROM ni ORDER BY n LIMIT 10
                       OFFSET <i % 100> (no WHERE: the index on n walked in
                       order, stopped after LIMIT + OFFSET entries)
  topk_pk_desc         1,000 x SELECT * FROM t ORDER BY id DESC LIMIT 10
                       OFFSET <i> (the table's keys walked back from the
                       last, stopped after LIMIT + OFFSET rows)
  topk_pk_desc_param   1,000 x SELECT * FROM t WHERE id <= $1 ORDER BY id
                       DESC LIMIT 10 (walked back from the bound)
  topk_index_desc_param 1,000 x SELECT id, n FROM ni WHERE n <= $1 ORDER BY
                       n DESC LIMIT 10 (the index on n walked back from the
                       bound, stopped after 10 entries)
  topk_real_pk_desc    1,000 x SELECT k, id FROM rk ORDER BY k DESC LIMIT 10
                       OFFSET <i % 100> (a REAL primary key walked back:
                       its NaN keys, then the numbers from +infinity)
  topk_real_pk_desc_param 1,000 x SELECT k, id FROM rk WHERE k <= $1 ORDER
                       BY k DESC LIMIT 10 (walked back from the bound)
  topk_real_index_order 1,000 x SELECT id, x FROM rx ORDER BY x LIMIT 10
                       OFFSET <i % 100> (no WHERE: the index on the REAL
                       column walked in value order)
  topk_real_index_desc_param 1,000 x SELECT id, x FROM rx WHERE x <= $1
                       ORDER BY x DESC LIMIT 10 (the index on the REAL
                       column walked back from the bound)
  scan_limit_10        1,000 x SELECT * FROM t LIMIT 10 (R rows)
  scan_limit_10_small  1,000 x SELECT * FROM t1k LIMIT 10 (1,000 rows): the
                       two should cost the same
"""

from __future__ import annotations


def repeated(sql, params_of, times):
    def run(e, d):
        found = 0
        for i in range(times):
            found += len(e.rows(sql, params_of(i, len(d.wide))))
        return found
    return run


def literal_bound(sql, bound_of, times):
    # The bound written into the text, each run a new statement text (the
    # parameter form is topk_real_pk_param).
    def run(e, d):
        found = 0
        for i in range(times):
            found += len(e.rows(sql.format(repr(float(bound_of(i, len(d.wide))))), []))
        return found
    return run


def with_extra_tables(h):
    def setup(e, d):
        h.wide_table(e, d)
        e.execute("CREATE TABLE u (id INTEGER PRIMARY KEY, k INTEGER UNIQUE)")
        e.execute("INSERT INTO u SELECT id, id * 3 FROM t")
        e.execute("CREATE TABLE t1k (id INTEGER PRIMARY KEY, n INTEGER, x REAL, s TEXT, g INTEGER)")
        e.execute("INSERT INTO t1k SELECT id, n, x, s, g FROM t WHERE id <= 1000")
        e.execute("CREATE TABLE rx (id INTEGER PRIMARY KEY, x REAL)")
        e.execute("INSERT INTO rx SELECT id, x FROM t")
        e.execute("CREATE INDEX rx_x ON rx (x)")
        e.execute("CREATE TABLE rk (k REAL PRIMARY KEY, id INTEGER)")
        e.execute("INSERT INTO rk SELECT id * 0.5, id FROM t")
        e.execute("CREATE TABLE ni (id INTEGER PRIMARY KEY, n INTEGER)")
        e.execute("INSERT INTO ni SELECT id, n FROM t")
        e.execute("CREATE INDEX ni_n ON ni (n)")
    return setup


def workloads(h):
    w = h.Workload
    setup = with_extra_tables(h)

    def pk_range(i, rows):
        lo = 1 + (i * 104_729) % max(1, rows - rows // 10)
        return [lo, lo + rows // 10]

    def unique_range(i, rows):
        lo = 3 * (1 + (i * 7_919) % max(1, rows - rows // 100))
        return [lo, lo + 3 * (rows // 100)]

    def real_range(i, rows):
        lo = (i * 7.919) % 999.0
        return [lo, lo + 1.0]

    return [
        w("scan_pushable_eq", "scans", setup,
          repeated("SELECT id FROM t WHERE n = $1", lambda i, r: [i * 199_999 % 1_000_000], 5),
          reads=True, target="<= 1.5"),
        w("scan_evaluated_eq", "scans", setup,
          repeated("SELECT id FROM t WHERE n * 2 = $1", lambda i, r: [2 * (i * 199_999 % 1_000_000)], 5),
          reads=True, target="<= 1.5"),
        w("scan_pk_range_10pct", "scans", setup,
          repeated("SELECT id, n FROM t WHERE id >= $1 AND id < $2", pk_range, 5), reads=True, target="<= 1.5"),
        w("scan_unique_range", "scans", setup,
          repeated("SELECT id FROM u WHERE k >= $1 AND k < $2", unique_range, 20), reads=True, target="<= 1.5"),
        w("scan_real_range", "scans", setup,
          repeated("SELECT id FROM rx WHERE x >= $1 AND x < $2", real_range, 20), reads=True, target="<= 1.5"),
        w("scan_real_lower", "scans", setup,
          repeated("SELECT id FROM rx WHERE x >= $1", lambda i, r: [999.0 + (i % 7) / 10], 5), reads=True),
        w("topk_real_pk", "scans", setup,
          repeated("SELECT k, id FROM rk ORDER BY k LIMIT 10", lambda i, r: [], 1_000), reads=True, target="<= 1.5"),
        w("topk_real_pk_range", "scans", setup,
          literal_bound("SELECT k, id FROM rk WHERE k >= {} ORDER BY k LIMIT 10",
                        lambda i, r: (i * 7_919) % max(1, r // 2) + 0.25, 1_000), reads=True, target="<= 1.5"),
        w("topk_pk_param", "scans", setup,
          repeated("SELECT * FROM t WHERE id >= $1 ORDER BY id LIMIT 10",
                   lambda i, r: [1 + (i * 7_919) % max(1, r)], 1_000), reads=True, target="<= 1.5"),
        w("topk_real_pk_param", "scans", setup,
          repeated("SELECT k, id FROM rk WHERE k >= $1 ORDER BY k LIMIT 10",
                   lambda i, r: [(i * 7_919) % max(1, r // 2) + 0.25], 1_000), reads=True, target="<= 1.5"),
        w("topk_index_param", "scans", setup,
          repeated("SELECT id, n FROM ni WHERE n >= $1 ORDER BY n LIMIT 10",
                   lambda i, r: [(i * 7_919) % 1_000_000], 1_000), reads=True, target="<= 1.5"),
        w("topk_index_order", "scans", setup,
          repeated("SELECT id, n FROM ni ORDER BY n LIMIT 10 OFFSET $1", lambda i, r: [i % 100], 1_000),
          reads=True, target="<= 1.5"),
        w("topk_pk_desc", "scans", setup,
          repeated("SELECT * FROM t ORDER BY id DESC LIMIT 10 OFFSET $1", lambda i, r: [i], 1_000),
          reads=True, target="<= 1.5"),
        w("topk_pk_desc_param", "scans", setup,
          repeated("SELECT * FROM t WHERE id <= $1 ORDER BY id DESC LIMIT 10",
                   lambda i, r: [10 + (i * 7_919) % max(1, r)], 1_000), reads=True, target="<= 1.5"),
        w("topk_index_desc_param", "scans", setup,
          repeated("SELECT id, n FROM ni WHERE n <= $1 ORDER BY n DESC LIMIT 10",
                   lambda i, r: [(i * 7_919) % 1_000_000], 1_000), reads=True, target="<= 1.5"),
        w("topk_real_pk_desc", "scans", setup,
          repeated("SELECT k, id FROM rk ORDER BY k DESC LIMIT 10 OFFSET $1", lambda i, r: [i % 100], 1_000),
          reads=True, target="<= 1.5"),
        w("topk_real_pk_desc_param", "scans", setup,
          repeated("SELECT k, id FROM rk WHERE k <= $1 ORDER BY k DESC LIMIT 10",
                   lambda i, r: [(i * 7_919) % max(1, r // 2) + 5.25], 1_000), reads=True, target="<= 1.5"),
        w("topk_real_index_order", "scans", setup,
          repeated("SELECT id, x FROM rx ORDER BY x LIMIT 10 OFFSET $1", lambda i, r: [i % 100], 1_000),
          reads=True, target="<= 1.5"),
        w("topk_real_index_desc_param", "scans", setup,
          repeated("SELECT id, x FROM rx WHERE x <= $1 ORDER BY x DESC LIMIT 10",
                   lambda i, r: [(i * 7.919) % 999.0 + 1.0], 1_000), reads=True, target="<= 1.5"),
        w("scan_limit_10", "scans", setup,
          repeated("SELECT * FROM t LIMIT 10", lambda i, r: [], 1_000), reads=True, target="<= 1.5"),
        w("scan_limit_10_small", "scans", setup,
          repeated("SELECT * FROM t1k LIMIT 10", lambda i, r: [], 1_000), reads=True, target="<= 1.5"),
    ]
