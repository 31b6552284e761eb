// LlmProposer: the built-in proposal operator of the discovery search. For
// each propose or repair it writes one prompt, makes exactly one completion
// through the Completer it is handed, and decodes the reply into candidate
// artifacts.
//
// Two modes. Tool-call mode (the default) offers one tool, "propose", whose
// input schema is the artifact schema, with tool choice "any". Plain-JSON
// mode offers no tools and asks, under a structured-output schema with low
// reasoning effort, for {"candidates":[artifact..]}. Both read either form
// of reply: every tool call's arguments when there are tool calls, else the
// first balanced bracketed span of the text (brackets inside JSON strings do
// not count), parsed by the system's JSON reader (its nesting limit, no
// recursion): an array gives its elements, an object whose only member is
// "candidates" gives that member's elements (or the value itself when it is
// not an array), any other object is one candidate. A reply without usable
// JSON yields no candidate, which is not an error.
//
// Immutable after construction; shared between a configuration and the
// searches that use it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "agent/agent/proposal_operator.hpp"
#include "llm/completion.hpp"
#include "sql/json/document.hpp"

namespace viduvurar::agent {

struct LlmProposerOptions {
  float temperature = 0.9f;
  std::optional<std::uint32_t> max_tokens;
  std::optional<sql::JsonValue> artifact_schema;  // absent: {"type":"object"}
  bool plain_json = false;
};

class LlmProposer final : public ProposalOperator {
 public:
  using Options = LlmProposerOptions;

  explicit LlmProposer(Options options = {});

  Result<std::vector<Candidate>, ProposalError> propose(const ProposalContext& context,
                                                        Completer& completer) override;
  Result<std::vector<Candidate>, ProposalError> repair(const ProposalContext& context,
                                                       const RejectedCandidate& rejected,
                                                       Completer& completer) override;

  llm::ToolSpec propose_tool_spec() const;
  // Output schema, effort (plain-JSON mode), temperature and token limit.
  void configure_proposal_request(llm::CompletionRequest& request) const;

  const Options& options() const noexcept { return options_; }

 private:
  Result<std::vector<Candidate>, ProposalError> ask(const ProposalContext& context, std::string prompt,
                                                    Completer& completer) const;
  Options options_;
};

// The artifacts of a reply (see the header comment).
std::vector<sql::JsonValue> decode_candidates(const llm::CompletionResponse& response);

}  // namespace viduvurar::agent
