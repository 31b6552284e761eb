#include "sql/exec/select/name_check.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/catalog/lookup.hpp"
#include "sql/catalog/stored_expr_calls.hpp"
#include "sql/catalog/system_tables.hpp"
#include "sql/eval/function_names.hpp"
#include "sql/eval/json_rows.hpp"
#include "sql/exec/select/named_sources.hpp"
#include "sql/exec/table_function_source.hpp"
#include "sql/translate/parse_pipeline.hpp"
#include "sql/translate/classify.hpp"
#include "sql/tree/expr_sql.hpp"
#include "sql/tree/walk.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::exec {

namespace {

namespace ex = sql::ex;
using sql::Expr;
using sql::SqlError;

// Lower-cased column names, or none when they are known only at run time.
using Names = std::optional<std::vector<std::string>>;

// A column name read as a source column matches `name` (lower case) whole or
// by its part after the last '.' (a derived table's "q.c" is read as c).
bool column_matches(std::string_view column, std::string_view name) {
  if (sql::ascii_iequals(column, name)) return true;
  const std::size_t dot = column.rfind('.');
  return dot != std::string_view::npos && sql::ascii_iequals(column.substr(dot + 1), name);
}

// The columns of a source: a table's definitions, read where they are, or
// names, or unknown (`known` false).
struct Columns {
  bool known = false;
  const std::vector<sql::ColumnDef>* table = nullptr;
  std::vector<std::string> names;

  static Columns of(Names n) {
    Columns c;
    c.known = n.has_value();
    if (n) c.names = std::move(*n);
    return c;
  }
  // How many columns `name` matches, counting up to two.
  int count(std::string_view name) const {
    int n = 0;
    if (table != nullptr) {
      for (const sql::ColumnDef& c : *table)
        if (column_matches(c.name, name) && ++n == 2) break;
      return n;
    }
    for (const std::string& c : names)
      if (column_matches(c, name) && ++n == 2) break;
    return n;
  }
  bool has(std::string_view name) const { return count(name) > 0; }
  // The names, lower case, each after `prefix`.
  void append_to(std::vector<std::string>& out, const std::string& prefix) const {
    if (table == nullptr) {
      for (const std::string& c : names) out.push_back(prefix + c);
      return;
    }
    for (const sql::ColumnDef& c : *table) out.push_back(prefix + sql::ascii_lower(c.name));
  }
};

struct Source {
  // The names the source answers to, lower case: its alias, else its name
  // (first), and the part after the last '.' of a dotted one.
  std::vector<std::string> qualifiers;
  // The table name of an aliased source: evaluation may take it for this
  // source, where the statement may mean an outer one of that name.
  std::vector<std::string> table_names;
  Columns columns;
};

// How a block answers to a qualifier.
enum class Answer : std::uint8_t { No, TableName, Yes };

// The name of a SELECT or RETURNING item's output column, lower case.
std::string output_name(const sql::SelectItem& item) {
  return sql::ascii_lower(item.alias ? *item.alias : sql::expr_to_sql(**item.expr));
}

struct Block {
  std::vector<Source> sources;
  // The items whose output names GROUP BY, HAVING and ORDER BY may use, set
  // once those clauses are reached.
  const std::vector<sql::SelectItem>* outputs = nullptr;

  bool open() const {
    for (const Source& s : sources)
      if (!s.columns.known) return true;
    return false;
  }
  bool has(std::string_view name) const { return count(name) > 0; }
  // How many columns of the sources `name` matches, counting up to two.
  int count(std::string_view name) const {
    int n = 0;
    for (const Source& s : sources)
      if ((n += s.columns.count(name)) >= 2) return 2;
    return n;
  }
  bool has_output(std::string_view name) const {
    if (outputs == nullptr) return false;
    for (const sql::SelectItem& item : *outputs)
      if (item.kind == sql::SelectItem::Kind::Expr && output_name(item) == name) return true;
    return false;
  }
  // Whether a source answering to `qualifier` has `name`, or its columns
  // are known only at run time.
  bool source_has(std::string_view qualifier, std::string_view name) const {
    for (const Source& s : sources) {
      for (const std::string& q : s.qualifiers) {
        if (q != qualifier) continue;
        if (!s.columns.known || s.columns.has(name)) return true;
        break;
      }
    }
    return false;
  }
  Answer answers(std::string_view qualifier) const {
    Answer out = Answer::No;
    for (const Source& s : sources) {
      for (const std::string& q : s.qualifiers)
        if (q == qualifier) return Answer::Yes;
      for (const std::string& q : s.table_names)
        if (q == qualifier) out = Answer::TableName;
    }
    return out;
  }
};

void add_qualifier(std::vector<std::string>& out, std::string_view written) {
  if (written.empty()) return;
  std::string q = sql::ascii_lower(written);
  const std::size_t dot = q.rfind('.');
  std::string last = dot != std::string::npos ? q.substr(dot + 1) : std::string();
  out.push_back(std::move(q));
  if (!last.empty()) out.push_back(std::move(last));
}

class NameCheck {
 public:
  explicit NameCheck(const catalog::Catalog& catalog) : catalog_(catalog) {}

