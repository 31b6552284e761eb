// The discovery search over the in-process model of the store: rounds,
// scoring, repairs, minting, budgets, transient failures and its lines.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <thread>
#include <tuple>

#include "agent/agent/discovery.hpp"
#include "agent/propose/llm_proposer.hpp"
#include "llm/openai_client.hpp"
#include "memory/frame.hpp"
#include "memory/schema.hpp"
#include "sql/connection/bounded_query.hpp"
#include "storage/txn/read_budget.hpp"
#include "support/agent_fixture.hpp"
#include "support/http_stub.hpp"
#include "support/memory_fixture.hpp"
#include "support/model_store.hpp"

namespace viduvurar::agent {
namespace {

using namespace testing;

// Proposes a scripted list of candidate batches (one per round; an empty
// batch is a barren round), or fails with the scripted error.
class ScriptedOperator final : public ProposalOperator {
 public:
  // Each call to propose takes one entry from the front. When the script has run out, further
  // rounds are barren, which is how a search in these tests comes to its end.
  std::deque<Result<std::vector<std::string>, ProposalError>> rounds;
  std::deque<std::vector<std::string>> repairs;
  int proposed = 0;
  int repaired = 0;
  // The size of the archive that each round was shown, which lets a test see what earlier rounds
  // added to it.
  std::vector<std::size_t> archive_sizes;

  Result<std::vector<Candidate>, ProposalError> propose(const ProposalContext& c, Completer&) override {
    // Counted before the script is consulted, so barren and failing rounds are included. The
    // completer is never used, and so no model call is recorded or charged.
    ++proposed;
    archive_sizes.push_back(c.archive.size());
    if (rounds.empty()) return std::vector<Candidate>{};
    auto next = std::move(rounds.front());
    rounds.pop_front();
    if (!next.ok()) return Err{std::move(next).error()};
    return wrap(*next);
  }
  // The rejected candidate is ignored: batches are handed out in call order, so a test has to
  // script them in the order it expects repairs to be asked for.
  Result<std::vector<Candidate>, ProposalError> repair(const ProposalContext&, const RejectedCandidate&,
                                                       Completer&) override {
    ++repaired;
    if (repairs.empty()) return std::vector<Candidate>{};
    auto next = std::move(repairs.front());
    repairs.pop_front();
    return wrap(next);
  }

 private:
  static std::vector<Candidate> wrap(const std::vector<std::string>& texts) {
    std::vector<Candidate> out;
    for (const auto& t : texts) out.push_back(Candidate{parse(t), "test"});
    return out;
  }
};

// Scores by the artifact's "x": a table of (x -> score, satisfied, cell).
class TableVerifier final : public Verifier {
 public:
  struct Entry {
    double score;
    bool satisfied;
    std::string cell;
    std::string reason;
  };
  // Keys are matched against the exact text of the first evidence entry, so they must be written
  // as compact JSON, as in {"x":1}. An artifact that is not listed gets the entry below, a
  // rejection with the reason "no".
  std::map<std::string, Entry> table;
  Entry otherwise{0.0, false, "", "no"};
  bool attested = true;
  int scores = 0;
  int cross_checks = 0;

  // Plain verification passes everything, which leaves acceptance in these tests to the score.
  Result<VerifyResult, VerifierError> verify(const VerifierRequest&) override {
    return VerifyResult{true, ""};
  }
  Result<ScoreResult, VerifierError> score(const VerifierRequest& r) override {
    ++scores;
    const auto it = table.find(r.evidence.at(0).second);
    const Entry& e = it == table.end() ? otherwise : it->second;
    // The text and the number come from the table, but the order of the fields differs from that
    // of Entry: satisfied goes first here.
    return ScoreResult{e.satisfied, e.score, e.reason, e.cell, false};
  }
  // Returning nothing is how a verifier says it is not a deterministic checker; the search refuses
  // to start with such a one.
  std::optional<Attestation> attestation() override {
    if (!attested) return std::nullopt;
    return Attestation{"table-checker", "1.2"};
  }
  Result<bool, VerifierError> cross_check(const VerifierRequest&) override {
    ++cross_checks;
    return true;
  }
};

// The operator and the verifier are shared with the agent's configuration, so a test can fill in
// scripts and scores after construction. The lines reported by the search are collected for
// comparison.
struct Discovery {
  std::shared_ptr<ModelStore> store = std::make_shared<ModelStore>();
  std::shared_ptr<ScriptedOperator> op = std::make_shared<ScriptedOperator>();
  std::shared_ptr<TableVerifier> verifier = std::make_shared<TableVerifier>();
  std::unique_ptr<Agent> agent;
  std::vector<std::string> lines;

