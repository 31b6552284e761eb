// The belief graph, traces, replay and the memory tools over the real memory
// store: an encrypted database with region "r" (mock embedder, 256, cosine).
#include <gtest/gtest.h>

#include "agent/agent/agent.hpp"
#include "agent/agent/trace_recording.hpp"
#include "agent/tools/memory_tools.hpp"
#include "llm/canonical.hpp"
#include "sql/connection/connection.hpp"
#include "support/agent_fixture.hpp"
#include "support/memory_fixture.hpp"

namespace viduvurar::agent {
namespace {

using namespace testing;

// Stores one atom through the GraphStore interface and returns its id. A failed write is reported
// with EXPECT, because a gtest ASSERT needs a function that returns void; the helper then returns
// 0 and the calling test carries on. The atom's text is "t" whatever the kind, so tests that look
// at text build their own atom.
std::uint64_t store_atom(GraphStore& store, std::string kind, std::string payload, bool immutable = false) {
  NewGraphAtom a;
  a.kind = std::move(kind);
  a.text = "t";
  a.payload = parse(payload);
  a.immutable = immutable;
  auto id = store.remember(a);
  EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().display());
  return id.ok() ? *id : 0;
}

// Many atoms of one kind in one transaction.
void store_many(MemoryFixture& m, std::string kind, std::string payload, int count, bool immutable) {
  // The batch goes to the engine directly instead of through GraphStore, so thousands of atoms
  // need one call. The listing limits are thus tested on atoms that BeliefGraph did not write
  // itself.
  std::vector<memory::NewAtom> atoms;
  for (int i = 0; i < count; ++i) {
    memory::NewAtom a = memory::NewAtom::make(kind, "t");
    a.payload = parse(payload);
    a.immutable = immutable;
    atoms.push_back(std::move(a));
  }
  // The region "r" is fixed here. A failing ASSERT returns from this helper only, not from the
  // test that called it, so the limit checks after the call would still run and fail as well.
  auto ids = m.engine->remember_batch("r", std::move(atoms));
  ASSERT_TRUE(ids.ok()) << ids.error().message();
}

// Opens a connection of its own on the fixture's database and runs the statement with no bound
// parameters, so callers splice ids into the text. Going around BeliefGraph and GraphStore lets a
// test change the payload of an atom stored as immutable. shared_from_this needs the database to
// be held by a shared pointer already.
void run_sql(storage::Database& db, const std::string& statement) {
  auto c = connection::Connection::open(db.shared_from_this());
  ASSERT_TRUE(c.ok());
  auto r = (*c)->execute(statement, {});
  ASSERT_TRUE(r.ok()) << statement << ": " << r.error().message();
}

// Writes a goal and one model call through BeliefGraph, then reads both back at two levels: as
// typed values and as raw atoms or trace pairs. The last step builds a replay client from the
// stored trace and asks it the original question.
TEST(MemoryStore, GoalsAndTracesRoundTrip) {
  MemoryFixture m;
  BeliefGraph g(m.store());
  Goal goal{"ship it", {"tests pass"}, {"Read-Only"}, "v2"};
  const std::uint64_t id = g.add_goal(goal).value();
  EXPECT_EQ(g.get_goal(id).value(), goal);
  // fetch_one has two layers: value() unwraps the Result, and the optional inside is empty when no
  // atom has that id. Hence the separate ASSERT before the fields are read.
  const auto atom = m.store()->fetch_one(id).value();
  ASSERT_TRUE(atom);
  EXPECT_TRUE(atom->immutable);
  EXPECT_EQ(atom->kind, "goal");
  EXPECT_EQ(atom->text, "ship it");

  llm::CompletionRequest request;
  request.messages.push_back(llm::ChatMessage::user("hi"));
  // The hash of model id and request is the key the trace is stored under. The same request object
  // is replayed below, so the recorded "hello" comes back and the miss count stays 0; changing the
  // request between the two steps would break that.
  const std::string hash = llm::request_hash("model-a", request);
  ASSERT_TRUE(g.record_llm_call(hash, "model-a",
                                parse(R"({"attempt":1,"content":"hello","finish_reason":"Stop"})"), 0.25,
                                nullptr)
                  .ok());
  EXPECT_EQ(g.llm_model_id().value(), "model-a");
  const auto traces = g.load_llm_traces().value();
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].first, hash);
  auto replay = replay_client_from(g).value();
  EXPECT_EQ(replay->complete(request)->content, "hello");
  EXPECT_EQ(replay->misses(), 0u);

  // A store with no traces gives an error when the replay client is built, not a client that
  // misses on its first request.
  MemoryFixture empty;
  BeliefGraph nothing(empty.store());
  EXPECT_EQ(replay_client_from(nothing).error().display(), "no llm_trace atoms recorded to replay");
}

