// Verifier: an external, deterministic checker that the run loop's critics
// and the discovery search consult.
//
// The run loop's constraint critic and acceptance decision call `verify`
// and `attestation`; the discovery search calls `score`, `attestation` and
// `cross_check_batch`. A verifier without an attestation counts as not
// deterministic: discovery refuses to start with it and early acceptance
// never accepts through it.
//
// Defaults stand in for what a host object may leave out: `score` through
// `verify` (1.0 when satisfied, else 0.0, no cell, not terminal);
// `cross_check` confirms every request; `cross_check_batch` calls
// `cross_check` in order and stops at the first failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/graph/records.hpp"
#include "common/result.hpp"
#include "llm/completion.hpp"

namespace viduvurar::agent {

enum class VerifierRequestKind : std::uint8_t { Constraint = 0, Acceptance, Rank };

// "constraint", "acceptance", "rank".
std::string_view verifier_request_kind_name(VerifierRequestKind k) noexcept;

struct VerifierRequest {
  VerifierRequestKind kind = VerifierRequestKind::Constraint;
  Goal goal;
  std::vector<llm::ToolCall> tool_calls;                      // empty for rank
  std::vector<std::pair<std::string, std::string>> evidence;  // (label, text)
};

struct VerifyResult {
  bool satisfied = false;
  std::string reason;
};

struct ScoreResult {
  bool satisfied = false;
  double score = 0.0;
  std::string reason;
  std::string cell;
  bool terminal = false;
};

struct Attestation {
  std::string checker_id;
  std::string checker_version;
  bool operator==(const Attestation&) const = default;
};

// The verifier's failure text; shown "verifier failed: {}".
struct VerifierError {
  std::string text;
  std::string display() const { return "verifier failed: " + text; }
};

class Verifier {
 public:
  virtual ~Verifier() = default;

  virtual Result<VerifyResult, VerifierError> verify(const VerifierRequest& request) = 0;
  virtual Result<ScoreResult, VerifierError> score(const VerifierRequest& request);
  virtual std::optional<Attestation> attestation() = 0;
  virtual Result<bool, VerifierError> cross_check(const VerifierRequest& request);
  virtual Result<std::vector<bool>, VerifierError> cross_check_batch(
      const std::vector<VerifierRequest>& requests);
};

}  // namespace viduvurar::agent
