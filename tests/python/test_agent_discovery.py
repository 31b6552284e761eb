"""Discovery from Python: DiscoveryGoal and LlmProposer values, searches
driven by a Python proposal operator and a Python verifier, the built-in
language-model proposer over a scripted Python model, the Completer a
Python operator gets, and the refusals of a search that cannot start."""

import inspect
import json
import threading

import pytest

import viduvurar as v


# ---- fixtures and helpers ---------------------------------------------------


@pytest.fixture
def mem():
    db = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
    memory = db.memory()
    memory.create_region("r", v.MockEmbedder(8))
    yield memory
    db.close()


def answer(content="", tool_calls=(), usage=(10, 5)):
    return {
        "content": content,
        "tool_calls": list(tool_calls),
        "usage": None if usage is None else {"input_tokens": usage[0], "output_tokens": usage[1]},
        "finish_reason": "tool_use" if tool_calls else "stop",
    }


def proposal(*artifacts):
    """A reply proposing each artifact through one call of the "propose" tool."""
    return answer(tool_calls=[{"id": f"c{i}", "name": "propose", "arguments": a} for i, a in enumerate(artifacts)])


class Model:
    """A scripted language model keeping its requests; an exception in the
    script is raised instead of answering."""

    model_id = "m"

    def __init__(self, answers=()):
        self.answers = list(answers)
        self.requests = []

    def complete(self, request):
        self.requests.append(request)
        if not self.answers:
            return answer("nothing left")
        a = self.answers.pop(0)
        if isinstance(a, BaseException):
            raise a
        return a


class ScoreByX:
    """Scores an artifact by its "x"; each x is its own cell, so every
    improvement on an x mints."""

    checker_id = "by-x"
    checker_version = "1"

    def __init__(self):
        self.inputs = []

    def verify(self, request):
        return True

    def score(self, request):
        self.inputs.append(request)
        artifact = json.loads(request["evidence"][0][1])
        x = artifact.get("x", 0) if isinstance(artifact, dict) else 0
        return {"satisfied": x > 0, "score": float(x), "reason": f"x={x}", "cell": str(x)}


class Rounds:
    """A Python proposal operator answering from a list of rounds (then [])."""

    def __init__(self, *rounds):
        self.rounds = list(rounds)
        self.contexts = []

    def propose(self, ctx, llm):
        self.contexts.append(ctx)
        return self.rounds.pop(0) if self.rounds else []


UNSET = object()


def make_agent(mem, proposer, verifier, llm=None, budget=None, region="r"):
    """An agent whose configuration holds `proposer` and `verifier` (None
    included); UNSET leaves one out."""
    cfg = v.AgentConfig()
    if proposer is not UNSET:
        cfg.set_proposal_operator(proposer)
    if verifier is not UNSET:
        cfg.set_verifier(verifier)
    return v.Agent(mem, region, llm if llm is not None else Model(), budget=budget, config=cfg)


def search(mem, proposer, verifier, llm=None, budget=None, **goal):
    agent = make_agent(mem, proposer, verifier, llm, budget)
    goal.setdefault("max_idle_rounds", 1)
    return agent, agent.run_discovery(v.DiscoveryGoal(v.Goal("find x"), **goal))


# ---- DiscoveryGoal and LlmProposer values -----------------------------------


def test_discovery_goal_defaults_and_reads():
    g = v.DiscoveryGoal(v.Goal("g", acceptance_criteria=["a"], constraints=["c"], target="t"))
    assert (g.kind, g.baseline_score, g.archive_width, g.max_idle_rounds, g.max_mints) == (
        "construction",
        0.0,
        16,
        5,
        100,
    )
    first, second = g.goal, g.goal
    assert first is not second
    for goal in (first, second):
        assert (goal.prompt, goal.acceptance_criteria, goal.constraints, goal.target) == ("g", ["a"], ["c"], "t")
    edge = v.DiscoveryGoal(
        goal=v.Goal("g"), kind="LEMMA", baseline_score=2, archive_width=0, max_idle_rounds=2**32 - 1, max_mints=0
    )
    assert (edge.kind, edge.baseline_score, edge.archive_width, edge.max_idle_rounds, edge.max_mints) == (
        "lemma",
        2.0,
        0,
        2**32 - 1,
        0,
    )
    assert v.DiscoveryGoal(v.Goal("g"), archive_width=2**64 - 1).archive_width == 2**64 - 1
    assert v.DiscoveryGoal.__text_signature__ == (
        '(goal, *, kind="construction", baseline_score=0.0, archive_width=16, max_idle_rounds=5, max_mints=100)'
    )
    assert "kind='construction'" in str(inspect.signature(v.DiscoveryGoal))


