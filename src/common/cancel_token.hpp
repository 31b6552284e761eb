// CancelToken: a shared one-shot cancellation flag. Any thread may set it; it
// never returns to unset. Long operations test it at their polling points and
// stop with the storage error Interrupted.
#pragma once

#include <atomic>

namespace viduvurar {

class CancelToken {
 public:
  void cancel() noexcept { flag_.store(true, std::memory_order_release); }
  bool is_cancelled() const noexcept { return flag_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> flag_{false};
};

}  // namespace viduvurar
