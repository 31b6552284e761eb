/*
 * Evaluates index key expressions and partial predicates against a row. The constructor compiles
 * them into one slot per index, and a call that finds no program evaluates the stored expression
 * instead. Slots are found by the address of the index, so the indexes and the scope must outlive
 * this object and stay where they are.
 */
#include "sql/exec/index/index_expressions.hpp"

#include "sql/eval/run_parameters.hpp"
#include "sql/catalog/stored_eval.hpp"
#include "sql/eval/evaluator.hpp"

namespace viduvurar::exec {

using sql::SqlError;
using sql::Value;

IndexExpressions::IndexExpressions(std::span<const sql::IndexSchema> indexes, const eval::ColumnScope& scope)
    : indexes_(indexes), scope_(&scope) {
  compiled_.resize(indexes.size());
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    const sql::IndexSchema& index = indexes[i];
    // The slot stays empty but keeps `compiled_` aligned with `indexes`; `holds` then evaluates an
    // inverted index's predicate from its stored expression.
    if (index.kind.inverted) continue;
    Compiled& c = compiled_[i];
    c.parts.resize(index.key_parts.size());
    for (std::size_t p = 0; p < index.key_parts.size(); ++p) {
      const sql::IndexKeyPart& part = index.key_parts[p];
      if (!part.column && part.expr) c.parts[p] = ScanFilterProgram::compile(*part.expr, scope, {});
    }
    if (index.predicate) c.predicate = ScanFilterProgram::compile(*index.predicate, scope, {});
  }
}

// Element 2 of the span maps to slot 2, while an equal copy stored elsewhere gives null and so
// takes the uncompiled path.
const IndexExpressions::Compiled* IndexExpressions::compiled_for(const sql::IndexSchema& index) const noexcept {
  const sql::IndexSchema* first = indexes_.data();
  if (&index < first || &index >= first + indexes_.size()) return nullptr;
  return &compiled_[static_cast<std::size_t>(&index - first)];
}

Result<Value, SqlError> IndexExpressions::key_part(const sql::IndexSchema& index, std::size_t part,
                                                   std::span<const Value> row, const CancelToken* cancel) const {
  if (const Compiled* c = compiled_for(index); c != nullptr && part < c->parts.size() && c->parts[part])
    return c->parts[part]->eval(row, cancel);
  // Column parts get no program and would land here too, so callers ask only for parts without a
  // column.
  const sql::IndexKeyPart& p = index.key_parts[part];
  VIDU_ASSERT(p.expr.has_value(), "an index key part with neither a column nor an expression");
  return eval::eval_in_row(*p.expr, *scope_, row, eval::kNoParameters, cancel);
}

Result<bool, SqlError> IndexExpressions::holds(const sql::IndexSchema& index, std::span<const Value> row,
                                               const CancelToken* cancel) const {
  if (!index.predicate) return true;
  if (const Compiled* c = compiled_for(index); c != nullptr && c->predicate) return c->predicate->passes(row, cancel);
  const Value v = VIDU_TRY(eval::eval_in_row(*index.predicate, *scope_, row, eval::kNoParameters, cancel));
  return catalog::condition_holds(v);
}

}  // namespace viduvurar::exec
