// The canonical text of queries: WITH, set operations, SELECT blocks with
// their clauses, FROM items and joins.
#include "sql/parser/sql_printer_impl.hpp"

namespace viduvurar::sql::parser::detail {

// Prints whole queries and their parts into the string shared through o_. query writes the WITH
// list, hands the body to set_expr and then adds the trailing clauses; set_expr reaches select,
// which walks the projection, the FROM items and, through select_tail, the remaining clauses.
// Derived tables, CTEs and parenthesized bodies lead back to query, so the recursion follows the
// nesting of the tree. Clause order is fixed by the order of the code, and some clauses are stored
// as plain text and copied unchanged.
void Printer::wildcard_options(const std::vector<WildcardOption>& opts) {
  for (const WildcardOption& w : opts) {
    o_ += ' ';
    o_ += w.word;
    o_ += ' ';
    o_ += w.operand;
  }
}

void Printer::select_items(const std::vector<SelectItem>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) o_ += ", ";
    const SelectItem& it = items[i];
    switch (it.kind) {
      case SelectItem::Kind::Wildcard:
        o_ += '*';
        wildcard_options(it.wildcard_options);
        break;
      case SelectItem::Kind::QualifiedWildcard:
        name(it.qualifier);
        o_ += ".*";
        wildcard_options(it.wildcard_options);
        break;
      case SelectItem::Kind::ExprWildcard:
        expr(**it.expr);
        o_ += ".*";
        wildcard_options(it.wildcard_options);
        break;
      case SelectItem::Kind::Expr:
        expr(**it.expr);
        // The alias is printed with AS whether or not the source spelled it, so a word that could
        // be read as a keyword or operator stays an alias.
        if (it.alias) {
          o_ += " AS ";
          ident(*it.alias);
        }
        break;
    }
  }
}

// Brings its own leading blank and prints nothing for a missing alias, so callers can invoke it
// unconditionally. Name t with columns a and b gives AS t (a, b).
void Printer::alias(const std::optional<TableAlias>& a) {
  if (!a) return;
  o_ += " AS ";
  ident(a->name);
  if (!a->columns.empty()) {
    o_ += " (";
    idents(a->columns);
    o_ += ')';
  }
}

void Printer::json_columns(const std::vector<JsonTableColumn>& cols) {
  o_ += '(';
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i) o_ += ", ";
    const JsonTableColumn& c = cols[i];
    switch (c.kind) {
      case JsonTableColumn::Kind::Ordinality:
        ident(c.name);
        o_ += " FOR ORDINALITY";
        break;
      case JsonTableColumn::Kind::Named:
        ident(c.name);
        o_ += ' ';
        type(c.type);
        if (c.exists) o_ += " EXISTS";
        o_ += " PATH ";
        literal(c.path);
        break;
      case JsonTableColumn::Kind::Nested:
        o_ += "NESTED PATH ";
        literal(c.path);
        o_ += " COLUMNS ";
        // A nested column carries its own column list, printed by the same method with its own
        // parentheses, so any depth of nesting works: NESTED PATH '$.b' COLUMNS (...).
        json_columns(c.columns);
        break;
    }
  }
  o_ += ')';
}

