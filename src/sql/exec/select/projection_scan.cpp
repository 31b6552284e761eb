#include "sql/exec/select/projection_scan.hpp"

#include "sql/exec/projection.hpp"
#include "sql/exec/select/shared_routines.hpp"
#include "sql/plan/scan_projection.hpp"

namespace viduvurar::exec {

namespace {

using storage::ScanStep;

inline constexpr std::size_t kRowPoll = 256;

bool plain_single_table(const sql::SelectStmt& s) {
  return !s.where_clause && s.order_by.empty() && !s.limit && !s.offset && s.joins.empty() && s.group_by.empty() &&
         !s.having && !s.distinct && !s.from_subquery && !s.from_args && !s.from_json_table;
}

// Every item `*` or a column of the table under its visible name.
bool items_name_table_columns(const sql::SelectStmt& s, const sql::TableSchema& table) {
  for (const sql::SelectItem& item : s.columns) {
    if (item.kind == sql::SelectItem::Kind::AllColumns) continue;
    if (item.kind != sql::SelectItem::Kind::Expr || !item.expr || !select_table_column(**item.expr, s, table))
      return false;
  }
  return true;
}

}  // namespace

Result<std::optional<QueryResult>, sql::SqlError> scan_select_projection(const sql::SelectStmt& s,
                                                                         const sql::TableSchema& table,
                                                                         storage::ReadTxn& snapshot) {
  using Out = std::optional<QueryResult>;
  if (!plain_single_table(s) || s.columns.empty() || !items_name_table_columns(s, table)) return Out();
  const std::optional<plan::ScanProjection> projection = plan::plan_scan_projection(s.columns, table);
  if (!projection || std::holds_alternative<plan::ComputedProjection>(*projection)) return Out();

  QueryResult out;
  out.names = projection_names(table.columns, s.columns);
  const CancelTokenRef token = snapshot.cancel();
  const CancelToken* cancel = token.get();
  if (is_cancelled(token)) return Err{sql::SqlError::interrupted()};

  const std::vector<std::uint16_t>* positions = nullptr;
  const std::optional<plan::RowDecoder>* decode = nullptr;
  if (const auto* id = std::get_if<plan::IdentityProjection>(&*projection)) {
    decode = &id->decode;
  } else {
    const auto& cols = std::get<plan::ColumnsProjection>(*projection);
    positions = &cols.positions;
    decode = &cols.decode;
  }
  std::optional<plan::RowDecoder> full;
  const plan::RowDecoder* use = *decode ? &**decode : nullptr;
  if (!use) {
    full = plan::build_full_decoder(table);
    use = &*full;
  }
  std::size_t n = 0;
  VIDU_TRY(snapshot.walk_entries<sql::SqlError>(
      table.name, [&](ByteView key, ByteView record) -> Result<ScanStep, sql::SqlError> {
        if ((n++ % kRowPoll) == 0 && is_cancelled(token)) return Err{sql::SqlError::interrupted()};
        Row row = VIDU_TRY(plan::decode_row_with_plan(*use, key, record, cancel));
        if (!positions) {
          out.rows.push_back(std::move(row));
          return ScanStep::Continue;
        }
        Row picked;
        picked.reserve(positions->size());
        for (std::uint16_t p : *positions) picked.push_back(row[p]);
        out.rows.push_back(std::move(picked));
        return ScanStep::Continue;
      }));
  if (is_cancelled(token)) return Err{sql::SqlError::interrupted()};
  return Out(std::move(out));
}

}  // namespace viduvurar::exec
