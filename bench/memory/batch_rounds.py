"""remember_batch of 1,000 against sqlite3 `executemany` in one transaction,
in interleaved rounds: per round, size and sync mode, `bench_memory store
--batches-only` of each binary given (plaintext, and encrypted with
--encrypted), then sqlite3 on the same rows (run.py's schema, WAL, the same
synchronous setting). Prints, per cell, the median over rounds of each run's
batch p50 and the rounds' figures. The data is run.py's (run it once first).

  taskset -c 6 .venv/bin/python bench/memory/batch_rounds.py --rounds 5 \\
      --sizes 10000,100000 --encrypted --bins A/bench_memory,B/bench_memory
"""
import argparse
import json
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import run as R  # noqa: E402


def sqlite_batches(d, size, sync, work):
    work.mkdir(parents=True, exist_ok=True)
    c = R.sqlite_connect(work / "store.db", sync)
    c.executescript(R.SQLITE_SCHEMA)
    c.execute("INSERT INTO regions (name, dim, metric, model) VALUES ('bench', 384, 'cosine', 'mock')")
    batch = []
    for start in range(0, size, 1000):
        rows = [R.sqlite_row(d, i) for i in range(start, min(size, start + 1000))]
        t0 = R.now()
        c.execute("BEGIN")
        c.executemany(R.INSERT, rows)
        c.execute("COMMIT")
        batch.append(R.us(t0))
    c.close()
    shutil.rmtree(work, ignore_errors=True)
    return statistics.median(batch)


def engine_batches(binary, data, size, sync, encrypted, work):
    args = [binary, "store", "--data", str(data), "--atoms", str(size), "--sync", sync, "--batches-only",
            "--work", str(work)] + (["--encrypted"] if encrypted else [])
    out = json.loads(subprocess.run(args, check=True, capture_output=True, text=True).stdout)
    shutil.rmtree(work, ignore_errors=True)
    return out["batch_p50_us"]


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--sizes", default="10000,100000")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--bins", default=str(R.ROOT / "build" / "bench" / "bench" / "bench_memory"),
                   help="comma-separated bench_memory binaries, run in this order each round")
    p.add_argument("--data", type=pathlib.Path, default=R.ROOT / "build" / "bench-memory-data")
    p.add_argument("--encrypted", action="store_true", help="also each binary on an encrypted region")
    p.add_argument("--no-sqlite", action="store_true")
    a = p.parse_args()
    sizes = [int(s) for s in a.sizes.split(",")]
    bins = a.bins.split(",")
    d = R.Data(a.data, max(sizes) + R.SINGLES)
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="bench-batches-"))
    res = {}
    try:
        for r in range(a.rounds):
            for size in sizes:
                for sync in ("full", "off"):
                    for b in bins:
                        for enc in ([False, True] if a.encrypted else [False]):
                            key = (size, sync, b, "encrypted" if enc else "plaintext")
                            res.setdefault(key, []).append(engine_batches(b, a.data, size, sync, enc, scratch / "e"))
                    if not a.no_sqlite:
                        res.setdefault((size, sync, "sqlite3", ""), []).append(
                            sqlite_batches(d, size, sync, scratch / "s"))
            print(f"round {r + 1} of {a.rounds} done", file=sys.stderr)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    for (size, sync, who, region), v in res.items():
        rounds = " ".join(f"{x / 1000:.1f}" for x in v)
        print(f"{size} sync {sync} {who} {region}: {statistics.median(v) / 1000:.1f} ms (rounds {rounds})")


if __name__ == "__main__":
    main()
