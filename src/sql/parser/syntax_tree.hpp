// The syntax tree produced by the SQL parser: statements, queries, expressions
// and type names as written, before translation into the engine's trees.
//
// Every node is a plain value: copies are deep, == compares whole trees, and
// destruction is the defaulted one. Depth is bounded by the parser (nesting
// limit, flat operator chains, a cap on postfix wrapping), so the recursive
// defaulted operations never run deeper than a few thousand frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sql/box.hpp"

namespace viduvurar::sql::parser {

struct Expr;
struct Query;
struct Statement;
struct SetExpr;
struct TableFactor;

// An identifier as written; `quote` is 0 for a bare word, '"' or '`'.
struct Ident {
  std::string value;
  char quote = 0;
  bool operator==(const Ident&) const = default;
};
using ObjectName = std::vector<Ident>;

// A type name. Built-in names carry their canonical upper-case spelling in
// `builtin` ("INTEGER", "DOUBLE PRECISION", "CHARACTER VARYING"); other names
// are kept in `name` as written.
struct TypeName {
  enum class Zone : uint8_t { None, With, Without };
  std::string builtin;
  ObjectName name;
  std::vector<std::string> modifiers;  // the parenthesised modifiers as written
  Zone zone = Zone::None;
  uint8_t array_dims = 0;  // trailing [] pairs
  bool operator==(const TypeName&) const = default;
};

struct Literal {
  enum class Kind : uint8_t {
    Number,        // text as written
    String,        // text is the content
    DollarString,  // text is the content, tag the $tag$ delimiter
    EString,       // text is the whole token as written (also N, X, B, U& strings)
    NString,
    XString,
    BString,
    UString,
    Boolean,  // text TRUE or FALSE
    Null,
    Placeholder,  // text as written: $1, $name, ?
  };
  Kind kind = Kind::Null;
  std::string text;
  std::string tag;
  bool operator==(const Literal&) const = default;
};

// One step of a path into a semi-structured value: [index], or .key (the
// first step of a:b is the key after the colon).
struct JsonPathStep {
  std::optional<Box<Expr>> index;
  Ident key;
  bool operator==(const JsonPathStep&) const = default;
};

struct OrderByExpr {
  Box<Expr> expr;
  std::optional<bool> asc;          // ASC true, DESC false
  std::optional<bool> nulls_first;  // NULLS FIRST true, NULLS LAST false
  bool with_fill = false;           // WITH FILL [FROM a] [TO b] [STEP c]
  std::optional<Box<Expr>> fill_from, fill_to, fill_step;
  bool operator==(const OrderByExpr&) const = default;
};

struct FrameBound {
  enum class Kind : uint8_t { CurrentRow, Preceding, Following };
  Kind kind = Kind::CurrentRow;
  std::optional<Box<Expr>> offset;  // absent: UNBOUNDED
  bool operator==(const FrameBound&) const = default;
};

struct WindowFrame {
  enum class Units : uint8_t { Rows, Range, Groups };
  Units units = Units::Rows;
  FrameBound start;
  std::optional<FrameBound> end;  // present for BETWEEN ... AND ...
  bool operator==(const WindowFrame&) const = default;
};

struct WindowSpec {
  std::optional<Ident> base;  // OVER (w ORDER BY ...)
  std::vector<Expr> partition_by;
  std::vector<OrderByExpr> order_by;
  std::optional<WindowFrame> frame;
  bool operator==(const WindowSpec&) const = default;
};

struct FunctionArg {
  enum class Kind : uint8_t { Expr, Wildcard, QualifiedWildcard };
  Kind kind = Kind::Expr;
  std::optional<Ident> name;  // named argument: name => value / name := value
  std::string named_op;
  std::optional<Box<Expr>> value;
  ObjectName qualifier;  // t of t.*
  bool operator==(const FunctionArg&) const = default;
};

// A clause written inside a call's parentheses after the arguments.
struct ArgClause {
  // OnOverflow: ON OVERFLOW ERROR | TRUNCATE [filler] WITH|WITHOUT COUNT;
  // Having: HAVING MAX|MIN expr; JsonNull: NULL|ABSENT ON NULL;
  // Returning: RETURNING type; Using: CONVERT(x USING charset), the
  // character set name as written in `word`.
  enum class Kind : uint8_t {
    OrderBy,
    Limit,
    IgnoreNulls,
    RespectNulls,
    Separator,
    OnOverflow,
    Having,
    JsonNull,
    Returning,
    Using
  };
  Kind kind = Kind::OrderBy;
  std::vector<OrderByExpr> order_by;
  std::optional<Box<Expr>> value;
  std::string word;  // ERROR/TRUNCATE, MAX/MIN, NULL/ABSENT, the charset of USING
  std::string tail;  // WITH COUNT / WITHOUT COUNT
  std::optional<TypeName> type;
  bool operator==(const ArgClause&) const = default;
};

struct FunctionCall {
  enum class ArgsKind : uint8_t { None, List, Subquery };
  enum class NullTreatment : uint8_t { None, Ignore, Respect };
  ObjectName name;
  ArgsKind args_kind = ArgsKind::List;
  std::optional<std::vector<FunctionArg>> parameters;  // f(params)(args)
  std::optional<std::string> to_field;                 // CEIL(x TO DAY), FLOOR(x TO DAY)
  bool distinct = false;
  bool all = false;
  std::vector<FunctionArg> args;
  std::optional<Box<Query>> subquery;
  std::vector<ArgClause> clauses;
  std::optional<Box<Expr>> filter;
  NullTreatment null_treatment = NullTreatment::None;
  std::optional<std::vector<OrderByExpr>> within_group;
  std::optional<Ident> over_name;  // OVER w
  std::optional<WindowSpec> over;  // OVER (...)
  bool operator==(const FunctionCall&) const = default;
};

namespace ex {

struct Name {  // identifier or compound identifier
  ObjectName parts;
  bool operator==(const Name&) const = default;
};
struct Lit {
  Literal value;
  bool operator==(const Lit&) const = default;
};
struct TypedString {  // DATE '...'
  Box<TypeName> type;
  Literal value;
  bool operator==(const TypedString&) const = default;
};
struct Interval {
  Box<Expr> value;
  std::string_view leading_field;  // upper case (static text), empty when absent
  std::optional<uint32_t> leading_precision;
  std::string_view last_field;
  std::optional<uint32_t> fractional_precision;
  bool operator==(const Interval&) const = default;
};
// A run of binary operators of one precedence level, left-associative:
// operands[0] ops[0] operands[1] ops[1] ... Chains keep long operator runs
// flat so that no walk over them recurses per operator.
struct Chain {
  std::vector<Expr> operands;
  std::vector<std::string> ops;  // "AND", "OR", "+", "<#>", "OPERATOR(s.+)", ...
  uint8_t level = 0;
  bool operator==(const Chain&) const = default;
};
struct Unary {
  std::string op;  // NOT, -, +, ~, ...
  Box<Expr> expr;
  bool operator==(const Unary&) const = default;
};
struct IsTest {
  enum class Kind : uint8_t {
    Null,
    NotNull,
    True,
    NotTrue,
    False,
    NotFalse,
    Unknown,
    NotUnknown,
    Normalized,
    NotNormalized
  };
  Box<Expr> expr;
  Kind kind = Kind::Null;
  bool operator==(const IsTest&) const = default;
};
struct IsDistinct {
  Box<Expr> left, right;
  bool negated = false;  // IS NOT DISTINCT FROM
  bool operator==(const IsDistinct&) const = default;
};
struct Between {
  Box<Expr> expr, low, high;
  bool negated = false;
  bool operator==(const Between&) const = default;
};
struct InList {
  Box<Expr> expr;
  std::vector<Expr> list;
  bool negated = false;
  bool operator==(const InList&) const = default;
};
struct InSubquery {
  Box<Expr> expr;
  Box<Query> query;
  bool negated = false;
  bool operator==(const InSubquery&) const = default;
};
struct Like {
  enum class Kind : uint8_t { Like, ILike, Similar, Regexp, RLike };
  Box<Expr> expr, pattern;
  std::optional<Box<Expr>> escape;
  Kind kind = Kind::Like;
  bool negated = false;
  bool any = false;  // x LIKE ANY (...)
  bool operator==(const Like&) const = default;
};
struct Quantified {
  enum class Quant : uint8_t { Any, Some, All };
  Box<Expr> left;
  std::string op;
  Quant quant = Quant::Any;
  Box<Expr> right;  // a Subquery node or any other expression
  bool operator==(const Quantified&) const = default;
};
struct Exists {
  Box<Query> query;
  bool negated = false;
  bool operator==(const Exists&) const = default;
};
struct Subquery {
  Box<Query> query;
  bool operator==(const Subquery&) const = default;
};
struct WhenThen;
struct Case {
  std::optional<Box<Expr>> operand;
  std::vector<Expr> whens;  // condition, result, condition, result, ...
  std::optional<Box<Expr>> else_result;
  bool operator==(const Case&) const = default;
};
struct Cast {
  enum class Kind : uint8_t { Cast, DoubleColon, TryCast };
  Kind kind = Kind::Cast;
  Box<Expr> expr;
  Box<TypeName> type;
  std::optional<Box<Expr>> format;  // CAST(x AS t FORMAT f)
  bool operator==(const Cast&) const = default;
};
struct Extract {
  std::string field;  // as written
  Box<Expr> expr;
  bool operator==(const Extract&) const = default;
};
struct Position {
  Box<Expr> needle, haystack;
  bool operator==(const Position&) const = default;
};
struct Substring {
  Box<Expr> expr;
  std::optional<Box<Expr>> from, for_;
  bool comma_form = false;
  bool operator==(const Substring&) const = default;
};
struct Trim {
  enum class Where : uint8_t { None, Both, Leading, Trailing };
  Box<Expr> expr;
  Where where = Where::None;
  std::optional<Box<Expr>> what;  // the characters of the FROM form
  std::vector<Expr> comma_args;   // TRIM(s, c, ...)
  bool from_form = false;
  bool operator==(const Trim&) const = default;
};
struct Overlay {
  Box<Expr> expr, what, from;
  std::optional<Box<Expr>> for_;
  bool operator==(const Overlay&) const = default;
};
struct AtTimeZone {
  Box<Expr> ts, zone;
  bool operator==(const AtTimeZone&) const = default;
};
struct Collate {
  Box<Expr> expr;
  ObjectName collation;
  bool operator==(const Collate&) const = default;
};
struct Function {
  Box<FunctionCall> call;
  bool operator==(const Function&) const = default;
};
struct Array {
  std::vector<Expr> elems;
  bool keyword = true;  // ARRAY[...] or the bare [...]
  bool operator==(const Array&) const = default;
};
struct Subscript {
  Box<Expr> expr;
  std::optional<Box<Expr>> lower, upper;
  bool slice = false;
  bool operator==(const Subscript&) const = default;
};
struct FieldAccess {  // (expr).field
  Box<Expr> expr;
  Ident field;
  bool operator==(const FieldAccess&) const = default;
};
struct Tuple {  // (a, b)
  std::vector<Expr> items;
  bool operator==(const Tuple&) const = default;
};
struct Nested {  // (expr)
  Box<Expr> expr;
  bool operator==(const Nested&) const = default;
};
// A form of other dialects that translation refuses by name: x IN UNNEST(...),
// x MEMBER OF(...), x IS NFC NORMALIZED, the (+) outer-join marker and
// MATCH (...) AGAINST (...). The operand before it, if any, is parsed; the
// rest is kept as its canonical token text.
struct Refused {
  std::optional<Box<Expr>> left;
  std::string text;
  bool operator==(const Refused&) const = default;
};
// LAMBDA x, y: body of other dialects.
struct Lambda {
  std::vector<Ident> params;
  Box<Expr> body;
  bool operator==(const Lambda&) const = default;
};
// {key: value, ...} and MAP {key: value, ...} of other dialects. The keys of
// the brace form are names or strings; MAP keys are expressions.
struct Dictionary {
  bool map = false;
  std::vector<Expr> entries;  // key, value, key, value, ...
  bool operator==(const Dictionary&) const = default;
};
// a:b.c[0] of other dialects: `steps[0]` is the key after the colon.
struct JsonAccess {
  Box<Expr> base;
  std::vector<JsonPathStep> steps;
  bool operator==(const JsonAccess&) const = default;
};
struct Grouping {  // GROUPING SETS / CUBE / ROLLUP in GROUP BY
  enum class Kind : uint8_t { Sets, Cube, Rollup };
  Kind kind = Kind::Sets;
  std::vector<std::vector<Expr>> sets;
  bool operator==(const Grouping&) const = default;
};

}  // namespace ex

struct Expr {
  using Node = std::variant<ex::Name, ex::Lit, ex::TypedString, ex::Interval, ex::Chain, ex::Unary,
                            ex::IsTest, ex::IsDistinct, ex::Between, ex::InList, ex::InSubquery, ex::Like,
                            ex::Quantified, ex::Exists, ex::Subquery, ex::Case, ex::Cast, ex::Extract,
                            ex::Position, ex::Substring, ex::Trim, ex::Overlay, ex::AtTimeZone, ex::Collate,
                            ex::Function, ex::Array, ex::Subscript, ex::FieldAccess, ex::Tuple, ex::Nested,
                            ex::Grouping, ex::Refused, ex::JsonAccess, ex::Dictionary, ex::Lambda>;
  Node node;
  bool operator==(const Expr&) const = default;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&node);
  }
  template <class T>
  T* as() {
    return std::get_if<T>(&node);
  }
};

