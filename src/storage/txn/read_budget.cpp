/*
 * Limits and counts reads: an atomic budget is charged without a lock, and each thread keeps its
 * own list of counters tagged by manager id. A push adds a counter to the calling thread's list
 * and hands the same counter to the returned scope; a lookup gathers one manager's counters from
 * that list. A pop must run on the thread that pushed, since it searches no other list.
 */
#include "storage/txn/read_budget.hpp"

#include <utility>

namespace viduvurar::storage {

Result<void, StorageError> ReadBudget::try_charge(std::uint64_t size) {
  std::uint64_t remaining = remaining_.load(std::memory_order_acquire);
  if (max_value_ < size) return Err{StorageError::read_budget_exceeded(size, max_value_, remaining)};
  for (;;) {
    if (remaining < size) return Err{StorageError::read_budget_exceeded(size, max_value_, remaining)};
    // A failed exchange reloads `remaining`, so the size is checked again before every subtraction
    // and the budget cannot wrap below zero: with 10 left and two racing charges of 6, one leaves
    // 4 and the other gets the error.
    if (remaining_.compare_exchange_weak(remaining, remaining - size, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
      return {};
    }
  }
}

namespace {

struct CounterEntry {
  ReadCounterRef counter;
  std::uint64_t manager_id;
};

// Set when the calling thread's list is destroyed at thread exit; a trivial
// thread-local, so it can still be read after the list is gone.
thread_local bool t_counters_torn_down = false;

struct CounterList {
  std::vector<CounterEntry> entries;
  ~CounterList() { t_counters_torn_down = true; }
};

CounterList& thread_counters() {
  thread_local CounterList list;
  return list;
}

}  // namespace

ReadCounterScope push_read_counter(std::uint64_t manager_id) {
  auto counter = std::make_shared<ReadCounter>(0);
  VIDU_ASSERT(!t_counters_torn_down, "read counters are not scoped during thread teardown");
  thread_counters().entries.push_back({counter, manager_id});
  return ReadCounterScope(std::move(counter), manager_id);
}

void pop_read_counter(const ReadCounterRef& counter, std::uint64_t manager_id) {
  if (t_counters_torn_down) return;
  std::vector<CounterEntry>& entries = thread_counters().entries;
  // Searching from the back finds the innermost scope first, yet matching on the counter itself
  // lets scopes end in any order.
  for (std::size_t i = entries.size(); i-- > 0;) {
    if (entries[i].counter == counter && entries[i].manager_id == manager_id) {
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

std::vector<ReadCounterRef> scoped_read_counters(std::uint64_t manager_id) {
  std::vector<ReadCounterRef> out;
  // After teardown the list no longer exists, so the result is empty.
  if (t_counters_torn_down) return out;
  for (const CounterEntry& e : thread_counters().entries) {
    if (e.manager_id == manager_id) out.push_back(e.counter);
  }
  return out;
}

}  // namespace viduvurar::storage
