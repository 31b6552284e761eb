"""The agent's value classes as a Python user meets them: AgentConfig's
attributes and configuration methods, AgentBudget's caps, and the
constructor-less AgentReport."""

import inspect
import math

import pytest

import viduvurar as v

CONFIG_DEFAULTS = {
    "seed": 1,
    "temperature": 0.0,
    "max_react_steps": 6,
    "drift_bound": 5,
    "max_repairs": 2,
    "max_replans": 3,
    "recall_context_k": 5,
    "max_tool_attempts": 3,
}


def test_config_defaults_and_writes():
    cfg = v.AgentConfig()
    assert {name: getattr(cfg, name) for name in CONFIG_DEFAULTS} == CONFIG_DEFAULTS
    cfg.temperature = 0.1
    assert cfg.temperature == 0.10000000149011612
    cfg.temperature = float("nan")
    assert math.isnan(cfg.temperature)
    cfg.temperature = 1e300
    assert cfg.temperature == math.inf
    cfg.seed = 7
    assert cfg.seed == 7
    cfg.seed = None
    assert cfg.seed is None
    cfg.recall_context_k = 2**64 - 1
    assert cfg.recall_context_k == 2**64 - 1
    cfg.max_repairs = 2**32 - 1
    assert cfg.max_repairs == 2**32 - 1


@pytest.mark.parametrize(
    "name,value,error",
    [
        ("seed", -1, OverflowError),
        ("seed", 2**64, OverflowError),
        ("max_repairs", 2**32, OverflowError),
        ("max_replans", -1, OverflowError),
        ("drift_bound", 1.5, TypeError),
        ("recall_context_k", "5", TypeError),
        ("temperature", "warm", TypeError),
    ],
)
def test_config_refused_writes_change_nothing(name, value, error):
    cfg = v.AgentConfig()
    before = getattr(cfg, name)
    with pytest.raises(error) as info:
        setattr(cfg, name, value)
    assert info.value.__notes__ == ["while processing 'value'"]
    assert getattr(cfg, name) == before


def test_config_attributes_cannot_be_deleted_or_invented():
    cfg = v.AgentConfig()
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del cfg.max_replans
    assert cfg.max_replans == 3
    with pytest.raises(AttributeError):
        cfg.colour = "blue"
    with pytest.raises(TypeError):
        v.AgentConfig(1)


def test_config_recall_context_methods():
    cfg = v.AgentConfig()
    assert cfg.set_recall_context_weights(0.5, 0.25, float("nan"), 1) is None
    assert cfg.set_recall_context_graph_expand(2, ["Causes", "REFINES"]) is None
    assert cfg.set_recall_context_graph_expand(depth=1, edge_kinds=[]) is None
    assert cfg.clear_recall_context_graph_expand() is None
    assert cfg.set_recall_context_kinds([]) is None
    assert cfg.set_recall_context_kinds(("fact",)) is None
    assert cfg.set_recall_context_as_of() is None
    assert cfg.set_recall_context_as_of(micros=-5) is None
    assert cfg.set_recall_context_payload_filter({"topic": "x"}) is None
    assert cfg.set_recall_context_payload_filter(None) is None
    assert cfg.set_recall_context_payload_filter([1, 2]) is None


def test_config_recall_context_refusals():
    cfg = v.AgentConfig()
    with pytest.raises(ValueError) as info:
        cfg.set_recall_context_graph_expand(1, ["causes", "Cause"])
    assert str(info.value) == (
        "unknown edge kind 'cause' "
        "(causes|contradicts|refines|precedes|supersedes|derived_from|depends_on|similar_to)"
    )
    assert not getattr(info.value, "__notes__", None)
    cases = [
        (lambda: cfg.set_recall_context_kinds("fact"), TypeError, "kinds"),
        (lambda: cfg.set_recall_context_kinds([1]), TypeError, "kinds"),
        (lambda: cfg.set_recall_context_graph_expand(-1, []), OverflowError, "depth"),
        (lambda: cfg.set_recall_context_graph_expand(1, "causes"), TypeError, "edge_kinds"),
        (lambda: cfg.set_recall_context_weights(1, 1, 1, "x"), TypeError, "importance"),
        (lambda: cfg.set_recall_context_as_of(1.5), TypeError, "micros"),
    ]
    for call, error, name in cases:
        with pytest.raises(error) as info:
            call()
        assert info.value.__notes__ == [f"while processing '{name}'"]
    with pytest.raises(v.DataError):
        cfg.set_recall_context_payload_filter({"x": float("nan")})
    with pytest.raises(TypeError):
        cfg.set_recall_context_payload_filter({"x": object()})
    with pytest.raises(TypeError):
        cfg.set_recall_context_weights(1, 1, 1)


