/*
 * Handles aggregates that stand in a subquery but read columns of an enclosing query, which SQL
 * evaluates in that enclosing query. Placer walks the statement with a stack of Levels;
 * aggregate() finds the owning level, appends the aggregate to its moved list and leaves a column
 * reference behind. When select() closes a block whose list is not empty, become_aggregate_query()
 * puts the block's sources and WHERE into a derived table that computes the list. SELECT (SELECT
 * max(t.a)) FROM t becomes, in essence, SELECT (SELECT __outer_aggregates.__outer_agg_0) FROM
 * (SELECT max(t.a) AS __outer_agg_0 FROM t) AS __outer_aggregates.
 */
#include "sql/translate/outer_aggregates.hpp"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sql/translate/classify.hpp"
#include "sql/tree/expr_children.hpp"
#include "sql/tree/expr_sql.hpp"
#include "sql/tree/walk.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::sql {

namespace {

constexpr std::string_view kDerivedName = "__outer_aggregates";

// The number is the aggregate's position in Level::moved. References and the derived table's
// columns are both named from it, so the list must not be reordered or thinned out.
std::string moved_column(std::size_t i) { return fmt::format("__outer_agg_{}", i); }

SqlError not_supported(std::string_view why) {
  return SqlError::unsupported(fmt::format("aggregate over outer-query columns {}", why));
}

// Where the walk is inside a block, for the aggregates of that block found in
// its subqueries.
enum class Clause : std::uint8_t { Select, Having, OrderBy, Where, JoinOn, From, GroupBy, Limit, Update, Delete };

// Judges the clause of the owning block in which the subquery stands, not the clause inside the
// subquery. SELECT, HAVING and ORDER BY pass because they are evaluated after aggregation; the
// others are errors.
Result<void, SqlError> check_clause(Clause c) {
  const char* where = nullptr;
  switch (c) {
    case Clause::Select:
    case Clause::Having:
    case Clause::OrderBy: return {};
    case Clause::Where: where = "WHERE"; break;
    case Clause::JoinOn: where = "JOIN conditions"; break;
    case Clause::From: return Err{SqlError::plan("aggregate functions are not allowed in FROM clause of their own query level")};
    case Clause::GroupBy: where = "GROUP BY"; break;
    case Clause::Limit: where = "LIMIT"; break;
    case Clause::Update: where = "UPDATE"; break;
    case Clause::Delete: where = "DELETE"; break;
  }
  return Err{SqlError::plan(fmt::format("aggregate functions are not allowed in {}", where))};
}

bool is_aggregate(const Expr& e) {
  // count(*) reads no column, so aggregate_level assigns it to the block it stands in and it is
  // not moved out of a subquery.
  if (e.is<ex::CountStar>()) return true;
  const auto* f = e.as<ex::Function>();
  return f && is_aggregate_call(f->name, f->args.size());
}

// One query level on the walk's stack.
struct Level {
  SelectStmt* block = nullptr;        // none for the target of UPDATE or DELETE
  std::vector<std::string> entries;   // the FROM items' canonical names (the qualifier pass's keys)
  // Decides whether a bare column name could belong to this level; see aggregate_level.
  bool has_from = false;
  bool root = false;                  // no enclosing level: aggregates can be moved into it
  // Updated by select() as it goes from clause to clause, and read when a nested block finds an
  // aggregate owned by this level.
  Clause clause = Clause::Select;
  // Filled first from subqueries during the walk, then with the block's own aggregates when it is
  // rewritten.
  std::vector<Expr> moved;            // the aggregates moved out of its subqueries
  // The output names of the block's unaliased items before the first move
  // changed their text.
  std::vector<std::optional<std::string>> names;
};

// The canonical name of a FROM item, as the qualifier pass keys it.
std::string entry_of(const std::string& name, const std::optional<std::string>& alias) {
  return ascii_lower(alias ? *alias : name);
}

// For the entry main.t, both main.t and t match. q must already be in lower case, as the entries
// are.
bool outer_aggregates_entry_matches(const std::string& entry, const std::string& q) {
  if (entry == q) return true;
  const std::size_t dot = entry.rfind('.');
  return dot != std::string::npos && entry.compare(dot + 1, std::string::npos, q) == 0;
}

// Calls `f` on every column reference of `e`; false when `e` holds a
// subquery (its references belong to its own levels).
template <class F>
bool each_column(const Expr& e, F&& f) {
  // The walk goes on after a subquery is found, so f still sees the remaining columns; the result
  // just tells the caller that they are not the whole picture.
  bool plain = true;
  walk_expr(
      e,
      [&](const Expr& x) {
        if (x.is<ex::ScalarSubquery>() || x.is<ex::Exists>() || x.is<ex::InSubquery>()) plain = false;
        if (const auto* q = x.as<ex::Quantified>(); q && std::holds_alternative<Box<SelectStmt>>(q->right.node))
          plain = false;
        if (x.is<ex::Column>() || x.is<ex::QualifiedColumn>()) f(x);
      },
      false);
  return plain;
}

// Walks a statement depth first. The top of stack_ is the block being read, and an aggregate may
// add to the moved list of a level further down, which is acted on when that level is popped.
class Placer {
 public:
  Result<void, SqlError> statement(Statement& s) {
    Statement* cur = &s;
    while (auto* e = cur->as<stmt::Explain>()) cur = e->inner.get();
    if (auto* q = cur->as<SelectQuery>()) return query(*q);
    if (auto* m = cur->as<CreateMatviewStmt>()) return query(m->select_parsed);
    if (auto* i = cur->as<InsertStmt>()) return insert(*i);
    if (auto* u = cur->as<UpdateStmt>()) return update(*u);
    if (auto* d = cur->as<DeleteStmt>()) return del(*d);
    if (auto* t = cur->as<CreateTriggerStmt>())
      for (Statement& b : t->body) VIDU_TRY(statement(b));
    return {};
  }

