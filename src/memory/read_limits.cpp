/*
 * Keeps two stacks of read budgets per thread and charges item sizes against the innermost one.
 * Each charge function fetches the top budget, passes at once when there is none, and hands a size
 * to take, which turns a refusal into a MemError. Pushes and pops must pair up on one thread,
 * since the stacks are thread-local.
 */
#include "memory/read_limits.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "common/panic.hpp"

namespace viduvurar::memory {

namespace {

struct BudgetStacks {
  std::vector<storage::ReadBudgetRef> stacks[2];
  bool borrowed = false;
};

BudgetStacks& thread_stacks() {
  thread_local BudgetStacks stacks;
  return stacks;
}

// Marks the calling thread's stacks borrowed for the life of the guard.
class StacksBorrow {
 public:
  // The flag belongs to one thread, so it catches re-entry, not contention: a second borrow while
  // the first is alive trips the assertion.
  StacksBorrow() : s_(thread_stacks()) {
    VIDU_ASSERT(!s_.borrowed, "read-budget stacks are already borrowed");
    s_.borrowed = true;
  }
  StacksBorrow(const StacksBorrow&) = delete;
  StacksBorrow& operator=(const StacksBorrow&) = delete;
  ~StacksBorrow() { s_.borrowed = false; }
  std::vector<storage::ReadBudgetRef>& stack(BudgetStack which) { return s_.stacks[static_cast<int>(which)]; }

 private:
  BudgetStacks& s_;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  // An unsigned sum that overflows wraps to less than either operand, which s < a detects: max + 1
  // gives 0, so max is returned.
  const std::uint64_t s = a + b;
  return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

MemError limit_error(const storage::StorageError& e) {
  return MemError::read_limit_exceeded(e.number(), e.number2(), e.number3());
}

Result<void, MemError> take(const storage::ReadBudgetRef& budget, std::uint64_t item) {
  auto charged = budget->try_charge(item);
  if (!charged.ok()) return Err{limit_error(charged.error())};
  return {};
}

}  // namespace

storage::ReadBudgetRef current_read_budget(BudgetStack stack) {
  StacksBorrow borrow;
  auto& s = borrow.stack(stack);
  return s.empty() ? nullptr : s.back();
}

void push_read_budget(BudgetStack stack, storage::ReadBudgetRef budget) {
  StacksBorrow borrow;
  borrow.stack(stack).push_back(std::move(budget));
}

void pop_read_budget(BudgetStack stack) {
  // Declared outside the borrow so that, if this is the last reference, the budget is destroyed
  // after the flag is cleared.
  storage::ReadBudgetRef dropped;
  {
    StacksBorrow borrow;
    auto& s = borrow.stack(stack);
    VIDU_ASSERT(!s.empty(), "read-budget scope stack remains balanced");
    dropped = std::move(s.back());
    s.pop_back();
  }
}

std::uint64_t estimate_json_size(const sql::JsonValue& value, std::uint64_t limit) {
  std::uint64_t total = 0;
  std::vector<const sql::JsonValue*> pending{&value};
  while (!pending.empty()) {
    const sql::JsonValue* v = pending.back();
    pending.pop_back();
    // For {"a":null} the object gives 16 + 1 member + 1 key byte = 18, and the null adds 20, so
    // the total is 38.
    const std::uint64_t base = saturating_add(total, 16);
    switch (v->kind()) {
      case sql::JsonKind::Null: total = saturating_add(total, 20); break;
      case sql::JsonKind::Boolean: total = saturating_add(total, 21); break;
      case sql::JsonKind::Number:
      case sql::JsonKind::String: total = saturating_add(base, v->text().size()); break;
      case sql::JsonKind::Array:
        total = saturating_add(base, v->items().size());
        if (total > limit) return total;
        for (const sql::JsonValue& item : v->items()) pending.push_back(&item);
        continue;
      case sql::JsonKind::Object:
        total = saturating_add(base, v->members().size());
        // An empty object leaves the switch for the shared limit test below; arrays and non-empty
        // objects have already made that test when they continue.
        if (v->members().empty()) break;
        for (const sql::JsonMember& m : v->members()) {
          total = saturating_add(total, m.key.size());
          if (total > limit) return total;
          pending.push_back(&m.value);
        }
        continue;
    }
    if (total > limit) return total;
  }
  return total;
}

Result<void, MemError> charge_atom(BudgetStack stack, std::uint64_t kind_length, std::uint64_t text_length,
                                   const sql::JsonValue& payload) {
  const storage::ReadBudgetRef budget = current_read_budget(stack);
  if (!budget) return {};
  // A charge above this cap cannot fit, so the walk may stop there. The partial total it returns
  // is already over the cap and is refused, and the error then reports that partial size.
  const std::uint64_t cap = std::min(budget->remaining(), budget->max_value());
  const std::uint64_t estimate = estimate_json_size(payload, cap);
  return take(budget, saturating_add(saturating_add(kind_length, text_length), estimate));
}

Result<void, MemError> charge_bytes(BudgetStack stack, std::uint64_t size) {
  const storage::ReadBudgetRef budget = current_read_budget(stack);
  if (!budget) return {};
  return take(budget, size);
}

Result<void, MemError> charge_edge(BudgetStack stack, const sql::JsonValue* evidence) {
  const storage::ReadBudgetRef budget = current_read_budget(stack);
  if (!budget) return {};
  const std::uint64_t item =
      evidence ? estimate_json_size(*evidence, std::min(budget->remaining(), budget->max_value())) : 0;
  return take(budget, item);
}

}  // namespace viduvurar::memory
