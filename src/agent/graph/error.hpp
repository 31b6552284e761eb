// GraphError: the one error of the belief graph. It wraps every memory-store
// failure unchanged and adds the graph's own refusals; its display text is
// what the agent, the host and the tools show.
//
//   Memory                  the memory store's own text, unchanged
//   Malformed               "malformed {kind} payload: {detail}"
//   TaskNotFound            "task {} not found"
//   TooLarge                "belief graph exceeds {limit} {kind} atoms"
//   SelfModelExists         "a self-model already exists; it is write-once (use supersede_self_model)"
//   NoSelfModel             "no self-model exists to supersede; call set_self_model first"
//   SelfModelNotFound       "self-model {} not found"
//   GoalNotFound            "goal {} not found"
//   GoalMutable             "goal {} is mutable; co-instantiation anchors must be immutable"
//   SelfModelMutable        "self-model {} is mutable; co-instantiation anchors must be immutable"
//   SelfModelChainCorrupt   "self-model version chain is not single-headed (corruption)"
//   SelfModelSuperseded     "self-model {} is already superseded; cannot branch"
//   PurgeRefused            "eviction refused: PurgeRegion would destroy the audit/self-model chain (pass
//   force=true)" NoTraces                "no llm_trace atoms recorded to replay" CandidateNotFound "candidate
//   atom {} not found" Unsupported             "{operation} is not supported by this build's memory store
//   yet"
//
// Malformed details are one of "missing integer '{}'", "missing string '{}'"
// and "unknown {} '{}'" (field, then the offending text). Ids are decimal.
//
// Python exception kinds: TooLarge operational, SelfModelChainCorrupt
// integrity, Memory the memory store's own mapping, Unsupported
// not-supported, every other kind programming.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/error_kind.hpp"

namespace viduvurar::agent {

class GraphError {
 public:
  enum class Kind : std::uint8_t {
    Memory = 0,
    Malformed,
    TaskNotFound,
    TooLarge,
    SelfModelExists,
    NoSelfModel,
    SelfModelNotFound,
    GoalNotFound,
    GoalMutable,
    SelfModelMutable,
    SelfModelChainCorrupt,
    SelfModelSuperseded,
    PurgeRefused,
    NoTraces,
    CandidateNotFound,
    Unsupported,
  };

  static GraphError malformed(std::string_view atom_kind, std::string detail);
  static GraphError missing_string(std::string_view atom_kind, std::string_view field);
  static GraphError missing_integer(std::string_view atom_kind, std::string_view field);
  static GraphError unknown_value(std::string_view atom_kind, std::string_view field, std::string_view text);
  static GraphError task_not_found(std::uint64_t id) { return with_id(Kind::TaskNotFound, id); }
  static GraphError too_large(std::uint64_t limit, std::string_view atom_kind);
  static GraphError self_model_exists() { return GraphError(Kind::SelfModelExists); }
  static GraphError no_self_model() { return GraphError(Kind::NoSelfModel); }
  static GraphError self_model_not_found(std::uint64_t id) { return with_id(Kind::SelfModelNotFound, id); }
  static GraphError goal_not_found(std::uint64_t id) { return with_id(Kind::GoalNotFound, id); }
  static GraphError goal_mutable(std::uint64_t id) { return with_id(Kind::GoalMutable, id); }
  static GraphError self_model_mutable(std::uint64_t id) { return with_id(Kind::SelfModelMutable, id); }
  static GraphError self_model_chain_corrupt() { return GraphError(Kind::SelfModelChainCorrupt); }
  static GraphError self_model_superseded(std::uint64_t id) { return with_id(Kind::SelfModelSuperseded, id); }
  static GraphError purge_refused() { return GraphError(Kind::PurgeRefused); }
  static GraphError no_traces() { return GraphError(Kind::NoTraces); }
  static GraphError candidate_not_found(std::uint64_t id) { return with_id(Kind::CandidateNotFound, id); }
  // A memory-store failure: its display text, its Python exception kind and
  // its fixed memory-error tag.
  static GraphError memory(std::string text, ErrorKind error_kind, std::uint16_t tag, bool interrupted);
  // A memory-store operation this build does not have yet, by name.
  static GraphError unsupported(std::string operation);

  Kind kind() const noexcept { return kind_; }
  // The atom id of the id-carrying kinds; the limit of TooLarge.
  std::uint64_t id() const noexcept { return id_; }
  // Memory kind: the memory store's error tag (7 is a refused link cycle).
  std::uint16_t memory_tag() const noexcept { return tag_; }
  bool is_link_cycle() const noexcept { return kind_ == Kind::Memory && tag_ == kMemoryLinkCycleTag; }
  // A memory-store failure caused by the cancellation token.
  bool is_interrupted() const noexcept { return interrupted_; }

  static constexpr std::uint16_t kMemoryLinkCycleTag = 7;

  std::string display() const;
  ErrorKind error_kind() const noexcept;

 private:
  explicit GraphError(Kind kind) : kind_(kind) {}
  static GraphError with_id(Kind kind, std::uint64_t id) {
    GraphError e(kind);
    e.id_ = id;
    return e;
  }

  Kind kind_;
  std::uint64_t id_ = 0;
  ErrorKind memory_kind_ = ErrorKind::Operational;
  std::uint16_t tag_ = 0;
  bool interrupted_ = false;
  std::string text_;  // Memory: the store's text; Malformed: "{kind} payload: {detail}"; TooLarge: the kind;
                      // Unsupported: the operation
};

}  // namespace viduvurar::agent
