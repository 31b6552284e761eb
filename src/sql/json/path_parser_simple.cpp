/*
 * Turns path text into a tree with one object that carries the text, a cursor, the filter depth
 * and the notes. Expressions descend from `additive` through `multiplicative` and `unary` to
 * `primary`, and `unary` then wraps accessors around the operand; a filter accessor enters
 * `or_predicate`, which leads back to `additive`. Nodes are made in one arena, and the result
 * shares ownership of it. A parsing step that fails leaves the cursor and the nodes as they are,
 * so the whole attempt is given up with it.
 */
#include "sql/json/path_parser_simple.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

#include "sql/json/path_chars.hpp"

namespace viduvurar::sql {

namespace {

using namespace path_chars;

// Filters nest at most this deep on the simple route (deeper texts take the
// general parser, which owns the nesting bound and its error).
constexpr int kSimpleNesting = 16;

// `method` pairs this list with its keyword table by index, so an item method missing here is left
// to the general parser.
constexpr MethodKind kAllMethods[] = {
    MethodKind::Type,     MethodKind::Size,    MethodKind::Double,  MethodKind::Ceiling,  MethodKind::Floor,
    MethodKind::Abs,      MethodKind::Keyvalue, MethodKind::Datetime, MethodKind::Bigint, MethodKind::Integer,
    MethodKind::Number,   MethodKind::Decimal, MethodKind::String,  MethodKind::Boolean,  MethodKind::Date,
    MethodKind::Time,     MethodKind::TimeTz,  MethodKind::Timestamp, MethodKind::TimestampTz};

// Folds `word` alone, so `keyword` must be lower case. The final test refuses a longer word:
// `sizes` passes the loop for `size`, but i is 4 and the length is 5.
bool same_word_ci(std::string_view word, const char* keyword) {
  std::size_t i = 0;
  for (; keyword[i] != '\0'; ++i)
    if (i >= word.size() || lower(word[i]) != keyword[i]) return false;
  return i == word.size();
}

// Nodes are built in place in the parse's arena and boxed without a copy.
using ExprPtr = PathExpr*;
using PredPtr = PathPredicate*;

// Each method returns false to hand the whole text to the general parser.
class Simple {
 public:
  Simple(std::string_view t, PathNodeArena& a) : t_(t), a_(a) {}
  SimpleRouteNotes notes_;

  std::string_view t_;
  PathNodeArena& a_;
  // Offset of the next unread byte; a failed step does not restore it.
  std::size_t p_ = 0;
  int depth_ = 0;

  // Gives a zero byte past the end, which lets the parser look ahead without length checks.
  char at(std::size_t p) const { return p < t_.size() ? t_[p] : '\0'; }
  std::size_t ws(std::size_t p) const {
    while (p < t_.size() && is_ws(t_[p])) ++p;
    return p;
  }

  // A string literal without escapes at p (p at the opening quote): its
  // content, a view into the text.
  bool string_literal(std::size_t p, std::string_view& out, std::size_t& end) const {
    // For `"ab"` at 0, q stops at 3: the content is the two bytes from 1, and `end` is 4. A
    // backslash, a raw control byte or a missing closing quote hands the text over.
    std::size_t q = p + 1;
    for (;; ++q) {
      if (q >= t_.size()) return false;
      char c = t_[q];
      if (c == '"') break;
      if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    }
    out = t_.substr(p + 1, q - p - 1);
    end = q + 1;
    return true;
  }

  bool keyword_value(std::string_view word, PathExpr& out) {
    // The word must end here, so `nullable` does not count as `null`. The caller has already
    // filled in the value, which does no harm on failure because the node is then abandoned.
    if (t_.substr(p_, word.size()) != word || is_ident(at(p_ + word.size()))) return false;
    out.primary.kind = PathPrimary::Kind::Value;
    p_ += word.size();
    return true;
  }