// Records the same three calls twice, first into region "r" and then into a region that does not
// exist. Usage is charged in both runs, since the tokens were spent whether or not the traces
// could be written.
TEST(MemoryStore, RecordingChargesEveryCallAndKeepsTheBatchOnFailure) {
  MemoryFixture m;
  BeliefGraph g(m.store());
  std::vector<LlmCallRecord> calls;
  // The loop number in the message makes the three requests differ. Each answer reports 10 tokens
  // in one direction and 5 in the other, so the total expected below is 3 × 15 = 45.
  for (int i = 0; i < 3; ++i) {
    llm::CompletionRequest r;
    r.messages.push_back(llm::ChatMessage::user("q" + std::to_string(i)));
    calls.push_back(
        LlmCallRecord{r, answer("a", llm::Usage{10, 5, std::nullopt}), "m", llm::in_process_profile(), 1});
  }
  RunUsage usage;
  ASSERT_TRUE(record_llm_calls(usage, g, calls, PromptLibrary().resolve(PromptId::Execute)).ok());
  EXPECT_EQ(usage.tokens, 45u);
  // With this profile the cost is unknown, and that is kept apart from a cost of zero: the usage
  // flag is false and the stored trace holds a JSON null for cost_usd.
  EXPECT_FALSE(usage.cost_known);
  const auto traces = m.store()->fetch_by_kind("llm_trace", nullptr, 10).value();
  ASSERT_EQ(traces.size(), 3u);
  // The node is a JSON string, so its compact form keeps the quotes and the expected text has to
  // include them.
  EXPECT_EQ(compact_json(*traces[0].payload.find("prompt")->find("node")), "\"execute\"");
  EXPECT_TRUE(traces[0].payload.find("cost_usd")->is_null());

  // A region that is not there: nothing stored, every record retained.
  BeliefGraph missing(m.store("nope"));
  // A fresh RunUsage keeps the 45 tokens of the first run out of the second total.
  RunUsage usage2;
  auto failed = record_llm_calls(usage2, missing, calls, PromptLibrary().resolve(PromptId::Execute));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "failed to persist LLM traces (0 confirmed; 3 retained)");
  // The error carries the unsaved records themselves, not just their number, so a caller still has
  // the data after the failed write.
  EXPECT_EQ(failed.error().trace_persistence()->retained.size(), 3u);
  EXPECT_EQ(usage2.tokens, 45u);
}

// The order matters: superseding fails while no self-model exists, the first set succeeds, and a
// second set is refused. The later steps then fill the region past each listing limit and check
// that the reads report an error instead of a shortened list.
TEST(MemoryStore, SelfModelWriteOnceAndListingBounds) {
  MemoryFixture m;
  BeliefGraph g(m.store());
  EXPECT_EQ(g.supersede_self_model(SelfModel{}).error().display(),
            "no self-model exists to supersede; call set_self_model first");
  ASSERT_TRUE(g.set_self_model(SelfModel{}).ok());
  EXPECT_EQ(g.set_self_model(SelfModel{}).error().display(),
            "a self-model already exists; it is write-once (use supersede_self_model)");
  // One self-model is already stored, so 4096 more make 4097, one past the limit.
  store_many(m, "self_model", R"({"identity":"v"})", 4096, true);
  // A new BeliefGraph holds nothing from the calls made on g, so its answer has to come from the
  // store.
  EXPECT_EQ(BeliefGraph(m.store()).find_self_model_head().error().display(),
            "belief graph exceeds 4096 self_model atoms");

  store_many(m, "task", R"({"description":"x","status":"pending"})", 10001, false);
  // 10001 tasks are one past the limit. The calls after this name a single id and answer "not
  // found" or empty, so a lookup by id does not run into the listing limit.
  EXPECT_EQ(g.tasks().error().display(), "belief graph exceeds 10000 task atoms");
  EXPECT_EQ(g.set_task_status(1000000000, TaskStatus::Done).error().display(), "task 1000000000 not found");
  // An unknown id is a success with an empty optional here, while set_task_status above turns the
  // same id into an error.
  EXPECT_FALSE(g.get_task(1000000000).value());
}

