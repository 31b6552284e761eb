"""ANN index benchmark: viduvurar's VectorIndex against hnswlib, FAISS HNSW and
usearch on one data set, in one run.

    taskset -c 0 .venv/bin/python bench/vector/ann.py [--n 100000] [--dim 128] [--queries 1000]
        [--metric cosine] [--filtered [--rounds 5] | --exact [--rounds 5] | --memory | --build [--rounds 5]]

Data: n clustered float32 points of dimension dim (1000 random centres plus
Gaussian noise of 0.5, seed 7) and queries drawn the same way; cosine runs
(--metric cosine) use the normalised rows, against hnswlib's 'cosine' space,
FAISS HNSW and IndexFlatIP with the inner product, and usearch's 'cos'.
Truth: float64 brute force, top 10.

Measured, each engine single-threaded (run the script under taskset for one
core; --threads N reports the all-core build too):
  - build time (--build: the build alone against hnswlib's, the two
    timed in turn for --rounds rounds, process CPU time);
  - QPS at recall@10 >= 0.95, each engine at the smallest search breadth
    (ef) of a fixed ladder that reaches it, one query per call;
  - the exact route: VectorIndex over the first 20,000 points (answered by a
    scan) against FAISS IndexFlatL2, one query per call (--exact: this
    figure alone, both engines in turn for --rounds rounds);
  - filtered search: attribute (id % 4) == 1, VectorIndex with Filter.eq
    against FAISS HNSW with an IDSelectorBitmap, both at recall >= 0.95, then
    both at those breadths in turn for --rounds rounds (--filtered: this
    figure alone);
  - bytes per vector: the growth of RssAnon over each build (--memory: each
    engine's build alone in a fresh subprocess, so no engine reuses memory
    another one freed);
  - SQL (--sql): a file database docs(id INTEGER PRIMARY KEY, emb VECTOR(dim))
    holding the points under an L2 ANN index: the cold first query (which
    builds the index), cached `ORDER BY emb <-> $1 LIMIT 10` statements (QPS
    and recall) against hnswlib at the smallest ef reaching that recall (the
    first rung of the ladder reaching it, then each ef below it down to the
    rung before) plus
    ten key reads per query from sqlite3 (id INTEGER PRIMARY KEY, emb BLOB),
    the two timed in turn for --rounds rounds, then twenty queries each ten
    times in a row against the distinct ones (how much waits on memory),
    persisting the index, the first query of a new connection (which loads
    it), the first query after an UPDATE (which rebuilds) and a query with
    2,048 rows appended since the build (scanned exactly).
Ratios are within this run only; absolute times depend on the machine.
"""
from __future__ import annotations

import argparse
import gc
import time

import numpy as np

import viduvurar as v

LADDER = [10, 12, 16, 20, 24, 32, 40, 48, 64, 96, 128, 192, 256, 384, 512]


def rss_anon() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) * 1024
    return 0


def make_data(n: int, q: int, dim: int):
    rng = np.random.default_rng(7)
    centres = rng.standard_normal((1000, dim), dtype=np.float32)
    make = lambda m: centres[rng.integers(0, 1000, m)] + 0.5 * rng.standard_normal((m, dim), dtype=np.float32)
    return make(n), make(q)


def normalised(X: np.ndarray) -> np.ndarray:
    return (X / np.linalg.norm(X, axis=1, keepdims=True)).astype(np.float32)


def truth(X: np.ndarray, Q: np.ndarray, k: int = 10, allowed: np.ndarray | None = None,
          cosine: bool = False) -> list[np.ndarray]:
    Xd = X.astype(np.float64)
    norms = (Xd * Xd).sum(axis=1)
    ids = np.arange(len(X)) if allowed is None else np.flatnonzero(allowed)
    out = []
    for q in Q.astype(np.float64):
        if cosine:
            d = -(Xd[ids] @ q) / np.sqrt(norms[ids] * (q @ q))
        else:
            d = norms[ids] - 2 * Xd[ids] @ q
        out.append(ids[np.argsort(d, kind="stable")[:k]])
    return out


