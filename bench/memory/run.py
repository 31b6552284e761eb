"""The memory store against chromadb, lancedb and Python sqlite3, in one run
on the same seeded data (dim-384 float32 unit vectors, texts, kinds, JSON
payloads), generated once into --data:

1. regions: per region over --regions regions, a new database file with
   `MemoryEngine::open` + `create_region` (plaintext and encrypted), then,
   reopened, `MemoryEngine::open` + `attach_existing_region` (key
   derivation untimed), at sync full and, beside lancedb (which calls no
   fsync), at sync off; peers: a new client + `get_or_create_collection` /
   `get_collection` (chromadb), `connect` + `create_table` / `open_table`
   (lancedb), `connect` + the schema / a region row read (sqlite3).
2. store, at each --sizes N, plaintext and encrypted, sync full and off:
   `remember_batch` of 1,000 atoms with vectors up to N, then 1,000 single
   remembers; then reopened: `fetch(kind, {"topic": t}, limit 10, newest)`,
   `fetch_by_ids` of 100 random ids and `fetch_one`, 1,000 requests each
   (p50/p99); `verify` of 4,096 ids; forget calls of 1,000 ids each.
   Peers: chromadb `add` / `get(where=...)` / `get(ids=...)` /
   `delete(ids=...)`, lancedb `add` / filtered `search().where(...)` /
   `delete("id IN (...)")`, sqlite3 in WAL with BLOB vectors, JSON text and
   an index on (region_id, kind) (`executemany` in one transaction, single
   INSERT + COMMIT, `json_extract`, `id IN (...)`, the engine's five DELETE
   statements in one transaction) at synchronous FULL and OFF.
   --encrypted-fetches K times only the first K filtered fetches on the
   encrypted region (it opens every row of the region per call: seconds a
   call at 100,000 atoms); the other reads keep all 1,000 requests.
3. drop: `drop_region` of a region of --drop-atoms atoms against sqlite3's
   same deletes; chromadb `delete_collection` and lancedb `drop_table`
   reported.

The engine runs in `bench_memory` (C++, `make bench`); the peers here.
Usage:
  .venv/bin/python bench/memory/run.py [--sizes 10000,100000] [--regions 100]
      [--bench-dir build/bench/bench] [--only regions,store,drop] [--no-chroma] [--no-lance]
      [--encrypted-fetches K]
Needs bench/memory/requirements.txt (`make bench-memory` installs it).
"""

import argparse
import json
import os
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

ROOT = pathlib.Path(__file__).resolve().parents[2]
DIM = 384
SINGLES = 1000
KINDS = ["fact", "event", "note", "plan", "goal", "observation", "preference", "skill"]
TOPICS = [f"t{i:02d}" for i in range(50)]
WORDS = ("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november oscar papa "
         "quebec romeo sierra tango uniform victor whiskey xray yankee zulu memory agent store region vector "
         "recall forget tool call user said likes prefers meeting monday paris berlin coffee tea report "
         "budget deadline project review").split()


# ---- data ---------------------------------------------------------------------

def generate(data, sizes, seed):
    """Writes the rows for max(sizes) + SINGLES atoms and, per size, the row
    positions of the reads, verify and forget calls (all below the size)."""
    n = max(sizes) + SINGLES
    stamp = data / f"generated_{n}_{seed}"
    if stamp.exists():
        return
    data.mkdir(parents=True, exist_ok=True)
    # The files are rewritten for n rows: a stamp of another size no longer
    # describes them (a later run of that size would read these).
    for old in data.glob("generated_*"):
        old.unlink()
    rng = np.random.default_rng(seed)
    with open(data / "vectors.f32", "wb") as out:
        for start in range(0, n, 10000):
            v = rng.standard_normal((min(10000, n - start), DIM), dtype=np.float32)
            v /= np.linalg.norm(v, axis=1, keepdims=True)
            out.write(v.astype("<f4").tobytes())
    r = random.Random(seed)
    with open(data / "atoms.tsv", "w") as out:
        for i in range(n):
            kind = r.choice(KINDS)
            text = " ".join(r.choice(WORDS) for _ in range(r.randint(8, 30)))
            payload = {"topic": r.choice(TOPICS), "n": i, "source": "bench", "weight": r.randint(0, 100)}
            out.write(f"{kind}\t{text}\t{json.dumps(payload, separators=(',', ':'))}\n")
    for size in sizes:
        ops = data / f"ops_{size}"
        ops.mkdir(exist_ok=True)
        with open(ops / "reads.tsv", "w") as out:
            for _ in range(1000):
                out.write(f"{r.choice(KINDS)}\t{r.choice(TOPICS)}\n")
        with open(ops / "ids.txt", "w") as out:
            for _ in range(1000):
                out.write(" ".join(map(str, r.sample(range(size), 100))) + "\n")
        with open(ops / "points.txt", "w") as out:
            out.write(" ".join(str(r.randrange(size)) for _ in range(1000)) + "\n")
        with open(ops / "verify.txt", "w") as out:
            out.write(" ".join(map(str, r.sample(range(size), 4096))) + "\n")
        gone = r.sample(range(size), min(size, 10000))
        with open(ops / "forget.txt", "w") as out:
            for k in range(0, len(gone), 1000):
                out.write(" ".join(map(str, gone[k:k + 1000])) + "\n")
    stamp.write_text("")


