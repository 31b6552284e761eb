"""The agent bindings' conversions under the module (through the test-only
module _agent_probe): request dicts written back in their fixed key order,
language-model error dicts, the exception of a failed agent run with its
recovery record, and thread-pinned objects."""

import enum
import sys
import threading

import pytest


@pytest.fixture
def probe(agent_probe):
    return agent_probe


def test_request_written_back_in_key_order(probe):
    out = probe.llm_roundtrip({"messages": [{"role": "user", "content": "hi"}]}, "m")
    assert out == {
        "messages": [{"role": "user", "content": "hi"}],
        "tools": [],
        "tool_choice": "auto",
        "max_tokens": None,
        "temperature": None,
        "effort": None,
        "output_schema": None,
        "stop": [],
        "seed": None,
        "model_id": "m",
    }
    assert list(out) == ["messages", "tools", "tool_choice", "max_tokens", "temperature", "effort",
                         "output_schema", "stop", "seed", "model_id"]
    full = {
        "messages": [
            {"role": "system", "content": "s"},
            {"role": "assistant", "content": ""},
            {"role": "assistant", "content": "c", "tool_calls": [{"id": "1", "name": "t", "arguments": {"b": 1, "a": [2]}}]},
            {"role": "tool", "call_id": "1", "content": "r", "is_error": True},
        ],
        "tools": [{"name": "t", "description": "d", "input_schema": {"type": "object"}}],
        "tool_choice": {"name": "t"},
        "max_tokens": 7,
        "temperature": 0.7,
        "effort": "Med",
        "output_schema": {"type": "object"},
        "stop": ["x", "y"],
        "seed": 2**64 - 1,
    }
    out = probe.llm_roundtrip(full, "mock")
    assert out["messages"][1] == {"role": "assistant", "content": "", "tool_calls": []}
    assert list(out["messages"][2]["tool_calls"][0]["arguments"]) == ["a", "b"]
    assert list(out["messages"][3]) == ["role", "call_id", "content", "is_error"]
    assert out["tool_choice"] == {"type": "tool", "name": "t"}
    assert out["temperature"] == 0.699999988079071
    assert out["effort"] == "medium"
    assert (out["max_tokens"], out["seed"], out["stop"]) == (7, 2**64 - 1, ["x", "y"])
    # What is written back parses back to the same request.
    assert probe.llm_roundtrip(out, "mock") == out


def same(a, b):
    """Equal, with the same types (int, float and bool apart) and the same key order."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and a != a:
        return b != b
    return a == b and (not isinstance(a, float) or str(a) == str(b))


def by_key_bytes(value):
    """The value with every object's members in the byte order of their UTF-8 keys."""
    if isinstance(value, dict):
        return {k: by_key_bytes(value[k]) for k in sorted(value, key=lambda k: k.encode())}
    if isinstance(value, list):
        return [by_key_bytes(x) for x in value]
    return value


class Color(enum.IntEnum):
    RED = 7


class Half(float):
    def __repr__(self):
        return "half"


class Label(str):
    pass


def nested(depth):
    value = [1]
    for _ in range(depth):
        value = [value, {"k": depth}]
    return value


