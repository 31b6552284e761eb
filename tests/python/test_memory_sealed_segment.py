"""An encrypted region's persisted nearest-neighbour index from Python:
Memory.persist_ann_index seals it, the first recall after a reopen loads it,
a segment that no longer matches the rows is refused (and removed) with the
reason shown by ann_cache_status, and a process killed while persisting
leaves the old segment, the new one or none."""
import random
import subprocess
import sys
import time

import pytest

import viduvurar as v
from killed_process import wait_until_unlocked

OPTS = dict(argon2_profile="iot")
TEXTS = ["the cat", "the cat cat", "dog"]


def connect(path):
    return v.connect(path, key="k", region_keys=True, options=v.DatabaseOptions(**OPTS))


def attached(path, e, *regions):
    """A new connection with the regions attached."""
    db = connect(path)
    m = db.memory()
    for region in regions:
        m.attach_existing_region(region, e)
    return db, m


def W(*w):
    return v.RecallOptions(weights=w)


def segment_rows(db):
    return [r[0] for r in db.query("SELECT key FROM memory_meta WHERE key LIKE 'annseg_%' ORDER BY key").rows]


def test_persisted_segment_is_loaded_kept_and_refused_when_stale(tmp_path):
    path = str(tmp_path / "sec.db")
    e = v.MockEmbedder(8)
    db = connect(path)
    m = db.memory()
    sec = m.create_encrypted_region("sec", e)
    m.create_encrypted_region("sec2", e)
    i1, i2, i3 = (m.remember("sec", {"kind": "fact", "text": t}) for t in TEXTS)
    assert m.ann_cache_status("sec") is None
    hits = m.recall("sec", text="cat", k=3, options=W(0, 1, 0, 0))
    assert [h.id for h in hits] == [i2, i1, i3]
    assert m.ann_cache_status("sec") == {"source": "built", "refusal": None}

    man = m.persist_ann_index("sec")
    assert list(man) == ["segment_b3", "content_fingerprint", "n", "dim", "metric_tag", "chunk_count"]
    assert (man["n"], man["dim"], man["metric_tag"], man["chunk_count"]) == (3, 8, 2, 1)
    assert len(man["segment_b3"]) == 32 and len(man["content_fingerprint"]) == 32
    assert segment_rows(db) == [f"annseg_gen:{sec}", f"annseg_id:{sec}", f"annseg_slot:{sec}"]
    assert m.ann_cache_status("sec") == {"source": "built", "refusal": None}
    m = None
    db.close()

    db, m = attached(path, e, "sec", "sec2")
    assert m.ann_cache_status("sec") is None
    assert [h.id for h in m.recall("sec", text="cat", k=3, options=W(0, 1, 0, 0))] == [i2, i1, i3]
    assert m.ann_cache_status("sec") == {"source": "loaded", "segment_b3": man["segment_b3"]}
    m.remember("sec", {"kind": "fact", "text": "bird"})
    assert m.ann_cache_status("sec") == {"source": "loaded", "segment_b3": man["segment_b3"]}
    m.remember("sec2", {"kind": "fact", "text": "fish"})
    assert m.ann_cache_status("sec") is None
    m = None
    db.close()

    db, m = attached(path, e, "sec")
    assert len(m.recall("sec", text="cat", k=3)) == 3
    assert m.ann_cache_status("sec") == {"source": "built", "refusal": "stale: unknown=true fp_match=false filled=3/3"}
    assert segment_rows(db) == []

    m.create_encrypted_region("empty", e)
    with pytest.raises(v.DataError, match="^nothing to persist: the sealed region has no live atoms$"):
        m.persist_ann_index("empty")
    db.close()


def test_manifest_counts_the_live_atoms_and_reopens_loaded(tmp_path):
    path = str(tmp_path / "x.db")
    e = v.MockEmbedder(8)
    db = connect(path)
    m = db.memory()
    m.create_encrypted_region("x", e)
    m.create_region("p", e)
    ids = m.remember_batch("x", [{"kind": k, "text": f"atom {i}"} for i, k in enumerate("abcab")])
    m.forget("x", [ids[0]])
    assert m.ann_cache_status("x") is None
    m.recall("x", text="atom", k=2)
    assert m.ann_cache_status("x") == {"source": "built", "refusal": None}
    man = m.persist_ann_index("X")
    assert man["n"] == 4 and man["metric_tag"] == 2 and len(man["segment_b3"]) == 32
    again = m.persist_ann_index("x")  # replaces the first: still one record
    assert again["segment_b3"] != man["segment_b3"] and again["content_fingerprint"] == man["content_fingerprint"]
    assert len(segment_rows(db)) == 3
    m = None
    db.close()

    db, m = attached(path, e, "x")
    assert len(m.recall("x", text="atom", k=10)) == 4
    assert m.ann_cache_status("x") == {"source": "loaded", "segment_b3": again["segment_b3"]}
    token = v.CancelToken()
    db.set_cancel(token)
    token.cancel()
    with pytest.raises(v.OperationalError, match="^the operation was cancelled$"):
        m.persist_ann_index("x")
    db.set_cancel(None)
    assert len(segment_rows(db)) == 3
    db.close()


