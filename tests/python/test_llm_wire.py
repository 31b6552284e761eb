"""The language-model clients' wire formats against a provider server on
127.0.0.1: the Messages API and Chat Completions request bytes, headers and
paths, reply decoding end to end, refusals that send nothing, the request
hash against an independent BLAKE3, and the wire profiles of clients built
for the services' own addresses (built and digested, never called)."""

import json

import blake3
import pytest

from llm_server import SECRET, ProviderServer, json_reply, run_tool, tool_env


@pytest.fixture
def server():
    s = ProviderServer()
    yield s
    s.close()


def pretty(obj):
    return json.dumps(obj, indent=2, sort_keys=True, ensure_ascii=False).encode()


HI = {"messages": [{"role": "system", "content": "be brief"}, {"role": "user", "content": "hi"}]}


def claude(llm_tool, server, request, model="claude-sonnet-4-5", env=None):
    return run_tool(llm_tool, "complete", "claude", model, server.origin() + "/v1/messages", request=request, env=env)


def chat(llm_tool, server, provider, model, request, base="/v1", env_extra=None):
    extra = dict(env_extra or {})
    if provider == "gemini":
        return run_tool(llm_tool, "complete", "gemini", model, server.origin() + base, request=request,
                        env=tool_env(**extra))
    variable = "OPENAI_BASE_URL" if provider == "openai" else "OLLAMA_BASE_URL"
    extra.setdefault(variable, server.origin() + base)
    return run_tool(llm_tool, "complete", provider, model, request=request, env=tool_env(**extra))


def test_messages_request_bytes_and_reply(llm_tool, server):
    server.answer(json_reply({
        "content": [{"type": "text", "text": "a"}, {"type": "text", "text": "b"}],
        "stop_reason": "end_turn",
        "usage": {"input_tokens": 10, "cache_read_input_tokens": 5, "output_tokens": 3},
    }))
    out = claude(llm_tool, server, HI)
    assert out == {"response": {"content": "ab", "finish_reason": "stop", "tool_calls": [],
                                "usage": {"input_tokens": 15, "output_tokens": 3, "cost_usd": 9e-05}}}
    [req] = server.requests
    assert (req.method, req.path) == ("POST", "/v1/messages")
    names = req.names()
    assert names.index("x-api-key") < names.index("anthropic-version") < names.index("content-type")
    assert req.header("x-api-key") == SECRET
    assert req.header("anthropic-version") == "2023-06-01"
    assert req.header("content-type") == "application/json"
    assert names.count("content-type") == 1
    assert req.body == pretty({"max_tokens": 4096, "messages": [{"content": "hi", "role": "user"}],
                               "model": "claude-sonnet-4-5", "system": "be brief"})
    assert b'"stream"' not in req.body


@pytest.mark.parametrize("model,sent", [("claude-opus-4-1", True), ("claude-opus-4-7", False),
                                        ("claude-fable-5", False)])
def test_messages_temperature_by_model(llm_tool, server, model, sent):
    server.answer(json_reply({"content": [{"type": "text", "text": "x"}], "stop_reason": "end_turn"}))
    out = claude(llm_tool, server, {**HI, "temperature": 0.7}, model=model)
    assert out["response"]["usage"] is None
    [req] = server.requests
    assert (b'"temperature": 0.7' in req.body) == sent
    assert req.json().get("temperature", 0.7) == 0.7


def test_messages_full_request(llm_tool, server):
    server.answer(json_reply({"content": [{"type": "tool_use", "id": "t9", "name": "lookup", "input": {"q": 1E3}}],
                              "stop_reason": "tool_use"}))
    request = {
        "messages": [{"role": "user", "content": "é \u0001 / \t"},
                     {"role": "assistant", "content": "", "tool_calls": [{"id": "t1", "name": "lookup",
                                                                          "arguments": {"q": "x"}}]},
                     {"role": "tool", "call_id": "t1", "content": "42", "is_error": False}],
        "tools": [{"name": "lookup", "description": "", "input_schema": {"type": "object"}}],
        "tool_choice": "any", "max_tokens": 0, "effort": "max", "output_schema": {"type": "object"},
        "stop": ["END"], "seed": 5,
    }
    out = claude(llm_tool, server, request)
    assert out["response"]["tool_calls"] == [{"id": "t9", "name": "lookup", "arguments": {"q": 1000.0}}]
    assert out["response"]["finish_reason"] == "tool_use"
    [req] = server.requests
    assert req.body == pretty({
        "max_tokens": 0, "model": "claude-sonnet-4-5",
        "messages": [{"content": "é \u0001 / \t", "role": "user"},
                     {"content": [{"id": "t1", "input": {"q": "x"}, "name": "lookup", "type": "tool_use"}],
                      "role": "assistant"},
                     {"content": [{"content": "42", "is_error": False, "tool_use_id": "t1", "type": "tool_result"}],
                      "role": "user"}],
        "tools": [{"description": "", "input_schema": {"type": "object"}, "name": "lookup"}],
        "tool_choice": {"type": "any"},
        "output_config": {"effort": "max", "format": {"schema": {"type": "object"}, "type": "json_schema"}},
        "stop_sequences": ["END"],
    })


