// Read budgets, read counters and scan tallies.
//
// A ReadBudget bounds the bytes of values one request may materialise: a
// per-value limit and a remaining allowance shared by every read holding it,
// charged by compare-and-swap, never given back.
//
// A ReadCounter counts the entries scans visit. Counters are scoped per
// thread and per transaction manager: while one is scoped on a thread, every
// scan a transaction of that manager runs there (and every scan of a read
// transaction begun there meanwhile, on any thread) adds its count when it
// ends. ScanTally counts one scan locally and publishes once at its end.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/result.hpp"
#include "storage/error.hpp"

namespace viduvurar::storage {

class ReadBudget {
 public:
  ReadBudget(std::uint64_t remaining, std::uint64_t max_value) noexcept
      : remaining_(remaining), max_value_(max_value) {}

  // Takes `size` bytes off the allowance, or ReadBudgetExceeded (nothing taken).
  Result<void, StorageError> try_charge(std::uint64_t size);

  std::uint64_t remaining() const noexcept { return remaining_.load(std::memory_order_acquire); }
  std::uint64_t max_value() const noexcept { return max_value_; }

 private:
  std::atomic<std::uint64_t> remaining_;
  const std::uint64_t max_value_;
};

using ReadBudgetRef = std::shared_ptr<ReadBudget>;

// Charges `length` when a budget is attached; nothing happens without one.
inline Result<void, StorageError> charge_value_read(const ReadBudgetRef& budget, std::uint64_t length) {
  if (!budget) return {};
  return budget->try_charge(length);
}

using ReadCounter = std::atomic<std::uint64_t>;
using ReadCounterRef = std::shared_ptr<ReadCounter>;
using ReadCounterWeak = std::weak_ptr<ReadCounter>;

// Removes the most recent entry of the calling thread's list that holds this
// counter (by identity) for this manager id; nothing happens once the
// thread's list was torn down.
void pop_read_counter(const ReadCounterRef& counter, std::uint64_t manager_id);

// The counter scoped by push_read_counter; dropping the scope unscopes it.
class ReadCounterScope {
 public:
  ReadCounterScope(ReadCounterRef counter, std::uint64_t manager_id) noexcept
      : counter_(std::move(counter)), manager_id_(manager_id) {}
  ReadCounterScope(const ReadCounterScope&) = delete;
  ReadCounterScope& operator=(const ReadCounterScope&) = delete;
  ReadCounterScope(ReadCounterScope&& o) noexcept
      : counter_(std::move(o.counter_)), manager_id_(o.manager_id_) {}
  ~ReadCounterScope() {
    if (counter_) pop_read_counter(counter_, manager_id_);
  }

  std::uint64_t value() const noexcept { return counter_->load(std::memory_order_acquire); }
  const ReadCounterRef& counter() const noexcept { return counter_; }

 private:
  ReadCounterRef counter_;
  std::uint64_t manager_id_;
};

// Scopes a new counter (value 0) on the calling thread for a manager (by its id).
ReadCounterScope push_read_counter(std::uint64_t manager_id);

// The calling thread's counters scoped for the manager id, in push order.
std::vector<ReadCounterRef> scoped_read_counters(std::uint64_t manager_id);

// Counts the entries of one scan; dropping it adds the count to the
// manager's total and to every counter (a count of 0 touches nothing).
class ScanTally {
 public:
  ScanTally(std::vector<ReadCounterRef> counters, std::atomic<std::uint64_t>& entries_read) noexcept
      : counters_(std::move(counters)), entries_read_(&entries_read) {}
  ScanTally(const ScanTally&) = delete;
  ScanTally& operator=(const ScanTally&) = delete;
  ~ScanTally() { publish(); }

  void count() noexcept { ++count_; }
  void count(std::uint64_t n) noexcept { count_ += n; }
  std::uint64_t value() const noexcept { return count_; }

 private:
  void publish() noexcept {
    if (count_ == 0) return;
    entries_read_->fetch_add(count_, std::memory_order_relaxed);
    for (const ReadCounterRef& c : counters_) c->fetch_add(count_, std::memory_order_relaxed);
    count_ = 0;
  }

  std::vector<ReadCounterRef> counters_;
  std::atomic<std::uint64_t>* entries_read_;
  std::uint64_t count_ = 0;
};

}  // namespace viduvurar::storage