@pytest.mark.parametrize(
    "kwargs,error,message,note",
    [
        ({"kind": "Foo"}, ValueError, "unknown verified kind 'foo' (construction|lemma)", None),
        ({"kind": "LEMMÄ"}, ValueError, "unknown verified kind 'lemmÄ' (construction|lemma)", None),
        ({"kind": "bad", "max_mints": -1}, OverflowError, None, "max_mints"),
        ({"kind": "Foo", "max_mints": -1}, OverflowError, None, "max_mints"),
        ({"archive_width": 2**64}, OverflowError, None, "archive_width"),
        ({"max_idle_rounds": 2**32}, OverflowError, None, "max_idle_rounds"),
        ({"kind": 1}, TypeError, None, "kind"),
        ({"kind": "bad", "baseline_score": "high"}, TypeError, None, "baseline_score"),
    ],
)
def test_discovery_goal_refusals(kwargs, error, message, note):
    with pytest.raises(error) as info:
        v.DiscoveryGoal(v.Goal("g"), **kwargs)
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == (None if note is None else [f"while processing '{note}'"])


def test_discovery_goal_wants_a_goal():
    with pytest.raises(TypeError) as info:
        v.DiscoveryGoal("find x", kind="bad")
    assert str(info.value) == "'str' object is not an instance of 'Goal'"
    assert info.value.__notes__ == ["while processing 'goal'"]


def test_llm_proposer_arguments():
    assert str(inspect.signature(v.LlmProposer)) == (
        "(*, temperature=0.9, max_tokens=None, artifact_schema=None, plain_json=False)"
    )
    v.LlmProposer(max_tokens=None, artifact_schema=None, temperature=1, plain_json=True)
    v.LlmProposer(max_tokens=2**32 - 1, artifact_schema={"type": "object"})
    with pytest.raises(TypeError) as info:
        v.LlmProposer(plain_json=None)
    assert info.value.__notes__ == ["while processing 'plain_json'"]
    with pytest.raises(OverflowError) as info:
        v.LlmProposer(max_tokens=2**32)
    assert info.value.__notes__ == ["while processing 'max_tokens'"]
    with pytest.raises(TypeError) as info:
        v.LlmProposer(artifact_schema={1, 2})
    assert "set" in str(info.value) and not hasattr(info.value, "__notes__")
    assert [n for n in dir(v.LlmProposer()) if not n.startswith("__")] == []


def test_completer_and_report_cannot_be_made():
    for cls in (v.Completer, v.DiscoveryReport):
        with pytest.raises(TypeError):
            cls()


# ---- searches with a Python operator and verifier ---------------------------


def test_python_search_mints_the_best_per_cell(mem):
    verifier = ScoreByX()
    proposer = Rounds([{"x": 1}, {"x": 3}, {"x": 0}])
    agent, report = search(mem, proposer, verifier, max_idle_rounds=2)

    assert report.terminated_by == "success" and report.budget_exceeded is None
    assert report.chain_valid is True
    assert (report.best_score, report.best_artifact) == (3.0, {"x": 3})
    assert report.best_artifact is not report.best_artifact
    assert len(report.minted) == 2 and report.minted is not report.minted
    assert report.verified == report.minted[1]
    assert (report.proposals, report.checker_calls) == (3, 3)
    assert (report.valid_candidates, report.best_valid_score) == (2, 3.0)
    assert report.sample_reject_reason == "x=0"
    assert (report.barren_rounds, report.cross_check_failures) == (2, 0)

    # What the operator and the verifier were handed.
    first, later = proposer.contexts[0], proposer.contexts[1]
    assert list(first) == ["goal", "elites", "system"]
    assert first["goal"] == {"prompt": "find x", "acceptance_criteria": [], "constraints": [], "target": None}
    assert first["elites"] == [] and isinstance(first["system"], str) and first["system"]
    assert [e["artifact"] for e in later["elites"]][:2] == [{"x": 3}, {"x": 3}]
    assert all(list(e) == ["atom", "artifact", "score"] for e in later["elites"])
    assert later["elites"][0]["score"] == 3.0
    seen = verifier.inputs[0]
    assert list(seen) == ["kind", "goal", "tool_calls", "evidence"]
    assert (seen["kind"], seen["tool_calls"], seen["evidence"]) == ("rank", [], [("candidate", '{"x":1}')])


