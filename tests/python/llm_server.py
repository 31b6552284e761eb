"""A provider server for the language-model client tests, and the runner of
the C++ front to the clients (tests/tools/llm_tool.cpp).

`ProviderServer` is a ThreadingHTTPServer on 127.0.0.1:0 in a thread of its
own. It serves "/v1/messages" (checking "x-api-key" and
"anthropic-version") and every path ending "/chat/completions" (checking the
bearer key), records each request it receives (method, path, headers in
arrival order, raw body), and answers with whatever the test set with
`answer`: a callable that gets the recorded request and the handler and
writes the response itself, raw bytes and all. Helpers below build the usual
answers (a JSON reply, raw bytes, a chunked reply, silence).

`run_tool` runs llm_tool with a clean environment (no proxy variables,
NO_PROXY=*, the test keys) and checks that the key never shows on its
standard output or standard error.
"""

import json
import os
import subprocess
import threading
import time
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SECRET = "sk-test-SECRET"
PROXY_VARIABLES = ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                   "no_proxy", "NO_PROXY", "ftp_proxy", "FTP_PROXY")
PROVIDER_VARIABLES = ("ANTHROPIC_API_KEY", "OPENAI_API_KEY", "OPENAI_BASE_URL", "OLLAMA_BASE_URL", "GEMINI_API_KEY",
                      "REDUVEZ_GEMINI_REASONING_EFFORT", "REDUVEZ_AI_LLM_TIMEOUT_SECS")


@dataclass
class Recorded:
    method: str
    path: str
    headers: list  # (name, value) in arrival order, names as sent
    body: bytes

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def names(self):
        return [n.lower() for n, _ in self.headers]

    def json(self):
        return json.loads(self.body)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        self._serve()

    def do_GET(self):
        self._serve()

    def _serve(self):
        server = self.server.provider
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else b""
        req = Recorded(self.command, self.path, list(self.headers.items()), body)
        with server.lock:
            server.requests.append(req)
        refusal = server.check_credentials(req)
        if refusal:
            self.send_raw(reply_bytes(401, json.dumps({"error": refusal}).encode()))
            return
        server.respond(req, self)

    def send_raw(self, data):
        self.wfile.write(data)
        self.wfile.flush()
        self.close_connection = True


def reply_bytes(status, body, headers=(), reason="X", content_length=None):
    """A whole HTTP/1.1 response with a content length (the body's own unless given)."""
    lines = [f"HTTP/1.1 {status} {reason}"]
    lines += [f"{n}: {v}" for n, v in headers]
    lines.append(f"content-length: {len(body) if content_length is None else content_length}")
    lines.append("connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def json_reply(obj, status=200, headers=()):
    """An answer: `obj` as JSON (bytes are sent as they are)."""
    body = obj if isinstance(obj, bytes) else json.dumps(obj).encode()

    def answer(req, handler):
        handler.send_raw(reply_bytes(status, body, [("content-type", "application/json"), *headers]))

    return answer


def raw_reply(data):
    def answer(req, handler):
        handler.send_raw(data)

    return answer


def chunked_reply(body, piece=1, delay=0.005, status=200):
    """A chunked answer sent in pieces of `piece` bytes, `delay` seconds apart."""

    def answer(req, handler):
        handler.wfile.write(f"HTTP/1.1 {status} OK\r\ntransfer-encoding: chunked\r\nconnection: close\r\n\r\n".encode())
        handler.wfile.flush()
        for i in range(0, len(body), piece):
            part = body[i:i + piece]
            handler.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            handler.wfile.flush()
            time.sleep(delay)
        handler.wfile.write(b"0\r\n\r\n")
        handler.wfile.flush()
        handler.close_connection = True

    return answer


def silence(head=None, seconds=10):
    """Sends `head` (if any), then nothing for up to `seconds` or until the
    server closes."""

    def answer(req, handler):
        if head:
            handler.wfile.write(head)
            handler.wfile.flush()
        handler.server.provider.stopping.wait(seconds)
        handler.close_connection = True

    return answer


class ProviderServer:
    def __init__(self, key=SECRET, ssl_context=None):
        self.key = key
        self.requests = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self._answer = json_reply({"error": "no answer set"}, status=500)
        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.httpd.daemon_threads = True
        self.httpd.provider = self
        self.httpd.handle_error = lambda request, address: None
        if ssl_context is not None:
            self.httpd.socket = ssl_context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    def origin(self, scheme="http"):
        return f"{scheme}://127.0.0.1:{self.port}"

    def answer(self, fn):
        self._answer = fn
        with self.lock:
            self.requests.clear()

    def respond(self, req, handler):
        self._answer(req, handler)

    def check_credentials(self, req):
        if req.path == "/v1/messages":
            if req.header("x-api-key") != self.key or req.header("anthropic-version") != "2023-06-01":
                return "bad x-api-key or anthropic-version"
        elif req.path.endswith("/chat/completions"):
            if req.header("authorization") not in (f"Bearer {self.key}", "Bearer ollama"):
                return "bad bearer key"
        return None

    def close(self):
        self.stopping.set()
        self.httpd.shutdown()
        self.httpd.server_close()


def tool_env(**extra):
    """The environment of a tool run: no proxies, NO_PROXY=*, the test keys,
    and `extra` (a value of None removes the variable)."""
    env = {k: v for k, v in os.environ.items() if k not in PROXY_VARIABLES + PROVIDER_VARIABLES}
    env["NO_PROXY"] = "*"
    env.update(ANTHROPIC_API_KEY=SECRET, OPENAI_API_KEY=SECRET, GEMINI_API_KEY=SECRET)
    for k, v in extra.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


def run_tool(tool, *args, request=None, env=None, timeout=60):
    """Runs llm_tool; returns its parsed output. Fails when the key shows on
    standard output or standard error, or the tool does not exit 0."""
    text = request if isinstance(request, str) else json.dumps(request if request is not None else {})
    proc = subprocess.run([str(tool), *args], input=text,
                          capture_output=True, text=True, env=env if env is not None else tool_env(),
                          timeout=timeout, check=False)
    assert SECRET not in proc.stdout and SECRET not in proc.stderr, (proc.stdout, proc.stderr)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)
