"""Evicting atoms by policy and re-embedding a region from Python, over real
databases (rows checked with `db.query`)."""
import threading

import numpy as np
import pytest

import viduvurar as v
from memory_fixtures import db, file_db, m  # noqa: F401 (fixtures)

P = v.EvictionPolicy


def rows(db, sql, params=None):
    return db.query(sql, params).rows if params is not None else db.query(sql).rows


def E(i, dim=8):
    e = [0.0] * dim
    e[i] = 1.0
    return e


def region_id(db, name):
    return rows(db, "SELECT id FROM memory_regions WHERE name = $1", [name])[0][0]


def metadata(db, name):
    return rows(db, "SELECT metadata FROM memory_regions WHERE name = $1", [name])[0][0]


def fill(m, region, n, **extra):
    return m.remember_batch(region, [{"kind": "fact", "text": f"atom {i}", **extra} for i in range(n)])


def live_ids(m, region):
    return [h.id for h in m.fetch(region, "fact", limit=10_000)]


# ---- eviction ----------------------------------------------------------------------------------


@pytest.mark.parametrize("policy, message", [
    (P.lru(0.0), "LRU keep fraction must be finite and in (0, 1]"),
    (P.lru(-0.0), "LRU keep fraction must be finite and in (0, 1]"),
    (P.lru(1.5), "LRU keep fraction must be finite and in (0, 1]"),
    (P.lru(float("nan")), "LRU keep fraction must be finite and in (0, 1]"),
    (P.stale(0), "stale eviction age must be greater than zero"),
    (P.stale(-1), "stale eviction age must be greater than zero"),
    (P.low_importance(float("nan"), 0.5),
     "low-importance eviction thresholds must be finite and confidence must be between 0 and 1"),
    (P.low_importance(0.1, 1.5),
     "low-importance eviction thresholds must be finite and confidence must be between 0 and 1"),
    (P.low_importance(0.1, float("inf")),
     "low-importance eviction thresholds must be finite and confidence must be between 0 and 1"),
])
def test_policy_values_are_refused_before_the_region(m, policy, message):
    m.create_region("notes", v.MockEmbedder(8))
    a = m.remember("notes", {"kind": "fact", "text": "kept"})
    for region in ("notes", "nosuch"):
        with pytest.raises(v.DataError, match=f"^{message.replace('(', '[(]').replace(')', '[)]')}$"):
            m.evict(region, policy)
    assert live_ids(m, "notes") == [a]


def test_arguments_and_order_of_checks(db, m):
    m.create_region("notes", v.MockEmbedder(8))
    with pytest.raises(TypeError) as info:
        m.evict("notes", "lru")
    assert info.value.__notes__ == ["while processing 'policy'"]
    with pytest.raises(TypeError):
        m.evict(1, P.expired())
    with pytest.raises(v.ProgrammingError, match="^region 'nosuch' not found"):
        m.evict("nosuch", P.expired())
    # A tripped token comes first, before the policy's values.
    fill(m, "notes", 3)
    token = v.CancelToken()
    token.cancel()
    db.set_cancel(token)
    try:
        for policy in (P.lru(0.0), P.purge_region()):
            with pytest.raises(v.OperationalError, match="^the operation was cancelled$"):
                m.evict("notes", policy)
    finally:
        db.set_cancel(None)
    assert len(live_ids(m, "notes")) == 3
    # A policy is immutable and reusable, also across regions and threads.
    policy = P.purge_region()
    m.create_region("other", v.MockEmbedder(8))
    fill(m, "other", 2)
    box = {}
    t = threading.Thread(target=lambda: box.setdefault("n", m.evict("other", policy)))
    t.start()
    t.join()
    assert box["n"] == 2 and m.evict("notes", policy) == 3 and m.evict("notes", policy) == 0