class Tripping:
    """A Python embedder or reranker that trips the token it is given yet answers."""
    dim = 8
    metric = "cosine"
    model_id = "tripping"

    def __init__(self):
        self.calls = 0

    def embed_with_cancel(self, texts, token):
        self.calls += 1
        if token is not None:
            token.cancel()
        return v.MockEmbedder(8).embed(list(texts))

    def rerank_with_cancel(self, query, passages, token):
        self.calls += 1
        if token is not None:
            token.cancel()
        return [1.0] * len(passages)


def test_a_tripped_token_fails_the_recall_and_holds_nothing(tmp_path):
    db = connect(str(tmp_path / "c.db"))
    m = db.memory()
    m.create_encrypted_region("sec", v.MockEmbedder(8))
    ids = [m.remember("sec", {"kind": "fact", "text": t}) for t in TEXTS]
    cancelled = "^the operation was cancelled$"
    token = v.CancelToken()
    db.set_cancel(token)
    token.cancel()
    with pytest.raises(v.OperationalError, match=cancelled):
        m.recall("sec", text="cat", k=0)
    db.set_cancel(None)
    assert m.ann_cache_status("sec") is None

    # An embedder tripping the token it was handed, yet returning a vector.
    embedder = Tripping()
    m.create_encrypted_region("py", embedder)
    m.remember("py", {"kind": "fact", "text": "cat", "embedding": v.MockEmbedder(8).embed(["cat"])[0]})
    db.set_cancel(v.CancelToken())
    with pytest.raises(v.OperationalError, match=cancelled):
        m.recall("py", text="cat", k=1)
    assert embedder.calls == 1

    # A reranker tripping it over the pinned candidates of an encrypted
    # region: the recall fails and lets the candidates go.
    reranker = Tripping()
    m.set_reranker(reranker, strategy="replace")
    db.set_cancel(v.CancelToken())
    with pytest.raises(v.OperationalError, match=cancelled):
        m.recall("sec", text="cat", k=3)
    assert reranker.calls == 1
    db.set_cancel(None)
    m.clear_reranker()
    assert m.forget("sec", [ids[2]]).erased_count == 1
    assert [h.id for h in m.recall("sec", text="cat", k=3, options=W(0, 1, 0, 0))] == [ids[1], ids[0]]
    db.close()


CHILD = """
import sys
import time
import viduvurar as v
path, first = sys.argv[1], int(sys.argv[2])
db = v.connect(path, key="k", region_keys=True, options=v.DatabaseOptions(argon2_profile="iot"))
m = db.memory()
m.attach_existing_region("sec", v.MockEmbedder(8))
for i in range(first, first + 1000):
    m.remember_batch("sec", [{"kind": "fact", "text": f"atom {i} {j}"} for j in range(20)])
    print("persisting", flush=True)
    man = m.persist_ann_index("sec")
    print("persisted", man["segment_b3"].hex(), flush=True)
    time.sleep(0.3)
"""


def test_killed_while_persisting_leaves_a_whole_segment_or_none(tmp_path):
    path = str(tmp_path / "crash.db")
    e = v.MockEmbedder(8)
    db = connect(path)
    m = db.memory()
    m.create_encrypted_region("sec", e)
    m.remember_batch("sec", [{"kind": "fact", "text": f"seed {i}"} for i in range(400)])
    persisted = {m.persist_ann_index("sec")["segment_b3"]}
    m = None
    db.close()

    chooser = random.Random(23)
    first = 0
    for _ in range(8):
        child = subprocess.Popen([sys.executable, "-c", CHILD, path, str(first)], stdout=subprocess.PIPE, text=True)
        first += 1000
        rounds = chooser.randrange(1, 4)
        seen = 0
        for line in child.stdout:
            word, *rest = line.split()
            if word == "persisted":
                persisted.add(bytes.fromhex(rest[0]))
            elif word == "persisting":
                seen += 1
                if seen == rounds:
                    time.sleep(chooser.uniform(0, 0.6))
                    break
        child.kill()
        for line in child.stdout.read().splitlines():
            parts = line.split()
            if len(parts) > 1 and parts[0] == "persisted" and len(parts[1]) == 64:
                persisted.add(bytes.fromhex(parts[1]))
        child.wait()
        wait_until_unlocked(path)

        db, m = attached(path, e, "sec")  # the engine's open repairs what the kill left
        rows = segment_rows(db)
        assert len(rows) in (0, 3), rows
        live = db.query("SELECT count(*) FROM memory_atoms_d8_cosine_enc").rows[0][0]
        assert len(m.recall("sec", text="atom", k=5000)) == live
        status = m.ann_cache_status("sec")
        if status["source"] == "loaded":
            assert rows and len(status["segment_b3"]) == 32
        else:
            # No segment, or the last one persisted before the child's next
            # remember: never one whose parts are missing or whose key is gone.
            refusal = status["refusal"]
            assert refusal is None or refusal.startswith("stale: "), refusal
            assert (refusal is None) == (rows == [])
        m = None
        db.close()
    assert len(persisted) > 1
