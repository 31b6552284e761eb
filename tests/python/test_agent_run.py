"""Agent as a Python user meets it: building one over a region with a
Python language model, running a goal to its end under a budget, the
language model's and the tools' protocols as the run uses them, and the
failures a run raises."""

import inspect
import math
import pathlib
import subprocess
import sys
import threading
import time

import pytest

import viduvurar as v
from agent_support import USAGE, ScriptedModel, Tool, database, tool_call


@pytest.fixture
def mem():
    db, m = database()
    yield m
    db.close()


def new_region(mem, name):
    mem.create_region(name, v.MockEmbedder(8))
    return name


def test_surface():
    assert str(inspect.signature(v.Agent)) == "(memory, region, llm, *, tools=None, budget=None, config=None)"
    assert v.Agent.__doc__.endswith("A single-agent cognition runtime over one memory region.")
    assert v.Agent.run.__text_signature__ == "($self, prompt)"
    assert v.Agent.graph.__text_signature__ == "($self)"
    assert v.Agent.run_discovery.__text_signature__ == "($self, goal)"
    assert str(inspect.signature(v.ToolRegistry)) == "()"
    assert v.ToolRegistry.add_run_command.__text_signature__ == "($self, allowed, workdir, timeout_ms)"
    assert v.PromptLibrary.from_region.__text_signature__ == "(memory, region)"
    for cls in (v.Agent, v.ToolRegistry, v.PromptLibrary):
        assert cls.__module__ == "builtins"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    names = [n for n in v.__all__ if n in ("LLMClient", "ToolRegistry", "Agent", "AgentConfig", "AgentBudget",
                                            "PromptLibrary", "AgentReport")]
    assert names == ["LLMClient", "ToolRegistry", "Agent", "AgentConfig", "AgentBudget", "PromptLibrary",
                     "AgentReport"]


def test_run_to_success(mem):
    llm = ScriptedModel()
    agent = v.Agent(mem, "r", llm)
    assert agent.graph().tasks() == []
    report = agent.run("add")
    assert report.final_answer == "4"
    assert report.chain_valid is True
    assert report.terminated_by == "success" and report.budget_exceeded is None
    assert report.tasks_done == 1 and isinstance(report.goal_id, int)
    assert repr(report) == "AgentReport(terminated_by=success, tasks_done=1, chain_valid=true)"
    g = agent.graph()
    assert g.get_goal_status(report.goal_id) == "achieved"
    assert g is not agent.graph()
    assert [t.status for _, t in g.tasks()] == ["done"]
    assert g.evidence_for_goal(report.goal_id)[-1] == ("answer", "4")
    first = llm.requests[0]
    assert first["tool_choice"] == {"type": "tool", "name": "submit_plan"}
    assert first["model_id"] == "m"
    # A later run counts the done tasks already in the region.
    later = v.Agent(mem, "r", ScriptedModel(), budget=v.AgentBudget(max_steps=0)).run("add")
    assert (later.terminated_by, later.tasks_done, later.goal_id) == ("budget_exceeded", 1, None)


