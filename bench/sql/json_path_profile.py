"""One json_path workload's query run over R rows, for a profiler.

Loads R rows of the json_path group's documents into a fresh database (as
bench/sql/run.py does, untimed), runs the workload's `SELECT count(*)` once,
then N more times (each after the driver's small commit, so no cached
result is reused), and prints the best of those N. Under callgrind the
difference between N = 1 and N = 0, divided by R, is one execution per row:

    cd bench/sql
    valgrind --tool=callgrind --toggle-collect='viduvurar::exec::execute_aggregate_scan*' \\
        ../../.venv/bin/python json_path_profile.py json_path_datetime 5000 1

usage: json_path_profile.py WORKLOAD ROWS N
"""

from __future__ import annotations

import os
import sys
import tempfile
import time
import types

from run import Vidu, load
import groups.json_path as json_path


def main() -> None:
    name, rows, repeats = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    where = dict((n, w) for n, w, _ in json_path.QUERIES)[name]
    docs = json_path.documents(types.SimpleNamespace(rows=rows))
    with tempfile.TemporaryDirectory() as tmp:
        e = Vidu(os.path.join(tmp, "db"), "off")
        e.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, b JSONB)")
        load(e, "t", docs)
        sql = f"SELECT count(*) FROM t WHERE {where}"
        print(name, e.rows(sql))
        best = None
        for _ in range(repeats):
            e.between_repeats()
            t0 = time.perf_counter()
            e.rows(sql)
            took = time.perf_counter() - t0
            best = took if best is None else min(best, took)
        if best is not None:
            print(f"best of {repeats}: {best * 1000:.1f} ms")
        e.close()


if __name__ == "__main__":
    main()
