// Data-modifying statements: INSERT (with its conflict clauses), UPDATE and
// DELETE, and the assignment lists they share.
#include "sql/parser/parser_impl.hpp"

namespace viduvurar::sql::parser::detail {

// Reads INSERT, UPDATE and DELETE by taking their clauses in one fixed order, and an absent
// optional clause leaves its field in the statement node at its default. The INSERT reader starts
// after its leading keyword has been consumed, while the UPDATE and DELETE readers drop theirs
// first. The OR policy serves INSERT and UPDATE, and the assignment list serves UPDATE, INSERT ...
// SET and both conflict clauses. Clauses that open with two keywords are checked by lookahead
// before a token is dropped, so a failed match leaves the position unchanged.
PResult<ConflictPolicy> Parser::parse_or_policy() {
  if (!eat_kw(Kw::OR)) return ConflictPolicy::None;
  if (eat_kw(Kw::REPLACE)) return ConflictPolicy::Replace;
  if (eat_kw(Kw::IGNORE)) return ConflictPolicy::Ignore;
  if (eat_kw(Kw::ABORT)) return ConflictPolicy::Abort;
  if (eat_kw(Kw::FAIL)) return ConflictPolicy::Fail;
  if (eat_kw(Kw::ROLLBACK)) return ConflictPolicy::Rollback;
  return Err{expected("REPLACE, IGNORE, ABORT, FAIL or ROLLBACK after OR")};
}

// SET (a, b) = (1, 2), c = 3 gives two assignments: one marked as a tuple with two targets and one
// value, then a plain one. A comma is no infix operator, so parse_expr stops there and the outer
// loop goes on.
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
  // pos_ - 1 is the statement keyword just consumed, so this must run before another token is
  // taken.
  ins.hint = hint_after(pos_ - 1);
  for (std::string_view p : {"LOW_PRIORITY", "DELAYED", "HIGH_PRIORITY"}) {
    if (is_word(p)) {
      next();
      ins.priority = std::string(p);
      break;
    }
  }
  // REPLACE takes no OR policy here, so REPLACE OR IGNORE fails at the INTO check below.
  if (!replace_into) ins.or_policy = VIDU_TRY(parse_or_policy());
  // A bare IGNORE sets this flag and leaves or_policy alone, unlike OR IGNORE.
  ins.ignore = eat_kw(Kw::IGNORE);
  if (eat_kw(Kw::OVERWRITE)) {
    ins.overwrite = true;
    eat_kw(Kw::TABLE);
  } else {
    VIDU_TRY(expect_kw(Kw::INTO));
  }
  // Remembered in a flag because the name stands between these two words and the argument list.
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
  // A parenthesis here opens either a column list or a query: (a, b) is read as columns, while
  // (SELECT 1) is left for parse_query.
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
    // With neither a column list nor ON CONSTRAINT, the target keeps its default.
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
      // WHERE is read as part of DO UPDATE; after DO NOTHING it stays unread.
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
  // FROM may stand before SET or after it. The later place is tried when the first was empty, so a
  // second FROM is left unread.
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
  // DELETE a, b FROM t names its targets before FROM; plain DELETE FROM t leaves the list empty.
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

}  // namespace viduvurar::sql::parser::detail