@pytest.mark.parametrize(
    "budget,usage,terminated_by,exceeded,calls",
    [
        ({"max_steps": 0}, USAGE, "budget_exceeded", "steps", 0),
        ({"max_cost_usd": math.nan}, USAGE, "invalid_cost_limit", None, 0),
        ({"max_cost_usd": -1.0}, USAGE, "invalid_cost_limit", None, 0),
        ({"max_wall_secs": 0}, USAGE, "budget_exceeded", "wall", 0),
        ({}, None, "token_usage_unavailable", None, 1),
        # Only one of the token counts: the usage is dropped.
        ({}, {"input_tokens": 10}, "token_usage_unavailable", None, 1),
        ({}, {"input_tokens": True, "output_tokens": 5}, "token_usage_unavailable", None, 1),
        ({}, {"input_tokens": 2**32, "output_tokens": 5}, "token_usage_unavailable", None, 1),
        # An unusable cost keeps the token counts: only a cost cap notices.
        ({"max_cost_usd": 1.0}, {**USAGE, "cost_usd": -1.0}, "cost_usage_unavailable", None, 1),
        ({"max_cost_usd": 1.0}, {**USAGE, "cost_usd": "0.1"}, "cost_usage_unavailable", None, 1),
        ({"max_cost_usd": 1.0}, {**USAGE, "cost_usd": 0.6}, "budget_exceeded", "cost", 2),
        # A cap of negative zero is valid and fires at the first cost test.
        ({"max_cost_usd": -0.0}, {**USAGE, "cost_usd": 0.0}, "budget_exceeded", "cost", 0),
    ],
)
def test_budget_and_usage_end_the_run(mem, budget, usage, terminated_by, exceeded, calls):
    region = new_region(mem, "b")
    llm = ScriptedModel(usage=usage)
    report = v.Agent(mem, region, llm, budget=v.AgentBudget(**budget)).run("add")
    assert (report.terminated_by, report.budget_exceeded) == (terminated_by, exceeded)
    assert len(llm.requests) == calls
    if calls == 0:
        assert report.goal_id is None and report.final_answer is None


def test_a_raising_model_reaches_the_caller(mem):
    boom = RuntimeError("boom")
    llm = ScriptedModel()
    llm.complete = lambda request: (_ for _ in ()).throw(boom)
    with pytest.raises(v.LlmError) as info:
        v.Agent(mem, "r", llm).run("add")
    assert str(info.value) == "llm backend error: RuntimeError: boom"
    assert info.value.__cause__ is boom
    trace = mem.fetch_last("r", "llm_trace").payload
    assert trace["response"]["error"] == {"kind": "backend", "message": "RuntimeError: boom"}
    assert trace["model_id"] == "m"


def test_goal_status_after_a_budget_cap(mem):
    agent = v.Agent(mem, "r", ScriptedModel(), budget=v.AgentBudget(max_steps=1))
    report = agent.run("add")
    assert (report.terminated_by, report.budget_exceeded) == ("budget_exceeded", "steps")
    assert agent.graph().get_goal_status(report.goal_id) == "active"


@pytest.mark.parametrize(
    "answer,message",
    [
        (5, "ValueError: complete() result (str or dict) must be a dict"),
        ({"content": "x", "finish_reason": "end_turn"},
         "ValueError: unknown finish_reason 'end_turn' (stop|length|tool_use|refusal|content_filter|error)"),
        ({"content": "x", "finish_reason": "END_TURN"},
         "ValueError: unknown finish_reason 'end_turn' (stop|length|tool_use|refusal|content_filter|error)"),
        ({"content": 3}, "TypeError: "),
    ],
)
def test_unreadable_model_results_fail_the_call(mem, answer, message):
    llm = ScriptedModel(answers=[answer])
    with pytest.raises(v.LlmError) as info:
        v.Agent(mem, "r", llm).run("add")
    assert str(info.value).startswith("llm backend error: " + message)
    assert isinstance(info.value.__cause__, (ValueError, TypeError))


@pytest.mark.parametrize(
    "answer",
    [
        "4",
        {"content": "4", "usage": USAGE},
        {"content": "4", "usage": USAGE, "finish_reason": "STOP"},
        {"content": "4", "usage": USAGE, "tool_calls": None, "finish_reason": None, "extra": 1},
    ],
)
def test_readable_model_results(mem, answer):
    # A bare str carries no usage, but no budget test follows the last answer
    # of a one-task plan: the converging transition runs regardless.
    llm = ScriptedModel(answers=[answer])
    report = v.Agent(mem, "r", llm).run("add")
    assert (report.terminated_by, report.final_answer) == ("success", "4")