def recall(found, expected) -> float:
    return float(np.mean([len(set(map(int, f)) & set(map(int, e))) / len(e) for f, e in zip(found, expected)]))


def timed_queries(search, Q):
    found = []
    start = time.perf_counter()
    for q in Q:
        found.append(search(q))
    return found, time.perf_counter() - start


def best_qps(name, make_search, Q, expected, target=0.95):
    """The QPS at the smallest ef of the ladder whose recall reaches the target."""
    for ef in LADDER:
        search = make_search(ef)
        search(Q[0])
        found, elapsed = timed_queries(search, Q)
        r = recall(found, expected)
        if r >= target:
            return {"engine": name, "ef": ef, "recall": r, "qps": len(Q) / elapsed}
    return {"engine": name, "ef": None, "recall": r, "qps": len(Q) / elapsed}


def build_measured(build):
    gc.collect()
    before = rss_anon()
    start = time.perf_counter()
    index = build()
    elapsed = time.perf_counter() - start
    grown = rss_anon() - before
    return index, elapsed, grown


def faiss_hnsw(X: np.ndarray, cosine: bool):
    import faiss

    f = faiss.IndexHNSWFlat(X.shape[1], 24, faiss.METRIC_INNER_PRODUCT if cosine else faiss.METRIC_L2)
    f.hnsw.efConstruction = 128
    f.add(X)
    return f


def filtered_figures(X, Q, f, metric: str, rounds: int) -> None:
    """Attribute id % 4 == 1 (a quarter of the points): VectorIndex with
    Filter.eq against the FAISS HNSW index `f` with an IDSelectorBitmap; then
    each at the ef it needed, the two timed in turn for `rounds` rounds."""
    import faiss

    n = len(X)
    allowed = np.arange(n) % 4 == 1
    ftruth = truth(X, Q, allowed=allowed, cosine=metric == "cosine")
    fx = v.VectorIndex(X, np.arange(n), metric=metric, attrs=(np.arange(n) % 4).astype(np.uint32)[:, None])
    flt = v.Filter.eq(0, 1)
    ours_f = best_qps("viduvurar", lambda ef: lambda q: fx.search(q, k=10, ef=ef, filter=flt)[0], Q, ftruth)
    bitmap = np.packbits(allowed, bitorder="little")
    selector = faiss.IDSelectorBitmap(n, faiss.swig_ptr(bitmap))

    def faiss_filtered(ef):
        params = faiss.SearchParametersHNSW(sel=selector, efSearch=max(ef, 10))
        return lambda q: f.search(q[None, :], 10, params=params)[1][0]

    theirs_f = best_qps("faiss", faiss_filtered, Q, ftruth)
    print(f"filtered (a quarter of the points): viduvurar {ours_f['qps']:.0f} QPS at ef {ours_f['ef']} "
          f"(recall {ours_f['recall']:.3f}), faiss HNSW + IDSelectorBitmap {theirs_f['qps']:.0f} QPS at ef "
          f"{theirs_f['ef']} (recall {theirs_f['recall']:.3f}), ratio {ours_f['qps'] / theirs_f['qps']:.2f}")
    if ours_f["ef"] is None or theirs_f["ef"] is None:
        return
    ours_search, theirs_search = (lambda q: fx.search(q, k=10, ef=ours_f["ef"], filter=flt)[0],
                                  faiss_filtered(theirs_f["ef"]))
    ours, theirs = [], []
    for _ in range(rounds):
        ours.append(len(Q) / timed_queries(ours_search, Q)[1])
        theirs.append(len(Q) / timed_queries(theirs_search, Q)[1])
    ratios = [a / b for a, b in zip(ours, theirs)]
    print(f"filtered, {rounds} rounds in turn: viduvurar QPS {', '.join(f'{x:.0f}' for x in ours)}; faiss "
          f"{', '.join(f'{x:.0f}' for x in theirs)}; ratios {', '.join(f'{r:.2f}' for r in ratios)} "
          f"(median {float(np.median(ratios)):.2f})")


