// System tables: the read-only relations that hold no stored data. Their rows
// are computed at the moment a query reads them, from the connection's
// catalog or from the time-zone database.
//
// Every implementation of `SystemTable` is stateless: `rows` recomputes its
// result from the catalog it is handed and writes nothing but that result.
// The catalog keeps the registry (its `system_table_entries`), filled by
// `register_system_tables` whenever a catalog is built, so every catalog a
// query sees answers all nine tables:
//
//   #  name                                   columns
//   1  pg_timezone_names                      3
//   2  pg_timezone_abbrevs                    3
//   3  information_schema.tables              4
//   4  information_schema.columns             8
//   5  information_schema.key_column_usage   10
//   6  information_schema.table_constraints   7
//   7  information_schema.triggers           17
//   8  reduvez_triggers_status                3
//   9  pg_matviews                            7
//
// The dot of the information_schema names is part of the name; there is no
// schema object. Registry keys are the ASCII-lowercased names (all nine are
// lower case already); lookups compare bytes exactly and fold nothing.
//
// Invariants of every `rows` result:
// - `columns` equals the entry's static column list, in order;
// - every row holds exactly one value per column, in column order;
// - a tripped token yields the interrupted error and no rows, whenever it is
//   seen: on entry (even with nothing to list), every 64th row-building step,
//   during the ordering, and once more before returning.
// Column types are not declared: a column's type is the type of the values
// that `rows` puts into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/sort/interruptible.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::catalog {

// One row of a system table: one value per column.
using SystemRow = std::vector<sql::Value>;

// What `rows` returns: owned column names and the rows.
struct SystemTableRows {
  std::vector<std::string> columns;
  std::vector<SystemRow> rows;
};

// The interface of one system table. Implementations carry no state.
class SystemTable {
 public:
  virtual ~SystemTable() = default;
  // The table's SQL name.
  virtual std::string_view name() const noexcept = 0;
  // The table's contents now. Reads the catalog, never changes it; `cancel`
  // is the statement's token or null.
  virtual Result<SystemTableRows, sql::SqlError> rows(const Catalog& catalog,
                                                      const CancelToken* cancel) const = 0;
};

// The registry's entry of one system table: the shared table object and its
// static column names (the same names, in the same order, that `rows` gives).
struct SystemTableEntry {
  std::shared_ptr<const SystemTable> table;
  std::span<const std::string_view> columns;
};

// Creates one object of each of the nine tables and enters them into the
// catalog's `system_table_entries`, in the order of the table at the top of
// this file, under their ASCII-lowercased names. An entry already held under
// a name is replaced (its handle released). Installed as the catalog
// loader's registrar when the program starts, so every loaded or refreshed
// catalog holds all nine.
void register_system_tables(Catalog& catalog);

// The entry registered under exactly `name` (no case folding: a caller that
// wants case-insensitive names passes them lower-cased), or null.
const SystemTableEntry* find_system_table(const Catalog& catalog, std::string_view name);

// The common frame of every `rows`.
namespace system_table_frame {

// The interrupted error when the token is tripped (the sort kernels' test).
using sort::poll;

// The owned copy of a static column list.
std::vector<std::string> column_names(std::span<const std::string_view> columns);

// A result with the owned column names and no rows yet.
inline SystemTableRows start_result(std::span<const std::string_view> columns) {
  return SystemTableRows{column_names(columns), {}};
}

// The closing poll: the finished result, or the interrupted error (the rows
// are released).
inline Result<SystemTableRows, sql::SqlError> finish(SystemTableRows result, const CancelToken* cancel) {
  VIDU_TRY(poll(cancel));
  return result;
}

// Counts the row-building steps of one call from 0 and polls the token
// before every step whose count is a multiple of 64.
class StepPoller {
 public:
  explicit StepPoller(const CancelToken* cancel) noexcept : cancel_(cancel) {}
  Result<void, sql::SqlError> before_step() {
    const std::uint64_t step = steps_++;
    if (step % 64 == 0) return poll(cancel_);
    return {};
  }

 private:
  const CancelToken* cancel_;
  std::uint64_t steps_ = 0;
};

}  // namespace system_table_frame

}  // namespace viduvurar::catalog