// ---------------------------------------------------------------- queries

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

// ------------------------------------------------------------- statements

struct Assignment {
  std::vector<ObjectName> targets;  // one, or several for (a, b) = ...
  bool tuple = false;
  Box<Expr> value;
  bool operator==(const Assignment&) const = default;
};

struct OnConflict {
  enum class Target : uint8_t { None, Columns, Constraint };
  Target target = Target::None;
  std::vector<Ident> columns;
  ObjectName constraint;
  bool do_nothing = true;
  std::vector<Assignment> assignments;
  std::optional<Box<Expr>> where;
  bool operator==(const OnConflict&) const = default;
};

enum class ConflictPolicy : uint8_t { None, Replace, Ignore, Abort, Fail, Rollback };

namespace st {

struct Insert {
  std::optional<std::string> hint;
  ConflictPolicy or_policy = ConflictPolicy::None;
  bool replace_into = false;
  std::optional<std::string> priority;  // LOW_PRIORITY, DELAYED, HIGH_PRIORITY
  bool ignore = false;                  // INSERT IGNORE
  bool overwrite = false;               // INSERT OVERWRITE
  ObjectName table;
  std::optional<std::vector<FunctionArg>> table_function_args;  // INSERT INTO TABLE FUNCTION f(...)
  std::optional<Ident> alias;
  std::optional<std::vector<Expr>> partition;  // PARTITION (...)
  std::vector<Ident> columns;
  std::optional<Box<Query>> source;            // absent for DEFAULT VALUES and SET
  std::optional<std::vector<Assignment>> set;  // INSERT ... SET a = 1
  std::optional<Ident> row_alias;              // VALUES (...) AS new
  std::optional<std::vector<Expr>> settings;   // SETTINGS a = 1
  std::optional<Ident> format;                 // FORMAT name
  std::optional<OnConflict> on_conflict;
  std::optional<std::vector<Assignment>> on_duplicate;  // ON DUPLICATE KEY UPDATE
  std::optional<std::vector<SelectItem>> returning;
  bool operator==(const Insert&) const = default;
};

struct Update {
  std::optional<std::string> hint;
  ConflictPolicy or_policy = ConflictPolicy::None;
  TableWithJoins table;
  std::vector<Assignment> assignments;
  std::optional<std::vector<TableWithJoins>> from;
  std::optional<Box<Expr>> where;
  std::optional<std::vector<SelectItem>> returning;
  std::optional<Box<Expr>> limit;
  bool operator==(const Update&) const = default;
};

struct Delete {
  std::optional<std::string> hint;
  std::vector<ObjectName> targets;  // DELETE t1, t2 FROM ...
  std::vector<TableWithJoins> from;
  std::optional<std::vector<TableWithJoins>> using_;
  std::optional<Box<Expr>> where;
  std::optional<std::vector<SelectItem>> returning;
  std::vector<OrderByExpr> order_by;
  std::optional<Box<Expr>> limit;
  bool operator==(const Delete&) const = default;
};

}  // namespace st

