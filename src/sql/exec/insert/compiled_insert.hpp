// The compiled plan of a cached INSERT, in one of three modes fixed when it
// is compiled:
//   generic   the target is a view or materialized view: every execution
//             runs the ordinary INSERT executor;
//   prepared  the executor runs with the plan's PreparedInsert, skipping name
//             resolution and list building;
//   fast      a one-row VALUES of parameters and constants into a table
//             whose key is one INTEGER column and that has nothing to
//             evaluate (no DEFAULT, CHECK, trigger, RETURNING, unique,
//             partial or expression index, only linear generated columns,
//             foreign keys to other tables' primary keys), each parameter
//             bound to an INTEGER column, or to a TEXT column that no key,
//             index, foreign key or generated column reads: the record is
//             the prepared template with each INTEGER parameter's eight
//             value bytes written over its hole and each TEXT parameter's
//             bytes spliced into its (empty) cell. An execution whose
//             parameters do not fit (a key that is not an INTEGER, a NULL,
//             a TEXT hole given another type or bytes that are not UTF-8, a
//             record past the row size limit) declines before writing
//             anything and runs the prepared mode, which reports them.
// Every mode gives the rows, counts, errors and stored effects of the
// general path.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sql/exec/compiled_plan.hpp"
#include "sql/exec/insert/execute_insert.hpp"

namespace viduvurar::exec::insert {

// One hole of the record template: the physical slot and the offset of its
// cell's tag byte; an INTEGER hole's cell is eight zero bytes, a TEXT hole's
// an empty text (its u32 length zero).
struct TemplateHole {
  std::uint32_t slot = 0;
  std::uint32_t offset = 0;
  bool text = false;
};
// Slot values: a Value, or one of the markers below (as the tag of a slot).
struct TemplateSlot {
  enum class Kind : std::uint8_t { Value, Null, IntegerHole, TextHole };
  Kind kind = Kind::Null;
  sql::Value value;
};
// The record with every INTEGER hole a cell of eight zero bytes and every
// TEXT hole an empty text cell, and the holes in slot order.
std::pair<sql::ByteBuffer, std::vector<TemplateHole>> build_row_template(std::span<const TemplateSlot> slots);

// One hole's value; patches are in record order (ascending `offset`), and a
// Text patch's parameter is spliced into its cell.
struct FastPatch {
  enum class Op : std::uint8_t { Copy, Constant, Sum, Linear, Text };
  Op op = Op::Copy;
  std::uint16_t a = 0;  // parameter index
  std::uint16_t b = 0;  // second parameter index (Sum)
  std::uint32_t offset = 0;  // of the cell's tag byte
  std::int64_t k = 0;
  std::int64_t c = 0;
};

struct FastProbe {
  std::string parent;
  std::vector<std::uint16_t> params;
  std::string label;
};

struct FastIndexEntry {
  std::string tree;
  std::vector<std::pair<std::uint16_t, sql::Collation>> params;
};

struct FastProgram {
  sql::ByteBuffer record;
  std::vector<FastPatch> patches;
  std::uint16_t key_param = 0;
  std::vector<FastProbe> probes;
  std::vector<FastIndexEntry> indexes;
  enum class Conflict : std::uint8_t { Plain, DoNothing, DoUpdate } conflict = Conflict::Plain;
  std::vector<IncrementStep> increments;
};

class CompiledInsert final : public CompiledPlan {
 public:
  Kind kind() const noexcept override { return Kind::Insert; }
  Result<BodyResult, sql::SqlError> execute(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                            const sql::Statement& statement,
                                            std::span<const sql::Value> parameters) const override;
  bool skips_statement_context() const noexcept override;
  // The fast program, when the plan reads no statement context.
  Result<std::optional<BodyResult>, sql::SqlError> execute_without_context(
      storage::WriteTxn& txn, catalog::Catalog& catalog, const sql::Statement& statement,
      std::span<const sql::Value> parameters) const override;

  std::string target;
  std::optional<PreparedInsert> prepared;  // none in generic mode
  std::optional<FastProgram> fast;
  bool skips_context = false;

  // The fast path: the rows affected, or none when it declines.
  Result<std::optional<std::uint64_t>, sql::SqlError> run_fast(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                                std::span<const sql::Value> parameters) const;
};

// The INSERT branch of compile_statement_plan.
std::shared_ptr<const CompiledInsert> compile_insert_plan(const catalog::Catalog& catalog,
                                                          const sql::InsertStmt& stmt);

}  // namespace viduvurar::exec::insert
