// ByteLock: a one-byte mutual-exclusion lock (0 free, 1 held), taken by
// compare-and-swap and parked on the byte (C++20 atomic wait) while another
// holder has it. Not reentrant: a holder that takes it again waits forever.
// The memory store's two locks kept in the Database are of this kind.
#pragma once

#include <atomic>
#include <cstdint>

namespace viduvurar::storage {

class ByteLock {
 public:
  ByteLock() = default;
  ByteLock(const ByteLock&) = delete;
  ByteLock& operator=(const ByteLock&) = delete;

  void lock() noexcept {
    for (;;) {
      std::uint8_t expected = 0;
      if (state_.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
      if (expected != 0) state_.wait(expected, std::memory_order_relaxed);
    }
  }
  bool try_lock() noexcept {
    std::uint8_t expected = 0;
    return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() noexcept {
    state_.store(0, std::memory_order_release);
    state_.notify_one();
  }
  bool held() const noexcept { return state_.load(std::memory_order_acquire) != 0; }

 private:
  std::atomic<std::uint8_t> state_{0};
};

}  // namespace viduvurar::storage
