#include "sql/exec/select/correlated_inner_names.hpp"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "sql/catalog/lookup.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/eval/json_rows.hpp"
#include "sql/exec/select/named_sources.hpp"
#include "sql/exec/select/views.hpp"
#include "sql/exec/table_function_source.hpp"
#include "sql/translate/classify.hpp"
#include "sql/tree/expr_sql.hpp"
#include "sql/tree/walk.hpp"

namespace viduvurar::exec::correlated_detail {

namespace {

void add_name(std::unordered_set<std::string>& names, std::string_view name) {
  if (!name.empty()) names.insert(eval::to_ascii_lowercase(name));
}

// Collects the names of a block and, unless `own_block`, of every block
// nested in it. With `own_block` the names are those the block's own
// expressions see of it: its FROM and JOIN items (a derived table by its
// alias and the columns its body gives, but never the qualifiers inside that
// body, which only the body sees) and its output names; the blocks of the
// subqueries in its expressions are left to InnerScopeWalk.
class InnerNameCollector {
 public:
  // With `arguments_of`, the names that block's FROM call (or JSON_TABLE)
  // arguments see: neither the columns of the call itself nor the block's
  // output names. `ctes`: the CTE names in scope (lowercased).
  InnerNameCollector(const OuterLayout& outer, InnerNames& out, const sql::SelectStmt* arguments_of = nullptr,
                     bool own_block = false, const std::vector<std::string>* ctes = nullptr)
      : outer_(outer), out_(out), arguments_of_(arguments_of), own_block_(own_block) {
    if (ctes) ctes_.insert(ctes->begin(), ctes->end());
  }

  // `source_body`: the block is the body of a derived table or CTE, whose
  // output names are the columns of that source; a subquery's own output
  // names are only its aliases (a bare outer column as an item names its
  // output after itself, yet stays the outer row's).
  void block(const sql::SelectStmt& s, bool source_body = false) {
    // An alias hides the table's own name.
    add_name(out_.qualifiers, s.from_alias ? *s.from_alias : s.from);
    if (&s == arguments_of_) {
    } else if (s.from_json_table) {
      for (const std::string& c : eval::json_table_column_names((*s.from_json_table)->columns))
        add_name(out_.columns, c);
    } else if (!s.from_subquery) {
      source(s.from, s.from_args ? &*s.from_args : nullptr);
    }
    if (s.from_subquery) {
      add_name(out_.qualifiers, (*s.from_subquery)->alias);
      derived(*(*s.from_subquery)->query);
    }
    for (const sql::JoinClause& j : s.joins) {
      add_name(out_.qualifiers, j.table.alias ? *j.table.alias : j.table.name);
      if (j.subquery) {
        add_name(out_.qualifiers, (*j.subquery)->alias);
        derived(*(*j.subquery)->query);
      } else {
        source(j.table.name, j.table.args ? &*j.table.args : nullptr);
      }
    }
    if (&s != arguments_of_) output_names(s, source_body);
    if (own_block_) return;
    sql::walk_select_exprs(s, [&](const sql::Expr& slot) {
      sql::walk_expr(slot, [&](const sql::Expr& e) {
        if (const sql::SelectStmt* nested = subquery_block(e)) block(*nested);
      }, false);
    });
  }

 private:
  void body(const sql::SelectBody& b) {
    if (const auto* s = b.as<sql::SelectStmt>()) {
      block(*s, true);
    } else if (const auto* c = b.as<sql::CompoundSelect>()) {
      body(*c->left);
      body(*c->right);
    } else {
      out_.open = true;
    }
  }

  void query(const sql::SelectQuery& q) {
    ctes(q);
    body(q.body);
  }

  // A derived table's body: in own-block mode only its output names (its
  // first block's); open when they are not known.
  void derived(const sql::SelectQuery& q) {
    if (!own_block_) return query(q);
    std::vector<const sql::CteDefinition*> scope;
    std::optional<std::vector<std::string>> names;
    if (outer_.catalog) names = ordered_query_columns(q, scope);
    if (!names) {
      out_.open = true;
      return;
    }
    for (const std::string& n : *names) add_name(out_.columns, n);
  }

