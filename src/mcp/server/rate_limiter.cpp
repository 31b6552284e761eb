/*
 * Meters calls with a bucket of fractional tokens that is refilled from the clock at each check,
 * without a timer. check only tests for a token and take removes it, so the caller has to pair
 * them: a second check before take could pass on the same token.
 */
#include "mcp/server/rate_limiter.hpp"

#include <algorithm>
#include <cmath>

namespace viduvurar::mcp {

ToolRateLimiter::ToolRateLimiter(std::uint32_t limit_per_minute, const MonotonicClock& clock)
    : clock_(clock),
      limit_per_minute_(limit_per_minute),
      tokens_(std::min<double>(limit_per_minute, 20)),
      burst_(tokens_),
      refill_per_second_(static_cast<double>(limit_per_minute) / 60.0),
      last_refill_(clock.now()) {}

std::optional<std::uint64_t> ToolRateLimiter::check() {
  const std::chrono::nanoseconds now = clock_.now();
  const double elapsed = now > last_refill_ ? static_cast<double>((now - last_refill_).count()) / 1e9 : 0.0;
  last_refill_ = now;
  tokens_ = std::min(tokens_ + elapsed * refill_per_second_, burst_);
  if (tokens_ >= 1.0) return std::nullopt;
  // With a limit of 60, one token arrives per second, so 0.25 tokens give a wait of 0.75 s and the
  // answer 750. The limit must not be 0, which serve_stdio_on ensures.
  const double wait_seconds = std::max((1.0 - tokens_) / refill_per_second_, 0.0);
  const auto wait_ns = static_cast<std::uint64_t>(std::llround(wait_seconds * 1e9));
  return std::max<std::uint64_t>(wait_ns / 1000000, 1);
}

void ToolRateLimiter::take() noexcept { tokens_ -= 1.0; }

JsonValue ToolRateLimiter::refusal(JsonValue id, std::uint64_t retry_after_ms) const {
  JsonValue data = JsonValue::object();
  data.members().push_back({"burst", json_uint(static_cast<std::uint64_t>(burst_))});
  data.members().push_back({"limitPerMinute", json_uint(limit_per_minute_)});
  data.members().push_back({"retryAfterMs", json_uint(retry_after_ms)});
  return error_response(std::move(id), kRateLimited, "tool invocation rate limit exceeded", std::move(data));
}

}  // namespace viduvurar::mcp
