"""The exact vector top-k inside an explicit transaction keeps its memory
bounded by the rows it keeps, not by the table: the walk over the
transaction's own view lets go of the committed pages it has passed.

RssAnon is sampled every millisecond on a thread while the statement runs
(the statement releases the interpreter lock), over 250,000 rows of
dimension 128 (about 128 MB of vectors): a walk that held every page it
passed grew by about that much.
"""
from __future__ import annotations

import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import viduvurar as v

ROWS = 250_000
DIM = 128
BOUND = 32 * 1024 * 1024


def rss_anon() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no RssAnon in /proc/self/status")


class PeakSampler:
    """The largest RssAnon seen while the block runs, sampled every millisecond."""

    def __enter__(self):
        self.peak = rss_anon()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)
        self._thread.start()
        return self

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, rss_anon())
            time.sleep(0.001)

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, rss_anon())


# Writes the table in a process of its own, so that the heap the inserts
# used is not there for the statement to reuse in the measuring process.
FILL = """
import sys
import numpy as np
import viduvurar as v
path, rows, dim, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
X = np.random.default_rng(seed).standard_normal((rows, dim), dtype=np.float32)
db = v.connect(path, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
db.execute("CREATE TABLE big (id INTEGER PRIMARY KEY, emb VECTOR(%d))" % dim)
db.execute("BEGIN")
for i in range(rows):
    db.execute("INSERT INTO big VALUES ($1, $2)", [i, X[i]])
db.execute("COMMIT")
db.close()
"""
SEED = 20261218


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
def test_exact_topk_inside_begin_keeps_memory_bounded(tmp_path):
    path = str(tmp_path / "big.vdb")
    subprocess.run([sys.executable, "-c", FILL, path, str(ROWS), str(DIM), str(SEED)], check=True)
    X = np.random.default_rng(SEED).standard_normal((ROWS, DIM), dtype=np.float32)
    q = np.random.default_rng(SEED + 1).standard_normal(DIM, dtype=np.float32)
    db = v.connect(path, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    try:
        # The transaction's own uncommitted rows are part of what it sees.
        db.execute("BEGIN")
        near = (q + np.float32(1e-3)).astype(np.float32)
        db.execute("INSERT INTO big VALUES ($1, $2)", [ROWS, near])
        db.execute("DELETE FROM big WHERE id = 0")
        sql = "SELECT id FROM big ORDER BY emb <-> $1 LIMIT 10"
        with PeakSampler() as s:
            before = rss_anon()
            rows = db.query(sql, [q]).rows
        growth = s.peak - before
        db.execute("ROLLBACK")

        Xd = np.vstack([X[1:], near[None, :]]).astype(np.float64)
        ids = np.concatenate([np.arange(1, ROWS), [ROWS]])
        d = ((Xd - q.astype(np.float64)) ** 2).sum(axis=1)
        expected = ids[np.argsort(d, kind="stable")[:10]].tolist()
        assert [r[0] for r in rows] == expected
        assert expected[0] == ROWS
        assert growth < BOUND, "RssAnon rose by %.1f MB during the statement" % (growth / 2**20)
    finally:
        db.close()
