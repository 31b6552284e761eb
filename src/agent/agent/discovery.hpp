// The discovery search: round after round a proposal operator proposes
// candidate artifacts, the verifier scores each, rejected ones are repaired
// a bounded number of times, accepted ones are stored as candidate atoms,
// the round's improvements are cross-checked in one batch and the confirmed
// ones minted as immutable verified atoms stamped with the verifier's
// attestation. The verifier alone gates minting.
//
// Bounded by the agent budget (proposals = propose calls, one per round;
// checker calls = score calls; tokens, cost, wall clock), by convergence
// (`max_idle_rounds` rounds in a row without a new best score), by a
// terminal mint, and minting by `max_mints`. Every language-model call goes
// through a budget-guarded completer and is charged and traced. Progress
// goes to standard error as "[discovery] " lines; texts that come from a
// model or a provider have their control characters escaped (\n, \u{..}),
// so no such text can start a line of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent/agent.hpp"

namespace viduvurar::agent {

enum class VerifiedKind : std::uint8_t { Construction = 0, Lemma };

// "verified_construction" or "verified_lemma".
std::string_view verified_atom_kind(VerifiedKind k) noexcept;
// "construction" or "lemma"; else "unknown verified kind '{}' (construction|lemma)".
Result<VerifiedKind, std::string> parse_verified_kind(std::string_view text);

struct DiscoveryGoal {
  Goal goal;
  VerifiedKind kind = VerifiedKind::Construction;
  double baseline_score = 0.0;
  std::uint64_t archive_width = 16;
  std::uint32_t max_idle_rounds = 5;
  std::uint32_t max_mints = 100;
};

struct DiscoveryReport {
  std::vector<std::uint64_t> minted;
  std::optional<std::uint64_t> verified;
  std::uint32_t proposals = 0;
  std::uint32_t checker_calls = 0;
  double best_score = 0.0;  // -inf when nothing was accepted
  std::optional<sql::JsonValue> best_artifact;
  double best_valid_score = 0.0;
  std::uint64_t valid_candidates = 0;
  std::optional<std::string> sample_reject_reason;
  std::uint64_t barren_rounds = 0;
  std::uint64_t cross_check_failures = 0;
  Termination terminated;
  bool chain_valid = false;
};

// Where the "[discovery] " lines go (one call per line, without its
// newline); standard error when empty.
using DiscoveryLog = std::function<void(std::string_view line)>;

Result<DiscoveryReport, AgentError> run_discovery(Agent& agent, const DiscoveryGoal& goal,
                                                  DiscoveryLog log = {});

// The text with its control characters (U+0000-U+001F, U+007F-U+009F)
// written as \n, \t, \r, \0 or \u{hex}.
std::string escape_control_characters(std::string_view text);

}  // namespace viduvurar::agent
