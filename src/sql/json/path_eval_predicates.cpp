// The predicates of SQL/JSON path filters: comparisons of item sequences
// (with the unknown result of items that do not compare), `exists`,
// `like_regex`, `starts with`, `is unknown` and the logical operators.
#include <fmt/format.h>
#include <re2/re2.h>

#include "sql/json/path_eval_internal.hpp"

namespace viduvurar::sql::path_eval_detail {

namespace {

// Relies on the order of the enumerators: a kind placed at or after Unsupported ends the
// evaluation, an earlier one other than VariableNotFound becomes an unknown operand.
bool propagates(const JsonPathError& e) {
  return e.kind == JsonPathErrorKind::VariableNotFound || e.kind >= JsonPathErrorKind::Unsupported;
}

}  // namespace

// Has three outcomes: an error to pass on, an empty optional for a failed operand, or the items.
// An empty optional differs from a present but empty sequence, which comparisons treat as false.
Result<std::optional<Seq>, JsonPathError> Evaluator::operand(const Ctx& c, const PathExpr& e, bool first) {
  Ctx oc = c;
  // Replaces the caller's flag: a comparison needs the whole sequence because a later item can
  // change the answer, while `exists` needs one item.
  oc.first = first;
  auto r = expr(oc, e);
  if (!r) {
    if (propagates(r.error())) return Err{std::move(r.error())};
    return std::optional<Seq>{};
  }
  return std::optional<Seq>{std::move(r.value())};
}

namespace {

// Item-wise accumulation: true wins, unknown beats false; lax stops at
// true, strict at unknown.
struct Accumulator {
  bool strict;
  // Stays false when no item is added, so an empty sequence gives false in both modes.
  Truth running = Truth::False;
  bool add(Truth t) {  // returns true when the result is settled
    if (t == Truth::True) running = Truth::True;
    else if (t == Truth::Unknown && running != Truth::True) running = Truth::Unknown;
    if (!strict && running == Truth::True) return true;
    // Strict mode runs on past a true, since a later unknown overrides it. True then unknown gives
    // unknown in strict mode, while lax has already stopped at the true.
    if (strict && t == Truth::Unknown) {
      running = Truth::Unknown;
      return true;
    }
    return false;
  }
};

Truth truth(bool b) { return b ? Truth::True : Truth::False; }

// Only the sign of `cmp` counts, so callers may pass differences or any three-way result.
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
  // Must come before the kind checks: a datetime item's value is a JSON string, so `kind_of` would
  // compare it as plain text. A datetime against anything else is unknown, even a string with the
  // same text.
  if (li.datetime || ri.datetime) {
    if (!li.datetime || !ri.datetime) return Truth::Unknown;
    auto c = compare_path_datetimes(*li.datetime, *ri.datetime, session);
    // This error does not pass through `operand`, so it reaches the caller of `compare` instead of
    // becoming unknown.
    if (!c) return Err{std::move(c.error())};
    if (!c.value()) return Truth::Unknown;
    return compare_ordering(op, *c.value());
  }
  const JsonKind lk = kind_of(li), rk = kind_of(ri);
  // Comes before the null rules, so null against an array is unknown, not false.
  if (lk == JsonKind::Array || lk == JsonKind::Object || rk == JsonKind::Array || rk == JsonKind::Object)
    return Truth::Unknown;
  if (lk == JsonKind::Null && rk == JsonKind::Null) return compare_ordering(op, 0);
  // Null against another scalar is known: `null != 1` is true and the other five operators give
  // false.
  if (lk == JsonKind::Null || rk == JsonKind::Null) return truth(op == CompareOp::Ne);
  if (lk != rk) return Truth::Unknown;
  switch (lk) {
    case JsonKind::Boolean: return compare_ordering(op, static_cast<int>(bool_of(li)) - static_cast<int>(bool_of(ri)));
    case JsonKind::String: {
      int c = string_of(li).compare(string_of(ri));  // compares bytes as unsigned char
      return compare_ordering(op, c);
    }
    case JsonKind::Number: {
      // The short form is used only when both numbers have it; otherwise both are read again at
      // arbitrary precision.
      if (auto sa = small_number_of(li))
        if (auto sb = small_number_of(ri)) return compare_ordering(op, compare_small_numeric(*sa, *sb));
      // One buffer per side, because reading the second in-place number into a shared one would
      // overwrite the first one's text.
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

}  // namespace

TruthResult Evaluator::compare(const Ctx& c, const PathPredicate& p) {
  // One item against one item (`@`, `$` or a literal on both sides): the
  // pair alone, as the general loop below would take it.
  PathItem lconst, rconst;
  const PathItem* l1 = context_item(c, *p.left);
  // Taking `.value()` unchecked relies on `is_constant` excluding variables, whose lookup can
  // fail. The constant is held in a local of the function because `l1` points to it until the
  // comparison.
  if (!l1 && is_constant(*p.left)) l1 = &(lconst = value(c, p.left->primary.value).value());
  if (l1) {
    const PathItem* r1 = context_item(c, *p.right);
    if (!r1 && is_constant(*p.right)) r1 = &(rconst = value(c, p.right->primary.value).value());
    if (r1) {
      PATH_STEP();
      // No accumulator is needed: with one pair, its truth is the result in both modes.
      return compare_items(p.op, *l1, *r1, *c.session);
    }
  }
  auto l = operand(c, *p.left, false);
  if (!l) return Err{std::move(l.error())};
  auto r = operand(c, *p.right, false);
  if (!r) return Err{std::move(r.error())};
  // Tested only after both operands have run, so an error that propagates from the right is
  // reported even when the left is unknown.
  if (!l.value() || !r.value()) return Truth::Unknown;
  const Seq& ls = *l.value();
  const Seq& rs = *r.value();
  if (ls.empty() || rs.empty()) return Truth::False;
  Accumulator acc{c.strict};
  // Any matching pair suffices in lax mode. For left items 1 and "a" against 1 with `==`, lax
  // stops at true on the first pair; strict goes on to "a", which is unknown, and returns unknown.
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
      // The second side runs even when the first already decides, so its propagating errors
      // surface. The truth tables follow: false and unknown is false, true or unknown is true.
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
      // Turns unknown into an ordinary true or false; errors that propagate were already returned
      // above.
      return truth(a.value() == Truth::Unknown);
    }
    case PathPredicate::Kind::StartsWith: {
      auto s = operand(c, *p.left, false);
      if (!s) return Err{std::move(s.error())};
      // Evaluated before the unknown test below, so a missing prefix variable is reported even
      // when the left operand failed.
      auto prefix = value(c, p.prefix);
      if (!prefix) return Err{std::move(prefix.error())};
      if (!s.value()) return Truth::Unknown;
      const PathItem& pv = prefix.value();
      Accumulator acc{c.strict};
      for (const PathItem& x : *s.value()) {
        PATH_STEP();
        // Items that are not plain strings keep this value, as does every item when the prefix is
        // not a string.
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
          // Reads the flag directly because the counted poll above looks at it only once in many
          // steps.
          if (subject.size() >= kInterruptChunk && interrupt_ && interrupt_->cancelled())
            return Err{err(JsonPathErrorKind::Interrupted, "statement interrupted")};
          // The match is unanchored: the pattern may match anywhere in the subject.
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

}  // namespace viduvurar::sql::path_eval_detail
