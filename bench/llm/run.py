"""The language-model clients against Python peers, in one run:

1. `complete`: sequential calls of a 20-message Chat Completions request, a
   fresh connection each, against nginx on 127.0.0.1 answering a fixed reply;
   peers: `requests.post` and `httpx.post` of the same body bytes, each
   followed by `json.loads` of the reply.
2. `request_hash` of a 200-message, 50-tool request; peer: `json.dumps(...,
   sort_keys=True, separators=(",", ":"), ensure_ascii=False)` of the same
   canonical object and PyPI `blake3` (checked to give the same digest).
   Beside it the request's Chat Completions body (build and pretty text);
   peer: `json.dumps(body, indent=2, sort_keys=True, ensure_ascii=False)`
   (checked to give the same bytes).
3. Reading a 10 MiB reply as the transport does; peer: `json.loads` of the
   same bytes. Two shapes: one long text, and many small objects.

Usage: .venv/bin/python bench/llm/run.py [--bench-dir build/bench/bench] [--calls 2000] [--httpx-calls 200]
Needs nginx (scripts/apt-packages-bench.txt) and bench/llm/requirements.txt.
"""

import argparse
import json
import os
import pathlib
import shutil
import socket
import subprocess
import tempfile
import time

import blake3
import httpx
import requests

ROOT = pathlib.Path(__file__).resolve().parents[2]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx(folder, reply):
    port = free_port()
    (folder / "logs").mkdir()
    conf = folder / "nginx.conf"
    escaped = reply.replace("\\", "\\\\").replace("'", "\\'")
    conf.write_text(f"""
worker_processes 1;
pid {folder}/nginx.pid;
error_log {folder}/logs/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {folder}/body;
  proxy_temp_path {folder}/proxy;
  fastcgi_temp_path {folder}/fastcgi;
  uwsgi_temp_path {folder}/uwsgi;
  scgi_temp_path {folder}/scgi;
  server {{
    listen 127.0.0.1:{port};
    location / {{ default_type application/json; return 200 '{escaped}'; }}
  }}
}}
""")
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    proc = subprocess.Popen([nginx, "-p", str(folder), "-c", str(conf), "-g", "daemon off;"])
    for _ in range(100):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.1):
                return proc, port
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise SystemExit("nginx did not start")


def best_per_op(fn, n, rounds=3):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - start) / n)
    return best


def ours(bench_llm, *args, env=None):
    out = subprocess.run([str(bench_llm), *args], capture_output=True, text=True, env=env, check=True)
    return json.loads(out.stdout)["seconds_per_op"]


