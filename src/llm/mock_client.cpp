/*
 * Answers calls from a scripted queue, moving the front response out before popping, since
 * pop_front destroys that element.
 */
#include "llm/mock_client.hpp"

namespace viduvurar::llm {

Result<CompletionResponse, LlmError> MockClient::complete(const CompletionRequest&) const {
  std::lock_guard lock(mu_);
  if (script_.empty()) return Err{LlmError::backend("mock: no scripted responses left")};
  CompletionResponse r = std::move(script_.front());
  script_.pop_front();
  return r;
}

}  // namespace viduvurar::llm