 private:
  std::vector<Level> stack_;

  Result<void, SqlError> query(SelectQuery& q) {
    for (CteDefinition& c : q.ctes) VIDU_TRY(body(c.body));
    return body(q.body);
  }

  Result<void, SqlError> body(SelectBody& b) {
    if (auto* s = b.as<SelectStmt>()) return select(*s);
    if (auto* c = b.as<CompoundSelect>()) {
      VIDU_TRY(body(*c->left));
      VIDU_TRY(body(*c->right));
      for (OrderByItem& o : c->order_by) VIDU_TRY(expr(*o.expr));
      return {};
    }
    if (auto* i = b.as<InsertStmt>()) return insert(*i);
    if (auto* u = b.as<UpdateStmt>()) return update(*u);
    if (auto* d = b.as<DeleteStmt>()) return del(*d);
    return {};
  }

  Result<void, SqlError> insert(InsertStmt& i) {
    if (SelectQuery* q = i.source.query()) VIDU_TRY(query(*q));
    if (auto* rows = i.source.values())
      for (std::vector<Expr>& row : *rows)
        for (Expr& e : row) VIDU_TRY(expr(e));
    return {};
  }

  // UPDATE and DELETE: their target is a level no aggregate can be moved to.
  Result<void, SqlError> target_level(const std::string& table, Clause clause) {
    // block stays null and root stays false. That is sound because check_clause rejects the Update
    // and Delete clauses before aggregate() dereferences the block. The caller pops the level.
    Level l;
    l.entries.push_back(entry_of(table, std::nullopt));
    l.has_from = true;
    l.clause = clause;
    stack_.push_back(std::move(l));
    return {};
  }

  Result<void, SqlError> update(UpdateStmt& u) {
    VIDU_TRY(target_level(u.table, Clause::Update));
    // The lambda catches the early returns of VIDU_TRY, so the level is popped on failure too.
    auto r = [&]() -> Result<void, SqlError> {
      for (Assignment& a : u.assignments) VIDU_TRY(expr(a.value));
      if (u.where_clause) VIDU_TRY(expr(**u.where_clause));
      VIDU_TRY(items(u.returning));
      return {};
    }();
    stack_.pop_back();
    return r;
  }

  Result<void, SqlError> del(DeleteStmt& d) {
    VIDU_TRY(target_level(d.table, Clause::Delete));
    auto r = [&]() -> Result<void, SqlError> {
      if (d.where_clause) VIDU_TRY(expr(**d.where_clause));
      VIDU_TRY(items(d.returning));
      return {};
    }();
    stack_.pop_back();
    return r;
  }

