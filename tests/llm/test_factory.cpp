// The provider factory over the environment, and the mock client.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <thread>

#include "llm/claude_client.hpp"
#include "llm/factory.hpp"
#include "llm/mock_client.hpp"

namespace viduvurar::llm {
namespace {

// Sets the variables for one test and restores them after it.
class Env {
 public:
  // Runs also when an ASSERT leaves the test early, so later tests in the process see the
  // environment as it was.
  ~Env() {
    for (const auto& [name, old] : saved_) {
      // A variable that was absent has to be removed again. Setting it to "" would not do, since
      // the factory tells an empty key from an unset one.
      if (old) setenv(name.c_str(), old->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  void set(const char* name, const char* value) {
    // Must come before setenv, or the new value would be saved as the old one.
    remember(name);
    setenv(name, value, 1);
  }
  void unset(const char* name) {
    remember(name);
    unsetenv(name);
  }

 private:
  void remember(const char* name) {
    // Only the first change of a name is recorded. A later one would save the test's own value and
    // restore that.
    for (const auto& s : saved_)
      if (s.first == name) return;
    // The text is copied at once, because the pointer from getenv may not survive a later setenv
    // of the same name.
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  // Each touched name once, with its value before the test, or nullopt if it was not set.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ProviderFactory, TimeoutTexts) {
  EXPECT_EQ(parse_timeout_secs(std::nullopt), 120u);
  // A leading plus and zero are accepted. Spaces, units, signs without digits, negatives and
  // fractions fall back to the default of 120. So does 2^64, which no longer fits, while 2^64 - 1
  // is taken as it is.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"30", 30},  {"+30", 30},  {"0", 0},     {" 30", 120}, {"30 ", 120},  {"30s", 120},
      {"-1", 120}, {"", 120},    {"+", 120},   {"-", 120},   {"1.5", 120},
      {"18446744073709551616", 120},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& [text, t] : cases) EXPECT_EQ(parse_timeout_secs(std::string_view(text)), t) << '"' << text << '"';
}

TEST(ProviderFactory, AgentLimitsSaturate) {
  // With t = 120 seconds the whole call gets t + 60 = 180 s, sending gets half of t = 60 s, and
  // head and body get t each. Connecting is 15 s.
  const HttpAgent d = build_http_agent(120);
  EXPECT_EQ(d.whole_call_ms, 180'000u);
  EXPECT_EQ(d.connect_ms, 15'000u);
  EXPECT_EQ(d.send_request_ms, 60'000u);
  EXPECT_EQ(d.response_head_ms, 120'000u);
  EXPECT_EQ(d.response_body_ms, 120'000u);
  // Sending has a floor of 30 s, and the halving is done in whole seconds: 61 / 2 = 30, not 30.5,
  // and 62 / 2 = 31 is the first value above the floor.
  EXPECT_EQ(build_http_agent(61).send_request_ms, 30'000u);
  EXPECT_EQ(build_http_agent(62).send_request_ms, 31'000u);
  // A timeout of zero is passed on to the response head, while the added 60 s and the 30 s floor
  // still hold.
  const HttpAgent zero = build_http_agent(0);
  EXPECT_EQ(zero.whole_call_ms, 60'000u);
  EXPECT_EQ(zero.send_request_ms, 30'000u);
  EXPECT_EQ(zero.response_head_ms, 0u);
  // Adding 60 or multiplying by 1000 would wrap around here, leaving a tiny limit. The results
  // stay at the maximum instead.
  const HttpAgent max = build_http_agent(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(max.whole_call_ms, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(max.response_head_ms, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(max.send_request_ms, std::numeric_limits<std::uint64_t>::max());
}

TEST(ProviderFactory, NamesAndRequiredKeys) {
  Env env;
  // The keys may be set on the machine running the tests, so they are cleared before the messages
  // for unset keys are checked.
  env.unset("ANTHROPIC_API_KEY");
  env.unset("OPENAI_API_KEY");
  env.unset("GEMINI_API_KEY");
  // Provider names match exactly, case included, and an empty name does not select a default.
  for (const char* name : {"Claude", "anthropic", "", "MOCK"}) {
    auto r = provider_factory(name, "m");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), fmt::format("unknown llm provider '{}' (valid: mock, claude, openai, ollama, gemini)", name));
  }
  const std::pair<const char*, const char*> keys[] = {
      {"claude", "ANTHROPIC_API_KEY"}, {"openai", "OPENAI_API_KEY"}, {"gemini", "GEMINI_API_KEY"}};
  for (const auto& [provider, variable] : keys) {
    auto r = provider_factory(provider, "m");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), fmt::format("llm provider '{}' requires {} to be set", provider, variable));
    // An empty key counts as set: the client is built, and only a missing variable is refused.
    env.set(variable, "");
    EXPECT_TRUE(provider_factory(provider, "m").ok()) << provider;
  }
  // Not valid UTF-8 counts as unset.
  env.set("ANTHROPIC_API_KEY", "\xff");
  EXPECT_FALSE(provider_factory("claude", "m").ok());
  // Ollama needs nothing.
  env.unset("OLLAMA_BASE_URL");
  auto ollama = provider_factory("ollama", "llama3");
  ASSERT_TRUE(ollama.ok());
  EXPECT_EQ((*ollama)->model_id(), "llama3");
  EXPECT_FALSE((*ollama)->supports_strict_schema());
  EXPECT_EQ((*ollama)->wire_profile().provider, "ollama");
}

TEST(ProviderFactory, SettingsPerProvider) {
  Env env;
  env.set("OPENAI_API_KEY", "sk-test-SECRET");
  env.set("GEMINI_API_KEY", "sk-test-SECRET");
  env.set("OPENAI_BASE_URL", "http://127.0.0.1:9/v1");
  env.set("REDUVEZ_AI_LLM_TIMEOUT_SECS", "+30");
  auto mini = provider_factory("openai", "gpt-5-mini");
  ASSERT_TRUE(mini.ok());
  // The cast to a reference throws if the factory built another client type, which fails the test.
  const auto& m = dynamic_cast<const OpenAiClient&>(**mini);
  EXPECT_TRUE(m.settings().reasoning_effort_profile);
  EXPECT_TRUE(m.settings().strict_schema);
  EXPECT_TRUE(m.settings().price_usage);
  EXPECT_EQ(m.settings().token_field, "max_completion_tokens");
  // The chat path is appended to the configured base URL.
  EXPECT_EQ(m.address(), "http://127.0.0.1:9/v1/chat/completions");
  EXPECT_EQ(m.agent(), build_http_agent(30));
  // The reasoning effort profile depends on the model: on for gpt-5-mini, off for gpt-4o with the
  // same provider and environment.
  auto four_o = provider_factory("openai", "gpt-4o");
  EXPECT_FALSE(dynamic_cast<const OpenAiClient&>(**four_o).settings().reasoning_effort_profile);

  // Surrounding spaces are trimmed, and the blank value set further down counts as no fixed
  // effort.
  env.set("REDUVEZ_GEMINI_REASONING_EFFORT", " high ");
  auto gemini = provider_factory("gemini", "gemini-3.5-flash");
  const auto& g = dynamic_cast<const OpenAiClient&>(**gemini);
  EXPECT_EQ(g.settings().fixed_reasoning_effort, std::optional<std::string>("high"));
  EXPECT_FALSE(g.settings().reasoning_effort_profile);
  EXPECT_FALSE(g.settings().strict_schema);
  EXPECT_EQ(g.settings().base_url, kGeminiBaseUrl);
  env.set("REDUVEZ_GEMINI_REASONING_EFFORT", "   ");
  // The factory's result is a temporary that lives to the end of this statement, so the settings
  // are read in place and no reference to them is kept.
  EXPECT_EQ(dynamic_cast<const OpenAiClient&>(**provider_factory("gemini", "g")).settings().fixed_reasoning_effort,
            std::nullopt);

  env.unset("OPENAI_BASE_URL");
  EXPECT_EQ(dynamic_cast<const OpenAiClient&>(**provider_factory("openai", "g")).settings().base_url,
            kOpenAiDefaultBaseUrl);
  env.set("REDUVEZ_AI_LLM_TIMEOUT_SECS", "18446744073709551615");
  EXPECT_EQ(dynamic_cast<const OpenAiClient&>(**provider_factory("openai", "g")).agent(),
            build_http_agent(std::numeric_limits<std::uint64_t>::max()));
}

TEST(MockClient, AnswersOnceThenFails) {
  // The model name passed for the mock provider is not used: the client reports "mock".
  auto made = provider_factory("mock", "x");
  ASSERT_TRUE(made.ok());
  const LlmClient& mock = **made;
  EXPECT_EQ(mock.model_id(), "mock");
  EXPECT_EQ(mock.wire_profile(), in_process_profile());
  EXPECT_EQ(mock.count_tokens({ChatMessage::user(std::string(40, 'a'))}), 10u);
  auto first = mock.complete(CompletionRequest{});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->content, "mock");
  EXPECT_EQ(first->finish_reason, FinishReason::Stop);
  EXPECT_TRUE(first->tool_calls.empty());
  EXPECT_FALSE(first->usage.has_value());
  // Running out is permanent, so the second call after the script's end fails in the same way as
  // the first.
  for (int i = 0; i < 2; ++i) {
    auto next = mock.complete(CompletionRequest{});
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error().display(), "llm backend error: mock: no scripted responses left");
  }
}

TEST(MockClient, ConcurrentCallersGetEachResponseOnce) {
  // Repeated with a fresh client to give the threads many chances to collide over the single
  // scripted response.
  for (int round = 0; round < 20; ++round) {
    auto made = provider_factory("mock", "x");
    const LlmClientHandle mock = *made;
    std::atomic<int> answers{0}, failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] { (mock->complete(CompletionRequest{}).ok() ? answers : failures)++; });
    // Joined before the counters are read, and before the variables the threads hold by reference
    // go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(answers.load(), 1);
    EXPECT_EQ(failures.load(), 7);
  }
  // Only the second response has text, so the empty, "second", empty sequence shows that the
  // script is served from the front.
  std::deque<CompletionResponse> script(3);
  script[1].content = "second";
  const MockClient three("m", std::move(script));
  EXPECT_EQ(three.complete({})->content, "");
  EXPECT_EQ(three.complete({})->content, "second");
  EXPECT_TRUE(three.complete({}).ok());
  EXPECT_FALSE(three.complete({}).ok());
}

}  // namespace
}  // namespace viduvurar::llm
