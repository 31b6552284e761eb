// `@@` by operand types: the SQL/JSON path match for a JSON or JSONB document
// and TEXT path, the text-search match for vectors and queries (TEXT operands
// become a vector or a plain-text query under "english").
#include <fmt/format.h>

#include "sql/eval/json_services.hpp"
#include "sql/fts/lexeme_map.hpp"
#include "sql/fts/match.hpp"
#include "sql/fts/query_builders.hpp"

namespace viduvurar::eval {

JsonResult eval_match_operator(const Value& left, const Value& right, const CancelToken* cancel) {
  using sql::ValueTag;
  if (left.is_null() || right.is_null()) return Value::null();
  if ((left.is(ValueTag::Json) || left.is(ValueTag::Jsonb)) && right.is(ValueTag::Text))
    return eval_json_path_match(left, right, cancel);
  sql::InterruptContext storage{cancel, 0};
  sql::InterruptContext* ctx = cancel ? &storage : nullptr;
  constexpr std::uint8_t kEnglish = 1;
  const Value* vec = nullptr;
  const Value* query = nullptr;
  Value vec_built, query_built;
  if (left.is(ValueTag::TsQuery) && right.is(ValueTag::TsVector)) {
    vec = &right;
    query = &left;
  } else if ((left.is(ValueTag::Text) || left.is(ValueTag::TsVector)) &&
             (right.is(ValueTag::Text) || right.is(ValueTag::TsQuery))) {
    if (left.is(ValueTag::Text)) {
      vec_built = VIDU_TRY(sql::text_to_tsvector(kEnglish, left.bytes_unchecked(), ctx));
      vec = &vec_built;
    } else {
      vec = &left;
    }
    if (right.is(ValueTag::Text)) {
      query_built = VIDU_TRY(sql::text_to_tsquery(kEnglish, right.bytes_unchecked(), ctx));
      query = &query_built;
    } else {
      query = &right;
    }
  } else {
    return Err{sql::SqlError::type_mismatch(
        "JSONB @@ text, tsvector @@ tsquery",
        fmt::format("{} @@ {}", sql::fmt_data_type(sql::type_of(left)), sql::fmt_data_type(sql::type_of(right))))};
  }
  return sql::tsvector_matches_tsquery(vec->bytes_unchecked(), query->bytes_unchecked(), ctx);
}

}  // namespace viduvurar::eval
