"""Recall quality and speed against chromadb and lancedb, on a corpus with
known answers.

Corpus: --atoms atoms, dim 384 unit vectors (cosine), texts of 8-30 words of
run.WORDS. --queries of them are planted targets: each also holds two words
no other atom holds. A query aims at one target: its vector is the target's
plus Gaussian noise of the given scale (then normalised), its text the
target's two words. Two noise levels: at the low one the vector alone finds
the target, at the high one (cosine to the target about 0.12 at 8.0) it does
not, and only the words do.

Quality, per noise level: Hit@10 (the target among the ten) and MRR (1/rank
of the target within the ten, else 0) for our hybrid `recall(text=...,
embedding=...)` and embedding-only `recall(embedding=...)`, chromadb
`query(n_results=10)`, lancedb vector search and lancedb hybrid search (its
native full-text index, RRF). Also our semantic stage's recall@10 against
NumPy's exact cosine top ten of the same query.

Speed at k=10 (p50 and p99 over the queries, the same queries on each side,
interleaved: each query runs on every system in turn, --rounds passes):
hybrid recall against lancedb's hybrid query; embedding-only recall against
chromadb returning 4,096 results with documents and metadatas (the pool the
recall reads and fuses), its n_results=10 reported; `recall_mmr(k=10,
fetch_k=1000)` against chromadb `query(n_results=1000)` with embeddings plus
NumPy greedy MMR (lambda 0.5). --encrypted adds the same recall timings on an
encrypted region. The database file is encrypted (as every database of this
engine is), so a recall whose candidate rows do not fit the page cache reads
and authenticates pages again; --cache-size sets the page cache (default: the
engine's 256 pages).

Peers need bench/memory/requirements.txt; --no-chroma / --no-lance skip them.
  .venv/bin/python bench/memory/recall_quality.py [--atoms 10000] [--queries 1000]
      [--noise 0.5,8.0] [--speed-queries 200] [--rounds 1] [--encrypted] [--cache-size PAGES]
"""
import argparse
import importlib.metadata
import json
import pathlib
import random
import statistics
import string
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import run  # noqa: E402  (the memory store benchmark's word list and chromadb client)

import viduvurar as v  # noqa: E402

DIM = run.DIM
KEY = "bench"
OPTS = None  # set in main
LAMBDA = 0.5


def unit(x):
    return x / np.linalg.norm(x, axis=-1, keepdims=True)


class Corpus:
    def __init__(self, n, targets, seed=11):
        rng = np.random.default_rng(seed)
        self.vectors = unit(rng.standard_normal((n, DIM), dtype=np.float32)).astype(np.float32)
        r = random.Random(seed)
        self.texts = [" ".join(r.choice(run.WORDS) for _ in range(r.randint(8, 30))) for _ in range(n)]
        self.targets = r.sample(range(n), targets)
        common = set(run.WORDS)
        seen = set()
        self.words = {}
        for t in self.targets:
            pair = []
            while len(pair) < 2:
                w = "".join(r.choice(string.ascii_lowercase) for _ in range(9))
                if w not in common and w not in seen:
                    seen.add(w)
                    pair.append(w)
            self.words[t] = pair
            self.texts[t] += " " + " ".join(pair)
        self.rng = rng

    def queries(self, noise):
        """(target, vector, text) per target, the same noise draw for every system."""
        rng = np.random.default_rng(int(noise * 1000) + 5)
        out = []
        for t in self.targets:
            q = unit(self.vectors[t] + noise * unit(rng.standard_normal(DIM).astype(np.float32)))
            out.append((t, q.astype(np.float32), " ".join(self.words[t])))
        return out


def score(ranked, target):
    """(hit, reciprocal rank) of target within the first ten of ranked."""
    for i, x in enumerate(ranked[:10]):
        if x == target:
            return 1, 1.0 / (i + 1)
    return 0, 0.0


def quality(fn, queries, answers=None):
    """Hit@10 and MRR of fn over queries; each ranked answer is appended to answers when given."""
    hits = rr = 0.0
    for t, q, text in queries:
        ranked = fn(q, text)
        if answers is not None:
            answers.append(ranked)
        h, r = score(ranked, t)
        hits += h
        rr += r
    return {"hit@10": round(hits / len(queries), 4), "mrr": round(rr / len(queries), 4)}


def pcts(times):
    s = sorted(times)
    return {"p50_ms": round(statistics.median(s) * 1000, 3), "p99_ms": round(s[min(len(s) - 1, int(len(s) * 0.99))] * 1000, 3)}


def timings(fns, queries, rounds):
    """p50/p99 per name of fns, interleaved: each query runs on every system in turn, so a change of
    load on the host falls on all of them alike; `rounds` passes over the queries."""
    for fn in fns.values():
        for t, q, text in queries[:5]:  # warm-up
            fn(q, text)
    out = {name: [] for name in fns}
    for _ in range(rounds):
        for t, q, text in queries:
            for name, fn in fns.items():
                t0 = time.perf_counter()
                fn(q, text)
                out[name].append(time.perf_counter() - t0)
    return {name: pcts(times) for name, times in out.items()}


