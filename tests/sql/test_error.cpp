/*
 * Checks that each SqlError reports the right kind, user message, debug text and Python error
 * class. The first test is a table with one row per kind, and it records the kinds it has seen so
 * that a kind without a row fails. The second covers storage errors wrapped in a SqlError, whose
 * Python class depends on the wrapped error and not on the outer kind. The last fixes the exact
 * debug text for each style of payload.
 */
#include <gtest/gtest.h>

#include "sql/error.hpp"

namespace viduvurar::sql {
namespace {

using K = SqlError::Kind;
using storage::StorageError;

// The messages are compared whole, so a change of wording in an error also needs a change here.
// When a kind is added, its row goes into this table, otherwise the final loop fails.
TEST(SqlError, EveryKindHasItsMessageDebugFormAndPythonKind) {
  struct Case {
    SqlError error;
    K kind;
    const char* message;
    // The class that error_kind() must return. It is stated in each row because it does not follow
    // from the message or from the factory's arguments.
    ErrorKind py;
  };
  // Argument order matters in the two-value factories. type_mismatch and the count mismatches take
  // the expected value first, so parameter_count_mismatch(2, 3) reads "expected 2, got 3". The
  // size errors take the actual size first and the limit second, so row_too_large(9, 8) reads
  // "encoded size 9 exceeds limit 8". An empty detail keeps the prefix with its trailing blank, as
  // invalid_value("") shows. Violated constraints, duplicate keys included, map to Integrity, and
  // values that do not fit map to Data.
  const Case cases[] = {
      {SqlError::parse("x"), K::Parse, "parse error: x", ErrorKind::Programming},
      {SqlError::plan("p"), K::Plan, "plan error: p", ErrorKind::Programming},
      {SqlError::table_not_found("t"), K::TableNotFound, "table 't' not found", ErrorKind::Programming},
      {SqlError::table_already_exists("t"), K::TableAlreadyExists, "table 't' already exists",
       ErrorKind::Programming},
      {SqlError::column_not_found("c"), K::ColumnNotFound, "column 'c' not found", ErrorKind::Programming},
      {SqlError::duplicate_key(), K::DuplicateKey, "duplicate primary key", ErrorKind::Integrity},
      {SqlError::not_null_violation("t.c"), K::NotNullViolation, "NOT NULL constraint failed: t.c",
       ErrorKind::Integrity},
      {SqlError::type_mismatch("INTEGER", "TEXT"), K::TypeMismatch,
       "type mismatch: expected INTEGER, got TEXT", ErrorKind::Data},
      {SqlError::primary_key_required(), K::PrimaryKeyRequired, "primary key required",
       ErrorKind::Programming},
      {SqlError::duplicate_column("a"), K::DuplicateColumn, "duplicate column: a", ErrorKind::Programming},
      {SqlError::row_too_large(9, 8), K::RowTooLarge, "row too large: encoded size 9 exceeds limit 8",
       ErrorKind::Data},
      {SqlError::key_too_large(3000, 2048), K::KeyTooLarge,
       "key too large: encoded size 3000 exceeds limit 2048", ErrorKind::Data},
      {SqlError::unsupported("SELECT TOP"), K::Unsupported, "unsupported: SELECT TOP",
       ErrorKind::NotSupported},
      {SqlError::invalid_value(""), K::InvalidValue, "invalid value: ", ErrorKind::Data},
      {SqlError::division_by_zero(), K::DivisionByZero, "division by zero", ErrorKind::Data},
      {SqlError::integer_overflow(), K::IntegerOverflow, "integer overflow", ErrorKind::Data},
      {SqlError::ambiguous_column("a"), K::AmbiguousColumn, "column 'a' is ambiguous",
       ErrorKind::Programming},
      {SqlError::index_not_found("i"), K::IndexNotFound, "index 'i' not found", ErrorKind::Programming},
      {SqlError::index_already_exists("i"), K::IndexAlreadyExists, "index 'i' already exists",
       ErrorKind::Programming},
      {SqlError::unique_violation("i"), K::UniqueViolation, "unique constraint violated on index 'i'",
       ErrorKind::Integrity},
      {SqlError::check_violation("c > 0"), K::CheckViolation, "CHECK constraint failed: c > 0",
       ErrorKind::Integrity},
      {SqlError::foreign_key_violation("fk"), K::ForeignKeyViolation, "FOREIGN KEY constraint violated: fk",
       ErrorKind::Integrity},
      {SqlError::transaction_already_active(), K::TransactionAlreadyActive, "transaction already active",
       ErrorKind::Programming},
      {SqlError::no_active_transaction(), K::NoActiveTransaction, "no active transaction",
       ErrorKind::Programming},
      {SqlError::savepoint_not_found("s"), K::SavepointNotFound, "savepoint 's' does not exist",
       ErrorKind::Programming},
      {SqlError::subquery_multiple_columns(), K::SubqueryMultipleColumns,
       "subquery must return exactly one column", ErrorKind::Programming},
      {SqlError::subquery_multiple_rows(), K::SubqueryMultipleRows,
       "scalar subquery returned more than one row", ErrorKind::Programming},
      {SqlError::query_returned_no_rows(), K::QueryReturnedNoRows, "query returned no rows",
       ErrorKind::Programming},
      {SqlError::parameter_count_mismatch(2, 3), K::ParameterCountMismatch,
       "parameter count mismatch: expected 2, got 3", ErrorKind::Programming},
      {SqlError::compound_column_count_mismatch(1, 2), K::CompoundColumnCountMismatch,
       "compound column count mismatch: left has 1, right has 2", ErrorKind::Programming},
      {SqlError::cte_column_alias_mismatch("c", 2, 1), K::CteColumnAliasMismatch,
       "CTE 'c' column alias count mismatch: expected 2, got 1", ErrorKind::Programming},
      {SqlError::duplicate_cte_name("c"), K::DuplicateCteName, "duplicate CTE name: 'c'",
       ErrorKind::Programming},
      {SqlError::recursive_cte_no_union("c"), K::RecursiveCteNoUnion,
       "recursive CTE 'c' requires UNION or UNION ALL", ErrorKind::Programming},
      {SqlError::recursive_cte_max_iterations("t", 1000), K::RecursiveCteMaxIterations,
       "recursive CTE 't' exceeded maximum iterations (1000)", ErrorKind::Operational},
      {SqlError::window_function_requires_order_by("RANK"), K::WindowFunctionRequiresOrderBy,
       "window function 'RANK' requires ORDER BY", ErrorKind::Programming},
      {SqlError::view_not_found("v"), K::ViewNotFound, "view 'v' not found", ErrorKind::Programming},
      {SqlError::view_already_exists("v"), K::ViewAlreadyExists, "view 'v' already exists",
       ErrorKind::Programming},
      {SqlError::cannot_modify_view("v"), K::CannotModifyView, "cannot modify view 'v'",
       ErrorKind::Programming},
      {SqlError::circular_view_reference("v"), K::CircularViewReference,
       "circular or too deeply nested view reference: 'v'", ErrorKind::Programming},
      {SqlError::interrupted(), K::Storage, "storage error: the operation was cancelled",
       ErrorKind::Operational},
      {SqlError::invalid_date_literal("x"), K::InvalidDateLiteral, "invalid DATE literal: x",
       ErrorKind::Data},
      {SqlError::invalid_time_literal("x"), K::InvalidTimeLiteral, "invalid TIME literal: x",
       ErrorKind::Data},
      {SqlError::invalid_timestamp_literal("x"), K::InvalidTimestampLiteral, "invalid TIMESTAMP literal: x",
       ErrorKind::Data},
      {SqlError::invalid_interval_literal("x"), K::InvalidIntervalLiteral, "invalid INTERVAL literal: x",
       ErrorKind::Data},
      {SqlError::invalid_extract_field("x"), K::InvalidExtractField, "invalid EXTRACT field: x",
       ErrorKind::Data},
      {SqlError::invalid_date_trunc_unit("x"), K::InvalidDateTruncUnit, "invalid DATE_TRUNC unit: x",
       ErrorKind::Data},
      {SqlError::time_zone_unsupported("x"), K::TimeZoneUnsupported, "time zone not supported: x",
       ErrorKind::NotSupported},
      {SqlError::invalid_timezone("x"), K::InvalidTimezone, "invalid timezone: x", ErrorKind::Data},
      {SqlError::cannot_insert_into_generated_column("g"), K::CannotInsertIntoGeneratedColumn,
       "cannot insert into generated column 'g'", ErrorKind::Programming},
      {SqlError::cannot_update_generated_column("g"), K::CannotUpdateGeneratedColumn,
       "cannot update generated column 'g'", ErrorKind::Programming},
      {SqlError::generated_column_reference("g"), K::GeneratedColumnReference,
       "GENERATED column 'g' cannot reference another generated column", ErrorKind::Programming},
  };
  // Indexed by the numeric value of the kind, so the kinds have to run from 0 to kKindCount - 1
  // without gaps. A value outside that range would write past the array.
  bool seen[SqlError::kKindCount] = {};
  // These are EXPECT checks, so one wrong row does not hide the rest. The debug check searches
  // backwards from position 0, which can match only at the very start, so it tests for a prefix.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    // Formatting an error through fmt must give the same text as message(), so log lines and
    // raised errors do not drift apart.
    EXPECT_EQ(fmt::format("{}", c.error), c.message);
    EXPECT_EQ(error_kind(c.error), c.py);
    // The debug form opens with the kind name.
    EXPECT_EQ(c.error.debug().rfind(sql_error_kind_name(c.kind), 0), 0u) << c.error.debug();
    // Marked by the kind the row states. The check at the top of the loop has already compared it
    // with the kind the error reports.
    seen[static_cast<int>(c.kind)] = true;
  }
  // Reports each kind that no row covered, by number. The table alone could not notice a missing
  // kind, since it checks just the rows it has.
  for (int k = 0; k < SqlError::kKindCount; ++k) EXPECT_TRUE(seen[k]) << "kind " << k << " untested";
}

// The outer kind is Storage for any wrapped error, so code that needs the cause cannot stop at
// kind(). The message is the wrapped error's own text after the prefix "storage error: ".
TEST(SqlError, WrappedStorageErrorKeepsItsOwnKindAndText) {
  const SqlError locked = StorageError::database_locked();  // implicit conversion, as VIDU_TRY uses it
  EXPECT_EQ(locked.kind(), K::Storage);
  EXPECT_EQ(locked.message(), "storage error: database file is locked by another process");
  // Three wrapped errors map to three classes: a locked file is Operational, a tampered page is
  // Integrity and an oversized key is Data. A mapping from the outer kind alone would give them
  // all the same class.
  EXPECT_EQ(error_kind(locked), ErrorKind::Operational);
  // Being a storage error is not enough to count as interrupted. Otherwise a locked database would
  // be taken for a cancelled operation.
  EXPECT_FALSE(locked.is_interrupted());
  EXPECT_EQ(error_kind(SqlError(StorageError::page_tampered(3))), ErrorKind::Integrity);
  // The class agrees with SqlError::key_too_large in the table above, so an oversized key is
  // reported alike whichever layer refuses it.
  EXPECT_EQ(error_kind(SqlError(StorageError::key_too_large(1, 0))), ErrorKind::Data);
  // A cancellation has no kind of its own. It is a Storage error around Interrupted, as the debug
  // text on the next line shows, and is_interrupted() is the way to recognise it.
  EXPECT_TRUE(SqlError::interrupted().is_interrupted());
  EXPECT_EQ(SqlError::interrupted().debug(), "Storage(Interrupted)");
}

// There are three styles: named fields in braces, unnamed values in parentheses, and the bare kind
// name when there is no payload.
TEST(SqlError, DebugFormsNameRecordFields) {
  EXPECT_EQ(SqlError::type_mismatch("INTEGER", "TEXT").debug(),
            R"(TypeMismatch { expected: "INTEGER", got: "TEXT" })");
  // Strings are quoted and counts are not, and the fields appear in the order of the factory's
  // arguments.
  EXPECT_EQ(SqlError::cte_column_alias_mismatch("c", 2, 1).debug(),
            R"(CteColumnAliasMismatch { name: "c", expected: 2, got: 1 })");
  EXPECT_EQ(SqlError::row_too_large(9, 8).debug(), "RowTooLarge { size: 9, max: 8 }");
  // Two values do not imply named fields: this kind prints them by position in parentheses, unlike
  // the alias mismatch above.
  EXPECT_EQ(SqlError::recursive_cte_max_iterations("t", 5).debug(), R"(RecursiveCteMaxIterations("t", 5))");
  // Quotes and the line break are escaped, so the debug form stays on one line and the end of the
  // string remains clear.
  EXPECT_EQ(SqlError::parse("say \"hi\"\n").debug(), R"(Parse("say \"hi\"\n"))");
  EXPECT_EQ(SqlError::duplicate_key().debug(), "DuplicateKey");
}

}  // namespace
}  // namespace viduvurar::sql
