"""Memory-store writers on several threads of one database: single and
batch remembers and payload updates wait for each other instead of one of
them meeting the database's single-writer refusal."""

import threading

import viduvurar as v


def test_writers_on_four_threads_wait_for_each_other(tmp_path):
    db = v.connect(str(tmp_path / "m.db"), key="k", region_keys=True, options=v.DatabaseOptions(argon2_profile="iot"))
    mem = db.memory()
    mem.create_region("r", v.MockEmbedder(8))
    mem.create_encrypted_region("s", v.MockEmbedder(8))
    plain = mem.remember("r", {"kind": "fact", "text": "mutable", "payload": {"n": 0}})
    sealed = mem.remember("s", {"kind": "fact", "text": "mutable", "payload": {"n": 0}})
    errors = []
    rounds = 60

    def guarded(fn):
        def run():
            for i in range(rounds):
                try:
                    fn(i)
                except Exception as e:  # noqa: BLE001 - collected and asserted below
                    errors.append(f"{fn.__name__}: {e}")
        return run

    def batch(i):
        mem.remember_batch("r", [{"kind": "fact", "text": f"batch {i} {j}"} for j in range(3)])

    def keyed_batch(i):
        mem.remember_if_absent_keyed_batch("s", [({"kind": "fact", "text": f"keyed {i}"}, f"k{i}")])

    def single(i):
        mem.remember("r", {"kind": "fact", "text": f"single {i}"})

    def update(i):
        mem.update_atom_payload("r", plain, {"n": i + 1})
        mem.update_atom_payload("s", sealed, {"n": i + 1})

    threads = [threading.Thread(target=guarded(f)) for f in (batch, keyed_batch, single, update)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    assert mem.count("r", "fact") == 1 + rounds * 4
    assert mem.fetch_one("r", plain).payload == {"n": rounds}
    assert mem.fetch_one("s", sealed).payload == {"n": rounds}
    db.close()