def test_run_and_graph_arguments(mem):
    llm = ScriptedModel()
    agent = v.Agent(mem, "r", llm)
    with pytest.raises(TypeError) as info:
        agent.run(5)
    assert info.value.__notes__ == ["while processing 'prompt'"]
    assert llm.requests == []
    with pytest.raises(TypeError):
        agent.graph(1)
    assert agent.run(prompt="add").final_answer == "4"


def test_llm_construction_checks(mem):
    class NoModelId:
        def complete(self, request):
            return "x"

    class IntModelId:
        model_id = 3

    class NoComplete:
        model_id = "m"

    with pytest.raises(AttributeError):
        v.Agent(mem, "r", NoModelId())
    with pytest.raises(TypeError) as info:
        v.Agent(mem, "r", IntModelId())
    assert not getattr(info.value, "__notes__", None)
    agent = v.Agent(mem, "r", NoComplete())
    with pytest.raises(v.LlmError, match="^llm backend error: AttributeError: "):
        agent.run("add")


@pytest.mark.parametrize(
    "kwargs,error,note",
    [
        ({"memory": object()}, TypeError, "memory"),
        ({"region": 1}, TypeError, "region"),
        ({"tools": object()}, TypeError, "tools"),
        ({"budget": v.AgentConfig()}, TypeError, "budget"),
        ({"config": v.AgentBudget()}, TypeError, "config"),
    ],
)
def test_argument_errors_leave_the_registry_full(mem, kwargs, error, note):
    reg = v.ToolRegistry()
    reg.register(Tool())
    args = {"memory": mem, "region": "r", "llm": ScriptedModel(), "tools": reg, **kwargs}
    with pytest.raises(error) as info:
        v.Agent(**args)
    assert info.value.__notes__ == [f"while processing '{note}'"]
    assert reg.names() == ["t"]


def test_the_agent_takes_the_tools(mem):
    reg = v.ToolRegistry()
    reg.register(Tool())
    with pytest.raises(AttributeError):
        v.Agent(mem, "r", object(), tools=reg)
    assert reg.names() == ["t"]
    v.Agent(mem, "r", ScriptedModel(), tools=reg)
    assert reg.names() == []
    reg.register(Tool("u"))
    assert reg.names() == ["u"]


def test_advertised_tools(mem):
    reg = v.ToolRegistry()
    reg.register(Tool("t", input_schema={"type": "object", "properties": {"x": {"type": "integer"}}}))
    llm = ScriptedModel()
    v.Agent(mem, "r", llm, tools=reg).run("add")
    execute = llm.requests[1]
    specs = {t["name"]: t for t in execute["tools"]}
    assert set(specs) == {"t", "request_replan"}
    assert specs["request_replan"] == {"name": "request_replan",
                                       "description": "Ask the planner to revise the current plan.",
                                       "input_schema": {"type": "object"}}
    assert specs["t"]["input_schema"] == {"type": "object", "properties": {"x": {"type": "integer"}}}

    # The caller's own request_replan replaces the built-in one.
    reg.register(Tool("request_replan", description="mine"))
    llm = ScriptedModel()
    v.Agent(mem, new_region(mem, "again"), llm, tools=reg).run("add")
    assert [t["description"] for t in llm.requests[1]["tools"]] == ["mine"]


def tool_message(request):
    return [m for m in request["messages"] if m["role"] == "tool"][-1]


@pytest.mark.parametrize(
    "result,content",
    [
        ("ok", "ok"),
        ({"b": 1, "a": 2}, '{"a":2,"b":1}'),
        (None, "null"),
        ([1, "x", {"z": None}], '[1,"x",{"z":null}]'),
        (ValueError("boom"), "tool error: tool t failed: ValueError: boom"),
        ({1, 2}, "tool error: tool t failed: TypeError: Object of type set is not JSON serializable"),
    ],
)
def test_python_tool_results_reach_the_model(mem, result, content):
    tool = Tool(result=result)
    reg = v.ToolRegistry()
    reg.register(tool)
    llm = ScriptedModel(answers=[{"tool_calls": [tool_call("t", {"y": [1, None], "x": 1})], "usage": USAGE}, "4"])
    report = v.Agent(mem, "r", llm, tools=reg).run("add")
    assert tool.calls[0] == {"x": 1, "y": [1, None]}
    assert tool_message(llm.requests[2])["content"] == content
    assert report.terminated_by == "success"


