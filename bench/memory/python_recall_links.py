"""Recall on encrypted regions, and the links of the memory store, from
Python against peers, on generated atoms (dim 384 unit vectors, cosine,
texts of run.WORDS, payload {"k": "v"} or {"k": "w"} half each):

- warm `recall(embedding=q, k=10)` (semantic only) and hybrid
  `recall(text=t, embedding=q, k=10)` on an encrypted region beside the same
  calls on a plaintext region of the same atoms (p50 of --queries);
- the first `recall(embedding=q, k=10)` after reopening an encrypted region,
  in a fresh subprocess each (imports, key derivation and attach untimed):
  with a persisted segment (`persist_ann_index`, loaded) against the same
  store without one (the entry built from the scan);
- `fetch_edges(limit=E)` of --edges edges (written by SQL) beside Python's
  sqlite3 running the listing's join over the same rows (the shape table's
  id, region_id and expires_at; the edges under their primary key) and
  making the same dicts;
- `evolve(region, id, 10, 2.0)` of --evolves atoms beside chromadb
  `query(n_results=11)` + `update(metadatas)` per atom, after one untimed
  recall that builds the region's vector index (reported), as the peer's
  index is built while adding;
- `evict(predicate_match({"k": "v"}))` (half the atoms) beside chromadb
  `delete(where={"k": "v"})`; lancedb `delete("k = 'v'")` and the encrypted
  region's eviction reported;
- `reembed_region` through a Python embedder that returns precomputed
  float32 arrays beside chromadb `update(ids, embeddings)` in batches of 256;
  lancedb `merge_insert("id")` of the same rows in batches of 256 reported.

--store-dir DIR keeps the evolves' filled store there, its ANN index
persisted, and later runs of the same --atoms start from a copy of it (at
100,000 atoms the graph build takes about 25 minutes; the untimed first
recall then only loads the segment).

--first-sides built|loaded times one side of the first recall only (each
side fills its own store), so the two can run as separate processes.

Peers need bench/memory/requirements.txt; --no-chroma / --no-lance skip them.
  .venv/bin/python bench/memory/python_recall_links.py [--atoms 10000] [--edges 100000]
      [--evolves 1000] [--queries 200] [--reps 3] [--only first,...] [--first-sides built,loaded]
"""
import argparse
import importlib.metadata
import importlib.util
import json
import pathlib
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import run  # noqa: E402  (the memory store benchmark's word list and chromadb client)

import viduvurar as v  # noqa: E402

DIM = run.DIM
KEY = "bench"
OPTS = v.DatabaseOptions(argon2_profile="iot")


class Data:
    def __init__(self, n, seed=7):
        rng = np.random.default_rng(seed)
        self.vectors = rng.standard_normal((n, DIM), dtype=np.float32)
        self.vectors /= np.linalg.norm(self.vectors, axis=1, keepdims=True)
        self.other = rng.standard_normal((n, DIM), dtype=np.float32)
        self.other /= np.linalg.norm(self.other, axis=1, keepdims=True)
        r = random.Random(seed)
        self.texts = [" ".join(r.choice(run.WORDS) for _ in range(r.randint(8, 30))) for _ in range(n)]
        self.k = ["v" if i % 2 == 0 else "w" for i in range(n)]
        self.queries = [(i, self.texts[i].split()[0] + " " + self.texts[i].split()[1]) for i in
                        r.sample(range(n), min(n, 1000))]


def connect(path):
    return v.connect(str(path), key=KEY, region_keys=True, options=OPTS)


def fill(m, region, d, encrypted):
    (m.create_encrypted_region if encrypted else m.create_region)(region, v.MockEmbedder(DIM))
    ids = []
    for lo in range(0, len(d.texts), 1000):
        hi = min(lo + 1000, len(d.texts))
        ids += m.remember_batch(region, [{"kind": "fact", "text": d.texts[i], "payload": {"k": d.k[i]},
                                          "embedding": d.vectors[i].tolist()} for i in range(lo, hi)])
    return ids