  Result<void, SqlError> items(std::optional<std::vector<SelectItem>>& list) {
    if (list)
      for (SelectItem& i : *list)
        if (i.kind == SelectItem::Kind::Expr) VIDU_TRY(expr(**i.expr));
    return {};
  }

  Result<void, SqlError> select(SelectStmt& s) {
    // Taken before this block is pushed: an empty stack means that no block encloses it. The
    // derived tables walked next also start from that stack, so those of a root block are roots
    // themselves.
    const bool root = stack_.empty();
    // A derived table sees the levels above this block, not this block.
    if (s.from_subquery && !(*s.from_subquery)->lateral) VIDU_TRY(query(*(*s.from_subquery)->query));
    for (JoinClause& j : s.joins)
      if (j.subquery && !(*j.subquery)->lateral) VIDU_TRY(query(*(*j.subquery)->query));

    Level level;
    level.block = &s;
    level.root = root;
    level.has_from = !s.from.empty();
    if (!s.from.empty()) level.entries.push_back(entry_of(s.from, s.from_alias));
    level.clause = Clause::From;
    stack_.push_back(std::move(level));
    auto r = [&]() -> Result<void, SqlError> {
      // What FROM computes from expressions: table function arguments,
      // JSON_TABLE's source, LATERAL subqueries (each seeing the items
      // before it).
      if (s.from_args)
        for (Expr& a : *s.from_args) VIDU_TRY(expr(a));
      if (s.from_json_table) VIDU_TRY(expr(*(*s.from_json_table)->source));
      for (JoinClause& j : s.joins) {
        if (j.subquery && (*j.subquery)->lateral) VIDU_TRY(query(*(*j.subquery)->query));
        if (j.table.args)
          for (Expr& a : *j.table.args) VIDU_TRY(expr(a));
        // Added after the item's own subquery and arguments were walked, so they see the items
        // before it but not the item itself.
        stack_.back().entries.push_back(entry_of(j.table.name, j.table.alias));
      }
      // The level is reached through stack_.back() each time, since a nested block pushes onto the
      // vector and may reallocate it, which would leave a stored reference dangling.
      stack_.back().clause = Clause::JoinOn;
      for (JoinClause& j : s.joins)
        if (j.on_clause) VIDU_TRY(expr(**j.on_clause));
      stack_.back().clause = Clause::Select;
      for (SelectItem& i : s.columns)
        if (i.kind == SelectItem::Kind::Expr) VIDU_TRY(expr(**i.expr));
      stack_.back().clause = Clause::Where;
      if (s.where_clause) VIDU_TRY(expr(**s.where_clause));
      stack_.back().clause = Clause::GroupBy;
      for (Expr& g : s.group_by) VIDU_TRY(expr(g));
      stack_.back().clause = Clause::Having;
      if (s.having) VIDU_TRY(expr(**s.having));
      stack_.back().clause = Clause::OrderBy;
      for (OrderByItem& o : s.order_by) VIDU_TRY(expr(*o.expr));
      stack_.back().clause = Clause::Limit;
      if (s.limit) VIDU_TRY(expr(**s.limit));
      if (s.offset) VIDU_TRY(expr(**s.offset));
      return {};
    }();
    // The level is taken off before the error check, so the stack stays balanced. The rewrite
    // waits until the whole block has been walked, because a later clause such as ORDER BY can
    // still add to the moved list.
    Level done = std::move(stack_.back());
    stack_.pop_back();
    VIDU_TRY(std::move(r));
    if (!done.moved.empty()) VIDU_TRY(become_aggregate_query(s, std::move(done)));
    return {};
  }