enum class RefAction : uint8_t { None, NoAction, Restrict, Cascade, SetNull, SetDefault };

struct ForeignRef {
  ObjectName table;
  std::vector<Ident> columns;
  RefAction on_delete = RefAction::None;
  RefAction on_update = RefAction::None;
  std::optional<bool> deferrable;          // DEFERRABLE / NOT DEFERRABLE
  std::optional<bool> initially_deferred;  // INITIALLY DEFERRED / IMMEDIATE
  bool operator==(const ForeignRef&) const = default;
};

struct ColumnOption {
  // Comment (COMMENT 'text') and OnUpdate (ON UPDATE expr) are accepted and
  // have no effect.
  enum class Kind : uint8_t {
    Null,
    NotNull,
    Default,
    PrimaryKey,
    Unique,
    References,
    Check,
    Collate,
    Generated,
    Comment,
    OnUpdate
  };
  enum class Storage : uint8_t { None, Stored, Virtual };
  Kind kind = Kind::Null;
  std::optional<Ident> constraint_name;
  std::optional<Box<Expr>> expr;  // DEFAULT, CHECK, GENERATED ... AS (expr)
  bool nulls_not_distinct = false;
  ForeignRef ref;
  ObjectName collation;
  bool generated_always = true;  // ALWAYS or BY DEFAULT
  Storage storage = Storage::None;
  bool operator==(const ColumnOption&) const = default;
};