def test_a_tool_without_call(mem):
    class NoCall:
        name = "t"
        description = ""

    reg = v.ToolRegistry()
    reg.register(NoCall())
    llm = ScriptedModel(answers=[{"tool_calls": [tool_call("t")], "usage": USAGE}, "4"])
    v.Agent(mem, "r", llm, tools=reg).run("add")
    assert tool_message(llm.requests[2])["content"].startswith("tool error: tool t failed: AttributeError: ")


def test_prompt_overrides_reach_the_model(mem):
    lib = v.PromptLibrary()
    lib.set("planner", 0, "plan it, please")
    cfg = v.AgentConfig()
    cfg.set_prompt_library(lib)
    lib.set("planner", 9, "changed afterwards")
    llm = ScriptedModel()
    v.Agent(mem, "r", llm, config=cfg).run("add")
    system = llm.requests[0]["messages"][0]
    assert system == {"role": "system", "content": "plan it, please"}
    assert llm.requests[1]["messages"][0]["content"] == v.PromptLibrary().resolve("execute")


def test_config_changed_after_construction_has_no_effect(mem):
    cfg = v.AgentConfig()
    llm = ScriptedModel()
    agent = v.Agent(mem, "r", llm, config=cfg)
    cfg.temperature = 0.5
    agent.run("add")
    assert llm.requests[0]["temperature"] == 0.0


def test_recovery_when_traces_cannot_be_stored(mem):
    class Down:
        dim = 8
        metric = "cosine"
        model_id = "down"

        def embed_with_cancel(self, texts, token):
            raise RuntimeError("embedder down")

    mem.create_region("bad", Down())
    with pytest.raises(v.AgentError) as info:
        v.Agent(mem, "bad", ScriptedModel()).run("add")
    e = info.value
    assert str(e) == "failed to persist LLM traces (0 confirmed; 1 retained)"
    assert list(e.recovery) == ["usage", "confirmed_persisted", "calls"]
    usage = e.recovery["usage"]
    assert (usage["steps"], usage["tokens"], usage["cost_usd"]) == (0, 15, None)
    [call] = e.recovery["calls"]
    assert list(call) == ["request", "request_hash", "model_id", "client", "prompt", "attempt", "outcome"]
    assert (call["prompt"]["id"], call["prompt"]["source"]) == ("planner", "shipped_default")
    assert call["client"]["provider"] == "in-process"
    assert call["outcome"]["kind"] == "response"
    assert call["model_id"] == "m"
    assert isinstance(e.storage_error, v.OperationalError)
    assert str(e.storage_error) == "embedding backend error: RuntimeError: embedder down"


EXIT_SCRIPT = """
import threading, time
import viduvurar as v
from agent_support import ScriptedModel, database, tool_call

db, mem = database()
entered = threading.Event()
usage = {"input_tokens": 1, "output_tokens": 1}

def slow(request):
    entered.set()
    time.sleep(0.3)
    return {"content": "4", "usage": usage}

def command(request):
    entered.set()
    return {"tool_calls": [tool_call("run_command", {"program": "sleep", "args": ["1"]})], "usage": usage}

reg = v.ToolRegistry()
reg.add_run_command(["sleep"], ".", 5000)
answers = [slow] * 50 if MODE == "model" else [command] * 50
agent = v.Agent(mem, "r", ScriptedModel(answers=answers), tools=reg, budget=v.AgentBudget(max_steps=50))
t = threading.Thread(target=agent.run, args=("add",), daemon=True)
t.start()
entered.wait(10)
time.sleep(0.05)
print("leaving", flush=True)
"""


