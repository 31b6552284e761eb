// The token bucket that limits "tools/call" requests of one stdio server.
//
//   burst              min(limit per minute, 20)   the bucket's capacity
//   refill_per_second  limit per minute / 60
//   tokens             starts full
//
// A call first refills the bucket by the time passed since the last refill
// (none when the clock reads earlier), then is allowed with at least one
// token, which it takes when the dispatcher has returned, whatever the call's
// outcome. A refused call takes nothing and is answered -31999 "tool
// invocation rate limit exceeded" with data {"burst","limitPerMinute",
// "retryAfterMs"}: the wait for one token, in whole milliseconds (the
// fraction dropped after rounding to the nanosecond), at least 1.
//
// Owned by the worker thread alone; no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "mcp/protocol/json_rpc.hpp"
#include "mcp/server/clock.hpp"

namespace viduvurar::mcp {

class ToolRateLimiter {
 public:
  ToolRateLimiter(std::uint32_t limit_per_minute, const MonotonicClock& clock);

  // Refills, then none when the call may go ahead, else the retry delay in
  // milliseconds.
  std::optional<std::uint64_t> check();
  // Takes the token of an allowed call once it has been dispatched.
  void take() noexcept;

  // The refusal answered to request `id`.
  JsonValue refusal(JsonValue id, std::uint64_t retry_after_ms) const;

  double tokens() const noexcept { return tokens_; }
  double burst() const noexcept { return burst_; }

 private:
  const MonotonicClock& clock_;
  std::uint32_t limit_per_minute_;
  double tokens_;
  double burst_;
  double refill_per_second_;
  std::chrono::nanoseconds last_refill_;
};

}  // namespace viduvurar::mcp
