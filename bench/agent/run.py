"""The agent's file and command tools against the Python a host would write
instead, in one run:

1. run_command of `true`, of `head -c 3145728 /dev/zero` (3 MiB of NUL
   bytes on stdout, each one a six-byte JSON escape in the tool's result),
   of `head -c 3145728 text.txt` (3 MiB of ASCII lines) and of `sleep 5`
   under a 100 ms timeout; peer: `subprocess.run(..., capture_output=True,
   timeout=...)` of the same argument vector (which returns the bytes as
   they are: no cap, no UTF-8 check, no JSON).
2. file_read of a 1 MiB file; peer: `os.path.realpath` and `open().read()`.
3. list_dir over a directory of 10,000 entries; peer: `os.scandir` and
   `sorted` of (name, is_dir) pairs.
4. A discovery round's archive read, `top_scored` of the best 16 over 1,000,
   10,000 and 100,000 candidate atoms of a memory region (encrypted database,
   mock embedder); peers: SQLite's and DuckDB's
   `SELECT id, text FROM atoms WHERE kind = 'candidate'
    ORDER BY json_extract(payload, '$.score') DESC LIMIT 16` over the same
   rows in a file database of their own. The three answers are compared.
5. The binding's cost per agent step: one run of a plan of 50 one-answer
   tasks (each task one tool call, then the answer) over an in-memory
   database with a mock-embedder region, driven from C++ (`run_agent` with a
   scripted client and tool, bench_agent_run) and from Python (`Agent.run`
   with a Python model and tool giving the same texts). Only the run is
   timed. Reported: both times per run, Python/C++, and the extra cost per
   Python callback (model and tool calls).
6. The request dict's conversion: a 50-message request (every other message
   an assistant turn with a tool call, three tools with input schemas) read
   into the engine's request and written back as a dict (the test-only module
   _agent_probe's llm_roundtrip, built beside the tests in build/py); peer:
   `json.loads(json.dumps(d))` of the same dict.

7. The run loop against a Python loop making the same memory-store calls:
   one agent run of a scripted plan of 100 one-answer tasks (bench_agent_run
   loop; scripted client and tool as in 5) writes every memory-store call it
   makes to a log; the Python loop replays the log in order through the
   memory bindings (`Memory.remember`, `fetch`, `fetch_one`, `fetch_last`,
   `update_atom_payload`, `link`, `fetch_edges`, `recall`) over a fresh
   database of the same options, and checks that every call answers as it
   did in the run (ids, counts, found or not). Reported: time per task of
   each side and C++/Python.
8. `next_unblocked_tasks` over 100, 1,000 and 10,000 task atoms with
   dependency edges (bench_agent_graph unblocked) against the same work from
   Python over the same database file (list the tasks, one edge listing per
   pending task) and SQLite's one-join "pending tasks whose dependencies are
   done" over the same rows; `verify_chain` over 10,000 and 100,000 audit
   atoms (bench_agent_graph verify_chain) against the same replay from Python
   (decode every payload, read each anchor once, BLAKE3 of each preimage with
   PyPI `blake3`, bench/agent/requirements.txt). All answers are compared.

Usage: .venv/bin/python bench/agent/run.py [--bench-dir build/bench/bench] [--runs 200]
                                           [--only tools|top_scored|steps|dicts|loop|unblocked|chain]
                                           [--sizes 1000,10000,100000] [--tasks 50]
                                           [--unblocked-sizes 100,1000,10000] [--chain-sizes 10000,100000]
Prints one table row per workload: ours, the peer, ours/peer (lower is better).
"""

import argparse
import json
import os
import pathlib
import struct
import subprocess
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]


def best_per_op(fn, n, rounds=3):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - start) / n)
    return best


def ours(tool, *args, cwd=None):
    out = subprocess.run([str(tool), *map(str, args)], capture_output=True, text=True, check=True, cwd=cwd)
    return json.loads(out.stdout)["seconds_per_op"]


def run_timeout():
    try:
        subprocess.run(["sleep", "5"], capture_output=True, timeout=0.1)
    except subprocess.TimeoutExpired:
        pass


