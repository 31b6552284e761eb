// The predicates of SQL/JSON path text: `||` and `&&` chains, comparisons,
// `exists`, `like_regex` (its pattern compiled here), `starts with`,
// `is unknown` and parenthesized predicates; memoised per position.
#include <fmt/format.h>
#include <re2/re2.h>

#include "sql/json/path_parser_internal.hpp"

namespace viduvurar::sql::path_parser_detail {

// Folds operands to the left: `a && b && c` becomes And(And(a, b), c). A right operand that fails
// softly ends the chain before its operator, so the call still succeeds and `end` lies just after
// the last operand taken; the caller then meets the operator as unread text. A hard error fails
// the whole chain instead.
template <class Sub>
bool Parser::pred_chain(std::size_t p, PathPredicate& out, std::size_t& end, Sub sub, std::string_view sym,
                PathPredicate::Kind kind) {
  PathPredicate cur;
  std::size_t e = 0;
  if (!(this->*sub)(p, cur, e)) return false;
  for (;;) {
    std::size_t q = ws(e);
    if (t_.substr(q, 2) != sym) break;
    PathPredicate rhs;
    std::size_t r = 0;
    if (!(this->*sub)(ws(q + 2), rhs, r)) {
      if (hard_) return false;
      break;
    }
    PathPredicate next;
    next.kind = kind;
    next.first = nodes_->box(std::move(cur));
    next.second = nodes_->box(std::move(rhs));
    cur = std::move(next);
    e = r;
  }
  out = std::move(cur);
  end = e;
  return true;
}

// The operands are `and_predicate` chains, so `a || b && c` groups as Or(a, And(b, c)).
bool Parser::or_predicate(std::size_t p, PathPredicate& out, std::size_t& end) {
  if (const auto* m = memo_or_.find(p)) {
    // In a failed entry `end` holds the value `fail_` had when the entry was stored, and it is
    // handed to `fail` again.
    if (!m->ok) return fail(m->end);
    out = m->node;
    end = m->end;
    return true;
  }
  bool ok = pred_chain(p, out, end, &Parser::and_predicate, "||", PathPredicate::Kind::Or);
  // A hard error goes straight up and is not stored, since an entry can express success or a soft
  // failure but not this.
  if (hard_) return false;
  memo_or_.put(p, t_.size(), ok ? Memo<PathPredicate>{true, out, end} : Memo<PathPredicate>{false, {}, fail_});
  return ok;
}

bool Parser::and_predicate(std::size_t p, PathPredicate& out, std::size_t& end) {
  return pred_chain(p, out, end, &Parser::predicate_primary, "&&", PathPredicate::Kind::And);
}

bool Parser::compare_op(std::size_t p, CompareOp& op, std::size_t& end) {
  if (compare_op_at(t_, p, op, end)) return true;
  return fail(p);
}

// Steps 2 and 6 of the uncached form both read the parenthesis at p. Without the stored answers
// here and in `or_predicate` the work would double with each level: the core of `(((a == 1)))`
// would be read eight times.
bool Parser::predicate_primary(std::size_t p, PathPredicate& out, std::size_t& end) {
  if (const auto* m = memo_primary_.find(p)) {
    if (!m->ok) return fail(m->end);
    out = m->node;
    end = m->end;
    return true;
  }
  bool ok = predicate_primary_uncached(p, out, end);
  if (hard_) return false;
  memo_primary_.put(p, t_.size(), ok ? Memo<PathPredicate>{true, out, end} : Memo<PathPredicate>{false, {}, fail_});
  return ok;
}

// Tries the alternatives in a fixed order, each from p again. `e` and `k` are scratch offsets that
// a failed alternative may leave changed, so `end` is assigned on success alone. A soft failure
// moves on to the next form, while `hard_` stops the search.
bool Parser::predicate_primary_uncached(std::size_t p, PathPredicate& out, std::size_t& end) {
  out = PathPredicate{};
  PathExpr left;
  std::size_t e = 0;
  std::size_t k = 0;
  // 1. comparison
  if (additive(p, left, e)) {
    std::size_t q = ws(e);
    CompareOp op;
    PathExpr right;
    if (compare_op(q, op, k) && additive(ws(k), right, e)) {
      out.kind = PathPredicate::Kind::Compare;
      out.op = op;
      out.left = nodes_->box(left);
      out.right = nodes_->box(std::move(right));
      end = e;
      return true;
    }
  }
  if (hard_) return false;
  // 2. ( predicate ) is unknown
  if (at(p) == '(') {
    if (!open(p)) return false;
    DepthGuard guard(depth_);
    PathPredicate inner;
    bool got = or_predicate(ws(p + 1), inner, e);
    if (hard_) return false;
    if (got) {
      std::size_t q = ws(e);
      // Without `is unknown` after the closing parenthesis this alternative gives way, and
      // `delimited_predicate` below reads the same parenthesis, with `or_predicate` answering from
      // its memo.
      if (at(q) == ')' && kw(ws(q + 1), "is", k) && kw(ws(k), "unknown", e)) {
        out.kind = PathPredicate::Kind::IsUnknown;
        out.first = nodes_->box(std::move(inner));
        end = e;
        return true;
      }
    }
  }
  // 3. starts with, 4. like_regex
  if (additive(p, left, e)) {
    std::size_t q = ws(e);
    if (kw(q, "starts", k) && kw(ws(k), "with", k)) {
      std::size_t r = ws(k);
      std::string s;
      if (string_literal(r, s, e)) {
        out.kind = PathPredicate::Kind::StartsWith;
        out.left = nodes_->box(left);
        out.prefix.kind = PathValue::Kind::String;
        out.prefix.text = nodes_->text(s);
        end = e;
        return true;
      }
      if (hard_) return false;
      // The prefix may be a variable: `$p` is stored as Variable with the name `p`, without the
      // `$`.
      if (at(r) == '$' && identifier(r + 1, s, e)) {
        out.kind = PathPredicate::Kind::StartsWith;
        out.left = nodes_->box(left);
        out.prefix.kind = PathValue::Kind::Variable;
        out.prefix.text = nodes_->text(s);
        end = e;
        return true;
      }
    }
    if (kw(q, "like_regex", k)) {
      std::string pattern;
      if (string_literal(ws(k), pattern, e)) {
        std::string flags;
        std::size_t f = 0;
        // A `flag` with no string literal after it is not consumed: `e` stays at the end of the
        // pattern, and whatever the failed read left in `flags` is dropped.
        if (kw(ws(e), "flag", f) && string_literal(ws(f), flags, f)) {
          e = f;
        } else if (hard_) {
          return false;
        } else {
          flags.clear();
        }
        // Runs before compilation so that the engine options and `like.flags` come from the same
        // reduced letters. Flag and pattern errors are reported at p, the start of the whole
        // predicate.
        if (!like_regex_flags(p, flags)) return false;
        PathRegex like;
        like.regex = compile_like_regex(pattern, flags);
        if (!like.regex) return hard(p);
        out.kind = PathPredicate::Kind::LikeRegex;
        out.left = nodes_->box(std::move(left));
        like.pattern = std::move(pattern);
        like.flags = std::move(flags);
        out.like = nodes_->box(std::move(like));
        end = e;
        return true;
      }
      if (hard_) return false;
    }
  }
  if (hard_) return false;
  // 5. ! delimited, 6. delimited
  if (at(p) == '!') {
    PathPredicate inner;
    // `!` needs a parenthesized or `exists` operand: `!(@.a == 1)` is read here, `!@.a == 1` is
    // not.
    if (delimited_predicate(ws(p + 1), inner, e)) {
      out.kind = PathPredicate::Kind::Not;
      out.first = nodes_->box(std::move(inner));
      end = e;
      return true;
    }
    if (hard_) return false;
  }
  return delimited_predicate(p, out, end);
}

namespace {

// Whether an anchor `^` or `$` outside a bracket expression is followed by
// a quantifier (`^*`, `$+`, `^?`, `^{2}`): a quantifier without an operand,
// which the pattern language refuses and the engine would take as
// repeating the empty anchor.
bool quantified_anchor(std::string_view pattern) {
  bool in_bracket = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // An escaped character is skipped with its backslash, so `\^*` is a repeated literal and not a
    // quantified anchor.
    if (c == '\\') {
      ++i;
      continue;
    }
    if (in_bracket) {
      if (c == ']') in_bracket = false;
      continue;
    }
    if (c == '[') {
      // A `]` first in the bracket (after an optional `^`) is a member.
      in_bracket = true;
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') ++i;
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') ++i;
      continue;
    }
    if ((c == '^' || c == '$') && i + 1 < pattern.size()) {
      const char q = pattern[i + 1];
      if (q == '*' || q == '+' || q == '?') return true;
      if (q == '{' && i + 2 < pattern.size() && pattern[i + 2] >= '0' && pattern[i + 2] <= '9') return true;
    }
  }
  return false;
}

}  // namespace

