/*
 * Turns SQL/JSON path text into a ParsedPath by recursive descent: the entry point tries the
 * simple route, then runs a Parser over the whole text. Precedence follows the call order
 * additive, multiplicative, unary, primary, with accessors wrapped round a primary. The rules
 * share the Parser's text, node arena, nesting depth and failure state; each takes a start
 * position and reports an end, so backing out of an alternative only means ignoring that end.
 * After a rule that can fail hard, hard_ must be tested before another alternative is tried. Both
 * routes apply the depth bound before a tree is returned.
 */
#include "sql/json/path_parser.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "sql/json/path_parser_internal.hpp"
#include "sql/json/path_parser_simple.hpp"

namespace viduvurar::sql {

namespace path_parser_detail {

// Literals come first, then `$name`, `$`, `@`, `last` and parentheses. `null`, `true` and `false`
// must match in exact case, while `last` goes through kw, which ignores it. These matches do not
// look at what follows them; the caller judges the text after `end`.
bool Parser::primary(std::size_t p, PathPrimary& out, std::size_t& end) {
  out = PathPrimary{};
  std::size_t e = 0;
  auto value = [&](PathValue::Kind k) {
    out.kind = PathPrimary::Kind::Value;
    out.value.kind = k;
  };
  if (lit(p, "null", e)) { value(PathValue::Kind::Null); end = e; return true; }
  if (lit(p, "true", e)) { value(PathValue::Kind::Boolean); out.value.boolean = true; end = e; return true; }
  if (lit(p, "false", e)) { value(PathValue::Kind::Boolean); end = e; return true; }
  std::string s;
  if (number_literal(p, s, e)) { value(PathValue::Kind::Number); out.value.text = nodes_->text(s); end = e; return true; }
  if (string_literal(p, s, e)) { value(PathValue::Kind::String); out.value.text = nodes_->text(s); end = e; return true; }
  // A malformed string after its opening quote is a hard failure, so no later alternative may be
  // tried.
  if (hard_) return false;
  // `$` directly followed by an identifier character is a variable, so this test must precede the
  // bare `$` of the root.
  if (at(p) == '$' && identifier(p + 1, s, e)) {
    value(PathValue::Kind::Variable);
    out.value.text = nodes_->text(s);
    end = e;
    return true;
  }
  if (at(p) == '$') { out.kind = PathPrimary::Kind::Root; end = p + 1; return true; }
  if (at(p) == '@') { out.kind = PathPrimary::Kind::Current; end = p + 1; return true; }
  if (kw(p, "last", e)) { out.kind = PathPrimary::Kind::Last; end = e; return true; }
  if (at(p) != '(') return fail(p);
  if (!open(p)) return false;
  // open only tests the limit; the guard counts the level and gives it back on every return path,
  // failures included.
  DepthGuard guard(depth_);
  std::size_t q = ws(p + 1);
  ExprOrPredicate inner;
  PathPredicate pred;
  PathExpr expr;
  // The predicate reading goes first: in `($.a > 1)` an expression would stop before `>` and fail
  // at the `)` test. The fallback reads again from the same q, where the memo of additive can
  // answer.
  if (or_predicate(q, pred, e)) {
    inner.is_predicate = true;
    inner.predicate = nodes_->box(std::move(pred));
  } else if (hard_) {
    return false;
  } else if (additive(q, expr, e)) {
    inner.expr = nodes_->box(std::move(expr));
  } else {
    return false;
  }
  q = ws(e);
  if (at(q) != ')') return fail(q);
  out.kind = PathPrimary::Kind::Parenthesized;
  out.inner = nodes_->box(std::move(inner));
  end = q + 1;
  return true;
}

bool Parser::level(std::size_t p, Level& out, std::size_t& end) {
  std::size_t e = 0;
  if (kw(p, "last", e)) {
    out = Level{true, 0};
    end = e;
    return true;
  }
  std::size_t q = p;
  std::uint64_t v = 0;
  while (is_digit(at(q))) {
    v = v * 10 + static_cast<std::uint64_t>(at(q) - '0');
    // Testing at each digit keeps v below 42949672960, so the 64-bit sum cannot wrap however many
    // digits follow.
    if (v > 4294967295ULL) return fail(p);
    ++q;
  }
  if (q == p) return fail(p);
  out = Level{false, static_cast<std::uint32_t>(v)};
  end = q;
  return true;
}

bool Parser::level_clause(std::size_t p, LevelRange& out, std::size_t& end) {
  if (at(p) != '{') return fail(p);
  Level a, b;
  std::size_t e = 0;
  std::size_t q = ws(p + 1);
  if (!level(q, a, e)) return false;
  q = ws(e);
  std::size_t r = 0;
  // `{2 to 5}` gives a Range, `{3 to 3}` a Single like `{3}`. If the part after `to` does not
  // parse, q still stands on `to` and the `}` test below fails the clause.
  if (kw(q, "to", r)) {
    std::size_t s = ws(r);
    if (level(s, b, e)) {
      s = ws(e);
      if (at(s) == '}') {
        out.kind = a == b ? LevelRange::Kind::Single : LevelRange::Kind::Range;
        out.from = a;
        out.to = b;
        end = s + 1;
        return true;
      }
    }
  }
  if (at(q) != '}') return fail(q);
  out.kind = LevelRange::Kind::Single;
  out.from = a;
  end = q + 1;
  return true;
}

// White space may stand between the sign and the digits. A failure is noted at p, where the sign
// would be, and leaves `end` as it was.
bool Parser::signed_integer(std::size_t p, std::int64_t& v, std::size_t& end) {
  bool neg = false;
  std::size_t q = p;
  if (at(q) == '+' || at(q) == '-') {
    neg = at(q) == '-';
    q = ws(q + 1);
  }
  std::string dec;
  if (!integer_literal(q, dec, end)) return fail(p);
  v = saturate(dec, neg);
  return true;
}

// Reads from just after `(` to just after `)`. An argument that does not parse leaves q in place
// and the final `)` test decides, so `.time()` passes and `.time(-1)` fails at the `-`.
bool Parser::method_args(MethodKind k, std::size_t p, ItemMethod& m, std::size_t& end) {
  std::size_t q = ws(p);
  std::size_t e = 0;
  switch (k) {
    case MethodKind::Datetime: {
      std::string s;
      if (string_literal(q, s, e)) {
        m.template_text = std::move(s);
        q = e;
      } else if (hard_) {
        return false;
      }
      break;
    }
    case MethodKind::Decimal: {
      std::int64_t v = 0;
      if (signed_integer(q, v, e)) {
        m.precision = v;
        q = e;
      }
      q = ws(q);
      if (at(q) == ',') {
        std::size_t r = ws(q + 1);
        // Once the comma is read a scale must follow. The hard failure keeps accessor from reading
        // `decimal` again as a member key, and with no message it is reported as a syntax error at
        // r.
        if (!signed_integer(r, v, e)) return hard(r);
        m.scale = v;
        q = e;
      }
      break;
    }
    case MethodKind::Time:
    case MethodKind::TimeTz:
    case MethodKind::Timestamp:
    case MethodKind::TimestampTz: {
      std::string dec;
      if (integer_literal(q, dec, e)) {
        // A precision beyond 64 bits is clamped, not refused: 99999999999999999999 becomes
        // 9223372036854775807.
        m.precision = saturate(dec, false);
        q = e;
      }
      break;
    }
    default:
      break;
  }
  q = ws(q);
  if (at(q) != ')') return fail(q);
  end = q + 1;
  return true;
}

bool Parser::accessor(std::size_t p, AccessorOp& out, std::size_t& end) {
  out = AccessorOp{};
  std::size_t e = 0;
  // The longest form is tested first, since `.**` also starts with `.*` and with `.`. A level
  // clause must follow without white space; if it does not parse, the step ends after `.**` and
  // the brace stays unread.
  if (t_.substr(p, 3) == ".**") {
    out.kind = AccessorOp::Kind::AnyLevel;
    AccessorDetail d;
    if (level_clause(p + 3, d.levels, e)) {
      end = e;
    } else {
      d.levels = LevelRange{};
      end = p + 3;
    }
    out.detail = nodes_->box(std::move(d));
    return true;
  }
  if (t_.substr(p, 2) == ".*") {
    out.kind = AccessorOp::Kind::AnyMember;
    end = p + 2;
    return true;
  }
  if (at(p) == '[') {
    std::size_t q = ws(p + 1);
    if (at(q) == '*') {
      q = ws(q + 1);
      if (at(q) == ']') {
        out.kind = AccessorOp::Kind::AnyElement;
        end = q + 1;
        return true;
      }
    }
  }
  if (at(p) == '.') {
    std::size_t q = ws(p + 1);
    // kw matches prefixes and the first match decides, so the order of kMethodOrder counts: with
    // `time` ahead of `timestamp`, `.timestamp()` would match `time`, find no `(` and be read as a
    // member. A keyword without `(`, as in `.types` or `.size`, is a member key.
    for (std::size_t i = 0; i < std::size(kMethodOrder); ++i) {
      if (!kw(q, kMethodOrder[i], e)) continue;
      std::size_t r = ws(e);
      if (at(r) != '(') break;
      ItemMethod m;
      m.kind = kMethodKinds[i];
      if (method_args(m.kind, r + 1, m, e)) {
        out.kind = AccessorOp::Kind::Method;
        AccessorDetail d;
        d.method = std::move(m);
        out.detail = nodes_->box(std::move(d));
        end = e;
        return true;
      }
      if (hard_) return false;
      // An ordinary failure in the arguments falls back to a member key, so `.size(1)` yields the
      // member `size` and leaves `(1)` unread.
      break;
    }
    std::string key;
    if (string_literal(q, key, e) || (!hard_ && identifier(q, key, e))) {
      out.kind = AccessorOp::Kind::Member;
      out.key = nodes_->text(key);
      end = e;
      return true;
    }
    if (hard_) return false;
  }
  if (at(p) == '[') {
    if (!open(p)) return false;
  DepthGuard guard(depth_);
    std::size_t q = p + 1;
    AccessorDetail d;
    for (;;) {
      Subscript s;
      if (!subscript(q, s, e)) return false;
      d.subscripts.push_back(std::move(s));
      if (at(e) == ',') {
        q = e + 1;
        continue;
      }
      if (at(e) != ']') return fail(e);
      break;
    }
    out.kind = AccessorOp::Kind::Subscripts;
    out.detail = nodes_->box(std::move(d));
    end = e + 1;
    return true;
  }
  if (at(p) == '?') {
    std::size_t q = ws(p + 1);
    if (at(q) != '(') return fail(q);
    if (!open(q)) return false;
  DepthGuard guard(depth_);
    PathPredicate pred;
    if (!or_predicate(ws(q + 1), pred, e)) return false;
    q = ws(e);
    if (at(q) != ')') return fail(q);
    out.kind = AccessorOp::Kind::PathFilter;
    out.predicate = nodes_->box(std::move(pred));
    end = q + 1;
    return true;
  }
  return fail(p);
}

// `to` needs an expression after it; without one the subscript ends before `to`, and accessor
// fails on finding neither `,` nor `]`. `end` lies past trailing white space because accessor
// tests that very character.
bool Parser::subscript(std::size_t p, Subscript& out, std::size_t& end) {
  std::size_t q = ws(p);
  PathExpr from;
  std::size_t e = 0;
  if (!additive(q, from, e)) return false;
  std::size_t r = ws(e);
  std::size_t k = 0;
  PathExpr to;
  if (kw(r, "to", k) && additive(ws(k), to, e)) {
    out.is_range = true;
    out.from = nodes_->box(std::move(from));
    out.to = nodes_->box(std::move(to));
    end = ws(e);
    return true;
  }
  if (hard_) return false;
  out.is_range = false;
  out.from = nodes_->box(std::move(from));
  end = r;
  return true;
}

bool Parser::unary(std::size_t p, PathExpr& out, std::size_t& end) {
  PathPrimary prim;
  std::size_t e = 0;
  if (primary(p, prim, e)) {
    // A parenthesized primary stands for itself.
    while (prim.kind == PathPrimary::Kind::Parenthesized && !prim.inner->is_predicate &&
           prim.inner->expr->kind == PathExpr::Kind::Primary) {
      // Copied out before the assignment because the source is reached through prim itself. `($)`
      // becomes the plain root, while `($.a)` stays parenthesized, its expression being an
      // Accessor and not a Primary.
      PathPrimary inner = prim.inner->expr->primary;
      prim = std::move(inner);
    }
    PathExpr cur;
    cur.kind = PathExpr::Kind::Primary;
    cur.primary = std::move(prim);
    // Each step takes the tree so far as its left child, so in `$.a.b` the step `.b` is the
    // outermost node. e moves only after a successful step, which leaves white space before a
    // failed one unread.
    for (;;) {
      AccessorOp op;
      std::size_t a = 0;
      if (!accessor(ws(e), op, a)) {
        if (hard_) return false;
        break;
      }
      PathExpr next;
      next.kind = PathExpr::Kind::Accessor;
      next.accessor = std::move(op);
      next.left = nodes_->box(std::move(cur));
      cur = std::move(next);
      e = a;
    }
    out = std::move(cur);
    end = e;
    return true;
  }
  if (hard_) return false;
  if (at(p) == '+' || at(p) == '-') {
    // Each sign is one more level of the tree and of this recursion.
    if (!open(p)) return false;
    DepthGuard guard(depth_);
    bool minus = at(p) == '-';
    PathExpr operand;
    if (!unary(ws(p + 1), operand, e)) return false;
    // The operand includes its accessors, so `-$.a` applies the sign to the result of `$.a`. A
    // plus directly on a number literal is dropped: `+5` yields the node of `5`, while `+$` and
    // `-5` keep a Unary node.
    if (!minus && operand.kind == PathExpr::Kind::Primary &&
        operand.primary.kind == PathPrimary::Kind::Value &&
        operand.primary.value.kind == PathValue::Kind::Number) {
      out = std::move(operand);
    } else {
      out = PathExpr{};
      out.kind = PathExpr::Kind::Unary;
      out.unary_op = minus ? PathUnaryOp::Minus : PathUnaryOp::Plus;
      out.left = nodes_->box(std::move(operand));
    }
    end = e;
    return true;
  }
  return fail(p);
}

// Builds left-associative chains: `1 - 2 - 3` becomes (1 - 2) - 3. An operator whose right operand
// fails in the ordinary way is left unread, with `end` before it, for the enclosing rule to judge.
template <class Sub, class OpOf>
bool Parser::chain(std::size_t p, PathExpr& out, std::size_t& end, Sub sub, OpOf op_of) {
  PathExpr cur;
  std::size_t e = 0;
  if (!(this->*sub)(p, cur, e)) return false;
  for (;;) {
    std::size_t q = ws(e);
    PathBinaryOp op;
    if (!op_of(at(q), op)) break;
    PathExpr rhs;
    std::size_t r = 0;
    if (!(this->*sub)(ws(q + 1), rhs, r)) {
      if (hard_) return false;
      break;
    }
    PathExpr next;
    next.kind = PathExpr::Kind::Infix;
    next.binary_op = op;
    next.left = nodes_->box(std::move(cur));
    next.right = nodes_->box(std::move(rhs));
    cur = std::move(next);
    e = r;
  }
  out = std::move(cur);
  end = e;
  return true;
}

bool Parser::multiplicative(std::size_t p, PathExpr& out, std::size_t& end) {
  return chain(p, out, end, &Parser::unary, [](char c, PathBinaryOp& op) {
    if (c == '*') op = PathBinaryOp::Mul;
    else if (c == '/') op = PathBinaryOp::Div;
    else if (c == '%') op = PathBinaryOp::Mod;
    else return false;
    return true;
  });
}

bool Parser::additive(std::size_t p, PathExpr& out, std::size_t& end) {
  if (const auto* m = memo_additive_.find(p)) {
    // A remembered failure is replayed through fail with its stored position, so a later error
    // text names the same place as a fresh read would.
    if (!m->ok) return fail(m->end);
    out = m->node;
    end = m->end;
    return true;
  }
  bool ok = chain(p, out, end, &Parser::multiplicative, [](char c, PathBinaryOp& op) {
    if (c == '+') op = PathBinaryOp::Add;
    else if (c == '-') op = PathBinaryOp::Sub;
    else return false;
    return true;
  });
  // A hard failure ends the parse, so there is no later lookup to store it for.
  if (hard_) return false;
  memo_additive_.put(p, t_.size(), ok ? Memo<PathExpr>{true, out, end} : Memo<PathExpr>{false, {}, fail_});
  return ok;
}

}  // namespace path_parser_detail

using path_parser_detail::kMethodKinds;
using path_parser_detail::kMethodOrder;
using path_parser_detail::Parser;

namespace {

// Empty text passes too, since the loop never runs. U8_NEXT advances i and gives a negative c for
// ill-formed UTF-8, which counts as content and goes on to the parser.
bool only_unicode_space(std::string_view t) {
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(t.size());
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(t.data()), i, n, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return false;
  }
  return true;
}

}  // namespace