def test_minted_artifact_reads_back(mem):
    agent, report = search(mem, Rounds([{"x": 1}, {"x": 3}]), ScoreByX())
    graph = agent.graph()
    exported = graph.export_verified_artifact(report.verified)
    assert (exported.kind, json.loads(exported.artifact), exported.score) == ("construction", {"x": 3}, 3.0)
    assert (exported.checker_id, exported.checker_version) == ("by-x", "1")
    candidate = [c for c in graph.top_scored(["candidate"], 10) if c[2] == 3.0]
    assert len(candidate) == 1 and json.loads(candidate[0][1]) == {"x": 3}

    _, lemmas = search(mem, Rounds([{"x": 7}]), ScoreByX(), kind="lemma")
    assert graph.export_verified_artifact(lemmas.verified).kind == "lemma"
    assert graph.verify_chain().valid


def test_search_without_candidates(mem):
    _, report = search(mem, Rounds(), ScoreByX(), max_idle_rounds=2)
    assert report.terminated_by == "incomplete" and report.budget_exceeded is None
    assert report.best_score == float("-inf") and report.best_artifact is None
    assert (report.minted, report.verified, report.sample_reject_reason) == ([], None, None)
    assert (report.proposals, report.checker_calls, report.barren_rounds) == (2, 0, 2)
    assert report.best_valid_score == 0.0


def test_search_stops_at_the_proposal_cap(mem):
    _, report = search(mem, Rounds(*[[{"x": i}] for i in range(1, 9)]), ScoreByX(),
                       budget=v.AgentBudget(max_proposals=2), max_idle_rounds=9)
    assert (report.terminated_by, report.budget_exceeded) == ("budget_exceeded", "proposals")
    # The cap is tested before every scoring too: the second round's
    # candidate is never scored.
    assert (report.proposals, report.checker_calls, len(report.minted)) == (2, 1, 1)


class VerifyOnly:
    checker_id = "v"
    checker_version = "1"

    def __init__(self, verdict):
        self.verdict = verdict

    def verify(self, request):
        return self.verdict


class NoScore(VerifyOnly):
    score = None


class Unverifying:
    checker_id = "v"
    checker_version = "1"


class Scorer(VerifyOnly):
    def __init__(self, result):
        super().__init__(True)
        self.result = result

    def score(self, request):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


@pytest.mark.parametrize(
    "verifier,best",
    [
        (VerifyOnly(True), 1.0),
        (NoScore(True), 1.0),
        (VerifyOnly({"satisfied": True, "reason": None}), 1.0),
        (Scorer({"satisfied": True, "score": 2, "reason": None, "cell": None, "terminal": None}), 2.0),
        (Scorer({"satisfied": True, "score": 0.5, "terminal": True}), 0.5),
    ],
)
def test_verifier_answers_accepted(mem, verifier, best):
    _, report = search(mem, Rounds([{"x": 1}]), verifier)
    assert report.best_score == best
    assert len(report.minted) == 1


def test_verifier_numpy_bools_and_rejections(mem):
    np = pytest.importorskip("numpy")
    _, report = search(mem, Rounds([{"x": 1}]), VerifyOnly(np.True_))
    assert report.best_score == 1.0
    _, report = search(mem, Rounds([{"x": 1}]), VerifyOnly({"satisfied": False}))
    assert (report.best_score, report.sample_reject_reason, report.minted) == (float("-inf"), "", [])


@pytest.mark.parametrize(
    "verifier,text",
    [
        (VerifyOnly(1), "ValueError: verify() must return a bool or {satisfied, reason}"),
        (VerifyOnly({"reason": "r"}), "ValueError: verify() result missing 'satisfied'"),
        (VerifyOnly({"satisfied": 1}), "TypeError: 'int' object is not an instance of 'bool'"),
        (Scorer([True, 1.0]), "ValueError: score() must return {satisfied, score, reason?, cell?, terminal?}"),
        (Scorer({"satisfied": True, "score": None}), "ValueError: score() result missing 'score'"),
        (Scorer({"score": 1.0}), "ValueError: score() result missing 'satisfied'"),
        (Scorer({"satisfied": True, "score": "high"}), "TypeError: must be real number, not str"),
        (Scorer(RuntimeError("no")), "RuntimeError: no"),
        (Unverifying(), "AttributeError: 'Unverifying' object has no attribute 'verify'"),
    ],
)
def test_verifier_failures_end_the_search(mem, verifier, text):
    with pytest.raises(v.AgentError) as info:
        search(mem, Rounds([{"x": 1}]), verifier)
    assert str(info.value) == f"agent: verifier: verifier failed: {text}"


