// Calls and types: the calls with their own syntax (CAST, EXTRACT, SUBSTRING,
// TRIM, POSITION, ...), ordinary function calls with their argument forms,
// FILTER and OVER, window definitions and frames, and data type names.
#include <fmt/format.h>

#include "sql/parser/parser_impl.hpp"

namespace viduvurar::sql::parser::detail {

// Compares by exact bytes, so the caller must pass the word already in upper case, as parse_type
// does with upper_ascii: "INT" matches and "int" does not. DOUBLE, CHARACTER, CHAR and BIT are
// listed too, though parse_type handles them in branches of their own because a second word may
// follow.
bool is_builtin_type_word(std::string_view u) {
  static constexpr std::string_view kTypes[] = {
      "VARCHAR",    "TEXT",      "STRING",      "BLOB",        "BYTEA",      "FLOAT",    "FLOAT4",
      "FLOAT8",     "FLOAT32",   "FLOAT64",     "REAL",        "TINYINT",    "INT2",     "INT4",
      "INT8",       "SMALLINT",  "INT",         "INTEGER",     "BIGINT",     "BOOL",     "BOOLEAN",
      "DATE",       "INTERVAL",  "JSON",        "JSONB",       "TSVECTOR",   "TSQUERY",  "NUMERIC",
      "DECIMAL",    "DEC",       "UUID",        "DATETIME",    "NVARCHAR",   "BIT",      "VARBINARY",
      "BINARY",     "CLOB",      "MONEY",       "INET",        "CIDR",       "MACADDR",  "XML",
      "OID",        "SERIAL",    "BIGSERIAL",   "SMALLSERIAL", "INT16",      "INT32",    "INT64",
      "INT128",     "INT256",    "UINT8",       "UINT16",      "UINT32",     "UINT64",   "UINT128",
      "UINT256",    "MEDIUMINT", "HUGEINT",     "TINYTEXT",    "MEDIUMTEXT", "LONGTEXT", "TINYBLOB",
      "MEDIUMBLOB", "LONGBLOB",  "TIMESTAMPTZ", "TIMETZ",      "NCHAR",      "BPCHAR",   "CHARACTER",
      "CHAR",       "DOUBLE",    "TIME",        "TIMESTAMP",   "REGCLASS",   "SIGNED",   "UNSIGNED"};
  for (auto t : kTypes)
    if (t == u) return true;
  return false;
}

// Reads a call whose arguments are split by keywords rather than plain commas. The parser must
// stand on the call's own word. The first two steps eat that word and the '(' for all forms, and
// each case then eats its own ')'. A keyword without a case here is reported as a missing
// expression.
PResult<Expr> Parser::parse_special_call(Kw kw) {
  // The spelling is kept because one keyword covers more than one word: under Kw::CAST, CAST gives
  // Kind::Cast and any other spelling gives Kind::TryCast.
  std::string word = upper_ascii(text(next()));
  VIDU_TRY(expect(Tok::LParen, "'('"));
  switch (kw) {
    case Kw::CAST: {
      ex::Cast c;
      c.kind = word == "CAST" ? ex::Cast::Kind::Cast : ex::Cast::Kind::TryCast;
      c.expr = VIDU_TRY(parse_expr());
      VIDU_TRY(expect_kw(Kw::AS));
      c.type = VIDU_TRY(parse_type());
      if (eat_kw(Kw::FORMAT)) c.format = VIDU_TRY(parse_expr());
      VIDU_TRY(expect(Tok::RParen, "')'"));
      return make(std::move(c));
    }
    case Kw::EXTRACT: {
      if (!is(Tok::Word) && !is(Tok::QuotedIdent) && !is(Tok::String))
        return Err{expected("a date/time field")};
      const Token& f = next();
      // An unquoted field keeps the case it has in the source, while a quoted identifier or a
      // string loses its quotes.
      std::string field = f.kind == Tok::Word ? std::string(text(f)) : unquote_token(src_, f);
      // The weekday is folded into the field text, so EXTRACT(WEEK(MONDAY) FROM d) stores the
      // field "WEEK(MONDAY)". A quoted 'week' does not take this path, and a '(' after it fails at
      // the FROM check.
      if (f.kind == Tok::Word && upper_ascii(field) == "WEEK" && is(Tok::LParen)) {
        // WEEK(weekday)
        next();
        Ident day = VIDU_TRY(parse_ident());
        VIDU_TRY(expect(Tok::RParen, "')'"));
        field += "(" + day.value + ")";
      }
      VIDU_TRY(expect_kw(Kw::FROM));
      Expr source = VIDU_TRY(parse_expr());
      ex::Extract e{std::move(field), std::move(source)};
      VIDU_TRY(expect(Tok::RParen, "')'"));
      return make(std::move(e));
    }
    case Kw::POSITION: {
      ex::Position p;
      // The needle is read at the kPredicate level so that IN stays unread for the next step. A
      // full expression would take `'a' IN s` as a membership test and leave no IN to split the
      // two operands.
      p.needle = VIDU_TRY(parse_expr(kPredicate));
      VIDU_TRY(expect_kw(Kw::IN));
      p.haystack = VIDU_TRY(parse_expr());
      VIDU_TRY(expect(Tok::RParen, "')'"));
      return make(std::move(p));
    }
    case Kw::SUBSTRING: {
      ex::Substring s;
      s.expr = VIDU_TRY(parse_expr());
      // The first separator picks the form. SUBSTRING(s, 2, 3) sets comma_form with from = 2 and
      // for_ = 3, and SUBSTRING(s FROM 2 FOR 3) fills the same two fields without the flag. In the
      // keyword form either part may be missing, so SUBSTRING(s FOR 3) leaves from empty, but FROM
      // has to come before FOR.
      if (eat(Tok::Comma)) {
        s.comma_form = true;
        s.from = VIDU_TRY(parse_expr());
        if (eat(Tok::Comma)) s.for_ = VIDU_TRY(parse_expr());
      } else {
        if (eat_kw(Kw::FROM)) s.from = VIDU_TRY(parse_expr());
        if (eat_kw(Kw::FOR)) s.for_ = VIDU_TRY(parse_expr());
      }
      VIDU_TRY(expect(Tok::RParen, "')'"));
      return make(std::move(s));
    }
    case Kw::TRIM: {
      ex::Trim tr;
      if (eat_kw(Kw::BOTH))
        tr.where = ex::Trim::Where::Both;
      else if (eat_kw(Kw::LEADING))
        tr.where = ex::Trim::Where::Leading;
      else if (eat_kw(Kw::TRAILING))
        tr.where = ex::Trim::Where::Trailing;
      // TRIM(FROM x) and TRIM(BOTH FROM x) name no characters to strip, so what stays empty.
      if (eat_kw(Kw::FROM)) {
        tr.from_form = true;
        tr.expr = VIDU_TRY(parse_expr());
      } else {
        // The role of the first expression is unknown until the token after it is seen. In
        // TRIM('x' FROM s) it is the set of characters and moves to what; in TRIM(s, 'x') it is
        // the text itself and 'x' goes to comma_args.
        Expr first = VIDU_TRY(parse_expr());
        if (eat_kw(Kw::FROM)) {
          tr.from_form = true;
          tr.what = std::move(first);
          tr.expr = VIDU_TRY(parse_expr());
        } else {
          // A side word demands the FROM form, so TRIM(LEADING s) is an error and TRIM(LEADING
          // FROM s) is accepted.
          if (tr.where != ex::Trim::Where::None) return Err{expected("FROM")};
          tr.expr = std::move(first);
          while (eat(Tok::Comma)) tr.comma_args.push_back(VIDU_TRY(parse_expr()));
        }
      }
      VIDU_TRY(expect(Tok::RParen, "')'"));
      return make(std::move(tr));
    }
    case Kw::OVERLAY: {
      ex::Overlay o;
      o.expr = VIDU_TRY(parse_expr());
      VIDU_TRY(expect_kw(Kw::PLACING));
      o.what = VIDU_TRY(parse_expr());
      VIDU_TRY(expect_kw(Kw::FROM));
      o.from = VIDU_TRY(parse_expr());
      if (eat_kw(Kw::FOR)) o.for_ = VIDU_TRY(parse_expr());
      VIDU_TRY(expect(Tok::RParen, "')'"));
      return make(std::move(o));
    }
    default: return Err{expected("an expression")};
  }
}

// Reads the arguments up to, but not including, the ')' or the first clause that follows them,
// such as ORDER BY. The caller owns both parentheses. When the list is a bare query, the result is
// empty, is_subquery is set and the query goes to sub; otherwise both outputs are left as they
// were.
PResult<std::vector<FunctionArg>> Parser::parse_function_args(bool& is_subquery,
                                                              std::optional<Box<Query>>& sub) {
  std::vector<FunctionArg> args;
  // f(SELECT ...) passes a query as the argument list; f((SELECT ...)) passes
  // a scalar subquery as an ordinary argument.
  if (is_kw(Kw::SELECT) || is_kw(Kw::WITH) || is_kw(Kw::VALUES)) {
    is_subquery = true;
    sub = VIDU_TRY(parse_query());
    return args;
  }
  if (is(Tok::RParen)) return args;
  do {
    // SETTINGS a = 1 ends a table function's arguments; the caller reads it.
    if (is_kw(Kw::SETTINGS) && at_identifier_at(1) && is_op("=", 2)) break;
    FunctionArg a;
    if (is_op("*")) {
      next();
      a.kind = FunctionArg::Kind::Wildcard;
      args.push_back(std::move(a));
      // In a do-while loop, continue jumps to the condition, so the comma after the star is still
      // eaten and the next argument is read.
      continue;
    }
    // t.* as an argument
    {
      // Lookahead over name and dot pairs without consuming anything. For a.b.* k goes 0, 2, 4 and
      // the star is found at 4; the loop below then takes a and b, each with its dot, and one more
      // step takes the star. For a.b the scan stops at 2 with no star, and the tokens go to
      // parse_expr untouched.
      size_t k = 0;
      while ((is(Tok::Word, k) || is(Tok::QuotedIdent, k)) && is(Tok::Dot, k + 1)) k += 2;
      if (k > 0 && is_op("*", k)) {
        a.kind = FunctionArg::Kind::QualifiedWildcard;
        for (size_t i = 0; i < k; i += 2) {
          a.qualifier.push_back(ident_of(next()));
          next();
        }
        next();
        args.push_back(std::move(a));
        continue;
      }
    }
    // A name counts as an argument name only when => or := comes right after it, so f(a => 1) is a
    // named argument and f(a) is an expression.
    if (at_identifier() && (is_op("=>", 1) || is(Tok::ColonEquals, 1))) {
      a.name = ident_of(next());
      a.named_op = is(Tok::ColonEquals) ? ":=" : "=>";
      next();
    }
    a.value = VIDU_TRY(parse_expr());
    args.push_back(std::move(a));
  } while (eat(Tok::Comma));
  return args;
}

// Reads the call from its '(' onwards; the caller has already read the name. Arguments come first,
// then clauses inside the parentheses, then the suffixes WITHIN GROUP, FILTER, null treatment and
// OVER in that fixed order. Both successful returns hold an ex::Function, which the parametric
// branch relies on.
PResult<Expr> Parser::parse_function_call(ObjectName name) {
  VIDU_TRY(expect(Tok::LParen, "'('"));
  FunctionCall call;
  call.name = std::move(name);
  if (eat_kw(Kw::DISTINCT))
    call.distinct = true;
  else if (eat_kw(Kw::ALL))
    call.all = true;
  bool is_sub = false;
  call.args = VIDU_TRY(parse_function_args(is_sub, call.subquery));
  if (is_sub) call.args_kind = FunctionCall::ArgsKind::Subquery;
  // Clauses may come in any order and are stored in source order. Each pass either consumes tokens
  // or returns an error, so the loop ends even when the input stops before the ')'.
  while (!is(Tok::RParen)) {
    ArgClause c;
    if (eat_kws(Kw::ORDER, Kw::BY)) {
      c.kind = ArgClause::Kind::OrderBy;
      c.order_by = VIDU_TRY(parse_order_by_list());
    } else if (eat_kw(Kw::LIMIT)) {
      c.kind = ArgClause::Kind::Limit;
      c.value = VIDU_TRY(parse_expr());
    } else if (eat_kws(Kw::IGNORE, Kw::NULLS)) {
      c.kind = ArgClause::Kind::IgnoreNulls;
    } else if (eat_kws(Kw::RESPECT, Kw::NULLS)) {
      c.kind = ArgClause::Kind::RespectNulls;
    } else if (eat_word("SEPARATOR")) {
      c.kind = ArgClause::Kind::Separator;
      c.value = VIDU_TRY(parse_expr());
    } else if (is_kw(Kw::ON) && is_word("OVERFLOW", 1)) {
      next();
      next();
      c.kind = ArgClause::Kind::OnOverflow;
      if (eat_word("ERROR")) {
        c.word = "ERROR";
      } else if (eat_word("TRUNCATE")) {
        c.word = "TRUNCATE";
        // The filler text is optional: ON OVERFLOW TRUNCATE '...' WITH COUNT has one, while ON
        // OVERFLOW TRUNCATE WITHOUT COUNT goes straight to the tail.
        if (!is(Tok::RParen) && !is_kw(Kw::WITH) && !is_word("WITHOUT")) c.value = VIDU_TRY(parse_expr());
        if (is_kw(Kw::WITH) || is_word("WITHOUT")) {
          c.tail = is_kw(Kw::WITH) ? "WITH COUNT" : "WITHOUT COUNT";
          next();
          if (!eat_word("COUNT")) return Err{expected("COUNT")};
        }
      } else {
        return Err{expected("ERROR or TRUNCATE")};
      }
    } else if (is_kw(Kw::HAVING) && (is_word("MAX", 1) || is_word("MIN", 1))) {
      next();
      c.kind = ArgClause::Kind::Having;
      c.word = is_word("MAX") ? "MAX" : "MIN";
      next();
      c.value = VIDU_TRY(parse_expr());
    } else if ((is_kw(Kw::NULL_) || is_word("ABSENT")) && is_kw(Kw::ON, 1) && is_kw(Kw::NULL_, 2)) {
      c.kind = ArgClause::Kind::JsonNull;
      c.word = is_kw(Kw::NULL_) ? "NULL" : "ABSENT";
      next();
      next();
      next();
    } else if (is_kw(Kw::TO) && !call.to_field && call.args.size() == 1 && call.name.size() == 1 &&
               (upper_ascii(call.name[0].value) == "CEIL" || upper_ascii(call.name[0].value) == "FLOOR")) {
      // CEIL(x TO field): the field is kept for printing and not carried into the call.
      next();
      Ident f = VIDU_TRY(parse_ident());
      call.to_field = upper_ascii(f.value);
      // Skips the push below, since the field lives in to_field and not in clauses. Once to_field
      // is set, a second TO is refused.
      continue;
    } else if (is_kw(Kw::USING) && at_identifier_at(1) && call.args.size() == 1 && call.clauses.empty() &&
               call.name.size() == 1 && call.name[0].quote == 0 &&
               upper_ascii(call.name[0].value) == "CONVERT") {
      // CONVERT(x USING charset)
      next();
      c.kind = ArgClause::Kind::Using;
      c.word = std::string(text(next()));
    } else if (eat_kw(Kw::RETURNING)) {
      c.kind = ArgClause::Kind::Returning;
      c.type = VIDU_TRY(parse_type());
    } else {
      return Err{expected("',' or ')' in the argument list")};
    }
    call.clauses.push_back(std::move(c));
  }
  next();  // )
  if (is(Tok::LParen) && !at_outer_join_marker() && !call.parameters &&
      call.args_kind == FunctionCall::ArgsKind::List && !call.distinct && !call.all && call.clauses.empty()) {
    // A parametric call, f(parameters)(arguments): the second list holds the
    // arguments. A third list is refused here, so the call below never nests.
    const size_t k = after_paren_group(0);
    if (is(Tok::LParen, k) && !(is_op("+", k + 1) && is(Tok::RParen, k + 2)))
      return Err{error_here("a parametric call takes two argument lists")};
    std::vector<FunctionArg> params = std::move(call.args);
    Expr rest = VIDU_TRY(parse_function_call(std::move(call.name)));
    // The inner call has read the second list and any FILTER or OVER after it, so those belong to
    // the result. For quantile(0.5)(x) OVER w the inner call holds x and w, and 0.5 is attached
    // here as its parameters.
    std::get<ex::Function>(rest.node).call->parameters = std::move(params);
    return rest;
  }
  if (is_kw(Kw::WITHIN) && is_kw(Kw::GROUP, 1)) {
    next();
    next();
    VIDU_TRY(expect(Tok::LParen, "'('"));
    VIDU_TRY(expect_kw(Kw::ORDER));
    VIDU_TRY(expect_kw(Kw::BY));
    call.within_group = VIDU_TRY(parse_order_by_list());
    VIDU_TRY(expect(Tok::RParen, "')'"));
  }
  // The '(' is checked before anything is eaten, so a FILTER without it stays unread for whoever
  // parses what follows the call.
  if (is_kw(Kw::FILTER) && is(Tok::LParen, 1)) {
    next();
    next();
    VIDU_TRY(expect_kw(Kw::WHERE));
    call.filter = VIDU_TRY(parse_expr());
    VIDU_TRY(expect(Tok::RParen, "')'"));
  }
  if (eat_kws(Kw::IGNORE, Kw::NULLS))
    call.null_treatment = FunctionCall::NullTreatment::Ignore;
  else if (eat_kws(Kw::RESPECT, Kw::NULLS))
    call.null_treatment = FunctionCall::NullTreatment::Respect;
  if (eat_kw(Kw::OVER)) {
    if (is(Tok::LParen)) {
      call.over = VIDU_TRY(parse_window_spec());
    } else {
      call.over_name = VIDU_TRY(parse_ident());
    }
  }
  return make(ex::Function{std::move(call)});
}

// Reads a window in parentheses, eating both of them. Each part is optional but the order is
// fixed: base window name, PARTITION BY, ORDER BY, frame. An empty () is accepted.
PResult<WindowSpec> Parser::parse_window_spec() {
  VIDU_TRY(expect(Tok::LParen, "'('"));
  WindowSpec w;
  // The words that start a later part are ruled out so that they are not taken for a base window
  // name. In (w ORDER BY x) w is the base; in (ORDER BY x) there is none.
  if (at_identifier() && !is_kw(Kw::PARTITION) && !is_kw(Kw::ORDER) && !is_kw(Kw::ROWS) &&
      !is_kw(Kw::RANGE) && !is_kw(Kw::GROUPS))
    w.base = ident_of(next());
  if (eat_kw(Kw::PARTITION)) {
    VIDU_TRY(expect_kw(Kw::BY));
    w.partition_by = VIDU_TRY(parse_expr_list());
  }
  if (eat_kw(Kw::ORDER)) {
    VIDU_TRY(expect_kw(Kw::BY));
    w.order_by = VIDU_TRY(parse_order_by_list());
  }
  if (is_kw(Kw::ROWS) || is_kw(Kw::RANGE) || is_kw(Kw::GROUPS)) {
    WindowFrame f;
    // The condition above has already seen one of the three words, so when neither ROWS nor RANGE
    // is eaten the current token must be GROUPS and the comma expression steps over it.
    f.units = eat_kw(Kw::ROWS)    ? WindowFrame::Units::Rows
              : eat_kw(Kw::RANGE) ? WindowFrame::Units::Range
                                  : (next(), WindowFrame::Units::Groups);
    if (eat_kw(Kw::BETWEEN)) {
      f.start = VIDU_TRY(parse_frame_bound());
      VIDU_TRY(expect_kw(Kw::AND));
      f.end = VIDU_TRY(parse_frame_bound());
    } else {
      // Without BETWEEN the single bound is the start, and f.end is left unset.
      f.start = VIDU_TRY(parse_frame_bound());
    }
    w.frame = std::move(f);
  }
  VIDU_TRY(expect(Tok::RParen, "')'"));
  return w;
}

PResult<FrameBound> Parser::parse_frame_bound() {
  FrameBound b;
  if (eat_kws(Kw::CURRENT, Kw::ROW)) {
    b.kind = FrameBound::Kind::CurrentRow;
    return b;
  }
  // UNBOUNDED is recorded as a missing offset: UNBOUNDED PRECEDING gives Preceding without an
  // offset, and 3 PRECEDING gives Preceding with offset 3.
  if (!eat_kw(Kw::UNBOUNDED)) b.offset = VIDU_TRY(parse_expr(kAnd));
  if (eat_kw(Kw::PRECEDING))
    b.kind = FrameBound::Kind::Preceding;
  else if (eat_kw(Kw::FOLLOWING))
    b.kind = FrameBound::Kind::Following;
  else
    return Err{expected("PRECEDING or FOLLOWING")};
  return b;
}

// Fills builtin with an upper-case name for a known type word, or name with an object name
// otherwise. Modifiers, time zone and array brackets then follow in that order, as in TIMESTAMP(3)
// WITH TIME ZONE[].
PResult<TypeName> Parser::parse_type() {
  TypeName ty;
  if (!at_identifier()) return Err{expected("a data type")};
  // Left empty for a quoted identifier, so "INT" in quotes skips the built-in branches and is read
  // as an object name.
  std::string u = is(Tok::Word) ? upper_ascii(text(peek())) : std::string{};
  if (u == "DOUBLE") {
    next();
    ty.builtin = eat_kw(Kw::PRECISION) ? "DOUBLE PRECISION" : "DOUBLE";
  } else if (u == "CHARACTER" || u == "CHAR") {
    next();
    ty.builtin = eat_kw(Kw::VARYING) ? u + " VARYING" : u;
  } else if (u == "BIT") {
    next();
    ty.builtin = eat_kw(Kw::VARYING) ? "BIT VARYING" : "BIT";
  } else if (!u.empty() && is_builtin_type_word(u) && !is(Tok::Dot, 1)) {
    next();
    ty.builtin = u;
  } else {
    ty.name = VIDU_TRY(parse_object_name());
  }
  if (is(Tok::LParen)) {
    next();
    do {
      // A modifier is its source text from its first token to its last, so
      // that token boundaries survive: `VECTOR(1 2)` is "1 2", not "12", and
      // the printed type parses back to the same modifiers.
      std::size_t begin = 0, end = 0;
      bool any = false;
      while (!is(Tok::Comma) && !is(Tok::RParen)) {
        // Without this test an unclosed list would never meet a comma or ')' and the loop would
        // not end.
        if (is(Tok::Eof)) return Err{expected("')'")};
        const Token& t = next();
        if (!any) begin = t.offset;
        any = true;
        end = t.offset + t.len;
      }
      // An empty slot still adds an entry, so VARCHAR() has one empty modifier and NUMERIC(10, 2)
      // has "10" and "2".
      ty.modifiers.emplace_back(any ? src_.substr(begin, end - begin) : std::string_view{});
    } while (eat(Tok::Comma));
    VIDU_TRY(expect(Tok::RParen, "')'"));
  }
  if (ty.builtin == "TIME" || ty.builtin == "TIMESTAMP") {
    // All three words are checked before any is eaten, so a WITH or WITHOUT that belongs to the
    // surrounding statement is left in place.
    if (is_kw(Kw::WITH) && is_kw(Kw::TIME, 1) && is_kw(Kw::ZONE, 2)) {
      next();
      next();
      next();
      ty.zone = TypeName::Zone::With;
    } else if (is_kw(Kw::WITHOUT) && is_kw(Kw::TIME, 1) && is_kw(Kw::ZONE, 2)) {
      next();
      next();
      next();
      ty.zone = TypeName::Zone::Without;
    }
  }
  while (is(Tok::LBracket)) {
    next();
    // A size is accepted but not stored; only the number of bracket pairs is counted, so INT[3][]
    // gives array_dims 2.
    if (is(Tok::Number)) next();
    VIDU_TRY(expect(Tok::RBracket, "']'"));
    ++ty.array_dims;
  }
  return ty;
}

}  // namespace viduvurar::sql::parser::detail
