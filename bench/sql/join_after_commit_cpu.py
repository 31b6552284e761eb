"""Process CPU per run of join_after_insert_2000_runs' loop and its parts.

The workload's tables (40,000 accounts of 5 columns, 200,000 orders; see
bench/sql/groups/joins.py) in a file database with the driver's cache and
sync_mode "off", built once into --base (reused when it exists) and copied
to a fresh file for every invocation. Then N runs of one kind:

    ins      an autocommit INSERT of an order
    insjoin  that INSERT, then the join of the new order with its account
    join     the join of an existing order (a different one each run), no
             commit between runs
    upd      an autocommit UPDATE of a random account
    updjoin  that UPDATE, then the join of a random order

Printed: microseconds of process CPU per run. For instruction counts run it
under callgrind with two N and subtract (the copy and the open cancel):

    .venv/bin/python bench/sql/join_after_commit_cpu.py insjoin 2000
    valgrind --tool=callgrind .venv/bin/python bench/sql/join_after_commit_cpu.py insjoin 900
"""

import argparse
import random
import shutil
import tempfile
import time
from pathlib import Path

import viduvurar as v

N_ACCOUNTS = 40_000
N_ORDERS = 200_000
JOIN = ("SELECT o.id, o.qty, a.name, a.bal FROM orders o JOIN accounts a ON a.id = o.acct "
        "WHERE o.id = $1")
CACHE_PAGES = 16384


def connect(path: Path):
    opts = v.DatabaseOptions(argon2_profile="iot", sync_mode="off", cache_size=CACHE_PAGES)
    return v.connect(str(path), key="bench", options=opts)


def build(path: Path) -> None:
    db = connect(path)
    rnd = random.Random(2603)
    db.execute("CREATE TABLE accounts (id INTEGER PRIMARY KEY, name TEXT, bal INTEGER, region INTEGER, note TEXT)")
    db.execute("CREATE TABLE orders (id INTEGER PRIMARY KEY, acct INTEGER, qty INTEGER)")
    db.execute("BEGIN")
    for i in range(1, N_ACCOUNTS + 1):
        db.execute("INSERT INTO accounts VALUES ($1, $2, $3, $4, $5)",
                   [i, f"acct-{i}", rnd.randrange(10_000), rnd.randrange(50), f"n{i % 97}"])
    for i in range(1, N_ORDERS + 1):
        db.execute("INSERT INTO orders VALUES ($1, $2, $3)", [i, rnd.randint(1, N_ACCOUNTS), rnd.randrange(100)])
    db.execute("COMMIT")
    db.close()


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=["ins", "insjoin", "join", "upd", "updjoin"])
    ap.add_argument("runs", type=int)
    ap.add_argument("--base", default="/tmp/join_after_commit_base.vdb")
    args = ap.parse_args()
    base = Path(args.base)
    if not base.exists():
        build(base)
    with tempfile.TemporaryDirectory() as d:
        path = Path(d) / "db.vdb"
        for f in base.parent.glob(base.name + "*"):  # the file and its key and audit files
            shutil.copyfile(f, Path(d) / ("db.vdb" + f.name[len(base.name):]))
        db = connect(path)
        # Warm the page cache (as after the workload's own load) and the plans.
        db.query("SELECT sum(bal), count(name) FROM accounts").rows
        db.query("SELECT sum(qty), count(acct) FROM orders").rows
        db.query(JOIN, [1]).rows
        db.query(JOIN, [1]).rows
        rnd = random.Random(2605)
        found = 0
        start = time.process_time()
        for k in range(args.runs):
            if args.kind in ("ins", "insjoin"):
                i = N_ORDERS + 1 + k
                db.execute("INSERT INTO orders VALUES ($1, $2, $3)", [i, rnd.randint(1, N_ACCOUNTS), k % 100])
            elif args.kind in ("upd", "updjoin"):
                i = rnd.randint(1, N_ORDERS)
                db.execute("UPDATE accounts SET bal = bal + 1 WHERE id = $1", [rnd.randint(1, N_ACCOUNTS)])
            else:
                i = rnd.randint(1, N_ORDERS)
            if args.kind in ("insjoin", "join", "updjoin"):
                found += len(db.query(JOIN, [i]).rows)
        spent = time.process_time() - start
        db.close()
    print(f"{args.kind} {args.runs} runs: {spent / args.runs * 1e6:.1f} us CPU a run ({found} rows)")


if __name__ == "__main__":
    main()
