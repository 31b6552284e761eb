// The evaluator of SQL/JSON paths, shared by its files: path_eval.cpp (the
// expressions: accessors, subscripts, arithmetic), path_eval_predicates.cpp
// (comparisons and the other predicates) and path_eval_run.cpp (the entry
// points of path_eval.hpp). Not for use outside them.
//
// An item (`PathItem`) is a node of a decoded document, JSONB read in
// place or a borrowed scalar; the readers below answer alike for each. The
// scalars an evaluation computes borrow their text from its `TextStore`, so
// the items of a result live as long as the evaluator that made them.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/json/path_datetime_methods.hpp"
#include "sql/json/path_eval.hpp"
#include "sql/json/path_methods.hpp"
#include "sql/json/path_numeric.hpp"
#include "sql/json/path_template.hpp"

namespace viduvurar::sql::path_eval_detail {

using Seq = PathItems;
using SeqResult = Result<Seq, JsonPathError>;
enum class Truth : std::uint8_t { False, True, Unknown };
using TruthResult = Result<Truth, JsonPathError>;

inline JsonPathError err(JsonPathErrorKind k, std::string msg) { return JsonPathError{k, std::move(msg)}; }
// The fixed message of a kind raised by the evaluator itself.
JsonPathError err(JsonPathErrorKind k);

// One counted cancellation poll of an Evaluator member, returning its error.
#define PATH_STEP()                                       \
  do {                                                    \
    auto step_r_ = step();                                \
    if (!step_r_) return Err{std::move(step_r_.error())}; \
  } while (0)

inline PathItem own(JsonValue v) { return make_owned_item(std::move(v)); }
// A node of a decoded document, kept alive by `owner` (null for the
// caller's document).
inline PathItem document_item(std::shared_ptr<const JsonValue> owner, const JsonValue* v) {
  PathItem x;
  x.owner = std::move(owner);
  x.value = v;
  return x;
}
inline PathItem child(const PathItem& parent, const JsonValue& v) { return document_item(parent.owner, &v); }
inline PathItem in_place(JsonbRef r) {
  PathItem x;
  x.jsonb = r;
  return x;
}
// A borrowed scalar: `text` must outlive the evaluation's use of the item.
inline PathItem scalar_item(JsonKind kind, std::string_view text = {}, bool boolean = false) {
  PathItem x;
  x.scalar = PathScalar{text.data(), text.size(), kind, boolean, true};
  return x;
}
inline PathItem truth_item(bool unknown, bool value) {
  return unknown ? scalar_item(JsonKind::Null) : scalar_item(JsonKind::Boolean, {}, value);
}

// Reading an item, whether a node of a document, JSONB read in place or a
// borrowed scalar.
inline JsonKind kind_of(const PathItem& x) {
  if (x.jsonb) return x.jsonb.kind();
  return x.is_scalar() ? x.scalar.kind : x.value->kind();
}
inline bool bool_of(const PathItem& x) {
  if (x.jsonb) return x.jsonb.as_bool();
  return x.is_scalar() ? x.scalar.boolean : x.value->as_bool();
}
inline std::string_view string_of(const PathItem& x) {
  if (x.jsonb) return x.jsonb.text();
  return x.is_scalar() ? x.scalar.view() : std::string_view(x.value->text());
}
// A number's text; an in-place number is written into `scratch`.
inline std::string_view number_of(const PathItem& x, std::string& scratch) {
  if (x.is_scalar()) return x.scalar.view();
  if (!x.jsonb) return x.value->text();
  x.jsonb.number_text(scratch);
  return scratch;
}

// A number item as a short plain decimal, or none when it takes the
// arbitrary-precision route; an in-place JSONB number is read without
// writing its text (the same value and scale its text reads as).
inline std::optional<SmallNumeric> small_number_of(const PathItem& x) {
  if (!x.jsonb)
    return parse_small_numeric(x.is_scalar() ? x.scalar.view() : std::string_view(x.value->text()));
  const std::uint64_t bits = path_jsonb_detail::read_le(x.jsonb.payload(), 8);
  return x.jsonb.type() == JsonbType::Integer ? small_numeric_of_integer(static_cast<std::int64_t>(bits))
                                              : small_numeric_of_double(std::bit_cast<double>(bits));
}

// The elements of an array item, or the member values of an object item,
// in order: `while (c.next(x))`.
class Children {
 public:
  explicit Children(const PathItem& parent) : parent_(parent) {
    if (parent.jsonb) {
      at_ = parent.jsonb.first();
      stop_ = parent.jsonb.end();
      object_ = parent.jsonb.type() == JsonbType::Object;
    } else if (parent.value->kind() == JsonKind::Array) {
      items_ = parent.value->items().data();
      items_end_ = items_ + parent.value->items().size();
    } else {
      members_ = parent.value->members().data();
      members_end_ = members_ + parent.value->members().size();
    }
  }
  bool next(PathItem& out) {
    if (parent_.jsonb) {
      if (at_.data() >= stop_) return false;
      if (object_) at_ = at_.next();  // past the key
      out = in_place(at_);
      at_ = at_.next();
      return true;
    }
    if (items_ != items_end_) {
      out = child(parent_, *items_++);
      return true;
    }
    if (members_ != members_end_) {
      out = child(parent_, (members_++)->value);
      return true;
    }
    return false;
  }

