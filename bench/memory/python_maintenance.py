"""Cold start, bulk forgetting and kind summaries from Python, against peers,
on the seeded atoms of bench/memory/run.py (dim 384, unit vectors, cosine):

- cold start after `persist_ann_index`: `connect`, `memory()`,
  `attach_existing_region` and the first `recall(embedding=q, k=10)`, in a
  fresh subprocess each (module imports untimed), plaintext and encrypted
  (`region_keys=True`, an encrypted region); beside chromadb's
  `PersistentClient` reopen + `get_collection` + `query(n_results=10)` and
  hnswlib's `load_index` + `knn_query(k=10)`;
- `MemoryMaintenance.forget` of 10,000 ids in one call (plaintext, and
  encrypted, keys destroyed durably) beside chromadb's `delete(ids=...)` of
  the same atoms;
- `Memory.summarize(region, t, limit=4096)` over --summary-atoms atoms (8
  kinds) beside Python's sqlite3 running the same aggregate over the same
  rows (`SELECT kind, count(*), min(created_at), max(created_at),
  avg(importance), avg(confidence) ... WHERE created_at > ? GROUP BY kind`).

The sides alternate within each repetition; figures are medians.

  .venv/bin/python bench/memory/python_maintenance.py [--atoms 20000] [--summary-atoms 100000] [--reps 5]
"""
import argparse
import importlib.metadata
import json
import os
import pathlib
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import run  # noqa: E402  (the seeded data of the memory store benchmark)

import viduvurar as v  # noqa: E402

KEY = "bench"
DIM = run.DIM
FORGET = 10_000
OPTS = dict(argon2_profile="iot")


def importance(i):
    return (i % 100) / 100


def confidence(i):
    return 0.5 + (i % 50) / 100


def engine_atoms(d, lo, hi):
    return [{"kind": d.kinds[i], "text": d.texts[i], "payload": json.loads(d.payloads[i]),
             "embedding": d.vectors[i], "importance": importance(i), "confidence": confidence(i),
             "created_at": i + 1} for i in range(lo, hi)]


def connect(path, encrypted):
    return v.connect(str(path), key=KEY, region_keys=encrypted, options=v.DatabaseOptions(**OPTS))


def build_engine(d, path, n, encrypted):
    """A region "r" of n atoms with its index persisted; returns the atom ids by row."""
    db = connect(path, encrypted)
    m = db.memory()
    (m.create_encrypted_region if encrypted else m.create_region)("r", v.MockEmbedder(DIM))
    ids = []
    for lo in range(0, n, 1000):
        ids += m.remember_batch("r", engine_atoms(d, lo, min(n, lo + 1000)))
    m.recall("r", embedding=d.vectors[0], k=10)
    m.persist_ann_index("r")
    m = None
    db.close()
    return ids


def build_chroma(d, path, n):
    client = run.chroma_client(path)
    col = client.get_or_create_collection("bench", embedding_function=None, metadata={"hnsw:space": "cosine"})
    for lo in range(0, n, 1000):
        run.chroma_add(col, d, lo, min(n, lo + 1000))
    del col, client


def build_hnsw(d, path, n):
    import hnswlib
    index = hnswlib.Index(space="cosine", dim=DIM)
    index.init_index(max_elements=n, ef_construction=200, M=16)
    index.add_items(d.vectors[:n], np.arange(n))
    index.save_index(str(path))


# ---- one cold start, in this (fresh) process -------------------------------------------

def cold(side, path, n, query):
    q = np.array(query, dtype=np.float32)
    if side in ("plaintext", "encrypted"):
        t0 = time.perf_counter()
        db = connect(path, side == "encrypted")
        m = db.memory()
        m.attach_existing_region("r", v.MockEmbedder(DIM))
        hits = m.recall("r", embedding=q, k=10)
        t = time.perf_counter() - t0
        status = m.ann_cache_status("r")
        assert status and status["source"] == "loaded", status
        assert len(hits) == 10
    elif side == "chromadb":
        t0 = time.perf_counter()
        client = run.chroma_client(path)
        col = client.get_collection("bench", embedding_function=None)
        got = col.query(query_embeddings=[q], n_results=10)
        t = time.perf_counter() - t0
        assert len(got["ids"][0]) == 10
    else:
        import hnswlib
        t0 = time.perf_counter()
        index = hnswlib.Index(space="cosine", dim=DIM)
        index.load_index(str(path), max_elements=n)
        labels, _ = index.knn_query(q, k=10)
        t = time.perf_counter() - t0
        assert labels.shape == (1, 10)
    print(t)


