/*
 * Checks the table qualifiers of a statement and replaces them in place with the canonical name of
 * the FROM item they refer to. Resolver keeps a stack of scopes, one list of items per open block,
 * and qualified() searches it from the inside out. Whatever is walked before a block's list is
 * pushed sees just the enclosing blocks, so the order of steps in select() and insert() decides
 * what is visible where. Names such as old and new live outside the stack in extra_ and are tried
 * last.
 */
#include "sql/translate/expr_sql.hpp"

#include <fmt/format.h>

#include <functional>

#include "sql/convert/render.hpp"
#include "sql/translate/comma_join_keys.hpp"
#include "sql/translate/parse_pipeline.hpp"

namespace viduvurar::sql {

namespace {

// For main.users without an alias, key is main.users and short_name is users; for plain users,
// short_name stays empty.
struct Entry {
  std::string key;         // the canonical name: alias or name, lower case
  std::string short_name;  // the part after the last '.', when the key has one
};
using Scope = std::vector<Entry>;

Entry make_entry(const std::string& name, const std::optional<std::string>& alias) {
  Entry e;
  e.key = ascii_lower(alias ? *alias : name);
  size_t dot = e.key.rfind('.');
  if (dot != std::string::npos) e.short_name = e.key.substr(dot + 1);
  return e;
}

// A reference may use the whole key or the part after its last dot. The emptiness test keeps an
// empty qualifier from matching an item that has no dot.
bool entry_matches(const Entry& e, const std::string& q) {
  return e.key == q || (!e.short_name.empty() && e.short_name == q);
}

class Resolver {
 public:
  // Lenient mode leaves unknown and ambiguous qualifiers as written instead of failing, and does
  // not parse the text of a view.
  explicit Resolver(bool lenient) : lenient_(lenient) {}

  Result<void, SqlError> statement(Statement& s) {
    Statement* cur = &s;
    while (auto* ex = cur->as<stmt::Explain>()) cur = ex->inner.get();
    if (auto* v = cur->as<CreateViewStmt>()) {
      // The text is parsed just to report its errors; the resulting tree is dropped.
      if (!lenient_) (void)VIDU_TRY(parse_single_statement(v->sql, false));
      return {};
    }
    if (auto* m = cur->as<CreateMatviewStmt>()) return query(m->select_parsed);
    if (auto* t = cur->as<CreateTriggerStmt>()) {
      // The WHEN condition and the body may both use old and new, so the names stay in place for
      // the rest of the walk.
      extra_ = {"old", "new"};
      if (t->when_expr) VIDU_TRY(expr(*t->when_expr));
      for (Statement& b : t->body) VIDU_TRY(statement(b));
      return {};
    }
    if (auto* i = cur->as<InsertStmt>()) return insert(*i);
    if (auto* q = cur->as<SelectQuery>()) return query(*q);
    if (auto* u = cur->as<UpdateStmt>()) return update(*u);
    if (auto* d = cur->as<DeleteStmt>()) return del(*d);
    return {};
  }

 private:
  // The innermost scope with a match decides, so an inner item hides an outer one of the same
  // name. A second match in that same scope is an ambiguity: with a.t and b.t in FROM, the
  // qualifier t fails while a.t resolves.
  Result<void, SqlError> qualified(ex::QualifiedColumn& qc) {
    std::string q = ascii_lower(qc.table);
    for (size_t i = stack_.size(); i-- > 0;) {
      const Scope& sc = stack_[i];
      for (size_t k = 0; k < sc.size(); ++k) {
        if (!entry_matches(sc[k], q)) continue;
        for (size_t j = k + 1; j < sc.size(); ++j) {
          if (entry_matches(sc[j], q)) {
            if (lenient_) return {};
            return Err{SqlError::ambiguous_column(fmt::format("{}.{}", qc.table, qc.column))};
          }
        }
        // The old spelling is logged before it is overwritten so that select_items can render the
        // item as written. A difference in case counts as a rewrite too: T becomes t.
        if (qc.table != sc[k].key) {
          if (rewrites_) rewrites_->emplace_back(&qc, qc.table);
          qc.table = sc[k].key;
        }
        return {};
      }
    }
    // Tried after the scopes, so a FROM item called old wins over the special name.
    for (const auto& x : extra_)
      if (x == q) return {};
    if (lenient_) return {};
    return Err{SqlError::column_not_found(fmt::format("{}.{}", qc.table, qc.column))};
  }

