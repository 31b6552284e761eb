/*
 * Adapts the evaluator's calls, which carry a cancellation token, to text-search library functions
 * that take an interrupt context. Every wrapper goes through with_context, which builds the
 * context, runs the library call inside a lambda and returns its result as is. No state is kept
 * between calls, and arguments are forwarded without checks.
 */
#include "sql/eval/text_search_services.hpp"

#include "sql/fts/functions.hpp"
#include "sql/fts/lexeme_map.hpp"
#include "sql/fts/query_builders.hpp"
#include "sql/fts/query_parser.hpp"

namespace viduvurar::eval {

namespace {
// Runs `f` with the statement's token as a context, or with none.
template <typename F>
TsResult with_context(const CancelToken* cancel, F&& f) {
  // The context lives on this stack frame, so the pointer given to `f` is valid only until `f`
  // returns. Each call starts with a fresh one. A null token becomes a null context pointer, not a
  // context holding a null token.
  sql::InterruptContext ctx{cancel, 0};
  return f(cancel ? &ctx : nullptr);
}
}  // namespace

// The lambda may capture by reference because with_context runs it before returning. The sql::
// qualifier names the library function that shares this wrapper's name.
TsResult text_to_tsvector(std::uint8_t config, std::string_view text, const CancelToken* cancel) {
  return with_context(cancel, [&](sql::InterruptContext* c) { return sql::text_to_tsvector(config, text, c); });
}
TsResult eval_to_tsquery(std::uint8_t config, std::string_view text, const CancelToken* cancel) {
  return with_context(cancel, [&](sql::InterruptContext* c) { return sql::eval_to_tsquery(config, text, c); });
}
TsResult text_to_tsquery(std::uint8_t config, std::string_view text, const CancelToken* cancel) {
  return with_context(cancel, [&](sql::InterruptContext* c) { return sql::text_to_tsquery(config, text, c); });
}
TsResult eval_phraseto_tsquery(std::uint8_t config, std::string_view text, const CancelToken* cancel) {
  return with_context(cancel, [&](sql::InterruptContext* c) { return sql::eval_phraseto_tsquery(config, text, c); });
}
TsResult eval_websearch_to_tsquery(std::uint8_t config, std::string_view text, const CancelToken* cancel) {
  return with_context(cancel,
                      [&](sql::InterruptContext* c) { return sql::eval_websearch_to_tsquery(config, text, c); });
}
// From here to eval_ts_rank the wrappers pass the whole argument span on, so neither the number of
// arguments nor their types are examined at this level.
TsResult eval_strip(std::span<const sql::Value> args, const CancelToken* cancel) {
  return with_context(cancel, [&](sql::InterruptContext* c) { return sql::eval_strip(args, c); });
}
TsResult eval_setweight(std::span<const sql::Value> args, const CancelToken* cancel) {
  return with_context(cancel, [&](sql::InterruptContext* c) { return sql::eval_setweight(args, c); });
}
TsResult eval_numnode(std::span<const sql::Value> args, const CancelToken* cancel) {
  return with_context(cancel, [&](sql::InterruptContext* c) { return sql::eval_numnode(args, c); });
}
TsResult eval_ts_lexize(std::span<const sql::Value> args, const CancelToken* cancel) {
  return with_context(cancel, [&](sql::InterruptContext* c) { return sql::eval_ts_lexize(args, c); });
}
TsResult eval_ts_headline(std::span<const sql::Value> args, const CancelToken* cancel) {
  return with_context(cancel, [&](sql::InterruptContext* c) { return sql::eval_ts_headline(args, c); });
}
TsResult eval_ts_rank(std::span<const sql::Value> args, bool cover_density, const CancelToken* cancel) {
  return with_context(cancel, [&](sql::InterruptContext* c) { return sql::eval_ts_rank(args, cover_density, c); });
}
// Takes the two operands as views, not Values, so a NULL operand has to be dealt with before this
// call. Left and right keep their order.
TsResult concat_tsvectors(std::string_view left, std::string_view right, const CancelToken* cancel) {
  return with_context(cancel, [&](sql::InterruptContext* c) { return sql::concat_tsvectors(left, right, c); });
}

}  // namespace viduvurar::eval