def cold_in_child(side, path, n, query):
    # Imports happen before the timer starts: the child imports every module up front.
    pre = "import hnswlib, chromadb; " if side in ("chromadb", "hnswlib") else ""
    code = (f"{pre}import sys; sys.path.insert(0, {str(pathlib.Path(__file__).resolve().parent)!r}); "
            f"import python_maintenance as b; b.cold({side!r}, {str(path)!r}, {n}, {list(map(float, query))!r})")
    env = dict(os.environ, ANONYMIZED_TELEMETRY="False")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    if out.returncode:
        sys.exit(f"cold start of {side} failed:\n{out.stderr}")
    return float(out.stdout.split()[-1])


# ---- summaries ------------------------------------------------------------------------------

def build_summary(d, work, n):
    db = connect(work / "summary.vdb", False)
    m = db.memory()
    m.create_region("s", v.MockEmbedder(DIM))
    for lo in range(0, n, 1000):
        m.remember_batch("s", engine_atoms(d, lo, min(n, lo + 1000)))
    c = run.sqlite_connect(work / "summary.db", "full")
    c.executescript(run.SQLITE_SCHEMA)
    c.execute("ALTER TABLE atoms ADD COLUMN importance REAL")
    c.execute("INSERT INTO regions (name, dim, metric, model) VALUES ('s', 384, 'cosine', 'mock')")
    c.execute("BEGIN")
    c.executemany("INSERT INTO atoms (region_id, kind, text, embedding, payload, importance, confidence, created_at)"
                  " VALUES (1, ?, ?, ?, ?, ?, ?, ?)",
                  ((d.kinds[i], d.texts[i], d.vectors[i].tobytes(), d.payloads[i], importance(i), confidence(i), i + 1)
                   for i in range(n)))
    c.execute("COMMIT")
    return db, m, c


