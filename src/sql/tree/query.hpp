// The engine's query tree: SELECT blocks, set operations, CTEs and the bodies
// of INSERT, UPDATE and DELETE. Expressions hold single SELECT blocks as
// subqueries; queries hold expressions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sql/tree/expr.hpp"

namespace viduvurar::sql {

// These types refer to each other in a cycle: a SelectQuery holds a SelectBody, that a SelectStmt,
// and its FROM may hold a SelectQuery again. The names are declared first so that Box can point at
// them before they are defined.
struct SelectQuery;
struct SelectBody;
struct InsertStmt;
struct UpdateStmt;
struct DeleteStmt;
struct CompoundSelect;

enum class JoinType : std::uint8_t { Inner, Cross, Left, Right, FullOuter };
enum class SetOperator : std::uint8_t { Union, Intersect, Except };

// The star kinds leave expr empty, so code that goes through a select list has to test expr before
// it dereferences it.
struct SelectItem {
  enum class Kind : std::uint8_t { AllColumns, AllFromOld, AllFromNew, Expr };
  Kind kind = Kind::Expr;
  std::optional<Box<Expr>> expr;  // Kind::Expr only
  std::optional<std::string> alias;

  static SelectItem all_columns() { return SelectItem{Kind::AllColumns, std::nullopt, std::nullopt}; }
  static SelectItem of(Expr e, std::optional<std::string> alias) {
    return SelectItem{Kind::Expr, Box<Expr>(std::move(e)), std::move(alias)};
  }
};

struct TableRef {
  std::string name;
  std::optional<std::string> alias;
  // An absent list and an empty one differ: a name without parentheses has no value here, while a
  // call without arguments can hold an empty vector.
  std::optional<std::vector<Expr>> args;
};

struct DerivedTable {
  Box<SelectQuery> query;
  bool lateral = false;
  std::string alias;
};

// A join has room for both a named table and a derived one. When subquery is set it supplies the
// rows; the walks look at it and at table.args independently.
struct JoinClause {
  JoinType join_type = JoinType::Inner;
  TableRef table;
  std::optional<Box<DerivedTable>> subquery;
  std::optional<Box<Expr>> on_clause;
};

struct JsonTableColumn {
  enum class Kind : std::uint8_t { Ordinality, Named, Nested };
  Kind kind = Kind::Named;
  std::string name;  // Ordinality, Named
  DataType ty;       // Named
  std::string path;  // Named, Nested
  bool exists = false;
  // Nested columns form a tree by value, which works because std::vector may be declared with its
  // own enclosing type still incomplete.
  std::vector<JsonTableColumn> columns;  // Nested
};

struct JsonTableSpec {
  Box<Expr> source;
  std::string root_path;
  std::vector<JsonTableColumn> columns;
};

// The FROM source is spread over the members whose names start with from, while the joined tables
// follow in joins. A new from member also has to be added to copy_from_source, or a rebuilt block
// loses it.
struct SelectStmt {
  std::vector<SelectItem> columns;
  std::string from;
  std::optional<std::string> from_alias;
  std::optional<Box<DerivedTable>> from_subquery;
  std::optional<std::vector<Expr>> from_args;
  std::optional<Box<JsonTableSpec>> from_json_table;
  std::vector<JoinClause> joins;
  bool distinct = false;
  std::optional<Box<Expr>> where_clause;
  std::vector<OrderByItem> order_by;
  std::optional<Box<Expr>> limit;
  std::optional<Box<Expr>> offset;
  std::vector<Expr> group_by;
  std::optional<Box<Expr>> having;
};

// Copies the FROM source of `src` (table or view name, alias, derived table,
// table function arguments, JSON_TABLE) into `dst`, its JOINs left out: what
// a block built anew from the parts of another keeps of where its rows come
// from.
inline void copy_from_source(const SelectStmt& src, SelectStmt& dst) {
  // Plain assignment also clears: where src has no alias or derived table, the one dst had before
  // is dropped, so dst never mixes two sources.
  dst.from = src.from;
  dst.from_alias = src.from_alias;
  dst.from_subquery = src.from_subquery;
  dst.from_args = src.from_args;
  dst.from_json_table = src.from_json_table;
}

// Either a single block, a set operation or a data-changing statement. as<T>() looks through both
// the variant and the Box and returns null for another kind; the pointer refers into this node and
// is valid only while that alternative stays in place.
struct SelectBody {
  using Node =
      std::variant<Box<SelectStmt>, Box<CompoundSelect>, Box<InsertStmt>, Box<UpdateStmt>, Box<DeleteStmt>>;
  Node node;

