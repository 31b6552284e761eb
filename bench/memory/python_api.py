"""The Python memory API against the engine calls it makes.

Workloads (each on a fresh file database in a temporary directory, dim 384
cosine, vectors supplied with the atoms, so no embedding is computed):

- remember_batch of BATCH atoms into a region already holding N atoms, from
  Python (vectors as lists, and as float32 NumPy arrays) beside
  bench_memory_python_peer, which opens the same file and makes the same
  engine call (MemoryEngine::remember_batch) with the same atoms;
- recall(region, embedding=q, k=10) of a region of N atoms from Python (the
  query as a list, and as a float32 NumPy array) beside the peer's same
  engine call (MemoryEngine::recall), per recall, each side in processes of
  its own on copies of the same file, taking turns round by round;
- recall throughput from 4 threads sharing one Memory beside one thread
  (the interpreter lock is released for the engine's work): a plaintext
  region, or with --encrypted an encrypted one;
- the embedder adapter: remember_batch of 256 texts whose Python embedder
  returns a precomputed (256, 384) float32 array, beside the same with a
  precomputed list of lists, beside NumPy's own tolist() of that array.

Every figure is the median of REPS runs; the ratios are within one run.

  .venv/bin/python bench/memory/python_api.py [--atoms 100000] [--reps 7] [--queries 50]
      [--only remember|recall|threads|adapter] [--processes 2] [--encrypted]
"""
import argparse
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

import viduvurar as v

ROOT = pathlib.Path(__file__).resolve().parents[2]
PEER = ROOT / "build" / "bench" / "bench" / "bench_memory_python_peer"
KEY = "bench"
DIM = 384


def vectors(first, count, dim=DIM):
    """The peer's vectors: component j of atom i is ((i*31 + j*17) % 97) / 97 + 0.01."""
    i = np.arange(first, first + count, dtype=np.uint64)[:, None]
    j = np.arange(dim, dtype=np.uint64)[None, :]
    return (((i * 31 + j * 17) % 97).astype(np.float32) / np.float32(97.0) + np.float32(0.01)).astype(np.float32)


def atoms(first, count, as_arrays):
    vs = vectors(first, count)
    return [{"kind": "fact", "text": f"atom {first + k} of the benchmark",
             "embedding": vs[k] if as_arrays else vs[k].tolist()} for k in range(count)]


def median_seconds(fn, reps):
    times = []
    for r in range(reps):
        t0 = time.perf_counter()
        fn(r)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def filled_file(folder, region, n):
    """A file database in `folder` whose region `region` holds atoms 0..n-1 (vectors
    given), closed again; its path and the options to reopen it with."""
    path = str(pathlib.Path(folder) / f"{region}.vdb")
    opts = v.DatabaseOptions(argon2_profile="iot")
    db = v.connect(path, key=KEY, options=opts)
    m = db.memory()
    m.create_region(region, v.MockEmbedder(DIM))
    for low in range(0, n, 10_000):
        m.remember_batch(region, atoms(low, min(10_000, n - low), True))
    db.close()
    del m
    return path, opts


def remember_overhead(n, batch, reps):
    with tempfile.TemporaryDirectory() as tmp:
        path, opts = filled_file(tmp, "b", n)
        first = n
        peer = []

        def run_peer():
            nonlocal first
            out = subprocess.run([str(PEER), path, KEY, "b", str(DIM), str(batch), str(reps), str(first)],
                                 capture_output=True, text=True, check=True)
            peer.append(float(out.stdout))
            first += reps * batch

        # The peer runs before and after the Python side, on the same file.
        run_peer()
        db = v.connect(path, key=KEY, options=opts)
        m = db.memory()
        m.attach_existing_region("b", v.MockEmbedder(DIM))
        results = {}
        for label, as_arrays in (("lists", False), ("arrays", True)):
            prepared = [atoms(first + r * batch, batch, as_arrays) for r in range(reps)]
            results[label] = median_seconds(lambda r: m.remember_batch("b", prepared[r]), reps)
            first += reps * batch
        db.close()
        del m
        run_peer()
        results["peer"] = statistics.median(peer)
        return results


def copy_database(path, folder):
    """A copy of the closed database at `path` (its data, key and audit files) in
    `folder`, under the same names; the copy's path."""
    folder = pathlib.Path(folder)
    folder.mkdir()
    source = pathlib.Path(path)
    for f in source.parent.glob(source.name + "*"):
        shutil.copyfile(f, folder / f.name)
    return str(folder / source.name)