SUMMARY_SQL = ("SELECT kind, count(*), min(created_at), max(created_at), avg(importance), avg(confidence) "
               "FROM atoms WHERE region_id = 1 AND created_at > ? GROUP BY kind ORDER BY kind")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--atoms", type=int, default=20_000)
    ap.add_argument("--summary-atoms", type=int, default=100_000)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--forget-reps", type=int, default=1)
    ap.add_argument("--seed", type=int, default=20261218)
    ap.add_argument("--data", type=pathlib.Path, default=run.ROOT / "build" / "bench-memory-data")
    ap.add_argument("--only", default="cold,forget,summary")
    a = ap.parse_args()
    only = set(a.only.split(","))
    n = a.atoms
    assert n >= FORGET * a.forget_reps
    big = max(n, a.summary_atoms)
    run.generate(a.data, [big], a.seed)
    d = run.Data(a.data, big)
    import chromadb
    import hnswlib
    print(f"viduvurar {v.__version__}, chromadb {chromadb.__version__}, hnswlib {importlib.metadata.version('hnswlib')}, "
          f"sqlite3 {sqlite3.sqlite_version}, numpy {np.__version__}, Python {sys.version.split()[0]}")
    print(f"load: {os.getloadavg()}")
    work = pathlib.Path(tempfile.mkdtemp(prefix="bench-memmaint-"))
    try:
        if "cold" in only or "forget" in only:
            paths = {"plaintext": work / "p.vdb", "encrypted": work / "x.vdb", "chromadb": work / "chroma",
                     "hnswlib": work / "h.bin"}
            ids = {s: build_engine(d, paths[s], n, s == "encrypted") for s in ("plaintext", "encrypted")}
            build_chroma(d, paths["chromadb"], n)
            build_hnsw(d, paths["hnswlib"], n)
        if "cold" in only:
            times = {s: [] for s in paths}
            for r in range(a.reps):
                q = d.vectors[(r * 7919 + 13) % n]
                for s in paths:
                    times[s].append(cold_in_child(s, paths[s], n, q))
            med = {s: statistics.median(t) for s, t in times.items()}
            print(f"\ncold start to first recall, {n} atoms (median of {a.reps}; ratio to chromadb):")
            for s in paths:
                print(f"| {s} | {med[s] * 1e3:.1f} ms | {med[s] / med['chromadb']:.2f} |  all: "
                      + ", ".join(f"{t * 1e3:.1f}" for t in times[s]))
        if "forget" in only:
            times = {s: [] for s in ("plaintext", "encrypted", "chromadb")}
            rng = np.random.default_rng(a.seed)
            order = rng.permutation(n)
            for r in range(a.forget_reps):
                rows = order[r * FORGET:(r + 1) * FORGET]
                for s in times:
                    if s == "chromadb":
                        client = run.chroma_client(paths[s])
                        col = client.get_collection("bench", embedding_function=None)
                        gone = [str(int(p)) for p in rows]
                        t0 = time.perf_counter()
                        try:
                            col.delete(ids=gone)
                        except Exception as err:  # a client batch limit: delete in the largest batches it takes
                            step = client.get_max_batch_size()
                            print(f"chromadb delete of {len(gone)} ids refused ({err}); batches of {step}")
                            t0 = time.perf_counter()
                            for k in range(0, len(gone), step):
                                col.delete(ids=gone[k:k + step])
                        times[s].append(time.perf_counter() - t0)
                        assert col.count() == n - (r + 1) * FORGET
                        del col, client
                    else:
                        db = connect(paths[s], s == "encrypted")
                        mm = db.memory_maintenance()
                        gone = [ids[s][p] for p in rows]
                        t0 = time.perf_counter()
                        receipt = mm.forget("r", gone)
                        times[s].append(time.perf_counter() - t0)
                        assert receipt.rows_deleted == FORGET, receipt
                        if s == "encrypted":
                            assert receipt.erased_count == FORGET and receipt.fsync, receipt
                        mm = None
                        db.close()
            med = {s: statistics.median(t) for s, t in times.items()}
            print(f"\nforget of {FORGET} ids in one call, {n} atoms (median of {a.forget_reps}; ratio to chromadb):")
            for s in times:
                print(f"| {s} | {med[s] * 1e3:.1f} ms | {med[s] / med['chromadb']:.2f} |  all: "
                      + ", ".join(f"{t * 1e3:.1f}" for t in times[s]))
        if "summary" in only:
            sn = a.summary_atoms
            db, m, c = build_summary(d, work, sn)
            cut = sn // 10
            want = c.execute(SUMMARY_SQL, (cut,)).fetchall()
            page = m.summarize("s", cut, limit=4096)
            assert page["next_after_kind"] is None and page["total"] == sum(w[1] for w in want), page
            assert [(k["kind"], k["count"], k["earliest"], k["latest"]) for k in page["kinds"]] == \
                [w[:4] for w in want], (page, want)
            te, ts = [], []
            for r in range(a.reps):
                t0 = time.perf_counter()
                m.summarize("s", cut, limit=4096)
                te.append(time.perf_counter() - t0)
                t0 = time.perf_counter()
                c.execute(SUMMARY_SQL, (cut,)).fetchall()
                ts.append(time.perf_counter() - t0)
            e, s = statistics.median(te), statistics.median(ts)
            print(f"\nsummarize over {sn} atoms, {sn - cut} after the cut (median of {a.reps}):")
            print(f"| engine | {e * 1e3:.1f} ms | sqlite3 | {s * 1e3:.1f} ms | ratio {e / s:.2f} |")
            m = None
            db.close()
            c.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"load: {os.getloadavg()}")


if __name__ == "__main__":
    main()
