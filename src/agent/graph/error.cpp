/*
 * Builds the graph's errors, turns them into messages and sorts them into the general error kinds.
 * Factories record a kind plus a text or a number, and display and error_kind later switch on that
 * kind, so text_ and id_ mean different things from one kind to the next. A new kind needs a case
 * in display, and one in error_kind unless Programming fits it.
 */
#include "agent/graph/error.hpp"

#include <fmt/format.h>

namespace viduvurar::agent {

// The shared base of the three payload errors below. missing_string("audit", "action_id") ends up
// displayed as "malformed audit payload: missing string 'action_id'", with the first word added by
// display.
GraphError GraphError::malformed(std::string_view atom_kind, std::string detail) {
  GraphError e(Kind::Malformed);
  e.text_ = fmt::format("{} payload: {}", atom_kind, detail);
  return e;
}

GraphError GraphError::missing_string(std::string_view atom_kind, std::string_view field) {
  return malformed(atom_kind, fmt::format("missing string '{}'", field));
}

GraphError GraphError::missing_integer(std::string_view atom_kind, std::string_view field) {
  return malformed(atom_kind, fmt::format("missing integer '{}'", field));
}

GraphError GraphError::unknown_value(std::string_view atom_kind, std::string_view field,
                                     std::string_view text) {
  return malformed(atom_kind, fmt::format("unknown {} '{}'", field, text));
}

GraphError GraphError::too_large(std::uint64_t limit, std::string_view atom_kind) {
  // The id slot carries the limit here, not an atom id: too_large(10000, "task") displays as
  // "belief graph exceeds 10000 task atoms".
  GraphError e = with_id(Kind::TooLarge, limit);
  e.text_ = std::string(atom_kind);
  return e;
}

// Keeps the store's own classification: error_kind returns the kind given here and display returns
// the text without a prefix.
GraphError GraphError::memory(std::string text, ErrorKind error_kind, std::uint16_t tag, bool interrupted) {
  GraphError e(Kind::Memory);
  e.text_ = std::move(text);
  e.memory_kind_ = error_kind;
  e.tag_ = tag;
  e.interrupted_ = interrupted;
  return e;
}

GraphError GraphError::unsupported(std::string operation) {
  GraphError e(Kind::Unsupported);
  e.text_ = std::move(operation);
  return e;
}

std::string GraphError::display() const {
  // Has no default label, so a compiler that checks enum switches can point out a kind without a
  // message; such a kind would display as empty text.
  switch (kind_) {
    case Kind::Memory: return text_;
    case Kind::Malformed: return "malformed " + text_;
    case Kind::TaskNotFound: return fmt::format("task {} not found", id_);
    case Kind::TooLarge: return fmt::format("belief graph exceeds {} {} atoms", id_, text_);
    case Kind::SelfModelExists:
      return "a self-model already exists; it is write-once (use supersede_self_model)";
    case Kind::NoSelfModel: return "no self-model exists to supersede; call set_self_model first";
    case Kind::SelfModelNotFound: return fmt::format("self-model {} not found", id_);
    case Kind::GoalNotFound: return fmt::format("goal {} not found", id_);
    case Kind::GoalMutable:
      return fmt::format("goal {} is mutable; co-instantiation anchors must be immutable", id_);
    case Kind::SelfModelMutable:
      return fmt::format("self-model {} is mutable; co-instantiation anchors must be immutable", id_);
    case Kind::SelfModelChainCorrupt: return "self-model version chain is not single-headed (corruption)";
    case Kind::SelfModelSuperseded:
      return fmt::format("self-model {} is already superseded; cannot branch", id_);
    case Kind::PurgeRefused:
      return "eviction refused: PurgeRegion would destroy the audit/self-model chain (pass force=true)";
    case Kind::NoTraces: return "no llm_trace atoms recorded to replay";
    case Kind::CandidateNotFound: return fmt::format("candidate atom {} not found", id_);
    case Kind::Unsupported: return fmt::format("{} is not supported by this build's memory store yet", text_);
  }
  return {};
}

ErrorKind GraphError::error_kind() const noexcept {
  switch (kind_) {
    case Kind::TooLarge: return ErrorKind::Operational;
    case Kind::SelfModelChainCorrupt: return ErrorKind::Integrity;
    case Kind::Unsupported: return ErrorKind::NotSupported;
    case Kind::Memory: return memory_kind_;
    // Takes in the remaining kinds, among them Malformed, the not-found kinds and PurgeRefused. A
    // new kind lands here without any compiler warning.
    default: return ErrorKind::Programming;
  }
}

}  // namespace viduvurar::agent
