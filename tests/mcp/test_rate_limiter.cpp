// The tool rate limiter on a clock driven by hand.
#include <gtest/gtest.h>

#include "mcp/server/rate_limiter.hpp"
#include "mcp_support.hpp"

namespace viduvurar::mcp {
namespace {

using namespace std::chrono_literals;

class FakeClock final : public MonotonicClock {
 public:
  std::chrono::nanoseconds now() const noexcept override { return t; }
  std::chrono::nanoseconds t{1000000000};
};

// Runs `n` allowed calls; false when one is refused.
bool call(ToolRateLimiter& limiter, int n) {
  for (int i = 0; i < n; ++i) {
    if (limiter.check()) return false;
    limiter.take();
  }
  return true;
}

TEST(RateLimiterTest, BurstThenRefillAtTheConfiguredRate) {
  FakeClock clock;
  ToolRateLimiter limiter(120, clock);
  EXPECT_EQ(limiter.burst(), 20);
  ASSERT_TRUE(call(limiter, 20));
  // Empty: one token comes back in 500 ms.
  EXPECT_EQ(limiter.check(), std::optional<std::uint64_t>(500));
  clock.t += 100ms;
  EXPECT_EQ(limiter.check(), std::optional<std::uint64_t>(400));  // refusals take nothing
  clock.t += 399999999ns;
  EXPECT_EQ(limiter.check(), std::optional<std::uint64_t>(1));  // 1 ns left rounds up to 1 ms
  clock.t += 10ns;
  EXPECT_EQ(limiter.check(), std::nullopt);
  limiter.take();
  // A long pause refills to the burst, never past it.
  clock.t += 1h;
  EXPECT_TRUE(call(limiter, 20));
  EXPECT_TRUE(limiter.check());
}

TEST(RateLimiterTest, SmallLimitsAndABackwardsClock) {
  FakeClock clock;
  ToolRateLimiter one(1, clock);
  EXPECT_EQ(one.burst(), 1);
  ASSERT_TRUE(call(one, 1));
  EXPECT_EQ(one.check(), std::optional<std::uint64_t>(60000));
  ToolRateLimiter five(5, clock);
  EXPECT_EQ(five.burst(), 5);
  EXPECT_TRUE(call(five, 5));
  EXPECT_EQ(five.check(), std::optional<std::uint64_t>(12000));
  clock.t -= 10s;  // earlier readings count as no time
  EXPECT_EQ(five.check(), std::optional<std::uint64_t>(12000));
}

TEST(RateLimiterTest, RefusalResponse) {
  FakeClock clock;
  ToolRateLimiter limiter(120, clock);
  EXPECT_EQ(sql::compact_json(limiter.refusal(test::json("\"c\""), 321)),
            R"({"error":{"code":-31999,"data":{"burst":20,"limitPerMinute":120,"retryAfterMs":321},"message":"tool invocation rate limit exceeded"},"id":"c","jsonrpc":"2.0"})");
}

}  // namespace
}  // namespace viduvurar::mcp
