// A WHERE filter compiled once for a scan, so that every row is tested
// without looking a column name up.
//
// The program is a flat array of nodes (children by index, the root last):
//
//   Const     a copy of a literal's (or bound column's) value
//   Slot      the row's value at a resolved column position (a bare or
//             qualified name; EXCLUDED, NEW and OLD columns are Fallbacks)
//   Param     the N-th (1-based) parameter of the run, when the run has no such
//             parameter (a parameter it has is a Const): its error, at evaluation
//   Infix     a binary operator over two children, with the collation the
//             evaluator would pick for the two operand expressions
//   Prefix    a unary operator over one child
//   NullCheck / NotNullCheck   IS [NOT] NULL of one child
//   Case      CASE [operand]: WHEN/THEN children in pairs, an optional ELSE
//   InList    [NOT] IN over a list of children, a collation per item
//   Between   [NOT] BETWEEN of three children, a collation per bound
//   Like      [NOT] LIKE of a value, a pattern and an optional escape; a
//             constant pattern is prepared once (eval::LikeRuns)
//   PathCall  a two-argument jsonb_path function whose path is a constant
//             TEXT or JSON value that parses: the path is compiled once for
//             the program (eval::JsonbPathCall) and a JSONB target is handed
//             over as it lies; any other target goes to the function itself
//   RankCall  TS_RANK / TS_RANK_CD whose query is a constant of the program:
//             a query builder over literals, built and prepared once here (a builder that fails stays a
//             Fallback, so its error still comes per row); a TSVECTOR target is ranked as it lies, any other
//             arguments go to the function itself
//   Call      any other scalar function the dispatcher knows that does not
//             read its argument expressions (MIN, MAX, LEAST and GREATEST
//             do): its children evaluated in order, then the dispatcher's
//             work on their values (eval::call_scalar_function), which reads
//             a value where it lies (a row cell viewed in the record, a
//             child's result slot) instead of a copy
//   Cast      CAST of one child (a cast of a cast is one node over the inner
//             cast's child, converted twice as the evaluator converts it)
//   Fallback  any other expression, evaluated by the general evaluator over
//             a copy whose column references are bound to positions
//   RightSlot (pair programs) the right row's value at a position
//   Memo      (pair programs) a term that reads one side only: its node
//             (moved past the others) computed once per row of that side
//
// A pair program (compile_pair) tests pairs of a join over the joined layout
// without building the joined row: slots before the split read the left row,
// the others the right row, each where it lies. A term that reads columns of
// one side only (and no parameter, no volatile call) is computed on its first
// use for a row of that side and its value kept for the other pairs of that
// row: the left side's until next_left_row, the right side's for the whole
// join, one per right row. Every pair that reaches such a term would compute
// the same value from the same row, so each pair gets the value it got when
// computing the term itself; a term no pair reaches (a left row with no right
// rows, a CASE branch not taken) is never computed and cannot fail. A failure
// is not kept: the pair fails, and so does the statement.
//
// Nodes answer an `Operand`: INTEGER, REAL, BOOLEAN and NULL by value, any
// other value by pointer (into the row, a constant, or the node's result
// slot), so the common cases neither copy a value nor build a Result.
// INTEGER/REAL arithmetic and comparisons, AND/OR/NOT over truth values and
// the integer IN set are computed in place, exactly as the operator
// routines compute them; every other pair goes to those routines.
// An IN list whose items are all INTEGER constants, or all TEXT constants
// compared byte for byte, is a sorted array searched by bisection; a number
// in a row slot compared with a number constant is decided straight from
// the row.
//
// Evaluation gives the same value or error as the general evaluator on the
// original expression (operands left before right, the first error wins).
// A column that does not resolve is a Fallback, so its error is the
// evaluator's. The program owns copies of everything it reads; after
// compilation only its per-node result slots change, so one program serves
// every row of one scan on one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/eval/collation.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/eval/json_services.hpp"
#include "sql/eval/like.hpp"
#include "sql/fts/functions.hpp"
#include "sql/tree/tree.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::exec {

