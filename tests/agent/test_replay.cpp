// Traced outcomes and the replay client over recorded traces.
#include <gtest/gtest.h>

#include "agent/graph/replay_client.hpp"
#include "agent/graph/trace_format.hpp"
#include "json_support.hpp"
#include "llm/canonical.hpp"

namespace viduvurar::agent {
namespace {

using llm::CompletionResponse;
using llm::LlmError;
using sql::compact_json;
using testing::json;

// Temperature and seed are fixed, so two calls with the same text build equal requests. The replay
// tests need this: they hash one request and send another built the same way.
llm::CompletionRequest request(std::string text) {
  llm::CompletionRequest r;
  r.messages.push_back(llm::ChatMessage::user(std::move(text)));
  r.temperature = 0.0f;
  r.seed = 1;
  return r;
}

TEST(TraceFormat, OutcomesAndCosts) {
  CompletionResponse r;
  r.content = "done";
  r.tool_calls.push_back({"c1", "probe", json(R"({"b":1,"a":[true]})")});
  r.finish_reason = llm::FinishReason::ToolUse;
  r.usage = llm::Usage{10, 5, std::nullopt};
  Result<CompletionResponse, LlmError> ok = r;
  // The arguments were given as b then a and come out as a then b, so the compact form does not
  // depend on the order in which a provider wrote its keys.
  EXPECT_EQ(
      compact_json(trace_outcome(ok, 1)),
      R"({"attempt":1,"content":"done","finish_reason":"ToolUse","tool_calls":[{"arguments":{"a":[true],"b":1},)"
      R"("id":"c1","name":"probe"}],"usage":{"cost_usd":null,"input_tokens":10,"output_tokens":5}})");
  EXPECT_FALSE(trace_cost(ok).has_value());
  r.usage->cost_usd = 0.4;
  ok = r;
  EXPECT_EQ(trace_cost(ok), 0.4);
  // A negative cost counts as no cost: trace_cost gives nothing and the traced usage shows null,
  // while the token counts stay.
  r.usage->cost_usd = -1.0;
  ok = r;
  EXPECT_FALSE(trace_cost(ok).has_value());
  EXPECT_EQ(compact_json(*trace_outcome(ok, 1).find("usage")),
            R"({"cost_usd":null,"input_tokens":10,"output_tokens":5})");

  // A backend error may have cost something, so its cost is unknown. The unsupported request below
  // was refused before dispatch and therefore has a known cost of 0.0.
  Result<CompletionResponse, LlmError> dry = Err{LlmError::backend("mock: no scripted responses left")};
  EXPECT_EQ(compact_json(trace_outcome(dry, 1)),
            R"({"attempt":1,"error":{"kind":"backend","message":"mock: no scripted responses left"},)"
            R"("pre_dispatch":false,"usage":null})");
  EXPECT_FALSE(trace_cost(dry).has_value());
  Result<CompletionResponse, LlmError> refused = Err{LlmError::unsupported_request("{}")};
  EXPECT_EQ(
      compact_json(trace_outcome(refused, 2)),
      R"({"attempt":2,"error":{"kind":"unsupported_request","message":"{}"},"pre_dispatch":true,"usage":null})");
  EXPECT_EQ(trace_cost(refused), 0.0);
  Result<CompletionResponse, LlmError> http = Err{LlmError::http(503, "busy", 30)};
  EXPECT_EQ(compact_json(*trace_outcome(http, 1).find("error")),
            R"({"kind":"http","message":"busy","retry_after":30,"status":503})");
}

TEST(TraceFormat, RecordedOutcomesReplay) {
  struct Case {
    const char* outcome;
    const char* expected;  // "ok <content>|<finish>|<calls>|<usage>" or the error display
  };
  // Damaged recordings degrade field by field. An input count of 4294967296, which is 2^32, drops
  // the whole usage, but a cost of -1 drops the cost alone and leaves 1,1. The call whose id is
  // the number 1 is left out, so two of three calls remain. A status of 70000 becomes 0.
  const Case cases[] = {
      {R"("not an object")", "ok |0|0|none"},
      {R"({"content":"hi","finish_reason":"Stop","usage":{"input_tokens":3,"output_tokens":4,"cost_usd":0.5}})",
       "ok hi|0|0|3,4,0.5"},
      {R"({"content":"x","finish_reason":"stop"})", "ok x|0|0|none"},
      {R"({"finish_reason":"ToolUse","tool_calls":[{"id":"a","name":"n","arguments":{"k":1}},{"id":1,"name":"n"},)"
       R"({"id":"b","name":"m"}]})",
       "ok |2|2|none"},
      {R"({"usage":{"input_tokens":4294967296,"output_tokens":1}})", "ok |0|0|none"},
      {R"({"usage":{"input_tokens":1,"output_tokens":1,"cost_usd":-1}})", "ok |0|0|1,1,-"},
      {R"({"error":{"kind":"http","message":"busy","status":503,"retry_after":30}})", "llm http 503: busy"},
      {R"({"error":{"kind":"http","message":"x","status":70000}})", "llm http 0: x"},
      {R"({"error":{"kind":"transport","message":"reset"}})", "llm transport error: reset"},
      {R"({"error":{"kind":"unsupported_request","message":"m"}})", "llm request unsupported: m"},
      {R"({"error":"boom"})", "llm backend error: recorded provider failure"},
  };
  for (const Case& c : cases) {
    auto r = replay_outcome(json(c.outcome));
    std::string got;
    // The finish reason is compared by its enum number: ToolUse prints as 2, and both "Stop" and
    // the unrecognised "stop" print as 0.
    if (r.ok()) {
      got = "ok " + r->content + "|" + std::to_string(static_cast<int>(r->finish_reason)) + "|" +
            std::to_string(r->tool_calls.size()) + "|";
      if (!r->usage)
        got += "none";
      else
        got += std::to_string(r->usage->input_tokens) + "," + std::to_string(r->usage->output_tokens) + "," +
               (r->usage->cost_usd ? fmt::format("{}", *r->usage->cost_usd) : "-");
    } else {
      got = r.error().display();
    }
    EXPECT_EQ(got, c.expected) << c.outcome;
  }
  // The display text leaves out the retry delay, so it is checked separately here.
  auto retry =
      replay_outcome(json(R"({"error":{"kind":"http","message":"x","status":429,"retry_after":30}})"));
  EXPECT_EQ(retry.error().retry_after(), 30u);
  auto calls = replay_outcome(json(R"({"tool_calls":[{"id":"a","name":"n"}]})"));
  EXPECT_TRUE(calls->tool_calls[0].arguments.is_null());
}

TEST(ReplayClient, NewestRecordingWinsAndMissesAreCounted) {
  const auto a = request("a");
  std::vector<std::pair<std::string, sql::JsonValue>> traces;
  // Two recordings share the hash for model m and differ in content, so the later one has to win.
  // The one between them has the same request under another model id, which gives it another key.
  traces.emplace_back(llm::request_hash("m", a), json(R"({"content":"old"})"));
  traces.emplace_back(llm::request_hash("other", a), json(R"({"content":"other model"})"));
  traces.emplace_back(llm::request_hash("m", a), json(R"({"content":"new"})"));
  const ReplayClient client("m", std::move(traces));
  EXPECT_EQ(client.complete(a)->content, "new");
  // Asking twice gives the same answer, because a recording is not used up by being replayed.
  EXPECT_EQ(client.complete(a)->content, "new");
  EXPECT_EQ(client.misses(), 0u);
  // A miss is an ordinary backend error that names the hash it looked for. This request and the
  // next one are both unrecorded, which brings the count to 2.
  auto miss = client.complete(request("b"));
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error().display(),
            "llm backend error: replay: no recorded response for " + llm::request_hash("m", request("b")));
  EXPECT_EQ(client.complete(request("c")).error().kind(), LlmError::Kind::Backend);
  EXPECT_EQ(client.misses(), 2u);
  EXPECT_EQ(client.model_id(), "m");
  EXPECT_EQ(client.wire_profile(), llm::in_process_profile());
  EXPECT_FALSE(client.supports_strict_schema());
  // A message of 1000 characters counts as 0 tokens, so callers cannot use this client to estimate
  // sizes.
  EXPECT_EQ(client.count_tokens({llm::ChatMessage::user(std::string(1000, 'x'))}), 0u);
}

}  // namespace
}  // namespace viduvurar::agent
