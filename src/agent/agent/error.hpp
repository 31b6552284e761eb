// AgentError: the failure of an agent run or a discovery search.
//
// Kinds and texts:
//   Budget            the BudgetError's text (budget_error_text)
//   Llm               the LlmError's text, exactly
//   Message           "agent: {}" (the loop's free messages: "goal vanished",
//                     "plan missing 'goal'", "proposer: ...", ...)
//   TracePersistence  "failed to persist LLM traces ({confirmed} confirmed; {retained} retained)"
//   Graph             the GraphError's text (memory-store failures included,
//                     a cancellation as the store reports it)
//
// Every error carries the run's RunUsage as it was when the run failed (the
// recovery information a host shows), set by whoever ends the run. A trace
// persistence failure also carries the graph error that stopped the
// recording, how many of the batch's traces were stored, and every record of
// the batch so that the host can store or inspect them later.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agent/agent/budget.hpp"
#include "agent/agent/prompts.hpp"
#include "agent/graph/error.hpp"
#include "agent/graph/trace_format.hpp"
#include "common/error_kind.hpp"
#include "llm/completion.hpp"

namespace viduvurar::agent {

struct RetainedTrace {
  LlmCallRecord record;
  std::string request_hash;
  ResolvedPrompt prompt;
};

struct TracePersistenceFailure {
  RunUsage usage;  // a snapshot taken when the recording failed
  GraphError cause;
  std::size_t confirmed = 0;
  std::vector<RetainedTrace> retained;
};

class AgentError {
 public:
  AgentError(BudgetError e) : v_(std::move(e)) {}              // NOLINT implicit
  AgentError(llm::LlmError e) : v_(std::move(e)) {}            // NOLINT implicit
  AgentError(GraphError e) : v_(std::move(e)) {}               // NOLINT implicit
  AgentError(TracePersistenceFailure e) : v_(std::move(e)) {}  // NOLINT implicit
  static AgentError message(std::string text) { return AgentError(Message{std::move(text)}); }

  const BudgetError* budget() const noexcept { return std::get_if<BudgetError>(&v_); }
  const llm::LlmError* llm() const noexcept { return std::get_if<llm::LlmError>(&v_); }
  const GraphError* graph() const noexcept { return std::get_if<GraphError>(&v_); }
  const TracePersistenceFailure* trace_persistence() const noexcept {
    return std::get_if<TracePersistenceFailure>(&v_);
  }
  // The free message (without the "agent: " prefix), or null.
  const std::string* free_message() const noexcept {
    const Message* m = std::get_if<Message>(&v_);
    return m ? &m->text : nullptr;
  }

  std::string display() const;
  ErrorKind error_kind() const noexcept;

  // The run's usage when it failed.
  const std::optional<RunUsage>& usage() const noexcept { return usage_; }
  void set_usage(const RunUsage& usage) { usage_ = usage; }

 private:
  struct Message {
    std::string text;
  };
  explicit AgentError(Message m) : v_(std::move(m)) {}

  std::variant<BudgetError, llm::LlmError, Message, TracePersistenceFailure, GraphError> v_;
  std::optional<RunUsage> usage_;
};

}  // namespace viduvurar::agent