  // Reads one operand at `p_`, which must already stand past white space. A sign or an opening
  // parenthesis matches no case and is no digit, so `-1` and `($.a)` are refused.
  bool primary(PathExpr& out) {
    out.kind = PathExpr::Kind::Primary;
    PathPrimary& prim = out.primary;
    const char c = at(p_);
    switch (c) {
      case '$':
        if (is_ident(at(p_ + 1))) return false;  // a variable
        prim.kind = PathPrimary::Kind::Root;
        ++p_;
        return true;
      case '@':
        if (depth_ == 0) notes_.current_at_root = true;
        prim.kind = PathPrimary::Kind::Current;
        ++p_;
        return true;
      case '"': {
        std::size_t e = 0;
        std::string_view s;
        if (!string_literal(p_, s, e)) return false;
        prim.value.text = a_.text(s);
        prim.kind = PathPrimary::Kind::Value;
        prim.value.kind = PathValue::Kind::String;
        p_ = e;
        return true;
      }
      case 't':
        prim.value.kind = PathValue::Kind::Boolean;
        prim.value.boolean = true;
        return keyword_value("true", out);
      case 'f':
        prim.value.kind = PathValue::Kind::Boolean;
        return keyword_value("false", out);
      case 'n':
        prim.value.kind = PathValue::Kind::Null;
        return keyword_value("null", out);
      default:
        break;
    }
    if (!is_digit(c)) return false;
    // Plain decimal: its text is already the literal's exact plain form.
    std::size_t q = p_;
    while (is_digit(at(q))) ++q;
    // A leading zero must stand alone or before a point: `0` and `0.5` pass, `007` does not.
    if (c == '0' && q != p_ + 1) return false;
    if (at(q) == '.' && is_digit(at(q + 1))) {
      // Steps over the point and the digit just checked: in `100.5` q goes from 3 to 5.
      q += 2;
      while (is_digit(at(q))) ++q;
    }
    if (at(q) == '.' || is_ident(at(q))) return false;  // exponent, underscore, base prefix, "1."
    prim.kind = PathPrimary::Kind::Value;
    prim.value.kind = PathValue::Kind::Number;
    prim.value.text = a_.text(t_.substr(p_, q - p_));
    p_ = q;
    return true;
  }

  // `.word(...)`, `open` at the parenthesis: a method without arguments,
  // or `.datetime` with a template (precision and scale arguments are left
  // to the general parser).
  bool method(std::string_view word, std::size_t open, AccessorOp& op) {
    static const auto kNames = [] {
      std::array<const char*, std::size(kAllMethods)> names{};
      for (std::size_t i = 0; i < names.size(); ++i) names[i] = method_keyword(kAllMethods[i]);
      return names;
    }();
    const MethodKind* found = nullptr;
    for (std::size_t i = 0; i < kNames.size() && !found; ++i)
      if (same_word_ci(word, kNames[i])) found = &kAllMethods[i];
    if (!found) return false;
    std::size_t q = ws(open + 1);
    op.kind = AccessorOp::Kind::Method;
    AccessorDetail* d = a_.make<AccessorDetail>();
    d->method.kind = *found;
    if (*found == MethodKind::Keyvalue) notes_.calls_keyvalue = true;
    op.detail = PathNodeArena::hold(d);
    // The template is optional: for `.datetime()` q is already at the closing parenthesis. An
    // argument to another method, as in `.decimal(3)`, fails the test for `)` below.
    if (*found == MethodKind::Datetime && at(q) == '"') {
      std::string_view tmpl;
      std::size_t e = 0;
      if (!string_literal(q, tmpl, e)) return false;
      d->method.template_text = std::string(tmpl);
      q = ws(e);
    }
    if (at(q) != ')') return false;
    p_ = q + 1;
    return true;
  }

