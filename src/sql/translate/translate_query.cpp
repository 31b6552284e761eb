/*
 * Turns a parsed query into the engine's tree, answering any form the engine does not run with an
 * error that names it. translate_select_query takes a whole query, WITH list first, then hands the
 * rest to translate_query, which translates the body through translate_set_expr before attaching
 * ORDER BY, LIMIT and OFFSET. Set operations recurse on their two sides, and a SELECT block
 * collects its FROM items, joins, columns and filters in translate_select_into. Derived tables
 * lead back to translate_select_query, so set expressions and FROM items count their nesting
 * against the thread's shared depth limit. The first error met ends the translation, so the order
 * of the checks decides which one is reported.
 */
#include "sql/translate/translate_query.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "sql/limits.hpp"
#include "sql/parser/sql_printer.hpp"
#include "sql/translate/translate_statement.hpp"

namespace viduvurar::sql {

namespace ps = parser;

// Returns the definitions in written order, paired with the RECURSIVE flag, which belongs to the
// WITH as a whole and not to a single query.
Result<std::pair<std::vector<CteDefinition>, bool>, SqlError> translate_with(const ps::With& w) {
  // Each WITH query is planned against the ones before it, so their number
  // is bounded before any work.
  if (w.ctes.size() > kMaxWithQueries)
    return Err{SqlError::plan(
        fmt::format("WITH holds {} queries, more than the limit of {}", w.ctes.size(), kMaxWithQueries))};
  std::vector<CteDefinition> ctes;
  ctes.reserve(w.ctes.size());
  std::unordered_set<std::string> seen;
  for (const ps::Cte& c : w.ctes) {
    if (c.from) return Err{SqlError::unsupported("CTE FROM")};
    if (c.materialized) return Err{SqlError::unsupported("CTE materialization directive")};
    // translate_query does not read the `with` of the query it is given, so without this refusal
    // the inner WITH would vanish silently.
    if (c.query->with) return Err{SqlError::unsupported("nested WITH in CTE body")};
    // Names are folded before the duplicate test, so `WITH a AS (...), A AS (...)` is refused as a
    // duplicate of "a".
    std::string name = ascii_lower(c.name.value);
    if (!seen.insert(name).second) return Err{SqlError::duplicate_cte_name(name)};
    CteDefinition def;
    // The set holds its own copy of the name, so it can be moved out here.
    def.name = std::move(name);
    def.column_aliases = lowercase_name_list(c.columns);
    def.body = VIDU_TRY(translate_query(*c.query));
    ctes.push_back(std::move(def));
  }
  return std::pair{std::move(ctes), w.recursive};
}

// The entry point for queries that may carry their own WITH; translate_query alone would drop it.
// Without a WITH, `ctes` stays empty and `recursive` keeps its default.
Result<SelectQuery, SqlError> translate_select_query(const ps::Query& q) {
  SelectQuery out;
  if (q.with) {
    auto [ctes, recursive] = VIDU_TRY(translate_with(*q.with));
    out.ctes = std::move(ctes);
    out.recursive = recursive;
  }
  out.body = VIDU_TRY(translate_query(q));
  return out;
}

// Nothing later in the translation reads these clauses, so each must be refused here; otherwise
// the query would run as if the clause had not been written. ORDER BY ALL is refused separately in
// translate_query, after the body.
Result<void, SqlError> check_query_unsupported(const ps::Query& q) {
  if (q.fetch) return Err{SqlError::unsupported("FETCH")};
  if (!q.locks.empty()) return Err{SqlError::unsupported("query locking clause")};
  if (q.for_clause) return Err{SqlError::unsupported("query FOR clause")};
  if (q.settings) return Err{SqlError::unsupported("query SETTINGS")};
  if (q.format) return Err{SqlError::unsupported("query FORMAT")};
  if (!q.pipes.empty()) return Err{SqlError::unsupported("query pipe operators")};
  if (q.interpolate) return Err{SqlError::unsupported("ORDER BY INTERPOLATE")};
  if (!q.limit_by.empty()) return Err{SqlError::unsupported("LIMIT BY")};
  return {};
}

namespace {

// ORDER BY n or ORDER BY -n: the zero-based output position.
Result<void, SqlError> apply_order_by_positions(std::vector<OrderByItem>& items) {
  // Only an integer literal, bare or under one minus sign, counts as a position. `ORDER BY 2`
  // stores output_ordinal 1, while 0 and -2 are out of range. Anything else, such as `1 + 1`,
  // stays an ordinary sort expression. There is no upper check here, as the number of output
  // columns is not passed in.
  for (OrderByItem& item : items) {
    std::optional<std::int64_t> n;
    if (const auto* lit = item.expr->as<ex::Literal>(); lit && lit->value.is(ValueTag::Integer)) {
      n = lit->value.as_int();
    } else if (const auto* u = item.expr->as<ex::UnaryOp>(); u && u->op == UnaryOpKind::Neg) {
      if (const auto* l = u->expr->as<ex::Literal>(); l && l->value.is(ValueTag::Integer)) {
        std::int64_t v = l->value.as_int();
        // Negating the smallest 64-bit integer would overflow, which is undefined behaviour, so
        // that one value becomes the largest integer instead.
        n = v == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : -v;
      }
    }
    if (!n) continue;
    if (*n < 1) return Err{SqlError::invalid_value(fmt::format("ORDER BY position {} out of range", *n))};
    item.output_ordinal = static_cast<std::uint64_t>(*n - 1);
  }
  return {};
}

// True for the bodies that translate_query must return as they are, with no sorting or limit
// attached.
bool is_dml_body(const SelectBody& b) {
  return b.as<InsertStmt>() || b.as<UpdateStmt>() || b.as<DeleteStmt>();
}

}  // namespace

// Replaces a sort item that is just a column name with the select expression carrying that alias.
// For `SELECT a + b AS Total ... ORDER BY total` the item becomes `a + b` with output_name
// "Total", spelled as in the select list. A name inside a larger expression, as in `total + 1`, is
// not looked up, and a name matching no alias stays a column reference.
Result<std::vector<OrderByItem>, SqlError> resolve_order_by_aliases(std::vector<OrderByItem> items,
                                                                    const std::vector<SelectItem>& columns) {
  for (OrderByItem& item : items) {
    const auto* col = item.expr->as<ex::Column>();
    if (!col) continue;
    const SelectItem* match = nullptr;
    for (const SelectItem& s : columns) {
      if (s.kind != SelectItem::Kind::Expr || !s.alias || !ascii_iequals(*s.alias, col->name)) continue;
      // Two select items with the same alias, ignoring ASCII case, make the name ambiguous even
      // when their expressions are identical.
      if (match) return Err{SqlError::ambiguous_column(col->name)};
      match = &s;
    }
    if (match) {
      // Copied, not moved: the select list is const and still needs its expression.
      item.expr = **match->expr;
      item.output_name = *match->alias;
    }
  }
  return items;
}

// Does not look at `q.with`, so every caller has to deal with it first: translate_select_query
// translates it, while translate_with and translate_subquery refuse it.
Result<SelectBody, SqlError> translate_query(const ps::Query& q) {
  VIDU_TRY(check_query_unsupported(q));
  // The body comes first because its kind decides where the trailing clauses go, and a SELECT's
  // columns are needed to resolve the ORDER BY aliases.
  SelectBody body = VIDU_TRY(translate_set_expr(*q.body));
  if (q.order_by_all) return Err{SqlError::unsupported("ORDER BY ALL")};
  std::vector<OrderByItem> order_by = VIDU_TRY(translate_order_by_items(q.order_by));
  VIDU_TRY(apply_order_by_positions(order_by));
  std::optional<Box<Expr>> limit, offset;
  if (q.limit) limit = VIDU_TRY(translate_expr(**q.limit));
  if (q.offset) offset = VIDU_TRY(translate_expr(**q.offset));
  if (is_dml_body(body)) {
    if (!order_by.empty() || limit || offset)
      return Err{SqlError::parse("ORDER BY / LIMIT / OFFSET not allowed on DML CTE body")};
    return body;
  }
  // For a set operation the clauses apply to the combined result, so they sit on the compound node
  // and not on either side. Positions are already resolved, but names are left as column
  // references, since there is no single select list to match them with.
  if (auto* c = body.as<CompoundSelect>()) {
    c->order_by = std::move(order_by);
    c->limit = std::move(limit);
    c->offset = std::move(offset);
    return body;
  }
  // Used without a null test: translate_set_expr yields only a SELECT, a compound or one of the
  // three DML statements, and the last two cases have returned above.
  SelectStmt* s = body.as<SelectStmt>();
  s->order_by = VIDU_TRY(resolve_order_by_aliases(std::move(order_by), s->columns));
  s->limit = std::move(limit);
  s->offset = std::move(offset);
  return body;
}

// Every set operation adds one level while its sides are translated. The guard gives the level
// back on each return, so the left and right sides start from the same depth and do not add up.
Result<SelectBody, SqlError> translate_set_expr(const ps::SetExpr& s) {
  ExprDepthGuard guard(1);
  if (guard.exceeded()) return Err{expr_depth_error()};
  if (const auto* sel = std::get_if<ps::Select>(&s.node)) {
    Box<SelectStmt> out;
    VIDU_TRY(translate_select_into(*sel, *out));
    return SelectBody{std::move(out)};
  }
  if (const auto* op = std::get_if<ps::se::SetOp>(&s.node)) {
    if (op->by_name) return Err{SqlError::unsupported("BY NAME set operations")};
    CompoundSelect c;
    // Only an explicit ALL keeps duplicates; every other quantifier, including none, leaves the
    // flag false.
    c.all = op->quant == ps::se::SetOp::Quant::All;
    switch (op->op) {
      case ps::se::SetOp::Op::Union: c.op = SetOperator::Union; break;
      case ps::se::SetOp::Op::Intersect: c.op = SetOperator::Intersect; break;
      case ps::se::SetOp::Op::Except:
      // MINUS is another spelling of EXCEPT, so both become the same operator.
      case ps::se::SetOp::Op::Minus: c.op = SetOperator::Except; break;
    }
    c.left = VIDU_TRY(translate_set_expr(*op->left));
    c.right = VIDU_TRY(translate_set_expr(*op->right));
    return SelectBody{Box<CompoundSelect>(std::move(c))};
  }
  // A data-changing statement used as a query body. The parsed kind selects the expected result
  // and the translated statement is then checked against it, because translate_statement returns a
  // general Statement. Whatever is neither INSERT nor UPDATE must come out as a DELETE or is
  // refused.
  if (const auto* st = std::get_if<Box<ps::Statement>>(&s.node)) {
    const ps::Statement& inner = **st;
    Statement out = VIDU_TRY(translate_statement(inner));
    if (inner.as<ps::st::Insert>()) {
      if (auto* i = out.as<InsertStmt>()) return SelectBody{Box<InsertStmt>(std::move(*i))};
      return Err{SqlError::parse("expected INSERT in WITH-DML body")};
    }
    if (inner.as<ps::st::Update>()) {
      if (auto* u = out.as<UpdateStmt>()) return SelectBody{Box<UpdateStmt>(std::move(*u))};
      return Err{SqlError::parse("expected UPDATE in WITH-DML body")};
    }
    if (auto* d = out.as<DeleteStmt>()) return SelectBody{Box<DeleteStmt>(std::move(*d))};
    return Err{SqlError::parse("expected DELETE in WITH-DML body")};
  }
  return Err{SqlError::unsupported("unsupported set expression")};
}

// For places that take a single SELECT block, so the result is a bare SelectStmt. It has no slot
// for a WITH list here, which is why one is refused up front, as are set operations and DML
// bodies.
Result<SelectStmt, SqlError> translate_subquery(const ps::Query& q) {
  if (q.with) return Err{SqlError::unsupported("CTEs in subqueries")};
  SelectBody body = VIDU_TRY(translate_query(q));
  if (auto* s = body.as<SelectStmt>()) return std::move(*s);
  if (body.as<CompoundSelect>()) return Err{SqlError::unsupported("UNION/INTERSECT/EXCEPT in subqueries")};
  return Err{SqlError::unsupported("WITH-DML inside subqueries (PG forbids)")};
}

// ------------------------------------------------------------ SELECT blocks

Result<void, SqlError> check_wildcard_options(const std::vector<ps::WildcardOption>& options) {
  // The outer loop runs over this list, so the word reported follows this order and not the
  // written one: `* RENAME ... EXCLUDE ...` names EXCLUDE.
  static constexpr std::string_view kOrder[] = {"ILIKE", "EXCLUDE", "EXCEPT", "REPLACE", "RENAME"};
  for (std::string_view word : kOrder)
    for (const ps::WildcardOption& o : options)
      if (o.word == word) return Err{SqlError::unsupported("wildcard " + std::string(word))};
  return {};
}

Result<SelectItem, SqlError> translate_select_item(const ps::SelectItem& item) {
  switch (item.kind) {
    case ps::SelectItem::Kind::Wildcard:
      VIDU_TRY(check_wildcard_options(item.wildcard_options));
      return SelectItem::all_columns();
    case ps::SelectItem::Kind::QualifiedWildcard:
    case ps::SelectItem::Kind::ExprWildcard:
      return Err{SqlError::unsupported("qualified wildcard (table.*)")};
    case ps::SelectItem::Kind::Expr: break;
  }
  Expr e = VIDU_TRY(translate_expr(**item.expr));
  std::optional<std::string> alias;
  // The alias keeps its written case, unlike WITH names, which are folded;
  // resolve_order_by_aliases ignores case when it compares.
  if (item.alias) alias = item.alias->value;
  return SelectItem::of(std::move(e), std::move(alias));
}

namespace {

// Accepts quoted and dollar-quoted strings and returns their text as it stands, without checking
// that it is a valid path.
Result<std::string, SqlError> json_path_text(const ps::Literal& lit) {
  if (lit.kind == ps::Literal::Kind::String || lit.kind == ps::Literal::Kind::DollarString) return lit.text;
  return Err{SqlError::unsupported("JSON_TABLE path must be a string literal, got: " + ps::to_sql(lit))};
}

// Builds the columns in written order and calls itself for NESTED ones, so the result mirrors the
// nesting of the COLUMNS clauses.
Result<std::vector<JsonTableColumn>, SqlError> translate_json_table_columns(
    const std::vector<ps::JsonTableColumn>& cols) {
  std::vector<JsonTableColumn> out;
  for (const auto& c : cols) {
    JsonTableColumn j;
    switch (c.kind) {
      case ps::JsonTableColumn::Kind::Ordinality:
        j.kind = JsonTableColumn::Kind::Ordinality;
        j.name = c.name.value;
        break;
      case ps::JsonTableColumn::Kind::Named:
        j.kind = JsonTableColumn::Kind::Named;
        j.name = c.name.value;
        j.ty = VIDU_TRY(translate_data_type(c.type));
        j.path = VIDU_TRY(json_path_text(c.path));
        j.exists = c.exists;
        break;
      // A nested entry is only a path with its own columns, so its name and type keep their
      // defaults.
      case ps::JsonTableColumn::Kind::Nested:
        j.kind = JsonTableColumn::Kind::Nested;
        j.path = VIDU_TRY(json_path_text(c.path));
        j.columns = VIDU_TRY(translate_json_table_columns(c.columns));
        break;
    }
    out.push_back(std::move(j));
  }
  return out;
}

bool body_is_dml(const SelectBody& b) {
  return b.as<InsertStmt>() || b.as<UpdateStmt>() || b.as<DeleteStmt>();
}

}  // namespace

// Describes one FROM source in a neutral FromItem, which translate_select_into or translate_join
// then moves into the statement. A plain table sets name and alias; a derived table or JSON_TABLE
// also fills its own field and uses its alias as the name.
Result<FromItem, SqlError> translate_from_item(const ps::TableFactor& f) {
  ExprDepthGuard guard(1);
  if (guard.exceeded()) return Err{expr_depth_error()};
  FromItem item;
  if (const auto* t = std::get_if<ps::tf::Table>(&f.node)) {
    if (t->lateral) return Err{SqlError::unsupported("non-table FROM source")};
    if (t->hints) return Err{SqlError::unsupported("table hints")};
    if (t->version) return Err{SqlError::unsupported("table version")};
    if (t->with_ordinality) return Err{SqlError::unsupported("WITH ORDINALITY")};
    if (t->partitions) return Err{SqlError::unsupported("table partitions")};
    if (!t->json_path.empty()) return Err{SqlError::unsupported("table JSON path")};
    if (t->tablesample) return Err{SqlError::unsupported("TABLESAMPLE")};
    if (!t->index_hints.empty()) return Err{SqlError::unsupported("table index hints")};
    if (t->alias) {
      if (!t->alias->columns.empty()) return Err{SqlError::unsupported("table column aliases")};
      item.alias = t->alias->name.value;
    }
    item.name = object_name_to_string(t->name);
    if (t->settings) return Err{SqlError::unsupported("table function SETTINGS")};
    // `args` is set even for an empty list, which keeps the call `f()` distinct from the plain
    // table `f`.
    if (t->args) {
      std::vector<Expr> args;
      for (const ps::FunctionArg& a : *t->args) {
        if (a.name || a.kind != ps::FunctionArg::Kind::Expr)
          return Err{SqlError::unsupported("non-positional table function argument")};
        args.push_back(VIDU_TRY(translate_expr(**a.value)));
      }
      item.args = std::move(args);
    }
    return item;
  }
  if (const auto* d = std::get_if<ps::tf::Derived>(&f.node)) {
    // The alias is the only name a derived table has, and it is dereferenced below, so it must be
    // present.
    if (!d->alias) return Err{SqlError::unsupported("derived table requires alias")};
    if (!d->alias->columns.empty()) return Err{SqlError::unsupported("table column aliases")};
    // Unlike translate_subquery, this route allows the derived table its own WITH and set
    // operations.
    SelectQuery q = VIDU_TRY(translate_select_query(*d->query));
    if (body_is_dml(q.body)) return Err{SqlError::unsupported("INSERT, UPDATE or DELETE as a derived table")};
    // The DML test on the body does not see the WITH list, so a data-changing WITH query has to be
    // looked for separately.
    for (const CteDefinition& c : q.ctes)
      if (body_is_dml(c.body)) return Err{SqlError::unsupported("WITH-DML inside subqueries (PG forbids)")};
    item.name = d->alias->name.value;
    item.subquery = DerivedTable{std::move(q), d->lateral, d->alias->name.value};
    return item;
  }
  if (const auto* j = std::get_if<ps::tf::JsonTable>(&f.node)) {
    item.name = "json_table";
    if (j->alias) {
      if (!j->alias->columns.empty()) return Err{SqlError::unsupported("table column aliases")};
      item.name = j->alias->name.value;
    }
    JsonTableSpec spec;
    spec.source = VIDU_TRY(translate_expr(*j->source));
    spec.root_path = VIDU_TRY(json_path_text(j->path));
    spec.columns = VIDU_TRY(translate_json_table_columns(j->columns));
    item.json_table = std::move(spec);
    return item;
  }
  return Err{SqlError::unsupported("non-table FROM source")};
}

// The joined relation is translated before its constraint, so an error in the relation is reported
// ahead of an unsupported USING or NATURAL.
Result<JoinClause, SqlError> translate_join(const ps::Join& j) {
  if (j.global) return Err{SqlError::unsupported("GLOBAL JOIN")};
  JoinClause out;
  switch (j.op) {
    case ps::Join::Op::Inner: out.join_type = JoinType::Inner; break;
    case ps::Join::Op::Left: out.join_type = JoinType::Left; break;
    case ps::Join::Op::Right: out.join_type = JoinType::Right; break;
    case ps::Join::Op::Full: out.join_type = JoinType::FullOuter; break;
    case ps::Join::Op::Cross: out.join_type = JoinType::Cross; break;
    case ps::Join::Op::Other: return Err{SqlError::unsupported("join type: " + j.other_op)};
  }
  FromItem item = VIDU_TRY(translate_from_item(j.relation));
  // The JoinClause built below receives only the table reference and the subquery, so a JSON_TABLE
  // would be lost if it got past this point.
  if (item.json_table) return Err{SqlError::unsupported("JSON_TABLE on right side of JOIN")};
  switch (j.constraint) {
    case ps::Join::Constraint::On: out.on_clause = VIDU_TRY(translate_expr(**j.on)); break;
    case ps::Join::Constraint::Using: {
      std::string cols;
      // Rebuilds the column list for the message, for example "USING (a, b)".
      for (const auto& c : j.using_columns) cols += (cols.empty() ? "" : ", ") + ps::to_sql(c);
      return Err{SqlError::unsupported("join constraint: USING (" + cols + ")")};
    }
    case ps::Join::Constraint::Natural: return Err{SqlError::unsupported("join constraint: NATURAL")};
    // Without a constraint on_clause stays unset, whatever the join type.
    case ps::Join::Constraint::None: break;
  }
  out.table = TableRef{std::move(item.name), std::move(item.alias), std::move(item.args)};
  if (item.subquery) out.subquery = std::move(*item.subquery);
  return out;
}

// Fills `out` in place. On an error it may be left partly filled, so the caller must discard it,
// as translate_set_expr does with its local box.
Result<void, SqlError> translate_select_into(const ps::Select& s, SelectStmt& out) {
  if (s.hint) return Err{SqlError::unsupported("SELECT optimizer hints")};
  if (!s.modifiers.empty()) return Err{SqlError::unsupported("SELECT modifiers")};
  if (s.top) return Err{SqlError::unsupported("SELECT TOP")};
  if (s.exclude) return Err{SqlError::unsupported("SELECT EXCLUDE")};
  if (s.into) return Err{SqlError::unsupported("SELECT INTO")};
  if (!s.lateral_views.empty()) return Err{SqlError::unsupported("LATERAL VIEW")};
  if (s.prewhere) return Err{SqlError::unsupported("PREWHERE")};
  if (s.connect_by || s.start_with) return Err{SqlError::unsupported("CONNECT BY")};
  if (!s.cluster_by.empty()) return Err{SqlError::unsupported("CLUSTER BY")};
  if (!s.distribute_by.empty()) return Err{SqlError::unsupported("DISTRIBUTE BY")};
  if (!s.sort_by.empty()) return Err{SqlError::unsupported("SORT BY")};
  if (!s.windows.empty()) return Err{SqlError::unsupported("WINDOW definitions")};
  if (s.qualify) return Err{SqlError::unsupported("QUALIFY")};
  if (s.value_mode) return Err{SqlError::unsupported("SELECT value table mode")};
  if (s.no_select) return Err{SqlError::unsupported("FROM without SELECT")};
  switch (s.distinct) {
    case ps::Select::Distinct::None:
    case ps::Select::Distinct::All: out.distinct = false; break;
    case ps::Select::Distinct::Distinct: out.distinct = true; break;
    case ps::Select::Distinct::On: return Err{SqlError::unsupported("DISTINCT ON")};
  }
  bool first = true;
  // The first source becomes `from`, and everything after it goes into one flat list of joins in
  // written order. `FROM a JOIN b ON x, c` gives from = a and joins = [b inner, c cross]. An empty
  // FROM, as in `SELECT 1`, leaves these fields at their defaults.
  for (const ps::TableWithJoins& twj : s.from) {
    FromItem item = VIDU_TRY(translate_from_item(twj.relation));
    if (first) {
      out.from = std::move(item.name);
      out.from_alias = std::move(item.alias);
      out.from_args = std::move(item.args);
      if (item.subquery) out.from_subquery = std::move(*item.subquery);
      if (item.json_table) out.from_json_table = std::move(*item.json_table);
      first = false;
    } else {
      if (item.json_table)
        return Err{SqlError::unsupported("JSON_TABLE in extra FROM positions not supported")};
      JoinClause j;
      // A comma between FROM sources means a cross join, so it needs no ON clause.
      j.join_type = JoinType::Cross;
      j.table = TableRef{std::move(item.name), std::move(item.alias), std::move(item.args)};
      if (item.subquery) j.subquery = std::move(*item.subquery);
      out.joins.push_back(std::move(j));
    }
    for (const ps::Join& join : twj.joins) out.joins.push_back(VIDU_TRY(translate_join(join)));
  }
  // RIGHT and FULL joins also output right-hand rows that match nothing on the left, but a LATERAL
  // subquery is evaluated for a given left row, so the two cannot be combined. The check runs once
  // all joins are collected.
  for (const JoinClause& j : out.joins) {
    if (j.subquery && (*j.subquery)->lateral &&
        (j.join_type == JoinType::Right || j.join_type == JoinType::FullOuter))
      return Err{
          SqlError::unsupported("LATERAL is not allowed on the right side of RIGHT JOIN or FULL OUTER JOIN")};
  }
  for (const ps::SelectItem& item : s.projection)
    out.columns.push_back(VIDU_TRY(translate_select_item(item)));
  if (s.where) out.where_clause = VIDU_TRY(translate_expr(**s.where));
  // Checked only after FROM, the columns and WHERE, so an error in any of those is reported first.
  if (s.group_by_all) return Err{SqlError::unsupported("GROUP BY ALL")};
  if (!s.group_by_modifiers.empty()) return Err{SqlError::unsupported("GROUP BY modifiers")};
  out.group_by = VIDU_TRY(translate_expr_list(s.group_by));
  if (s.having) out.having = VIDU_TRY(translate_expr(**s.having));
  return {};
}

}  // namespace viduvurar::sql