def test_lru_keeps_the_recently_recalled(m):
    m.create_region("notes", v.MockEmbedder(8))
    ids = m.remember_batch("notes", [{"kind": "fact", "text": f"t{i}", "embedding": E(0 if i < 2 else 1)}
                                     for i in range(10)])
    assert [h.id for h in m.recall("notes", embedding=E(0), k=2)] == ids[:2]
    assert m.evict("notes", P.lru(0.5)) == 5
    assert live_ids(m, "notes") == ids[:2] + ids[7:]
    assert m.evict("notes", P.lru(1.0)) == 0


@pytest.mark.parametrize("n, keep, removed", [(100, 0.99, 0), (200, 0.99, 1), (10, 0.7, 3), (7, 0.5, 3)])
def test_lru_rounds_down_in_single_precision(m, n, keep, removed):
    m.create_region("notes", v.MockEmbedder(8))
    fill(m, "notes", n)
    m.remember("notes", {"kind": "fact", "text": "frozen", "immutable": True})
    assert m.evict("notes", P.lru(keep)) == removed
    assert len(live_ids(m, "notes")) == n + 1 - removed


def seed(m, region, rows_):
    return [m.remember(region, {"kind": "fact", "text": f"t{i}", **r}) for i, r in enumerate(rows_)]


CASES = {
    "stale": ([{}, {}, {}, {}, {"immutable": True}], P.stale(1), [0, 1, 2, 3], "recall two first"),
    "expired": ([{"expires_at": 1}, {}], P.expired(), [0], None),
    "purge": ([{}, {"immutable": True}, {}], P.purge_region(), [0, 1, 2], None),
    "predicate": ([{"payload": {"k": "v", "x": 1}}, {"payload": {"k": "w"}}, {"payload": {"k": "v"}, "immutable": True}],
                  P.predicate_match({"k": "v"}), [0], None),
    "low_importance": ([{"importance": 0.4, "confidence": 0.4}, {"importance": 0.4, "confidence": 0.6}],
                       P.low_importance(0.5, 0.5), [0], None),
    "low_importance_negative": ([{"importance": -2.0, "confidence": 0.0}, {"importance": 0.0, "confidence": 0.0}],
                                P.low_importance(-1.0, 0.0), [], None),
}


@pytest.mark.parametrize("encrypted", [False, True], ids=["plaintext", "encrypted"])
@pytest.mark.parametrize("case", list(CASES))
def test_policies_select_their_victims(file_db, encrypted, case):
    m = file_db[1].memory()
    atoms, policy, victims, note = CASES[case]
    (m.create_encrypted_region if encrypted else m.create_region)("notes", v.MockEmbedder(8))
    ids = seed(m, "notes", atoms)
    if note:
        # Recorded accesses do not count for stale: it reads the stored access count.
        m.recall("notes", text="t0 t1", k=2)
    removed = m.evict("notes", policy)
    assert removed == len(victims)
    gone = [ids[i] for i in victims]
    kept = [i for i in ids if i not in gone]
    assert [h.id if h else None for h in m.fetch_by_ids("notes", ids)] == [None if i in gone else i for i in ids]
    verdicts = {a.atom_id: a.verdict for a in m.verify("notes", ids)}
    assert all(verdicts[i] == "missing" for i in gone)
    assert all(verdicts[i] == ("authentic" if encrypted else "plaintext_unattested") for i in kept)
    assert m.region("notes") is not None  # the region itself stays, even after a purge


