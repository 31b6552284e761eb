"""Reads of the memory store across handles: a fetch sees what another
handle of the same file committed just before, and a Memory that is gone
leaves the file free for another process."""
import gc
import subprocess
import sys

import viduvurar as v
from memory_fixtures import file_db  # noqa: F401 (fixtures)


def test_fetch_sees_the_last_commit_of_another_handle(file_db):
    path, db = file_db
    m = db.memory()
    m.create_region("notes", v.MockEmbedder(4))
    a = m.remember("notes", {"kind": "fact", "text": "first"})
    assert m.fetch_one("notes", a).text == "first"
    other = v.connect(path, key="k", region_keys=True)
    try:
        other.execute(f"UPDATE memory_atoms_d4_cosine SET text_content = 'changed' WHERE id = {a}")
        assert m.fetch_one("notes", a).text == "changed"
        b = other.memory().remember("notes", {"kind": "fact", "text": "second"})
        assert [h.text for h in m.fetch_by_ids("notes", [b, a, 404]) if h] == ["second", "changed"]
        other.execute(f"DELETE FROM memory_atoms_d4_cosine WHERE id = {a}")
        assert m.fetch_one("notes", a) is None
    finally:
        other.close()


def test_a_dropped_memory_releases_the_file(file_db):
    path, db = file_db
    m = db.memory()
    m.create_region("notes", v.MockEmbedder(4))
    a = m.remember("notes", {"kind": "fact", "text": "kept"})
    assert m.fetch_one("notes", a).text == "kept"
    assert m.fetch_by_ids("notes", [a])[0].text == "kept"
    db.close()
    assert m.fetch_one("notes", a).text == "kept"  # the Memory outlives the handle
    del m
    gc.collect()
    child = (
        "import viduvurar as v\n"
        f"d = v.connect({path!r}, key='k', region_keys=True, options=v.DatabaseOptions(argon2_profile='iot'))\n"
        "print(d.execute('SELECT text_content FROM memory_atoms_d4_cosine').rows)\n"
        "d.close()\n"
    )
    out = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert "kept" in out.stdout