 public:
  // A query's CTEs: their names, column lists and bodies' names.
  void ctes(const sql::SelectQuery& q) {
    for (const sql::CteDefinition& c : q.ctes) {
      add_name(out_.qualifiers, c.name);
      ctes_.insert(eval::to_ascii_lowercase(c.name));
      for (const std::string& a : c.column_aliases) add_name(out_.columns, a);
      body(c.body);
    }
  }

 private:
  // The names a block's items give its output (a derived table's columns),
  // or with `source_body` false only the aliases.
  void output_names(const sql::SelectStmt& s, bool source_body) {
    for (const sql::SelectItem& item : s.columns) {
      if (item.alias) add_name(out_.columns, *item.alias);
      if (!source_body || item.kind != sql::SelectItem::Kind::Expr) continue;  // the sources' columns are in already
      if (const auto* c = (*item.expr)->as<sql::ex::Column>()) add_name(out_.columns, c->name);
      else if (const auto* q = (*item.expr)->as<sql::ex::QualifiedColumn>()) add_name(out_.columns, q->column);
      else if (!item.alias) add_name(out_.columns, sql::expr_to_sql(**item.expr));
    }
  }

  // A FROM name, or a call when `args` is given: a table function's columns
  // are known before it runs (a name that is none, called without
  // arguments, is an ordinary source).
  void source(const std::string& name, const std::vector<sql::Expr>* args) {
    if (name.empty()) return;
    if (!outer_.catalog) {
      out_.open = true;
      return;
    }
    if (args) {
      if (const auto columns = bind::table_function_columns(*outer_.catalog, name, *args)) {
        for (const std::string& c : *columns) add_name(out_.columns, c);
        return;
      }
      if (!args->empty()) {
        out_.open = true;
        return;
      }
    }
    const std::string lowered = eval::to_ascii_lowercase(name);
    if (ctes_.count(lowered)) return;
    if (outer_.named)
      if (SharedResult r = lookup_by_name(*outer_.named, lowered)) {
        for (const std::string& c : r->columns) add_name(out_.columns, c);
        return;
      }
    if (const sql::TableSchema* t = catalog::find_table(*outer_.catalog, lowered)) {
      for (const sql::ColumnDef& c : t->columns) add_name(out_.columns, c.name);
      return;
    }
    if (const catalog::ViewDefinition* v = catalog::find_view(*outer_.catalog, lowered)) {
      if (!v->column_aliases.empty()) {
        // The list renames the first columns only; the others keep their
        // names (surplus names are ignored).
        const std::optional<std::vector<std::string>> names = ordered_view_columns(*v, lowered);
        if (!names) {
          out_.open = true;
          return;
        }
        for (std::size_t i = 0; i < names->size(); ++i)
          add_name(out_.columns, i < v->column_aliases.size() ? v->column_aliases[i] : (*names)[i]);
        return;
      }
      if (const std::optional<std::vector<std::string>> names = ordered_view_columns(*v, lowered)) {
        for (const std::string& c : *names) add_name(out_.columns, c);
        return;
      }
      if (view_columns(*v, lowered)) return;
    } else if (const catalog::SystemTableEntry* system = bind::resolve_relation_name(lowered, *outer_.catalog)) {
      for (std::string_view c : system->columns) add_name(out_.columns, c);
      return;
    }
    out_.open = true;
  }