  Result<void, SqlError> statement(const sql::Statement& s) {
    const sql::Statement* cur = &s;
    while (const auto* e = cur->as<sql::stmt::Explain>()) cur = e->inner.get();
    if (const auto* q = cur->as<sql::SelectQuery>()) return discard(query(*q, false));
    if (const auto* i = cur->as<sql::InsertStmt>()) return discard(insert(*i, false));
    if (const auto* u = cur->as<sql::UpdateStmt>()) return discard(update(*u, false));
    if (const auto* d = cur->as<sql::DeleteStmt>()) return discard(del(*d, false));
    if (const auto* m = cur->as<sql::CreateMatviewStmt>()) return discard(query(m->select_parsed, false));
    if (const auto* v = cur->as<sql::CreateViewStmt>()) return discard(view_body(v->sql, false));
    if (const auto* t = cur->as<sql::CreateTableStmt>()) return create_table(*t);
    if (const auto* a = cur->as<sql::AlterTableStmt>(); a && a->op.column) return add_column(*a);
    return {};
  }

 private:
  static Result<void, SqlError> discard(Result<Names, SqlError> r) {
    if (!r.ok()) return Err{std::move(r).error()};
    return {};
  }

  // ---- queries ----
  // Each returns the output names of what it checked when `want` asks for
  // them (none otherwise, and when they are known only at run time).

  Result<Names, SqlError> query(const sql::SelectQuery& q, bool want) {
    // A query without WITH adds no names, so it opens no CTE scope (and a
    // FROM name then meets no CTE lookup).
    if (q.ctes.empty()) return body(q.body, want);
    ctes_.emplace_back();
    struct Pop {
      std::vector<std::map<std::string, Names>>& ctes;
      ~Pop() { ctes.pop_back(); }
    } pop{ctes_};
    for (const sql::CteDefinition& c : q.ctes) {
      const std::string key = sql::ascii_lower(c.name);
      Names aliases;
      if (!c.column_aliases.empty()) aliases = lowered(c.column_aliases);
      // A recursive body reads itself: under its aliases, else unknown.
      if (q.recursive) ctes_.back()[key] = aliases;
      Names names = VIDU_TRY(body(c.body, !aliases));
      ctes_.back()[key] = aliases ? std::move(aliases) : std::move(names);
    }
    return body(q.body, want);
  }

  Result<Names, SqlError> body(const sql::SelectBody& b, bool want) {
    if (const auto* s = b.as<sql::SelectStmt>()) return select(*s, want);
    if (const auto* i = b.as<sql::InsertStmt>()) return insert(*i, want);
    if (const auto* u = b.as<sql::UpdateStmt>()) return update(*u, want);
    if (const auto* d = b.as<sql::DeleteStmt>()) return del(*d, want);
    const auto* c = b.as<sql::CompoundSelect>();
    const bool ordered = !c->order_by.empty();
    Names names = VIDU_TRY(body(*c->left, want || ordered));
    (void)VIDU_TRY(body(*c->right, false));
    if (ordered || c->limit || c->offset) {
      // ORDER BY, LIMIT and OFFSET read the output columns.
      BlockGuard guard(*this, Block{});
      block().sources.push_back(Source{{}, {}, Columns::of(names)});
      for (const sql::OrderByItem& o : c->order_by) VIDU_TRY(expr(*o.expr));
      VIDU_TRY(optional_expr(c->limit));
      VIDU_TRY(optional_expr(c->offset));
    }
    return names;
  }