@pytest.mark.parametrize("reply,display", [
    ({"content": [{"type": "thinking"}], "stop_reason": "max_tokens"},
     "llm backend error: anthropic: hit an output limit with no text or tool_use (skipped blocks: [thinking]); "
     "raise max_tokens or cap reasoning via output_config effort"),
    ({"content": "x"}, "llm backend error: anthropic: missing content array"),
])
def test_messages_unusable_replies(llm_tool, server, reply, display):
    server.answer(json_reply(reply))
    out = claude(llm_tool, server, HI)
    assert out["error"]["kind"] == "backend"
    assert out["error"]["display"] == display


def test_messages_wrong_key_is_http_401(llm_tool, server):
    server.answer(json_reply({"content": []}))
    out = claude(llm_tool, server, HI, env=tool_env(ANTHROPIC_API_KEY="sk-other"))
    assert out["error"]["kind"] == "http" and out["error"]["status"] == 401
    assert out["error"]["retryable"] is False


def test_chat_completions_request_and_reply(llm_tool, server):
    server.answer(json_reply({"choices": [{"message": {"content": "ok"}, "finish_reason": "stop"}],
                              "usage": {"prompt_tokens": 5, "completion_tokens": 7}}))
    out = chat(llm_tool, server, "openai", "gpt-5-mini", {**HI, "max_tokens": 256}, base="/v1///")
    assert out == {"response": {"content": "ok", "finish_reason": "stop", "tool_calls": [],
                                "usage": {"input_tokens": 5, "output_tokens": 7, "cost_usd": 1.525e-05}}}
    [req] = server.requests
    assert (req.method, req.path) == ("POST", "/v1/chat/completions")
    assert req.header("authorization") == f"Bearer {SECRET}"
    names = req.names()
    assert names.index("authorization") < names.index("content-type")
    assert req.header("content-type") == "application/json"
    body = req.json()
    assert body["max_completion_tokens"] == 256 and "max_tokens" not in body
    assert req.body == pretty({"max_completion_tokens": 256, "model": "gpt-5-mini", "messages": [
        {"content": "be brief", "role": "system"}, {"content": "hi", "role": "user"}]})


def test_chat_refusals_send_nothing(llm_tool, server):
    server.answer(json_reply({"choices": [{"message": {"content": "ok"}, "finish_reason": "stop"}]}))
    out = chat(llm_tool, server, "openai", "gpt-5-mini", {**HI, "effort": "max"})
    assert out["error"]["display"] == ("llm request unsupported: openai: request effort=max is not supported by "
                                       "model gpt-5-mini under profile reasoning-effort-low-medium-high-v1")
    out = chat(llm_tool, server, "gemini", "gemini-3.5-flash", {**HI, "effort": "low"}, base="/v1beta/openai")
    assert out["error"]["display"] == ("llm request unsupported: gemini: request effort=low is not supported by "
                                       "model gemini-3.5-flash under profile unsupported")
    out = chat(llm_tool, server, "ollama", "llama3", {**HI, "output_schema": {"type": "object"}})
    assert out["error"]["display"] == "llm request unsupported: ollama: strict output_schema is not supported by this client"
    assert server.requests == []


