/*
 * Carries SQL failures as a kind plus an optional block of data, and turns them into text. One
 * table gives a kind its name, message format and shape, and the shape decides which stored fields
 * message() and debug() read. What a factory stores must therefore match the shape listed for its
 * kind. Copies of an error can share one immutable block, and kinds without data need none.
 * error_kind sorts the kinds into broader classes for callers.
 */
#include "sql/error.hpp"

#include <optional>

#include "sql/types/debug_text.hpp"

namespace viduvurar::sql {

// What the fields mean depends on the kind: n1 and n2 are size and limit for RowTooLarge, but the
// expected and actual counts for CteColumnAliasMismatch, whose CTE name is in text. storage stays
// empty unless a storage error is wrapped.
struct SqlError::Detail {
  std::string text;
  std::string text2;
  std::uint64_t n1 = 0;
  std::uint64_t n2 = 0;
  std::optional<storage::StorageError> storage;
};

// Parameters are taken by value and moved in, so a caller that gives up its string pays for no
// copy. The block is handed out as pointer to const, so errors sharing it cannot change each
// other's data.
std::shared_ptr<const SqlError::Detail> SqlError::make_detail(std::string text, std::string text2,
                                                              std::uint64_t n1, std::uint64_t n2,
                                                              std::optional<storage::StorageError> storage) {
  auto d = std::make_shared<Detail>();
  d->text = std::move(text);
  d->text2 = std::move(text2);
  d->n1 = n1;
  d->n2 = n2;
  d->storage = std::move(storage);
  return d;
}

namespace {

using K = SqlError::Kind;

// How a kind carries its data, which decides its message arguments and its debug form.
enum class Shape : std::uint8_t {
  None,            // no data
  Text,            // one unnamed text
  TextText,        // record { expected, got } of texts
  CountCount,      // record of two named counts
  TextCount,       // unnamed text and count
  TextCountCount,  // record { name, expected, got }
  Storage,         // a wrapped StorageError
};

// message is an fmt format string whose placeholders must match, in number and order, the
// arguments that message() passes for the shape. The field names are read by debug() for the
// record shapes and stay null for the others.
struct KindInfo {
  const char* name;
  const char* message;
  Shape shape;
  const char* field1 = nullptr;  // field names of the record kinds
  const char* field2 = nullptr;
  const char* field3 = nullptr;
};

// Indexed by the numeric value of Kind, so the rows must keep the order of the enumerators. A row
// inserted in the wrong place shifts the name, message and shape of those after it, and a row
// missing at the end would still compile, leaving null strings.
constexpr KindInfo kKinds[SqlError::kKindCount] = {
    {"Parse", "parse error: {}", Shape::Text},
    {"Plan", "plan error: {}", Shape::Text},
    {"TableNotFound", "table '{}' not found", Shape::Text},
    {"TableAlreadyExists", "table '{}' already exists", Shape::Text},
    {"ColumnNotFound", "column '{}' not found", Shape::Text},
    {"DuplicateKey", "duplicate primary key", Shape::None},
    {"NotNullViolation", "NOT NULL constraint failed: {}", Shape::Text},
    {"TypeMismatch", "type mismatch: expected {}, got {}", Shape::TextText, "expected", "got"},
    {"PrimaryKeyRequired", "primary key required", Shape::None},
    {"DuplicateColumn", "duplicate column: {}", Shape::Text},
    {"RowTooLarge", "row too large: encoded size {} exceeds limit {}", Shape::CountCount, "size", "max"},
    {"KeyTooLarge", "key too large: encoded size {} exceeds limit {}", Shape::CountCount, "size", "max"},
    {"Unsupported", "unsupported: {}", Shape::Text},
    {"InvalidValue", "invalid value: {}", Shape::Text},
    {"DivisionByZero", "division by zero", Shape::None},
    {"IntegerOverflow", "integer overflow", Shape::None},
    {"AmbiguousColumn", "column '{}' is ambiguous", Shape::Text},
    {"IndexNotFound", "index '{}' not found", Shape::Text},
    {"IndexAlreadyExists", "index '{}' already exists", Shape::Text},
    {"UniqueViolation", "unique constraint violated on index '{}'", Shape::Text},
    {"CheckViolation", "CHECK constraint failed: {}", Shape::Text},
    {"ForeignKeyViolation", "FOREIGN KEY constraint violated: {}", Shape::Text},
    {"TransactionAlreadyActive", "transaction already active", Shape::None},
    {"NoActiveTransaction", "no active transaction", Shape::None},
    {"SavepointNotFound", "savepoint '{}' does not exist", Shape::Text},
    {"SubqueryMultipleColumns", "subquery must return exactly one column", Shape::None},
    {"SubqueryMultipleRows", "scalar subquery returned more than one row", Shape::None},
    {"QueryReturnedNoRows", "query returned no rows", Shape::None},
    {"ParameterCountMismatch", "parameter count mismatch: expected {}, got {}", Shape::CountCount, "expected",
     "got"},
    {"CompoundColumnCountMismatch", "compound column count mismatch: left has {}, right has {}",
     Shape::CountCount, "left", "right"},
    {"CteColumnAliasMismatch", "CTE '{}' column alias count mismatch: expected {}, got {}",
     Shape::TextCountCount, "name", "expected", "got"},
    {"DuplicateCteName", "duplicate CTE name: '{}'", Shape::Text},
    {"RecursiveCteNoUnion", "recursive CTE '{}' requires UNION or UNION ALL", Shape::Text},
    {"RecursiveCteMaxIterations", "recursive CTE '{}' exceeded maximum iterations ({})", Shape::TextCount},
    {"WindowFunctionRequiresOrderBy", "window function '{}' requires ORDER BY", Shape::Text},
    {"ViewNotFound", "view '{}' not found", Shape::Text},
    {"ViewAlreadyExists", "view '{}' already exists", Shape::Text},
    {"CannotModifyView", "cannot modify view '{}'", Shape::Text},
    {"CircularViewReference", "circular or too deeply nested view reference: '{}'", Shape::Text},
    {"Storage", "storage error: {}", Shape::Storage},
    {"InvalidDateLiteral", "invalid DATE literal: {}", Shape::Text},
    {"InvalidTimeLiteral", "invalid TIME literal: {}", Shape::Text},
    {"InvalidTimestampLiteral", "invalid TIMESTAMP literal: {}", Shape::Text},
    {"InvalidIntervalLiteral", "invalid INTERVAL literal: {}", Shape::Text},
    {"InvalidExtractField", "invalid EXTRACT field: {}", Shape::Text},
    {"InvalidDateTruncUnit", "invalid DATE_TRUNC unit: {}", Shape::Text},
    {"TimeZoneUnsupported", "time zone not supported: {}", Shape::Text},
    {"InvalidTimezone", "invalid timezone: {}", Shape::Text},
    {"CannotInsertIntoGeneratedColumn", "cannot insert into generated column '{}'", Shape::Text},
    {"CannotUpdateGeneratedColumn", "cannot update generated column '{}'", Shape::Text},
    {"GeneratedColumnReference", "GENERATED column '{}' cannot reference another generated column",
     Shape::Text},
};

const KindInfo& info(K k) { return kKinds[static_cast<int>(k)]; }

}  // namespace

// No text or counts are stored, because message(), debug() and error_kind ask the wrapped error
// itself.
SqlError::SqlError(storage::StorageError error)
    : kind_(Kind::Storage), detail_(make_detail({}, {}, 0, 0, std::move(error))) {}

SqlError SqlError::make(Kind k, std::shared_ptr<const Detail> detail) {
  SqlError e(k);
  e.detail_ = std::move(detail);
  return e;
}

// The fields are not compared with the kind's shape here. The caller must supply those the shape
// reads; a text or count left out shows up as an empty string or 0 in the message.
SqlError SqlError::from_fields(Kind k, std::string text, std::string text2, std::uint64_t n1, std::uint64_t n2) {
  return make(k, make_detail(std::move(text), std::move(text2), n1, n2));
}

SqlError SqlError::with_text(Kind k, std::string text) { return make(k, make_detail(std::move(text))); }

SqlError SqlError::with_counts(Kind k, std::uint64_t a, std::uint64_t b) {
  return make(k, make_detail({}, {}, a, b));
}

SqlError SqlError::type_mismatch(std::string expected, std::string got) {
  return make(Kind::TypeMismatch, make_detail(std::move(expected), std::move(got)));
}

// expected goes to n1 and got to n2, the order in which message() reads them. Name c with 2 and 3
// gives: CTE 'c' column alias count mismatch: expected 2, got 3.
SqlError SqlError::cte_column_alias_mismatch(std::string name, std::uint64_t expected, std::uint64_t got) {
  return make(Kind::CteColumnAliasMismatch, make_detail(std::move(name), {}, expected, got));
}

SqlError SqlError::recursive_cte_max_iterations(std::string name, std::uint64_t limit) {
  return make(Kind::RecursiveCteMaxIterations, make_detail(std::move(name), {}, limit));
}

// The kind is tested first because detail_ can be null for kinds without data, and the short
// circuit then keeps it from being dereferenced.
bool SqlError::is_interrupted() const noexcept {
  return kind_ == Kind::Storage && detail_->storage->is(storage::StorageError::Kind::Interrupted);
}

// An error without a block gives empty texts and zero counts. The view points into the shared
// block, so it must not outlive the last error holding that block.
std::string_view SqlError::text() const noexcept { return detail_ ? std::string_view(detail_->text) : ""; }
std::string_view SqlError::text2() const noexcept { return detail_ ? std::string_view(detail_->text2) : ""; }
std::uint64_t SqlError::count() const noexcept { return detail_ ? detail_->n1 : 0; }
std::uint64_t SqlError::count2() const noexcept { return detail_ ? detail_->n2 : 0; }
const storage::StorageError* SqlError::storage_error() const noexcept {
  // The pointer leads into the shared block and has the same lifetime limit as the text views;
  // null means that no storage error is wrapped.
  return detail_ && detail_->storage ? &*detail_->storage : nullptr;
}

std::string SqlError::message() const {
  const KindInfo& k = info(kind_);
  // The format is picked from the table at run time, so fmt cannot check it while compiling. A
  // placeholder without a matching argument would throw fmt::format_error when the message is
  // built.
  const auto fmt_str = fmt::runtime(k.message);
  switch (k.shape) {
    case Shape::None: return k.message;
    case Shape::Text: return fmt::format(fmt_str, text());
    case Shape::TextText: return fmt::format(fmt_str, text(), text2());
    case Shape::CountCount: return fmt::format(fmt_str, count(), count2());
    case Shape::TextCount: return fmt::format(fmt_str, text(), count());
    case Shape::TextCountCount: return fmt::format(fmt_str, text(), count(), count2());
    case Shape::Storage: return fmt::format(fmt_str, storage_error()->message());
  }
  // Reached only if shape holds a value outside the enumerators, since the cases above all return.
  return k.message;
}

std::string SqlError::debug() const {
  const KindInfo& k = info(kind_);
  std::string out = k.name;
  switch (k.shape) {
    case Shape::None: break;
    case Shape::Text:
      out += '(';
      append_debug_string(out, text());
      out += ')';
      break;
    case Shape::TextText:
      // Doubled braces are fmt's escape for one literal brace. The closing brace below is appended
      // without fmt and so is written once.
      fmt::format_to(std::back_inserter(out), " {{ {}: ", k.field1);
      append_debug_string(out, text());
      fmt::format_to(std::back_inserter(out), ", {}: ", k.field2);
      append_debug_string(out, text2());
      out += " }";
      break;
    case Shape::CountCount:
      // For RowTooLarge with counts 9000 and 8000 this yields RowTooLarge { size: 9000, max: 8000
      // }.
      fmt::format_to(std::back_inserter(out), " {{ {}: {}, {}: {} }}", k.field1, count(), k.field2, count2());
      break;
    case Shape::TextCount:
      out += '(';
      append_debug_string(out, text());
      fmt::format_to(std::back_inserter(out), ", {})", count());
      break;
    case Shape::TextCountCount:
      fmt::format_to(std::back_inserter(out), " {{ {}: ", k.field1);
      append_debug_string(out, text());
      fmt::format_to(std::back_inserter(out), ", {}: {}, {}: {} }}", k.field2, count(), k.field3, count2());
      break;
    case Shape::Storage:
      out += '(';
      out += storage_error()->debug();
      out += ')';
      break;
  }
  return out;
}

const char* sql_error_kind_name(SqlError::Kind kind) { return info(kind).name; }

ErrorKind error_kind(const SqlError& error) {
  switch (error.kind()) {
    case K::DuplicateKey:
    case K::NotNullViolation:
    case K::UniqueViolation:
    case K::CheckViolation:
    case K::ForeignKeyViolation: return ErrorKind::Integrity;
    case K::RecursiveCteMaxIterations: return ErrorKind::Operational;
    case K::TypeMismatch:
    case K::RowTooLarge:
    case K::KeyTooLarge:
    case K::InvalidValue:
    case K::DivisionByZero:
    case K::IntegerOverflow:
    case K::InvalidDateLiteral:
    case K::InvalidTimeLiteral:
    case K::InvalidTimestampLiteral:
    case K::InvalidIntervalLiteral:
    case K::InvalidExtractField:
    case K::InvalidDateTruncUnit:
    case K::InvalidTimezone: return ErrorKind::Data;
    case K::Unsupported:
    // An unsupported time zone is classed apart from an invalid one, which counts as Data above.
    case K::TimeZoneUnsupported: return ErrorKind::NotSupported;
    // A wrapped error keeps the class that the storage layer gives it, so the one Storage kind can
    // end up in different classes.
    case K::Storage: return storage::error_kind(*error.storage_error());
    // Kinds not listed land here, among them Parse, TableNotFound and NoActiveTransaction. A newly
    // added kind also counts as Programming until it gets a case of its own.
    default: return ErrorKind::Programming;
  }
}

}  // namespace viduvurar::sql
