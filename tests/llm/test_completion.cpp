// The completion records' helpers: token estimate, prices, model tiers, error
// texts and retry classification.
#include <gtest/gtest.h>

#include "llm/completion.hpp"
#include "llm/reply_json.hpp"

namespace viduvurar::llm {
namespace {

// For well-formed literals only, as the result is not checked before its value is taken.
JsonValue completion_json(std::string_view text) { return read_reply_json(text).value(); }

TEST(EstimateTokens, CountsBytesAndAtLeastOnePerMessage) {
  // An empty list is zero, but three empty messages give 3: the message count is the lower bound.
  EXPECT_EQ(estimate_tokens({}), 0u);
  EXPECT_EQ(estimate_tokens({ChatMessage::system(""), ChatMessage::user(""), ChatMessage::assistant("")}), 3u);
  // Four bytes to a token, rounded down: 100 / 4 = 25, and 10 / 4 = 2.
  EXPECT_EQ(estimate_tokens({ChatMessage::user(std::string(100, 'a'))}), 25u);
  EXPECT_EQ(estimate_tokens({ChatMessage::user(std::string(10, 'a'))}), 2u);
  // "f" plus the compact arguments {"a":1} (7 bytes): 8 bytes, 2 tokens.
  EXPECT_EQ(estimate_tokens({ChatMessage::assistant("", {ToolCall{"id-not-counted", "f", completion_json(R"({ "a" : 1 })")}})}),
            2u);
  // A tool message counts its content only; é is two bytes.
  EXPECT_EQ(estimate_tokens({ChatMessage::tool(std::string(400, 'x'), "ééé", true)}), 1u);
  // The lower bound applies to the total, not to each message. 4000 / 4 = 1000 already exceeds the
  // two messages, so the empty one adds nothing; a minimum per message would give 1001.
  EXPECT_EQ(estimate_tokens({ChatMessage::user(std::string(4000, 'x')), ChatMessage::tool("c", "")}), 1000u);
}

TEST(ModelPrice, TableInOrder) {
  struct Case {
    const char* model;
    // Empty when the model has no known price.
    std::optional<ModelPrice> price;
  };
  // The dated gpt-4o-2024-05-13 has its own price, so it must be matched before the general gpt-4o
  // entry. gpt-5 and gpt-5-mini accept a full date suffix but not a partial one or another word,
  // and matching is case-sensitive.
  const Case cases[] = {
      {"claude-opus-4-1", ModelPrice{5.0, 25.0}},
      {"gpt-4o-mini-2024-07-18", ModelPrice{0.15, 0.6}},
      {"gpt-4o-2024-05-13", ModelPrice{5.0, 15.0}},
      {"gpt-4o-2024-08-06", ModelPrice{2.5, 10.0}},
      {"gpt-5", ModelPrice{1.25, 10.0}},
      {"gpt-5-2025-08-07", ModelPrice{1.25, 10.0}},
      {"gpt-5-mini", ModelPrice{0.25, 2.0}},
      {"claude-fable-5-x", ModelPrice{10.0, 50.0}},
      {"claude-sonnet-4-5", ModelPrice{3.0, 15.0}},
      {"claude-haiku-4-5", ModelPrice{1.0, 5.0}},
      {"gemini-3.5-flash", ModelPrice{1.5, 9.0}},
      {"gpt-5-nano", std::nullopt},
      {"gpt-5-mini-2025", std::nullopt},
      {"Claude-opus-4", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(model_price(c.model), c.price) << c.model;
  EXPECT_EQ(openai_model_tier("gpt-5-mini-2025"), OpenAiModelTier::Other);
  EXPECT_EQ(openai_model_tier("gpt-5-mini-2025-08-07"), OpenAiModelTier::Gpt5Mini);
  // Prices are per million tokens: (15 * 3 + 3 * 15) / 1e6 = 9e-05, and (5 * 0.25 + 7 * 2) / 1e6 =
  // 1.525e-05. The doubles are compared exactly, so arithmetic that rounds differently can fail
  // here.
  EXPECT_EQ(usage_cost("claude-sonnet-4-5", 15, 3), 9e-05);
  EXPECT_EQ(usage_cost("gpt-5-mini", 5, 7), 1.525e-05);
  EXPECT_EQ(usage_cost("unknown", 5, 7), std::nullopt);
}

TEST(LlmErrorTexts, DisplayKindAndRetry) {
  const LlmError not_found = LlmError::http(404, "not found", std::nullopt);
  EXPECT_EQ(not_found.display(), "llm http 404: not found");
  EXPECT_EQ(not_found.kind_name(), "http");
  EXPECT_FALSE(is_retryable(not_found));
  // Among HTTP statuses, 429 and the range 500 to 599 are retryable; the next line probes the
  // neighbours 428, 430, 499 and 600. Passing 3 as the last argument there does not make a status
  // retryable.
  for (std::uint16_t s : {429, 500, 599}) EXPECT_TRUE(is_retryable(LlmError::http(s, "", std::nullopt))) << s;
  for (std::uint16_t s : {200, 307, 428, 430, 499, 600}) EXPECT_FALSE(is_retryable(LlmError::http(s, "", 3))) << s;
  EXPECT_TRUE(is_retryable(LlmError::transport("x")));
  EXPECT_FALSE(is_retryable(LlmError::backend("x")));
  EXPECT_FALSE(is_retryable(LlmError::unsupported_request("x")));
  EXPECT_EQ(LlmError::unsupported_request("a").display(), "llm request unsupported: a");
  EXPECT_EQ(LlmError::backend("b").display(), "llm backend error: b");
  EXPECT_EQ(LlmError::transport("c").display(), "llm transport error: c");
  EXPECT_EQ(LlmError::transport("c").kind_name(), "transport");
  EXPECT_EQ(LlmError::unsupported_request("c").kind_name(), "unsupported_request");
  EXPECT_EQ(LlmError::backend("c").error_kind(), ErrorKind::Llm);
}

TEST(CompletionRequest, WithToolsReplacesTheList) {
  CompletionRequest r;
  r.messages.push_back(ChatMessage::user("hi"));
  r.tools.push_back(ToolSpec{"old", "", JsonValue::object()});
  // The call consumes the request, so r is not used afterwards. The old tool is gone rather than
  // joined by the new ones, and the messages carry over.
  CompletionRequest s = std::move(r).with_tools({ToolSpec{"a", "", {}}, ToolSpec{"b", "", {}}});
  ASSERT_EQ(s.tools.size(), 2u);
  EXPECT_EQ(s.tools[0].name, "a");
  EXPECT_EQ(s.messages.size(), 1u);
  EXPECT_EQ(ChatMessage::tool("c", "x").role(), "tool");
  EXPECT_EQ(finish_reason_name(FinishReason::ContentFilter), "content_filter");
  EXPECT_EQ(effort_name(Effort::Max), "max");
}

}  // namespace
}  // namespace viduvurar::llm
