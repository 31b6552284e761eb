"""The parameterised statements a client repeats most, each a cached text run
N times with new values on one connection: a point SELECT
(`SELECT s FROM t WHERE a = $1`), a point UPDATE, INSERT and DELETE in one
transaction each, over a table of N rows in a file database. Prints the
seconds of each loop, the best of three passes, on one line:

    parameter_hot_paths.py [N]      # default 20,000

It measures one build; to compare two, run it alternately under each (for
example with PYTHONPATH pointing at a copy of each build's package) and
compare the lines of the same round, which ran under the same load.
"""

import os
import shutil
import sys
import tempfile
import time

import viduvurar as v

N = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000


def main() -> None:
    folder = tempfile.mkdtemp()
    try:
        db = v.connect(os.path.join(folder, "h.db"), key="k", options=v.DatabaseOptions(argon2_profile="iot"))
        db.execute("CREATE TABLE t (a INTEGER PRIMARY KEY, b INTEGER, s TEXT)")
        db.execute("BEGIN")
        for i in range(N):
            db.execute("INSERT INTO t VALUES ($1, $2, $3)", [i, i, f"x{i}"])
        db.execute("COMMIT")
        next_key = [N]

        def point_select():
            for i in range(N):
                db.execute("SELECT s FROM t WHERE a = $1", [i])

        def in_txn(step, count):
            def run():
                db.execute("BEGIN")
                for i in range(count):
                    step(i)
                db.execute("COMMIT")
            return run

        def update(i):
            db.execute("UPDATE t SET b = b + $1 WHERE a = $2", [1, i])

        def insert(i):
            db.execute("INSERT INTO t VALUES ($1, $2, $3)", [next_key[0], i, "y"])
            next_key[0] += 1

        def delete(i):
            # The rows the INSERT loop added, newest first: every pass deletes rows.
            next_key[0] -= 1
            db.execute("DELETE FROM t WHERE a = $1", [next_key[0]])

        loops = [("point_select", point_select), ("point_update_txn", in_txn(update, N)),
                 ("insert_param_txn", in_txn(insert, N)), ("point_delete_txn", in_txn(delete, N // 4))]
        out = []
        for name, run in loops:
            best = min(timed(run) for _ in range(3))
            out.append(f"{name}={best:.4f}")
        print(" ".join(out))
        db.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def timed(run) -> float:
    t0 = time.perf_counter()
    run()
    return time.perf_counter() - t0


if __name__ == "__main__":
    main()
