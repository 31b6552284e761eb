// PromptLibrary: the system prompts of every language-model call the agent
// makes. Six shipped texts (version 1), one per role, and optional
// versioned overrides supplied by the host.
//
// Invariants:
// - The shipped texts are fixed: they are the system's interface to the
//   language model, and each one's BLAKE3 digest is recorded as the
//   provenance of every traced call (changing a text changes its digest).
// - Resolving never fails and never changes the library; it copies the text,
//   so a resolved prompt outlives a replaced library.
// - Override versions are not checked (0 is accepted; a version need not be
//   above the shipped 1).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/graph/error.hpp"
#include "agent/graph/graph_store.hpp"
#include "common/result.hpp"

namespace viduvurar::agent {

enum class PromptId : std::uint8_t {
  Planner = 0,
  Execute,
  Reflect,
  ConstraintCritic,
  AcceptanceCritic,
  Proposer
};

inline constexpr std::size_t kPromptCount = 6;

// "planner", "execute", "reflect", "constraint_critic", "acceptance_critic",
// "proposer".
std::string_view prompt_id_name(PromptId id) noexcept;
// Exact, case-sensitive; else "unknown prompt id '{}'
// (planner|execute|reflect|constraint_critic|acceptance_critic|proposer)".
Result<PromptId, std::string> parse_prompt_id(std::string_view text);

// The shipped text of a role.
std::string_view shipped_prompt(PromptId id) noexcept;

struct ResolvedPrompt {
  PromptId id = PromptId::Planner;
  std::string text;
  std::uint32_t version = 1;
  bool overridden = false;
  std::string digest;  // BLAKE3 of the text, 64 lower-case hex digits
};

class PromptLibrary {
 public:
  struct Override {
    std::string text;
    std::uint32_t version = 0;
  };

  // Stores or replaces the override of the id.
  void set(PromptId id, std::uint32_t version, std::string text);
  const std::optional<Override>& get(PromptId id) const noexcept {
    return overrides_[static_cast<std::size_t>(id)];
  }
  bool empty() const noexcept;

  ResolvedPrompt resolve(PromptId id) const;

 private:
  std::array<std::optional<Override>, kPromptCount> overrides_;
};

// A library of the overrides stored in the store's region as atoms of kind
// "prompt" (at most the first 1024 by id): the atom's text is the prompt
// text, its payload's "name" one of the six ids (any other name, or none, is
// ignored) and its "version" an unsigned 32-bit integer (0 when absent or not
// one). Per id the highest version wins; on equal versions the later atom.
Result<PromptLibrary, GraphError> load_prompt_library(GraphStore& store);

// BLAKE3 of the bytes, 64 lower-case hex digits.
std::string blake3_hex(std::string_view bytes);

}  // namespace viduvurar::agent
