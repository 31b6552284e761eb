"""Scans that miss the page cache, on prebuilt file databases, viduvurar only.

The driver (run.py) builds every workload's tables afresh in each run, which
takes minutes at full size; this script builds the tables of chosen read
workloads once into a directory and then times their queries on those files,
best of N repeats in one process, with a chosen page cache (a cache far
smaller than the table shows the cost of page misses at a reduced size).

    .venv/bin/python bench/sql/miss_scan.py build DIR --rows 1000000 --only jsonb_contains_tag,ts_rank_over_02
    .venv/bin/python bench/sql/miss_scan.py time DIR --repeat 3 [--cache 16384] [--only ...]

A workload's file is DIR/<setup>.vdb, shared by the workloads with the same
tables (the JSON group's objects and keyed tables, the text-search corpus).
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run  # noqa: E402
import viduvurar as v  # noqa: E402


def chosen(names: str) -> list:
    picked = [s for s in names.split(",") if s]
    return [w for w in run.group_workloads() if w.name in picked or w.group in picked]


def file_of(directory: Path, w) -> Path:
    return directory / f"{w.setup.__qualname__.split('.')[0]}.vdb"


def build(args) -> None:
    d = run.Data.make(args.rows, 0)
    directory = Path(args.dir)
    directory.mkdir(parents=True, exist_ok=True)
    for w in chosen(args.only):
        path = file_of(directory, w)
        if path.exists():
            continue
        t0 = time.perf_counter()
        e = run.Vidu(path, "off")
        w.setup(e, d)
        e.close()
        print(f"# {path.name}: built in {time.perf_counter() - t0:.1f} s, {path.stat().st_size / 2**20:.0f} MiB")


def timing(args) -> None:
    directory = Path(args.dir)
    d = run.Data.make(args.rows, 0)
    print("| workload | cache pages | best | runs |")
    print("|---|---|---|---|")
    for w in chosen(args.only):
        opts = v.DatabaseOptions(argon2_profile="iot", sync_mode="off", cache_size=args.cache)
        e = run.Vidu.__new__(run.Vidu)
        run.Engine.__init__(e, file_of(directory, w), "off")
        e.db = v.connect(str(e.path), key="bench", options=opts)
        # One small commit before each repeat, as the driver makes, so that no
        # repeat is answered from the compiled plan's kept result.
        e.execute("CREATE TABLE IF NOT EXISTS bench_generation (n INTEGER PRIMARY KEY)")
        e.execute("DELETE FROM bench_generation")
        times = []
        for k in range(args.repeat):
            e.execute(f"INSERT INTO bench_generation VALUES ({k})")
            t0 = time.perf_counter()
            w.run(e, d)
            times.append(time.perf_counter() - t0)
        e.close()
        print(f"| {w.name} | {args.cache} | {min(times) * 1e3:.1f} ms | "
              f"{', '.join(f'{t * 1e3:.1f}' for t in times)} |", flush=True)


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("action", choices=("build", "time"))
    p.add_argument("dir")
    p.add_argument("--rows", type=int, default=1_000_000)
    p.add_argument("--only", default="jsonb_contains_tag,json_get_100_keys_jsonb,json_get_100_keys_json,"
                   "json_get_1000_keys_jsonb,ts_rank_over_02,ts_rank_cd_over_02")
    p.add_argument("--cache", type=int, default=run.CACHE_PAGES)
    p.add_argument("--repeat", type=int, default=3)
    args = p.parse_args()
    (build if args.action == "build" else timing)(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
