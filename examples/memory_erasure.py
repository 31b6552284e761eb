"""The memory store from Python, with cryptographic erasure: an encrypted file
database with per-region keys, an encrypted region over the built-in mock
embedder, recall (also from a worker thread), forgetting with an erasure
receipt, verification that tells erased, intact and altered atoms apart, and
a reopen that must attach the region before using it."""

import tempfile
import threading
from pathlib import Path

import viduvurar as v

PASSPHRASE = "correct horse battery staple"


def main() -> None:
    opts = v.DatabaseOptions(argon2_profile="iot")
    with tempfile.TemporaryDirectory() as tmp:
        path = str(Path(tmp) / "memory.vdb")
        db = v.connect(path, key=PASSPHRASE, region_keys=True, options=opts)
        m = db.memory()
        region_id = m.create_encrypted_region("Notes", v.MockEmbedder(64))
        paris = m.remember("notes", {"kind": "fact", "text": "paris is the capital of france"})
        cat = m.remember("notes", {"kind": "fact", "text": "the cat sat on the mat"})
        m.remember("notes", {"kind": "todo", "text": "buy milk"})
        pinned = m.remember("notes", {"kind": "fact", "text": "this atom is immutable", "immutable": True})
        print(f"remembered atoms {paris}, {cat}, {pinned} and a todo in region 'notes'")

        best = m.recall("notes", text="capital of france", k=3)[0]
        assert best.id == paris, best
        print(f"recall 'capital of france' -> {best.text!r}")

        # Memory may cross threads (the Database handle may not).
        found = {}
        worker = threading.Thread(target=lambda: found.update(hit=m.recall("notes", text="cat on a mat", k=1)[0]))
        worker.start()
        worker.join()
        assert found["hit"].id == cat
        print(f"a worker thread recalls {found['hit'].text!r}")

        receipt = m.forget("notes", [paris, pinned])
        assert receipt.erased_count == 1 and receipt.immutable_skipped == [pinned]
        assert receipt.algorithm == "AES-256-KW(RFC3394)" and receipt.wrapped_key_size == 40
        assert receipt.fsync and receipt.readback_confirmed
        [slot] = receipt.slots_erased
        assert slot.new_gen > slot.old_gen and slot.atom_id == paris
        print(f"forgot Paris: {receipt!r}, {slot!r}")

        verdicts = [a.verdict for a in m.verify("notes", [paris, cat, pinned])]
        assert verdicts == ["missing", "authentic", "authentic"], verdicts
        print(f"verify Paris, cat, immutable -> {verdicts}")

        # Flip one byte of the cat's sealed value: verification notices.
        table = "memory_atoms_d64_cosine_enc"
        sealed = db.query(f"SELECT sealed FROM {table} WHERE id = $1", [cat]).rows[0][0]
        altered = sealed[:-1] + bytes([sealed[-1] ^ 1])
        db.execute(f"UPDATE {table} SET sealed = $1 WHERE id = $2", [altered, cat])
        [attestation] = m.verify("notes", [cat])
        assert attestation.verdict == "tampered"
        print(f"after flipping one byte: {attestation!r}")

        db.close()
        del m
        db = v.connect(path, key=PASSPHRASE, region_keys=True)
        m = db.memory()
        try:
            m.count("notes", "fact")
            raise AssertionError("an unattached region answered")
        except v.ProgrammingError as e:
            assert "call attach_existing_region first" in str(e)
            print(f"after reopening: {e}")
        assert m.attach_existing_region("notes", v.MockEmbedder(64)) == region_id
        live = db.memory_maintenance().count("notes")
        assert live == 3, live
        print(f"attached region {region_id} again; {live} live atoms")
        db.close()


if __name__ == "__main__":
    main()