  // The level of the aggregate `e` met in the innermost block: the innermost
  // level its columns read, or none when a column's level is not known.
  std::optional<std::size_t> aggregate_level(const Expr& e) const {
    const std::size_t k = stack_.size() - 1;
    std::optional<std::size_t> level;
    bool known = true;
    // Keeps the highest index, which is the innermost level. With t at level 0 and u at level 1,
    // max(t.a + u.b) belongs to level 1, since it cannot be computed before a row of u is known.
    const auto see = [&](std::size_t j) { level = level ? std::max(*level, j) : j; };
    const auto visit = [&](const Expr& x) {
      if (const auto* q = x.as<ex::QualifiedColumn>()) {
        const std::string t = ascii_lower(q->table);
        // Goes from the inside out and stops at the first match, so an inner item hides an outer
        // one of the same name.
        for (std::size_t j = stack_.size(); j-- > 0;) {
          for (const std::string& entry : stack_[j].entries)
            if (outer_aggregates_entry_matches(entry, t)) {
              see(j);
              return;
            }
        }
        known = false;
      } else if (x.is<ex::Column>()) {
        // Table columns are not known here. If the innermost block has FROM items, a bare name may
        // be theirs or an outer block's, so the level is left undecided.
        if (stack_[k].has_from) {
          known = false;
          return;
        }
        // With no FROM in the innermost block, a bare name is placed only if exactly one enclosing
        // level has sources. In SELECT (SELECT max(a)) FROM t that is level 0; with two
        // candidates, or none, the level is unknown.
        std::optional<std::size_t> only;
        for (std::size_t j = 0; j < k; ++j)
          if (stack_[j].has_from) {
            if (only) known = false;
            only = j;
          }
        if (only) see(*only);
        else known = false;
      }
    };
    if (const auto* f = e.as<ex::Function>()) {
      // each_column has to come before known in the expression. visit may clear known during the
      // call, and with the operands swapped the old value would be read first and the cleared flag
      // overwritten.
      for (const Expr& a : f->args) known = each_column(a, visit) && known;
      if (f->filter) known = each_column(**f->filter, visit) && known;
    }
    if (!known) return std::nullopt;
    // An aggregate without columns, such as count(1), belongs to the block it stands in.
    return level.value_or(k);
  }

  // Leaves an aggregate in place when it belongs to the innermost block or its level is unknown;
  // otherwise moves it to its owner. The checks come before the move, so a rejected aggregate is
  // still in the tree.
  Result<void, SqlError> aggregate(Expr& e) {
    const std::size_t k = stack_.size() - 1;
    const std::optional<std::size_t> level = aggregate_level(e);
    if (!level || *level == k) {
      // Its own level's aggregate: its arguments may still hold subqueries.
      if (auto* f = e.as<ex::Function>()) {
        for (Expr& a : f->args) VIDU_TRY(expr(a));
        if (f->filter) VIDU_TRY(expr(**f->filter));
      }
      return {};
    }
    // The reference stays valid to the end because nothing below pushes onto stack_; the recursive
    // calls are confined to the branch above.
    Level& owner = stack_[*level];
    VIDU_TRY(check_clause(owner.clause));
    if (!owner.root) return Err{not_supported("inside a subquery of a subquery")};
    const SelectStmt& b = *owner.block;
    // The derived table built later has no GROUP BY and yields a single row, which could not stand
    // for one row per group.
    if (!b.group_by.empty()) return Err{not_supported("in a query with GROUP BY")};
    for (const SelectItem& i : b.columns) {
      // This also guarantees that the columns of a block with moved aggregates all hold an
      // expression, which become_aggregate_query relies on when it dereferences them.
      if (i.kind != SelectItem::Kind::Expr) return Err{not_supported("in a query that selects *")};
      bool window = false;
      walk_expr(**i.expr, [&](const Expr& x) { window = window || x.is<ex::WindowFunction>(); }, false);
      if (window) return Err{not_supported("in a query with window functions")};
    }
    // Recorded at the first move and before e is replaced, while the items still have their
    // earlier text. There is one entry per column, in column order, and it is empty where the user
    // gave an alias.
    if (owner.moved.empty())
      for (const SelectItem& i : b.columns)
        owner.names.push_back(i.alias ? std::nullopt : std::optional(expr_to_sql(**i.expr)));
    // Equal aggregates are not merged: each occurrence gets its own position and thus its own
    // column.
    owner.moved.push_back(std::move(e));
    e = Expr{ex::QualifiedColumn{std::string(kDerivedName), moved_column(owner.moved.size() - 1)}};
    return {};
  }

