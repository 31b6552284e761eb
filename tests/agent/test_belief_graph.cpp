// The belief graph's rules over the in-process model of the store: task
// rewrites and listings, the self-model chain, the audit chain and its
// replay, the purge guard.
#include <gtest/gtest.h>

#include "agent/graph/belief_graph.hpp"
#include "support/agent_fixture.hpp"
#include "support/model_store.hpp"

namespace viduvurar::agent {
namespace {

using namespace testing;

Task named(std::string description) {
  Task t;
  t.description = std::move(description);
  return t;
}

// The store is declared before g because g is built from it. Tests reach it directly as well,
// either to plant atoms that skip the graph's own methods or to open a second BeliefGraph over the
// same data.
struct Graph {
  std::shared_ptr<ModelStore> store = std::make_shared<ModelStore>();
  BeliefGraph g{store};

  // Writes straight to the store, so the payload can be one the graph would refuse or never
  // produce. Atoms are mutable unless asked otherwise, which is what makes a goal planted this way
  // unfit as an anchor.
  std::uint64_t atom(std::string kind, std::string payload, bool immutable = false) {
    NewGraphAtom a;
    a.kind = std::move(kind);
    a.text = "t";
    a.payload = parse(payload);
    a.immutable = immutable;
    return store->remember(a).value();
  }
  // A goal, its self-model and a task of it.
  std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> anchors() {
    // The goal comes first because both the self-model and the task refer to its id.
    const std::uint64_t goal = g.add_goal(Goal{"g", {}, {}, {}}).value();
    SelfModel m;
    m.goal_ref = goal;
    const std::uint64_t self = g.set_self_model(m).value();
    const std::uint64_t task = g.add_task(named("a"), {}, goal).value();
    return {goal, self, task};
  }
  // Only the action and the two anchors vary between tests; the other values are fixed, so checks
  // made with the same anchors differ just by action.
  CoInstantiationCheck check(std::string action, std::uint64_t goal, std::uint64_t self) {
    return CoInstantiationCheck::make(std::move(action), goal, self, true, true, 0, 5);
  }
};

// A missing id is treated differently by writes and reads: the two rewrites return an error naming
// the task, while get_task and get_goal succeed with an empty optional.
TEST(BeliefGraph, TaskRewritesAndMissingIds) {
  Graph t;
  EXPECT_EQ(t.g.set_task_status(1000000000, TaskStatus::Done).error().display(), "task 1000000000 not found");
  EXPECT_EQ(t.g.record_task_failure(1000000000, "x").error().display(), "task 1000000000 not found");
  EXPECT_FALSE(t.g.get_task(1000000000).value());
  EXPECT_FALSE(t.g.get_goal(1000000000).value());
  const auto [goal, self, task] = t.anchors();
  Task max;
  max.description = "m";
  // This is the largest 32-bit unsigned value. Recording one more failure must leave the counter
  // there; a plain increment would wrap to 0 and make an exhausted task look untried. The status
  // and the error text are still updated.
  max.attempts = 4294967295u;
  ASSERT_TRUE(t.g.update_task(task, max).ok());
  ASSERT_TRUE(t.g.record_task_failure(task, "again").ok());
  const Task after = *t.g.get_task(task).value();
  EXPECT_EQ(after.attempts, 4294967295u);
  EXPECT_EQ(after.status, TaskStatus::Failed);
  EXPECT_EQ(after.last_error, "again");
}

// Description and status are required, and a bad one is an error. Attempts and last_error are read
// leniently: 2.5 and -1 both become 0 attempts, and the number 7 in place of an error text becomes
// no error at all.
TEST(BeliefGraph, TaskPayloadsReadStrictlyWhereRequired) {
  Graph t;
  t.atom("task", R"({"description":"a","status":"pending","attempts":2.5})");
  t.atom("task", R"({"description":"b","status":"pending","attempts":-1,"last_error":7})");
  auto tasks = t.g.tasks().value();
  EXPECT_EQ(tasks[0].second.attempts, 0u);
  EXPECT_EQ(tasks[1].second.attempts, 0u);
  EXPECT_FALSE(tasks[1].second.last_error);
  // One unreadable status fails the whole listing although the two atoms before it read well. The
  // same text comes back from the single read and from the unblocked listing, so a caller sees one
  // message whichever way it meets the atom.
  const auto blocked = t.atom("task", R"({"description":"c","status":"blocked"})");
  EXPECT_EQ(t.g.tasks().error().display(), "malformed task payload: unknown status 'blocked'");
  EXPECT_EQ(t.g.get_task(blocked).error().display(), "malformed task payload: unknown status 'blocked'");
  EXPECT_EQ(t.g.next_unblocked_tasks().error().display(), "malformed task payload: unknown status 'blocked'");
  // A fresh graph is needed because the blocked atom would keep failing every listing of the first
  // one.
  Graph u;
  u.atom("task", R"({"status":"pending"})");
  EXPECT_EQ(u.g.tasks().error().display(), "malformed task payload: missing string 'description'");
}

// The limit is inclusive: 10000 atoms list in full, and the 10001st turns the listing into an
// error. It is not cut short, since a caller could mistake a partial list for the whole.
TEST(BeliefGraph, TaskListingIsBounded) {
  Graph t;
  for (int i = 0; i < 10000; ++i) t.atom("task", R"({"description":"x","status":"pending"})");
  EXPECT_EQ(t.g.tasks().value().size(), 10000u);
  t.atom("task", R"({"description":"x","status":"pending"})");
  auto r = t.g.tasks();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "belief graph exceeds 10000 task atoms");
  EXPECT_EQ(r.error().error_kind(), ErrorKind::Operational);
}

TEST(BeliefGraph, UnblockedTasksNeedEveryDependencyDone) {
  Graph t;
  const auto [goal, self, a] = t.anchors();
  const std::uint64_t b = t.g.add_task(named("b"), {a}, goal).value();
  // A dependency that is not a task. It has no status that could become done, so the task c that
  // waits on it stays out of every listing below.
  const std::uint64_t other = t.atom("fact", "{}");
  const std::uint64_t c = t.g.add_task(named("c"), {other}, goal).value();
  auto ids = [&] {
    std::vector<std::uint64_t> out;
    const auto unblocked = t.g.next_unblocked_tasks().value();
    for (const auto& [id, task] : unblocked) out.push_back(id);
    return out;
  };
  EXPECT_EQ(ids(), std::vector<std::uint64_t>{a});
  // Pending comes last so that the loop leaves the task as it found it. The task is listed only
  // while pending, and b stays blocked throughout: a failed dependency counts no more than one in
  // progress.
  for (TaskStatus s : {TaskStatus::InProgress, TaskStatus::Failed, TaskStatus::Pending}) {
    ASSERT_TRUE(t.g.set_task_status(a, s).ok());
    EXPECT_EQ(ids(), s == TaskStatus::Pending ? std::vector<std::uint64_t>{a} : std::vector<std::uint64_t>{});
  }
  ASSERT_TRUE(t.g.set_task_status(a, TaskStatus::Done).ok());
  // Finishing a does two things at once: a drops out because it is no longer pending, and b enters
  // because its one dependency is done.
  EXPECT_EQ(ids(), std::vector<std::uint64_t>{b});
  (void)c;
}

TEST(BeliefGraph, ProvenanceAndEvidence) {
  Graph t;
  const auto [goal, self, task] = t.anchors();
  EXPECT_TRUE(t.g.has_provenance(task, goal).value());
  const std::uint64_t hyp = t.g.add_hypothesis(Hypothesis{"h", 0.5f}, goal).value();
  const std::uint64_t indirect = t.g.add_task(named("x"), {}, goal).value();
  ASSERT_TRUE(t.g.link(indirect, hyp, EdgeKind::Refines).ok());
  // The self-model names this goal in its goal_ref, yet that gives no provenance. A reference
  // inside a payload is not enough.
  EXPECT_FALSE(t.g.has_provenance(self, goal).value());
  // Planted through the store, so the goal is mutable. The graph accepts a task under it, but
  // has_provenance still answers false, because the goal itself must be immutable.
  const std::uint64_t mutable_goal = t.atom("goal", R"({"prompt":"m"})");
  const std::uint64_t on_mutable = t.g.add_task(named("y"), {}, mutable_goal).value();
  EXPECT_FALSE(t.g.has_provenance(on_mutable, mutable_goal).value());
  // Five atoms follow, of which two belong in the result. The reflection and the audit check hang
  // on the same task but are not evidence, and the fourth is evidence under another goal. The two
  // that remain come back in the order written.
  ASSERT_TRUE(t.g.add_evidence(Evidence{"probe", "ok"}, task).ok());
  ASSERT_TRUE(t.g.add_reflection(Reflection{"think", 0.5f}, task).ok());
  ASSERT_TRUE(t.g.add_evidence(Evidence{"answer", "done"}, task).ok());
  ASSERT_TRUE(t.g.add_evidence(Evidence{"other goal", "no"}, on_mutable).ok());
  ASSERT_TRUE(t.g.append_audit_check(t.check("observe", goal, self), task).ok());
  const auto evidence = t.g.evidence_for_goal(goal).value();
  EXPECT_EQ(evidence,
            (std::vector<std::pair<std::string, std::string>>{{"probe", "ok"}, {"answer", "done"}}));
  // Provenance depends on the goal being live at the time of asking, so an answer of true can
  // later become false without any change to the task.
  t.store->forget(goal);
  EXPECT_FALSE(t.g.has_provenance(task, goal).value());
}

TEST(BeliefGraph, GoalStatusIsOneAtomUpdatedInPlace) {
  Graph t;
  const auto [goal, self, task] = t.anchors();
  EXPECT_FALSE(t.g.get_goal_status(goal).value());
  ASSERT_TRUE(t.g.set_goal_status(goal, GoalStatus::Active).ok());
  ASSERT_TRUE(t.g.set_goal_status(goal, GoalStatus::Achieved).ok());
  EXPECT_EQ(t.g.get_goal_status(goal).value(), GoalStatus::Achieved);
  const auto statuses = t.store->fetch_by_kind("goal_status", nullptr, 10).value();
  ASSERT_EQ(statuses.size(), 1u);
  // The atom's text is left from the first write while its payload follows each update. Readers of
  // the status therefore have to use the payload, as get_goal_status does here.
  EXPECT_EQ(statuses[0].text, "active");
  EXPECT_EQ(statuses[0].payload.find("status")->text(), "achieved");
}

// Walks the chain from no version to three, then breaks it. The first version can only be set and
// later ones can only supersede, so each call refuses the other's situation.
TEST(BeliefGraph, SelfModelChain) {
  Graph t;
  EXPECT_EQ(t.g.supersede_self_model(SelfModel{}).error().display(),
            "no self-model exists to supersede; call set_self_model first");
  const std::uint64_t first = t.g.set_self_model(SelfModel{}).value();
  EXPECT_EQ(t.g.set_self_model(SelfModel{}).error().display(),
            "a self-model already exists; it is write-once (use supersede_self_model)");
  const std::uint64_t second = t.g.supersede_self_model(SelfModel{"v2", 7}).value();
  EXPECT_EQ(t.g.current_self_model_id().value(), second);
  EXPECT_EQ(t.g.current_self_model().value()->identity, "v2");
  EXPECT_TRUE(t.g.verify_self_model_chain().ok());
  // A second handle finds the head and caches it; superseding through the
  // first then makes the second's cached head a branch point.
  BeliefGraph other(t.store);
  EXPECT_EQ(other.current_self_model_id().value(), second);
  // The chain is now first, second, third, while the other handle still believes second is the
  // head. Its attempt must fail: writing v4 on second would give that version two successors and
  // the chain two heads.
  const std::uint64_t third = t.g.supersede_self_model(SelfModel{"v3", 7}).value();
  EXPECT_EQ(other.supersede_self_model(SelfModel{"v4", 7}).error().display(),
            "self-model " + std::to_string(second) + " is already superseded; cannot branch");
  // A new handle has no cached head and must find it in the store. Finding third also shows that
  // the refused v4 left nothing behind.
  EXPECT_EQ(BeliefGraph(t.store).find_self_model_head().value(), third);
  // A second root is corruption.
  t.atom("self_model", R"({"identity":"rogue"})", true);
  EXPECT_EQ(BeliefGraph(t.store).find_self_model_head().error().display(),
            "self-model version chain is not single-headed (corruption)");
  // Verification reports the extra root as an error of kind Integrity, which sets damaged data
  // apart from an operational limit such as too many atoms.
  EXPECT_EQ(BeliefGraph(t.store).verify_self_model_chain().error().error_kind(), ErrorKind::Integrity);
  (void)first;
}

TEST(BeliefGraph, SelfModelVersionsAreBoundedLikeEveryListing) {
  Graph t;
  std::uint64_t head = t.g.set_self_model(SelfModel{}).value();
  // The loop starts at 1 because the first version already exists: 1 + 4095 gives exactly 4096
  // versions, the most a listing accepts.
  for (int i = 1; i < 4096; ++i) head = t.g.supersede_self_model(SelfModel{std::to_string(i), {}}).value();
  EXPECT_EQ(BeliefGraph(t.store).find_self_model_head().value(), head);
  // The 4097th version is still written, through the handle that has followed the chain all along.
  // It is the fresh handle below, which has to list every version, that meets the limit.
  ASSERT_TRUE(t.g.supersede_self_model(SelfModel{"v4096", {}}).ok());
  EXPECT_EQ(BeliefGraph(t.store).find_self_model_head().error().display(),
            "belief graph exceeds 4096 self_model atoms");
}

TEST(BeliefGraph, SelfModelPayloads) {
  Graph t;
  // A goal_ref of the wrong type is read as absent, since the field is optional. The identity has
  // no such leniency, as the second graph shows.
  t.atom("self_model", R"({"identity":"x","goal_ref":"7"})", true);
  EXPECT_FALSE(t.g.current_self_model().value()->goal_ref);
  Graph u;
  u.atom("self_model", R"({"goal_ref":7})", true);
  EXPECT_EQ(u.g.current_self_model().error().display(),
            "malformed self_model payload: missing string 'identity'");
}

TEST(BeliefGraph, AuditChainThroughSeveralHandlesAndAfterAFailedEdge) {
  Graph t;
  const auto [goal, self, task] = t.anchors();
  EXPECT_EQ(t.g.verify_chain().value().total_checks, 0u);
  EXPECT_TRUE(t.g.export_audit_trail().value().empty());
  BeliefGraph b(t.store);
  // The two handles take turns, so each append has to link to the last check in the store and not
  // to the last one its own handle wrote. Otherwise the third check would point back at the first
  // and the replay would find a break.
  ASSERT_TRUE(t.g.append_audit_check(t.check("a", goal, self), task).ok());
  ASSERT_TRUE(b.append_audit_check(t.check("b", goal, self), task).ok());
  ASSERT_TRUE(t.g.append_audit_check(t.check("c", goal, self), task).ok());
  auto report = t.g.verify_chain().value();
  EXPECT_TRUE(report.valid);
  EXPECT_EQ(report.total_checks, 3u);
  const auto trail = t.g.export_audit_trail().value();
  EXPECT_EQ(trail[0].prev_hash, "");
  EXPECT_EQ(trail[1].prev_hash, trail[0].this_hash);
  EXPECT_EQ(trail[2].prev_hash, trail[1].this_hash);

  Graph u;
  const auto [g2, s2, t2] = u.anchors();
  // The check is written before its edge to the task, and the edge fails because that task does
  // not exist. The caller gets the error, but the check stays in the chain.
  auto failed = u.g.append_audit_check(u.check("x", g2, s2), 1000000000);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "atom 1000000000 is not live in region 'r'");
  ASSERT_TRUE(u.g.append_audit_check(u.check("y", g2, s2), t2).ok());
  report = u.g.verify_chain().value();
  EXPECT_TRUE(report.valid);
  // Two checks count, x and y: the one whose edge failed is still a link, and y had to be chained
  // onto it for the report to be valid.
  EXPECT_EQ(report.total_checks, 2u);
}

