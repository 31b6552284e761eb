"""A process killed with SIGKILL while it re-embeds a region or evicts atoms
leaves a store the next process can open and finish from: the file passes
its integrity check, the region is in one of the states a re-embedding
passes through (not started, stopped with its progress recorded, or
converted), every atom keeps its id, and running the operation again
completes it with what an uninterrupted run leaves. An encrypted eviction
destroys its victims' keys before their rows, and a destroyed key is gone
for good: a kill may leave some of the victims erased (their rows gone after
the reopen), never an atom the policy did not pick, and every atom still
there verifies; a purge run again takes the rest."""
from __future__ import annotations

import contextlib
import os
import random
import subprocess
import sys
import time

import numpy as np
import pytest

import viduvurar as v
from killed_process import wait_until_unlocked

OPTS = v.DatabaseOptions(argon2_profile="iot")
N = 1000
TEXTS = [f"note {i} about topic {i % 17} and item {i % 29}" for i in range(N)]

PRELUDE = """
import sys
import numpy as np
import viduvurar as v

class T16:
    dim = 16
    metric = "cosine"
    model_id = "t16"

    def embed_with_cancel(self, texts, token):
        print("page", len(texts), flush=True)
        return np.asarray(v.MockEmbedder(16).embed(list(texts)), dtype=np.float32)

path, op = sys.argv[1], sys.argv[2]
db = v.connect(path, key="k", region_keys=True, options=v.DatabaseOptions(argon2_profile="iot"))
m = db.memory()
"""

REEMBED = PRELUDE + """
print("start", flush=True)
r = m.reembed_region("notes", T16())
print("done", r.atoms_migrated, flush=True)
"""

EVICT = PRELUDE + """
m.attach_existing_region("notes", v.MockEmbedder(8))
print("start", flush=True)
policy = v.EvictionPolicy.purge_region() if op == "purge" else v.EvictionPolicy.lru(0.5)
print("done", m.evict("notes", policy), flush=True)
"""


def connect(path):
    return v.connect(path, key="k", region_keys=True, options=OPTS)


@contextlib.contextmanager
def opened(path):
    """The database and its Memory, closed on leaving; the caller drops its Memory (which keeps the file open)
    before another process opens the file."""
    db = connect(path)
    m = db.memory()
    try:
        yield db, m
    finally:
        db.close()


def make_store(path, encrypted):
    with opened(path) as (db, m):
        return fill_store(m, encrypted)


def fill_store(m, encrypted):
    (m.create_encrypted_region if encrypted else m.create_region)("notes", v.MockEmbedder(8))
    ids = m.remember_batch("notes", [{"kind": "fact", "text": t, "immutable": i % 10 == 0}
                                     for i, t in enumerate(TEXTS)])
    m.link("notes", ids[1], ids[2], "causes")
    return ids