// Covers the guard in purge_region_guarded: with false it refuses while the region holds an audit
// atom, with true it purges regardless. The refusal has to leave the region untouched, which the
// fetch after it checks.
TEST(MemoryStore, PurgeIsRefusedOverAnAuditAtom) {
  MemoryFixture m;
  BeliefGraph g(m.store());
  store_atom(*m.store(), "audit", R"({"action_id":"a","goal_ref":1,"self_model_ref":2,"verdict":"pass"})",
             true);
  EXPECT_EQ(g.purge_region_guarded(false).error().display(),
            "eviction refused: PurgeRegion would destroy the audit/self-model chain (pass force=true)");
  EXPECT_EQ(m.store()->fetch_by_kind("audit", nullptr, 10).value().size(), 1u);

  // Forced, the purge takes every atom of the region, immutable ones
  // included, and nothing of another region.
  m.add_region("other");
  const std::uint64_t elsewhere = store_atom(*m.store("other"), "fact", "{}");
  store_atom(*m.store(), "fact", R"({"n":1})");
  store_atom(*m.store(), "goal", "{}", true);
  // The three are the audit atom from the start, the fact and the immutable goal. The atom in
  // "other" is not counted.
  EXPECT_EQ(g.purge_region_guarded(true).value(), 3u);
  EXPECT_TRUE(m.store()->fetch_by_kind("audit", nullptr, 10).value().empty());
  EXPECT_TRUE(m.store()->fetch_by_kind("goal", nullptr, 10).value().empty());
  EXPECT_TRUE(m.store("other")->fetch_one(elsewhere).value());
  // Without a chain to protect, the unforced purge runs; an empty region purges nothing.
  store_atom(*m.store(), "fact", "{}");
  EXPECT_EQ(g.purge_region_guarded(false).value(), 1u);
  // The purge before this one removed the last atom, so the count is 0 and not an error. The
  // region itself survives its purges and can be written to again.
  EXPECT_EQ(g.purge_region_guarded(false).value(), 0u);
}

// Calls purge_region on the store itself, which has no guard: the immutable audit atom goes
// without any force flag. The refusal tested above belongs to BeliefGraph, so code that holds just
// the store must not count on it.
TEST(MemoryStore, PurgeOfAnEncryptedRegionErasesItsAtoms) {
  MemoryFixture m;
  ASSERT_TRUE(m.engine->create_encrypted_region("sealed", std::make_shared<memory::MockEmbedder>(256)).ok());
  auto store = m.store("sealed");
  const std::uint64_t a = store_atom(*store, "fact", R"({"secret":1})");
  const std::uint64_t b = store_atom(*store, "audit", "{}", true);
  EXPECT_EQ(store->purge_region().value(), 2u);
  // Asking about purged ids is not an error. The result has one verdict for each id, and "missing"
  // is how an erased atom shows up.
  const auto verdicts = store->verify({a, b}).value();
  ASSERT_EQ(verdicts.size(), 2u);
  for (const AtomVerdict& v : verdicts) EXPECT_EQ(v.verdict, "missing");
  // A region that does not exist is an error, unlike an existing region that is empty, whose purge
  // returns 0.
  EXPECT_EQ(m.store("nope")->purge_region().error().display(),
            "region 'nope' not found (call create_region first)");
}

