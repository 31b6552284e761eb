"""The language-model clients' HTTP transport against servers on 127.0.0.1
that misbehave on purpose: statuses and their bodies, "retry-after", bodies
cut short, slow, oversized or not JSON, redirects (never followed), refused
connections, an untrusted certificate, non-HTTP addresses, keys holding line
breaks, and the time-outs of the response head and body. The key never
shows in any output (run_tool checks standard output and error)."""

import json
import socket
import ssl
import subprocess
import time

import pytest

from llm_server import (ProviderServer, chunked_reply, json_reply, raw_reply, reply_bytes, run_tool, silence,
                        tool_env)

CHAT_OK = {"choices": [{"message": {"content": "ok"}, "finish_reason": "stop"}]}
HI = {"messages": [{"role": "user", "content": "hi"}]}


@pytest.fixture
def server():
    s = ProviderServer()
    yield s
    s.close()


def post(llm_tool, server, answer, timeout=None, path="/post"):
    server.answer(answer)
    args = ["post", server.origin() + path] + ([str(timeout)] if timeout is not None else [])
    return run_tool(llm_tool, *args, request={"q": 1})


def openai(llm_tool, base_url, **env):
    return run_tool(llm_tool, "complete", "openai", "gpt-4o", request=HI,
                    env=tool_env(OPENAI_BASE_URL=base_url, **env))


@pytest.mark.parametrize("value,retry_after", [(" 12 ", 12), ("12", 12), ("1.5", None),
                                               ("Wed, 21 Oct 2015 07:28:00 GMT", None)])
def test_status_429_and_retry_after(llm_tool, server, value, retry_after):
    out = post(llm_tool, server, raw_reply(reply_bytes(429, b"slow down", [("retry-after", value)])))
    assert out["error"] == {"kind": "http", "status": 429, "body": "slow down", "retry_after": retry_after,
                            "retryable": True, "display": "llm http 429: slow down"}


def test_error_bodies(llm_tool, server):
    out = post(llm_tool, server, raw_reply(reply_bytes(500, ("é" * 501).encode())))
    assert out["error"]["body"] == "é" * 500 + "..."
    assert out["error"]["retryable"] is True
    out = post(llm_tool, server, raw_reply(reply_bytes(500, ("é" * 500).encode())))
    assert out["error"]["body"] == "é" * 500
    out = post(llm_tool, server, raw_reply(reply_bytes(503, b"a\xffb")))
    assert out["error"]["body"] == "a\ufffdb"
    out = post(llm_tool, server, raw_reply(reply_bytes(404, b"0123456789", content_length=100)))
    assert out["error"]["display"] == "llm http 404: <no body>"
    assert out["error"]["retryable"] is False
    out = post(llm_tool, server, raw_reply(reply_bytes(418, b"")))
    assert out["error"]["display"] == "llm http 418: "


def test_slow_chunked_body_is_read_whole(llm_tool, server):
    out = post(llm_tool, server, chunked_reply(b'{"x":1}\n', piece=1, delay=0.005))
    assert out == {"value": {"x": 1}}
    [req] = server.requests
    assert req.method == "POST" and req.header("content-type") == "application/json; charset=utf-8"
    assert req.body == b'{\n  "q": 1\n}'


@pytest.mark.parametrize("body", [
    b'{"x":1}x',
    b"",
    b'data: {"choices": []}\n\ndata: [DONE]\n\n',
    b'"' + b"a" * (10 * 1024 * 1024 - 1) + b'"',  # one byte past the limit
    b"[" * 10_000_000,
])
def test_malformed_2xx_bodies(llm_tool, server, body):
    out = post(llm_tool, server, raw_reply(reply_bytes(200, body)))
    assert out["error"]["kind"] == "backend"
    assert out["error"]["display"].startswith("llm backend error: malformed response body: ")
    assert out["error"]["retryable"] is False


def test_body_at_the_limit_is_read(llm_tool, server):
    out = post(llm_tool, server, raw_reply(reply_bytes(200, b'"' + b"a" * (10 * 1024 * 1024 - 2) + b'"')))
    assert len(out["value"]) == 10 * 1024 * 1024 - 2


def test_redirect_is_not_followed(llm_tool, server):
    second = ProviderServer()
    try:
        second.answer(json_reply(CHAT_OK))
        server.answer(raw_reply(reply_bytes(307, b"moved", [("location", second.origin() + "/v1/chat/completions")])))
        out = openai(llm_tool, server.origin() + "/v1")
        assert out["error"]["kind"] == "http" and out["error"]["status"] == 307
        assert len(server.requests) == 1
        assert second.requests == []
    finally:
        second.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def tls_server(tmp_path):
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
                    str(cert), "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    s = ProviderServer(ssl_context=context)
    yield s
    s.close()


def test_refused_untrusted_and_non_http_addresses(llm_tool, server, tls_server):
    server.answer(json_reply(CHAT_OK))
    tls_server.answer(json_reply(CHAT_OK))
    cases = [
        openai(llm_tool, f"http://127.0.0.1:{free_port()}/v1"),
        openai(llm_tool, tls_server.origin("https") + "/v1"),
        openai(llm_tool, "file:///tmp/v1"),
        openai(llm_tool, server.origin().replace("http", "ftp") + "/v1"),
        run_tool(llm_tool, "complete", "claude", "claude-sonnet-4-5", server.origin() + "/v1/messages", request=HI,
                 env=tool_env(ANTHROPIC_API_KEY="sk-test-SECRET\r\nx-injected: 1")),
        openai(llm_tool, server.origin() + "/v1", OPENAI_API_KEY="sk-test-SECRET\n"),
        openai(llm_tool, server.origin() + "/v1", OPENAI_API_KEY="sk-test-SECRET\r\n"),
    ]
    for out in cases:
        assert out["error"]["kind"] == "transport", out
        assert out["error"]["display"].startswith("llm transport error: ")
        assert out["error"]["retryable"] is True
    assert server.requests == [] and tls_server.requests == []


def test_a_good_call_with_the_largest_time_out(llm_tool, server):
    server.answer(json_reply(CHAT_OK))
    out = openai(llm_tool, server.origin() + "/v1", REDUVEZ_AI_LLM_TIMEOUT_SECS="18446744073709551615")
    assert out["response"]["content"] == "ok"


@pytest.mark.parametrize("answer,kind", [
    (silence(), "transport"),
    (silence(head=b"HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n{"), "backend"),
    (silence(head=b"HTTP/1.1 500 Oops\r\ncontent-length: 100\r\n\r\n{"), "http"),
])
def test_phase_time_outs(llm_tool, server, answer, kind):
    server.answer(answer)
    start = time.monotonic()
    out = openai(llm_tool, server.origin() + "/v1", REDUVEZ_AI_LLM_TIMEOUT_SECS="1")
    elapsed = time.monotonic() - start
    assert out["error"]["kind"] == kind, out
    assert elapsed < 5
    if kind == "http":
        assert out["error"]["display"] == "llm http 500: <no body>"
    if kind == "backend":
        assert out["error"]["display"].startswith("llm backend error: malformed response body: ")
    assert len(server.requests) == 1
