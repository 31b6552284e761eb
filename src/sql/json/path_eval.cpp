/*
 * Evaluates the expression side of a JSON path, turning a tree node and a context into a sequence
 * of items or the first error met. `expr` dispatches on the node; for an accessor it evaluates the
 * base and hands the base items one by one to `accessor`, which may call back into `expr` or
 * `pred` for subscripts and filters. The context is copied before it is changed, so a new current
 * item, array length or `first` setting holds just for the nested evaluation. Strict mode raises
 * structural errors where lax mode unwraps arrays or yields nothing. `first` lets lax evaluation
 * stop once one result is found.
 */
#include "sql/json/path_eval_internal.hpp"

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

namespace viduvurar::sql::path_eval_detail {

// Serves the kinds whose message has no fields. A kind that needs a key, name or operator must use
// the overload taking a finished message, or it gets the internal text below.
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
    // An interrupted decode keeps its own kind, so a cancelled statement is not mistaken for a
    // value that could not be decoded.
    if (v.error().is_interrupted()) return Err{JsonPathError{JsonPathErrorKind::Interrupted, "statement interrupted"}};
    return Err{JsonPathError{JsonPathErrorKind::Unsupported, v.error().message()}};
  }
  return std::move(v.value());
}

namespace {

// Indexed by the numeric value of `binary_op`, so the order of these characters must follow the
// order of the enumerators.
const char kBinarySymbols[] = "+-*/%";

// Lax mode opens one array level and no more: [[1], 2] gives the two items [1] and 2. In strict
// mode, or for a non-array, the item is its own single candidate.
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

}  // namespace

