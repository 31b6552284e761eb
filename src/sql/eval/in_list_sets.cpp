/*
 * Remembers, in the calling thread's innermost scope, how long IN lists were read, so that later
 * rows skip evaluating their items. A lookup searches the scope's entries first; on a miss it
 * evaluates the items and stores the outcome, a refusal included. Entries die with their scope.
 */
#include "sql/eval/in_list_sets.hpp"

#include <algorithm>

#include "sql/eval/evaluator.hpp"

namespace viduvurar::eval {

namespace {

thread_local ConstantInListScope* active_in_list_scope = nullptr;

}  // namespace

ConstantInListScope::ConstantInListScope() noexcept : saved_(active_in_list_scope) { active_in_list_scope = this; }

// Scopes must end in reverse order of creation, since this puts back the pointer its own
// constructor saved.
ConstantInListScope::~ConstantInListScope() { active_in_list_scope = saved_; }

const ConstantInListScope::IntegerSet* ConstantInListScope::integer_set(std::span<const sql::Expr> items,
                                                                        const EvalContext& ctx) {
  ConstantInListScope* scope = active_in_list_scope;
  if (!scope || items.size() < kSetInListItems) return nullptr;
  const std::span<const sql::Value> params = ctx.row.params;
  for (const Entry& e : scope->entries_) {
    if (e.items == items.data() && e.params == params.data() && e.param_count == params.size())
      return e.set ? &*e.set : nullptr;
  }
  Entry entry{items.data(), params.data(), params.size(), std::nullopt};
  IntegerSet set;
  bool usable = true;
  set.values.reserve(items.size());
  for (const sql::Expr& item : items) {
    if (!item.is<sql::ex::Literal>() && !item.is<sql::ex::Parameter>()) {
      usable = false;
      break;
    }
    // A parameter that cannot be read leaves the list to the item-by-item
    // route, which reports it where it always did.
    auto v = eval_expr(item, ctx);
    if (!v.ok()) {
      usable = false;
      break;
    }
    if (v->is_null()) {
      set.has_null = true;
    } else if (v->is(sql::ValueTag::Integer)) {
      set.values.push_back(v->i64_unchecked());
    } else {
      usable = false;
      break;
    }
  }
  if (usable) {
    // std::unique drops only adjacent duplicates, so the sort comes first: 3, 1, 3 becomes 1, 3.
    std::sort(set.values.begin(), set.values.end());
    set.values.erase(std::unique(set.values.begin(), set.values.end()), set.values.end());
    entry.set = std::move(set);
  }
  scope->entries_.push_back(std::move(entry));
  const Entry& added = scope->entries_.back();
  // Points into entries_, so it holds only until another list is added, which may move the
  // elements.
  return added.set ? &*added.set : nullptr;
}

}  // namespace viduvurar::eval
