"""The memory tools of the MCP stdio server against a minimal server of the
official MCP SDK whose tools call the Python API, one run.

One database is built first through `viduvurar.connect` (region keys, Argon2
profile "iot"): the encrypted region "default" with a mock embedder (dim 256,
cosine) holding ATOMS "fact" atoms of about 200 bytes. Each server gets its own
copy: `vudirozoz-adi --embedder mock --tool-rate-limit 4294967295` and
bench/mcp/peer_server.py --tools (`MCPServer` with sync tools mem_remember,
mem_get, mem_fetch, mem_recall calling Memory.remember, fetch_by_ids, fetch,
recall). Both run at once and every case is measured on one, then the other,
so that the load of a shared machine falls on both alike.

Cases: remember one atom; get 1 and 100 ids; fetch 500; recall at k 5 and
100. Per case, as raw JSON-RPC lines: p50 and p99 of CALLS sequential calls,
calls per second with 1 in flight (the same sequential calls) and with 16 in
flight (FLIGHT calls). Then the same measures through the SDK client
(`mcp.Client`, legacy handshake, cache=None, which checks every result
against the tool's output schema), over as many calls or `--sdk-calls N`
(0: none).

Targets on raw lines: p50 and p99 at most the peer's, one-in-flight throughput
at least the peer's, at 16 in flight at least 1/1.5 of the peer's (it runs sync
tools on a thread pool, this server one request at a time). Absolute times
vary with the machine; the ratios are what to compare.

    .venv/bin/python bench/mcp/tools.py                       # 10,000 atoms, 2,000 calls
    .venv/bin/python bench/mcp/tools.py --atoms 2000 --calls 500 --flight 500
    .venv/bin/python bench/mcp/tools.py --cases 'fetch 500,recall k 5' --baseline /tmp/main-build

`--interleave B` runs the sequential calls in blocks of B, the servers taking
turns (the first alternating), so that a shared machine's changing load falls
on each alike. `--baseline DIR` also serves another build of the module (DIR holds its
`viduvurar` package) on a third copy of the database, measured in the same
turns, for an A/B of two builds against the one peer.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import viduvurar

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from run import KEY, SERVER, RawServer, env, fmt_time  # noqa: E402

REGION = "default"
DIM = 256
WORDS = [f"w{i:03d}" for i in range(500)]


def atom_text(rng: random.Random) -> str:
    words = []
    while sum(len(w) + 1 for w in words) < 200:
        words.append(rng.choice(WORDS))
    return " ".join(words)[:200]


def build_database(path: Path, atoms: int) -> list[int]:
    db = viduvurar.connect(str(path), key=KEY, region_keys=True,
                           options=viduvurar.DatabaseOptions(argon2_profile="iot"))
    memory = db.memory()
    memory.create_encrypted_region(REGION, viduvurar.MockEmbedder(DIM, "cosine"))
    rng = random.Random(7)
    ids: list[int] = []
    for low in range(0, atoms, 1000):
        batch = [{"kind": "fact", "text": atom_text(rng)} for _ in range(min(1000, atoms - low))]
        ids.extend(o if isinstance(o, int) else o.id for o in memory.remember_batch(REGION, batch))
    db.close()
    return ids


def copy_database(src: Path, dst: Path) -> None:
    for f in list(src.parent.iterdir()):  # the file and its companions (built.db.*, built.reduvez-*)
        if f.name.startswith(src.stem + "."):
            shutil.copy2(f, dst.parent / (dst.stem + f.name[len(src.stem):]))


SERVER_FLAGS = ["--embedder", "mock", "--tool-rate-limit", "4294967295"]


def commands(folder: Path, baseline: str | None) -> dict[str, list[str]]:
    cmds = {"viduvurar": [str(SERVER), "--db", str(folder / "ours.db"), *SERVER_FLAGS]}
    if baseline:
        # Another build of the module (a directory holding a `viduvurar`
        # package), served the same way on its own copy of the database.
        cmds["baseline"] = ["env", f"PYTHONPATH={baseline}", sys.executable, "-c",
                            "import sys; from viduvurar._commands import mcp; sys.exit(mcp())",
                            "--db", str(folder / "base.db"), *SERVER_FLAGS]
    cmds["sdk peer"] = [sys.executable, str(HERE / "peer_server.py"), "--db", str(folder / "peer.db"), "--tools"]
    return cmds


def cases(ids: list[int], rng: random.Random):
    """(label, tool, a function from call number to arguments)."""
    def remember(i):
        return {"text": atom_text(rng), "kind": "fact"}

    def get1(i):
        return {"ids": [rng.choice(ids)]}

    def get100(i):
        return {"ids": rng.sample(ids, 100)}

    def query(i):
        return " ".join(rng.sample(WORDS, 4))

    return [
        ("remember one", "mem_remember", remember),
        ("get 1 id", "mem_get", get1),
        ("get 100 ids", "mem_get", get100),
        ("fetch 500", "mem_fetch", lambda i: {"kind": "fact", "limit": 500}),
        ("recall k 5", "mem_recall", lambda i: {"query": query(i), "k": 5}),
        ("recall k 100", "mem_recall", lambda i: {"query": query(i), "k": 100}),
    ]


def call_line(i: int, tool: str, arguments: dict) -> bytes:
    return json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                       "params": {"name": tool, "arguments": arguments}}, separators=(",", ":")).encode() + b"\n"


def check(answer: bytes, label: str, name: str) -> None:
    got = json.loads(answer)
    result = got.get("result")
    if result is None or result.get("isError"):
        raise SystemExit(f"{name}, {label}: {answer[:400]!r}")


class Ids:
    def __init__(self):
        self.next = 1

    def __call__(self) -> int:
        self.next += 1
        return self.next


def sequential(s: RawServer, lines: list[bytes]) -> list[float]:
    times = []
    for line in lines:
        t0 = time.perf_counter()
        s.write(line)
        s.line()
        times.append(time.perf_counter() - t0)
    return times


def in_flight(s: RawServer, lines: list[bytes], width: int = 16) -> float:
    t0 = time.perf_counter()
    sent = 0
    for _ in range(min(width, len(lines))):
        s.write(lines[sent])
        sent += 1
    for _ in range(len(lines)):
        s.line()
        if sent < len(lines):
            s.write(lines[sent])
            sent += 1
    return len(lines) / (time.perf_counter() - t0)


async def sdk_sequential(client, tool: str, arglist: list[dict], label: str) -> list[float]:
    times = []
    for a in arglist:
        t = time.perf_counter()
        r = await client.call_tool(tool, a)
        times.append(time.perf_counter() - t)
        if r.is_error:
            raise SystemExit(f"{label}: {r}")
    return times


async def sdk_in_flight(client, tool: str, arglist: list[dict], width: int = 16) -> float:
    import anyio

    pending = iter(arglist)

    async def worker():
        for a in pending:  # each task takes the next call when its last one is answered
            await client.call_tool(tool, a)

    t0 = time.perf_counter()
    async with anyio.create_task_group() as tg:
        for _ in range(min(width, len(arglist))):
            tg.start_soon(worker)
    return len(arglist) / (time.perf_counter() - t0)


def sdk_figures(cmds, plan, calls: int, flight: int, interleave: int) -> dict[str, dict[str, dict[str, float]]]:
    """The raw-line measures again through the SDK client (`mcp.Client`,
    legacy handshake, cache off, which checks every result against the tool's
    output schema): every server connected at once, the sequential calls in
    turns as over raw lines, then the calls with 16 tasks in flight."""
    import contextlib
    import warnings

    import anyio
    from mcp import Client, StdioServerParameters
    from mcp.client.stdio import stdio_client

    async def body():
        figures: dict[str, dict[str, dict[str, float]]] = {}
        with open(os.devnull, "w") as errlog:
            async with contextlib.AsyncExitStack() as stack:
                clients = {}
                for name, command in cmds.items():
                    params = StdioServerParameters(command=command[0], args=command[1:], env=env())
                    clients[name] = await stack.enter_async_context(
                        Client(stdio_client(params, errlog=errlog), mode="legacy", cache=None))
                for label, tool, arglist in plan:
                    for name, client in clients.items():  # warm-up
                        await sdk_sequential(client, tool, arglist[:1], f"{name}, {label}")
                    times_of: dict[str, list[float]] = {name: [] for name in clients}
                    block = interleave or calls
                    for turn, low in enumerate(range(0, calls, block)):
                        order = list(clients.items())
                        if turn % 2:
                            order.reverse()
                        for name, client in order:
                            times_of[name].extend(
                                await sdk_sequential(client, tool, arglist[low:min(low + block, calls)],
                                                     f"{name}, {label}"))
                    for name, client in clients.items():
                        figures.setdefault(label, {})[name] = summary(times_of[name])
                        figures[label][name]["sixteen"] = await sdk_in_flight(client, tool, arglist[:flight])
                    print(f"# SDK {label} done", *table_rows(label, figures[label], "baseline" in cmds),
                          sep="\n", file=sys.stderr, flush=True)
        return figures

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return anyio.run(body)


def summary(times: list[float]) -> dict[str, float]:
    """p50, p99 and calls per second, one at a time."""
    total = sum(times)
    times = sorted(times)
    return {"p50": times[len(times) // 2], "p99": times[int(len(times) * 0.99)], "one": len(times) / total}


def table_rows(label: str, by, base: bool) -> list[str]:
    """The four rows of one case: p50, p99, calls/s with 1 and 16 in flight."""
    def base_cells(key, show) -> str:
        if not base:
            return ""
        b, ours, peer = by["baseline"][key], by["viduvurar"][key], by["sdk peer"][key]
        return f" {show(b)} | {b / peer:.2f} | {ours / b:.2f} |"

    ours, peer = by["viduvurar"], by["sdk peer"]
    rows = []
    for key, measure, target in (("p50", "p50", "<= 1"), ("p99", "p99", "<= 1")):
        rows.append(f"| {label} | {measure} | {fmt_time(ours[key])} | {fmt_time(peer[key])} | "
                    f"{ours[key] / peer[key]:.2f} | {target} |" + base_cells(key, fmt_time))
    for key, measure, target in (("one", "calls/s, 1 in flight", ">= 1"),
                                 ("sixteen", "calls/s, 16 in flight", ">= 0.67")):
        rows.append(f"| {label} | {measure} | {ours[key]:,.0f} | {peer[key]:,.0f} | "
                    f"{ours[key] / peer[key]:.2f} | {target} |" + base_cells(key, lambda v: f"{v:,.0f}"))
    return rows


def print_table(figures, base: bool) -> None:
    print("| tool call | measure | viduvurar | sdk peer | ratio | target |"
          + (" baseline | ratio to peer | ours / baseline |" if base else ""))
    print("|---|---|---|---|---|---|" + ("---|---|---|" if base else ""))
    for label, by in figures.items():
        print("\n".join(table_rows(label, by, base)))


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--atoms", type=int, default=10000)
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--flight", type=int, default=2000)
    parser.add_argument("--sdk-calls", type=int, default=None,
                        help="calls per measure through the SDK client (default: as over raw lines; 0: none)")
    parser.add_argument("--sdk-only", action="store_true",
                        help="only the measures through the SDK client (to run beside a `--sdk-calls 0` run)")
    parser.add_argument("--cases", default="",
                        help="comma-separated case labels to run (e.g. 'fetch 500,recall k 5'); all when empty")
    parser.add_argument("--interleave", type=int, default=0,
                        help="sequential calls in blocks of this many, the servers taking turns (0: all at once)")
    parser.add_argument("--baseline", default=None,
                        help="a directory holding another build's `viduvurar` package, measured beside ours")
    args = parser.parse_args(argv)
    if not SERVER.exists():
        sys.exit(f"{SERVER} is missing: `make build` installs it")

    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        os.environ["REDUVEZ_KEY"] = KEY
        t0 = time.perf_counter()
        ids = build_database(folder / "built.db", args.atoms)
        print(f"# built {len(ids)} atoms in {time.perf_counter() - t0:.1f} s", file=sys.stderr)
        cmds = commands(folder, args.baseline)
        for copy in ("ours", "base", "peer"):
            copy_database(folder / "built.db", folder / f"{copy}.db")
        servers = {}
        for name, command in cmds.items():
            s = RawServer(command)
            s.handshake()
            servers[name] = s
        rng = random.Random(11)
        plan = []
        wanted = {c.strip() for c in args.cases.split(",") if c.strip()}
        for label, tool, make in cases(ids, rng):
            if wanted and label not in wanted:
                continue
            n = max(args.calls, args.flight)
            plan.append((label, tool, [make(i) for i in range(n)]))
        ids_of = Ids()
        figures: dict[str, dict[str, dict[str, float]]] = {}
        for label, tool, arglist in plan if not args.sdk_only else []:
            for name, s in servers.items():  # warm-up and a check of the answer
                s.write(call_line(ids_of(), tool, arglist[0]))
                check(s.line(), label, name)
            lines_of = {name: [call_line(ids_of(), tool, a) for a in arglist[:args.calls]] for name in servers}
            times_of: dict[str, list[float]] = {name: [] for name in servers}
            block = args.interleave or args.calls
            for turn, low in enumerate(range(0, args.calls, block)):
                order = list(servers.items())
                if turn % 2:
                    order.reverse()  # who goes first alternates, block by block
                for name, s in order:
                    times_of[name].extend(sequential(s, lines_of[name][low:low + block]))
            for name in servers:
                figures.setdefault(label, {})[name] = summary(times_of[name])
            for name, s in servers.items():
                lines = [call_line(ids_of(), tool, a) for a in arglist[:args.flight]]
                figures[label][name]["sixteen"] = in_flight(s, lines)
            print(f"# {label} done", *table_rows(label, figures[label], "baseline" in servers),
                  sep="\n", file=sys.stderr, flush=True)
        for s in servers.values():
            s.close()
        sdk = {}
        if args.sdk_calls is None:
            args.sdk_calls = max(args.calls, args.flight)
        if args.sdk_calls:
            sdk = sdk_figures(cmds, plan, min(args.sdk_calls, args.calls), min(args.sdk_calls, args.flight),
                              args.interleave)

    base = "baseline" in servers
    if figures:
        print(f"# raw lines: {args.atoms} atoms, {args.calls} sequential calls, {args.flight} with 16 in flight")
        print_table(figures, base)
    if sdk:
        n = min(args.sdk_calls, args.calls)
        print(f"\n# SDK client (mode=\"legacy\", cache=None): {n} sequential calls, "
              f"{min(args.sdk_calls, args.flight)} with 16 tasks in flight")
        print_table(sdk, base)
    return 0


if __name__ == "__main__":
    sys.exit(main())
