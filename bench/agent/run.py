"""The agent's file and command tools against the Python a host would write
instead, in one run:

1. run_command of `true`, of `head -c 3145728 /dev/zero` (3 MiB of stdout)
   and of `sleep 5` under a 100 ms timeout; peer: `subprocess.run(...,
   capture_output=True, timeout=...)` of the same argument vector.
2. file_read of a 1 MiB file; peer: `os.path.realpath` and `open().read()`.
3. list_dir over a directory of 10,000 entries; peer: `os.scandir` and
   `sorted` of (name, is_dir) pairs.

Usage: .venv/bin/python bench/agent/run.py [--bench-dir build/bench/bench] [--runs 200]
Prints one table row per workload: ours, the peer, ours/peer (lower is better).
"""

import argparse
import json
import os
import pathlib
import subprocess
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]


def best_per_op(fn, n, rounds=3):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - start) / n)
    return best


def ours(tool, *args, cwd=None):
    out = subprocess.run([str(tool), *map(str, args)], capture_output=True, text=True, check=True, cwd=cwd)
    return json.loads(out.stdout)["seconds_per_op"]


def run_timeout():
    try:
        subprocess.run(["sleep", "5"], capture_output=True, timeout=0.1)
    except subprocess.TimeoutExpired:
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench-dir", default=str(ROOT / "build" / "bench" / "bench"))
    ap.add_argument("--runs", type=int, default=200)
    args = ap.parse_args()
    tool = pathlib.Path(args.bench_dir) / "bench_agent_tools"
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        n = args.runs
        rows.append(("run_command true", ours(tool, "run_true", n, cwd=tmp),
                     best_per_op(lambda: subprocess.run(["true"], capture_output=True, timeout=60), n)))
        rows.append(("run_command 3 MiB stdout", ours(tool, "run_big", n // 4, cwd=tmp),
                     best_per_op(lambda: subprocess.run(["head", "-c", "3145728", "/dev/zero"], capture_output=True,
                                                        timeout=60), n // 4)))
        rows.append(("run_command sleep past a 100 ms timeout", ours(tool, "run_timeout", 5, 100, cwd=tmp),
                     best_per_op(run_timeout, 5)))
        big = tmp / "big.txt"
        big.write_bytes(b"x" * 1048576)

        def read_peer():
            with open(os.path.realpath(big), encoding="utf-8") as f:
                f.read()

        rows.append(("file_read 1 MiB", ours(tool, "read", big, n * 5), best_per_op(read_peer, n * 5)))
        many = tmp / "many"
        many.mkdir()
        for i in range(10000):
            (many / f"entry-{i:05d}").touch()

        def list_peer():
            sorted((e.name, e.is_dir(follow_symlinks=False)) for e in os.scandir(many))

        rows.append(("list_dir 10,000 entries", ours(tool, "list", many, n // 10), best_per_op(list_peer, n // 10)))
    print("| workload | ours | peer | ours/peer |")
    print("|---|---|---|---|")
    for name, a, b in rows:
        print(f"| {name} | {a * 1e6:.1f} µs | {b * 1e6:.1f} µs | {a / b:.2f} |")


if __name__ == "__main__":
    main()