void Printer::factor(const TableFactor& f) {
  std::visit(Overload{
                 [&](const tf::Table& t) {
                   if (t.lateral) o_ += "LATERAL ";
                   if (t.only) o_ += "ONLY ";
                   name(t.name);
                   json_path_steps(t.json_path, 0);
                   // Whether args is present matters, not whether it is empty: a plain table
                   // prints t, a table function without arguments prints t(). Settings sit inside
                   // the same parentheses and are therefore printed only along with args.
                   if (t.args) {
                     o_ += '(';
                     function_args(*t.args);
                     if (t.settings) {
                       // The comma is needed only after a real argument: f(SETTINGS a = 1) against
                       // f(x, SETTINGS a = 1).
                       o_ += t.args->empty() ? "SETTINGS " : ", SETTINGS ";
                       exprs(*t.settings);
                     }
                     o_ += ')';
                   }
                   if (t.partitions) o_ += " PARTITION (" + *t.partitions + ")";
                   if (t.version) {
                     o_ += " FOR SYSTEM_TIME AS OF ";
                     expr(**t.version);
                   }
                   if (t.with_ordinality) o_ += " WITH ORDINALITY";
                   alias(t.alias);
                   for (const std::string& h : t.index_hints) o_ += " " + h;
                   if (t.hints) o_ += " WITH (" + *t.hints + ")";
                   if (t.tablesample) o_ += " TABLESAMPLE " + *t.tablesample + " (0)";
                 },
                 [&](const tf::Derived& d) {
                   if (d.lateral) o_ += "LATERAL ";
                   o_ += '(';
                   query(*d.query);
                   o_ += ')';
                   alias(d.alias);
                 },
                 [&](const tf::JsonTable& j) {
                   o_ += "JSON_TABLE(";
                   expr(*j.source);
                   o_ += ", ";
                   literal(j.path);
                   o_ += " COLUMNS ";
                   json_columns(j.columns);
                   o_ += ')';
                   alias(j.alias);
                 },
                 [&](const tf::NestedJoin& n) {
                   o_ += '(';
                   // The parentheses keep a join group as one operand. Without them a JOIN (b JOIN
                   // c ON ...) ON ... would lose its grouping, because table_with_joins prints
                   // joins as a flat left-to-right list.
                   table_with_joins(*n.inner);
                   o_ += ')';
                   alias(n.alias);
                 },
                 [&](const tf::Other& x) {
                   // The stored text may follow another factor, which is printed first by
                   // recursion; the alias then applies to the combined item.
                   if (x.base) {
                     factor(**x.base);
                     o_ += ' ';
                   }
                   o_ += x.text;
                   alias(x.alias);
                 },
                 [&](const tf::Unnest& u) {
                   o_ += "UNNEST(";
                   exprs(u.args);
                   o_ += ')';
                   if (u.with_ordinality) o_ += " WITH ORDINALITY";
                   alias(u.alias);
                 },
             },
             f.node);
}

void Printer::table_with_joins(const TableWithJoins& t) {
  factor(t.relation);
  for (const Join& j : t.joins) {
    o_ += ' ';
    if (j.global) o_ += "GLOBAL ";
    // NATURAL stands before the join word, while ON and USING come after the joined relation, so
    // the constraint is examined in two places. A join with no constraint passes both and prints
    // neither.
    if (j.constraint == Join::Constraint::Natural) o_ += "NATURAL ";
    switch (j.op) {
      case Join::Op::Inner: o_ += "JOIN "; break;
      case Join::Op::Left: o_ += "LEFT JOIN "; break;
      case Join::Op::Right: o_ += "RIGHT JOIN "; break;
      case Join::Op::Full: o_ += "FULL JOIN "; break;
      case Join::Op::Cross: o_ += "CROSS JOIN "; break;
      case Join::Op::Other:
        o_ += j.other_op;
        o_ += ' ';
        break;
    }
    factor(j.relation);
    if (j.constraint == Join::Constraint::On) {
      o_ += " ON ";
      expr(**j.on);
    } else if (j.constraint == Join::Constraint::Using) {
      o_ += " USING (";
      idents(j.using_columns);
      o_ += ')';
    }
  }
}

void Printer::from_list(const std::vector<TableWithJoins>& v) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) o_ += ", ";
    table_with_joins(v[i]);
  }
}

void Printer::select(const Select& s) {
  // Keeps the FROM-first spelling: FROM t SELECT a, or just FROM t when no_select is set. In the
  // latter case the projection and the SELECT options are skipped, but the tail clauses still
  // follow.
  if (s.from_first) {
    o_ += "FROM ";
    from_list(s.from);
    if (s.no_select) {
      select_tail(s);
      return;
    }
    o_ += ' ';
  }
  o_ += "SELECT";
  if (s.hint) o_ += " " + *s.hint;
  switch (s.distinct) {
    case Select::Distinct::None: break;
    case Select::Distinct::All: o_ += " ALL"; break;
    case Select::Distinct::Distinct: o_ += " DISTINCT"; break;
    case Select::Distinct::On:
      o_ += " DISTINCT ON (";
      exprs(s.distinct_on);
      o_ += ')';
      break;
  }
  for (const std::string& m : s.modifiers) o_ += " " + m;
  if (s.top) {
    o_ += " TOP ";
    expr(**s.top);
  }
  if (s.value_mode) o_ += " AS " + *s.value_mode;
  // The blank belongs to the list, so an empty projection leaves SELECT with no trailing space
  // before the next clause.
  if (!s.projection.empty()) {
    o_ += ' ';
    select_items(s.projection);
  }
  if (s.exclude) o_ += " EXCLUDE " + *s.exclude;
  if (s.into) {
    o_ += " INTO ";
    name(*s.into);
  }
  // The from_first test prevents a second FROM, as the list was already written ahead of SELECT.
  if (!s.from_first && !s.from.empty()) {
    o_ += " FROM ";
    from_list(s.from);
  }
  select_tail(s);
}

