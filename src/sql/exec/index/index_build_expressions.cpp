/*
 * Takes the catalog's input for a bulk index build and, when a non-inverted index has an
 * expression key part or a predicate, attaches an evaluator whose programs are compiled once
 * against the input's scope.
 */
#include "sql/exec/index/index_build_expressions.hpp"

#include <memory>
#include <span>
#include <utility>

#include "sql/exec/index/index_expressions.hpp"

namespace viduvurar::exec {

namespace {

using sql::SqlError;
using sql::Value;

// One index's programs over the build's scope.
class CompiledIndexRow final : public catalog::IndexRowExpressions {
 public:
  CompiledIndexRow(const sql::IndexSchema& index, std::shared_ptr<const eval::ColumnScope> scope)
      : index_(index), scope_(std::move(scope)), exprs_(std::span<const sql::IndexSchema>(&index_, 1), *scope_) {}
  // A copied `exprs_` would still refer to the source object's `index_`, so copying is ruled out.
  CompiledIndexRow(const CompiledIndexRow&) = delete;
  CompiledIndexRow& operator=(const CompiledIndexRow&) = delete;

  Result<Value, SqlError> key_part(std::size_t part, std::span<const Value> row,
                                   const CancelToken* cancel) const override {
    // Passes `index_` itself, because IndexExpressions finds its compiled programs by the address
    // of the index, not by its contents.
    return exprs_.key_part(index_, part, row, cancel);
  }
  Result<bool, SqlError> holds(std::span<const Value> row, const CancelToken* cancel) const override {
    return exprs_.holds(index_, row, cancel);
  }

 private:
  // Declared before `exprs_`, as is `scope_`: members are built in declaration order and the
  // constructor of `exprs_` reads both.
  const sql::IndexSchema index_;
  const std::shared_ptr<const eval::ColumnScope> scope_;
  const IndexExpressions exprs_;  // over `index_` and `*scope_`
};

bool evaluates_expressions(const sql::IndexSchema& index) noexcept {
  // IndexExpressions compiles nothing for an inverted index, so there is no program to attach.
  if (index.kind.inverted) return false;
  if (index.predicate) return true;
  for (const sql::IndexKeyPart& part : index.key_parts)
    if (!part.column) return true;
  return false;
}

}  // namespace

Result<catalog::IndexBuildInput, SqlError> prepare_index_build(const sql::TableSchema& table,
                                                             const sql::IndexSchema& index, CancelTokenRef cancel) {
  catalog::IndexBuildInput in = VIDU_TRY(catalog::build_index(table, index, std::move(cancel)));
  if (in.scope && evaluates_expressions(in.index)) in.exprs = std::make_shared<const CompiledIndexRow>(in.index, in.scope);
  return in;
}

}  // namespace viduvurar::exec
