/*
 * Stores goals, tasks and findings as atoms and edges of one region and answers questions by
 * reading them back. Writers build an atom with atom_of, store it and then link it to what it is
 * about; readers fetch by id, by kind or along edges and decode the payloads. Goals stay
 * immutable, so their changing status lives in a separate atom, whereas tasks are rewritten in
 * place. No task or goal state is cached here, so each query goes to the store again. A
 * process-wide registry gives handles over one region the same chain mutex.
 */
#include "agent/graph/belief_graph.hpp"

#include <limits>
#include <map>
#include <unordered_map>

#include "agent/graph/payload_read.hpp"

namespace viduvurar::agent {
namespace {

// Importance comes before confidence, and both are floats, so a swapped pair would compile
// unnoticed.
NewGraphAtom atom_of(std::string_view kind, std::string text, sql::JsonValue payload, float importance,
                     float confidence, bool immutable) {
  NewGraphAtom a;
  a.kind = std::string(kind);
  a.text = std::move(text);
  a.payload = std::move(payload);
  a.importance = importance;
  a.confidence = confidence;
  a.immutable = immutable;
  return a;
}

}  // namespace

// The registry holds weak pointers, so a mutex lives only as long as some handle owns it. Lookup,
// sweep and insertion run under registry_mu as one step; otherwise two first callers for one key
// could each make a mutex and would not exclude each other.
std::shared_ptr<std::mutex> shared_region_lock(const std::pair<const void*, std::string>& key) {
  static std::mutex registry_mu;
  static std::map<std::pair<const void*, std::string>, std::weak_ptr<std::mutex>> registry;
  std::lock_guard lock(registry_mu);
  if (auto found = registry.find(key); found != registry.end()) {
    // Taking a strong reference is the liveness test itself: once it succeeds, the mutex cannot
    // vanish before the caller gets it. If the last owner is gone, control falls through and a new
    // mutex is made.
    if (auto live = found->second.lock()) return live;
  }
  // Dead entries are swept only when a new mutex is needed, which keeps the map from growing with
  // each region ever opened. erase returns the next iterator, so the loop never steps from an
  // erased node.
  for (auto it = registry.begin(); it != registry.end();)
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  auto made = std::make_shared<std::mutex>();
  registry[key] = made;
  return made;
}

// store_ must be non-null, since its lock key is read here. The chain_lock_ initialiser uses
// store_, not the moved-from parameter, and relies on store_ being declared first in the class.
BeliefGraph::BeliefGraph(std::shared_ptr<GraphStore> store)
    : store_(std::move(store)), chain_lock_(shared_region_lock(store_->lock_key())) {}

Result<std::vector<GraphAtom>, GraphError> BeliefGraph::list_kind(std::string_view kind,
                                                                  std::uint64_t limit) {
  // The extra atom tells a full listing from an overflowing one: for 10000 tasks the store is
  // asked for 10001, so 10000 returned atoms pass and 10001 fail.
  auto atoms = VIDU_TRY(store_->fetch_by_kind(kind, nullptr, limit + 1));
  if (atoms.size() > limit) return Err{GraphError::too_large(limit, kind)};
  return atoms;
}

Result<std::uint64_t, GraphError> BeliefGraph::remember_linked(NewGraphAtom atom, std::uint64_t to,
                                                               EdgeKind kind) {
  // The atom must exist first, because its id is the source of the edge. If the link fails, the
  // caller gets the error and not the id of the stored atom.
  const std::uint64_t id = VIDU_TRY(store_->remember(atom));
  VIDU_TRY(link(id, to, kind));
  return id;
}

// ---- goals ---------------------------------------------------------------------

Result<std::uint64_t, GraphError> BeliefGraph::add_goal(const Goal& goal) {
  // Stored immutable because has_provenance accepts a goal only when its atom is; set_goal_status
  // therefore never touches this atom.
  return store_->remember(atom_of(kKindGoal, goal.prompt, goal_payload(goal), 0.0f, 1.0f, true));
}

Result<void, GraphError> BeliefGraph::set_goal_status(std::uint64_t goal_id, GoalStatus status) {
  const sql::JsonValue payload = goal_status_payload(goal_id, status, now_micros());
  sql::JsonValue filter = sql::JsonValue::object();
  // The status atom is found by the goal_ref in its payload, not by its edge, so the payload
  // written must carry the same goal id for later calls to find it again.
  filter.set("goal_ref", json_uint(goal_id));
  auto found = VIDU_TRY(store_->fetch_by_kind(kKindGoalStatus, &filter, 1));
  if (!found.empty()) {
    VIDU_TRY(store_->update_atom_payload(found.front().id, payload));
    return {};
  }
  // First status for this goal: the atom is created mutable, since the branch above rewrites its
  // payload on later calls.
  VIDU_TRY(remember_linked(
      atom_of(kKindGoalStatus, std::string(goal_status_text(status)), payload, 0.0f, 1.0f, false), goal_id,
      EdgeKind::DerivedFrom));
  return {};
}

Result<std::optional<Goal>, GraphError> BeliefGraph::get_goal(std::uint64_t id) {
  auto atom = VIDU_TRY(store_->fetch_one(id));
  if (!atom) return std::optional<Goal>();
  return std::optional<Goal>(VIDU_TRY(decode_goal(atom->payload)));
}

// An empty optional means that no status atom exists for the goal, which also covers an id that is
// no goal; a status payload that does not decode is an error instead.
Result<std::optional<GoalStatus>, GraphError> BeliefGraph::get_goal_status(std::uint64_t goal_id) {
  sql::JsonValue filter = sql::JsonValue::object();
  filter.set("goal_ref", json_uint(goal_id));
  auto found = VIDU_TRY(store_->fetch_by_kind(kKindGoalStatus, &filter, 1));
  if (found.empty()) return std::optional<GoalStatus>();
  return std::optional<GoalStatus>(VIDU_TRY(decode_goal_status(found.front().payload)).status);
}

// ---- tasks ---------------------------------------------------------------------

Result<std::uint64_t, GraphError> BeliefGraph::add_task(const Task& task,
                                                        const std::vector<std::uint64_t>& deps,
                                                        std::uint64_t goal_id) {
  // Tasks are stored mutable because rewrite_task replaces their payload on each status change or
  // failure.
  const std::uint64_t id =
      VIDU_TRY(store_->remember(atom_of(kKindTask, task.description, task_payload(task), 0.0f, 1.0f, false)));
  for (std::uint64_t dep : deps) VIDU_TRY(link(id, dep, EdgeKind::DependsOn));
  VIDU_TRY(link(id, goal_id, EdgeKind::Refines));
  return id;
}

Result<void, GraphError> BeliefGraph::rewrite_task(std::uint64_t id, const Task& task) {
  VIDU_TRY(store_->update_atom_payload(id, task_payload(task)));
  return {};
}

Result<void, GraphError> BeliefGraph::set_task_status(std::uint64_t id, TaskStatus status) {
  // Reads the whole task first because rewrite_task replaces the full payload; writing only a
  // status would lose the attempts, last error and other fields.
  auto task = VIDU_TRY(get_task(id));
  if (!task) return Err{GraphError::task_not_found(id)};
  task->status = status;
  return rewrite_task(id, *task);
}

Result<void, GraphError> BeliefGraph::update_task(std::uint64_t id, const Task& task) {
  return rewrite_task(id, task);
}

Result<void, GraphError> BeliefGraph::record_task_failure(std::uint64_t id, std::string error) {
  auto task = VIDU_TRY(get_task(id));
  if (!task) return Err{GraphError::task_not_found(id)};
  task->status = TaskStatus::Failed;
  // At 4294967295 the count stays put; a plain increment of the unsigned value would wrap to 0 and
  // make the task look untried.
  if (task->attempts < std::numeric_limits<std::uint32_t>::max()) ++task->attempts;
  task->last_error = std::move(error);
  return rewrite_task(id, *task);
}

Result<std::optional<Task>, GraphError> BeliefGraph::get_task(std::uint64_t id) {
  auto atom = VIDU_TRY(store_->fetch_one(id));
  if (!atom) return std::optional<Task>();
  return std::optional<Task>(VIDU_TRY(decode_task(atom->payload)));
}

Result<std::vector<std::pair<std::uint64_t, Task>>, GraphError> BeliefGraph::tasks() {
  const auto atoms = VIDU_TRY(list_kind(kKindTask, kTaskLimit));
  std::vector<std::pair<std::uint64_t, Task>> out;
  out.reserve(atoms.size());
  for (const GraphAtom& a : atoms) out.emplace_back(a.id, VIDU_TRY(decode_task(a.payload)));
  return out;
}

// Loads all tasks once, then makes one edge query for each pending task. With task 7 depending on
// 3 (Done) and 5 (Pending), 7 is held back until 5 is Done as well.
Result<std::vector<std::pair<std::uint64_t, Task>>, GraphError> BeliefGraph::next_unblocked_tasks() {
  auto all = VIDU_TRY(tasks());
  std::unordered_map<std::uint64_t, TaskStatus> status;
  status.reserve(all.size());
  // The map is filled before any task is judged, because a dependency may come later in the
  // listing than the task that needs it.
  for (const auto& [id, t] : all) status.emplace(id, t.status);
  std::vector<std::pair<std::uint64_t, Task>> out;
  for (auto& [id, task] : all) {
    if (task.status != TaskStatus::Pending) continue;
    const auto deps = VIDU_TRY(edges(EdgeFilter{id, std::nullopt, EdgeKind::DependsOn}));
    // Starts true, so a pending task without dependencies is returned.
    bool unblocked = true;
    for (const GraphEdge& e : deps) {
      const auto it = status.find(e.dst);
      // A target that is not among the region's tasks counts as unfinished, so it blocks the task
      // rather than being ignored.
      if (it == status.end() || it->second != TaskStatus::Done) {
        unblocked = false;
        break;
      }
    }
    // Moving out of the listing is fine here: later rounds consult only the status map and their
    // own entry.
    if (unblocked) out.emplace_back(id, std::move(task));
  }
  return out;
}

// ---- evidence, reflections, hypotheses --------------------------------------------

Result<std::uint64_t, GraphError> BeliefGraph::add_evidence(const Evidence& evidence,
                                                            std::uint64_t supports) {
  return remember_linked(
      atom_of(kKindEvidence, evidence.content, evidence_payload(evidence), 0.0f, 1.0f, false), supports,
      EdgeKind::DerivedFrom);
}

Result<std::uint64_t, GraphError> BeliefGraph::add_reflection(const Reflection& reflection,
                                                              std::uint64_t about) {
  // The reflection's confidence serves as both importance and confidence, unlike evidence, which
  // is stored with 0 and 1. Hypotheses follow the same pattern.
  return remember_linked(atom_of(kKindReflection, reflection.insight, reflection_payload(reflection),
                                 reflection.confidence, reflection.confidence, false),
                         about, EdgeKind::DerivedFrom);
}

Result<std::uint64_t, GraphError> BeliefGraph::add_hypothesis(const Hypothesis& hypothesis,
                                                              std::uint64_t refines_goal) {
  return remember_linked(atom_of(kKindHypothesis, hypothesis.summary, hypothesis_payload(hypothesis),
                                 hypothesis.confidence, hypothesis.confidence, false),
                         refines_goal, EdgeKind::Refines);
}

// Only a direct edge counts: an action that refines a task which in turn refines the goal gives
// false. A missing or mutable goal also gives false, while a failed lookup is an error, so callers
// can tell "no" from "unknown".
Result<bool, GraphError> BeliefGraph::has_provenance(std::uint64_t action_atom, std::uint64_t goal_ref) {
  const auto direct = VIDU_TRY(edges(EdgeFilter{action_atom, goal_ref, EdgeKind::Refines}));
  if (direct.empty()) return false;
  const auto goal = VIDU_TRY(store_->fetch_one(goal_ref));
  return goal.has_value() && goal->immutable;
}

// Walks two steps back from the goal, first to the tasks that refine it and then to the evidence
// derived from those tasks. Evidence linked straight to the goal is not returned, and evidence
// linked to two of its tasks appears twice.
Result<std::vector<std::pair<std::string, std::string>>, GraphError> BeliefGraph::evidence_for_goal(
    std::uint64_t goal_id) {
  const auto all = VIDU_TRY(tasks());
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [task_id, task] : all) {
    const auto refines = VIDU_TRY(edges(EdgeFilter{task_id, goal_id, EdgeKind::Refines}));
    if (refines.empty()) continue;
    const auto derived = VIDU_TRY(edges(EdgeFilter{std::nullopt, task_id, EdgeKind::DerivedFrom}));
    for (const GraphEdge& e : derived) {
      const auto atom = VIDU_TRY(store_->fetch_one(e.src));
      // Reflections use DerivedFrom edges too, so the kind has to be checked; a source atom that
      // no longer exists is skipped.
      if (!atom || atom->kind != kKindEvidence) continue;
      out.emplace_back(optional_string(atom->payload, "source").value_or(std::string()), atom->text);
    }
  }
  return out;
}