class CrossChecked(ScoreByX):
    def __init__(self, verdict):
        super().__init__()
        self.verdict = verdict
        self.checked = []

    def cross_check(self, request):
        self.checked.append(request["evidence"][0][1])
        if isinstance(self.verdict, BaseException):
            raise self.verdict
        return self.verdict


def test_cross_check_none_passes(mem):
    class NoCrossCheck(ScoreByX):
        cross_check = None

    _, report = search(mem, Rounds([{"x": 1}]), NoCrossCheck())
    assert (len(report.minted), report.cross_check_failures) == (1, 0)


def test_cross_check_refusal_and_failure(mem):
    verifier = CrossChecked(False)
    _, report = search(mem, Rounds([{"x": 1}, {"x": 2}]), verifier)
    assert (report.minted, report.cross_check_failures) == ([], 2)
    assert verifier.checked == ['{"x":1}', '{"x":2}']

    verifier = CrossChecked(RuntimeError("no"))
    with pytest.raises(v.AgentError) as info:
        search(mem, Rounds([{"x": 1}, {"x": 2}, {"x": 3}]), verifier)
    assert str(info.value) == "agent: cross-check: verifier failed: RuntimeError: no"
    assert verifier.checked == ['{"x":1}']  # the batch stops at the first failure


def generator_answer():
    yield {"x": 1}


class Answers:
    def __init__(self, result):
        self.result = result

    def propose(self, ctx, llm):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result() if callable(self.result) else self.result


@pytest.mark.parametrize(
    "proposer,text",
    [
        (Answers({"x": 1}), "ValueError: propose() must return a list of candidate artifacts"),
        (Answers("xy"), "ValueError: propose() must return a list of candidate artifacts"),
        (Answers(generator_answer), "ValueError: propose() must return a list of candidate artifacts"),
        (Answers([{"x": 1}, {1, 2}]), "TypeError: Object of type set is not JSON serializable"),
        (Answers(ValueError("bad")), "ValueError: bad"),
        (object(), "AttributeError: 'object' object has no attribute 'propose'"),
        (None, "AttributeError: 'NoneType' object has no attribute 'propose'"),
    ],
)
def test_proposer_failures_end_the_search(mem, proposer, text):
    verifier = ScoreByX()
    with pytest.raises(v.AgentError) as info:
        search(mem, proposer, verifier)
    assert str(info.value) == f"agent: proposer: proposal operator failed: {text}"
    assert verifier.inputs == []  # nothing of a failed proposal is scored


def test_proposer_tuples_and_nulls(mem):
    verifier = ScoreByX()
    _, report = search(mem, Answers(({"x": 1}, None)), verifier)
    assert [i["evidence"] for i in verifier.inputs[:2]] == [[("candidate", '{"x":1}')], [("candidate", "null")]]
    assert report.valid_candidates >= 1


# ---- refusals -----------------------------------------------------------------


class Unattested:
    checker_id = "v"

    def verify(self, request):
        return True


@pytest.mark.parametrize(
    "proposer,verifier,text",
    [
        (UNSET, ScoreByX(), "run_discovery requires a proposal_operator"),
        (UNSET, UNSET, "run_discovery requires a proposal_operator"),
        (Rounds(), UNSET, "run_discovery requires a verifier"),
        (Rounds(), Unattested(), "run_discovery verifier must be a deterministic checker (attestation is None)"),
    ],
)
def test_search_refusals(mem, proposer, verifier, text):
    agent = make_agent(mem, proposer, verifier)
    with pytest.raises(v.AgentError) as info:
        agent.run_discovery(v.DiscoveryGoal(v.Goal("g")))
    assert str(info.value) == f"agent: {text}"
    assert info.value.recovery is None and info.value.storage_error is None


def test_run_discovery_wants_a_discovery_goal(mem):
    agent = make_agent(mem, Rounds(), ScoreByX())
    with pytest.raises(TypeError) as info:
        agent.run_discovery(v.Goal("g"))
    assert info.value.__notes__ == ["while processing 'goal'"]
    assert "DiscoveryGoal" in str(info.value)


def test_set_verifier_attestation_types():
    class BadVersion:
        checker_id = "v"
        checker_version = 2

    cfg = v.AgentConfig()
    with pytest.raises(TypeError):
        cfg.set_verifier(BadVersion())
    cfg.set_verifier(None)  # wrapped as it is; a search would fail calling it
    cfg.set_proposal_operator(v.LlmProposer())
    cfg.set_proposal_operator(object())


