// Row decoding that needs the evaluator: the DEFAULT of a column an old
// record predates, VIRTUAL generated columns, the page-scan row decoder
// (decode_leaf_row) and the values of an index's key parts.
//
// A FullDecodePlan is the encoding layer's DecodePlan (key values and record
// positions to row slots) plus what only evaluation can produce: per column
// that older records may lack, its DEFAULT; per VIRTUAL generated column, its
// expression and compiled form; and the column scope those expressions are
// evaluated in. Every decoder fills the caller's row; on failure no partial
// row is handed out (the row is cleared or left for reuse).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/cancel_token.hpp"
#include "sql/encoding/bytes.hpp"
#include "sql/encoding/decode.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/schema/table_schema.hpp"

namespace viduvurar::eval {

struct AbsentColumnDefault {
  std::uint32_t physical_position = 0;  // computed when the record stores fewer positions
  std::uint32_t slot = 0;
  sql::Expr default_expr;
  std::string name;
  sql::DataType data_type;
  bool nullable = true;
};

struct VirtualColumn {
  std::uint32_t slot = 0;
  sql::Expr expr;
  sql::GeneratedForm form;
  sql::DataType data_type;
  bool nullable = true;
};

struct FullDecodePlan {
  sql::DecodePlan base;
  std::vector<AbsentColumnDefault> defaults;
  std::vector<VirtualColumn> generated;
  const ColumnScope* scope = &empty_column_scope();
  std::uint32_t width = 0;  // the row's length
};

// The DEFAULT of an absent column: evaluated without a row, converted to the
// column's type, checked for cancellation and NOT NULL.
ValueResult eval_absent_column_default(const sql::Expr& default_expr, sql::DataType type, bool nullable,
                                       std::string_view name, bool strict, const CancelToken* cancel);

// A VIRTUAL generated column: the compiled form when it applies, else the
// expression evaluated over the row.
ValueResult eval_generated_fast(const sql::GeneratedForm& form, const sql::Expr& expr,
                                std::span<const sql::Value> row, const ColumnScope& scope,
                                const CancelToken* cancel);

// Key values, record positions and absent-column DEFAULTs (no VIRTUAL columns).
Result<void, sql::SqlError> decode_filtered_row(const FullDecodePlan& plan, ByteView key, ByteView record,
                                                std::vector<sql::Value>& row, const CancelToken* cancel);
// Everything of decode_filtered_row, then the VIRTUAL generated columns.
Result<void, sql::SqlError> decode_row_columns(const FullDecodePlan& plan, ByteView key, ByteView record,
                                               std::vector<sql::Value>& row, const CancelToken* cancel);

// The select-list evaluation that follows a reference-shape decode (the
// compiled select plans supply it).
class SelectRowEvaluator {
 public:
  virtual ~SelectRowEvaluator() = default;
  virtual Result<void, sql::SqlError> eval_select_row(std::vector<sql::Value>& row,
                                                      const CancelToken* cancel) = 0;
};

struct RowShape {
  enum class Kind : std::uint8_t { Plan, Direct, Reference };
  Kind kind = Kind::Plan;
  // Plan and Reference: the decode plan, if any. Plan without a plan: the
  // whole-row flag reads the key value and every stored position, falling
  // back to `general` when the record does not store column_count - 1 positions.
  const FullDecodePlan* plan = nullptr;
  bool whole_row = false;
  std::uint32_t column_count = 0;
  const FullDecodePlan* general = nullptr;
  const sql::DirectRowShape* direct = nullptr;  // Direct
  SelectRowEvaluator* select = nullptr;         // Reference
};

// Decodes one row into `row` (a reusable buffer) by the shape.
Result<void, sql::SqlError> decode_leaf_row(const RowShape& shape, ByteView key, ByteView record,
                                            std::vector<sql::Value>& row, const CancelToken* cancel);

// The per-row visitor of page scans.
struct LeafScanContext {
  const RowShape* shape = nullptr;
  std::vector<sql::Value> reusable;
  const CancelToken* cancel = nullptr;
  std::vector<std::vector<sql::Value>> rows;
  std::optional<sql::SqlError> error;
};
// Appends the decoded row and answers true (go on), or keeps the error
// (replacing an earlier one) and answers false (stop).
bool decode_leaf_row_checked(LeafScanContext& ctx, ByteView key, ByteView record);

// The values of an index's key parts for one row, in key-part order: a copy
// of the column's value, or the key expression evaluated over the row.
Result<std::vector<sql::Value>, sql::SqlError> build_expression_index_key(const sql::IndexSchema& index,
                                                                          std::span<const sql::Value> row,
                                                                          const ColumnScope& scope,
                                                                          const CancelToken* cancel);

}  // namespace viduvurar::eval
