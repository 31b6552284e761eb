/*
 * Read-only walks over a parsed path tree that answer three questions: how deep it is, whether its
 * context-bound symbols stand where they may, and whether it calls a given method. Expressions and
 * predicates contain each other through parentheses and filters, so the recursive walks have one
 * function per node type, calling back and forth. The depth walk keeps its pending nodes in a
 * vector instead of on the call stack, so a very deep tree cannot exhaust the call stack there.
 */
#include "sql/json/path_tree.hpp"

#include <vector>

namespace viduvurar::sql {

namespace {

// The placement check: `@` only under a filter or subscript, `last` only
// under a subscript.
struct Placement {
  // Points to a string literal. The first failure in walk order is kept, because expr returns at
  // once when it is set.
  const char* error = nullptr;
  bool keyvalue = false;  // a `.keyvalue()` step seen
  // `cur` and `last` say whether `@` and `last` are allowed at this node. They are passed by
  // value, so a permission opened for a subtree ends with it.
  void expr(const PathExpr& e, bool cur, bool last) {
    if (error) return;
    switch (e.kind) {
      case PathExpr::Kind::Primary: {
        const PathPrimary& p = e.primary;
        if (p.kind == PathPrimary::Kind::Current && !cur) error = "@ is not allowed in root expressions";
        else if (p.kind == PathPrimary::Kind::Last && !last) error = "LAST is allowed only in array subscripts";
        else if (p.kind == PathPrimary::Kind::Parenthesized) either(*p.inner, cur, last);
        return;
      }
      case PathExpr::Kind::Accessor:
        // The operand keeps the outer permissions, not those the step opens: in a root-level
        // `@[last]` the `@` is refused although `last` is fine.
        expr(*e.left, cur, last);
        if (e.accessor.kind == AccessorOp::Kind::Subscripts) {
          for (const Subscript& s : e.accessor.subscripts()) {
            expr(*s.from, true, true);
            if (s.is_range) expr(*s.to, true, true);
          }
        } else if (e.accessor.kind == AccessorOp::Kind::PathFilter) {
          // A filter opens `@` but hands `last` on unchanged, so `last` works in a filter nested
          // inside a subscript and fails in `$ ? (last == 1)`.
          pred(*e.accessor.predicate, true, last);
        } else if (e.accessor.kind == AccessorOp::Kind::Method && e.accessor.method().kind == MethodKind::Keyvalue) {
          keyvalue = true;
        }
        return;
      case PathExpr::Kind::Unary:
        expr(*e.left, cur, last);
        return;
      case PathExpr::Kind::Infix:
        expr(*e.left, cur, last);
        expr(*e.right, cur, last);
        return;
    }
  }
  // Operands that are null are skipped, so one body serves every predicate shape.
  void pred(const PathPredicate& p, bool cur, bool last) {
    if (p.left) expr(*p.left, cur, last);
    if (p.right) expr(*p.right, cur, last);
    if (p.first) pred(*p.first, cur, last);
    if (p.second) pred(*p.second, cur, last);
  }
  void either(const ExprOrPredicate& x, bool cur, bool last) {
    if (x.is_predicate) pred(*x.predicate, cur, last);
    else expr(*x.expr, cur, last);
  }
};

// Declared ahead because the two overloads call each other.
bool uses_method(const PathExpr& e, MethodKind m);
bool uses_method(const PathPredicate& p, MethodKind m) {
  return (p.left && uses_method(*p.left, m)) || (p.right && uses_method(*p.right, m)) ||
         (p.first && uses_method(*p.first, m)) || (p.second && uses_method(*p.second, m));
}
bool uses_method(const PathExpr& e, MethodKind m) {
  switch (e.kind) {
    case PathExpr::Kind::Primary:
      if (e.primary.kind != PathPrimary::Kind::Parenthesized) return false;
      return e.primary.inner->is_predicate ? uses_method(*e.primary.inner->predicate, m)
                                           : uses_method(*e.primary.inner->expr, m);
    case PathExpr::Kind::Accessor: {
      const AccessorOp& a = e.accessor;
      if (a.kind == AccessorOp::Kind::Method && a.method().kind == m) return true;
      if (a.kind == AccessorOp::Kind::PathFilter && uses_method(*a.predicate, m)) return true;
      // Runs for all accessor kinds, so it relies on subscripts() being empty for a step that has
      // none.
      for (const Subscript& s : a.subscripts())
        if (uses_method(*s.from, m) || (s.is_range && uses_method(*s.to, m))) return true;
      return uses_method(*e.left, m);
    }
    case PathExpr::Kind::Unary:
      return uses_method(*e.left, m);
    case PathExpr::Kind::Infix:
      return uses_method(*e.left, m) || uses_method(*e.right, m);
  }
  return false;
}

}  // namespace

// The root counts as depth 1 and each accessor step adds a level: in `$.a.b` the step `.b` is at
// 1, `.a` at 2 and `$` at 3, so a limit of 3 passes and 2 fails. A limit of 0 refuses every tree.
bool path_depth_within(const ExprOrPredicate& root, std::size_t max_depth) {
  // Pending nodes with their depth; exactly one of the pointers is set.
  struct Pending {
    const PathExpr* expr;
    const PathPredicate* pred;
    std::size_t depth;
  };
  std::vector<Pending> stack;
  auto either = [&](const ExprOrPredicate& x, std::size_t depth) {
    if (x.is_predicate) stack.push_back({nullptr, x.predicate.get(), depth});
    else stack.push_back({x.expr.get(), nullptr, depth});
  };
  auto expr = [&](const PathBox<PathExpr>& e, std::size_t depth) {
    if (e) stack.push_back({e.get(), nullptr, depth});
  };
  auto pred = [&](const PathBox<PathPredicate>& p, std::size_t depth) {
    if (p) stack.push_back({nullptr, p.get(), depth});
  };
  either(root, 1);
  while (!stack.empty()) {
    // Copied, since the pop and later pushes would invalidate a reference into the vector.
    const Pending n = stack.back();
    stack.pop_back();
    // Tested before the children are pushed, so the walk stops at the first node that is too deep.
    if (n.depth > max_depth) return false;
    const std::size_t below = n.depth + 1;
    if (n.pred) {
      expr(n.pred->left, below);
      expr(n.pred->right, below);
      pred(n.pred->first, below);
      pred(n.pred->second, below);
      continue;
    }
    const PathExpr& e = *n.expr;
    switch (e.kind) {
      case PathExpr::Kind::Primary:
        if (e.primary.kind == PathPrimary::Kind::Parenthesized) either(*e.primary.inner, below);
        break;
      case PathExpr::Kind::Accessor:
        expr(e.left, below);
        // No test of is_range or of the accessor kind is made here; the lambdas drop null
        // pointers.
        for (const Subscript& s : e.accessor.subscripts()) {
          expr(s.from, below);
          expr(s.to, below);
        }
        pred(e.accessor.predicate, below);
        break;
      case PathExpr::Kind::Unary:
        expr(e.left, below);
        break;
      case PathExpr::Kind::Infix:
        expr(e.left, below);
        expr(e.right, below);
        break;
    }
  }
  return true;
}

// Both permissions start closed. After an error the walk is cut short, so `keyvalue` is complete
// only when the error is null.
PathPlacement check_path_placement(const ExprOrPredicate& root) {
  Placement check;
  check.either(root, false, false);
  return PathPlacement{check.error, check.keyvalue};
}

bool path_uses_method(const ParsedPath& path, MethodKind m) {
  return path.root.is_predicate ? uses_method(*path.root.predicate, m) : uses_method(*path.root.expr, m);
}

bool path_uses_time_tz(const ParsedPath& path) { return path_uses_method(path, MethodKind::TimeTz); }

}  // namespace viduvurar::sql
