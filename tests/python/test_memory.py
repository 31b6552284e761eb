"""The memory store from Python: the Memory and MemoryMaintenance capabilities,
regions and embedders, atom dicts and writes, reads, counts and the options."""
import math
import threading
import time

import numpy as np
import pytest

import viduvurar as v
from memory_fixtures import IOT, db, file_db, m, opts  # noqa: F401 (fixtures)


@pytest.fixture
def notes(m):
    """A plaintext region "notes" over MockEmbedder(4)."""
    m.create_region("notes", v.MockEmbedder(4))
    return m


def run_in_thread(fn):
    box = {}

    def target():
        try:
            box["result"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed back to the test
            box["error"] = e

    t = threading.Thread(target=target)
    t.start()
    t.join()
    if "error" in box:
        raise box["error"]
    return box["result"]


def rows(db, sql, params=None):
    return db.query(sql, params).rows if params is not None else db.query(sql).rows


class PyEmbedder:
    """A Python embedder of dim 4 whose result is chosen per test."""

    dim = 4
    metric = "cosine"
    model_id = "py-1"

    def __init__(self, produce=None):
        self.produce = produce or (lambda texts: [[1.0, 0.0, 0.0, 0.0] for _ in texts])
        self.calls = []

    def embed_with_cancel(self, texts, token):
        self.calls.append((list(texts), threading.get_ident()))
        return self.produce(texts)


# ---- the surface -------------------------------------------------------------

MEMORY_CLASSES = [
    "Memory", "RecallOptions", "MockEmbedder", "AtomHit", "RememberOutcome", "MemoryMaintenance",
    "MemoryRegionInfo", "MemoryRegionInventory", "EvictionPolicy", "ErasureReceipt", "ReembedReport",
    "RegionIdentity", "SlotErasure", "AtomAttestation", "MockReranker",
]


def test_memory_classes_follow_the_vector_functions_in_all():
    names = v.__all__
    start = names.index("Memory")
    assert names[start - 5:start] == ["vector_l2_squared", "vector_inner_product", "vector_cosine",
                                      "vector_distance", "vector_normalize"]
    assert names[start:start + len(MEMORY_CLASSES)] == MEMORY_CLASSES
    for cls in (v.Memory, v.MemoryMaintenance, v.AtomHit, v.EvictionPolicy, v.RememberOutcome, v.ErasureReceipt,
                v.AtomAttestation, v.SlotErasure):
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(TypeError):
        v.RecallOptions(None)
    assert isinstance(v.RecallOptions(payload_filter=None), v.RecallOptions)
    assert isinstance(v.EvictionPolicy.lru(0.5), v.EvictionPolicy)
    with pytest.raises(TypeError):
        v.EvictionPolicy.expired(1)


SIGNATURES = {
    v.Memory: {
        "create_region": "($self, name, embedder)",
        "regions": "($self)",
        "recall": "($self, region, *, text=None, embedding=None, k=10, kinds=None, options=None)",
        "preflight_mmr": "($self, region, *, k=4, fetch_k=20, lambda_mult=0.5)",
        "recall_mmr": "($self, region, *, text=None, embedding=None, k=4, fetch_k=20, lambda_mult=0.5, kinds=None, "
                      "options=None)",
        "profile": "($self, region, *, text=None, embedding=None, k=10, kinds=None, options=None, edge_limit=500)",
        "fetch": "($self, region, kind, *, payload_filter=None, limit=100, newest=False, after_id=None)",
        "link": "($self, region, src, dst, kind, weight=1.0)",
        "forget": "($self, region, ids, force=False, cascade_dependents=False)",
        "fetch_edges": "($self, region, *, src=None, dst=None, kind=None, limit=1000)",
        "summarize": "($self, region, since_micros, *, after_kind=None, limit=256)",
        "set_reranker": '($self, reranker, *, strategy="rrf", rrf_k=20.0)',
    },
    v.MemoryMaintenance: {
        "fetch": "($self, region, kind=None, *, payload_filter=None, limit=100, newest=False, after_id=None)",
        "forget": "($self, region, ids, force=False)",
    },
    v.MockEmbedder: {"embed_with_cancel": "($self, texts, cancel_token=None)"},
    v.MockReranker: {"rerank_with_cancel": "($self, query, passages, cancel_token=None)"},
}

DOCS = {
    (v.Memory, "drop_region"): None,
    (v.Memory, "fetch_one"): None,
    (v.Memory, "count"): None,
    (v.Memory, "fetch_last"): "The most recently created atom of `kind`, if any.",
    (v.Memory, "create_encrypted_region"): "Create an encrypted region (per-atom sealing + crypto-erasure). "
                                           "Requires the\ndatabase to have been opened with `region_keys=True`.",
    (v.Memory, "set_reranker"): "Attach a cross-encoder reranker applied in `recall` before truncation.\n"
                                "`reranker` is a built-in `MockReranker`/`CrossEncoder` or any object with\n"
                                "`model_id` + `rerank_with_cancel(query, passages, cancel_token)`. `strategy`\n"
                                "is \"rrf\" (reciprocal-rank fusion, damping `rrf_k`) or \"replace\".",
    (v.MemoryMaintenance, "inventory"): "Region metadata and counts from one key-lifecycle-guarded inventory "
                                        "pass;\nunreadable rows carry an error.",
    (v.MockEmbedder, "embed_queries"): "Query-side embedding (symmetric for the mock: equals `embed`).",
    (v.MockEmbedder, "embed"): None,
    (v.EvictionPolicy, "lru"): "Keep the top `keep_fraction` (0.0..=1.0) by recency; drop the rest.",
}


def test_signatures_and_docstrings():
    assert v.MockEmbedder.__text_signature__ == '(dim, metric="cosine")'
    assert v.MockReranker.__text_signature__ == "()"
    assert v.RecallOptions.__text_signature__ == (
        "(*, payload_filter=None, weights=None, as_of_micros=None, graph_expand=None, include_superseded=False)")
    for cls, members in SIGNATURES.items():
        for name, sig in members.items():
            assert getattr(cls, name).__text_signature__ == sig, (cls.__name__, name)
    for (cls, name), doc in DOCS.items():
        assert getattr(cls, name).__doc__ == doc, (cls.__name__, name)
    assert v.EvictionPolicy.low_importance.__text_signature__ == "(importance_threshold, confidence_threshold)"
    assert v.RegionIdentity.model_id.__doc__ == "The model the region records."
    assert v.MemoryRegionInfo.model_id.__doc__ is None
    getters = ["name", "dim", "metric", "encrypted", "model_id"]
    for cls in (v.RegionIdentity, v.MemoryRegionInfo):
        assert [n for n in vars(cls) if n in getters] == getters
    assert v.Memory.__doc__.startswith("The memory engine over a `Database`. Obtain via `db.memory()`.")


def test_result_attributes_are_read_only(notes):
    a = notes.remember("notes", {"kind": "fact", "text": "x"})
    hit = notes.fetch_one("notes", a)
    for attr in ("text", "id", "payload", "relevance"):
        with pytest.raises(AttributeError):
            setattr(hit, attr, 1)


# ---- capabilities and threads ----------------------------------------------------


def test_memory_objects_share_one_engine(file_db):
    _, db = file_db
    m1, m2 = db.memory(), db.memory()
    assert m1 is not m2
    rid = m1.create_region("shared", v.MockEmbedder(4))
    a = m2.remember("shared", {"kind": "fact", "text": "one"})
    assert m1.fetch_one("shared", a).text == "one"
    assert m2.count("shared", "fact") == 1
    assert m1.region("shared") is not None and rid >= 0


def test_maintenance_of_a_fresh_database_finds_no_schema(db):
    with pytest.raises(v.DataError, match="^memory schema is not present$"):
        db.memory_maintenance()


def test_maintenance_reports_a_missing_column_first_in_order(db):
    db.execute("CREATE TABLE memory_regions (rid INTEGER PRIMARY KEY, name TEXT, embedding_dim INTEGER)")
    with pytest.raises(v.DataError, match=r"^incompatible memory schema: memory_regions lacks 'id'$"):
        db.memory_maintenance()


def test_capabilities_cross_threads_and_outlive_the_handle(file_db):
    _, db = file_db
    m = db.memory()
    m.create_region("notes", v.MockEmbedder(4))
    m.remember("notes", {"kind": "fact", "text": "alpha"})
    mm = db.memory_maintenance()
    with pytest.raises(v.ProgrammingError, match="pass its Memory or MemoryMaintenance capability across threads"):
        run_in_thread(db.memory)
    with pytest.raises(v.ProgrammingError):
        run_in_thread(db.memory_maintenance)
    assert run_in_thread(lambda: m.count("notes", "fact")) == 1
    assert run_in_thread(lambda: mm.count("notes")) == 1
    db.close()
    assert run_in_thread(lambda: m.fetch("notes", "fact")[0].text) == "alpha"
    assert mm.count("notes") == 1
    with pytest.raises(v.ProgrammingError, match="closed Database"):
        db.memory()


def test_engine_is_shared_through_the_registry_while_alive(file_db):
    path, db = file_db
    m = db.memory()
    m.create_region("notes", v.MockEmbedder(4))
    db.close()

    def other_thread():
        d2 = v.connect(path, key="k", region_keys=True)
        try:
            # the engine of `m` is still alive: its attached region serves here
            return d2.memory().count("notes", "fact")
        finally:
            d2.close()

    assert run_in_thread(other_thread) == 0


def test_cancelled_token_refuses_every_data_method(notes, db):
    a = notes.remember("notes", {"kind": "fact", "text": "x"})
    token = v.CancelToken()
    token.cancel()
    db.set_cancel(token)
    try:
        for call in (lambda: notes.count("notes", "fact"), lambda: notes.fetch_one("notes", a),
                     lambda: notes.remember("notes", {"kind": "fact", "text": "y"}), lambda: notes.regions(),
                     lambda: notes.region("notes"), lambda: notes.create_region("other", v.MockEmbedder(4)),
                     lambda: notes.attach_existing_region("notes", v.MockEmbedder(4))):
            with pytest.raises(v.OperationalError, match="^the operation was cancelled$"):
                call()
    finally:
        db.set_cancel(None)
    assert notes.count("notes", "fact") == 1


# ---- embedders -------------------------------------------------------------------


def test_mock_embedder():
    e = v.MockEmbedder(4)
    out = e.embed(["hello world", "a a", ""])
    assert out == [[0.0, 0.0, 0.0, 2.0], [2.0, 0.0, 0.0, 0.0], [0.0, 0.0, 0.0, 0.0]]
    assert all(isinstance(x, float) for row in out for x in row)
    assert e.embed_queries(["hello world"]) == e.embed(["hello world"])
    assert e.embed([]) == []
    assert (e.dim, e.metric, e.model_id) == (4, "cosine", "mock-fnv1a-bow-v1")
    assert v.MockEmbedder(4, "COS").metric == "cosine"
    assert v.MockEmbedder(65535, metric="Inner_Product").metric == "inner"
    token = v.CancelToken()
    token.cancel()
    with pytest.raises(v.OperationalError, match="^embedding operation interrupted$"):
        e.embed_with_cancel(["a"], token)
    with pytest.raises(TypeError):
        e.embed("abc")


@pytest.mark.parametrize("dim, error", [
    (0, ValueError), (65536, ValueError), (True, ValueError), (1.5, TypeError), (2**70, OverflowError),
])
def test_mock_embedder_dim_refused(dim, error):
    with pytest.raises(error):
        v.MockEmbedder(dim)


def test_mock_embedder_metric_refused():
    with pytest.raises(ValueError, match=r"^unknown embedding metric ' cosine' \(cosine\|l2\|inner\)$"):
        v.MockEmbedder(4, " Cosine")


def test_python_embedder_accepts_arrays_and_lists_on_the_calling_thread(notes):
    shapes = [
        lambda texts: np.ones((len(texts), 4), dtype=np.float32),
        lambda texts: np.ones((len(texts), 8), dtype=np.float64)[:, ::2],
        lambda texts: [[1, 2, 3, 4] for _ in texts],
        lambda texts: tuple((1.0, 0.5, 0.25, 0.125) for _ in texts),
    ]
    for i, produce in enumerate(shapes):
        e = PyEmbedder(produce)
        name = f"py{i}"
        notes.create_region(name, e)
        atom_id = notes.remember(name, {"kind": "fact", "text": "hello"})
        assert notes.fetch_one(name, atom_id).text == "hello"
        assert e.calls == [(["hello"], threading.get_ident())]


def test_python_embedder_failures_leave_nothing_behind(db, notes):
    cases = [
        (lambda t: [[1.0, 0, 0, 0], [1.0, 0, 0, 0]], v.OperationalError,
         "embedding backend error: embed_with_cancel returned 2 vectors for 1 texts"),
        (lambda t: [[1.0, 0, 0]], v.OperationalError,
         "embedding backend error: embed_with_cancel returned dim 3 != declared dim 4"),
        (lambda t: (_ for _ in ()).throw(ValueError("boom")), v.OperationalError,
         "embedding backend error: ValueError: boom"),
        # the write paths report a cancelled embedder as the cancelled operation
        (lambda t: (_ for _ in ()).throw(InterruptedError()), v.OperationalError, "the operation was cancelled"),
        (lambda t: ([1.0, 0, 0, 0] for _ in t), v.OperationalError, "embedding backend error: TypeError: "),
        (lambda t: "abcd", v.OperationalError, "embedding backend error: TypeError: Can't extract `str` to `Vec`"),
        (lambda t: [["a", "b", "c", "d"]], v.OperationalError, "embedding backend error: TypeError: "),
        (lambda t: [[float("nan"), 0, 0, 0]], v.DataError,
         "passage embedding for region 'py' has a non-finite component at index 0"),
    ]
    e = PyEmbedder()
    notes.create_region("py", e)
    before = rows(db, "SELECT count(*) FROM memory_atoms_d4_cosine")
    meta = rows(db, "SELECT value FROM memory_meta ORDER BY key")
    for produce, error, message in cases:
        e.produce = produce
        with pytest.raises(error) as info:
            notes.remember("py", {"kind": "fact", "text": "t"})
        assert str(info.value).startswith(message), str(info.value)
        assert rows(db, "SELECT count(*) FROM memory_atoms_d4_cosine") == before
        assert rows(db, "SELECT value FROM memory_meta ORDER BY key") == meta


@pytest.mark.parametrize("attrs, error, message", [
    (dict(model_id=" DEFAULT "), ValueError,
     "embedder model_id must be a nonblank string other than 'unknown' or 'default'"),
    (dict(model_id="UNKNOWN"), ValueError, "embedder model_id"),
    (dict(model_id="   "), ValueError, "embedder model_id"),
    (dict(dim=0), ValueError, "embedder dim must be a positive integer no greater than 65535"),
    (dict(dim=True), ValueError, "embedder dim must be"),
    (dict(metric="dot product"), ValueError, r"unknown embedding metric 'dot product' \(cosine\|l2\|inner\)"),
    (dict(embed_with_cancel="no"), TypeError,
     r"embedder must provide a callable embed_with_cancel\(texts, cancel_token\) method"),
    (dict(embed_queries_with_cancel="no"), TypeError, "embedder embed_queries_with_cancel attribute must be callable"),
])
def test_python_embedder_shape_refused_before_anything_is_created(db, m, attrs, error, message):
    e = PyEmbedder()
    for k, val in attrs.items():
        setattr(e, k, val)
    with pytest.raises(error, match=message):
        m.create_region("bad", e)
    assert m.region("bad") is None


def test_python_embedder_model_id_is_trimmed_and_queries_fall_back(m):
    e = PyEmbedder()
    e.model_id = "  my-model \u2003"
    m.create_region("trim", e)
    assert m.region("trim").model_id == "my-model"


# ---- regions ---------------------------------------------------------------------------


def test_regions_create_attach_and_identities(m):
    e = v.MockEmbedder(4)
    rid = m.create_region("Notes", e)
    assert rid == m.attach_existing_region("NOTES", e) == m.create_region("notes", e)
    assert repr(m.region("NOTES")) == (
        'RegionIdentity(name="notes", dim=4, metric="cosine", encrypted=false, model_id="mock-fnv1a-bow-v1")')
    assert m.region("none") is None
    with pytest.raises(v.ProgrammingError, match=r"^region 'nope' not found \(call create_region first\)$"):
        m.attach_existing_region("nope", e)
    with pytest.raises(v.ProgrammingError, match="^per-region cryptographic erasure is not enabled for this database$"):
        m.create_encrypted_region("secret", e)
    m.create_region("b", v.MockEmbedder(8, "l2"))
    m.create_region("A", e)
    assert [r.name for r in m.regions()] == ["a", "b", "notes"]
    b = m.regions()[1]
    assert (b.dim, b.metric, b.encrypted, b.model_id) == (8, "l2", False, "mock-fnv1a-bow-v1")
    with pytest.raises(TypeError) as info:
        m.create_region(1, e)
    assert info.value.__notes__ == ["while processing 'name'"]
    with pytest.raises(v.DataError, match="exists with dim 4, embedder has dim 8"):
        m.attach_existing_region("notes", v.MockEmbedder(8))


def test_region_not_attached_after_reopen(tmp_path):
    path = str(tmp_path / "r.db")
    db = v.connect(path, key="k", options=opts())
    m = db.memory()
    m.create_region("notes", v.MockEmbedder(4))
    a = m.remember("notes", {"kind": "fact", "text": "kept"})
    db.close()
    del m
    db = v.connect(path, key="k", options=opts())
    m = db.memory()
    assert m.region("notes").dim == 4
    with pytest.raises(v.ProgrammingError, match=r"^region 'notes' exists but is not attached to an embedder in this "
                                                 r"engine \(call attach_existing_region first\)$"):
        m.count("notes", "fact")
    m.attach_existing_region("notes", v.MockEmbedder(4))
    assert m.fetch_one("notes", a).text == "kept"
    db.close()


def test_encrypted_regions_on_a_file_database(file_db):
    _, db = file_db
    m = db.memory()
    m.create_encrypted_region("Secret", v.MockEmbedder(4))
    a = m.remember("secret", {"kind": "fact", "text": "sealed text", "payload": {"x": 1}})
    hit = m.fetch_one("SECRET", a)
    assert (hit.text, hit.payload) == ("sealed text", {"x": 1})
    assert m.region("secret").encrypted is True
    assert m.count("secret", "fact") == 1
    assert rows(db, "SELECT count(*) FROM memory_atoms_d4_cosine_enc") == [(1,)]


# ---- atom dicts and writes ----------------------------------------------------------------


@pytest.mark.parametrize("atom, error, message", [
    ({}, ValueError, "^atom dict missing 'kind'$"),
    ({"kind": "fact"}, ValueError, "^atom dict missing 'text'$"),
    ({"kind": 1}, TypeError, None),
    ({"kind": None, "text": "t"}, TypeError, None),
    ({"kind": "f", "text": "t", "immutable": 1}, TypeError, None),
    ({"kind": "f", "text": "t", "importance": "high"}, TypeError, None),
    ({"kind": "f", "text": "t", "created_at": 1.5}, TypeError, None),
    ({"kind": "f", "text": "t", "expires_at": 2**64}, OverflowError, None),
    ({"kind": "f", "text": "t", "embedding": "abcd"}, TypeError, "Can't extract `str` to `Vec`"),
    ({"kind": "f", "text": "t", "payload": {1, 2}}, TypeError, None),
    ({"kind": "f", "text": "t", "payload": {"x": float("nan")}}, v.DataError, "invalid JSON"),
    ({"kind": "f", "text": "t", "importance": 1e39}, v.DataError, "^atom importance must be finite$"),
    ({"kind": "f", "text": "t", "confidence": 1.5}, v.DataError, "^atom confidence must be between 0 and 1$"),
    ({"kind": "f", "text": "t", "embedding": [1.0, 2.0, 3.0]}, v.DataError,
     "region 'notes' exists with dim 4, embedder has dim 3"),
])
def test_atom_dict_refusals(db, notes, atom, error, message):
    with pytest.raises(error, match=message) as info:
        notes.remember("notes", atom)
    assert not getattr(info.value, "__notes__", None)
    assert rows(db, "SELECT count(*) FROM memory_atoms_d4_cosine") == [(0,)]


def test_atom_dict_defaults_and_accepted_values(notes):
    class Sub(dict):
        pass

    a = notes.remember("notes", Sub(kind="fact", text="plain", score=0.9, importance=None, payload=None))
    hit = notes.fetch_one("notes", a)
    assert (hit.importance, hit.confidence, hit.payload, hit.expires_at, hit.immutable) == (0.0, 1.0, None, None, False)
    assert (hit.relevance, hit.distance, hit.graph_depth) == (None, None, None)
    b = notes.remember("notes", {"kind": "fact", "text": "t", "embedding": np.array([1, 0, 0, 0], dtype=np.float32),
                                 "immutable": np.True_, "importance": 0.1, "created_at": 5, "expires_at": 2**62})
    hit = notes.fetch_one("notes", b)
    assert hit.immutable is True and hit.importance == 0.10000000149011612
    assert (hit.created_at, hit.expires_at) == (5, 2**62)
    c = notes.remember("notes", {"kind": "fact", "text": "t", "embedding": (1, 2, 3, 4), "payload": [1, {"b": 2}]})
    assert notes.fetch_one("notes", c).payload == [1, {"b": 2}]
    p1 = notes.fetch_one("notes", c).payload
    p1.append(3)
    assert notes.fetch_one("notes", c).payload == [1, {"b": 2}]


def test_argument_notes_name_the_argument(notes):
    with pytest.raises(TypeError) as info:
        notes.remember("notes", [])
    assert info.value.__notes__ == ["while processing 'atom'"]
    with pytest.raises(TypeError) as info:
        notes.remember_batch("notes", "abc")
    assert info.value.__notes__ == ["while processing 'atoms'"]
    with pytest.raises(TypeError) as info:
        notes.remember_if_absent_keyed("notes", {}, 5)
    assert info.value.__notes__ == ["while processing 'key'"]
    with pytest.raises(OverflowError) as info:
        notes.fetch_one("notes", 2**63)
    assert info.value.__notes__ == ["while processing 'atom_id'"]
    with pytest.raises(TypeError) as info:
        notes.fetch_by_ids("notes", "123")
    assert info.value.__notes__ == ["while processing 'ids'"]


def test_batches_are_all_or_nothing(db, notes):
    good = {"kind": "fact", "text": "ok"}
    with pytest.raises(ValueError, match="atom dict missing 'text'"):
        notes.remember_batch("notes", [good, {"kind": "fact"}, good])
    with pytest.raises(v.DataError, match="atom confidence"):
        notes.remember_batch("notes", [good, {"kind": "fact", "text": "x", "confidence": -1.0}])
    assert rows(db, "SELECT count(*) FROM memory_atoms_d4_cosine") == [(0,)]
    assert notes.remember_batch("nosuch", []) == []
    ids = notes.remember_batch("notes", [good, good, good])
    assert ids == [ids[0], ids[0] + 1, ids[0] + 2]


def test_keyed_remember(notes):
    atom = {"kind": "fact", "text": "once"}
    first = notes.remember_if_absent_keyed("notes", atom, "k1")
    again = notes.remember_if_absent_keyed("notes", atom, "k1")
    assert (first.id, first.inserted, again.id, again.inserted) == (first.id, True, first.id, False)
    assert repr(first) == f"RememberOutcome(id={first.id}, inserted=true)"
    assert repr(again) == f"RememberOutcome(id={first.id}, inserted=false)"
    with pytest.raises(v.DataError, match=f"^idempotency key is already bound to atom {first.id} with a different "
                                          "request$"):
        notes.remember_if_absent_keyed("notes", {"kind": "fact", "text": "changed"}, "k1")
    assert notes.fetch_one("notes", first.id).text == "once"
    out = notes.remember_if_absent_keyed_batch("notes", [(atom, "k1"), ({"kind": "fact", "text": "two"}, "k2")])
    assert [(o.id == first.id, o.inserted) for o in out] == [(True, False), (False, True)]
    with pytest.raises(v.DataError, match="^empty idempotency key$"):
        notes.remember_if_absent_keyed("notes", atom, "")
    with pytest.raises(ValueError, match="expected tuple of length 2, but got tuple of length 3"):
        notes.remember_if_absent_keyed_batch("notes", [(atom, "k", 1)])
    assert notes.remember_if_absent_keyed_batch("nosuch", []) == []


# ---- reads ------------------------------------------------------------------------------------


def test_fetch_by_ids_and_hit_repr(notes):
    a = notes.remember("notes", {"kind": "fact", "text": "a", "importance": 0.5})
    b = notes.remember("notes", {"kind": "fact", "text": "b"})
    got = notes.fetch_by_ids("notes", [b, 404, a])
    assert [h.id if h else None for h in got] == [b, None, a]
    assert notes.fetch_by_ids("notes", ()) == []
    with pytest.raises(v.DataError, match=f"^atom ids must be unique; duplicate id {a}$"):
        notes.fetch_by_ids("notes", [a, b, a])
    assert repr(got[2]) == f'AtomHit(id={a}, kind="fact", importance=0.5000, relevance=None)'
    odd = notes.remember("notes", {"kind": 'say "hi"\n', "text": "q"})
    assert repr(notes.fetch_one("notes", odd)) == (
        f'AtomHit(id={odd}, kind="say \\"hi\\"\\n", importance=0.0000, relevance=None)')


def test_fetch_pages_counts_and_kinds(db, notes):
    now = int(time.time() * 1e6)
    ids = notes.remember_batch("notes", [{"kind": "fact", "text": f"t{i}", "payload": {"n": i % 2}} for i in range(6)])
    notes.remember("notes", {"kind": "fact", "text": "gone", "expires_at": now - 1})
    notes.remember("notes", {"kind": "Fact", "text": "other kind"})
    assert [h.id for h in notes.fetch("notes", "fact")] == ids
    assert [h.id for h in notes.fetch("notes", "fact", limit=2, newest=True)] == ids[-2:]
    assert [h.id for h in notes.fetch("notes", "fact", limit=2, after_id=ids[1])] == ids[2:4]
    assert [h.id for h in notes.fetch("notes", "fact", payload_filter={"n": 1})] == ids[1::2]
    assert [h.id for h in notes.fetch("notes", "fact", limit=2**64 - 1)] == ids
    assert notes.fetch("notes", "fact", limit=0) == []
    assert notes.fetch("NOTES", "fact", after_id=None, newest=np.False_)[0].id == ids[0]
    with pytest.raises(OverflowError):
        notes.fetch("notes", "fact", limit=-1)
    with pytest.raises(TypeError):
        notes.fetch("notes", None)
    assert notes.count("notes", "fact") == 6
    assert notes.count("Notes", "Fact") == 1
    assert notes.count("notes", "nothing") == 0
    assert notes.fetch_last("notes", "fact").id == ids[-1]
    assert notes.fetch_last("notes", "FACT") is None
    with pytest.raises(v.ProgrammingError, match=r"^region 'nosuch' not found \(call create_region first\)$"):
        notes.count("NoSuch", "fact")


def test_encrypted_count_skips_expired(file_db):
    _, db = file_db
    m = db.memory()
    m.create_encrypted_region("sec", v.MockEmbedder(4))
    now = int(time.time() * 1e6)
    m.remember_batch("sec", [{"kind": "k", "text": "a"}, {"kind": "k", "text": "b", "expires_at": now - 5},
                             {"kind": "j", "text": "c"}])
    assert (m.count("sec", "k"), m.count("sec", "j"), m.count("sec", "x")) == (1, 1, 0)
    assert [h.text for h in m.fetch("sec", "k", limit=2**64 - 1)] == ["a"]


# ---- recall-style arguments and options --------------------------------------------------------


def test_recall_arguments_are_checked_before_the_region(notes):
    with pytest.raises(ValueError, match=r"^text= or embedding= is required$"):
        notes.recall("nosuch")
    with pytest.raises(ValueError, match=r"^text= or embedding= is required$"):
        notes.recall("nosuch", text=None, embedding=None)
    with pytest.raises(ValueError, match=r"^embedding contains non-finite values \(NaN or inf\)$"):
        notes.recall("nosuch", text="t", embedding=[0.0, float("nan")])
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`") as info:
        notes.recall("notes", embedding="abcd")
    assert info.value.__notes__ == ["while processing 'embedding'"]
    with pytest.raises(OverflowError):
        notes.recall("notes", text="t", k=-1)
    with pytest.raises(TypeError, match="^'dict' object is not an instance of 'RecallOptions'") as info:
        notes.recall("notes", text="t", options={})
    assert info.value.__notes__ == ["while processing 'options'"]
    with pytest.raises(TypeError):
        notes.recall("notes", text="t", kinds="fact")


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(weights=(1.0, 2.0, 3.0)), ValueError, "^expected tuple of length 4, but got tuple of length 3"),
    (dict(weights=[1.0, 2.0, 3.0, 4.0]), TypeError, "not an instance of 'tuple'"),
    (dict(weights=(1.0, "x", 3.0, 4.0)), TypeError, None),
    (dict(graph_expand=(1,)), ValueError, "^expected tuple of length 2, but got tuple of length 1"),
    (dict(graph_expand=(1, "causes")), TypeError, "Can't extract `str` to `Vec`"),
    (dict(graph_expand=(-1, ["causes"])), OverflowError, None),
    (dict(graph_expand=(2, ["Causes", "cause"])), ValueError,
     r"^unknown edge kind 'cause' \(causes\|contradicts\|refines\|precedes\|supersedes\|derived_from\|depends_on\|"
     r"similar_to\)$"),
    (dict(as_of_micros=1.5), TypeError, None),
    (dict(include_superseded=1), TypeError, None),
    (dict(payload_filter=object()), TypeError, None),
])
def test_recall_options_refusals(kwargs, error, message):
    with pytest.raises(error, match=message):
        v.RecallOptions(**kwargs)


def test_recall_options_accepted():
    for kwargs in (dict(), dict(weights=(float("inf"), 0.0, 0.0, 1.0)), dict(graph_expand=(0, [])),
                   dict(graph_expand=(2, ("CAUSES", "derived_from", "causes"))), dict(include_superseded=np.True_),
                   dict(payload_filter={"a": [1, 2]}, as_of_micros=-5)):
        assert isinstance(v.RecallOptions(**kwargs), v.RecallOptions)


def test_eviction_policies():
    for make in (lambda: v.EvictionPolicy.stale(0), lambda: v.EvictionPolicy.lru(1.5),
                 lambda: v.EvictionPolicy.expired(), lambda: v.EvictionPolicy.low_importance(float("nan"), 1.5),
                 lambda: v.EvictionPolicy.purge_region(), lambda: v.EvictionPolicy.predicate_match(None),
                 lambda: v.EvictionPolicy.predicate_match({"a": 1})):
        assert isinstance(make(), v.EvictionPolicy)
    with pytest.raises(TypeError):
        v.EvictionPolicy.stale(1.0)
    with pytest.raises(TypeError):
        v.EvictionPolicy.predicate_match({1, 2})


def test_edge_kinds_are_parsed_before_the_engine(notes):
    with pytest.raises(ValueError, match=r"^unknown edge kind 'similar' \("):
        notes.link("nosuch", 1, 2, "SIMILAR")  # parsed before the region is looked up
    with pytest.raises(ValueError, match=r"^unknown edge kind 'sameas' \("):
        notes.fetch_edges("nosuch", kind="sameas")
    with pytest.raises(TypeError) as info:
        notes.link("notes", 1.0, 2, "causes")
    assert info.value.__notes__ == ["while processing 'src'"]


# ---- summaries and provenance --------------------------------------------------------------


def test_summarize_pages_kinds(notes):
    atoms = [{"kind": k, "text": "t", "importance": imp, "created_at": t}
             for k, imp, t in [("a", 0.2, 10), ("a", 0.4, 20), ("b", 0.0, 30), ("c", 1.0, 40), ("B", 0.5, 50),
                               ("a", 0.9, 5)]]
    notes.remember_batch("notes", atoms)
    page = notes.summarize("notes", 5, limit=2)
    assert list(page) == ["total", "kinds", "next_after_kind"]
    assert page["total"] == 5 and page["next_after_kind"] == "a"
    assert [k["kind"] for k in page["kinds"]] == ["B", "a"]
    a = page["kinds"][1]
    assert list(a) == ["kind", "count", "earliest", "latest", "avg_importance", "avg_confidence"]
    assert (a["count"], a["earliest"], a["latest"]) == (2, 10, 20)
    assert a["avg_importance"] == float(np.float32(0.3)) and a["avg_confidence"] == 1.0
    rest = notes.summarize("notes", 5, after_kind="a", limit=2)
    assert [k["kind"] for k in rest["kinds"]] == ["b", "c"] and rest["next_after_kind"] is None
    assert notes.summarize("notes", 50) == {"total": 0, "kinds": [], "next_after_kind": None}
    assert notes.summarize("notes", 0, after_kind="c")["kinds"] == []
    for limit in (0, 4097):
        with pytest.raises(v.DataError, match=f"^summary limit must be in 1..=4096, got {limit}$"):
            notes.summarize("notes", 0, limit=limit)
    assert notes.summarize("notes", 0, limit=4096)["total"] == 6
    with pytest.raises(OverflowError) as info:
        notes.summarize("notes", 0, limit=-1)
    assert info.value.__notes__ == ["while processing 'limit'"]


def test_reclassify_region(db, m):
    m.create_region("Q", v.MockEmbedder(4))
    a = m.remember("q", {"kind": "fact", "text": "kept"})
    before = rows(db, "SELECT id, embedding FROM memory_atoms_d4_cosine")
    assert m.reclassify_region("Q", "mock-fnv1a-bow-v1") is None
    m.remember("q", {"kind": "fact", "text": "still attached"})
    m.reclassify_region("Q", "  m2 ")
    assert rows(db, "SELECT model_id FROM memory_regions WHERE name = 'q'") == [("m2",)]
    with pytest.raises(v.ProgrammingError, match=r"^region 'q' exists but is not attached to an embedder in this "
                                                 r"engine \(call attach_existing_region first\)$"):
        m.remember("q", {"kind": "fact", "text": "x"})
    assert rows(db, "SELECT id, embedding FROM memory_atoms_d4_cosine WHERE id = $1", [a]) == before[:1]
    for bad, message in [("unknown", "^model id 'unknown' is a placeholder; supply the embedder's stable model id$"),
                         ("DEFAULT", "placeholder"), ("   ", "^model id must not be empty$")]:
        with pytest.raises(v.DataError, match=message):
            m.reclassify_region("q", bad)
    with pytest.raises(v.ProgrammingError, match="^region 'nosuch' not found"):
        m.reclassify_region("nosuch", "m3")
    with pytest.raises(TypeError) as info:
        m.reclassify_region("q", 3)
    assert info.value.__notes__ == ["while processing 'model_id'"]
    with pytest.raises(v.DataError, match="model"):
        m.attach_existing_region("q", v.MockEmbedder(4))
    e = PyEmbedder()
    e.model_id = "m2"
    m.attach_existing_region("q", e)
    assert m.fetch_one("q", a).text == "kept"


# ---- the interpreter lock ------------------------------------------------------------------------


def test_remember_batch_releases_the_interpreter_lock(m):
    m.create_region("big", v.MockEmbedder(384))
    atoms = [{"kind": "fact", "text": f"atom {i} of a long batch"} for i in range(50_000)]
    ticks, span, stop = [], {}, threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    def writer():
        span["start"] = time.perf_counter()
        ids = m.remember_batch("big", atoms)
        span["end"] = time.perf_counter()
        return ids

    t = threading.Thread(target=ticker)
    t.start()
    try:
        ids = run_in_thread(writer)
    finally:
        stop.set()
        t.join()
    assert len(ids) == 50_000
    quarter = (span["end"] - span["start"]) / 4
    middle = [x for x in ticks if span["start"] + quarter <= x <= span["end"] - quarter]
    assert middle, "no other thread ran while the batch was written"


FINALIZING = """
import threading, time, viduvurar as v

class Slow:
    dim, metric, model_id = 4, "cosine", "slow"
    def embed_with_cancel(self, texts, token):
        time.sleep(0.01)
        return [[1.0, 0.0, 0.0, 0.0] for _ in texts]

db = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
m = db.memory()
m.create_region("r", Slow())

def loop():
    while True:
        try:
            m.remember("r", {"kind": "k", "text": "t"})
        except v.OperationalError:
            pass

for _ in range(3):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.2)
print("exiting", flush=True)
"""


def test_embedding_while_the_interpreter_finalizes_does_not_hang_or_crash():
    import subprocess
    import sys

    out = subprocess.run([sys.executable, "-c", FINALIZING], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "exiting"


def test_a_reported_length_is_no_allocation_size(notes):
    import collections.abc

    class Liar(collections.abc.Sequence):
        """Claims an enormous length but holds four numbers."""

        def __len__(self):
            return 2**62

        def __getitem__(self, i):
            if i < 4:
                return 1.0
            raise IndexError(i)

    a = notes.remember("notes", {"kind": "fact", "text": "t", "embedding": Liar()})
    assert notes.fetch_one("notes", a).text == "t"
    assert len(notes.fetch("notes", "fact", limit=2**64 - 1)) == 1


def test_embedding_lists_read_as_their_iterators_read_them(db, notes):
    class Shrinks:
        def __float__(self):
            shrinking.clear()
            return 1.0

    class Grows:
        def __float__(self):
            growing.append(0.5)
            return 1.0

    shrinking, growing = [Shrinks(), 2.0, 3.0, 4.0], [Grows(), 2.0, 3.0, 4.0]
    for vec, dim in ((shrinking, 1), (growing, 5)):
        with pytest.raises(v.DataError, match=f"^region 'notes' exists with dim 4, embedder has dim {dim}$"):
            notes.remember("notes", {"kind": "fact", "text": "t", "embedding": vec})
    a = notes.remember("notes", {"kind": "fact", "text": "t", "embedding": [1, np.float32(0.5), True, np.float64(0.25)]})
    b = notes.remember("notes", {"kind": "fact", "text": "t", "embedding": np.array([[1, 9], [0.5, 9], [3, 9], [0.75, 9]])[:, 0]})
    c = notes.remember("notes", {"kind": "fact", "text": "t", "embedding": np.arange(8, dtype=np.float32)[::2]})
    got = rows(db, f"SELECT embedding FROM memory_atoms_d4_cosine WHERE id IN ({a}, {b}, {c}) ORDER BY id")
    assert [list(map(float, e)) for (e,) in got] == [[1.0, 0.5, 1.0, 0.25], [1.0, 0.5, 3.0, 0.75], [0.0, 2.0, 4.0, 6.0]]


def test_mock_reranker():
    r = v.MockReranker()
    assert r.model_id == "mock-reranker"
    assert r.rerank("a b", ["a a a", "", "c"]) == [3.0, 0.0, 0.0]
    assert r.rerank("  ", ["a b"]) == [0.0]
    assert r.rerank("Word", ["word WORD Word"]) == [1.0]
    assert r.rerank("q", []) == []
    assert r.rerank_with_cancel("a", ["a"], None) == [1.0]
    token = v.CancelToken()
    token.cancel()
    with pytest.raises(v.OperationalError, match="^embedding operation interrupted$"):
        r.rerank_with_cancel("a", ["a"], token)
    for args, name in [((1, ["a"]), "query"), (("a", "ab"), "passages"), (("a", [1]), "passages")]:
        with pytest.raises(TypeError) as info:
            r.rerank(*args)
        assert info.value.__notes__ == [f"while processing '{name}'"]
    with pytest.raises(TypeError) as info:
        r.rerank_with_cancel("a", ["a"], object())
    assert info.value.__notes__ == ["while processing 'cancel_token'"]


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(rrf_k=1e39), ValueError, "^rrf_k must be finite and greater than zero$"),
    (dict(rrf_k=0.0), ValueError, "^rrf_k must be finite and greater than zero$"),
    (dict(rrf_k=float("nan")), ValueError, "^rrf_k must be finite and greater than zero$"),
    (dict(strategy="bogus"), ValueError, r"^unknown rerank strategy 'bogus' \(replace\|rrf\)$"),
    (dict(strategy="RRF "), ValueError, r"^unknown rerank strategy 'rrf ' \(replace\|rrf\)$"),
    (dict(strategy=1), TypeError, None),
    (dict(rrf_k="x"), TypeError, None),
])
def test_set_reranker_checks_before_installing(m, kwargs, error, message):
    with pytest.raises(error, match=message):
        m.set_reranker(v.MockReranker(), **kwargs)


def test_python_reranker_shape_is_checked(m):
    class NoMethod:
        model_id = "r"

    class Blank:
        model_id = "  "

        def rerank_with_cancel(self, q, p, t):
            return [0.0] * len(p)

    with pytest.raises(TypeError, match=r"^reranker must provide a callable rerank_with_cancel\(query, passages, "
                                        r"cancel_token\) method$"):
        m.set_reranker(NoMethod())
    with pytest.raises(ValueError, match="^reranker model_id must be a nonblank string$"):
        m.set_reranker(Blank())
    with pytest.raises(AttributeError):
        m.set_reranker(object())


# ---- recall, links and the reranker ---------------------------------------------------------------


@pytest.fixture
def facts(notes):
    ids = notes.remember_batch("notes", [
        {"kind": "fact", "text": "paris is the capital of france", "importance": 0.5},
        {"kind": "fact", "text": "the cat sat on the mat"},
        {"kind": "todo", "text": "buy milk"},
    ])
    return notes, ids


def test_recall_by_text_and_embedding(facts):
    m, (paris, cat, milk) = facts
    hits = m.recall("notes", text="capital of france", k=3)
    assert hits[0].id == paris and hits[0].relevance is not None
    assert repr(hits[0]).startswith(f'AtomHit(id={paris}, kind="fact", importance=0.5000, relevance=Some(')
    q = v.MockEmbedder(4).embed(["the cat sat on the mat"])[0]
    by_list = [h.id for h in m.recall("notes", embedding=q, k=2)]
    by_array = [h.id for h in m.recall("NOTES", embedding=np.array(q, dtype=np.float32), k=2)]
    assert by_list == by_array and len(by_list) == 2
    assert len(m.recall("notes", text="milk", k=2**64 - 1)) == 3
    assert m.recall("notes", text="milk", k=0) == []
    assert [h.kind for h in m.recall("notes", text="milk", kinds=["todo"])] == ["todo"]
    assert m.recall("notes", text="cat", options=v.RecallOptions()) != []
    with pytest.raises(v.DataError, match="^recall fusion weight 'semantic' must be finite$"):
        m.recall("notes", text="cat", options=v.RecallOptions(weights=(float("inf"), 0.2, 0.2, 0.15)))
    with pytest.raises(v.DataError, match="^region 'notes' exists with dim 4, embedder has dim 3$"):
        m.recall("notes", embedding=[1.0, 0.0, 0.0])
    with pytest.raises(v.ProgrammingError, match="^region 'nosuch' not found"):
        m.recall("nosuch", text="x", options=v.RecallOptions(weights=(float("inf"), 0.2, 0.2, 0.15)))


def test_recall_from_a_worker_thread_after_close(file_db):
    _, db = file_db
    m = db.memory()
    m.create_region("notes", v.MockEmbedder(4))
    cat = m.remember("notes", {"kind": "fact", "text": "the cat sat"})
    db.close()
    assert [h.id for h in run_in_thread(lambda: m.recall("notes", text="cat", k=1))] == [cat]


def test_edge_listing_names_every_kind_and_keeps_evidence(db, facts):
    m, (a, b, c) = facts
    kinds = ["causes", "contradicts", "refines", "precedes", "supersedes", "derived_from", "depends_on", "similar_to"]
    db.execute("BEGIN")
    for i, kind in enumerate(kinds):
        db.execute(f"INSERT INTO memory_edges (src_id, dst_id, kind, weight, evidence_ref) VALUES "
                   f"({c}, {a}, '{kind}', {i / 4}, " + ("NULL)" if i % 2 else f"'{{\"n\": {i}, \"k\": [\"x\"]}}')"))
    db.execute("COMMIT")
    edges = m.fetch_edges("notes", src=c)
    assert [e["kind"] for e in edges] == sorted(kinds)
    by_kind = {e["kind"]: e for e in edges}
    for i, kind in enumerate(kinds):
        assert by_kind[kind] == {"src": c, "dst": a, "kind": kind, "weight": i / 4,
                                 "evidence": None if i % 2 else {"n": i, "k": ["x"]}}


def test_links_cycles_and_edges(facts):
    m, (a, b, c) = facts
    m.link("notes", a, b, "SUPERSEDES")
    with pytest.raises(v.IntegrityError, match=f"^link {b}->{a} would create a cycle$"):
        m.link("notes", b, a, "supersedes")
    m.link("notes", b, a, "causes", 0.9)
    m.link("notes", a, b, "Depends_On")
    m.link("notes", a, b, "derived_from")
    with pytest.raises(v.DataError, match="^edge weight must be finite$"):
        m.link("notes", a, c, "causes", float("nan"))
    with pytest.raises(v.DataError, match=f"^atom 404 is not live in region 'notes'$"):
        m.link("notes", a, 404, "causes")
    edges = m.fetch_edges("notes")
    assert [(e["src"], e["dst"], e["kind"]) for e in edges] == [
        (a, b, "depends_on"), (a, b, "derived_from"), (a, b, "supersedes"), (b, a, "causes")]
    assert list(edges[0]) == ["src", "dst", "kind", "weight", "evidence"]
    assert edges[0]["weight"] == 1.0 and edges[0]["evidence"] is None
    assert m.fetch_edges("notes", src=b)[0]["weight"] == 0.8999999761581421
    assert [e["kind"] for e in m.fetch_edges("notes", kind="Derived_From")] == ["derived_from"]
    assert len(m.fetch_edges("notes", limit=2)) == 2 and m.fetch_edges("notes", limit=0) == []
    assert m.fetch_edges("notes", dst=c) == []
    with pytest.raises(ValueError, match=r"^unknown edge kind 'sameas' \("):
        m.fetch_edges("nosuch", kind="sameas")
    with pytest.raises(OverflowError) as info:
        m.fetch_edges("notes", limit=-1)
    assert info.value.__notes__ == ["while processing 'limit'"]
    assert m.unlink("notes", a, b, "depends_on") is True
    assert m.unlink("notes", a, b, "depends_on") is False
    with pytest.raises(v.DataError, match="^similarity distance ceiling must be finite and non-negative$"):
        m.evolve("nosuch", a, 3, -1.0)
    out = m.evolve("notes", a, 3, 2.0)
    assert list(out) == ["links_added", "importance"] and isinstance(out["links_added"], int)


def test_profile_lists_induced_edges(facts):
    m, (a, b, c) = facts
    m.link("notes", a, b, "causes")
    m.link("notes", a, c, "causes")
    m.link("notes", b, c, "causes")
    p = m.profile("notes", text="paris cat milk", k=3, edge_limit=2)
    assert list(p) == ["atoms", "edges", "edges_truncated"]
    assert sorted(h.id for h in p["atoms"]) == [a, b, c]
    assert [(e["src"], e["dst"]) for e in p["edges"]] == [(a, b), (a, c)] and p["edges_truncated"] is True
    full = m.profile("notes", text="paris cat milk", k=3)
    assert len(full["edges"]) == 3 and full["edges_truncated"] is False
    assert m.profile("notes", text="x", k=0) == {"atoms": [], "edges": [], "edges_truncated": False}
    with pytest.raises(v.DataError, match="^profile edge limit out of range$"):
        m.profile("notes", text="x", edge_limit=2**64 - 1)
    with pytest.raises(OverflowError) as info:
        m.profile("notes", text="x", edge_limit=2**64)
    assert info.value.__notes__ == ["while processing 'edge_limit'"]


def test_mmr_checks_and_selection(m, facts):
    notes, _ = facts
    assert notes.preflight_mmr("nosuch", k=0) is None
    with pytest.raises(v.DataError, match="^MMR lambda must be finite and between 0 and 1$"):
        notes.preflight_mmr("notes", lambda_mult=1.0000001)
    with pytest.raises(v.DataError, match="^MMR candidate count exceeds the work limit of 4096$"):
        notes.preflight_mmr("nosuch", fetch_k=4097)
    m.create_region("far", v.MockEmbedder(4, "l2"))
    with pytest.raises(v.DataError, match="^MMR recall currently requires a cosine region$"):
        notes.preflight_mmr("far")
    m.create_region("wide", v.MockEmbedder(1024))
    assert notes.preflight_mmr("wide", k=256, fetch_k=256) is None
    with pytest.raises(v.DataError, match="^MMR similarity components exceeds the work limit of 67108864$"):
        notes.preflight_mmr("wide", k=257, fetch_k=257)
    graph = v.RecallOptions(graph_expand=(1, ["causes"]))
    with pytest.raises(v.DataError, match="^MMR recall does not support graph expansion$"):
        notes.recall_mmr("notes", text="cat", options=graph)
    assert notes.recall_mmr("notes", text="cat", k=0) == []
    hits = notes.recall_mmr("notes", text="the cat", k=2, fetch_k=3, lambda_mult=0.3)
    assert 1 <= len(hits) <= 2
    with pytest.raises(v.ProgrammingError, match="^region 'nosuch' not found"):
        notes.preflight_mmr("nosuch")


class ScoresReranker:
    model_id = "py-rerank"

    def __init__(self, scores):
        self.scores = scores
        self.calls = []

    def rerank_with_cancel(self, query, passages, token):
        self.calls.append((query, list(passages), token))
        s = self.scores
        if isinstance(s, BaseException):
            raise s
        return s(len(passages)) if callable(s) else s


def test_rerankers(db, m):
    m.create_region("three", v.MockEmbedder(4))
    ids = m.remember_batch("three", [{"kind": "k", "text": t} for t in ("a b", "a", "c")])
    fused = [h.id for h in m.recall("three", text="a b", k=3)]
    other = db.memory()
    other.set_reranker(v.MockReranker(), strategy="replace")
    assert other.set_reranker(v.MockReranker(), strategy="REPLACE", rrf_k=1e39) is None
    replaced = [h.id for h in m.recall("three", text="c", k=3)]
    assert replaced[0] == ids[2]
    with pytest.raises(ValueError, match=r"^unknown rerank strategy 'bogus' \(replace\|rrf\)$"):
        m.set_reranker(ScoresReranker([0, 0, 0]), strategy="bogus")
    assert [h.id for h in m.recall("three", text="c", k=3)] == replaced  # the mock is still installed
    m.clear_reranker()
    assert [h.id for h in m.recall("three", text="a b", k=3)] == fused
    ok = ScoresReranker(lambda n: np.arange(1, n + 1, dtype=np.float32))
    m.set_reranker(ok, strategy="replace")
    got = [h.id for h in m.recall("three", text="a b", k=3)]
    query, passages, token = ok.calls[0]
    assert query == "a b" and sorted(passages) == ["a", "a b", "c"]
    assert len(got) == 3
    for scores, error, message in [
        (lambda n: [1.0] * (n - 1) + [float("nan")], v.OperationalError, "rerank returned non-finite score NaN at index 2"),
        (ValueError("boom"), v.OperationalError, "embedding backend error: ValueError: boom"),
        (lambda n: [1.0] * (n - 1), v.OperationalError, "rerank returned 2 scores for 3 passages"),
        (lambda n: "abc", v.OperationalError, "Can't extract `str` to `Vec`"),
    ]:
        m.set_reranker(ScoresReranker(scores))
        with pytest.raises(error, match=message):
            m.recall("three", text="a b", k=3)
    m.clear_reranker()
    assert [h.id for h in m.recall("three", text="a b", k=3)] == fused
    assert m.clear_reranker() is None


def test_region_ann_cache_status(tmp_path):
    db = v.connect(str(tmp_path / "ann.db"), key="k", region_keys=True, options=opts())
    m = db.memory()
    e = v.MockEmbedder(8)
    m.create_encrypted_region("x", e)
    m.create_encrypted_region("y", e)
    m.remember_batch("x", [{"kind": "k", "text": f"t{i}"} for i in range(5)])
    assert m.ann_cache_status("x") is None
    m.recall("x", text="t1", k=2)
    assert m.ann_cache_status("x") == {"source": "built", "refusal": None}
    m.remember("y", {"kind": "k", "text": "elsewhere"})
    assert m.ann_cache_status("x") is None
    m.create_region("p", e)
    m.create_region("q", e)
    m.remember_batch("p", [{"kind": "k", "text": f"t{i}"} for i in range(5)])
    m.recall("p", text="t1", k=2)
    assert m.ann_cache_status("p") == m.ann_cache_status("q")
    db.close()


def test_recall_mmr_converts_in_signature_order(notes):
    for kwargs, name in [(dict(embedding="x", k=-1), "embedding"), (dict(text="t", k=-1, fetch_k=-1), "k"),
                         (dict(text="t", fetch_k=-1, lambda_mult="x"), "fetch_k"),
                         (dict(text="t", lambda_mult="x", kinds="k"), "lambda_mult"),
                         (dict(text="t", kinds="k", options=1), "kinds")]:
        with pytest.raises((TypeError, OverflowError)) as info:
            notes.recall_mmr("notes", **kwargs)
        assert info.value.__notes__ == [f"while processing '{name}'"], kwargs


def test_plaintext_region_persists_its_shape_tables_index(tmp_path):
    path = str(tmp_path / "seg.db")
    db = v.connect(path, key="k", region_keys=True, options=opts())
    m = db.memory()
    e = v.MockEmbedder(8)
    m.create_region("p", e)
    m.create_region("q", e)
    m.create_encrypted_region("x", e)
    m.remember_batch("p", [{"kind": "k", "text": f"p{i}"} for i in range(6)])
    m.remember_batch("q", [{"kind": "k", "text": f"q{i}"} for i in range(4)])
    manifest = m.persist_ann_index("p")
    assert list(manifest) == ["segment_b3", "content_fingerprint", "n", "dim", "metric_tag", "chunk_count"]
    assert len(manifest["segment_b3"]) == 32 and len(manifest["content_fingerprint"]) == 32
    assert (manifest["n"], manifest["dim"], manifest["metric_tag"]) == (10, 8, 2)  # the shared shape table
    with pytest.raises(v.DataError, match="^nothing to persist: the sealed region has no live atoms$"):
        m.persist_ann_index("x")
    with pytest.raises(v.ProgrammingError, match="^region 'nosuch' not found"):
        m.persist_ann_index("nosuch")
    db.close()
    del m
    db = v.connect(path, key="k", region_keys=True)
    m = db.memory()
    m.attach_existing_region("p", e)
    m.recall("p", text="p1", k=2)
    assert m.ann_cache_status("p") == {"source": "loaded", "segment_b3": manifest["segment_b3"]}
    db.close()


# ---- forgetting, verification and region drops ---------------------------------------------------

SCOPE_CAVEAT_LENGTH = 447


def test_plaintext_forget_and_verify(db, notes):
    a, b, c = notes.remember_batch("notes", [{"kind": "fact", "text": t} for t in ("a", "b", "c")])
    pinned = notes.remember("notes", {"kind": "fact", "text": "pinned", "immutable": True})
    r = notes.forget("notes", [a, pinned])
    assert repr(r) == "ErasureReceipt(cryptographic_erasure=false, erased_count=0, rows_deleted=1)"
    assert (r.cryptographic_erasure, r.algorithm, r.wrapped_key_size, r.erased_count, r.slots_erased, r.fsync,
            r.readback_confirmed, r.immutable_skipped) == (False, "", 0, 0, [], False, False, [pinned])
    assert len(r.scope_caveat) == SCOPE_CAVEAT_LENGTH
    skipped = r.immutable_skipped
    skipped.append(99)
    assert r.immutable_skipped == [pinned] and r.immutable_skipped is not r.immutable_skipped
    att = notes.verify("notes", [a, b, b])
    assert [(t.atom_id, t.verdict, t.aad_bound, t.key_slot, t.key_gen) for t in att] == [
        (a, "missing", False, None, None), (b, "plaintext_unattested", False, None, None),
        (b, "plaintext_unattested", False, None, None)]
    assert repr(att[1]) == f"AtomAttestation(atom_id={b}, verdict=plaintext_unattested)"
    assert notes.verify("nosuch", []) == []
    with pytest.raises(v.ProgrammingError, match="^region 'nosuch' not found"):
        notes.forget("nosuch", [])
    assert notes.forget("notes", [pinned], force=True).rows_deleted == 1
    assert rows(db, "SELECT id FROM memory_atoms_d4_cosine ORDER BY id") == [(b,), (c,)]
    with pytest.raises(TypeError):
        notes.forget("notes", "12")


def test_links_cascade_on_forget(notes):
    a, b, c = notes.remember_batch("notes", [{"kind": "fact", "text": t} for t in ("a", "b", "c")])
    try:
        notes.link("notes", c, a, "derived_from")
    except v.NotSupportedError:
        pytest.skip("links are not built yet")
    r = notes.forget("notes", [a], cascade_dependents=True)
    assert r.rows_deleted == 2
    assert notes.fetch_by_ids("notes", [a, b, c])[0] is None


def test_encrypted_forget_receipt_and_tamper(file_db):
    _, db = file_db
    m = db.memory()
    mm = db.memory_maintenance()
    m.create_encrypted_region("x", v.MockEmbedder(8))
    a, b, c = m.remember_batch("x", [{"kind": "fact", "text": t} for t in ("a", "b", "c")])
    r = mm.forget("x", [a, b])
    assert repr(r) == "ErasureReceipt(cryptographic_erasure=true, erased_count=2, rows_deleted=2)"
    assert (r.algorithm, r.wrapped_key_size, r.fsync, r.readback_confirmed) == ("AES-256-KW(RFC3394)", 40, True, True)
    slots = r.slots_erased
    assert len(slots) == r.erased_count == 2 and slots[0] is not r.slots_erased[0]
    assert sorted(s.atom_id for s in slots) == [a, b] and all(s.new_gen > s.old_gen for s in slots)
    assert repr(slots[0]).startswith("SlotErasure(slot=")
    assert [t.verdict for t in mm.verify("x", [a, c])] == ["missing", "authentic"]
    t = m.verify("x", [c])[0]
    assert t.aad_bound is True and t.key_slot is not None and t.key_gen is not None
    sealed = rows(db, "SELECT sealed FROM memory_atoms_d8_cosine_enc WHERE id = $1", [c])[0][0]
    db.execute("UPDATE memory_atoms_d8_cosine_enc SET sealed = $1 WHERE id = $2",
               [sealed[:-1] + bytes([sealed[-1] ^ 1]), c])
    assert [t.verdict for t in m.verify("x", [c])] == ["tampered"]
    empty = mm.forget("x", [])
    assert (empty.cryptographic_erasure, empty.erased_count, empty.rows_deleted, empty.fsync) == (True, 0, 0, False)
    with pytest.raises(v.ProgrammingError):
        mm.verify("nosuch", [])


def test_maintenance_reads_without_a_model(tmp_path):
    path = str(tmp_path / "mm.db")
    db = v.connect(path, key="k", region_keys=True, options=opts())
    m = db.memory()
    e = v.MockEmbedder(8)
    m.create_encrypted_region("x", e)
    m.create_region("p", e)
    now = int(time.time() * 1e6)
    xs = m.remember_batch("x", [{"kind": "fact", "text": f"x{i}", "payload": {"a": i % 2}} for i in range(7)])
    ps = m.remember_batch("p", [{"kind": "fact", "text": f"p{i}", "payload": {"a": i % 2}} for i in range(3)])
    m.remember("p", {"kind": "fact", "text": "expired", "expires_at": now - 1})
    db.close()
    del m
    db = v.connect(path, key="k", region_keys=True)
    mm = db.memory_maintenance()
    assert mm.fetch_by_ids("nosuch", []) == []
    with pytest.raises(v.DataError, match="^atom ids must be unique; duplicate id 1$"):
        mm.fetch_by_ids("nosuch", [1, 1])
    assert [h.id for h in mm.fetch("x", limit=3, newest=True)] == xs[-3:]
    pages, after = [], None
    while True:
        page = mm.fetch("x", limit=2, after_id=after)
        if not page:
            break
        pages += [h.id for h in page]
        after = page[-1].id
    assert pages == xs
    with pytest.raises(v.ProgrammingError, match=r"^region 'nosuch' not found \(call create_region first\)$"):
        mm.fetch("nosuch", limit=0)
    assert [h.id for h in mm.fetch("x", payload_filter={"a": 1})] == xs[1::2]
    assert [h.id for h in mm.fetch("p", payload_filter={"a": 1})] == ps[1::2]
    assert [h.id for h in mm.fetch("p", limit=2**64 - 1)] == ps
    assert [h.text for h in mm.fetch_by_ids("X", [xs[2], 10**9, xs[0]]) if h] == ["x2", "x0"]
    inventory = {i.region.name: i for i in mm.inventory()}
    assert repr(inventory["p"]) == 'MemoryRegionInventory(region="p", live_atoms=Some(3), unavailable=None)'
    assert inventory["x"].live_atoms == 7 and inventory["x"].unavailable is None
    assert inventory["p"].region is not inventory["p"].region
    assert [r.name for r in mm.regions()] == ["p", "x"]
    assert repr(mm.regions()[0]) == ('MemoryRegionInfo(name="p", dim=8, metric="cosine", encrypted=false, '
                                    'model_id="mock-fnv1a-bow-v1")')
    db.close()


def test_forgotten_region_key_store(tmp_path):
    path = tmp_path / "ks.db"
    db = v.connect(str(path), key="k", region_keys=True, options=opts())
    m = db.memory()
    m.create_encrypted_region("x", v.MockEmbedder(8))
    m.create_region("p", v.MockEmbedder(8))
    m.remember("x", {"kind": "fact", "text": "secret"})
    m.remember("p", {"kind": "fact", "text": "open"})
    db.close()
    del m
    stores = list(tmp_path.glob("*.reduvez-regions"))
    assert len(stores) == 1
    stores[0].unlink()
    db = v.connect(str(path), key="k", region_keys=True)
    mm = db.memory_maintenance()
    gone = "region 'x' has been forgotten: its content key was cryptographically erased"
    inventory = {i.region.name: i for i in mm.inventory()}
    assert inventory["x"].live_atoms is None and inventory["x"].unavailable == gone
    assert inventory["p"].live_atoms == 1
    with pytest.raises(v.EncryptionError, match=f"^{gone}$"):
        mm.count("x")
    assert [r.name for r in mm.regions()] == ["p", "x"]
    with pytest.raises(v.EncryptionError, match=gone):
        db.memory().regions()
    db.close()


def test_drop_region(db, m):
    e = v.MockEmbedder(4)
    m.create_region("p", e)
    m.create_region("other", e)
    a, b = m.remember_batch("p", [{"kind": "fact", "text": "a"}, {"kind": "fact", "text": "b"}])
    m.remember_if_absent_keyed("p", {"kind": "fact", "text": "k"}, "key")
    assert m.drop_region("nosuch") is None
    assert m.drop_region("P") is None
    assert rows(db, "SELECT count(*) FROM memory_regions WHERE name = 'p'") == [(0,)]
    assert rows(db, "SELECT count(*) FROM memory_idempotency") == [(0,)]
    assert rows(db, "SELECT count(*) FROM memory_atoms_d4_cosine") == [(0,)]
    with pytest.raises(v.ProgrammingError, match="^region 'p' not found"):
        m.count("p", "fact")
    assert m.region("other") is not None


def test_update_payload_and_replacing_keys(notes):
    a = notes.remember("notes", {"kind": "fact", "text": "t", "payload": {"v": 1}})
    assert notes.update_atom_payload("notes", a, {"v": 1}) is False
    assert notes.update_atom_payload("notes", a, {"v": 2}) is True
    assert notes.fetch_one("notes", a).payload == {"v": 2}
    assert notes.update_atom_payload("notes", a, None) is True
    assert notes.fetch_one("notes", a).payload is None
    pinned = notes.remember("notes", {"kind": "fact", "text": "p", "immutable": True})
    with pytest.raises(v.DataError, match=f"^atom {pinned} is not live and mutable in region 'notes'$"):
        notes.update_atom_payload("notes", pinned, {})
    first = notes.remember_replacing_keyed("notes", {"kind": "fact", "text": "one"}, "k")
    assert notes.remember_replacing_keyed("notes", {"kind": "fact", "text": "one"}, "k") == first
    second = notes.remember_replacing_keyed("notes", {"kind": "fact", "text": "two"}, "k")
    assert second != first and notes.fetch_one("notes", first) is None
    ids = notes.remember_replacing_keyed_batch("notes", [({"kind": "fact", "text": "two"}, "k"),
                                                         ({"kind": "fact", "text": "x"}, "k2")])
    assert ids[0] == second and all(isinstance(i, int) for i in ids)
    with pytest.raises(v.DataError, match="^idempotency key \"k3\" appears twice in one batch$"):
        notes.remember_replacing_keyed_batch("notes", [({"kind": "f", "text": "a"}, "k3"),
                                                       ({"kind": "f", "text": "b"}, "k3")])


def test_payload_integers_beyond_64_bits_are_refused_where_they_would_change(file_db):
    _, db = file_db
    m = db.memory()
    m.create_region("plain", v.MockEmbedder(4))
    m.create_encrypted_region("sealed", v.MockEmbedder(4))
    big = 123456789012345678901234
    message = f"^payload integer {big} is outside the signed 64-bit range and cannot be stored exactly$"
    # A plaintext payload lives in a JSONB column, which keeps numbers as 64-bit integers or floats.
    for call in (lambda: m.remember("plain", {"kind": "fact", "text": "t", "payload": {"a": [1, {"n": big}]}}),
                 lambda: m.remember_batch("plain", [{"kind": "fact", "text": "t"},
                                                    {"kind": "fact", "text": "u", "payload": -big}])):
        with pytest.raises(v.DataError, match=message.replace(str(big), r"-?" + str(big))):
            call()
    assert m.count("plain", "fact") == 0
    edge = [2**63 - 1, -2**63, 1.5, 0]
    a = m.remember("plain", {"kind": "fact", "text": "t", "payload": {"n": edge}})
    assert m.fetch_one("plain", a).payload == {"n": edge}
    with pytest.raises(v.DataError, match=message):
        m.update_atom_payload("plain", a, {"n": big})
    assert m.fetch_one("plain", a).payload == {"n": edge}
    # Sealed payloads keep their text, so the same integer comes back whole.
    s = m.remember("sealed", {"kind": "fact", "text": "t", "payload": {"n": big}})
    assert m.fetch_one("sealed", s).payload == {"n": big}
    assert m.update_atom_payload("sealed", s, {"n": -big}) is True
    assert m.fetch_one("sealed", s).payload == {"n": -big}