def test_verifier_none_is_wrapped_without_attestation(mem):
    with pytest.raises(v.AgentError, match=r"attestation is None"):
        make_agent(mem, Rounds([{"x": 1}]), None).run_discovery(v.DiscoveryGoal(v.Goal("g")))


# ---- the Completer --------------------------------------------------------------


def user(text):
    return {"messages": [{"role": "user", "content": text}]}


class Asking:
    """Asks the model once per round and proposes what it answered."""

    def __init__(self, *requests):
        self.requests = list(requests)
        self.kept = None
        self.seen = []

    def propose(self, ctx, llm):
        self.kept = llm
        if not self.requests:
            return []
        request = self.requests.pop(0)
        try:
            reply = llm.complete(request)
        except BaseException as e:  # noqa: BLE001 - the test reads what was raised
            # Without its traceback (whose frames hold this operator and the
            # Completer), so no cycle leaves the Completer for a collection
            # on some other thread.
            self.seen.append(e.with_traceback(None))
            return []
        self.seen.append(reply)
        return [json.loads(reply["content"])]


def test_completer_calls_the_agent_model(mem):
    model = Model([answer('{"x": 2}')])
    proposer = Asking(user("propose"))
    _, report = search(mem, proposer, ScoreByX(), llm=model)
    assert proposer.seen == [
        {"content": '{"x": 2}', "tool_calls": [], "usage": {"input_tokens": 10, "output_tokens": 5, "cost_usd": None},
         "finish_reason": "stop"}
    ]
    assert report.best_artifact == {"x": 2}
    assert model.requests[0]["messages"] == [{"role": "user", "content": "propose"}]
    assert model.requests[0]["model_id"] == "m"

    with pytest.raises(v.ProgrammingError) as info:
        proposer.kept.complete(user("later"))
    assert str(info.value) == "completer is valid only during propose(); it cannot be used afterward"
    assert len(model.requests) == 1
    proposer.kept = None  # dropped here, not by a later collection on another thread


def test_completer_refuses_bad_requests_before_calling(mem):
    model = Model()
    proposer = Asking({"messages": None}, [])
    search(mem, proposer, ScoreByX(), llm=model, max_idle_rounds=2)
    assert [type(e) for e in proposer.seen] == [ValueError, ValueError]
    assert str(proposer.seen[0]) == "request missing 'messages'"
    assert str(proposer.seen[1]) == "request must be a dict"
    assert model.requests == []


def test_completer_is_pinned_to_its_thread(mem):
    outcome = []

    class Threaded:
        def propose(self, ctx, llm):
            def use():
                try:
                    llm.complete(user("hi"))
                except BaseException as e:  # noqa: BLE001 - the panic exception derives from BaseException
                    outcome.append(e.with_traceback(None))

            t = threading.Thread(target=use)
            t.start()
            t.join()
            return []

    model = Model()
    search(mem, Threaded(), ScoreByX(), llm=model)
    assert len(outcome) == 1 and not isinstance(outcome[0], Exception)
    assert "is unsendable, but sent to another thread" in str(outcome[0])
    assert model.requests == []


def test_completer_errors(mem):
    # The token cap reached by the call itself: the budget's refusal.
    proposer = Asking(user("a"))
    _, report = search(mem, proposer, ScoreByX(), llm=Model([answer('{"x": 1}')]),
                       budget=v.AgentBudget(max_tokens=10))
    assert type(proposer.seen[0]) is v.AgentError
    assert str(proposer.seen[0]).startswith("proposal operator failed: ")
    assert proposer.seen[0].recovery is None
    assert (report.terminated_by, report.budget_exceeded) == ("budget_exceeded", "tokens")

    # A raising Python model: its exception is the cause, raised right there.
    boom = RuntimeError("boom")
    proposer = Asking(user("a"))
    search(mem, proposer, ScoreByX(), llm=Model([boom]))
    e = proposer.seen[0]
    assert type(e) is v.LlmError
    assert str(e) == "llm backend error: RuntimeError: boom"
    assert e.__cause__ is boom


@pytest.fixture
def provider(monkeypatch):
    """An ollama-style provider served by this process's own Python thread:
    it can answer only while the caller has given the interpreter lock up.
    Set `.reply` to (status, body dict) before the call."""
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", 0)))
            status, reply = server.reply
            body = json.dumps(reply).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.reply = (503, {"error": "down"})
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    monkeypatch.setenv("OLLAMA_BASE_URL", f"http://127.0.0.1:{server.server_address[1]}")
    yield server
    server.shutdown()
    server.server_close()


