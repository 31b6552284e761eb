// ConstantInListScope: while one lives on a thread, an IN list of at least
// kSetInListItems items that are all literals or parameters is read once
// into a sorted set of integers (when every item is an INTEGER or NULL), and
// an INTEGER tested against it is looked up there instead of compared with
// each item in turn. For a caller that evaluates one expression over many
// rows with the same parameters: the WHERE of a DELETE or UPDATE rechecked
// on each candidate row.
//
// Invariants: the answer is the item-by-item answer exactly: found gives
// TRUE (FALSE when negated); not found gives NULL when an item is NULL, else
// FALSE (TRUE when negated). A tested value that is not an INTEGER, or a
// list holding any other type, takes the item-by-item route. A list is known
// by its items' address and the parameters' address, both fixed while the
// scope lives (the expression and the parameters outlive it). Scopes nest
// (the inner one is in force until it ends) and belong to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sql/eval/row_context.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::eval {

inline constexpr std::size_t kSetInListItems = 16;

class ConstantInListScope {
 public:
  ConstantInListScope() noexcept;
  ~ConstantInListScope();
  ConstantInListScope(const ConstantInListScope&) = delete;
  ConstantInListScope& operator=(const ConstantInListScope&) = delete;

  // The set of a list of constants under the thread's scope: the sorted
  // integers and whether an item is NULL. None without a scope, for a short
  // list, or one that is not all INTEGER or NULL constants.
  struct IntegerSet {
    std::vector<std::int64_t> values;  // sorted, unique
    bool has_null = false;
  };
  static const IntegerSet* integer_set(std::span<const sql::Expr> items, const EvalContext& ctx);

 private:
  struct Entry {
    const sql::Expr* items = nullptr;
    const sql::Value* params = nullptr;
    std::size_t param_count = 0;
    std::optional<IntegerSet> set;  // none: the list takes the item-by-item route
  };
  std::vector<Entry> entries_;
  ConstantInListScope* saved_ = nullptr;
};

}  // namespace viduvurar::eval
