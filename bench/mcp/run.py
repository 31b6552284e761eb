"""The MCP stdio server against a minimal server of the official MCP SDK, one run.

Both servers run as subprocesses over a file database of the same kind (the
peer opens it through `viduvurar.connect`, bench/mcp/peer_server.py) and are
driven in raw JSON-RPC lines and by the SDK client (`mcp.Client`, cache off):

- start-up: from spawning the process to the answered "initialize" (legacy
  handshake; the database exists already), median of REPEATS starts;
- ping latency: legacy "ping" round trips one at a time, p50 and p99;
- throughput: pings with 16 in flight, answers per second;
- a ping line padded to 10 MiB, the round trip (median of 5).

Targets on raw lines: start-up at most the peer's, p50 and p99 at most 0.5x
the peer's, throughput at least 2x. Absolute times vary with the machine; the
ratios are what to compare.

    .venv/bin/python bench/mcp/run.py               # 5,000 pings, 20,000 in flight
    .venv/bin/python bench/mcp/run.py --pings 1000 --flight-pings 5000 --repeats 5
"""

from __future__ import annotations

import argparse
import io
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import anyio
from mcp import Client, StdioServerParameters
from mcp.client.stdio import stdio_client

HERE = Path(__file__).resolve().parent
SERVER = Path(sys.executable).with_name("vudirozoz-adi")
KEY = "bench-passphrase"
INIT = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
        "params": {"protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}}
INITIALIZED = b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n'
TEN_MIB = 10 * 1024 * 1024


def env() -> dict:
    return dict(os.environ, REDUVEZ_KEY=KEY)


def commands(folder: Path) -> dict[str, list[str]]:
    return {
        "viduvurar": [str(SERVER), "--db", str(folder / "ours.db"), "--embedder", "mock"],
        "sdk peer": [sys.executable, str(HERE / "peer_server.py"), "--db", str(folder / "peer.db")],
    }


class RawServer:
    def __init__(self, command: list[str]):
        self.start = time.perf_counter()
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env(), bufsize=0)
        # A buffered reader over the pipe: the raw pipe's readline reads one
        # byte per system call, which for a reply of a few hundred KiB costs
        # the client more than the server takes to answer.
        self.out = io.BufferedReader(self.proc.stdout, 1 << 20)

    def write(self, data: bytes) -> None:
        self.proc.stdin.write(data)

    def line(self) -> bytes:
        got = self.out.readline()
        if not got:
            raise RuntimeError("server ended")
        return got

    def handshake(self) -> float:
        self.write(json.dumps(INIT).encode() + b"\n")
        answer = json.loads(self.line())
        assert "result" in answer, answer
        took = time.perf_counter() - self.start
        self.write(INITIALIZED)
        return took

    def close(self) -> None:
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def ping_line(i: int, pad: int = 0) -> bytes:
    if not pad:
        return b'{"jsonrpc":"2.0","id":%d,"method":"ping"}\n' % i
    head = b'{"jsonrpc":"2.0","id":%d,"method":"ping","params":{"pad":"' % i
    return head + b"x" * (pad - len(head) - 3) + b'"}}\n'


def raw_startup(command, repeats) -> float:
    times = []
    for _ in range(repeats):
        s = RawServer(command)
        times.append(s.handshake())
        s.close()
    return statistics.median(times)


