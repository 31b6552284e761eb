// The budget: charging calls, the two test orders, and the guarded completer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "agent/agent/budget.hpp"
#include "agent/agent/guarded_completer.hpp"
#include "llm/mock_client.hpp"

namespace viduvurar::agent {
namespace {

using llm::CompletionResponse;
using llm::LlmError;
using llm::Usage;

using Outcome = Result<CompletionResponse, LlmError>;

// Builds a successful outcome in which only the usage matters; the content is a filler.
Outcome response(std::optional<Usage> usage) {
  CompletionResponse r;
  r.content = "x";
  r.usage = usage;
  return r;
}

// Every case starts from 100 tokens and a cost of 1.0, so that a charge, a refusal to charge and a
// reset can be told apart. With usage of 10 and 5 tokens at 0.25, the totals become 115 and 1.25.
TEST(ChargeCall, EachOutcomeKind) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Outcome outcome;
    bool tokens_known;
    std::uint64_t tokens;
    bool cost_known;
    double cost;  // NaN: expect NaN
  };
  // A cost that is negative or infinite is still added, giving 0.5 or infinity, but marks the
  // total unknown. A missing cost leaves it at 1.0, also unknown. An unsupported request charges
  // nothing and keeps both totals known, whereas an http or backend failure may have used tokens:
  // the count stays at 100 but unknown, and the cost becomes NaN.
  const Case cases[] = {
      {"usage and cost", response(Usage{10, 5, 0.25}), true, 115, true, 1.25},
      {"usage without cost", response(Usage{10, 5, std::nullopt}), true, 115, false, 1.0},
      {"negative cost", response(Usage{10, 5, -0.5}), true, 115, false, 0.5},
      {"infinite cost", response(Usage{10, 5, inf}), true, 115, false, inf},
      {"zero cost as -0.0", response(Usage{10, 5, -0.0}), true, 115, true, 1.0},
      {"no usage", response(std::nullopt), false, 100, false, 1.0},
      {"unsupported request", Err{LlmError::unsupported_request("no")}, true, 100, true, 1.0},
      {"http failure", Err{LlmError::http(503, "busy", std::nullopt)}, false, 100, false, nan},
      {"backend failure", Err{LlmError::backend("mock: no scripted responses left")}, false, 100, false, nan},
  };
  for (const Case& c : cases) {
    RunUsage u;
    u.tokens = 100;
    u.cost_usd = 1.0;
    charge_call(u, c.outcome);
    EXPECT_EQ(u.tokens_known, c.tokens_known) << c.name;
    EXPECT_EQ(u.tokens, c.tokens) << c.name;
    EXPECT_EQ(u.cost_known, c.cost_known) << c.name;
    // NaN compares unequal to itself, so an expected NaN needs its own test.
    if (std::isnan(c.cost))
      EXPECT_TRUE(std::isnan(u.cost_usd)) << c.name;
    else
      EXPECT_EQ(u.cost_usd, c.cost) << c.name;
  }
}

// Once a call without usage has been charged, the totals are unknown for the rest of the run. The
// second call's 2 tokens are not even added, since a partial sum would mean nothing.
TEST(ChargeCall, KnownnessNeverComesBackAndOverflowMakesTokensUnknown) {
  RunUsage u;
  charge_call(u, response(std::nullopt));
  charge_call(u, response(Usage{1, 1, 0.1}));
  EXPECT_FALSE(u.tokens_known);
  EXPECT_EQ(u.tokens, 0u);
  EXPECT_FALSE(u.cost_known);
  RunUsage big;
  // The charge of 2 + 2 takes the count to one past the largest value. Wrapping would leave 0 and
  // reopen the budget, so the count is marked unknown instead.
  big.tokens = std::numeric_limits<std::uint64_t>::max() - 3;
  charge_call(big, response(Usage{2, 2, 0.0}));
  EXPECT_FALSE(big.tokens_known);
}