  explicit Discovery(AgentBudget budget = {}, llm::LlmClientHandle client = nullptr) {
    AgentConfig config;
    config.proposal_operator = op;
    config.verifier = verifier;
    // The client is required but has an empty script. That is fine for the scripted operator,
    // which never calls it; tests of a model-driven proposer pass their own.
    if (!client) client = std::make_shared<RecordingClient>("m", std::deque<llm::CompletionResponse>{});
    agent = std::make_unique<Agent>(store, std::move(client), ToolRegistry{}, budget, std::move(config));
  }
  Result<DiscoveryReport, AgentError> run(DiscoveryGoal goal = {}) {
    // An empty prompt is filled in, so tests that only care about limits can pass a goal with
    // nothing else set.
    if (goal.goal.prompt.empty()) goal.goal.prompt = "find x";
    return run_discovery(*agent, goal, [this](std::string_view l) { lines.emplace_back(l); });
  }
};

// Both parts are missing at first and the operator is the one named, so it is looked at before the
// verifier, and the attestation comes last. All three refusals happen before the goal is written,
// which leaves the store empty.
TEST(Discovery, RefusesWithoutOperatorVerifierOrAttestation) {
  Discovery d;
  d.agent->config().proposal_operator = nullptr;
  d.agent->config().verifier = nullptr;
  EXPECT_EQ(d.run().error().display(), "agent: run_discovery requires a proposal_operator");
  d.agent->config().proposal_operator = d.op;
  EXPECT_EQ(d.run().error().display(), "agent: run_discovery requires a verifier");
  d.agent->config().verifier = d.verifier;
  d.verifier->attested = false;
  EXPECT_EQ(d.run().error().display(),
            "agent: run_discovery verifier must be a deterministic checker (attestation is None)");
  EXPECT_EQ(d.op->proposed, 0);
  EXPECT_EQ(d.store->atom_count(), 0u);
}

TEST(Discovery, NothingAcceptedEndsIncompleteAfterTheIdleRounds) {
  Discovery d;
  // Ten batches are scripted but five are used: each round without an accepted candidate raises
  // the idle count, and the default limit is 5.
  for (int i = 0; i < 10; ++i)
    d.op->rounds.push_back(std::vector<std::string>{R"({"x":)" + std::to_string(i) + "}"});
  // With repairs on, each rejection would lead to further checks, and the checker count below
  // would no longer match the number of proposals.
  d.agent->config().max_repairs = 0;
  auto report = d.run();
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_EQ(terminated_by_text(report->terminated.by), "incomplete");
  // Nothing was accepted, so the best score keeps its starting value, below any real score.
  EXPECT_EQ(report->best_score, -INFINITY);
  EXPECT_TRUE(report->minted.empty());
  EXPECT_EQ(report->valid_candidates, 0u);
  EXPECT_EQ(report->sample_reject_reason, "no");
  EXPECT_EQ(report->proposals, 5u);
  EXPECT_EQ(report->checker_calls, 5u);
  // Rejected candidates are counted and one reason is kept as a sample, but they are not stored.
  EXPECT_TRUE(d.store->fetch_by_kind("candidate", nullptr, 10).value().empty());
  ASSERT_EQ(d.lines.size(), 5u);
  EXPECT_EQ(d.lines.front(), "[discovery] round 1: valid 0, minted 0, best -inf, idle 1/5");
  EXPECT_EQ(d.lines.back(), "[discovery] round 5: valid 0, minted 0, best -inf, idle 5/5");
  EXPECT_TRUE(report->chain_valid);
}

// Both candidates are accepted and share the cell "c". The one scoring 0.7 is minted, while the
// 0.6 one is stored only as a candidate. The second round has an empty script, reaches the idle
// limit of 1 and ends the run, which is a success because something was minted.
TEST(Discovery, MintsTheBestOfACellThenConverges) {
  Discovery d;
  d.verifier->table[R"({"x":1})"] = {0.7, true, "c", ""};
  d.verifier->table[R"({"x":2})"] = {0.6, true, "c", ""};
  d.op->rounds.push_back(std::vector<std::string>{R"({"x":1})", R"({"x":2})"});
  DiscoveryGoal goal;
  goal.max_idle_rounds = 1;
  auto report = d.run(goal);
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_EQ(terminated_by_text(report->terminated.by), "success");
  ASSERT_EQ(report->minted.size(), 1u);
  EXPECT_EQ(report->verified, report->minted[0]);
  EXPECT_EQ(report->cross_check_failures, 0u);
  EXPECT_EQ(report->best_score, 0.7);
  EXPECT_EQ(compact_json(*report->best_artifact), R"({"x":1})");
  const auto minted = d.store->fetch_one(report->minted[0]).value();
  ASSERT_TRUE(minted);
  EXPECT_EQ(minted->kind, "verified_construction");
  EXPECT_TRUE(minted->immutable);
  std::vector<std::string> keys;
  for (const auto& m : minted->payload.members()) keys.push_back(m.key);
  // The payload's members are compared in order as well as by name.
  EXPECT_EQ(keys, (std::vector<std::string>{"candidate", "checked_at_micros", "checker_id", "checker_version",
                                            "score"}));
  EXPECT_EQ(minted->payload.find("checker_id")->text(), "table-checker");
  // The payload names its candidate by id, stored as a number whose text is converted here. The
  // same relation also exists as an edge, and the two must agree.
  const std::uint64_t candidate = std::stoull(minted->payload.find("candidate")->text());
  EXPECT_EQ(d.store->fetch_one(candidate).value()->text, R"({"x":1})");
  BeliefGraph& g = d.agent->graph();
  EXPECT_EQ(g.edges(EdgeFilter{minted->id, candidate, EdgeKind::DerivedFrom}).value().size(), 1u);
  EXPECT_EQ(d.store->fetch_by_kind("candidate", nullptr, 10).value().size(), 2u);
  EXPECT_EQ(d.lines, (std::vector<std::string>{
                         "[discovery] minted " + std::to_string(minted->id) + " (score 0.700): {\"x\":1}",
                         "[discovery] round 1: valid 2, minted 1, best 0.700, idle 0/1",
                         "[discovery] barren round 2: operator yielded 0 candidates without an LLM reply",
                         "[discovery] round 2: valid 2, minted 1, best 0.700, idle 1/1",
                     }));
  // The first round sees an empty archive. The second sees three atoms: the two candidates and the
  // construction minted from one of them.
  EXPECT_EQ(d.op->archive_sizes, (std::vector<std::size_t>{0, 3}));
}

TEST(Discovery, OneProposalScoresNothing) {
  AgentBudget budget;
  // The single proposal uses up the limit, and the budget is tested again before scoring. The run
  // therefore ends with its candidate unchecked, so a search needs a limit of at least 2 to score
  // anything.
  budget.max_proposals = 1;
  Discovery d(budget);
  d.op->rounds.push_back(std::vector<std::string>{R"({"x":1})"});
  auto report = d.run();
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(terminated_by_text(report->terminated.by), "budget_exceeded");
  EXPECT_EQ(report->terminated.dimension, BudgetDimension::Proposals);
  EXPECT_EQ(report->checker_calls, 0u);
  EXPECT_EQ(report->proposals, 1u);
}

// The chain is x0 rejected, repaired to x1, rejected, repaired to x9, accepted. That makes three
// checks and two repairs. Each repaired candidate inherits one repair fewer than its parent, which
// stops a bad candidate from being repaired forever.
TEST(Discovery, RepairsRunAfterTheRoundsQueueWithOneLessEach) {
  Discovery d;
  d.verifier->table[R"({"x":9})"] = {0.9, true, "", ""};
  d.op->rounds.push_back(std::vector<std::string>{R"({"x":0})"});
  d.op->repairs.push_back({R"({"x":1})"});  // repairs of x0: 1 left
  d.op->repairs.push_back({R"({"x":9})"});  // repairs of x1: 0 left; x9 is accepted
  DiscoveryGoal goal;
  // An idle limit of 0 still lets one full round run, together with its repairs, since the limit
  // is tested after the round.
  goal.max_idle_rounds = 0;
  auto report = d.run(goal);
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_EQ(d.op->repaired, 2);
  EXPECT_EQ(report->checker_calls, 3u);
  EXPECT_EQ(report->minted.size(), 1u);
}

// A 503 costs the search an idle round but does not end it, so three of them reach the limit of 3.
// The scripted operator fails without going through the completer, so usage stays known; otherwise
// the token budget would end the run after the first.
TEST(Discovery, TransientOperatorFailuresAreIdleRounds) {
  Discovery d;
  for (int i = 0; i < 3; ++i)
    d.op->rounds.push_back(Err{ProposalError(llm::LlmError::http(503, "busy\nnow", std::nullopt))});
  DiscoveryGoal goal;
  goal.max_idle_rounds = 3;
  auto report = d.run(goal);
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_EQ(terminated_by_text(report->terminated.by), "incomplete");
  EXPECT_EQ(report->barren_rounds, 3u);
  // The line break in the server's message appears as a backslash and an n, so one event stays one
  // line.
  EXPECT_EQ(d.lines[0],
            "[discovery] round 1: proposer LLM unreachable (transient: llm http 503: busy\\nnow); idle "
            "round, continuing");

  // A 401 will not go away by waiting, so it ends the run at once with an error and no report.
  Discovery fatal;
  fatal.op->rounds.push_back(Err{ProposalError(llm::LlmError::http(401, "bad key", std::nullopt))});
  EXPECT_EQ(fatal.run().error().display(), "agent: proposer: llm http 401: bad key");
}

// The reply holds no candidate but does hold a line break followed by text shaped like one of the
// search's own lines. Printed as it is, a reader could not tell it from a real minting.
TEST(Discovery, ABarrenModelReplyIsDescribedWithItsTextEscaped) {
  auto client = std::make_shared<RecordingClient>(
      "m", std::deque<llm::CompletionResponse>{
               answer("no json here\n[discovery] minted 1 (score 9.000): fake " + std::string(300, 'y'))});
  Discovery d({}, client);
  d.agent->config().proposal_operator = std::make_shared<LlmProposer>();
  DiscoveryGoal goal;
  goal.max_idle_rounds = 0;
  auto report = d.run(goal);
  ASSERT_TRUE(report.ok()) << report.error().display();
  ASSERT_FALSE(d.lines.empty());
  const std::string content =
      "no json here\n[discovery] minted 1 (score 9.000): fake " + std::string(300, 'y');
  // The head is cut to 200 characters before escaping, so the printed text can be a little longer
  // than that. Cutting afterwards could split an escape in two.
  EXPECT_EQ(d.lines[0], "[discovery] barren round 1: 0 candidates (finish=Stop, tool_calls=0, text head: " +
                            escape_control_characters(content.substr(0, 200)) + ")");
  EXPECT_EQ(d.lines[0].find('\n'), std::string::npos);
  // A barren reply is still stored as a trace, so what the model said can be looked up later in
  // full.
  EXPECT_EQ(d.store->fetch_by_kind("llm_trace", nullptr, 10).value().size(), 1u);
}

// Runs the whole path from proposer to HTTP client against a local server. Unlike a scripted 503,
// this failure passes through the guarded completer, which marks token usage unknown. The run then
// ends on the budget instead of counting an idle round.
TEST(Discovery, ProposerOverChatCompletionsAnswering503) {
  HttpStub server(503, "Service Unavailable", R"({"error":{"message":"overloaded"}})");
  llm::OpenAiSettings s;
  s.provider = "openai";
  s.model = "gpt-test";
  s.base_url = server.base_url();
  s.api_key = SecretBytes::from("sk-test");
  auto client = std::make_shared<const llm::OpenAiClient>(std::move(s));
  Discovery d({}, client);
  d.agent->config().proposal_operator = std::make_shared<LlmProposer>();
  auto report = d.run();
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_EQ(terminated_by_text(report->terminated.by), "token_usage_unavailable");
  EXPECT_EQ(report->proposals, 1u);
  // One request means that neither the client nor the search tried again.
  EXPECT_EQ(server.requests(), 1);
  const auto traces = d.store->fetch_by_kind("llm_trace", nullptr, 10).value();
  ASSERT_EQ(traces.size(), 1u);
  // The failed call is traced too, with an error object in the place where a response would be.
  const sql::JsonValue* error = traces[0].payload.find("response")->find("error");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->find("kind")->text(), "http");
  EXPECT_EQ(error->find("status")->text(), "503");
  EXPECT_TRUE(d.lines.empty());
}

TEST(Discovery, KindsAndEscapes) {
  EXPECT_EQ(parse_verified_kind("lemma").value(), VerifiedKind::Lemma);
  // Kinds are matched with case, so "Lemma" is refused and the message lists the accepted
  // spellings.
  EXPECT_EQ(parse_verified_kind("Lemma").error(), "unknown verified kind 'Lemma' (construction|lemma)");
  EXPECT_EQ(escape_control_characters("a\nb\tc\x01\xc2\x85 é"), "a\\nb\\tc\\u{1}\\u{85} é");
}

// The total order puts -0.0 below 0.0, which an ordinary comparison would call equal. Stored
// first, the -0.0 atom would then have led the zeros.
TEST(Discovery, TopScoredUsesTheTotalOrderAndKeepsFetchOrderAmongEquals) {
  auto store = std::make_shared<ModelStore>();
  BeliefGraph g(store);
  auto add = [&](std::string kind, std::string payload) {
    NewGraphAtom a;
    a.kind = std::move(kind);
    a.text = payload;
    a.payload = parse(payload);
    return store->remember(a).value();
  };
  const auto neg_zero = add("candidate", R"({"score":-0.0})");
  const auto zero = add("candidate", R"({"score":0})");
  const auto text_score = add("candidate", R"({"score":"9"})");
  const auto high = add("verified_lemma", R"({"score":2.5})");
  // Too large for a double, this number counts as 0. Taken as infinity it would rank first.
  const auto huge = add("candidate", R"({"score":1e400})");
  const auto top = g.top_scored({"verified_lemma", "candidate"}, 10).value();
  std::vector<std::uint64_t> ids;
  for (const auto& t : top) ids.push_back(t.id);
  // After 2.5 come three atoms that all count as 0, in the order they were stored, and then
  // negative zero.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{high, zero, text_score, huge, neg_zero}));
  EXPECT_EQ(g.top_scored({"candidate"}, 1).value().size(), 1u);
}

// The archive read over the real store, plaintext and sealed regions, and
// over the whole-atom default read: the same ranks for every score form —
// ties in read order (kinds in the order asked, then ids), -0.0 below 0.0,
// missing, non-numeric and non-object scores as 0, integers, large and tiny
// numbers — and no expired or forgotten atom.
TEST(Discovery, TopScoredRanksAlikeOverEveryStore) {
  MemoryFixture m;
  ASSERT_TRUE(m.engine->create_encrypted_region("sealed", std::make_shared<memory::MockEmbedder>(256)).ok());
  struct Row {
    const char* kind;
    const char* payload;
  };
  // The row numbers on the right are the ones used in the expected ranking below. A new row must
  // go at the end, or the numbers there, and the fixed indexes 15 and 16, have to move with it.
  const std::vector<Row> rows = {
      {"candidate", R"({"score":0.5})"},          // 0
      {"candidate", R"({"score":-0.0})"},         // 1
      {"candidate", R"({"score":"9"})"},          // 2: a string counts 0
      {"verified_lemma", R"({"score":0.5})"},     // 3: ties with 0 and 5
      {"candidate", R"({"score":0})"},            // 4: integer 0
      {"candidate", R"({"score":0.5,"z":[1]})"},  // 5
      {"candidate", R"({"other":3})"},            // 6: no score
      {"candidate", R"([{"score":7}])"},          // 7: not an object
      {"candidate", R"({"score":null})"},         // 8
      {"candidate", R"({"score":-2})"},           // 9
      {"candidate", R"({"score":1e308})"},        // 10
      {"candidate", R"({"score":5e-324})"},       // 11: above 0
      {"candidate", R"({"score":9007199254740993})"},  // 12: an integer past 2^53
      {"candidate", R"({"score":{"v":1}})"},      // 13
      {"candidate", R"({"score":true})"},         // 14
      {"candidate", R"({"score":0.5})"},          // 15: expired
      {"candidate", R"({"score":0.9})"},          // 16: forgotten
      {"other_kind", R"({"score":100})"},         // 17: a kind not asked
  };
  const std::vector<std::string_view> kinds = {"candidate", "verified_lemma"};
  // One body serves all three stores. The in-process model does not hide expired atoms, so the
  // caller says so and row 15 is forgotten there instead, which lets a single expected list hold
  // everywhere.
  const auto run = [&](const std::shared_ptr<GraphStore>& store, bool honours_expiry, auto&& forget) {
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      NewGraphAtom a;
      a.kind = rows[i].kind;
      a.text = std::string("t") + std::to_string(i);
      a.payload = parse(rows[i].payload);
      if (i == 15 && honours_expiry) a.expires_at = 1;  // long past
      ids.push_back(store->remember(a).value());
    }
    forget(ids[16]);
    if (!honours_expiry) forget(ids[15]);
    BeliefGraph g(store);
    const auto top = g.top_scored(kinds, 100).value();
    std::vector<std::size_t> got;
    for (const auto& t : top) {
      // Ids differ between stores, so each result is turned back into its row number. An id that
      // was never stored would give the row count, which matches no expected row.
      const std::size_t row = static_cast<std::size_t>(std::find(ids.begin(), ids.end(), t.id) - ids.begin());
      got.push_back(row);
      EXPECT_EQ(t.text, std::string("t") + std::to_string(row));
    }
    // The verified_lemma tie ranks after every candidate of its score: the
    // candidates are read first.
    const std::vector<std::size_t> expect = {10, 12, 0, 5, 3, 11, 2, 4, 6, 7, 8, 13, 14, 1, 9};
    // Read from the top: 1e308, the large integer, the three 0.5 rows, the tiny positive number,
    // seven rows that count as 0, then -0.0 and -2. Rows 15 and 16 would rank among the first five
    // and row 17 is of a kind not asked, so any of them slipping in would be seen.
    EXPECT_EQ(got, expect);
    ASSERT_EQ(top.size(), expect.size());
    EXPECT_EQ(top[0].score, 1e308);
    // The stored integer is 2^53 + 1, which a double cannot hold; it becomes the even neighbour
    // below it.
    EXPECT_EQ(top[1].score, 9007199254740992.0);
    // The smallest positive double. If it were flushed to zero on the way, it would tie with the
    // zeros and lose its place above them.
    EXPECT_EQ(top[5].score, 5e-324);
    // An equality test would accept 0.0 here, so the sign is checked directly.
    EXPECT_TRUE(std::signbit(top[13].score));
    EXPECT_EQ(top[14].score, -2.0);
    // Fewer than asked, none, and the first few.
    EXPECT_EQ(g.top_scored(kinds, 3).value().size(), 3u);
    EXPECT_EQ(g.top_scored(kinds, 3).value()[2].id, ids[0]);
    EXPECT_TRUE(g.top_scored(kinds, 0).value().empty());
    EXPECT_TRUE(g.top_scored({}, 5).value().empty());
    EXPECT_TRUE(g.top_scored({"nothing_here"}, 5).value().empty());
    // The limit may be as large as its type allows. Code that adds to it or reserves room for it
    // has to cope with that.
    EXPECT_EQ(g.top_scored({"verified_lemma"}, UINT64_MAX).value().size(), 1u);
  };
  for (const char* region : {"r", "sealed"}) {
    SCOPED_TRACE(region);
    run(m.store(region), true, [&](std::uint64_t id) {
      // The engine takes signed ids while the graph's stores use unsigned ones, hence the
      // conversion.
      const std::int64_t one[] = {static_cast<std::int64_t>(id)};
      ASSERT_TRUE(m.engine->forget(region, one, true).ok());
    });
  }
  // The model store has no ranked read of its own, so this run goes through the default, which
  // fetches whole atoms and sorts them.
  auto model = std::make_shared<ModelStore>();
  SCOPED_TRACE("whole-atom read");
  run(model, false, [&](std::uint64_t id) { model->forget(id); });
}

