"""A chain of WITH queries, each reading the one before it:

    WITH c0 AS (SELECT 1 AS x), c1 AS (SELECT x + 1 AS x FROM c0), ...
    SELECT x FROM c{n-1}

at n = 10, 100, 500 and 1,000 (the most one WITH may hold), and the refusal
at 1,001, beside Python's sqlite3 running the same texts. Each text is run
fresh (no statement cache answers a repeat: the last query's name differs
per round by a trailing comment). Median of five runs per n.

Usage: .venv/bin/python bench/sql/many_ctes.py [runs]
"""

import sqlite3
import statistics
import sys
import time

import viduvurar as v


def text(n, round_no):
    parts = ["c0 AS (SELECT 1 AS x)"] + [f"c{i} AS (SELECT x + 1 AS x FROM c{i - 1})" for i in range(1, n)]
    return "WITH " + ", ".join(parts) + f" SELECT x FROM c{n - 1} -- {round_no}"


def timed(run, n, runs):
    times, answer = [], None
    for r in range(runs):
        t = time.perf_counter()
        try:
            answer = run(text(n, r))
        except Exception as e:  # the refusal is an answer too
            answer = f"{type(e).__name__}: {e}"
        times.append(time.perf_counter() - t)
    return statistics.median(times), answer


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    db = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    lite = sqlite3.connect(":memory:")
    print("| WITH queries | viduvurar | sqlite3 | ratio | answer (ours) |")
    print("|---|---|---|---|---|")
    for n in (10, 100, 500, 1000, 1001):
        ours, a = timed(lambda q: db.query(q).rows[0][0], n, runs)
        peer, _ = timed(lambda q: lite.execute(q).fetchone()[0], n, runs)
        print(f"| {n} | {ours * 1e3:.2f} ms | {peer * 1e3:.2f} ms | {ours / peer:.2f} | {str(a)[:70]} |")


if __name__ == "__main__":
    main()
