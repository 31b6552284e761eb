"""The memory region's vector index build beside `VectorIndex`'s, on the same
vectors, one process, CPU seconds of each phase (pin it to one core with
taskset to read them as one core's work).

Sides (--sides, comma-separated; default all):
- `vi`: `VectorIndex(X, ids, metric="cosine")`;
- `vi_attr`: the same with one all-zero attribute column (as a region's index);
- `plain`: a plaintext region filled with X (remember_batch of 1,000), then the
  first `recall(embedding=q, k=10)`, which builds the shape table's index;
- `sealed`: the same on an encrypted region (the sealed cache's build);
- `persist`: `persist_ann_index` on the encrypted region after its first recall.

Data (--data): `iid` is the memory benchmarks' generated atoms (unit vectors of
independent normal coordinates); `clustered` is the vector benchmark's (1,000
centres plus noise, normalised).
  taskset -c 5 .venv/bin/python bench/memory/index_build_compare.py --n 25000 --dim 384 --data iid
"""
import argparse
import json
import pathlib
import tempfile
import time

import numpy as np

import viduvurar as v


def make_data(kind, n, dim, seed=7):
    rng = np.random.default_rng(seed)
    if kind == "iid":
        x = rng.standard_normal((n, dim), dtype=np.float32)
    else:
        centres = rng.standard_normal((1000, dim), dtype=np.float32)
        x = centres[rng.integers(0, 1000, n)] + 0.5 * rng.standard_normal((n, dim), dtype=np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return np.ascontiguousarray(x, dtype=np.float32)


def cpu(f):
    t, w = time.process_time(), time.perf_counter()
    out = f()
    return round(time.process_time() - t, 3), round(time.perf_counter() - w, 3), out


def fill(m, region, x, encrypted):
    (m.create_encrypted_region if encrypted else m.create_region)(region, v.MockEmbedder(x.shape[1]))
    for lo in range(0, len(x), 1000):
        m.remember_batch(region, [{"kind": "fact", "text": f"atom {i}", "embedding": x[i].tolist()}
                                  for i in range(lo, min(lo + 1000, len(x)))])


def region_side(x, q, encrypted, persist):
    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        db = v.connect(str(pathlib.Path(tmp) / "s.db"), key="k", region_keys=True,
                       options=v.DatabaseOptions(argon2_profile="iot"))
        m = db.memory()
        out["fill_cpu_s"], out["fill_wall_s"], _ = cpu(lambda: fill(m, "r", x, encrypted))
        out["first_recall_cpu_s"], out["first_recall_wall_s"], hits = cpu(
            lambda: m.recall("r", embedding=q.tolist(), k=10))
        out["second_recall_cpu_s"], _, _ = cpu(lambda: m.recall("r", embedding=q.tolist(), k=10))
        out["status"] = m.ann_cache_status("r")
        out["hits"] = len(hits)
        if persist:
            out["persist_cpu_s"], out["persist_wall_s"], _ = cpu(lambda: m.persist_ann_index("r"))
        m = None
        db.close()
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=25000)
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--data", choices=("iid", "clustered"), default="iid")
    ap.add_argument("--sides", default="vi,vi_attr,plain,sealed")
    args = ap.parse_args()
    x = make_data(args.data, args.n, args.dim)
    q = x[1]
    ids = np.arange(1, args.n + 1, dtype=np.int64)
    report = {"n": args.n, "dim": args.dim, "data": args.data}
    for side in args.sides.split(","):
        if side == "vi":
            c, w, _ = cpu(lambda: v.VectorIndex(x, ids, metric="cosine"))
            report[side] = {"build_cpu_s": c, "build_wall_s": w}
        elif side == "vi_attr":
            attrs = np.zeros((args.n, 1), dtype=np.uint32)
            c, w, _ = cpu(lambda: v.VectorIndex(x, ids, metric="cosine", attrs=attrs))
            report[side] = {"build_cpu_s": c, "build_wall_s": w}
        elif side == "plain":
            report[side] = region_side(x, q, False, False)
        elif side in ("sealed", "persist"):
            report[side] = region_side(x, q, True, side == "persist")
        print(json.dumps({side: report[side]}), flush=True)
    print(json.dumps(report))


if __name__ == "__main__":
    main()