@pytest.mark.parametrize(
    "value",
    [
        {"b": 1, "a": [2, 2.5, -0.0, 1e-7, 1e300, 5e-324, True, False, None]},
        {"big": 2**70, "neg": -2**80, "zero": 0, "huge": 10**400, "tenth": 0.1, "third": 1 / 3},
        {"\u00e9": "\u00fc", "emoji": "\U0001F600", "nul": "a\x00b", "sep": "\u2028", "esc": "\"\\/\n\t\x1f"},
        {"": {}, "l": [], "nested": [[[{"x": [1]}]]]},
        {"B": 1, "a": 2, "_": 3, "aa": 4, "a\u00e9": 5, "a\U0001F600": 6, "\uffff": 7},
        {1: "int key", 2.5: "float key", True: "bool key", None: "none key"},
        nested(60),
        [],
        "text",
        -12345678901234567890123,
        2.0,
        # Around the 64-bit edges, and floats whose shortest text has an exponent.
        [2**63 - 1, -2**63, 2**63, 2**64 - 1, 2**64, -2**63 - 1, 1e16, 1e-05, 1.5e-300, -0.0, 123456789.0],
        # Tuples are arrays; subclasses and non-str keys are written as dumps writes them.
        {"t": (1, ("a", None)), "e": Color.RED, "f": Half(0.5), "s": Label("sub"), Label("k"): 1},
        {1: "int key", "1": "str key"},
        {"x": {True: 1, "true": 2}},
        nested(110),
    ],
)
def test_json_values_come_back_as_json_loads_makes_them(probe, value):
    import json

    expected = by_key_bytes(json.loads(json.dumps(value)))
    call = {"id": "c", "name": "t", "arguments": value}
    request = {"messages": [{"role": "assistant", "content": "", "tool_calls": [call]}], "output_schema": value}
    out = probe.llm_roundtrip(request, "m")
    assert same(out["messages"][0]["tool_calls"][0]["arguments"], expected)
    assert same(out["output_schema"], expected)


def cycle():
    d = {"a": 1}
    d["self"] = [d]
    return d


@pytest.mark.parametrize(
    "value,error,message",
    [
        ({"x": [1.0, float("nan")]}, "DataError", "invalid JSON"),
        ({"x": float("inf")}, "DataError", "invalid JSON"),
        ({"x": "lone \ud800"}, "DataError", "invalid JSON"),
        ({"\udfff": 1}, "DataError", "invalid JSON"),
        (cycle(), "ValueError", "Circular reference detected"),
        ({"x": {1, 2}}, "TypeError", "Object of type set is not JSON serializable"),
        ({(1, 2): "tuple key"}, "TypeError", "keys must be str, int, float, bool or None"),
        (nested(130), "DataError", "invalid JSON"),
    ],
)
def test_json_values_refused_as_dumps_and_the_reader_refuse_them(probe, value, error, message):
    # The probe module has exception classes of its own: compared by name.
    call = {"id": "c", "name": "t", "arguments": value}
    with pytest.raises(Exception, match=message) as info:
        probe.llm_roundtrip({"messages": [{"role": "assistant", "content": "", "tool_calls": [call]}]}, "m")
    assert type(info.value).__name__ == error


@pytest.mark.parametrize(
    "kind,status,retry,expected",
    [
        ("http", 429, 3, {"status": 429, "retry_after": 3, "kind": "http", "message": "m", "pre_dispatch": False,
                          "retryable": True}),
        ("http", 503, None, {"status": 503, "retry_after": None, "kind": "http", "message": "m",
                             "pre_dispatch": False, "retryable": True}),
        ("http", 404, None, {"status": 404, "retry_after": None, "kind": "http", "message": "m",
                             "pre_dispatch": False, "retryable": False}),
        ("http", 600, None, {"status": 600, "retry_after": None, "kind": "http", "message": "m",
                             "pre_dispatch": False, "retryable": False}),
        ("transport", 0, None, {"kind": "transport", "message": "m", "pre_dispatch": False, "retryable": True}),
        ("backend", 0, None, {"kind": "backend", "message": "m", "pre_dispatch": False, "retryable": False}),
        ("unsupported", 0, None, {"kind": "unsupported_request", "message": "m", "pre_dispatch": True,
                                  "retryable": False}),
    ],
)
def test_error_detail_dicts(probe, kind, status, retry, expected):
    out = probe.llm_error(kind, status, retry, "m")
    assert out == expected
    assert list(out) == list(expected)


