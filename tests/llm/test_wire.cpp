// Request bodies and reply decoding of the two wire formats, tool-call
// salvage, and the transport's text helpers. The bytes on the wire are
// tested against a real server in tests/python/test_llm_*.py.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "llm/chat_reply.hpp"
#include "llm/claude_client.hpp"
#include "llm/http.hpp"
#include "llm/openai_client.hpp"
#include "llm/reply_json.hpp"
#include "sql/json/render.hpp"

namespace viduvurar::llm {
namespace {

// Uses EXPECT because ASSERT needs a void function. A text that does not parse is reported, and
// the test continues with a null value.
JsonValue wire_json(std::string_view text) {
  auto r = read_reply_json(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? std::move(r).value() : JsonValue();
}

TEST(ReplyJson, KeepsNumberTextsAndTheReaderLimits) {
  // Keys are sorted, while every number keeps its spelling, including one with more digits than a
  // 64-bit integer can hold.
  EXPECT_EQ(sql::compact_json(wire_json(R"({"b":1.50,"a":1E3,"c":-0,"d":[0,-1e-7,12345678901234567890123]})")),
            R"({"a":1E3,"b":1.50,"c":-0,"d":[0,-1e-7,12345678901234567890123]})");
  // 127 nested arrays are still accepted. The ten million below must end in an error message
  // instead of using up the stack.
  EXPECT_EQ(read_reply_json(std::string(127, '[') + std::string(127, ']')).ok(), true);
  auto deep = read_reply_json(std::string(10'000'000, '['));
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().find("recursion limit"), std::string::npos) << deep.error();
  EXPECT_FALSE(read_reply_json("").ok());
  // Text after the value is an error, but trailing whitespace is not.
  EXPECT_FALSE(read_reply_json(R"({"x":1}x)").ok());
  EXPECT_TRUE(read_reply_json("{\"x\":1}\n\t\r ").ok());
  auto bad_utf8 = read_reply_json("\"\xff\"");
  ASSERT_FALSE(bad_utf8.ok());
  EXPECT_NE(bad_utf8.error().find("UTF-8"), std::string::npos);
  // When a key occurs twice, the last value is the one found.
  EXPECT_EQ(wire_json(R"({"k":1,"k":2})").find("k")->text(), "2");
}

TEST(MessagesBody, MembersAndMessages) {
  CompletionRequest r;
  // The system messages "a", "" and "b" become the one member "a\n\nb", with the empty one
  // skipped. The two tool results stay separate user messages, and the empty assistant message
  // keeps its place with an empty content list.
  r.messages = {ChatMessage::system("a"), ChatMessage::system(""), ChatMessage::system("b"), ChatMessage::user("u"),
                ChatMessage::assistant("", {ToolCall{"t1", "f", wire_json(R"({"x":1})")}}),
                ChatMessage::tool("t1", "r1"), ChatMessage::tool("t2", "r2", true), ChatMessage::assistant("")};
  // Expected to be absent from the body below: this format leaves the seed out.
  r.seed = 7;
  EXPECT_EQ(sql::compact_json(build_messages_body(r, "claude-sonnet-4-5")),
            R"({"max_tokens":4096,"messages":[{"content":"u","role":"user"},)"
            R"({"content":[{"id":"t1","input":{"x":1},"name":"f","type":"tool_use"}],"role":"assistant"},)"
            R"({"content":[{"content":"r1","is_error":false,"tool_use_id":"t1","type":"tool_result"}],"role":"user"},)"
            R"({"content":[{"content":"r2","is_error":true,"tool_use_id":"t2","type":"tool_result"}],"role":"user"},)"
            R"({"content":[],"role":"assistant"}],"model":"claude-sonnet-4-5","system":"a\n\nb"})");
  // If all system messages are empty there is no system member. A max_tokens of 0 is sent as
  // given; 4096 is used only when the request sets none.
  CompletionRequest empty_system;
  empty_system.messages = {ChatMessage::system(""), ChatMessage::user("x")};
  empty_system.max_tokens = 0;
  empty_system.tool_choice = ToolChoice::any();  // no tools: no tool_choice
  EXPECT_EQ(sql::compact_json(build_messages_body(empty_system, "m")),
            R"({"max_tokens":0,"messages":[{"content":"x","role":"user"}],"model":"m"})");
}

TEST(MessagesBody, ToolsTemperatureEffortSchemaStop) {
  CompletionRequest r;
  // Text comes first, followed by the calls. Null arguments are sent as a null input, not as an
  // empty object.
  r.messages = {ChatMessage::assistant("text", {ToolCall{"i", "f", JsonValue()}})};
  r.tools = {ToolSpec{"f", "", wire_json(R"({"type":"object"})")}};
  // The automatic choice is expressed by leaving tool_choice out, even when tools are present.
  EXPECT_EQ(build_messages_body(r, "m").find("tool_choice"), nullptr);
  EXPECT_EQ(sql::compact_json(*build_messages_body(r, "m").find("tools")),
            R"([{"description":"","input_schema":{"type":"object"},"name":"f"}])");
  EXPECT_EQ(sql::compact_json(*build_messages_body(r, "m").find("messages")),
            R"([{"content":[{"text":"text","type":"text"},{"id":"i","input":null,"name":"f","type":"tool_use"}],)"
            R"("role":"assistant"}])");
  r.tool_choice = ToolChoice::tool("f");
  EXPECT_EQ(sql::compact_json(*build_messages_body(r, "m").find("tool_choice")), R"({"name":"f","type":"tool"})");
  r.tool_choice = ToolChoice::any();
  EXPECT_EQ(sql::compact_json(*build_messages_body(r, "m").find("tool_choice")), R"({"type":"any"})");

  r.temperature = 0.7f;
  // The temperature is withheld for claude-fable-5 and for claude-opus-4- followed by a number of
  // 7 or more, so 4-6 gets it and 4-7 does not. A date such as 20250514 reads as a large number
  // and is withheld too. A suffix that is empty, not a number or too big for 32 bits leaves the
  // temperature in.
  const std::pair<const char*, bool> models[] = {
      {"claude-opus-4-1", true},        {"claude-opus-4-6", true},          {"claude-opus-4-7", false},
      {"claude-opus-4-20250514", false}, {"claude-opus-4-", true},          {"claude-opus-4-x", true},
      {"claude-opus-4-+3", true},       {"claude-opus-4-99999999999", true}, {"claude-fable-5", false},
      {"claude-sonnet-4-5", true},      {"claude-opus-4", true},
  };
  for (const auto& [model, sent] : models) {
    const JsonValue body = build_messages_body(r, model);
    const JsonValue* t = body.find("temperature");
    EXPECT_EQ(t != nullptr, sent) << model;
    if (t) {
      // The shortest text of the float. Widened to double, 0.7f would print as 0.699999988...
      EXPECT_EQ(t->text(), "0.7");
    }
  }
  // Effort and schema share the output_config member, so dropping the schema afterwards must leave
  // the effort in place.
  r.effort = Effort::Max;
  r.output_schema = wire_json(R"({"type":"object"})");
  EXPECT_EQ(sql::compact_json(*build_messages_body(r, "m").find("output_config")),
            R"({"effort":"max","format":{"schema":{"type":"object"},"type":"json_schema"}})");
  r.output_schema.reset();
  EXPECT_EQ(sql::compact_json(*build_messages_body(r, "m").find("output_config")), R"({"effort":"max"})");
  r.stop = {"x", "y"};
  EXPECT_EQ(sql::compact_json(*build_messages_body(r, "m").find("stop_sequences")), R"(["x","y"])");
}

TEST(MessagesReply, Decoding) {
  // The text blocks are joined without a separator; the thinking block and the text block without
  // text add nothing. A tool_use without id and input is kept with an empty id and null arguments.
  auto ok = decode_messages_reply(
      wire_json(R"({"content":[{"type":"text","text":"a"},{"type":"thinking"},{"type":"text","text":"b"},
                {"type":"text"},{"type":"tool_use","name":"f"},{"type":"tool_use","id":"i","name":"g","input":{"q":1.0}}],
               "stop_reason":"end_turn",
               "usage":{"input_tokens":10,"cache_read_input_tokens":5,"output_tokens":3}})"),
      "claude-sonnet-4-5");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->content, "ab");
  EXPECT_EQ(ok->finish_reason, FinishReason::Stop);
  ASSERT_EQ(ok->tool_calls.size(), 2u);
  EXPECT_EQ(ok->tool_calls[0].id, "");
  EXPECT_TRUE(ok->tool_calls[0].arguments.is_null());
  EXPECT_EQ(sql::compact_json(ok->tool_calls[1].arguments), R"({"q":1.0})");
  ASSERT_TRUE(ok->usage.has_value());
  // Cached input counts as input: 10 + 5 = 15. The cost is then (15 * 3 + 3 * 15) / 1e6 = 9e-05.
  EXPECT_EQ(ok->usage->input_tokens, 15u);
  EXPECT_EQ(ok->usage->output_tokens, 3u);
  EXPECT_EQ(ok->usage->cost_usd, 9e-05);

  // An unknown reason, null or a non-string does not fail the decoding; it gives
  // FinishReason::Error.
  const std::pair<const char*, FinishReason> stops[] = {
      {R"("end_turn")", FinishReason::Stop},      {R"("stop_sequence")", FinishReason::Stop},
      {R"("tool_use")", FinishReason::ToolUse},   {R"("max_tokens")", FinishReason::Length},
      {R"("model_context_window_exceeded")", FinishReason::Length},
      {R"("refusal")", FinishReason::Refusal},    {R"("pause_turn")", FinishReason::Error},
      {"null", FinishReason::Error},              {"7", FinishReason::Error},
  };
  for (const auto& [stop, reason] : stops) {
    // The doubled braces are literal ones for fmt; only the lone pair at the end takes the stop
    // reason.
    auto r = decode_messages_reply(wire_json(fmt::format(R"({{"content":[{{"type":"text","text":"x"}}],"stop_reason":{}}})",
                                                    stop)),
                                   "m");
    ASSERT_TRUE(r.ok()) << stop;
    EXPECT_EQ(r->finish_reason, reason) << stop;
    EXPECT_FALSE(r->usage.has_value());
  }

  // Reaching an output limit is an error only if no text or tool_use came back. The message lists
  // the skipped block types in order, with "untyped" for the 7, which has no type. A content
  // member that is missing or not an array is refused whatever else the reply holds.
  const std::pair<const char*, const char*> failures[] = {
      {R"({"content":[{"type":"thinking"}],"stop_reason":"max_tokens"})",
       "anthropic: hit an output limit with no text or tool_use (skipped blocks: [thinking]); raise max_tokens or cap "
       "reasoning via output_config effort"},
      {R"({"content":[{"type":"thinking"},7,{"type":"redacted"}],"stop_reason":"model_context_window_exceeded"})",
       "anthropic: hit an output limit with no text or tool_use (skipped blocks: [thinking, untyped, redacted]); raise "
       "max_tokens or cap reasoning via output_config effort"},
      {R"({"content":[],"stop_reason":"max_tokens"})",
       "anthropic: hit an output limit with no text or tool_use (skipped blocks: []); raise max_tokens or cap "
       "reasoning via output_config effort"},
      {R"({"content":"x"})", "anthropic: missing content array"},
      {R"([1])", "anthropic: missing content array"},
      {R"({})", "anthropic: missing content array"},
  };
  for (const auto& [reply, text] : failures) {
    auto r = decode_messages_reply(wire_json(reply), "m");
    ASSERT_FALSE(r.ok()) << reply;
    EXPECT_EQ(r.error(), LlmError::backend(text));
  }
  // The same lone thinking block with a normal end is a valid, empty answer.
  auto thinking_end = decode_messages_reply(wire_json(R"({"content":[{"type":"thinking"}],"stop_reason":"end_turn"})"), "m");
  ASSERT_TRUE(thinking_end.ok());
  EXPECT_EQ(thinking_end->content, "");
  EXPECT_EQ(thinking_end->finish_reason, FinishReason::Stop);
}

