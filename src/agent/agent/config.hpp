// AgentConfig: the settings an agent run and a discovery search read. A
// default-constructed value is the host's default configuration; the run
// copies nothing back into it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "agent/agent/prompts.hpp"
#include "agent/agent/proposal_operator.hpp"
#include "agent/agent/verifier.hpp"
#include "agent/graph/graph_store.hpp"

namespace viduvurar::agent {

struct AgentConfig {
  float temperature = 0.0f;             // copied into every request of the loop
  std::optional<std::uint64_t> seed = 1;  // likewise; none: the requests carry no seed
  std::uint32_t max_react_steps = 6;    // model calls per task attempt
  std::uint32_t max_tool_attempts = 3;  // tries of a retryable failing tool call (0 counts as 1)
  std::uint32_t drift_bound = 5;        // violations a run survives; past it the next passing check is drift
  std::uint32_t max_replans = 3;        // replans before a run ends "incomplete"
  std::uint32_t max_repairs = 2;        // discovery only: repairs per rejected candidate
  std::uint64_t recall_context_k = 5;   // 0: no recall in execution calls
  RecallContext recall_context;         // stamped onto the execution calls' recalls
  std::shared_ptr<Verifier> verifier;   // none: the critics ask the language model
  std::shared_ptr<ProposalOperator> proposal_operator;  // discovery only; required there
  PromptLibrary prompts;                // overrides of the shipped system prompts
};

}  // namespace viduvurar::agent
