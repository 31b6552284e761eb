// Statements: the dispatch on the leading keyword, transaction control, SET
// and EXPLAIN, the capture of statement kinds the engine does not execute,
// and the parser's entry points. Data-modifying statements are in
// parser_dml.cpp, definitions in parser_ddl.cpp.
#include <fmt/format.h>

#include "sql/parser/parser_impl.hpp"

namespace viduvurar::sql::parser::detail {

// Empty statements are dropped, so ";;SELECT 1;" yields one statement and a text without
// statements yields an empty list. The first statement that fails ends the whole call with its
// error, and those already collected are not returned.
PResult<std::vector<Statement>> Parser::parse_statements() {
  std::vector<Statement> out;
  while (true) {
    while (eat(Tok::Semicolon)) {
    }
    if (is(Tok::Eof)) break;
    out.push_back(VIDU_TRY(parse_statement()));
    // A statement's parser may stop before the statement really ends. This check turns the
    // leftover tokens into an error; without it they would be parsed as a new statement.
    if (!is(Tok::Semicolon) && !is(Tok::Eof)) return Err{expected("';' or the end of the statement")};
  }
  return out;
}

// Who consumes the leading keyword differs by case: INSERT, REPLACE, BEGIN and START are consumed
// here before the helper is called, while parse_set, parse_explain and parse_other expect it to be
// still current. parse_explain calls back into this method for its inner statement.
PResult<Statement> Parser::parse_statement() {
  VIDU_PARSER_DEPTH();
  const Token& t = peek();
  // TABLE opens a query only when a plain or quoted name follows. An opening parenthesis goes to
  // parse_query only if at_query_start agrees; otherwise it falls through to the Word check below
  // and becomes an error.
  if (t.kind == Tok::LParen || t.kw == Kw::SELECT || t.kw == Kw::WITH || t.kw == Kw::VALUES ||
      t.kw == Kw::FROM || (t.kw == Kw::TABLE && (is(Tok::Word, 1) || is(Tok::QuotedIdent, 1)))) {
    if (t.kind != Tok::LParen || at_query_start()) return Statement{VIDU_TRY(parse_query())};
  }
  if (t.kind != Tok::Word) return Err{expected("a statement")};
  switch (t.kw) {
    case Kw::INSERT: next(); return parse_insert(false);
    // Without INTO, or a position that hint_after accepts, REPLACE leaves the switch, matches
    // nothing in kOthers and ends in the error at the bottom.
    case Kw::REPLACE:
      if (is_kw(Kw::INTO, 1) || hint_after(pos_)) {
        next();
        return parse_insert(true);
      }
      break;
    case Kw::UPDATE: return parse_update();
    case Kw::DELETE: return parse_delete();
    case Kw::CREATE: return parse_create();
    case Kw::DROP: return parse_drop();
    case Kw::TRUNCATE: return parse_truncate();
    case Kw::ALTER:
      if (is_kw(Kw::TABLE, 1)) return parse_alter();
      return parse_other();
    case Kw::BEGIN: next(); return parse_begin(false);
    case Kw::START:
      if (is_kw(Kw::TRANSACTION, 1)) {
        next();
        next();
        return parse_begin(true);
      }
      break;
    case Kw::COMMIT:
    case Kw::END: {
      next();
      if (!eat_kw(Kw::WORK)) eat_kw(Kw::TRANSACTION);
      st::Commit c;
      // "AND CHAIN" gives chain = true and "AND NO CHAIN" gives false, because eat_kw reports
      // whether NO was present. Once AND is read, CHAIN is mandatory.
      if (eat_kw(Kw::AND)) {
        c.chain = !eat_kw(Kw::NO);
        VIDU_TRY(expect_kw(Kw::CHAIN));
      }
      return Statement{c};
    }
    case Kw::ROLLBACK:
    case Kw::ABORT: {
      next();
      if (!eat_kw(Kw::WORK)) eat_kw(Kw::TRANSACTION);
      st::Rollback r;
      if (eat_kw(Kw::AND)) {
        r.chain = !eat_kw(Kw::NO);
        VIDU_TRY(expect_kw(Kw::CHAIN));
      }
      if (eat_kw(Kw::TO)) {
        eat_kw(Kw::SAVEPOINT);
        r.savepoint = VIDU_TRY(parse_ident());
      }
      return Statement{std::move(r)};
    }
    case Kw::SAVEPOINT: {
      next();
      return Statement{st::Savepoint{VIDU_TRY(parse_ident())}};
    }
    case Kw::RELEASE: {
      next();
      eat_kw(Kw::SAVEPOINT);
      return Statement{st::Release{VIDU_TRY(parse_ident())}};
    }
    case Kw::SET: return parse_set();
    case Kw::EXPLAIN:
    case Kw::DESCRIBE:
    case Kw::DESC: return parse_explain();
    default: break;
  }
  static constexpr std::string_view kOthers[] = {
      "SHOW",    "VACUUM",  "GRANT",      "REVOKE",  "COPY",    "ANALYZE",    "ANALYSE", "MERGE",
      "PREPARE", "EXECUTE", "DEALLOCATE", "LISTEN",  "NOTIFY",  "UNLISTEN",   "LOCK",    "CALL",
      "DO",      "COMMENT", "DECLARE",    "FETCH",   "CLOSE",   "CHECKPOINT", "DISCARD", "RESET",
      "ATTACH",  "DETACH",  "PRAGMA",     "USE",     "REINDEX", "REFRESH",    "CLUSTER", "SECURITY",
      "LOAD",    "MOVE",    "IMPORT",     "REASSIGN"};
  // Nothing has been consumed at this point, so parse_other also records the leading word.
  for (auto w : kOthers)
    if (is_word(w)) return parse_other();
  return Err{expected("a statement")};
}

// Records the token texts in order without checking any grammar. The semicolon is left in place
// because parse_statements needs to see it as the separator.
PResult<Statement> Parser::parse_other() {
  st::Other o;
  while (!is(Tok::Eof) && !is(Tok::Semicolon)) o.tokens.emplace_back(text(next()));
  return Statement{std::move(o)};
}

// The caller has already consumed BEGIN, or both words of START TRANSACTION. With start set, the
// modifier and the optional TRANSACTION or WORK are therefore not looked for.
PResult<Statement> Parser::parse_begin(bool start) {
  st::Begin b;
  b.start_transaction = start;
  if (!start) {
    if (eat_kw(Kw::DEFERRED))
      b.modifier = st::Begin::Modifier::Deferred;
    else if (eat_kw(Kw::IMMEDIATE))
      b.modifier = st::Begin::Modifier::Immediate;
    else if (eat_kw(Kw::EXCLUSIVE))
      b.modifier = st::Begin::Modifier::Exclusive;
    if (!eat_kw(Kw::TRANSACTION)) eat_kw(Kw::WORK);
  }
  // Modes are kept in written order and repeats are not merged. The loop ends at the first token
  // that cannot start a mode, and the comma between modes is optional.
  while (true) {
    if (eat_kw(Kw::READ)) {
      if (eat_kw(Kw::ONLY))
        b.modes.push_back("READ ONLY");
      else if (eat_kw(Kw::WRITE))
        b.modes.push_back("READ WRITE");
      else
        return Err{expected("ONLY or WRITE")};
    } else if (eat_kw(Kw::ISOLATION)) {
      VIDU_TRY(expect_kw(Kw::LEVEL));
      std::string level = "ISOLATION LEVEL";
      if (eat_word("SERIALIZABLE")) {
        level += " SERIALIZABLE";
      } else if (eat_word("REPEATABLE")) {
        VIDU_TRY(expect_kw(Kw::READ));
        level += " REPEATABLE READ";
      } else if (is_kw(Kw::READ) && (is_word("COMMITTED", 1) || is_word("UNCOMMITTED", 1))) {
        // The first next() drops READ and the second supplies the level word, so "read committed"
        // is stored as "ISOLATION LEVEL READ COMMITTED".
        next();
        level += " READ " + upper_ascii(text(next()));
      } else {
        return Err{expected("an isolation level")};
      }
      b.modes.push_back(std::move(level));
    } else if (eat_kw(Kw::DEFERRABLE)) {
      // NOT is consumed only together with DEFERRABLE; a NOT before anything else stays in the
      // stream and ends the loop.
      b.modes.push_back("DEFERRABLE");
    } else if (is_kw(Kw::NOT) && is_kw(Kw::DEFERRABLE, 1)) {
      next();
      next();
      b.modes.push_back("NOT DEFERRABLE");
    } else {
      break;
    }
    eat(Tok::Comma);
  }
  return Statement{std::move(b)};
}

PResult<Statement> Parser::parse_set() {
  next();  // SET
  bool local = false, session = false;
  if (eat_kw(Kw::LOCAL))
    local = true;
  else if (eat_kw(Kw::SESSION))
    session = true;
  // DEFAULT and LOCAL become a one-part name here instead of reaching parse_expr. Both forms of
  // SET below share this.
  auto value = [&]() -> PResult<Expr> {
    if (is_kw(Kw::DEFAULT) || is_kw(Kw::LOCAL)) return Expr{ex::Name{{ident_of(next())}}};
    return parse_expr();
  };
  // Both words are checked before either is consumed, so a variable that is merely called time
  // still reaches the general form below.
  if (is_kw(Kw::TIME) && is_kw(Kw::ZONE, 1)) {
    next();
    next();
    Expr zone = VIDU_TRY(value());
    st::SetTimeZone s{local, std::move(zone)};
    return Statement{std::move(s)};
  }
  st::SetVariable s;
  s.local = local;
  s.session = session;
  s.name = VIDU_TRY(parse_object_name());
  if (!eat_op("=") && !eat_kw(Kw::TO)) return Err{expected("'=' or TO")};
  // A comma-separated list is collected in order: "SET x = a, b" stores two values.
  do {
    s.values.push_back(VIDU_TRY(value()));
  } while (eat(Tok::Comma));
  return Statement{std::move(s)};
}

// The dispatcher leaves the keyword unread so that the spelling can be recorded here. The last
// branch consumes EXPLAIN and leaves e.word at its default.
PResult<Statement> Parser::parse_explain() {
  st::Explain e;
  if (eat_kw(Kw::DESCRIBE))
    e.word = st::Explain::Word::Describe;
  else if (eat_kw(Kw::DESC))
    e.word = st::Explain::Word::Desc;
  else
    next();
  if (is(Tok::LParen)) {
    next();
    std::vector<ExplainOption> opts;
    do {
      ExplainOption o;
      o.name = VIDU_TRY(parse_ident());
      // An option may stand without a value: in "(ANALYZE, FORMAT json)" the first one is followed
      // by a comma, so its value stays unset.
      if (!is(Tok::Comma) && !is(Tok::RParen)) o.value = VIDU_TRY(parse_expr());
      opts.push_back(std::move(o));
    } while (eat(Tok::Comma));
    VIDU_TRY(expect(Tok::RParen, "')'"));
    e.options = std::move(opts);
  } else {
    while (true) {
      if (eat_kw(Kw::ANALYZE) || eat_kw(Kw::ANALYSE)) {
        e.analyze = true;
      } else if (eat_kw(Kw::VERBOSE)) {
        e.verbose = true;
      } else if (is_kw(Kw::QUERY) && is_word("PLAN", 1)) {
        next();
        next();
        e.query_plan = true;
      } else if (eat_word("ESTIMATE")) {
        e.estimate = true;
      } else if (is_kw(Kw::FORMAT)) {
        next();
        bool eq = eat_op("=");
        Ident f = VIDU_TRY(parse_ident());
        // The stored text keeps whether an equals sign was written: "format=json" becomes
        // "FORMAT=JSON" and "format json" becomes "FORMAT JSON".
        e.format = std::string(eq ? "FORMAT=" : "FORMAT ") + upper_ascii(f.value);
      } else {
        break;
      }
    }
  }
  e.inner = VIDU_TRY(parse_statement());
  return Statement{std::move(e)};
}

}  // namespace viduvurar::sql::parser::detail

namespace viduvurar::sql::parser {

Result<std::vector<Statement>, ParserError> parse_statements(std::string_view text, Dialect dialect) {
  auto toks = VIDU_TRY(tokenize(text, dialect));
  detail::Parser p(text, std::move(toks), dialect);
  return p.parse_statements();
}

Result<Expr, ParserError> parse_expression(std::string_view text, Dialect dialect) {
  auto toks = VIDU_TRY(tokenize(text, dialect));
  detail::Parser p(text, std::move(toks), dialect);
  return p.parse_expr();
}

// Parses one name out of a token list the caller already has, starting at pos. On success pos
// moves past the name; on an error the early return leaves it unchanged. The dialect is fixed to
// Reduvez.
Result<ObjectName, ParserError> parse_object_name_at(std::string_view text, const std::vector<Token>& tokens,
                                                     size_t& pos) {
  detail::Parser p(text, tokens, Dialect::Reduvez);
  p.set_pos(pos);
  auto name = VIDU_TRY(p.parse_object_name());
  pos = p.pos();
  return name;
}

}  // namespace viduvurar::sql::parser
