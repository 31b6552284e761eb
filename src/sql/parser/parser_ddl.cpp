// Definitions: CREATE TABLE (columns, column options, table constraints,
// foreign keys), CREATE INDEX, VIEW and TRIGGER, DROP, TRUNCATE and ALTER.
#include <fmt/format.h>

#include "sql/parser/parser_impl.hpp"

namespace viduvurar::sql::parser::detail {

// Reads the prefix words and picks the parser by the object keyword. Each of those parsers starts
// by stepping over its own keyword, so MATERIALIZED and UNIQUE are eaten here first, to leave the
// position on VIEW or INDEX.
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

// Expects the position on TABLE. After the name comes either AS with a query, which ends the
// statement, or a list in parentheses that mixes columns and constraints and may be empty,
// followed by table options. Columns and constraints are collected in separate lists, so their
// order relative to each other is not kept.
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
  ct.name = VIDU_TRY(parse_declared_relation());
  if (eat_kw(Kw::AS)) {
    ct.as_query = VIDU_TRY(parse_query());
    return Statement{std::move(ct)};
  }
  VIDU_TRY(expect(Tok::LParen, "'('"));
  if (!is(Tok::RParen)) {
    do {
      std::optional<Ident> cname;
      if (eat_kw(Kw::CONSTRAINT)) cname = VIDU_TRY(parse_ident());
      // An element is a constraint if CONSTRAINT and a name were read or if it starts with one of
      // these keywords; anything else is a column. Once a name is read the choice is final:
      // CONSTRAINT c INT fails in parse_table_constraint.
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

// Reads a name, a required type, and then options until parse_column_option returns false. CREATE
// TABLE and ALTER TABLE ADD COLUMN share it. in_column_def_ is parser-wide state that is true
// while the options are read, and it must be false again on each way out.
PResult<ColumnDef> Parser::parse_column_def() {
  ColumnDef col;
  col.name = VIDU_TRY(parse_declared_column());
  col.type = VIDU_TRY(parse_type());
  in_column_def_ = true;
  while (true) {
    auto more = parse_column_option(col);
    // The error is passed on by hand because an early return through VIDU_TRY would leave
    // in_column_def_ set for whatever is parsed next.
    if (!more.ok()) {
      in_column_def_ = false;
      return Err{std::move(more).error()};
    }
    if (!*more) break;
  }
  in_column_def_ = false;
  return col;
}

// Reads what follows REFERENCES, for both a column option and a table constraint. The column list
// may be left out. The clauses after it come in any order, and a repeated one overwrites the
// earlier value.
PResult<ForeignRef> Parser::parse_foreign_ref() {
  ForeignRef r;
  r.table = VIDU_TRY(parse_object_name());
  if (is(Tok::LParen)) r.columns = VIDU_TRY(parse_paren_ident_list());
  while (true) {
    // The second word is checked first, so an ON that starts something else is left unread. DELETE
    // and UPDATE share the code below; del picks the field that receives the action.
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

// Reads one option and appends it to col. The result true means an option was added and the caller
// should try again; false means the next token starts no option and nothing was consumed.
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
    // The sort direction and AUTOINCREMENT are accepted in this order and not stored.
    if (!eat_kw(Kw::ASC)) eat_kw(Kw::DESC);
    eat_word("AUTOINCREMENT");
  } else if (eat_kw(Kw::UNIQUE)) {
    o.kind = K::Unique;
    // NULLS NOT DISTINCT sets the flag. The plain NULLS DISTINCT is eaten without leaving a trace,
    // so it ends up the same as UNIQUE alone.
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
    // Inside the parentheses the closing ')' marks the end of the expression, so the column
    // definition state is switched off for it and on again afterwards. If the expression fails the
    // flag stays false, which is also how parse_column_def leaves it.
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
        // Skips to the matching ')'. The first token is the '(' that was just tested, so depth is
        // 1 after the first pass and the loop ends once the last ')' is eaten. Inner pairs, as in
        // (a (b) c), raise depth to 2 and back to 1.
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
    // With a constraint name already consumed, returning false would drop it silently, so this
    // case is an error.
    if (o.constraint_name) return Err{expected("a column constraint after CONSTRAINT name")};
    return false;
  }
  col.options.push_back(std::move(o));
  return true;
}

// Reads a constraint from its keyword on. The callers, CREATE TABLE and ALTER TABLE ADD, have
// already eaten CONSTRAINT and the name and pass the name in, or pass nothing for an unnamed one.
PResult<TableConstraint> Parser::parse_table_constraint(std::optional<Ident> name) {
  TableConstraint c;
  c.name = std::move(name);
  // Shared by PRIMARY KEY and UNIQUE. Key parts are full expressions, at least one is needed, and
  // ASC or DESC after a part is accepted but not stored.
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

// Expects the position on INDEX, with UNIQUE already eaten by parse_create. The clauses after the
// key parts are optional but have a fixed order: INCLUDE, NULLS [NOT] DISTINCT, WITH, WHERE.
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
  // The index name may be left out, and an ON at this place means that it was.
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
      // A word after the expression is an operator class unless it starts the ordering part. In
      // (title my_ops DESC NULLS LAST) my_ops is the class, asc is false and nulls_first is false;
      // in (title DESC) no class is stored. Without ASC or DESC, asc is left unset.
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
    // Storage parameters go through the expression parser, so fillfactor = 70 is kept as an
    // expression and not as a name and value pair.
    if (!is(Tok::RParen)) ci.with = VIDU_TRY(parse_expr_list());
    VIDU_TRY(expect(Tok::RParen, "')'"));
  }
  if (eat_kw(Kw::WHERE)) ci.where = VIDU_TRY(parse_expr());
  return Statement{std::move(ci)};
}

// Expects the position on VIEW; the flags come from words that parse_create has already read. The
// column list is optional, but once opened it needs at least one name.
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
  v.name = VIDU_TRY(parse_declared_relation());
  if (is(Tok::LParen)) {
    next();
    do {
      v.columns.push_back(VIDU_TRY(parse_declared_column()));
    } while (eat(Tok::Comma));
    VIDU_TRY(expect(Tok::RParen, "')'"));
  }
  VIDU_TRY(expect_kw(Kw::AS));
  v.query = VIDU_TRY(parse_query());
  // WITH DATA is eaten for a materialized view and not stored. For a plain view the words are left
  // unread.
  if (materialized && is_kw(Kw::WITH) && is_word("DATA", 1)) {
    next();
    next();
  }
  return Statement{std::move(v)};
}

// Reads timing, events, table, REFERENCING, FOR EACH, WHEN and the body, in that order. Timing,
// REFERENCING, FOR EACH, WHEN and the body may each be missing. The body takes one of three forms:
// a BEGIN ... END block, EXECUTE with a function call, or a single statement.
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
        // Commas separate the columns and OR separates the events, so UPDATE OF a, b OR DELETE
        // gives an Update event with two columns and then a Delete event.
        do {
          e.columns.push_back(VIDU_TRY(parse_ident()));
        } while (eat(Tok::Comma));
      }
    } else if (eat_kw(Kw::DELETE)) {
      e.kind = TriggerEvent::Kind::Delete;
    } else if (eat_kw(Kw::TRUNCATE)) {
      e.kind = TriggerEvent::Kind::Truncate;
    } else {
      // A trigger may name no event at all, with ON coming straight away. After an OR the list is
      // no longer empty, so INSERT OR ON is an error.
      if (tr.events.empty() && is_kw(Kw::ON)) break;
      return Err{expected("INSERT, UPDATE, DELETE or TRUNCATE")};
    }
    tr.events.push_back(std::move(e));
  } while (eat_kw(Kw::OR));
  VIDU_TRY(expect_kw(Kw::ON));
  tr.table = VIDU_TRY(parse_object_name());
  if (eat_kw(Kw::REFERENCING)) {
    // NEW TABLE and OLD TABLE may come in either order, with no comma between them. The loop ends
    // at the first other word, so REFERENCING followed by neither is accepted and adds nothing.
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
      // Steps over separators first, so empty statements and the ';' before END are allowed.
      while (eat(Tok::Semicolon)) {
      }
      if (eat_kw(Kw::END)) break;
      if (is(Tok::Eof)) return Err{expected("END of the trigger body")};
      tr.body.push_back(VIDU_TRY(parse_statement()));
      // Statements need a separator between them. The ';' is tested but not eaten here, because
      // the next pass does that.
      if (!is(Tok::Semicolon) && !is_kw(Kw::END)) return Err{expected("';' or END in the trigger body")};
    }
  } else if (eat_kw(Kw::EXECUTE)) {
    if (!eat_kw(Kw::FUNCTION)) VIDU_TRY(expect_kw(Kw::PROCEDURE));
    Expr call = VIDU_TRY(parse_expr());
    // The call is parsed as a general expression, so its type must be checked before the function
    // data is moved out of it.
    auto* f = call.as<ex::Function>();
    if (!f) return Err{expected("a function call after EXECUTE FUNCTION")};
    tr.execute = std::move(*f->call);
  } else if (!is(Tok::Eof) && !is(Tok::Semicolon)) {
    // A body of one statement without BEGIN ... END.
    tr.body.push_back(VIDU_TRY(parse_statement()));
  }
  return Statement{std::move(tr)};
}

