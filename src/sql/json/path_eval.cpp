#include "sql/json/path_eval.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "sql/json/path_datetime_methods.hpp"
#include "sql/json/path_methods.hpp"
#include "sql/json/path_numeric.hpp"

namespace viduvurar::sql {

namespace {

using Seq = std::vector<PathItem>;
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

struct Ctx {
  PathItem current;
  std::int64_t array_len = -1;  // >= 0 inside a subscript
  bool strict = false;
  bool first = false;
  bool tz = false;
  const JsonValue* root = nullptr;
  const JsonValue* vars = nullptr;
  ObjectIdRegistry* registry = nullptr;
  const DatetimeSession* session = nullptr;
};

const char kBinarySymbols[] = "+-*/%";

class Evaluator {
 public:
  explicit Evaluator(InterruptContext* interrupt) : interrupt_(interrupt) {}
  SeqResult expr(const Ctx& c, const PathExpr& e);
  TruthResult pred(const Ctx& c, const PathPredicate& p);

 private:
  InterruptContext* interrupt_;
  // One counted cancellation poll.
  Result<void, JsonPathError> step() {
    if (!poll_step(interrupt_)) return Err{err(JsonPathErrorKind::Interrupted, "statement interrupted")};
    return {};
  }
  Result<PathItem, JsonPathError> value(const Ctx& c, const PathValue& v);
  SeqResult accessor(const Ctx& c, const PathItem& item, const AccessorOp& op);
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

Seq candidates(const Ctx& c, const PathItem& item) {
  Seq out;
  if (!c.strict && item.value->kind() == JsonKind::Array) {
    for (const JsonValue& v : item.value->items()) out.push_back(child(item, v));
  } else {
    out.push_back(item);
  }
  return out;
}

// The member `key` of one candidate of a member accessor. Lax: null when it
// has none (the accessor then yields nothing at all); strict: an error.
Result<const JsonValue*, JsonPathError> member_of(const Ctx& c, const JsonValue& cand, const std::string& key) {
  if (cand.kind() != JsonKind::Object) {
    if (c.strict) return Err{err(JsonPathErrorKind::MemberAccessorNotObject)};
    return nullptr;
  }
  const JsonValue* f = cand.find(key);
  if (!f && c.strict)
    return Err{err(JsonPathErrorKind::KeyNotFound, fmt::format("JSON object does not contain key \"{}\"", key))};
  return f;
}

Result<PathItem, JsonPathError> Evaluator::value(const Ctx& c, const PathValue& v) {
  switch (v.kind) {
    case PathValue::Kind::Null: return own(JsonValue::null());
    case PathValue::Kind::Boolean: return own(JsonValue::boolean(v.boolean));
    case PathValue::Kind::Number: return own(JsonValue::number(v.text));
    case PathValue::Kind::String: return own(JsonValue::string(v.text));
    case PathValue::Kind::Variable: {
      const JsonValue* found = c.vars && c.vars->kind() == JsonKind::Object ? c.vars->find(v.text) : nullptr;
      if (!found)
        return Err{err(JsonPathErrorKind::VariableNotFound, fmt::format("could not find jsonpath variable \"{}\"", v.text))};
      return PathItem{nullptr, found};
    }
  }
  return own(JsonValue::null());
}

SeqResult Evaluator::expr(const Ctx& c, const PathExpr& e) {
  switch (e.kind) {
    case PathExpr::Kind::Primary: {
      const PathPrimary& p = e.primary;
      switch (p.kind) {
        case PathPrimary::Kind::Root: return Seq{PathItem{nullptr, c.root}};
        case PathPrimary::Kind::Current: return Seq{c.current};
        case PathPrimary::Kind::Last: return Seq{own(JsonValue::number(std::to_string(c.array_len - 1)))};
        case PathPrimary::Kind::Value: {
          auto v = value(c, p.value);
          if (!v) return Err{std::move(v.error())};
          return Seq{std::move(v.value())};
        }
        case PathPrimary::Kind::Parenthesized: {
          if (!p.inner->is_predicate) return expr(c, *p.inner->expr);
          auto t = pred(c, *p.inner->predicate);
          if (!t) return Err{std::move(t.error())};
          return Seq{own(t.value() == Truth::Unknown ? JsonValue::null() : JsonValue::boolean(t.value() == Truth::True))};
        }
      }
      return Seq{};
    }
    case PathExpr::Kind::Accessor: {
      Ctx bc = c;
      bc.first = false;
      auto base = expr(bc, *e.left);
      if (!base) return base;
      if (base.value().size() == 1) {  // the common case, without gathering
        PATH_STEP();
        Ctx ic = c;
        ic.current = base.value()[0];
        return accessor(ic, base.value()[0], e.accessor);
      }
      Seq out;
      for (const PathItem& item : base.value()) {
        PATH_STEP();
        Ctx ic = c;
        ic.current = item;
        auto r = accessor(ic, item, e.accessor);
        if (!r) return r;
        for (PathItem& x : r.value()) out.push_back(std::move(x));
        if (!c.strict && c.first && !out.empty()) break;
      }
      return out;
    }
    case PathExpr::Kind::Unary: return unary(c, e);
    case PathExpr::Kind::Infix: return binary(c, e);
  }
  return Seq{};
}

SeqResult Evaluator::accessor(const Ctx& c, const PathItem& item, const AccessorOp& op) {
  const JsonValue& v = *item.value;
  switch (op.kind) {
    case AccessorOp::Kind::Member: {
      if (c.strict || v.kind() != JsonKind::Array) {  // one candidate: the item itself
        auto f = member_of(c, v, op.key);
        if (!f) return Err{std::move(f.error())};
        if (!f.value()) return Seq{};
        return Seq{child(item, *f.value())};
      }
      Seq out;
      for (const PathItem& cand : candidates(c, item)) {
        auto f = member_of(c, *cand.value, op.key);
        if (!f) return Err{std::move(f.error())};
        if (!f.value()) return Seq{};
        out.push_back(child(cand, *f.value()));
      }
      return out;
    }
    case AccessorOp::Kind::AnyMember: {
      Seq out;
      for (const PathItem& cand : candidates(c, item)) {
        if (cand.value->kind() != JsonKind::Object) {
          if (c.strict) return Err{err(JsonPathErrorKind::WildcardMemberAccessorNotObject)};
          return Seq{};
        }
        for (const JsonMember& m : cand.value->members()) {
          PATH_STEP();
          out.push_back(child(cand, m.value));
        }
      }
      return out;
    }
    case AccessorOp::Kind::AnyElement: {
      if (v.kind() != JsonKind::Array) {
        if (c.strict) return Err{err(JsonPathErrorKind::WildcardArrayAccessorNotArray)};
        return Seq{item};
      }
      Seq out;
      for (const JsonValue& x : v.items()) {
        PATH_STEP();
        out.push_back(child(item, x));
        if (!c.strict && c.first) break;
      }
      return out;
    }
    case AccessorOp::Kind::Subscripts: return subscripts(c, item, op);
    case AccessorOp::Kind::AnyLevel: return any_level(c, item, op.levels);
    case AccessorOp::Kind::PathFilter: {
      if (c.strict || v.kind() != JsonKind::Array) {  // one candidate: the item itself
        PATH_STEP();
        Ctx fc = c;
        fc.current = item;
        auto t = pred(fc, *op.predicate);
        if (!t) return Err{std::move(t.error())};
        return t.value() == Truth::True ? Seq{item} : Seq{};
      }
      Seq out;
      for (const PathItem& cand : candidates(c, item)) {
        PATH_STEP();
        Ctx fc = c;
        fc.current = cand;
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
      const MethodEnv env{c.strict, c.session, c.registry, interrupt_};
      return apply_item_method(item, op.method, env);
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
  if (s.size() != 1 || s[0].value->kind() != JsonKind::Number)
    return Err{err(JsonPathErrorKind::SubscriptNotSingleNumeric)};
  auto n = parse_numeric(s[0].value->text());
  std::optional<std::int64_t> i = n ? path_numeric_trunc_i64(*n) : std::nullopt;
  if (!i || *i < INT32_MIN || *i > INT32_MAX) return Err{err(JsonPathErrorKind::SubscriptOutOfIntegerRange)};
  return *i;
}

SeqResult Evaluator::subscripts(const Ctx& c, const PathItem& item, const AccessorOp& op) {
  const bool is_array = item.value->kind() == JsonKind::Array;
  if (!is_array && c.strict) return Err{err(JsonPathErrorKind::ArrayAccessorNotArray)};
  const std::int64_t len = is_array ? static_cast<std::int64_t>(item.value->items().size()) : 1;
  auto element = [&](std::int64_t i) { return is_array ? child(item, item.value->items()[static_cast<std::size_t>(i)]) : item; };
  Seq out;
  for (const Subscript& s : op.subscripts) {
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
  Seq level0 = (!c.strict && item.value->kind() == JsonKind::Array) ? candidates(c, item) : Seq{item};
  std::int64_t cap = -1;  // highest level to build, -1: all
  if (lr.kind == LevelRange::Kind::Single && !lr.from.last) cap = lr.from.depth;
  if (lr.kind == LevelRange::Kind::Range && !lr.to.last) cap = lr.to.depth;
  levels.push_back(std::move(level0));
  while (cap < 0 || static_cast<std::int64_t>(levels.size()) <= cap) {
    Seq next;
    for (const PathItem& x : levels.back()) {
      PATH_STEP();
      if (x.value->kind() == JsonKind::Object)
        for (const JsonMember& m : x.value->members()) next.push_back(child(x, m.value));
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

Result<PathNumeric, JsonPathError> read_number(const JsonValue& v) {
  auto n = parse_numeric(v.text());
  if (!n) return Err{err(JsonPathErrorKind::NumericOverflow)};
  return std::move(*n);
}

SeqResult Evaluator::unary(const Ctx& c, const PathExpr& e) {
  auto r = expr(c, *e.left);
  if (!r) return r;
  const char sym = e.unary_op == PathUnaryOp::Minus ? '-' : '+';
  Seq in;
  for (const PathItem& x : r.value()) {
    if (!c.strict && x.value->kind() == JsonKind::Array) {
      for (const JsonValue& el : x.value->items()) in.push_back(child(x, el));
    } else {
      in.push_back(x);
    }
  }
  Seq out;
  for (const PathItem& x : in) {
    PATH_STEP();
    if (x.value->kind() != JsonKind::Number)
      return Err{err(JsonPathErrorKind::UnaryOperandNotNumeric,
                     fmt::format("operand of unary jsonpath operator {} is not a numeric value", sym))};
    if (sym == '+') {
      out.push_back(own(JsonValue::number(x.value->text())));
      continue;
    }
    auto n = read_number(*x.value);
    if (!n) return Err{std::move(n.error())};
    n.value().value = -n.value().value;
    out.push_back(own(JsonValue::number(render_path_numeric(n.value()))));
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
  auto single = [&](const Seq& s, bool left) -> Result<const JsonValue*, JsonPathError> {
    if (s.size() != 1) return Err{bad(left)};
    const JsonValue* v = s[0].value;
    if (v->kind() == JsonKind::Array) {
      if (c.strict || v->items().size() != 1) return Err{bad(left)};
      v = &v->items()[0];
    }
    return v;
  };
  auto lv = single(l.value(), true);
  if (!lv) return Err{std::move(lv.error())};
  auto rv = single(r.value(), false);
  if (!rv) return Err{std::move(rv.error())};
  if (lv.value()->kind() != JsonKind::Number) return Err{bad(true)};
  if (rv.value()->kind() != JsonKind::Number) return Err{bad(false)};
  if (e.binary_op == PathBinaryOp::Add || e.binary_op == PathBinaryOp::Sub || e.binary_op == PathBinaryOp::Mul) {
    // Short plain operands: exact in 128 bits, same text as below.
    auto sa = parse_small_numeric(lv.value()->text());
    auto sb = sa ? parse_small_numeric(rv.value()->text()) : std::nullopt;
    if (sb) {
      const SmallNumeric r = e.binary_op == PathBinaryOp::Add   ? small_numeric_add(*sa, *sb)
                             : e.binary_op == PathBinaryOp::Sub ? small_numeric_sub(*sa, *sb)
                                                                : small_numeric_mul(*sa, *sb);
      return Seq{own(JsonValue::number(render_small_numeric(r)))};
    }
  }
  auto a = read_number(*lv.value());
  if (!a) return Err{std::move(a.error())};
  auto b = read_number(*rv.value());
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
  return Seq{own(JsonValue::number(render_path_numeric(res.value())))};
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
  const JsonValue& l = *li.value;
  const JsonValue& r = *ri.value;
  const JsonKind lk = l.kind(), rk = r.kind();
  if (lk == JsonKind::Array || lk == JsonKind::Object || rk == JsonKind::Array || rk == JsonKind::Object)
    return Truth::Unknown;
  if (lk == JsonKind::Null && rk == JsonKind::Null) return compare_ordering(op, 0);
  if (lk == JsonKind::Null || rk == JsonKind::Null) return truth(op == CompareOp::Ne);
  if (lk != rk) return Truth::Unknown;
  switch (lk) {
    case JsonKind::Boolean: return compare_ordering(op, static_cast<int>(l.as_bool()) - static_cast<int>(r.as_bool()));
    case JsonKind::String: {
      int c = l.text().compare(r.text());  // std::string compares bytes as unsigned char
      return compare_ordering(op, c);
    }
    case JsonKind::Number: {
      if (auto sa = parse_small_numeric(l.text()))
        if (auto sb = parse_small_numeric(r.text())) return compare_ordering(op, compare_small_numeric(*sa, *sb));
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
      const JsonValue& pv = *prefix.value().value;
      Accumulator acc{c.strict};
      for (const PathItem& x : *s.value()) {
        PATH_STEP();
        Truth t = Truth::Unknown;
        if (!x.datetime && x.value->kind() == JsonKind::String && pv.kind() == JsonKind::String)
          t = truth(x.value->text().starts_with(pv.text()));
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
        if (!x.datetime && x.value->kind() == JsonKind::String) {
          // Matching runs in linear time but cannot stop inside; a long
          // subject gets a direct poll first.
          if (x.value->text().size() >= kInterruptChunk && interrupt_ && interrupt_->cancelled())
            return Err{err(JsonPathErrorKind::Interrupted, "statement interrupted")};
          t = truth(re2::RE2::PartialMatch(x.value->text(), *p.regex));
        }
        if (acc.add(t)) return acc.running;
      }
      return acc.running;
    }
  }
  return Truth::Unknown;
}

JsonValue deep_copy(const PathItem& x) { return *x.value; }

#undef PATH_STEP

}  // namespace

bool json_path_error_silenceable(const JsonPathError& e) {
  return e.kind != JsonPathErrorKind::VariableNotFound && e.kind != JsonPathErrorKind::TimeZoneUsage &&
         e.kind < JsonPathErrorKind::Unsupported;
}

Result<std::vector<JsonValue>, JsonPathError> run_json_path(const ParsedPath& path, const JsonValue& doc,
                                                            const PathRunOptions& opts) {
  static const JsonValue kNoVars = JsonValue::null();
  if (opts.vars && opts.vars->kind() != JsonKind::Object)
    return Err{err(JsonPathErrorKind::VarsNotObject, "\"vars\" argument is not an object")};
  Ctx c;
  c.root = &doc;
  c.vars = opts.vars ? opts.vars : &kNoVars;
  c.current = PathItem{nullptr, &doc};
  c.strict = path.mode == PathMode::Strict;
  c.first = opts.first_item;
  c.tz = opts.tz;
  const DatetimeSession session{opts.zone, opts.current_date, opts.tz};
  c.session = &session;
  ObjectIdRegistry registry;
  c.registry = &registry;
  Evaluator ev(opts.interrupt);
  std::vector<JsonValue> out;
  if (path.root.is_predicate) {
    auto t = ev.pred(c, *path.root.predicate);
    if (!t) return Err{std::move(t.error())};
    out.push_back(t.value() == Truth::Unknown ? JsonValue::null() : JsonValue::boolean(t.value() == Truth::True));
    return out;
  }
  auto r = ev.expr(c, *path.root.expr);
  if (!r) return Err{std::move(r.error())};
  out.reserve(r.value().size());
  for (const PathItem& x : r.value()) {
    if (!poll_step(opts.interrupt)) return Err{err(JsonPathErrorKind::Interrupted, "statement interrupted")};
    out.push_back(deep_copy(x));
  }
  return out;
}

}  // namespace viduvurar::sql