TEST(MessagesReply, UsageIsAllOrNothing) {
  // Each count must be a non-negative integer within 32 bits, and so must the input sum:
  // 4294967295 + 1 goes over and drops the usage. One bad optional count also discards the good
  // ones, so a partial figure is never reported.
  const std::pair<const char*, bool> cases[] = {
      {R"({"input_tokens":1,"output_tokens":2})", true},
      {R"({"input_tokens":1,"output_tokens":2,"cache_creation_input_tokens":3})", true},
      {R"({"input_tokens":-1,"output_tokens":2})", false},
      {R"({"input_tokens":1.5,"output_tokens":2})", false},
      {R"({"input_tokens":1,"output_tokens":4294967296})", false},
      {R"({"input_tokens":4294967295,"output_tokens":0,"cache_read_input_tokens":1})", false},
      {R"({"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":"3"})", false},
      {R"({"output_tokens":2})", false},
      {R"([])", false},
  };
  for (const auto& [usage, present] : cases) {
    auto r = decode_messages_reply(wire_json(fmt::format(R"({{"content":[],"stop_reason":"end_turn","usage":{}}})", usage)),
                                   "no-price");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->usage.has_value(), present) << usage;
    // The model has no price, so the counts are reported without a cost.
    if (present) {
      EXPECT_FALSE(r->usage->cost_usd.has_value());
    }
  }
}

