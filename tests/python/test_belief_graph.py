"""The belief graph as a Python user meets it: the node values, goals and
tasks, evidence and recall, the self-model chain, the audit chain, guarded
eviction, recorded language-model calls with their eviction and replay, and
discovery artifacts; all over an in-memory database with a mock-embedded
region."""

import inspect
import math
import threading
import time

import pytest

import viduvurar as v
from agent_support import USAGE, ScriptedModel, Tool, tool_call

HI = {"messages": [{"role": "user", "content": "hi"}]}


class SlowEmbedder:
    """A Python embedder that takes its time, so that engine work holding a
    graph lock waits for it while other threads call in."""

    dim = 4
    metric = "cosine"
    model_id = "slow"

    def embed_with_cancel(self, texts, token):
        time.sleep(0.02)
        return [[1.0, 0.0, 0.0, 0.0] for _ in texts]


@pytest.fixture
def mem():
    db = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    m = db.memory()
    m.create_region("r", v.MockEmbedder(8))
    return m


@pytest.fixture
def g(mem):
    return v.BeliefGraph(mem, "r")


def raised(fn):
    with pytest.raises(Exception) as info:
        fn()
    return info.value


# ---- node values -------------------------------------------------------------------


def test_task_values():
    assert Task_status("In_Progress") == "in_progress"
    assert Task_status("inprogress") == "in_progress"
    assert Task_status("DONE") == "done"
    with pytest.raises(ValueError) as info:
        v.Task("t", status="Blocked")
    assert str(info.value) == "unknown task status 'blocked' (pending|in_progress|done|failed)"
    assert not getattr(info.value, "__notes__", None)
    assert repr(v.Task("write the report")) == 'Task(description="write the report", status=pending)'
    assert v.Task("t", attempts=4294967295).attempts == 4294967295


def Task_status(text):
    return v.Task("t", status=text).status


@pytest.mark.parametrize(
    "kwargs,error,message",
    [
        ({"attempts": 2**32}, OverflowError, "out of range integral type conversion attempted"),
        ({"attempts": -1}, OverflowError, "out of range integral type conversion attempted"),
        ({"attempts": 2**64}, OverflowError, None),
        ({"attempts": 1.0}, TypeError, None),
        ({"last_error": 3}, TypeError, None),
        # the status is parsed last: the count's error wins
        ({"attempts": 2**32, "status": "Blocked"}, OverflowError, None),
    ],
)
def test_task_conversion_errors(kwargs, error, message):
    with pytest.raises(error) as info:
        v.Task("t", **kwargs)
    if message is not None:
        assert str(info.value) == message
    name = next(k for k in kwargs if k != "status")
    assert info.value.__notes__ == [f"while processing '{name}'"]


def test_goal_values():
    goal = v.Goal("g")
    assert (goal.prompt, goal.acceptance_criteria, goal.constraints, goal.target) == ("g", [], [], None)
    goal = v.Goal("g", constraints=("a", "b"), acceptance_criteria=["x"], target="t")
    assert goal.constraints == ["a", "b"] and goal.acceptance_criteria == ["x"] and goal.target == "t"
    goal.constraints.append("c")
    assert goal.constraints == ["a", "b"]
    with pytest.raises(TypeError) as info:
        v.Goal("g", constraints="x")
    assert info.value.__notes__ == ["while processing 'constraints'"]
    with pytest.raises(TypeError):
        v.Goal("g", constraints=["a", 1])
    assert repr(v.Goal('say "hi"\nnow')) == r'Goal(prompt="say \"hi\"\nnow")'


def test_confidences_and_self_models():
    assert v.Hypothesis("h", 0.1).confidence == 0.10000000149011612
    assert v.Hypothesis("h", 2).confidence == 2.0
    assert v.Hypothesis("h").confidence == 1.0
    assert math.isnan(v.Reflection("r", float("nan")).confidence)
    assert v.SelfModel("me").goal_ref is None
    assert v.SelfModel("me", goal_ref=7).goal_ref == 7
    assert repr(v.SelfModel("me\t")) == r'SelfModel(identity="me\t")'
    e = v.Evidence("tool", "4")
    assert (e.source, e.content) == ("tool", "4")
    assert repr(e).startswith("<builtins.Evidence object at ")


