// The rows of one set-returning JSON function call (JSON_EACH, JSONB_EACH,
// the _TEXT forms, JSON[B]_OBJECT_KEYS, JSON[B]_ARRAY_ELEMENTS and their
// _TEXT forms), produced one at a time while the document is walked once.
//
// `JsonRowCursor::open` does the call's checks in this order: the name after
// ASCII upper-casing (any other name is Unsupported "set-returning function:
// {}" with the name as written), exactly one argument ("{} requires 1
// argument"), NULL (the columns and no rows), the document (JSON or JSONB),
// the shape ("{} requires JSON object" / "{} requires JSON array"). Rows come
// in key order for objects and element order for arrays; a "key" column is
// TEXT; a value column is JSON or JSONB by the name's prefix, or TEXT for
// _TEXT forms (a string's characters, the compact text of anything else,
// "null" for JSON null). Cells are never SQL NULL.
//
// Two routes give the same rows:
// - in place: JSONB bytes whose top header has the function's shape are read
//   where they are stored. Each row is checked as it is reached to be
//   canonical (jsonb_is_canonical: every key and value item, key order,
//   nothing after the last item); a JSONB cell is the item's stored bytes, a
//   TEXT key or string the characters inside the item, other text forms are
//   written into one reused buffer. No row allocates. When a row turns out
//   not to be canonical, the cursor decodes the whole document and answers
//   `Restart`: every row handed out so far is void and the rows come again
//   from the first, decoded (or the decoding route's error is the result).
// - decoded: any other argument (JSON text, other JSONB bytes) is parsed or
//   decoded at open (its error is open's), then walked.
// So a consumer that restarts on `Restart` sees exactly the rows, and the
// error, of decoding the document first. A cell is valid until the next
// call of `next` (the cursor's argument value keeps the stored bytes alive).
//
// Cancellation: the flag is read at open, before every 256th row and after
// the last; item checks and renderings make their own counted polls.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/interrupt.hpp"
#include "sql/json/document.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::sql {

// One cell of the current row: its type and bytes, or the decoding route's
// value when that route made one (then `bytes` views it).
struct JsonCell {
  ValueTag tag = ValueTag::Null;
  std::string_view bytes;
  const Value* owned = nullptr;
};

// The cell as a value: the owned value itself, else a copy of the bytes (in
// pieces with polls under a token).
Result<Value, SqlError> json_cell_value(const JsonCell& cell, const InterruptContext* ctx);

enum class JsonRowStep : std::uint8_t { Row, End, Restart };

class JsonRowCursor {
 public:
  // The column names of the function (upper-cased name), none when it is
  // not one of the set-returning functions.
  static std::optional<std::span<const std::string_view>> columns_of(std::string_view upper_name) noexcept;

  static Result<JsonRowCursor, SqlError> open(std::string_view name, std::span<const Value> args,
                                              InterruptContext* ctx);

  std::span<const std::string_view> columns() const noexcept { return columns_; }
  // The next row, End after the last (repeatedly), or Restart (see above).
  Result<JsonRowStep, SqlError> next();
  std::span<const JsonCell> cells() const noexcept { return {cells_.data(), width_}; }
  // For consumers that only count rows and non-NULL cells: from now on the
  // in-place route checks each row as before but leaves a value cell's bytes
  // empty (its type stays), so no text form is rendered.
  void skip_value_bytes() noexcept { skip_values_ = true; }

 private:
  enum class Route : std::uint8_t { Empty, InPlace, Decoded };

  JsonRowCursor() = default;
  Result<void, SqlError> decode();
  Result<JsonRowStep, SqlError> next_in_place();
  Result<JsonRowStep, SqlError> next_decoded();
  Result<JsonRowStep, SqlError> end();
  Result<void, SqlError> set_value_cell(std::size_t at, std::string_view item);

  std::uint8_t shape_ = 0;  // the function's row shape and value form (set_returning_cursor.cpp)
  std::uint8_t form_ = 0;
  std::string name_;        // as written
  InterruptContext* ctx_ = nullptr;
  std::span<const std::string_view> columns_;
  Route route_ = Route::Empty;
  // In place: offsets into the argument's bytes (an inline value's bytes
  // move with the cursor, so no view into them is kept across calls).
  Value arg_;
  std::size_t payload_at_ = 0;  // the top item's payload
  std::size_t payload_end_ = 0;
  std::size_t at_ = 0;          // the next row's first item
  std::size_t last_key_at_ = 0;  // the previous row's key (length 0: none yet)
  std::size_t last_key_len_ = 0;
  bool has_last_key_ = false;
  std::optional<JsonValue> doc_;  // decoded
  std::size_t row_ = 0;
  bool ended_ = false;
  bool skip_values_ = false;
  std::string scratch_;
  std::array<Value, 2> owned_;
  std::array<JsonCell, 2> cells_{};
  std::size_t width_ = 0;
};

}  // namespace viduvurar::sql
