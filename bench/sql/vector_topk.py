"""Exact vector top-k: against the general sort, and against its peers.

    .venv/bin/python bench/sql/vector_topk.py [--rows N] [--dim D] [--queries Q]
    .venv/bin/python bench/sql/vector_topk.py --peers [--rows 1000000] [--queries 5]

Default mode: `ORDER BY e <-> q LIMIT 10` runs the exact vector top-k (one
bounded-heap pass); `ORDER BY q <-> e LIMIT 10` orders by the same distances
but has the query vector on the left, which the vector top-k does not take, so
the general pipeline sorts every row. Each figure is the time of Q statements,
each with its own query vector (best of three rounds).

--peers: t(id INTEGER PRIMARY KEY, cat INTEGER, emb VECTOR(128)) with N
fixed-seed float32 rows (cat uniform over 0..9, so `cat = 3` keeps 10%), in a
file database whose page cache holds the table (and again with the default
cache of 256 pages); workloads `SELECT id FROM t ORDER BY emb <-> $1 LIMIT 10`,
the same with `<=>`, and with `WHERE cat = 3`. Peers on the same array, one
thread: NumPy brute force over X in memory (`np.argpartition` of the squared
distances, the ten sorted), in two forms: "in the call", where everything a
statement does is timed (cosine measures the row norms in the call, as the
engine does per row; `cat = 3` selects its rows from X in the call), and
"prepared", where the rows are normalised and the cat = 3 rows selected once
before the timing; FAISS `IndexFlatL2` / `IndexFlatIP` over normalised rows, DuckDB
(`FLOAT[128]`, `array_distance` / `array_cosine_distance`, `SET threads = 1`,
and with its default threads). One warm-up round, then the best of two rounds
of Q statements, each with its own query vector (bench/sql/requirements.txt
and bench/vector/requirements.txt hold DuckDB and FAISS).
"""
from __future__ import annotations

import argparse
import os
import tempfile
import time

import numpy as np
import viduvurar as v


def best_time(run, queries, rounds=2):
    """One warm-up round, then the best of `rounds` rounds over the queries."""
    for q in queries:
        run(q)
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        for q in queries:
            run(q)
        best = min(best, time.perf_counter() - t0)
    return best


def top10(d):
    idx = np.argpartition(d, 10)[:10]
    return idx[np.argsort(d[idx])]