// Provider and model are fixed because the refusal messages checked below quote them. The
// arguments are the fixed effort, whether the model takes an effort, and whether strict schemas
// are allowed.
ChatBodyOptions options(bool profile, bool strict, std::optional<std::string_view> fixed = std::nullopt) {
  return ChatBodyOptions{"openai", "gpt-5-mini", "max_completion_tokens", fixed, profile, strict};
}

TEST(ChatBody, MembersAndMessages) {
  CompletionRequest r;
  // Unlike the messages body, system messages stay where they are, here first and last. The two
  // tool messages differ only in the error flag, which this format does not send, so they come out
  // identical. The call's arguments are sent as a string of compact JSON with sorted keys, and the
  // empty text beside the call becomes null.
  r.messages = {ChatMessage::system("s"), ChatMessage::user("u"),
                ChatMessage::assistant("", {ToolCall{"c", "f", wire_json(R"({ "b" : 1.50 , "a" : [] })")}}),
                ChatMessage::tool("c", "out", true), ChatMessage::tool("c", "out", false), ChatMessage::system("s2")};
  r.tools = {ToolSpec{"f", "", wire_json(R"({"type":"object"})")}};
  // Written as "required" in this format.
  r.tool_choice = ToolChoice::any();
  r.max_tokens = 256;
  r.temperature = 0.7f;
  r.seed = 42;
  r.stop = {"x"};
  auto body = build_chat_body(r, options(false, false));
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(sql::compact_json(*body),
            R"({"max_completion_tokens":256,"messages":[{"content":"s","role":"system"},{"content":"u","role":"user"},)"
            R"({"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":[],\"b\":1.50}",)"
            R"("name":"f"},"id":"c","type":"function"}]},{"content":"out","role":"tool","tool_call_id":"c"},)"
            R"({"content":"out","role":"tool","tool_call_id":"c"},{"content":"s2","role":"system"}],"model":"gpt-5-mini",)"
            R"("seed":42,"stop":["x"],"temperature":0.7,"tool_choice":"required",)"
            R"("tools":[{"function":{"description":"","name":"f","parameters":{"type":"object"}},"type":"function"}]})");
  r.tool_choice = ToolChoice::tool("f");
  EXPECT_EQ(sql::compact_json(*build_chat_body(r, options(false, false))->find("tool_choice")),
            R"({"function":{"name":"f"},"type":"function"})");
  // Unset members are left out rather than sent as null, and without tools the tool choice is
  // dropped as well.
  CompletionRequest bare;
  bare.messages = {ChatMessage::user("u")};
  bare.tool_choice = ToolChoice::any();
  EXPECT_EQ(sql::compact_json(*build_chat_body(bare, options(false, false))),
            R"({"messages":[{"content":"u","role":"user"}],"model":"gpt-5-mini"})");
}

