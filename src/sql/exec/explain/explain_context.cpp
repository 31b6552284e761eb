/*
 * Looks up a table's entry count and converts storage failures to SQL errors, except for a missing
 * tree.
 */
#include "sql/exec/explain/explain_context.hpp"

namespace viduvurar::exec {

Result<std::optional<std::uint64_t>, sql::SqlError> explain_row_count(storage::ReadView view, std::string_view name) {
  using Out = std::optional<std::uint64_t>;
  if (is_cancelled(view.cancel())) return Err{sql::SqlError::interrupted()};
  auto count = view.table_entry_count(name);
  if (!count.ok()) {
    // An absent tree gives an empty count, which makes describe_access_path leave the row figure
    // out.
    if (count.error().is(storage::StorageError::Kind::TableNotFound)) return Out();
    return Err{sql::SqlError(std::move(count).error())};
  }
  if (is_cancelled(view.cancel())) return Err{sql::SqlError::interrupted()};
  return Out(*count);
}

}  // namespace viduvurar::exec