@pytest.mark.parametrize(
    "args,verdict",
    [
        (("a", 1, 2, True, True, 3, 3), "pass"),
        (("a", 1, 2, True, True, 4, 3), "drift"),
        (("a", 1, 2, False, True, 4, 3), "violation"),
        (("a", 1, 2, True, False, 0, 3), "violation"),
    ],
)
def test_check_verdicts(args, verdict):
    c = v.CoInstantiationCheck(*args)
    assert c.verdict == verdict
    assert (c.version, c.timestamp_micros, c.prev_hash, c.this_hash) == (1, 0, "", "")
    assert repr(c) == f'CoInstantiationCheck(action_id="a", verdict={verdict})'


@pytest.mark.parametrize(
    "index,value,error",
    [(3, 1, TypeError), (5, -1, OverflowError), (6, 2**32, OverflowError), (1, 2**63, OverflowError), (0, 5, TypeError)],
)
def test_check_conversion_errors(index, value, error):
    names = ["action_id", "goal_ref", "self_model_ref", "has_provenance", "constraints_satisfied", "drift_count",
             "drift_bound"]
    args = ["a", 1, 2, True, True, 3, 3]
    args[index] = value
    with pytest.raises(error) as info:
        v.CoInstantiationCheck(*args)
    assert info.value.__notes__ == [f"while processing '{names[index]}'"]


def test_classes_without_constructor_and_signatures():
    for cls in (v.ChainReport, v.VerifiedExport, v.TraceEvictionPolicy):
        with pytest.raises(TypeError):
            cls()
    assert str(inspect.signature(v.BeliefGraph)) == "(memory, region)"
    assert str(inspect.signature(v.Task)) == "(description, *, status='pending', attempts=0, last_error=None)"
    assert str(inspect.signature(v.BeliefGraph.record_llm_call)) == (
        "(self, /, request_hash, model_id, response, cost_usd=None, prompt=None)"
    )
    assert str(inspect.signature(v.BeliefGraph.evict_guarded)) == "(self, /, policy, force=False)"
    assert v.BeliefGraph.next_unblocked_tasks.__doc__.endswith(
        "Pending tasks whose every dependency is `done` (a pure DAG walk)."
    )


# ---- goals and tasks -----------------------------------------------------------------


def test_goals_and_statuses(g):
    gid = g.add_goal(v.Goal("add", constraints=["be brief"]))
    assert g.get_goal(gid).constraints == ["be brief"]
    assert g.get_goal(gid + 1000) is None
    assert g.get_goal_status(gid) is None
    assert g.get_goal_status(gid + 1000) is None
    g.set_goal_status(gid, "Achieved")
    assert g.get_goal_status(gid) == "achieved"
    with pytest.raises(ValueError) as info:
        g.set_goal_status(gid, "done")
    assert str(info.value) == "unknown goal status 'done' (active|achieved|abandoned)"
    assert g.get_goal_status(gid) == "achieved"
    g.set_goal_status(gid, "abandoned")
    assert g.get_goal_status(gid) == "abandoned"


def test_tasks_and_the_plan_dag(g):
    gid = g.add_goal(v.Goal("plan"))
    t1 = g.add_task(v.Task("first"), [], gid)
    t2 = g.add_task(v.Task("second"), [t1], gid)
    assert [(i, t.description) for i, t in g.tasks()] == [(t1, "first"), (t2, "second")]
    assert [i for i, _ in g.next_unblocked_tasks()] == [t1]
    g.set_task_status(t1, "DONE")
    assert [i for i, _ in g.next_unblocked_tasks()] == [t2]
    g.set_task_status(t1, "INPROGRESS")
    assert g.get_task(t1).status == "in_progress"
    g.update_task(t2, v.Task("second, again", attempts=4294967295))
    g.record_task_failure(t2, "boom")
    t = g.get_task(t2)
    assert (t.description, t.status, t.attempts, t.last_error) == ("second, again", "failed", 4294967295, "boom")
    assert g.get_task(t2 + 1000) is None
    with pytest.raises(v.ProgrammingError) as info:
        g.record_task_failure(t2 + 1000, "x")
    assert str(info.value) == f"task {t2 + 1000} not found"
    with pytest.raises(TypeError) as info:
        g.add_task(v.Task("x"), "12", gid)
    assert info.value.__notes__ == ["while processing 'deps'"]
    with pytest.raises(TypeError) as info:
        g.add_task(v.Goal("x"), [], gid)
    assert info.value.__notes__ == ["while processing 'task'"]