def text_reply(size):
    unit = "The recall budget of the región holds \"quoted\" words,\nand a line break. "
    content = unit * (size // len(json.dumps(unit, ensure_ascii=False).encode()))
    return json.dumps({"id": "r", "choices": [{"message": {"role": "assistant", "content": content},
                                               "finish_reason": "stop"}],
                       "usage": {"prompt_tokens": 10, "completion_tokens": 20}}, ensure_ascii=False).encode()


def structured_reply(size):
    items, total, i = [], 0, 0
    while total < size:
        item = {"id": i, "score": 0.125 + i, "name": f"item {i}", "tags": ["alpha", "beta"], "ok": i % 2 == 0,
                "nested": {"x": [1, 2, 3], "y": None}}
        items.append(item)
        total += len(json.dumps(item)) + 1
        i += 1
    return json.dumps({"choices": [{"message": {"content": "x"}, "finish_reason": "stop"}],
                       "data": items}).encode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench-dir", default=str(ROOT / "build" / "bench" / "bench"))
    ap.add_argument("--calls", type=int, default=2000)
    ap.add_argument("--httpx-calls", type=int, default=200, help="httpx.post builds a client per call: slower")
    ap.add_argument("--hash-ops", type=int, default=300)
    ap.add_argument("--decode-ops", type=int, default=5)
    args = ap.parse_args()
    bench_llm = pathlib.Path(args.bench_dir) / "bench_llm"
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        subprocess.run([str(bench_llm), "prepare", str(tmp)], check=True)

        # 1. complete against nginx.
        reply = json.dumps({"id": "chatcmpl-1", "object": "chat.completion", "model": "gpt-4o",
                            "choices": [{"index": 0, "message": {"role": "assistant", "content": "A fixed reply."},
                                         "finish_reason": "stop"}],
                            "usage": {"prompt_tokens": 700, "completion_tokens": 4, "total_tokens": 704}})
        nginx_dir = tmp / "nginx"
        nginx_dir.mkdir()
        proc, port = start_nginx(nginx_dir, reply)
        try:
            url = f"http://127.0.0.1:{port}/v1/chat/completions"
            env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
            env.update(NO_PROXY="*", OPENAI_API_KEY="bench-key", OPENAI_BASE_URL=f"http://127.0.0.1:{port}/v1")
            body = (tmp / "chat20_body.json").read_bytes()
            headers = {"authorization": "Bearer bench-key", "content-type": "application/json"}
            t_ours = ours(bench_llm, "complete", str(args.calls), env=env)
            t_requests = best_per_op(lambda: json.loads(requests.post(url, data=body, headers=headers).content),
                                     args.calls)
            t_httpx = best_per_op(lambda: json.loads(httpx.post(url, content=body, headers=headers).content),
                                  args.httpx_calls)
        finally:
            proc.terminate()
            proc.wait()
        best_peer = min(t_requests, t_httpx)
        rows.append((f"complete, 20 messages, fresh connection ({args.calls} calls)", t_ours, "requests.post",
                     t_requests))
        rows.append(("", None, f"httpx.post ({args.httpx_calls} calls)", t_httpx))

        # 2. request hash and body.
        canonical_text = (tmp / "big_canonical.json").read_text()
        canonical = json.loads(canonical_text)
        want = (tmp / "big_hash.txt").read_text()

        def peer_hash():
            text = json.dumps(canonical, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
            return blake3.blake3(b"gpt-4o\x00" + text.encode()).hexdigest()

        assert peer_hash() == want, "the peer's hash differs"
        rows.append(("request_hash, 200 messages, 50 tools", ours(bench_llm, "hash", str(args.hash_ops)),
                     "json.dumps + blake3", best_per_op(peer_hash, args.hash_ops)))
        body_text = (tmp / "big_chat_body.json").read_text()
        body_obj = json.loads(body_text)

        def peer_body():
            return json.dumps(body_obj, indent=2, sort_keys=True, ensure_ascii=False)

        assert peer_body() == body_text, "the peer's body differs"
        rows.append(("chat body, same request (build + pretty text)", ours(bench_llm, "body", str(args.hash_ops)),
                     "json.dumps(indent=2)", best_per_op(peer_body, args.hash_ops)))

        # 3. 10 MiB replies.
        for name, data in (("text", text_reply(10 * 1024 * 1024 - 512)),
                           ("structured", structured_reply(10 * 1024 * 1024 - 512))):
            path = tmp / f"reply_{name}.json"
            path.write_bytes(data)
            rows.append((f"read a {len(data) / 2**20:.1f} MiB reply ({name})",
                         ours(bench_llm, "decode", str(path), str(args.decode_ops)), "json.loads",
                         best_per_op(lambda: json.loads(data), args.decode_ops)))

    print("| work | ours | peer | peer time | peer / ours |")
    print("|---|---|---|---|---|")
    for work, t, peer, tp in rows:
        mine = f"{t * 1e3:.3f} ms" if t is not None else ""
        base = t if t is not None else rows[0][1]
        print(f"| {work} | {mine} | {peer} | {tp * 1e3:.3f} ms | {tp / base:.2f} |")
    print(f"\ncomplete against the faster Python client: {best_peer / rows[0][1]:.2f} x its speed")


if __name__ == "__main__":
    main()