 private:
  const PathItem& parent_;
  JsonbRef at_;
  const char* stop_ = nullptr;
  bool object_ = false;
  const JsonValue* items_ = nullptr;
  const JsonValue* items_end_ = nullptr;
  const JsonMember* members_ = nullptr;
  const JsonMember* members_end_ = nullptr;
};

// An object item's member, or false.
inline bool find_member(const PathItem& obj, std::string_view key, PathItem& out) {
  if (obj.jsonb) {
    const JsonbRef v = obj.jsonb.find(key);
    if (!v) return false;
    out = in_place(v);
    return true;
  }
  const JsonValue* f = obj.value->find(key);
  if (!f) return false;
  out = child(obj, *f);
  return true;
}

// An owned copy of a JSON item (a datetime item's `value` is its text).
Result<JsonValue, JsonPathError> to_owned(const PathItem& x, InterruptContext* interrupt);

struct Ctx {
  const PathItem* current = nullptr;  // held by the caller for the step
  std::int64_t array_len = -1;        // >= 0 inside a subscript
  bool strict = false;
  bool first = false;
  bool tz = false;
  const PathItem* root = nullptr;
  const JsonValue* vars = nullptr;
  ObjectIdRegistry* registry = nullptr;
  DatetimeTemplateMemo* templates = nullptr;
  const DatetimeSession* session = nullptr;
};

// The texts of numbers an evaluation computes: its scalar items borrow them
// until the evaluation ends.
class TextStore {
 public:
  std::string_view keep(std::string_view s) {
    char* p;
    if (s.size() <= sizeof inline_ - used_) {
      p = inline_ + used_;
      used_ += s.size();
    } else {
      spill_.push_back(std::make_unique<char[]>(s.size() + 1));
      p = spill_.back().get();
    }
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }

 private:
  char inline_[192];
  std::size_t used_ = 0;
  std::vector<std::unique_ptr<char[]>> spill_;
};

class Evaluator {
 public:
  explicit Evaluator(InterruptContext* interrupt) : interrupt_(interrupt) {}
  SeqResult expr(const Ctx& c, const PathExpr& e);
  TruthResult pred(const Ctx& c, const PathPredicate& p);

 private:
  InterruptContext* interrupt_;
  TextStore texts_;
  PathItem computed_number(std::string_view text) { return scalar_item(JsonKind::Number, texts_.keep(text)); }
  // One counted cancellation poll.
  Result<void, JsonPathError> step() {
    if (!poll_step(interrupt_)) return Err{err(JsonPathErrorKind::Interrupted, "statement interrupted")};
    return {};
  }
  Result<PathItem, JsonPathError> value(const Ctx& c, const PathValue& v);
  SeqResult accessor(const Ctx& c, const PathItem& item, const AccessorOp& op);
  // The accessor over each base item in turn, results in order (lax with
  // the first-item flag: up to the first base item that yields any).
  SeqResult each_item(const Ctx& c, const Seq& base, const AccessorOp& op);
  // The accessor over the items `next(item)` gives, each after `polls` polls.
  template <class Next>
  SeqResult over_items(const Ctx& c, const AccessorOp& op, int polls, Next&& next);
  // A filter over the elements `[*]` yields from one item, read one by one.
  SeqResult filter_elements(const Ctx& c, const PathItem& array, const AccessorOp& filter);
  SeqResult subscripts(const Ctx& c, const PathItem& item, const AccessorOp& op);
  Result<std::int64_t, JsonPathError> subscript_index(const Ctx& c, const PathExpr& e, std::int64_t len);
  SeqResult any_level(const Ctx& c, const PathItem& item, const LevelRange& levels);
  SeqResult unary(const Ctx& c, const PathExpr& e);
  SeqResult binary(const Ctx& c, const PathExpr& e);
  TruthResult compare(const Ctx& c, const PathPredicate& p);
  // Operands of comparison-like predicates: errors become unknown, except
  // VariableNotFound and the kinds that are not path errors.
  Result<std::optional<Seq>, JsonPathError> operand(const Ctx& c, const PathExpr& e, bool first);
};

// The one item of `$` or `@` (what `expr` would yield alone, without error),
// else null.
inline const PathItem* context_item(const Ctx& c, const PathExpr& e) {
  if (e.kind != PathExpr::Kind::Primary) return nullptr;
  if (e.primary.kind == PathPrimary::Kind::Root) return c.root;
  if (e.primary.kind == PathPrimary::Kind::Current) return c.current;
  return nullptr;
}

// A literal other than a variable: one item, never an error.
inline bool is_constant(const PathExpr& e) {
  return e.kind == PathExpr::Kind::Primary && e.primary.kind == PathPrimary::Kind::Value &&
         e.primary.value.kind != PathValue::Kind::Variable;
}

// A number's text read as an arbitrary-precision number.
Result<PathNumeric, JsonPathError> read_number(std::string_view text);

}  // namespace viduvurar::sql::path_eval_detail