def test_malformed_payload_and_missing_region(mem, g):
    gid = g.add_goal(v.Goal("g"))
    tid = g.add_task(v.Task("t"), [], gid)
    with pytest.raises(v.ProgrammingError) as info:
        g.get_goal(tid)
    assert str(info.value) == "malformed goal payload: missing string 'prompt'"
    nowhere = v.BeliefGraph(mem, "no-such-region")
    with pytest.raises(v.ProgrammingError):
        nowhere.tasks()


# ---- evidence, hypotheses, reflections, recall ------------------------------------------


def test_evidence_and_recall(mem, g):
    gid = g.add_goal(v.Goal("add"))
    assert g.evidence_for_goal(gid) == []
    tid = g.add_task(v.Task("sum"), [], gid)
    g.add_evidence(v.Evidence("answer", "4"), tid)
    g.add_reflection(v.Reflection("check the carry"), tid)
    assert g.evidence_for_goal(gid) == [("answer", "4")]
    hits = g.recall_relevant("4", 5)
    assert {h.kind for h in hits} <= {"evidence", "reflection", "fact"}
    assert "evidence" in {h.kind for h in hits}
    with pytest.raises(OverflowError) as info:
        g.recall_relevant("4", -1)
    assert info.value.__notes__ == ["while processing 'k'"]
    with pytest.raises(TypeError) as info:
        g.recall_relevant(4, 1)
    assert info.value.__notes__ == ["while processing 'query'"]


def test_hypotheses(mem, g):
    gid = g.add_goal(v.Goal("g"))
    hid = g.add_hypothesis(v.Hypothesis("try X", 0.7), gid)
    atom = mem.fetch_one("r", hid)
    assert atom.kind == "hypothesis"
    assert atom.payload == {"confidence": 0.7, "summary": "try X"}
    assert atom.importance == 0.699999988079071
    # the confidence is also the atom's importance, which the store keeps finite
    with pytest.raises(v.DataError) as info:
        g.add_hypothesis(v.Hypothesis("h", float("inf")), gid)
    assert str(info.value) == "atom importance must be finite"
    before = len(mem.fetch("r", "hypothesis"))
    assert before == 1
    with pytest.raises(v.ReduvezError):
        g.add_hypothesis(v.Hypothesis("orphan"), gid + 1000)
    assert len(mem.fetch("r", "hypothesis")) == before + 1


# ---- the self-model chain --------------------------------------------------------------


def test_self_model_chain(g, mem):
    assert g.current_self_model_id() is None and g.current_self_model() is None
    assert g.verify_self_model_chain() is None
    with pytest.raises(v.ProgrammingError) as info:
        g.supersede_self_model(v.SelfModel("a"))
    assert str(info.value) == "no self-model exists to supersede; call set_self_model first"
    first = g.set_self_model(v.SelfModel("a"))
    with pytest.raises(v.ProgrammingError) as info:
        g.set_self_model(v.SelfModel("a"))
    assert str(info.value) == "a self-model already exists; it is write-once (use supersede_self_model)"
    assert v.BeliefGraph(mem, "r").current_self_model().goal_ref is None
    second = g.supersede_self_model(v.SelfModel("b", goal_ref=5))
    head = g.current_self_model()
    assert (head.identity, head.goal_ref, g.current_self_model_id()) == ("b", 5, second)
    assert first != second


def test_a_stale_handle_cannot_branch_the_chain(mem, g):
    g.set_self_model(v.SelfModel("a"))
    other = v.BeliefGraph(mem, "r")
    head = other.current_self_model_id()
    assert head == g.current_self_model_id()
    newer = g.supersede_self_model(v.SelfModel("b"))
    with pytest.raises(v.ProgrammingError) as info:
        other.supersede_self_model(v.SelfModel("c"))
    assert str(info.value) == f"self-model {head} is already superseded; cannot branch"
    assert other.verify_self_model_chain() is None
    fresh = v.BeliefGraph(mem, "r")
    assert fresh.current_self_model_id() == newer
    fresh.supersede_self_model(v.SelfModel("c"))
    assert fresh.current_self_model().identity == "c"