TEST(ChatBody, EffortAndSchemaRules) {
  CompletionRequest r;
  r.messages = {ChatMessage::user("u")};
  r.effort = Effort::High;
  EXPECT_EQ(build_chat_body(r, options(true, false))->find("reasoning_effort")->text(), "high");
  auto no_profile = build_chat_body(r, options(false, false));
  ASSERT_FALSE(no_profile.ok());
  EXPECT_EQ(no_profile.error().display(),
            "llm request unsupported: openai: request effort=high is not supported by model gpt-5-mini under profile "
            "unsupported");
  // Max is refused even under the profile, which ends at high. The loop repeats it with a fixed
  // effort, showing that the unsupported level is reported before the conflict with the fixed one.
  r.effort = Effort::Max;
  for (auto fixed : {std::optional<std::string_view>(), std::optional<std::string_view>("low")}) {
    auto max = build_chat_body(r, options(true, true, fixed));
    ASSERT_FALSE(max.ok());
    EXPECT_EQ(max.error().message(),
              "openai: request effort=max is not supported by model gpt-5-mini under profile "
              "reasoning-effort-low-medium-high-v1");
  }
  // A level the profile supports is still refused when the client has a fixed effort, instead of
  // one silently replacing the other.
  r.effort = Effort::Low;
  auto override = build_chat_body(r, options(true, true, "high"));
  ASSERT_FALSE(override.ok());
  EXPECT_EQ(override.error().message(), "openai: request effort cannot override the client's fixed reasoning_effort");
  r.effort.reset();
  // A fixed effort is sent even without the profile, which governs only the effort asked for by
  // the request.
  EXPECT_EQ(build_chat_body(r, options(false, false, "medium"))->find("reasoning_effort")->text(), "medium");
  EXPECT_EQ(build_chat_body(r, options(true, false))->find("reasoning_effort"), nullptr);

  // The schema goes through with its number spelling intact: 1E3 stays 1E3.
  r.output_schema = wire_json(R"({"type":"object","properties":{"n":{"type":"number","maximum":1E3}}})");
  auto strict = build_chat_body(r, options(false, true));
  ASSERT_TRUE(strict.ok());
  EXPECT_EQ(sql::compact_json(*strict->find("response_format")),
            R"({"json_schema":{"name":"reduvez_structured_output","schema":{"properties":{"n":{"maximum":1E3,)"
            R"("type":"number"}},"type":"object"},"strict":true},"type":"json_schema"})");
  // A schema that cannot be enforced is an error; it is not dropped from the request.
  auto loose = build_chat_body(r, options(false, false));
  ASSERT_FALSE(loose.ok());
  EXPECT_EQ(loose.error().message(), "openai: strict output_schema is not supported by this client");
  r.effort = Effort::Low;  // both refused: the effort wins
  EXPECT_EQ(build_chat_body(r, options(false, false)).error().message(),
            "openai: request effort=low is not supported by model gpt-5-mini under profile unsupported");
}

