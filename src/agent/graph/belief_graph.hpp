// BeliefGraph: the agent's persistent model of its work, a typed view over
// one memory region (records.hpp lists the kinds and payloads).
//
// Invariants:
// - The graph's state is the region's atoms and edges; the handle holds only
//   the store, the cached self-model head (a mutex over an optional id, set
//   by writes and the first successful head lookup, never cleared) and the
//   chain lock. Handles over one region do not share caches.
// - Edges always go from the atom being written to an atom that exists:
//   task -refines-> goal, task -depends_on-> task, hypothesis -refines-> goal,
//   evidence/reflection/goal_status -derived_from-> what they are about,
//   audit -derived_from-> action then -refines-> goal, newer self_model
//   -supersedes-> the version it replaces. Weight 1.0, no evidence.
// - Writes are not transactional across steps: the atom is one `remember`,
//   each edge one `link`; a later failure returns its error and what was
//   stored before stays.
// - Whole-kind listings are bounded: 10000 tasks, 1000000 audit records,
//   1000000 traces, 4096 self-model versions; one atom more than the limit
//   fails with TooLarge before anything is decoded. Edge listings page at
//   1024 edges.
// - Readers stop at the first payload that does not decode (Malformed);
//   nothing partial is returned.
// - Audit appends and self-model writes serialise on one chain lock per
//   memory engine and region, shared by every handle of the process. An
//   append re-reads the newest audit atom each time, so that appends through
//   any handles (and after a failed edge) link to the real predecessor; a
//   self-model write makes its write-once or not-yet-superseded test and its
//   write under the same lock, so two handles cannot both write a first
//   version or both supersede one head.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/graph/audit_check.hpp"
#include "agent/graph/error.hpp"
#include "agent/graph/graph_store.hpp"
#include "agent/graph/records.hpp"
#include "common/result.hpp"

namespace viduvurar::agent {

inline constexpr std::uint64_t kTaskLimit = 10000;
inline constexpr std::uint64_t kAuditLimit = 1000000;
inline constexpr std::uint64_t kTraceLimit = 1000000;
inline constexpr std::uint64_t kSelfModelLimit = 4096;
inline constexpr std::uint64_t kEdgePageSize = 1024;

struct ChainReport {
  bool valid = true;
  std::uint64_t total_checks = 0;
  std::vector<std::pair<std::uint64_t, std::string>> breaches;  // (audit atom id, reason)
};

class BeliefGraph {
 public:
  explicit BeliefGraph(std::shared_ptr<GraphStore> store);

  GraphStore& store() const noexcept { return *store_; }
  const std::shared_ptr<GraphStore>& store_handle() const noexcept { return store_; }

  // ---- goals -----------------------------------------------------------------
  Result<std::uint64_t, GraphError> add_goal(const Goal& goal);
  // Creates the goal's one goal_status atom (text: the first status) or
  // updates its payload.
  Result<void, GraphError> set_goal_status(std::uint64_t goal_id, GoalStatus status);
  Result<std::optional<Goal>, GraphError> get_goal(std::uint64_t id);
  Result<std::optional<GoalStatus>, GraphError> get_goal_status(std::uint64_t goal_id);

  // ---- tasks -----------------------------------------------------------------
  Result<std::uint64_t, GraphError> add_task(const Task& task, const std::vector<std::uint64_t>& deps,
                                             std::uint64_t goal_id);
  Result<void, GraphError> set_task_status(std::uint64_t id, TaskStatus status);
  // Replaces the payload without reading the old one.
  Result<void, GraphError> update_task(std::uint64_t id, const Task& task);
  // Status failed, attempts + 1 (saturating), last error = the text.
  Result<void, GraphError> record_task_failure(std::uint64_t id, std::string error);
  Result<std::optional<Task>, GraphError> get_task(std::uint64_t id);
  // Every task of the region, ascending id.
  Result<std::vector<std::pair<std::uint64_t, Task>>, GraphError> tasks();
  // Pending tasks whose depends_on edges all lead to done tasks, in listing order.
  Result<std::vector<std::pair<std::uint64_t, Task>>, GraphError> next_unblocked_tasks();