def greedy_mmr(query, embs, k, lam):
    """Maximal marginal relevance over candidate embeddings (cosine, rows unit)."""
    sim_q = embs @ query
    chosen = []
    best_to_chosen = np.full(len(embs), -np.inf, dtype=np.float32)
    for _ in range(min(k, len(embs))):
        penalty = np.where(np.isfinite(best_to_chosen), best_to_chosen, 0.0)
        mmr = lam * sim_q - (1 - lam) * penalty
        if chosen:
            mmr[chosen] = -np.inf
        j = int(np.argmax(mmr))
        chosen.append(j)
        best_to_chosen = np.maximum(best_to_chosen, embs @ embs[j])
    return chosen


# ---- this engine ----------------------------------------------------------------------

class Ours:
    def __init__(self, path, c, encrypted):
        self.db = v.connect(str(path), key=KEY, region_keys=True, options=OPTS)
        self.m = self.db.memory()
        self.region = "sec" if encrypted else "plain"
        (self.m.create_encrypted_region if encrypted else self.m.create_region)(self.region, v.MockEmbedder(DIM))
        self.ids = []
        for lo in range(0, len(c.texts), 1000):
            hi = min(lo + 1000, len(c.texts))
            self.ids += self.m.remember_batch(self.region, [
                {"kind": "fact", "text": c.texts[i], "embedding": c.vectors[i]} for i in range(lo, hi)])
        self.index_of = {a: i for i, a in enumerate(self.ids)}

    def hybrid(self, q, text):
        return [self.index_of[h.id] for h in self.m.recall(self.region, text=text, embedding=q, k=10)]

    def semantic(self, q, text):
        return [self.index_of[h.id] for h in self.m.recall(self.region, embedding=q, k=10)]

    def mmr(self, q, text):
        return self.m.recall_mmr(self.region, embedding=q, k=10, fetch_k=1000, lambda_mult=LAMBDA)

    def close(self):
        self.m = None
        self.db.close()


# ---- peers ----------------------------------------------------------------------------

class Chroma:
    def __init__(self, path, c):
        self.client = run.chroma_client(path)
        self.col = self.client.create_collection("bench", metadata={"hnsw:space": "cosine"})
        for lo in range(0, len(c.texts), 1000):
            hi = min(lo + 1000, len(c.texts))
            self.col.add(ids=[str(i) for i in range(lo, hi)], embeddings=c.vectors[lo:hi],
                         documents=c.texts[lo:hi], metadatas=[{"n": i} for i in range(lo, hi)])

    def query(self, q, n, include):
        return self.col.query(query_embeddings=[q], n_results=n, include=include)

    def semantic(self, q, text):
        return [int(i) for i in self.query(q, 10, ["distances"])["ids"][0]]

    def pool(self, q, text):
        return self.query(q, 4096, ["documents", "metadatas", "distances"])

    def mmr(self, q, text):
        got = self.query(q, 1000, ["embeddings", "documents", "metadatas", "distances"])
        embs = np.asarray(got["embeddings"][0], dtype=np.float32)
        return greedy_mmr(q, unit(embs), 10, LAMBDA)