Result<PathItem, JsonPathError> Evaluator::value(const Ctx& c, const PathValue& v) {
  // A literal borrows its text from the tree (no copy per item filtered).
  switch (v.kind) {
    case PathValue::Kind::Null: return scalar_item(JsonKind::Null);
    case PathValue::Kind::Boolean: return scalar_item(JsonKind::Boolean, {}, v.boolean);
    case PathValue::Kind::Number: return scalar_item(JsonKind::Number, v.text);
    case PathValue::Kind::String: return scalar_item(JsonKind::String, v.text);
    case PathValue::Kind::Variable: {
      // Absent variables, variables that are not an object and an unknown name all end in the same
      // VariableNotFound error.
      const JsonValue* found = c.vars && c.vars->kind() == JsonKind::Object ? c.vars->find(v.text) : nullptr;
      if (!found)
        return Err{err(JsonPathErrorKind::VariableNotFound, fmt::format("could not find jsonpath variable \"{}\"", v.text.view()))};
      return document_item(nullptr, found);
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
          // Twenty characters hold any 64-bit integer with its sign, so the conversion cannot run
          // out of room. The length comes from the innermost enclosing subscript: 5 elements make
          // `last` 4, and an empty array makes it -1.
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
          // Unknown is passed as a flag of its own, so it stays distinct from false when a
          // predicate is used as a value.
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
      // The base must be complete even if one result is enough, because its first item may yield
      // nothing. For `$[*].b` over [{"a":1},{"b":2}], a base cut after the first element would
      // lose the match in the second.
      bc.first = false;
      if (filter_over_elements) {
        // `...[*] ? (...)`: the elements of one array are filtered as they
        // are read instead of gathered first (same items, order and errors).
        auto arrays = expr(bc, *e.left->left);
        if (!arrays) return arrays;
        // Streaming needs exactly one base item. It gets `c`, not `bc`, so the filter can still
        // stop at its first match.
        if (arrays.value().size() == 1) return filter_elements(c, arrays.value()[0], e.accessor);
        // With no base item or several, the elements are gathered in full first and the filter
        // then runs over them.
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

// `next` fills `item` and returns false at the end. `item` is reused on each turn and `ic.current`
// points at it, so that pointer is good for one turn only.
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
    // Strict mode reads on after a result, because a later item may still raise an error that must
    // be reported.
    if (!c.strict && c.first && !out.empty()) break;
  }
  return out;
}

// Applies one accessor to the base items in order and joins the results; an empty base gives an
// empty sequence.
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

// Gives what `[*]` followed by the filter would give. An element that is itself an array is still
// unwrapped by the filter in lax mode: `$[*] ? (@ > 1)` over [[1,3],2] yields 3 and 2.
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

// Applies one accessor to one item. The caller takes the step for the item and sets `c.current`;
// the cases below add steps for the children or candidates they visit.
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
        // One element without the key discards the members already found: `.a` on
        // [{"a":1},{"b":2}] yields nothing, whereas `[*].a` handles the elements separately and
        // yields 1.
        if (!found.value()) return Seq{};
        out.push_back(std::move(f));
      }
      return out;
    }
    case AccessorOp::Kind::AnyMember: {
      Seq out;
      for (const PathItem& cand : candidates(c, item)) {
        // In strict mode an array is its own candidate and so fails here; in lax mode a single
        // non-object element empties the whole result.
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
        // Lax mode treats a non-array as an array of one, so `[*]` returns the item itself.
        return Seq{item};
      }
      Seq out;
      Children ch(item);
      PathItem x;
      while (ch.next(x)) {
        PATH_STEP();
        out.push_back(std::move(x));
        // One element is enough when the caller wants just the first result; strict mode still
        // reads the whole array.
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
        // Unknown drops the item just as false does; an error from the predicate has already been
        // returned above.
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
          // The candidate is kept, not the array it came from: a lax filter on [1,5] with `@ > 3`
          // yields 5.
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

// Evaluates a subscript to an index that fits 32 bits but may still be negative or past the end;
// the caller applies the bounds. `len` is what `last` refers to inside the expression.
Result<std::int64_t, JsonPathError> Evaluator::subscript_index(const Ctx& c, const PathExpr& e, std::int64_t len) {
  Ctx sc = c;
  sc.array_len = len;
  // The sequence must be seen whole for the size test below; stopping at the first item would let
  // a subscript with two values pass as one.
  sc.first = false;
  auto r = expr(sc, e);
  if (!r) return Err{std::move(r.error())};
  const Seq& s = r.value();
  if (s.size() != 1 || kind_of(s[0]) != JsonKind::Number) return Err{err(JsonPathErrorKind::SubscriptNotSingleNumeric)};
  std::string scratch;
  auto n = parse_numeric(number_of(s[0], scratch));
  // The fraction is cut off, so 1.9 selects element 1. A number that cannot be parsed or does not
  // fit ends in the same out-of-range error.
  std::optional<std::int64_t> i = n ? path_numeric_trunc_i64(*n) : std::nullopt;
  if (!i || *i < INT32_MIN || *i > INT32_MAX) return Err{err(JsonPathErrorKind::SubscriptOutOfIntegerRange)};
  return *i;
}

SeqResult Evaluator::subscripts(const Ctx& c, const PathItem& item, const AccessorOp& op) {
  const bool is_array = kind_of(item) == JsonKind::Array;
  if (!is_array && c.strict) return Err{err(JsonPathErrorKind::ArrayAccessorNotArray)};
  // In-place elements can be reached only by walking from one to the next, so a single walk
  // records them and later subscripts index directly.
  std::vector<JsonbRef> in_place_elements;  // an in-place array's elements, for random access
  if (is_array && item.jsonb)
    for (JsonbRef r = item.jsonb.first(); r.data() < item.jsonb.end(); r = r.next()) in_place_elements.push_back(r);
  // A non-array gets here in lax mode only and counts as one element, so both `[0]` and `[last]`
  // return it.
  const std::int64_t len = !is_array    ? 1
                           : item.jsonb ? static_cast<std::int64_t>(in_place_elements.size())
                                        : static_cast<std::int64_t>(item.value->items().size());
  // Does no bounds check: callers must pass an index from 0 to len - 1.
  auto element = [&](std::int64_t i) {
    if (!is_array) return item;
    const auto at = static_cast<std::size_t>(i);
    return item.jsonb ? in_place(in_place_elements[at]) : child(item, item.value->items()[at]);
  };
  Seq out;
  // Results follow the order written, and repeats stay: `[2, 0, 0]` on ["a","b","c"] yields "c",
  // "a", "a".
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
    // Strict mode refuses a reversed range or one reaching outside the array. Lax mode trims it:
    // `[1 to 9]` on three elements gives 1 and 2, and `[2 to 1]` gives nothing.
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

// Builds the levels breadth first, then copies out the chosen ones, so shallower items come first.
// A new level holds the members of the objects in the level before; other values are kept as items
// but not opened.
SeqResult Evaluator::any_level(const Ctx& c, const PathItem& item, const LevelRange& lr) {
  std::vector<Seq> levels;
  Seq level0 = (!c.strict && kind_of(item) == JsonKind::Array) ? candidates(c, item) : Seq{item};
  std::int64_t cap = -1;  // highest level to build, -1: all
  if (lr.kind == LevelRange::Kind::Single && !lr.from.last) cap = lr.from.depth;
  if (lr.kind == LevelRange::Kind::Range && !lr.to.last) cap = lr.to.depth;
  levels.push_back(std::move(level0));
  // Level 0 is already there, so a cap of 2 runs this at most twice and leaves levels 0 to 2.
  // Without a cap it ends when a level has no object with members.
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
  // An empty level 0 comes from an empty array unwrapped in lax mode; deeper levels are pushed
  // only when they hold something.
  if (levels.empty()) return Seq{};
  const std::int64_t deepest = static_cast<std::int64_t>(levels.size()) - 1;
  std::int64_t lo = 0, hi = deepest;
  auto at = [&](const Level& l) { return l.last ? deepest : static_cast<std::int64_t>(l.depth); };
  if (lr.kind == LevelRange::Kind::Single) lo = hi = at(lr.from);
  if (lr.kind == LevelRange::Kind::Range) {
    // A start past the deepest level becomes deepest + 1, which leaves the loop below nothing to
    // copy. A single level past the end is stopped by the loop's own `l <= deepest` test.
    lo = std::min(at(lr.from), deepest + 1);
    hi = std::min(at(lr.to), deepest);
  }
  Seq out;
  for (std::int64_t l = lo; l <= hi && l <= deepest; ++l)
    for (const PathItem& x : levels[static_cast<std::size_t>(l)]) out.push_back(x);
  return out;
}

// Text that does not parse as a number is reported as an overflow of the numeric format.
Result<PathNumeric, JsonPathError> read_number(std::string_view text) {
  auto n = parse_numeric(text);
  if (!n) return Err{err(JsonPathErrorKind::NumericOverflow)};
  return std::move(*n);
}

// Works on a whole sequence: lax mode first opens arrays one level, so `-$` on [1,2] yields -1 and
// -2. A single non-numeric item fails the whole expression, with the results before it dropped.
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
      // Plus hands on the number's text without parsing it, so no overflow error can arise here.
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

// Both operands are evaluated before either is checked, so an error raised inside the right one
// comes before a complaint about the left one's shape.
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
    // Reading two elements is enough to tell whether the array holds exactly one. Only one level
    // is opened: [[1]] gives [1], which then fails the numeric test.
    PathItem only, more;
    if (!ch.next(only) || ch.next(more)) return Err{bad(left)};
    return only;
  };
  auto lv = single(l.value(), true);
  if (!lv) return Err{std::move(lv.error())};
  auto rv = single(r.value(), false);
  if (!rv) return Err{std::move(rv.error())};
  // The kind tests follow both single-item tests, so a string on the left with two items on the
  // right reports the right operand.
  if (kind_of(lv.value()) != JsonKind::Number) return Err{bad(true)};
  if (kind_of(rv.value()) != JsonKind::Number) return Err{bad(false)};
  // Division and modulo skip the short route and go through the general numerics, where a zero
  // divisor is reported.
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
  // Two buffers are needed because both texts are in use at once; a shared one could be
  // overwritten by the second call while the first view still refers to it.
  std::string lscratch, rscratch;
  const std::string_view ltext = number_of(lv.value(), lscratch);
  const std::string_view rtext = number_of(rv.value(), rscratch);
  auto a = read_number(ltext);
  if (!a) return Err{std::move(a.error())};
  auto b = read_number(rtext);
  if (!b) return Err{std::move(b.error())};
  // Starts as a failure because a result needs some state before the switch; each of the five
  // operators replaces it.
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

}  // namespace viduvurar::sql::path_eval_detail
