"""The initialization gate and the request envelope, in raw lines."""

from conftest import INIT_PARAMS, M, Raw, error, legacy_handshake


def test_gate_before_and_during_the_legacy_handshake(raw):
    assert raw.call(3, "ping") == error(3, -32600, "legacy stdio connections must initialize before other requests")
    raw.send("[1]")
    assert raw.read_line() == (
        b'{"error":{"code":-32600,"message":"invalid request: expected an object"},"id":null,"jsonrpc":"2.0"}\n')
    assert raw.call(None, "ping") == error(None, -32600, "invalid request: id must be a string or integer")
    assert raw.call(4, "initialize", {"capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}) == error(
        4, -32602, "initialize requires a protocol version")
    assert "result" in raw.call(5, "initialize", INIT_PARAMS)
    assert raw.call(6, "tools/list") == error(
        6, -32600, "legacy initialization is incomplete: send notifications/initialized first")
    assert raw.call(7, "ping") == {"id": 7, "jsonrpc": "2.0", "result": {}}
    raw.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
    assert raw.call(8, "initialize", INIT_PARAMS) == error(8, -32600, "legacy initialization has already completed")
    assert raw.call(9, "resources/list", {"_meta": M}) == error(
        9, -32600, "modern request metadata is not valid on a legacy stdio connection")
    assert raw.call(10, "Tools/List") == error(10, -32601, "method not found: Tools/List")
    assert raw.call(11, "tools/list", {"cursor": None}) == error(11, -32602, "this list does not accept a cursor")
    assert raw.call(12, "resources/list") == {"id": 12, "jsonrpc": "2.0", "result": {"resources": []}}


def test_modern_requests(raw):
    raw.send({"jsonrpc": "2.0", "id": 1, "method": "resources/list", "params": {"_meta": M}})
    assert raw.read_line() == (
        b'{"id":1,"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"rorezov-ava",'
        b'"version":"2.7.0"}},"cacheScope":"public","resources":[],"resultType":"complete","ttlMs":3600000}}\n')
    assert raw.call(2, "resources/list") == error(
        2, -32600, "modern stdio requests require per-request protocol metadata")
    assert raw.call(3, "ping", {"_meta": M}) == error(3, -32601, "method not found: ping")


def test_first_modern_request_checks(db):
    r = Raw(db)
    try:
        wrong = dict(M, **{"io.modelcontextprotocol/protocolVersion": "2025-11-25"})
        assert r.call(1, "resources/list", {"_meta": wrong}) == error(
            1, -32022, "unsupported protocol version", {"requested": "2025-11-25", "supported": ["2026-07-28"]})
        assert r.call(2, "server/discover") == error(2, -32602, "request params._meta must be an object")
        # Neither made the connection modern: a legacy handshake may still follow.
        legacy_handshake(r)
        assert r.call(3, "ping") == {"id": 3, "jsonrpc": "2.0", "result": {}}
    finally:
        assert r.close() == 0
