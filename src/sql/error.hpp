// SqlError: the one error type of the SQL layer. Every kind has a fixed
// message; kinds that carry data show it in the message. `Storage` wraps a
// StorageError unchanged, and an interrupted SQL operation is always `Storage`
// wrapping the storage kind Interrupted.
//
// The value is small (a kind byte and one shared pointer to the rarely used
// fields), so Result<T, SqlError> stays cheap on hot paths.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error_kind.hpp"
#include "storage/error.hpp"

namespace viduvurar::sql {

class SqlError {
 public:
  // Kind order is fixed; the numbers are part of the error's identity.
  enum class Kind : std::uint8_t {
    Parse = 0,
    Plan,
    TableNotFound,
    TableAlreadyExists,
    ColumnNotFound,
    DuplicateKey,
    NotNullViolation,
    TypeMismatch,
    PrimaryKeyRequired,
    DuplicateColumn,
    RowTooLarge,  // 10
    KeyTooLarge,
    Unsupported,
    InvalidValue,
    DivisionByZero,
    IntegerOverflow,
    AmbiguousColumn,
    IndexNotFound,
    IndexAlreadyExists,
    UniqueViolation,
    CheckViolation,  // 20
    ForeignKeyViolation,
    TransactionAlreadyActive,
    NoActiveTransaction,
    SavepointNotFound,
    SubqueryMultipleColumns,
    SubqueryMultipleRows,
    QueryReturnedNoRows,
    ParameterCountMismatch,
    CompoundColumnCountMismatch,
    CteColumnAliasMismatch,  // 30
    DuplicateCteName,
    RecursiveCteNoUnion,
    RecursiveCteMaxIterations,
    WindowFunctionRequiresOrderBy,
    ViewNotFound,
    ViewAlreadyExists,
    CannotModifyView,
    CircularViewReference,
    Storage,
    InvalidDateLiteral,  // 40
    InvalidTimeLiteral,
    InvalidTimestampLiteral,
    InvalidIntervalLiteral,
    InvalidExtractField,
    InvalidDateTruncUnit,
    TimeZoneUnsupported,
    InvalidTimezone,
    CannotInsertIntoGeneratedColumn,
    CannotUpdateGeneratedColumn,
    GeneratedColumnReference,  // 50
  };
  static constexpr int kKindCount = 51;

  // Every storage failure met by SQL code becomes `Storage`, unchanged.
  SqlError(storage::StorageError error);  // NOLINT implicit: lets VIDU_TRY cross the layer

  static SqlError parse(std::string text) { return with_text(Kind::Parse, std::move(text)); }
  static SqlError plan(std::string text) { return with_text(Kind::Plan, std::move(text)); }
  static SqlError table_not_found(std::string name) {
    return with_text(Kind::TableNotFound, std::move(name));
  }
  static SqlError table_already_exists(std::string name) {
    return with_text(Kind::TableAlreadyExists, std::move(name));
  }
  static SqlError column_not_found(std::string name) {
    return with_text(Kind::ColumnNotFound, std::move(name));
  }
  static SqlError duplicate_key() { return SqlError(Kind::DuplicateKey); }
  static SqlError not_null_violation(std::string column) {
    return with_text(Kind::NotNullViolation, std::move(column));
  }
  static SqlError type_mismatch(std::string expected, std::string got);
  static SqlError primary_key_required() { return SqlError(Kind::PrimaryKeyRequired); }
  static SqlError duplicate_column(std::string name) {
    return with_text(Kind::DuplicateColumn, std::move(name));
  }
  static SqlError row_too_large(std::uint64_t size, std::uint64_t max) {
    return with_counts(Kind::RowTooLarge, size, max);
  }
  static SqlError key_too_large(std::uint64_t size, std::uint64_t max) {
    return with_counts(Kind::KeyTooLarge, size, max);
  }
  static SqlError unsupported(std::string feature) {
    return with_text(Kind::Unsupported, std::move(feature));
  }
  static SqlError invalid_value(std::string text) { return with_text(Kind::InvalidValue, std::move(text)); }
  static SqlError division_by_zero() { return SqlError(Kind::DivisionByZero); }
  static SqlError integer_overflow() { return SqlError(Kind::IntegerOverflow); }
  static SqlError ambiguous_column(std::string name) {
    return with_text(Kind::AmbiguousColumn, std::move(name));
  }
  static SqlError index_not_found(std::string name) {
    return with_text(Kind::IndexNotFound, std::move(name));
  }
  static SqlError index_already_exists(std::string name) {
    return with_text(Kind::IndexAlreadyExists, std::move(name));
  }
  static SqlError unique_violation(std::string index) {
    return with_text(Kind::UniqueViolation, std::move(index));
  }
  static SqlError check_violation(std::string constraint) {
    return with_text(Kind::CheckViolation, std::move(constraint));
  }
  static SqlError foreign_key_violation(std::string constraint) {
    return with_text(Kind::ForeignKeyViolation, std::move(constraint));
  }
  static SqlError transaction_already_active() { return SqlError(Kind::TransactionAlreadyActive); }
  static SqlError no_active_transaction() { return SqlError(Kind::NoActiveTransaction); }
  static SqlError savepoint_not_found(std::string name) {
    return with_text(Kind::SavepointNotFound, std::move(name));
  }
  static SqlError subquery_multiple_columns() { return SqlError(Kind::SubqueryMultipleColumns); }
  static SqlError subquery_multiple_rows() { return SqlError(Kind::SubqueryMultipleRows); }
  static SqlError query_returned_no_rows() { return SqlError(Kind::QueryReturnedNoRows); }
  static SqlError parameter_count_mismatch(std::uint64_t expected, std::uint64_t got) {
    return with_counts(Kind::ParameterCountMismatch, expected, got);
  }
  static SqlError compound_column_count_mismatch(std::uint64_t left, std::uint64_t right) {
    return with_counts(Kind::CompoundColumnCountMismatch, left, right);
  }
  static SqlError cte_column_alias_mismatch(std::string name, std::uint64_t expected, std::uint64_t got);
  static SqlError duplicate_cte_name(std::string name) {
    return with_text(Kind::DuplicateCteName, std::move(name));
  }
  static SqlError recursive_cte_no_union(std::string name) {
    return with_text(Kind::RecursiveCteNoUnion, std::move(name));
  }
  static SqlError recursive_cte_max_iterations(std::string name, std::uint64_t limit);
  static SqlError window_function_requires_order_by(std::string function) {
    return with_text(Kind::WindowFunctionRequiresOrderBy, std::move(function));
  }
  static SqlError view_not_found(std::string name) { return with_text(Kind::ViewNotFound, std::move(name)); }
  static SqlError view_already_exists(std::string name) {
    return with_text(Kind::ViewAlreadyExists, std::move(name));
  }
  static SqlError cannot_modify_view(std::string name) {
    return with_text(Kind::CannotModifyView, std::move(name));
  }
  static SqlError circular_view_reference(std::string name) {
    return with_text(Kind::CircularViewReference, std::move(name));
  }
  static SqlError storage(storage::StorageError error) { return SqlError(std::move(error)); }
  // The one form of interruption in the SQL layer: Storage(Interrupted).
  static SqlError interrupted() { return SqlError(storage::StorageError::interrupted()); }
  static SqlError invalid_date_literal(std::string text) {
    return with_text(Kind::InvalidDateLiteral, std::move(text));
  }
  static SqlError invalid_time_literal(std::string text) {
    return with_text(Kind::InvalidTimeLiteral, std::move(text));
  }
  static SqlError invalid_timestamp_literal(std::string text) {
    return with_text(Kind::InvalidTimestampLiteral, std::move(text));
  }
  static SqlError invalid_interval_literal(std::string text) {
    return with_text(Kind::InvalidIntervalLiteral, std::move(text));
  }
  static SqlError invalid_extract_field(std::string text) {
    return with_text(Kind::InvalidExtractField, std::move(text));
  }
  static SqlError invalid_date_trunc_unit(std::string text) {
    return with_text(Kind::InvalidDateTruncUnit, std::move(text));
  }
  static SqlError time_zone_unsupported(std::string text) {
    return with_text(Kind::TimeZoneUnsupported, std::move(text));
  }
  static SqlError invalid_timezone(std::string text) {
    return with_text(Kind::InvalidTimezone, std::move(text));
  }
  static SqlError cannot_insert_into_generated_column(std::string column) {
    return with_text(Kind::CannotInsertIntoGeneratedColumn, std::move(column));
  }
  static SqlError cannot_update_generated_column(std::string column) {
    return with_text(Kind::CannotUpdateGeneratedColumn, std::move(column));
  }
  static SqlError generated_column_reference(std::string column) {
    return with_text(Kind::GeneratedColumnReference, std::move(column));
  }