struct ColumnDef {
  Ident name;
  TypeName type;
  std::vector<ColumnOption> options;
  bool operator==(const ColumnDef&) const = default;
};

struct TableConstraint {
  enum class Kind : uint8_t { PrimaryKey, Unique, ForeignKey, Check };
  Kind kind = Kind::PrimaryKey;
  std::optional<Ident> name;
  std::vector<Expr> parts;  // key parts of PRIMARY KEY / UNIQUE
  bool nulls_not_distinct = false;
  std::vector<Ident> columns;  // FOREIGN KEY (columns)
  ForeignRef ref;
  std::optional<Box<Expr>> check;
  bool operator==(const TableConstraint&) const = default;
};

struct IndexPart {
  Box<Expr> expr;
  std::optional<ObjectName> opclass;
  std::optional<bool> asc;
  std::optional<bool> nulls_first;
  bool operator==(const IndexPart&) const = default;
};

struct AlterOp {
  enum class Kind : uint8_t {
    AddColumn,
    DropColumn,
    RenameColumn,
    RenameTable,
    DisableTrigger,
    EnableTrigger,
    EnableAlwaysTrigger,
    EnableReplicaTrigger,
    AddConstraint,
    DropConstraint,
    AlterColumnSetNotNull,
    AlterColumnDropNotNull,
    AlterColumnSetDefault,
    AlterColumnDropDefault,
    AlterColumnType
  };
  Kind kind = Kind::AddColumn;
  bool if_not_exists = false;
  bool if_exists = false;
  bool cascade = false;
  std::optional<ColumnDef> column;
  std::vector<Ident> names;  // DROP COLUMN names / the column altered / trigger / constraint
  Ident new_name;
  ObjectName new_table;
  std::optional<TableConstraint> constraint;
  std::optional<Box<Expr>> expr;
  std::optional<TypeName> type;
  bool operator==(const AlterOp&) const = default;
};

