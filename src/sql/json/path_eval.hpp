// Evaluating a parsed SQL/JSON path over a JSON document.
//
// Items are references into the target or variables document, or owned
// values made during evaluation (literals, arithmetic results). A reference
// into an owned value shares ownership of it (`PathItem::owner`), so every
// item stays valid as long as it is held, whatever produced it. A JSONB
// target can be read in place (`run_json_path_in_place`): its items are then
// references into the caller's bytes, which outlive the evaluation.
//
// Errors are values: `JsonPathError` with its kind and message. The kind
// `Interrupted` (a cancelled statement) is never silenced by callers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "sql/datetime/zone.hpp"
#include "sql/interrupt.hpp"
#include "sql/json/document.hpp"
#include "sql/json/path_datetime.hpp"
#include "sql/json/path_error.hpp"
#include "sql/json/path_jsonb.hpp"
#include "sql/json/path_tree.hpp"

namespace viduvurar::sql {

// A scalar borrowed for one evaluation: a literal's text from the path's
// tree, or a number the evaluation computed (its text kept by the
// evaluation). `text` is a number's text or a string's content.
struct PathScalar {
  const char* text = nullptr;
  std::size_t size = 0;
  JsonKind kind = JsonKind::Null;
  bool boolean = false;
  bool present = false;  // the item is this scalar
  std::string_view view() const noexcept { return {text, size}; }
};

// A JSON item, or a datetime item: `datetime` set and `value` an owned JSON
// string holding its canonical text (what the item becomes as a result);
// `owner` keeps both alive. An item of a JSONB target read in place has
// `jsonb` set and no `value`; a borrowed scalar (`is_scalar()`) has neither
// and lives only inside the evaluation that made it (results are copied out
// before it ends).
struct PathItem {
  std::shared_ptr<const JsonValue> owner;  // null for document references
  const JsonValue* value = nullptr;
  const PathDatetime* datetime = nullptr;
  JsonbRef jsonb;
  PathScalar scalar;
  bool is_scalar() const noexcept { return scalar.present; }
};

// A sequence of items: most steps yield exactly one, which is kept in place
// (no allocation); a second item moves them all into a vector.
class PathItems {
 public:
  PathItems() = default;
  explicit PathItems(PathItem x) : one_(std::move(x)), size_(1) {}
  explicit PathItems(std::vector<PathItem> xs) : many_(std::move(xs)), spilled_(true) {}

  std::size_t size() const noexcept { return spilled_ ? many_.size() : size_; }
  bool empty() const noexcept { return size() == 0; }
  const PathItem* begin() const noexcept { return spilled_ ? many_.data() : &one_; }
  const PathItem* end() const noexcept { return begin() + size(); }
  PathItem* begin() noexcept { return spilled_ ? many_.data() : &one_; }
  PathItem* end() noexcept { return begin() + size(); }
  const PathItem& operator[](std::size_t i) const noexcept { return begin()[i]; }

  void push_back(PathItem x) {
    if (!spilled_ && size_ == 0) {
      one_ = std::move(x);
      size_ = 1;
      return;
    }
    if (!spilled_) {
      many_.reserve(4);
      many_.push_back(std::move(one_));
      one_ = PathItem{};
      spilled_ = true;
    }
    many_.push_back(std::move(x));
  }

 private:
  PathItem one_;
  std::vector<PathItem> many_;
  std::uint8_t size_ = 0;  // of `one_` until spilled
  bool spilled_ = false;
};

struct PathRunOptions {
  const JsonValue* vars = nullptr;  // null: no variables
  bool first_item = false;          // only existence or the first item is needed
  bool tz = false;                  // conversions needing a time zone allowed
  // The statement's zone and its current date there, read by datetime
  // conversions and comparisons.
  TimeZone zone;
  PathDate current_date{2000, 1, 1};
  // The statement's context: evaluation polls it once per item produced,
  // compared pair, array element walked and `.**` descent step, and ends
  // with the kind `Interrupted` when it is cancelled. Null: nothing polls.
  InterruptContext* interrupt = nullptr;
};

// Runs the path; a predicate root yields one item (true, false, or null for
// unknown). Result items are owned copies.
Result<std::vector<JsonValue>, JsonPathError> run_json_path(const ParsedPath& path, const JsonValue& doc,
                                                            const PathRunOptions& opts);

// Whether the path yields any item (a predicate root always yields one),
// without copying items: evaluation with the first-item flag stops at the
// first item where the path allows.
Result<bool, JsonPathError> json_path_has_items(const ParsedPath& path, const JsonValue& doc,
                                                const PathRunOptions& opts);

// The same two over JSONB bytes read in place, with the same items, order and
// errors as over their decoded document. The caller checks both
// `path_readable_in_place` and `jsonb_readable_in_place` first (and decodes
// otherwise).
bool path_readable_in_place(const ParsedPath& path);
Result<std::vector<JsonValue>, JsonPathError> run_json_path_in_place(const ParsedPath& path, std::string_view jsonb,
                                                                     const PathRunOptions& opts);
Result<bool, JsonPathError> json_path_has_items_in_place(const ParsedPath& path, std::string_view jsonb,
                                                         const PathRunOptions& opts);

}  // namespace viduvurar::sql
