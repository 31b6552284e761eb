"""A Python object as the engine's language model, seen through the
test-only module: how each kind of `complete` result is read, the lenient
usage dict, failures as backend errors, and the token count fallback."""

import pytest

HI = {"messages": [{"role": "user", "content": "hi"}]}
STOP = {"content": "", "tool_calls": [], "usage": None, "finish_reason": "stop"}


class Model:
    def __init__(self, result=None, raises=None, count=None):
        self.result, self.raises, self.requests = result, raises, []
        if count is not None:
            self.count_tokens = count

    def complete(self, request):
        self.requests.append(request)
        if self.raises:
            raise self.raises
        return self.result


CALL = {"id": "c1", "name": "f", "arguments": {"x": 1}}


@pytest.mark.parametrize(
    "result,expected",
    [
        ("hello", {**STOP, "content": "hello"}),
        ({}, STOP),
        ({"tool_calls": [CALL]}, {**STOP, "tool_calls": [CALL], "finish_reason": "tool_use"}),
        ({"tool_calls": (CALL,), "finish_reason": "STOP"}, {**STOP, "tool_calls": [CALL]}),
        ({"finish_reason": "ToolUse"}, {**STOP, "finish_reason": "tool_use"}),
        ({"finish_reason": "contentfilter"}, {**STOP, "finish_reason": "content_filter"}),
        ({"content": None, "usage": None, "finish_reason": None}, STOP),
        ({"usage": {"input_tokens": 10, "output_tokens": 5}},
         {**STOP, "usage": {"input_tokens": 10, "output_tokens": 5, "cost_usd": None}}),
        ({"usage": {"input_tokens": 10, "output_tokens": 5, "cost_usd": 0.25}},
         {**STOP, "usage": {"input_tokens": 10, "output_tokens": 5, "cost_usd": 0.25}}),
        ({"usage": {"input_tokens": 10, "output_tokens": 5, "cost_usd": -1.0}},
         {**STOP, "usage": {"input_tokens": 10, "output_tokens": 5, "cost_usd": None}}),
        ({"usage": {"input_tokens": 10, "output_tokens": 5, "cost_usd": "1"}},
         {**STOP, "usage": {"input_tokens": 10, "output_tokens": 5, "cost_usd": None}}),
        ({"usage": {"input_tokens": 10, "output_tokens": 5, "cost_usd": float("inf")}},
         {**STOP, "usage": {"input_tokens": 10, "output_tokens": 5, "cost_usd": None}}),
        ({"usage": {"input_tokens": 10}}, STOP),
        ({"usage": {"input_tokens": True, "output_tokens": 5}}, STOP),
        ({"usage": {"input_tokens": -1, "output_tokens": 5}}, STOP),
        ({"usage": [10, 5]}, STOP),
    ],
)
def test_results(agent_probe, result, expected):
    model = Model(result)
    assert agent_probe.model_complete(model, HI) == expected
    [request] = model.requests
    assert request["model_id"] == "probe" and request["messages"] == HI["messages"]


@pytest.mark.parametrize(
    "model,message",
    [
        (Model(5), "llm backend error: ValueError: complete() result (str or dict) must be a dict"),
        (Model({"finish_reason": "end_turn"}), "llm backend error: ValueError: unknown finish_reason 'end_turn' "
                                               "(stop|length|tool_use|refusal|content_filter|error)"),
        (Model(raises=RuntimeError("boom")), "llm backend error: RuntimeError: boom"),
        (object(), "llm backend error: AttributeError: 'object' object has no attribute 'complete'"),
    ],
)
def test_failures_are_backend_errors(agent_probe, model, message):
    assert agent_probe.model_complete(model, HI) == message


def test_failure_leaves_no_exception_pending(agent_probe):
    agent_probe.model_complete(Model(raises=KeyError("k")), HI)
    assert agent_probe.model_complete(Model("ok"), HI)["content"] == "ok"


def raising(messages):
    raise RuntimeError("no")


@pytest.mark.parametrize(
    "count,messages,expected",
    [
        (None, [{"role": "user", "content": "abcdefgh"}], 2),
        (None, [{"role": "user", "content": ""}, {"role": "system", "content": ""}], 2),
        (None, [], 0),
        (raising, [{"role": "user", "content": "abcdefgh"}], 2),
        (lambda m: -1, [{"role": "user", "content": "abcdefgh"}], 2),
        (lambda m: "7", [{"role": "user", "content": "abcdefgh"}], 2),
        (lambda m: 2**64 - 1, [], 2**64 - 1),
        (lambda m: len(m) * 100 + len(m[0]["content"]), [{"role": "user", "content": "abc"}], 103),
    ],
)
def test_token_counts(agent_probe, count, messages, expected):
    model = Model("x")
    if count is not None:
        model.count_tokens = count
    assert agent_probe.model_count(model, messages) == expected


def test_count_tokens_set_to_none_is_the_estimate(agent_probe):
    model = Model("x", count=None)
    model.count_tokens = None
    assert agent_probe.model_count(model, [{"role": "user", "content": "abcdefgh"}]) == 2
