#include "sql/exec/mutate/write_common.hpp"

#include "sql/catalog/lookup.hpp"
#include "sql/catalog/names.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/exec/mutate/row_mutation.hpp"
#include "sql/exec/scan_keys.hpp"
#include "sql/translate/classify.hpp"

namespace viduvurar::exec {

Result<const sql::TableSchema*, sql::SqlError> resolve_write_target(const catalog::Catalog& catalog,
                                                                    std::string_view written,
                                                                    sql::TriggerEvent::Kind event) {
  const std::string folded = catalog::fold_name(written);
  if (catalog::find_view(catalog, folded)) {
    if (has_row_trigger(catalog, folded, sql::TriggerTiming::InsteadOf, event, {}))
      return Err{sql::SqlError::unsupported("UPDATE and DELETE of views through INSTEAD OF triggers")};
    return Err{sql::SqlError::cannot_modify_view(std::string(written))};
  }
  if (catalog::find_matview(catalog, folded))
    return Err{sql::SqlError::cannot_modify_view("materialized view '" + std::string(written) +
                                                 "' is read-only — use REFRESH MATERIALIZED VIEW")};
  const sql::TableSchema* table = catalog::find_table(catalog, folded);
  if (!table) return Err{sql::SqlError::table_not_found(std::string(written))};
  return table;
}

Result<void, sql::SqlError> refuse_subqueries(const sql::Expr* where, std::span<const sql::Assignment> set_list) {
  bool found = where && sql::contains_subquery(*where);
  for (const sql::Assignment& a : set_list) found = found || sql::contains_subquery(a.value);
  if (found) return Err{sql::SqlError::unsupported("subqueries in the WHERE or SET of UPDATE and DELETE")};
  return {};
}

Result<std::vector<KeyedRow>, sql::SqlError> filter_rows_by_where(std::vector<WriteCandidate> candidates,
                                                                  const sql::Expr* where,
                                                                  const eval::ColumnScope& scope,
                                                                  const CancelToken* cancel) {
  std::vector<KeyedRow> out;
  out.reserve(candidates.size());
  for (WriteCandidate& c : candidates) {
    if (where && !filter_passes(VIDU_TRY(eval_in_row(*where, scope, c.row, cancel)))) continue;
    out.push_back(KeyedRow{std::move(c.key), std::move(c.row)});
  }
  return out;
}

Result<WriteOutcome, sql::SqlError> finish_write_result(const std::vector<KeyedChange>& changes, std::uint64_t count,
                                                        const sql::TableSchema& table,
                                                        const std::optional<std::vector<sql::SelectItem>>& returning,
                                                        const CancelToken* cancel) {
  WriteOutcome out;
  out.count = count;
  if (!returning) return out;
  std::vector<RowChange> projected;
  projected.reserve(changes.size());
  for (const KeyedChange& c : changes) projected.push_back(RowChange{c.old_values, c.new_values});
  out.returning = VIDU_TRY(project_returning(table, *returning, projected, cancel));
  return out;
}

}  // namespace viduvurar::exec
