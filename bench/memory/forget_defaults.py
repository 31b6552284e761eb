"""Forget of 1,000 ids a call from a plaintext region of N atoms at default
options (`DatabaseOptions()`: a 256-page cache, sync full), from Python, on
the seeded data of bench/memory/run.py (its forget lists, ops_N/forget.txt).
The database is built once; each run forgets on a fresh copy of it, so two
modules (one on PYTHONPATH) can take turns on the same core.

  .venv/bin/python bench/memory/forget_defaults.py setup <dir> [--data DIR] [--atoms N]
  .venv/bin/python bench/memory/forget_defaults.py run <dir> [--data DIR] [--atoms N] [--calls 10]

`run` prints the module it used and the p50 and every call's time in ms.
"""
import argparse
import json
import pathlib
import shutil
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import run as R  # noqa: E402  (the seeded data of the memory store benchmark)

import viduvurar as v  # noqa: E402


def connect(path):
    return v.connect(str(path), key="bench", options=v.DatabaseOptions(argon2_profile="iot"))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("mode", choices=["setup", "run"])
    p.add_argument("dir", type=pathlib.Path)
    p.add_argument("--data", type=pathlib.Path, default=R.ROOT / "build" / "bench-memory-data")
    p.add_argument("--atoms", type=int, default=100_000)
    p.add_argument("--calls", type=int, default=10)
    a = p.parse_args()
    base = a.dir / "base.db"
    if a.mode == "setup":
        R.generate(a.data, [a.atoms], 20261218)
        a.dir.mkdir(parents=True, exist_ok=True)
        d = R.Data(a.data, a.atoms)
        db = connect(base)
        m = db.memory()
        m.create_region("bench", v.MockEmbedder(R.DIM))
        ids = []
        for lo in range(0, a.atoms, 1000):
            ids += m.remember_batch("bench", [
                {"kind": d.kinds[i], "text": d.texts[i], "payload": json.loads(d.payloads[i]), "embedding": d.vectors[i]}
                for i in range(lo, min(a.atoms, lo + 1000))])
        (a.dir / "ids.json").write_text(json.dumps(ids))
        m = None
        db.close()
        return
    work = a.dir / "work"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir()
    for f in a.dir.iterdir():
        if f.name.startswith("base.db"):
            shutil.copy(f, work / f.name)
    ids = json.loads((a.dir / "ids.json").read_text())
    db = connect(work / "base.db")
    m = db.memory()
    m.attach_existing_region("bench", v.MockEmbedder(R.DIM))
    times = []
    for row in R.positions(a.data / f"ops_{a.atoms}" / "forget.txt")[:a.calls]:
        gone = [ids[i] for i in row]
        t = time.perf_counter()
        m.forget("bench", gone)
        times.append((time.perf_counter() - t) * 1000)
    print(f"{v.__file__}: forget p50 {statistics.median(times):.1f} ms; " + " ".join(f"{x:.0f}" for x in times))
    m = None
    db.close()


if __name__ == "__main__":
    main()
