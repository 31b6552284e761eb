/*
 * Finds the CASE conditions that surround the one place an input slot is read, and tests rows
 * against them. A single GuardFinder visits the block's expressions, keeping the conditions in
 * force on a stack, and guards() then binds the recorded ones to row positions. Guards may be
 * taken only after the last visit, because a second reading of a slot cancels its guard.
 */
#include "sql/exec/select/branch_guards.hpp"

#include "sql/eval/column_binding.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/exec/select/correlated_inner_names.hpp"
#include "sql/translate/classify.hpp"
#include "sql/tree/expr_children.hpp"
#include "sql/tree/volatility.hpp"
#include "sql/tree/walk.hpp"

namespace viduvurar::exec {

// The terms are ANDed, so one that clearly comes out the other way settles it. A place in the ELSE
// of `CASE WHEN a > 0` has the term (a > 0, false); a row with a = 5 makes it true, and the answer
// is false.
bool BranchGuard::may_reach(const eval::RowContext& rc) const {
  const eval::EvalContext ctx{rc, nullptr};
  for (const Term& t : terms_) {
    auto v = eval::eval_expr(t.condition, ctx);
    if (v.ok() && eval::when_holds(*v) != t.holds) return false;
  }
  return true;
}

namespace {

// One CASE condition on the way to a place, and whether the place needs it
// to hold.
struct PathTerm {
  // Points into the visited tree, which must stay alive until guards() has bound its conditions.
  const sql::Expr* condition = nullptr;
  bool holds = true;
};

class GuardFinder {
 public:
  GuardFinder(std::size_t base, std::size_t count) : base_(base), places_(count), paths_(count) {}

  void visit(const sql::Expr& e) {
    if (const auto* ref = e.as<sql::ex::InputRef>()) {
      // The lower bound is tested first because the subtraction is unsigned and would wrap for a
      // smaller index.
      if (ref->index >= base_ && ref->index - base_ < places_.size()) {
        const std::size_t at = ref->index - base_;
        // The path is copied for the first reading alone; further ones just raise the count, and
        // guards() refuses any count but 1.
        if (places_[at]++ == 0) paths_[at] = path_;
      }
      return;
    }
    const auto* c = e.as<sql::ex::Case>();
    if (!c || c->operand) {
      sql::for_each_expr_child(e, sql::kEveryExprChild, [&](const sql::Expr& child) { visit(child); });
      return;
    }
    const std::size_t depth = path_.size();
    // WHEN conditions and results alternate in one list: w0, r0, w1, r1. For `WHEN a THEN x WHEN b
    // THEN y ELSE z`, x gets {a true}, y gets {a false, b true} and z gets {a false, b false}.
    for (std::size_t i = 0; i + 1 < c->conditions.size(); i += 2) {
      const sql::Expr& when = c->conditions[i];
      // Visited before its own term is pushed, since a WHEN is evaluated whatever its own outcome.
      visit(when);
      const bool usable = usable_condition(when);
      if (usable) path_.push_back(PathTerm{&when, true});
      visit(c->conditions[i + 1]);
      // back() is still this WHEN's term, because each nested visit shrinks the path to the depth
      // it found.
      if (usable) path_.back().holds = false;  // the WHENs after this one, and ELSE
    }
    if (c->else_result) visit(**c->else_result);
    path_.resize(depth);
  }

  std::vector<std::optional<BranchGuard>> guards(const eval::ColumnScope& scope) const {
    std::vector<std::optional<BranchGuard>> out(places_.size());
    for (std::size_t i = 0; i < places_.size(); ++i) {
      if (places_[i] != 1 || paths_[i].empty()) continue;
      std::vector<BranchGuard::Term> terms;
      terms.reserve(paths_[i].size());
      for (const PathTerm& t : paths_[i])
        terms.push_back(BranchGuard::Term{eval::bind_column_positions(*t.condition, scope), t.holds});
      out[i].emplace(std::move(terms));
    }
    return out;
  }

 private:
  // A condition evaluable on the row alone, with nothing to run or to change.
  bool usable_condition(const sql::Expr& when) const {
    bool usable = true;
    sql::walk_expr(when, [&](const sql::Expr& x) {
      // The walk carries on after a refusal, so the remaining calls return at once.
      if (!usable) return;
      if (correlated_detail::subquery_block(x) || x.is<sql::ex::WindowFunction>() || x.is<sql::ex::CountStar>()) usable = false;
      if (const auto* ref = x.as<sql::ex::InputRef>(); ref && ref->index >= base_) usable = false;
      if (const auto* f = x.as<sql::ex::Function>(); f && sql::is_aggregate_call(f->name, f->args.size()))
        usable = false;
    }, false);
    if (!usable) return false;
    std::optional<std::string> volatile_call;
    sql::find_volatile_call(when, volatile_call);
    return !volatile_call;
  }

  std::size_t base_;
  std::vector<std::size_t> places_;       // per slot: the places it is read at
  std::vector<std::vector<PathTerm>> paths_;  // per slot: the terms around its first place
  std::vector<PathTerm> path_;
};

}  // namespace

std::vector<std::optional<BranchGuard>> slot_branch_guards(std::span<const sql::Expr* const> exprs,
                                                           std::size_t base, std::size_t count,
                                                           const eval::ColumnScope& scope) {
  GuardFinder finder(base, count);
  // Null entries are skipped, so a clause the block lacks can be passed as null.
  for (const sql::Expr* e : exprs)
    if (e) finder.visit(*e);
  return finder.guards(scope);
}

}  // namespace viduvurar::exec
