// What the run-loop tests share: a scripted language model that keeps every
// request, response builders (usage 10 in, 5 out, no cost unless said), and
// counting tools: probe answers "ok", writer declares a write root, boom
// fails "boom".
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "agent/agent/agent.hpp"
#include "llm/mock_client.hpp"
#include "llm/reply_json.hpp"
#include "sql/json/render.hpp"

namespace viduvurar::agent::testing {

// Stands in for the language model and the tools of an agent run. The builders make the responses
// a test scripts, RecordingClient stores each request before passing it to the mock client, and
// CountingTool counts its calls while test_tools puts three of them in a registry. Counters are
// held by shared_ptr, so a test keeps reading its ToolCounters after the registry has gone
// elsewhere. Recorded requests are guarded by a mutex and the counters are atomic, so both can be
// read while a run is active on another thread.
class RecordingClient final : public llm::LlmClient {
 public:
  RecordingClient(std::string model, std::deque<llm::CompletionResponse> script)
      : inner_(std::move(model), std::move(script)) {}

  Result<llm::CompletionResponse, llm::LlmError> complete(
      const llm::CompletionRequest& request) const override {
    {
      std::lock_guard lock(mu_);
      // Stored before the inner client answers, so a request counts even when that call returns an
      // error. The lock ends with this block and is not held during the inner call.
      requests_.push_back(request);
    }
    return inner_.complete(request);
  }
  std::string_view model_id() const noexcept override { return inner_.model_id(); }

  std::vector<llm::CompletionRequest> requests() const {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, so the caller can walk it while further requests arrive.
    return requests_;
  }
  std::size_t calls() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }

 private:
  llm::MockClient inner_;
  mutable std::mutex mu_;
  mutable std::vector<llm::CompletionRequest> requests_;
};

// The text must be valid JSON: value() is taken without looking at the result first.
inline sql::JsonValue parse(std::string_view text) { return llm::read_reply_json(text).value(); }

inline llm::Usage usage(std::optional<double> cost = std::nullopt) { return llm::Usage{10, 5, cost}; }

inline llm::CompletionResponse answer(std::string text, std::optional<llm::Usage> u = usage()) {
  llm::CompletionResponse r;
  r.content = std::move(text);
  r.usage = u;
  return r;
}

struct Call {
  std::string name;
  std::string arguments = "{}";
};

inline llm::CompletionResponse tool_calls(std::vector<Call> calls, std::optional<llm::Usage> u = usage()) {
  llm::CompletionResponse r;
  r.finish_reason = llm::FinishReason::ToolUse;
  r.usage = u;
  // Ids are numbered within one response: two calls become call-1 and call-2, and the next
  // response starts at call-1 again.
  int n = 0;
  for (Call& c : calls)
    r.tool_calls.push_back({"call-" + std::to_string(++n), std::move(c.name), parse(c.arguments)});
  return r;
}

inline llm::CompletionResponse plan(std::string arguments, std::optional<llm::Usage> u = usage()) {
  // The arguments are JSON text, parsed by tool_calls, and the single call gets the id call-1.
  return tool_calls({{"submit_plan", std::move(arguments)}}, u);
}

inline llm::CompletionResponse verdict(bool satisfied) {
  return tool_calls({{"verdict", satisfied ? R"({"satisfied":true})" : R"({"satisfied":false})"}});
}

// Counts its calls; optionally runs an action inside each call.
class CountingTool final : public Tool {
 public:
  enum class Mode { Ok, Writer, Boom };
  CountingTool(std::string name, Mode mode, std::shared_ptr<std::atomic<int>> counter,
               std::function<void()> during = {})
      : name_(std::move(name)), mode_(mode), counter_(std::move(counter)), during_(std::move(during)) {}

  ToolSpec spec() const override { return {name_, "test tool " + name_, parse(R"({"type":"object"})")}; }
  ToolPermissions permissions() const override {
    ToolPermissions p;
    if (mode_ == Mode::Writer) p.filesystem = FilesystemPermissions{{}, {"/w"}};
    return p;
  }
  Result<std::string, ToolError> call(const sql::JsonValue&) override {
    // Counted before the action and before the failure, so boom's calls count too, and an action
    // run during the first call already reads 1.
    ++*counter_;
    if (during_) during_();
    if (mode_ == Mode::Boom) return Err{ToolError::failed(name_, "boom")};
    return std::string(mode_ == Mode::Writer ? "written" : "ok");
  }

 private:
  std::string name_;
  Mode mode_;
  std::shared_ptr<std::atomic<int>> counter_;
  std::function<void()> during_;
};

struct ToolCounters {
  std::shared_ptr<std::atomic<int>> probe = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> writer = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> boom = std::make_shared<std::atomic<int>>(0);
};

// The action is attached to probe only; writer and boom just count and answer.
inline ToolRegistry test_tools(const ToolCounters& c, std::function<void()> during_probe = {}) {
  ToolRegistry r;
  r.register_tool(
      std::make_unique<CountingTool>("probe", CountingTool::Mode::Ok, c.probe, std::move(during_probe)));
  r.register_tool(std::make_unique<CountingTool>("writer", CountingTool::Mode::Writer, c.writer));
  r.register_tool(std::make_unique<CountingTool>("boom", CountingTool::Mode::Boom, c.boom));
  return r;
}

using sql::compact_json;

// The text of a request's user message.
inline std::string user_text(const llm::CompletionRequest& r) {
  // The first user message wins; a request without one gives an empty string.
  for (const llm::ChatMessage& m : r.messages)
    if (const auto* u = std::get_if<llm::UserMessage>(&m.body)) return u->content;
  return {};
}

}  // namespace viduvurar::agent::testing
