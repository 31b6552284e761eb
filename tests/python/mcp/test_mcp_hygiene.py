"""What the server leaves behind: no passphrase in any file, and a quiet end
when its standard output is gone."""

import subprocess

from conftest import SERVER, Raw, legacy_handshake, no_key_in_files, server_args, server_env


def test_closed_standard_output_ends_cleanly(db):
    # Create the database first, then start with stdout's read end closed.
    r = Raw(db)
    assert r.close() == 0
    p = subprocess.Popen([str(SERVER), *server_args(db)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=server_env())
    p.stdout.close()
    p.stdin.write(b'{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",'
                  b'"capabilities":{},"clientInfo":{"name":"t","version":"1"}}}\n')
    p.stdin.flush()
    p.stdin.close()
    assert p.wait(timeout=30) == 0
    err = p.stderr.read().decode()
    assert all(line.startswith("vudirozoz-adi: ") for line in err.splitlines())
    no_key_in_files(db.parent)


def test_no_passphrase_in_files_after_serving(db):
    r = Raw(db)
    legacy_handshake(r)
    assert r.call(1, "resources/list") == {"id": 1, "jsonrpc": "2.0", "result": {"resources": []}}
    assert r.close() == 0
    no_key_in_files(db.parent)