def peers(args) -> None:
    import duckdb
    import faiss

    faiss.omp_set_num_threads(1)
    rng = np.random.default_rng(1)
    n, dim = args.rows, args.dim
    X = rng.standard_normal((n, dim), dtype=np.float32)
    cat = rng.integers(0, 10, n)
    queries = [rng.standard_normal(dim).astype(np.float32) for _ in range(args.queries)]
    norms = np.linalg.norm(X, axis=1, keepdims=True)
    Xn = X / np.where(norms == 0, 1, norms)
    sub = np.flatnonzero(cat == 3)
    Xs = X[sub]

    def cosine_in_call(q):
        # Row norms by einsum (about a third of np.linalg.norm's time: no squared
        # copy of X); a zero row or query is at distance 1, as in the engine.
        den = np.sqrt(np.einsum("ij,ij->i", X, X)) * np.linalg.norm(q)
        return top10(1 - np.divide(X @ q, den, out=np.zeros(n, dtype=np.float32), where=den != 0))

    def cat3_in_call(q):
        m = cat == 3
        return np.flatnonzero(m)[top10(((X[m] - q) ** 2).sum(axis=1))]

    # name, statement, NumPy in the call, NumPy over arrays prepared before the timing
    workloads = [
        ("l2", "SELECT id FROM t ORDER BY emb <-> $1 LIMIT 10",
         lambda q: top10(((X - q) ** 2).sum(axis=1)), None),
        ("cosine", "SELECT id FROM t ORDER BY emb <=> $1 LIMIT 10",
         cosine_in_call, lambda q: top10(1 - Xn @ (q / np.linalg.norm(q)))),
        ("l2, cat = 3", "SELECT id FROM t WHERE cat = 3 ORDER BY emb <-> $1 LIMIT 10",
         cat3_in_call, lambda q: sub[top10(((Xs - q) ** 2).sum(axis=1))]),
    ]
    times = {name: {} for name, _, _, _ in workloads}
    first = {}
    for name, _, brute, prepared in workloads:
        times[name]["numpy, in the call"] = best_time(brute, queries)
        first[name] = brute(queries[0]).tolist()
        if prepared is not None:
            times[name]["numpy, prepared"] = best_time(prepared, queries)
            times[name]["prepared agree"] = len(set(prepared(queries[0]).tolist()) & set(first[name]))

    flat_l2 = faiss.IndexFlatL2(dim)
    flat_l2.add(X)
    flat_ip = faiss.IndexFlatIP(dim)
    flat_ip.add(Xn)
    flat_sub = faiss.IndexFlatL2(dim)
    flat_sub.add(Xs)
    times["l2"]["faiss"] = best_time(lambda q: flat_l2.search(q[None, :], 10), queries)
    times["cosine"]["faiss"] = best_time(lambda q: flat_ip.search((q / np.linalg.norm(q))[None, :], 10), queries)
    times["l2, cat = 3"]["faiss"] = best_time(lambda q: flat_sub.search(q[None, :], 10), queries)
    del flat_l2, flat_ip, flat_sub, Xn

    con = duckdb.connect()
    A = np.ascontiguousarray(np.vstack([np.arange(n, dtype=np.float64)[None, :], cat[None, :], X.T]))
    cols = ", ".join("column%d" % (i + 2) for i in range(dim))
    con.execute("CREATE TABLE t AS SELECT column0::INTEGER AS id, column1::INTEGER AS cat, "
                "list_value(%s)::FLOAT[%d] AS emb FROM A" % (cols, dim))
    del A
    duck_sql = {
        "l2": "SELECT id FROM t ORDER BY array_distance(emb, $1::FLOAT[%d]) LIMIT 10" % dim,
        "cosine": "SELECT id FROM t ORDER BY array_cosine_distance(emb, $1::FLOAT[%d]) LIMIT 10" % dim,
        "l2, cat = 3": "SELECT id FROM t WHERE cat = 3 ORDER BY array_distance(emb, $1::FLOAT[%d]) LIMIT 10" % dim,
    }
    default_threads = con.execute("SELECT current_setting('threads')").fetchone()[0]
    for label, threads in (("duckdb 1 thread", 1), ("duckdb %s threads" % default_threads, default_threads)):
        con.execute("SET threads = %d" % threads)
        for name, sql in duck_sql.items():
            times[name][label] = best_time(lambda q: con.execute(sql, [q.tolist()]).fetchall(), queries)
    con.close()

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "v.vdb")
        # About 13 rows of 128 floats to an 8 KiB page: a cache of n / 8 pages holds the table.
        db = v.connect(path, key="k", options=v.DatabaseOptions(argon2_profile="iot", cache_size=n // 8 + 1024))
        db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, cat INTEGER, emb VECTOR(%d))" % dim)
        db.execute("BEGIN")
        for i in range(n):
            db.execute("INSERT INTO t VALUES ($1, $2, $3)", [i, int(cat[i]), X[i]])
        db.execute("COMMIT")
        for name, sql, _, _ in workloads:
            got = [r[0] for r in db.query(sql, [queries[0]]).rows]
            same = len(set(got) & set(first[name]))
            times[name]["viduvurar"] = best_time(lambda q: db.query(sql, [q]), queries)
            times[name]["agree"] = same
        db.close()
        db = v.connect(path, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
        for name, sql, _, _ in workloads:
            times[name]["viduvurar, 256-page cache"] = best_time(lambda q: db.query(sql, [q]), queries)
        db.close()

    print("%d rows x %d, %d statements per round, best of 2 after a warm-up" % (n, dim, len(queries)))
    for name, row in times.items():
        ours = row["viduvurar"]
        print("%s (ids agreeing with NumPy in the call on the first query: ours %d of 10%s)" % (
            name, row["agree"], ", NumPy prepared %d" % row["prepared agree"] if "prepared agree" in row else ""))
        for peer, t in row.items():
            if peer in ("agree", "prepared agree"):
                continue
            print("  %-28s %8.3f s   ours / this %6.2f" % (peer, t, ours / t))


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=None)
    ap.add_argument("--dim", type=int, default=None)
    ap.add_argument("--queries", type=int, default=None)
    ap.add_argument("--peers", action="store_true")
    args = ap.parse_args()
    if args.peers:
        args.rows = args.rows or 1_000_000
        args.dim = args.dim or 128
        args.queries = args.queries or 5
        peers(args)
        return
    args.rows = args.rows or 20000
    args.dim = args.dim or 64
    args.queries = args.queries or 150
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