// Builds a request with nothing but tools and a choice, the two things the salvage of a call from
// text depends on.
CompletionRequest with_tools(std::vector<std::string> names, ToolChoice choice) {
  CompletionRequest r;
  for (auto& n : names) r.tools.push_back(ToolSpec{std::move(n), "", JsonValue::object()});
  r.tool_choice = std::move(choice);
  return r;
}

TEST(ChatReply, BranchesAndFailures) {
  const CompletionRequest plain;
  // The default request offers no tools, so no call can be salvaged from text here. The final true
  // asks for a price on the usage.
  auto decode = [&](std::string_view reply, const CompletionRequest& req = CompletionRequest{}) {
    return decode_chat_reply(wire_json(reply), req, "gpt-5-mini", true);
  };
  // The choices member must be a non-empty array; an object in its place counts as missing.
  for (const char* bad : {R"({"choices":[]})", R"({})", R"([])", R"({"choices":{}})"})
    EXPECT_EQ(decode(bad).error(), LlmError::backend("openai: missing choices")) << bad;
  for (const char* bad : {R"({"choices":[1]})", R"({"choices":[{"finish_reason":"stop"}]})"})
    EXPECT_EQ(decode(bad).error(), LlmError::backend("openai: missing message")) << bad;

  auto ok = decode(R"({"choices":[{"message":{"content":"ok"},"finish_reason":"stop"}],
                      "usage":{"prompt_tokens":5,"completion_tokens":7}})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->content, "ok");
  EXPECT_EQ(ok->finish_reason, FinishReason::Stop);
  EXPECT_EQ(ok->usage->cost_usd, 1.525e-05);
  // With pricing off the usage is still there, but its cost is empty. The same counts cost (5 *
  // 0.25 + 7 * 2) / 1e6 = 1.525e-05 above.
  EXPECT_EQ(decode_chat_reply(wire_json(R"({"choices":[{"message":{},"finish_reason":"stop"}],
                      "usage":{"prompt_tokens":5,"completion_tokens":7}})"), plain, "gpt-5-mini", false)
                ->usage->cost_usd,
            std::nullopt);
  // A message that is not an object reads as empty.
  EXPECT_EQ(decode(R"({"choices":[{"message":"x","finish_reason":"length"}]})")->finish_reason, FinishReason::Length);

  // The arguments arrive as JSON text, where a trailing newline is allowed. Missing ids and names
  // become empty strings. The calls make the finish reason ToolUse although the reply says "stop".
  auto calls = decode(R"({"choices":[{"message":{"content":null,"tool_calls":[
      {"id":"a","function":{"name":"f","arguments":"{\"x\": 1E3}\n"}},{"function":{"arguments":"[1]"}}]},
      "finish_reason":"stop"}]})");
  ASSERT_EQ(calls->tool_calls.size(), 2u);
  EXPECT_EQ(calls->content, "");
  EXPECT_EQ(calls->finish_reason, FinishReason::ToolUse);
  EXPECT_EQ(sql::compact_json(calls->tool_calls[0].arguments), R"({"x":1E3})");
  EXPECT_EQ(calls->tool_calls[1].id, "");
  EXPECT_EQ(calls->tool_calls[1].name, "");

  // One unusable call discards the whole list, the valid first call included, so a caller never
  // runs half of a batch. Unusable are empty arguments, arguments that are not a string, a missing
  // function, two values in one text, and an entry that is not an object. The finish reason
  // remains ToolUse, which tells this case from a plain answer.
  for (const char* second : {R"({"id":"b","function":{"name":"g","arguments":""}})",
                             R"({"id":"b","function":{"name":"g","arguments":{"x":1}}})", R"({"id":"b"})",
                             R"({"function":{"name":"g","arguments":"{} {}"}})", R"(7)"}) {
    auto dropped = decode(fmt::format(
        R"({{"choices":[{{"message":{{"tool_calls":[{{"id":"a","function":{{"name":"f","arguments":"{{}}"}}}},{}]}},
            "finish_reason":"stop"}}]}})",
        second));
    ASSERT_TRUE(dropped.ok()) << second;
    EXPECT_TRUE(dropped->tool_calls.empty()) << second;
    EXPECT_EQ(dropped->finish_reason, FinishReason::ToolUse) << second;
  }

  // A non-empty refusal replaces the content and drops the calls; an empty one, as in the next
  // case, is ignored.
  auto refusal = decode(R"({"choices":[{"message":{"content":"c","refusal":"no","tool_calls":[
      {"id":"a","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"stop"}]})");
  EXPECT_EQ(refusal->content, "no");
  EXPECT_EQ(refusal->finish_reason, FinishReason::Refusal);
  EXPECT_TRUE(refusal->tool_calls.empty());
  auto empty_refusal = decode(R"({"choices":[{"message":{"content":"c","refusal":""},"finish_reason":"stop"}]})");
  EXPECT_EQ(empty_refusal->finish_reason, FinishReason::Stop);
  // The content filter outranks the refusal as the finish reason. The refusal text then serves
  // only to fill an empty content, so "t" survives in the case after this.
  auto filtered = decode(R"({"choices":[{"message":{"content":"","refusal":"x"},"finish_reason":"content_filter"}]})");
  EXPECT_EQ(filtered->content, "x");
  EXPECT_EQ(filtered->finish_reason, FinishReason::ContentFilter);
  auto filtered_text = decode(R"({"choices":[{"message":{"content":"t","refusal":"x"},"finish_reason":"content_filter"}]})");
  EXPECT_EQ(filtered_text->content, "t");

  const std::pair<const char*, FinishReason> finishes[] = {
      {R"("stop")", FinishReason::Stop},           {R"("length")", FinishReason::Length},
      {R"("tool_calls")", FinishReason::ToolUse},  {R"("function_call")", FinishReason::ToolUse},
      {R"("content_filter")", FinishReason::ContentFilter}, {R"("other")", FinishReason::Error},
      {"null", FinishReason::Error},
  };
  for (const auto& [finish, reason] : finishes)
    EXPECT_EQ(decode(fmt::format(R"({{"choices":[{{"message":{{"content":"x"}},"finish_reason":{}}}]}})", finish))
                  ->finish_reason,
              reason)
        << finish;

  // The total is optional, but when given it must be a number equal to the sum: 5 + 7 = 12 passes
  // and 13 drops the usage. A missing count or one beyond 32 bits drops it too.
  const std::pair<const char*, bool> usages[] = {
      {R"({"prompt_tokens":5,"completion_tokens":7,"total_tokens":12})", true},
      {R"({"prompt_tokens":5,"completion_tokens":7,"total_tokens":13})", false},
      {R"({"prompt_tokens":5,"completion_tokens":7,"total_tokens":"12"})", false},
      {R"({"prompt_tokens":5})", false},
      {R"({"prompt_tokens":4294967296,"completion_tokens":7})", false},
  };
  for (const auto& [usage, present] : usages)
    EXPECT_EQ(decode(fmt::format(R"({{"choices":[{{"message":{{}},"finish_reason":"stop"}}],"usage":{}}})", usage))
                  ->usage.has_value(),
              present)
        << usage;
}