def test_completer_provider_call_runs_without_the_lock(mem, provider):
    provider.reply = (200, {"choices": [{"message": {"content": '{"x": 4}'}, "finish_reason": "stop"}],
                            "usage": {"prompt_tokens": 10, "completion_tokens": 5}})
    proposer = Asking(user("a"))
    _, report = search(mem, proposer, ScoreByX(), llm=v.LLMClient.provider("ollama", "m"))
    assert proposer.seen[0]["content"] == '{"x": 4}'
    assert proposer.seen[0]["usage"] == {"input_tokens": 10, "output_tokens": 5, "cost_usd": None}
    assert report.best_artifact == {"x": 4}


def test_completer_provider_http_failure(mem, provider):
    proposer = Asking(user("a"))
    _, report = search(mem, proposer, ScoreByX(), llm=v.LLMClient.provider("ollama", "m"))
    # The failed call leaves its usage unknown, so the channel's budget
    # test after the call refuses, and the search ends on that test.
    assert type(proposer.seen[0]) is v.AgentError
    assert str(proposer.seen[0]) == (
        "proposal operator failed: token usage is unavailable; the token budget cannot be checked"
    )
    assert report.terminated_by == "token_usage_unavailable"


# ---- the built-in language-model proposer ---------------------------------------


def test_llm_proposer_over_a_python_model(mem):
    model = Model([proposal({"x": 2}, {"x": 5}), answer("no JSON here")])
    _, report = search(mem, v.LlmProposer(), ScoreByX(), llm=model, max_idle_rounds=1)
    assert report.best_artifact == {"x": 5} and len(report.minted) == 2
    assert report.proposals == 2 and report.barren_rounds == 1
    first = model.requests[0]
    assert [t["name"] for t in first["tools"]] == ["propose"]
    assert first["tools"][0]["input_schema"] == {"type": "object"}
    assert first["tool_choice"] == "any"
    assert first["temperature"] == 0.8999999761581421
    assert first["messages"][0]["role"] == "system"


def test_llm_proposer_settings_reach_the_request(mem):
    schema = {"type": "object", "properties": {"x": {"type": "integer"}}}
    model = Model([answer('{"candidates": [{"x": 3}]}')])
    proposer = v.LlmProposer(temperature=0.5, max_tokens=64, artifact_schema=schema, plain_json=True)
    _, report = search(mem, proposer, ScoreByX(), llm=model)
    assert report.best_artifact == {"x": 3}
    first = model.requests[0]
    assert (first["tools"], first["max_tokens"], first["temperature"]) == ([], 64, 0.5)
    assert first["output_schema"] is not None


def test_llm_proposer_raising_model_reaches_the_caller(mem):
    boom = RuntimeError("boom")
    with pytest.raises(v.LlmError) as info:
        search(mem, v.LlmProposer(), ScoreByX(), llm=Model([boom]))
    assert str(info.value) == "llm backend error: RuntimeError: boom"
    assert info.value.__cause__ is boom


def test_completer_nested_call_is_refused(mem):
    holder = {}

    class Reentrant(Model):
        def complete(self, request):
            self.requests.append(request)
            holder["llm"].complete(user("inner"))
            return answer('{"x": 1}')

    class Keeping(Asking):
        def propose(self, ctx, llm):
            holder["llm"] = llm
            return super().propose(ctx, llm)

    proposer = Keeping(user("outer"))
    search(mem, proposer, ScoreByX(), llm=Reentrant())
    holder.clear()  # the classes above are cyclic garbage; drop the Completer here
    e = proposer.seen[0]
    assert type(e) is v.LlmError and str(e) == "llm backend error: RuntimeError: Already borrowed"
    assert type(e.__cause__) is RuntimeError


def test_completer_dropped_on_another_thread_is_reported(mem, monkeypatch):
    kept = []
    reports = []
    monkeypatch.setattr("sys.unraisablehook", lambda u: reports.append(str(u.exc_value)))

    class Stashing:
        def propose(self, ctx, llm):
            kept.append(llm)
            return []

    search(mem, Stashing(), ScoreByX())
    t = threading.Thread(target=kept.clear)
    t.start()
    t.join()
    assert reports == ["viduvurar::python::Completer is unsendable, but is being dropped on another thread"]