def test_no_row_names_a_victim(file_db):
    _, db = file_db
    m = db.memory()
    for encrypted in (False, True):
        name = "sealed" if encrypted else "plain"
        (m.create_encrypted_region if encrypted else m.create_region)(name, v.MockEmbedder(8))
        a = m.remember_if_absent_keyed(name, {"kind": "fact", "text": "a", "embedding": E(0)}, "key-a").id
        b = m.remember(name, {"kind": "fact", "text": "b", "embedding": E(0)})
        c = m.remember(name, {"kind": "fact", "text": "c", "embedding": [1.0, 0.1] + [0.0] * 6, "immutable": True})
        m.link(name, a, b, "causes")
        m.link(name, c, a, "refines")
        m.evolve(name, a, 2, 0.5)
        m.evolve(name, c, 2, 0.5)
        assert rows(db, "SELECT count(*) FROM memory_similarity_edges WHERE src_id = $1 OR dst_id = $1", [a])[0][0] > 0
        assert m.evict(name, P.lru(0.5)) == 1
        victim = ({a, b} - set(live_ids(m, name))).pop()
        for table, columns in (("memory_edges", ("src_id", "dst_id")), ("memory_similarity_edges", ("src_id", "dst_id")),
                               ("memory_similarity_policies", ("src_id",)), ("memory_idempotency", ("atom_id",))):
            where = " OR ".join(f"{c_} = $1" for c_ in columns)
            assert rows(db, f"SELECT count(*) FROM {table} WHERE {where}", [victim])[0][0] == 0, table
    # The sealed region's cached index went with its victims.
    assert m.ann_cache_status("sealed") is None


def test_predicate_match_none_holds_json_null(m):
    m.create_region("notes", v.MockEmbedder(8))
    ids = seed(m, "notes", [{"payload": {"k": "v"}}, {"payload": [1]}])
    assert m.evict("notes", P.predicate_match(None)) == 0
    assert live_ids(m, "notes") == ids
    assert m.evict("notes", P.predicate_match([1])) == 1
    with pytest.raises(TypeError):
        P.predicate_match({1, 2})


def test_an_external_callback_cannot_evict_what_it_scores(file_db):
    m = file_db[1].memory()
    m.create_encrypted_region("notes", v.MockEmbedder(8))
    ids = seed(m, "notes", [{"embedding": E(0)}, {"embedding": E(1)}])
    seen = []

    class Evicting:
        model_id = "evicting"

        def rerank_with_cancel(self, query, passages, token):
            try:
                m.evict("notes", P.purge_region())
            except v.OperationalError as e:
                seen.append(str(e))
            return [float(i) for i in range(len(passages))]

    m.set_reranker(Evicting(), strategy="replace")
    try:
        m.recall("notes", text="t0", k=2)
    finally:
        m.clear_reranker()
    assert len(seen) == 1 and seen[0] in {f"memory atom {i} is in use by an external callback" for i in ids}
    assert live_ids(m, "notes") == ids


# ---- re-embedding ------------------------------------------------------------------------------


class T16:
    """A Python embedder of dim 16 computing MockEmbedder(16)'s vectors; `hook(call)` runs first."""

    dim = 16
    metric = "cosine"

    def __init__(self, model_id="t16", hook=None):
        self.model_id = model_id
        self.hook = hook
        self.calls = 0

    def embed_with_cancel(self, texts, token):
        self.calls += 1
        if self.hook:
            self.hook(self.calls)
        return np.asarray(v.MockEmbedder(16).embed(list(texts)), dtype=np.float32)


# A plaintext region's shape table has its nearest-neighbour index persisted
# anew; an encrypted region's is not.
ANN_REBUILT = {False: True, True: False}


def shape_rows(db, table, name):
    return rows(db, f"SELECT id, embedding FROM {table} WHERE region_id = $1 ORDER BY id", [region_id(db, name)])


def test_reembed_with_the_same_embedder_changes_nothing(db, m):
    m.create_region("notes", v.MockEmbedder(8))
    fill(m, "notes", 3)
    before = shape_rows(db, "memory_atoms_d8_cosine", "notes")
    r = m.reembed_region("notes", v.MockEmbedder(8))
    assert (r.model_id, r.atoms_migrated, r.similarity_edges_rewoven, r.similarity_edges_cleared, r.ann_rebuilt) == (
        "mock-fnv1a-bow-v1", 0, 0, 0, False)
    assert isinstance(r, v.ReembedReport)
    assert shape_rows(db, "memory_atoms_d8_cosine", "notes") == before and metadata(db, "notes") is None