  Result<void, SqlError> opt(std::optional<Box<Expr>>& e) {
    if (e) VIDU_TRY(expr(**e));
    return {};
  }
  Result<void, SqlError> list(std::vector<Expr>& xs) {
    for (Expr& x : xs) VIDU_TRY(expr(x));
    return {};
  }

  // Recurses through the operands of the node kinds listed below. A kind without a branch, such as
  // a bare column, is accepted unchecked, so a new kind that holds expressions needs its own
  // branch or the qualifiers beneath it stay unresolved.
  Result<void, SqlError> expr(Expr& e) {
    return std::visit(
        [&](auto& n) -> Result<void, SqlError> {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, ex::QualifiedColumn>) {
            VIDU_TRY(qualified(n));
          } else if constexpr (std::is_same_v<T, ex::BinaryOp> || std::is_same_v<T, ex::IsDistinctFrom>) {
            VIDU_TRY(expr(*n.left));
            VIDU_TRY(expr(*n.right));
          } else if constexpr (std::is_same_v<T, ex::UnaryOp> || std::is_same_v<T, ex::IsNull> ||
                               std::is_same_v<T, ex::IsNotNull> || std::is_same_v<T, ex::Cast> ||
                               std::is_same_v<T, ex::Collate> || std::is_same_v<T, ex::InSet>) {
            VIDU_TRY(expr(*n.expr));
          } else if constexpr (std::is_same_v<T, ex::Function>) {
            VIDU_TRY(list(n.args));
            VIDU_TRY(opt(n.filter));
          } else if constexpr (std::is_same_v<T, ex::InList>) {
            VIDU_TRY(expr(*n.expr));
            VIDU_TRY(list(n.list));
          } else if constexpr (std::is_same_v<T, ex::Between>) {
            VIDU_TRY(expr(*n.expr));
            VIDU_TRY(expr(*n.low));
            VIDU_TRY(expr(*n.high));
          } else if constexpr (std::is_same_v<T, ex::Like>) {
            VIDU_TRY(expr(*n.expr));
            VIDU_TRY(expr(*n.pattern));
            VIDU_TRY(opt(n.escape));
          } else if constexpr (std::is_same_v<T, ex::Case>) {
            VIDU_TRY(opt(n.operand));
            VIDU_TRY(list(n.conditions));
            VIDU_TRY(opt(n.else_result));
          } else if constexpr (std::is_same_v<T, ex::Coalesce>) {
            VIDU_TRY(list(n.args));
          } else if constexpr (std::is_same_v<T, ex::ArrayLiteral>) {
            VIDU_TRY(list(n.elements));
          } else if constexpr (std::is_same_v<T, ex::InSubquery>) {
            VIDU_TRY(expr(*n.expr));
            VIDU_TRY(select(*n.subquery));
          } else if constexpr (std::is_same_v<T, ex::Exists> || std::is_same_v<T, ex::ScalarSubquery>) {
            VIDU_TRY(select(*n.subquery));
          } else if constexpr (std::is_same_v<T, ex::Quantified>) {
            VIDU_TRY(expr(*n.left));
            if (auto* s = std::get_if<Box<SelectStmt>>(&n.right.node))
              VIDU_TRY(select(**s));
            else
              VIDU_TRY(expr(*std::get<Box<Expr>>(n.right.node)));
          } else if constexpr (std::is_same_v<T, ex::WindowFunction>) {
            VIDU_TRY(list(n.args));
            VIDU_TRY(list(n.spec->partition_by));
            for (OrderByItem& o : n.spec->order_by) VIDU_TRY(expr(*o.expr));
            if (n.spec->frame) {
              VIDU_TRY(opt(n.spec->frame->start.offset));
              VIDU_TRY(opt(n.spec->frame->end.offset));
            }
          }
          return {};
        },
        e.node);
  }

