/*
 * Turns a stored failure into display text and a broad error kind. display visits the variant with
 * one overload for each alternative, while error_kind asks the graph and llm accessors and lets
 * the rest fall through to Agent.
 */
#include "agent/agent/error.hpp"

#include <fmt/format.h>

namespace viduvurar::agent {

std::string AgentError::display() const {
  struct Visitor {
    std::string operator()(const BudgetError& e) const { return e.display(); }
    std::string operator()(const llm::LlmError& e) const { return e.display(); }
    std::string operator()(const Message& m) const { return "agent: " + m.text; }
    std::string operator()(const TracePersistenceFailure& f) const {
      return fmt::format("failed to persist LLM traces ({} confirmed; {} retained)", f.confirmed,
                         f.retained.size());
    }
    std::string operator()(const GraphError& e) const { return e.display(); }
  };
  return std::visit(Visitor{}, v_);
}

ErrorKind AgentError::error_kind() const noexcept {
  // Checks only the variant's own alternative: a TracePersistenceFailure holds a GraphError as its
  // cause but still reports Agent.
  if (const GraphError* g = graph()) return g->error_kind();
  if (llm()) return ErrorKind::Llm;
  return ErrorKind::Agent;
}

}  // namespace viduvurar::agent
