// MockClient: an in-process LlmClient that answers from a script instead of a
// service, for programs and tests without credentials or network. Each
// `complete` takes the response at the front of the script under the
// script's mutex (so concurrent calls never get the same response); an empty
// script gives Backend "mock: no scripted responses left". The request is not
// looked at, and nothing refills the script.
#pragma once

#include <deque>
#include <mutex>
#include <string>

#include "llm/completion.hpp"

namespace viduvurar::llm {

class MockClient final : public LlmClient {
 public:
  MockClient(std::string model, std::deque<CompletionResponse> script)
      : model_(std::move(model)), script_(std::move(script)) {}

  Result<CompletionResponse, LlmError> complete(const CompletionRequest& request) const override;
  std::string_view model_id() const noexcept override { return model_; }

 private:
  std::string model_;
  mutable std::mutex mu_;
  mutable std::deque<CompletionResponse> script_;
};

}  // namespace viduvurar::llm