def test_gemini_fixed_effort_and_ollama_key(llm_tool, server):
    server.answer(json_reply({"choices": [{"message": {"content": "g"}, "finish_reason": "stop"}],
                              "usage": {"prompt_tokens": 1000000, "completion_tokens": 0}}))
    out = chat(llm_tool, server, "gemini", "gemini-3.5-flash", HI, base="/v1beta/openai",
               env_extra={"REDUVEZ_GEMINI_REASONING_EFFORT": " high "})
    assert out["response"]["usage"] == {"input_tokens": 1000000, "output_tokens": 0, "cost_usd": 1.5}
    [req] = server.requests
    assert req.path == "/v1beta/openai/chat/completions"
    assert req.json()["reasoning_effort"] == "high"

    # Ollama needs no variable at all: every key removed, the bearer key is "ollama".
    server.answer(json_reply({"choices": [{"message": {"content": "o"}, "finish_reason": "stop"}],
                              "usage": {"prompt_tokens": 1, "completion_tokens": 2}}))
    env = tool_env(OLLAMA_BASE_URL=server.origin() + "/v1", ANTHROPIC_API_KEY=None, OPENAI_API_KEY=None,
                   GEMINI_API_KEY=None)
    out = run_tool(llm_tool, "complete", "ollama", "llama3", request={**HI, "max_tokens": 9}, env=env)
    assert out["response"]["usage"] == {"input_tokens": 1, "output_tokens": 2, "cost_usd": None}
    [req] = server.requests
    assert req.header("authorization") == "Bearer ollama"
    assert req.json()["max_tokens"] == 9


TOOL_T = {"tools": [{"name": "T", "description": "t", "input_schema": {"type": "object"}}]}


@pytest.mark.parametrize("provider", ["openai", "gemini"])
@pytest.mark.parametrize("reply,request_extra,expected", [
    ({"choices": []}, {}, {"error": "llm backend error: openai: missing choices"}),
    ({"choices": [1]}, {}, {"error": "llm backend error: openai: missing message"}),
    ({"choices": [{"message": {"tool_calls": [
        {"id": "a", "type": "function", "function": {"name": "T", "arguments": "{\"q\": 1}"}},
        {"id": "b", "type": "function", "function": {"name": "T", "arguments": ""}}]}, "finish_reason": "stop"}]},
     {}, {"content": "", "tool_calls": [], "finish_reason": "tool_use"}),
    ({"choices": [{"message": {"content": "c", "refusal": "no"}, "finish_reason": "stop"}]},
     {}, {"content": "no", "tool_calls": [], "finish_reason": "refusal"}),
    ({"choices": [{"message": {"content": 'call {"q": 1}'}, "finish_reason": "stop"}]},
     {**TOOL_T, "tool_choice": "any"},
     {"content": 'call {"q": 1}', "tool_calls": [{"id": "recovered_T", "name": "T", "arguments": {"q": 1}}],
      "finish_reason": "tool_use"}),
    ({"choices": [{"message": {"content": 'call {"q": 1}'}, "finish_reason": "stop"}]},
     {**TOOL_T, "tool_choice": "auto"}, {"content": 'call {"q": 1}', "tool_calls": [], "finish_reason": "stop"}),
    ({"choices": [{"message": {"content": "u"}, "finish_reason": "stop"}],
      "usage": {"prompt_tokens": 5, "completion_tokens": 7, "total_tokens": 13}},
     {}, {"content": "u", "tool_calls": [], "finish_reason": "stop", "usage": None}),
])
def test_chat_replies(llm_tool, server, provider, reply, request_extra, expected):
    server.answer(json_reply(reply))
    model = "gpt-5-mini" if provider == "openai" else "gemini-3.5-flash"
    out = chat(llm_tool, server, provider, model, {**HI, **request_extra},
               base="/v1" if provider == "openai" else "/v1beta/openai")
    if "error" in expected:
        assert out["error"]["display"] == expected["error"]
        return
    response = out["response"]
    for key, value in expected.items():
        assert response[key] == value, key
    assert len(server.requests) == 1


def test_tool_call_arguments_keep_their_number_text(llm_tool, server):
    # The arguments text's numbers reach the caller as written (1E3, 1.50, -0).
    server.answer(json_reply({"choices": [{"message": {"tool_calls": [
        {"id": "a", "function": {"name": "f", "arguments": '{"b":1.50,"a":1E3,"c":-0}'}}]},
        "finish_reason": "tool_calls"}]}))
    proc_out = run_tool(llm_tool, "complete", "openai", "gpt-4o", request=HI,
                        env=tool_env(OPENAI_BASE_URL=server.origin() + "/v1"))
    assert proc_out["response"]["tool_calls"][0]["arguments"] == {"a": 1000.0, "b": 1.5, "c": 0}


HASH_HI = ('{"effort":null,"max_tokens":null,"messages":[{"content":"hi","role":"user"}],"output_schema":null,'
           '"seed":null,"stop":[],"temperature":null,"tool_choice":"auto","tools":[]}')


def canonical(llm_tool, request, prefix="p"):
    return run_tool(llm_tool, "hash", prefix, request=request)["hash"]