  // A view without a column list answers to its query's output names (its
  // first block's, for a set operation): aliases, the names of plain column
  // items, the SQL text of other items, and for a wildcard the columns of the
  // block's sources. False when they are not known: the stored text does not
  // parse as a query, a wildcard's source is not known, or the view is met
  // again while its own names are collected.
  bool view_columns(const catalog::ViewDefinition& view, const std::string& lowered) {
    if (views_.count(lowered)) return false;
    Result<sql::SelectQuery, sql::SqlError> q = parse_view_query(view);
    if (!q) return false;
    const sql::SelectBody* body = &q->body;
    while (const auto* c = body->as<sql::CompoundSelect>()) body = &*c->left;
    const auto* first = body->as<sql::SelectStmt>();
    if (!first) return false;
    for (const sql::SelectItem& item : first->columns) {
      if (const std::optional<std::string> name = item_name(item)) {
        add_name(out_.columns, *name);
      } else {
        InnerNames names;
        InnerNameCollector nested(outer_, names);
        nested.views_ = views_;
        nested.views_.insert(lowered);
        nested.ctes(*q);
        nested.block(*first, true);
        if (names.open) return false;
        out_.columns.insert(names.columns.begin(), names.columns.end());
      }
    }
    return true;
  }

  // The name an item gives its output column; none for a wildcard.
  static std::optional<std::string> item_name(const sql::SelectItem& item) {
    if (item.alias) return *item.alias;
    if (item.kind != sql::SelectItem::Kind::Expr) return std::nullopt;
    if (const auto* c = (*item.expr)->as<sql::ex::Column>()) return c->name;
    if (const auto* qc = (*item.expr)->as<sql::ex::QualifiedColumn>()) return qc->column;
    return sql::expr_to_sql(**item.expr);
  }

  // A view's output names in order, before its column list applies (its
  // first block's, for a set operation); a wildcard expands to the columns
  // of its one source: a table, a view, a derived table or a CTE. None when
  // they are not known this way.
  std::optional<std::vector<std::string>> ordered_view_columns(const catalog::ViewDefinition& view,
                                                               const std::string& lowered) {
    if (views_.count(lowered)) return std::nullopt;
    Result<sql::SelectQuery, sql::SqlError> q = parse_view_query(view);
    if (!q) return std::nullopt;
    views_.insert(lowered);
    std::vector<const sql::CteDefinition*> scope;
    std::optional<std::vector<std::string>> out = ordered_query_columns(*q, scope);
    views_.erase(lowered);
    return out;
  }

  // The output names of a query's first block in order; `scope` holds the
  // CTEs visible to it, innermost last.
  std::optional<std::vector<std::string>> ordered_query_columns(const sql::SelectQuery& q,
                                                                std::vector<const sql::CteDefinition*>& scope) {
    const std::size_t outer_ctes = scope.size();
    for (const sql::CteDefinition& c : q.ctes) scope.push_back(&c);
    std::optional<std::vector<std::string>> out = ordered_body_columns(q.body, scope);
    scope.resize(outer_ctes);
    return out;
  }

  std::optional<std::vector<std::string>> ordered_body_columns(const sql::SelectBody& body,
                                                               std::vector<const sql::CteDefinition*>& scope) {
    const sql::SelectBody* b = &body;
    while (const auto* c = b->as<sql::CompoundSelect>()) b = &*c->left;
    const auto* first = b->as<sql::SelectStmt>();
    if (!first) return std::nullopt;
    std::vector<std::string> out;
    for (const sql::SelectItem& item : first->columns) {
      if (std::optional<std::string> name = item_name(item)) {
        out.push_back(std::move(*name));
      } else {
        std::optional<std::vector<std::string>> inner = ordered_wildcard_columns(*first, scope);
        if (!inner) return std::nullopt;
        out.insert(out.end(), inner->begin(), inner->end());
      }
    }
    return out;
  }

