#include "sql/exec/select/distinct_columns.hpp"

#include <algorithm>

#include "sql/eval/column_scope.hpp"
#include "sql/exec/projection.hpp"
#include "sql/exec/select/order_by.hpp"
#include "sql/exec/select/pipeline.hpp"
#include "sql/exec/select/row_builders.hpp"
#include "sql/exec/select/shared_routines.hpp"

namespace viduvurar::exec {

namespace {

using storage::ScanStep;

inline constexpr std::size_t kRowPoll = 256;
inline constexpr std::size_t kPresize = 1024;

bool eligible(const sql::SelectStmt& s) {
  return s.distinct && !s.where_clause && !s.having && s.group_by.empty() && s.joins.empty() && s.order_by.empty() &&
         !s.from_subquery && !s.from_args && !s.from_json_table && !s.columns.empty();
}

std::optional<DistinctColumnSource> source_of(const sql::SelectItem& item, const sql::SelectStmt& s,
                                              const sql::TableSchema& table) {
  if (item.kind != sql::SelectItem::Kind::Expr || !item.expr) return std::nullopt;
  const sql::ColumnDef* col = select_table_column(**item.expr, s, table);
  if (!col || col->generated_kind == sql::GeneratedColumnKind::Virtual) return std::nullopt;
  const auto key = std::find(table.primary_key.begin(), table.primary_key.end(), col->position);
  if (key != table.primary_key.end())
    return DistinctColumnSource{DistinctColumnSource::Key{static_cast<std::size_t>(key - table.primary_key.begin())}};
  DistinctColumnSource::Record r{record_position(table, col->position), sql::Value::null()};
  const AbsentColumnValue absent = absent_column_value(table, col->position);
  if (absent) {
    if (std::holds_alternative<NotConstant>(*absent)) return std::nullopt;
    r.default_value = std::get<sql::Value>(*absent);
  }
  return DistinctColumnSource{std::move(r)};
}

}  // namespace

Result<std::optional<QueryResult>, sql::SqlError> select_distinct_columns(storage::ReadTxn& snapshot,
                                                                          const sql::SelectStmt& s,
                                                                          const sql::TableSchema& table) {
  using Out = std::optional<QueryResult>;
  if (!eligible(s)) return Out();
  std::vector<DistinctColumnSource> sources;
  for (const sql::SelectItem& item : s.columns) {
    auto src = source_of(item, s, table);
    if (!src) return Out();
    sources.push_back(std::move(*src));
  }
  const CancelTokenRef token = snapshot.cancel();
  if (is_cancelled(token)) return Err{sql::SqlError::interrupted()};
  const eval::ColumnScope scope = eval::build_column_scope(table.columns);
  DistinctColumnsContext context{std::move(sources), table.primary_key.size(),
                                 distinct_set_new(key_collations(s.columns, scope), kPresize), {}, std::nullopt};
  std::size_t n = 0;
  VIDU_TRY(snapshot.walk_entries<sql::SqlError>(
      table.name, [&](ByteView key, ByteView record) -> Result<ScanStep, sql::SqlError> {
        if ((n++ % kRowPoll) == 0 && is_cancelled(token)) return Err{sql::SqlError::interrupted()};
        if (!distinct_columns_row(context, key, record)) return Err{std::move(*context.error)};
        return ScanStep::Continue;
      }));
  if (is_cancelled(token)) return Err{sql::SqlError::interrupted()};
  QueryResult out;
  out.names = projection_names(table.columns, s.columns);
  out.rows = std::move(context.rows);
  VIDU_TRY(apply_offset_limit(out.rows, s));
  return Out(std::move(out));
}

}  // namespace viduvurar::exec