// A sealed region's archive read is served from the region's opened-atom
// cache once one is made; between reads the region changes in every way the
// cache must follow (new atoms above its index, a changed payload, a
// forgotten atom, a recall's own use of the cache, many new atoms at once),
// and each read ranks exactly as the same steps over a plaintext region do.
TEST(Discovery, TopScoredOfASealedRegionFollowsItsChanges) {
  MemoryFixture m;
  ASSERT_TRUE(m.engine->create_encrypted_region("sealed", std::make_shared<memory::MockEmbedder>(256)).ok());
  // An atom's position in ids is its row number on both sides. That is what makes the two regions
  // comparable although they give out different ids.
  struct Side {
    std::shared_ptr<MemoryGraphStore> store;
    std::vector<std::uint64_t> ids;  // by step-local row number
  };
  Side plain{m.store("r"), {}}, sealed{m.store("sealed"), {}};
  // Writes the same atom to both regions in one step. Adding to one side alone would shift the row
  // numbers and break every later comparison.
  const auto remember = [&](const char* kind, const std::string& payload) {
    for (Side* side : {&plain, &sealed}) {
      NewGraphAtom a;
      a.kind = kind;
      a.text = "t" + std::to_string(side->ids.size());
      a.payload = parse(payload);
      side->ids.push_back(side->store->remember(a).value());
    }
  };
  // (row, text, score) of each rank: the regions' ids differ.
  const auto ranks = [&](Side& side, const std::vector<std::string_view>& kinds) {
    // A new graph handle is made for each read, so anything remembered between reads belongs to
    // the region and not to the handle.
    BeliefGraph g(side.store);
    std::vector<std::tuple<std::size_t, std::string, double>> out;
    const auto top = g.top_scored(kinds, 16).value();
    for (const auto& t : top) {
      const auto row = static_cast<std::size_t>(std::find(side.ids.begin(), side.ids.end(), t.id) - side.ids.begin());
      out.emplace_back(row, t.text, t.score);
    }
    return out;
  };
  const std::vector<std::string_view> kinds = {"verified_lemma", "candidate"};
  const auto same_ranks = [&](const char* step, const std::vector<std::string_view>& asked) {
    const auto want = ranks(plain, asked);
    // Two empty lists would compare equal, so the plaintext ranking must hold something for the
    // comparison to mean anything.
    EXPECT_FALSE(want.empty()) << step;
    EXPECT_EQ(ranks(sealed, asked), want) << step;
  };
  // Twelve rows share five scores from 0 to 1.0, so ties are common and their order is tested as
  // well as the scores.
  for (int i = 0; i < 12; ++i) remember("candidate", fmt::format(R"({{"score":{}}})", (i % 5) * 0.25));
  remember("verified_lemma", R"({"score":0.5})");
  remember("other", R"({"score":9})");
  same_ranks("first read", kinds);
  // The first ranked read must have made the cache. Without it the later steps would not test what
  // they are meant to.
  EXPECT_TRUE(m.engine->ann_cache_status("sealed").value().has_value());

  remember("candidate", R"({"score":3})");
  remember("candidate", R"({"score":0.5})");
  same_ranks("new atoms above the cached ones", kinds);

  // Row 2 had a score of 0.5 and now has the highest of all. A cache that noticed only new atoms
  // would leave it in its old place.
  for (Side* side : {&plain, &sealed}) ASSERT_TRUE(side->store->update_atom_payload(side->ids[2], parse(R"({"score":7})")).ok());
  same_ranks("a changed payload", kinds);

  for (Side* side : {&plain, &sealed}) {
    // Row 12 is the only verified_lemma so far, so forgetting it empties that kind.
    const std::int64_t one[] = {static_cast<std::int64_t>(side->ids[12])};
    ASSERT_TRUE(m.engine->forget(side->store->region(), one, true).ok());
  }
  same_ranks("a forgotten atom", kinds);

  for (Side* side : {&plain, &sealed}) {
    // A recall uses the same cache for another purpose. The ranked read after it must not be
    // misled by what the recall loaded.
    memory::RecallQuery q(3);
    q.text = "t3";
    ASSERT_TRUE(side->store->recall(q).ok());
  }
  // Ties at 3 with an older candidate. Since verified_lemma is asked first, the newer atom has to
  // rank ahead of it.
  remember("verified_lemma", R"({"score":3})");
  same_ranks("after a recall and one more atom", kinds);
  same_ranks("a kind asked twice", {"candidate", "verified_lemma", "candidate"});

  // Scores run up to 4.875. With a limit of 16, the result is row 2 followed by the fifteen best
  // of these new atoms, so nearly all of it comes from rows the cache had not seen.
  for (int i = 0; i < 40; ++i) remember("candidate", fmt::format(R"({{"score":{}}})", i * 0.125));
  same_ranks("many atoms past the cached ones", kinds);
}