  Result<Names, SqlError> select(const sql::SelectStmt& s, bool want) {
    BlockGuard guard(*this, Block{});
    if (s.from_subquery) {
      VIDU_TRY(derived_source(**s.from_subquery, s.from_alias));
    } else if (!s.from.empty() || s.from_json_table) {
      VIDU_TRY(named_source(s.from, s.from_alias, s.from_args ? &*s.from_args : nullptr,
                            s.from_json_table ? &**s.from_json_table : nullptr));
    }
    for (const sql::JoinClause& j : s.joins) {
      if (j.subquery) {
        VIDU_TRY(derived_source(**j.subquery, j.table.alias));
      } else {
        VIDU_TRY(named_source(j.table.name, j.table.alias, j.table.args ? &*j.table.args : nullptr, nullptr));
      }
    }
    // A block without FROM has one row, so it meets its own errors.
    const bool rows = !block().sources.empty();
    for (const sql::JoinClause& j : s.joins) VIDU_TRY(row_expr(j.on_clause));
    for (const sql::SelectItem& item : s.columns) {
      if (item.kind != sql::SelectItem::Kind::Expr) continue;
      VIDU_TRY(expr(**item.expr));
      if (rows) VIDU_TRY(call_arguments(**item.expr));
    }
    if (rows) VIDU_TRY(row_expr(s.where_clause));
    else VIDU_TRY(optional_expr(s.where_clause));
    VIDU_TRY(optional_expr(s.limit));
    VIDU_TRY(optional_expr(s.offset));
    block().outputs = &s.columns;
    for (const Expr& g : s.group_by) {
      VIDU_TRY(expr(g));
      if (rows) VIDU_TRY(computed_per_row(g));
    }
    VIDU_TRY(optional_expr(s.having));
    if (rows && s.having) {
      VIDU_TRY(no_window(**s.having));
      VIDU_TRY(call_arguments(**s.having));
    }
    for (const sql::OrderByItem& o : s.order_by) {
      VIDU_TRY(expr(*o.expr));
      // An item naming an output column reads that column's value.
      if (rows && !o.output_name && !o.output_ordinal) {
        VIDU_TRY(no_window(*o.expr));
        VIDU_TRY(call_arguments(*o.expr));
      }
    }
    if (!want) return Names{};
    return output_names(s.columns, block().sources, !s.joins.empty());
  }

  // The names of a select list's output columns: `*` stands for the
  // sources' columns, qualified when the block joins.
  static Names output_names(const std::vector<sql::SelectItem>& items, const std::vector<Source>& sources,
                            bool joined) {
    std::vector<std::string> out;
    for (const sql::SelectItem& item : items) {
      if (item.kind == sql::SelectItem::Kind::Expr) {
        out.push_back(output_name(item));
        continue;
      }
      if (item.kind != sql::SelectItem::Kind::AllColumns) return Names{};  // OLD.* / NEW.*
      for (const Source& src : sources) {
        if (!src.columns.known) return Names{};
        src.columns.append_to(out, joined && !src.qualifiers.empty() ? src.qualifiers.front() + "." : "");
      }
    }
    return Names{std::move(out)};
  }

  // ---- table definitions ----

  // CHECK and generated expressions read the row's columns; a DEFAULT reads
  // none. A CHECK is computed for each written row, so a window or aggregate
  // call there would refuse every row.
  Result<void, SqlError> column_expressions(const sql::ColumnSpec& c) {
    if (c.default_expr) {
      const Isolation alone(*this);
      BlockGuard guard(*this, Block{});
      VIDU_TRY(expr(*c.default_expr));
    }
    if (c.check_expr) VIDU_TRY(row_expr(*c.check_expr));
    if (c.generated_expr) VIDU_TRY(expr(*c.generated_expr));
    return {};
  }

  Result<void, SqlError> create_table(const sql::CreateTableStmt& t) {
    BlockGuard guard(*this, Block{});
    Source src;
    add_qualifier(src.qualifiers, t.name);
    src.columns.known = true;
    for (const sql::ColumnSpec& c : t.columns) src.columns.names.push_back(sql::ascii_lower(c.name));
    block().sources.push_back(std::move(src));
    for (const sql::ColumnSpec& c : t.columns) VIDU_TRY(column_expressions(c));
    for (const sql::TableCheckConstraint& k : t.check_constraints) VIDU_TRY(row_expr(k.expr));
    return {};
  }

