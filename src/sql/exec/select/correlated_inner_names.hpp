// How a correlated subquery's names are told apart: which qualifiers and
// bare column names belong to blocks inside the subquery (inner) and which
// therefore must name the outer row. Private to the correlated-filter code.
//
// Invariants: a walk visits each expression node once, in the order of
// walk_select_exprs with nested queries entered, with the names inner where
// the node stands; the walk holds references to the outer layout and the
// visitor only for its own lifetime.
#pragma once

#include <functional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sql/exec/select/correlated_filter.hpp"

namespace viduvurar::exec::correlated_detail {

// The block of a subquery expression (EXISTS, IN, scalar, quantified over a
// subquery); none for other nodes.
const sql::SelectStmt* subquery_block(const sql::Expr& e);

// What blocks of a subquery answer to: the qualifiers of their FROM and JOIN
// items, and, when the catalog is known, the columns of those sources and the
// blocks' output names. `open` is set when some source's columns are not
// known.
struct InnerNames {
  std::unordered_set<std::string> qualifiers;
  std::unordered_set<std::string> columns;
  bool open = false;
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

  void block(const sql::SelectStmt& s, bool source_body = false);

  bool inner_qualifier(const std::string& lowered) const;
  // A bare name is inner when a block around it has it, or when some
  // block's columns are not known.
  bool inner_column(const std::string& lowered) const;

 private:
  // A nested query: its CTEs' names and columns are inner to all of it.
  void query(const sql::SelectQuery& q);

  void body(const sql::SelectBody& b);

  void argument(const sql::Expr& e, InnerNames& of_arguments);

  void expr(const sql::Expr& e);

  const OuterLayout& outer_;
  bool collect_;
  Visit visit_;
  std::vector<InnerNames> chain_;
  std::vector<std::string> ctes_;
};

}  // namespace viduvurar::exec::correlated_detail