TEST(ChatReply, SalvageOnlyWhenAToolIsDemanded) {
  // The call sits inside ordinary text. With a tool demanded it is recovered under a made-up id,
  // and the content still holds the full text; under the automatic choice the same reply stays
  // plain text.
  const std::string reply = R"({"choices":[{"message":{"content":"call {\"q\": 1}"},"finish_reason":"stop"}]})";
  auto any = decode_chat_reply(wire_json(reply), with_tools({"T"}, ToolChoice::any()), "m", false);
  ASSERT_EQ(any->tool_calls.size(), 1u);
  EXPECT_EQ(any->tool_calls[0].id, "recovered_T");
  EXPECT_EQ(any->tool_calls[0].name, "T");
  EXPECT_EQ(sql::compact_json(any->tool_calls[0].arguments), R"({"q":1})");
  EXPECT_EQ(any->content, R"(call {"q": 1})");
  EXPECT_EQ(any->finish_reason, FinishReason::ToolUse);
  auto automatic = decode_chat_reply(wire_json(reply), with_tools({"T"}, ToolChoice::automatic()), "m", false);
  EXPECT_TRUE(automatic->tool_calls.empty());
  EXPECT_EQ(automatic->finish_reason, FinishReason::Stop);
  EXPECT_EQ(decode_chat_reply(wire_json(reply), with_tools({"T"}, ToolChoice::tool("T")), "m", false)->tool_calls.size(),
            1u);
}