// A plaintext region's archive read ranks from what the region's handle
// kept of the last read while the atom table is unchanged, reads only the
// rows of the inserts it was told of, and reads everything again after any
// other change. After every step the read must equal the row read (the read
// inside a read-budget scope reads the rows each time), whoever made the
// change: this store's inserts, updates, forgets and superseding keyed
// writes, another store over the same database, another connection's SQL,
// rolled-back writes, and an expiry passing.
TEST(Discovery, TopScoredOfAPlaintextRegionFollowsEveryChange) {
  MemoryFixture m;
  auto other = memory::MemoryEngine::open(m.db);
  ASSERT_TRUE(other.ok()) << other.error().message();
  std::shared_ptr<memory::MemoryEngine> second = std::move(other).value();
  // The second engine has its own handle on the region, so its writes are not reported to the
  // first one's kept entry.
  ASSERT_TRUE(second->attach_existing_region("r", std::make_shared<memory::MockEmbedder>(256), nullptr, false).ok());
  // A third way in: plain SQL on its own connection, which goes past both engines.
  auto sql = memory::open_connection(m.db);
  ASSERT_TRUE(sql.ok());
  const std::string table = memory::atoms_table_name(256, memory::Metric::Cosine, false);
  const auto run_sql = [&](const std::string& statement, std::int64_t id) {
    const sql::Value params[] = {sql::Value::integer(id)};
    auto done = memory::execute(**sql, statement, params);
    ASSERT_TRUE(done.ok()) << statement << ": " << done.error().message();
  };
  const auto atom = [](std::string kind, std::string text, std::string payload) {
    memory::NewAtom a = memory::NewAtom::make(std::move(kind), std::move(text));
    a.payload = parse(payload);
    return a;
  };
  const auto remember = [&](memory::MemoryEngine& e, const char* kind, const std::string& payload) {
    // The counter is shared by all calls, whichever engine writes, so every atom made here has its
    // own text.
    static int n = 0;
    return e.remember("r", atom(kind, "t" + std::to_string(n++), payload)).value();
  };
  using Rank = std::tuple<std::int64_t, std::string, std::uint64_t>;  // id, text, the number's bits
  const auto ranks = [&](const std::vector<std::string_view>& kinds, std::uint64_t k, std::uint64_t per_kind) {
    std::vector<Rank> out;
    // Called on the engine itself, not through a graph, because the tests below also vary the
    // limit per kind.
    auto top = m.engine->top_by_payload_number("r", kinds, "score", k, per_kind);
    EXPECT_TRUE(top.ok()) << top.error().message();
    // A failed read is noted and returns an empty list. Ending the test from here is not possible
    // in a lambda that returns a value.
    if (!top.ok()) return out;
    // Scores are compared by their bits, so -0.0 in place of 0.0 counts as a difference.
    for (const auto& r : *top) out.emplace_back(r.id, r.text, std::bit_cast<std::uint64_t>(r.number));
    return out;
  };
  const auto row_read = [&](const std::vector<std::string_view>& kinds, std::uint64_t k, std::uint64_t per_kind) {
    // The budget is far too large to run out. It is there because an active scope makes the read
    // go to the rows, which gives the reference result. The scope has to be popped again or every
    // later read would bypass the kept entry.
    const auto budget = std::make_shared<storage::ReadBudget>(std::uint64_t{1} << 40, std::uint64_t{1} << 40);
    connection::push_read_budget_scope(budget);
    auto out = ranks(kinds, k, per_kind);
    connection::pop_read_budget_scope();
    return out;
  };
  const auto kept = [&]() -> const memory::RankedReadEntry* {
    // The pointer is valid only as long as the cache holds that entry, and a read may replace it,
    // so it is asked for anew at each use.
    return m.engine->attached_region("r").value().ranked_read_cache->entry.get();
  };
  const std::vector<std::string_view> kinds = {"verified_lemma", "candidate"};
  // Every read shape of a step ranks as the row read: the archive read, the
  // first few, a per-kind limit, a kind asked twice.
  const auto same_ranks = [&](const char* step) {
    SCOPED_TRACE(step);
    // The reference is read first, from the rows, and each shape below is compared with a row read
    // of the same shape.
    const auto want = row_read(kinds, 16, 1000000);
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(ranks(kinds, 16, 1000000), want);
    EXPECT_EQ(ranks(kinds, 3, 1000000), row_read(kinds, 3, 1000000));
    // Asks for up to 100 in all but at most four of each kind, a limit that has to be applied
    // before the kinds are merged.
    EXPECT_EQ(ranks(kinds, 100, 4), row_read(kinds, 100, 4));
    const std::vector<std::string_view> twice = {"candidate", "verified_lemma", "candidate"};
    EXPECT_EQ(ranks(twice, 100, 1000000), row_read(twice, 100, 1000000));
    // The first shape is repeated because the narrower reads in between must not have cut down
    // what was kept.
    EXPECT_EQ(ranks(kinds, 16, 1000000), want);
    EXPECT_NE(kept(), nullptr);
    if (kept()) {
      // After a read nothing may be left waiting: the rows of reported inserts have been taken
      // into the entry.
      EXPECT_FALSE(kept()->tail_pending);
    }
    return want;
  };
  const auto top_id = [&] { return std::get<0>(ranks(kinds, 1, 1000000).at(0)); };

  std::vector<std::int64_t> ids;
  // Thirty atoms share seven scores from 0 to 1.5. The verified_lemma of 1.5 stored below ties
  // with the best of them.
  for (int i = 0; i < 30; ++i) ids.push_back(remember(*m.engine, "candidate", fmt::format(R"({{"score":{}}})", (i % 7) * 0.25)));
  ids.push_back(remember(*m.engine, "candidate", R"({"score":-0.0})"));
  ids.push_back(remember(*m.engine, "candidate", R"({"score":"9"})"));
  ids.push_back(remember(*m.engine, "verified_lemma", R"({"score":1.5})"));
  ids.push_back(remember(*m.engine, "other", R"({"score":99})"));
  same_ranks("first read");

  // This store's inserts are told to the kept entry: only their rows are read.
  const std::int64_t best = remember(*m.engine, "candidate", R"({"score":5})");
  remember(*m.engine, "candidate", R"({"score":1.5})");
  ASSERT_NE(kept(), nullptr);
  // The inserts are noted but their rows are not read until someone asks for a ranking.
  EXPECT_TRUE(kept()->tail_pending);
  same_ranks("two new atoms");
  EXPECT_EQ(top_id(), best);
  std::vector<memory::NewAtom> batch;
  for (int i = 0; i < 20; ++i) batch.push_back(atom("candidate", "b" + std::to_string(i), fmt::format(R"({{"score":{}}})", i * 0.125)));
  // Its score would win easily, but its kind is not asked for. Rows taken in after an insert have
  // to be filtered by kind just like the first ones.
  batch.push_back(atom("other", "o", R"({"score":1000})"));
  ASSERT_TRUE(m.engine->remember_batch("r", std::move(batch)).ok());
  EXPECT_TRUE(kept()->tail_pending);
  same_ranks("a batch above the kept rows");
  const auto keyed = m.engine->remember_if_absent_keyed("r", atom("verified_lemma", "k", R"({"score":6})"), {}, std::nullopt, "key1");
  ASSERT_TRUE(keyed.ok());
  same_ranks("a keyed insert");
  // A keyed write that finds no earlier atom is an insert like any other, and its 6 beats the 5
  // stored before.
  EXPECT_EQ(top_id(), keyed->id);

  // Changes this store makes that are not inserts.
  ASSERT_TRUE(m.engine->update_atom_payload("r", ids[3], parse(R"({"score":7})")).ok());
  same_ranks("a changed payload");
  // This atom had a score of 0.75, so it climbs from the middle of the kept rows to the top. A
  // read of new rows alone would miss that.
  EXPECT_EQ(top_id(), ids[3]);
  const std::int64_t forget_one[] = {ids[3]};
  ASSERT_TRUE(m.engine->forget("r", forget_one, true).ok());
  same_ranks("a forgotten atom");
  // With the 7 gone, the keyed atom's 6 leads again.
  EXPECT_EQ(top_id(), keyed->id);
  const auto replaced = m.engine->remember_replacing_keyed("r", atom("verified_lemma", "k2", R"({"score":0.1})"), "key2");
  ASSERT_TRUE(replaced.ok());
  same_ranks("a keyed atom");
  // The same key is written a second time, so this call adds one atom and retires another.
  // Treating it as a plain insert would keep the retired atom in the ranking.
  const auto superseding = m.engine->remember_replacing_keyed("r", atom("verified_lemma", "k3", R"({"score":0.2})"), "key2");
  ASSERT_TRUE(superseding.ok());
  const auto after_supersede = same_ranks("a keyed atom superseded");
  for (const Rank& r : after_supersede) EXPECT_NE(std::get<0>(r), replaced->id);

  // Another store over the same database, then this store's insert on top.
  const std::int64_t theirs = remember(*second, "candidate", R"({"score":8})");
  same_ranks("another store's insert");
  // Nobody told this engine of the insert, so finding it at the top shows that the change was
  // noticed in the table itself.
  EXPECT_EQ(top_id(), theirs);
  ASSERT_TRUE(second->update_atom_payload("r", theirs, parse(R"({"score":-1})")).ok());
  // The order matters: a change from outside comes first and an insert reported here follows.
  // Adding just the reported row would leave the other store's atom at its old score of 8.
  remember(*m.engine, "candidate", R"({"score":0.3})");
  same_ranks("another store's update, then an insert here");
  // The id is that of the keyed atom written by the first engine, so here one store forgets what
  // the other one stored.
  const std::int64_t forget_theirs[] = {keyed->id};
  ASSERT_TRUE(second->forget("r", forget_theirs, true).ok());
  same_ranks("another store's forget");

  // Another connection's SQL, committed and rolled back.
  run_sql(fmt::format("UPDATE {} SET text_content = 'changed' WHERE id = $1", table), best);
  // Only the text changes, not the score, so the order stays the same. The kept rows hold texts as
  // well and have to be read again.
  EXPECT_EQ(std::get<1>(same_ranks("another connection's update").at(0)), "changed");
  run_sql(fmt::format("DELETE FROM {} WHERE id = $1", table), best);
  same_ranks("another connection's delete");
  const auto before_rollback = same_ranks("before a rolled-back delete");
  ASSERT_TRUE(memory::execute(**sql, "BEGIN").ok());
  // Deletes the atom that ranks first, so a ranking that took in the uncommitted change would
  // differ in its very first entry.
  run_sql(fmt::format("DELETE FROM {} WHERE id = $1", table), std::get<0>(before_rollback.at(0)));
  ASSERT_TRUE(memory::execute(**sql, "ROLLBACK").ok());
  EXPECT_EQ(same_ranks("a rolled-back delete"), before_rollback);
  // This id belongs to no live atom, so the insert below fails. Its score of 100 would put it
  // first if any trace of it had reached the kept entry.
  const std::int64_t not_live[] = {1 << 30};
  EXPECT_FALSE(m.engine->remember("r", atom("candidate", "never", R"({"score":100})"), not_live).ok());
  EXPECT_EQ(same_ranks("a failed insert"), before_rollback);

  // An atom whose expiry passes between two reads.
  memory::NewAtom brief = atom("candidate", "brief", R"({"score":50})");
  // The atom lives for 400 milliseconds and the sleep lasts 500. The reads before the sleep have
  // to finish within the first span, or the atom is gone before it is seen at the top.
  brief.expires_at = memory::now_micros() + 400000;
  const std::int64_t expiring = m.engine->remember("r", std::move(brief)).value();
  same_ranks("an atom about to expire");
  EXPECT_EQ(top_id(), expiring);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Nothing was written since the last read, so the table looks unchanged. The kept entry has to
  // take the time into account by itself, or it would go on offering the expired atom.
  same_ranks("its expiry passed");
  EXPECT_NE(top_id(), expiring);
}

}  // namespace
}  // namespace viduvurar::agent