  Result<void, SqlError> select_items(std::vector<SelectItem>& items) {
    for (SelectItem& i : items) {
      if (i.kind != SelectItem::Kind::Expr) continue;
      if (i.alias) {
        VIDU_TRY(expr(**i.expr));
        continue;
      }
      // The output column keeps the name the user wrote: when a qualifier
      // was rewritten, the name is rendered from the qualifiers as written.
      std::vector<std::pair<ex::QualifiedColumn*, std::string>> log;
      rewrites_ = &log;
      auto r = expr(**i.expr);
      // The log is local to this iteration, so the pointer is cleared before an error can leave
      // the loop.
      rewrites_ = nullptr;
      VIDU_TRY(std::move(r));
      if (log.empty()) continue;
      // The first swap puts the user's qualifiers into the tree and parks the canonical ones in
      // the log; after rendering, the second swap reverses this.
      for (auto& [qc, old] : log) std::swap(qc->table, old);
      std::string before = expr_to_sql(**i.expr);
      for (auto& [qc, old] : log) std::swap(qc->table, old);
      if (expr_to_sql(**i.expr) != before) i.alias = std::move(before);
    }
    return {};
  }

  Result<void, SqlError> derived(DerivedTable& d) { return query(*d.query); }

  // The first FROM item's subquery, arguments and JSON source are resolved before any item of this
  // block is visible. Join items are then added one by one, so a LATERAL subquery or a table
  // function gets a temporary scope holding the items before it, while a plain derived table gets
  // none.
  Result<void, SqlError> select(SelectStmt& s) {
    if (s.from_subquery) VIDU_TRY(derived(**s.from_subquery));
    if (s.from_args) VIDU_TRY(list(*s.from_args));
    if (s.from_json_table) VIDU_TRY(expr(*(*s.from_json_table)->source));
    Scope entries;
    if (!s.from.empty()) entries.push_back(make_entry(s.from, s.from_alias));
    for (JoinClause& j : s.joins) {
      if (j.subquery) {
        if ((*j.subquery)->lateral) {
          stack_.push_back(entries);
          auto r = derived(**j.subquery);
          stack_.pop_back();
          VIDU_TRY(std::move(r));
        } else {
          VIDU_TRY(derived(**j.subquery));
        }
      } else if (j.table.args) {
        stack_.push_back(entries);
        auto r = list(*j.table.args);
        stack_.pop_back();
        VIDU_TRY(std::move(r));
      }
      entries.push_back(make_entry(j.table.name, j.table.alias));
    }
    // The full list is pushed before the ON clauses are resolved, so a condition may name any item
    // of the block, including one joined later.
    stack_.push_back(std::move(entries));
    auto r = [&]() -> Result<void, SqlError> {
      for (JoinClause& j : s.joins) VIDU_TRY(opt(j.on_clause));
      VIDU_TRY(select_items(s.columns));
      VIDU_TRY(opt(s.where_clause));
      VIDU_TRY(list(s.group_by));
      VIDU_TRY(opt(s.having));
      for (OrderByItem& o : s.order_by) VIDU_TRY(expr(*o.expr));
      VIDU_TRY(opt(s.limit));
      VIDU_TRY(opt(s.offset));
      return {};
    }();
    // Popped before the result is looked at, which keeps the stack balanced on failure.
    stack_.pop_back();
    // With the qualifiers canonical, WHERE's equalities between two FROM
    // items can be matched to the items they name.
    if (r) adopt_comma_join_keys(s);
    return r;
  }