class Data:
    def __init__(self, data, n):
        self.vectors = np.fromfile(data / "vectors.f32", dtype="<f4", count=n * DIM).reshape(n, DIM)
        self.kinds, self.texts, self.payloads, self.topics = [], [], [], []
        with open(data / "atoms.tsv") as f:
            for i, line in enumerate(f):
                if i == n:
                    break
                kind, text, payload = line.rstrip("\n").split("\t")
                self.kinds.append(kind)
                self.texts.append(text)
                self.payloads.append(payload)
                self.topics.append(json.loads(payload)["topic"])


def positions(path):
    return [[int(x) for x in line.split()] for line in open(path)]


def stats(name, values):
    values = sorted(values)
    def pct(p):
        rank = p * (len(values) - 1)
        lo = int(rank)
        hi = min(lo + 1, len(values) - 1)
        return values[lo] + (values[hi] - values[lo]) * (rank - lo)
    return {f"{name}_p50_us": pct(0.5), f"{name}_p99_us": pct(0.99), f"{name}_mean_us": statistics.fmean(values)}


def now():
    return time.perf_counter()


def us(t0):
    return (time.perf_counter() - t0) * 1e6


# ---- the engine -----------------------------------------------------------------

def engine(bench_dir, args, work):
    cmd = [str(bench_dir / "bench_memory")] + args + ["--work", str(work)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True)
    shutil.rmtree(work, ignore_errors=True)
    return json.loads(out.stdout)


# ---- sqlite3 ----------------------------------------------------------------------

SQLITE_SCHEMA = """
CREATE TABLE regions (id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL, dim INTEGER NOT NULL,
                      metric TEXT NOT NULL, model TEXT NOT NULL);
CREATE TABLE atoms (id INTEGER PRIMARY KEY, region_id INTEGER NOT NULL, kind TEXT NOT NULL, text TEXT NOT NULL,
                    embedding BLOB, payload TEXT, score REAL, confidence REAL, created_at INTEGER,
                    expires_at INTEGER, immutable INTEGER NOT NULL DEFAULT 0);
CREATE INDEX atoms_rk ON atoms (region_id, kind);
CREATE TABLE edges (src_id INTEGER NOT NULL, dst_id INTEGER NOT NULL, kind TEXT NOT NULL,
                    PRIMARY KEY (src_id, dst_id, kind));
CREATE TABLE similarity_policies (region_id INTEGER NOT NULL, src_id INTEGER PRIMARY KEY, k INTEGER);
CREATE TABLE similarity_edges (src_id INTEGER NOT NULL, dst_id INTEGER NOT NULL, PRIMARY KEY (src_id, dst_id));
CREATE INDEX similarity_edges_dst ON similarity_edges (dst_id);
CREATE TABLE idempotency (region_id INTEGER NOT NULL, kind TEXT NOT NULL, key_mac TEXT NOT NULL,
                          atom_id INTEGER NOT NULL, PRIMARY KEY (region_id, kind, key_mac));
CREATE UNIQUE INDEX idempotency_atom ON idempotency (atom_id);
"""


