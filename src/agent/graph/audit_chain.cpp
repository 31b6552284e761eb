// The audit chain: appending co-instantiation checks and replaying them.
#include <unordered_map>

#include <fmt/format.h>

#include "agent/graph/belief_graph.hpp"
#include "agent/graph/payload_read.hpp"

namespace viduvurar::agent {
namespace {

// A goal or self-model anchor must exist and be immutable.
Result<void, GraphError> check_anchor_atom(GraphStore& store, std::uint64_t id, bool goal) {
  const auto atom = VIDU_TRY(store.fetch_one(id));
  if (!atom) return Err{goal ? GraphError::goal_not_found(id) : GraphError::self_model_not_found(id)};
  // The flag only selects between the goal and self-model errors; the test is the same for both.
  if (!atom->immutable) return Err{goal ? GraphError::goal_mutable(id) : GraphError::self_model_mutable(id)};
  return {};
}

// Keeps a missing anchor apart from a mutable one, so each gets its own breach text.
enum class AnchorState : std::uint8_t { Missing, Immutable, Mutable };

void check_anchor(std::vector<std::pair<std::uint64_t, std::string>>& breaches, std::uint64_t audit_id,
                  std::string_view label, std::uint64_t anchor, AnchorState state) {
  if (state == AnchorState::Mutable)
    breaches.emplace_back(audit_id, fmt::format("{} anchor {} is mutable", label, anchor));
  if (state == AnchorState::Missing)
    breaches.emplace_back(audit_id, fmt::format("{} anchor {} is missing", label, anchor));
}

}  // namespace

Result<std::uint64_t, GraphError> BeliefGraph::append_audit_check(CoInstantiationCheck check,
                                                                  std::uint64_t action_atom) {
  // Both anchors are checked before the lock and before anything is stored, so a bad one leaves
  // the chain untouched.
  VIDU_TRY(check_anchor_atom(*store_, check.goal_ref, true));
  VIDU_TRY(check_anchor_atom(*store_, check.self_model_ref, false));
  // One lock per engine and region for every handle of the process; the
  // predecessor is read afresh each time, so a record appended through
  // another handle, or one whose edges failed, is still linked to.
  std::lock_guard lock(*chain_lock_);
  // Stays empty for the first record, matching the empty value verify_chain starts from. A newest
  // record that cannot be decoded stops the append.
  std::string prev;
  if (const auto newest = VIDU_TRY(store_->fetch_last(kKindAudit)))
    prev = VIDU_TRY(decode_check_record(newest->payload)).this_hash;
  check.version = 1;
  const std::int64_t now = now_micros();
  check.timestamp_micros = static_cast<std::uint64_t>(now);
  check.prev_hash = std::move(prev);
  // Must come after version, timestamp and prev_hash are set, and before the payload is built:
  // verify_chain recomputes the hash from the stored record.
  check.this_hash = check_hash(check);
  NewGraphAtom atom;
  atom.kind = std::string(kKindAudit);
  atom.text = check.action_id;
  atom.payload = audit_payload(check);
  atom.importance = 0.0f;
  atom.confidence = check.verdict == CheckVerdict::Pass ? 1.0f : 0.0f;
  atom.immutable = true;
  // The record is stored before its edges, so a failed link returns an error while the record
  // stays in the chain.
  const std::uint64_t id = VIDU_TRY(store_->remember(atom));
  VIDU_TRY(link(id, action_atom, EdgeKind::DerivedFrom));
  VIDU_TRY(link(id, check.goal_ref, EdgeKind::Refines));
  return id;
}

// Decodes without verifying; the first record that cannot be decoded fails the whole export.
Result<std::vector<CoInstantiationCheck>, GraphError> BeliefGraph::export_audit_trail() {
  const auto atoms = VIDU_TRY(list_kind(kKindAudit, kAuditLimit));
  std::vector<CoInstantiationCheck> out;
  out.reserve(atoms.size());
  for (const GraphAtom& a : atoms) out.push_back(VIDU_TRY(decode_check_record(a.payload)));
  return out;
}

// Collects breaches instead of stopping at the first. Failed reads and undecodable records are
// errors, not breaches.
Result<ChainReport, GraphError> BeliefGraph::verify_chain() {
  const auto atoms = VIDU_TRY(list_kind(kKindAudit, kAuditLimit));
  std::vector<CoInstantiationCheck> records;
  records.reserve(atoms.size());
  for (const GraphAtom& a : atoms) records.push_back(VIDU_TRY(decode_check_record(a.payload)));

  // Many records share a goal and self-model, so each anchor is fetched once and its state reused.
  std::unordered_map<std::uint64_t, AnchorState> anchors;
  for (const CoInstantiationCheck& r : records) {
    for (std::uint64_t ref : {r.goal_ref, r.self_model_ref}) {
      if (anchors.contains(ref)) continue;
      const auto atom = VIDU_TRY(store_->fetch_one(ref));
      anchors[ref] = !atom             ? AnchorState::Missing
                     : atom->immutable ? AnchorState::Immutable
                                       : AnchorState::Mutable;
    }
  }
  ChainReport report;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::uint64_t id = atoms[i].id;
    if (!atoms[i].immutable) report.breaches.emplace_back(id, "audit atom is not immutable");
    // The loop above has entered each reference, so the lookup cannot add a default Missing.
    check_anchor(report.breaches, id, "goal", records[i].goal_ref, anchors[records[i].goal_ref]);
    check_anchor(report.breaches, id, "self-model", records[i].self_model_ref,
                 anchors[records[i].self_model_ref]);
  }
  std::string prev;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::uint64_t id = atoms[i].id;
    if (records[i].prev_hash != prev)
      report.breaches.emplace_back(id, "prev_hash does not link to predecessor");
    if (check_hash(records[i]) != records[i].this_hash)
      report.breaches.emplace_back(id, "this_hash does not match recomputed hash");
    // Carries the stored hash, not the recomputed one, so a fault is reported where it lies. In a
    // chain A, B, C, changed content in B breaks only B's own hash; with B gone, C no longer links
    // to A.
    prev = records[i].this_hash;
  }
  report.total_checks = records.size();
  // An empty chain is valid, with zero checks.
  report.valid = report.breaches.empty();
  return report;
}

}  // namespace viduvurar::agent