def run_and_kill(path, script, op, delay):
    """The child runs `script`; it is killed `delay` seconds after it starts the operation (or runs to the end)."""
    child = subprocess.Popen([sys.executable, "-c", script, path, op], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    assert child.stdout.readline().split() == ["start"], child.stderr.read()
    time.sleep(delay)
    child.kill()
    out, err = child.communicate()
    wait_until_unlocked(path)
    return out, err


def table_ids(db, table):
    """The ids of a shape table, none when the table was never made."""
    if table not in db.tables():
        return []
    return [r[0] for r in db.query(f"SELECT id FROM {table} ORDER BY id").rows]


def check_file(db):
    report = db.integrity_check()
    assert report["ok"], report


@pytest.mark.parametrize("encrypted", [False, True], ids=["plaintext", "encrypted"])
def test_killed_while_reembedding_resumes_to_the_uninterrupted_end(tmp_path, encrypted):
    path = str(tmp_path / "r.vdb")
    ids = make_store(path, encrypted)
    chooser = random.Random(29 + encrypted)
    suffix = "_enc" if encrypted else ""
    for round_ in range(4):
        run_and_kill(path, REEMBED, "reembed", chooser.uniform(0.0, 0.4))
        with opened(path) as (db, m):
            check_file(db)
            (meta,) = db.query("SELECT metadata FROM memory_regions WHERE name = 'notes'").rows[0]
            region = m.region("notes")
            if meta is None and region.dim == 8:
                state = "not started"
            elif meta is not None and meta.get("reembed_phase") == "vectors":
                state = "stopped"
                with pytest.raises(v.DataError, match="^region 'notes' stopped during re-embedding to 't16'; "
                                                      "resume reembed_region before using it$"):
                    m.attach_existing_region("notes", v.MockEmbedder(8))
            else:
                state = "converted"
                assert region.dim == 16 and region.model_id == "t16"
            # Every atom is in exactly one of the two shape tables, under its own id.
            old = table_ids(db, f"memory_atoms_d8_cosine{suffix}")
            new = table_ids(db, f"memory_atoms_d16_cosine{suffix}")
            assert sorted(old + new) == ids, state
            if state == "stopped":
                # Pages go in id order, each committed with its progress; the mark is written
                # before the first page moves, with nothing done through yet (ids start at 1).
                assert new == ids[:len(new)]
                assert meta.get("reembed_done_through") == (new[-1] if new else 0)
        del db, m
        if state == "converted":
            break
    with opened(path) as (db, m):
        report = m.reembed_region("notes", _T16())
        m.attach_existing_region("notes", _T16())  # a finished region is not attached by a call with nothing to do
        assert m.region("notes").dim == 16
        assert db.query("SELECT metadata FROM memory_regions WHERE name = 'notes'").rows[0][0] is None
        hits = m.fetch_by_ids("notes", ids)
        assert [h.id for h in hits] == ids and [h.text for h in hits] == TEXTS
        if not encrypted:
            got = db.query("SELECT id, embedding FROM memory_atoms_d16_cosine ORDER BY id").rows
            want = np.asarray(v.MockEmbedder(16).embed(TEXTS), dtype=np.float32)
            assert np.array_equal(np.asarray([list(e) for _, e in got], dtype=np.float32), want)
        else:
            assert {a.verdict for a in m.verify("notes", ids)} == {"authentic"}
        assert [(e["src"], e["dst"]) for e in m.fetch_edges("notes")] == [(ids[1], ids[2])]
        assert report.atoms_migrated <= N
        assert m.reembed_region("notes", _T16()).atoms_migrated == 0
        check_file(db)
    del db, m


class _T16:
    dim = 16
    metric = "cosine"
    model_id = "t16"

    def embed_with_cancel(self, texts, token):
        return np.asarray(v.MockEmbedder(16).embed(list(texts)), dtype=np.float32)


@pytest.mark.parametrize("op", ["purge", "lru"])
def test_killed_while_evicting_erases_victims_only(tmp_path, op):
    chooser = random.Random(7 if op == "purge" else 11)
    for round_ in range(6):
        path = str(tmp_path / f"e{round_}" / "e.vdb")
        os.makedirs(os.path.dirname(path))
        ids = make_store(path, True)
        mutable = [i for n, i in enumerate(ids) if n % 10 != 0]
        # An uninterrupted run's end: the purge takes everything; lru(0.5) the older half of the mutable atoms.
        expected_left = [] if op == "purge" else sorted(set(ids) - set(mutable[:len(mutable) // 2]))
        # An eviction of these atoms takes a tenth of a second or less.
        run_and_kill(path, EVICT, op, chooser.uniform(0.0, 0.12 if op == "purge" else 0.03))
        with opened(path) as (db, m):
            check_file(db)
            m.attach_existing_region("notes", v.MockEmbedder(8))
            left = [h.id for h in m.fetch("notes", "fact", limit=10_000)]
            gone = set(ids) - set(left)
            # Keys are destroyed before rows, and irrevocably: what a kill leaves erased are victims only.
            assert gone <= set(ids) - set(expected_left), sorted(gone - (set(ids) - set(expected_left)))[:5]
            assert table_ids(db, "memory_atoms_d8_cosine_enc") == left  # no row left behind whose key is gone
            if left:
                assert {a.verdict for a in m.verify("notes", left)} == {"authentic"}
            # Run again, the purge takes the rest; an lru eviction the kill left untouched runs as it would have.
            if op == "purge":
                assert m.evict("notes", v.EvictionPolicy.purge_region()) == len(left)
            elif not gone:
                assert m.evict("notes", v.EvictionPolicy.lru(0.5)) == len(ids) - len(expected_left)
            if op == "purge" or not gone:
                assert [h.id for h in m.fetch("notes", "fact", limit=10_000)] == expected_left
            check_file(db)
        del db, m
