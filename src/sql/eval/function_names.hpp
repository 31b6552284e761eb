// The scalar functions the dispatcher recognises, by their upper-case SQL
// names, and their grouping by the layer that computes them.
//
// Recognition compares the stored name's bytes exactly (translation has
// already upper-cased it): one branch on the length, then the candidates of
// that length; it never allocates or hashes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace viduvurar::eval {

#define VIDU_SCALAR_FUNCTIONS(X)                                                                            \
  /* numeric and comparison */                                                                              \
  X(ABS)                                                                                                    \
  X(CEIL) X(CEILING) X(FLOOR) X(ROUND) X(SIGN) X(SQRT) X(RANDOM) X(MIN) X(MAX) X(LEAST)                     \
      X(GREATEST) /* string and type */                                                                     \
      X(HEX) X(UPPER) X(LOWER) X(TRIM) X(LTRIM) X(RTRIM) X(SUBSTR) X(SUBSTRING) X(LENGTH) X(INSTR)          \
          X(REPLACE) X(CONCAT) X(TYPEOF) /* date and time */                                                \
      X(NOW) X(CURRENT_TIMESTAMP) X(CLOCK_TIMESTAMP) X(STATEMENT_TIMESTAMP) X(TRANSACTION_TIMESTAMP)        \
          X(MAKE_INTERVAL) X(CURRENT_DATE) X(CURRENT_TIME) X(LOCALTIME) X(LOCALTIMESTAMP) X(DATE) X(TIME)   \
              X(DATETIME) X(EXTRACT) X(DATE_PART) X(DATEPART) X(DATE_TRUNC) X(DATE_BIN) X(STRFTIME)         \
                  X(AT_TIMEZONE) X(TIMEDIFF) X(MAKE_DATE) X(MAKE_TIME) X(MAKE_TIMESTAMP) X(AGE)             \
                      X(JUSTIFY_DAYS) X(JUSTIFY_HOURS) X(JUSTIFY_INTERVAL) X(JULIANDAY) X(UNIXEPOCH)        \
                          X(ISFINITE) /* JSON and SQL/JSON path */                                          \
      X(TO_JSON) X(TO_JSONB) X(ROW_TO_JSON) X(ROW_TO_JSONB) X(JSON_VALID) X(JSON_TYPEOF) X(JSONB_TYPEOF)    \
          X(JSON_PRETTY) X(JSONB_PRETTY) X(JSON_ARRAY_LENGTH) X(JSONB_ARRAY_LENGTH) X(JSON_OBJECT_LENGTH)   \
              X(JSONB_OBJECT_LENGTH) X(JSON_STRIP_NULLS) X(JSONB_STRIP_NULLS) X(JSON_VALUE) X(JSON_QUERY)   \
                  X(JSON_EXISTS) X(JSON_EXTRACT) X(JSON_HAS_KEY) X(JSONB_HAS_KEY) X(JSON_HAS_ANY_KEY)       \
                      X(JSONB_HAS_ANY_KEY) X(JSON_HAS_ALL_KEYS) X(JSONB_HAS_ALL_KEYS) X(JSON_EXTRACT_PATH)  \
                          X(JSONB_EXTRACT_PATH) X(JSON_EXTRACT_PATH_TEXT) X(JSONB_EXTRACT_PATH_TEXT)        \
                              X(JSON_SET) X(JSONB_SET) X(JSON_INSERT) X(JSONB_INSERT) X(JSON_OBJECT)        \
                                  X(JSON_BUILD_ARRAY) X(JSONB_BUILD_ARRAY) X(JSON_BUILD_OBJECT)             \
                                      X(JSONB_BUILD_OBJECT) X(JSONB_PATH_EXISTS) X(JSONB_PATH_MATCH)        \
                                          X(JSONB_PATH_QUERY_ARRAY) X(JSONB_PATH_QUERY_FIRST)               \
                                              X(JSONB_PATH_EXISTS_TZ) X(JSONB_PATH_MATCH_TZ)                \
                                                  X(JSONB_PATH_QUERY_ARRAY_TZ) X(JSONB_PATH_QUERY_FIRST_TZ) \
                                                      X(JSONB_PATH_QUERY_TZ) /* text search */              \
      X(TO_TSVECTOR) X(TO_TSQUERY) X(PLAINTO_TSQUERY) X(PHRASETO_TSQUERY) X(WEBSEARCH_TO_TSQUERY) X(STRIP)  \
          X(SETWEIGHT) X(NUMNODE) X(TS_LEXIZE) X(TS_HEADLINE) X(TS_RANK) X(TS_RANK_CD)

enum class ScalarFunction : std::uint8_t {
#define VIDU_X(name) name,
  VIDU_SCALAR_FUNCTIONS(VIDU_X)
#undef VIDU_X
};

// The internal call a subquery's held-back error becomes (subquery_error.hpp).
// Its name has lower-case letters and spaces, which no translated call's
// name has.
inline constexpr std::string_view kSubqueryErrorCall = "held subquery error";

// The function named exactly `name`, if any.
std::optional<ScalarFunction> recognise_scalar_function(std::string_view name) noexcept;
// The upper-case SQL name.
std::string_view scalar_function_name(ScalarFunction f) noexcept;

}  // namespace viduvurar::eval