def start_together(calls):
    """Starts the calls on threads released together; returns a join that
    gives their results or exceptions, in order."""
    results = [None] * len(calls)
    start = threading.Barrier(len(calls))

    def run(i):
        start.wait()
        try:
            results[i] = calls[i]()
        except Exception as e:  # noqa: BLE001 - returned
            results[i] = e

    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(len(calls))]
    for t in threads:
        t.start()

    def join():
        for t in threads:
            t.join(60)
        assert not any(t.is_alive() for t in threads), "the calls stalled"
        return results

    return join


def run_together(calls):
    return start_together(calls)()


def test_handles_writing_the_self_model_at_once_keep_one_head(mem):
    mem.create_region("slow", SlowEmbedder())
    handles = [v.BeliefGraph(mem, "slow") for _ in range(3)]
    results = run_together([lambda h=h: h.set_self_model(v.SelfModel("me")) for h in handles])
    ids = [r for r in results if isinstance(r, int)]
    assert len(ids) == 1, results
    for r in results:
        if not isinstance(r, int):
            assert isinstance(r, v.ProgrammingError)
            assert str(r) == "a self-model already exists; it is write-once (use supersede_self_model)"
    fresh = [v.BeliefGraph(mem, "slow") for _ in range(3)]
    assert {h.current_self_model_id() for h in fresh} == {ids[0]}
    results = run_together([lambda h=h: h.supersede_self_model(v.SelfModel("next")) for h in fresh])
    assert len([r for r in results if isinstance(r, int)]) == 1, results
    for r in results:
        if not isinstance(r, int):
            assert str(r) == f"self-model {ids[0]} is already superseded; cannot branch"
    assert v.BeliefGraph(mem, "slow").verify_self_model_chain() is None


# ---- the audit chain --------------------------------------------------------------------


@pytest.fixture
def anchors(g):
    gid = g.add_goal(v.Goal("add"))
    sid = g.set_self_model(v.SelfModel("me", goal_ref=gid))
    tid = g.add_task(v.Task("sum"), [], gid)
    return gid, sid, tid


def test_checks_build_one_chain_across_handles(mem, g, anchors):
    gid, sid, tid = anchors
    other = v.BeliefGraph(mem, "r")
    check = v.CoInstantiationCheck("step-1", gid, sid, True, True, 0, 5)
    ids = [h.record_check(check, tid) for h in (g, other, g)]
    assert len(set(ids)) == 3
    assert (check.prev_hash, check.this_hash, check.timestamp_micros) == ("", "", 0)
    report = other.verify_chain()
    assert repr(report) == "ChainReport(valid=true, total_checks=3, breaches=0)"
    assert report.breaches == [] and report.breaches is not report.breaches
    trail = g.export_audit_trail()
    assert [c.action_id for c in trail] == ["step-1"] * 3
    assert trail[0].prev_hash == "" and all(b.prev_hash == a.this_hash for a, b in zip(trail, trail[1:]))
    assert all(len(c.this_hash) == 64 and c.timestamp_micros > 0 for c in trail)
    assert g.has_provenance(tid, gid) is True
    assert g.has_provenance(gid, tid) is False


def test_check_refusals(g, anchors):
    gid, sid, tid = anchors
    cases = [
        (v.CoInstantiationCheck("a", tid, sid, True, True, 0, 5), f"goal {tid} is mutable; co-instantiation anchors must be immutable"),
        (v.CoInstantiationCheck("a", gid + 1000, sid, True, True, 0, 5), f"goal {gid + 1000} not found"),
        (v.CoInstantiationCheck("a", gid, tid, True, True, 0, 5), f"self-model {tid} is mutable; co-instantiation anchors must be immutable"),
        (v.CoInstantiationCheck("a", gid, sid + 1000, True, True, 0, 5), f"self-model {sid + 1000} not found"),
    ]
    for check, message in cases:
        with pytest.raises(v.ProgrammingError) as info:
            g.record_check(check, tid)
        assert str(info.value) == message
    with pytest.raises(TypeError) as info:
        g.record_check({"action_id": "a"}, tid)
    assert info.value.__notes__ == ["while processing 'check'"]
    assert g.export_audit_trail() == []
    assert g.verify_chain().total_checks == 0


def test_a_malformed_audit_atom_stops_the_export(mem, g):
    mem.remember("r", {"kind": "audit", "text": "x", "payload": {"action_id": "x"}})
    with pytest.raises(v.ProgrammingError) as info:
        g.export_audit_trail()
    assert str(info.value) == "malformed audit payload: missing integer 'goal_ref'"