@pytest.mark.parametrize("encrypted", [False, True], ids=["plaintext", "encrypted"])
def test_reembed_to_another_dimension_moves_atoms_with_their_ids(file_db, encrypted):
    db = file_db[1]
    m = db.memory()
    (m.create_encrypted_region if encrypted else m.create_region)("notes", v.MockEmbedder(4))
    suffix = "_enc" if encrypted else ""
    a = m.remember_if_absent_keyed("notes", {"kind": "fact", "text": "alpha beta"}, "key-a").id
    b = m.remember("notes", {"kind": "fact", "text": "gamma", "expires_at": 2**62, "confidence": 0.25})
    c = m.remember("notes", {"kind": "fact", "text": "delta"})
    m.link("notes", a, b, "causes")
    ids = [a, b, c]
    r = m.reembed_region("notes", v.MockEmbedder(8))
    assert r.atoms_migrated == 3 and r.model_id == "mock-fnv1a-bow-v1"
    assert r.ann_rebuilt is ANN_REBUILT[encrypted]
    new = rows(db, f"SELECT id FROM memory_atoms_d8_cosine{suffix} WHERE region_id = $1 ORDER BY id",
               [region_id(db, "notes")])
    assert [x[0] for x in new] == ids
    assert rows(db, f"SELECT count(*) FROM memory_atoms_d4_cosine{suffix} WHERE region_id = $1",
                [region_id(db, "notes")])[0][0] == 0
    ident = m.region("notes")
    assert (ident.dim, ident.metric, ident.model_id) == (8, "cosine", "mock-fnv1a-bow-v1")
    assert metadata(db, "notes") is None
    # Everything kept with the ids: edges, the idempotency record, expiry and confidence.
    assert [(e["src"], e["dst"], e["kind"]) for e in m.fetch_edges("notes")] == [(a, b, "causes")]
    again = m.remember_if_absent_keyed("notes", {"kind": "fact", "text": "alpha beta"}, "key-a")
    assert (again.id, again.inserted) == (a, False)
    hit = m.fetch_by_ids("notes", [b])[0]
    assert hit.confidence == 0.25
    assert [h.id for h in m.recall("notes", text="gamma", k=1)] == [b]
    if encrypted:
        assert {t.verdict for t in m.verify("notes", ids)} == {"authentic"}
    # The vectors are the new embedder's.
    if not encrypted:
        got = {i: list(e) for i, e in shape_rows(db, "memory_atoms_d8_cosine", "notes")}
        want = dict(zip(ids, v.MockEmbedder(8).embed(["alpha beta", "gamma", "delta"])))
        assert all(np.allclose(np.asarray(got[i], dtype=np.float32), np.asarray(want[i], dtype=np.float32))
                   for i in ids)
    # Done: the same call again reports zeros.
    assert m.reembed_region("notes", v.MockEmbedder(8)).atoms_migrated == 0


def test_atoms_without_text_refuse_the_reembed(db, m):
    m.create_region("r", v.MockEmbedder(8))
    m.remember("r", {"kind": "fact", "text": "", "embedding": E(0)})
    m.remember("r", {"kind": "fact", "text": "has text"})
    db.execute("UPDATE memory_regions SET metadata = '{\"owner\":\"x\"}' WHERE name = 'r'")
    before = metadata(db, "r")
    with pytest.raises(v.DataError, match=(
            r"^region 'r' has 1 atom\(s\) stored with a vector but no text, so no new vector can be computed for "
            r"them; re-embedding would leave them on the old model's vectors while reporting the region converted$")):
        m.reembed_region("r", T16())
    assert metadata(db, "r") == before
    assert m.region("r").dim == 8


def test_arguments_are_converted_first(m):
    with pytest.raises(TypeError) as info:
        m.reembed_region(5, v.MockEmbedder(8))
    assert info.value.__notes__ == ["while processing 'name'"]
    with pytest.raises(v.ProgrammingError, match=r"^region 'nosuch' not found \(call create_region first\)$"):
        m.reembed_region("NoSuch", v.MockEmbedder(8))


