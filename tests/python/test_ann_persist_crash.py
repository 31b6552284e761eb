"""A process killed with SIGKILL while it persists an ANN index leaves the
old record or the new one, never a part of either: after each kill the next
connection's first ANN query loads a whole record (the one persisted last,
whose rows are the table's) or, when the kill came before the new record's
commit and after the write that dropped the old one, builds from the table
without a refusal. Either way the query answers what an exact search does.

The child inserts a row (which drops the record) and persists again, over
and over; it is killed at a random moment of a random round.
"""
from __future__ import annotations

import random
import subprocess
import sys
import time

import numpy as np

import viduvurar as v
from killed_process import wait_until_unlocked

OPTS = v.DatabaseOptions(argon2_profile="iot")
DIM = 16

CHILD = """
import sys
import numpy as np
import viduvurar as v
path, first = sys.argv[1], int(sys.argv[2])
db = v.connect(path, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
rng = np.random.default_rng(first)
for i in range(first, first + 1000):
    db.execute("INSERT INTO p VALUES ($1, $2)", [i, rng.standard_normal(%d).astype(np.float32)])
    print("persisting", flush=True)
    m = db.persist_ann_index("p", "emb")
    print("persisted", m["segment_b3"].hex(), flush=True)
""" % DIM


def test_killed_while_persisting_leaves_a_whole_record(tmp_path):
    path = str(tmp_path / "p.vdb")
    rng = np.random.default_rng(5)
    X = rng.standard_normal((3000, DIM), dtype=np.float32)
    db = v.connect(path, key="k", options=OPTS)
    db.execute("CREATE TABLE p (id INTEGER PRIMARY KEY, emb VECTOR(%d))" % DIM)
    db.execute("BEGIN")
    for i, x in enumerate(X):
        db.execute("INSERT INTO p VALUES ($1, $2)", [i, x])
    db.execute("COMMIT")
    db.execute("CREATE INDEX p_ann ON p USING ann (emb)")
    persisted = {db.persist_ann_index("p", "emb")["segment_b3"].hex()}
    db.close()

    chooser = random.Random(17)
    q = rng.standard_normal(DIM, dtype=np.float32)
    sql = "SELECT id FROM p ORDER BY emb <-> $1 LIMIT 10"
    for _ in range(6):
        db = v.connect(path, key="k", options=OPTS)
        first = db.query("SELECT max(id) FROM p").rows[0][0] + 1
        db.close()
        child = subprocess.Popen([sys.executable, "-c", CHILD, path, str(first)], stdout=subprocess.PIPE, text=True)
        rounds = chooser.randrange(1, 4)
        seen = 0
        for line in child.stdout:
            word, *rest = line.split()
            if word == "persisted":
                persisted.add(rest[0])
            elif word == "persisting":
                seen += 1
                if seen == rounds:
                    time.sleep(chooser.uniform(0, 0.03))
                    break
        child.kill()
        for line in child.stdout.read().splitlines():
            # The kill may cut the last line short of its id.
            parts = line.split()
            if len(parts) > 1 and parts[0] == "persisted":
                persisted.add(parts[1])
        child.wait()
        wait_until_unlocked(path)

        db = v.connect(path, key="k", options=OPTS)
        got = db.query(sql, [q]).rows
        status = db.ann_cache_status("p", "emb")
        db.execute("BEGIN")
        exact = db.query(sql, [q]).rows
        db.execute("ROLLBACK")
        db.close()
        assert got == exact
        assert status["source"] in ("loaded", "built")
        if status["source"] == "built":
            assert status["refusal"] is None
    assert len(persisted) > 1