def test_graph_calls_let_other_threads_run(mem):
    """Two threads record checks through two handles over a region whose
    Python embedder sleeps: an append holds the chain lock while it embeds,
    so a call waiting for that lock with the interpreter lock held would
    stall the embedder forever."""

    mem.create_region("slow", SlowEmbedder())
    first = v.BeliefGraph(mem, "slow")
    gid = first.add_goal(v.Goal("g"))
    sid = first.set_self_model(v.SelfModel("me"))
    tid = first.add_task(v.Task("t"), [], gid)
    check = v.CoInstantiationCheck("a", gid, sid, True, True, 0, 5)

    def record(handle):
        return [handle.record_check(check, tid) for _ in range(5)]

    handles = [v.BeliefGraph(mem, "slow") for _ in range(2)]
    results = run_together([lambda h=h: record(h) for h in handles])
    assert all(isinstance(r, list) for r in results), results
    assert repr(first.verify_chain()) == "ChainReport(valid=true, total_checks=10, breaches=0)"


# ---- guarded eviction --------------------------------------------------------------------


def test_purge_is_refused_while_protected_atoms_exist(mem, g, anchors):
    gid, sid, tid = anchors
    g.record_check(v.CoInstantiationCheck("a", gid, sid, True, True, 0, 5), tid)
    with pytest.raises(v.ProgrammingError) as info:
        g.evict_guarded(v.EvictionPolicy.purge_region())
    assert str(info.value) == (
        "eviction refused: PurgeRegion would destroy the audit/self-model chain (pass force=true)"
    )
    assert len(g.tasks()) == 1
    assert g.evict_guarded(v.EvictionPolicy.purge_region(), force=True) >= 4
    assert g.tasks() == [] and g.export_audit_trail() == []


def test_purge_guard_kinds(mem):
    g = v.BeliefGraph(mem, "r")
    cid = g.add_candidate("x", 1.0)
    g.add_verified_artifact(cid, "lemma", "chk", "1", 1.0)
    with pytest.raises(v.ProgrammingError):
        g.evict_guarded(v.EvictionPolicy.purge_region(), False)
    mem.create_region("plain", v.MockEmbedder(8))
    plain = v.BeliefGraph(mem, "plain")
    plain.add_goal(v.Goal("g"))
    assert plain.evict_guarded(v.EvictionPolicy.purge_region()) == 1
    with pytest.raises(TypeError) as info:
        plain.evict_guarded(v.EvictionPolicy.purge_region(), force=1)
    assert info.value.__notes__ == ["while processing 'force'"]
    with pytest.raises(TypeError) as info:
        plain.evict_guarded(v.TraceEvictionPolicy.keep_last_n(0))
    assert info.value.__notes__ == ["while processing 'policy'"]


def test_other_policies_run_whatever_the_region_holds(g, anchors):
    gid, sid, tid = anchors
    g.record_check(v.CoInstantiationCheck("a", gid, sid, True, True, 0, 5), tid)
    assert g.evict_guarded(v.EvictionPolicy.stale(10**12)) == 0
    assert g.evict_guarded(v.EvictionPolicy.expired(), force=True) == 0
    assert g.verify_chain().total_checks == 1


# ---- language-model traces ---------------------------------------------------------------


def test_recorded_calls(g):
    assert g.llm_model_id() is None and g.load_llm_traces() == []
    g.record_llm_call("h1", "m", None)
    g.record_llm_call("h2", "m2", {"content": "x"}, cost_usd=float("nan"), prompt={"id": "planner"})
    assert g.load_llm_traces() == [("h1", None), ("h2", {"content": "x"})]
    assert g.llm_model_id() == "m2"
    with pytest.raises(TypeError):
        g.record_llm_call("h", "m", {1, 2})
    with pytest.raises(v.DataError):
        g.record_llm_call("h", "m", {"x": float("nan")})
    with pytest.raises(TypeError) as info:
        g.record_llm_call("h", "m", None, cost_usd="free")
    assert info.value.__notes__ == ["while processing 'cost_usd'"]
    assert len(g.load_llm_traces()) == 2


def record_costs(g, costs):
    for i, cost in enumerate(costs):
        g.record_llm_call(f"h{i}", "m", {"content": str(i)}, cost_usd=cost)