TEST(BudgetTests, CostLimitValidity) {
  // Negative zero is accepted because it equals zero, while -1e-300 is refused however small it
  // is. The largest value here shows that any finite size will do.
  for (double v : {0.0, -0.0, 1.5, 1e300}) {
    AgentBudget b;
    b.max_cost_usd = v;
    EXPECT_TRUE(cost_limit_valid(b)) << v;
  }
  for (double v : {std::nan(""), -1.0, -1e-300, std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    AgentBudget b;
    b.max_cost_usd = v;
    EXPECT_FALSE(cost_limit_valid(b)) << v;
  }
  // No cost limit at all is valid too.
  EXPECT_TRUE(cost_limit_valid(AgentBudget{}));
}

// The order tested is cost limit validity, steps, tokens, wall time, cost, proposals, checker
// calls. Most rows set two limits that both fail, so the expected result tells which is looked at
// first. A limit of 0 is already reached by a run that has used nothing, because reaching a limit
// counts as exceeding it.
TEST(BudgetTests, TransitionOrder) {
  using T = TerminatedBy;
  using D = BudgetDimension;
  struct Case {
    const char* name;
    AgentBudget budget;
    RunUsage usage;
    std::optional<Termination> expected;
  };
  // These two helpers let a row name just the fields it changes and leave the rest at their
  // defaults.
  auto budget = [](auto edit) {
    AgentBudget b;
    edit(b);
    return b;
  };
  auto usage = [](auto edit) {
    RunUsage u;
    edit(u);
    return u;
  };
  const Case cases[] = {
      {"fresh", {}, {}, std::nullopt},
      {"invalid cost first",
       budget([](auto& b) {
         b.max_cost_usd = -1;
         b.max_steps = 0;
       }),
       {},
       Termination{T::InvalidCostLimit, {}}},
      {"steps before tokens",
       budget([](auto& b) {
         b.max_steps = 0;
         b.max_tokens = 0;
       }),
       {},
       Termination{T::BudgetExceeded, D::Steps}},
      {"tokens before wall",
       budget([](auto& b) {
         b.max_tokens = 0;
         b.max_wall_secs = 0;
       }),
       {},
       Termination{T::BudgetExceeded, D::Tokens}},
      {"unknown tokens", budget([](auto& b) { b.max_tokens = 0; }),
       usage([](auto& u) { u.tokens_known = false; }), Termination{T::TokenUsageUnavailable, {}}},
      {"wall before cost",
       budget([](auto& b) {
         b.max_wall_secs = 0;
         b.max_cost_usd = 0.0;
       }),
       {},
       Termination{T::BudgetExceeded, D::Wall}},
      {"cost at -0.0",
       budget([](auto& b) { b.max_cost_usd = -0.0; }),
       {},
       Termination{T::BudgetExceeded, D::Cost}},
      {"unknown cost only with a cap", {}, usage([](auto& u) { u.cost_known = false; }), std::nullopt},
      {"unknown cost with a cap", budget([](auto& b) { b.max_cost_usd = 5.0; }),
       usage([](auto& u) { u.cost_known = false; }), Termination{T::CostUsageUnavailable, {}}},
      {"proposals",
       budget([](auto& b) {
         b.max_proposals = 0;
         b.max_checker_calls = 0;
       }),
       {},
       Termination{T::BudgetExceeded, D::Proposals}},
      {"checker calls",
       budget([](auto& b) { b.max_checker_calls = 0; }),
       {},
       Termination{T::BudgetExceeded, D::CheckerCalls}},
  };
  for (const Case& c : cases) {
    RunUsage u = c.usage;
    EXPECT_EQ(transition_budget_check(c.budget, u), c.expected) << c.name;
  }
}

// Around a completion the cost is tested before wall time, the reverse of the transition order.
// Both limits fail here and Cost is the answer; lifting the cap then lets Wall show.
TEST(BudgetTests, CompletionOrderPutsCostBeforeWallAndIgnoresCounters) {
  AgentBudget b;
  b.max_wall_secs = 0;
  b.max_cost_usd = 0.0;
  b.max_steps = 0;
  b.max_proposals = 0;
  RunUsage u;
  auto r = completion_budget_check(b, u);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), BudgetError::exceeded(BudgetDimension::Cost));
  EXPECT_EQ(r.error().display(), "budget exceeded: Cost");
  b.max_cost_usd.reset();
  r = completion_budget_check(b, u);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "budget exceeded: Wall");
  b.max_wall_secs = 600;
  // Steps and proposals are still limited to 0 at this point, yet the check passes: those counters
  // belong to the transition check alone.
  EXPECT_TRUE(completion_budget_check(b, u).ok());
  u.tokens_known = false;
  EXPECT_EQ(completion_budget_check(b, u).error().display(),
            "token usage is unavailable; the token budget cannot be checked");
  u.tokens_known = true;
  // The cost is still flagged as known, but a NaN total is treated as unavailable. Every
  // comparison with NaN is false, so a plain test against the cap would let it through.
  u.cost_usd = std::nan("");
  b.max_cost_usd = 1.0;
  EXPECT_EQ(completion_budget_check(b, u).error().display(),
            "cost is unavailable; the cost budget cannot be checked");
  b.max_cost_usd = std::numeric_limits<double>::infinity();
  // The usage is still NaN, so this also shows that the limit's own validity is tested before the
  // cost.
  EXPECT_EQ(completion_budget_check(b, u).error().display(), "max_cost_usd must be finite and nonnegative");
}

