#include "sql/eval/text_search_services.hpp"

#include <fmt/format.h>

namespace viduvurar::eval {

namespace {
TsResult not_built(std::string_view what) {
  return Err{sql::SqlError::unsupported(fmt::format("scalar function: {}", what))};
}
}  // namespace

TsResult text_to_tsvector(std::uint8_t, std::string_view, const CancelToken*) {
  return not_built("TO_TSVECTOR");
}
TsResult eval_to_tsquery(std::uint8_t, std::string_view, const CancelToken*) {
  return not_built("TO_TSQUERY");
}
TsResult text_to_tsquery(std::uint8_t, std::string_view, const CancelToken*) {
  return not_built("PLAINTO_TSQUERY");
}
TsResult plain_text_to_tsquery(std::uint8_t, std::string_view, const CancelToken*) {
  return not_built("PHRASETO_TSQUERY");
}
TsResult websearch_text_to_tsquery(std::uint8_t, std::string_view, const CancelToken*) {
  return not_built("WEBSEARCH_TO_TSQUERY");
}
TsResult eval_ts_strip(std::span<const sql::Value>, const CancelToken*) { return not_built("STRIP"); }
TsResult eval_setweight(std::span<const sql::Value>, const CancelToken*) { return not_built("SETWEIGHT"); }
TsResult eval_numnode(std::span<const sql::Value>, const CancelToken*) { return not_built("NUMNODE"); }
TsResult eval_ts_lexize(std::span<const sql::Value>, const CancelToken*) { return not_built("TS_LEXIZE"); }
TsResult eval_ts_headline(std::span<const sql::Value>, const CancelToken*) {
  return not_built("TS_HEADLINE");
}
TsResult eval_ts_rank(std::span<const sql::Value>, bool cover_density, const CancelToken*) {
  return not_built(cover_density ? "TS_RANK_CD" : "TS_RANK");
}
TsResult concat_tsvectors(std::string_view, std::string_view, const CancelToken*) {
  return Err{sql::SqlError::unsupported("TSVECTOR operator ||")};
}

}  // namespace viduvurar::eval