TOP_QUERY = ("SELECT id, text FROM atoms WHERE kind = 'candidate' "
             "ORDER BY json_extract(payload, '$.score') DESC LIMIT 16")


def load_rows(path):
    with open(path, encoding="utf-8") as f:
        return [(r["id"], r["kind"], r["text"], r["payload"]) for r in map(json.loads, f)]


def top_scored_rows(bench_dir, sizes):
    """(workload, ours, sqlite3, duckdb or None) per size."""
    import sqlite3
    try:
        import duckdb
    except ImportError:
        duckdb = None
    graph = pathlib.Path(bench_dir) / "bench_agent_graph"
    out = []
    for size in sizes:
        n = max(3, 200000 // size)
        with tempfile.TemporaryDirectory() as tmp:
            tmp = pathlib.Path(tmp)
            rows_path = tmp / "rows.jsonl"
            res = subprocess.run([str(graph), "top_scored", str(tmp), str(size), str(rows_path), str(n)],
                                 capture_output=True, text=True, check=True)
            ours = json.loads(res.stdout)
            rows = load_rows(rows_path)
            lite = sqlite3.connect(tmp / "peer.sqlite")
            lite.execute("CREATE TABLE atoms (id INTEGER PRIMARY KEY, kind TEXT, text TEXT, payload TEXT)")
            lite.executemany("INSERT INTO atoms VALUES (?, ?, ?, ?)", rows)
            lite.commit()
            lite_top = lite.execute(TOP_QUERY).fetchall()
            lite_secs = best_per_op(lambda: lite.execute(TOP_QUERY).fetchall(), n)
            assert [r[0] for r in lite_top] == ours["top"], "sqlite3 and top_scored disagree"
            duck_secs = None
            if duckdb is not None:
                duck = duckdb.connect(str(tmp / "peer.duckdb"))
                duck.execute("CREATE TABLE atoms (id BIGINT PRIMARY KEY, kind VARCHAR, text VARCHAR, payload VARCHAR)")
                duck.executemany("INSERT INTO atoms VALUES (?, ?, ?, ?)", rows)
                query = TOP_QUERY.replace("json_extract(payload, '$.score')",
                                          "CAST(json_extract(payload, '$.score') AS DOUBLE)")
                duck_top = duck.execute(query).fetchall()
                assert [r[0] for r in duck_top] == ours["top"], "duckdb and top_scored disagree"
                duck_secs = best_per_op(lambda: duck.execute(query).fetchall(), n)
                duck.close()
            lite.close()
        out.append((f"top_scored best 16 of {size:,} candidates", ours["seconds_per_op"], lite_secs, duck_secs))
        # The first read (the region's ranked-read entry is made then) and a
        # read after each newly stored candidate, a discovery round's shape.
        out.append((f"top_scored of {size:,}: the first read", ours["first_seconds"], lite_secs, duck_secs))
        out.append((f"top_scored of {size:,}: read after a new candidate", ours["after_insert_seconds"], lite_secs,
                    duck_secs))
        # The same atoms in an encrypted region (contents sealed): every
        # read, the first read (the region's opened-atom cache is made then)
        # and a read after each newly stored candidate, a discovery round's
        # shape; against the same peers.
        with tempfile.TemporaryDirectory() as tmp:
            tmp = pathlib.Path(tmp)
            res = subprocess.run([str(graph), "top_scored", str(tmp), str(size), str(tmp / "rows.jsonl"), str(n),
                                  "sealed"], capture_output=True, text=True, check=True)
            sealed = json.loads(res.stdout)
            assert sealed["top"] == ours["top"], "the sealed region ranks otherwise"
        label = f"top_scored of {size:,}, sealed region"
        out.append((f"{label}: every read", sealed["seconds_per_op"], lite_secs, duck_secs))
        out.append((f"{label}: the first read", sealed["first_seconds"], lite_secs, duck_secs))
        out.append((f"{label}: read after a new candidate", sealed["after_insert_seconds"], lite_secs, duck_secs))
    return out


USAGE = {"input_tokens": 10, "output_tokens": 5}


class ScriptedModel:
    """The Python twin of bench_agent_run's scripted client."""

    model_id = "m"

    def __init__(self, tasks):
        self.plan = {"goal": {"prompt": "add"}, "tasks": [{"description": f"task {i}"} for i in range(tasks)]}
        self.calls = 0

    def complete(self, request):
        self.calls += 1
        if any(t["name"] == "submit_plan" for t in request["tools"]):
            return {"tool_calls": [{"id": "plan", "name": "submit_plan", "arguments": self.plan}], "usage": USAGE}
        if any(m["role"] == "tool" for m in request["messages"]):
            return {"content": "done", "usage": USAGE}
        return {"tool_calls": [{"id": "c1", "name": "t", "arguments": {}}], "usage": USAGE}


class OkTool:
    name = "t"
    description = "a test tool"
    input_schema = {}

    def __init__(self):
        self.calls = 0

    def call(self, args):
        self.calls += 1
        return "ok"


def fresh_region(v):
    """An in-memory database and its memory store with region "r" on MockEmbedder(8)."""
    db = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    mem = db.memory()
    mem.create_region("r", v.MockEmbedder(8))
    return db, mem


def agent_steps(bench_dir, tasks, n):
    """(C++ seconds per run, Python seconds per run, callbacks per run)."""
    import viduvurar as v

    out = subprocess.run([str(pathlib.Path(bench_dir) / "bench_agent_run"), "steps", str(tasks), str(n)],
                         capture_output=True, text=True, check=True)
    cpp = json.loads(out.stdout)
    best, callbacks = float("inf"), 0
    for _ in range(3):
        total = 0.0
        for _ in range(n):
            db, mem = fresh_region(v)
            model, tool = ScriptedModel(tasks), OkTool()
            reg = v.ToolRegistry()
            reg.register(tool)
            agent = v.Agent(mem, "r", model, tools=reg, budget=v.AgentBudget(max_steps=1000000))
            start = time.perf_counter()
            report = agent.run("add")
            total += time.perf_counter() - start
            assert report.terminated_by == cpp["terminated_by"], (report, cpp)
            assert (model.calls, tool.calls) == (cpp["model_calls"], cpp["tool_calls"]), (model.calls, cpp)
            callbacks = model.calls + tool.calls
            db.close()
        best = min(best, total / n)
    return cpp["seconds_per_op"], best, callbacks


def big_request(messages=50):
    tools = [{"name": f"tool_{i}", "description": "a tool of the benchmark",
              "input_schema": {"type": "object", "properties": {"path": {"type": "string"},
                                                                "limit": {"type": "integer"}},
                               "required": ["path"]}} for i in range(3)]
    msgs = [{"role": "system", "content": "You are a careful agent."}]
    for i in range(1, messages):
        if i % 2:
            msgs.append({"role": "assistant", "content": f"step {i}",
                         "tool_calls": [{"id": f"c{i}", "name": "tool_1",
                                         "arguments": {"path": f"/data/file-{i}.txt", "limit": i}}]})
        else:
            msgs.append({"role": "tool", "call_id": f"c{i - 1}", "content": "x" * 200, "is_error": False})
    return {"messages": msgs, "tools": tools, "tool_choice": "auto", "max_tokens": 1024, "temperature": 0.0}


def dict_roundtrip(n):
    import sys
    sys.path.insert(0, os.environ.get("VIDUVURAR_PROBE_DIR", str(ROOT / "build" / "py" / "tests" / "python")))
    import _agent_probe
    d = big_request()
    back = _agent_probe.llm_roundtrip(d, "m")
    assert back["messages"][1]["tool_calls"][0]["arguments"] == d["messages"][1]["tool_calls"][0]["arguments"]
    ours_t = best_per_op(lambda: _agent_probe.llm_roundtrip(d, "m"), n, rounds=5)
    peer_t = best_per_op(lambda: json.loads(json.dumps(d)), n, rounds=5)
    return ours_t, peer_t


def replay_calls(mem, v, log):
    """The logged store calls as (bound method, args, kwargs, what the run got)."""
    calls = []
    for c in log:
        op = c["op"]
        if op == "remember":
            calls.append((mem.remember, ("r", c["atom"]), {}, ("id", c.get("id"))))
        elif op == "fetch_one":
            calls.append((mem.fetch_one, ("r", c["atom_id"]), {}, ("found", c.get("found"))))
        elif op == "fetch_last":
            calls.append((mem.fetch_last, ("r", c["kind"]), {}, ("last", c.get("found"))))
        elif op == "fetch_by_kind":
            kw = {"limit": c["limit"]}
            if c["filter"] is not None:
                kw["payload_filter"] = c["filter"]
            calls.append((mem.fetch, ("r", c["kind"]), kw, ("count", c.get("count"))))
        elif op == "update_atom_payload":
            calls.append((mem.update_atom_payload, ("r", c["atom_id"], c["payload"]), {}, ("same", c.get("changed"))))
        elif op == "link":
            calls.append((mem.link, ("r", c["src"], c["dst"], c["kind"], c["weight"]), {}, ("none", None)))
        elif op == "fetch_edge_page":
            assert not c["cursor"] and not c.get("more"), "the replay has no edge cursor"
            kw = {k: c[k] for k in ("src", "dst", "kind") if k in c}
            calls.append((mem.fetch_edges, ("r",), dict(kw, limit=c["limit"]), ("count", c.get("count"))))
        elif op == "recall":
            assert c["plain"], "the replay passes only text, k, kinds and weights"
            kw = {"text": c["text"], "k": c["k"], "kinds": c["kinds"] or None,
                  "options": v.RecallOptions(weights=tuple(c["weights"]))}
            calls.append((mem.recall, ("r",), kw, ("count", c.get("count"))))
        else:
            raise AssertionError(f"no replay for the store call {op}")
    return calls


def check_replay(calls, results):
    for (fn, args, kw, (how, want)), got in zip(calls, results):
        if how == "id" or how == "same":
            ok = got == want
        elif how == "found":
            ok = (got is not None) == want
        elif how == "last":
            ok = (got.id if got is not None else None) == want
        elif how == "count":
            ok = len(got) == want
        else:
            ok = got is None
        assert ok, (fn.__name__, args, kw, got, want)


def run_loop_rows(bench_dir, tasks, n):
    """(the C++ side's answer, Python seconds per run, store calls, tasks done)."""
    import viduvurar as v

    with tempfile.TemporaryDirectory() as tmp:
        log_path = pathlib.Path(tmp) / "calls.jsonl"
        out = subprocess.run([str(pathlib.Path(bench_dir) / "bench_agent_run"), "loop", str(tasks), str(n),
                              str(log_path)], capture_output=True, text=True, check=True)
        cpp = json.loads(out.stdout)
        with open(log_path, encoding="utf-8") as f:
            log = [json.loads(line) for line in f]
    assert cpp["terminated_by"] == "success" and cpp["tasks_done"] == tasks, cpp
    best = float("inf")
    for _ in range(3):
        total = 0.0
        for _ in range(n):
            db, mem = fresh_region(v)
            calls = replay_calls(mem, v, log)
            results = []
            keep = results.append
            start = time.perf_counter()
            for fn, args, kw, _ in calls:
                keep(fn(*args, **kw))
            total += time.perf_counter() - start
            check_replay(calls, results)
            db.close()
        best = min(best, total / n)
    return cpp, best, len(log), tasks


def open_graph_db(v, tmp):
    db = v.connect(str(pathlib.Path(tmp) / "graph.db"), key="bench", options=v.DatabaseOptions(argon2_profile="iot"))
    mem = db.memory()
    mem.attach_existing_region("r", v.MockEmbedder(256))
    return db, mem


def py_next_unblocked(mem):
    atoms = mem.fetch("r", "task", limit=10001)
    if len(atoms) > 10000:
        raise RuntimeError("belief graph exceeds 10000 task atoms")
    tasks = []
    for a in atoms:
        p = a.payload
        if not isinstance(p.get("description"), str) or p.get("status") not in TASK_STATUSES:
            raise RuntimeError(f"malformed task payload {a.id}")
        tasks.append((a.id, p))
    status = {i: p["status"] for i, p in tasks}
    out = []
    for i, p in tasks:
        if p["status"] != "pending":
            continue
        edges = mem.fetch_edges("r", src=i, kind="depends_on", limit=1024)
        if all(status.get(e["dst"]) == "done" for e in edges):
            out.append(i)
    return out


TASK_STATUSES = ("pending", "in_progress", "done", "failed")
UNBLOCKED_QUERY = (
    "SELECT t.id FROM atoms t "
    "LEFT JOIN edges e ON e.src = t.id AND e.kind = 'depends_on' "
    "LEFT JOIN atoms d ON d.id = e.dst AND d.kind = 'task' "
    "WHERE t.kind = 'task' AND json_extract(t.payload, '$.status') = 'pending' "
    "GROUP BY t.id "
    "HAVING COUNT(e.dst) = COUNT(CASE WHEN json_extract(d.payload, '$.status') = 'done' THEN 1 END) "
    "ORDER BY t.id")


def run_graph_bench(bench_dir, *args):
    """bench_agent_graph's JSON answer for the arguments."""
    res = subprocess.run([str(pathlib.Path(bench_dir) / "bench_agent_graph"), *map(str, args)],
                         capture_output=True, text=True, check=True)
    return json.loads(res.stdout)


def unblocked_rows(bench_dir, sizes):
    """(workload, ours, Python, sqlite3) per size."""
    import sqlite3
    import viduvurar as v

    out = []
    for size in sizes:
        n = max(3, 20000 // size)
        with tempfile.TemporaryDirectory() as tmp:
            rows_path = pathlib.Path(tmp) / "rows.jsonl"
            ours = run_graph_bench(bench_dir, "unblocked", tmp, size, rows_path, n)
            db, mem = open_graph_db(v, tmp)
            assert py_next_unblocked(mem) == ours["unblocked"], "Python and next_unblocked_tasks disagree"
            py_secs = best_per_op(lambda: py_next_unblocked(mem), n)
            db.close()
            with open(rows_path, encoding="utf-8") as f:
                rows = [json.loads(line) for line in f]
            lite = sqlite3.connect(pathlib.Path(tmp) / "peer.sqlite")
            lite.execute("CREATE TABLE atoms (id INTEGER PRIMARY KEY, kind TEXT, text TEXT, payload TEXT)")
            lite.execute("CREATE TABLE edges (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind))")
            lite.executemany("INSERT INTO atoms VALUES (?, ?, ?, ?)",
                             [(r["id"], r["kind"], r["text"], r["payload"]) for r in rows if "edge" not in r])
            lite.executemany("INSERT INTO edges VALUES (?, ?, ?)",
                             [(r["src"], r["dst"], r["kind"]) for r in rows if "edge" in r])
            lite.commit()
            assert [r[0] for r in lite.execute(UNBLOCKED_QUERY)] == ours["unblocked"], \
                "sqlite3 and next_unblocked_tasks disagree"
            lite_secs = best_per_op(lambda: lite.execute(UNBLOCKED_QUERY).fetchall(), n)
            lite.close()
        out.append((f"next_unblocked_tasks over {size:,} tasks", ours["seconds_per_op"], py_secs, lite_secs))
    return out


def check_preimage_hash(blake3, p):
    action = p["action_id"].encode()
    prev = p["prev_hash"].encode()
    pre = b"".join((struct.pack("<IQ", p["version"], len(action)), action,
                    struct.pack("<QQBBBIIQQ", p["goal_ref"], p["self_model_ref"], p["has_provenance"],
                                p["constraints_satisfied"], VERDICTS[p["verdict"]], p["drift_count"],
                                p["drift_bound"], p["timestamp_micros"], len(prev)), prev))
    return blake3(pre).hexdigest()


VERDICTS = {"pass": 0, "violation": 1, "drift": 2}


def py_verify_chain(mem, blake3):
    """(valid, total_checks, breaches) as verify_chain replays the chain."""
    atoms = mem.fetch("r", "audit", limit=1000001)
    if len(atoms) > 1000000:
        raise RuntimeError("belief graph exceeds 1000000 audit atoms")
    records = []
    for a in atoms:
        p = a.payload
        if not isinstance(p.get("action_id"), str) or not isinstance(p.get("verdict"), str):
            raise RuntimeError(f"malformed audit payload {a.id}")
        if p["verdict"] not in VERDICTS:
            raise RuntimeError(f"unknown verdict {p['verdict']!r}")
        records.append((a.id, a.immutable, p))
    anchors = {}
    for _, _, p in records:
        for ref in (p["goal_ref"], p["self_model_ref"]):
            if ref not in anchors:
                atom = mem.fetch_one("r", ref)
                anchors[ref] = "missing" if atom is None else ("immutable" if atom.immutable else "mutable")
    breaches = []
    for i, immutable, p in records:
        if not immutable:
            breaches.append((i, "audit atom is not immutable"))
        for label, ref in (("goal", p["goal_ref"]), ("self-model", p["self_model_ref"])):
            if anchors[ref] != "immutable":
                breaches.append((i, f"{label} anchor {ref} is {anchors[ref]}"))
    prev = ""
    for i, _, p in records:
        if p["prev_hash"] != prev:
            breaches.append((i, "prev_hash does not link to predecessor"))
        if check_preimage_hash(blake3, p) != p["this_hash"]:
            breaches.append((i, "this_hash does not match recomputed hash"))
        prev = p["this_hash"]
    return not breaches, len(records), breaches


def chain_rows(bench_dir, sizes):
    """(workload, ours, Python) per size."""
    from blake3 import blake3
    import viduvurar as v

    out = []
    for size in sizes:
        n = max(3, 100000 // size)
        with tempfile.TemporaryDirectory() as tmp:
            ours = run_graph_bench(bench_dir, "verify_chain", tmp, size, n)
            assert ours["valid"] and ours["total_checks"] == size, ours
            db, mem = open_graph_db(v, tmp)
            assert py_verify_chain(mem, blake3)[:2] == (True, size), "Python and verify_chain disagree"
            py_secs = best_per_op(lambda: py_verify_chain(mem, blake3), n)
            db.close()
        out.append((f"verify_chain over {size:,} audit atoms", ours["seconds_per_op"], py_secs))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench-dir", default=str(ROOT / "build" / "bench" / "bench"))
    ap.add_argument("--runs", type=int, default=200)
    ap.add_argument("--only", choices=["tools", "top_scored", "steps", "dicts", "loop", "unblocked", "chain"])
    ap.add_argument("--sizes", default="1000,10000,100000")
    ap.add_argument("--tasks", type=int, default=50)
    ap.add_argument("--loop-tasks", type=int, default=100)
    ap.add_argument("--unblocked-sizes", default="100,1000,10000")
    ap.add_argument("--chain-sizes", default="10000,100000")
    args = ap.parse_args()
    if args.only in (None, "loop"):
        cpp, py, calls, tasks = run_loop_rows(args.bench_dir, args.loop_tasks, max(1, args.runs // 40))
        run = cpp["seconds_per_op"]
        print("| workload | C++ run_agent | Python loop of the same store calls | C++/Python | store calls |")
        print("|---|---|---|---|---|")
        print(f"| {tasks}-task plan, per task | {run / tasks * 1e3:.3f} ms | {py / tasks * 1e3:.3f} ms | "
              f"{run / py:.2f} | {calls} |")
        other = cpp["recorded_seconds"] - cpp["store_seconds"]
        print(f"recorded run: {cpp['recorded_seconds'] * 1e3:.1f} ms, of it {cpp['store_seconds'] * 1e3:.1f} ms "
              f"inside the store's calls: {other * 1e3:.1f} ms of other work, the recording included "
              f"({other / cpp['store_seconds']:.3f} of the store's time)")
        if args.only == "loop":
            return
    if args.only in (None, "unblocked"):
        rows = unblocked_rows(args.bench_dir, [int(x) for x in args.unblocked_sizes.split(",")])
        print("| workload | ours | Python | sqlite3 | ours/Python | ours/sqlite3 |")
        print("|---|---|---|---|---|---|")
        for name, a, b, c in rows:
            print(f"| {name} | {a * 1e3:.3f} ms | {b * 1e3:.3f} ms | {c * 1e3:.3f} ms | {a / b:.2f} | {a / c:.2f} |")
        if args.only == "unblocked":
            return
    if args.only in (None, "chain"):
        rows = chain_rows(args.bench_dir, [int(x) for x in args.chain_sizes.split(",")])
        print("| workload | ours | Python | ours/Python |")
        print("|---|---|---|---|")
        for name, a, b in rows:
            print(f"| {name} | {a * 1e3:.2f} ms | {b * 1e3:.2f} ms | {a / b:.2f} |")
        if args.only == "chain":
            return
    if args.only in (None, "dicts"):
        a, b = dict_roundtrip(args.runs * 10)
        print("| workload | ours | json.loads(json.dumps(d)) | ours/peer |")
        print("|---|---|---|---|")
        print(f"| 50-message request, dict to request and back | {a * 1e6:.1f} µs | {b * 1e6:.1f} µs | {a / b:.2f} |")
        if args.only == "dicts":
            return
    if args.only in (None, "steps"):
        cpp, py, callbacks = agent_steps(args.bench_dir, args.tasks, max(1, args.runs // 40))
        print("| workload | C++ run_agent | Python Agent.run | Python/C++ | callbacks | extra per callback |")
        print("|---|---|---|---|---|---|")
        print(f"| {args.tasks} one-answer tasks | {cpp * 1e3:.2f} ms | {py * 1e3:.2f} ms | {py / cpp:.2f} | "
              f"{callbacks} | {(py - cpp) / callbacks * 1e6:.1f} µs |")
        if args.only == "steps":
            return
    if args.only != "tools":
        scored = top_scored_rows(args.bench_dir, [int(x) for x in args.sizes.split(",")])
        print("| workload | ours | sqlite3 | duckdb | ours/sqlite3 | ours/duckdb |")
        print("|---|---|---|---|---|---|")
        for name, a, b, c in scored:
            duck = f"{c * 1e3:.2f} ms | {a / c:.2f}" if c else "not installed | -"
            print(f"| {name} | {a * 1e3:.2f} ms | {b * 1e3:.2f} ms | {duck.split(' | ')[0]} | {a / b:.2f} | "
                  f"{duck.split(' | ')[1]} |")
        if args.only == "top_scored":
            return
    tool = pathlib.Path(args.bench_dir) / "bench_agent_tools"
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        n = args.runs
        rows.append(("run_command true", ours(tool, "run_true", n, cwd=tmp),
                     best_per_op(lambda: subprocess.run(["true"], capture_output=True, timeout=60), n)))
        rows.append(("run_command 3 MiB of NUL stdout", ours(tool, "run_big", n // 4, cwd=tmp),
                     best_per_op(lambda: subprocess.run(["head", "-c", "3145728", "/dev/zero"], capture_output=True,
                                                        timeout=60), n // 4)))
        text = tmp / "text.txt"
        text.write_bytes(b"".join(b"line %07d of the text\n" % i for i in range(3145728 // 23 + 1))[:3145728])
        rows.append(("run_command 3 MiB of ASCII stdout", ours(tool, "run_text", n // 4, cwd=tmp),
                     best_per_op(lambda: subprocess.run(["head", "-c", "3145728", "text.txt"], capture_output=True,
                                                        timeout=60, cwd=tmp), n // 4)))
        rows.append(("run_command sleep past a 100 ms timeout", ours(tool, "run_timeout", 5, 100, cwd=tmp),
                     best_per_op(run_timeout, 5)))
        big = tmp / "big.txt"
        big.write_bytes(b"x" * 1048576)

        def read_peer():
            with open(os.path.realpath(big), encoding="utf-8") as f:
                f.read()

        rows.append(("file_read 1 MiB", ours(tool, "read", big, n * 5), best_per_op(read_peer, n * 5)))
        many = tmp / "many"
        many.mkdir()
        for i in range(10000):
            (many / f"entry-{i:05d}").touch()

        def list_peer():
            sorted((e.name, e.is_dir(follow_symlinks=False)) for e in os.scandir(many))

        rows.append(("list_dir 10,000 entries", ours(tool, "list", many, n // 10), best_per_op(list_peer, n // 10)))
    print("| workload | ours | peer | ours/peer |")
    print("|---|---|---|---|")
    for name, a, b in rows:
        print(f"| {name} | {a * 1e6:.1f} µs | {b * 1e6:.1f} µs | {a / b:.2f} |")


if __name__ == "__main__":
    main()
