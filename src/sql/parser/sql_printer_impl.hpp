// Internal: the printer shared by the SQL printer's translation units. One
// Printer appends the canonical text of one tree to the string it was given;
// each member prints one kind of node.
#pragma once

#include <string>
#include <vector>

#include "sql/parser/syntax_tree.hpp"

namespace viduvurar::sql::parser::detail {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

class Printer {
 public:
  explicit Printer(std::string& out) : o_(out) {}

  // Names, literals and type names (sql_printer.cpp).
  void ident(const Ident& i);
  void name(const ObjectName& n);
  void idents(const std::vector<Ident>& v);
  void literal(const Literal& l);
  void type(const TypeName& t);

  // Expressions, calls and windows (sql_printer_expr.cpp).
  void exprs(const std::vector<Expr>& v);
  void order_by(const std::vector<OrderByExpr>& v);
  void frame_bound(const FrameBound& b);
  void window(const WindowSpec& w);
  void function_arg(const FunctionArg& a);
  void function_args(const std::vector<FunctionArg>& args);
  void call(const FunctionCall& c);
  void json_path_steps(const std::vector<JsonPathStep>& steps, size_t from);
  void expr(const Expr& e);

  // Queries, SELECT blocks and FROM items (sql_printer_query.cpp).
  void wildcard_options(const std::vector<WildcardOption>& opts);
  void select_items(const std::vector<SelectItem>& items);
  void alias(const std::optional<TableAlias>& a);
  void json_columns(const std::vector<JsonTableColumn>& cols);
  void factor(const TableFactor& f);
  void table_with_joins(const TableWithJoins& t);
  void from_list(const std::vector<TableWithJoins>& v);
  void select(const Select& s);
  void select_tail(const Select& s);
  void set_expr(const SetExpr& s);
  void query(const Query& q);

  // Statements and their clauses (sql_printer_statement.cpp).
  void assignments(const std::vector<Assignment>& v);
  void or_policy(ConflictPolicy p);
  void returning(const std::optional<std::vector<SelectItem>>& r);
  void ref_action(const char* what, RefAction a);
  void foreign_ref(const ForeignRef& r);
  void column_def(const ColumnDef& c);
  void table_constraint(const TableConstraint& c);
  void alter_op(const AlterOp& op);
  void statement(const Statement& s);

 private:
  std::string& o_;
};

}  // namespace viduvurar::sql::parser::detail