class ScanFilterProgram {
 public:
  enum class Kind : std::uint8_t {
    Const, Slot, Param, Infix, Prefix, NullCheck, NotNullCheck, Case, InList, Between, Like, PathCall, RankCall,
    Call, Cast, Fallback, RightSlot, Memo
  };
  struct Node {
    Kind kind = Kind::Const;
    sql::BinOp op = sql::BinOp::Eq;
    sql::UnaryOpKind unary = sql::UnaryOpKind::Neg;
    eval::OptCollation collation;
    std::uint32_t left = 0;   // Infix, Prefix, checks, InList, Between: first child; Slot, RightSlot:
                              // position; Fallback: expression index; Case, Call: first entry in `lists_`;
                              // Memo: the term's node
    std::uint32_t right = 0;  // Infix: right child; Case, InList, Call: entries in `lists_`; Like: pattern;
                              // PathCall: the path child (PathCall's target is `left`);
                              // RankCall: the query constant (its vector is `left`)
    std::uint32_t list = 0;   // InList: first entry in `lists_`; Between: the low and high children there;
                              // Like: the escape child (when `has_escape`); Case: the operand child;
                              // RankCall: the normalisation child (when `has_escape`)
    bool negated = false;     // InList, Between, Like; Case: has an ELSE (the last entry);
                              // RankCall: TS_RANK_CD; Memo: the term reads the right row
    bool has_escape = false;  // Like; RankCall: a third argument
    bool slot_const = false;  // Infix: a row slot against an INTEGER or (non-NaN) REAL constant
    bool case_operand = false;  // Case: a simple CASE, its operand child in `list`
    std::int32_t set = -1;    // InList over INTEGER constants: its entry in `int_sets_`; Like: in `likes_`;
                              // PathCall: in `paths_`; RankCall: in `ranks_`; Call: in `calls_`;
                              // Cast: in `casts_`; Memo: the term's number on its side
    std::int32_t text_set = -1;  // InList over TEXT constants compared bytewise: its entry in `text_sets_`
    eval::OptCollation high_collation;  // Between
    std::uint64_t param = 0;  // Param
    sql::Value constant;      // Const
  };

  // The scope must be the one the scanned rows are laid out by; it is
  // borrowed for the Fallback evaluations and must outlive the program.
  // `params`: the parameters of the run the program serves (none: a run
  // without parameters), borrowed likewise for its `$N` references.
  static ScanFilterProgram compile(const sql::Expr& filter, const eval::ColumnScope& scope,
                                   std::span<const sql::Value> params);

  // A pair program over `scope`, the joined layout whose first `left_width`
  // positions are the left row's, for joins over `right_rows` right rows;
  // none when some term needs the joined row (a Fallback).
  static std::optional<ScanFilterProgram> compile_pair(const sql::Expr& condition,
                                                       const eval::ColumnScope& scope,
                                                       std::uint32_t left_width, std::size_t right_rows,
                                                       std::span<const sql::Value> params);
  // A pair program: the next pairs have another left row.
  void next_left_row() noexcept { ++left_round_; }
  // A pair program's test of the left row with right row `right_index`.
  Result<bool, sql::SqlError> passes_pair(std::span<const sql::Value> left, std::span<const sql::Value> right,
                                          std::uint32_t right_index, const CancelToken* cancel) const;

  Result<sql::Value, sql::SqlError> eval(std::span<const sql::Value> row, const CancelToken* cancel) const;
  // The filter truth rule over the result: BOOLEAN TRUE, a non-zero
  // INTEGER or any other non-NULL value passes.
  Result<bool, sql::SqlError> passes(std::span<const sql::Value> row, const CancelToken* cancel) const;

  // Whether the program can follow the BoundColumn leaves it was compiled
  // from (rebind_leaves): no leaf sits in a general evaluation (which holds
  // a copy of its value) or in an IN list prepared as a sorted set.
  bool leaves_rebindable() const noexcept { return leaves_rebindable_; }
  // Reads the current values of the leaves the program was compiled from
  // into their constants, as a compilation of the same tree now would hold
  // them; false, changing nothing, when a value no longer fits the fast
  // form prepared from the first (a number compared with a row slot), so
  // the program must be compiled again. Only for a leaves_rebindable
  // program, whose tree outlives it.
  bool rebind_leaves();