def raw_latency(s: RawServer, n: int) -> tuple[float, float]:
    times = []
    for i in range(1, n + 1):
        t0 = time.perf_counter()
        s.write(ping_line(i))
        s.line()
        times.append(time.perf_counter() - t0)
    times.sort()
    return times[len(times) // 2], times[int(len(times) * 0.99)]


def raw_throughput(s: RawServer, n: int, in_flight: int = 16) -> float:
    t0 = time.perf_counter()
    sent = 0
    for _ in range(in_flight):
        sent += 1
        s.write(ping_line(100000 + sent))
    for _ in range(n):
        s.line()
        if sent < n:
            sent += 1
            s.write(ping_line(100000 + sent))
    return n / (time.perf_counter() - t0)


def raw_big_line(s: RawServer, repeats: int = 5) -> float:
    times = []
    for i in range(repeats):
        line = ping_line(900000 + i, TEN_MIB)  # a frame of exactly 10 MiB, the limit
        t0 = time.perf_counter()
        s.write(line)
        answer = json.loads(s.line())
        times.append(time.perf_counter() - t0)
        assert answer.get("result") == {}, str(answer)[:200]
    return statistics.median(times)


def sdk_figures(command, pings, flight_pings) -> dict[str, float]:
    async def body():
        params = StdioServerParameters(command=command[0], args=command[1:], env=env())
        figures = {}
        with open(os.devnull, "w") as errlog:
            t0 = time.perf_counter()
            async with Client(stdio_client(params, errlog=errlog), mode="legacy", cache=None) as client:
                figures["start"] = time.perf_counter() - t0
                times = []
                for _ in range(pings):
                    t = time.perf_counter()
                    await client.send_ping()
                    times.append(time.perf_counter() - t)
                times.sort()
                figures["p50"], figures["p99"] = times[len(times) // 2], times[int(len(times) * 0.99)]
                t = time.perf_counter()
                done = 0

                async def worker():
                    nonlocal done
                    while done < flight_pings:
                        done += 1
                        await client.send_ping()

                async with anyio.create_task_group() as tg:
                    for _ in range(16):
                        tg.start_soon(worker)
                figures["throughput"] = flight_pings / (time.perf_counter() - t)
        return figures

    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return anyio.run(body)


def fmt_time(seconds: float) -> str:
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.1f} ms"
    return f"{seconds * 1e6:.0f} µs"


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pings", type=int, default=5000)
    parser.add_argument("--flight-pings", type=int, default=20000)
    parser.add_argument("--repeats", type=int, default=9)
    parser.add_argument("--sdk-pings", type=int, default=1000)
    args = parser.parse_args(argv)
    if not SERVER.exists():
        sys.exit(f"{SERVER} is missing: `make build` installs it")

    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        cmds = commands(folder)
        for command in cmds.values():  # create each database before anything is timed
            s = RawServer(command)
            s.handshake()
            s.close()
        raw, sdk = {}, {}
        for name, command in cmds.items():
            startup = raw_startup(command, args.repeats)
            s = RawServer(command)
            s.handshake()
            p50, p99 = raw_latency(s, args.pings)
            throughput = raw_throughput(s, args.flight_pings)
            big = raw_big_line(s)
            s.close()
            raw[name] = {"start": startup, "p50": p50, "p99": p99, "throughput": throughput, "big": big}
            sdk[name] = sdk_figures(command, args.sdk_pings, args.sdk_pings * 4)

    ours, peer = raw["viduvurar"], raw["sdk peer"]
    print(f"# raw lines: {args.pings} pings, {args.flight_pings} with 16 in flight, start-up median of {args.repeats}")
    print("| measure | viduvurar | sdk peer | ratio | target |")
    print("|---|---|---|---|---|")
    print(f"| start to answered handshake | {fmt_time(ours['start'])} | {fmt_time(peer['start'])} | "
          f"{ours['start'] / peer['start']:.2f} | <= 1 |")
    print(f"| ping p50 | {fmt_time(ours['p50'])} | {fmt_time(peer['p50'])} | {ours['p50'] / peer['p50']:.2f} | <= 0.5 |")
    print(f"| ping p99 | {fmt_time(ours['p99'])} | {fmt_time(peer['p99'])} | {ours['p99'] / peer['p99']:.2f} | <= 0.5 |")
    print(f"| pings/s, 16 in flight | {ours['throughput']:,.0f} | {peer['throughput']:,.0f} | "
          f"{ours['throughput'] / peer['throughput']:.1f} | >= 2 |")
    print(f"| 10 MiB ping line | {fmt_time(ours['big'])} | {fmt_time(peer['big'])} | {ours['big'] / peer['big']:.2f} | |")
    ours, peer = sdk["viduvurar"], sdk["sdk peer"]
    print(f"\n# SDK client (mode=\"legacy\", cache=None): {args.sdk_pings} pings, {args.sdk_pings * 4} with 16 tasks")
    print("| measure | viduvurar | sdk peer | ratio |")
    print("|---|---|---|---|")
    print(f"| start to connected client | {fmt_time(ours['start'])} | {fmt_time(peer['start'])} | "
          f"{ours['start'] / peer['start']:.2f} |")
    print(f"| ping p50 | {fmt_time(ours['p50'])} | {fmt_time(peer['p50'])} | {ours['p50'] / peer['p50']:.2f} |")
    print(f"| ping p99 | {fmt_time(ours['p99'])} | {fmt_time(peer['p99'])} | {ours['p99'] / peer['p99']:.2f} |")
    print(f"| pings/s, 16 tasks | {ours['throughput']:,.0f} | {peer['throughput']:,.0f} | "
          f"{ours['throughput'] / peer['throughput']:.1f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