// The engine pattern: `q` quotes the whole pattern; otherwise `\b` means
// the backspace character, not a word boundary. Null when the pattern is
// refused (a quantified anchor, or what the engine refuses).
std::shared_ptr<const re2::RE2> Parser::compile_like_regex(const std::string& pattern, const std::string& flags) {
  std::string engine;
  if (flags.find('q') != std::string::npos) {
    engine = re2::RE2::QuoteMeta(pattern);
  } else {
    if (quantified_anchor(pattern)) return nullptr;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      // Escapes are copied in pairs, so in `\\b` the first two characters form an escaped
      // backslash and the `b` stays a plain letter. A lone backslash at the end falls through to
      // the plain copy and is refused by RE2.
      if (pattern[i] == '\\' && i + 1 < pattern.size()) {
        if (pattern[i + 1] == 'b') engine += "\\x08";
        else engine.append(pattern, i, 2);
        ++i;
        continue;
      }
      engine += pattern[i];
    }
  }
  // Added after quoting, so with `q` the prefix still works as syntax.
  if (flags.find('m') != std::string::npos) engine = "(?m)" + engine;
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_case_sensitive(flags.find('i') == std::string::npos);
  opts.set_dot_nl(flags.find('s') != std::string::npos);
  auto re = std::make_shared<const re2::RE2>(engine, opts);
  if (!re->ok()) return nullptr;
  return re;
}