def test_drop_and_reclassify_wait_for_a_running_reembed(db, m):
    m.create_region("busy", v.MockEmbedder(8))
    fill(m, "busy", 5)
    entered, release = threading.Event(), threading.Event()

    def block(call):
        entered.set()
        assert release.wait(30)

    box = {}

    def run():
        try:
            box["report"] = m.reembed_region("busy", T16(hook=block))
        except BaseException as e:  # noqa: BLE001 - handed back to the test
            box["error"] = e

    t = threading.Thread(target=run)
    t.start()
    try:
        assert entered.wait(30)
        rid = region_id(db, "busy")
        for call in (lambda: m.drop_region("busy"), lambda: m.reclassify_region("busy", "m2")):
            with pytest.raises(v.OperationalError, match=f"^memory region {rid} is in use by another operation$"):
                call()
    finally:
        release.set()
        t.join()
    assert "error" not in box, box.get("error")
    assert box["report"].atoms_migrated == 5
    assert m.region("busy").model_id == "t16"
    m.drop_region("busy")
    assert m.region("busy") is None


def test_a_cancelled_reembed_stops_and_resumes(db, m):
    m.create_region("s", v.MockEmbedder(8))
    ids = fill(m, "s", 300)
    token = v.CancelToken()

    def cancel_on_second(call):
        if call == 2:
            token.cancel()

    db.set_cancel(token)
    try:
        with pytest.raises(v.OperationalError, match="^the operation was cancelled$"):
            m.reembed_region("s", T16("py-e2", cancel_on_second))
    finally:
        db.set_cancel(None)
    mark = metadata(db, "s")
    assert mark["reembed_to_model"] == "py-e2" and mark["reembed_phase"] == "vectors"
    assert mark["reembed_done_through"] == ids[255]
    stopped = "^region 's' stopped during re-embedding to 'py-e2'; resume reembed_region before using it$"
    with pytest.raises(v.DataError, match=stopped):
        m.attach_existing_region("s", T16("py-e2"))
    with pytest.raises(v.DataError, match=stopped):
        m.recall("s", text="atom", k=1)
    with pytest.raises(v.DataError, match=(r"^region 's' is part-way through a re-embed to model 'py-e2' "
                                           r"\(16 dim, cosine\); finish that one before starting another$")):
        m.reembed_region("s", v.MockEmbedder(32))
    # Resumed with the same target: only the rest is converted.
    r = m.reembed_region("s", T16("py-e2"))
    assert (r.atoms_migrated, r.model_id) == (len(ids) - 256, "py-e2")
    assert metadata(db, "s") is None
    table = shape_rows(db, "memory_atoms_d16_cosine", "s")
    assert [i for i, _ in table] == ids
    want = v.MockEmbedder(16).embed([f"atom {i}" for i in range(300)])
    assert all(np.allclose(np.asarray(e, dtype=np.float32), np.asarray(w, dtype=np.float32))
               for (_, e), w in zip(table, want))


def test_embedder_failures_leave_the_region_as_it_was(db, m):
    m.create_region("f", v.MockEmbedder(8))
    ids = fill(m, "f", 257)

    class Short(T16):
        def embed_with_cancel(self, texts, token):
            return super().embed_with_cancel(texts, token)[:-1]

    with pytest.raises(v.OperationalError, match=(
            "^embedding backend error: embed_with_cancel returned 255 vectors for 256 texts$")):
        m.reembed_region("f", Short())
    assert metadata(db, "f") is None and m.region("f").dim == 8

    def boom(call):
        if call == 2:
            raise ValueError("boom")

    with pytest.raises(v.OperationalError, match="^embedding backend error: ValueError: boom$"):
        m.reembed_region("f", T16(hook=boom))
    assert metadata(db, "f")["reembed_done_through"] == ids[255]
    assert [i for i, _ in shape_rows(db, "memory_atoms_d8_cosine", "f")] == [ids[256]]
    assert m.reembed_region("f", T16()).atoms_migrated == 1