// The keyword is taken at the index of the kind, so the two arrays must keep the same order. A
// kind not listed gives an empty string.
const char* method_keyword(MethodKind m) {
  for (std::size_t i = 0; i < std::size(kMethodKinds); ++i)
    if (kMethodKinds[i] == m) return kMethodOrder[i];
  return "";
}

std::string format_path_parse_error(const PathParseError& e) {
  return fmt::format("at position {}, {}", e.position, e.message);
}

namespace {

// The depth bound, checked before any recursive walk over the tree. Every
// node on a chain of the tree stands on characters of its own (a primary, a
// step's `.`, `[` or `?`, an operator, a keyword), so a text no longer than
// the bound cannot nest deeper and is not walked.
std::optional<PathParseError> too_deep(const ParsedPath& path, std::size_t text_size) {
  if (text_size <= kMaxPathDepth || path_depth_within(path.root, kMaxPathDepth)) return std::nullopt;
  return PathParseError{fmt::format("jsonpath expression nests deeper than {} steps", kMaxPathDepth), 0};
}

// The placement check, applied to the tree of either route.
Result<ParsedPath, PathParseError> placed(ParsedPath out, std::size_t text_size) {
  // Depth comes first because the placement check walks the tree, and this bounds that walk.
  if (auto deep = too_deep(out, text_size)) return Err{std::move(*deep)};
  const PathPlacement check = check_path_placement(out.root);
  if (check.error) return Err{PathParseError{check.error, 0}};
  out.calls_keyvalue = check.calls_keyvalue;
  return out;
}

}  // namespace

