"""The tool rate limiter, notifications without answers, and bursts of bad
lines."""

import time

from conftest import Raw, error, legacy_handshake

NOSUCH = {"name": "nosuch", "arguments": {}}


def test_rate_limit_of_tool_calls(legacy):
    for i in range(20):
        answer = legacy.call(i, "tools/call", NOSUCH)
        assert answer == error(i, -32602, "unknown tool: nosuch"), answer
    refused = legacy.call(20, "tools/call", NOSUCH)
    assert refused["error"]["code"] == -31999
    assert refused["error"]["message"] == "tool invocation rate limit exceeded"
    data = refused["error"]["data"]
    assert (data["burst"], data["limitPerMinute"]) == (20, 120)
    assert 1 <= data["retryAfterMs"] <= 500
    assert refused["id"] == 20
    # Lists are never limited.
    assert len(legacy.call(21, "tools/list")["result"]["tools"]) == 15
    time.sleep(0.6)
    assert legacy.call(22, "tools/call", NOSUCH) == error(22, -32602, "unknown tool: nosuch")


def test_configured_rate_limit(db):
    r = Raw(db, "--tool-rate-limit", "5")
    try:
        legacy_handshake(r)
        for i in range(5):
            assert r.call(i, "tools/call", NOSUCH)["error"]["code"] == -32602
        refused = r.call(5, "tools/call", NOSUCH)["error"]
        assert refused["code"] == -31999 and refused["data"]["burst"] == 5 and refused["data"]["limitPerMinute"] == 5
    finally:
        assert r.close() == 0


def test_notifications_are_never_answered(raw):
    raw.send({"jsonrpc": "2.0", "method": "notifications/initialized"})  # too early
    legacy_handshake(raw)
    raw.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {}})
    raw.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 12345}})
    raw.send({"jsonrpc": "2.0", "method": "notifications/progress", "params": {"progress": 1}})
    raw.send({"jsonrpc": "2.0", "method": "notifications/roots/list_changed"})
    assert raw.call(1, "ping") == {"id": 1, "jsonrpc": "2.0", "result": {}}


def test_two_thousand_bad_lines(legacy):
    legacy.write(b"{oops\n" * 2000)
    for _ in range(2000):
        assert legacy.read() == error(None, -32700, "parse error: invalid JSON")
    assert legacy.call(1, "ping") == {"id": 1, "jsonrpc": "2.0", "result": {}}