// Builds a chain of three linked audit records, damages it step by step with SQL and checks which
// records verify_chain blames. It separates two outcomes: a record that decodes but does not fit
// is listed as a breach, while one that cannot be decoded makes the whole call fail.
TEST(MemoryStore, ReplayOfAuditRecordsEditedBySql) {
  MemoryFixture m;
  BeliefGraph g(m.store());
  const std::uint64_t goal = g.add_goal(Goal{"g", {}, {}, {}}).value();
  SelfModel self_model;
  self_model.goal_ref = goal;
  const std::uint64_t self = g.set_self_model(self_model).value();
  // Records written as an append writes them (the store has no links yet).
  std::string prev;
  std::vector<std::uint64_t> ids;
  // The first record links to an empty string, and each later one to the hash of the record before
  // it. The steps must keep this order: check_hash runs once the timestamp and prev_hash are set,
  // and its result becomes prev for the next round.
  for (const char* action : {"a", "b", "c"}) {
    CoInstantiationCheck c = CoInstantiationCheck::make(action, goal, self, true, true, 0, 5);
    // A fixed timestamp instead of the clock keeps the record's contents the same from run to run.
    c.timestamp_micros = 1;
    c.prev_hash = prev;
    c.this_hash = check_hash(c);
    prev = c.this_hash;
    NewGraphAtom atom;
    atom.kind = "audit";
    atom.text = action;
    atom.payload = audit_payload(c);
    atom.immutable = true;
    ids.push_back(m.store()->remember(atom).value());
  }
  auto report = g.verify_chain().value();
  EXPECT_TRUE(report.valid);
  EXPECT_EQ(report.total_checks, 3u);
  // Only drift_count changes and the stored this_hash stays, so the hash recomputed from the
  // record no longer matches. The table name matches the region's 256-dimension cosine embedder;
  // another dimension or metric would need another table.
  run_sql(
      *m.db,
      "UPDATE memory_atoms_d256_cosine SET payload = jsonb_set(payload, '{drift_count}', '3') WHERE id = " +
          std::to_string(ids[0]));
  run_sql(*m.db,
          "UPDATE memory_atoms_d256_cosine SET payload = jsonb_set(payload, '{this_hash}', '\"00\"') WHERE "
          "id = " +
              std::to_string(ids[1]));
  report = g.verify_chain().value();
  // Two edits give three breaches. Record 0 fails on its changed field. Record 1 fails because its
  // own hash was overwritten, yet its link is fine, since record 0 still stores its old this_hash.
  // Record 2 was not edited and its own hash holds, but its prev_hash still names the hash that
  // record 1 has lost.
  EXPECT_EQ(report.breaches, (std::vector<std::pair<std::uint64_t, std::string>>{
                                 {ids[0], "this_hash does not match recomputed hash"},
                                 {ids[1], "this_hash does not match recomputed hash"},
                                 {ids[2], "prev_hash does not link to predecessor"}}));
  // Removes a required field instead of changing its value, so the payload can no longer be read
  // as a record and the result is an error without a breach list.
  run_sql(*m.db, "UPDATE memory_atoms_d256_cosine SET payload = payload - 'verdict' WHERE id = " +
                     std::to_string(ids[2]));
  EXPECT_EQ(g.verify_chain().error().display(), "malformed audit payload: missing string 'verdict'");
}

