"""Exact vector top-k against the general sort on the same table.

    .venv/bin/python bench/sql/vector_topk.py [--rows N] [--dim D] [--queries Q]

`ORDER BY e <-> q LIMIT 10` runs the exact vector top-k (one bounded-heap
pass); `ORDER BY q <-> e LIMIT 10` orders by the same distances but has the
query vector on the left, which the vector top-k does not take, so the
general pipeline sorts every row. Each figure is the time of Q statements,
each with its own query vector (best of three rounds).
"""
from __future__ import annotations

import argparse
import os
import tempfile
import time

import numpy as np
import viduvurar as v


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=20000)
    ap.add_argument("--dim", type=int, default=64)
    ap.add_argument("--queries", type=int, default=150)
    args = ap.parse_args()
    rng = np.random.default_rng(1)
    with tempfile.TemporaryDirectory() as tmp:
        db = v.connect(os.path.join(tmp, "v.vdb"), key="k", options=v.DatabaseOptions(argon2_profile="iot"))
        db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, s TEXT, e VECTOR(%d))" % args.dim)
        db.execute("BEGIN")
        for i in range(args.rows):
            db.execute("INSERT INTO t VALUES ($1, $2, $3, $4)",
                       [i, i % 10, "x" * 50, rng.standard_normal(args.dim).astype(np.float32)])
        db.execute("COMMIT")
        queries = [rng.standard_normal(args.dim).astype(np.float32) for _ in range(args.queries)]
        for where in ("", " WHERE g = 3"):
            times = {}
            for name, order in (("top-k", "e <-> $1"), ("sort", "$1 <-> e")):
                sql = "SELECT id FROM t%s ORDER BY %s LIMIT 10" % (where, order)
                best = float("inf")
                for _ in range(3):
                    t0 = time.perf_counter()
                    for q in queries:
                        db.execute(sql, [q])
                    best = min(best, time.perf_counter() - t0)
                times[name] = best
            print("%-12s top-k %.3f s  sort %.3f s  ratio %.2f" % (
                where.strip() or "no WHERE", times["top-k"], times["sort"], times["top-k"] / times["sort"]))
        db.close()


if __name__ == "__main__":
    main()