def test_config_takes_any_verifier_and_proposal_operator():
    cfg = v.AgentConfig()
    for call in (
        lambda: cfg.set_verifier(None),
        lambda: cfg.set_verifier(object()),
        lambda: cfg.set_proposal_operator(None),
        lambda: cfg.set_proposal_operator(v.LlmProposer()),
    ):
        assert call() is None


def test_budget_defaults_and_values():
    b = v.AgentBudget()
    assert (b.max_steps, b.max_tokens, b.max_wall_secs, b.max_cost_usd, b.max_proposals, b.max_checker_calls) == (
        50,
        1000000,
        600,
        None,
        100000,
        1000000,
    )
    b = v.AgentBudget(max_steps=0, max_tokens=2**64 - 1, max_cost_usd=-1, max_checker_calls=None)
    assert (b.max_steps, b.max_tokens, b.max_cost_usd, b.max_checker_calls) == (0, 2**64 - 1, -1.0, 1000000)
    assert math.isnan(v.AgentBudget(max_cost_usd=float("nan")).max_cost_usd)


@pytest.mark.parametrize(
    "kwargs,error,name",
    [
        ({"max_steps": 2**32}, OverflowError, "max_steps"),
        ({"max_tokens": -1}, OverflowError, "max_tokens"),
        ({"max_wall_secs": "600"}, TypeError, "max_wall_secs"),
        ({"max_cost_usd": "1"}, TypeError, "max_cost_usd"),
        ({"max_proposals": 1.0}, TypeError, "max_proposals"),
    ],
)
def test_budget_refusals(kwargs, error, name):
    with pytest.raises(error) as info:
        v.AgentBudget(**kwargs)
    assert info.value.__notes__ == [f"while processing '{name}'"]


def test_budget_is_read_only_and_keyword_only():
    b = v.AgentBudget()
    with pytest.raises(AttributeError):
        b.max_steps = 3
    with pytest.raises(TypeError):
        v.AgentBudget(3)
    with pytest.raises(TypeError):
        v.AgentBudget(max_step=3)


def test_report_cannot_be_made_from_python():
    with pytest.raises(TypeError):
        v.AgentReport()


def test_docstrings_carry_signatures():
    assert str(inspect.signature(v.AgentBudget)) == (
        "(*, max_steps=None, max_tokens=None, max_wall_secs=None, max_cost_usd=None, "
        "max_proposals=None, max_checker_calls=None)"
    )
    assert v.AgentBudget.__doc__.startswith("Hard caps that abort a run")
    assert str(inspect.signature(v.AgentConfig)) == "()"
    assert v.AgentConfig.__doc__.startswith("Agent tuning")
    assert v.AgentReport.__doc__ == "The outcome of `Agent.run`."
    assert v.AgentConfig.set_recall_context_as_of.__text_signature__ == "($self, micros=None)"
    assert v.AgentConfig.set_recall_context_as_of.__doc__ == (
        "Grade always-on context recall as of this microsecond timestamp (None = now)."
    )
    for cls in (v.AgentConfig, v.AgentBudget, v.AgentReport):
        assert cls.__module__ == "builtins"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_agent_classes_follow_the_memory_classes_in_all():
    names = v.__all__
    start = names.index("LLMClient")
    assert names[start - 1] == "MockReranker"
    order = ["LLMClient", "BeliefGraph", "Goal", "Task", "Hypothesis", "Evidence", "Reflection", "SelfModel",
             "CoInstantiationCheck", "ChainReport", "VerifiedExport", "TraceEvictionPolicy", "ToolRegistry", "Agent",
             "AgentConfig", "AgentBudget", "LlmProposer", "Completer", "PromptLibrary", "DiscoveryGoal",
             "AgentReport", "DiscoveryReport"]
    # The agent classes are the last names, after the memory classes, in this order.
    assert names[start:] == order
    for n in names[start:]:
        cls = getattr(v, n)
        assert cls.__module__ == "builtins"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
