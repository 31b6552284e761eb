/*
 * Delegates an LLM error's text and prefixes an operator failure with its origin.
 */
#include "agent/agent/completer.hpp"

namespace viduvurar::agent {

std::string ProposalError::display() const {
  if (const llm::LlmError* e = llm_error()) return e->display();
  return "proposal operator failed: " + failure_text();
}

}  // namespace viduvurar::agent