def exact_figures(X, Q, metric: str, rounds: int) -> None:
    """The exact route alone: VectorIndex over the first 20,000 points against
    FAISS's flat index, one query per call, the two timed in turn."""
    import faiss

    cosine = metric == "cosine"
    small = X[:20_000]
    small_truth = truth(small, Q, cosine=cosine)
    sx = v.VectorIndex(small, np.arange(len(small)), metric=metric)
    flat = faiss.IndexFlatIP(small.shape[1]) if cosine else faiss.IndexFlatL2(small.shape[1])
    flat.add(small)
    found, _ = timed_queries(lambda q: sx.search(q, k=10)[0], Q)
    exact_recall = recall(found, small_truth)
    assert exact_recall == 1.0 or (cosine and exact_recall >= 0.999), exact_recall
    ours, theirs = [], []
    for _ in range(rounds):
        ours.append(len(Q) / timed_queries(lambda q: sx.search(q, k=10)[0], Q)[1])
        theirs.append(len(Q) / timed_queries(lambda q: flat.search(q[None, :], 10)[1][0], Q)[1])
    ratios = [a / b for a, b in zip(ours, theirs)]
    print(f"exact route, 20,000 points, metric {metric}, {rounds} rounds: viduvurar QPS "
          f"{', '.join(f'{x:.0f}' for x in ours)}; faiss {type(flat).__name__} "
          f"{', '.join(f'{x:.0f}' for x in theirs)}; ratios {', '.join(f'{r:.2f}' for r in ratios)} "
          f"(median {float(np.median(ratios)):.2f})")


MEMORY_ENGINES = ["viduvurar", "hnswlib", "faiss", "usearch"]


def build_one(engine: str, X: np.ndarray, cosine: bool, threads: int):
    n, dim = X.shape
    if engine == "viduvurar":
        return v.VectorIndex(X, np.arange(n), metric="cosine" if cosine else "l2")
    if engine == "hnswlib":
        import hnswlib

        h = hnswlib.Index(space="cosine" if cosine else "l2", dim=dim)
        h.init_index(max_elements=n, M=24, ef_construction=128, random_seed=100)
        h.set_num_threads(threads)
        h.add_items(X, np.arange(n))
        return h
    if engine == "faiss":
        return faiss_hnsw(X, cosine)
    from usearch.index import Index as UIndex

    u = UIndex(ndim=dim, metric="cos" if cosine else "l2sq", dtype="f32", connectivity=24, expansion_add=128)
    u.add(np.arange(n), X, threads=threads)
    return u


def memory_figures(args) -> None:
    """Bytes per vector, each engine's build in a fresh process of its own
    (the same data and parameters as the main table)."""
    import subprocess
    import sys

    figures = {}
    for engine in MEMORY_ENGINES:
        out = subprocess.run([sys.executable, __file__, "--n", str(args.n), "--dim", str(args.dim), "--metric",
                              args.metric, "--threads",
                              str(args.threads), "--build-one", engine], check=True, capture_output=True, text=True)
        figures[engine] = int(out.stdout.split()[-1])
    smallest = min(b for e, b in figures.items() if e != "viduvurar")
    print(f"bytes per vector (RssAnon growth over the build, one fresh process each), {args.n} x {args.dim}, "
          f"metric {args.metric}: " + ", ".join(f"{e} {b / args.n:.0f}" for e, b in figures.items())
          + f"; viduvurar / smallest peer {figures['viduvurar'] / smallest:.2f}")


