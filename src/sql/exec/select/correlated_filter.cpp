#include "sql/exec/select/correlated_filter.hpp"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "sql/catalog/lookup.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/exec/select/correlated_keys.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/eval/subquery_error.hpp"
#include "sql/eval/json_rows.hpp"
#include "sql/exec/select/expression_rewrite.hpp"
#include "sql/exec/select/named_sources.hpp"
#include "sql/exec/select/nested_queries.hpp"
#include "sql/exec/select/pipeline.hpp"
#include "sql/exec/scan_keys.hpp"
#include "sql/exec/select/subquery_rewrite.hpp"
#include "sql/exec/select/views.hpp"
#include "sql/exec/table_function_source.hpp"
#include "sql/translate/classify.hpp"
#include "sql/tree/expr_sql.hpp"
#include "sql/tree/volatility.hpp"
#include "sql/tree/walk.hpp"

namespace viduvurar::exec {

namespace {

constexpr std::size_t kPoll = 256;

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

void add_name(std::unordered_set<std::string>& names, std::string_view name) {
  if (!name.empty()) names.insert(eval::to_ascii_lowercase(name));
}

// What blocks of a subquery answer to: the qualifiers of their FROM and JOIN
// items, and, when the catalog is known, the columns of those sources and the
// blocks' output names. `open` is set when some source's columns are not
// known.
struct InnerNames {
  std::unordered_set<std::string> qualifiers;
  std::unordered_set<std::string> columns;
  bool open = false;
};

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
      if (const auto columns = table_function_columns(*outer_.catalog, name, *args)) {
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
    } else if (const catalog::SystemTableEntry* system = resolve_relation_name(lowered, *outer_.catalog)) {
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
      if (std::optional<std::vector<std::string>> columns = table_function_columns(*outer_.catalog, name, *args))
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
      const catalog::SystemTableEntry* system = resolve_relation_name(lowered, *outer_.catalog);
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

// The expression nodes of a subquery's blocks, each visited with the names
// that are inner where it stands: those of the blocks that enclose it inside
// the subquery. A derived table's body sees its own sources as well as the
// blocks around it; those see only its alias and columns, so a qualifier
// used inside a derived table (or inside a nested subquery) never hides an
// outer source of that name from the rest of the subquery. The arguments of
// a block's FROM call or JSON_TABLE see the block without the call's own
// columns and output names. Nodes come in the order of walk_select_exprs
// with nested queries entered, each subquery's block as its node is met.
// Without `collect` (a replay of recorded sites) no names are gathered.
class InnerScopeWalk {
 public:
  using Visit = std::function<void(const sql::Expr&, const InnerScopeWalk&)>;

  InnerScopeWalk(const OuterLayout& outer, bool collect, Visit visit)
      : outer_(outer), collect_(collect), visit_(std::move(visit)) {}

  void block(const sql::SelectStmt& s, bool source_body = false) {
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

  bool inner_qualifier(const std::string& lowered) const {
    for (const InnerNames& n : chain_)
      if (n.qualifiers.count(lowered)) return true;
    return false;
  }
  // A bare name is inner when a block around it has it, or when some
  // block's columns are not known.
  bool inner_column(const std::string& lowered) const {
    for (const InnerNames& n : chain_)
      if (n.open || n.columns.count(lowered)) return true;
    return false;
  }

 private:
  // A nested query: its CTEs' names and columns are inner to all of it.
  void query(const sql::SelectQuery& q) {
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

  void body(const sql::SelectBody& b) {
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

  void argument(const sql::Expr& e, InnerNames& of_arguments) {
    std::swap(chain_.back(), of_arguments);
    expr(e);
    std::swap(chain_.back(), of_arguments);
  }

  void expr(const sql::Expr& e) {
    sql::walk_expr(e, [&](const sql::Expr& x) {
      visit_(x, *this);
      if (const sql::SelectStmt* nested = subquery_block(x)) block(*nested);
    }, false);
  }

  const OuterLayout& outer_;
  bool collect_;
  Visit visit_;
  std::vector<InnerNames> chain_;
  std::vector<std::string> ctes_;
};

bool is_single_table(const OuterLayout& outer) { return !outer.qualifiers.empty(); }

// The outer position `q.column` names; none when `q` is not an outer
// qualifier; an error when it is one but the column is missing.
Result<std::optional<std::uint32_t>, sql::SqlError> outer_position(const sql::ex::QualifiedColumn& q,
                                                                  const OuterLayout& outer,
                                                                  const eval::ColumnScope& scope) {
  const std::string table = eval::to_ascii_lowercase(q.table);
  const std::string column = eval::to_ascii_lowercase(q.column);
  const eval::ColumnScope::NameEntry* hit = nullptr;
  if (is_single_table(outer)) {
    bool ours = false;
    for (const std::string& name : outer.qualifiers) ours = ours || name == table;
    if (!ours) return std::optional<std::uint32_t>();
    hit = scope.find_bare(column);
  } else {
    bool ours = false;
    for (const sql::ColumnDef& c : outer.columns) {
      const std::string name = eval::to_ascii_lowercase(c.name);
      ours = ours || (name.size() > table.size() && name.compare(0, table.size(), table) == 0 &&
                      name[table.size()] == '.');
    }
    if (!ours) return std::optional<std::uint32_t>();
    hit = scope.find_full(table + "." + column);
  }
  if (!hit) return Err{sql::SqlError::column_not_found(q.table + "." + q.column)};
  if (hit->ambiguous) return Err{sql::SqlError::ambiguous_column(q.table + "." + q.column)};
  return std::optional<std::uint32_t>(hit->position);
}

// The outer position a bare name no inner source has names; none when the
// outer layout lacks it too.
Result<std::optional<std::uint32_t>, sql::SqlError> bare_outer_position(const std::string& name,
                                                                       const eval::ColumnScope& scope) {
  const eval::ColumnScope::NameEntry* hit = scope.find_bare(eval::to_ascii_lowercase(name));
  if (!hit) return std::optional<std::uint32_t>();
  if (hit->ambiguous) return Err{sql::SqlError::ambiguous_column(name)};
  return std::optional<std::uint32_t>(hit->position);
}

// Binds (or, with `row` empty, only tests for) the outer references of the
// subqueries inside `e`, whose tree the caller owns.
// What binding did at each column reference of a slot's subqueries, in walk
// order: the outer position bound, or kInnerSite. Replaying it binds a copy
// of the same expression without resolving names again.
using BindSites = std::vector<std::uint32_t>;
constexpr std::uint32_t kInnerSite = 0xFFFFFFFFu;

using BoundLeaf = OuterRebinder::Leaf;

Result<bool, sql::SqlError> bind_in_place(sql::Expr& e, const OuterLayout& outer, const eval::ColumnScope& scope,
                                          std::span<const sql::Value> row, bool bind,
                                          std::vector<std::uint32_t>* positions = nullptr,
                                          BindSites* record = nullptr, const BindSites* replay = nullptr,
                                          std::vector<BoundLeaf>* leaves = nullptr) {
  bool found = false;
  std::optional<sql::SqlError> failure;
  std::size_t site = 0;
  const auto bind_block = [&](const sql::SelectStmt& sub) {
    InnerScopeWalk(outer, !replay, [&](const sql::Expr& x, const InnerScopeWalk& names) {
      if (failure) return;
      const auto* q = x.as<sql::ex::QualifiedColumn>();
      const auto* c = x.as<sql::ex::Column>();
      if (!q && !c) return;
      std::uint32_t at = kInnerSite;
      if (replay) {
        at = site < replay->size() ? (*replay)[site++] : kInnerSite;
      } else {
        Result<std::optional<std::uint32_t>, sql::SqlError> pos = std::optional<std::uint32_t>();
        if (q && !names.inner_qualifier(eval::to_ascii_lowercase(q->table)))
          pos = outer_position(*q, outer, scope);
        else if (c && outer.catalog && !names.inner_column(eval::to_ascii_lowercase(c->name)))
          pos = bare_outer_position(c->name, scope);
        if (!pos) {
          failure = pos.error();
          return;
        }
        if (*pos) at = **pos;
        if (record) record->push_back(at);
      }
      if (at == kInnerSite) return;
      found = true;
      if (positions) positions->push_back(at);
      if (!bind) return;
      // The tree is the caller's own copy: the leaf is replaced before the
      // walk reads its (now empty) operands.
      auto& leaf = const_cast<sql::Expr&>(x);
      leaf = sql::Expr{sql::ex::BoundColumn{row[at], scope.collation_at(at)}};
      if (leaves) leaves->push_back(BoundLeaf{&std::get<sql::ex::BoundColumn>(leaf.node), at});
    }).block(sub);
  };
  sql::walk_expr(e, [&](const sql::Expr& x) {
    if (const sql::SelectStmt* sub = subquery_block(x)) bind_block(*sub);
  }, false);
  if (failure) return Err{std::move(*failure)};
  return found;
}

// The row positions `e` reads outside its subqueries; false when one does
// not resolve to a single position.
bool direct_reads(const sql::Expr& e, const eval::ColumnScope& scope, std::vector<std::uint32_t>& out) {
  bool ok = true;
  sql::walk_expr(e, [&](const sql::Expr& x) {
    const eval::ColumnScope::NameEntry* hit = nullptr;
    if (const auto* c = x.as<sql::ex::Column>()) {
      const std::string name = eval::to_ascii_lowercase(c->name);
      hit = scope.find_full(name);
      if (!hit) hit = scope.find_bare(name);
      ok = ok && hit;
    } else if (const auto* q = x.as<sql::ex::QualifiedColumn>()) {
      // As the evaluator resolves it: the whole name, else the column of a
      // single-table layout, whose names carry no qualifier.
      auto at = eval::resolve_qualified_column(scope, eval::to_ascii_lowercase(q->table),
                                               eval::to_ascii_lowercase(q->column));
      ok = ok && at.ok();
      if (at.ok()) out.push_back(*at);
    } else if (x.is<sql::ex::InputRef>() || x.is<sql::ex::Parameter>()) {
      ok = false;
    }
    if (hit && !hit->ambiguous) out.push_back(hit->position);
    else if (hit) ok = false;
  }, false);
  return ok;
}

// Cuts the correlated subquery expressions out of `e` (the caller's copy)
// into `slots`, leaving reads of slot base + k.
Result<void, sql::SqlError> cut_slots(sql::Expr& e, const OuterLayout& outer, const eval::ColumnScope& scope,
                                      std::size_t base, std::vector<sql::Expr>& slots) {
  std::optional<sql::SqlError> failure;
  sql::walk_expr(e, [&](const sql::Expr& x) {
    if (failure || !subquery_block(x)) return;
    sql::Expr copy = x;
    auto reads = bind_in_place(copy, outer, scope, {}, false);
    if (!reads) {
      failure = reads.error();
      return;
    }
    if (!*reads) return;
    const std::uint64_t index = base + slots.size();
    slots.push_back(std::move(copy));
    const_cast<sql::Expr&>(x) = sql::Expr{sql::ex::InputRef{index, std::nullopt}};
  }, false);
  if (failure) return Err{std::move(*failure)};
  return {};
}

bool has_window(const sql::Expr& e) {
  bool found = false;
  sql::walk_expr(e, [&](const sql::Expr& x) { found = found || x.is<sql::ex::WindowFunction>(); }, false);
  return found;
}

// Whether the block groups its rows before its window calls: GROUP BY,
// HAVING, or an aggregate call anywhere in the select list or ORDER BY (a
// window call's arguments included). The window stage then reruns the block
// over one row per group, whose slots are not the outer rows'.
bool groups_before_windows(const sql::SelectStmt& s) {
  if (!s.group_by.empty() || s.having) return true;
  bool found = false;
  const auto visit = [&](const sql::Expr& e) {
    sql::walk_expr(e, [&](const sql::Expr& x) {
      if (x.is<sql::ex::CountStar>()) found = true;
      if (const auto* f = x.as<sql::ex::Function>(); f && sql::is_aggregate_call(f->name, f->args.size()))
        found = true;
    }, false);
  };
  for (const sql::SelectItem& item : s.columns)
    if (item.kind == sql::SelectItem::Kind::Expr) visit(**item.expr);
  for (const sql::OrderByItem& o : s.order_by) visit(*o.expr);
  return found;
}

}  // namespace

bool append_value_key(std::string& out, const sql::Value& v) {
  out.push_back(static_cast<char>(v.tag()));
  const auto put = [&](const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); };
  switch (v.tag()) {
    case sql::ValueTag::Null: return true;
    case sql::ValueTag::Integer:
    case sql::ValueTag::Boolean:
    case sql::ValueTag::Time:
    case sql::ValueTag::Date:
    case sql::ValueTag::Timestamp: {
      const std::int64_t i = v.i64_unchecked();
      put(&i, sizeof i);
      return true;
    }
    case sql::ValueTag::Real: {
      const double r = v.real_unchecked();
      put(&r, sizeof r);
      return true;
    }
    default:
      if (!sql::is_byte_tag(v.tag())) return false;
      const std::string_view b = v.bytes_unchecked();
      const std::uint64_t n = b.size();
      put(&n, sizeof n);
      out.append(b);
      return true;
  }
}

namespace {

using PreparedBlock = OuterRebinder::Block;

// One slot: the expression bound once per statement (OuterRebinder), the
// outer positions it reads, and its values (or the errors that wait for a
// reader) for earlier rows by captured key, unless it calls a volatile
// function.
struct Slot {
  OuterRebinder binding;
  std::vector<std::uint32_t> reads;
  bool memo = true;
  std::unordered_map<std::string, sql::Value> seen;
  std::unordered_map<std::string, sql::SqlError> failed;
};

// Runs a bound copy's blocks through the statement's runner, handing it
// the collations an earlier run of the same block derived; other blocks
// (one rewritten for EXISTS, say) run as given.
class PreparedBlockRunner final : public SubqueryRunner {
 public:
  PreparedBlockRunner(SubqueryRunner& base, std::vector<PreparedBlock>& blocks) : base_(base), blocks_(blocks) {}

  Result<std::optional<SourceLayout>, sql::SqlError> run_block(const sql::SelectStmt& block) override {
    auto at = std::find_if(blocks_.begin(), blocks_.end(), [&](const PreparedBlock& b) { return b.block == &block; });
    if (at == blocks_.end()) return base_.run_block(block);
    if (at->collations) {
      if (auto read = VIDU_TRY(prepared_rows(*at)))
        return std::optional<SourceLayout>(VIDU_TRY(
            source_layout_with(*base_.catalog(), *base_.named_results(), block, std::move(*read), *at->collations)));
      return base_.run_block_collated(block, *at->collations);
    }
    auto r = base_.run_block(block);
    if (r.ok() && *r) {
      std::vector<sql::Collation> collations;
      for (const sql::ColumnDef& c : (*r)->columns) collations.push_back(c.collation);
      at->collations = std::move(collations);
    }
    return r;
  }
  const catalog::Catalog* catalog() const noexcept override { return base_.catalog(); }
  const SharedNameMap* named_results() const noexcept override { return base_.named_results(); }

  // What a scalar block whose collations an earlier run derived answers,
  // as the rewrite makes it of the block's rows (without their layout): the
  // rows of its prepared read when the current values fit it, else of the
  // runner; a declined block stays a subquery.
  Result<sql::Expr, sql::SqlError> scalar_answer(PreparedBlock& b) {
    auto one = prepared_value(b);
    if (!one) return held_block_error(std::move(one).error());
    if (*one) return sql::make_literal(std::move(**one));
    auto read = prepared_rows(b);
    if (!read) return held_block_error(std::move(read).error());
    if (*read) return exec::scalar_answer((*read)->names.size(), (*read)->rows);
    auto r = base_.run_block_collated(*b.block, *b.collations);
    if (!r) return held_block_error(std::move(r).error());
    if (!*r) return sql::Expr{sql::ex::ScalarSubquery{sql::Box<sql::SelectStmt>(*b.block)}};
    return exec::scalar_answer((*r)->columns.size(), (*r)->rows);
  }

 private:
  // The runner's transaction once the block's prepared reads were tried
  // (made on the first call); none when the runner names no transaction.
  Result<std::optional<SubqueryTxn>, sql::SqlError> prepared_txn(PreparedBlock& b) {
    const std::optional<SubqueryTxn> txn = base_.transaction();
    const catalog::Catalog* catalog = base_.catalog();
    const SharedNameMap* named = base_.named_results();
    if (!txn || !catalog || !named) return std::optional<SubqueryTxn>();
    if (!b.prepared_tried) {
      b.prepared_tried = true;
      b.key_read = PreparedKeyRead::prepare(*catalog, *named, *b.block);
      b.aggregate_read = VIDU_TRY(PreparedAggregateRead::prepare(*catalog, *named, *b.block));
    }
    return txn;
  }

  // The one value of a scalar block through its prepared primary-key read,
  // when the current values give its direct key (PreparedKeyRead::run_scalar).
  Result<std::optional<sql::Value>, sql::SqlError> prepared_value(PreparedBlock& b) {
    const std::optional<SubqueryTxn> txn = VIDU_TRY(prepared_txn(b));
    if (!txn || !b.key_read) return std::optional<sql::Value>();
    return b.key_read->run_scalar(*b.block, *txn);
  }

  // The block's rows through its prepared primary-key read or aggregate
  // scan, when it has one and the current values fit it.
  Result<std::optional<QueryResult>, sql::SqlError> prepared_rows(PreparedBlock& b) {
    const std::optional<SubqueryTxn> txn = VIDU_TRY(prepared_txn(b));
    if (!txn) return std::optional<QueryResult>();
    std::optional<QueryResult> r;
    if (b.key_read) r = VIDU_TRY(b.key_read->run(*b.block, *txn));
    if (!r && b.aggregate_read) r = VIDU_TRY(b.aggregate_read->run(*b.block, *txn));
    return r;
  }

  SubqueryRunner& base_;
  std::vector<PreparedBlock>& blocks_;
};

// The subquery blocks `e` holds outside other subqueries.
void collect_blocks(const sql::Expr& e, std::vector<PreparedBlock>& out) {
  sql::walk_expr(e, [&](const sql::Expr& x) {
    if (const sql::SelectStmt* block = subquery_block(x)) out.emplace_back().block = block;
  }, false);
}

// Gives the evaluator a slot's value when it first reads the slot for a row:
// binds the row's outer values into the subquery, runs it and evaluates the
// slot expression against the row. A slot the evaluator does not reach (an
// untaken CASE branch, a decided COALESCE or IN list, a row the WHERE drops
// or LIMIT cuts) never runs; an error that waits for a reader
// (eval::subquery_error_waits) is marked as a subquery's, so FALSE AND x and
// TRUE OR x pass over it. The row may be wider than the outer layout; only
// its first positions are read.
class SlotApplier final : public eval::InputSlotProvider {
 public:
  SlotApplier(std::vector<Slot>& slots, std::size_t base, const OuterLayout& outer, const eval::ColumnScope& scope,
              SubqueryRunner& runner)
      : slots_(slots), base_(base), outer_(outer), scope_(scope), runner_(runner) {}

  Result<std::optional<sql::Value>, sql::SqlError> slot_value(std::uint64_t slot,
                                                              const eval::RowContext& row) override {
    if (slot < base_ || slot - base_ >= slots_.size()) return std::optional<sql::Value>();
    return std::optional<sql::Value>(VIDU_TRY(value(slots_[slot - base_], row)));
  }

  Result<sql::Value, sql::SqlError> value(Slot& slot, const eval::RowContext& rc) {
    const std::span<const sql::Value> row = rc.row;
    if (row.size() < base_)
      return Err{sql::SqlError::plan(fmt::format("captured input slot {} is outside the row", base_ - 1))};
    std::string key;
    bool keyed = slot.memo;
    for (std::uint32_t at : slot.reads) keyed = keyed && append_value_key(key, row[at]);
    if (keyed) {
      if (auto hit = slot.seen.find(key); hit != slot.seen.end()) return hit->second;
      if (auto hit = slot.failed.find(key); hit != slot.failed.end()) return Err{hit->second};
    }
    auto v = compute(slot, rc);
    if (!v) {
      sql::SqlError error = std::move(v).error();
      if (!eval::subquery_error_waits(error)) return Err{std::move(error)};
      error.mark_from_subquery();
      if (keyed) slot.failed.emplace(std::move(key), error);
      return Err{std::move(error)};
    }
    if (keyed) slot.seen.emplace(std::move(key), *v);
    return std::move(*v);
  }

 private:
  Result<sql::Value, sql::SqlError> compute(Slot& slot, const eval::RowContext& rc) {
    const sql::Expr* folded = VIDU_TRY(slot.binding.fold(outer_, scope_, rc.row, runner_));
    eval::RowContext own = rc;
    own.scope = &scope_;
    return eval::eval_expr(*folded, eval::EvalContext{own, this});
  }

  std::vector<Slot>& slots_;
  std::size_t base_;
  const OuterLayout& outer_;
  const eval::ColumnScope& scope_;
  SubqueryRunner& runner_;
};

}  // namespace

Result<bool, sql::SqlError> subqueries_read_outer(const sql::Expr& e, const OuterLayout& outer) {
  const eval::ColumnScope scope = eval::build_column_scope(outer.columns);
  sql::Expr copy = e;
  return bind_in_place(copy, outer, scope, {}, false);
}

Result<sql::Expr, sql::SqlError> bind_outer_references(const sql::Expr& e, const OuterLayout& outer,
                                                       std::span<const sql::Value> row) {
  const eval::ColumnScope scope = eval::build_column_scope(outer.columns);
  sql::Expr copy = e;
  VIDU_TRY(bind_in_place(copy, outer, scope, row, true));
  return copy;
}

Result<const sql::Expr*, sql::SqlError> OuterRebinder::fold(const OuterLayout& outer, const eval::ColumnScope& scope,
                                                             std::span<const sql::Value> row, SubqueryRunner& runner) {
  if (!bound_) {
    bound_ = expr_;
    auto bound = bind_in_place(*bound_, outer, scope, row, true, nullptr, nullptr, sites_ ? &*sites_ : nullptr,
                               &leaves_);
    if (!bound) {
      bound_.reset();
      leaves_.clear();
      return Err{std::move(bound).error()};
    }
    collect_blocks(*bound_, blocks_);
  } else {
    for (const Leaf& b : leaves_) b.leaf->value = row[b.position];
  }
  PreparedBlockRunner blocks(runner, blocks_);
  answers_placed_ = false;
  if (answers_) {
    for (const std::size_t i : answers_->order()) answers_->place(i, VIDU_TRY(blocks.scalar_answer(blocks_[i])));
    answers_placed_ = true;
    return &answers_->expression();
  }
  folded_ = VIDU_TRY(rewrite_expression(*bound_, blocks));
  if (!answers_tried_ && std::all_of(blocks_.begin(), blocks_.end(), [](const Block& b) { return b.collations; })) {
    answers_tried_ = true;
    std::vector<const sql::SelectStmt*> blocks_read;
    blocks_read.reserve(blocks_.size());
    for (const Block& b : blocks_) blocks_read.push_back(b.block);
    answers_ = ScalarAnswerSites::make(*bound_, blocks_read);
  }
  return &*folded_;
}

bool OuterRebinder::append_answers(std::vector<sql::Expr>& out) const {
  if (!answers_placed_) return false;
  answers_->append_answers(out);
  return true;
}

const sql::Expr* OuterRebinder::with_answers(std::span<const sql::Expr> answers) {
  answers_->place_all(answers);
  answers_placed_ = true;
  return &answers_->expression();
}

Result<QueryResult, sql::SqlError> run_correlated_filter(const sql::SelectStmt& block, std::vector<Row> rows,
                                                         const OuterLayout& outer, SubqueryRunner& runner,
                                                         const CancelToken* cancel) {
  const eval::ColumnScope scope = eval::build_column_scope(outer.columns);
  const std::size_t base = outer.columns.size();
  sql::SelectStmt shaped = block;
  std::vector<sql::Expr> cut;
  const auto cut_opt = [&](std::optional<sql::Box<sql::Expr>>& e) -> Result<void, sql::SqlError> {
    if (e) VIDU_TRY(cut_slots(**e, outer, scope, base, cut));
    return {};
  };
  VIDU_TRY(cut_opt(shaped.where_clause));
  const std::size_t where_slots = cut.size();
  bool windowed = false;
  for (sql::SelectItem& item : shaped.columns) {
    if (item.kind != sql::SelectItem::Kind::Expr) continue;
    windowed = windowed || has_window(**item.expr);
    const std::size_t before = cut.size();
    const std::string name = item.alias ? *item.alias : sql::expr_to_sql(**item.expr);
    VIDU_TRY(cut_opt(item.expr));
    if (cut.size() != before) item.alias = name;
  }
  for (sql::OrderByItem& o : shaped.order_by) VIDU_TRY(cut_slots(*o.expr, outer, scope, base, cut));
  for (sql::Expr& g : shaped.group_by) VIDU_TRY(cut_slots(g, outer, scope, base, cut));
  VIDU_TRY(cut_opt(shaped.having));
  // A slot's value depends on the outer values its subqueries read and on
  // the columns of the slot expression itself (the left side of IN).
  std::vector<Slot> slots;
  slots.reserve(cut.size());
  for (sql::Expr& e : cut) {
    std::vector<std::uint32_t> reads;
    BindSites sites;
    sql::Expr probe = e;
    VIDU_TRY(bind_in_place(probe, outer, scope, {}, false, &reads, &sites));
    std::optional<std::string> volatile_call;
    sql::find_volatile_call(e, volatile_call);
    const bool memo = !volatile_call && direct_reads(e, scope, reads);
    std::sort(reads.begin(), reads.end());
    reads.erase(std::unique(reads.begin(), reads.end()), reads.end());
    slots.push_back(Slot{OuterRebinder(std::move(e), std::move(sites)), std::move(reads), memo, {}, {}});
  }

  // Subqueries that read no outer column are evaluated once.
  sql::SelectStmt finished = VIDU_TRY(rewrite_select_subqueries(shaped, runner));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i % kPoll == 0) VIDU_TRY(poll_cancel(cancel));
    Row& row = rows[i];
    row.insert(row.begin() + static_cast<std::ptrdiff_t>(std::min(base, row.size())), slots.size(),
               sql::Value::null());
  }
  SlotApplier applier(slots, base, outer, scope, runner);
  PipelineInput in;
  in.columns = outer.columns;
  in.stmt = &finished;
  in.width = base + slots.size();
  in.cancel = cancel;
  in.subqueries = &runner;
  if (!windowed || !groups_before_windows(finished)) {
    // Every stage reads the slots through the applier, so a slot runs only
    // for the rows and branches that need its value. Window calls over
    // ungrouped rows keep the rows' positions (their results go after the
    // slots), so they read slots the same way.
    in.slots = &applier;
    return run_select_pipeline(std::move(rows), in);
  }
  // Over grouped rows the window stage reruns the block over rows of another
  // layout, so such a block gets its slots as values: the WHERE is decided first,
  // reading its own slots through the applier, then the rows it keeps get
  // the other slots computed.
  if (finished.where_clause) {
    const sql::Expr where = std::move(**finished.where_clause);
    finished.where_clause.reset();
    VIDU_TRY(keep_rows(rows, cancel, [&](const Row& row) -> Result<bool, sql::SqlError> {
      eval::RowContext rc;
      rc.scope = &scope;
      rc.row = row;
      rc.cancel = cancel;
      return where_keeps(where, eval::EvalContext{rc, &applier});
    }));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i % kPoll == 0) VIDU_TRY(poll_cancel(cancel));
    Row& row = rows[i];
    eval::RowContext rc;
    rc.scope = &scope;
    rc.row = row;
    rc.cancel = cancel;
    for (std::size_t k = where_slots; k < slots.size(); ++k) row[base + k] = VIDU_TRY(applier.value(slots[k], rc));
  }
  VIDU_TRY(poll_cancel(cancel));
  return run_select_pipeline(std::move(rows), in);
}

}  // namespace viduvurar::exec
