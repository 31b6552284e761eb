"""LLMClient as a Python user meets it: the mock, provider clients against
a provider server in this process (which can answer only while complete()
has released the interpreter lock), the request dict it reads and the
response dict it gives back."""

import json
import math

import pytest

import viduvurar as v
from llm_server import PROVIDER_VARIABLES, ProviderServer, json_reply

HI = {"messages": [{"role": "user", "content": "hi"}]}


@pytest.fixture
def server():
    s = ProviderServer()
    yield s
    s.close()


@pytest.fixture
def clean_env(monkeypatch):
    for name in PROVIDER_VARIABLES + ("NO_PROXY", "no_proxy"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("NO_PROXY", "*")
    return monkeypatch


def test_mock_answers_once_then_reports_an_empty_script():
    c = v.LLMClient.mock()
    assert c.model_id == "mock"
    assert c.replay_misses is None
    assert c.complete(HI) == {"content": "mock", "tool_calls": [], "usage": None, "finish_reason": "stop"}
    with pytest.raises(v.LlmError) as info:
        c.complete(HI)
    assert str(info.value) == "llm backend error: mock: no scripted responses left"


def test_class_surface():
    with pytest.raises(TypeError):
        v.LLMClient()
    assert v.LLMClient.__module__ == "builtins"
    assert v.LLMClient.complete.__text_signature__ == "($self, request)"
    assert v.LLMClient.complete.__doc__.startswith("Run one completion.")
    assert v.LLMClient.from_env.__text_signature__ == "(prefix, default_provider, default_model)"
    with pytest.raises(TypeError) as info:
        v.LLMClient.replay(object())
    assert str(info.value) == "'object' object is not an instance of 'BeliefGraph'"


@pytest.mark.parametrize(
    "request_dict,error,message",
    [
        ([], ValueError, "request must be a dict"),
        ({"messages": None}, ValueError, "request missing 'messages'"),
        ({}, ValueError, "request missing 'messages'"),
        ({"messages": "hi"}, TypeError, None),
        ({"messages": {"role": "user"}}, TypeError, None),
        ({"messages": [1]}, ValueError, "message must be a dict"),
        ({"messages": [{"content": "x"}]}, ValueError, "message missing 'role'"),
        ({"messages": [{"role": "User"}]}, ValueError, "unknown message role 'User' (system|user|assistant|tool)"),
        ({"messages": [{"role": "user", "content": 5}]}, TypeError, None),
        ({"messages": [{"role": "tool", "content": "x"}]}, ValueError, "tool message requires 'call_id'"),
        ({"messages": [{"role": "tool", "call_id": "c", "is_error": 1}]}, TypeError, None),
        ({"messages": [{"role": "assistant", "tool_calls": [{"id": "1"}]}]}, ValueError, "tool call missing 'name'"),
        ({**HI, "tools": [{"description": "d"}]}, ValueError, "tool spec missing 'name'"),
        ({**HI, "tools": [5]}, ValueError, "tool spec must be a dict"),
        ({**HI, "tool_choice": "Tool"}, ValueError, "unknown tool_choice 'tool' (auto|any|{type:tool,name})"),
        ({**HI, "tool_choice": {"type": "auto"}}, ValueError, "tool_choice tool requires 'name'"),
        ({**HI, "tool_choice": 5}, ValueError, "tool_choice must be a dict"),
        ({**HI, "effort": "Ultra"}, ValueError, "unknown effort 'ultra' (low|medium|high|max)"),
        ({**HI, "effort": ""}, ValueError, "unknown effort '' (low|medium|high|max)"),
        ({**HI, "effort": 1}, TypeError, None),
        ({**HI, "max_tokens": -1}, OverflowError, None),
        ({**HI, "max_tokens": 2**32}, OverflowError, None),
        ({**HI, "seed": -1}, OverflowError, None),
        ({**HI, "temperature": "hot"}, TypeError, None),
        ({**HI, "stop": "x"}, TypeError, None),
        ({**HI, "output_schema": {"x": float("nan")}}, v.DataError, None),
        ({**HI, "output_schema": {"x": object()}}, TypeError, None),
    ],
)
def test_malformed_requests_are_refused_before_any_call(request_dict, error, message):
    c = v.LLMClient.mock()
    with pytest.raises(error) as info:
        c.complete(request_dict)
    if message is not None:
        assert str(info.value) == message
    assert not getattr(info.value, "__notes__", None)
    # The one scripted answer is still there: nothing reached the client.
    assert c.complete(HI)["content"] == "mock"


def test_well_formed_variants_are_accepted():
    requests = [
        {"messages": []},
        {"messages": ({"role": "system", "content": None}, {"role": "user"}), "tools": None},
        {**HI, "tool_choice": "AUTO", "effort": "MED", "max_tokens": 0, "seed": 2**64 - 1, "stop": ["x"]},
        {**HI, "tool_choice": {"name": "t", "type": "whatever"}, "temperature": 0.1, "model_id": "ignored"},
        {
            "messages": [
                {"role": "assistant", "content": "a", "tool_calls": None},
                {"role": "assistant", "tool_calls": [{"name": "t", "arguments": None}]},
                {"role": "tool", "call_id": "c", "is_error": True, "unknown": 1},
            ],
            "tools": [{"name": "t", "input_schema": {"type": "object"}}],
            "output_schema": {"type": "object"},
        },
    ]
    for r in requests:
        assert v.LLMClient.mock().complete(r)["finish_reason"] == "stop"


def test_count_tokens():
    c = v.LLMClient.mock()
    assert c.count_tokens([]) == 0
    assert c.count_tokens([{"role": "user", "content": "x" * 40}, {"role": "user"}]) == 10
    with pytest.raises(TypeError):
        c.count_tokens("hi")
    with pytest.raises(ValueError, match="^message missing 'role'$"):
        c.count_tokens([{}])


def test_from_env(clean_env):
    assert v.LLMClient.from_env("APP", "mock", "m").model_id == "mock"
    clean_env.setenv("APP_PROVIDER", "")
    with pytest.raises(v.LlmError, match=r"^unknown llm provider '' \(valid: mock, claude, openai, ollama, gemini\)$"):
        v.LLMClient.from_env("APP", "mock", "m")
    clean_env.setenv("APP_PROVIDER", "ollama")
    clean_env.setenv("APP_MODEL", "llama3")
    assert v.LLMClient.from_env("APP", "mock", "m").model_id == "llama3"
    with pytest.raises(TypeError) as info:
        v.LLMClient.from_env("APP", None, "m")
    assert info.value.__notes__ == ["while processing 'default_provider'"]


def test_provider_refusals(clean_env):
    with pytest.raises(v.LlmError, match="^llm provider 'claude' requires ANTHROPIC_API_KEY to be set$"):
        v.LLMClient.provider("claude", "m")
    with pytest.raises(v.LlmError, match="^unknown llm provider 'Mock'"):
        v.LLMClient.provider("Mock", "m")
    with pytest.raises(TypeError) as info:
        v.LLMClient.provider("ollama", 3)
    assert info.value.__notes__ == ["while processing 'model'"]


def test_provider_call_releases_the_lock(server, clean_env):
    clean_env.setenv("OLLAMA_BASE_URL", server.origin() + "/v1")
    server.answer(json_reply({"choices": [{"message": {"content": "4", "tool_calls": [
        {"id": "c1", "type": "function", "function": {"name": "t", "arguments": "{\"b\": 1, \"a\": 2}"}}]},
        "finish_reason": "tool_calls"}], "usage": {"prompt_tokens": 10, "completion_tokens": 5}}))
    c = v.LLMClient.provider("ollama", "m")
    out = c.complete({**HI, "temperature": 0.7, "max_tokens": 9})
    assert out == {
        "content": "4",
        "tool_calls": [{"id": "c1", "name": "t", "arguments": {"a": 2, "b": 1}}],
        "usage": {"input_tokens": 10, "output_tokens": 5, "cost_usd": None},
        "finish_reason": "tool_use",
    }
    assert list(out["tool_calls"][0]["arguments"]) == ["a", "b"]
    [req] = server.requests
    sent = json.loads(req.body)
    assert sent["model"] == "m" and sent["max_tokens"] == 9
    assert math.isclose(sent["temperature"], 0.7, rel_tol=1e-6)

    server.answer(json_reply({"error": "busy"}, status=503))
    with pytest.raises(v.LlmError) as info:
        c.complete(HI)
    assert str(info.value).startswith("llm http 503: ")
    assert not getattr(info.value, "__notes__", None)