  Result<void, SqlError> body(SelectBody& b) {
    if (auto* s = b.as<SelectStmt>()) return select(*s);
    if (auto* c = b.as<CompoundSelect>()) {
      VIDU_TRY(body(*c->left));
      return body(*c->right);
    }
    if (auto* i = b.as<InsertStmt>()) return insert(*i);
    if (auto* u = b.as<UpdateStmt>()) return update(*u);
    if (auto* d = b.as<DeleteStmt>()) return del(*d);
    return {};
  }

  // CTE bodies see the scopes open around the query, not the query's own FROM items.
  Result<void, SqlError> query(SelectQuery& q) {
    for (CteDefinition& c : q.ctes) VIDU_TRY(body(c.body));
    return body(q.body);
  }

  Result<void, SqlError> returning(std::optional<std::vector<SelectItem>>& r) {
    if (!r) return {};
    // Without the restore, an INSERT ... RETURNING inside a CTE would leave old and new valid in
    // the query that follows it.
    auto saved = extra_;
    extra_ = {"old", "new"};
    auto res = select_items(*r);
    extra_ = std::move(saved);
    return res;
  }

  // Runs f at once and pops on both outcomes, so f may return early.
  Result<void, SqlError> with_scope(Scope scope, const std::function<Result<void, SqlError>()>& f) {
    stack_.push_back(std::move(scope));
    auto r = f();
    stack_.pop_back();
    return r;
  }

  // The source is resolved before the target's scope is pushed, so it cannot refer to the target.
  // ON CONFLICT puts the target and excluded side by side in one scope, so a target itself called
  // excluded makes that qualifier ambiguous.
  Result<void, SqlError> insert(InsertStmt& i) {
    if (SelectQuery* q = i.source.query()) {
      VIDU_TRY(query(*q));
    } else {
      for (auto& row : *i.source.values()) VIDU_TRY(list(row));
    }
    if (i.on_conflict && !i.on_conflict->action.do_nothing) {
      VIDU_TRY(with_scope({make_entry(i.table, std::nullopt), make_entry("excluded", std::nullopt)},
                          [&]() -> Result<void, SqlError> {
                            for (Assignment& a : i.on_conflict->action.assignments) VIDU_TRY(expr(a.value));
                            return opt(i.on_conflict->action.where_clause);
                          }));
    }
    return with_scope({make_entry(i.table, std::nullopt)}, [&] { return returning(i.returning); });
  }

  // The target is entered without an alias, so a qualifier has to be the table name or the part
  // after its last dot: for main.t, both main.t and t resolve to main.t.
  Result<void, SqlError> update(UpdateStmt& u) {
    return with_scope({make_entry(u.table, std::nullopt)}, [&]() -> Result<void, SqlError> {
      for (Assignment& a : u.assignments) VIDU_TRY(expr(a.value));
      VIDU_TRY(opt(u.where_clause));
      return returning(u.returning);
    });
  }

  Result<void, SqlError> del(DeleteStmt& d) {
    return with_scope({make_entry(d.table, std::nullopt)}, [&]() -> Result<void, SqlError> {
      VIDU_TRY(opt(d.where_clause));
      return returning(d.returning);
    });
  }

  bool lenient_;
  // Non-null only while select_items resolves an item without an alias; when null, rewrites are
  // not logged.
  std::vector<std::pair<ex::QualifiedColumn*, std::string>>* rewrites_ = nullptr;
  // One list of FROM items per open block, innermost last.
  std::vector<Scope> stack_;
  // Lower-case qualifiers accepted as they are when no scope matches.
  std::vector<std::string> extra_;
};

}  // namespace

// Edits the tree as it goes, so after an error some qualifiers may already be canonical. A new
// Resolver per call means that no scope or extra name carries over to the next statement.
Result<void, SqlError> resolve_statement_qualifiers(Statement& s, bool lenient) {
  return Resolver(lenient).statement(s);
}

}  // namespace viduvurar::sql