def test_request_hash_against_independent_blake3(llm_tool):
    out = canonical(llm_tool, {"messages": [{"role": "user", "content": "hi"}]})
    assert out["canonical"] == HASH_HI
    assert out["hash"] == blake3.blake3(b"p\x00" + HASH_HI.encode()).hexdigest()
    empty_prefix = canonical(llm_tool, {"messages": [{"role": "user", "content": "hi"}]}, prefix="")
    assert empty_prefix["hash"] == blake3.blake3(b"\x00" + HASH_HI.encode()).hexdigest()

    # A larger request, every field set, non-ASCII text included.
    raw = ('{"messages":[{"role":"system","content":"s\\u00e9"},{"role":"assistant","content":"",'
           '"tool_calls":[{"id":"i","name":"f","arguments":{"b":1.50,"a":1E3,"c":-0}}]},'
           '{"role":"tool","call_id":"i","content":"r","is_error":true}],'
           '"tools":[{"name":"z","description":"","input_schema":{}},{"name":"a","description":"d","input_schema":{"x":[]}}],'
           '"tool_choice":{"name":"z"},"max_tokens":7,"temperature":0.25,"effort":"medium",'
           '"output_schema":{"type":"object"},"stop":["a\\tb\\u0001"],"seed":3}')
    out = canonical(llm_tool, raw, prefix="model-x")
    assert '"arguments":{"a":1E3,"b":1.50,"c":-0}' in out["canonical"]
    assert '"stop":["a\\tb\\u0001"]' in out["canonical"]
    assert '"content":"sé"' in out["canonical"]
    tools = out["canonical"][out["canonical"].index('"tools":'):]
    assert tools.index('"name":"a"') < tools.index('"name":"z"')
    assert out["hash"] == blake3.blake3(b"model-x\x00" + out["canonical"].encode()).hexdigest()


@pytest.mark.parametrize("temperature,text", [(0.7, "0.7"), (1, "1.0"), (1e-7, "1e-7"), (120, "120.0"),
                                              ("inf", "null"), ("nan", "null")])
def test_canonical_temperatures(llm_tool, temperature, text):
    out = canonical(llm_tool, {"messages": [{"role": "user", "content": "hi"}], "temperature": temperature})
    assert f'"temperature":{text},' in out["canonical"]


def profile(llm_tool, provider, model, env=None, address=None):
    args = ["profile", provider, model] + ([address] if address else [])
    return run_tool(llm_tool, *args, env=env or tool_env())["profile"]


def test_profiles(llm_tool):
    # Clients for the services' own addresses are built and digested only.
    claude = profile(llm_tool, "claude", "claude-sonnet-4-5")
    assert claude["provider"] == "claude" and claude["strict_schema"] is True
    assert claude == profile(llm_tool, "claude", "claude-sonnet-4-5", address="http://127.0.0.1:9/v1/messages")
    digests = {profile(llm_tool, "openai", "gpt-4o", env=tool_env(OPENAI_BASE_URL="http://127.0.0.1:9/v1" + s))[
        "endpoint_digest"] for s in ("", "/", "///")}
    assert len(digests) == 1
    default_openai = profile(llm_tool, "openai", "gpt-4o")
    assert default_openai["endpoint_digest"] not in digests
    gemini = profile(llm_tool, "gemini", "gemini-3.5-flash")
    assert gemini["provider"] == "gemini" and gemini["strict_schema"] is False
    ollama = profile(llm_tool, "ollama", "llama3")
    assert ollama["provider"] == "ollama" and ollama["model_id"] == "llama3"
    mock = profile(llm_tool, "mock", "x")
    assert mock["model_id"] == "mock" and mock["provider"] == "in-process"
    everything = [claude, default_openai, gemini, ollama, mock]
    assert len({p["endpoint_digest"] for p in everything}) == 5
    assert all(SECRET not in json.dumps(p) for p in everything)


def test_factory_errors(llm_tool):
    out = run_tool(llm_tool, "profile", "Claude", "m")
    assert out == {"factory_error": "unknown llm provider 'Claude' (valid: mock, claude, openai, ollama, gemini)"}
    out = run_tool(llm_tool, "profile", "claude", "m", env=tool_env(ANTHROPIC_API_KEY=None))
    assert out == {"factory_error": "llm provider 'claude' requires ANTHROPIC_API_KEY to be set"}
    assert "profile" in run_tool(llm_tool, "profile", "claude", "m", env=tool_env(ANTHROPIC_API_KEY=""))
    out = run_tool(llm_tool, "complete", "mock", "x", request=HI)
    assert out == {"response": {"content": "mock", "finish_reason": "stop", "tool_calls": [], "usage": None}}