  // What `*` stands for in a block: the columns of its FROM source, then
  // those of each JOIN source in order.
  std::optional<std::vector<std::string>> ordered_wildcard_columns(const sql::SelectStmt& s,
                                                                   std::vector<const sql::CteDefinition*>& scope) {
    std::vector<std::string> out;
    const auto append = [&out](std::optional<std::vector<std::string>> cols) {
      if (!cols) return false;
      out.insert(out.end(), cols->begin(), cols->end());
      return true;
    };
    bool known = false;
    if (s.from_json_table) known = append(eval::json_table_column_names((*s.from_json_table)->columns));
    else if (s.from_subquery) known = append(ordered_query_columns(*(*s.from_subquery)->query, scope));
    else known = append(ordered_named_columns(s.from, s.from_args ? &*s.from_args : nullptr, scope));
    if (!known) return std::nullopt;
    for (const sql::JoinClause& j : s.joins) {
      const bool joined = j.subquery ? append(ordered_query_columns(*(*j.subquery)->query, scope))
                                     : append(ordered_named_columns(j.table.name, j.table.args ? &*j.table.args : nullptr,
                                                                    scope));
      if (!joined) return std::nullopt;
    }
    return out;
  }

  // The columns of a FROM or JOIN name in order: a table function's (when
  // called), a CTE's in scope, else a table's or a view's.
  std::optional<std::vector<std::string>> ordered_named_columns(const std::string& name,
                                                                const std::vector<sql::Expr>* args,
                                                                std::vector<const sql::CteDefinition*>& scope) {
    if (name.empty()) return std::nullopt;
    if (args) {
      if (std::optional<std::vector<std::string>> columns = bind::table_function_columns(*outer_.catalog, name, *args))
        return columns;
      if (!args->empty()) return std::nullopt;
    }
    const std::string from = eval::to_ascii_lowercase(name);
    for (std::size_t i = scope.size(); i-- > 0;) {
      const sql::CteDefinition& c = *scope[i];
      if (eval::to_ascii_lowercase(c.name) != from) continue;
      if (!c.column_aliases.empty()) return c.column_aliases;
      // A CTE sees the CTEs before it (and itself, when recursive: its
      // first block names the columns either way).
      std::vector<const sql::CteDefinition*> before(scope.begin(), scope.begin() + static_cast<std::ptrdiff_t>(i));
      return ordered_body_columns(c.body, before);
    }
    return ordered_source_columns(from);
  }

  // The columns of a table, a system table, or a view under its column
  // list, in order.
  std::optional<std::vector<std::string>> ordered_source_columns(const std::string& lowered) {
    if (const sql::TableSchema* t = catalog::find_table(*outer_.catalog, lowered)) {
      std::vector<std::string> out;
      for (const sql::ColumnDef& c : t->columns) out.push_back(c.name);
      return out;
    }
    const catalog::ViewDefinition* v = catalog::find_view(*outer_.catalog, lowered);
    if (!v) {
      const catalog::SystemTableEntry* system = bind::resolve_relation_name(lowered, *outer_.catalog);
      if (!system) return std::nullopt;
      return std::vector<std::string>(system->columns.begin(), system->columns.end());
    }
    std::optional<std::vector<std::string>> out = ordered_view_columns(*v, lowered);
    if (out)
      for (std::size_t i = 0; i < out->size() && i < v->column_aliases.size(); ++i) (*out)[i] = v->column_aliases[i];
    return out;
  }