def ms(seconds):
    return round(seconds * 1000, 3)


def timed(f):
    t = time.perf_counter()
    out = f()
    return time.perf_counter() - t, out


# ---- recall ------------------------------------------------------------------------------

def bench_warm_recall(tmp, d, queries):
    db = connect(tmp / "warm.db")
    m = db.memory()
    fill(m, "plain", d, False)
    fill(m, "sec", d, True)
    out = {}
    for label, hybrid in (("semantic", False), ("hybrid", True)):
        times = {"plain": [], "sec": []}
        for region in times:  # warm: caches built, statements prepared
            m.recall(region, embedding=d.vectors[0].tolist(), text="x" if hybrid else None, k=10)
        for qi, (i, text) in enumerate(d.queries[:queries]):
            q = d.vectors[i].tolist()
            order = ("plain", "sec") if qi % 2 == 0 else ("sec", "plain")
            for region in order:
                t, hits = timed(lambda: m.recall(region, embedding=q, text=text if hybrid else None, k=10))
                assert len(hits) == 10
                times[region].append(t)
        p = {r: ms(statistics.median(ts)) for r, ts in times.items()}
        out[label] = {"plaintext_p50_ms": p["plain"], "encrypted_p50_ms": p["sec"],
                      "ratio": round(p["sec"] / p["plain"], 2)}
    db.close()
    return out


FIRST_RECALL = """
import sys, time, json
import viduvurar as v
path, q = sys.argv[1], json.loads(sys.argv[2])
db = v.connect(path, key="bench", region_keys=True, options=v.DatabaseOptions(argon2_profile="iot"))
m = db.memory()
m.attach_existing_region("sec", v.MockEmbedder(384))
t = time.perf_counter()
hits = m.recall("sec", embedding=q, k=10)
took = time.perf_counter() - t
print(json.dumps({"s": took, "source": m.ann_cache_status("sec")["source"], "n": len(hits)}))
db.close()
"""


def bench_first_recall(tmp, d, reps, sides=("built", "loaded")):
    """Each side's store is made only when that side is timed, so the two
    sides can run as separate processes (on separate cores) at sizes where
    persisting and the rebuild each take tens of minutes."""
    q = json.dumps(d.vectors[1].tolist())
    for side in sides:
        (tmp / side).mkdir()
        db = connect(tmp / side / "s.db")
        m = db.memory()
        fill(m, "sec", d, True)
        m = None
        db.close()
    if "loaded" in sides:
        db = connect(tmp / "loaded" / "s.db")
        m = db.memory()
        m.attach_existing_region("sec", v.MockEmbedder(DIM))
        persist_s, _ = timed(lambda: m.persist_ann_index("sec"))
        print(json.dumps({"first": {"persist_ms": ms(persist_s)}}), flush=True)
        m = None
        db.close()
    times = {side: [] for side in sides}
    for rep in range(reps):
        for side in (sides if rep % 2 == 0 else sides[::-1]):
            got = json.loads(subprocess.run([sys.executable, "-c", FIRST_RECALL, str(tmp / side / "s.db"), q],
                                            check=True, capture_output=True, text=True).stdout)
            assert got["source"] == side and got["n"] == 10, got
            times[side].append(got["s"])
            print(json.dumps({"first": {f"{side}_ms": ms(got["s"])}}), flush=True)
    out = {f"{side}_ms": ms(statistics.median(times[side])) for side in sides}
    if len(sides) == 2:
        out["ratio"] = round(out["loaded_ms"] / out["built_ms"], 2)
    return out


# ---- links ---------------------------------------------------------------------------------

