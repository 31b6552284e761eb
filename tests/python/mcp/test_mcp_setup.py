"""Starting the server: refusals before anything is opened, the warning and
banner, creating and reopening the database, wrong keys and a locked file."""

import subprocess

from conftest import KEY, PREFIX, SERVER, Raw, run_server, server_args, server_env

WARNING = (
    PREFIX + "WARNING mock embedder (dim=256, metric=Cosine) - keyword-only recall, not semantic. For semantic "
    "recall run `vudirozoz-adi pull e5-large`, then restart with --embedder e5-large (or pass --model-dir to a "
    "local model)."
)


def banner(db):
    return f"{PREFIX}serving region 'default' (encrypted, embedder=mock) from {db} (MCP stdio)"


def test_refusals_touch_no_file(tmp_path, db):
    cases = [
        (["--db", "   ", "--embedder", "mock"], server_env(), "--db needs a non-empty path"),
        (server_args(db, "--region", " "), server_env(), "--region needs a non-empty name"),
        (server_args(db), server_env(None), "set REDUVEZ_KEY to the database passphrase"),
        (server_args(db), server_env(""), "REDUVEZ_KEY must not be empty"),
    ]
    for args, env, message in cases:
        code, out, err = run_server(args, env)
        assert (code, out, err.decode()) == (1, b"", PREFIX + message + "\n"), args
    for env in (server_env(), server_env(None)):
        code, out, err = run_server(["--db", str(db), "--embedder", "other"], env)
        assert code == 1 and out == b""
        text = err.decode()
        assert text.startswith(PREFIX + "embedder 'other'") and text.endswith("only the mock embedder is available\n")
    assert list(tmp_path.iterdir()) == []


def test_lifecycle_create_reopen_wrong_key_and_lock(db):
    args = ["--db", str(db), "--embedder", " mock "]
    code, out, err = run_server(args, server_env())
    assert (code, out) == (0, b"")
    assert err.decode().splitlines() == [WARNING, banner(db)]
    assert db.exists()

    # A second start opens the file it created.
    code, out, err = run_server(args, server_env())
    assert (code, out, err.decode().splitlines()) == (0, b"", [WARNING, banner(db)])

    code, out, err = run_server(args, server_env("not the passphrase"))
    assert (code, out) == (1, b"")
    assert err.decode() == f"{PREFIX}open database {db}: incorrect passphrase or wrong key file\n"

    # While one server holds the file, another cannot open it.
    first = Raw(db)
    try:
        assert first.read(timeout=0.5) is None  # serving, nothing said
        code, out, err = run_server(server_args(db), server_env())
        assert (code, out) == (1, b"")
        assert err.decode() == f"{PREFIX}open database {db}: database file is locked by another process\n"
    finally:
        assert first.close() == 0


def test_plaintext_region_mode_and_rate_limit_option(db):
    code, out, err = run_server(server_args(db, "--region", "Notes", "--region-mode", "plaintext",
                                            "--tool-rate-limit", "+7"), server_env())
    assert (code, out) == (0, b"")
    assert err.decode().splitlines()[-1] == (
        f"{PREFIX}serving region 'Notes' (plaintext, embedder=mock) from {db} (MCP stdio)")