  // One accessor at q (after white space); false when the text at q is
  // none of the simple accessors.
  bool accessor(std::size_t q, AccessorOp& op, bool& bail) {
    const char c = at(q);
    if (c == '.') {
      const char d = at(q + 1);
      if (d == '*') {
        // `bail` tells an unsupported accessor from no accessor at all; the comma expression sets
        // it and returns false in one statement.
        if (at(q + 2) == '*') return bail = true, false;
        op.kind = AccessorOp::Kind::AnyMember;
        p_ = q + 2;
        return true;
      }
      if (d == '"') {
        std::size_t e = 0;
        std::string_view key;
        if (!string_literal(q + 1, key, e)) return bail = true, false;
        op.key = a_.text(key);
        op.kind = AccessorOp::Kind::Member;
        p_ = e;
        return true;
      }
      if (!(is_alpha(d) || d == '_')) return bail = true, false;
      std::size_t s = q + 1;
      while (is_ident(at(s))) ++s;
      const std::string_view word = t_.substr(q + 1, s - q - 1);
      const std::size_t open = ws(s);
      if (at(open) == '(') {
        if (!method(word, open, op)) return bail = true, false;
        return true;
      }
      // Without a parenthesis a method name is an ordinary key: `.size` is a member, `.size()` and
      // `.size ()` are calls.
      op.kind = AccessorOp::Kind::Member;
      op.key = a_.text(word);
      p_ = s;
      return true;
    }
    if (c == '[') {
      // Compared byte for byte, so `[ * ]` and `[0]` go to the general parser.
      if (t_.substr(q, 3) != "[*]") return bail = true, false;
      op.kind = AccessorOp::Kind::AnyElement;
      p_ = q + 3;
      return true;
    }
    if (c == '?') {
      std::size_t r = ws(q + 1);
      if (at(r) != '(' || depth_ >= kSimpleNesting) return bail = true, false;
      ++depth_;
      p_ = ws(r + 1);
      PredPtr pred;
      // Reads from the cursor set above and moves it. `depth_` is raised meanwhile, so an `@`
      // inside is not noted as being at the root.
      if (!or_predicate(pred)) return bail = true, false;
      --depth_;
      r = ws(p_);
      if (at(r) != ')') return bail = true, false;
      op.kind = AccessorOp::Kind::PathFilter;
      op.predicate = PathNodeArena::hold(pred);
      p_ = r + 1;
      return true;
    }
    return false;
  }

  // The last accessor ends up outermost: `$.a[*]` becomes AnyElement over Member over Root.
  bool unary(ExprPtr& out) {
    out = a_.make<PathExpr>();
    if (!primary(*out)) return false;
    for (;;) {
      const std::size_t q = ws(p_);
      const char c = at(q);
      if (c != '.' && c != '[' && c != '?') return true;
      auto next = a_.make<PathExpr>();
      bool bail = false;
      // For these three characters `accessor` sets `bail` whenever it fails, so the result here is
      // false.
      if (!accessor(q, next->accessor, bail)) return !bail;
      next->kind = PathExpr::Kind::Accessor;
      next->left = PathNodeArena::hold(out);
      out = std::move(next);
    }
  }

  // Folds operands to the left: `$ - 1 - 2` becomes ($ - 1) - 2. Once an operator has been read an
  // operand must follow; there is no stepping back to before the operator.
  template <class Sub, class OpOf>
  bool chain(ExprPtr& out, Sub sub, OpOf op_of) {
    if (!(this->*sub)(out)) return false;
    for (;;) {
      const std::size_t q = ws(p_);
      PathBinaryOp op;
      if (!op_of(at(q), op)) return true;
      p_ = ws(q + 1);
      ExprPtr rhs;
      if (!(this->*sub)(rhs)) return false;
      auto next = a_.make<PathExpr>();
      next->kind = PathExpr::Kind::Infix;
      next->binary_op = op;
      next->left = PathNodeArena::hold(out);
      next->right = PathNodeArena::hold(rhs);
      out = std::move(next);
    }
  }