def test_trace_persistence_failure_carries_its_recovery(probe):
    with pytest.raises(probe.AgentError) as info:
        probe.agent_error("trace")
    e = info.value
    assert str(e) == "failed to persist LLM traces (1 confirmed; 2 retained)"
    assert list(e.recovery) == ["usage", "confirmed_persisted", "calls"]
    assert e.recovery["usage"] == {"steps": 0, "tokens": 15, "wall_secs": 2, "cost_usd": None, "proposals": 0,
                                   "checker_calls": 0}
    assert list(e.recovery["usage"]) == ["steps", "tokens", "wall_secs", "cost_usd", "proposals", "checker_calls"]
    assert e.recovery["confirmed_persisted"] == 1
    answered, failed = e.recovery["calls"]
    assert list(answered) == ["request", "request_hash", "model_id", "client", "prompt", "attempt", "outcome"]
    assert answered["request"]["tool_choice"] == {"type": "tool", "name": "submit_plan"}
    assert answered["request"]["model_id"] == "m"
    assert (answered["request_hash"], answered["model_id"], answered["attempt"]) == ("h1", "m", 1)
    assert list(answered["client"]) == ["endpoint_sha256", "provider", "wire_defaults_sha256"]
    assert answered["client"]["provider"] == "in-process"
    assert answered["prompt"] == {"hash": "dd", "id": "planner", "source": "shipped_default", "text": "plan it",
                                  "version": 1}
    assert list(answered["prompt"]) == ["hash", "id", "source", "text", "version"]
    assert answered["outcome"] == {"kind": "response", "response": {
        "content": "4", "tool_calls": [], "usage": {"input_tokens": 10, "output_tokens": 5, "cost_usd": None},
        "finish_reason": "stop"}}
    assert (failed["prompt"]["source"], failed["prompt"]["version"], failed["attempt"]) == ("override", 4, 2)
    assert failed["outcome"] == {"kind": "error", "error": {"status": 429, "retry_after": None, "kind": "http",
                                                            "message": "slow down", "pre_dispatch": False,
                                                            "retryable": True}}
    assert type(e.storage_error).__name__ == "OperationalError"
    assert isinstance(e.storage_error, Exception)
    assert str(e.storage_error) == "embedding backend error: RuntimeError: embedder down"


@pytest.mark.parametrize(
    "which,name,message",
    [
        ("budget", "AgentError", "budget exceeded: CheckerCalls"),
        ("message", "AgentError", "agent: goal vanished"),
        ("llm", "LlmError", "llm http 503: busy"),
        ("graph", "ProgrammingError", "goal 12 is mutable; co-instantiation anchors must be immutable"),
    ],
)
def test_other_run_failures(probe, which, name, message):
    with pytest.raises(Exception) as info:
        probe.agent_error(which)
    assert type(info.value).__name__ == name
    assert str(info.value) == message
    if name == "AgentError":
        assert info.value.recovery is None and info.value.storage_error is None


def test_pinned_objects_refuse_other_threads(probe):
    p = probe.make_pinned()
    assert p.touch() == 1
    seen = []

    def other():
        try:
            p.touch()
        except BaseException as e:  # the panic exception derives from BaseException
            seen.append(e)

    t = threading.Thread(target=other)
    t.start()
    t.join()
    [e] = seen
    assert isinstance(e, probe.PanicException)
    assert str(e) == "probe::PinnedValue is unsendable, but sent to another thread"
    assert p.touch() == 2
    # The exception's traceback holds the thread's frame, which holds `p` and
    # `seen`: a cycle the collector would end later, on whichever thread runs
    # it, reporting `p` dropped there. Broken here, `p` goes on this thread.
    e.__traceback__ = None
    seen.clear()


def test_pinned_object_dropped_on_another_thread_is_reported(probe):
    reported = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: reported.append(u)
    try:
        box = [probe.make_pinned()]

        def drop():
            box.clear()

        t = threading.Thread(target=drop)
        t.start()
        t.join()
    finally:
        sys.unraisablehook = old
    mine = [u for u in reported if "PinnedValue" in str(u.exc_value)]
    [u] = mine
    assert isinstance(u.exc_value, RuntimeError)
    assert str(u.exc_value) == "probe::PinnedValue is unsendable, but is being dropped on another thread"
