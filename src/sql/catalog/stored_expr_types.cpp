#include "sql/catalog/stored_expr_types.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "sql/catalog/stored_eval.hpp"
#include "sql/convert/cast.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/fts/lexeme_map.hpp"
#include "sql/fts/query_builders.hpp"

namespace viduvurar::catalog {

namespace {

using sql::DataType;
using sql::SqlError;
using sql::Value;
using sql::ValueTag;

// Past this many sample rows the expression is not judged.
constexpr std::size_t kMaxSampleRows = 4096;

// Texts that some conversion of TEXT accepts: a number, a word, each
// temporal form, a JSON object and an array.
constexpr std::string_view kTextSamples[] = {"1",          "a",       "2000-01-01", "12:00:00", "2000-01-01 12:00:00",
                                             "1 day",      "{\"a\": 1}", "[1]"};
constexpr std::string_view kJsonSamples[] = {"{\"a\": 1}", "[1]", "1", "\"a\""};

std::vector<Value> cast_texts(std::span<const std::string_view> texts, DataType type) {
  std::vector<Value> out;
  for (std::string_view t : texts) {
    auto v = sql::cast_value(Value::text(t), type);
    if (v.ok()) out.push_back(std::move(v).value());
  }
  return out;
}

std::vector<Value> from_result(Result<Value, SqlError> r) {
  std::vector<Value> out;
  if (r.ok()) out.push_back(std::move(r).value());
  return out;
}

// The non-NULL values a column of `type` is given in the sample rows; none
// for a column of no declared type (its values may be of any type).
std::vector<Value> sample_values(DataType type) {
  switch (type.tag) {
    case ValueTag::Null: return {};
    case ValueTag::Integer: return {Value::integer(1), Value::integer(2)};
    case ValueTag::Real: return {Value::real(1.5), Value::real(2.0)};
    case ValueTag::Boolean: return {Value::boolean(true), Value::boolean(false)};
    case ValueTag::Blob: return {Value::blob(std::string_view("\x01", 1))};
    case ValueTag::Text: return cast_texts(kTextSamples, type);
    case ValueTag::Time: return cast_texts(std::array<std::string_view, 1>{"12:00:00"}, type);
    case ValueTag::Date: return cast_texts(std::array<std::string_view, 1>{"2000-01-01"}, type);
    case ValueTag::Timestamp: return cast_texts(std::array<std::string_view, 1>{"2000-01-01 12:00:00"}, type);
    case ValueTag::Interval: return cast_texts(std::array<std::string_view, 1>{"1 day"}, type);
    case ValueTag::Json:
    case ValueTag::Jsonb: return cast_texts(kJsonSamples, type);
    case ValueTag::TsVector: return from_result(sql::text_to_tsvector(0, "a", nullptr));
    case ValueTag::TsQuery: return from_result(sql::text_to_tsquery(0, "a", nullptr));
    case ValueTag::Array:
      return {Value::array(std::vector<Value>{}), Value::array(std::vector<Value>{Value::integer(1)}),
              Value::array(std::vector<Value>{Value::text("a")})};
    case ValueTag::Vector: {
      std::string text = "[";
      for (std::uint16_t i = 0; i < type.dim; ++i) text += i == 0 ? "1" : ",1";
      text += "]";
      return from_result(sql::parse_vector_literal(text, type.dim));
    }
  }
  return {};
}

// Whether some value of `from` converts to the target as a written value
// does; a type without samples counts as converting.
bool type_may_convert(DataType from, const StoredValueTarget& target) {
  const std::vector<Value> samples = sample_values(from);
  if (samples.empty()) return true;
  for (const Value& v : samples)
    if (sql::coerce_checked(v, target.type, target.strict).ok()) return true;
  return false;
}

// A result that did not convert, one of each type met.
void note_unconverted(std::vector<Value>& kept, Value v) {
  for (const Value& k : kept)
    if (sql::type_of(k) == sql::type_of(v)) return;
  kept.push_back(std::move(v));
}

}  // namespace

Result<void, SqlError> check_stored_expr_types(std::span<const sql::ColumnDef> columns,
                                               std::span<const std::size_t> read, const sql::Expr& e,
                                               std::optional<StoredValueTarget> target, const CancelTokenRef& cancel,
                                               std::optional<SampleTriggerRows> trigger_rows) {
  // The rows hold only the columns the expression reads, so that a wide
  // table costs no more than a narrow one.
  std::vector<sql::ColumnDef> layout;
  std::vector<std::vector<Value>> choices;
  std::size_t rows = 1;
  for (std::size_t i : read) {
    const sql::ColumnDef& column = columns[i];
    bool seen = false;
    for (const sql::ColumnDef& c : layout) seen = seen || c.name == column.name;
    if (seen) continue;
    std::vector<Value> samples = sample_values(column.data_type);
    if (samples.empty()) return {};
    rows *= samples.size();
    if (rows > kMaxSampleRows) return {};
    sql::ColumnDef c;
    c.name = column.name;
    c.data_type = column.data_type;
    c.collation = column.collation;
    c.position = static_cast<std::uint16_t>(layout.size());
    layout.push_back(std::move(c));
    choices.push_back(std::move(samples));
  }
  const eval::ColumnScope scope = eval::build_column_scope(layout);
  std::vector<Value> row(layout.size());
  std::vector<std::size_t> pick(layout.size(), 0);
  std::optional<SqlError> mismatch;
  bool only_one_mismatch = true;
  std::vector<Value> unconverted;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t k = 0; k < row.size(); ++k) row[k] = choices[k][pick[k]];
    for (std::size_t k = 0; k < row.size() && ++pick[k] == choices[k].size(); ++k) pick[k] = 0;
    if (is_cancelled(cancel)) return Err{SqlError::interrupted()};
    auto v = trigger_rows ? eval_stored_expr(e, scope, row, cancel, trigger_rows->old_row ? &row : nullptr,
                                             trigger_rows->new_row ? &row : nullptr)
                          : eval_stored_expr(e, scope, row, cancel);
    if (v.ok()) {
      if (v->is_null() || !target || sql::coerce_checked(*v, target->type, target->strict).ok()) return {};
      note_unconverted(unconverted, std::move(v).value());
      continue;
    }
    SqlError err = std::move(v).error();
    if (err.is_interrupted()) return Err{std::move(err)};
    if (!err.is(SqlError::Kind::TypeMismatch) || (mismatch && err.message() != mismatch->message()))
      only_one_mismatch = false;
    else if (!mismatch)
      mismatch = std::move(err);
  }
  // Results that did not convert: refused when no value of their types would.
  if (!unconverted.empty()) {
    for (const Value& v : unconverted)
      if (type_may_convert(sql::type_of(v), *target)) return {};
    auto failed = sql::coerce_checked(unconverted.front(), target->type, target->strict);
    return Err{std::move(failed).error()};
  }
  if (mismatch && only_one_mismatch) return Err{std::move(*mismatch)};
  return {};
}

}  // namespace viduvurar::catalog