TEST(ChatReply, SalvageCases) {
  struct Case {
    const char* text;
    // The names on offer. A name found in the text must be among them.
    std::vector<std::string_view> tools;
    const char* call;  // "name args", or nullptr for none
  };
  // The first balanced object is taken, ignoring braces inside strings and escaped quotes. A
  // string "name" must be on offer; "parameters" is preferred to "arguments", and with neither the
  // arguments are {}. Without a string name, the whole object becomes the arguments, but only if
  // exactly one tool is offered. An object with "tool_calls" is left alone, and if the first
  // object does not parse, the later ones are not tried.
  const Case cases[] = {
      {R"(x {"name": "b", "arguments": {"x": 1}} y)", {"a", "b"}, R"(b {"x":1})"},
      {R"({"name": "b", "parameters": [1], "arguments": 2})", {"a", "b"}, "b [1]"},
      {R"({"name": "b", "arguments": "s"})", {"b"}, R"(b "s")"},
      {R"({"name": "b"})", {"b"}, "b {}"},
      {R"({"name": "c"})", {"a", "b"}, nullptr},
      {R"({"name": "b"})", {}, nullptr},
      {R"({"x": 1})", {"a", "b"}, nullptr},
      {R"({"x": 1})", {"a"}, R"(a {"x":1})"},
      {R"({"name": 5, "y": "}"})", {"a"}, R"(a {"name":5,"y":"}"})"},
      {R"({})", {"a"}, "a {}"},
      {R"({"tool_calls": []})", {"a"}, nullptr},
      {R"(no braces)", {"a"}, nullptr},
      {R"({"never": "closed")", {"a"}, nullptr},
      {R"({bad json} {"x": 1})", {"a"}, nullptr},
      {R"({"s": "a \" } \\"} tail)", {"a"}, R"(a {"s":"a \" } \\"})"},
      {R"({"a": {"b": {}}} {"c": 1})", {"a"}, R"(a {"a":{"b":{}}})"},
  };
  for (const Case& c : cases) {
    const auto call = salvage_tool_call(c.text, c.tools);
    if (!c.call) {
      EXPECT_FALSE(call.has_value()) << c.text;
      continue;
    }
    // Stops the test here, as the lines below read through the optional.
    ASSERT_TRUE(call.has_value()) << c.text;
    EXPECT_EQ(call->name + " " + sql::compact_json(call->arguments), c.call) << c.text;
    EXPECT_EQ(call->id, "recovered_" + call->name);
  }
}