@pytest.mark.parametrize("mode", ["model", "command"])
def test_exit_while_a_daemon_thread_runs_the_agent(mode):
    # "model": the thread is inside the Python model when the interpreter
    # exits; "command": it waits for a child process, and its next call into
    # Python finds the interpreter gone.
    here = pathlib.Path(__file__).parent
    out = subprocess.run([sys.executable, "-c", f"MODE = {mode!r}\n" + EXIT_SCRIPT], capture_output=True, text=True,
                         timeout=60, cwd=str(here))
    assert out.returncode == 0, out.stderr
    assert out.stdout == "leaving\n"


class Embedder:
    """A Python embedder: deterministic vectors from the text's bytes."""

    dim = 8
    metric = "cosine"
    model_id = "py-embed"

    def embed_with_cancel(self, texts, token):
        time.sleep(0.002)
        return [[float((sum(t.encode()) + i) % 7 + 1) for i in range(8)] for t in texts]


def test_two_threads_run_one_agent(mem):
    mem.create_region("shared", Embedder())
    tool = Tool()
    reg = v.ToolRegistry()
    reg.register(tool)
    answers = [{"tool_calls": [tool_call("t")], "usage": USAGE}] + ["4"] * 40
    agent = v.Agent(mem, "shared", ScriptedModel(answers=answers), tools=reg)
    ticks, stop, reports, errors = [0], threading.Event(), [], []

    def count():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0.001)

    def run():
        try:
            reports.append(agent.run("add"))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    counter = threading.Thread(target=count, daemon=True)
    counter.start()
    runners = [threading.Thread(target=run, daemon=True) for _ in range(2)]
    for t in runners:
        t.start()
    # Meanwhile this thread writes into the region through a graph of its own,
    # once a run has stored its goal and self-model.
    g = v.BeliefGraph(mem, "shared")
    deadline = time.monotonic() + 60
    while g.current_self_model_id() is None and time.monotonic() < deadline:
        time.sleep(0.002)
    sid = g.current_self_model_id()
    gid = g.current_self_model().goal_ref
    while not g.tasks() and time.monotonic() < deadline:
        time.sleep(0.002)
    tid = g.tasks()[0][0]
    for i in range(3):
        g.add_evidence(v.Evidence("main", f"note {i}"), tid)
        g.record_check(v.CoInstantiationCheck(f"main-{i}", gid, sid, True, True, 0, 5), tid)
    for t in runners:
        t.join(60)
    stop.set()
    counter.join()
    assert not any(t.is_alive() for t in runners)
    # Both runs start on the fresh region: the one that plans second meets
    # the other's self-model (write-once) or its tasks before its own goal.
    assert len(reports) + len(errors) == 2 and reports
    for e in errors:
        assert str(e) in ("a self-model already exists; it is write-once (use supersede_self_model)",
                          "agent: observe before goal"), repr(e)
    assert all(r.chain_valid for r in reports)
    assert g.verify_chain().valid
    assert tool.calls and ticks[0] > 0