  bool multiplicative(ExprPtr& out) {
    return chain(out, &Simple::unary, [](char c, PathBinaryOp& op) {
      if (c == '*') op = PathBinaryOp::Mul;
      else if (c == '/') op = PathBinaryOp::Div;
      else if (c == '%') op = PathBinaryOp::Mod;
      else return false;
      return true;
    });
  }

  bool additive(ExprPtr& out) {
    return chain(out, &Simple::multiplicative, [](char c, PathBinaryOp& op) {
      if (c == '+') op = PathBinaryOp::Add;
      else if (c == '-') op = PathBinaryOp::Sub;
      else return false;
      return true;
    });
  }

  bool compare_op(std::size_t q, CompareOp& op, std::size_t& end) const { return compare_op_at(t_, q, op, end); }

  // Both sides are full `additive` expressions, so `@.a + 1 > 2` compares the sum.
  bool comparison(PredPtr& out) {
    ExprPtr left;
    if (!additive(left)) return false;
    std::size_t k = 0;
    CompareOp op;
    if (!compare_op(ws(p_), op, k)) return false;
    p_ = ws(k);
    ExprPtr right;
    if (!additive(right)) return false;
    out = a_.make<PathPredicate>();
    out->kind = PathPredicate::Kind::Compare;
    out->op = op;
    out->left = PathNodeArena::hold(left);
    out->right = PathNodeArena::hold(right);
    return true;
  }

  // Unlike in `Parser::pred_chain`, a failing right operand fails the whole chain, because this
  // route does not back up.
  template <class Sub>
  bool pred_chain(PredPtr& out, Sub sub, std::string_view sym, PathPredicate::Kind kind) {
    if (!(this->*sub)(out)) return false;
    for (;;) {
      const std::size_t q = ws(p_);
      if (t_.substr(q, 2) != sym) return true;
      p_ = ws(q + 2);
      PredPtr rhs;
      if (!(this->*sub)(rhs)) return false;
      auto next = a_.make<PathPredicate>();
      next->kind = kind;
      next->first = PathNodeArena::hold(out);
      next->second = PathNodeArena::hold(rhs);
      out = std::move(next);
    }
  }

  bool and_predicate(PredPtr& out) {
    return pred_chain(out, &Simple::comparison, "&&", PathPredicate::Kind::And);
  }
  bool or_predicate(PredPtr& out) {
    return pred_chain(out, &Simple::and_predicate, "||", PathPredicate::Kind::Or);
  }
};

}  // namespace

// Reads the text as an expression first and, if a comparison operator follows, once more as a
// predicate; other remaining text gives nullopt. `notes` may be null and is written on success
// alone.
std::optional<ParsedPath> parse_simple_json_path(std::string_view text, SimpleRouteNotes* notes) {
  auto nodes = std::make_shared<PathNodeArena>();
  Simple s(text, *nodes);
  const std::size_t start = s.ws(0);
  s.p_ = start;
  ParsedPath out;
  // The tree's nodes live in the arena, so the result must own a share of it.
  out.nodes = nodes;
  ExprPtr expr;
  if (!s.additive(expr)) return std::nullopt;
  std::size_t end = s.ws(s.p_);
  if (end == text.size()) {
    out.root.expr = PathNodeArena::hold<PathExpr>(expr);
    if (notes) *notes = s.notes_;
    return out;
  }
  // Not a whole expression: perhaps a predicate (read again from the start).
  CompareOp op;
  std::size_t k = 0;
  if (!s.compare_op(end, op, k)) return std::nullopt;
  // The first pass succeeded, so `depth_` is back at zero and the cursor alone needs resetting.
  // The notes can stay: the same left operand is read again and sets the same flags.
  s.p_ = start;
  PredPtr pred;
  if (!s.or_predicate(pred) || s.ws(s.p_) != text.size()) return std::nullopt;
  out.root.is_predicate = true;
  out.root.predicate = PathNodeArena::hold<PathPredicate>(pred);
  if (notes) *notes = s.notes_;
  return out;
}

}  // namespace viduvurar::sql
