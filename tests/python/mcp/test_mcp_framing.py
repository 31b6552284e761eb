"""Framing of standard input: blank and malformed lines, nesting, id sizes,
the 10 MiB frame limit and an unterminated last line."""

from conftest import Raw, error, legacy_handshake, run_server, server_args, server_env

PARSE_ERROR = error(None, -32700, "parse error: invalid JSON")
LIMIT = 10485760


def padded_ping(id, size: int) -> bytes:
    head = b'{"jsonrpc":"2.0","id":%d,"method":"ping","params":{"pad":"' % id
    tail = b'"}}'
    return head + b"x" * (size - len(head) - len(tail)) + tail


def test_blank_bad_and_nested_lines(legacy):
    legacy.write(b"\r\n   \n\n")
    legacy.write(b"\xff\xfe\n")
    assert legacy.read() == PARSE_ERROR
    legacy.write(b"[" * 128 + b"]" * 128 + b"\n")
    assert legacy.read() == PARSE_ERROR
    legacy.write(b"[" * 127 + b"]" * 127 + b"\n")
    assert legacy.read() == error(None, -32600, "invalid request: expected an object")
    id254 = "i" * 254
    assert legacy.call(id254, "ping") == {"id": id254, "jsonrpc": "2.0", "result": {}}
    assert legacy.call("i" * 255, "ping") == error(None, -32600, "invalid request: serialized id exceeds 256 bytes")


def test_frame_limit(legacy):
    exact = padded_ping(1, LIMIT)
    assert len(exact) == LIMIT
    legacy.write(exact + b"\n")
    assert legacy.read() == {"id": 1, "jsonrpc": "2.0", "result": {}}
    legacy.write(padded_ping(2, LIMIT + 1) + b"\n")
    assert legacy.read() == error(None, -32600, "invalid request: stdio frame exceeds 10485760 bytes")
    assert legacy.call(3, "ping") == {"id": 3, "jsonrpc": "2.0", "result": {}}


def peak_rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


def test_a_100_mib_line_is_skipped_in_bounded_memory(db):
    r = Raw(db)
    try:
        legacy_handshake(r)
        chunk = b"y" * (1 << 20)
        r.write(b'{"pad":"')
        for _ in range(100):
            r.write(chunk)
        r.write(b'"}\n')
        assert r.read() == error(None, -32600, "invalid request: stdio frame exceeds 10485760 bytes")
        assert r.call(1, "ping") == {"id": 1, "jsonrpc": "2.0", "result": {}}
        assert peak_rss_kib(r.proc.pid) < 64 * 1024
    finally:
        assert r.close() == 0


def test_unterminated_last_line(db):
    code, out, err = run_server(server_args(db), server_env(), stdin=b'{"jsonrpc":"2.0","id":1,"method":"ping"}')
    assert (code, out) == (1, b"")
    assert err.decode().splitlines()[-1] == "vudirozoz-adi: serve: stdio frame ended before newline delimiter"