  Result<void, SqlError> add_column(const sql::AlterTableStmt& a) {
    if (!catalog::find_table(catalog_, a.table)) return {};  // the ALTER reports the missing table
    BlockGuard guard(*this, Block{});
    block().sources.push_back(VIDU_TRY(target(a.table)));
    Source added;
    added.columns.known = true;
    added.columns.names.push_back(sql::ascii_lower((*a.op.column)->name));
    block().sources.push_back(std::move(added));
    return column_expressions(**a.op.column);
  }

  // ---- data-modifying statements ----

  // The target table as the one source of a block.
  Result<Source, SqlError> target(const std::string& table) {
    Source src;
    add_qualifier(src.qualifiers, table);
    src.columns = VIDU_TRY(relation_columns(table));
    return src;
  }

  Result<Names, SqlError> returning(const Source& src, const std::optional<std::vector<sql::SelectItem>>& items,
                                    bool want) {
    if (!items) return Names{};
    BlockGuard guard(*this, Block{});
    block().sources.push_back(src);
    for (const sql::SelectItem& item : *items)
      if (item.kind == sql::SelectItem::Kind::Expr) VIDU_TRY(expr(**item.expr));
    if (!want) return Names{};
    return output_names(*items, block().sources, false);
  }

  Result<Names, SqlError> insert(const sql::InsertStmt& i, bool want) {
    const Source src = VIDU_TRY(target(i.table));
    if (const sql::SelectQuery* q = i.source.query()) {
      (void)VIDU_TRY(query(*q, false));
    } else {
      BlockGuard guard(*this, Block{});
      for (const auto& row : *i.source.values())
        for (const Expr& e : row) {
          VIDU_TRY(expr(e));
          VIDU_TRY(computed_per_row(e));
        }
    }
    if (i.on_conflict && !i.on_conflict->action.do_nothing) {
      BlockGuard guard(*this, Block{});
      block().sources.push_back(src);
      excluded_ = &src;
      struct Reset {
        const Source*& slot;
        ~Reset() { slot = nullptr; }
      } reset{excluded_};
      for (const sql::Assignment& a : i.on_conflict->action.assignments) VIDU_TRY(row_expr(a.value));
      VIDU_TRY(row_expr(i.on_conflict->action.where_clause));
    }
    return returning(src, i.returning, want);
  }

  Result<Names, SqlError> update(const sql::UpdateStmt& u, bool want) {
    const Source src = VIDU_TRY(target(u.table));
    {
      BlockGuard guard(*this, Block{});
      block().sources.push_back(src);
      for (const sql::Assignment& a : u.assignments) VIDU_TRY(row_expr(a.value));
      VIDU_TRY(row_expr(u.where_clause));
    }
    return returning(src, u.returning, want);
  }

  Result<Names, SqlError> del(const sql::DeleteStmt& d, bool want) {
    const Source src = VIDU_TRY(target(d.table));
    {
      BlockGuard guard(*this, Block{});
      block().sources.push_back(src);
      VIDU_TRY(row_expr(d.where_clause));
    }
    return returning(src, d.returning, want);
  }

  // ---- FROM items ----

  Result<void, SqlError> derived_source(const sql::DerivedTable& d, const std::optional<std::string>& alias) {
    Source src;
    add_qualifier(src.qualifiers, alias ? *alias : d.alias);
    add_qualifier(src.qualifiers, d.alias);
    src.columns = Columns::of(VIDU_TRY(query(*d.query, true)));
    block().sources.push_back(std::move(src));
    return {};
  }

  Result<void, SqlError> named_source(const std::string& name, const std::optional<std::string>& alias,
                                      const std::vector<Expr>* args, const sql::JsonTableSpec* json_table) {
    Source src;
    if (alias) {
      add_qualifier(src.qualifiers, *alias);
      add_qualifier(src.table_names, name);
    } else {
      add_qualifier(src.qualifiers, name);
    }
    // A call's arguments see the enclosing scope, never the call's own
    // columns, which are known before it runs (none for an unknown name:
    // running it reports that).
    if (json_table) {
      VIDU_TRY(expr(*json_table->source));
      std::vector<std::string> names = eval::json_table_column_names(json_table->columns);
      for (std::string& n : names) n = sql::ascii_lower(n);
      src.columns = Columns::of(std::move(names));
    } else if (args) {
      for (const Expr& a : *args) VIDU_TRY(expr(a));
      src.columns = Columns::of(table_function_columns(catalog_, name, *args));
    } else {
      src.columns = VIDU_TRY(relation_columns(name));
    }
    block().sources.push_back(std::move(src));
    return {};
  }