  // ---- evidence, reflections, hypotheses -----------------------------------------
  Result<std::uint64_t, GraphError> add_evidence(const Evidence& evidence, std::uint64_t supports);
  Result<std::uint64_t, GraphError> add_reflection(const Reflection& reflection, std::uint64_t about);
  Result<std::uint64_t, GraphError> add_hypothesis(const Hypothesis& hypothesis, std::uint64_t refines_goal);
  // A direct refines edge action -> goal, and the goal atom immutable.
  Result<bool, GraphError> has_provenance(std::uint64_t action_atom, std::uint64_t goal_ref);
  // (source, content) of the evidence atoms derived from the goal's tasks.
  Result<std::vector<std::pair<std::string, std::string>>, GraphError> evidence_for_goal(
      std::uint64_t goal_id);
  // A recall with the given context applied over the graph's base weights.
  Result<std::vector<GraphAtom>, GraphError> recall_relevant(std::string query, std::uint64_t k,
                                                             const RecallContext& context);

  // ---- primitives ------------------------------------------------------------
  Result<std::vector<GraphEdge>, GraphError> edges(const EdgeFilter& filter);
  Result<void, GraphError> link(std::uint64_t src, std::uint64_t dst, EdgeKind kind);
  // PurgeRefused while the region holds an audit, self_model or verified
  // atom; with `force`, or when none exists, the purge runs.
  Result<std::uint64_t, GraphError> purge_region_guarded(bool force);
  // PurgeRefused when the region holds an atom of a protected kind (audit,
  // self_model, verified_construction, verified_lemma: probed in that order,
  // newest live atom of each).
  Result<void, GraphError> refuse_purge_if_protected();

  // ---- audit chain (audit_chain.cpp) --------------------------------------------
  Result<std::uint64_t, GraphError> append_audit_check(CoInstantiationCheck check, std::uint64_t action_atom);
  Result<ChainReport, GraphError> verify_chain();
  Result<std::vector<CoInstantiationCheck>, GraphError> export_audit_trail();

  // ---- self-model chain (self_model.cpp) -----------------------------------------
  Result<std::uint64_t, GraphError> set_self_model(const SelfModel& self_model);
  Result<std::uint64_t, GraphError> supersede_self_model(const SelfModel& self_model);
  Result<std::optional<std::uint64_t>, GraphError> current_self_model_id();
  Result<std::optional<SelfModel>, GraphError> current_self_model();
  // The head computed from the region (ignoring the cache).
  Result<std::optional<std::uint64_t>, GraphError> find_self_model_head();
  Result<void, GraphError> verify_self_model_chain();

  // ---- language-model traces (traces.cpp) ---------------------------------------
  Result<std::uint64_t, GraphError> record_llm_call(const std::string& request_hash,
                                                    const std::string& model_id,
                                                    const sql::JsonValue& response,
                                                    std::optional<double> cost_usd,
                                                    const sql::JsonValue* prompt);
  Result<std::optional<std::string>, GraphError> llm_model_id();
  Result<std::vector<std::pair<std::string, sql::JsonValue>>, GraphError> load_llm_traces();

  // ---- discovery artifacts (artifacts.cpp) -------------------------------------
  // A mutable "candidate" atom: text the artifact, payload {"score"}.
  Result<std::uint64_t, GraphError> add_candidate(const std::string& artifact, double score);
  // An immutable verified atom of the kind, with the candidate's text, its
  // checker stamp and a derived_from edge to the candidate.
  Result<std::uint64_t, GraphError> add_verified_artifact(std::uint64_t candidate_atom, std::string_view kind,
                                                          const std::string& checker_id,
                                                          const std::string& checker_version, double score);
  using Scored = ScoredAtom;
  // The best k atoms of the kinds by payload score (non-numbers and
  // non-finite scores count 0), highest first in the total order of
  // doubles, fetch order kept among equals.
  Result<std::vector<Scored>, GraphError> top_scored(const std::vector<std::string_view>& kinds,
                                                     std::uint64_t k);

 private:
  // Fetches one atom more than the limit and refuses when it came back.
  Result<std::vector<GraphAtom>, GraphError> list_kind(std::string_view kind, std::uint64_t limit);
  Result<void, GraphError> rewrite_task(std::uint64_t id, const Task& task);
  Result<std::uint64_t, GraphError> remember_linked(NewGraphAtom atom, std::uint64_t to, EdgeKind kind);

  std::shared_ptr<GraphStore> store_;
  std::shared_ptr<std::mutex> chain_lock_;
  std::mutex self_model_mu_;
  std::optional<std::uint64_t> self_model_head_;
};

// The request `recall_relevant` runs: the query text, k, the graph's base
// weights (semantic 0.45, keyword 0.20, recency 0.20, importance 0.15), then
// the context applied over them.
RecallRequest relevant_recall_request(std::string query, std::uint64_t k, const RecallContext& context);

// The lock of one (engine, region) pair, shared by every handle of the
// process.
std::shared_ptr<std::mutex> shared_region_lock(const std::pair<const void*, std::string>& key);

}  // namespace viduvurar::agent
