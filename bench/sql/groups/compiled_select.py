"""Cached statements with compiled SELECT plans against sqlite3 and DuckDB,
each statement text run many times with parameters (sqlite3 keeps its
prepared statement in the cursor's cache the same way). Wide table of run.py
(R = --rows rows, id INTEGER PRIMARY KEY, n INTEGER in 0..999,999, x REAL,
s TEXT, g INTEGER in 0..49 or NULL).

  point_lookup            100,000 x SELECT s FROM t WHERE id = $1, a different
                          key each time (the key-lookup scan part)
  point_lookup_same_key   100,000 x the same statement and key (the result
                          cache answers after the first run)
  point_lookup_two_cols   100,000 x SELECT n, x FROM t WHERE id = $1 AND g IS NOT NULL
  covering_range          2,000 x SELECT id, n FROM t WHERE n >= $1 AND n < $2
                          over an index on n (~20 rows each, index alone)
  filtered_scan           20 x SELECT id FROM t WHERE g = $1 AND x < $2 (full
                          scan, access path planned again each run)
  cached_compound         10 x SELECT n FROM a UNION SELECT n FROM b (two
                          halves of the rows, overlapping; inputs cached)
"""

from __future__ import annotations

LOOKUPS = 100_000


def keys(d, n):
    rows = len(d.wide)
    return [(i * 7919) % rows + 1 for i in range(n)]


def lookups(sql, make):
    def run(e, d):
        found = 0
        for k in keys(d, min(LOOKUPS, 10 * len(d.wide))):
            found += len(e.rows(sql, make(k)))
        return found
    return run


def repeated(sql, params, times):
    def run(e, d):
        found = 0
        for _ in range(times):
            found += len(e.rows(sql, params))
        return found
    return run


def ranges(e, d):
    found = 0
    for i in range(2_000):
        lo = (i * 499_979) % 1_000_000
        found += len(e.rows("SELECT id, n FROM t WHERE n >= $1 AND n < $2", [lo, lo + 20 * 1_000_000 // len(d.wide)]))
    return found


def filtered(e, d):
    found = 0
    for i in range(20):
        found += len(e.rows("SELECT id FROM t WHERE g = $1 AND x < $2", [i % 50, 100.0 + i]))
    return found


def indexed_n(h):
    def setup(e, d):
        h.wide_table(e, d)
        e.execute("CREATE INDEX t_n ON t (n)")
    return setup


def workloads(h):
    w = h.Workload
    return [
        w("point_lookup", "compiled_select", h.wide_table,
          lookups("SELECT s FROM t WHERE id = $1", lambda k: [k]), reads=True, target="<= 1.0"),
        w("point_lookup_same_key", "compiled_select", h.wide_table,
          repeated("SELECT s FROM t WHERE id = $1", [4242], LOOKUPS), reads=True, target="<= 1.5"),
        w("point_lookup_two_cols", "compiled_select", h.wide_table,
          lookups("SELECT n, x FROM t WHERE id = $1 AND g IS NOT NULL", lambda k: [k]), reads=True,
          target="<= 1.5"),
        w("covering_range", "compiled_select", indexed_n(h), ranges, reads=True, target="<= 1.5"),
        w("filtered_scan", "compiled_select", h.wide_table, filtered, reads=True, target="<= 1.5"),
        w("cached_compound", "compiled_select", h.two_halves,
          repeated("SELECT n FROM a UNION SELECT n FROM b", [], 10), reads=True, target="<= 1.5"),
    ]