  // The columns of a FROM name: a CTE in scope, a table, a view (its body
  // checked), a system table; unknown for anything else.
  Result<Columns, SqlError> relation_columns(const std::string& name) {
    if (!ctes_.empty()) {
      const std::string key = sql::ascii_lower(name);
      for (auto it = ctes_.rbegin(); it != ctes_.rend(); ++it)
        if (auto hit = it->find(key); hit != it->end()) return Columns::of(hit->second);
    }
    if (const sql::TableSchema* t = catalog::find_table(catalog_, name)) {
      Columns c;
      c.known = true;
      c.table = &t->columns;
      return c;
    }
    if (const catalog::ViewDefinition* v = catalog::find_view(catalog_, name)) return Columns::of(VIDU_TRY(view_columns(*v)));
    if (const catalog::SystemTableEntry* entry = resolve_relation_name(sql::ascii_lower(name), catalog_)) {
      Columns c;
      c.known = !entry->columns.empty();
      for (std::string_view col : entry->columns) c.names.push_back(sql::ascii_lower(col));
      return c;
    }
    return Columns{};
  }

  // A view's body is checked on its own: it sees neither the reading
  // statement's blocks nor its CTEs.
  Result<Names, SqlError> view_columns(const catalog::ViewDefinition& v) {
    const std::string key = sql::ascii_lower(v.name);
    for (const std::string& open : views_)
      if (open == key) return Names{};  // a cycle fails when the view runs
    views_.push_back(key);
    Result<Names, SqlError> names = view_body(v.sql, true);
    views_.pop_back();
    if (!names.ok() || !*names) return names;
    std::vector<std::string> out = std::move(**names);
    for (std::size_t i = 0; i < out.size() && i < v.column_aliases.size(); ++i)
      out[i] = sql::ascii_lower(v.column_aliases[i]);
    return Names{std::move(out)};
  }

  Result<Names, SqlError> view_body(const std::string& text, bool want) {
    const sql::Statement statement = VIDU_TRY(sql::parse_single_statement(text, false));
    const auto* q = statement.as<sql::SelectQuery>();
    if (!q) return Names{};  // the view's own reading reports it
    const Isolation alone(*this);
    return query(*q, want);
  }

  // ---- expressions ----

  Result<void, SqlError> optional_expr(const std::optional<sql::Box<Expr>>& e) {
    if (e) VIDU_TRY(expr(**e));
    return {};
  }

  Result<void, SqlError> expr(const Expr& e) {
    std::optional<SqlError> failure;
    sql::walk_expr(
        e,
        [&](const Expr& x) {
          if (failure) return;
          Result<void, SqlError> r = node(x);
          if (!r.ok()) failure = std::move(r).error();
        },
        false);
    if (failure) return Err{std::move(*failure)};
    return {};
  }

  // One node; its operands are visited by the walk, nested blocks here.
  Result<void, SqlError> node(const Expr& x) {
    if (const auto* c = x.as<ex::Column>()) return bare(c->name);
    if (const auto* q = x.as<ex::QualifiedColumn>()) return qualified(*q);
    if (const auto* f = x.as<ex::Function>()) return function(*f);
    if (const auto* s = x.as<ex::ScalarSubquery>()) return discard(select(*s->subquery, false));
    if (const auto* s = x.as<ex::Exists>()) return discard(select(*s->subquery, false));
    if (const auto* s = x.as<ex::InSubquery>()) return discard(select(*s->subquery, false));
    if (const auto* q = x.as<ex::Quantified>(); q && q->right.is_subquery())
      return discard(select(*std::get<sql::Box<sql::SelectStmt>>(q->right.node), false));
    return {};
  }