class RecallServer:
    """A process serving recall rounds on its own copy of the file: the C++ peer
    (bench_memory_python_peer serve) or this script (--serve-recall). Each
    round(mode) recalls the same `queries` vectors, as lists or arrays on the
    Python side (the peer ignores the mode), and gives the seconds of one recall."""

    def __init__(self, command):
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def wait_ready(self):
        line = self.proc.stdout.readline()
        if line.strip() != "ready":
            raise RuntimeError(f"recall server did not start: {line!r}")

    def round(self, mode):
        self.proc.stdin.write(mode + "\n")
        self.proc.stdin.flush()
        return float(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        if self.proc.wait() != 0:
            raise RuntimeError(f"recall server exited with {self.proc.returncode}")


def serve_recall(path, queries):
    """The Python side of recall_overhead in a process of its own: one untimed
    recall (which builds the index), "ready", then a round per line read."""
    db = v.connect(path, key=KEY, options=v.DatabaseOptions(argon2_profile="iot"))
    m = db.memory()
    m.attach_existing_region("q", v.MockEmbedder(DIM))
    arrays = [vectors(7 * q, 1)[0] for q in range(queries)]
    qs = {"arrays": arrays, "lists": [a.tolist() for a in arrays]}
    m.recall("q", embedding=arrays[0], k=10)
    print("ready", flush=True)
    for line in sys.stdin:
        t0 = time.perf_counter()
        for q in qs[line.strip()]:
            m.recall("q", embedding=q, k=10)
        print(f"{(time.perf_counter() - t0) / queries:.9f}", flush=True)
    db.close()


def recall_overhead(n, queries, reps, processes):
    """Seconds per recall (k=10, query vectors given) from Python, as lists and as
    arrays, and from the C++ peer, each side in `processes` processes of its own on
    copies of one file of n atoms. A process's speed depends on where its memory
    landed, so one process per side would measure two layouts, not two bindings.
    The processes take turns, one round of `queries` recalls each, in an order that
    rotates every round, so that a shared machine's load falls on all alike. A
    side's figure is the median of all its rounds; "peer_spread" is the slowest
    peer process's median over the fastest one's, the method's own resolution."""
    with tempfile.TemporaryDirectory() as tmp:
        path, _ = filled_file(tmp, "q", n)
        servers, turns = [], []
        try:
            for i in range(processes):
                peer = copy_database(path, pathlib.Path(tmp) / f"peer{i}")
                servers.append(RecallServer([str(PEER), "serve", peer, KEY, "q", str(DIM), str(queries)]))
                turns.append(("peer", i, servers[-1]))
                mine = copy_database(path, pathlib.Path(tmp) / f"python{i}")
                servers.append(RecallServer([sys.executable, __file__, "--serve-recall", mine, str(queries)]))
                turns += [("lists", i, servers[-1]), ("arrays", i, servers[-1])]
            for s in servers:
                s.wait_ready()
            times = {}
            for r in range(reps):
                at = r % len(turns)
                for side, i, server in turns[at:] + turns[:at]:
                    times.setdefault((side, i), []).append(server.round(side))
        except BaseException:
            for s in servers:
                s.proc.kill()
                s.proc.wait()
            raise
        for s in servers:
            s.close()
    out = {side: statistics.median(t for (s, _), ts in times.items() if s == side for t in ts)
           for side in ("peer", "lists", "arrays")}
    peers = [statistics.median(times[("peer", i)]) for i in range(processes)]
    out["peer_spread"] = max(peers) / min(peers)
    return out


class Returns:
    dim, metric, model_id = DIM, "cosine", "bench-fixed"

    def __init__(self, value):
        self.value = value

    def embed_with_cancel(self, texts, token):
        return self.value


def recall_threads(n, seconds=2.0, encrypted=False):
    """Recalls per second from 1 and from 4 threads on one Memory: a plaintext
    region of an in-memory database, or an encrypted region of a file database
    (region keys on), whose recall holds the memory-operation lock while it
    searches."""
    with tempfile.TemporaryDirectory() as tmp:
        if encrypted:
            db = v.connect(str(pathlib.Path(tmp) / "threads.vdb"), key=KEY, region_keys=True,
                           options=v.DatabaseOptions(argon2_profile="iot"))
        else:
            db = v.connect(None, key=KEY, options=v.DatabaseOptions(argon2_profile="iot"))
        try:
            return _recall_rates(db, n, seconds, encrypted)
        finally:
            db.close()


def _recall_rates(db, n, seconds, encrypted):
    m = db.memory()
    (m.create_encrypted_region if encrypted else m.create_region)("r", v.MockEmbedder(DIM))
    for low in range(0, n, 10_000):
        m.remember_batch("r", atoms(low, min(10_000, n - low), True))
    queries = [vectors(7 * i, 1)[0] for i in range(64)]
    m.recall("r", embedding=queries[0], k=10)  # builds the index once

    def rate(threads):
        counts, stop = [0] * threads, threading.Event()

        def worker(t):
            i = t
            while not stop.is_set():
                m.recall("r", embedding=queries[i % len(queries)], k=10)
                counts[t] += 1
                i += threads

        ts = [threading.Thread(target=worker, args=(t,)) for t in range(threads)]
        for t in ts:
            t.start()
        time.sleep(seconds)
        stop.set()
        for t in ts:
            t.join()
        return sum(counts) / seconds

    return rate(1), rate(4)


def adapter_conversion(reps):
    array = vectors(0, 256)
    listed = array.tolist()
    texts = [{"kind": "fact", "text": f"t{i}"} for i in range(256)]
    db = v.connect(None, key=KEY, options=v.DatabaseOptions(argon2_profile="iot"))
    m = db.memory()
    m.create_region("a", Returns(array))
    m.create_region("l", Returns(listed))
    out = {
        "array": median_seconds(lambda r: m.remember_batch("a", texts), reps),
        "list": median_seconds(lambda r: m.remember_batch("l", texts), reps),
        "tolist": median_seconds(lambda r: array.tolist(), reps),
    }
    db.close()
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--atoms", type=int, nargs="*", default=[1_000, 100_000])
    ap.add_argument("--batch", type=int, default=1_000)
    ap.add_argument("--reps", type=int, default=7)
    ap.add_argument("--queries", type=int, default=50)
    ap.add_argument("--only", choices=["remember", "recall", "threads", "adapter"])
    ap.add_argument("--processes", type=int, default=2, help="recall: processes per side")
    ap.add_argument("--encrypted", action="store_true", help="threads: an encrypted region instead")
    ap.add_argument("--serve-recall", nargs=2, metavar=("PATH", "QUERIES"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.serve_recall:
        return serve_recall(args.serve_recall[0], int(args.serve_recall[1]))
    run = lambda name: args.only in (None, name)
    if (run("remember") or run("recall")) and not PEER.exists():
        sys.exit(f"{PEER} is missing: make bench")
    print(f"viduvurar {v.__version__}, numpy {np.__version__}, Python {sys.version.split()[0]}")
    for n in args.atoms if run("remember") else []:
        r = remember_overhead(n, args.batch, args.reps)
        print(f"remember_batch of {args.batch} (dim {DIM}) at {n} atoms: C++ {r['peer'] * 1e3:.1f} ms, "
              f"Python lists {r['lists'] * 1e3:.1f} ms ({r['lists'] / r['peer']:.2f}x), "
              f"Python arrays {r['arrays'] * 1e3:.1f} ms ({r['arrays'] / r['peer']:.2f}x)")
    for n in args.atoms if run("recall") else []:
        r = recall_overhead(n, args.queries, args.reps, args.processes)
        print(f"recall (k=10, query vector given) at {n} atoms, {args.processes} processes a side: "
              f"C++ {r['peer'] * 1e3:.2f} ms, "
              f"Python lists {r['lists'] * 1e3:.2f} ms ({r['lists'] / r['peer']:.2f}x), "
              f"Python arrays {r['arrays'] * 1e3:.2f} ms ({r['arrays'] / r['peer']:.2f}x); "
              f"C++ processes apart {r['peer_spread']:.2f}x")
    if run("threads"):
        one, four = recall_threads(args.atoms[-1], encrypted=args.encrypted)
        print(f"{'encrypted' if args.encrypted else 'plaintext'} recall (k=10) at {args.atoms[-1]} atoms: "
              f"1 thread {one:.1f}/s, 4 threads {four:.1f}/s ({four / one:.2f}x)")
    if run("adapter"):
        a = adapter_conversion(args.reps)
        print(f"remember_batch of 256 texts, Python embedder returning a (256, {DIM}) float32 array: "
              f"{a['array'] * 1e3:.1f} ms; returning lists: {a['list'] * 1e3:.1f} ms; "
              f"numpy tolist() alone: {a['tolist'] * 1e3:.2f} ms")

if __name__ == "__main__":
    main()