RecallRequest relevant_recall_request(std::string query, std::uint64_t k, const RecallContext& context) {
  RecallRequest request;
  request.text = std::move(query);
  request.k = k;
  request.weights = FusionWeights{0.45f, 0.20f, 0.20f, 0.15f};
  // The context is applied last so that it works on the base weights; setting them afterwards
  // would overwrite what it changed.
  return context.apply(std::move(request));
}

Result<std::vector<GraphAtom>, GraphError> BeliefGraph::recall_relevant(std::string query, std::uint64_t k,
                                                                        const RecallContext& context) {
  return store_->recall(relevant_recall_request(std::move(query), k, context));
}

// ---- primitives ----------------------------------------------------------------

Result<std::vector<GraphEdge>, GraphError> BeliefGraph::edges(const EdgeFilter& filter) {
  std::vector<GraphEdge> out;
  std::optional<GraphEdge> cursor;
  // The first fetch has no cursor, so the test comes after the body. Each page's cursor feeds the
  // next fetch until a page has none; 2500 edges in full pages arrive as 1024, 1024 and 452.
  do {
    EdgePage page = VIDU_TRY(store_->fetch_edge_page(filter, cursor, kEdgePageSize));
    out.insert(out.end(), page.edges.begin(), page.edges.end());
    cursor = page.cursor;
  } while (cursor);
  return out;
}

Result<void, GraphError> BeliefGraph::link(std::uint64_t src, std::uint64_t dst, EdgeKind kind) {
  return store_->link(src, dst, kind, 1.0f);
}

Result<void, GraphError> BeliefGraph::refuse_purge_if_protected() {
  // One atom of a kind is enough to refuse, so only the newest is fetched. A probe that fails
  // returns its own error, which also keeps purge_region_guarded from purging.
  for (std::string_view kind : {kKindAudit, kKindSelfModel, kKindVerifiedConstruction, kKindVerifiedLemma}) {
    if (VIDU_TRY(store_->fetch_last(kind))) return Err{GraphError::purge_refused()};
  }
  return {};
}

Result<std::uint64_t, GraphError> BeliefGraph::purge_region_guarded(bool force) {
  // With force the probes are skipped altogether, so a failing probe cannot block a forced purge.
  if (!force) VIDU_TRY(refuse_purge_if_protected());
  return store_->purge_region();
}

}  // namespace viduvurar::agent
