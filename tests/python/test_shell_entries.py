"""The module functions behind the console scripts: cli_main and mcp_main."""

import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import viduvurar as v

MCP = [str(Path(sys.executable).with_name("vudirozoz-adi"))]


def test_entries_come_first_among_the_functions():
    assert v.__all__[10:13] == ["cli_main", "mcp_main", "connect"]
    assert v.cli_main.__text_signature__ == "(argv)"
    assert v.cli_main.__doc__ == (
        "Run the Reduvez CLI with the given argv; returns the process exit code. Backs\nthe `viduvurar` console-script."
    )
    assert v.mcp_main.__doc__ == (
        "Run the MCP CLI with `argv`; returns the exit code. Serving blocks until the\n"
        "client closes stdin. Passphrase from `REDUVEZ_KEY`."
    )


def test_argv_must_be_a_sequence_of_strings():
    with pytest.raises(TypeError):
        v.cli_main("x")
    with pytest.raises(TypeError):
        v.mcp_main(["--db", 5])
    with pytest.raises(TypeError):
        v.cli_main()


def test_cli_main_returns_the_shell_code_and_releases_the_lock(tmp_path, capfd):
    assert v.cli_main(["viduvurar", "--version"]) == 0
    assert capfd.readouterr().out == "reduvez 2.7.0\n"
    assert v.cli_main(["viduvurar", "--bogus"]) == 2
    assert v.cli_main(["viduvurar"]) == 1

    ticks = 0
    stop = threading.Event()

    def tick():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1
            time.sleep(0.001)

    thread = threading.Thread(target=tick)
    thread.start()
    try:
        before = ticks
        # Key derivation and a statement: the other thread runs all the while.
        code = v.cli_main(["viduvurar", "--create", "--passphrase", "k", str(tmp_path / "x.db"),
                           "SELECT count(*) FROM (SELECT 1) AS a"])
        during = ticks - before
    finally:
        stop.set()
        thread.join()
    assert code == 0
    assert during >= 20
    assert v.cli_main(["viduvurar", "--passphrase", "k", str(tmp_path / "x.db"), "SELEC"]) == 1
    err = capfd.readouterr().err.splitlines()
    assert err[0] == "error: unexpected argument '--bogus' found"
    assert err[-1].startswith("Error: ")


def test_mcp_main_command_line(capfd):
    assert v.mcp_main([]) == 1
    assert capfd.readouterr().err == "vudirozoz-adi: --db <path> is required\n"
    assert v.mcp_main(["--db=x"]) == 1
    assert capfd.readouterr().err == "vudirozoz-adi: unknown argument: --db=x\n"
    for value in ("0", "4294967296", "-5"):
        assert v.mcp_main(["--db", "x", "--embedder", "mock", "--tool-rate-limit", value]) == 1
        assert capfd.readouterr().err == "vudirozoz-adi: --tool-rate-limit must be a positive integer\n"
    assert v.mcp_main(["--db", "x", "--embedder", "  "]) == 1
    assert capfd.readouterr().err == "vudirozoz-adi: --embedder needs a non-empty name\n"


def test_mcp_main_hands_a_valid_line_to_the_server(capfd, tmp_path):
    # Until the MCP server is built in, serving answers that it is unsupported.
    assert v.mcp_main(["--db", str(tmp_path / "m.db"), "--embedder", "mock"]) == 1
    assert capfd.readouterr().err == "vudirozoz-adi: unsupported: MCP server\n"


def test_mcp_console_script(tmp_path):
    r = subprocess.run(MCP + ["--db", str(tmp_path / "m.db")], capture_output=True, text=True,
                       stdin=subprocess.DEVNULL, timeout=60)
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.startswith("vudirozoz-adi: --embedder <name> is required")