  // Computes once every node whose operands are all constants (an operator,
  // IS [NOT] NULL, CASE or BETWEEN over literals, parameters the statement
  // holds and outer values, such as a correlated key computed by a CASE over
  // the outer row) and makes it a constant, so rows do not compute it again.
  // A node whose computation fails stays as it is: its error comes, as
  // before, only from a row that reaches it. The operators are deterministic
  // and the collation of each comparison was taken from the expressions at
  // compilation, so every row gets the value or error it got before. A
  // program with folded leaves cannot follow them any more.
  void fold_constants();

  std::span<const Node> nodes() const noexcept { return nodes_; }
  // Whether every node reads the row by reference (no Fallback, whose
  // general evaluation copies each column value it reads). A scan gives such
  // a program JSONB and TSVECTOR cells viewed in the record; with a Fallback
  // the view would only be copied there instead of at the decode.
  bool reads_row_in_place() const noexcept {
    for (const Node& n : nodes_)
      if (n.kind == Kind::Fallback) return false;
    return true;
  }

  // Whether two rows of equal values always get the same answer (value or
  // error): no Fallback (the general evaluator may reach anything) and no
  // volatile call.
  bool same_on_equal_rows() const noexcept {
    if (!reads_row_in_place()) return false;
    for (const ScalarCall& c : calls_)
      if (c.volatile_call) return false;
    return true;
  }

  // A node's result: plain kinds by value, others by pointer.
  struct Operand {
    enum class Kind : std::uint8_t { Null, Integer, Real, Boolean, Other };
    Kind kind = Kind::Null;
    std::int64_t i = 0;               // Integer, Boolean (0/1)
    double r = 0;                     // Real
    const sql::Value* v = nullptr;    // Other (always); the others when the value exists somewhere
  };

 private:
  struct Run {  // one evaluation: the row, the token, the parameters, the first error
    std::span<const sql::Value> row;  // a pair program's left row
    const CancelToken* cancel;
    std::span<const sql::Value> params;
    std::optional<sql::SqlError> error;
    std::span<const sql::Value> right;  // a pair program's right row, and its number
    std::uint32_t right_index;
  };

  std::uint32_t add(const sql::Expr& e);
  // After the nodes are added: the fast forms and the per-node storage.
  void finish();
  // Pair programs: right slots, then the one-side terms made Memo nodes.
  void split_sides(std::uint32_t left_width, std::size_t right_rows);
  // The node's children, in the node's own order.
  template <typename F>
  void for_each_child(const Node& n, F&& f) const;
  bool memo(const Node& n, Run& r, Operand& out) const;
  // A slot's value: the row's, or a pair program's right row's.
  const sql::Value& slot_value(const Node& slot, const Run& r) const noexcept {
    return slot.kind == Kind::Slot ? r.row[slot.left] : r.right[slot.left];
  }
  void prepare_fast_forms();
  void prepare_slot_forms();
  // Whether every operand of the node is a Const node (and it has a kind
  // fold_constants computes).
  bool constant_operands(const Node& n) const;
  // A sorted IN set holds copies of its items: leaves among them cannot be rebound.
  void mark_set_leaves(const Node& in);
  bool run(Run& r, Operand& out) const;
  bool node(std::uint32_t at, Run& r, Operand& out) const;
  // A child: row slots and constants answered here, other nodes by `node`.
  bool operand(std::uint32_t at, Run& r, Operand& out) const;
  bool infix(const Node& n, std::uint32_t at, Run& r, Operand& out) const;
  bool case_node(const Node& n, Run& r, Operand& out) const;
  bool in_node(const Node& n, Run& r, Operand& out) const;
  bool between_node(const Node& n, std::uint32_t at, Run& r, Operand& out) const;
  bool like(const Node& n, std::uint32_t at, Run& r, Operand& out) const;
  bool path_call(const Node& n, std::uint32_t at, Run& r, Operand& out) const;
  bool rank_call(const Node& n, std::uint32_t at, Run& r, Operand& out) const;
  bool call(const Node& n, std::uint32_t at, Run& r, Operand& out) const;
  bool cast(const Node& n, std::uint32_t at, Run& r, Operand& out) const;
  // A PathCall node for `e` when it has that shape (its children added), else false.
  bool add_path_call(const sql::ex::Function& f, Node& n);
  // A RankCall node for `e` when it has that shape (its children added), else false.
  bool add_rank_call(const sql::ex::Function& f, Node& n);
  // A Call node for `f` when the dispatcher takes it on values (its children added), else false.
  bool add_call(const sql::ex::Function& f, Node& n);
  bool general(std::uint32_t at, Run& r, Result<sql::Value, sql::SqlError> v, Operand& out) const;
  // A comparison of a TIME, DATE or TIMESTAMP value with a TEXT constant
  // (either side), decided with the text converted once: false when the
  // operands are not of that shape or the text does not convert (the
  // general route then decides, error and all).
  bool temporal_text_comparison(const Node& n, const Operand& a, const Operand& b, Operand& out) const;