  Result<void, SqlError> bare(const std::string& name) {
    const std::string key = sql::ascii_lower(name);
    // The innermost block with the name decides; an output name of that
    // block wins over its sources' columns.
    for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it) {
      if (it->open()) return {};
      const int found = it->count(key);
      if (found == 1 || it->has_output(key)) return {};
      if (found > 1) {
        if (key.find('.') != std::string::npos) return {};  // a whole-name match may decide it
        return Err{SqlError::ambiguous_column(name)};
      }
    }
    return Err{SqlError::column_not_found(name)};
  }

  Result<void, SqlError> qualified(const ex::QualifiedColumn& q) {
    const std::string qualifier = sql::ascii_lower(q.table);
    const std::string column = sql::ascii_lower(q.column);
    if (qualifier == "new" || qualifier == "old") return {};
    if (qualifier == "excluded" && excluded_ != nullptr) {
      if (!excluded_->columns.known || excluded_->columns.has(column)) return {};
      return Err{SqlError::column_not_found(column)};
    }
    for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it) {
      const Answer answer = it->answers(qualifier);
      if (answer == Answer::No) continue;
      if (answer == Answer::TableName) {
        // Evaluation may take the table name for the aliased source and find
        // the column among all the block's sources.
        if (it->open() || it->has(column)) return {};
        continue;  // the statement may mean an outer source
      }
      // The column must be one of the qualifier's own sources, never another
      // source's column of that name.
      if (it->source_has(qualifier, column)) return {};
      return Err{SqlError::column_not_found(fmt::format("{}.{}", q.table, q.column))};
    }
    return {};
  }

  // ---- where window and aggregate calls may stand ----
  // A window call is computed only in a SELECT list; an aggregate call only
  // in a SELECT list, HAVING and ORDER BY. Anywhere else evaluation meets
  // them as calls of a row and fails on the first row, so they fail here
  // with the error that row gives, even when no row would come.

  Result<void, SqlError> row_expr(const Expr& e) {
    VIDU_TRY(expr(e));
    return computed_per_row(e);
  }
  Result<void, SqlError> row_expr(const std::optional<sql::Box<Expr>>& e) {
    if (e) VIDU_TRY(row_expr(**e));
    return {};
  }

  static Result<void, SqlError> no_window(const Expr& e) { return catalog::check_no_window_calls(e); }

  // An expression computed for each row: no window call, and no aggregate
  // call whose evaluation fails whatever its arguments are.
  static Result<void, SqlError> computed_per_row(const Expr& e) {
    VIDU_TRY(no_window(e));
    return catalog::check_aggregate_calls_per_row(e);
  }

  // The arguments of an aggregate call are computed for each input row, and
  // so are the arguments, PARTITION BY and ORDER BY of a window call except
  // that these may hold aggregate calls (computed per group first). A window
  // or failing aggregate call there fails on the first row (SUM(SUM(a)),
  // SUM(ROW_NUMBER() OVER ()), OVER (ORDER BY RANK() OVER ())).
  static Result<void, SqlError> call_arguments(const Expr& e) {
    std::optional<SqlError> failure;
    const auto note = [&](Result<void, SqlError> r) {
      if (!failure && !r.ok()) failure = std::move(r).error();
    };
    sql::walk_expr(
        e,
        [&](const Expr& x) {
          if (failure) return;
          if (const auto* f = x.as<ex::Function>(); f && sql::is_aggregate_call(f->name, f->args.size())) {
            for (const Expr& a : f->args) note(computed_per_row(a));
          } else if (const auto* w = x.as<ex::WindowFunction>()) {
            for (const Expr& a : w->args) note(no_window(a));
            for (const Expr& p : w->spec->partition_by) note(no_window(p));
            for (const sql::OrderByItem& o : w->spec->order_by) note(no_window(*o.expr));
          }
        },
        false);
    if (failure) return Err{std::move(*failure)};
    return {};
  }

  // A call evaluation cannot dispatch fails, after its arguments' names (the
  // order in which evaluation meets them). So does a scalar call of a shape
  // its function refuses whatever the values (LOWER(a, b)).
  Result<void, SqlError> function(const ex::Function& f) {
    if (sql::is_aggregate_call(f.name, f.args.size())) return outer_aggregate(f);
    if (f.name == eval::kSubqueryErrorCall) return {};
    if (eval::recognise_scalar_function(f.name)) return catalog::check_scalar_call_shape(f);
    for (const Expr& a : f.args) VIDU_TRY(expr(a));
    return Err{SqlError::unsupported(fmt::format("scalar function: {}", f.name))};
  }

  // ---- aggregates of enclosing queries ----
  // An aggregate whose arguments and FILTER read only columns of enclosing
  // blocks belongs to an enclosing query (SQL's rule). Translation moves the
  // ones whose level the text shows; one whose level shows only here (a bare
  // name no source of its own block has) is refused rather than computed
  // once per row of the enclosing block.

  // The index of the block a name resolves to; none when evaluation decides.
  std::optional<std::size_t> bare_level(std::string_view key) const {
    for (std::size_t i = blocks_.size(); i-- > 0;) {
      const Block& b = blocks_[i];
      if (b.open()) return std::nullopt;
      if (b.count(key) >= 1 || b.has_output(key)) return i;
    }
    return std::nullopt;
  }
  std::optional<std::size_t> qualified_level(const ex::QualifiedColumn& q) const {
    const std::string qualifier = sql::ascii_lower(q.table);
    const std::string column = sql::ascii_lower(q.column);
    if (qualifier == "new" || qualifier == "old" || qualifier == "excluded") return std::nullopt;
    for (std::size_t i = blocks_.size(); i-- > 0;) {
      const Block& b = blocks_[i];
      const Answer answer = b.answers(qualifier);
      if (answer == Answer::Yes) return i;
      if (answer == Answer::TableName && (b.open() || b.has(column))) return i;
    }
    return std::nullopt;
  }

  Result<void, SqlError> outer_aggregate(const ex::Function& f) {
    if (blocks_.size() < 2) return {};
    const std::size_t own = blocks_.size() - 1;
    bool outer = false, inner = false;
    const auto see = [&](const Expr& x) {
      std::optional<std::size_t> level;
      if (const auto* c = x.as<ex::Column>()) level = bare_level(sql::ascii_lower(c->name));
      else if (const auto* q = x.as<ex::QualifiedColumn>()) level = qualified_level(*q);
      else if (x.is<ex::ScalarSubquery>() || x.is<ex::Exists>() || x.is<ex::InSubquery>() || x.is<ex::Quantified>())
        inner = true;
      else
        return;
      if (!level || *level == own) inner = true;
      else outer = true;
    };
    for (const Expr& a : f.args) sql::walk_expr(a, see, false);
    if (f.filter) sql::walk_expr(**f.filter, see, false);
    if (outer && !inner)
      return Err{SqlError::unsupported(fmt::format("aggregate over outer-query columns: {}", sql::expr_to_sql(Expr{f})))};
    return {};
  }

  // ---- state ----

  static std::vector<std::string> lowered(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const std::string& n : names) out.push_back(sql::ascii_lower(n));
    return out;
  }

  Block& block() { return blocks_.back(); }

  // Hides the blocks and CTEs in scope for its lifetime.
  struct Isolation {
    NameCheck& check;
    std::vector<Block> blocks;
    std::vector<std::map<std::string, Names>> ctes;
    const Source* excluded;
    explicit Isolation(NameCheck& c)
        : check(c),
          blocks(std::exchange(c.blocks_, {})),
          ctes(std::exchange(c.ctes_, {})),
          excluded(std::exchange(c.excluded_, nullptr)) {}
    ~Isolation() {
      check.blocks_ = std::move(blocks);
      check.ctes_ = std::move(ctes);
      check.excluded_ = excluded;
    }
    Isolation(const Isolation&) = delete;
    Isolation& operator=(const Isolation&) = delete;
  };

  struct BlockGuard {
    NameCheck& check;
    BlockGuard(NameCheck& c, Block b) : check(c) { check.blocks_.push_back(std::move(b)); }
    ~BlockGuard() { check.blocks_.pop_back(); }
    BlockGuard(const BlockGuard&) = delete;
    BlockGuard& operator=(const BlockGuard&) = delete;
  };

  const catalog::Catalog& catalog_;
  std::vector<Block> blocks_;
  std::vector<std::map<std::string, Names>> ctes_;
  std::vector<std::string> views_;
  const Source* excluded_ = nullptr;
};

}  // namespace

Result<void, sql::SqlError> check_statement_names(const sql::Statement& statement, const catalog::Catalog& catalog) {
  return NameCheck(catalog).statement(statement);
}

}  // namespace viduvurar::exec
