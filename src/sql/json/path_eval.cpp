#include "sql/json/path_eval.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>

#include "common/panic.hpp"
#include "sql/json/path_datetime_methods.hpp"
#include "sql/json/path_methods.hpp"
#include "sql/json/path_numeric.hpp"

namespace viduvurar::sql {

namespace {

using Seq = PathItems;
using SeqResult = Result<Seq, JsonPathError>;
enum class Truth : std::uint8_t { False, True, Unknown };
using TruthResult = Result<Truth, JsonPathError>;

JsonPathError err(JsonPathErrorKind k, std::string msg) { return JsonPathError{k, std::move(msg)}; }
JsonPathError err(JsonPathErrorKind k) {
  switch (k) {
    case JsonPathErrorKind::ArrayAccessorNotArray:
      return err(k, "jsonpath array accessor can only be applied to an array");
    case JsonPathErrorKind::WildcardArrayAccessorNotArray:
      return err(k, "jsonpath wildcard array accessor can only be applied to an array");
    case JsonPathErrorKind::MemberAccessorNotObject:
      return err(k, "jsonpath member accessor can only be applied to an object");
    case JsonPathErrorKind::WildcardMemberAccessorNotObject:
      return err(k, "jsonpath wildcard member accessor can only be applied to an object");
    case JsonPathErrorKind::SubscriptOutOfBounds: return err(k, "jsonpath array subscript is out of bounds");
    case JsonPathErrorKind::SubscriptOutOfIntegerRange:
      return err(k, "jsonpath array subscript is out of integer range");
    case JsonPathErrorKind::SubscriptNotSingleNumeric:
      return err(k, "jsonpath array subscript is not a single numeric value");
    case JsonPathErrorKind::PathDivisionByZero: return err(k, "division by zero");
    case JsonPathErrorKind::NumericOverflow: return err(k, "value overflows numeric format");
    default: return err(k, "internal JSON path error");
  }
}

#define PATH_STEP()                          \
  do {                                       \
    auto step_r_ = step();                   \
    if (!step_r_) return Err{std::move(step_r_.error())}; \
  } while (0)

PathItem own(JsonValue v) { return make_owned_item(std::move(v)); }
PathItem child(const PathItem& parent, const JsonValue& v) { return PathItem{parent.owner, &v}; }
PathItem in_place(JsonbRef r) {
  PathItem x;
  x.jsonb = r;
  return x;
}
// A borrowed scalar: `text` must outlive the evaluation's use of the item.
PathItem scalar_item(JsonKind kind, std::string_view text = {}, bool boolean = false) {
  PathItem x;
  x.scalar = PathScalar{text.data(), text.size(), kind, boolean, true};
  return x;
}
PathItem truth_item(bool unknown, bool value) {
  return unknown ? scalar_item(JsonKind::Null) : scalar_item(JsonKind::Boolean, {}, value);
}

// Reading an item, whether a node of a document, JSONB read in place or a
// borrowed scalar.
JsonKind kind_of(const PathItem& x) {
  if (x.jsonb) return x.jsonb.kind();
  return x.is_scalar() ? x.scalar.kind : x.value->kind();
}
bool bool_of(const PathItem& x) {
  if (x.jsonb) return x.jsonb.as_bool();
  return x.is_scalar() ? x.scalar.boolean : x.value->as_bool();
}
std::string_view string_of(const PathItem& x) {
  if (x.jsonb) return x.jsonb.text();
  return x.is_scalar() ? x.scalar.view() : std::string_view(x.value->text());
}
// A number's text; an in-place number is written into `scratch`.
std::string_view number_of(const PathItem& x, std::string& scratch) {
  if (x.is_scalar()) return x.scalar.view();
  if (!x.jsonb) return x.value->text();
  x.jsonb.number_text(scratch);
  return scratch;
}

// A number item as a short plain decimal, or none when it takes the
// arbitrary-precision route; an in-place JSONB number is read without
// writing its text (the same value and scale its text reads as).
std::optional<SmallNumeric> small_number_of(const PathItem& x) {
  if (!x.jsonb) return parse_small_numeric(x.is_scalar() ? x.scalar.view() : std::string_view(x.value->text()));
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
bool find_member(const PathItem& obj, std::string_view key, PathItem& out) {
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
Result<JsonValue, JsonPathError> to_owned(const PathItem& x, InterruptContext* interrupt) {
  if (x.is_scalar()) {
    switch (x.scalar.kind) {
      case JsonKind::Boolean: return JsonValue::boolean(x.scalar.boolean);
      case JsonKind::Number: return JsonValue::number(std::string(x.scalar.view()));
      case JsonKind::String: return JsonValue::string(std::string(x.scalar.view()));
      default: return JsonValue::null();
    }
  }
  if (!x.jsonb) return *x.value;
  auto v = x.jsonb.decode(interrupt);
  if (!v) {
    if (v.error().is_interrupted()) return Err{JsonPathError{JsonPathErrorKind::Interrupted, "statement interrupted"}};
    return Err{JsonPathError{JsonPathErrorKind::Unsupported, v.error().message()}};
  }
  return std::move(v.value());
}

struct Ctx {
  const PathItem* current = nullptr;  // held by the caller for the step
  std::int64_t array_len = -1;  // >= 0 inside a subscript
  bool strict = false;
  bool first = false;
  bool tz = false;
  const PathItem* root = nullptr;
  const JsonValue* vars = nullptr;
  ObjectIdRegistry* registry = nullptr;
  DatetimeTemplateMemo* templates = nullptr;
  const DatetimeSession* session = nullptr;
};

const char kBinarySymbols[] = "+-*/%";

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
const PathItem* context_item(const Ctx& c, const PathExpr& e) {
  if (e.kind != PathExpr::Kind::Primary) return nullptr;
  if (e.primary.kind == PathPrimary::Kind::Root) return c.root;
  if (e.primary.kind == PathPrimary::Kind::Current) return c.current;
  return nullptr;
}

// A literal other than a variable: one item, never an error.
bool is_constant(const PathExpr& e) {
  return e.kind == PathExpr::Kind::Primary && e.primary.kind == PathPrimary::Kind::Value &&
         e.primary.value.kind != PathValue::Kind::Variable;
}

Seq candidates(const Ctx& c, const PathItem& item) {
  Seq out;
  if (!c.strict && kind_of(item) == JsonKind::Array) {
    Children ch(item);
    PathItem x;
    while (ch.next(x)) out.push_back(std::move(x));
  } else {
    out.push_back(item);
  }
  return out;
}

// The member `key` of one candidate of a member accessor, into `out`. Lax:
// false when it has none (the accessor then yields nothing at all); strict:
// an error.
Result<bool, JsonPathError> member_of(const Ctx& c, const PathItem& cand, std::string_view key, PathItem& out) {
  if (kind_of(cand) != JsonKind::Object) {
    if (c.strict) return Err{err(JsonPathErrorKind::MemberAccessorNotObject)};
    return false;
  }
  if (find_member(cand, key, out)) return true;
  if (c.strict)
    return Err{err(JsonPathErrorKind::KeyNotFound, fmt::format("JSON object does not contain key \"{}\"", key))};
  return false;
}

Result<PathItem, JsonPathError> Evaluator::value(const Ctx& c, const PathValue& v) {
  // A literal borrows its text from the tree (no copy per item filtered).
  switch (v.kind) {
    case PathValue::Kind::Null: return scalar_item(JsonKind::Null);
    case PathValue::Kind::Boolean: return scalar_item(JsonKind::Boolean, {}, v.boolean);
    case PathValue::Kind::Number: return scalar_item(JsonKind::Number, v.text);
    case PathValue::Kind::String: return scalar_item(JsonKind::String, v.text);
    case PathValue::Kind::Variable: {
      const JsonValue* found = c.vars && c.vars->kind() == JsonKind::Object ? c.vars->find(v.text) : nullptr;
      if (!found)
        return Err{err(JsonPathErrorKind::VariableNotFound, fmt::format("could not find jsonpath variable \"{}\"", v.text.view()))};
      return PathItem{nullptr, found};
    }
  }
  return scalar_item(JsonKind::Null);
}

SeqResult Evaluator::expr(const Ctx& c, const PathExpr& e) {
  switch (e.kind) {
    case PathExpr::Kind::Primary: {
      const PathPrimary& p = e.primary;
      switch (p.kind) {
        case PathPrimary::Kind::Root: return Seq{*c.root};
        case PathPrimary::Kind::Current: return Seq{*c.current};
        case PathPrimary::Kind::Last: {
          char buf[24];
          const auto end = std::to_chars(buf, buf + sizeof buf, c.array_len - 1).ptr;
          return Seq{computed_number(std::string_view(buf, static_cast<std::size_t>(end - buf)))};
        }
        case PathPrimary::Kind::Value: {
          auto v = value(c, p.value);
          if (!v) return Err{std::move(v.error())};
          return Seq{std::move(v.value())};
        }
        case PathPrimary::Kind::Parenthesized: {
          if (!p.inner->is_predicate) return expr(c, *p.inner->expr);
          auto t = pred(c, *p.inner->predicate);
          if (!t) return Err{std::move(t.error())};
          return Seq{truth_item(t.value() == Truth::Unknown, t.value() == Truth::True)};
        }
      }
      return Seq{};
    }
    case PathExpr::Kind::Accessor: {
      // A base of `$` or `@` is that one item: no sequence to build.
      if (const PathItem* only = context_item(c, *e.left)) {
        PATH_STEP();
        Ctx ic = c;
        ic.current = only;
        return accessor(ic, *only, e.accessor);
      }
      const bool filter_over_elements = e.accessor.kind == AccessorOp::Kind::PathFilter &&
                                        e.left->kind == PathExpr::Kind::Accessor &&
                                        e.left->accessor.kind == AccessorOp::Kind::AnyElement;
      Ctx bc = c;
      bc.first = false;
      if (filter_over_elements) {
        // `...[*] ? (...)`: the elements of one array are filtered as they
        // are read instead of gathered first (same items, order and errors).
        auto arrays = expr(bc, *e.left->left);
        if (!arrays) return arrays;
        if (arrays.value().size() == 1) return filter_elements(c, arrays.value()[0], e.accessor);
        auto base = each_item(bc, arrays.value(), e.left->accessor);
        if (!base) return base;
        return each_item(c, base.value(), e.accessor);
      }
      auto base = expr(bc, *e.left);
      if (!base) return base;
      return each_item(c, base.value(), e.accessor);
    }
    case PathExpr::Kind::Unary: return unary(c, e);
    case PathExpr::Kind::Infix: return binary(c, e);
  }
  return Seq{};
}

template <class Next>
SeqResult Evaluator::over_items(const Ctx& c, const AccessorOp& op, int polls, Next&& next) {
  Seq out;
  PathItem item;
  while (next(item)) {
    for (int i = 0; i < polls; ++i) PATH_STEP();
    Ctx ic = c;
    ic.current = &item;
    auto r = accessor(ic, item, op);
    if (!r) return r;
    for (PathItem& x : r.value()) out.push_back(std::move(x));
    if (!c.strict && c.first && !out.empty()) break;
  }
  return out;
}

SeqResult Evaluator::each_item(const Ctx& c, const Seq& base, const AccessorOp& op) {
  if (base.size() == 1) {  // the common case, without gathering
    PATH_STEP();
    Ctx ic = c;
    ic.current = &base[0];
    return accessor(ic, base[0], op);
  }
  const PathItem* at = base.begin();
  return over_items(c, op, 1, [&](PathItem& x) {
    if (at == base.end()) return false;
    x = *at++;
    return true;
  });
}

SeqResult Evaluator::filter_elements(const Ctx& c, const PathItem& array, const AccessorOp& filter) {
  PATH_STEP();  // the step of `[*]` over its one base item
  if (kind_of(array) != JsonKind::Array) {
    if (c.strict) return Err{err(JsonPathErrorKind::WildcardArrayAccessorNotArray)};
    PATH_STEP();  // the filter's step over the one item `[*]` yields
    Ctx ic = c;
    ic.current = &array;
    return accessor(ic, array, filter);
  }
  // Two polls per element: `[*]` reading it and the filter's step over it.
  Children ch(array);
  return over_items(c, filter, 2, [&](PathItem& x) { return ch.next(x); });
}

SeqResult Evaluator::accessor(const Ctx& c, const PathItem& item, const AccessorOp& op) {
  const JsonKind kind = kind_of(item);
  switch (op.kind) {
    case AccessorOp::Kind::Member: {
      if (c.strict || kind != JsonKind::Array) {  // one candidate: the item itself
        PathItem f;
        auto found = member_of(c, item, op.key, f);
        if (!found) return Err{std::move(found.error())};
        if (!found.value()) return Seq{};
        return Seq{std::move(f)};
      }
      Seq out;
      for (const PathItem& cand : candidates(c, item)) {
        PathItem f;
        auto found = member_of(c, cand, op.key, f);
        if (!found) return Err{std::move(found.error())};
        if (!found.value()) return Seq{};
        out.push_back(std::move(f));
      }
      return out;
    }
    case AccessorOp::Kind::AnyMember: {
      Seq out;
      for (const PathItem& cand : candidates(c, item)) {
        if (kind_of(cand) != JsonKind::Object) {
          if (c.strict) return Err{err(JsonPathErrorKind::WildcardMemberAccessorNotObject)};
          return Seq{};
        }
        Children ch(cand);
        PathItem x;
        while (ch.next(x)) {
          PATH_STEP();
          out.push_back(std::move(x));
        }
      }
      return out;
    }
    case AccessorOp::Kind::AnyElement: {
      if (kind != JsonKind::Array) {
        if (c.strict) return Err{err(JsonPathErrorKind::WildcardArrayAccessorNotArray)};
        return Seq{item};
      }
      Seq out;
      Children ch(item);
      PathItem x;
      while (ch.next(x)) {
        PATH_STEP();
        out.push_back(std::move(x));
        if (!c.strict && c.first) break;
      }
      return out;
    }
    case AccessorOp::Kind::Subscripts: return subscripts(c, item, op);
    case AccessorOp::Kind::AnyLevel: return any_level(c, item, op.levels());
    case AccessorOp::Kind::PathFilter: {
      if (c.strict || kind != JsonKind::Array) {  // one candidate: the item itself
        PATH_STEP();
        Ctx fc = c;
        fc.current = &item;
        auto t = pred(fc, *op.predicate);
        if (!t) return Err{std::move(t.error())};
        return t.value() == Truth::True ? Seq{item} : Seq{};
      }
      Seq out;
      for (const PathItem& cand : candidates(c, item)) {
        PATH_STEP();
        Ctx fc = c;
        fc.current = &cand;
        auto t = pred(fc, *op.predicate);
        if (!t) return Err{std::move(t.error())};
        if (t.value() == Truth::True) {
          out.push_back(cand);
          if (!c.strict && c.first) break;
        }
      }
      return out;
    }
    case AccessorOp::Kind::Method: {
      // A borrowed string scalar is a literal of the path.
      const MethodEnv env{c.strict, c.session, c.registry, c.templates, interrupt_,
                          item.is_scalar() && kind == JsonKind::String};
      if (!item.jsonb && !item.is_scalar()) return apply_item_method(item, op.method(), env);
      // In place or borrowed: a datetime method reads the string's text; any
      // other method gets an owned copy of the item.
      if (kind == JsonKind::String && is_datetime_method(op.method().kind))
        return apply_datetime_method_to_text(string_of(item), op.method(), env);
      auto owned = to_owned(item, interrupt_);
      if (!owned) return Err{std::move(owned.error())};
      return apply_item_method(own(std::move(owned.value())), op.method(), env);
    }
  }
  return Seq{};
}

Result<std::int64_t, JsonPathError> Evaluator::subscript_index(const Ctx& c, const PathExpr& e, std::int64_t len) {
  Ctx sc = c;
  sc.array_len = len;
  sc.first = false;
  auto r = expr(sc, e);
  if (!r) return Err{std::move(r.error())};
  const Seq& s = r.value();
  if (s.size() != 1 || kind_of(s[0]) != JsonKind::Number) return Err{err(JsonPathErrorKind::SubscriptNotSingleNumeric)};
  std::string scratch;
  auto n = parse_numeric(number_of(s[0], scratch));
  std::optional<std::int64_t> i = n ? path_numeric_trunc_i64(*n) : std::nullopt;
  if (!i || *i < INT32_MIN || *i > INT32_MAX) return Err{err(JsonPathErrorKind::SubscriptOutOfIntegerRange)};
  return *i;
}

SeqResult Evaluator::subscripts(const Ctx& c, const PathItem& item, const AccessorOp& op) {
  const bool is_array = kind_of(item) == JsonKind::Array;
  if (!is_array && c.strict) return Err{err(JsonPathErrorKind::ArrayAccessorNotArray)};
  std::vector<JsonbRef> in_place_elements;  // an in-place array's elements, for random access
  if (is_array && item.jsonb)
    for (JsonbRef r = item.jsonb.first(); r.data() < item.jsonb.end(); r = r.next()) in_place_elements.push_back(r);
  const std::int64_t len = !is_array    ? 1
                           : item.jsonb ? static_cast<std::int64_t>(in_place_elements.size())
                                        : static_cast<std::int64_t>(item.value->items().size());
  auto element = [&](std::int64_t i) {
    if (!is_array) return item;
    const auto at = static_cast<std::size_t>(i);
    return item.jsonb ? in_place(in_place_elements[at]) : child(item, item.value->items()[at]);
  };
  Seq out;
  for (const Subscript& s : op.subscripts()) {
    auto f = subscript_index(c, *s.from, len);
    if (!f) return Err{std::move(f.error())};
    if (!s.is_range) {
      std::int64_t i = f.value();
      if (i >= 0 && i < len) out.push_back(element(i));
      else if (c.strict) return Err{err(JsonPathErrorKind::SubscriptOutOfBounds)};
      continue;
    }
    auto t = subscript_index(c, *s.to, len);
    if (!t) return Err{std::move(t.error())};
    std::int64_t from = f.value(), to = t.value();
    if (c.strict) {
      if (from < 0 || to < from || to >= len) return Err{err(JsonPathErrorKind::SubscriptOutOfBounds)};
    } else {
      from = std::max<std::int64_t>(from, 0);
      to = std::min(to, len - 1);
    }
    for (std::int64_t i = from; i <= to; ++i) {
      PATH_STEP();
      out.push_back(element(i));
    }
  }
  return out;
}

SeqResult Evaluator::any_level(const Ctx& c, const PathItem& item, const LevelRange& lr) {
  std::vector<Seq> levels;
  Seq level0 = (!c.strict && kind_of(item) == JsonKind::Array) ? candidates(c, item) : Seq{item};
  std::int64_t cap = -1;  // highest level to build, -1: all
  if (lr.kind == LevelRange::Kind::Single && !lr.from.last) cap = lr.from.depth;
  if (lr.kind == LevelRange::Kind::Range && !lr.to.last) cap = lr.to.depth;
  levels.push_back(std::move(level0));
  while (cap < 0 || static_cast<std::int64_t>(levels.size()) <= cap) {
    Seq next;
    for (const PathItem& x : levels.back()) {
      PATH_STEP();
      if (kind_of(x) == JsonKind::Object) {
        Children ch(x);
        PathItem m;
        while (ch.next(m)) next.push_back(std::move(m));
      }
    }
    if (next.empty()) break;
    levels.push_back(std::move(next));
  }
  while (!levels.empty() && levels.back().empty()) levels.pop_back();
  if (levels.empty()) return Seq{};
  const std::int64_t deepest = static_cast<std::int64_t>(levels.size()) - 1;
  std::int64_t lo = 0, hi = deepest;
  auto at = [&](const Level& l) { return l.last ? deepest : static_cast<std::int64_t>(l.depth); };
  if (lr.kind == LevelRange::Kind::Single) lo = hi = at(lr.from);
  if (lr.kind == LevelRange::Kind::Range) {
    lo = std::min(at(lr.from), deepest + 1);
    hi = std::min(at(lr.to), deepest);
  }
  Seq out;
  for (std::int64_t l = lo; l <= hi && l <= deepest; ++l)
    for (const PathItem& x : levels[static_cast<std::size_t>(l)]) out.push_back(x);
  return out;
}

Result<PathNumeric, JsonPathError> read_number(std::string_view text) {
  auto n = parse_numeric(text);
  if (!n) return Err{err(JsonPathErrorKind::NumericOverflow)};
  return std::move(*n);
}

SeqResult Evaluator::unary(const Ctx& c, const PathExpr& e) {
  auto r = expr(c, *e.left);
  if (!r) return r;
  const char sym = e.unary_op == PathUnaryOp::Minus ? '-' : '+';
  Seq in;
  for (const PathItem& x : r.value()) {
    if (!c.strict && kind_of(x) == JsonKind::Array) {
      Children ch(x);
      PathItem el;
      while (ch.next(el)) in.push_back(std::move(el));
    } else {
      in.push_back(x);
    }
  }
  Seq out;
  std::string scratch;
  for (const PathItem& x : in) {
    PATH_STEP();
    if (kind_of(x) != JsonKind::Number)
      return Err{err(JsonPathErrorKind::UnaryOperandNotNumeric,
                     fmt::format("operand of unary jsonpath operator {} is not a numeric value", sym))};
    if (sym == '+') {
      out.push_back(computed_number(number_of(x, scratch)));
      continue;
    }
    auto n = read_number(number_of(x, scratch));
    if (!n) return Err{std::move(n.error())};
    n.value().value = -n.value().value;
    out.push_back(computed_number(render_path_numeric(n.value())));
  }
  return out;
}

SeqResult Evaluator::binary(const Ctx& c, const PathExpr& e) {
  const char sym = kBinarySymbols[static_cast<int>(e.binary_op)];
  auto bad = [&](bool left) {
    return err(left ? JsonPathErrorKind::LeftOperandNotSingleNumeric : JsonPathErrorKind::RightOperandNotSingleNumeric,
               fmt::format("{} operand of jsonpath operator {} is not a single numeric value", left ? "left" : "right", sym));
  };
  auto l = expr(c, *e.left);
  if (!l) return l;
  auto r = expr(c, *e.right);
  if (!r) return r;
  auto single = [&](const Seq& s, bool left) -> Result<PathItem, JsonPathError> {
    if (s.size() != 1) return Err{bad(left)};
    if (kind_of(s[0]) != JsonKind::Array) return s[0];
    if (c.strict) return Err{bad(left)};
    Children ch(s[0]);
    PathItem only, more;
    if (!ch.next(only) || ch.next(more)) return Err{bad(left)};
    return only;
  };
  auto lv = single(l.value(), true);
  if (!lv) return Err{std::move(lv.error())};
  auto rv = single(r.value(), false);
  if (!rv) return Err{std::move(rv.error())};
  if (kind_of(lv.value()) != JsonKind::Number) return Err{bad(true)};
  if (kind_of(rv.value()) != JsonKind::Number) return Err{bad(false)};
  if (e.binary_op == PathBinaryOp::Add || e.binary_op == PathBinaryOp::Sub || e.binary_op == PathBinaryOp::Mul) {
    // Short plain operands: exact in 128 bits, same text as below.
    auto sa = small_number_of(lv.value());
    auto sb = sa ? small_number_of(rv.value()) : std::nullopt;
    if (sb) {
      const SmallNumeric r = e.binary_op == PathBinaryOp::Add   ? small_numeric_add(*sa, *sb)
                             : e.binary_op == PathBinaryOp::Sub ? small_numeric_sub(*sa, *sb)
                                                                : small_numeric_mul(*sa, *sb);
      char text[kSmallNumericTextMax];
      return Seq{computed_number(std::string_view(text, write_small_numeric(r, text)))};
    }
  }
  std::string lscratch, rscratch;
  const std::string_view ltext = number_of(lv.value(), lscratch);
  const std::string_view rtext = number_of(rv.value(), rscratch);
  auto a = read_number(ltext);
  if (!a) return Err{std::move(a.error())};
  auto b = read_number(rtext);
  if (!b) return Err{std::move(b.error())};
  Result<PathNumeric, NumericFailure> res = Err{NumericFailure::Overflow};
  switch (e.binary_op) {
    case PathBinaryOp::Add: res = path_numeric_add(a.value(), b.value()); break;
    case PathBinaryOp::Sub: res = path_numeric_sub(a.value(), b.value()); break;
    case PathBinaryOp::Mul: res = path_numeric_mul(a.value(), b.value()); break;
    case PathBinaryOp::Div: res = path_numeric_div(a.value(), b.value()); break;
    case PathBinaryOp::Mod: res = path_numeric_mod(a.value(), b.value()); break;
  }
  if (!res)
    return Err{err(res.error() == NumericFailure::DivisionByZero ? JsonPathErrorKind::PathDivisionByZero
                                                                 : JsonPathErrorKind::NumericOverflow)};
  return Seq{computed_number(render_path_numeric(res.value()))};
}

bool propagates(const JsonPathError& e) {
  return e.kind == JsonPathErrorKind::VariableNotFound || e.kind >= JsonPathErrorKind::Unsupported;
}

Result<std::optional<Seq>, JsonPathError> Evaluator::operand(const Ctx& c, const PathExpr& e, bool first) {
  Ctx oc = c;
  oc.first = first;
  auto r = expr(oc, e);
  if (!r) {
    if (propagates(r.error())) return Err{std::move(r.error())};
    return std::optional<Seq>{};
  }
  return std::optional<Seq>{std::move(r.value())};
}

// Item-wise accumulation: true wins, unknown beats false; lax stops at
// true, strict at unknown.
struct Accumulator {
  bool strict;
  Truth running = Truth::False;
  bool add(Truth t) {  // returns true when the result is settled
    if (t == Truth::True) running = Truth::True;
    else if (t == Truth::Unknown && running != Truth::True) running = Truth::Unknown;
    if (!strict && running == Truth::True) return true;
    if (strict && t == Truth::Unknown) {
      running = Truth::Unknown;
      return true;
    }
    return false;
  }
};

Truth truth(bool b) { return b ? Truth::True : Truth::False; }

Truth compare_ordering(CompareOp op, int cmp) {
  switch (op) {
    case CompareOp::Eq: return truth(cmp == 0);
    case CompareOp::Ne: return truth(cmp != 0);
    case CompareOp::Lt: return truth(cmp < 0);
    case CompareOp::Le: return truth(cmp <= 0);
    case CompareOp::Gt: return truth(cmp > 0);
    case CompareOp::Ge: return truth(cmp >= 0);
  }
  return Truth::Unknown;
}

Result<Truth, JsonPathError> compare_items(CompareOp op, const PathItem& li, const PathItem& ri,
                                           const DatetimeSession& session) {
  if (li.datetime || ri.datetime) {
    if (!li.datetime || !ri.datetime) return Truth::Unknown;
    auto c = compare_path_datetimes(*li.datetime, *ri.datetime, session);
    if (!c) return Err{std::move(c.error())};
    if (!c.value()) return Truth::Unknown;
    return compare_ordering(op, *c.value());
  }
  const JsonKind lk = kind_of(li), rk = kind_of(ri);
  if (lk == JsonKind::Array || lk == JsonKind::Object || rk == JsonKind::Array || rk == JsonKind::Object)
    return Truth::Unknown;
  if (lk == JsonKind::Null && rk == JsonKind::Null) return compare_ordering(op, 0);
  if (lk == JsonKind::Null || rk == JsonKind::Null) return truth(op == CompareOp::Ne);
  if (lk != rk) return Truth::Unknown;
  switch (lk) {
    case JsonKind::Boolean: return compare_ordering(op, static_cast<int>(bool_of(li)) - static_cast<int>(bool_of(ri)));
    case JsonKind::String: {
      int c = string_of(li).compare(string_of(ri));  // compares bytes as unsigned char
      return compare_ordering(op, c);
    }
    case JsonKind::Number: {
      if (auto sa = small_number_of(li))
        if (auto sb = small_number_of(ri)) return compare_ordering(op, compare_small_numeric(*sa, *sb));
      std::string lscratch, rscratch;
      const std::string_view l = number_of(li, lscratch), r = number_of(ri, rscratch);
      auto a = read_number(l);
      if (!a) return Err{std::move(a.error())};
      auto b = read_number(r);
      if (!b) return Err{std::move(b.error())};
      return compare_ordering(op, compare_path_numeric(a.value(), b.value()));
    }
    default: return Truth::Unknown;
  }
}

TruthResult Evaluator::compare(const Ctx& c, const PathPredicate& p) {
  // One item against one item (`@`, `$` or a literal on both sides): the
  // pair alone, as the general loop below would take it.
  PathItem lconst, rconst;
  const PathItem* l1 = context_item(c, *p.left);
  if (!l1 && is_constant(*p.left)) l1 = &(lconst = value(c, p.left->primary.value).value());
  if (l1) {
    const PathItem* r1 = context_item(c, *p.right);
    if (!r1 && is_constant(*p.right)) r1 = &(rconst = value(c, p.right->primary.value).value());
    if (r1) {
      PATH_STEP();
      return compare_items(p.op, *l1, *r1, *c.session);
    }
  }
  auto l = operand(c, *p.left, false);
  if (!l) return Err{std::move(l.error())};
  auto r = operand(c, *p.right, false);
  if (!r) return Err{std::move(r.error())};
  if (!l.value() || !r.value()) return Truth::Unknown;
  const Seq& ls = *l.value();
  const Seq& rs = *r.value();
  if (ls.empty() || rs.empty()) return Truth::False;
  Accumulator acc{c.strict};
  for (const PathItem& ri : rs)
    for (const PathItem& li : ls) {
      PATH_STEP();
      auto t = compare_items(p.op, li, ri, *c.session);
      if (!t) return Err{std::move(t.error())};
      if (acc.add(t.value())) return acc.running;
    }
  return acc.running;
}

TruthResult Evaluator::pred(const Ctx& c, const PathPredicate& p) {
  switch (p.kind) {
    case PathPredicate::Kind::Compare: return compare(c, p);
    case PathPredicate::Kind::Exists: {
      auto r = operand(c, *p.left, true);
      if (!r) return Err{std::move(r.error())};
      if (!r.value()) return Truth::Unknown;
      return truth(!r.value()->empty());
    }
    case PathPredicate::Kind::And:
    case PathPredicate::Kind::Or: {
      auto a = pred(c, *p.first);
      if (!a) return a;
      auto b = pred(c, *p.second);
      if (!b) return b;
      Truth x = a.value(), y = b.value();
      if (p.kind == PathPredicate::Kind::And) {
        if (x == Truth::False || y == Truth::False) return Truth::False;
        if (x == Truth::True && y == Truth::True) return Truth::True;
        return Truth::Unknown;
      }
      if (x == Truth::True || y == Truth::True) return Truth::True;
      if (x == Truth::False && y == Truth::False) return Truth::False;
      return Truth::Unknown;
    }
    case PathPredicate::Kind::Not: {
      auto a = pred(c, *p.first);
      if (!a) return a;
      if (a.value() == Truth::Unknown) return Truth::Unknown;
      return truth(a.value() == Truth::False);
    }
    case PathPredicate::Kind::IsUnknown: {
      auto a = pred(c, *p.first);
      if (!a) return a;
      return truth(a.value() == Truth::Unknown);
    }
    case PathPredicate::Kind::StartsWith: {
      auto s = operand(c, *p.left, false);
      if (!s) return Err{std::move(s.error())};
      auto prefix = value(c, p.prefix);
      if (!prefix) return Err{std::move(prefix.error())};
      if (!s.value()) return Truth::Unknown;
      const PathItem& pv = prefix.value();
      Accumulator acc{c.strict};
      for (const PathItem& x : *s.value()) {
        PATH_STEP();
        Truth t = Truth::Unknown;
        if (!x.datetime && kind_of(x) == JsonKind::String && kind_of(pv) == JsonKind::String)
          t = truth(string_of(x).starts_with(string_of(pv)));
        if (acc.add(t)) return acc.running;
      }
      return acc.running;
    }
    case PathPredicate::Kind::LikeRegex: {
      auto s = operand(c, *p.left, false);
      if (!s) return Err{std::move(s.error())};
      if (!s.value()) return Truth::Unknown;
      Accumulator acc{c.strict};
      for (const PathItem& x : *s.value()) {
        PATH_STEP();
        Truth t = Truth::Unknown;
        if (!x.datetime && kind_of(x) == JsonKind::String) {
          // Matching runs in linear time but cannot stop inside; a long
          // subject gets a direct poll first.
          const std::string_view subject = string_of(x);
          if (subject.size() >= kInterruptChunk && interrupt_ && interrupt_->cancelled())
            return Err{err(JsonPathErrorKind::Interrupted, "statement interrupted")};
          t = truth(re2::RE2::PartialMatch(subject, *p.like->regex));
        }
        if (acc.add(t)) return acc.running;
      }
      return acc.running;
    }
  }
  return Truth::Unknown;
}

#undef PATH_STEP

}  // namespace

bool json_path_error_silenceable(const JsonPathError& e) {
  return e.kind != JsonPathErrorKind::VariableNotFound && e.kind != JsonPathErrorKind::TimeZoneUsage &&
         e.kind < JsonPathErrorKind::Unsupported;
}

namespace {

// One evaluation: the root as a predicate (one item: true, false or null)
// or as an expression (its items), handed to `done` while the context that
// owns the items is alive.
template <class Done>
auto evaluate(const ParsedPath& path, const PathItem& root, const PathRunOptions& opts, Done&& done)
    -> decltype(done(std::declval<const Seq&>())) {
  static const JsonValue kNoVars = JsonValue::null();
  if (opts.vars && opts.vars->kind() != JsonKind::Object)
    return Err{err(JsonPathErrorKind::VarsNotObject, "\"vars\" argument is not an object")};
  Ctx c;
  c.root = &root;
  c.vars = opts.vars ? opts.vars : &kNoVars;
  c.current = &root;
  c.strict = path.mode == PathMode::Strict;
  c.first = opts.first_item;
  c.tz = opts.tz;
  const DatetimeSession session{opts.zone, opts.current_date, opts.tz};
  c.session = &session;
  ObjectIdRegistry registry;
  c.registry = &registry;
  DatetimeTemplateMemo templates;  // templates are read once per evaluation
  c.templates = &templates;
  Evaluator ev(opts.interrupt);
  if (path.root.is_predicate) {
    auto t = ev.pred(c, *path.root.predicate);
    if (!t) return Err{std::move(t.error())};
    return done(Seq{truth_item(t.value() == Truth::Unknown, t.value() == Truth::True)});
  }
  auto r = ev.expr(c, *path.root.expr);
  if (!r) return Err{std::move(r.error())};
  return done(r.value());
}

Result<std::vector<JsonValue>, JsonPathError> copy_items(const Seq& items, InterruptContext* interrupt) {
  std::vector<JsonValue> out;
  out.reserve(items.size());
  for (const PathItem& x : items) {
    if (!poll_step(interrupt)) return Err{err(JsonPathErrorKind::Interrupted, "statement interrupted")};
    auto v = to_owned(x, interrupt);
    if (!v) return Err{std::move(v.error())};
    out.push_back(std::move(v.value()));
  }
  return out;
}

Result<std::vector<JsonValue>, JsonPathError> run_items(const ParsedPath& path, const PathItem& root,
                                                        const PathRunOptions& opts) {
  return evaluate(path, root, opts, [&](const Seq& items) { return copy_items(items, opts.interrupt); });
}

Result<bool, JsonPathError> run_has_items(const ParsedPath& path, const PathItem& root, const PathRunOptions& opts) {
  return evaluate(path, root, opts, [](const Seq& items) -> Result<bool, JsonPathError> { return !items.empty(); });
}

PathItem in_place_root(std::string_view jsonb) {
  VIDU_ASSERT(!jsonb.empty(), "JSONB read in place is checked first");
  return in_place(JsonbRef(jsonb.data()));
}

// `lax $.k1.k2...` (member steps only, from the root, at most eight) read in
// place without the evaluator: while every step meets an object or a
// scalar there is one candidate per step, so an object gives its member (a
// missing key: no item) and a scalar gives no item, as the lax member
// accessor does. A step meeting an array (lax unwrapping) is left to the
// evaluator. No step polls here: a call's counted polls read the flag only
// every 256 steps, far more than such a chain takes.
enum class MemberChain : std::uint8_t { Item, NoItem, Evaluate };

MemberChain lax_member_chain(const ParsedPath& path, const PathRunOptions& opts, JsonbRef& at) {
  if (path.mode != PathMode::Lax || path.root.is_predicate) return MemberChain::Evaluate;
  if (opts.vars && opts.vars->kind() != JsonKind::Object) return MemberChain::Evaluate;  // the evaluator's error
  std::array<std::string_view, 8> keys;
  std::size_t n = 0;
  const PathExpr* e = path.root.expr.get();
  for (; e->kind == PathExpr::Kind::Accessor; e = e->left.get()) {
    if (e->accessor.kind != AccessorOp::Kind::Member || n == keys.size()) return MemberChain::Evaluate;
    keys[n++] = e->accessor.key;
  }
  if (n == 0 || e->kind != PathExpr::Kind::Primary || e->primary.kind != PathPrimary::Kind::Root)
    return MemberChain::Evaluate;
  while (n > 0) {  // keys were gathered from the last step back
    switch (at.type()) {
      case JsonbType::Object:
        at = at.find(keys[--n]);
        if (!at) return MemberChain::NoItem;
        break;
      case JsonbType::Array: return MemberChain::Evaluate;
      default: return MemberChain::NoItem;
    }
  }
  return MemberChain::Item;
}

}  // namespace

Result<std::vector<JsonValue>, JsonPathError> run_json_path(const ParsedPath& path, const JsonValue& doc,
                                                            const PathRunOptions& opts) {
  return run_items(path, PathItem{nullptr, &doc}, opts);
}

Result<bool, JsonPathError> json_path_has_items(const ParsedPath& path, const JsonValue& doc,
                                                const PathRunOptions& opts) {
  return run_has_items(path, PathItem{nullptr, &doc}, opts);
}

bool path_readable_in_place(const ParsedPath& path) {
  // `.keyvalue()` numbers objects by their node in the decoded document.
  if (path.calls_keyvalue) return !*path.calls_keyvalue;
  return !path_uses_method(path, MethodKind::Keyvalue);
}

Result<std::vector<JsonValue>, JsonPathError> run_json_path_in_place(const ParsedPath& path, std::string_view jsonb,
                                                                     const PathRunOptions& opts) {
  return run_items(path, in_place_root(jsonb), opts);
}

Result<bool, JsonPathError> json_path_has_items_in_place(const ParsedPath& path, std::string_view jsonb,
                                                         const PathRunOptions& opts) {
  const PathItem root = in_place_root(jsonb);
  JsonbRef at = root.jsonb;
  switch (lax_member_chain(path, opts, at)) {
    case MemberChain::Item: return true;
    case MemberChain::NoItem: return false;
    case MemberChain::Evaluate: break;
  }
  return run_has_items(path, root, opts);
}

Result<PathFirstJsonb, JsonPathError> first_json_path_item_in_place(const ParsedPath& path, std::string_view jsonb,
                                                                    const PathRunOptions& opts) {
  auto first = [&](const PathItem* x) -> Result<PathFirstJsonb, JsonPathError> {
    if (!poll_step(opts.interrupt)) return Err{err(JsonPathErrorKind::Interrupted, "statement interrupted")};
    PathFirstJsonb out;
    if (!x) return out;
    if (x->jsonb && x->jsonb.encodes_as_stored()) {
      out.jsonb = x->jsonb.bytes();
      return out;
    }
    auto v = to_owned(*x, opts.interrupt);
    if (!v) return Err{std::move(v.error())};
    out.value = std::move(v.value());
    return out;
  };
  const PathItem root = in_place_root(jsonb);
  JsonbRef at = root.jsonb;
  switch (lax_member_chain(path, opts, at)) {
    case MemberChain::Item: {
      const PathItem x = in_place(at);
      return first(&x);
    }
    case MemberChain::NoItem: return first(nullptr);
    case MemberChain::Evaluate: break;
  }
  return evaluate(path, root, opts, [&](const Seq& items) { return first(items.empty() ? nullptr : &items[0]); });
}

}  // namespace viduvurar::sql
