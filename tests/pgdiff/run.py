"""Runs a seeded random workload on viduvurar and PostgreSQL 15 and prints every disagreement.

    .venv/bin/python tests/pgdiff/run.py <area> [--seeds FROM:TO] [--strict-errors] [--max N] [--first]
                                            [--slowest N] [--max-memory-gb G]

<area> names a module of this folder with a function `workload(rng)` that
returns a `peer.Workload`: setup statements (run on both engines; a setup
statement that fails on either side is reported and ends the seed) and
queries (`peer.Query`: the text, whether row order counts, an optional text for
PostgreSQL when the dialects spell one thing apart, a float tolerance, and where
needed a mapping of the reference rows, a reference run on ours instead of
PostgreSQL, or leave for both to fail with different error classes). A workload
may ask for PostgreSQL's database in another LC_CTYPE (`Workload.pg_ctype`),
and may check our file after the last query (`final_check(pair)`, returning a
text for what is wrong or None).
Each disagreement prints as one block: seed, statement, both outcomes. The exit
status is 1 when anything disagreed.
`--slowest N` times every statement on both engines and ends the run with the N
whose time here exceeds PostgreSQL's the most. `--max-memory-gb G` caps the
run's address space, so a seed that builds an enormous result fails (reported as
a disagreement, the run going on) instead of the machine running out of memory.
"""
from __future__ import annotations

import argparse
import heapq
import importlib
import random
import resource
import signal
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import peer  # noqa: E402
from peer import Query  # noqa: E402


# Statements compared over the whole run (setup statements included).
STATEMENTS = [0]


class Slowest:
    """The `keep` statements whose time on ours exceeds the reference's the most."""

    def __init__(self, keep: int):
        self.keep, self.heap, self.count = keep, [], 0

    def add(self, seed: int, sql: str, times: tuple[float, float]):
        if not self.keep:
            return
        ours, ref = times
        self.count += 1  # (ties in the heap are broken by arrival)
        item = (ours - ref, self.count, seed, sql, ours, ref)
        if len(self.heap) < self.keep:
            heapq.heappush(self.heap, item)
        elif item > self.heap[0]:
            heapq.heapreplace(self.heap, item)

    def report(self, out):
        if not self.keep:
            return
        print("%d statement(s) slowest here next to the reference (ours - reference):" % len(self.heap), file=out)
        for diff, _, seed, sql, ours, ref in sorted(self.heap, reverse=True):
            print("  seed %d: +%.3f s (ours %.3f s, reference %.4f s, %.0fx): %s" % (
                seed, diff, ours, ref, ours / max(ref, 1e-6), " ".join(sql.split())[:2000]), file=out)


SLOWEST = Slowest(0)


def run_seed(module, seed: int, strict_errors: bool, out, first: bool = False) -> int:
    rng = random.Random(seed)
    work = module.workload(rng)
    # An area may bring its own peer (a `Pair` of its module, e.g. SQLite
    # instead of PostgreSQL) and the name its reports give it.
    pair = getattr(module, "Pair", peer.Pair)(pg_ctype=work.pg_ctype, options=work.ours_options)
    ref_name = getattr(module, "PEER_NAME", "postgres")
    found = 0
    try:
        for stmt in work.setup:
            q = stmt if isinstance(stmt, Query) else Query(stmt)
            ours, pg = pair.both(q.sql, q.params, q.pg_sql)
            SLOWEST.add(seed, q.sql, pair.last_times)
            STATEMENTS[0] += 1
            if ours.kind == "error" or pg.kind == "error":
                print("seed %d: setup failed: %s\n  ours: %s\n  %s: %s\n" % (
                    seed, q.sql, ours.short(), ref_name, pg.short()), file=out)
                return 1
        for q in work.queries:
            q = q if isinstance(q, Query) else Query(q)
            if q.reopen:
                pair.reopen_ours("reopen" if q.reopen is True else q.reopen)
            ours, pg = pair.compare(q)
            SLOWEST.add(seed, q.sql, pair.last_times)
            STATEMENTS[0] += 1
            ours, pg = peer.apply_post(ours, q.post), peer.apply_post(pg, q.post)
            why = peer.differs(ours, pg, ordered=q.ordered, strict_errors=strict_errors and not q.any_error, rel=q.rel,
                                ref_name="reference" if q.ours_ref is not None else ref_name,
                                status_only=q.status_only, abs_tol=q.abs_tol)
            if why and q.agree is not None and q.agree(ours, pg):
                why = None
            if why:
                found += 1
                ref = ("\n  reference on ours: " + q.ours_ref if q.ours_ref is not None
                       else "\n  %s text: %s" % (ref_name, q.pg_sql) if q.pg_sql else "")
                print("seed %d: %s%s\n  %s\n" % (seed, q.sql, ref, why), file=out)
                if first:
                    break
            if q.after_error and (ours.kind == "error" or pg.kind == "error"):
                pair.both(q.after_error)
        # An area may check our file once its queries ran (`final_check(pair)`:
        # a text describing what is wrong, or None).
        final_check = getattr(module, "final_check", None)
        why = final_check(pair) if final_check is not None else None
        if why:
            found += 1
            print("seed %d: after the last statement\n  %s\n" % (seed, why), file=out)
    finally:
        pair.close()
    return found


def main(argv=None) -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("area")
    ap.add_argument("--seeds", default="0:20", help="FROM:TO (TO excluded)")
    ap.add_argument("--strict-errors", action="store_true")
    ap.add_argument("--max", type=int, default=200, help="stop after this many disagreements")
    ap.add_argument("--first", action="store_true", help="end each seed at its first disagreement")
    ap.add_argument("--slowest", type=int, default=0, metavar="N",
                    help="time each statement on both engines; print the N slowest here next to the reference")
    ap.add_argument("--max-memory-gb", type=float, default=0, metavar="G",
                    help="address-space limit of the run: a seed going past it fails, the run goes on")
    args = ap.parse_args(argv)
    SLOWEST.keep = args.slowest
    if args.max_memory_gb > 0:
        limit = int(args.max_memory_gb * (1 << 30))
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
    # A run stopped by SIGTERM (timeout, kill) still stops its PostgreSQL
    # cluster and removes its directory in the `finally` below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    module = importlib.import_module(args.area)
    lo, hi = (int(x) for x in args.seeds.split(":"))
    total = 0
    try:
        for seed in range(lo, hi):
            try:
                total += run_seed(module, seed, args.strict_errors, sys.stdout, args.first)
            except MemoryError:
                total += 1
                print("seed %d: out of memory (--max-memory-gb %g)\n" % (seed, args.max_memory_gb))
            if total >= args.max:
                break
    finally:
        peer.shutdown()
    SLOWEST.report(sys.stdout)
    print("%d statement(s) run on both engines" % STATEMENTS[0])
    print("%d disagreement(s) over seeds %d:%d" % (total, lo, hi))
    return 1 if total else 0


if __name__ == "__main__":
    sys.exit(main())