  const eval::ColumnScope* scope_ = nullptr;
  std::span<const sql::Value> params_;  // the run's, borrowed
  std::vector<Node> nodes_;
  std::vector<std::vector<std::int64_t>> int_sets_;  // sorted
  std::vector<std::vector<std::string>> text_sets_;  // sorted by bytes
  std::vector<eval::LikeRuns> likes_;
  std::vector<eval::JsonbPathCall> paths_;
  std::vector<sql::RankQuery> ranks_;
  struct ScalarCall {
    eval::ScalarFunction function;
    std::string name;  // the call's spelling, for the dispatcher's messages
    bool volatile_call = false;  // a value that may change from one call to the next
  };
  std::vector<ScalarCall> calls_;
  struct CastTypes {
    sql::DataType target;
    std::optional<sql::DataType> inner;  // a cast of a cast: the inner cast's type
  };
  std::vector<CastTypes> casts_;
  // Beside `lists_`: the argument values of a Call of more than one argument,
  // set for the call and cleared after it (so no view outlives the row).
  mutable std::vector<sql::Value> call_args_;
  std::vector<Operand> constants_;  // per node: a Const node's operand
  // Per Const node holding a TEXT, once compared with a temporal value: the
  // text converted to that value's type (coerce_value is a pure function of
  // the text and the type), or that it does not convert. Cleared when the
  // constants are rebound.
  struct TextConversion {
    sql::ValueTag tag = sql::ValueTag::Null;  // Null: not converted yet
    bool converts = false;
    sql::Value value;
  };
  mutable std::vector<TextConversion> text_conversions_;
  mutable std::vector<sql::Value> slots_;  // per node: the result of a general routine
  std::vector<sql::Expr> fallbacks_;
  // Const nodes read from BoundColumn leaves: the node, the leaf's value,
  // and whether a slot-against-number fast form reads it.
  struct BoundLeaf {
    std::uint32_t node = 0;
    const sql::Value* value = nullptr;
    bool number_form = false;
  };
  std::vector<BoundLeaf> leaves_;
  bool leaves_rebindable_ = true;
  std::vector<std::uint32_t> lists_;               // children of Case, InList and Between
  std::vector<eval::OptCollation> list_collations_;  // per InList item and simple-CASE WHEN, beside `lists_`
  std::uint32_t root_ = 0;
  // Pair programs: the left terms' values and the round each was computed
  // in (the current one is `left_round_`); the right terms' values, one run
  // of `right_memos_` per right row, and which of them are computed.
  mutable std::vector<Operand> left_memo_;
  mutable std::vector<std::uint64_t> left_memo_round_;
  std::uint64_t left_round_ = 1;
  std::uint32_t right_memos_ = 0;
  mutable std::vector<sql::Value> right_memo_;
  mutable std::vector<std::uint8_t> right_memo_set_;
};

}  // namespace viduvurar::exec