// Checks the flag letters and keeps each once, in first-occurrence order.
bool Parser::like_regex_flags(std::size_t p, std::string& flags) {
  std::string kept;
  for (char c : flags) {
    if (c == 'x') return hard(p, "XQuery \"x\" flag (expanded regular expressions) is not implemented");
    if (c != 'i' && c != 'm' && c != 's' && c != 'q')
      return hard(p, fmt::format("Unrecognized flag character \"{}\" in LIKE_REGEX predicate.", c));
    // Repeats are dropped without an error: `isi` becomes `is`.
    if (kept.find(c) == std::string::npos) kept += c;
  }
  flags = std::move(kept);
  return true;
}

// Reads `( predicate )` or `exists ( expression )`. The parentheses leave no node behind: `out` is
// the inner predicate itself. If the parenthesis does not hold a predicate, control falls to the
// `exists` test, which cannot match at `(`, so the call fails.
bool Parser::delimited_predicate(std::size_t p, PathPredicate& out, std::size_t& end) {
  std::size_t e = 0;
  if (at(p) == '(') {
    if (!open(p)) return false;
  DepthGuard guard(depth_);
    PathPredicate inner;
    if (or_predicate(ws(p + 1), inner, e)) {
      std::size_t q = ws(e);
      if (at(q) == ')') {
        out = std::move(inner);
        end = q + 1;
        return true;
      }
    }
    if (hard_) return false;
  }
  std::size_t k = 0;
  if (!kw(p, "exists", k)) return false;
  std::size_t q = ws(k);
  if (at(q) != '(') return fail(q);
  if (!open(q)) return false;
  DepthGuard guard(depth_);
  PathExpr inner;
  if (!additive(ws(q + 1), inner, e)) return false;
  q = ws(e);
  if (at(q) != ')') return fail(q);
  out = PathPredicate{};
  out.kind = PathPredicate::Kind::Exists;
  out.left = nodes_->box(std::move(inner));
  end = q + 1;
  return true;
}

}  // namespace viduvurar::sql::path_parser_detail
