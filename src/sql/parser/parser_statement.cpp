// Statements: DML, DDL, transaction control, SET and EXPLAIN, plus the
// capture of statement kinds the engine does not execute.
#include <fmt/format.h>

#include "sql/parser/parser_impl.hpp"

namespace viduvurar::sql::parser::detail {

PResult<std::vector<Statement>> Parser::parse_statements() {
  std::vector<Statement> out;
  while (true) {
    while (eat(Tok::Semicolon)) {
    }
    if (is(Tok::Eof)) break;
    out.push_back(VIDU_TRY(parse_statement()));
    if (!is(Tok::Semicolon) && !is(Tok::Eof)) return Err{expected("';' or the end of the statement")};
  }
  return out;
}

PResult<Statement> Parser::parse_statement() {
  VIDU_PARSER_DEPTH();
  const Token& t = peek();
  if (t.kind == Tok::LParen || t.kw == Kw::SELECT || t.kw == Kw::WITH || t.kw == Kw::VALUES ||
      t.kw == Kw::FROM || (t.kw == Kw::TABLE && (is(Tok::Word, 1) || is(Tok::QuotedIdent, 1)))) {
    if (t.kind != Tok::LParen || at_query_start()) return Statement{Box<Query>(VIDU_TRY(parse_query()))};
  }
  if (t.kind != Tok::Word) return Err{expected("a statement")};
  switch (t.kw) {
    case Kw::INSERT: next(); return parse_insert(false);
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
  for (auto w : kOthers)
    if (is_word(w)) return parse_other();
  return Err{expected("a statement")};
}

PResult<Statement> Parser::parse_other() {
  st::Other o;
  while (!is(Tok::Eof) && !is(Tok::Semicolon)) o.tokens.emplace_back(text(next()));
  return Statement{std::move(o)};
}

PResult<ConflictPolicy> Parser::parse_or_policy() {
  if (!eat_kw(Kw::OR)) return ConflictPolicy::None;
  if (eat_kw(Kw::REPLACE)) return ConflictPolicy::Replace;
  if (eat_kw(Kw::IGNORE)) return ConflictPolicy::Ignore;
  if (eat_kw(Kw::ABORT)) return ConflictPolicy::Abort;
  if (eat_kw(Kw::FAIL)) return ConflictPolicy::Fail;
  if (eat_kw(Kw::ROLLBACK)) return ConflictPolicy::Rollback;
  return Err{expected("REPLACE, IGNORE, ABORT, FAIL or ROLLBACK after OR")};
}

PResult<std::vector<Assignment>> Parser::parse_assignments() {
  std::vector<Assignment> out;
  do {
    Assignment a;
    if (eat(Tok::LParen)) {
      a.tuple = true;
      do {
        a.targets.push_back(VIDU_TRY(parse_object_name()));
      } while (eat(Tok::Comma));
      VIDU_TRY(expect(Tok::RParen, "')'"));
    } else {
      a.targets.push_back(VIDU_TRY(parse_object_name()));
    }
    if (!eat_op("=")) return Err{expected("'='")};
    a.value = VIDU_TRY(parse_expr());
    out.push_back(std::move(a));
  } while (eat(Tok::Comma));
  return out;
}

PResult<Statement> Parser::parse_insert(bool replace_into) {
  st::Insert ins;
  ins.replace_into = replace_into;
  ins.hint = hint_after(pos_ - 1);
  for (std::string_view p : {"LOW_PRIORITY", "DELAYED", "HIGH_PRIORITY"}) {
    if (is_word(p)) {
      next();
      ins.priority = std::string(p);
      break;
    }
  }
  if (!replace_into) ins.or_policy = VIDU_TRY(parse_or_policy());
  ins.ignore = eat_kw(Kw::IGNORE);
  if (eat_kw(Kw::OVERWRITE)) {
    ins.overwrite = true;
    eat_kw(Kw::TABLE);
  } else {
    VIDU_TRY(expect_kw(Kw::INTO));
  }
  const bool table_function = is_kw(Kw::TABLE) && is_kw(Kw::FUNCTION, 1);
  if (table_function) {
    next();
    next();
  }
  ins.table = VIDU_TRY(parse_object_name());
  if (table_function) {
    VIDU_TRY(expect(Tok::LParen, "'('"));
    bool is_sub = false;
    std::optional<Box<Query>> sub;
    ins.table_function_args = VIDU_TRY(parse_function_args(is_sub, sub));
    if (is_sub) return Err{error_here("a subquery cannot be a table function argument list")};
    VIDU_TRY(expect(Tok::RParen, "')'"));
  }
  if (eat_kw(Kw::AS)) ins.alias = VIDU_TRY(parse_ident());
  if (is_kw(Kw::PARTITION) && is(Tok::LParen, 1)) {
    next();
    next();
    ins.partition = VIDU_TRY(parse_expr_list());
    VIDU_TRY(expect(Tok::RParen, "')'"));
  }
  if (is(Tok::LParen) && !at_query_start()) ins.columns = VIDU_TRY(parse_paren_ident_list());
  if (eat_kw(Kw::SETTINGS)) ins.settings = VIDU_TRY(parse_expr_list());
  if (eat_kw(Kw::FORMAT)) {
    ins.format = VIDU_TRY(parse_ident());
  } else if (is_kw(Kw::DEFAULT) && is_kw(Kw::VALUES, 1)) {
    next();
    next();
  } else if (eat_kw(Kw::SET)) {
    ins.set = VIDU_TRY(parse_assignments());
  } else {
    ins.source = VIDU_TRY(parse_query());
    if (is_kw(Kw::AS) && (is(Tok::Word, 1) || is(Tok::QuotedIdent, 1))) {
      next();
      ins.row_alias = VIDU_TRY(parse_ident());
    }
  }
  if (is_kw(Kw::ON) && is_kw(Kw::CONFLICT, 1)) {
    next();
    next();
    OnConflict oc;
    if (is(Tok::LParen)) {
      oc.target = OnConflict::Target::Columns;
      oc.columns = VIDU_TRY(parse_paren_ident_list());
    } else if (is_kw(Kw::ON) && is_kw(Kw::CONSTRAINT, 1)) {
      next();
      next();
      oc.target = OnConflict::Target::Constraint;
      oc.constraint = VIDU_TRY(parse_object_name());
    }
    VIDU_TRY(expect_kw(Kw::DO));
    if (eat_kw(Kw::NOTHING)) {
      oc.do_nothing = true;
    } else {
      VIDU_TRY(expect_kw(Kw::UPDATE));
      VIDU_TRY(expect_kw(Kw::SET));
      oc.do_nothing = false;
      oc.assignments = VIDU_TRY(parse_assignments());
      if (eat_kw(Kw::WHERE)) oc.where = VIDU_TRY(parse_expr());
    }
    ins.on_conflict = std::move(oc);
  } else if (is_kw(Kw::ON) && is_kw(Kw::DUPLICATE, 1)) {
    next();
    next();
    VIDU_TRY(expect_kw(Kw::KEY));
    VIDU_TRY(expect_kw(Kw::UPDATE));
    ins.on_duplicate = VIDU_TRY(parse_assignments());
  }
  if (eat_kw(Kw::RETURNING)) ins.returning = VIDU_TRY(parse_select_items());
  return Statement{std::move(ins)};
}

PResult<Statement> Parser::parse_update() {
  next();  // UPDATE
  st::Update u;
  u.hint = hint_after(pos_ - 1);
  u.or_policy = VIDU_TRY(parse_or_policy());
  u.table = VIDU_TRY(parse_table_with_joins());
  if (eat_kw(Kw::FROM)) {
    std::vector<TableWithJoins> from;
    do {
      from.push_back(VIDU_TRY(parse_table_with_joins()));
    } while (eat(Tok::Comma));
    u.from = std::move(from);
  }
  VIDU_TRY(expect_kw(Kw::SET));
  u.assignments = VIDU_TRY(parse_assignments());
  if (!u.from && eat_kw(Kw::FROM)) {
    std::vector<TableWithJoins> from;
    do {
      from.push_back(VIDU_TRY(parse_table_with_joins()));
    } while (eat(Tok::Comma));
    u.from = std::move(from);
  }
  if (eat_kw(Kw::WHERE)) u.where = VIDU_TRY(parse_expr());
  if (eat_kw(Kw::RETURNING)) u.returning = VIDU_TRY(parse_select_items());
  if (eat_kw(Kw::LIMIT)) u.limit = VIDU_TRY(parse_expr());
  return Statement{std::move(u)};
}

PResult<Statement> Parser::parse_delete() {
  next();  // DELETE
  st::Delete d;
  d.hint = hint_after(pos_ - 1);
  if (!is_kw(Kw::FROM)) {
    do {
      d.targets.push_back(VIDU_TRY(parse_object_name()));
    } while (eat(Tok::Comma));
  }
  VIDU_TRY(expect_kw(Kw::FROM));
  do {
    d.from.push_back(VIDU_TRY(parse_table_with_joins()));
  } while (eat(Tok::Comma));
  if (eat_kw(Kw::USING)) {
    std::vector<TableWithJoins> using_;
    do {
      using_.push_back(VIDU_TRY(parse_table_with_joins()));
    } while (eat(Tok::Comma));
    d.using_ = std::move(using_);
  }
  if (eat_kw(Kw::WHERE)) d.where = VIDU_TRY(parse_expr());
  if (eat_kw(Kw::RETURNING)) d.returning = VIDU_TRY(parse_select_items());
  if (is_kw(Kw::ORDER) && is_kw(Kw::BY, 1)) {
    next();
    next();
    d.order_by = VIDU_TRY(parse_order_by_list());
  }
  if (eat_kw(Kw::LIMIT)) d.limit = VIDU_TRY(parse_expr());
  return Statement{std::move(d)};
}

PResult<Statement> Parser::parse_create() {
  size_t start = pos_;
  next();  // CREATE
  bool or_replace = false;
  if (is_kw(Kw::OR) && is_kw(Kw::REPLACE, 1)) {
    next();
    next();
    or_replace = true;
  }
  bool temporary = eat_kw(Kw::TEMP) || eat_kw(Kw::TEMPORARY);
  if (is_kw(Kw::TABLE)) return parse_create_table(or_replace, temporary);
  if (is_kw(Kw::VIEW)) return parse_create_view(or_replace, temporary, false);
  if (is_kw(Kw::MATERIALIZED) && is_kw(Kw::VIEW, 1)) {
    next();
    return parse_create_view(or_replace, temporary, true);
  }
  if (is_kw(Kw::TRIGGER)) return parse_create_trigger(or_replace);
  if (is_kw(Kw::UNIQUE) && is_kw(Kw::INDEX, 1)) {
    next();
    return parse_create_index(true);
  }
  if (is_kw(Kw::INDEX)) return parse_create_index(false);
  // CREATE SEQUENCE, FUNCTION, SCHEMA, TYPE, ...: kept as tokens.
  pos_ = start;
  return parse_other();
}

PResult<Statement> Parser::parse_create_table(bool or_replace, bool temporary) {
  next();  // TABLE
  st::CreateTable ct;
  ct.or_replace = or_replace;
  ct.temporary = temporary;
  if (is_kw(Kw::IF) && is_kw(Kw::NOT, 1) && is_kw(Kw::EXISTS, 2)) {
    next();
    next();
    next();
    ct.if_not_exists = true;
  }
  ct.name = VIDU_TRY(parse_object_name());
  if (eat_kw(Kw::AS)) {
    ct.as_query = VIDU_TRY(parse_query());
    return Statement{std::move(ct)};
  }
  VIDU_TRY(expect(Tok::LParen, "'('"));
  if (!is(Tok::RParen)) {
    do {
      std::optional<Ident> cname;
      if (eat_kw(Kw::CONSTRAINT)) cname = VIDU_TRY(parse_ident());
      if (cname || is_kw(Kw::PRIMARY) || is_kw(Kw::UNIQUE) || is_kw(Kw::FOREIGN) || is_kw(Kw::CHECK)) {
        ct.constraints.push_back(VIDU_TRY(parse_table_constraint(std::move(cname))));
      } else {
        ct.columns.push_back(VIDU_TRY(parse_column_def()));
      }
    } while (eat(Tok::Comma));
  }
  VIDU_TRY(expect(Tok::RParen, "')'"));
  while (true) {
    if (eat_kw(Kw::STRICT)) {
      ct.strict = true;
    } else if (is_kw(Kw::WITHOUT) && is_word("ROWID", 1)) {
      next();
      next();
      ct.without_rowid = true;
    } else {
      break;
    }
    if (!eat(Tok::Comma)) break;
  }
  return Statement{std::move(ct)};
}

PResult<ColumnDef> Parser::parse_column_def() {
  ColumnDef col;
  col.name = VIDU_TRY(parse_ident());
  col.type = VIDU_TRY(parse_type());
  in_column_def_ = true;
  while (true) {
    auto more = parse_column_option(col);
    if (!more.ok()) {
      in_column_def_ = false;
      return Err{std::move(more).error()};
    }
    if (!*more) break;
  }
  in_column_def_ = false;
  return col;
}

PResult<ForeignRef> Parser::parse_foreign_ref() {
  ForeignRef r;
  r.table = VIDU_TRY(parse_object_name());
  if (is(Tok::LParen)) r.columns = VIDU_TRY(parse_paren_ident_list());
  while (true) {
    if (is_kw(Kw::ON) && (is_kw(Kw::DELETE, 1) || is_kw(Kw::UPDATE, 1))) {
      next();
      bool del = eat_kw(Kw::DELETE);
      if (!del) next();
      RefAction a;
      if (eat_kw(Kw::RESTRICT)) {
        a = RefAction::Restrict;
      } else if (eat_kw(Kw::CASCADE)) {
        a = RefAction::Cascade;
      } else if (eat_kws(Kw::SET, Kw::NULL_)) {
        a = RefAction::SetNull;
      } else if (eat_kws(Kw::SET, Kw::DEFAULT)) {
        a = RefAction::SetDefault;
      } else if (eat_kws(Kw::NO, Kw::ACTION)) {
        a = RefAction::NoAction;
      } else {
        return Err{expected("a referential action")};
      }
      (del ? r.on_delete : r.on_update) = a;
    } else if (eat_kw(Kw::DEFERRABLE)) {
      r.deferrable = true;
    } else if (is_kw(Kw::NOT) && is_kw(Kw::DEFERRABLE, 1)) {
      next();
      next();
      r.deferrable = false;
    } else if (eat_kw(Kw::INITIALLY)) {
      if (eat_kw(Kw::DEFERRED))
        r.initially_deferred = true;
      else if (eat_kw(Kw::IMMEDIATE))
        r.initially_deferred = false;
      else
        return Err{expected("DEFERRED or IMMEDIATE")};
    } else if (eat_kw(Kw::MATCH)) {
      (void)VIDU_TRY(parse_ident());
    } else {
      break;
    }
  }
  return r;
}

PResult<bool> Parser::parse_column_option(ColumnDef& col) {
  ColumnOption o;
  if (eat_kw(Kw::CONSTRAINT)) o.constraint_name = VIDU_TRY(parse_ident());
  using K = ColumnOption::Kind;
  if (eat_kw(Kw::NULL_)) {
    o.kind = K::Null;
  } else if (eat_kws(Kw::NOT, Kw::NULL_)) {
    o.kind = K::NotNull;
  } else if (eat_kw(Kw::DEFAULT)) {
    o.kind = K::Default;
    o.expr = VIDU_TRY(parse_expr());
  } else if (eat_kws(Kw::PRIMARY, Kw::KEY)) {
    o.kind = K::PrimaryKey;
    if (!eat_kw(Kw::ASC)) eat_kw(Kw::DESC);
    eat_word("AUTOINCREMENT");
  } else if (eat_kw(Kw::UNIQUE)) {
    o.kind = K::Unique;
    if (is_kw(Kw::NULLS) && is_kw(Kw::NOT, 1) && is_kw(Kw::DISTINCT, 2)) {
      next();
      next();
      next();
      o.nulls_not_distinct = true;
    } else if (is_kw(Kw::NULLS) && is_kw(Kw::DISTINCT, 1)) {
      next();
      next();
    }
  } else if (eat_kw(Kw::REFERENCES)) {
    o.kind = K::References;
    o.ref = VIDU_TRY(parse_foreign_ref());
  } else if (eat_kw(Kw::CHECK)) {
    o.kind = K::Check;
    VIDU_TRY(expect(Tok::LParen, "'('"));
    in_column_def_ = false;
    o.expr = VIDU_TRY(parse_expr());
    in_column_def_ = true;
    VIDU_TRY(expect(Tok::RParen, "')'"));
  } else if (is_word("COMMENT") && is(Tok::String, 1)) {
    next();
    o.kind = K::Comment;
    o.expr = VIDU_TRY(parse_expr());
  } else if (is_kw(Kw::ON) && is_kw(Kw::UPDATE, 1)) {
    next();
    next();
    o.kind = K::OnUpdate;
    o.expr = VIDU_TRY(parse_expr());
  } else if (eat_kw(Kw::COLLATE)) {
    o.kind = K::Collate;
    o.collation = VIDU_TRY(parse_object_name());
  } else if (is_kw(Kw::GENERATED) || is_kw(Kw::AS)) {
    o.kind = K::Generated;
    if (eat_kw(Kw::GENERATED)) {
      if (eat_kw(Kw::ALWAYS)) {
        o.generated_always = true;
      } else {
        VIDU_TRY(expect_kw(Kw::BY));
        VIDU_TRY(expect_kw(Kw::DEFAULT));
        o.generated_always = false;
      }
    }
    VIDU_TRY(expect_kw(Kw::AS));
    if (eat_kw(Kw::IDENTITY)) {
      if (is(Tok::LParen)) {  // sequence options, not kept
        int depth = 0;
        do {
          if (is(Tok::LParen)) ++depth;
          if (is(Tok::RParen)) --depth;
          if (is(Tok::Eof)) return Err{expected("')'")};
          next();
        } while (depth > 0);
      }
    } else {
      VIDU_TRY(expect(Tok::LParen, "'('"));
      in_column_def_ = false;
      o.expr = VIDU_TRY(parse_expr());
      in_column_def_ = true;
      VIDU_TRY(expect(Tok::RParen, "')'"));
      if (eat_kw(Kw::STORED))
        o.storage = ColumnOption::Storage::Stored;
      else if (eat_kw(Kw::VIRTUAL))
        o.storage = ColumnOption::Storage::Virtual;
    }
  } else {
    if (o.constraint_name) return Err{expected("a column constraint after CONSTRAINT name")};
    return false;
  }
  col.options.push_back(std::move(o));
  return true;
}

PResult<TableConstraint> Parser::parse_table_constraint(std::optional<Ident> name) {
  TableConstraint c;
  c.name = std::move(name);
  auto key_parts = [&]() -> PResult<std::vector<Expr>> {
    VIDU_TRY(expect(Tok::LParen, "'('"));
    std::vector<Expr> parts;
    do {
      parts.push_back(VIDU_TRY(parse_expr()));
      if (!eat_kw(Kw::ASC)) eat_kw(Kw::DESC);
    } while (eat(Tok::Comma));
    VIDU_TRY(expect(Tok::RParen, "')'"));
    return parts;
  };
  if (eat_kws(Kw::PRIMARY, Kw::KEY)) {
    c.kind = TableConstraint::Kind::PrimaryKey;
    c.parts = VIDU_TRY(key_parts());
  } else if (eat_kw(Kw::UNIQUE)) {
    c.kind = TableConstraint::Kind::Unique;
    if (is_kw(Kw::NULLS) && is_kw(Kw::NOT, 1) && is_kw(Kw::DISTINCT, 2)) {
      next();
      next();
      next();
      c.nulls_not_distinct = true;
    } else if (is_kw(Kw::NULLS) && is_kw(Kw::DISTINCT, 1)) {
      next();
      next();
    }
    c.parts = VIDU_TRY(key_parts());
  } else if (eat_kws(Kw::FOREIGN, Kw::KEY)) {
    c.kind = TableConstraint::Kind::ForeignKey;
    c.columns = VIDU_TRY(parse_paren_ident_list());
    VIDU_TRY(expect_kw(Kw::REFERENCES));
    c.ref = VIDU_TRY(parse_foreign_ref());
  } else if (eat_kw(Kw::CHECK)) {
    c.kind = TableConstraint::Kind::Check;
    VIDU_TRY(expect(Tok::LParen, "'('"));
    c.check = VIDU_TRY(parse_expr());
    VIDU_TRY(expect(Tok::RParen, "')'"));
  } else {
    return Err{expected("PRIMARY KEY, UNIQUE, FOREIGN KEY or CHECK")};
  }
  return c;
}

PResult<Statement> Parser::parse_create_index(bool unique) {
  next();  // INDEX
  st::CreateIndex ci;
  ci.unique = unique;
  ci.concurrently = eat_kw(Kw::CONCURRENTLY);
  if (is_kw(Kw::IF) && is_kw(Kw::NOT, 1) && is_kw(Kw::EXISTS, 2)) {
    next();
    next();
    next();
    ci.if_not_exists = true;
  }
  if (!is_kw(Kw::ON)) ci.name = VIDU_TRY(parse_object_name());
  VIDU_TRY(expect_kw(Kw::ON));
  eat_kw(Kw::ONLY);
  ci.table = VIDU_TRY(parse_object_name());
  if (eat_kw(Kw::USING)) ci.using_ = VIDU_TRY(parse_ident());
  VIDU_TRY(expect(Tok::LParen, "'('"));
  if (!is(Tok::RParen)) {
    do {
      IndexPart p;
      p.expr = VIDU_TRY(parse_expr());
      if (at_identifier() && !is_kw(Kw::ASC) && !is_kw(Kw::DESC) && !is_kw(Kw::NULLS))
        p.opclass = VIDU_TRY(parse_object_name());
      if (eat_kw(Kw::ASC))
        p.asc = true;
      else if (eat_kw(Kw::DESC))
        p.asc = false;
      if (eat_kw(Kw::NULLS)) {
        if (eat_kw(Kw::FIRST))
          p.nulls_first = true;
        else if (eat_kw(Kw::LAST))
          p.nulls_first = false;
        else
          return Err{expected("FIRST or LAST")};
      }
      ci.parts.push_back(std::move(p));
    } while (eat(Tok::Comma));
  }
  VIDU_TRY(expect(Tok::RParen, "')'"));
  if (is_word("INCLUDE")) {
    next();
    ci.include = VIDU_TRY(parse_paren_ident_list());
  }
  if (is_kw(Kw::NULLS) && is_kw(Kw::NOT, 1) && is_kw(Kw::DISTINCT, 2)) {
    next();
    next();
    next();
    ci.nulls_not_distinct = true;
  } else if (is_kw(Kw::NULLS) && is_kw(Kw::DISTINCT, 1)) {
    next();
    next();
  }
  if (is_kw(Kw::WITH) && is(Tok::LParen, 1)) {
    next();
    next();
    if (!is(Tok::RParen)) ci.with = VIDU_TRY(parse_expr_list());
    VIDU_TRY(expect(Tok::RParen, "')'"));
  }
  if (eat_kw(Kw::WHERE)) ci.where = VIDU_TRY(parse_expr());
  return Statement{std::move(ci)};
}

PResult<Statement> Parser::parse_create_view(bool or_replace, bool temporary, bool materialized) {
  next();  // VIEW
  st::CreateView v;
  v.or_replace = or_replace;
  v.temporary = temporary;
  v.materialized = materialized;
  if (is_kw(Kw::IF) && is_kw(Kw::NOT, 1) && is_kw(Kw::EXISTS, 2)) {
    next();
    next();
    next();
    v.if_not_exists = true;
  }
  v.name = VIDU_TRY(parse_object_name());
  if (is(Tok::LParen)) v.columns = VIDU_TRY(parse_paren_ident_list());
  VIDU_TRY(expect_kw(Kw::AS));
  v.query = VIDU_TRY(parse_query());
  if (materialized && is_kw(Kw::WITH) && is_word("DATA", 1)) {
    next();
    next();
  }
  return Statement{std::move(v)};
}

PResult<Statement> Parser::parse_create_trigger(bool or_replace) {
  next();  // TRIGGER
  st::CreateTrigger tr;
  tr.or_replace = or_replace;
  tr.name = VIDU_TRY(parse_object_name());
  using T = st::CreateTrigger::Timing;
  if (eat_kw(Kw::BEFORE)) {
    tr.timing = T::Before;
  } else if (eat_kw(Kw::AFTER)) {
    tr.timing = T::After;
  } else if (is_kw(Kw::INSTEAD) && is_kw(Kw::OF, 1)) {
    next();
    next();
    tr.timing = T::InsteadOf;
  }
  do {
    TriggerEvent e;
    if (eat_kw(Kw::INSERT)) {
      e.kind = TriggerEvent::Kind::Insert;
    } else if (eat_kw(Kw::UPDATE)) {
      e.kind = TriggerEvent::Kind::Update;
      if (eat_kw(Kw::OF)) {
        do {
          e.columns.push_back(VIDU_TRY(parse_ident()));
        } while (eat(Tok::Comma));
      }
    } else if (eat_kw(Kw::DELETE)) {
      e.kind = TriggerEvent::Kind::Delete;
    } else if (eat_kw(Kw::TRUNCATE)) {
      e.kind = TriggerEvent::Kind::Truncate;
    } else {
      if (tr.events.empty() && is_kw(Kw::ON)) break;
      return Err{expected("INSERT, UPDATE, DELETE or TRUNCATE")};
    }
    tr.events.push_back(std::move(e));
  } while (eat_kw(Kw::OR));
  VIDU_TRY(expect_kw(Kw::ON));
  tr.table = VIDU_TRY(parse_object_name());
  if (eat_kw(Kw::REFERENCING)) {
    while (is_kw(Kw::NEW) || is_kw(Kw::OLD)) {
      TriggerReferencing r;
      r.is_new = eat_kw(Kw::NEW);
      if (!r.is_new) next();
      VIDU_TRY(expect_kw(Kw::TABLE));
      eat_kw(Kw::AS);
      r.name = VIDU_TRY(parse_object_name());
      tr.referencing.push_back(std::move(r));
    }
  }
  if (eat_kw(Kw::FOR)) {
    eat_kw(Kw::EACH);
    if (eat_kw(Kw::ROW))
      tr.for_each = st::CreateTrigger::ForEach::Row;
    else if (eat_kw(Kw::STATEMENT))
      tr.for_each = st::CreateTrigger::ForEach::Statement;
    else
      return Err{expected("ROW or STATEMENT")};
  }
  if (eat_kw(Kw::WHEN)) tr.when = VIDU_TRY(parse_expr());
  if (eat_kw(Kw::BEGIN)) {
    while (true) {
      while (eat(Tok::Semicolon)) {
      }
      if (eat_kw(Kw::END)) break;
      if (is(Tok::Eof)) return Err{expected("END of the trigger body")};
      tr.body.push_back(VIDU_TRY(parse_statement()));
      if (!is(Tok::Semicolon) && !is_kw(Kw::END)) return Err{expected("';' or END in the trigger body")};
    }
  } else if (eat_kw(Kw::EXECUTE)) {
    if (!eat_kw(Kw::FUNCTION)) VIDU_TRY(expect_kw(Kw::PROCEDURE));
    Expr call = VIDU_TRY(parse_expr());
    auto* f = call.as<ex::Function>();
    if (!f) return Err{expected("a function call after EXECUTE FUNCTION")};
    tr.execute = std::move(*f->call);
  }
  return Statement{std::move(tr)};
}

PResult<Statement> Parser::parse_drop() {
  size_t start = pos_;
  next();  // DROP
  st::Drop d;
  if (is_kw(Kw::TRIGGER)) {
    next();
    st::DropTrigger dt;
    if (is_kw(Kw::IF) && is_kw(Kw::EXISTS, 1)) {
      next();
      next();
      dt.if_exists = true;
    }
    dt.name = VIDU_TRY(parse_object_name());
    if (eat_kw(Kw::ON)) dt.table = VIDU_TRY(parse_object_name());
    if (eat_kw(Kw::CASCADE))
      dt.cascade = true;
    else if (eat_kw(Kw::RESTRICT))
      dt.restrict = true;
    return Statement{std::move(dt)};
  }
  if (eat_kw(Kw::TABLE)) {
    d.object = st::Drop::Object::Table;
  } else if (eat_kw(Kw::VIEW)) {
    d.object = st::Drop::Object::View;
  } else if (is_kw(Kw::MATERIALIZED) && is_kw(Kw::VIEW, 1)) {
    next();
    next();
    d.object = st::Drop::Object::MaterializedView;
  } else if (eat_kw(Kw::INDEX)) {
    d.object = st::Drop::Object::Index;
    eat_kw(Kw::CONCURRENTLY);
  } else {
    pos_ = start;
    return parse_other();
  }
  if (is_kw(Kw::IF) && is_kw(Kw::EXISTS, 1)) {
    next();
    next();
    d.if_exists = true;
  }
  do {
    d.names.push_back(VIDU_TRY(parse_object_name()));
  } while (eat(Tok::Comma));
  if (eat_kw(Kw::CASCADE))
    d.cascade = true;
  else if (eat_kw(Kw::RESTRICT))
    d.restrict = true;
  return Statement{std::move(d)};
}

PResult<Statement> Parser::parse_truncate() {
  next();  // TRUNCATE
  st::Truncate t;
  eat_kw(Kw::TABLE);
  if (is_kw(Kw::IF) && is_kw(Kw::EXISTS, 1)) {
    next();
    next();
    t.if_exists = true;
  }
  t.only = eat_kw(Kw::ONLY);
  if (at_identifier() && !is_kw(Kw::RESTART) && !is_kw(Kw::CONTINUE) && !is_kw(Kw::CASCADE) &&
      !is_kw(Kw::RESTRICT)) {
    do {
      t.tables.push_back(VIDU_TRY(parse_object_name()));
    } while (eat(Tok::Comma));
  }
  if (is_kw(Kw::PARTITION) && is(Tok::LParen, 1)) {
    next();
    next();
    t.partition = VIDU_TRY(parse_expr_list());
    VIDU_TRY(expect(Tok::RParen, "')'"));
  }
  if (is_kw(Kw::ON) && is_word("CLUSTER", 1)) {
    next();
    next();
    t.on_cluster = VIDU_TRY(parse_ident());
  }
  if (is_kw(Kw::RESTART) && is_kw(Kw::IDENTITY, 1)) {
    next();
    next();
    t.identity = st::Truncate::Identity::Restart;
  } else if (is_kw(Kw::CONTINUE) && is_kw(Kw::IDENTITY, 1)) {
    next();
    next();
    t.identity = st::Truncate::Identity::Continue;
  }
  if (eat_kw(Kw::CASCADE))
    t.cascade = true;
  else if (eat_kw(Kw::RESTRICT))
    t.restrict = true;
  return Statement{std::move(t)};
}

PResult<Statement> Parser::parse_alter() {
  next();  // ALTER
  next();  // TABLE
  st::AlterTable a;
  if (is_kw(Kw::IF) && is_kw(Kw::EXISTS, 1)) {
    next();
    next();
    a.if_exists = true;
  }
  a.only = eat_kw(Kw::ONLY);
  a.name = VIDU_TRY(parse_object_name());
  do {
    a.ops.push_back(VIDU_TRY(parse_alter_op()));
  } while (eat(Tok::Comma));
  return Statement{std::move(a)};
}

PResult<AlterOp> Parser::parse_alter_op() {
  AlterOp op;
  using K = AlterOp::Kind;
  if (eat_kw(Kw::ADD)) {
    bool col_kw = eat_kw(Kw::COLUMN);
    if (!col_kw && (is_kw(Kw::CONSTRAINT) || is_kw(Kw::PRIMARY) || is_kw(Kw::UNIQUE) || is_kw(Kw::FOREIGN) ||
                    is_kw(Kw::CHECK))) {
      std::optional<Ident> name;
      if (eat_kw(Kw::CONSTRAINT)) name = VIDU_TRY(parse_ident());
      op.kind = K::AddConstraint;
      op.constraint = VIDU_TRY(parse_table_constraint(std::move(name)));
      return op;
    }
    op.kind = K::AddColumn;
    if (is_kw(Kw::IF) && is_kw(Kw::NOT, 1) && is_kw(Kw::EXISTS, 2)) {
      next();
      next();
      next();
      op.if_not_exists = true;
    }
    op.column = VIDU_TRY(parse_column_def());
    return op;
  }
  if (eat_kw(Kw::DROP)) {
    if (eat_kw(Kw::CONSTRAINT)) {
      op.kind = K::DropConstraint;
      if (is_kw(Kw::IF) && is_kw(Kw::EXISTS, 1)) {
        next();
        next();
        op.if_exists = true;
      }
      op.names.push_back(VIDU_TRY(parse_ident()));
    } else {
      eat_kw(Kw::COLUMN);
      op.kind = K::DropColumn;
      if (is_kw(Kw::IF) && is_kw(Kw::EXISTS, 1)) {
        next();
        next();
        op.if_exists = true;
      }
      op.names.push_back(VIDU_TRY(parse_ident()));
      // DROP COLUMN a, b: further names until the next operation keyword.
      while (is(Tok::Comma) && (is(Tok::Word, 1) || is(Tok::QuotedIdent, 1)) && !is_kw(Kw::ADD, 1) &&
             !is_kw(Kw::DROP, 1) && !is_kw(Kw::RENAME, 1) && !is_kw(Kw::ALTER, 1) && !is_kw(Kw::ENABLE, 1) &&
             !is_kw(Kw::DISABLE, 1)) {
        next();
        op.names.push_back(ident_of(next()));
      }
    }
    if (eat_kw(Kw::CASCADE))
      op.cascade = true;
    else
      eat_kw(Kw::RESTRICT);
    return op;
  }
  if (eat_kw(Kw::RENAME)) {
    if (eat_kw(Kw::TO)) {
      op.kind = K::RenameTable;
      op.new_table = VIDU_TRY(parse_object_name());
      return op;
    }
    eat_kw(Kw::COLUMN);
    op.kind = K::RenameColumn;
    op.names.push_back(VIDU_TRY(parse_ident()));
    VIDU_TRY(expect_kw(Kw::TO));
    op.new_name = VIDU_TRY(parse_ident());
    return op;
  }
  if (is_kw(Kw::ENABLE) || is_kw(Kw::DISABLE)) {
    bool enable = eat_kw(Kw::ENABLE);
    if (!enable) next();
    op.kind = enable ? K::EnableTrigger : K::DisableTrigger;
    if (enable && eat_kw(Kw::ALWAYS))
      op.kind = K::EnableAlwaysTrigger;
    else if (enable && eat_word("REPLICA"))
      op.kind = K::EnableReplicaTrigger;
    VIDU_TRY(expect_kw(Kw::TRIGGER));
    op.names.push_back(VIDU_TRY(parse_ident()));
    return op;
  }
  if (eat_kw(Kw::ALTER)) {
    eat_kw(Kw::COLUMN);
    op.names.push_back(VIDU_TRY(parse_ident()));
    if (eat_kw(Kw::SET)) {
      if (eat_kws(Kw::NOT, Kw::NULL_)) {
        op.kind = K::AlterColumnSetNotNull;
      } else if (eat_kw(Kw::DEFAULT)) {
        op.kind = K::AlterColumnSetDefault;
        op.expr = VIDU_TRY(parse_expr());
      } else if (eat_word("DATA")) {
        if (!eat_word("TYPE")) return Err{expected("TYPE")};
        op.kind = K::AlterColumnType;
        op.type = VIDU_TRY(parse_type());
      } else {
        return Err{expected("NOT NULL, DEFAULT or DATA TYPE")};
      }
      return op;
    }
    if (eat_kw(Kw::DROP)) {
      if (eat_kws(Kw::NOT, Kw::NULL_))
        op.kind = K::AlterColumnDropNotNull;
      else if (eat_kw(Kw::DEFAULT))
        op.kind = K::AlterColumnDropDefault;
      else
        return Err{expected("NOT NULL or DEFAULT")};
      return op;
    }
    if (eat_word("TYPE")) {
      op.kind = K::AlterColumnType;
      op.type = VIDU_TRY(parse_type());
      return op;
    }
    return Err{expected("SET, DROP or TYPE")};
  }
  return Err{expected("an ALTER TABLE operation")};
}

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
        next();
        level += " READ " + upper_ascii(text(next()));
      } else {
        return Err{expected("an isolation level")};
      }
      b.modes.push_back(std::move(level));
    } else if (eat_kw(Kw::DEFERRABLE)) {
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
  auto value = [&]() -> PResult<Expr> {
    if (is_kw(Kw::DEFAULT) || is_kw(Kw::LOCAL)) return Expr{ex::Name{{ident_of(next())}}};
    return parse_expr();
  };
  if (is_kw(Kw::TIME) && is_kw(Kw::ZONE, 1)) {
    next();
    next();
    st::SetTimeZone s{local, VIDU_TRY(value())};
    return Statement{std::move(s)};
  }
  st::SetVariable s;
  s.local = local;
  s.session = session;
  s.name = VIDU_TRY(parse_object_name());
  if (!eat_op("=") && !eat_kw(Kw::TO)) return Err{expected("'=' or TO")};
  do {
    s.values.push_back(VIDU_TRY(value()));
  } while (eat(Tok::Comma));
  return Statement{std::move(s)};
}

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

Result<ObjectName, ParserError> parse_object_name_at(std::string_view text, const std::vector<Token>& tokens,
                                                     size_t& pos) {
  detail::Parser p(text, tokens, Dialect::Reduvez);
  p.set_pos(pos);
  auto name = VIDU_TRY(p.parse_object_name());
  pos = p.pos();
  return name;
}

}  // namespace viduvurar::sql::parser
