// The engine's statement tree: one value per statement of a script, with the
// records of the data-definition, transaction and time-zone statements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sql/tree/query.hpp"

namespace viduvurar::sql {

// Needed early because triggers and EXPLAIN contain statements and are themselves alternatives of
// Statement.
struct Statement;

enum class TransactionAccessMode : std::uint8_t { Default, ReadWrite, ReadOnly };
enum class GeneratedKind : std::uint8_t { Stored, Virtual };
enum class ForeignKeyAction : std::uint8_t { NoAction, Restrict, Cascade, SetNull, SetDefault };
enum class GinOpClass : std::uint8_t { JsonbOps, JsonbPathOps };
enum class AnnMetric : std::uint8_t { L2, Inner, Cosine };
enum class TriggerTiming : std::uint8_t { Before, After, InsteadOf };
enum class TriggerGranularity : std::uint8_t { ForEachRow, ForEachStatement };

// kind decides which member counts; the others keep their defaults. The offset is in whole
// seconds, so five and a half hours is 5 * 3600 + 1800 = 19800, and the signed type leaves room
// for offsets on both sides of UTC.
struct TimezoneSpec {
  enum class Kind : std::uint8_t { Default, Local, Named, OffsetSeconds };
  Kind kind = Kind::Default;
  std::string name;          // Named
  std::int32_t seconds = 0;  // OffsetSeconds
};

// TableOrIndex leaves open which of the two name refers to, so whoever runs the statement has to
// look it up. With All, name has no meaning. Despite its name this record is itself an alternative
// of Statement.
struct ReindexTarget {
  enum class Kind : std::uint8_t { All, Table, Index, TableOrIndex };
  Kind kind = Kind::All;
  std::string name;
};

struct TruncateStmt {
  std::vector<std::string> tables;
};
struct DropTableStmt {
  std::string name;
  bool if_exists = false;
};
struct DropIndexStmt {
  std::string index_name;
  bool if_exists = false;
};
struct DropViewStmt {
  std::string name;
  bool if_exists = false;
};
struct DropMatviewStmt {
  std::string name;
  bool if_exists = false;
  bool cascade = false;
};
struct RefreshMatviewStmt {
  std::string name;
  bool concurrently = false;
  // WITH NO DATA: the view is emptied and left unpopulated.
  bool with_data = true;
};
struct DropTriggerStmt {
  std::string name;
  std::optional<std::string> table;
  bool if_exists = false;
};

// Default, check and generated expressions are kept twice, as a parsed tree and as SQL text. Code
// that changes one of a pair has to change the other too, or the stored text and the evaluated
// tree drift apart.
struct ColumnSpec {
  std::string name;
  DataType data_type;
  bool nullable = true;
  bool is_primary_key = false;
  std::optional<Expr> default_expr;
  std::optional<std::string> default_sql;
  std::optional<Expr> check_expr;
  std::optional<std::string> check_sql;
  std::optional<std::string> check_name;
  std::optional<Expr> generated_expr;
  std::optional<std::string> generated_sql;
  // Optional because an ordinary column is neither stored nor virtual; it goes together with
  // generated_expr.
  std::optional<GeneratedKind> generated_kind;
  Collation collation = Collation::Binary;
};

// Columns pair up by position: FOREIGN KEY (a, b) REFERENCES t (x, y) matches a with x and b with
// y, so reordering one list alone changes the constraint.
struct ForeignKeyDef {
  std::optional<std::string> name;
  std::vector<std::string> columns;
  std::string foreign_table;
  std::vector<std::string> referred_columns;
  ForeignKeyAction on_delete = ForeignKeyAction::NoAction;
  ForeignKeyAction on_update = ForeignKeyAction::NoAction;
  bool deferrable = false;
  bool initially_deferred = false;
};

struct UniqueIndexDef {
  std::optional<std::string> name;
  std::vector<std::string> columns;
};

struct TableCheckConstraint {
  std::optional<std::string> name;
  // Unlike the optional check of a column, this expression is required: a table constraint can't
  // be built without one.
  Expr expr;
  std::string sql;
};

struct CreateTableStmt {
  std::string name;
  std::vector<ColumnSpec> columns;
  // A list, since a key may span several columns; their order is part of the key.
  std::vector<std::string> primary_key;
  bool if_not_exists = false;
  std::vector<TableCheckConstraint> check_constraints;
  std::vector<ForeignKeyDef> foreign_keys;
  std::vector<UniqueIndexDef> unique_indices;
  bool strict = false;
  bool temporary = false;
};

// kind selects the one setting that applies: gin for Gin, config_id for Fts, metric for Ann. The
// remaining members still hold default values, so reading them without testing kind gives a
// plausible but meaningless answer.
struct InvertedKind {
  enum class Kind : std::uint8_t { Gin, Fts, Ann };
  Kind kind = Kind::Gin;
  GinOpClass gin = GinOpClass::JsonbOps;
  std::uint8_t config_id = 0;  // Fts
  AnnMetric metric = AnnMetric::L2;
};

struct IndexKind {
  bool inverted = false;  // false: BTree
  // Has meaning only while inverted is true; for a BTree it just holds its defaults.
  InvertedKind inv;
};

struct CreateIndexStmt {
  std::string index_name;
  std::string table_name;
  std::vector<std::string> columns;
  // The slots are optional so that a key without an expression can leave its place empty instead
  // of shifting the ones after it.
  std::vector<std::optional<std::pair<Expr, std::string>>> key_exprs;
  bool unique = false;
  bool if_not_exists = false;
  std::optional<std::string> predicate_sql;
  std::optional<Expr> predicate_expr;
  std::vector<std::optional<Collation>> collations;
  IndexKind kind;
  std::vector<std::string> ann_filter_cols;
  bool concurrently = false;
};

// One record serves all the actions, and the notes beside the members say which kind uses which.
// Renaming a column needs both old_name and new_name, renaming the table only new_name, and the
// two kinds for all triggers need no name at all.
struct AlterTableOp {
  enum class Kind : std::uint8_t {
    AddColumn,
    DropColumn,
    RenameColumn,
    RenameTable,
    DisableTrigger,
    EnableTrigger,
    DisableAllTriggers,
    EnableAllTriggers
  };
  Kind kind = Kind::AddColumn;
  std::optional<Box<ColumnSpec>> column;     // AddColumn
  std::optional<ForeignKeyDef> foreign_key;  // AddColumn
  bool if_not_exists = false;                // AddColumn
  std::string name;                          // DropColumn, Disable/EnableTrigger
  bool if_exists = false;                    // DropColumn
  std::string old_name, new_name;            // RenameColumn; RenameTable uses new_name
};

struct AlterTableStmt {
  std::string table;
  // A single action, not a list: a statement carries one change to its table.
  AlterTableOp op;
};

struct CreateViewStmt {
  std::string name;
  // A plain view carries its query as text alone, whereas a materialized view below carries the
  // text and the parsed tree.
  std::string sql;
  std::vector<std::string> column_aliases;
  bool or_replace = false;
  bool if_not_exists = false;
};

struct CreateMatviewStmt {
  std::string name;
  std::string select_sql;
  SelectQuery select_parsed;
  bool with_data = true;
  bool if_not_exists = false;
};

struct TriggerEvent {
  enum class Kind : std::uint8_t { Insert, Update, Delete };
  Kind kind = Kind::Insert;
  // Empty for an UPDATE trigger without a column list; UPDATE OF a, b fills in two names.
  std::vector<std::string> columns;  // Update
};

struct TransitionTables {
  std::optional<std::string> new_table_alias;
  std::optional<std::string> old_table_alias;
};

struct CreateTriggerStmt {
  std::string name;
  TriggerTiming timing = TriggerTiming::Before;
  // Several events can share one trigger: INSERT OR UPDATE gives two entries.
  std::vector<TriggerEvent> events;
  std::string target;
  TriggerGranularity granularity = TriggerGranularity::ForEachRow;
  std::optional<TransitionTables> referencing;
  std::optional<std::string> when_sql;
  std::optional<Expr> when_expr;
  std::string body_sql;
  // A vector of the still incomplete Statement is allowed here because Statement is completed
  // further down, before the vector is used.
  std::vector<Statement> body;
  bool if_not_exists = false;
};

namespace stmt {
struct Begin {
  TransactionAccessMode access_mode = TransactionAccessMode::Default;
};
// Empty on purpose: for COMMIT and ROLLBACK the alternative held by the variant says everything.
struct Commit {};
struct Rollback {};
struct Savepoint {
  std::string name;
};
struct ReleaseSavepoint {
  std::string name;
};
struct RollbackTo {
  std::string name;
};
struct SetTimezone {
  TimezoneSpec zone;
  // Concerns the reach of the setting, and is independent of TimezoneSpec::Kind::Local, which
  // names a zone.
  bool local = false;
};
struct Explain {
  // May be another Explain, so code looking for the real statement has to unwrap in a loop, as
  // walk_statement_exprs does.
  Box<Statement> inner;
  bool analyze = false;
};
}  // namespace stmt

// A SELECT appears here as a SelectQuery, whose body may in turn be an InsertStmt, UpdateStmt or
// DeleteStmt. Testing as<InsertStmt>() alone therefore doesn't find each INSERT the types allow;
// the body of a SelectQuery has to be checked as well.
struct Statement {
  // The 26 kinds, in their declared order.
  using Node =
      std::variant<CreateTableStmt, DropTableStmt, CreateIndexStmt, DropIndexStmt, CreateViewStmt,
                   DropViewStmt, CreateMatviewStmt, RefreshMatviewStmt, DropMatviewStmt, ReindexTarget,
                   CreateTriggerStmt, DropTriggerStmt, AlterTableStmt, InsertStmt, SelectQuery, UpdateStmt,
                   DeleteStmt, TruncateStmt, stmt::Begin, stmt::Commit, stmt::Rollback, stmt::Savepoint,
                   stmt::ReleaseSavepoint, stmt::RollbackTo, stmt::SetTimezone, stmt::Explain>;
  Node node;

  // Returns null for any other kind. T has to be one of the alternatives listed above, or the call
  // doesn't compile.
  template <class T>
  const T* as() const {
    return std::get_if<T>(&node);
  }
  template <class T>
  T* as() {
    return std::get_if<T>(&node);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(node);
  }
};

}  // namespace viduvurar::sql