def test_discovery_docstrings():
    assert v.Completer.complete.__text_signature__ == "($self, request)"
    assert v.Completer.__doc__.startswith("LLM channel for a Python proposal operator; valid only during one `propose`\n")
    assert v.Agent.run_discovery.__text_signature__ == "($self, goal)"
    assert v.DiscoveryReport.__doc__ == "The outcome of `Agent.run_discovery`."
    assert v.LlmProposer.__text_signature__ == (
        "(*, temperature=0.9, max_tokens=None, artifact_schema=None, plain_json=False)"
    )
    assert v.DiscoveryGoal.__doc__ == (
        "Configures a discovery search: a goal seed, the kind to mint, and the\nbaseline/convergence bounds."
    )


EXIT_DURING_SEARCH = r"""
import threading, time
import viduvurar as v

db = v.connect(None, key="k", options=v.DatabaseOptions(argon2_profile="iot"))
mem = db.memory()
mem.create_region("r", v.MockEmbedder(8))
started = threading.Event()

class Endless:
    n = 0
    def propose(self, ctx, llm):
        started.set()
        time.sleep(0.01)
        Endless.n += 1
        return [{"x": Endless.n}]

class Checker:
    checker_id = "c"
    checker_version = "1"
    def verify(self, request):
        return True
    def score(self, request):
        time.sleep(0.01)
        return {"satisfied": True, "score": 1.0}

class Model:
    model_id = "m"
    def complete(self, request):
        return {"content": ""}

cfg = v.AgentConfig()
cfg.set_proposal_operator(Endless())
cfg.set_verifier(Checker())
agent = v.Agent(mem, "r", Model(), config=cfg)
goal = v.DiscoveryGoal(v.Goal("g"), max_idle_rounds=2**32 - 1)
threading.Thread(target=agent.run_discovery, args=(goal,), daemon=True).start()
started.wait(30)
time.sleep(0.2)
"""


def test_exit_while_a_daemon_thread_searches():
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", EXIT_DURING_SEARCH], capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr.decode()[-2000:]


@pytest.mark.parametrize(
    "settings,minted,kind",
    [
        ({}, 2, "verified_construction"),
        ({"kind": "Lemma"}, 2, "verified_lemma"),
        ({"baseline_score": 2.5}, 1, "verified_construction"),
        ({"max_mints": 1}, 1, "verified_construction"),
        ({"max_mints": 0}, 0, "verified_construction"),
    ],
)
def test_goal_settings_reach_the_search(mem, settings, minted, kind):
    _, report = search(mem, Rounds([{"x": 1}, {"x": 3}]), ScoreByX(), **settings)
    assert len(report.minted) == minted
    assert mem.count("r", kind) == minted
    for atom in report.minted:
        assert mem.fetch_one("r", atom).kind == kind


def test_archive_width_bounds_the_elites(mem):
    proposer = Rounds([{"x": 1}, {"x": 2}, {"x": 3}], [])
    search(mem, proposer, ScoreByX(), archive_width=2, max_idle_rounds=1)
    assert [e["score"] for e in proposer.contexts[1]["elites"]] == [3.0, 3.0]


def test_python_operator_is_never_asked_to_repair(mem):
    class WithRepair(Rounds):
        repaired = 0

        def repair(self, *args):
            WithRepair.repaired += 1
            return [{"x": 9}]

    _, report = search(mem, WithRepair([{"x": 0}]), ScoreByX())
    assert WithRepair.repaired == 0
    assert report.checker_calls == 1 and report.minted == []


# ---- the verifier in an agent run ---------------------------------------------


class PlanningModel(Model):
    """Answers the planner with one task, then follows its script."""

    def complete(self, request):
        if any(t["name"] == "submit_plan" for t in request["tools"]):
            self.requests.append(request)
            plan = {"goal": {"prompt": "add", "constraints": ["be exact"]}, "tasks": [{"description": "add 2 and 2"}]}
            return answer(tool_calls=[{"id": "p", "name": "submit_plan", "arguments": plan}])
        return super().complete(request)


class EchoTool:
    name = "t"
    description = "echo"
    input_schema = None

    def call(self, args):
        return "ok"


class Recording:
    checker_id = "rec"
    checker_version = "1"

    def __init__(self, verdict):
        self.verdict = verdict
        self.seen = []

    def verify(self, request):
        self.seen.append(request)
        return self.verdict