@pytest.mark.parametrize(
    "policy,deleted",
    [
        (lambda: v.TraceEvictionPolicy.by_total_cost(1.0), 1),
        (lambda: v.TraceEvictionPolicy.by_total_cost(0.8), 1),
        (lambda: v.TraceEvictionPolicy.by_total_cost(0.79), 2),
        (lambda: v.TraceEvictionPolicy.by_total_cost(0.0), 3),
        (lambda: v.TraceEvictionPolicy.by_total_cost(float("nan")), 3),
        (lambda: v.TraceEvictionPolicy.keep_last_n(0), 3),
        (lambda: v.TraceEvictionPolicy.keep_last_n(3), 0),
        (lambda: v.TraceEvictionPolicy.keep_last_n(2**64 - 1), 0),
        (lambda: v.TraceEvictionPolicy.by_age(-(10**12)), 3),
        (lambda: v.TraceEvictionPolicy.by_age(10**12), 0),
    ],
)
def test_trace_eviction(g, anchors, policy, deleted):
    record_costs(g, [0.4, 0.4, 0.4])
    assert g.evict_traces(policy()) == deleted
    left = g.load_llm_traces()
    assert [h for h, _ in left] == ["h0", "h1", "h2"][deleted:]
    assert len(g.tasks()) == 1 and g.current_self_model() is not None


def test_trace_eviction_costs_and_stamps(mem, g):
    g.record_llm_call("a", "m", None, cost_usd=float("nan"))
    g.record_llm_call("b", "m", None, cost_usd=0.5)
    # the NaN cost counts as 0: the oldest stays with the limit at 0.5
    assert g.evict_traces(v.TraceEvictionPolicy.by_total_cost(0.5)) == 0
    mem.remember("r", {"kind": "llm_trace", "text": "c", "payload": {"response": None}})
    assert g.evict_traces(v.TraceEvictionPolicy.by_age(10**12)) == 1
    assert [h for h, _ in g.load_llm_traces()] == ["a", "b"]
    with pytest.raises(TypeError) as info:
        g.evict_traces(v.EvictionPolicy.expired())
    assert info.value.__notes__ == ["while processing 'policy'"]
    with pytest.raises(OverflowError):
        v.TraceEvictionPolicy.keep_last_n(-1)


# ---- replay ------------------------------------------------------------------------------


def test_replay_from_the_recorded_calls(g):
    with pytest.raises(v.ProgrammingError) as info:
        v.LLMClient.replay(g)
    assert str(info.value) == "no llm_trace atoms recorded to replay"
    g.record_llm_call("not-a-real-hash", "m", {"content": "old"})
    client = v.LLMClient.replay(g)
    assert (client.model_id, client.replay_misses) == ("m", 0)
    with pytest.raises(v.LlmError) as info:
        client.complete(HI)
    prefix = "llm backend error: replay: no recorded response for "
    assert str(info.value).startswith(prefix)
    assert client.replay_misses == 1
    with pytest.raises(v.LlmError):
        client.complete(HI)
    assert client.replay_misses == 2
    request_hash = str(info.value)[len(prefix):]
    recorded = {"content": "4", "finish_reason": "Stop", "tool_calls": [],
                "usage": {"input_tokens": 10, "output_tokens": 5, "cost_usd": None}}
    g.record_llm_call(request_hash, "m", {**recorded, "content": "3"})
    g.record_llm_call(request_hash, "m", recorded)
    replay = v.LLMClient.replay(g)
    answer = replay.complete(HI)
    assert answer["content"] == "4" and answer["finish_reason"] == "stop"
    assert answer["usage"]["input_tokens"] == 10
    assert replay.replay_misses == 0
    with pytest.raises(TypeError) as info:
        v.LLMClient.replay(object())
    assert info.value.__notes__ == ["while processing 'graph'"]


def test_replay_takes_the_model_of_the_newest_trace(g):
    g.record_llm_call("h", "m", {"content": "x"})
    g.record_llm_call("h", 'not "m"', None)
    assert v.LLMClient.replay(g).model_id == 'not "m"'


# ---- discovery artifacts --------------------------------------------------------------------