// Drives the tool directly, without a registry. Two kinds of failure have different wording: "bad
// arguments" when the tool rejects the input, and "failed" when storing the atom is refused.
TEST(MemoryStore, MemRememberStoresAndRefusesReservedKinds) {
  MemoryFixture m;
  MemRememberTool tool(m.store());
  // Flattens success and failure into one string, so a single comparison covers both; the "ERR "
  // prefix keeps an error from passing as a reply.
  auto call = [&](const std::string& args) {
    auto r = tool.call(parse(args));
    return r.ok() ? r.value() : "ERR " + r.error().display();
  };
  const std::string stored = call(R"({"text":"x"})");
  // The id varies, so only the fixed ends are compared: the first 6 characters and the 19
  // characters of the status part.
  EXPECT_EQ(stored.substr(0, 6), R"({"id":)");
  EXPECT_EQ(stored.substr(stored.size() - 19), R"(,"status":"stored"})");
  // 1e300 is finite as a double but lies far beyond the float maximum of about 3.4e38, and it is
  // refused as not finite.
  EXPECT_EQ(call(R"({"text":"x","importance":1e300})"),
            "ERR tool mem_remember failed: atom importance must be finite");
  EXPECT_EQ(call(R"({"text":"x","confidence":1.5})"),
            "ERR tool mem_remember failed: atom confidence must be between 0 and 1");
  // A kind that is not a string is not an error: the atom is stored under the kind "fact".
  const std::string five = call(R"({"text":"five","kind":5})");
  // The digits start right after the 6-character prefix, and stoull stops at the comma that
  // follows them.
  const std::uint64_t id = std::stoull(five.substr(6));
  EXPECT_EQ(m.store()->fetch_one(id).value()->kind, "fact");
  // These kinds hold the agent's own goals, tasks, traces and audit records, so a model must not
  // be able to write them through the tool. The fetch in the loop checks that a refusal leaves no
  // atom behind.
  for (const char* kind :
       {"task", "prompt", "audit", "verified_construction", "goal", "llm_trace", "self_model"}) {
    EXPECT_EQ(call(std::string(R"({"text":"x","kind":")") + kind + R"("})"),
              std::string("ERR bad arguments for mem_remember: kind '") + kind +
                  "' is reserved for the agent's own records");
    EXPECT_TRUE(m.store()->fetch_by_kind(kind, nullptr, 10).value().empty()) << kind;
  }
  // The reserved check compares exactly, including case: "Task" is stored although "task" is
  // refused. The kinds evidence and hypothesis are open to the tool.
  for (const char* kind : {"evidence", "hypothesis", "Task"})
    EXPECT_EQ(call(std::string(R"({"text":"x","kind":")") + kind + R"("})").substr(0, 6), R"({"id":)")
        << kind;
  EXPECT_EQ(call(R"({"kind":"fact"})"), "ERR bad arguments for mem_remember: missing string 'text'");
  MemRememberTool nowhere(m.store("nope"));
  EXPECT_EQ(nowhere.call(parse(R"({"text":"x"})")).error().display(),
            "tool mem_remember failed: region 'nope' not found (call create_region first)");
}

// The region is empty, which makes the replies easy to tell apart: an error text means the
// arguments were refused, and "[]" means the request got as far as the store and found nothing.
TEST(MemoryStore, MemRecallRefusesBadArgumentsBeforeAskingTheStore) {
  MemoryFixture m;
  ToolRegistry tools;
  tools.register_tool(std::make_unique<MemRecallTool>(m.store()));
  auto call = [&](std::string name, const std::string& args) {
    auto r = tools.call(llm::ToolCall{"c1", std::move(name), parse(args)});
    return r.ok() ? r.value() : "ERR " + r.error().display();
  };
  const std::string missing = "ERR bad arguments for mem_recall: missing string 'query'";
  const std::string store_asked = "[]";  // the region holds nothing
  // Arguments that are not an object, or a query that is not a string, count as a missing query.
  // An integer must be written as one, so 5.0 is refused although its value is whole, while
  // 18446744073709551615, the largest unsigned 64-bit value, is accepted. Edge kinds are checked
  // only when the depth is above 0: "Derived_From" fails at depth 1 and passes at depth 0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", missing},
      {"null", missing},
      {"[]", missing},
      {R"({"query":7})", missing},
      {R"({"query":"q","k":5.0})", "ERR bad arguments for mem_recall: 'k' must be an integer"},
      {R"({"query":"q","k":-1})", "ERR bad arguments for mem_recall: 'k' must be an integer"},
      {R"({"query":"q","kinds":"fact"})", "ERR bad arguments for mem_recall: 'kinds' must be an array of strings"},
      {R"({"query":"q","payload_filter":[]})",
       "ERR bad arguments for mem_recall: 'payload_filter' must be an object"},
      {R"({"query":"q","graph_depth":1,"graph_edge_kinds":["Derived_From"]})",
       "ERR bad arguments for mem_recall: unknown edge kind 'Derived_From'"},
      {R"({"query":"q","attest":"yes"})", "ERR bad arguments for mem_recall: 'attest' must be a boolean"},
      // Well-formed requests reach the store.
      {R"({"query":"q","graph_depth":0,"graph_edge_kinds":["Derived_From"]})", store_asked},
      {R"({"query":"q","k":18446744073709551615})", store_asked},
      {R"({"query":"q","graph_depth":2,"graph_edge_kinds":["derived_from","causes"]})", store_asked},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(call("mem_recall", args), expected) << args;
  // Tool names are matched with their case, so a different spelling is an unknown tool.
  EXPECT_EQ(call("Mem_Recall", R"({"query":"q"})"), "ERR unknown tool: Mem_Recall");
}

// Stores competing prompt atoms and checks which one the loaded library uses for each id. Atoms
// that do not fit are passed over without failing the load.
TEST(MemoryStore, PromptOverridesLoadFromTheRegion) {
  MemoryFixture m;
  auto store = m.store();
  // The order of this table matters. Planner's highest version is 3, and two atoms have it, so the
  // one stored later wins. 4294967296 is 2^32, one past the 32-bit range, and does not win as a
  // high version; the later atom without a version is used, as version 0. A version given as text
  // also counts as 0. "Planner" with a capital, a missing name and a payload that is not an object
  // match no id.
  const std::vector<std::pair<std::string, std::string>> atoms = {
      {"P2", R"({"name":"planner","version":2})"},
      {"P3", R"({"name":"planner","version":3})"},
      {"P3 later", R"({"name":"planner","version":3})"},
      {"P1", R"({"name":"planner","version":1})"},
      {"E big", R"({"name":"execute","version":4294967296})"},
      {"E none", R"({"name":"execute"})"},
      {"R text", R"({"name":"reflect","version":"7"})"},
      {"caps", R"({"name":"Planner","version":9})"},
      {"unnamed", R"({"version":9})"},
      {"not an object", R"("planner")"},
  };
  for (const auto& [text, payload] : atoms) {
    NewGraphAtom a;
    a.kind = "prompt";
    a.text = text;
    a.payload = parse(payload);
    ASSERT_TRUE(store->remember(a).ok());
  }
  // The payload would be a valid override, but the kind is "fact", so the proposer must stay
  // without one.
  NewGraphAtom other;
  other.kind = "fact";
  other.text = "F";
  other.payload = parse(R"({"name":"proposer","version":5})");
  ASSERT_TRUE(store->remember(other).ok());

  const PromptLibrary library = load_prompt_library(*store).value();
  const ResolvedPrompt planner = library.resolve(PromptId::Planner);
  EXPECT_EQ(planner.text, "P3 later");
  EXPECT_EQ(planner.version, 3u);
  EXPECT_TRUE(planner.overridden);
  // The digest is taken over the override's own text, so a trace can tell it from the shipped
  // prompt.
  EXPECT_EQ(planner.digest, blake3_hex("P3 later"));
  EXPECT_EQ(library.get(PromptId::Execute)->text, "E none");
  EXPECT_EQ(library.get(PromptId::Execute)->version, 0u);
  EXPECT_EQ(library.get(PromptId::Reflect)->version, 0u);
  EXPECT_FALSE(library.get(PromptId::Proposer));
  EXPECT_FALSE(library.resolve(PromptId::AcceptanceCritic).overridden);
  EXPECT_TRUE(load_prompt_library(*m.store("r2")).error().display().find("not found") != std::string::npos);
}

// Cancels the token between two writes. The goal written before stays readable, and the evidence
// write fails with an error marked as interrupted, which callers can tell from an ordinary store
// failure.
TEST(MemoryStore, ACancelledTokenStopsTheStoreAndWhatWasStoredStays) {
  MemoryFixture m;
  BeliefGraph g(m.store());
  const std::uint64_t goal = g.add_goal(Goal{"g", {}, {}, {}}).value();
  auto token = std::make_shared<CancelToken>();
  m.db->set_cancel_token(token);
  token->cancel();
  auto failed = g.add_evidence(Evidence{"probe", "ok"}, goal);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "the operation was cancelled");
  EXPECT_TRUE(failed.error().is_interrupted());
  // A cancelled token stays in force on the database until it is replaced, so the reads that
  // follow need a fresh one.
  m.db->set_cancel_token(std::make_shared<CancelToken>());
  EXPECT_TRUE(g.get_goal(goal).value());
  EXPECT_TRUE(g.verify_chain().value().valid);
}

// Runs a whole agent and cancels from inside its tool. By then the plan and the first model reply
// are stored, and the next write, the tool's evidence, is where the run stops.
TEST(MemoryStore, ARunCancelledDuringAToolStopsAtTheEvidenceAndKeepsWhatWasStored) {
  MemoryFixture m;
  auto token = std::make_shared<CancelToken>();
  m.db->set_cancel_token(token);
  // The scripted replies are used in order: a plan with one task, a call of the probe tool, and a
  // final answer that the run must not reach.
  auto client = std::make_shared<RecordingClient>(
      "m", std::deque<llm::CompletionResponse>{plan(R"({"goal":{"prompt":"g"},"tasks":[{"description":"a"}]})"),
                                               tool_calls({{"probe"}}), answer("never")});
  ToolCounters counters;
  AgentConfig config;
  config.recall_context_k = 0;
  Agent agent(m.store(), client, test_tools(counters, [&] { token->cancel(); }), {}, config);
  auto run = run_agent(agent, "p");
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().display(), "the operation was cancelled");
  EXPECT_EQ(*counters.probe, 1);
  m.db->set_cancel_token(std::make_shared<CancelToken>());
  auto store = m.store();
  EXPECT_EQ(store->fetch_by_kind("goal", nullptr, 10).value().size(), 1u);
  EXPECT_EQ(store->fetch_by_kind("task", nullptr, 10).value().size(), 1u);
  // Two traces are the plan and the reply that asked for the tool. As the store refuses writes
  // once the token is cancelled, both must have been saved before the tool ran.
  EXPECT_EQ(store->fetch_by_kind("llm_trace", nullptr, 10).value().size(), 2u);
  EXPECT_TRUE(store->fetch_by_kind("evidence", nullptr, 10).value().empty());
  BeliefGraph g(store);
  EXPECT_TRUE(g.verify_chain().value().valid);
}

