// Expressions: a precedence-climbing parser with PostgreSQL's operator
// precedence. Runs of one precedence level become one flat Chain node.
#include <fmt/format.h>

#include "sql/parser/parser_impl.hpp"

namespace viduvurar::sql::parser::detail {

namespace {

// Postfix wrapping allowed in one expression level before the parser refuses
// the expression (keeps every tree walk shallow).
constexpr int kMaxWraps = 64;

// The canonical (static) spelling of a date/time field word, or empty.
std::string_view date_field(std::string_view u) {
  // Static storage matters: the returned view points into this table, while the argument may view
  // a temporary string, as it does in parse_interval.
  static constexpr std::string_view kFields[] = {
      "YEAR",   "YEARS",   "MONTH",       "MONTHS",       "WEEK",        "WEEKS",
      "DAY",    "DAYS",    "HOUR",        "HOURS",        "MINUTE",      "MINUTES",
      "SECOND", "SECONDS", "MILLISECOND", "MILLISECONDS", "MICROSECOND", "MICROSECONDS",
      "DECADE", "CENTURY", "MILLENNIUM",  "EPOCH",        "QUARTER"};
  // The comparison is exact, so the caller must pass the word in upper case.
  for (auto f : kFields)
    if (f == u) return f;
  return {};
}

}  // namespace

// Words read as calls without parentheses.
bool is_niladic_function(std::string_view u) {
  // Expects upper case. The names run from 4 characters (USER) to 17 (CURRENT_TIMESTAMP), and
  // callers test that range before paying for the upper-casing. A name outside the range would
  // need the length tests in reads_as_column_name and parse_word_prefix widened too.
  return u == "CURRENT_DATE" || u == "CURRENT_TIME" || u == "CURRENT_TIMESTAMP" || u == "LOCALTIME" ||
         u == "LOCALTIMESTAMP" || u == "CURRENT_USER" || u == "SESSION_USER" || u == "CURRENT_ROLE" ||
         u == "CURRENT_CATALOG" || u == "CURRENT_SCHEMA" || u == "USER";
}

// Tokens that are not plain words pass at once, so a quoted name is accepted even when it spells a
// reserved word.
bool reads_as_column_name(const Token& t, std::string_view text) {
  if (t.kind != Tok::Word) return true;
  if (is_reserved_name(t.kw) || t.kw == Kw::EXISTS || t.kw == Kw::INTERVAL) return false;
  return !(text.size() >= 4 && text.size() <= 17 && is_niladic_function(upper_ascii(text)));
}

// Describes the operator at the current position without consuming it. The precedence tells
// parse_expr whether to go on, the chain flag selects the flat-run path, and the token count says
// how many tokens spell the operator. Where nothing matches, the default Infix is returned, which
// ends the expression.
Parser::Infix Parser::infix_at() const {
  const Token& t = peek();
  Infix in;
  switch (t.kind) {
    case Tok::Word:
      if (is_word("MEMBER") && is_kw(Kw::OF, 1) && is(Tok::LParen, 2)) {
        in.prec = kPredicate;
        return in;
      }
      // XOR and DIV of other dialects, where what follows is an operand.
      if (t.kw == Kw::None && (is_word("XOR") || is_word("DIV")) && operand_after_word_op(1))
        return is_word("XOR") ? Infix{kXor, true, "XOR", 1} : Infix{kMul, true, "DIV", 1};
      // (start, end) OVERLAPS (start, end): an operator, not an alias.
      if (t.kw == Kw::None && is_word("OVERLAPS") && operand_after_word_op(1))
        return Infix{kPredicate, true, "OVERLAPS", 1};
      switch (t.kw) {
        case Kw::OR: return {kOr, true, "OR", 1};
        case Kw::AND: return {kAnd, true, "AND", 1};
        case Kw::IS:
        case Kw::ISNULL:
        case Kw::NOTNULL: in.prec = kIs; return in;
        // NOT counts as infix when a predicate keyword follows. In DEFAULT 1 NOT NULL the
        // expression therefore ends after 1, and NOT NULL is left for the caller.
        case Kw::NOT:
          if (is_kw(Kw::BETWEEN, 1) || is_kw(Kw::IN, 1) || is_kw(Kw::LIKE, 1) || is_kw(Kw::ILIKE, 1) ||
              is_kw(Kw::SIMILAR, 1) || is_kw(Kw::REGEXP, 1) || is_kw(Kw::RLIKE, 1))
            in.prec = kPredicate;
          return in;
        case Kw::BETWEEN:
        case Kw::IN:
        case Kw::LIKE:
        case Kw::ILIKE:
        case Kw::SIMILAR:
        case Kw::REGEXP:
        case Kw::RLIKE: in.prec = kPredicate; return in;
        // While a column definition is being read, COLLATE ends the expression and stays unread
        // for the caller.
        case Kw::COLLATE:
          if (!in_column_def_) in.prec = kCollate;
          return in;
        case Kw::AT:
          if (is_kw(Kw::TIME, 1) && is_kw(Kw::ZONE, 2)) in.prec = kAtTz;
          return in;
        case Kw::OPERATOR:
          if (is(Tok::LParen, 1)) {
            // OPERATOR(schema.op): the whole construct is the operator text
            // (built by infix_text).
            int n = 2;
            while (peek(n).kind != Tok::RParen && peek(n).kind != Tok::Eof) ++n;
            // OPERATOR(pg.+) has six tokens: the scan starts at index 2 (pg) and stops at index 5,
            // the closing parenthesis, so the count is 6. Stopping at Eof as well ends the scan
            // when the parenthesis is never closed.
            return {kOther, true, {}, n + 1, true};
          }
          return in;
        default: return in;
      }
    case Tok::DoubleColon: in.prec = kCast; return in;
    case Tok::Colon:  // a:b, the semi-structured access of other dialects
      // The counter is raised inside brackets and around map keys, where a colon separates parts
      // and must not be taken as a path access.
      if (colon_access_off_ == 0 && at_identifier_at(1)) in.prec = kSubscript;
      return in;
    case Tok::LBracket: in.prec = kSubscript; return in;
    case Tok::LParen:
      // Other opening parentheses are no infix operator and end the expression.
      if (at_outer_join_marker()) in.prec = kSubscript;
      return in;
    case Tok::Op: {
      std::string_view s = text(t);
      if (d_ == Dialect::Reduvez) {
        // Dialect operators: < #> is the negated inner product; @? / @@
        // followed by the word _tz are the session-time-zone path operators.
        if (s == "<" && peek(1).kind == Tok::Op && text(peek(1)) == "#>") return {kCmp, true, "<#>", 2};
        // The word may be quoted ("_tz"); its text is what counts.
        if ((s == "@?" || s == "@@") && (peek(1).kind == Tok::Word || peek(1).kind == Tok::QuotedIdent)) {
          std::string_view w = text(peek(1));
          // Strips the quotes at both ends, so "_tz" compares as _tz; a token too short to hold
          // two quotes becomes empty.
          if (peek(1).kind == Tok::QuotedIdent)
            w = w.size() >= 2 ? w.substr(1, w.size() - 2) : std::string_view{};
          bool tz =
              (w.size() == 3 && w[0] == '_' && (w[1] == 't' || w[1] == 'T') && (w[2] == 'z' || w[2] == 'Z'));
          // Two tokens form one operator here, hence the count of 2; parse_expr drops both.
          if (tz) return {kOther, true, s == "@?" ? "@?_tz" : "@@_tz", 2};
        }
      }
      if (s == "=" || s == "<" || s == ">" || s == "<=" || s == ">=" || s == "<>" || s == "!=")
        return {kCmp, true, s, 1};
      if (s == "<#>") return {kCmp, true, "<#>", 1};
      // The default Infix ends the expression, which leaves the pipe unread for the caller.
      if (s == "|>") return in;  // a query pipe, not an operator
      if (s == "+" || s == "-") return {kAdd, true, s, 1};
      if (s == "*" || s == "/" || s == "%") return {kMul, true, s, 1};
      if (s == "^") return {kPow, true, "^", 1};
      // The remaining operator spellings share one level, so a mixed run of them lands in a single
      // chain, each with its own text.
      return {kOther, true, s, 1};
    }
    default: return in;
  }
}

// Must be called before the operator's tokens are consumed, since it peeks relative to the current
// position. For OPERATOR(pg.+), with a count of 6, it joins indexes 2 to 4 and puts the closing
// parenthesis back.
std::string Parser::infix_text(const Infix& in) const {
  if (!in.operator_form) return std::string(in.op);
  std::string op = "OPERATOR(";
  for (int n = 2; n + 1 < in.ntok; ++n) op += text(peek(static_cast<size_t>(n)));
  op += ")";
  return op;
}

// Tells an operator word from a name or alias by the token after it. In a DIV 2 the number makes
// DIV an operator; in SELECT a div, b the comma returns false and div is left to be an alias.
bool Parser::operand_after_word_op(size_t k) const {
  const Token& t = peek(k);
  switch (t.kind) {
    case Tok::Number:
    case Tok::String:
    case Tok::DollarString:
    case Tok::EString:
    case Tok::NString:
    case Tok::XString:
    case Tok::BString:
    case Tok::UString:
    case Tok::Placeholder:
    case Tok::LParen:
    case Tok::LBracket:
    case Tok::QuotedIdent: return true;
    // An operator may be the sign of the operand, as in a DIV -1. A query pipe starts no operand.
    case Tok::Op: return !is_op("|>", k);
    case Tok::Word:
      // These keywords open an operand themselves, so they are accepted before the alias test
      // below is asked.
      if (t.kw == Kw::NOT || t.kw == Kw::CASE || t.kw == Kw::NULL_ || t.kw == Kw::TRUE || t.kw == Kw::FALSE)
        return true;
      return !ends_implicit_alias(t.kw) && t.kw != Kw::NULLS;
    default: return false;
  }
}

// Reads one operand, then wraps it in operators that bind tighter than min_prec; an operator equal
// to min_prec is left to the caller. For a + b * c, the run at + reads its right operand with
// parse_expr(kAdd), which takes b * c whole, so the outer chain holds a and the product. For a - b
// - c, the inner call stops at the second minus, and one chain collects three operands.
PResult<Expr> Parser::parse_expr(int min_prec) {
  VIDU_PARSER_DEPTH();
  Expr left = VIDU_TRY(parse_prefix());
  int wraps = 0;
  while (true) {
    Infix in = infix_at();
    if (in.prec <= min_prec) break;
    // A whole chain counts as one wrap however long it is, while each cast, subscript or test adds
    // one. The 65th wrap in one call is refused.
    if (++wraps > kMaxWraps) return Err{error_here("expression nesting too deep")};
    if (in.chain) {
      const int level = in.prec;
      ex::Chain chain;
      chain.level = static_cast<uint8_t>(level);
      chain.operands.reserve(4);  // most chains are short: one allocation, no regrowth
      chain.operands.push_back(std::move(left));
      while (true) {
        // Looked up again on each turn, because the operator may differ while its level stays the
        // same, as with + and -. A change of level ends the run and lets the outer loop decide.
        Infix cur = infix_at();
        if (!cur.chain || cur.prec != level) break;
        // The text must be built before the loop below drops the tokens it is read from.
        std::string op = infix_text(cur);
        for (int i = 0; i < cur.ntok; ++i) next();
        // x op ANY/SOME/ALL (...): a quantified comparison over everything so far.
        if ((is_kw(Kw::ANY) || is_kw(Kw::SOME) || is_kw(Kw::ALL)) && is(Tok::LParen, 1)) {
          ex::Quantified q;
          q.quant = is_kw(Kw::ANY)    ? ex::Quantified::Quant::Any
                    : is_kw(Kw::SOME) ? ex::Quantified::Quant::Some
                                      : ex::Quantified::Quant::All;
          next();
          next();
          // The opening parenthesis is already consumed, so ANY ((SELECT 1)) also counts as a
          // subquery.
          if (query_fills_parens(true)) {
            q.right = make(ex::Subquery{VIDU_TRY(parse_query())});
          } else {
            q.right = VIDU_TRY(parse_expr());
          }
          VIDU_TRY(expect(Tok::RParen, "')'"));
          q.op = std::move(op);
          // What has been read at this level becomes the left side. In a = b = ANY (c), the chain
          // a = b is wrapped in the quantified node, and a fresh chain starts with that node as
          // its sole operand, so a further operator of the level can still follow.
          if (chain.operands.size() == 1) {
            q.left = std::move(chain.operands[0]);
          } else {
            q.left = make(std::move(chain));
            // The old chain was moved into the node, so a new one is set up and needs its level
            // again.
            chain = ex::Chain{};
            chain.level = static_cast<uint8_t>(level);
          }
          chain.operands.clear();
          chain.ops.clear();
          chain.operands.push_back(make(std::move(q)));
          continue;
        }
        chain.ops.push_back(std::move(op));
        // Passing the level itself keeps the run flat: the operand stops at the next operator of
        // the same level, and this loop picks it up.
        chain.operands.push_back(VIDU_TRY(parse_expr(level)));
      }
      // A single operand is left when the run ended in a quantified comparison, so no chain of one
      // is built.
      if (chain.operands.size() == 1)
        left = std::move(chain.operands[0]);
      else
        left = make(std::move(chain));
      continue;
    }
    const Token& t = peek();
    if (t.kind == Tok::DoubleColon) {
      next();
      // The loop comes round after each cast, so a::int::text becomes a cast to text around a cast
      // to int.
      TypeName type = VIDU_TRY(parse_type());
      ex::Cast c{ex::Cast::Kind::DoubleColon, std::move(left), std::move(type), std::nullopt};
      left = make(std::move(c));
      continue;
    }
    // infix_at has already matched all three tokens, which are dropped here without another check.
    if (t.kind == Tok::LParen) {  // the (+) outer-join marker
      next();
      next();
      next();
      left = make(ex::Refused{std::move(left), "(+)"});
      continue;
    }
    if (t.kind == Tok::Colon) {
      next();
      ex::JsonAccess a;
      a.base = std::move(left);
      // infix_at saw an identifier after the colon, so the token can be taken directly. In
      // a:b.c[0] this is step b, and parse_json_path_steps adds c and the index 0.
      a.steps.push_back(JsonPathStep{std::nullopt, ident_of(next())});
      std::vector<JsonPathStep> rest = VIDU_TRY(parse_json_path_steps());
      for (auto& r : rest) a.steps.push_back(std::move(r));
      left = make(std::move(a));
      continue;
    }
    if (t.kind == Tok::LBracket) {
      next();
      ex::Subscript s;
      s.expr = std::move(left);
      // Lives to the end of this block and so covers both bounds. Without it, a[x:y] would read
      // x:y as one path access and the slice would be lost.
      ColonAccessOff off(*this);
      if (!is(Tok::Colon)) s.lower = VIDU_TRY(parse_expr());
      if (eat(Tok::Colon)) {
        // Either bound may be missing: [:2] has no lower, [1:] no upper, and [:] neither. The flag
        // tells [1:] from the plain subscript [1].
        s.slice = true;
        if (!is(Tok::RBracket)) s.upper = VIDU_TRY(parse_expr());
      }
      VIDU_TRY(expect(Tok::RBracket, "']'"));
      left = make(std::move(s));
      continue;
    }
    switch (t.kw) {
      case Kw::ISNULL:
        next();
        left = make(ex::IsTest{std::move(left), ex::IsTest::Kind::Null});
        continue;
      case Kw::NOTNULL:
        next();
        left = make(ex::IsTest{std::move(left), ex::IsTest::Kind::NotNull});
        continue;
      case Kw::IS: {
        next();
        bool neg = eat_kw(Kw::NOT);
        using K = ex::IsTest::Kind;
        if (eat_kw(Kw::NULL_)) {
          left = make(ex::IsTest{std::move(left), neg ? K::NotNull : K::Null});
        } else if (eat_kw(Kw::TRUE)) {
          left = make(ex::IsTest{std::move(left), neg ? K::NotTrue : K::True});
        } else if (eat_kw(Kw::FALSE)) {
          left = make(ex::IsTest{std::move(left), neg ? K::NotFalse : K::False});
        } else if (eat_kw(Kw::UNKNOWN)) {
          left = make(ex::IsTest{std::move(left), neg ? K::NotUnknown : K::Unknown});
        } else if (eat_kw(Kw::NORMALIZED)) {
          // Two tokens must match, the form and then NORMALIZED, so a form word by itself falls
          // through to the error below.
          left = make(ex::IsTest{std::move(left), neg ? K::NotNormalized : K::Normalized});
        } else if ((is_word("NFC") || is_word("NFD") || is_word("NFKC") || is_word("NFKD")) &&
                   is_kw(Kw::NORMALIZED, 1)) {
          std::string form = upper_ascii(text(next()));
          next();
          left =
              make(ex::Refused{std::move(left), std::string(neg ? "IS NOT " : "IS ") + form + " NORMALIZED"});
        } else if (eat_kw(Kw::DISTINCT)) {
          VIDU_TRY(expect_kw(Kw::FROM));
          // Reading the right side at kIs stops it before another IS, so a IS DISTINCT FROM b IS
          // NULL applies the null test to the whole comparison.
          Expr right = VIDU_TRY(parse_expr(kIs));
          ex::IsDistinct d{std::move(left), std::move(right), neg};
          left = make(std::move(d));
        } else {
          return Err{expected("NULL, TRUE, FALSE, UNKNOWN or DISTINCT FROM after IS")};
        }
        continue;
      }
      case Kw::AT: {
        next();
        next();
        next();
        // The zone stops at a second AT TIME ZONE, which then wraps this node, so repeated
        // conversions nest to the left.
        Expr zone = VIDU_TRY(parse_expr(kAtTz));
        ex::AtTimeZone a{std::move(left), std::move(zone)};
        left = make(std::move(a));
        continue;
      }
      case Kw::COLLATE: {
        next();
        ObjectName collation = VIDU_TRY(parse_object_name());
        ex::Collate c{std::move(left), std::move(collation)};
        left = make(std::move(c));
        continue;
      }
      default: break;
    }
    if (is_word("MEMBER") && is_kw(Kw::OF, 1) && is(Tok::LParen, 2)) {
      next();
      next();
      next();
      std::string inner = capture_tokens();
      VIDU_TRY(expect(Tok::RParen, "')'"));
      left = make(ex::Refused{std::move(left), "MEMBER OF (" + inner + ")"});
      continue;
    }
    // Predicates: [NOT] BETWEEN / IN / LIKE / ILIKE / SIMILAR TO.
    bool neg = eat_kw(Kw::NOT);
    // Must come before the plain IN branch, which insists on a parenthesis right after IN.
    if (is_kw(Kw::IN) && is_word("UNNEST", 1) && is(Tok::LParen, 2)) {
      next();
      next();
      next();
      std::string inner = capture_tokens();
      VIDU_TRY(expect(Tok::RParen, "')'"));
      left = make(ex::Refused{std::move(left), std::string(neg ? "NOT " : "") + "IN UNNEST (" + inner + ")"});
    } else if (eat_kw(Kw::BETWEEN)) {
      ex::Between b;
      b.expr = std::move(left);
      b.negated = neg;
      // AND binds looser than kPredicate, so neither bound can swallow it. In x BETWEEN 1 AND 2
      // AND y, the low bound is 1, the first AND is the separator, the high bound is 2, and the
      // second AND is left for the logical chain.
      b.low = VIDU_TRY(parse_expr(kPredicate));
      VIDU_TRY(expect_kw(Kw::AND));
      b.high = VIDU_TRY(parse_expr(kPredicate));
      left = make(std::move(b));
    } else if (eat_kw(Kw::IN)) {
      VIDU_TRY(expect(Tok::LParen, "'(' after IN"));
      // IN ((SELECT 1), 2) is a list: a comma follows the inner parentheses, so they do not fill
      // the outer ones. IN ((SELECT 1)) is a subquery.
      if (query_fills_parens(true)) {
        Box<Query> sub = VIDU_TRY(parse_query());
        ex::InSubquery s{std::move(left), std::move(sub), neg};
        left = make(std::move(s));
      } else {
        ex::InList l;
        l.expr = std::move(left);
        l.negated = neg;
        // An empty list is accepted, so x IN () gives a node with no elements.
        if (!is(Tok::RParen)) l.list = VIDU_TRY(parse_expr_list());
        left = make(std::move(l));
      }
      VIDU_TRY(expect(Tok::RParen, "')'"));
    } else if (is_kw(Kw::LIKE) || is_kw(Kw::ILIKE) || is_kw(Kw::SIMILAR) || is_kw(Kw::REGEXP) ||
               is_kw(Kw::RLIKE)) {
      ex::Like l;
      // The keyword is still the current token here, so the kind must be settled before next().
      l.kind = is_kw(Kw::LIKE)      ? ex::Like::Kind::Like
               : is_kw(Kw::ILIKE)   ? ex::Like::Kind::ILike
               : is_kw(Kw::SIMILAR) ? ex::Like::Kind::Similar
               : is_kw(Kw::REGEXP)  ? ex::Like::Kind::Regexp
                                    : ex::Like::Kind::RLike;
      next();
      if (l.kind == ex::Like::Kind::Similar) VIDU_TRY(expect_kw(Kw::TO));
      l.expr = std::move(left);
      l.negated = neg;
      // Drops just the quantifier word; its parenthesis stays, because parse_paren_prefix expects
      // to open it itself.
      if ((is_kw(Kw::ANY) || is_kw(Kw::SOME) || is_kw(Kw::ALL)) && is(Tok::LParen, 1)) {
        next();
        l.any = true;
        l.pattern = VIDU_TRY(parse_paren_prefix());
      } else {
        // The pattern is read above kPredicate, so it stops before ESCAPE, AND and a further
        // predicate.
        l.pattern = VIDU_TRY(parse_expr(kPredicate));
      }
      if (eat_kw(Kw::ESCAPE)) l.escape = VIDU_TRY(parse_expr(kPredicate));
      left = make(std::move(l));
    } else {
      return Err{expected("BETWEEN, IN, LIKE, ILIKE or SIMILAR TO after NOT")};
    }
  }
  return left;
}

namespace {

// The kind of a literal whose text is its token's text as written: a
// number, an E'', N'', X'', B'' or U&'' string (their escapes are read
// later), or a placeholder.
Literal::Kind raw_text_literal_kind(Tok kind) {
  switch (kind) {
    case Tok::Number: return Literal::Kind::Number;
    case Tok::EString: return Literal::Kind::EString;
    case Tok::NString: return Literal::Kind::NString;
    case Tok::XString: return Literal::Kind::XString;
    case Tok::BString: return Literal::Kind::BString;
    case Tok::UString: return Literal::Kind::UString;
    case Tok::Placeholder:
    default: return Literal::Kind::Placeholder;
  }
}

}  // namespace

// Consumes one token on success and none on failure, so the caller's position still points at the
// token that was not a literal.
PResult<Literal> Parser::parse_literal_token() {
  const Token& t = peek();
  Literal lit;
  switch (t.kind) {
    case Tok::String:
      lit.kind = Literal::Kind::String;
      lit.text = unquote_token(src_, t);
      break;
    case Tok::DollarString: {
      std::string_view raw = text(t);
      // For $q$hi$q$, the second dollar is at index 2, so the tag is $q$ with 3 characters, and
      // the body is 8 - 2 * 3 = 2 characters long, hi. With an empty tag, the dollar is found at
      // index 1 and the tag is $$.
      size_t tag_end = raw.find('$', 1);
      lit.kind = Literal::Kind::DollarString;
      lit.tag = std::string(raw.substr(0, tag_end + 1));
      lit.text = std::string(raw.substr(lit.tag.size(), raw.size() - 2 * lit.tag.size()));
      break;
    }
    case Tok::Number:
    case Tok::EString:
    case Tok::NString:
    case Tok::XString:
    case Tok::BString:
    case Tok::UString:
    case Tok::Placeholder:
      lit.kind = raw_text_literal_kind(t.kind);
      lit.text = std::string(text(t));
      break;
    case Tok::Word:
      if (t.kw == Kw::TRUE || t.kw == Kw::FALSE) {
        lit.kind = Literal::Kind::Boolean;
        // Stored in this fixed spelling, whatever letter case the source used.
        lit.text = t.kw == Kw::TRUE ? "TRUE" : "FALSE";
        break;
      }
      if (t.kw == Kw::NULL_) {
        lit.kind = Literal::Kind::Null;
        lit.text = "NULL";
        break;
      }
      return Err{expected("a literal")};
    default: return Err{expected("a literal")};
  }
  next();
  return lit;
}

// Reads one operand with its prefix operators and leaves the operators that follow it to
// parse_expr. parse_interval relies on that by calling it directly.
PResult<Expr> Parser::parse_prefix() {
  const Token& t = peek();
  switch (t.kind) {
    case Tok::Number:
    case Tok::String:
    case Tok::DollarString:
    case Tok::EString:
    case Tok::NString:
    case Tok::XString:
    case Tok::BString:
    case Tok::UString:
    case Tok::Placeholder: {
      // Filled in place: a literal's two strings are not moved through
      // the node wrappers.
      Expr e{ex::Lit{}};
      std::get<ex::Lit>(e.node).value = VIDU_TRY(parse_literal_token());
      return e;
    }
    case Tok::LParen: return parse_paren_prefix();
    case Tok::LBrace: return parse_dictionary(false);
    case Tok::LBracket: {
      next();
      ex::Array a;
      a.keyword = false;
      // The check before the list lets [] stand for an empty array.
      if (!is(Tok::RBracket)) a.elems = VIDU_TRY(parse_expr_list());
      VIDU_TRY(expect(Tok::RBracket, "']'"));
      return make(std::move(a));
    }
    case Tok::Op: {
      std::string op(text(t));
      // In operand position a question mark that came as an operator token is a placeholder.
      if (op == "?") {
        next();
        return make(ex::Lit{Literal{Literal::Kind::Placeholder, "?", {}}});
      }
      next();
      // Operators that bind tighter than a sign go inside it: -a::int negates the result of the
      // cast. Which operator tokens may act as a prefix is not checked here.
      Expr operand = VIDU_TRY(parse_expr(kUnary));
      ex::Unary u{std::move(op), std::move(operand)};
      return make(std::move(u));
    }
    case Tok::Word:
    case Tok::QuotedIdent: return parse_word_prefix();
    default: return Err{expected("an expression")};
  }
}

// One parenthesis has three readings: a query gives a Subquery, a comma after the first expression
// gives a Tuple, and a single expression gives a Nested node, which keeps the parentheses visible
// in the tree.
PResult<Expr> Parser::parse_paren_prefix() {
  VIDU_TRY(expect(Tok::LParen, "'('"));
  // With false, ((SELECT 1)) is read as an expression: the outer pair becomes Nested and the inner
  // pair the Subquery.
  if (query_fills_parens(false)) {
    Expr e = make(ex::Subquery{VIDU_TRY(parse_query())});
    VIDU_TRY(expect(Tok::RParen, "')'"));
    return e;
  }
  Expr first = VIDU_TRY(parse_expr());
  if (eat(Tok::Comma)) {
    ex::Tuple tup;
    tup.items.push_back(std::move(first));
    do {
      tup.items.push_back(VIDU_TRY(parse_expr()));
    } while (eat(Tok::Comma));
    VIDU_TRY(expect(Tok::RParen, "')'"));
    return make(std::move(tup));
  }
  VIDU_TRY(expect(Tok::RParen, "')'"));
  Expr e = make(ex::Nested{std::move(first)});
  // (a).b reads a field of the parenthesised value. The name must follow the dot, otherwise the
  // dot stays unread.
  if (is(Tok::Dot) && (is(Tok::Word, 1) || is(Tok::QuotedIdent, 1))) {
    next();
    ex::FieldAccess f{std::move(e), ident_of(next())};
    return make(std::move(f));
  }
  return e;
}

// Called after the outer parenthesis has been consumed, and consumes nothing. What follows the
// inner group decides: (SELECT 1) UNION ... is a query, (SELECT 1) + 1 is an expression. When the
// outer parenthesis closes directly after the group, both readings fit and the caller's flag picks
// one.
bool Parser::query_fills_parens(bool closed_is_query) const {
  if (is_kw(Kw::SELECT) || is_kw(Kw::WITH) || is_kw(Kw::VALUES)) return true;
  if (!at_query_start() || !inner_parens_hold_query()) return false;
  const size_t k = after_paren_group(0);
  if (is(Tok::Eof, k)) return true;  // let the query reading report the error
  if (is(Tok::RParen, k)) return closed_is_query;
  return continues_query(k);
}

bool Parser::continues_query(size_t k) const {
  return is_kw(Kw::UNION, k) || is_kw(Kw::INTERSECT, k) || is_kw(Kw::EXCEPT, k) || is_kw(Kw::MINUS, k) ||
         is_kw(Kw::ORDER, k) || is_kw(Kw::LIMIT, k) || is_kw(Kw::OFFSET, k) || is_kw(Kw::FETCH, k);
}

// Needs an opening parenthesis at the current position, since the starting level is n - 1 on an
// unsigned count. query_fills_parens ensures this: at_query_start has passed and the position is
// not at a query keyword.
bool Parser::inner_parens_hold_query() const {
  size_t n = 0;
  while (is(Tok::LParen, n)) ++n;
  // Deeper than any query the parser reads: let the query reading report it.
  if (n > 64) return true;
  // ((SELECT 1) - 0) is an expression: each parenthesis inside the outermost
  // one must close where its enclosing query ends or continues.
  for (size_t level = n - 1; level >= 1; --level) {
    // For ((SELECT 1) - 0), n is 2 and level 1 is checked: the token after the inner group is the
    // minus, so the answer is false.
    const size_t k = after_paren_group(level);
    if (!is(Tok::RParen, k) && !is(Tok::Eof, k) && !continues_query(k)) return false;
  }
  return true;
}

// Gives the index just past the group that opens at the given index, or the index of Eof if the
// group is never closed. For ( a ( b ) ) c, counted from 0, the depth returns to zero at index 5
// and the result is 6. The index must be that of an opening parenthesis.
size_t Parser::after_paren_group(size_t at) const {
  size_t k = at;
  int depth = 0;
  do {
    if (is(Tok::Eof, k)) return k;
    if (is(Tok::LParen, k))
      ++depth;
    else if (is(Tok::RParen, k))
      --depth;
    ++k;
  } while (depth > 0);
  return k;
}

bool Parser::at_query_start(size_t at) const {
  if (is_kw(Kw::SELECT, at) || is_kw(Kw::WITH, at) || is_kw(Kw::VALUES, at)) return true;
  // A parenthesised query: look through opening parentheses.
  size_t k = at;
  while (is(Tok::LParen, k)) ++k;
  // The words behind the parentheses are all that is tested, so ((SELECT 1) - 0) passes too;
  // query_fills_parens does the finer check.
  return k > at && (is_kw(Kw::SELECT, k) || is_kw(Kw::WITH, k) || is_kw(Kw::VALUES, k));
}

// Tries the special forms first, each recognised by lookahead, and reads what remains as a name or
// a call. The order matters: a form tested after the generic name code at the end would never be
// reached.
PResult<Expr> Parser::parse_word_prefix() {
  const Token& t = peek();
  if (t.kind == Tok::Word && t.len > 1 && text(t)[0] == '_' && is(Tok::String, 1)) {
    // A charset-prefixed string such as _utf8'abc'.
    std::string lit(text(next()));
    // The two tokens are joined with one space, whatever stood between them in the source.
    lit += ' ';
    lit += text(next());
    return make(ex::Refused{std::nullopt, std::move(lit)});
  }
  if (is_word("STRUCT") && is(Tok::LParen, 1)) {
    // STRUCT(1 AS a, ...): named-field constructor of other dialects.
    next();
    next();
    std::string fields = "STRUCT (" + capture_tokens() + ")";
    VIDU_TRY(expect(Tok::RParen, "')'"));
    return make(ex::Refused{std::nullopt, std::move(fields)});
  }
  if (is_word("LAMBDA") && at_identifier_at(1)) {
    // LAMBDA x, y: body; without the colon after the names, lambda is a name.
    size_t k = 1;
    while (is(Tok::Comma, k + 1) && at_identifier_at(k + 2)) k += 2;
    // In lambda x, y: body, k moves from 1 to 3, the last name, and the colon is found at 4.
    // Nothing is consumed before this test, so a failed match leaves the word to be read as a
    // name.
    if (is(Tok::Colon, k + 1)) {
      next();
      ex::Lambda l;
      do {
        l.params.push_back(ident_of(next()));
      } while (eat(Tok::Comma));
      next();  // :
      l.body = VIDU_TRY(parse_expr());
      return make(std::move(l));
    }
  }
  if (is_word("MAP") && is(Tok::LBrace, 1)) {
    next();
    // The word is gone and the brace is still there, which is what parse_dictionary expects.
    return parse_dictionary(true);
  }
  if (t.kind == Tok::Word) {
    switch (t.kw) {
      case Kw::NULL_:
      case Kw::TRUE:
      case Kw::FALSE: return make(ex::Lit{VIDU_TRY(parse_literal_token())});
      case Kw::NOT: {
        next();
        // NOT EXISTS folds into one negated Exists node, not a NOT around an Exists.
        if (is_kw(Kw::EXISTS) && is(Tok::LParen, 1)) {
          next();
          next();
          ex::Exists e{VIDU_TRY(parse_query()), true};
          VIDU_TRY(expect(Tok::RParen, "')'"));
          return make(std::move(e));
        }
        // At kNot the operand takes comparisons but stops at AND: NOT a = b negates the
        // comparison, and NOT a AND b negates a alone.
        Expr operand = VIDU_TRY(parse_expr(kNot));
        ex::Unary u{"NOT", std::move(operand)};
        return make(std::move(u));
      }
      case Kw::EXISTS: {
        next();
        VIDU_TRY(expect(Tok::LParen, "'(' after EXISTS"));
        ex::Exists e{VIDU_TRY(parse_query()), false};
        VIDU_TRY(expect(Tok::RParen, "')'"));
        return make(std::move(e));
      }
      case Kw::CASE: return parse_case();
      case Kw::MATCH:
        if (is(Tok::LParen, 1)) {
          // MATCH (columns) AGAINST (search [modifier]); otherwise a call of match().
          const size_t k = after_paren_group(1);
          if (is_word("AGAINST", k) && is(Tok::LParen, k + 1)) {
            next();
            next();
            std::string cols = capture_tokens();
            VIDU_TRY(expect(Tok::RParen, "')'"));
            next();  // AGAINST
            next();  // (
            std::string search = capture_tokens();
            VIDU_TRY(expect(Tok::RParen, "')'"));
            return make(ex::Refused{std::nullopt, "MATCH (" + cols + ") AGAINST (" + search + ")"});
          }
        }
        break;
      case Kw::INTERVAL:
        // INTERVAL followed by a parenthesis is not taken as an interval literal here and goes on
        // to the tests below.
        if (!is(Tok::LParen, 1)) return parse_interval();
        break;
      case Kw::CAST:
      case Kw::EXTRACT:
      case Kw::POSITION:
      case Kw::SUBSTRING:
      case Kw::TRIM:
      case Kw::OVERLAY:
        // Without the parenthesis these words go on to the tests below like other words.
        if (is(Tok::LParen, 1)) return parse_special_call(t.kw);
        break;
      case Kw::ARRAY:
        if (is(Tok::LBracket, 1)) {
          next();
          next();
          ex::Array a;
          if (!is(Tok::RBracket)) a.elems = VIDU_TRY(parse_expr_list());
          VIDU_TRY(expect(Tok::RBracket, "']'"));
          return make(std::move(a));
        }
        break;
      default: break;
    }
    if ((is_word("TRY_CAST") || is_word("SAFE_CAST")) && is(Tok::LParen, 1))
      return parse_special_call(Kw::CAST);
    // The next word must be one that could serve as an alias, so in SELECT prior FROM t the word
    // stays a column name.
    if (is_word("PRIOR") && (is(Tok::Word, 1) || is(Tok::QuotedIdent, 1)) &&
        !is_reserved_for_alias(peek(1).kw)) {
      next();
      Expr operand = VIDU_TRY(parse_expr(kUnary));
      return make(ex::Unary{"PRIOR", std::move(operand)});
    }
    // Typed string literal: DATE '...', TIMESTAMP '...', JSON '...'.
    const Tok after = peek(1).kind;
    const bool string_follows =
        after == Tok::String || after == Tok::DollarString || after == Tok::EString || after == Tok::NString;
    // A word may follow the type name, as in TIMESTAMP WITH TIME ZONE '...', or a parenthesis, as
    // in VARCHAR(10) '...'. The length test comes first and spares long names the upper-casing.
    if ((string_follows || after == Tok::Word || after == Tok::LParen) && t.len <= 16 &&
        is_builtin_type_word(upper_ascii(text(t)))) {
      // Reading the type is a trial. Unless a string comes right after it, the position is put
      // back and the type's own error is dropped, so date(x) and a column called date are still
      // read below.
      size_t save = pos_;
      auto ty = parse_type();
      if (ty.ok() && (is(Tok::String) || is(Tok::DollarString) || is(Tok::EString) || is(Tok::NString))) {
        Literal lit = VIDU_TRY(parse_literal_token());
        return make(ex::TypedString{std::move(*ty), std::move(lit)});
      }
      pos_ = save;
    }
    // A dot after the word makes it a qualifier, as in user.name, and it goes on to the name loop.
    if (t.len >= 4 && t.len <= 17 && !is(Tok::Dot, 1) && is_niladic_function(upper_ascii(text(t)))) {
      ObjectName name{ident_of(next())};
      // CURRENT_TIMESTAMP(3) is read as an ordinary call. Without parentheses, the argument kind
      // None records that none were written.
      if (is(Tok::LParen) && !at_outer_join_marker()) return parse_function_call(std::move(name));
      FunctionCall call;
      call.name = std::move(name);
      call.args_kind = FunctionCall::ArgsKind::None;
      return make(ex::Function{std::move(call)});
    }
    // A reserved word directly before a parenthesis is let through as a function name.
    if (is_reserved_name(t.kw) && !is(Tok::LParen, 1)) return Err{expected("an expression")};
  }
  ObjectName name;
  name.push_back(ident_of(next()));
  // The token after the dot is checked before the dot is taken, so t.* stops at t and leaves the
  // dot and the star to the caller.
  while (is(Tok::Dot) && (is(Tok::Word, 1) || is(Tok::QuotedIdent, 1))) {
    next();
    name.push_back(ident_of(next()));
  }
  // In a.id (+) the parenthesis is the join marker, so the name is returned bare and parse_expr
  // handles the marker.
  if (is(Tok::LParen) && !at_outer_join_marker()) return parse_function_call(std::move(name));
  return make(ex::Name{std::move(name)});
}

// Collects .name and [expr] steps until something else comes, and returns an empty list if there
// are none. A step holds either an index or a name.
PResult<std::vector<JsonPathStep>> Parser::parse_json_path_steps() {
  std::vector<JsonPathStep> steps;
  while (true) {
    if (is(Tok::Dot) && at_identifier_at(1)) {
      next();
      steps.push_back(JsonPathStep{std::nullopt, ident_of(next())});
    } else if (is(Tok::LBracket)) {
      next();
      // Created anew for each bracket, so the ban on colon access ends with that step.
      ColonAccessOff off(*this);
      JsonPathStep s;
      s.index = VIDU_TRY(parse_expr());
      VIDU_TRY(expect(Tok::RBracket, "']'"));
      steps.push_back(std::move(s));
    } else {
      return steps;
    }
  }
}

// Keys and values share one flat list: {'a': 1, 'b': 2} yields four entries, with keys at even
// positions and values at odd ones. After a comma another key is required, so a trailing comma is
// an error.
PResult<Expr> Parser::parse_dictionary(bool map) {
  VIDU_TRY(expect(Tok::LBrace, "'{'"));
  ex::Dictionary d;
  d.map = map;
  if (!is(Tok::RBrace)) {
    do {
      if (map) {
        // Limited to the key, where the colon must end the expression. The value below is read
        // outside this block, so a path access is possible there again.
        ColonAccessOff off(*this);
        d.entries.push_back(VIDU_TRY(parse_expr()));
      } else if (is(Tok::String)) {
        d.entries.push_back(make(ex::Lit{VIDU_TRY(parse_literal_token())}));
      } else if (at_identifier()) {
        d.entries.push_back(make(ex::Name{ObjectName{ident_of(next())}}));
      } else {
        return Err{expected("a name or a string as the key")};
      }
      VIDU_TRY(expect(Tok::Colon, "':'"));
      d.entries.push_back(VIDU_TRY(parse_expr()));
    } while (eat(Tok::Comma));
  }
  VIDU_TRY(expect(Tok::RBrace, "'}'"));
  return make(std::move(d));
}

PResult<Expr> Parser::parse_case() {
  next();  // CASE
  ex::Case c;
  // With an operand, this is CASE x WHEN ...; when WHEN comes first, the operand stays unset.
  if (!is_kw(Kw::WHEN)) c.operand = VIDU_TRY(parse_expr());
  // At least one WHEN is required, since the loop below would accept none.
  if (!is_kw(Kw::WHEN)) return Err{expected("WHEN")};
  while (eat_kw(Kw::WHEN)) {
    c.whens.push_back(VIDU_TRY(parse_expr()));
    VIDU_TRY(expect_kw(Kw::THEN));
    // Conditions and results alternate in the same list, so its length is even and the result of
    // the condition at i is at i + 1.
    c.whens.push_back(VIDU_TRY(parse_expr()));
  }
  if (eat_kw(Kw::ELSE)) c.else_result = VIDU_TRY(parse_expr());
  VIDU_TRY(expect_kw(Kw::END));
  return make(std::move(c));
}

PResult<Expr> Parser::parse_interval() {
  next();  // INTERVAL
  ex::Interval iv;
  // Only the operand itself: a cast or operator after it applies to the whole
  // INTERVAL literal (INTERVAL '1 day'::TEXT casts the interval).
  iv.value = VIDU_TRY(parse_prefix());
  // Peeks only; the caller must call next() once a field is found. Words over 16 characters are
  // skipped early, which loses nothing, as the longest field name has 12.
  auto field_here = [&]() -> std::string_view {
    if (!is(Tok::Word) || peek().len > 16) return {};
    return date_field(upper_ascii(text(peek())));
  };
  // Reads (n) when all three tokens fit; otherwise it consumes nothing and succeeds with no value.
  auto precision = [&]() -> PResult<std::optional<uint32_t>> {
    if (!(is(Tok::LParen) && is(Tok::Number, 1) && is(Tok::RParen, 2))) return std::optional<uint32_t>{};
    next();
    std::string_view digits = text(next());
    next();
    uint32_t v = 0;
    for (char c : digits) {
      // The bound is tested before the multiplication: v is at most 100000 at that point, so the
      // result is at most 1000009 and fits in 32 bits. 1000010 is refused at its last digit, and a
      // number such as 1.5 at its point.
      if (c < '0' || c > '9' || v > 100000) return Err{error_here("invalid interval precision")};
      v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    return std::optional<uint32_t>{v};
  };
  // INTERVAL '1 day' has no field word, so the field stays empty and a following TO is not looked
  // for.
  iv.leading_field = field_here();
  if (!iv.leading_field.empty()) {
    next();
    iv.leading_precision = VIDU_TRY(precision());
    if (is_kw(Kw::TO)) {
      next();
      iv.last_field = field_here();
      if (iv.last_field.empty()) return Err{expected("a date/time field after TO")};
      next();
      // The precision after the second field is stored apart from the leading one: in DAY TO
      // SECOND(3), the 3 goes here.
      iv.fractional_precision = VIDU_TRY(precision());
    }
  }
  return make(std::move(iv));
}

}  // namespace viduvurar::sql::parser::detail