class Lance:
    def __init__(self, path, c):
        import lancedb
        import pyarrow as pa
        self.db = lancedb.connect(str(path))
        flat = pa.array(c.vectors.reshape(-1), type=pa.float32())
        data = pa.Table.from_arrays([pa.array(range(len(c.texts)), type=pa.int64()), pa.array(c.texts),
                                     pa.FixedSizeListArray.from_arrays(flat, DIM)], names=["id", "text", "vector"])
        self.tbl = self.db.create_table("bench", data=data)
        rows = len(c.texts)
        # An ANN index as a user of this size would build it (lancedb needs 256+ rows per partition).
        from lancedb.index import FTS, IvfPq
        if rows >= 5000:
            self.tbl.create_index("vector", config=IvfPq(distance_type="cosine", num_partitions=max(1, int(rows ** 0.5) // 4),
                                                         num_sub_vectors=DIM // 8))
        self.tbl.create_index("text", config=FTS())

    def semantic(self, q, text):
        got = self.tbl.search(q).metric("cosine").limit(10).select(["id"]).to_list()
        return [r["id"] for r in got]

    def hybrid(self, q, text):
        got = (self.tbl.search(query_type="hybrid").vector(q).text(text).limit(10).select(["id"]).to_list())
        return [r["id"] for r in got]


def exact_top10(c, q):
    sims = c.vectors @ q
    top = np.argpartition(-sims, 10)[:10]
    return set(top[np.argsort(-sims[top])].tolist())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--atoms", type=int, default=10_000)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--noise", default="0.5,8.0", help="noise scales, low then high")
    ap.add_argument("--speed-queries", type=int, default=200)
    ap.add_argument("--encrypted", action="store_true")
    ap.add_argument("--no-chroma", action="store_true")
    ap.add_argument("--no-lance", action="store_true")
    ap.add_argument("--cache-size", type=int, default=None, help="page cache in pages (default: the engine's)")
    ap.add_argument("--rounds", type=int, default=1, help="passes over the speed queries")
    args = ap.parse_args()
    global OPTS
    OPTS = (v.DatabaseOptions(argon2_profile="iot") if args.cache_size is None
            else v.DatabaseOptions(argon2_profile="iot", cache_size=args.cache_size))
    c = Corpus(args.atoms, min(args.queries, args.atoms))
    noises = [float(x) for x in args.noise.split(",")]
    report = {"atoms": args.atoms, "queries": len(c.targets), "noise": noises, "cache_size": args.cache_size or 256,
              "versions": {
        "viduvurar": v.__version__ if hasattr(v, "__version__") else "tree"}}
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        report["load_s"] = {}

        def load(name, make):
            t0 = time.perf_counter()
            made = make()
            report["load_s"][name] = round(time.perf_counter() - t0, 2)
            return made

        ours = load("ours", lambda: Ours(tmp / "ours.db", c, False))
        systems = {"ours_hybrid": ours.hybrid, "ours_embedding": ours.semantic}
        chroma = lance = None
        if not args.no_chroma:
            report["versions"]["chromadb"] = importlib.metadata.version("chromadb")
            chroma = load("chromadb", lambda: Chroma(tmp / "chroma", c))
            systems["chromadb"] = chroma.semantic
        if not args.no_lance:
            report["versions"]["lancedb"] = importlib.metadata.version("lancedb")
            lance = load("lancedb", lambda: Lance(tmp / "lance", c))
            systems["lancedb_vector"] = lance.semantic
            systems["lancedb_hybrid"] = lance.hybrid

        report["quality"] = {}
        for noise in noises:
            qs = c.queries(noise)
            semantic = []
            row = {name: quality(fn, qs, semantic if name == "ours_embedding" else None)
                   for name, fn in systems.items()}
            got = 0
            for (t, q, text), ranked in zip(qs, semantic):
                got += len(exact_top10(c, q) & set(ranked))
            row["ours_semantic_recall@10_vs_exact"] = round(got / (10 * len(qs)), 4)
            peers = [n for n in row if not n.startswith("ours") and isinstance(row[n], dict)]
            for measure in ("hit@10", "mrr"):
                best = max((row[p][measure] for p in peers), default=None)
                row[f"ours_hybrid_{measure}_at_least_best_peer"] = best is None or row["ours_hybrid"][measure] >= best
            report["quality"][str(noise)] = row

        qs = c.queries(noises[0])[:args.speed_queries]
        fns = {"ours_hybrid": ours.hybrid, "ours_embedding": ours.semantic, "ours_mmr_k10_fetch1000": ours.mmr}
        if lance:
            fns["lancedb_hybrid"] = lance.hybrid
            fns["lancedb_vector"] = lance.semantic
        if chroma:
            fns["chromadb_4096_docs_metas"] = chroma.pool
            fns["chromadb_10"] = chroma.semantic
            fns["chromadb_1000_plus_numpy_mmr"] = chroma.mmr
        enc = None
        if args.encrypted:
            enc = Ours(tmp / "enc.db", c, True)
            fns["ours_hybrid_encrypted"] = enc.hybrid
            fns["ours_embedding_encrypted"] = enc.semantic
        speed = timings(fns, qs, args.rounds)
        ours.close()
        if enc:
            enc.close()

        def ratio(a, b, key="p50_ms"):
            return round(speed[a][key] / speed[b][key], 2) if a in speed and b in speed else None

        speed["ratios"] = {
            "hybrid / lancedb_hybrid p50": ratio("ours_hybrid", "lancedb_hybrid"),
            "hybrid / lancedb_hybrid p99": ratio("ours_hybrid", "lancedb_hybrid", "p99_ms"),
            "embedding / chromadb_4096 p50": ratio("ours_embedding", "chromadb_4096_docs_metas"),
            "embedding / chromadb_4096 p99": ratio("ours_embedding", "chromadb_4096_docs_metas", "p99_ms"),
            "embedding / chromadb_10 p50": ratio("ours_embedding", "chromadb_10"),
            "mmr / chromadb_1000+numpy p50": ratio("ours_mmr_k10_fetch1000", "chromadb_1000_plus_numpy_mmr"),
            "encrypted / plaintext hybrid p50": ratio("ours_hybrid_encrypted", "ours_hybrid"),
        }
        report["speed"] = speed
    print(json.dumps(report, indent=2))


if __name__ == "__main__":
    main()
