"""A recall of an encrypted region reads its candidates' key slots from the
atom key store at every call: an atom forgotten through another handle of
the file, or whose key slot another writer of the store file overwrote
behind the engine's back, is never recalled, not even right after a recall
that returned it."""
import viduvurar as v
from memory_fixtures import file_db  # noqa: F401 (fixtures)

TABLE = "memory_atoms_d8_cosine_enc"


def slot_of(db, atom):
    return db.query(f"SELECT key_slot FROM {TABLE} WHERE id = {atom}").rows[0][0]


def slot_bytes(path, slot, data=None):
    store = path[: -len(".db")] + ".reduvez-atomkeys"
    with open(store, "r+b") as f:
        f.seek(1024 + 1024 * slot)
        if data is None:
            return f.read(1024)
        f.write(data)
    return data


def test_forgotten_and_overwritten_keys_are_never_recalled(file_db):
    path, db = file_db
    m = db.memory()
    m.create_encrypted_region("x", v.MockEmbedder(8))
    ids = m.remember_batch("x", [{"kind": "fact", "text": f"cat {i}"} for i in range(300)])

    def recalled():
        return {h.id for h in m.recall("x", text="cat", k=100, options=v.RecallOptions(weights=(0, 1, 0, 0)))}

    first = recalled()
    assert len(first) == 100 and first <= set(ids)
    gone = sorted(first)[:3]

    # Forgotten through another handle of the same file: the next recall
    # over the same window no longer has them.
    other = v.connect(path, key="k", region_keys=True)
    try:
        receipt = other.memory_maintenance().forget("x", gone[:2])
        assert receipt.erased_count == 2
    finally:
        other.close()
    after = recalled()
    assert not after & set(gone[:2]) and len(after) == 100

    # The slot of an atom overwritten in the file with the erased copies of
    # a forgotten atom's slot (valid Tombstones): its key is gone although
    # no write of this process told the engine, and its row is still there.
    target = gone[2]
    assert target in after
    slot_bytes(path, slot_of(db, target), slot_bytes(path, receipt.slots_erased[0].slot))
    assert target not in recalled()
    assert [t.verdict for t in m.verify("x", [target])] != ["authentic"]
