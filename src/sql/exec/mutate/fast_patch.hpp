// The numeric fast step of the in-place UPDATE walk: a row whose touched
// cells are all INTEGER or REAL is filtered and patched straight from its
// stored bytes, without row slots, cell caches or the expression evaluator
// walking a tree.
//
// A FastPatch is planned once per statement (or per compiled plan) from the
// resolved SET list and the part of the WHERE the rows must still pass:
//   - every SET value is a numeric literal, a parameter, or one arithmetic
//     operator (+, -, *) between a column of the table and a numeric
//     literal (possibly negated) or parameter, in either order;
//   - the WHERE is nothing, or an AND chain of comparisons (=, <>, <, <=,
//     >, >=) between a column and a numeric literal (possibly negated)
//     or parameter;
//   - the table has no STORED generated column the walk would recompute.
// Anything else gives no plan, and the general per-cell step runs.
//
// At execution `bind` takes the parameter values; a parameter that is
// missing or not INTEGER/REAL turns the fast step off for that execution.
//
// Per cell, `decide` reads the needed cells of the stored record where it
// lies (a column holds NULL, an INTEGER or a REAL; anything else declines),
// compares and computes, and keeps the new 8-byte payloads; `write` then
// stores them into the record's bytes (the leaf made writable by then).
// INTEGER comparisons, INTEGER arithmetic (overflow declines) and REAL
// arithmetic (an INTEGER operand widened, as the evaluator's arith_numeric
// does) whose result is exactly the target's type are done on the numbers;
// every other case goes through the evaluator's own operator routines
// (eval_binary_op, filter_passes, coerce_for_column). It declines (changing nothing) whenever the general
// step could differ: a record in an older layout or not compact, a damaged
// record, a key that is not an INTEGER key, an operator error (overflow,
// type mismatch), a target cell that is NULL or of another type, or a new
// value that is not exactly the target's type. The general step then
// handles that row and reports its error, if any. Every new value is
// computed before the first byte is written, from the record as stored, as
// the general step's row slots hold the old row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sql/encoding/bytes.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/expr.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::exec {

// One SET item as the walk resolved it (target column and position).
struct FastPatchTarget {
  const sql::Expr* value = nullptr;
  const sql::ColumnDef* column = nullptr;
  std::uint32_t physical = 0;
};

// Hidden: its calls stay direct (and inlinable) inside the module, being
// made once per stored row.
class [[gnu::visibility("hidden")]] FastPatch {
 public:
  enum class Outcome : std::uint8_t { Patched, Filtered, Declined };

  // Nothing when a SET value or the WHERE has another shape. `where` is
  // the filter every row must pass (null when the access path answers the
  // WHERE exactly).
  static std::optional<FastPatch> plan(const sql::TableSchema& table, const eval::ColumnScope& scope,
                                       std::span<const FastPatchTarget> targets, const sql::Expr* where);

  // Resolves the parameters of one execution; false when the fast step
  // cannot run with them.
  bool bind(std::span<const sql::Value> parameters);

  // One stored (key, record), read only. On Patched the new payloads are
  // kept for `write`.
  Outcome decide(ByteView key, ByteView record);
  // Stores the payloads of the last Patched decision into `record`, bytes
  // equal to those `decide` read (their location in a writable leaf).
  void write(std::span<std::uint8_t> record) const;
  // decide, then write into the same bytes.
  Outcome step(ByteView key, std::span<std::uint8_t> record);

 private:
  // A column of the row: a stored position, or the single INTEGER key.
  struct Source {
    std::uint32_t physical = 0;
    bool key = false;
    std::size_t slot = 0;  // index in `needed_` (a stored position)
  };
  // A numeric literal, or a parameter number (the value bound per execution).
  struct Operand {
    sql::Value value;
    std::uint64_t parameter = 0;
  };
  struct Term {
    Source column;
    sql::BinOp op = sql::BinOp::Eq;
    Operand operand;
    bool column_left = true;
  };
  // Whether a term holds for the row: true/false, or nothing when the
  // general operator routine must answer (and the row is declined on error).
  [[gnu::always_inline]] inline std::optional<bool> integer_term(const Term& t, ByteView record, std::int64_t key) const;
  // A numeric cell or operand as raw number.
  struct Number {
    bool integer = true;
    std::int64_t i = 0;
    double r = 0;
  };
  struct Item {
    enum class Shape : std::uint8_t { Operand, ColumnOp, OpColumn };
    Shape shape = Shape::Operand;
    Source column;
    sql::BinOp op = sql::BinOp::Add;
    Operand operand;
    const sql::ColumnDef* target = nullptr;
    std::uint32_t physical = 0;
    std::size_t slot = 0;  // index of the target in `needed_`
    // Decided once: the stored tag a target cell must carry, whether the
    // target's type is exactly INTEGER/REAL (no type modifier to apply), and
    // the bound operand as a raw number.
    std::uint8_t target_tag = 0;
    bool plain_target = false;
    Number operand_number;
  };
  struct Located {
    std::size_t tag_offset = 0;
    bool null = true;
  };
  // The number of a non-NULL INTEGER/REAL source cell (or the key), or
  // nothing (a NULL cell or another type).
  std::optional<Number> number(ByteView record, const Source& s, std::int64_t key) const;
  // The new payload of an item from raw numbers, or nothing when the
  // evaluator must compute it.
  std::optional<std::uint64_t> raw_value(const Item& item, ByteView record, std::int64_t key) const;

  bool read(ByteView record, const Source& s, const sql::Value& key, sql::Value& out) const;
  std::size_t slot_of(std::uint32_t physical) const;

  // Fills `located_` for the record; false declines it.
  bool locate(ByteView record) noexcept;
  // The common layout: positions 0 .. fixed_prefix_ - 1 all hold 9-byte
  // INTEGER/REAL cells, so every needed cell lies at a fixed offset. False
  // when the record has another layout (then the cells are walked).
  // `cells` is where the record's first cell starts.
  bool locate_fixed(ByteView record, std::size_t cells) noexcept;
  bool locate_walk(ByteView record, std::size_t count, std::size_t cells) noexcept;
  // A term the integer comparison did not answer, through the evaluator's
  // operator: true/false, or nothing to decline the row.
  [[gnu::noinline]] std::optional<bool> general_term(const Term& t, ByteView record, std::int64_t key) const;
  // An item's new payload through the evaluator and the column's coercion,
  // or nothing to decline the row.
  [[gnu::noinline]] std::optional<std::uint64_t> general_value(const Item& item, ByteView record,
                                                               std::int64_t key) const;

  std::vector<Term> terms_;
  std::vector<Item> items_;
  std::vector<std::uint32_t> needed_;  // stored positions read, ascending
  std::vector<Located> located_;       // per needed position, for the current record
  std::vector<std::uint64_t> payloads_;  // per SET item, the new payload of the current record
  std::size_t physical_columns_ = 0;
  // The stored positions up to the last needed one, when every one of them
  // is an INTEGER or REAL column and the last is below 8 (0: the layout is
  // always walked), and their bits of the null bitmap's first byte.
  std::size_t fixed_prefix_ = 0;
  std::uint8_t prefix_null_mask_ = 0;
  std::vector<std::uint8_t> integer_operands_;  // per term: its bound operand is an INTEGER
  bool strict_ = false;
  bool needs_key_ = false;
  bool bound_ = false;
};

}  // namespace viduvurar::exec