def test_candidates_and_verified_artifacts(mem, g):
    # a score is also the atom's importance, which the store keeps finite
    with pytest.raises(v.DataError):
        g.add_candidate("nan", float("nan"))
    nan = mem.remember("r", {"kind": "candidate", "text": "nan", "payload": {"score": None}})
    best = g.add_candidate("best", 2.5)
    assert g.top_scored(["candidate"], 10) == [(best, "best", 2.5), (nan, "nan", 0.0)]
    assert g.top_scored(["candidate"], 0) == []
    assert g.top_scored([], 5) == []
    with pytest.raises(TypeError):
        g.top_scored("candidate", 5)
    before = time.time_ns() // 1000
    lemma = g.add_verified_artifact(best, "Lemma", "checker", "1.2", 2.5)
    e = g.export_verified_artifact(lemma)
    assert (e.atom, e.kind, e.artifact, e.score, e.checker_id, e.checker_version) == (
        lemma, "lemma", "best", 2.5, "checker", "1.2")
    assert before <= e.checked_at_micros <= time.time_ns() // 1000 + 1
    built = g.add_verified_artifact(best, "construction", "c", "v", 1.0)
    assert g.export_verified_artifact(built).kind == "construction"
    with pytest.raises(ValueError) as info:
        g.add_verified_artifact(best, "proof", "c", "v", 1.0)
    assert str(info.value) == "unknown verified kind 'proof' (construction|lemma)"
    with pytest.raises(OverflowError):
        g.add_verified_artifact(2**63, "proof", "c", "v", 1.0)
    with pytest.raises(v.ProgrammingError) as info:
        g.add_verified_artifact(best + 1000, "lemma", "c", "v", 1.0)
    assert str(info.value) == f"candidate atom {best + 1000} not found"
    assert g.export_verified_artifact(best) is None
    assert g.export_verified_artifact(best + 1000) is None
    assert [i for i, _, _ in g.top_scored(["verified_lemma", "verified_construction"], 5)] == [lemma, built]


# ---- construction and limits -----------------------------------------------------------------


def test_construction_checks_only_types(mem):
    with pytest.raises(TypeError) as info:
        v.BeliefGraph(object(), "r")
    assert info.value.__notes__ == ["while processing 'memory'"]
    with pytest.raises(TypeError) as info:
        v.BeliefGraph(mem, b"r")
    assert info.value.__notes__ == ["while processing 'region'"]
    # the name is kept as given; the store lower-cases it at each call
    upper = v.BeliefGraph(mem, "R")
    gid = upper.add_goal(v.Goal("g"))
    assert v.BeliefGraph(mem, "r").get_goal(gid).prompt == "g"


def test_more_self_model_versions_than_the_chain_reads(mem, g):
    atoms = [{"kind": "self_model", "text": "me", "payload": {"goal_ref": None, "identity": "me"}}] * 4097
    mem.remember_batch("r", atoms)
    for read in (g.current_self_model_id, g.verify_self_model_chain, g.current_self_model):
        with pytest.raises(v.OperationalError) as info:
            read()
        assert str(info.value) == "belief graph exceeds 4096 self_model atoms"


# ---- the agent's graph ----------------------------------------------------------------------


def test_the_agent_graph_sees_the_run(mem):
    agent = v.Agent(mem, "r", ScriptedModel())
    view = agent.graph()
    assert view is not agent.graph() and view.tasks() == []
    report = agent.run("add")
    assert report.final_answer == "4"
    graph = agent.graph()
    assert graph.get_goal_status(report.goal_id) == "achieved"
    assert [t.status for _, t in graph.tasks()] == ["done"]
    assert graph.evidence_for_goal(report.goal_id)[-1] == ("answer", "4")
    assert graph.current_self_model().goal_ref == report.goal_id
    assert graph.verify_chain().valid
    traces = graph.load_llm_traces()
    assert traces and graph.llm_model_id() == "m"
    assert all(len(h) == 64 for h, _ in traces)
    replay = v.LLMClient.replay(graph)
    assert (replay.model_id, replay.replay_misses) == ("m", 0)
    assert graph.evict_traces(v.TraceEvictionPolicy.keep_last_n(1)) == len(traces) - 1
    assert graph.verify_chain().valid and len(graph.tasks()) == 1


