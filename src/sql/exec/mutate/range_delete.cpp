#include "sql/exec/mutate/range_delete.hpp"

#include <variant>

#include "sql/exec/mutate/fk_actions.hpp"
#include "sql/exec/mutate/mutation_task.hpp"
#include "sql/exec/mutate/record_cells.hpp"
#include "sql/plan/planner.hpp"

namespace viduvurar::exec {

bool delete_is_unobserved(catalog::Catalog& catalog, const sql::TableSchema& table, std::string_view folded) {
  if (!table.indexes.empty()) return false;
  if (!fk_child_tables(catalog, table.name).empty()) return false;
  if (folded != table.name && !fk_child_tables(catalog, folded).empty()) return false;
  return !has_before_after_trigger(catalog, table.name, sql::TriggerEvent::Kind::Delete, std::nullopt);
}

Result<std::uint64_t, sql::SqlError> delete_key_range(storage::WriteTxn& txn, const sql::TableSchema& table,
                                                      const plan::PrimaryKeyRange& range) {
  VIDU_ASSERT(range.exact, "a range removal deletes every row inside its bounds");
  using Cell = storage::WriteTxn::RangeCell;
  const bool integer_key = table.primary_key.size() == 1 &&
                           table.columns[table.primary_key[0]].data_type.tag == sql::ValueTag::Integer;
  auto verdict = [](RangePosition at) {
    switch (at) {
      case RangePosition::Inside: return Cell::Remove;
      case RangePosition::Before: return Cell::Keep;
      case RangePosition::Past: break;
    }
    return Cell::Stop;
  };
  if (integer_key) {
    if (const auto bounds = integer_key_bounds(range.bounds)) {
      return txn.delete_range<sql::SqlError>(table.name, range.start_key,
                                             [&](ByteView key) -> Result<Cell, sql::SqlError> {
                                               return verdict(VIDU_TRY(check_integer_range_bounds(key, *bounds)));
                                             });
    }
  }
  return txn.delete_range<sql::SqlError>(
      table.name, range.start_key, [&](ByteView key) -> Result<Cell, sql::SqlError> {
        return verdict(VIDU_TRY(check_range_bounds(key, integer_key, range.key_columns, range.bounds)));
      });
}

Result<std::optional<std::uint64_t>, sql::SqlError> try_delete_key_range(storage::WriteTxn& txn,
                                                                         catalog::Catalog& catalog,
                                                                         const sql::TableSchema& table,
                                                                         std::string_view folded,
                                                                         const sql::Expr* where, bool returning) {
  using Out = std::optional<std::uint64_t>;
  if (where == nullptr || returning || !delete_is_unobserved(catalog, table, folded)) return Out();
  const plan::AccessPath path = plan::plan_access_path(table, where, false);
  const auto* range = std::get_if<plan::PrimaryKeyRange>(&path);
  if (range == nullptr || !range->exact) return Out();
  return Out(VIDU_TRY(delete_key_range(txn, table, *range)));
}

}  // namespace viduvurar::exec
