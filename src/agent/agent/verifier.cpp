/*
 * Supplies default scoring and cross-checking, so a host object needs only verify and attestation.
 * The derived methods make virtual calls, so overriding verify also changes score, and overriding
 * cross_check changes the batch.
 */
#include "agent/agent/verifier.hpp"

namespace viduvurar::agent {

std::string_view verifier_request_kind_name(VerifierRequestKind k) noexcept {
  switch (k) {
    case VerifierRequestKind::Constraint: return "constraint";
    case VerifierRequestKind::Acceptance: return "acceptance";
    case VerifierRequestKind::Rank: return "rank";
  }
  // Reached only by a value outside the enumeration.
  return {};
}

Result<ScoreResult, VerifierError> Verifier::score(const VerifierRequest& request) {
  VerifyResult v = VIDU_TRY(verify(request));
  ScoreResult s;
  s.satisfied = v.satisfied;
  s.score = v.satisfied ? 1.0 : 0.0;
  s.reason = std::move(v.reason);
  return s;
}

Result<bool, VerifierError> Verifier::cross_check(const VerifierRequest&) { return true; }

Result<std::vector<bool>, VerifierError> Verifier::cross_check_batch(
    const std::vector<VerifierRequest>& requests) {
  std::vector<bool> verdicts;
  verdicts.reserve(requests.size());
  // A failure discards the verdicts gathered so far.
  for (const VerifierRequest& r : requests) verdicts.push_back(VIDU_TRY(cross_check(r)));
  return verdicts;
}

}  // namespace viduvurar::agent
