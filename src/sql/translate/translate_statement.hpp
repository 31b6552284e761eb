// Statement translation: the dispatcher over the parser's statements and the
// translators of data-modifying and data-definition statements.
#pragma once

#include <optional>
#include <string_view>

#include "sql/translate/translate_expr.hpp"

namespace viduvurar::sql {

Result<Statement, SqlError> translate_statement(const parser::Statement& s);

Result<Statement, SqlError> translate_insert(const parser::st::Insert& s);
Result<Statement, SqlError> translate_update(const parser::st::Update& s);
Result<Statement, SqlError> translate_delete(const parser::st::Delete& s);
Result<Statement, SqlError> translate_create_table(const parser::st::CreateTable& s);
Result<Statement, SqlError> translate_create_index(const parser::st::CreateIndex& s);
Result<Statement, SqlError> translate_alter_table(const parser::st::AlterTable& s);
Result<Statement, SqlError> translate_create_trigger(const parser::st::CreateTrigger& s);

struct TranslatedColumn {
  ColumnSpec spec;
  std::optional<ForeignKeyDef> foreign_key;
  bool primary_key = false;
  bool unique = false;
};
Result<TranslatedColumn, SqlError> translate_column_def(const parser::ColumnDef& col);

Result<TimezoneSpec, SqlError> translate_set_time_zone(const parser::Expr& value);
Result<TimezoneSpec, SqlError> offset_hours_to_seconds(std::string_view text);
// Validates a fixed UTC offset: magnitude below 16 hours (the zone layer's check).
Result<void, SqlError> check_utc_offset(std::int32_t seconds);
Result<bool, SqlError> parse_explain_bool(std::string_view option, const parser::Expr* value);

// The WITH option readers of CREATE INDEX.
Result<GinOpClass, SqlError> parse_gin_options(const std::vector<parser::Expr>& options);
Result<std::uint8_t, SqlError> parse_fts_options(const std::vector<parser::Expr>& options);
Result<std::pair<AnnMetric, std::vector<std::string>>, SqlError> parse_ann_options(
    const std::vector<parser::Expr>& options);
std::vector<std::string> split_filter_list(std::string_view text);
// The first construct a partial-index predicate must not hold, as a phrase.
std::optional<std::string> partial_predicate_violation(const Expr& predicate);
// The configuration number of a text-search configuration name.
Result<std::uint8_t, SqlError> text_search_config(std::string_view name);

}  // namespace viduvurar::sql