def test_checks_through_the_agent_graph_and_another_handle_share_one_chain(mem):
    agent = v.Agent(mem, "r", ScriptedModel())
    first = agent.graph()
    gid = first.add_goal(v.Goal("g"))
    sid = first.set_self_model(v.SelfModel("me", goal_ref=gid))
    tid = first.add_task(v.Task("t"), [], gid)
    other = v.BeliefGraph(mem, "r")
    check = v.CoInstantiationCheck("step", gid, sid, True, True, 0, 5)
    for handle in (agent.graph(), other, agent.graph()):
        handle.record_check(check, tid)
    assert repr(other.verify_chain()) == "ChainReport(valid=true, total_checks=3, breaches=0)"
    assert repr(agent.graph().verify_chain()) == "ChainReport(valid=true, total_checks=3, breaches=0)"


def test_graph_calls_beside_two_runs_of_one_agent(mem):
    """Two threads run one agent (Python model, tool and embedder) while this
    thread records evidence and checks through a BeliefGraph on the region."""
    mem.create_region("shared", SlowEmbedder())
    tool = Tool()
    reg = v.ToolRegistry()
    reg.register(tool)
    answers = [{"tool_calls": [tool_call("t")], "usage": USAGE}] + ["4"] * 40
    agent = v.Agent(mem, "shared", ScriptedModel(answers=answers), tools=reg)
    join = start_together([lambda: agent.run("add"), lambda: agent.run("add")])
    graph = v.BeliefGraph(mem, "shared")
    deadline = time.monotonic() + 60
    while graph.current_self_model_id() is None and time.monotonic() < deadline:
        time.sleep(0.005)
    sid = graph.current_self_model_id()
    gid = graph.current_self_model().goal_ref
    recorded = 0
    for i in range(5):
        graph.add_evidence(v.Evidence("observer", f"note {i}"), gid)
        graph.record_check(v.CoInstantiationCheck(f"observe-{i}", gid, sid, True, True, 0, 5), gid)
        recorded += 1
    results = join()
    reports = [r for r in results if isinstance(r, v.AgentReport)]
    errors = [r for r in results if not isinstance(r, v.AgentReport)]
    # the run that plans second meets the first one's write-once self-model
    assert len(reports) + len(errors) == 2 and reports
    for e in errors:
        assert str(e) in ("a self-model already exists; it is write-once (use supersede_self_model)",
                          "agent: observe before goal"), repr(e)
    assert all(r.chain_valid for r in reports)
    chain = graph.verify_chain()
    assert chain.valid and chain.total_checks >= recorded
    assert tool.calls


def test_task_listing_bound(mem, g):
    gid = g.add_goal(v.Goal("g"))
    task = {"kind": "task", "text": "t", "payload": {"attempts": 0, "description": "t", "last_error": None,
                                                     "status": "pending"}}
    mem.remember_batch("r", [task] * 10000)
    assert len(g.tasks()) == 10000
    mem.remember("r", task)
    for read in (g.tasks, g.next_unblocked_tasks, lambda: g.evidence_for_goal(gid)):
        with pytest.raises(v.OperationalError) as info:
            read()
        assert str(info.value) == "belief graph exceeds 10000 task atoms"


def test_forged_audit_atoms_are_reported_as_breaches(mem, g, anchors):
    gid, sid, tid = anchors
    forged = {"action_id": "x", "constraints_satisfied": True, "drift_bound": 5, "drift_count": 0,
              "goal_ref": gid, "has_provenance": True, "prev_hash": "", "self_model_ref": sid,
              "this_hash": "0" * 64, "timestamp_micros": 1, "verdict": "pass", "version": 1}
    for _ in range(3):
        mem.remember("r", {"kind": "audit", "text": "x", "payload": forged})
    report = g.verify_chain()
    assert report.valid is False and report.total_checks == 3
    assert len(report.breaches) >= 3
    assert all(isinstance(i, int) and isinstance(reason, str) for i, reason in report.breaches)
    assert repr(report) == f"ChainReport(valid=false, total_checks=3, breaches={len(report.breaches)})"
    assert report.breaches == report.breaches


def test_replay_needs_a_model_id_on_the_newest_trace(mem, g):
    g.record_llm_call("h", "m", {"content": "x"})
    mem.remember("r", {"kind": "llm_trace", "text": "h2", "payload": {"response": None}})
    assert g.llm_model_id() is None
    with pytest.raises(v.ProgrammingError) as info:
        v.LLMClient.replay(g)
    assert str(info.value) == "no llm_trace atoms recorded to replay"