// Shared by both exits of select, so FROM t WHERE a and SELECT b FROM t WHERE a print their
// clauses alike. Each clause starts with its own blank and can be absent without disturbing its
// neighbours; a new clause must be placed where the grammar expects it.
void Printer::select_tail(const Select& s) {
  for (const LateralView& v : s.lateral_views) {
    o_ += v.outer ? " LATERAL VIEW OUTER " : " LATERAL VIEW ";
    expr(*v.expr);
    if (v.table_alias) {
      o_ += ' ';
      ident(*v.table_alias);
    }
    for (size_t i = 0; i < v.columns.size(); ++i) {
      // The first column opens the list with AS and later ones follow a comma; with no columns, AS
      // is not printed at all.
      o_ += i ? ", " : " AS ";
      ident(v.columns[i]);
    }
  }
  if (s.prewhere) {
    o_ += " PREWHERE ";
    expr(**s.prewhere);
  }
  if (s.where) {
    o_ += " WHERE ";
    expr(**s.where);
  }
  if (s.start_with) {
    o_ += " START WITH ";
    expr(**s.start_with);
  }
  if (s.connect_by) {
    o_ += " CONNECT BY ";
    expr(**s.connect_by);
  }
  if (s.group_by_all) o_ += " GROUP BY ALL";
  if (!s.group_by.empty()) {
    o_ += " GROUP BY ";
    exprs(s.group_by);
  }
  for (const std::string& m : s.group_by_modifiers) o_ += " " + m;
  if (s.having) {
    o_ += " HAVING ";
    expr(**s.having);
  }
  if (!s.cluster_by.empty()) {
    o_ += " CLUSTER BY ";
    exprs(s.cluster_by);
  }
  if (!s.distribute_by.empty()) {
    o_ += " DISTRIBUTE BY ";
    exprs(s.distribute_by);
  }
  if (!s.sort_by.empty()) {
    o_ += " SORT BY ";
    order_by(s.sort_by);
  }
  if (!s.windows.empty()) {
    o_ += " WINDOW ";
    for (size_t i = 0; i < s.windows.size(); ++i) {
      if (i) o_ += ", ";
      ident(s.windows[i].name);
      o_ += " AS ";
      window(s.windows[i].spec);
    }
  }
  if (s.qualify) {
    o_ += " QUALIFY ";
    expr(**s.qualify);
  }
}

// Operands of a set operation get no parentheses here. Grouping such as a UNION (b EXCEPT c)
// depends on the operand being a boxed Query, which prints its own pair.
void Printer::set_expr(const SetExpr& s) {
  std::visit(Overload{
                 [&](const Select& x) { select(x); },
                 [&](const se::SetOp& x) {
                   set_expr(*x.left);
                   // Indexed by the numeric value of x.op, so the order must match that enum. ALL
                   // and DISTINCT are added only if stored, so a plain UNION is not rewritten as
                   // UNION DISTINCT.
                   static constexpr const char* kOps[] = {" UNION", " INTERSECT", " EXCEPT", " MINUS"};
                   o_ += kOps[static_cast<int>(x.op)];
                   if (x.quant == se::SetOp::Quant::All) o_ += " ALL";
                   if (x.quant == se::SetOp::Quant::Distinct) o_ += " DISTINCT";
                   if (x.by_name) o_ += " BY NAME";
                   o_ += ' ';
                   set_expr(*x.right);
                 },
                 [&](const Box<Query>& q) {
                   o_ += '(';
                   query(*q);
                   o_ += ')';
                 },
                 [&](const se::Values& v) {
                   o_ += "VALUES ";
                   for (size_t i = 0; i < v.rows.size(); ++i) {
                     if (i) o_ += ", ";
                     o_ += '(';
                     exprs(v.rows[i]);
                     o_ += ')';
                   }
                 },
                 [&](const se::Table& t) {
                   o_ += "TABLE ";
                   name(t.name);
                 },
                 [&](const Box<Statement>& st) { statement(*st); },
             },
             s.node);
}