@pytest.fixture
def provider(monkeypatch):
    from llm_server import PROVIDER_VARIABLES, ProviderServer

    for name in PROVIDER_VARIABLES + ("NO_PROXY", "no_proxy"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("NO_PROXY", "*")
    server = ProviderServer()
    monkeypatch.setenv("OLLAMA_BASE_URL", server.origin() + "/v1")
    yield server
    server.close()


def answer_plan_then_four(req, handler):
    """A chat-completions provider: the plan call when submit_plan is offered, else "4"."""
    import json

    from llm_server import reply_bytes

    plan = json.dumps({"goal": {"prompt": "add"}, "tasks": [{"description": "add 2 and 2"}]})
    body = req.json()
    if body.get("tools") and any(t["function"]["name"] == "submit_plan" for t in body["tools"]):
        message = {"content": "", "tool_calls": [
            {"id": "p", "type": "function", "function": {"name": "submit_plan", "arguments": plan}}]}
        finish = "tool_calls"
    else:
        message, finish = {"content": "4"}, "stop"
    reply = {"choices": [{"message": message, "finish_reason": finish}],
             "usage": {"prompt_tokens": 10, "completion_tokens": 5}}
    handler.send_raw(reply_bytes(200, json.dumps(reply).encode(), [("content-type", "application/json")]))


def test_run_over_a_provider(mem, provider):
    provider.answer(answer_plan_then_four)
    report = v.Agent(mem, "r", v.LLMClient.provider("ollama", "m")).run("add")
    assert (report.terminated_by, report.final_answer) == ("success", "4")
    assert len(provider.requests) == 2


@pytest.mark.parametrize("seed", ["default", None, 0, 2**64 - 1])
def test_the_configured_seed_reaches_the_provider(mem, provider, seed):
    provider.answer(answer_plan_then_four)
    cfg = v.AgentConfig()
    if seed != "default":
        cfg.seed = seed
    sent = 1 if seed == "default" else seed
    report = v.Agent(mem, "r", v.LLMClient.provider("ollama", "m"), config=cfg).run("add")
    assert report.terminated_by == "success"
    bodies = [r.json() for r in provider.requests]
    assert len(bodies) == 2
    for body in bodies:
        if sent is None:
            assert "seed" not in body
        else:
            assert body["seed"] == sent
    # A Python model sees the same seed in its request dicts.
    llm = ScriptedModel()
    v.Agent(mem, new_region(mem, f"py{seed}"), llm, config=cfg).run("add")
    assert [r["seed"] for r in llm.requests] == [sent, sent]


def test_a_run_without_seed_replays_from_its_traces(mem):
    cfg = v.AgentConfig()
    cfg.seed = None
    agent = v.Agent(mem, "r", ScriptedModel(), config=cfg)
    assert agent.run("add").terminated_by == "success"
    replay = v.LLMClient.replay(agent.graph())
    again = v.Agent(mem, new_region(mem, "again"), replay, config=cfg).run("add")
    assert (again.terminated_by, again.final_answer, replay.replay_misses) == ("success", "4", 0)
    # With a seed the requests differ from the recorded ones: nothing matches.
    cfg.seed = 1
    missed = v.LLMClient.replay(agent.graph())
    seeded = v.Agent(mem, new_region(mem, "seeded"), missed, config=cfg).run("add")
    assert (seeded.terminated_by, seeded.tasks_done, missed.replay_misses) == ("token_usage_unavailable", 0, 1)


def test_first_self_models_written_at_once_leave_one_head(mem):
    mem.create_region("slow", Embedder())
    handles = [v.BeliefGraph(mem, "slow") for _ in range(4)]
    start, outcomes = threading.Barrier(4), []

    def write(g):
        start.wait()
        try:
            outcomes.append(g.set_self_model(v.SelfModel("me")))
        except v.ProgrammingError as e:
            outcomes.append(str(e))

    threads = [threading.Thread(target=write, args=(g,), daemon=True) for g in handles]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    ids = [o for o in outcomes if isinstance(o, int)]
    assert len(ids) == 1 and len(outcomes) == 4
    assert set(outcomes) - set(ids) == {"a self-model already exists; it is write-once (use supersede_self_model)"}
    assert v.BeliefGraph(mem, "slow").current_self_model_id() == ids[0]


def test_a_registry_in_use_aborts_the_construction(mem):
    reg = v.ToolRegistry()
    seen = []

    class Reentrant:
        description = "d"

        @property
        def name(self):
            try:
                v.Agent(mem, "r", ScriptedModel(), tools=reg)
            except BaseException as e:  # noqa: BLE001 - the panic exception is not an Exception
                seen.append(e)
            return "t"

    reg.register(Reentrant())
    [e] = seen
    assert not isinstance(e, Exception) and str(e) == "Already borrowed"
    assert reg.names() == ["t"]