def sqlite_connect(path, sync):
    c = sqlite3.connect(path, isolation_level=None)
    c.execute("PRAGMA journal_mode=WAL")
    c.execute(f"PRAGMA synchronous={sync.upper()}")
    return c


def sqlite_row(d, i):
    return (1, d.kinds[i], d.texts[i], d.vectors[i].tobytes(), d.payloads[i], 0.5, 1.0, int(time.time() * 1e6))


INSERT = ("INSERT INTO atoms (region_id, kind, text, embedding, payload, score, confidence, created_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
COLUMNS = "id, kind, text, payload, score, confidence, created_at, expires_at, immutable"


def sqlite_deletes(c, ids):
    marks = ",".join("?" * len(ids))
    inner = f"SELECT id FROM atoms WHERE region_id = 1 AND id IN ({marks})"
    c.execute("BEGIN IMMEDIATE")
    c.execute(f"DELETE FROM idempotency WHERE atom_id IN ({inner})", ids)
    c.execute(f"DELETE FROM similarity_policies WHERE src_id IN ({inner})", ids)
    c.execute(f"DELETE FROM similarity_edges WHERE src_id IN ({inner}) OR dst_id IN ({inner})", ids + ids)
    c.execute(f"DELETE FROM edges WHERE src_id IN ({inner}) OR dst_id IN ({inner})", ids + ids)
    cur = c.execute(f"DELETE FROM atoms WHERE region_id = 1 AND id IN ({marks})", ids)
    c.execute("COMMIT")
    return cur.rowcount


def sqlite_regions(work, count):
    work.mkdir(parents=True, exist_ok=True)
    create, attach = [], []
    for i in range(count):
        path = work / f"r{i}.db"
        t0 = now()
        c = sqlite_connect(path, "full")
        c.executescript(SQLITE_SCHEMA)
        c.execute("INSERT INTO regions (name, dim, metric, model) VALUES (?, 384, 'cosine', 'mock')", (f"r{i}",))
        c.close()
        create.append(us(t0))
        t0 = now()
        c = sqlite_connect(path, "full")
        if c.execute("SELECT id, dim, metric, model FROM regions WHERE name = ?", (f"r{i}",)).fetchone() is None:
            raise SystemExit("sqlite3 region lost")
        c.close()
        attach.append(us(t0))
    return {**stats("create", create), **stats("attach", attach)}


def sqlite_store(d, data, size, sync, work):
    work.mkdir(parents=True, exist_ok=True)
    ops = data / f"ops_{size}"
    path = work / "store.db"
    out = {}
    c = sqlite_connect(path, sync)
    c.executescript(SQLITE_SCHEMA)
    c.execute("INSERT INTO regions (name, dim, metric, model) VALUES ('bench', 384, 'cosine', 'mock')")
    batch = []
    t_all = now()
    for start in range(0, size, 1000):
        rows = [sqlite_row(d, i) for i in range(start, min(size, start + 1000))]
        t0 = now()
        c.execute("BEGIN")
        c.executemany(INSERT, rows)
        c.execute("COMMIT")
        batch.append(us(t0))
    out["ingest_total_us"] = us(t_all)
    out.update(stats("batch", batch))
    single = []
    for i in range(size, size + SINGLES):
        row = sqlite_row(d, i)
        t0 = now()
        c.execute("BEGIN")
        c.execute(INSERT, row)
        c.execute("COMMIT")
        single.append(us(t0))
    out.update(stats("single", single))
    c.close()
    ids = list(range(1, size + 1))
    t0 = now()
    c = sqlite_connect(path, sync)
    c.execute("SELECT id FROM regions WHERE name = 'bench'").fetchone()
    out["engine_open_us"] = us(t0)
    fetch, rows = [], 0
    for line in open(ops / "reads.tsv"):
        kind, topic = line.split()
        t0 = now()
        got = c.execute(f"SELECT {COLUMNS} FROM (SELECT {COLUMNS} FROM atoms WHERE region_id = 1 AND kind = ? "
                        "AND json_extract(payload, '$.topic') = ? ORDER BY id DESC LIMIT 10) ORDER BY id",
                        (kind, topic)).fetchall()
        fetch.append(us(t0))
        rows += len(got)
    out.update(stats("fetch", fetch))
    out["fetch_rows"] = rows
    by_ids = []
    for row in positions(ops / "ids.txt"):
        want = [ids[p] for p in row]
        t0 = now()
        got = c.execute(f"SELECT {COLUMNS} FROM atoms WHERE region_id = 1 AND id IN ({','.join('?' * len(want))})",
                        want).fetchall()
        by_ids.append(us(t0))
        assert len(got) == len(want)
    out.update(stats("by_ids", by_ids))
    one = []
    for p in positions(ops / "points.txt")[0]:
        t0 = now()
        got = c.execute(f"SELECT {COLUMNS} FROM atoms WHERE id = ? AND region_id = 1", (ids[p],)).fetchone()
        one.append(us(t0))
        assert got is not None
    out.update(stats("one", one))
    forget = []
    for row in positions(ops / "forget.txt"):
        gone = [ids[p] for p in row]
        t0 = now()
        n = sqlite_deletes(c, gone)
        forget.append(us(t0))
        assert n == len(gone)
    out.update(stats("forget", forget))
    c.close()
    shutil.rmtree(work, ignore_errors=True)
    return out


def sqlite_drop(d, size, work):
    work.mkdir(parents=True, exist_ok=True)
    c = sqlite_connect(work / "drop.db", "full")
    c.executescript(SQLITE_SCHEMA)
    c.execute("INSERT INTO regions (name, dim, metric, model) VALUES ('bench', 384, 'cosine', 'mock')")
    c.execute("BEGIN")
    c.executemany(INSERT, [sqlite_row(d, i) for i in range(size)])
    c.execute("COMMIT")
    t0 = now()
    c.execute("BEGIN IMMEDIATE")
    inner = "SELECT id FROM atoms WHERE region_id = 1"
    c.execute(f"DELETE FROM idempotency WHERE region_id = 1")
    c.execute(f"DELETE FROM similarity_policies WHERE region_id = 1")
    c.execute(f"DELETE FROM similarity_edges WHERE src_id IN ({inner}) OR dst_id IN ({inner})")
    c.execute(f"DELETE FROM edges WHERE src_id IN ({inner}) OR dst_id IN ({inner})")
    c.execute("DELETE FROM atoms WHERE region_id = 1")
    c.execute("DELETE FROM regions WHERE id = 1")
    c.execute("COMMIT")
    out = {"drop_us": us(t0)}
    c.close()
    shutil.rmtree(work, ignore_errors=True)
    return out


# ---- chromadb ---------------------------------------------------------------------

def chroma_client(path):
    import chromadb
    from chromadb.config import Settings
    return chromadb.PersistentClient(path=str(path), settings=Settings(anonymized_telemetry=False))


def chroma_meta(d, i):
    return {"kind": d.kinds[i], "topic": d.topics[i], "n": i}


def chroma_regions(work, count):
    create, attach = [], []
    for i in range(count):
        path = work / f"c{i}"
        t0 = now()
        client = chroma_client(path)
        client.get_or_create_collection(f"region_{i}", embedding_function=None, metadata={"hnsw:space": "cosine"})
        create.append(us(t0))
        del client
        t0 = now()
        client = chroma_client(path)
        client.get_collection(f"region_{i}", embedding_function=None)
        attach.append(us(t0))
        del client
    return {**stats("create", create), **stats("attach", attach)}


def chroma_add(col, d, lo, hi):
    col.add(ids=[str(i) for i in range(lo, hi)], embeddings=d.vectors[lo:hi], documents=d.texts[lo:hi],
            metadatas=[chroma_meta(d, i) for i in range(lo, hi)])


def chroma_store(d, data, size, work):
    ops = data / f"ops_{size}"
    out = {}
    client = chroma_client(work / "store")
    col = client.get_or_create_collection("bench", embedding_function=None, metadata={"hnsw:space": "cosine"})
    batch = []
    t_all = now()
    for start in range(0, size, 1000):
        t0 = now()
        chroma_add(col, d, start, min(size, start + 1000))
        batch.append(us(t0))
    out["ingest_total_us"] = us(t_all)
    out.update(stats("batch", batch))
    single = []
    for i in range(size, size + SINGLES):
        t0 = now()
        chroma_add(col, d, i, i + 1)
        single.append(us(t0))
    out.update(stats("single", single))
    del col, client
    t0 = now()
    client = chroma_client(work / "store")
    col = client.get_collection("bench", embedding_function=None)
    out["engine_open_us"] = us(t0)
    fetch, rows = [], 0
    for line in open(ops / "reads.tsv"):
        kind, topic = line.split()
        t0 = now()
        got = col.get(where={"$and": [{"kind": kind}, {"topic": topic}]}, limit=10,
                      include=["documents", "metadatas"])
        fetch.append(us(t0))
        rows += len(got["ids"])
    out.update(stats("fetch", fetch))
    out["fetch_rows"] = rows
    by_ids = []
    for row in positions(ops / "ids.txt"):
        t0 = now()
        got = col.get(ids=[str(p) for p in row], include=["documents", "metadatas"])
        by_ids.append(us(t0))
        assert len(got["ids"]) == len(row)
    out.update(stats("by_ids", by_ids))
    one = []
    for p in positions(ops / "points.txt")[0]:
        t0 = now()
        got = col.get(ids=[str(p)], include=["documents", "metadatas"])
        one.append(us(t0))
        assert len(got["ids"]) == 1
    out.update(stats("one", one))
    forget = []
    for row in positions(ops / "forget.txt"):
        t0 = now()
        col.delete(ids=[str(p) for p in row])
        forget.append(us(t0))
    out.update(stats("forget", forget))
    del col, client
    shutil.rmtree(work, ignore_errors=True)
    return out


def chroma_drop(d, size, work):
    client = chroma_client(work / "drop")
    col = client.get_or_create_collection("bench", embedding_function=None, metadata={"hnsw:space": "cosine"})
    for start in range(0, size, 1000):
        chroma_add(col, d, start, min(size, start + 1000))
    t0 = now()
    client.delete_collection("bench")
    out = {"drop_us": us(t0)}
    del col, client
    shutil.rmtree(work, ignore_errors=True)
    return out


# ---- lancedb ----------------------------------------------------------------------

def lance_schema():
    import pyarrow as pa
    return pa.schema([pa.field("id", pa.int64()), pa.field("kind", pa.string()), pa.field("topic", pa.string()),
                      pa.field("text", pa.string()), pa.field("payload", pa.string()),
                      pa.field("vector", pa.list_(pa.float32(), DIM))])


def lance_batch(d, lo, hi):
    import pyarrow as pa
    flat = pa.array(d.vectors[lo:hi].reshape(-1), type=pa.float32())
    return pa.Table.from_arrays([
        pa.array(range(lo, hi), type=pa.int64()), pa.array(d.kinds[lo:hi]), pa.array(d.topics[lo:hi]),
        pa.array(d.texts[lo:hi]), pa.array(d.payloads[lo:hi]),
        pa.FixedSizeListArray.from_arrays(flat, DIM)], schema=lance_schema())


def lance_regions(work, count):
    import lancedb
    create, attach = [], []
    for i in range(count):
        path = work / f"l{i}"
        t0 = now()
        db = lancedb.connect(str(path))
        db.create_table(f"r{i}", schema=lance_schema())
        create.append(us(t0))
        del db
        t0 = now()
        db = lancedb.connect(str(path))
        db.open_table(f"r{i}")
        attach.append(us(t0))
        del db
    return {**stats("create", create), **stats("attach", attach)}


def lance_store(d, data, size, work):
    import lancedb
    ops = data / f"ops_{size}"
    out = {}
    db = lancedb.connect(str(work / "store"))
    tbl = db.create_table("bench", schema=lance_schema())
    batch = []
    t_all = now()
    for start in range(0, size, 1000):
        rows = lance_batch(d, start, min(size, start + 1000))
        t0 = now()
        tbl.add(rows)
        batch.append(us(t0))
    out["ingest_total_us"] = us(t_all)
    out.update(stats("batch", batch))
    single = []
    for i in range(size, size + SINGLES):
        rows = lance_batch(d, i, i + 1)
        t0 = now()
        tbl.add(rows)
        single.append(us(t0))
    out.update(stats("single", single))
    del tbl, db
    t0 = now()
    db = lancedb.connect(str(work / "store"))
    tbl = db.open_table("bench")
    out["engine_open_us"] = us(t0)
    cols = ["id", "kind", "text", "payload"]
    fetch, rows = [], 0
    for line in open(ops / "reads.tsv"):
        kind, topic = line.split()
        t0 = now()
        got = tbl.search().where(f"kind = '{kind}' AND topic = '{topic}'").select(cols).limit(10).to_list()
        fetch.append(us(t0))
        rows += len(got)
    out.update(stats("fetch", fetch))
    out["fetch_rows"] = rows
    by_ids = []
    for row in positions(ops / "ids.txt"):
        t0 = now()
        got = tbl.search().where(f"id IN ({','.join(map(str, row))})").select(cols).limit(len(row)).to_list()
        by_ids.append(us(t0))
        assert len(got) == len(row)
    out.update(stats("by_ids", by_ids))
    one = []
    for p in positions(ops / "points.txt")[0]:
        t0 = now()
        got = tbl.search().where(f"id = {p}").select(cols).limit(1).to_list()
        one.append(us(t0))
        assert len(got) == 1
    out.update(stats("one", one))
    forget = []
    for row in positions(ops / "forget.txt"):
        t0 = now()
        tbl.delete(f"id IN ({','.join(map(str, row))})")
        forget.append(us(t0))
    out.update(stats("forget", forget))
    del tbl, db
    shutil.rmtree(work, ignore_errors=True)
    return out


def lance_drop(d, size, work):
    import lancedb
    db = lancedb.connect(str(work / "drop"))
    tbl = db.create_table("bench", schema=lance_schema())
    for start in range(0, size, 1000):
        tbl.add(lance_batch(d, start, min(size, start + 1000)))
    t0 = now()
    db.drop_table("bench")
    out = {"drop_us": us(t0)}
    del tbl, db
    shutil.rmtree(work, ignore_errors=True)
    return out


# ---- report ---------------------------------------------------------------------------

def versions():
    out = {"sqlite3": sqlite3.sqlite_version}
    for name in ("chromadb", "lancedb"):
        try:
            out[name] = __import__(name).__version__
        except ImportError:
            pass
    return out


def ms(v):
    return f"{v / 1000:.2f} ms" if v >= 1000 else f"{v:.1f} µs"


def table(title, rows, metrics):
    """rows: (label, results); ratio = peer / first row (above 1: the engine is faster)."""
    print(f"\n### {title}\n")
    print("| | " + " | ".join(m for m, _ in metrics) + " |")
    print("|---|" + "---|" * len(metrics))
    base = rows[0][1]
    for label, res in rows:
        cells = []
        for _, key in metrics:
            if key not in res:
                cells.append("")
                continue
            cell = ms(res[key])
            if res is not base and key in base and base[key] > 0:
                cell += f" ({res[key] / base[key]:.2f})"
            cells.append(cell)
        print(f"| {label} | " + " | ".join(cells) + " |")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--sizes", default="10000,100000")
    p.add_argument("--regions", type=int, default=100)
    p.add_argument("--drop-atoms", type=int, default=10000)
    p.add_argument("--seed", type=int, default=20261218)
    p.add_argument("--data", type=pathlib.Path, default=ROOT / "build" / "bench-memory-data")
    p.add_argument("--bench-dir", type=pathlib.Path, default=ROOT / "build" / "bench" / "bench")
    p.add_argument("--only", default="regions,store,drop")
    p.add_argument("--no-chroma", action="store_true")
    p.add_argument("--no-lance", action="store_true")
    p.add_argument("--encrypted-fetches", type=int, default=0,
                   help="filtered fetches timed on the encrypted region (0: all of them)")
    p.add_argument("--json", type=pathlib.Path, help="also write every result here")
    a = p.parse_args()
    sizes = [int(s) for s in a.sizes.split(",")]
    only = set(a.only.split(","))
    generate(a.data, sizes + [a.drop_atoms], a.seed)
    os.environ.setdefault("ANONYMIZED_TELEMETRY", "False")
    results = {"versions": versions(), "settings": vars(a) | {"data": str(a.data), "bench_dir": str(a.bench_dir),
                                                             "json": str(a.json)}}
    print(f"versions: {results['versions']}")
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="bench-memory-"))
    try:
        if "regions" in only:
            regions = ["regions", "--regions", str(a.regions)]
            # lancedb calls no fsync: the engine is also run with its commits unsynced
            # (the region key store's writes stay synced: they have no such setting).
            rows = [("engine, plaintext", engine(a.bench_dir, regions, scratch / "e")),
                    ("engine, encrypted", engine(a.bench_dir, regions + ["--encrypted"], scratch / "e")),
                    ("engine, plaintext, sync off", engine(a.bench_dir, regions + ["--sync", "off"], scratch / "e")),
                    ("engine, encrypted, sync off", engine(a.bench_dir, regions + ["--encrypted", "--sync", "off"],
                                                           scratch / "e"))]
            if not a.no_chroma:
                rows.append(("chromadb", chroma_regions(scratch / "c", a.regions)))
            if not a.no_lance:
                rows.append(("lancedb", lance_regions(scratch / "l", a.regions)))
            rows.append(("sqlite3", sqlite_regions(scratch / "s", a.regions)))
            shutil.rmtree(scratch, ignore_errors=True)
            scratch.mkdir(exist_ok=True)
            results["regions"] = rows
            table(f"regions ({a.regions}, per region; ratio to the plaintext engine)", rows,
                  [("create p50", "create_p50_us"), ("create mean", "create_mean_us"),
                   ("attach p50", "attach_p50_us"), ("attach mean", "attach_mean_us")])
        if "store" in only:
            d = Data(a.data, max(sizes) + SINGLES)
            for size in sizes:
                for sync in ("full", "off"):
                    args = ["store", "--data", str(a.data), "--atoms", str(size), "--sync", sync]
                    rows = [(f"engine, plaintext", engine(a.bench_dir, args, scratch / "e")),
                            (f"engine, encrypted", engine(a.bench_dir, args + ["--encrypted", "--fetches",
                                                                               str(a.encrypted_fetches)],
                                                          scratch / "e")),
                            ("sqlite3", sqlite_store(d, a.data, size, sync, scratch / "s"))]
                    if sync == "full" and not a.no_chroma:
                        # chromadb keeps one client system per path for the process: a path
                        # deleted and used again is read-only to it, so each size has its own.
                        rows.append(("chromadb", chroma_store(d, a.data, size, scratch / f"c{size}")))
                    if sync == "full" and not a.no_lance:
                        rows.append(("lancedb", lance_store(d, a.data, size, scratch / "l")))
                    results[f"store_{size}_{sync}"] = rows
                    table(f"{size} atoms, sync {sync}: writes (ratio to the plaintext engine)", rows,
                          [("batch of 1,000 p50", "batch_p50_us"), ("all batches", "ingest_total_us"),
                           ("single p50", "single_p50_us"), ("single p99", "single_p99_us"),
                           ("open", "engine_open_us")])
                    table(f"{size} atoms, sync {sync}: reads and forgetting", rows,
                          [("fetch p50", "fetch_p50_us"), ("fetch p99", "fetch_p99_us"),
                           ("by 100 ids p50", "by_ids_p50_us"), ("by 100 ids p99", "by_ids_p99_us"),
                           ("one p50", "one_p50_us"), ("one p99", "one_p99_us"),
                           ("forget 1,000 p50", "forget_p50_us"), ("verify 4,096", "verify_us")])
        if "drop" in only:
            d = Data(a.data, a.drop_atoms)
            args = ["drop", "--data", str(a.data), "--atoms", str(a.drop_atoms)]
            rows = [("engine, plaintext", engine(a.bench_dir, args, scratch / "e")),
                    ("engine, encrypted", engine(a.bench_dir, args + ["--encrypted"], scratch / "e")),
                    ("sqlite3", sqlite_drop(d, a.drop_atoms, scratch / "s"))]
            if not a.no_chroma:
                rows.append(("chromadb", chroma_drop(d, a.drop_atoms, scratch / "c")))
            if not a.no_lance:
                rows.append(("lancedb", lance_drop(d, a.drop_atoms, scratch / "l")))
            results["drop"] = rows
            table(f"drop_region of {a.drop_atoms} atoms", rows, [("drop", "drop_us")])
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if a.json:
        a.json.write_text(json.dumps(results, indent=1))


if __name__ == "__main__":
    sys.exit(main())
