// Queries: WITH, set operations, SELECT blocks, FROM items and joins.
#include <cctype>

#include "sql/parser/parser_impl.hpp"

namespace viduvurar::sql::parser::detail {

namespace {
// Each set operator puts the tree built so far under a new node, so a long chain gives a deep left
// spine without any recursion that DepthGuard would count; this limit bounds that depth. One call
// of parse_set_expr accepts 500 operators and refuses the 501st.
constexpr int kMaxSetOps = 500;
// PIVOT / UNPIVOT / MATCH_RECOGNIZE applied to one relation, each nesting the last.
constexpr int kMaxRelationOperators = 64;
}  // namespace

// Expects the cursor on WITH and consumes it unchecked; parse_query makes that test. A WITH item's
// query goes back through parse_query, so nesting inside it counts toward the depth limit.
PResult<With> Parser::parse_with() {
  With w;
  next();  // WITH
  w.recursive = eat_kw(Kw::RECURSIVE);
  do {
    Cte c;
    c.name = VIDU_TRY(parse_declared_relation()).front();
    if (is(Tok::LParen)) {
      next();
      do {
        c.columns.push_back(VIDU_TRY(parse_declared_column()));
        // A type after a column alias is accepted and dropped.
        if (!is(Tok::Comma) && !is(Tok::RParen)) (void)VIDU_TRY(parse_type());
      } while (eat(Tok::Comma));
      VIDU_TRY(expect(Tok::RParen, "')'"));
    }
    VIDU_TRY(expect_kw(Kw::AS));
    // When neither MATERIALIZED nor NOT MATERIALIZED is written, the field keeps the value a new
    // Cte starts with. NOT is consumed only together with MATERIALIZED.
    if (eat_kw(Kw::MATERIALIZED)) {
      c.materialized = true;
    } else if (is_kw(Kw::NOT) && is_kw(Kw::MATERIALIZED, 1)) {
      next();
      next();
      c.materialized = false;
    }
    VIDU_TRY(expect(Tok::LParen, "'('"));
    c.query = VIDU_TRY(parse_query());
    VIDU_TRY(expect(Tok::RParen, "')'"));
    // A FROM at this point is ambiguous: it may name a source for the item, or open a FROM-first
    // body of the main query. The check must run before anything is consumed, because
    // parse_set_primary needs to find that FROM still at the cursor in the second case.
    if (at_cte_from()) {
      next();
      // at_cte_from has already required a word or quoted name after FROM, so the token can be
      // turned into an Ident without another test.
      c.from = ident_of(next());
    }
    w.ctes.push_back(std::move(c));
  } while (eat(Tok::Comma));
  return w;
}

// Pure lookahead from offset k: a name, an optional parenthesised column list, AS, an optional
// [NOT] MATERIALIZED and an opening parenthesis. For b (x, y) AS (SELECT 1), after_paren_group
// jumps over the column list so that AS is the next token tested.
bool Parser::at_cte_head(size_t k) const {
  if (!at_identifier_at(k)) return false;
  ++k;
  if (is(Tok::LParen, k)) k = after_paren_group(k);
  if (!is_kw(Kw::AS, k)) return false;
  ++k;
  if (is_kw(Kw::NOT, k)) ++k;
  if (is_kw(Kw::MATERIALIZED, k)) ++k;
  return is(Tok::LParen, k);
}

// Offsets count from FROM at 0, with the name at 1 and the deciding token at 2. In FROM x, b AS
// (...) the comma leads to another item head, so x belongs to the item. In FROM x, y SELECT * no
// AS follows y, so the answer is false and FROM starts the body.
bool Parser::at_cte_from() const {
  if (!is_kw(Kw::FROM) || !at_identifier_at(1)) return false;
  if (is(Tok::Comma, 2)) return at_cte_head(3);
  // INSERT and DELETE are tested with their second word and UPDATE with its name and SET, so a
  // lone word of that spelling after the name does not decide the reading.
  if ((is_kw(Kw::INSERT, 2) && is_kw(Kw::INTO, 3)) || (is_kw(Kw::DELETE, 2) && is_kw(Kw::FROM, 3)) ||
      is_kw(Kw::VALUES, 2) || (is_kw(Kw::UPDATE, 2) && at_identifier_at(3) && is_kw(Kw::SET, 4)))
    return true;
  // What remains is FROM x SELECT .... With FROM x SELECT a FROM t the select list has its own
  // FROM, so x is the item's name; with FROM x SELECT a the scan meets no second FROM, and x is
  // the source of the body.
  if (!is_kw(Kw::SELECT, 2)) return false;
  // A FROM at the top level of the select list, before any clause that could
  // end it; IS [NOT] DISTINCT FROM is part of an expression.
  int depth = 0;
  // Starts just past FROM, the name and SELECT. Offsets beyond the input make peek repeat the last
  // token, so the loop relies on the token list ending in Eof to stop.
  for (size_t k = 3;; ++k) {
    const Token& t = peek(k);
    switch (t.kind) {
      case Tok::Eof:
      case Tok::Semicolon: return false;
      case Tok::LParen:
      case Tok::LBracket:
      case Tok::LBrace: ++depth; continue;
      case Tok::RParen:
      case Tok::RBracket:
      case Tok::RBrace:
        // A closing bracket with nothing open belongs to an enclosing construct, so the select
        // list has ended without a FROM.
        if (depth == 0) return false;
        --depth;
        continue;
      case Tok::Op:
        // A top-level |> ends the block; a FROM later in the pipe text says nothing about this
        // select list.
        if (depth == 0 && is_op("|>", k)) return false;
        continue;
      case Tok::Word: break;
      default: continue;
    }
    // Words inside brackets are skipped, so the FROM in extract(year FROM d) or in a scalar
    // subquery does not count as the clause.
    if (depth > 0) continue;
    switch (t.kw) {
      case Kw::FROM:
        if (is_kw(Kw::DISTINCT, k - 1)) continue;
        return true;
      // These words end the select list or its block. A FROM after one of them, such as the one
      // following UNION, belongs to something else, so the scan must stop here instead of
      // searching on.
      case Kw::WHERE:
      case Kw::GROUP:
      case Kw::HAVING:
      case Kw::WINDOW:
      case Kw::QUALIFY:
      case Kw::ORDER:
      case Kw::LIMIT:
      case Kw::OFFSET:
      case Kw::FETCH:
      case Kw::FOR:
      case Kw::UNION:
      case Kw::INTERSECT:
      case Kw::EXCEPT:
      case Kw::MINUS:
      case Kw::PREWHERE:
      case Kw::LATERAL:
      case Kw::START:
      case Kw::CONNECT:
      case Kw::CLUSTER:
      case Kw::DISTRIBUTE:
      case Kw::SORT:
      case Kw::SETTINGS:
      case Kw::FORMAT: return false;
      default: continue;
    }
  }
}

// Reads an optional WITH, the body, then the trailing clauses in the fixed order below. The
// clauses belong to the whole body: in SELECT 1 UNION SELECT 2 ORDER BY 1 both blocks stop before
// ORDER, and the sort is stored on the Query that holds the union. A clause out of order is left
// at the cursor for the caller.
PResult<Box<Query>> Parser::parse_query() {
  VIDU_PARSER_DEPTH();
  // The body is parsed before the Query is made so that the Query's body box
  // is built once from it (a default-constructed box would allocate a body
  // only to free it again).
  std::optional<With> with;
  if (is_kw(Kw::WITH)) with = VIDU_TRY(parse_with());
  // Level 0 lies below the lowest set operator level, 1, so the whole chain of set operations is
  // taken.
  Box<SetExpr> body = VIDU_TRY(parse_set_expr(0));
  Box<Query> boxed{Query{.with = std::move(with),
                         .body = std::move(body),
                         .order_by = {},
                         .order_by_all = false,
                         .limit = {},
                         .limit_all = false,
                         .limit_comma = false,
                         .offset = {},
                         .fetch = {},
                         .locks = {},
                         .interpolate = {},
                         .limit_by = {},
                         .for_clause = {},
                         .settings = {},
                         .format = {},
                         .pipes = {}}};
  Query& q = *boxed;
  if (is_kw(Kw::ORDER) && is_kw(Kw::BY, 1)) {
    next();
    next();
    // ALL followed by a parenthesis is left to the ordinary list, where it is parsed as part of an
    // expression.
    if (is_kw(Kw::ALL) && !is(Tok::LParen, 1)) {
      next();
      q.order_by_all = true;
    } else {
      q.order_by = VIDU_TRY(parse_order_by_list());
    }
    if (eat_kw(Kw::INTERPOLATE)) {
      if (is(Tok::LParen)) {
        next();
        // capture_tokens stops in front of the closing parenthesis, so both parentheses are put
        // back into the text by hand and expect consumes the real one.
        q.interpolate = "(" + capture_tokens() + ")";
        VIDU_TRY(expect(Tok::RParen, "')'"));
      } else {
        q.interpolate = "";
      }
    }
  }
  // Two rounds accept LIMIT and OFFSET in either order. For OFFSET 5 LIMIT 10 the first round
  // finds no LIMIT and reads the offset, and the second reads the limit. The tests on values
  // already set leave a repeated clause unread.
  for (int round = 0; round < 2; ++round) {
    if (!q.limit && !q.limit_all && eat_kw(Kw::LIMIT)) {
      if (eat_kw(Kw::ALL)) {
        q.limit_all = true;
      } else {
        Expr first = VIDU_TRY(parse_expr());
        // In LIMIT 5, 10 the first number is the offset, so 5 goes to offset and 10 to limit,
        // while limit_comma remembers the spelling. If an OFFSET clause was already read, the
        // comma is not consumed.
        if (!q.offset && eat(Tok::Comma)) {
          q.limit_comma = true;
          q.offset = std::move(first);
          q.limit = VIDU_TRY(parse_expr());
        } else {
          q.limit = std::move(first);
        }
        if (eat_kw(Kw::BY)) q.limit_by = VIDU_TRY(parse_expr_list());
      }
    }
    if (!q.offset && eat_kw(Kw::OFFSET)) {
      q.offset = VIDU_TRY(parse_expr());
      // ROWS or ROW after the offset is optional and is not recorded.
      if (!eat_kw(Kw::ROWS)) eat_kw(Kw::ROW);
    }
  }
  // The form is FIRST or NEXT, an optional count, ROW or ROWS, then ONLY or WITH TIES. Once FETCH
  // is consumed a missing required word is an error, not a reason to go back.
  if (eat_kw(Kw::FETCH)) {
    Fetch f;
    if (!eat_kw(Kw::FIRST)) VIDU_TRY(expect_kw(Kw::NEXT));
    // FETCH FIRST ROW ONLY has no count, and quantity then stays unset; no default of one is
    // filled in here.
    if (!is_kw(Kw::ROW) && !is_kw(Kw::ROWS)) f.quantity = VIDU_TRY(parse_expr());
    if (!eat_kw(Kw::ROWS)) VIDU_TRY(expect_kw(Kw::ROW));
    if (eat_kw(Kw::WITH)) {
      VIDU_TRY(expect_kw(Kw::TIES));
      f.with_ties = true;
    } else {
      VIDU_TRY(expect_kw(Kw::ONLY));
    }
    q.fetch = std::move(f);
  }
  // The second word is checked before FOR is consumed, which keeps FOR XML, FOR JSON and FOR
  // BROWSE for the branch below. The loop allows several locking clauses, each with its own OF
  // list and wait mode.
  while (is_kw(Kw::FOR) &&
         (is_kw(Kw::UPDATE, 1) || is_kw(Kw::SHARE, 1) || is_kw(Kw::NO, 1) || is_kw(Kw::KEY, 1))) {
    next();
    LockClause l;
    if (eat_kw(Kw::UPDATE)) {
      l.strength = LockClause::Strength::Update;
    } else if (eat_kw(Kw::SHARE)) {
      l.strength = LockClause::Strength::Share;
    } else if (eat_kw(Kw::NO)) {
      VIDU_TRY(expect_kw(Kw::KEY));
      VIDU_TRY(expect_kw(Kw::UPDATE));
      l.strength = LockClause::Strength::NoKeyUpdate;
    } else {
      // The loop condition leaves KEY as the only possibility here, so it is consumed without a
      // test.
      next();
      VIDU_TRY(expect_kw(Kw::SHARE));
      l.strength = LockClause::Strength::KeyShare;
    }
    if (eat_kw(Kw::OF)) {
      do {
        l.of.push_back(VIDU_TRY(parse_object_name()));
      } while (eat(Tok::Comma));
    }
    if (eat_kw(Kw::NOWAIT)) {
      l.wait = LockClause::Wait::Nowait;
    } else if (eat_kw(Kw::SKIP)) {
      VIDU_TRY(expect_kw(Kw::LOCKED));
      l.wait = LockClause::Wait::SkipLocked;
    }
    q.locks.push_back(std::move(l));
  }
  // Only FOR is consumed, so the stored text begins with XML, JSON or BROWSE. capture_tokens runs
  // to an unmatched closing parenthesis, a semicolon or the end, so words such as SETTINGS or
  // FORMAT further on become part of this text.
  if (is_kw(Kw::FOR) && (is_word("XML", 1) || is_word("JSON", 1) || is_word("BROWSE", 1))) {
    next();
    q.for_clause = capture_tokens();
  }
  if (eat_kw(Kw::SETTINGS)) q.settings = VIDU_TRY(parse_expr_list());
  if (eat_kw(Kw::FORMAT)) q.format = VIDU_TRY(parse_ident());
  while (eat_op("|>")) {
    // Kept as text up to the next |>, a closing parenthesis or the end.
    std::string op;
    int depth = 0;
    // Only a |> or a closing parenthesis at depth 0 ends the operator. From |> WHERE f(x) > 1 |>
    // LIMIT 5 come two entries, "WHERE f ( x ) > 1" and "LIMIT 5". The unmatched parenthesis stays
    // at the cursor for whoever opened it.
    while (!is(Tok::Eof) && !is(Tok::Semicolon) && !(depth == 0 && (is(Tok::RParen) || is_op("|>")))) {
      if (is(Tok::LParen)) ++depth;
      if (is(Tok::RParen)) --depth;
      if (!op.empty()) op += ' ';
      op += text(next());
    }
    // Reached when |> is followed at once by another |>, a closing parenthesis, a semicolon or the
    // end.
    if (op.empty()) return Err{expected("a pipe operator after |>")};
    q.pipes.push_back(std::move(op));
  }
  return boxed;
}

// Precedence climbing over set operators: INTERSECT is level 2, the others level 1, and only
// operators above min_prec are taken. A UNION B INTERSECT C gives A UNION (B INTERSECT C), because
// the call for the right side at level 1 accepts INTERSECT. A EXCEPT B UNION C gives (A EXCEPT B)
// UNION C, because that call stops at UNION.
PResult<Box<SetExpr>> Parser::parse_set_expr(int min_prec) {
  Box<SetExpr> left = VIDU_TRY(parse_set_primary());
  int count = 0;
  while (true) {
    int prec = 0;
    se::SetOp::Op op = se::SetOp::Op::Union;
    if (is_kw(Kw::UNION)) {
      prec = 1;
    } else if (is_kw(Kw::EXCEPT)) {
      prec = 1;
      op = se::SetOp::Op::Except;
    } else if (is_kw(Kw::MINUS)) {
      prec = 1;
      op = se::SetOp::Op::Minus;
    } else if (is_kw(Kw::INTERSECT)) {
      prec = 2;
      op = se::SetOp::Op::Intersect;
    }
    // A token that is no set operator leaves prec at 0, which is not above any level passed in, so
    // this test also ends the loop at the end of the chain.
    if (prec <= min_prec) break;
    if (++count > kMaxSetOps) return Err{error_here("too many set operations in one query")};
    next();
    se::SetOp s;
    s.op = op;
    if (eat_kw(Kw::ALL))
      s.quant = se::SetOp::Quant::All;
    else if (eat_kw(Kw::DISTINCT))
      s.quant = se::SetOp::Quant::Distinct;
    // BY is taken only together with NAME; otherwise both tokens stay unread.
    if (is_kw(Kw::BY) && is_word("NAME", 1)) {
      next();
      next();
      s.by_name = true;
    }
    s.left = std::move(left);
    // The level passed down rises with each call, from 0 to 1 to 2, and no operator exceeds 2, so
    // this recursion is at most three calls deep. Deeper nesting needs parentheses and goes
    // through parse_query and its depth guard.
    s.right = VIDU_TRY(parse_set_expr(prec));
    left = Box<SetExpr>(SetExpr{std::move(s)});
  }
  return left;
}

// Reads one operand of a set operation, chosen by its first token. Only the parenthesised form may
// carry its own WITH, ORDER BY or LIMIT, since it alone goes through parse_query.
PResult<Box<SetExpr>> Parser::parse_set_primary() {
  if (is_kw(Kw::SELECT) || is_kw(Kw::FROM)) {
    // The block is read in place: a SELECT is the largest node of the tree.
    Box<SetExpr> block;
    // Relies on a default SetExpr already holding a Select; std::get throws if the variant holds
    // another alternative.
    VIDU_TRY(parse_select(std::get<Select>(block->node)));
    return block;
  }
  if (eat_kw(Kw::VALUES)) {
    se::Values v;
    do {
      eat_kw(Kw::ROW);
      VIDU_TRY(expect(Tok::LParen, "'('"));
      std::vector<Expr> row;
      // An empty pair of parentheses is accepted and stored as a row without expressions.
      if (!is(Tok::RParen)) row = VIDU_TRY(parse_expr_list());
      VIDU_TRY(expect(Tok::RParen, "')'"));
      v.rows.push_back(std::move(row));
    } while (eat(Tok::Comma));
    return Box<SetExpr>(SetExpr{std::move(v)});
  }
  // TABLE counts as a query only when a name follows, as in TABLE t.
  if (is_kw(Kw::TABLE) && (is(Tok::Word, 1) || is(Tok::QuotedIdent, 1))) {
    next();
    return Box<SetExpr>(SetExpr{se::Table{VIDU_TRY(parse_object_name())}});
  }
  if (is(Tok::LParen)) {
    next();
    Box<Query> inner = VIDU_TRY(parse_query());
    VIDU_TRY(expect(Tok::RParen, "')'"));
    return Box<SetExpr>(SetExpr{std::move(inner)});
  }
  // A data-modifying statement may stand as the body, for example after WITH. The keyword is left
  // at the cursor because parse_statement has to see it.
  if (is_kw(Kw::INSERT) || is_kw(Kw::UPDATE) || is_kw(Kw::DELETE)) {
    Statement st = VIDU_TRY(parse_statement());
    return Box<SetExpr>(SetExpr{Box<Statement>(std::move(st))});
  }
  return Err{expected("SELECT, VALUES or '('")};
}

// Tries the wildcard forms that can be recognised by lookahead first and reads an expression last,
// since a star at the start of an item is not an operand.
PResult<SelectItem> Parser::parse_select_item() {
  SelectItem item;
  if (is_op("*")) {
    next();
    item.kind = SelectItem::Kind::Wildcard;
    item.wildcard_options = VIDU_TRY(parse_wildcard_options());
    return item;
  }
  size_t k = 0;
  while ((is(Tok::Word, k) || is(Tok::QuotedIdent, k)) && is(Tok::Dot, k + 1)) k += 2;
  // k counts the name and dot tokens passed. For a.b.* it is 4 and the star sits at offset 4; for
  // a.b it is 2 with b there, so the item is an expression. Requiring k > 0 keeps a * 2 out, where
  // no dot was seen.
  if (k > 0 && is_op("*", k)) {
    item.kind = SelectItem::Kind::QualifiedWildcard;
    // Steps over pairs: the name is kept and the second next() drops its dot.
    for (size_t i = 0; i < k; i += 2) {
      item.qualifier.push_back(ident_of(next()));
      next();
    }
    next();
    item.wildcard_options = VIDU_TRY(parse_wildcard_options());
    return item;
  }
  item.expr = VIDU_TRY(parse_expr());
  // Handles a star applied to a whole expression, where parse_expr has stopped in front of the
  // dot.
  if (is(Tok::Dot) && is_op("*", 1)) {
    next();
    next();
    item.kind = SelectItem::Kind::ExprWildcard;
    item.wildcard_options = VIDU_TRY(parse_wildcard_options());
    return item;
  }
  // Without this check EXCLUDE would be taken as the implicit alias of the last item. It is left
  // at the cursor for parse_select, which reads it once the item list has ended.
  if (!at_select_exclude()) item.alias = parse_optional_alias(true);
  return item;
}

// ILIKE 'pattern', EXCLUDE (...), EXCEPT (...), REPLACE (...), RENAME (...)
// after a wildcard; a parenthesised query after EXCEPT is a set operation.
PResult<std::vector<WildcardOption>> Parser::parse_wildcard_options() {
  std::vector<WildcardOption> out;
  while (true) {
    if (is_kw(Kw::ILIKE) && is(Tok::String, 1)) {
      next();
      out.push_back({"ILIKE", std::string(text(next()))});
      continue;
    }
    // EXCLUDE also takes a bare name and so is accepted without a parenthesis; the other three
    // words need one, which leaves them free for other uses when none follows.
    bool exclude = is_word("EXCLUDE");
    bool except = is_kw(Kw::EXCEPT) && is(Tok::LParen, 1) && !at_query_start(1);
    bool replace = is_kw(Kw::REPLACE) && is(Tok::LParen, 1);
    bool rename = is_kw(Kw::RENAME) && is(Tok::LParen, 1);
    if (!(exclude || except || replace || rename)) break;
    WildcardOption o{upper_ascii(text(next())), {}};
    o.operand = VIDU_TRY(parse_option_operand());
    out.push_back(std::move(o));
  }
  return out;
}

// Returns source text, not parsed names: (a, b) becomes "( a , b )", with the outer parentheses
// kept. The first pass raises depth to 1, and the loop ends after the matching parenthesis has
// been appended.
PResult<std::string> Parser::parse_option_operand() {
  std::string operand;
  if (is(Tok::LParen)) {
    int depth = 0;
    do {
      // next() does not move past the last token, so without this test an unclosed list would loop
      // for ever.
      if (is(Tok::Eof)) return Err{expected("')'")};
      if (is(Tok::LParen)) ++depth;
      if (is(Tok::RParen)) --depth;
      if (!operand.empty()) operand += ' ';
      operand += text(next());
    } while (depth > 0);
  } else {
    // The name as written, quotes included, so that it prints back as one name.
    if (!at_identifier()) return Err{expected("an identifier")};
    operand = std::string(text(next()));
  }
  return operand;
}

// Looks one token past EXCLUDE to tell the clause from an alias. In SELECT a exclude, b a comma
// follows, so exclude is the alias of a; in SELECT a EXCLUDE (b) it is the clause. A following
// word counts only if its keyword does not end an implicit alias.
bool Parser::at_select_exclude() const {
  if (!is_word("EXCLUDE")) return false;
  if (is(Tok::LParen, 1) || is(Tok::QuotedIdent, 1)) return true;
  return is(Tok::Word, 1) && !ends_implicit_alias(peek(1).kw);
}

PResult<std::vector<SelectItem>> Parser::parse_select_items() {
  std::vector<SelectItem> out;
  do {
    out.push_back(VIDU_TRY(parse_select_item()));
  } while (eat(Tok::Comma));
  return out;
}

// GROUPING SETS ((a, b), c, ()) yields one Grouping with the sets {a, b}, {c} and {}; the empty
// parentheses stand for the set with no columns. CUBE and ROLLUP without a parenthesis go to
// parse_expr like any other word.
PResult<std::vector<Expr>> Parser::parse_group_by_items() {
  std::vector<Expr> out;
  do {
    bool sets = is_kw(Kw::GROUPING) && is_kw(Kw::SETS, 1);
    bool cube = is_kw(Kw::CUBE) && is(Tok::LParen, 1);
    bool rollup = is_kw(Kw::ROLLUP) && is(Tok::LParen, 1);
    if (sets || cube || rollup) {
      ex::Grouping g;
      g.kind = sets ? ex::Grouping::Kind::Sets : cube ? ex::Grouping::Kind::Cube : ex::Grouping::Kind::Rollup;
      next();
      if (sets) next();
      VIDU_TRY(expect(Tok::LParen, "'('"));
      do {
        std::vector<Expr> set;
        if (eat(Tok::LParen)) {
          if (!is(Tok::RParen)) set = VIDU_TRY(parse_expr_list());
          VIDU_TRY(expect(Tok::RParen, "')'"));
        } else {
          set.push_back(VIDU_TRY(parse_expr()));
        }
        g.sets.push_back(std::move(set));
      } while (eat(Tok::Comma));
      VIDU_TRY(expect(Tok::RParen, "')'"));
      out.push_back(Expr{std::move(g)});
      // In a do-while loop, continue jumps to the condition, so the comma after this item is still
      // consumed.
      continue;
    }
    out.push_back(VIDU_TRY(parse_expr()));
  } while (eat(Tok::Comma));
  return out;
}

// Expects a default Select, since it fills only the fields whose clauses are present. It reads up
// to the FROM list and leaves the later clauses to parse_select_tail, for the FROM-first and the
// ordinary form alike.
PResult<void> Parser::parse_select(Select& s) {
  if (eat_kw(Kw::FROM)) {
    // FROM-first block: FROM t [SELECT ...]
    s.from_first = true;
    do {
      VIDU_TRY(parse_table_with_joins(s.from.emplace_back()));
    } while (eat(Tok::Comma));
    // FROM t alone is a complete block. no_select records that no select list was written, and the
    // tail clauses may still follow the relations.
    if (!is_kw(Kw::SELECT)) {
      s.no_select = true;
      VIDU_TRY(parse_select_tail(s));
      return {};
    }
  }
  VIDU_TRY(expect_kw(Kw::SELECT));
  // pos_ - 1 is the SELECT token just consumed. The hint is a comment and not a token, so it is
  // looked up by position, and this must happen before another token is read.
  s.hint = hint_after(pos_ - 1);
  if (eat_kw(Kw::ALL)) {
    s.distinct = Select::Distinct::All;
  } else if (eat_kw(Kw::DISTINCT)) {
    s.distinct = Select::Distinct::Distinct;
    if (eat_kw(Kw::ON)) {
      s.distinct = Select::Distinct::On;
      VIDU_TRY(expect(Tok::LParen, "'('"));
      s.distinct_on = VIDU_TRY(parse_expr_list());
      VIDU_TRY(expect(Tok::RParen, "')'"));
    }
  }
  static constexpr std::string_view kModifiers[] = {
      "HIGH_PRIORITY",     "STRAIGHT_JOIN", "SQL_SMALL_RESULT",   "SQL_BIG_RESULT",
      "SQL_BUFFER_RESULT", "SQL_NO_CACHE",  "SQL_CALC_FOUND_ROWS"};
  // Passes repeat until one finds nothing, so the modifiers may come in any order. For
  // SQL_NO_CACHE HIGH_PRIORITY the first pass takes SQL_NO_CACHE, the second HIGH_PRIORITY, and
  // the third ends the loop. The table's upper-case spelling is stored, not the source text.
  for (bool more = true; more;) {
    more = false;
    for (auto m : kModifiers) {
      if (is_word(m)) {
        next();
        s.modifiers.emplace_back(m);
        more = true;
      }
    }
  }
  // TOP is no modifier unless a number or a parenthesis follows, so a column called top can still
  // be selected.
  if (is_word("TOP") && (is(Tok::Number, 1) || is(Tok::LParen, 1))) {
    next();
    // 95 is the kUnary level, far above multiplication. In TOP 10 * FROM t the star is therefore
    // not read as a product and remains the wildcard of the select list.
    s.top = VIDU_TRY(parse_expr(95));
  }
  if (is_kw(Kw::AS) && (is_word("VALUE", 1) || is_word("STRUCT", 1))) {
    next();
    s.value_mode = upper_ascii(text(next()));
  }
  // An empty select list is accepted when the block ends here or goes straight on to FROM or INTO.
  if (!is(Tok::Eof) && !is(Tok::Semicolon) && !is(Tok::RParen) && !is_kw(Kw::FROM) && !is_kw(Kw::INTO))
    s.projection = VIDU_TRY(parse_select_items());
  if (!s.projection.empty() && at_select_exclude()) {
    next();
    s.exclude = VIDU_TRY(parse_option_operand());
  }
  if (eat_kw(Kw::INTO)) {
    // TEMPORARY, TEMP and TABLE are accepted but not recorded; only the target name is kept.
    if (!eat_kw(Kw::TEMPORARY)) eat_kw(Kw::TEMP);
    eat_kw(Kw::TABLE);
    s.into = VIDU_TRY(parse_object_name());
  }
  // A FROM-first block already has its relations, so a second FROM is not consumed here.
  if (!s.from_first && eat_kw(Kw::FROM)) {
    do {
      VIDU_TRY(parse_table_with_joins(s.from.emplace_back()));
    } while (eat(Tok::Comma));
  }
  VIDU_TRY(parse_select_tail(s));
  return {};
}

// Reads the clauses that belong to one block, each optional and in this order only. ORDER BY,
// LIMIT and what follows them are left for parse_query, because they apply to the result of a
// whole set operation.
PResult<void> Parser::parse_select_tail(Select& s) {
  while (is_kw(Kw::LATERAL) && is_word("VIEW", 1)) {
    next();
    next();
    LateralView v;
    v.outer = eat_word("OUTER");
    v.expr = VIDU_TRY(parse_expr());
    // In LATERAL VIEW explode(x) t AS c, t is the table alias and c a column. If AS comes directly
    // after the expression there is no table alias, and without this test parse_optional_alias
    // could take the column name for one.
    if (!is_kw(Kw::AS)) v.table_alias = parse_optional_alias(true);
    if (eat_kw(Kw::AS)) {
      do {
        v.columns.push_back(VIDU_TRY(parse_ident()));
      } while (eat(Tok::Comma));
    }
    s.lateral_views.push_back(std::move(v));
  }
  if (eat_kw(Kw::PREWHERE)) s.prewhere = VIDU_TRY(parse_expr());
  if (eat_kw(Kw::WHERE)) s.where = VIDU_TRY(parse_expr());
  if (is_kw(Kw::START) && is_kw(Kw::WITH, 1)) {
    next();
    next();
    s.start_with = VIDU_TRY(parse_expr());
  }
  if (is_kw(Kw::CONNECT) && is_kw(Kw::BY, 1)) {
    next();
    next();
    s.connect_by = VIDU_TRY(parse_expr());
  }
  if (is_kw(Kw::GROUP) && is_kw(Kw::BY, 1)) {
    next();
    next();
    if (is_kw(Kw::ALL) && !is(Tok::LParen, 1)) {
      next();
      s.group_by_all = true;
    } else {
      s.group_by = VIDU_TRY(parse_group_by_items());
    }
    // WITH is consumed only before one of the three words. The loop keeps several in order, so
    // with rollup with totals gives "WITH ROLLUP" and "WITH TOTALS".
    while (is_kw(Kw::WITH) && (is_word("ROLLUP", 1) || is_word("CUBE", 1) || is_word("TOTALS", 1))) {
      next();
      std::string m(text(next()));
      // The cast to unsigned char is needed because std::toupper is undefined for negative values
      // other than EOF, and char may be signed.
      for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      s.group_by_modifiers.push_back("WITH " + m);
    }
  }
  if (eat_kw(Kw::HAVING)) s.having = VIDU_TRY(parse_expr());
  if (is_kw(Kw::CLUSTER) && is_kw(Kw::BY, 1)) {
    next();
    next();
    s.cluster_by = VIDU_TRY(parse_expr_list());
  }
  if (is_kw(Kw::DISTRIBUTE) && is_kw(Kw::BY, 1)) {
    next();
    next();
    s.distribute_by = VIDU_TRY(parse_expr_list());
  }
  if (is_kw(Kw::SORT) && is_kw(Kw::BY, 1)) {
    next();
    next();
    s.sort_by = VIDU_TRY(parse_order_by_list());
  }
  if (eat_kw(Kw::WINDOW)) {
    do {
      NamedWindow w;
      w.name = VIDU_TRY(parse_ident());
      VIDU_TRY(expect_kw(Kw::AS));
      w.spec = VIDU_TRY(parse_window_spec());
      s.windows.push_back(std::move(w));
    } while (eat(Tok::Comma));
  }
  if (eat_kw(Kw::QUALIFY)) s.qualify = VIDU_TRY(parse_expr());
  return {};
}

// An empty optional means that no alias was written and is not an error. A column list is looked
// for only after a name, so a parenthesis without one stays unread.
PResult<std::optional<TableAlias>> Parser::parse_table_alias() {
  std::optional<Ident> name = parse_optional_alias(true);
  if (!name) return std::optional<TableAlias>{};
  TableAlias a{std::move(*name), {}};
  if (is(Tok::LParen)) a.columns = VIDU_TRY(parse_paren_ident_list());
  return std::optional<TableAlias>{std::move(a)};
}

// The parenthesis is part of the test, so these words remain usable as names when none follows.
bool Parser::at_relation_operator() const {
  return (is_word("PIVOT") || is_word("UNPIVOT") || is_word("MATCH_RECOGNIZE")) && is(Tok::LParen, 1);
}

// Reads one relation and then the relation operators written after it. TABLE (...) and XMLTABLE
// (...) are not analysed: their content is kept as text in an Other node.
PResult<void> Parser::parse_table_factor(TableFactor& f) {
  if ((is_kw(Kw::TABLE) || is_word("XMLTABLE")) && is(Tok::LParen, 1)) {
    tf::Other o;
    o.text = upper_ascii(text(next())) + " (";
    next();
    o.text += capture_tokens() + ")";
    VIDU_TRY(expect(Tok::RParen, "')'"));
    o.alias = VIDU_TRY(parse_table_alias());
    f.node = std::move(o);
    return {};
  }
  VIDU_TRY(parse_table_factor_inner(f));
  // Each operator wraps the result so far: t PIVOT (...) UNPIVOT (...) becomes an UNPIVOT node
  // whose base is the PIVOT node, whose base is t. The 64th operator is accepted and the 65th
  // refused.
  for (int wraps = 0; at_relation_operator(); ++wraps) {
    if (wraps == kMaxRelationOperators) return Err{error_here("too many relation operators")};
    tf::Other o;
    o.text = upper_ascii(text(next())) + " (";
    next();
    o.text += capture_tokens() + ")";
    VIDU_TRY(expect(Tok::RParen, "')'"));
    // The factor read so far moves into the base, and f gets its new node only below, after the
    // alias is read. On an error in between, f holds a moved-from value, so callers must not use
    // it after a failure.
    o.base = Box<TableFactor>(std::move(f));
    o.alias = VIDU_TRY(parse_table_alias());
    f.node = std::move(o);
  }
  return {};
}

// Picks the kind of relation from its first tokens. The depth guard is here because parenthesised
// joins come back through parse_table_with_joins without passing parse_query.
PResult<void> Parser::parse_table_factor_inner(TableFactor& out) {
  VIDU_PARSER_DEPTH();
  bool lateral = eat_kw(Kw::LATERAL);
  if (is(Tok::LParen)) {
    // A derived table, or a parenthesised join.
    size_t save = pos_;
    // An opening parenthesis may start a subquery or a join. (a JOIN b ON ...) goes straight to
    // the join reading below; where a query is possible it is tried first, with the old position
    // saved for a second attempt.
    if (at_query_start(1) || is(Tok::LParen, 1)) {
      next();
      auto q = parse_query();
      // Success needs the query to reach the closing parenthesis. For ((SELECT 1) x JOIN t ON ...)
      // the query reading ends at x, so eat fails, and the outer parentheses are read again as a
      // join.
      if (q.ok() && eat(Tok::RParen)) {
        tf::Derived d;
        d.lateral = lateral;
        d.query = std::move(*q);
        d.alias = VIDU_TRY(parse_table_alias());
        out.node = std::move(d);
        return {};
      }
      // The depth limit is reported at once. Trying the join reading after it would walk the same
      // nested input again at each level on the way out.
      if (!q.ok() && q.error().kind == ParserError::Kind::RecursionLimit) return Err{std::move(q).error()};
      if (at_query_start(1)) {
        if (!q.ok()) return Err{std::move(q).error()};
        return Err{expected("')'")};
      }
      pos_ = save;
    }
    next();
    tf::NestedJoin nj;
    nj.inner = VIDU_TRY(parse_table_with_joins());
    VIDU_TRY(expect(Tok::RParen, "')'"));
    nj.alias = VIDU_TRY(parse_table_alias());
    out.node = std::move(nj);
    return {};
  }
  if (is_kw(Kw::JSON_TABLE) && is(Tok::LParen, 1)) {
    next();
    next();
    tf::JsonTable jt;
    jt.source = VIDU_TRY(parse_expr());
    VIDU_TRY(expect(Tok::Comma, "','"));
    jt.path = VIDU_TRY(parse_literal_token());
    // A name given to the path is accepted and dropped.
    if (eat_kw(Kw::AS)) (void)VIDU_TRY(parse_ident());
    VIDU_TRY(expect_kw(Kw::COLUMNS));
    // This call consumes the column list with its own parentheses; the expect after it closes
    // JSON_TABLE itself.
    jt.columns = VIDU_TRY(parse_json_table_columns());
    VIDU_TRY(expect(Tok::RParen, "')'"));
    jt.alias = VIDU_TRY(parse_table_alias());
    out.node = std::move(jt);
    return {};
  }
  if (is_word("UNNEST") && is(Tok::LParen, 1)) {
    next();
    next();
    tf::Unnest u;
    if (!is(Tok::RParen)) u.args = VIDU_TRY(parse_expr_list());
    VIDU_TRY(expect(Tok::RParen, "')'"));
    // WITH is consumed before ORDINALITY is checked, so after UNNEST (...) any other use of WITH
    // is an error.
    if (eat_kw(Kw::WITH)) {
      VIDU_TRY(expect_kw(Kw::ORDINALITY));
      u.with_ordinality = true;
    }
    u.alias = VIDU_TRY(parse_table_alias());
    out.node = std::move(u);
    return {};
  }
  // Stops a clause word from being taken as a table name when the relation is left out. A quoted
  // name is a different token kind and passes.
  if (is(Tok::Word) && is_reserved_name(peek().kw)) return Err{expected("a table name")};
  // A named table, the common case, is built in place.
  tf::Table& t = out.node.emplace<tf::Table>();
  // t refers into out.node, so nothing below may assign a new value to out.node.
  t.lateral = lateral;
  t.only = eat_kw(Kw::ONLY);
  t.name = VIDU_TRY(parse_object_name());
  if (is(Tok::LBracket)) t.json_path = VIDU_TRY(parse_json_path_steps());
  if (is(Tok::LParen)) {
    next();
    bool is_sub = false;
    std::optional<Box<Query>> sub;
    t.args = VIDU_TRY(parse_function_args(is_sub, sub));
    // parse_function_args reports a subquery through is_sub and sub, and a Table node receives
    // only the argument list, so that form is refused.
    if (is_sub) return Err{error_here("a subquery cannot be a table function argument list")};
    if (eat_kw(Kw::SETTINGS)) t.settings = VIDU_TRY(parse_expr_list());
    VIDU_TRY(expect(Tok::RParen, "')'"));
  }
  if (is_word("PARTITION") && is(Tok::LParen, 1)) {
    next();
    next();
    t.partitions = capture_tokens();
    VIDU_TRY(expect(Tok::RParen, "')'"));
  }
  // Must come before the alias is read; both words are checked so that a FOR of another clause
  // stays unread.
  if (is_kw(Kw::FOR) && is_word("SYSTEM_TIME", 1)) {
    next();
    next();
    VIDU_TRY(expect_kw(Kw::AS));
    if (!eat_word("OF")) return Err{expected("OF")};
    t.version = VIDU_TRY(parse_expr());
  }
  if (is_kw(Kw::WITH) && is_kw(Kw::ORDINALITY, 1)) {
    next();
    next();
    t.with_ordinality = true;
  }
  // Used twice: first to keep USE, FORCE or IGNORE from being read as an implicit alias, then to
  // drive the loop over the hints. Both words must match, so a table may still be given the alias
  // use.
  auto at_index_hint = [&] {
    return (is_word("USE") || is_word("FORCE") || is_word("IGNORE")) &&
           (is_word("INDEX", 1) || is_word("KEY", 1));
  };
  if (!at_index_hint()) t.alias = VIDU_TRY(parse_table_alias());
  while (at_index_hint()) {
    std::string h;
    // Builds the hint in upper case, with single spaces. use index for join (i1) is stored as "USE
    // INDEX FOR JOIN (i1)".
    for (int i = 0; i < 2; ++i) {
      std::string w(text(next()));
      for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      h += (i ? " " : "") + w;
    }
    if (eat_kw(Kw::FOR)) {
      if (eat_word("JOIN")) {
        h += " FOR JOIN";
      } else if (eat_kws(Kw::ORDER, Kw::BY)) {
        h += " FOR ORDER BY";
      } else if (eat_kws(Kw::GROUP, Kw::BY)) {
        h += " FOR GROUP BY";
      } else {
        return Err{expected("JOIN, ORDER BY or GROUP BY")};
      }
    }
    VIDU_TRY(expect(Tok::LParen, "'('"));
    h += " (" + capture_tokens() + ")";
    VIDU_TRY(expect(Tok::RParen, "')'"));
    t.index_hints.push_back(std::move(h));
  }
  // The opening parenthesis tells table hints from other uses of WITH. The stored text leaves out
  // the surrounding parentheses, unlike the index hints above.
  if (is_kw(Kw::WITH) && is(Tok::LParen, 1)) {
    next();
    next();
    t.hints = capture_tokens();
    VIDU_TRY(expect(Tok::RParen, "')'"));
  }
  // Only the sampling method is kept. Its arguments and the REPEATABLE seed are parsed so that bad
  // syntax is reported, then dropped.
  if (eat_kw(Kw::TABLESAMPLE)) {
    Ident m = VIDU_TRY(parse_ident());
    t.tablesample = m.value;
    VIDU_TRY(expect(Tok::LParen, "'('"));
    (void)VIDU_TRY(parse_expr_list());
    VIDU_TRY(expect(Tok::RParen, "')'"));
    if (eat_word("REPEATABLE")) {
      VIDU_TRY(expect(Tok::LParen, "'('"));
      (void)VIDU_TRY(parse_expr());
      VIDU_TRY(expect(Tok::RParen, "')'"));
    }
  }
  return {};
}

// Starts at the opening parenthesis, after the caller has consumed COLUMNS, and takes the closing
// one too. NESTED calls it again: (id FOR ORDINALITY, NESTED PATH '$.x' COLUMNS (b INT PATH
// '$.b')) gives an ordinality column id and a nested column that holds b.
PResult<std::vector<JsonTableColumn>> Parser::parse_json_table_columns() {
  VIDU_TRY(expect(Tok::LParen, "'('"));
  std::vector<JsonTableColumn> cols;
  do {
    JsonTableColumn c;
    if (eat_kw(Kw::NESTED)) {
      c.kind = JsonTableColumn::Kind::Nested;
      eat_kw(Kw::PATH);
      c.path = VIDU_TRY(parse_literal_token());
      VIDU_TRY(expect_kw(Kw::COLUMNS));
      c.columns = VIDU_TRY(parse_json_table_columns());
    } else {
      c.name = VIDU_TRY(parse_ident());
      if (eat_kw(Kw::FOR)) {
        VIDU_TRY(expect_kw(Kw::ORDINALITY));
        c.kind = JsonTableColumn::Kind::Ordinality;
      } else {
        c.kind = JsonTableColumn::Kind::Named;
        c.type = VIDU_TRY(parse_type());
        c.exists = eat_kw(Kw::EXISTS);
        VIDU_TRY(expect_kw(Kw::PATH));
        c.path = VIDU_TRY(parse_literal_token());
        // ON EMPTY / ON ERROR behaviours are accepted and not kept.
        while (is_kw(Kw::NULL_) || is_kw(Kw::ERROR) || is_kw(Kw::DEFAULT)) {
          // DEFAULT carries an expression, while NULL and ERROR are single tokens that the loop
          // condition has already recognised. The loop lets both an ON EMPTY and an ON ERROR part
          // follow one column.
          if (eat_kw(Kw::DEFAULT))
            (void)VIDU_TRY(parse_expr());
          else
            next();
          VIDU_TRY(expect_kw(Kw::ON));
          if (!eat_kw(Kw::ERROR) && !eat_word("EMPTY")) return Err{expected("EMPTY or ERROR")};
        }
      }
    }
    cols.push_back(std::move(c));
  } while (eat(Tok::Comma));
  VIDU_TRY(expect(Tok::RParen, "')'"));
  return cols;
}

PResult<TableWithJoins> Parser::parse_table_with_joins() {
  TableWithJoins twj;
  VIDU_TRY(parse_table_with_joins(twj));
  return twj;
}

// Joins are kept as a flat list in source order: a JOIN b ON p LEFT JOIN c ON q gives the relation
// a and the joins b and c. Grouping other than left to right needs parentheses, which
// parse_table_factor_inner turns into a NestedJoin.
PResult<void> Parser::parse_table_with_joins(TableWithJoins& twj) {
  VIDU_TRY(parse_table_factor(twj.relation));
  while (true) {
    Join j;
    j.global = is_kw(Kw::GLOBAL) && (is(Tok::Word, 1));
    if (j.global) next();
    // GLOBAL and NATURAL are consumed before it is known that a join follows, so the last branch
    // must report an error if none does; simply ending the list would lose the word.
    bool natural = eat_kw(Kw::NATURAL);
    if (eat_kw(Kw::JOIN)) {
      j.op = Join::Op::Inner;
    } else if (is_kw(Kw::INNER) && is_kw(Kw::JOIN, 1)) {
      next();
      next();
      j.op = Join::Op::Inner;
    } else if ((is_kw(Kw::LEFT) || is_kw(Kw::RIGHT)) && (is_kw(Kw::SEMI, 1) || is_kw(Kw::ANTI, 1)) &&
               is_kw(Kw::JOIN, 2)) {
      // This case has to be tested before plain LEFT and RIGHT, which would consume the side and
      // then fail on SEMI or ANTI where they require JOIN.
      j.op = Join::Op::Other;
      j.other_op = upper_ascii(text(next()));
      j.other_op += " " + upper_ascii(text(next())) + " JOIN";
      next();
    } else if (is_kw(Kw::LEFT) || is_kw(Kw::RIGHT) || is_kw(Kw::FULL)) {
      // The operator is chosen before next(), because is_kw looks at the token under the cursor.
      j.op = is_kw(Kw::LEFT) ? Join::Op::Left : is_kw(Kw::RIGHT) ? Join::Op::Right : Join::Op::Full;
      next();
      eat_kw(Kw::OUTER);
      VIDU_TRY(expect_kw(Kw::JOIN));
    } else if (is_kw(Kw::CROSS) && is_kw(Kw::JOIN, 1)) {
      next();
      next();
      j.op = Join::Op::Cross;
    } else if ((is_kw(Kw::CROSS) || is_kw(Kw::OUTER)) && is_kw(Kw::APPLY, 1)) {
      j.op = Join::Op::Other;
      j.other_op = upper_ascii(text(next())) + " APPLY";
      next();
    } else if ((is_kw(Kw::SEMI) || is_kw(Kw::ANTI) || is_kw(Kw::ASOF)) && is_kw(Kw::JOIN, 1)) {
      j.op = Join::Op::Other;
      j.other_op = upper_ascii(text(next())) + " JOIN";
      next();
    } else if (is_word("STRAIGHT_JOIN")) {
      next();
      j.op = Join::Op::Other;
      j.other_op = "STRAIGHT_JOIN";
    } else {
      // No join operator follows, which is the normal end of the list unless a modifier has
      // already been consumed.
      if (natural) return Err{expected("JOIN after NATURAL")};
      if (j.global) return Err{expected("JOIN after GLOBAL")};
      break;
    }
    VIDU_TRY(parse_table_factor(j.relation));
    // NATURAL excludes a written condition, so ON or USING after it is not read. Without NATURAL,
    // ON and USING are optional for all operators here; a join with neither keeps the default
    // constraint.
    if (natural) {
      j.constraint = Join::Constraint::Natural;
    } else if (eat_kw(Kw::ON)) {
      j.constraint = Join::Constraint::On;
      j.on = VIDU_TRY(parse_expr());
    } else if (eat_kw(Kw::USING)) {
      j.constraint = Join::Constraint::Using;
      j.using_columns = VIDU_TRY(parse_paren_ident_list());
    }
    twj.joins.push_back(std::move(j));
  }
  return {};
}

}  // namespace viduvurar::sql::parser::detail