  Result<void, SqlError> expr(Expr& e) {
    // Tested before the operands are visited, so that aggregate() sees the call whole and decides
    // itself whether to go into its arguments.
    if (is_aggregate(e)) return aggregate(e);
    VIDU_TRY(try_each_expr_child(e, kEveryExprChild, [&](Expr& x) { return expr(x); }));
    std::optional<SqlError> failed;
    for_each_nested_query(e, [&](SelectStmt& q) {
      // The callback cannot stop the iteration, so after the first error the remaining queries are
      // skipped and that error is kept.
      if (failed) return;
      if (auto r = select(q); !r.ok()) failed = std::move(r).error();
    });
    if (failed) return Err{std::move(*failed)};
    return {};
  }

  // Moves B's own aggregates (outside its subqueries) to the list too.
  static void move_own_aggregates(Expr& e, std::vector<Expr>& moved) {
    // Numbering goes on from the aggregates already in the list: if a subquery supplied
    // __outer_agg_0, the first one found here becomes __outer_agg_1.
    if (is_aggregate(e)) {
      moved.push_back(std::move(e));
      e = Expr{ex::QualifiedColumn{std::string(kDerivedName), moved_column(moved.size() - 1)}};
      return;
    }
    // Operands only: a nested query's aggregates and a window call's are
    // not B's own.
    for_each_expr_child(e, kChildOperand, [&](Expr& x) { move_own_aggregates(x, moved); });
  }

  // A column of B's sources still read once B is an aggregate query: SQL's
  // grouping error. Inside B's subqueries a qualifier naming one of their own
  // FROM items is theirs, and so is a bare name once some block on the way
  // has FROM items.
  class GroupCheck {
   public:
    // Keeps a reference to the entries, so the Level they come from must outlive the check.
    explicit GroupCheck(const std::vector<std::string>& entries) : entries_(entries) {}
    // Holds the first error; once it is set, the walk ignores further nodes.
    Result<void, SqlError> out;

    void expr(const Expr& e, bool bare_ours, const std::vector<std::string>& shadow,
              const std::vector<std::string>& outputs) {
      walk_expr(
          e,
          [&](const Expr& x) {
            if (!out.ok()) return;
            if (const auto* q = x.as<ex::QualifiedColumn>()) {
              // Shadowing names are tried first, because a subquery's own item hides one of B's
              // with the same name. References to the derived table pass, as they match none of
              // B's entries.
              const std::string t = ascii_lower(q->table);
              for (const std::string& sh : shadow)
                if (outer_aggregates_entry_matches(sh, t)) return;
              for (const std::string& entry : entries_)
                if (outer_aggregates_entry_matches(entry, t))
                  out = Err{grouping_error(fmt::format("{}.{}", q->table, q->column))};
            } else if (const auto* c = x.as<ex::Column>(); c && bare_ours) {
              // An ORDER BY term may name an output column, which remains readable after the
              // rewrite; other callers pass an empty list.
              for (const std::string& o : outputs)
                if (o == c->name) return;
              out = Err{grouping_error(c->name)};
            } else if (const SelectStmt* sub = subquery_of(x)) {
              block(*sub, bare_ours && sub->from.empty(), shadow);
            }
          },
          false);
    }

   private:
    const std::vector<std::string>& entries_;

    static SqlError grouping_error(const std::string& column) {
      return SqlError::plan(fmt::format(
          "column \"{}\" must appear in the GROUP BY clause or be used in an aggregate function", column));
    }

    static const SelectStmt* subquery_of(const Expr& x) {
      if (const auto* s = x.as<ex::ScalarSubquery>()) return s->subquery.get();
      if (const auto* s = x.as<ex::Exists>()) return s->subquery.get();
      if (const auto* s = x.as<ex::InSubquery>()) return s->subquery.get();
      if (const auto* q = x.as<ex::Quantified>())
        if (const auto* s = std::get_if<Box<SelectStmt>>(&q->right.node)) return s->get();
      return nullptr;
    }