// DROP TRIGGER has its own statement type, since it takes a single name and an optional ON table.
// Tables, views, materialized views and indexes share st::Drop and accept a list of names. For any
// other object the position goes back to DROP and the statement is handed to parse_other.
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

// TABLE is optional and not recorded. The remaining parts are optional too and are read in one
// fixed order: tables, PARTITION, ON CLUSTER, identity handling, then CASCADE or RESTRICT.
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
  // These words can follow the table list, so they are ruled out as its first name; otherwise
  // RESTART would be read as a table.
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

// Steps over two tokens without testing them, so the caller must have seen ALTER TABLE. The
// operations are separated by commas, and each is read by parse_alter_op.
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

// Reads a single operation and leaves the comma after it for parse_alter. The first word picks the
// group, and op.kind tells which of the other fields are filled.
PResult<AlterOp> Parser::parse_alter_op() {
  AlterOp op;
  using K = AlterOp::Kind;
  if (eat_kw(Kw::ADD)) {
    bool col_kw = eat_kw(Kw::COLUMN);
    // COLUMN settles the question: after it the next word is a column name even if it is spelled
    // like a constraint keyword. Without it, ADD CHECK (...) is read as a constraint.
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
        // This comma belongs to the name list. In DROP COLUMN a, b, ADD c INT the first comma is
        // eaten here and b joins a in one operation; the second is followed by ADD, so it stays
        // for parse_alter, which starts a new operation there.
        next();
        op.names.push_back(ident_of(next()));
      }
    }
    // Applies to dropped columns and constraints alike, and to the whole list of names. RESTRICT
    // is accepted but not stored.
    if (eat_kw(Kw::CASCADE))
      op.cascade = true;
    else
      eat_kw(Kw::RESTRICT);
    return op;
  }
  if (eat_kw(Kw::RENAME)) {
    // TO directly after RENAME renames the table. Otherwise a column name comes first, with or
    // without COLUMN. The old name is read as a plain identifier, while the new one goes through
    // the parser for declared names, as in CREATE TABLE.
    if (eat_kw(Kw::TO)) {
      op.kind = K::RenameTable;
      op.new_table = VIDU_TRY(parse_declared_relation());
      return op;
    }
    eat_kw(Kw::COLUMN);
    op.kind = K::RenameColumn;
    op.names.push_back(VIDU_TRY(parse_ident()));
    VIDU_TRY(expect_kw(Kw::TO));
    op.new_name = VIDU_TRY(parse_declared_column());
    return op;
  }
  if (is_kw(Kw::ENABLE) || is_kw(Kw::DISABLE)) {
    bool enable = eat_kw(Kw::ENABLE);
    if (!enable) next();
    op.kind = enable ? K::EnableTrigger : K::DisableTrigger;
    // ALWAYS and REPLICA are tried for ENABLE alone, so DISABLE ALWAYS TRIGGER fails at the
    // TRIGGER check.
    if (enable && eat_kw(Kw::ALWAYS))
      op.kind = K::EnableAlwaysTrigger;
    else if (enable && eat_word("REPLICA"))
      op.kind = K::EnableReplicaTrigger;
    VIDU_TRY(expect_kw(Kw::TRIGGER));
    op.names.push_back(VIDU_TRY(parse_ident()));
    return op;
  }
  // The column name comes before the action, so it is stored first and the kind is set afterwards.
  // SET DATA TYPE and the shorter TYPE both give AlterColumnType with the same field filled.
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

}  // namespace viduvurar::sql::parser::detail