TEST(HttpHelpers, RetryAfterAndErrorBodies) {
  // Whole seconds only, with outer spaces, tabs and a leading plus allowed. Dates, fractions,
  // negatives and values from 2^64 on give nothing, so the caller sees no delay rather than a
  // wrong one.
  const std::pair<const char*, std::optional<std::uint64_t>> retry[] = {
      {"12", 12},   {" 12 ", 12},  {"\t12\t", 12}, {"+12", 12},  {"1.5", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", std::nullopt},
      {"12\x7f", std::nullopt}, {"\xc3\xa9", std::nullopt},
  };
  for (const auto& [text, secs] : retry) EXPECT_EQ(parse_retry_after(text), secs) << text;

  std::string e501;
  // 501 characters of two bytes each. The limit is 500 characters, not bytes, so the cut falls
  // after 1000 bytes and does not split a character; exactly 500 are returned without the dots.
  for (int i = 0; i < 501; ++i) e501 += "\xc3\xa9";
  const std::string cut = http_error_body(e501);
  EXPECT_EQ(cut, e501.substr(0, 1000) + "...");
  EXPECT_EQ(http_error_body(e501.substr(0, 1000)), e501.substr(0, 1000));
  EXPECT_EQ(http_error_body(""), "");
  // A byte that is not valid UTF-8 is replaced by U+FFFD. The literal is split because b would
  // otherwise extend the hex escape.
  EXPECT_EQ(http_error_body("a\xff" "b"), "a\xef\xbf\xbd" "b");
}

TEST(HttpHelpers, PrettyBodyText) {
  EXPECT_EQ(request_body_text(wire_json(R"({"b":[],"a":{"y":[1,{}],"x":"\u00e9/\t"}})")),
            "{\n  \"a\": {\n    \"x\": \"\xc3\xa9/\\t\",\n    \"y\": [\n      1,\n      {}\n    ]\n  },\n  \"b\": []\n}");
}

}  // namespace
}  // namespace viduvurar::llm