def build_figures(args) -> None:
    """Build times alone: VectorIndex against hnswlib (M 24, ef_construction
    128, one thread), timed in turn, process CPU time of each build."""
    import hnswlib  # noqa: F401  (loaded before the first measured build)

    cosine = args.metric == "cosine"
    X, _ = make_data(args.n, 1, args.dim)
    if cosine:
        X = normalised(X)
    ours, theirs = [], []
    for _ in range(args.rounds):
        for engine, times in (("viduvurar", ours), ("hnswlib", theirs)):
            gc.collect()
            start = time.process_time()
            index = build_one(engine, X, cosine, 1)
            times.append(time.process_time() - start)
            del index
    ratios = [a / b for a, b in zip(ours, theirs)]
    print(f"build, {args.n} x {args.dim}, metric {args.metric}, one thread, {args.rounds} rounds: viduvurar "
          f"{', '.join(f'{t:.2f}' for t in ours)} s; hnswlib {', '.join(f'{t:.2f}' for t in theirs)} s; ratios "
          f"{', '.join(f'{r:.2f}' for r in ratios)} (median {float(np.median(ratios)):.2f})")


def sql_figures(X, Q, expected, rounds: int) -> None:
    import os
    import sqlite3
    import tempfile

    import hnswlib

    n, dim = X.shape
    # The peer first, so that the cached statements and the peer's queries
    # can take turns once the index is built.
    h = hnswlib.Index(space="l2", dim=dim)
    h.init_index(max_elements=n, M=24, ef_construction=128, random_seed=100)
    h.set_num_threads(1)
    h.add_items(X, np.arange(n))
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE docs (id INTEGER PRIMARY KEY, emb BLOB)")
    lite.executemany("INSERT INTO docs VALUES (?, ?)", ((i, X[i].tobytes()) for i in range(n)))

    def peer_search(q):
        ids = h.knn_query(q, k=10)[0][0]
        for i in ids:
            lite.execute("SELECT emb FROM docs WHERE id = ?", (int(i),)).fetchone()
        return ids

    opts = v.DatabaseOptions(argon2_profile="iot", cache_size=n // 8 + 1024)
    sql = "SELECT id FROM docs ORDER BY emb <-> $1 LIMIT 10"
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "docs.vdb")
        db = v.connect(path, key="k", options=opts)
        db.execute("CREATE TABLE docs (id INTEGER PRIMARY KEY, emb VECTOR(%d))" % dim)
        db.execute("BEGIN")
        for i in range(n):
            db.execute("INSERT INTO docs VALUES ($1, $2)", [i, X[i]])
        db.execute("COMMIT")
        db.execute("CREATE INDEX docs_ann ON docs USING ann (emb)")
        t0 = time.perf_counter()
        db.query(sql, [Q[0]])
        cold = time.perf_counter() - t0
        ours_search = lambda q: [r[0] for r in db.query(sql, [q]).rows]
        found, _ = timed_queries(ours_search, Q)
        sql_recall = recall(found, expected)
        # The peer at the smallest ef whose recall reaches the statement's:
        # the first rung of the ladder that does, then every ef between the
        # rung below it and that one, smallest first.
        def peer_recall(ef):
            h.set_ef(ef)
            return recall([h.knn_query(q, k=10)[0][0] for q in Q], expected)

        peer = None
        below = 10
        for ef in LADDER:
            r = peer_recall(max(ef, 10))
            if r >= sql_recall:
                peer = (max(ef, 10), r)
                break
            below = max(ef, 10)
        if peer is not None:
            for ef in range(below + 1, peer[0]):
                r = peer_recall(ef)
                if r >= sql_recall:
                    peer = (ef, r)
                    break
        h.set_ef(peer[0])
        peer_search(Q[0])
        ours, theirs = [], []
        for _ in range(rounds):
            ours.append(len(Q) / timed_queries(ours_search, Q)[1])
            theirs.append(len(Q) / timed_queries(peer_search, Q)[1])
        # How much of a statement waits on memory: the first twenty queries
        # each ten times in a row (their code rows and graph rows in cache
        # after the first) against all the distinct ones, in turn.
        repeated = np.repeat(Q[:20], 10, axis=0)
        cached = []
        for _ in range(rounds):
            per_distinct = timed_queries(ours_search, Q)[1] / len(Q)
            cached.append(timed_queries(ours_search, repeated)[1] / len(repeated) / per_distinct)
        t0 = time.perf_counter()
        db.persist_ann_index("docs", "emb")
        persist = time.perf_counter() - t0
        db.close()
        db = v.connect(path, key="k", options=opts)
        t0 = time.perf_counter()
        db.query(sql, [Q[0]])
        load = time.perf_counter() - t0
        assert db.ann_cache_status("docs", "emb")["source"] == "loaded"
        db.execute("UPDATE docs SET emb = $1 WHERE id = 7", [X[8]])
        t0 = time.perf_counter()
        db.query(sql, [Q[0]])
        after_update = time.perf_counter() - t0
        rng = np.random.default_rng(9)
        db.execute("BEGIN")
        for i in range(n, n + 2048):
            db.execute("INSERT INTO docs VALUES ($1, $2)", [i, X[rng.integers(0, n)]])
        db.execute("COMMIT")
        t0 = time.perf_counter()
        db.query(sql, [Q[1]])
        tail = time.perf_counter() - t0
        db.close()

    ratios = [b / a for a, b in zip(ours, theirs)]
    print(f"SQL, {n} rows: cold first query (builds) {cold:.2f} s; cached statements at recall {sql_recall:.3f} "
          f"against hnswlib at ef {peer[0]} (recall {peer[1]:.3f}) + 10 sqlite3 key reads, {rounds} rounds in turn: "
          f"ours {', '.join(f'{x:.0f}' for x in ours)} QPS; peer {', '.join(f'{x:.0f}' for x in theirs)} QPS; "
          f"peer / ours {', '.join(f'{r:.2f}' for r in ratios)} (median {float(np.median(ratios)):.2f})")
    print(f"SQL: repeated queries (rows in cache) take {', '.join(f'{c:.2f}' for c in cached)} of the time of "
          f"distinct ones (median {float(np.median(cached)):.2f})")
    print(f"SQL: persist {persist:.2f} s; first query of a new connection (loads) {load:.2f} s, "
          f"{cold / load:.1f}x faster than the cold build; first after an UPDATE (rebuilds) {after_update:.2f} s; "
          f"with 2,048 rows appended {tail * 1000:.1f} ms")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--sql", action="store_true", help="the SQL figures only")
    ap.add_argument("--filtered", action="store_true", help="the filtered search only (builds FAISS HNSW for it)")
    ap.add_argument("--metric", choices=["l2", "cosine"], default="l2",
                    help="cosine: normalised rows, every engine under its cosine or inner-product form")
    ap.add_argument("--exact", action="store_true", help="the exact route alone (both engines in turn)")
    ap.add_argument("--rounds", type=int, default=5,
                    help="--exact, --filtered, --build, --sql: timed rounds per engine")
    ap.add_argument("--build", action="store_true", help="build times alone, ours and hnswlib's in turn")
    ap.add_argument("--memory", action="store_true",
                    help="bytes per vector: each engine's build in a fresh subprocess")
    ap.add_argument("--build-one", choices=MEMORY_ENGINES, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.memory:
        memory_figures(args)
        return
    if args.build_one:
        X, _ = make_data(args.n, 1, args.dim)
        if args.metric == "cosine":
            X = normalised(X)
        # The peer's module is loaded before the measured build.
        if args.build_one == "faiss":
            import faiss

            faiss.omp_set_num_threads(args.threads)
        elif args.build_one == "hnswlib":
            import hnswlib  # noqa: F401
        elif args.build_one == "usearch":
            import usearch.index  # noqa: F401
        index, _, grown = build_measured(lambda: build_one(args.build_one, X, args.metric == "cosine", args.threads))
        print(grown)
        return
    if args.build:
        build_figures(args)
        return
    if args.sql:
        X, Q = make_data(args.n, args.queries, args.dim)
        sql_figures(X, Q, truth(X, Q), args.rounds)
        return
    import faiss

    faiss.omp_set_num_threads(args.threads)
    cosine = args.metric == "cosine"
    X, Q = make_data(args.n, args.queries, args.dim)
    if cosine:
        X, Q = normalised(X), normalised(Q)
    n, dim = X.shape
    if args.filtered:
        filtered_figures(X, Q, faiss_hnsw(X, cosine), args.metric, args.rounds)
        return
    if args.exact:
        exact_figures(X, Q, args.metric, args.rounds)
        return
    expected = truth(X, Q, cosine=cosine)
    rows = []

    ix, t, mem = build_measured(lambda: build_one("viduvurar", X, cosine, args.threads))
    rows.append(("viduvurar", t, mem, best_qps("viduvurar", lambda ef: lambda q: ix.search(q, k=10, ef=ef)[0], Q, expected)))
    del ix

    h, t, mem = build_measured(lambda: build_one("hnswlib", X, cosine, args.threads))

    def hnsw_search(ef):
        h.set_ef(max(ef, 10))
        return lambda q: h.knn_query(q, k=10)[0][0]

    rows.append(("hnswlib", t, mem, best_qps("hnswlib", hnsw_search, Q, expected)))
    del h

    f, t, mem = build_measured(lambda: build_one("faiss", X, cosine, args.threads))

    def faiss_search(ef):
        f.hnsw.efSearch = max(ef, 10)
        return lambda q: f.search(q[None, :], 10)[1][0]

    rows.append(("faiss HNSW", t, mem, best_qps("faiss HNSW", faiss_search, Q, expected)))

    u, t, mem = build_measured(lambda: build_one("usearch", X, cosine, args.threads))

    def usearch_search(ef):
        u.expansion_search = max(ef, 10)
        return lambda q: u.search(q, 10, threads=1).keys

    rows.append(("usearch", t, mem, best_qps("usearch", usearch_search, Q, expected)))
    del u

    print(f"{n} x {dim}, metric {args.metric}, {len(Q)} queries, k 10, threads {args.threads}")
    print(f"{'engine':12} {'build s':>8} {'bytes/vec':>10} {'ef':>5} {'recall':>7} {'QPS':>9}")
    for name, t, mem, r in rows:
        print(f"{name:12} {t:8.1f} {mem / n:10.0f} {str(r['ef']):>5} {r['recall']:7.3f} {r['qps']:9.0f}")

    # The exact route: 20,000 points are answered by a scan.
    small = X[:20_000]
    small_truth = truth(small, Q, cosine=cosine)
    sx = v.VectorIndex(small, np.arange(len(small)), metric=args.metric)
    flat = faiss.IndexFlatIP(dim) if cosine else faiss.IndexFlatL2(dim)
    flat.add(small)
    found, ours = timed_queries(lambda q: sx.search(q, k=10)[0], Q)
    exact_recall = recall(found, small_truth)
    # Float32 cosine distances may order a near tie of the float64 truth the
    # other way; squared L2 must match exactly.
    assert exact_recall == 1.0 or (cosine and exact_recall >= 0.999), exact_recall
    _, theirs = timed_queries(lambda q: flat.search(q[None, :], 10)[1][0], Q)
    print(f"exact route, 20,000 points: viduvurar {len(Q) / ours:.0f} QPS, faiss {type(flat).__name__} "
          f"{len(Q) / theirs:.0f} QPS "
          f"(ratio {theirs / ours:.2f})")

    filtered_figures(X, Q, f, args.metric, args.rounds)


if __name__ == "__main__":
    main()