Result<ParsedPath, PathParseError> parse_json_path(std::string_view text) {
  SimpleRouteNotes notes;
  if (auto simple = parse_simple_json_path(text, &notes)) {
    // The simple route has no subscripts and notes `@` outside filters
    // itself: only then is the placement walk needed (for its error).
    if (notes.current_at_root) return placed(std::move(*simple), text.size());
    if (auto deep = too_deep(*simple, text.size())) return Err{std::move(*deep)};
    simple->calls_keyvalue = notes.calls_keyvalue;
    return std::move(*simple);
  }
  return parse_json_path_general(text);
}

Result<ParsedPath, PathParseError> parse_json_path_general(std::string_view text) {
  if (only_unicode_space(text)) return Err{PathParseError{"empty jsonpath", 0}};
  Parser ps(text);
  ParsedPath out;
  // Sharing the arena keeps the nodes alive after ps is gone.
  out.nodes = ps.nodes_;
  std::size_t p = ps.ws(0);
  std::size_t e = 0;
  if (ps.kw(p, "strict", e)) {
    out.mode = PathMode::Strict;
    p = e;
  } else if (ps.kw(p, "lax", e)) {
    p = e;
  }
  p = ps.ws(p);
  PathPredicate pred;
  // A predicate counts only when it covers the whole text; otherwise the text is read again from p
  // as an expression.
  if (ps.or_predicate(p, pred, e) && ps.ws(e) == text.size()) {
    out.root.is_predicate = true;
    out.root.predicate = ps.nodes_->box(std::move(pred));
  } else {
    if (ps.hard_) return Err{ps.failure()};
    PathExpr expr;
    if (!ps.additive(p, expr, e)) return Err{ps.failure()};
    std::size_t rest = ps.ws(e);
    // The expression parsed but text remains, and fail_ may belong to an abandoned alternative, so
    // the error names the first unread character: `$.a b` gives position 4, near `b`.
    if (rest != text.size()) return Err{ps.error_at(rest)};
    out.root.expr = ps.nodes_->box(std::move(expr));
  }
  return placed(std::move(out), text.size());
}

}  // namespace viduvurar::sql