    // shadow is taken by value, so the names added here reach nested blocks but not sibling
    // subqueries.
    void block(const SelectStmt& s, bool bare_ours, std::vector<std::string> shadow) {
      if (!s.from.empty()) shadow.push_back(entry_of(s.from, s.from_alias));
      for (const JoinClause& j : s.joins) shadow.push_back(entry_of(j.table.name, j.table.alias));
      const std::vector<std::string> none;
      const auto one = [&](const Expr& e) { expr(e, bare_ours, shadow, none); };
      for (const JoinClause& j : s.joins)
        if (j.on_clause) one(**j.on_clause);
      for (const SelectItem& i : s.columns)
        if (i.kind == SelectItem::Kind::Expr) one(**i.expr);
      if (s.where_clause) one(**s.where_clause);
      for (const Expr& g : s.group_by) one(g);
      if (s.having) one(**s.having);
      for (const OrderByItem& o : s.order_by) one(*o.expr);
    }
  };

  // Runs in a fixed order: collect the block's own aggregates, restore output names, check for
  // leftover source columns, then split the block in two. The check has to precede the split,
  // since afterwards the sources are hidden in the derived table and a column such as t.b in
  // SELECT t.b, (SELECT max(t.a)) FROM t could no longer be reached.
  Result<void, SqlError> become_aggregate_query(SelectStmt& b, Level done) {
    // The output columns keep the names the user's text gives them.
    const std::vector<std::optional<std::string>>& names = done.names;
    std::vector<Expr>& moved = done.moved;
    for (SelectItem& i : b.columns) move_own_aggregates(**i.expr, moved);
    if (b.having) move_own_aggregates(**b.having, moved);
    // A term that refers to an output column by name or ordinal follows that column and holds
    // nothing to move.
    for (OrderByItem& o : b.order_by)
      if (!o.output_name && !o.output_ordinal) move_own_aggregates(*o.expr, moved);

    std::vector<std::string> outputs;
    for (std::size_t n = 0; n < b.columns.size(); ++n) {
      SelectItem& i = b.columns[n];
      // The replaced aggregates have changed the item's text and with it the output name, so the
      // recorded text becomes the alias. Items whose text is unchanged get none.
      if (names[n] && expr_to_sql(**i.expr) != *names[n]) i.alias = names[n];
      if (i.alias) outputs.push_back(ascii_lower(*i.alias));
    }
    GroupCheck check(done.entries);
    const std::vector<std::string> none;
    // SELECT items and HAVING cannot use output names, hence the empty list; ORDER BY below is
    // given outputs.
    for (const SelectItem& i : b.columns) check.expr(**i.expr, true, none, none);
    if (b.having) check.expr(**b.having, true, none, none);
    for (const OrderByItem& o : b.order_by)
      if (!o.output_name && !o.output_ordinal) check.expr(*o.expr, true, none, outputs);
    VIDU_TRY(std::move(check.out));

    SelectStmt inner;
    // The alias must be the name that the references at position n already use.
    for (std::size_t n = 0; n < moved.size(); ++n) inner.columns.push_back(SelectItem::of(std::move(moved[n]), moved_column(n)));
    inner.from = std::move(b.from);
    inner.from_alias = std::move(b.from_alias);
    inner.from_subquery = std::move(b.from_subquery);
    inner.from_args = std::move(b.from_args);
    inner.from_json_table = std::move(b.from_json_table);
    inner.joins = std::move(b.joins);
    // WHERE goes along with the sources because it filters rows before aggregation. It has to be
    // taken before HAVING is stored in its place below.
    inner.where_clause = std::move(b.where_clause);

    SelectQuery q;
    q.body = SelectBody{Box<SelectStmt>(std::move(inner))};
    // from carries the derived table's name beside from_subquery, so later passes can key the item
    // by it.
    b.from = std::string(kDerivedName);
    b.from_alias.reset();
    b.from_subquery = Box<DerivedTable>(DerivedTable{Box<SelectQuery>(std::move(q)), false, std::string(kDerivedName)});
    b.from_args.reset();
    b.from_json_table.reset();
    b.joins.clear();
    // The aggregates in HAVING are now ordinary columns of a one-row source, so the condition
    // becomes a row filter. ORDER BY, LIMIT and OFFSET stay on the outer block.
    b.where_clause = std::move(b.having);
    b.having.reset();
    return {};
  }
};

}  // namespace

// Edits the tree in place, so after an error part of the statement may already hold references to
// __outer_aggregates and must not be used further.
Result<void, SqlError> place_outer_aggregates(Statement& s) { return Placer().statement(s); }

}  // namespace viduvurar::sql