TEST(BeliefGraph, AuditAnchorsAreCheckedBeforeWriting) {
  Graph t;
  const auto [goal, self, task] = t.anchors();
  // A task is a live atom but mutable, which makes it a handy wrong anchor. It is tried as the
  // goal and then as the self-model, with an unknown goal between them.
  EXPECT_EQ(t.g.append_audit_check(t.check("x", task, self), task).error().display(),
            "goal " + std::to_string(task) + " is mutable; co-instantiation anchors must be immutable");
  EXPECT_EQ(t.g.append_audit_check(t.check("x", 999999, self), task).error().display(),
            "goal 999999 not found");
  EXPECT_EQ(t.g.append_audit_check(t.check("x", goal, task), task).error().display(),
            "self-model " + std::to_string(task) + " is mutable; co-instantiation anchors must be immutable");
  // No refused call may leave a check behind. One written before its anchors were tested would
  // remain in the chain for good and breach every later replay.
  EXPECT_EQ(t.g.export_audit_trail().value().size(), 0u);
}

TEST(BeliefGraph, ReplayReportsEditsAndAnchors) {
  Graph t;
  const auto [goal, self, task] = t.anchors();
  const std::uint64_t a = t.g.append_audit_check(t.check("a", goal, self), task).value();
  const std::uint64_t b = t.g.append_audit_check(t.check("b", goal, self), task).value();
  const std::uint64_t c = t.g.append_audit_check(t.check("c", goal, self), task).value();
  auto payload = [&](std::uint64_t id) { return t.store->fetch_one(id).value()->payload; };
  // The first check's content changes but its stored hash does not, so only its own recomputation
  // fails. The second check still links to that stored hash and gets no breach for the link.
  sql::JsonValue edited = payload(a);
  edited.set("drift_count", parse("3"));
  t.store->edit_payload(a, edited);
  // Here the stored hash itself is replaced. That gives two breaches: this check no longer matches
  // its recomputed hash, and the third, which holds the earlier value as prev_hash, no longer
  // links to it.
  sql::JsonValue rehashed = payload(b);
  rehashed.set("this_hash", sql::JsonValue::string(std::string(64, '0')));
  t.store->edit_payload(b, rehashed);
  auto report = t.g.verify_chain().value();
  EXPECT_FALSE(report.valid);
  EXPECT_EQ(report.breaches, (std::vector<std::pair<std::uint64_t, std::string>>{
                                 {a, "this_hash does not match recomputed hash"},
                                 {b, "this_hash does not match recomputed hash"},
                                 {c, "prev_hash does not link to predecessor"}}));
  t.store->forget(goal);
  report = t.g.verify_chain().value();
  // The same check now has a missing anchor and a wrong hash. The anchor is reported first, so the
  // front of the list changes although the hash breaches are still there.
  EXPECT_EQ(report.breaches.front(), (std::pair<std::uint64_t, std::string>{
                                         a, "goal anchor " + std::to_string(goal) + " is missing"}));
  sql::JsonValue no_verdict = payload(c);
  // The member is removed by position, so this relies on payload members keeping their order. A
  // field added ahead of it would make this line erase something else.
  no_verdict.members().erase(no_verdict.members().begin() + 10);  // "verdict"
  t.store->edit_payload(c, no_verdict);
  // A payload that cannot be read is an error of the replay as a whole and not one more breach in
  // its report.
  EXPECT_EQ(t.g.verify_chain().error().display(), "malformed audit payload: missing string 'verdict'");
}

TEST(BeliefGraph, PurgeIsRefusedWhileChainsExist) {
  Graph t;
  const auto [goal, self, task] = t.anchors();
  ASSERT_TRUE(t.g.append_audit_check(t.check("a", goal, self), task).ok());
  const std::size_t before = t.store->atom_count();
  // Without force the refusal must come before anything is deleted, hence the unchanged atom
  // count. With force the call returns how many atoms it removed, which is all of them.
  EXPECT_EQ(t.g.purge_region_guarded(false).error().display(),
            "eviction refused: PurgeRegion would destroy the audit/self-model chain (pass force=true)");
  EXPECT_EQ(t.store->atom_count(), before);
  EXPECT_EQ(t.g.purge_region_guarded(true).value(), before);
}

}  // namespace
}  // namespace viduvurar::agent
