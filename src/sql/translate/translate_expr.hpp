// Translation of the parser's expressions into the engine's Expr, refusing
// every form the engine does not execute by name, and the small translations
// other translators reuse: operators, collations, data types, INTERVAL
// literals, function calls and windows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/parser/parser.hpp"
#include "sql/parser/syntax_tree.hpp"
#include "sql/tree/tree.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::sql {

template <class T>
using SqlResult = Result<T, SqlError>;

Result<Expr, SqlError> translate_expr(const parser::Expr& e);
Result<std::vector<Expr>, SqlError> translate_expr_list(const std::vector<parser::Expr>& list);
Result<BinOp, SqlError> translate_binary_op(std::string_view op);
Result<Collation, SqlError> translate_collation(const parser::ObjectName& name);
Result<DataType, SqlError> translate_data_type(const parser::TypeName& type);
Result<Expr, SqlError> translate_interval_literal(const parser::ex::Interval& iv);
Result<Expr, SqlError> translate_function_call(const parser::FunctionCall& call);
Result<WindowSpec, SqlError> translate_window_spec(const parser::WindowSpec& spec);
Result<std::vector<OrderByItem>, SqlError> translate_order_by_items(
    const std::vector<parser::OrderByExpr>& items);
Result<OrderByItem, SqlError> translate_order_by_item(const parser::OrderByExpr& item);

// The identifier parts of a name joined with "." as written.
std::string object_name_to_string(const parser::ObjectName& name);
// Each name with ASCII A-Z folded to lower case.
std::vector<std::string> lowercase_name_list(const std::vector<parser::Ident>& names);

// One expression of `text` parsed with the nesting limit; text after the
// first complete expression is not examined.
Result<parser::Expr, parser::ParserError> parse_expr_text(std::string_view text, parser::Dialect dialect);

// Guards the depth of the engine tree being built: every translation step
// that nests engine nodes adds its levels for the duration of the step.
// The depth is the thread's; a guard looks its slot up once (a thread-local
// lookup is a call in a shared library) and reads and restores it through
// that pointer.
class ExprDepthGuard {
 public:
  explicit ExprDepthGuard(int levels);
  ~ExprDepthGuard() { *depth_ -= levels_; }
  ExprDepthGuard(const ExprDepthGuard&) = delete;
  ExprDepthGuard& operator=(const ExprDepthGuard&) = delete;
  bool exceeded() const { return *depth_ > kMaxExprDepth; }

 private:
  int* depth_;
  int levels_;
};

SqlError expr_depth_error();

}  // namespace viduvurar::sql
