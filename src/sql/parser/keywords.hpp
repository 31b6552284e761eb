// SQL keywords known to the tokenizer. A word token carries the keyword it
// spells (case-insensitively) or Kw::None; whether a keyword may also serve as
// an identifier is decided by the parser at each position.
#pragma once

#include <cstdint>
#include <string_view>

namespace viduvurar::sql::parser {

#define VIDU_SQL_KEYWORDS(X)                                                                                      \
  X(ABORT)                                                                                                        \
  X(ABSENT) X(ANTI) X(APPLY) X(ASOF) X(CLUSTER) X(CONNECT) X(DISTRIBUTE) X(OVERWRITE) X(PREWHERE) X(              \
      QUALIFY) X(REGEXP) X(RLIKE) X(SEMI) X(SETTINGS) X(SORT) X(INTERPOLATE) X(GLOBAL) X(ACTION) X(ADD)           \
      X(AFTER) X(ALL) X(ALTER) X(ALWAYS) X(ANALYZE) X(ANALYSE) X(AND) X(ANY) X(ARRAY) X(AS) X(ASC) X(AT) X(       \
          BEFORE) X(BEGIN) X(BETWEEN) X(BOTH) X(BY) X(CASCADE) X(CASE) X(CAST) X(CHAIN) X(CHARACTER) X(CHAR)      \
          X(CHECK) X(COLLATE) X(COLUMN) X(COLUMNS) X(COMMIT) X(CONCURRENTLY) X(CONFLICT) X(                       \
              CONSTRAINT) X(CONTINUE) X(CREATE) X(CROSS) X(CUBE) X(CURRENT) X(DATABASE)                           \
              X(DEFAULT) X(DEFERRABLE) X(DEFERRED) X(DELETE) X(DESC) X(DESCRIBE) X(                               \
                  DISABLE) X(DISTINCT) X(DO) X(DOUBLE) X(DROP) X(DUPLICATE) X(EACH) X(ELSE) X(ENABLE) X(END)      \
                  X(ERROR) X(ESCAPE) X(EXCEPT) X(EXCLUSIVE) X(EXECUTE) X(EXISTS) X(                               \
                      EXPLAIN) X(EXTRACT) X(FAIL) X(FALSE) X(FETCH) X(FILTER) X(FIRST) X(FOLLOWING) X(FOR)        \
                      X(FOREIGN) X(FORMAT) X(FROM) X(FULL) X(FUNCTION) X(GENERATED)                               \
                          X(GROUP) X(GROUPING) X(GROUPS) X(HAVING) X(IDENTITY) X(IF) X(IGNORE) X(ILIKE) X(        \
                              IMMEDIATE) X(IN) X(INDEX) X(INITIALLY)                                              \
                              X(INNER) X(INSERT) X(INSTEAD) X(INTERSECT) X(INTERVAL) X(INTO) X(IS) X(             \
                                  ISNULL) X(ISOLATION) X(JOIN) X(JSON_TABLE) X(KEY) X(LAST)                       \
                                  X(LATERAL) X(LEADING) X(LEFT) X(LEVEL) X(LIKE) X(LIMIT) X(LOCAL) X(LOCKED) X(   \
                                      MATCH) X(MATERIALIZED) X(MINUS) X(NATURAL) X(NESTED)                        \
                                      X(NEW) X(NEXT) X(NO) X(NORMALIZED) X(NOT) X(NOTHING) X(                     \
                                          NOTNULL) X(NOWAIT) X(NULL_) X(NULLS) X(OF)                              \
                                          X(OFFSET) X(OLD) X(ON) X(ONLY) X(OPERATOR) X(OR) X(ORDER) X(            \
                                              ORDINALITY) X(OUTER) X(OVER) X(OVERLAY) X(PARTITION) X(PATH)        \
                                              X(PLACING) X(POSITION) X(                                           \
                                                  PRECEDING) X(PRECISION) X(PRIMARY) X(PROCEDURE)                 \
                                                  X(QUERY) X(RANGE) X(READ) X(RECURSIVE) X(REFERENCES) X(         \
                                                      REFERENCING) X(RELEASE) X(RENAME) X(REPLACE)                \
                                                      X(RESPECT) X(RESTART) X(RESTRICT) X(RETURNING) X(           \
                                                          RIGHT) X(ROLLBACK) X(ROLLUP) X(ROW) X(ROWS)             \
                                                          X(SAVEPOINT) X(SELECT) X(SESSION) X(SET) X(             \
                                                              SETS) X(SHARE)                                      \
                                                              X(SIMILAR) X(SKIP) X(SOME) X(START) X(              \
                                                                  STATEMENT) X(STORED) X(STRICT) X(SUBSTRING)     \
                                                                  X(SYMMETRIC) X(TABLE) X(TABLESAMPLE) X(TEMP) X( \
                                                                      TEMPORARY) X(THEN) X(TIES) X(TIME)          \
                                                                      X(TIMESTAMP) X(TIMEZONE) X(TO) X(           \
                                                                          TRAILING) X(TRANSACTION)                \
                                                                          X(TRIGGER) X(TRIM) X(TRUE) X(           \
                                                                              TRUNCATE) X(UNBOUNDED)              \
                                                                              X(UNION) X(UNIQUE) X(UNKNOWN)       \
                                                                                  X(UPDATE) X(USING) X(           \
                                                                                      VALUES) X(VARYING)          \
                                                                                      X(VERBOSE) X(VIEW) X(       \
                                                                                          VIRTUAL) X(WHEN)        \
                                                                                          X(WHERE) X(             \
                                                                                              WINDOW) X(WITH)     \
                                                                                              X(WITHIN) X(        \
                                                                                                  WITHOUT)        \
                                                                                                  X(WORK) X(      \
                                                                                                      WRITE)      \
                                                                                                      X(ZONE)

enum class Kw : uint16_t {
  None = 0,
#define VIDU_KW_ENUM(k) k,
  VIDU_SQL_KEYWORDS(VIDU_KW_ENUM)
#undef VIDU_KW_ENUM
};

// The keyword spelled by `word` (ASCII case-insensitive), or Kw::None.
Kw lookup_keyword(std::string_view word) noexcept;

// The upper-case spelling of a keyword.
std::string_view keyword_text(Kw kw) noexcept;

// Keywords that never start an implicit alias (a name written after a table
// or an expression without AS), so that clause words end the item instead.
bool is_reserved_for_alias(Kw kw) noexcept;

// Keywords an expression never reads as a bare name: the alias reservations
// less the words that only follow a complete operand (AT TIME ZONE, ESCAPE,
// WITHIN GROUP, FILTER, OVER) or never meet an operand's start (SET, MINUS),
// which stay usable as column and table names.
bool is_reserved_name(Kw kw) noexcept;

// Clause words of other dialects that also end an item without AS (QUALIFY,
// PREWHERE, SORT BY, SEMI JOIN, ...) while staying usable as names elsewhere.
bool ends_implicit_alias(Kw kw) noexcept;

}  // namespace viduvurar::sql::parser