// Stores four atoms through mem_remember and finds them through mem_recall. Two of them carry
// quotes and SQL syntax in a kind or a payload key, to check that such text is matched as plain
// data by the filters.
TEST(MemoryStore, MemRecallOverTheStore) {
  MemoryFixture m;
  ToolRegistry tools;
  tools.register_tool(std::make_unique<MemRecallTool>(m.store()));
  tools.register_tool(std::make_unique<MemRememberTool>(m.store()));
  auto call = [&](std::string name, const std::string& args) {
    // Arguments are read with the reader used for model replies, so text that cannot be read turns
    // into an ERR string instead of reaching the tool.
    auto arguments = llm::read_reply_json(args);
    if (!arguments.ok()) return "ERR unreadable arguments " + args;
    auto r = tools.call(llm::ToolCall{"c1", std::move(name), std::move(arguments).value()});
    return r.ok() ? r.value() : "ERR " + r.error().display();
  };
  // Returns the texts of the hits, not their ids. An error reply is recorded as a test failure and
  // gives an empty list, because it is not JSON and must not be parsed.
  auto ids_of = [&](const std::string& reply) {
    std::vector<std::string> kinds;
    if (reply.starts_with("ERR")) {
      ADD_FAILURE() << reply;
      return kinds;
    }
    const auto hits = parse(reply);
    for (std::size_t i = 0; i < hits.size(); ++i) kinds.push_back(hits.items()[i].find("text")->text());
    return kinds;
  };
  ASSERT_EQ(call("mem_remember", R"({"text":"plain fact"})").substr(0, 6), R"({"id":)");
  ASSERT_EQ(call("mem_remember", R"({"text":"hostile kind","kind":"x') OR 1=1 --"})").substr(0, 6), R"({"id":)");
  ASSERT_EQ(call("mem_remember", R"({"text":"odd key","payload":{"a'\"]":1}})").substr(0, 6), R"({"id":)");
  ASSERT_EQ(call("mem_remember", R"({"text":"other key","payload":{"b":1}})").substr(0, 6), R"({"id":)");
  // If the quote ended the SQL string, the rest of the kind would match every row. One hit shows
  // that the whole text was compared as a value.
  EXPECT_EQ(ids_of(call("mem_recall", R"({"query":"kind","kinds":["x') OR 1=1 --"]})")),
            std::vector<std::string>{"hostile kind"});
  EXPECT_EQ(ids_of(call("mem_recall", R"({"query":"key","payload_filter":{"a'\"]":1}})")),
            std::vector<std::string>{"odd key"});
  // k is the largest unsigned 64-bit value and must not wrap to a negative or tiny limit. Four
  // atoms are stored but three are expected, so a recall without kinds does not return everything
  // even with a huge k.
  EXPECT_EQ(ids_of(call("mem_recall", R"({"query":"fact","k":18446744073709551615})")).size(), 3u);
  EXPECT_EQ(ids_of(call("mem_recall", R"({"query":"fact","graph_depth":0,"graph_edge_kinds":["Derived_From"]})"))
                .size(),
            3u);
  // A hit's fields, its provenance and its attestation.
  const auto one = parse(call("mem_recall", R"({"query":"plain fact","k":1,"provenance":true,"attest":true})"));
  ASSERT_EQ(one.size(), 1u);
  const auto& hit = one.items()[0];
  // The last two keys are there because the request asked for provenance and attestation. An atom
  // stored without sources still has derived_from, as an empty array.
  for (const char* key : {"created_at", "distance", "graph_depth", "id", "immutable", "importance", "kind", "payload",
                          "relevance", "text", "derived_from", "attestation"})
    EXPECT_TRUE(hit.find(key)) << key;
  EXPECT_EQ(compact_json(*hit.find("derived_from")), "[]");
  EXPECT_EQ(hit.find("attestation")->find("verdict")->text(), "plaintext_unattested");

  // Provenance past the response limit is refused, not cut.
  std::vector<memory::NewAtom> sources;
  // 10001 sources are one past the 10000-edge limit. Passing their ids when the derived atom is
  // stored is what creates the edges.
  for (int i = 0; i < 10001; ++i) sources.push_back(memory::NewAtom::make("source", "s"));
  const auto source_ids = m.engine->remember_batch("r", std::move(sources)).value();
  memory::NewAtom derived = memory::NewAtom::make("fact", "derived from many");
  ASSERT_TRUE(m.engine->remember("r", std::move(derived), source_ids).ok());
  EXPECT_EQ(call("mem_recall", R"({"query":"derived from many","k":1,"provenance":true})"),
            "ERR tool mem_recall failed: provenance exceeds the 10000-edge response limit");
}

// 2^63 is one past the largest signed 64-bit value, so it cannot be a stored id. Calls that change
// something report the atom as not live, and reads answer as for any unknown id: an empty
// optional, an empty page or the verdict "missing".
TEST(MemoryStore, IdsPastTheSignedRangeNameNoAtom) {
  MemoryFixture m;
  auto store = m.store();
  const std::uint64_t beyond = std::uint64_t{1} << 63;
  const std::uint64_t goal = store_atom(*store, "goal", "{}", true);
  EXPECT_EQ(store->link(goal, beyond, EdgeKind::Refines, 1.0f).error().display(),
            "atom 9223372036854775808 is not live in region 'r'");
  EXPECT_EQ(store->update_atom_payload(beyond, parse("{}")).error().display(),
            "atom 9223372036854775808 is not live and mutable in region 'r'");
  EXPECT_FALSE(store->fetch_one(beyond).value());
  EXPECT_TRUE(store->fetch_edge_page(EdgeFilter{beyond, std::nullopt, std::nullopt}, std::nullopt, 10)
                  .value()
                  .edges.empty());
  // Verdicts come back in the order of the ids asked for, with the unknown ones kept in place, so
  // results can be matched by position.
  const auto verdicts = store->verify({beyond, goal, 424242}).value();
  ASSERT_EQ(verdicts.size(), 3u);
  EXPECT_EQ(verdicts[0].atom_id, beyond);
  EXPECT_EQ(verdicts[0].verdict, "missing");
  EXPECT_EQ(verdicts[1].verdict, "plaintext_unattested");
  EXPECT_EQ(verdicts[2].verdict, "missing");
}

// Five edges read two at a time give pages of 2, 2 and 1. The joined result must hold each edge
// once and in the order the tasks were linked, with nothing lost or repeated where pages meet.
TEST(MemoryStore, EdgePagesResumeAfterTheirCursor) {
  MemoryFixture m;
  auto store = m.store();
  const std::uint64_t goal = store_atom(*store, "goal", "{}", true);
  std::vector<std::uint64_t> tasks;
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(store_atom(*store, "task", R"({"description":"t","status":"pending"})"));
    ASSERT_TRUE(store->link(tasks.back(), goal, EdgeKind::Refines, 1.0f).ok());
  }
  std::vector<GraphEdge> seen;
  std::optional<GraphEdge> cursor;
  int pages = 0;
  // An empty cursor asks for the first page, and an empty cursor in the reply marks the last one,
  // so the loop has to fetch before it tests.
  do {
    auto page = store->fetch_edge_page(EdgeFilter{std::nullopt, goal, EdgeKind::Refines}, cursor, 2).value();
    seen.insert(seen.end(), page.edges.begin(), page.edges.end());
    cursor = page.cursor;
    ++pages;
  } while (cursor);
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(seen.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(seen[i], (GraphEdge{tasks[i], goal, EdgeKind::Refines}));
  // depends_on never forms a cycle.
  ASSERT_TRUE(store->link(tasks[1], tasks[0], EdgeKind::DependsOn, 1.0f).ok());
  // The second task already depends on the first, so this reverse edge would close a loop of two
  // and is refused.
  EXPECT_FALSE(store->link(tasks[0], tasks[1], EdgeKind::DependsOn, 1.0f).ok());
}

}  // namespace
}  // namespace viduvurar::agent
