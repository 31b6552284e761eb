// The syntax tree's statements: INSERT, UPDATE and DELETE, definitions and
// their parts, transaction control, SET, EXPLAIN and the statements kept
// as tokens.
// Part of the syntax tree: include sql/parser/syntax_tree.hpp, which makes
// every node type complete.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sql/parser/syntax_query.hpp"

namespace viduvurar::sql::parser {

// One assignment is one right-hand side, however many targets it fills: a = 1, b = 2 makes two of
// these, while (a, b) = (1, 2) makes one with two targets and a single value expression. A walk
// must not pair targets with values by position without first looking inside value.
struct Assignment {
  std::vector<ObjectName> targets;  // one, or several for (a, b) = ...
  // Records the parenthesised form, which the length of targets cannot show: (a) = ... and a = ...
  // both have one target.
  bool tuple = false;
  Box<Expr> value;
  bool operator==(const Assignment&) const = default;
};

struct OnConflict {
  // None means that no conflict target was written; Columns and Constraint tell which of the two
  // fields below to read.
  enum class Target : uint8_t { None, Columns, Constraint };
  Target target = Target::None;
  std::vector<Ident> columns;
  ObjectName constraint;
  // Starts true, so whoever fills in assignments for DO UPDATE must also clear it.
  bool do_nothing = true;
  std::vector<Assignment> assignments;
  std::optional<Box<Expr>> where;
  bool operator==(const OnConflict&) const = default;
};

// The word after OR, as in INSERT OR REPLACE or UPDATE OR IGNORE; None when there is no such
// clause.
enum class ConflictPolicy : uint8_t { None, Replace, Ignore, Abort, Fail, Rollback };

namespace st {

// Dialects spell conflict handling in several ways, and each spelling has its own field: or_policy
// for INSERT OR IGNORE, ignore for INSERT IGNORE, replace_into for REPLACE INTO, then on_conflict
// and on_duplicate. Code that asks whether conflicts are handled has to look at all of them.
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
  // When this is absent, set tells the two cases apart: present for INSERT ... SET, absent for
  // DEFAULT VALUES.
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
  // Holds joins as well as the table, so UPDATE t1 JOIN t2 ON ... SET ... fits here, apart from
  // the FROM list below.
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
  // Empty for a plain DELETE FROM t. In DELETE t1 FROM t1 JOIN t2 ON ..., this holds t1 and from
  // holds one entry with one join, so the tables that lose rows are not simply those in from.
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

// None means that no action was written, while NoAction is an explicit NO ACTION. Keeping them
// apart preserves what the statement said.
enum class RefAction : uint8_t { None, NoAction, Restrict, Cascade, SetNull, SetDefault };

struct ForeignRef {
  ObjectName table;
  std::vector<Ident> columns;
  RefAction on_delete = RefAction::None;
  RefAction on_update = RefAction::None;
  // Three states: empty when nothing was written, otherwise the value. Testing the optional itself
  // only asks whether the clause is there; NOT DEFERRABLE is present and false, so read the
  // contained value too.
  std::optional<bool> deferrable;          // DEFERRABLE / NOT DEFERRABLE
  std::optional<bool> initially_deferred;  // INITIALLY DEFERRED / IMMEDIATE
  bool operator==(const ForeignRef&) const = default;
};

// Each option of a column is a separate entry: NOT NULL DEFAULT 0 gives a NotNull entry and a
// Default entry whose expr is 0. The fields serve different kinds, so read kind first. Equality
// compares every field, so a leftover value in one that the kind does not use makes otherwise
// equal options differ.
struct ColumnOption {
  // Comment (COMMENT 'text') and OnUpdate (ON UPDATE expr) are accepted and
  // have no effect.
  enum class Kind : uint8_t {
    // An explicit NULL in the column definition; a column with nothing written has no entry at
    // all.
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
  // Expressions, unlike the plain identifiers in columns, so a key part can be more than a bare
  // column name.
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

// One flat record serves every ALTER TABLE action, with kind deciding which fields matter. The
// optional fields show their absence, but new_name and new_table are plain values that are merely
// empty when unused.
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
  // The columns of UPDATE OF a, b; empty when the event names none.
  std::vector<Ident> columns;
  bool operator==(const TriggerEvent&) const = default;
};

struct TriggerReferencing {
  // True for NEW, false for OLD, in the REFERENCING clause.
  bool is_new = true;
  ObjectName name;
  bool operator==(const TriggerReferencing&) const = default;
};

struct ExplainOption {
  Ident name;
  // Absent when an option is given by name alone, as ANALYZE in EXPLAIN (ANALYZE, COSTS off).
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
  // Absent for CREATE INDEX ON t (a), where the statement leaves the name out.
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
  // Two flags rather than one, so that writing neither word stays distinct from an explicit
  // RESTRICT.
  bool cascade = false, restrict = false;
  bool operator==(const Drop&) const = default;
};

struct DropTrigger {
  bool if_exists = false;
  ObjectName name;
  // Present for DROP TRIGGER name ON table; some dialects name the trigger alone.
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
  // A vector may be declared here although Statement is still incomplete, but Statement must be
  // complete before any member of the vector is used. An optional<Statement> would not compile at
  // this point.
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
  // Present for ROLLBACK TO name, which goes back to the savepoint and leaves the transaction
  // open; absent for a rollback that ends the transaction.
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
  // A list, because a setting can take several values: SET search_path = a, b gives two.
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
  // Boxed because Statement holds Explain by value; without the indirection the two types would
  // contain each other.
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
  // A default-constructed Statement holds the first alternative, Box<Query>, so reordering the
  // list changes that default as well as the variant's indices.
  Node node;
  bool operator==(const Statement&) const = default;

  // Returns null when the node holds another alternative, so test the result before use. T must be
  // exactly a listed type: a query is asked for as as<Box<Query>>(), and as<Query>() does not
  // compile. The pointer refers into this node and stops being valid once another alternative is
  // assigned or the Statement is destroyed.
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