void Printer::query(const Query& q) {
  if (q.with) {
    o_ += "WITH ";
    if (q.with->recursive) o_ += "RECURSIVE ";
    for (size_t i = 0; i < q.with->ctes.size(); ++i) {
      if (i) o_ += ", ";
      const Cte& c = q.with->ctes[i];
      ident(c.name);
      if (!c.columns.empty()) {
        o_ += " (";
        idents(c.columns);
        o_ += ')';
      }
      o_ += " AS ";
      // Three states: unset prints nothing and leaves the choice to the planner, true and false
      // print the explicit hint.
      if (c.materialized) o_ += *c.materialized ? "MATERIALIZED " : "NOT MATERIALIZED ";
      o_ += '(';
      query(*c.query);
      o_ += ')';
      if (c.from) {
        o_ += " FROM ";
        ident(*c.from);
      }
    }
    o_ += ' ';
  }
  set_expr(*q.body);
  if (q.order_by_all) o_ += " ORDER BY ALL";
  if (!q.order_by.empty()) {
    o_ += " ORDER BY ";
    order_by(q.order_by);
  }
  if (q.interpolate) o_ += " INTERPOLATE " + *q.interpolate;
  // In this form the offset comes first: limit 10 and offset 5 print LIMIT 5, 10. Both must be
  // set, as neither is tested.
  if (q.limit_comma) {
    o_ += " LIMIT ";
    expr(**q.offset);
    o_ += ", ";
    expr(**q.limit);
  } else {
    if (q.limit_all) o_ += " LIMIT ALL";
    if (q.limit) {
      o_ += " LIMIT ";
      expr(**q.limit);
      // The BY list qualifies the row count, so it is printed only with a limit and before OFFSET.
      if (!q.limit_by.empty()) {
        o_ += " BY ";
        exprs(q.limit_by);
      }
    }
    if (q.offset) {
      o_ += " OFFSET ";
      expr(**q.offset);
    }
  }
  if (q.fetch) {
    o_ += " FETCH FIRST ";
    // The quantity is optional, giving FETCH FIRST ROWS ONLY without one. The plural ROWS is used
    // for any count, so a quantity of 1 prints FETCH FIRST 1 ROWS ONLY.
    if (q.fetch->quantity) {
      expr(**q.fetch->quantity);
      o_ += ' ';
    }
    o_ += q.fetch->with_ties ? "ROWS WITH TIES" : "ROWS ONLY";
  }
  for (const LockClause& l : q.locks) {
    // The order must match the strength enum used as index. A query may carry several lock
    // clauses; each prints its own table list and wait mode.
    static constexpr const char* kStrength[] = {" FOR UPDATE", " FOR NO KEY UPDATE", " FOR SHARE",
                                                " FOR KEY SHARE"};
    o_ += kStrength[static_cast<int>(l.strength)];
    if (!l.of.empty()) {
      o_ += " OF ";
      for (size_t i = 0; i < l.of.size(); ++i) {
        if (i) o_ += ", ";
        name(l.of[i]);
      }
    }
    if (l.wait == LockClause::Wait::Nowait) o_ += " NOWAIT";
    if (l.wait == LockClause::Wait::SkipLocked) o_ += " SKIP LOCKED";
  }
  if (q.for_clause) o_ += " FOR " + *q.for_clause;
  if (q.settings) {
    o_ += " SETTINGS ";
    exprs(*q.settings);
  }
  if (q.format) {
    o_ += " FORMAT ";
    ident(*q.format);
  }
  // Pipe steps come last because they apply to the result of everything before them; each is
  // stored text behind its |> marker.
  for (const std::string& p : q.pipes) o_ += " |> " + p;
}

}  // namespace viduvurar::sql::parser::detail
