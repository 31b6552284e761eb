// Completer: the one-call completion channel handed to a proposal operator
// for a single `propose` or `repair` call, and ProposalError, what proposal
// operators fail with.
//
// A completer is valid only during the operator call it was handed to. Its
// budget-guarded implementation (guarded_completer.hpp) tests the search's
// budget before and after the call and records the call; its errors are the
// client's LlmError unchanged, or an operator failure whose text is that of
// a budget refusal.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "common/result.hpp"
#include "llm/completion.hpp"

namespace viduvurar::agent {

class ProposalError {
 public:
  ProposalError(llm::LlmError e) : v_(std::move(e)) {}  // NOLINT implicit
  static ProposalError operator_failure(std::string text) { return ProposalError(Failure{std::move(text)}); }

  bool is_llm() const noexcept { return v_.index() == 0; }
  const llm::LlmError* llm_error() const noexcept { return std::get_if<llm::LlmError>(&v_); }
  // The failure text (operator failures only).
  const std::string& failure_text() const { return std::get<Failure>(v_).text; }

  // The LlmError's own text, or "proposal operator failed: {}".
  std::string display() const;

 private:
  struct Failure {
    std::string text;
  };
  explicit ProposalError(Failure f) : v_(std::move(f)) {}
  std::variant<llm::LlmError, Failure> v_;
};

class Completer {
 public:
  virtual ~Completer() = default;
  virtual Result<llm::CompletionResponse, ProposalError> complete(const llm::CompletionRequest& request) = 0;
};

}  // namespace viduvurar::agent
