/*
 * Holds the lookups and arithmetic that clients share: names for the fixed enumerations, error
 * texts, the retry test, a token estimate and model prices. Pricing flows from openai_model_tier
 * through model_price to usage_cost, and a model without a price yields no cost rather than zero.
 * The functions keep no state between calls.
 */
#include "llm/completion.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "sql/json/render.hpp"

namespace viduvurar::llm {

std::string_view ChatMessage::role() const noexcept {
  // Indexed by the variant's position, so the order must follow ChatMessage::Body.
  static constexpr std::string_view kRoles[] = {"system", "user", "assistant", "tool"};
  return kRoles[body.index()];
}

std::string_view effort_name(Effort e) noexcept {
  // Indexed by enumerator value, as are the two tables below: a new enumerator needs its name at
  // the same position, or the lookup reads past the end.
  static constexpr std::string_view kNames[] = {"low", "medium", "high", "max"};
  return kNames[static_cast<int>(e)];
}

std::string_view finish_reason_name(FinishReason r) noexcept {
  static constexpr std::string_view kNames[] = {"stop", "length", "tool_use", "refusal", "content_filter", "error"};
  return kNames[static_cast<int>(r)];
}

std::string_view LlmError::kind_name() const noexcept {
  static constexpr std::string_view kNames[] = {"unsupported_request", "backend", "http", "transport"};
  return kNames[static_cast<int>(kind_)];
}

std::string LlmError::display() const {
  switch (kind_) {
    case Kind::UnsupportedRequest: return fmt::format("llm request unsupported: {}", text_);
    case Kind::Backend: return fmt::format("llm backend error: {}", text_);
    case Kind::Http: return fmt::format("llm http {}: {}", status_, text_);
    // Leaves the switch so that the final return serves Transport and every path yields a text.
    case Kind::Transport: break;
  }
  return fmt::format("llm transport error: {}", text_);
}

bool is_retryable(const LlmError& e) noexcept {
  switch (e.kind()) {
    case LlmError::Kind::Transport: return true;
    case LlmError::Kind::Http: return e.status() == 429 || (e.status() >= 500 && e.status() <= 599);
    default: return false;
  }
}

std::uint64_t estimate_tokens(const std::vector<ChatMessage>& messages) {
  if (messages.empty()) return 0;
  std::uint64_t bytes = 0;
  // One buffer reused for all calls; it is cleared before each so that earlier arguments are not
  // counted again.
  std::string compact;
  for (const ChatMessage& m : messages) {
    if (const auto* a = std::get_if<AssistantMessage>(&m.body)) {
      bytes += a->content.size();
      for (const ToolCall& call : a->tool_calls) {
        compact.clear();
        sql::write_json_value(call.arguments, compact);
        bytes += call.name.size() + compact.size();
      }
    } else {
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // Assistant messages were counted above; this guard keeps the generic visitor to the
            // other three. Call ids are not counted.
            if constexpr (!std::is_same_v<T, AssistantMessage>) bytes += v.content.size();
          },
          m.body);
    }
  }
  // The floor of one token per message matters for short texts: three messages of 2 bytes give 6 /
  // 4 = 1, raised to 3, while one message of 40 bytes gives 10.
  return std::max<std::uint64_t>(bytes / 4, messages.size());
}

OpenAiModelTier openai_model_tier(std::string_view model) noexcept {
  if (model == "gpt-5" || model == "gpt-5-2025-08-07") return OpenAiModelTier::Gpt5;
  if (model == "gpt-5-mini" || model == "gpt-5-mini-2025-08-07") return OpenAiModelTier::Gpt5Mini;
  return OpenAiModelTier::Other;
}

std::optional<ModelPrice> model_price(std::string_view model) noexcept {
  switch (openai_model_tier(model)) {
    case OpenAiModelTier::Gpt5: return ModelPrice{1.25, 10.0};
    case OpenAiModelTier::Gpt5Mini: return ModelPrice{0.25, 2.0};
    case OpenAiModelTier::Other: break;
  }
  struct Rule {
    std::string_view prefix;
    ModelPrice price;
  };
  // Tried in order, first prefix wins. "gpt-4o-mini" has to be tested before the "gpt-4o" prefix
  // further down, which would match it too and charge 2.5 instead of 0.15 for input.
  static constexpr Rule kBeforeExact[] = {
      {"claude-fable-5", {10.0, 50.0}}, {"claude-opus-4", {5.0, 25.0}}, {"claude-sonnet-4", {3.0, 15.0}},
      {"claude-haiku-4", {1.0, 5.0}},   {"gpt-4o-mini", {0.15, 0.6}},
  };
  for (const Rule& r : kBeforeExact)
    if (model.starts_with(r.prefix)) return r.price;
  // An exact name with its own price, tested before the general "gpt-4o" prefix that would also
  // match it.
  if (model == "gpt-4o-2024-05-13") return ModelPrice{5.0, 15.0};
  if (model.starts_with("gpt-4o")) return ModelPrice{2.5, 10.0};
  if (model.starts_with("gemini-3.5-flash")) return ModelPrice{1.5, 9.0};
  return std::nullopt;
}

std::optional<double> usage_cost(std::string_view model, std::uint32_t input_tokens,
                                 std::uint32_t output_tokens) noexcept {
  const std::optional<ModelPrice> price = model_price(model);
  if (!price) return std::nullopt;
  // Prices are per million tokens: "gpt-5-mini" with 200000 input and 50000 output costs 0.25 *
  // 0.2 + 2.0 * 0.05 = 0.15 dollars.
  return price->input * (static_cast<double>(input_tokens) / 1'000'000.0) +
         price->output * (static_cast<double>(output_tokens) / 1'000'000.0);
}

WireProfile LlmClient::wire_profile() const { return in_process_profile(); }

}  // namespace viduvurar::llm