@pytest.mark.parametrize("verdict", [True, {"satisfied": False, "reason": "not exact"}])
def test_agent_run_consults_the_python_verifier(mem, verdict):
    reg = v.ToolRegistry()
    reg.register(EchoTool())
    model = PlanningModel([answer(tool_calls=[{"id": "c1", "name": "t", "arguments": {"b": 1, "a": 2}}]), answer("4")])
    verifier = Recording(verdict)
    cfg = v.AgentConfig()
    cfg.set_verifier(verifier)
    report = v.Agent(mem, "r", model, tools=reg, config=cfg).run("add")
    assert report.chain_valid is True
    constraint = [r for r in verifier.seen if r["kind"] == "constraint"]
    assert constraint, [r["kind"] for r in verifier.seen]
    first = constraint[0]
    assert list(first) == ["kind", "goal", "tool_calls", "evidence"]
    assert first["goal"]["constraints"] == ["be exact"]
    assert first["tool_calls"] == [{"id": "c1", "name": "t", "arguments": {"a": 2, "b": 1}}]
    assert first["evidence"] == []


def test_two_threads_search_with_one_agent(mem):
    import gc

    gc.collect()  # as in the test below: no Completer collected on the threads here
    class Counting:
        def __init__(self):
            self.lock = threading.Lock()
            self.n = 0

        def propose(self, ctx, llm):
            with self.lock:
                self.n += 1
                return [{"x": self.n}] if self.n <= 6 else []

    agent = make_agent(mem, Counting(), ScoreByX())
    reports, errors = [], []

    def run():
        try:
            reports.append(agent.run_discovery(v.DiscoveryGoal(v.Goal("find x"), max_idle_rounds=2)))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=run) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads)
    assert errors == [] and len(reports) == 2
    assert all(r.chain_valid for r in reports)
    assert sorted(a for r in reports for a in r.minted) == sorted(set(a for r in reports for a in r.minted))


def test_search_and_graph_writes_share_a_region(mem):
    """A search minting into a region while another thread mints into the
    same region through a BeliefGraph, over a Python embedder that gives the
    interpreter lock up while it works: both finish, each keeps its own
    mints, and the region's audit chain stays valid."""
    import gc
    import time

    # A Completer an earlier test left in a reference cycle is collected
    # here, on its own thread, not by a collection on the threads below.
    gc.collect()

    class SlowEmbedder:
        dim = 8
        metric = "cosine"
        model_id = "slow"

        def embed_with_cancel(self, texts, token):
            time.sleep(0.002)
            return [[1.0] + [0.0] * 7 for _ in texts]

    mem.create_region("p", SlowEmbedder())
    cfg = v.AgentConfig()
    cfg.set_proposal_operator(Rounds(*[[{"x": i}] for i in range(1, 16)]))
    cfg.set_verifier(ScoreByX())
    agent = v.Agent(mem, "p", Model(), config=cfg)
    graph = v.BeliefGraph(mem, "p")
    done = {}

    def search_thread():
        done["report"] = agent.run_discovery(v.DiscoveryGoal(v.Goal("g"), max_idle_rounds=1))

    def graph_thread():
        for i in range(15):
            c = graph.add_candidate(json.dumps({"y": i}), 0.5)
            graph.add_verified_artifact(c, "lemma", "other", "1", 0.5)
        done["graph"] = True

    threads = [threading.Thread(target=search_thread, daemon=True), threading.Thread(target=graph_thread, daemon=True)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads)
    assert done.get("graph") and len(done["report"].minted) == 15
    assert graph.verify_chain().valid


class CountingThread:
    """A thread counting while thread switches are left to blocking calls
    alone: it advances only while other threads give the interpreter lock up."""

    def __enter__(self):
        import sys
        import time

        self.count = 0
        self.stop = threading.Event()
        self.old = sys.getswitchinterval()

        def run():
            while not self.stop.is_set():
                self.count += 1
                time.sleep(0)

        self.thread = threading.Thread(target=run, daemon=True)
        sys.setswitchinterval(1000.0)
        self.thread.start()
        time.sleep(0.05)
        return self

    def __exit__(self, *exc):
        import sys

        self.stop.set()
        self.thread.join(10)
        sys.setswitchinterval(self.old)


def test_search_lets_other_threads_run(mem):
    seen = []

    class Watching(Rounds):
        def propose(self, ctx, llm):
            seen.append(counting.count)
            return super().propose(ctx, llm)

    with CountingThread() as counting:
        search(mem, Watching(*[[{"x": i}] for i in range(1, 11)]), ScoreByX())
    assert seen[-1] > seen[0], seen