  const OuterLayout& outer_;
  InnerNames& out_;
  const sql::SelectStmt* arguments_of_;
  bool own_block_;
  std::unordered_set<std::string> ctes_;
  std::unordered_set<std::string> views_;  // the views whose names are being collected
};

}  // namespace

// The block of a subquery expression (EXISTS, IN, scalar, quantified over a
// subquery); none for other nodes.
const sql::SelectStmt* subquery_block(const sql::Expr& e) {
  if (const auto* in = e.as<sql::ex::InSubquery>()) return in->subquery.get();
  if (const auto* ex = e.as<sql::ex::Exists>()) return ex->subquery.get();
  if (const auto* sq = e.as<sql::ex::ScalarSubquery>()) return sq->subquery.get();
  if (const auto* q = e.as<sql::ex::Quantified>())
    if (q->right.is_subquery()) return std::get<0>(q->right.node).get();
  return nullptr;
}

void InnerScopeWalk::block(const sql::SelectStmt& s, bool source_body) {
  InnerNames own;
  InnerNames of_arguments;
  const bool calls = s.from_args || s.from_json_table;
  if (collect_) {
    InnerNameCollector(outer_, own, nullptr, true, &ctes_).block(s, source_body);
    if (calls) InnerNameCollector(outer_, of_arguments, &s, true, &ctes_).block(s, source_body);
  }
  chain_.push_back(std::move(own));
  if (s.from_subquery) query(*(*s.from_subquery)->query);
  if (s.from_args)
    for (const sql::Expr& a : *s.from_args) argument(a, of_arguments);
  if (s.from_json_table) argument(*(*s.from_json_table)->source, of_arguments);
  for (const sql::SelectItem& item : s.columns)
    if (item.expr) expr(**item.expr);
  for (const sql::JoinClause& j : s.joins) {
    if (j.subquery) query(*(*j.subquery)->query);
    if (j.table.args)
      for (const sql::Expr& a : *j.table.args) expr(a);
    if (j.on_clause) expr(**j.on_clause);
  }
  if (s.where_clause) expr(**s.where_clause);
  for (const sql::OrderByItem& o : s.order_by) expr(*o.expr);
  if (s.limit) expr(**s.limit);
  if (s.offset) expr(**s.offset);
  for (const sql::Expr& g : s.group_by) expr(g);
  if (s.having) expr(**s.having);
  chain_.pop_back();
}

bool InnerScopeWalk::inner_qualifier(const std::string& lowered) const {
  for (const InnerNames& n : chain_)
    if (n.qualifiers.count(lowered)) return true;
  return false;
}

bool InnerScopeWalk::inner_column(const std::string& lowered) const {
  for (const InnerNames& n : chain_)
    if (n.open || n.columns.count(lowered)) return true;
  return false;
}

void InnerScopeWalk::query(const sql::SelectQuery& q) {
  InnerNames level;
  if (collect_ && !q.ctes.empty()) {
    InnerNameCollector(outer_, level, nullptr, false, &ctes_).ctes(q);
    level.qualifiers.clear();  // a CTE name qualifies only where a block reads it
  }
  const std::size_t ctes_before = ctes_.size();
  for (const sql::CteDefinition& c : q.ctes) ctes_.push_back(eval::to_ascii_lowercase(c.name));
  chain_.push_back(std::move(level));
  for (const sql::CteDefinition& c : q.ctes) body(c.body);
  body(q.body);
  chain_.pop_back();
  ctes_.resize(ctes_before);
}

void InnerScopeWalk::body(const sql::SelectBody& b) {
  if (const auto* s = b.as<sql::SelectStmt>()) {
    block(*s, true);
  } else if (const auto* c = b.as<sql::CompoundSelect>()) {
    body(*c->left);
    body(*c->right);
    for (const sql::OrderByItem& o : c->order_by) expr(*o.expr);
    if (c->limit) expr(**c->limit);
    if (c->offset) expr(**c->offset);
  } else {
    // A data-modifying body: bare names stay inner.
    InnerNames open;
    open.open = true;
    chain_.push_back(std::move(open));
    sql::walk_body_exprs(b, [&](const sql::Expr& e) { expr(e); });
    chain_.pop_back();
  }
}

void InnerScopeWalk::argument(const sql::Expr& e, InnerNames& of_arguments) {
  std::swap(chain_.back(), of_arguments);
  expr(e);
  std::swap(chain_.back(), of_arguments);
}

void InnerScopeWalk::expr(const sql::Expr& e) {
  sql::walk_expr(e, [&](const sql::Expr& x) {
    visit_(x, *this);
    if (const sql::SelectStmt* nested = subquery_block(x)) block(*nested);
  }, false);
}

}  // namespace viduvurar::exec::correlated_detail
