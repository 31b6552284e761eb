// ProposalOperator: proposes candidate artifacts and repairs rejected ones
// for the discovery search, through a Completer handed to it for exactly one
// call. The built-in operator is the language-model proposer
// (agent/propose); host objects may implement it too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/agent/completer.hpp"
#include "agent/agent/prompts.hpp"
#include "agent/graph/records.hpp"
#include "common/result.hpp"
#include "sql/json/document.hpp"

namespace viduvurar::agent {

// One best-known artifact of the archive.
struct ArchiveEntry {
  sql::JsonValue artifact;  // null when the stored text does not parse
  std::uint64_t atom_id = 0;
  double score = 0.0;
};

struct ProposalContext {
  Goal goal;
  std::vector<ArchiveEntry> archive;  // best first
  ResolvedPrompt prompt;              // the resolved "proposer" prompt: the system text of every request
};

struct RejectedCandidate {
  std::string reason;
  sql::JsonValue artifact;
};

// One proposed artifact; the search reads only the artifact.
struct Candidate {
  sql::JsonValue artifact;
  std::string provenance;  // who made it ("proposed" for the language-model proposer)
};

class ProposalOperator {
 public:
  virtual ~ProposalOperator() = default;

  virtual Result<std::vector<Candidate>, ProposalError> propose(const ProposalContext& context,
                                                                Completer& completer) = 0;
  // Default: no repaired candidate.
  virtual Result<std::vector<Candidate>, ProposalError> repair(const ProposalContext& context,
                                                               const RejectedCandidate& rejected,
                                                               Completer& completer);
};

}  // namespace viduvurar::agent
