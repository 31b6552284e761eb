/*
 * Gives operators that implement only propose a repair that succeeds with an empty list, without
 * calling the Completer.
 */
#include "agent/agent/proposal_operator.hpp"

namespace viduvurar::agent {

Result<std::vector<Candidate>, ProposalError> ProposalOperator::repair(const ProposalContext&,
                                                                       const RejectedCandidate&, Completer&) {
  return std::vector<Candidate>{};
}

}  // namespace viduvurar::agent