// The client hands out the scripted responses in order and fails once they run out, so an empty
// script makes a client whose first call fails.
std::shared_ptr<const llm::MockClient> mock(std::deque<CompletionResponse> script) {
  return std::make_shared<const llm::MockClient>("mock-model", std::move(script));
}

CompletionResponse with_usage(std::uint32_t in, std::uint32_t out, std::optional<double> cost) {
  CompletionResponse r;
  r.content = "answer";
  r.usage = Usage{in, out, cost};
  return r;
}

TEST(GuardedCompleter, RecordsEachCallAndChargesItsSnapshot) {
  auto sink = std::make_shared<CallSink>();
  AgentBudget b;
  RunUsage search;
  search.tokens = 7;
  GuardedCompleter c(b, search, mock({with_usage(10, 5, std::nullopt)}), sink);
  llm::CompletionRequest req;
  req.messages.push_back(llm::ChatMessage::user("hi"));
  auto r = c.complete(req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->content, "answer");
  // The completer starts from the search's 7 tokens and adds 10 + 5 to its own copy, which gives
  // 22. The missing price does no harm because no cost cap is set.
  EXPECT_EQ(c.usage().tokens, 22u);
  EXPECT_EQ(search.tokens, 7u);  // the search's own usage is charged when it records the calls
  auto records = sink->take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].model_id, "mock-model");
  EXPECT_EQ(records[0].attempt, 1u);
  EXPECT_EQ(records[0].client, llm::in_process_profile());
  // Taking the records empties the sink, so the same call cannot be collected and charged twice.
  EXPECT_EQ(sink->size(), 0u);
}

TEST(GuardedCompleter, RefusesBeforeAndDiscardsAfter) {
  auto sink = std::make_shared<CallSink>();
  AgentBudget b;
  b.max_tokens = 100;
  RunUsage search;
  // Usage equals the limit before the first call, so the completer refuses without contacting the
  // client, and nothing is recorded.
  search.tokens = 100;
  GuardedCompleter before(b, search, mock({with_usage(1, 1, 0.0)}), sink);
  auto r = before.complete({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "proposal operator failed: budget exceeded: Tokens");
  EXPECT_EQ(sink->size(), 0u);

  search.tokens = 50;
  // Here 50 is under the limit and the call goes out, but 50 + 40 + 10 reaches 100. The answer is
  // discarded by the test after the call.
  GuardedCompleter after(b, search, mock({with_usage(40, 10, 0.0)}), sink);
  r = after.complete({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().failure_text(), "budget exceeded: Tokens");
  EXPECT_EQ(sink->size(), 1u);  // the call happened and is recorded

  GuardedCompleter dry(AgentBudget{}, RunUsage{}, mock({}), sink);
  r = dry.complete({});
  ASSERT_FALSE(r.ok());
  // A failed call makes usage unknown: the test after it refuses with that text.
  EXPECT_EQ(r.error().display(),
            "proposal operator failed: token usage is unavailable; the token budget cannot be checked");
}

// An unsupported request leaves usage known, so the budget test after the call passes and the
// client's own error reaches the caller. A failure that made usage unknown would have been
// replaced by the budget's text.
TEST(GuardedCompleter, ClientErrorsPassThroughUnchanged) {
  auto sink = std::make_shared<CallSink>();
  struct Refusing final : llm::LlmClient {
    Result<CompletionResponse, LlmError> complete(const llm::CompletionRequest&) const override {
      return Err{LlmError::unsupported_request("schema")};
    }
    std::string_view model_id() const noexcept override { return "m"; }
  };
  GuardedCompleter c(AgentBudget{}, RunUsage{}, std::make_shared<const Refusing>(), sink);
  auto r = c.complete({});
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.error().is_llm());
  EXPECT_EQ(r.error().display(), "llm request unsupported: schema");
  EXPECT_TRUE(c.usage().tokens_known);
}

}  // namespace
}  // namespace viduvurar::agent
