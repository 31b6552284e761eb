// What EXPLAIN reads besides the statement: the connection's catalog, the
// statement's transaction, through its read view (a read snapshot, or the
// open write transaction with its own changes), and the run's parameters,
// which the access paths it names are planned under (borrowed from the run;
// empty when it has none), and the run's plan options, which the routes it
// prints are planned with.
//
// explain_row_count answers the recorded entry count of a table's tree
// (never a scan): none when the tree does not exist in the transaction; the
// interrupted error when the token is tripped, before or after the lookup.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/plan_options.hpp"
#include "sql/types/value.hpp"
#include "storage/txn/read_view.hpp"

namespace viduvurar::exec {

struct ExplainContext {
  const catalog::Catalog& catalog;
  storage::ReadView view;
  std::span<const sql::Value> params;
  PlanOptions plan_options{};
};

// `name` is the table's name as the catalog stores it.
Result<std::optional<std::uint64_t>, sql::SqlError> explain_row_count(storage::ReadView view, std::string_view name);

}  // namespace viduvurar::exec