  // The error rebuilt from its fields (any kind but Storage): an error that
  // travels as data, such as a subquery's error waiting for a row that needs
  // its value.
  static SqlError from_fields(Kind k, std::string text, std::string text2, std::uint64_t n1, std::uint64_t n2);

  Kind kind() const noexcept { return kind_; }
  bool is(Kind k) const noexcept { return kind_ == k; }
  // Marks the error as raised by a subquery where its value was read; FALSE
  // AND x and TRUE OR x pass over such an error in x, as they do not need x.
  SqlError& mark_from_subquery() noexcept {
    from_subquery_ = true;
    return *this;
  }
  bool from_subquery() const noexcept { return from_subquery_; }
  // True for Storage(Interrupted), the form every cancelled SQL operation takes.
  bool is_interrupted() const noexcept;

  // Field accessors; each is meaningful only for the kinds that carry it.
  std::string_view text() const noexcept;   // the text field; `expected` of TypeMismatch; CTE name
  std::string_view text2() const noexcept;  // `got` of TypeMismatch
  std::uint64_t count() const noexcept;     // first count (size, expected, left, limit)
  std::uint64_t count2() const noexcept;    // second count (max, got, right)
  const storage::StorageError* storage_error() const noexcept;  // Storage only

  // The display text: the kind's message with its fields substituted.
  std::string message() const;
  // The structural debug form, e.g. `TypeMismatch { expected: "INTEGER", got: "TEXT" }`.
  // Only for internal-invariant reports; no user-facing message is built from it.
  std::string debug() const;

 private:
  struct Detail;
  explicit SqlError(Kind k) : kind_(k) {}
  static std::shared_ptr<const Detail> make_detail(
      std::string text, std::string text2 = {}, std::uint64_t n1 = 0, std::uint64_t n2 = 0,
      std::optional<storage::StorageError> storage = std::nullopt);
  static SqlError make(Kind k, std::shared_ptr<const Detail> detail);
  static SqlError with_text(Kind k, std::string text);
  static SqlError with_counts(Kind k, std::uint64_t a, std::uint64_t b);

  Kind kind_;
  bool from_subquery_ = false;
  std::shared_ptr<const Detail> detail_;
};

// The display text of an error (its message).
inline std::string format_sql_error(const SqlError& e) { return e.message(); }

// The kind name of a SqlError kind ("TypeMismatch").
const char* sql_error_kind_name(SqlError::Kind kind);

// The Python exception kind of an SQL error; `Storage` defers to the storage table.
ErrorKind error_kind(const SqlError& error);

}  // namespace viduvurar::sql

template <>
struct fmt::formatter<viduvurar::sql::SqlError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const viduvurar::sql::SqlError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