def edge_rows(ids, edges):
    per = max(1, edges // len(ids))
    out = []
    for i in range(edges):
        a = i // per % len(ids)
        b = (a + 1 + i % per) % len(ids)
        out.append((ids[a], ids[b], "causes", 0.5 + (i % 7) / 10))
    return out


def bench_fetch_edges(tmp, d, edges, reps):
    db = connect(tmp / "edges.db")
    m = db.memory()
    ids = fill(m, "plain", d, False)
    rows = edge_rows(ids, edges)
    db.execute("BEGIN")
    for lo in range(0, len(rows), 1000):
        values = ", ".join(f"({s}, {t}, '{k}', {w})" for s, t, k, w in rows[lo:lo + 1000])
        db.execute(f"INSERT INTO memory_edges (src_id, dst_id, kind, weight) VALUES {values}")
    db.execute("COMMIT")

    lite = sqlite3.connect(str(tmp / "edges.sqlite"))
    lite.executescript("PRAGMA journal_mode=WAL; CREATE TABLE atoms (id INTEGER PRIMARY KEY, region_id INTEGER, "
                       "expires_at INTEGER); CREATE TABLE memory_edges (src_id INTEGER NOT NULL, dst_id INTEGER NOT "
                       "NULL, kind TEXT NOT NULL, weight REAL DEFAULT 1.0, evidence_ref TEXT, PRIMARY KEY (src_id, "
                       "dst_id, kind));")
    lite.executemany("INSERT INTO atoms VALUES (?, 1, NULL)", [(i,) for i in ids])
    lite.executemany("INSERT INTO memory_edges (src_id, dst_id, kind, weight) VALUES (?, ?, ?, ?)", rows)
    lite.commit()
    join = ("SELECT e.src_id, e.dst_id, e.kind, e.weight, e.evidence_ref FROM memory_edges e JOIN atoms s ON s.id = "
            "e.src_id JOIN atoms d ON d.id = e.dst_id WHERE s.region_id = ? AND d.region_id = ? AND (s.expires_at IS "
            "NULL OR s.expires_at > ?) AND (d.expires_at IS NULL OR d.expires_at > ?) ORDER BY e.src_id, e.dst_id, "
            "e.kind LIMIT ?")

    def lite_listing():
        now = int(time.time() * 1e6)
        return [{"src": s, "dst": t, "kind": k, "weight": w, "evidence": None if e is None else json.loads(e)}
                for s, t, k, w, e in lite.execute(join, (1, 1, now, now, edges))]

    times = {"ours": [], "sqlite3": []}
    for rep in range(reps):
        sides = [("ours", lambda: m.fetch_edges("plain", limit=edges)), ("sqlite3", lite_listing)]
        for name, f in (sides if rep % 2 == 0 else sides[::-1]):
            t, got = timed(f)
            assert len(got) == edges, (name, len(got))
            times[name].append(t)
    lite.close()
    db.close()
    o, s = (ms(statistics.median(times[x])) for x in ("ours", "sqlite3"))
    return {"edges": edges, "ours_ms": o, "sqlite3_ms": s, "ratio": round(o / s, 2)}


def chroma_collection(path, d, name="atoms"):
    client = run.chroma_client(path)
    c = client.create_collection(name, embedding_function=None, metadata={"hnsw:space": "cosine"})
    n = len(d.texts)
    for lo in range(0, n, 1000):
        hi = min(lo + 1000, n)
        c.add(ids=[str(i) for i in range(lo, hi)], embeddings=d.vectors[lo:hi], documents=d.texts[lo:hi],
              metadatas=[{"k": d.k[i]} for i in range(lo, hi)])
    return client, c


def evolve_store(tmp, d, store_dir):
    """The evolves' store: filled here, or, with --store-dir, a copy of the
    one kept there (filled by the same generator, its ANN index persisted,
    so that a run at 100,000 atoms need not build the graph again)."""
    db_path = tmp / "evolve.db"
    kept = pathlib.Path(store_dir) / f"evolve-{len(d.texts)}.db" if store_dir else None
    if kept and kept.exists():
        for f in kept.parent.glob(kept.name + "*"):
            shutil.copyfile(f, tmp / f.name.replace(kept.name, db_path.name))
        db = connect(db_path)
        m = db.memory()
        m.attach_existing_region("plain", v.MockEmbedder(DIM))
        ids = [r[0] for r in db.query("SELECT id FROM memory_atoms_d384_cosine ORDER BY id").rows]
        return db, m, ids
    db = connect(db_path)
    m = db.memory()
    ids = fill(m, "plain", d, False)
    if kept:
        m.persist_ann_index("plain")
        m = None
        db.close()
        kept.parent.mkdir(parents=True, exist_ok=True)
        for f in tmp.glob(db_path.name + "*"):
            shutil.copyfile(f, kept.parent / f.name.replace(db_path.name, kept.name))
        db = connect(db_path)
        m = db.memory()
        m.attach_existing_region("plain", v.MockEmbedder(DIM))
    return db, m, ids


def bench_evolve(tmp, d, evolves, chroma, ours_too=True, store_dir=None):
    targets = random.Random(3).sample(range(len(d.texts)), evolves)
    out = {"evolves": evolves}
    if ours_too:
        db, m, ids = evolve_store(tmp, d, store_dir)
        # The peer builds its vector index while adding (untimed); ours is built by the first search.
        warmup, _ = timed(lambda: m.recall("plain", embedding=d.vectors[0].tolist(), k=10))
        print(json.dumps({"evolve": {"index_build_recall_ms": ms(warmup)}}), flush=True)
        ours, _ = timed(lambda: [m.evolve("plain", ids[i], 10, 2.0) for i in targets])
        out.update(ours_ms=ms(ours), index_build_recall_ms=ms(warmup))
        print(json.dumps({"evolve": out}), flush=True)
        db.close()
    if chroma:
        _, c = chroma_collection(tmp / "evolve_chroma", d)

        def peer():
            for i in targets:
                got = c.query(query_embeddings=d.vectors[i:i + 1], n_results=11)
                c.update(ids=[str(i)], metadatas=[{"k": d.k[i], "importance": len(got["ids"][0]) / 11}])
        t, _ = timed(peer)
        out.update(chromadb_ms=ms(t))
        if ours_too:
            out["ratio"] = round(ours / t, 2)
    return out


def lance_table(path, d):
    """A lancedb table of the atoms: id, text, k and vector."""
    import lancedb
    import pyarrow as pa
    return lancedb.connect(str(path)).create_table("t", pa.table({
        "id": pa.array(range(len(d.texts)), pa.int64()), "text": d.texts, "k": d.k,
        "vector": pa.FixedSizeListArray.from_arrays(pa.array(d.vectors.reshape(-1)), DIM)}))


def bench_evict(tmp, d, chroma, lance):
    out = {}
    for label, encrypted in (("plaintext", False), ("encrypted", True)):
        db = connect(tmp / f"evict_{label}.db")
        m = db.memory()
        fill(m, "r", d, encrypted)
        t, removed = timed(lambda: m.evict("r", v.EvictionPolicy.predicate_match({"k": "v"})))
        assert removed == (len(d.texts) + 1) // 2, removed
        out[f"ours_{label}_ms"] = ms(t)
        db.close()
    if chroma:
        _, c = chroma_collection(tmp / "evict_chroma", d)
        t, _ = timed(lambda: c.delete(where={"k": "v"}))
        assert c.count() == len(d.texts) // 2
        out.update(chromadb_ms=ms(t), ratio=round(out["ours_plaintext_ms"] / ms(t), 2))
    if lance:
        table = lance_table(tmp / "evict_lance", d)
        t, _ = timed(lambda: table.delete("k = 'v'"))
        out["lancedb_ms"] = ms(t)
    return out


class Precomputed:
    """A Python embedder answering the precomputed vectors of the texts it is given."""
    dim = DIM
    metric = "cosine"
    model_id = "precomputed-384"

    def __init__(self, d):
        self.by_text = {t: d.other[i] for i, t in enumerate(d.texts)}

    def embed_with_cancel(self, texts, token):
        return np.stack([self.by_text[t] for t in texts]).astype(np.float32)


def bench_reembed(tmp, d, chroma, lance, ours_too=True):
    out = {}
    if ours_too:
        db = connect(tmp / "reembed.db")
        m = db.memory()
        fill(m, "r", d, False)
        embedder = Precomputed(d)
        t, report = timed(lambda: m.reembed_region("r", embedder))
        assert report.atoms_migrated == len(d.texts), report
        out["ours_ms"] = ms(t)
        print(json.dumps({"reembed": out}), flush=True)
        db.close()
    if lance:
        import pyarrow as pa
        table = lance_table(tmp / "reembed_lance", d)

        def lance_peer():
            for lo in range(0, len(d.texts), 256):
                hi = min(lo + 256, len(d.texts))
                vectors = pa.FixedSizeListArray.from_arrays(pa.array(d.other[lo:hi].reshape(-1)), DIM)
                batch = pa.table({"id": pa.array(range(lo, hi), pa.int64()), "text": d.texts[lo:hi],
                                  "k": d.k[lo:hi], "vector": vectors})
                table.merge_insert("id").when_matched_update_all().execute(batch)
        t3, _ = timed(lance_peer)
        out["lancedb_merge_insert_ms"] = ms(t3)
        print(json.dumps({"reembed": out}), flush=True)
    if chroma:
        _, c = chroma_collection(tmp / "reembed_chroma", d)

        def peer():
            for lo in range(0, len(d.texts), 256):
                hi = min(lo + 256, len(d.texts))
                c.update(ids=[str(i) for i in range(lo, hi)], embeddings=d.other[lo:hi])
        t2, _ = timed(peer)
        out["chromadb_ms"] = ms(t2)
        if ours_too:
            out["ratio"] = round(t / t2, 2)
    return out


def versions():
    out = {"viduvurar": v.__version__, "numpy": np.__version__, "sqlite3": sqlite3.sqlite_version}
    for name in ("chromadb", "lancedb"):
        try:
            out[name] = importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            pass
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--atoms", type=int, default=10_000)
    p.add_argument("--edges", type=int, default=100_000)
    p.add_argument("--evolves", type=int, default=1000)
    p.add_argument("--queries", type=int, default=200)
    p.add_argument("--reps", type=int, default=3)
    p.add_argument("--only", default="warm,first,edges,evolve,evict,reembed")
    p.add_argument("--first-sides", default="built,loaded",
                   help="the first-recall sides to time: built, loaded or both")
    p.add_argument("--store-dir", default=None,
                   help="evolve: keep the filled store (its ANN index persisted) in this directory and reuse it")
    p.add_argument("--no-chroma", action="store_true")
    p.add_argument("--no-lance", action="store_true")
    p.add_argument("--peers-only", action="store_true",
                   help="evolve and reembed: time the peers only (ours in another process on the same core)")
    a = p.parse_args()
    chroma = not a.no_chroma and importlib.util.find_spec("chromadb") is not None
    lance = not a.no_lance and importlib.util.find_spec("lancedb") is not None
    d = Data(a.atoms)
    only = set(a.only.split(","))
    result = {"versions": versions(), "atoms": a.atoms}
    with tempfile.TemporaryDirectory() as t:
        tmp = pathlib.Path(t)
        steps = [("warm", lambda: bench_warm_recall(tmp, d, a.queries)),
                 ("first", lambda: bench_first_recall(tmp, d, a.reps, tuple(a.first_sides.split(",")))),
                 ("edges", lambda: bench_fetch_edges(tmp, d, a.edges, a.reps)),
                 ("evolve", lambda: bench_evolve(tmp, d, min(a.evolves, a.atoms), chroma, not a.peers_only,
                                                        a.store_dir)),
                 ("evict", lambda: bench_evict(tmp, d, chroma, lance)),
                 ("reembed", lambda: bench_reembed(tmp, d, chroma, lance, not a.peers_only))]
        for name, step in steps:
            if name in only:
                result[name] = step()
                print(json.dumps({name: result[name]}), flush=True)
    print(json.dumps(result, indent=1))


if __name__ == "__main__":
    main()
