// The syntax tree's queries: WITH, set operations, SELECT blocks, select
// items, FROM items and joins.
// Part of the syntax tree: include sql/parser/syntax_tree.hpp, which makes
// every node type complete.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sql/parser/syntax_expr.hpp"

namespace viduvurar::sql::parser {

struct Cte {
  Ident name;
  std::vector<Ident> columns;
  std::optional<bool> materialized;  // AS [NOT] MATERIALIZED
  Box<Query> query;
  std::optional<Ident> from;  // name AS (query) FROM x, of other dialects
  bool operator==(const Cte&) const = default;
};

struct With {
  bool recursive = false;
  std::vector<Cte> ctes;
  bool operator==(const With&) const = default;
};

struct Fetch {
  std::optional<Box<Expr>> quantity;
  bool with_ties = false;
  bool operator==(const Fetch&) const = default;
};

struct LockClause {
  enum class Strength : uint8_t { Update, NoKeyUpdate, Share, KeyShare };
  enum class Wait : uint8_t { Wait, Nowait, SkipLocked };
  Strength strength = Strength::Update;
  std::vector<ObjectName> of;
  Wait wait = Wait::Wait;
  bool operator==(const LockClause&) const = default;
};

struct Query {
  std::optional<With> with;
  Box<SetExpr> body;
  std::vector<OrderByExpr> order_by;
  bool order_by_all = false;
  std::optional<Box<Expr>> limit;
  bool limit_all = false;
  bool limit_comma = false;  // LIMIT offset, count
  std::optional<Box<Expr>> offset;
  std::optional<Fetch> fetch;
  std::vector<LockClause> locks;
  std::optional<std::string> interpolate;  // ORDER BY ... INTERPOLATE (...), as written
  std::vector<Expr> limit_by;              // LIMIT n BY a, b
  std::optional<std::string> for_clause;   // FOR XML / FOR JSON / FOR BROWSE ..., as written
  std::optional<std::vector<Expr>> settings;
  std::optional<Ident> format;
  std::vector<std::string> pipes;  // |> operators, each as the canonical text after |>
  bool operator==(const Query&) const = default;
};

struct TableAlias {
  Ident name;
  std::vector<Ident> columns;
  bool operator==(const TableAlias&) const = default;
};

struct TableWithJoins;

struct JsonTableColumn {
  enum class Kind : uint8_t { Ordinality, Named, Nested };
  Kind kind = Kind::Named;
  Ident name;
  TypeName type;
  bool exists = false;
  Literal path;
  std::vector<JsonTableColumn> columns;
  bool operator==(const JsonTableColumn&) const = default;
};

namespace tf {
struct Table {
  ObjectName name;
  std::optional<std::vector<FunctionArg>> args;
  std::optional<std::vector<Expr>> settings;  // f(args, SETTINGS a = 1)
  std::optional<TableAlias> alias;
  bool only = false;
  bool lateral = false;
  bool with_ordinality = false;
  std::optional<std::string> tablesample;  // the method name as written
  // Refused clauses, kept as the canonical text of what they hold:
  std::vector<JsonPathStep> json_path;    // t[0].a: a path applied to the table
  std::optional<std::string> partitions;  // PARTITION (p0, p1)
  std::optional<Box<Expr>> version;       // FOR SYSTEM_TIME AS OF expr
  std::vector<std::string> index_hints;   // USE INDEX (i), FORCE KEY FOR JOIN (k), ...
  std::optional<std::string> hints;       // WITH (NOLOCK)
  bool operator==(const Table&) const = default;
};
struct Derived {
  bool lateral = false;
  Box<Query> query;
  std::optional<TableAlias> alias;
  bool operator==(const Derived&) const = default;
};
struct JsonTable {
  Box<Expr> source;
  Literal path;
  std::vector<JsonTableColumn> columns;
  std::optional<TableAlias> alias;
  bool operator==(const JsonTable&) const = default;
};
struct NestedJoin {
  Box<TableWithJoins> inner;
  std::optional<TableAlias> alias;
  bool operator==(const NestedJoin&) const = default;
};
// A relation of other dialects that translation refuses as a non-table
// source: TABLE(...), XMLTABLE(...), or PIVOT / UNPIVOT / MATCH_RECOGNIZE
// applied to `base`; the clause is kept as its canonical token text.
struct Other {
  std::optional<Box<TableFactor>> base;
  std::string text;
  std::optional<TableAlias> alias;
  bool operator==(const Other&) const = default;
};
struct Unnest {
  std::vector<Expr> args;
  std::optional<TableAlias> alias;
  bool with_ordinality = false;
  bool operator==(const Unnest&) const = default;
};
}  // namespace tf

struct TableFactor {
  std::variant<tf::Table, tf::Derived, tf::JsonTable, tf::NestedJoin, tf::Unnest, tf::Other> node;
  bool operator==(const TableFactor&) const = default;
};

struct Join {
  // Other: a join operator the engine does not run (SEMI, ANTI, APPLY, ASOF,
  // STRAIGHT_JOIN), kept as written in `other_op`.
  enum class Op : uint8_t { Inner, Left, Right, Full, Cross, Other };
  enum class Constraint : uint8_t { None, On, Using, Natural };
  Op op = Op::Inner;
  bool global = false;
  std::string other_op;
  TableFactor relation;
  Constraint constraint = Constraint::None;
  std::optional<Box<Expr>> on;
  std::vector<Ident> using_columns;
  bool operator==(const Join&) const = default;
};

struct TableWithJoins {
  TableFactor relation;
  std::vector<Join> joins;
  bool operator==(const TableWithJoins&) const = default;
};

// An option written after a wildcard (ILIKE, EXCLUDE, EXCEPT, REPLACE,
// RENAME), kept as its word and the canonical text of its operand.
struct WildcardOption {
  std::string word;
  std::string operand;
  bool operator==(const WildcardOption&) const = default;
};

struct SelectItem {
  // ExprWildcard: (expr).*, with the expression in `expr`.
  enum class Kind : uint8_t { Expr, Wildcard, QualifiedWildcard, ExprWildcard };
  Kind kind = Kind::Expr;
  std::optional<Box<Expr>> expr;
  std::optional<Ident> alias;
  ObjectName qualifier;
  std::vector<WildcardOption> wildcard_options;
  bool operator==(const SelectItem&) const = default;
};

struct NamedWindow {
  Ident name;
  WindowSpec spec;
  bool operator==(const NamedWindow&) const = default;
};

// LATERAL VIEW [OUTER] f(...) [alias] [AS column, ...]
struct LateralView {
  bool outer = false;
  Box<Expr> expr;
  std::optional<Ident> table_alias;
  std::vector<Ident> columns;
  bool operator==(const LateralView&) const = default;
};

struct Select {
  enum class Distinct : uint8_t { None, All, Distinct, On };
  std::optional<std::string> hint;  // /*+ ... */ after SELECT
  bool from_first = false;          // FROM t SELECT ...
  bool no_select = false;           // FROM t alone
  Distinct distinct = Distinct::None;
  std::vector<Expr> distinct_on;
  std::vector<std::string> modifiers;  // HIGH_PRIORITY, STRAIGHT_JOIN, SQL_NO_CACHE, ...
  std::optional<Box<Expr>> top;
  std::optional<std::string> value_mode;  // SELECT AS VALUE / AS STRUCT
  std::vector<SelectItem> projection;
  std::optional<std::string> exclude;  // EXCLUDE after the last item, its operand as canonical text
  std::optional<ObjectName> into;
  std::vector<TableWithJoins> from;
  std::vector<LateralView> lateral_views;
  std::optional<Box<Expr>> prewhere;
  std::optional<Box<Expr>> where;
  std::optional<Box<Expr>> start_with;
  std::optional<Box<Expr>> connect_by;
  bool group_by_all = false;
  std::vector<Expr> group_by;
  std::vector<std::string> group_by_modifiers;  // WITH ROLLUP / WITH CUBE / WITH TOTALS
  std::optional<Box<Expr>> having;
  std::vector<Expr> cluster_by;
  std::vector<Expr> distribute_by;
  std::vector<OrderByExpr> sort_by;
  std::vector<NamedWindow> windows;
  std::optional<Box<Expr>> qualify;
  bool operator==(const Select&) const = default;
};

namespace se {
struct SetOp {
  enum class Op : uint8_t { Union, Intersect, Except, Minus };
  enum class Quant : uint8_t { None, All, Distinct };
  Op op = Op::Union;
  Quant quant = Quant::None;
  bool by_name = false;  // UNION [ALL] BY NAME
  Box<SetExpr> left, right;
  bool operator==(const SetOp&) const = default;
};
struct Values {
  std::vector<std::vector<Expr>> rows;
  bool operator==(const Values&) const = default;
};
struct Table {  // TABLE name
  ObjectName name;
  bool operator==(const Table&) const = default;
};
}  // namespace se

struct SetExpr {
  // Select, a set operation, a parenthesised query, VALUES, TABLE name, or a
  // data-modifying statement (INSERT, UPDATE, DELETE) used as a query body.
  std::variant<Select, se::SetOp, Box<Query>, se::Values, se::Table, Box<Statement>> node;
  bool operator==(const SetExpr&) const = default;
};

}  // namespace viduvurar::sql::parser