struct TriggerEvent {
  enum class Kind : uint8_t { Insert, Update, Delete, Truncate };
  Kind kind = Kind::Insert;
  std::vector<Ident> columns;
  bool operator==(const TriggerEvent&) const = default;
};

struct TriggerReferencing {
  bool is_new = true;
  ObjectName name;
  bool operator==(const TriggerReferencing&) const = default;
};

struct ExplainOption {
  Ident name;
  std::optional<Box<Expr>> value;
  bool operator==(const ExplainOption&) const = default;
};

namespace st {

struct CreateTable {
  bool or_replace = false, temporary = false, if_not_exists = false;
  ObjectName name;
  std::vector<ColumnDef> columns;
  std::vector<TableConstraint> constraints;
  std::optional<Box<Query>> as_query;
  bool strict = false;
  bool without_rowid = false;
  bool operator==(const CreateTable&) const = default;
};

struct CreateIndex {
  std::optional<ObjectName> name;
  ObjectName table;
  bool unique = false, concurrently = false, if_not_exists = false, nulls_not_distinct = false;
  std::optional<Ident> using_;
  std::vector<IndexPart> parts;
  std::vector<Ident> include;
  std::vector<Expr> with;
  std::optional<Box<Expr>> where;
  bool operator==(const CreateIndex&) const = default;
};

struct CreateView {
  bool or_replace = false, materialized = false, temporary = false, if_not_exists = false;
  ObjectName name;
  std::vector<Ident> columns;
  Box<Query> query;
  bool operator==(const CreateView&) const = default;
};

struct Drop {
  enum class Object : uint8_t { Table, View, MaterializedView, Index, Other };
  Object object = Object::Table;
  std::string other;  // the object kind as written when Other (SCHEMA, SEQUENCE, ...)
  bool if_exists = false;
  std::vector<ObjectName> names;
  bool cascade = false, restrict = false;
  bool operator==(const Drop&) const = default;
};

struct DropTrigger {
  bool if_exists = false;
  ObjectName name;
  std::optional<ObjectName> table;
  bool cascade = false, restrict = false;
  bool operator==(const DropTrigger&) const = default;
};

struct Truncate {
  std::vector<ObjectName> tables;
  std::optional<std::vector<Expr>> partition;
  std::optional<Ident> on_cluster;
  bool only = false;
  bool if_exists = false;
  enum class Identity : uint8_t { None, Restart, Continue };
  Identity identity = Identity::None;
  bool cascade = false, restrict = false;
  bool operator==(const Truncate&) const = default;
};

struct AlterTable {
  bool if_exists = false, only = false;
  ObjectName name;
  std::vector<AlterOp> ops;
  bool operator==(const AlterTable&) const = default;
};

struct CreateTrigger {
  enum class Timing : uint8_t { None, Before, After, InsteadOf };
  enum class ForEach : uint8_t { None, Row, Statement };
  bool or_replace = false;
  ObjectName name;
  Timing timing = Timing::None;
  std::vector<TriggerEvent> events;
  ObjectName table;
  std::vector<TriggerReferencing> referencing;
  ForEach for_each = ForEach::None;
  std::optional<Box<Expr>> when;
  std::vector<Statement> body;          // BEGIN ...; ...; END
  std::optional<FunctionCall> execute;  // EXECUTE FUNCTION/PROCEDURE f(...)
  bool operator==(const CreateTrigger&) const = default;
};

struct Begin {
  enum class Modifier : uint8_t { None, Deferred, Immediate, Exclusive };
  bool start_transaction = false;
  Modifier modifier = Modifier::None;
  std::vector<std::string> modes;  // "READ ONLY", "READ WRITE", "ISOLATION LEVEL ..."
  bool operator==(const Begin&) const = default;
};

struct Commit {
  bool chain = false;
  bool operator==(const Commit&) const = default;
};
struct Rollback {
  bool chain = false;
  std::optional<Ident> savepoint;
  bool operator==(const Rollback&) const = default;
};
struct Savepoint {
  Ident name;
  bool operator==(const Savepoint&) const = default;
};
struct Release {
  Ident name;
  bool operator==(const Release&) const = default;
};
struct SetVariable {  // SET [LOCAL|SESSION] name {=|TO} value, ...
  bool local = false;
  bool session = false;
  ObjectName name;
  std::vector<Expr> values;
  bool operator==(const SetVariable&) const = default;
};
struct SetTimeZone {  // SET [LOCAL] TIME ZONE value
  bool local = false;
  Box<Expr> value;
  bool operator==(const SetTimeZone&) const = default;
};
struct Explain {
  enum class Word : uint8_t { Explain, Describe, Desc };
  Word word = Word::Explain;
  bool analyze = false, verbose = false, query_plan = false, estimate = false;
  std::optional<std::vector<ExplainOption>> options;
  std::optional<std::string> format;  // FORMAT as written: "FORMAT JSON"
  Box<Statement> inner;
  bool operator==(const Explain&) const = default;
};
// A statement of a kind the engine does not execute (COPY, GRANT, VACUUM,
// CREATE SEQUENCE, ...), kept as its canonical token texts.
struct Other {
  std::vector<std::string> tokens;
  bool operator==(const Other&) const = default;
};

}  // namespace st

struct Statement {
  using Node = std::variant<Box<Query>, st::Insert, st::Update, st::Delete, st::CreateTable, st::CreateIndex,
                            st::CreateView, st::Drop, st::DropTrigger, st::Truncate, st::AlterTable,
                            st::CreateTrigger, st::Begin, st::Commit, st::Rollback, st::Savepoint,
                            st::Release, st::SetVariable, st::SetTimeZone, st::Explain, st::Other>;
  Node node;
  bool operator==(const Statement&) const = default;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&node);
  }
  template <class T>
  T* as() {
    return std::get_if<T>(&node);
  }
};

}  // namespace viduvurar::sql::parser
