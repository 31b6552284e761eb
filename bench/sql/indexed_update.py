"""The six-index UPDATE of the `update_delete` group, viduvurar only, in
process, small enough to run under callgrind: the table m of 100,000 rows
(the group's rows, in its random order) with the indexes of
`update_indexed_column_6_indexes` (`six`) or of `update_expr_partial_indexes`
(`expr`), in a file database with the driver's settings; then N times (default
1) BEGIN; UPDATE m SET n = n + 1 WHERE id > 40000 AND id <= 60000; ROLLBACK,
printing each statement's wall time:

    indexed_update.py six|expr [N]

Compare two modules (PYTHONPATH) by the instructions of exec::execute_update:

    taskset -c 7 valgrind --tool=callgrind --toggle-collect='viduvurar::exec::execute_update*' --callgrind-out-file=cg.expr .venv/bin/python bench/sql/indexed_update.py expr
    callgrind_annotate cg.expr | grep 'PROGRAM TOTALS'
"""

from __future__ import annotations

import os
import random
import shutil
import sys
import tempfile
import time

import viduvurar as v

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "groups"))
import update_delete as ud  # noqa: E402

UPDATE = "UPDATE m SET n = n + 1 WHERE id > 40000 AND id <= 60000"


def rows() -> list:
    # As the group makes them (update_delete.workloads.many_rows).
    rnd = random.Random(20261217)
    words = ["alpha", "Beta", "gamma", "Delta", "epsilon", "Zeta", "eta", "Theta", "iota", "Kappa"]
    us = list(range(ud.MANY_ROWS))
    rnd.shuffle(us)
    out = [(i, rnd.randrange(1_000_000), f"{rnd.choice(words)}-{rnd.randrange(100_000):05d}",
            rnd.random() * 1000.0, rnd.randrange(50), us[i - 1]) for i in range(1, ud.MANY_ROWS + 1)]
    rnd.shuffle(out)
    return out


def main() -> None:
    shape = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    indexes = {"six": ud.MANY_INDEXES, "expr": ud.EXPR_PARTIAL_INDEXES}[shape]
    where = tempfile.mkdtemp()
    try:
        opts = v.DatabaseOptions(argon2_profile="iot", sync_mode="off", cache_size=16384)
        db = v.connect(os.path.join(where, "m.db"), key="bench", options=opts)
        db.execute(ud.MANY_DDL)
        for ddl in indexes:
            db.execute(ddl)
        data = rows()
        db.execute("BEGIN")
        for k in range(0, len(data), 500):
            db.execute("INSERT INTO m VALUES " + ",".join("(%d, %d, '%s', %r, %d, %d)" % r for r in data[k:k + 500]))
        db.execute("COMMIT")
        db.query("SELECT count(*) FROM m WHERE id = 1")
        times = []
        for _ in range(runs):
            t = time.perf_counter()
            db.execute("BEGIN")
            db.execute(UPDATE)
            db.execute("ROLLBACK")
            times.append(time.perf_counter() - t)
        print(shape, " ".join("%.1f" % (x * 1000) for x in times), "ms")
        db.close()
    finally:
        shutil.rmtree(where, ignore_errors=True)


if __name__ == "__main__":
    main()