  template <class T>
  const T* as() const {
    auto* b = std::get_if<Box<T>>(&node);
    return b ? b->get() : nullptr;
  }
  template <class T>
  T* as() {
    auto* b = std::get_if<Box<T>>(&node);
    return b ? b->get() : nullptr;
  }
};

// Both sides are full bodies, so chains nest: (A UNION B) EXCEPT C is an Except whose left side
// holds the Union and whose right side holds C. ORDER BY, LIMIT and OFFSET here belong to the
// combined result, not to either side.
struct CompoundSelect {
  SetOperator op = SetOperator::Union;
  bool all = false;
  Box<SelectBody> left;
  Box<SelectBody> right;
  std::vector<OrderByItem> order_by;
  std::optional<Box<Expr>> limit;
  std::optional<Box<Expr>> offset;
};

struct CteDefinition {
  std::string name;
  std::vector<std::string> column_aliases;
  // Being a SelectBody, this can also be an INSERT, UPDATE or DELETE, so code that handles CTEs
  // can't assume a SELECT.
  SelectBody body;
};

struct SelectQuery {
  std::vector<CteDefinition> ctes;
  bool recursive = false;
  SelectBody body;
};

struct Assignment {
  std::string column;
  Expr value;
};

// Holds either literal rows or a query, so exactly one of values() and query() is non-null.
// walk_insert_exprs relies on this when it dereferences values() after query() gave null.
struct InsertSource {
  using Rows = std::vector<std::vector<Expr>>;
  std::variant<Rows, Box<SelectQuery>> node;
  const Rows* values() const { return std::get_if<Rows>(&node); }
  Rows* values() { return std::get_if<Rows>(&node); }
  const SelectQuery* query() const {
    auto* q = std::get_if<Box<SelectQuery>>(&node);
    return q ? q->get() : nullptr;
  }
  SelectQuery* query() {
    auto* q = std::get_if<Box<SelectQuery>>(&node);
    return q ? q->get() : nullptr;
  }
};

struct ConflictTarget {
  enum class Kind : std::uint8_t { Columns, Constraint };
  Kind kind = Kind::Columns;
  std::vector<std::string> columns;
  std::string constraint;
};

struct ConflictAction {
  // While this is true the walks skip assignments and where_clause, so an action that updates has
  // to set it to false.
  bool do_nothing = true;
  std::vector<Assignment> assignments;  // DoUpdate
  std::optional<Box<Expr>> where_clause;
};

struct OnConflictClause {
  std::optional<ConflictTarget> target;
  ConflictAction action;
};

struct InsertStmt {
  std::string table;
  std::vector<std::string> columns;
  InsertSource source;
  std::optional<OnConflictClause> on_conflict;
  std::optional<std::vector<SelectItem>> returning;
};

struct UpdateStmt {
  std::string table;
  std::vector<Assignment> assignments;
  std::optional<Box<Expr>> where_clause;
  std::optional<std::vector<SelectItem>> returning;
};

struct DeleteStmt {
  std::string table;
  std::optional<Box<Expr>> where_clause;
  std::optional<std::vector<SelectItem>> returning;
};

}  // namespace viduvurar::sql
