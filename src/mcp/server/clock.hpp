// The monotonic clock of the stdio server (the tool rate limiter reads it),
// behind an interface so that tests can drive time by hand.
#pragma once

#include <chrono>

namespace viduvurar::mcp {

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  // Nanoseconds since an arbitrary fixed origin; never decreases.
  virtual std::chrono::nanoseconds now() const noexcept = 0;
};

// std::chrono::steady_clock.
class SteadyClock final : public MonotonicClock {
 public:
  std::chrono::nanoseconds now() const noexcept override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  }
};

}  // namespace viduvurar::mcp
