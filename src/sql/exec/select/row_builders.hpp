// Output rows of the single-table fast paths built straight from decoded or
// stored rows.
//
// project_decoded_row: the token is tested once per row; AllColumns moves
// the row out whole; Columns takes the listed positions in list order,
// moving each value out (so a position listed twice is NULL the second
// time: set `move` only for lists without repeats) or copying it;
// Expressions evaluates every expression against the row under one
// installed statement context, the first error failing the row.
//
// distinct_columns_row: gathers one stored row's output values (a key
// column decoded from the key, a record column from the record, its DEFAULT
// when an older record predates it), keeps the row in the output only when
// the DISTINCT set has not seen it; a decoding error is parked in the
// context and stops the walk.

#pragma once

#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/encoding/bytes.hpp"
#include "sql/error.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/exec/named_results.hpp"
#include "sql/exec/row_set.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

struct RowProjection {
  struct AllColumns {};
  struct Columns {
    std::vector<std::size_t> positions;
    bool move = false;
  };
  struct Expressions {
    std::vector<sql::Expr> exprs;
    std::shared_ptr<const eval::ColumnScope> scope;
  };
  std::variant<AllColumns, Columns, Expressions> form;
};

// Expressions evaluate under the run's `params`.
Result<Row, sql::SqlError> project_decoded_row(const RowProjection& projection, Row row,
                                               std::span<const sql::Value> params, const CancelToken* cancel);

struct DistinctColumnSource {
  struct Key {
    std::size_t position = 0;
  };
  struct Record {
    std::size_t index = 0;
    sql::Value default_value;
  };
  std::variant<Key, Record> source;
};

struct DistinctColumnsContext {
  std::vector<DistinctColumnSource> sources;
  std::size_t key_columns = 0;
  DistinctSet seen;
  std::vector<Row> rows;
  std::optional<sql::SqlError> error;
  Row current;  // the entry being tested, reused from row to row; only a new one is copied
};

// The sources' values of one entry, into `out` (cleared first).
Result<void, sql::SqlError> distinct_column_values(std::span<const DistinctColumnSource> sources,
                                                   std::size_t key_columns, ByteView key, ByteView record, Row& out);
// True to go on; false when the walk must stop (the error is in the context).
bool distinct_columns_row(DistinctColumnsContext& context, ByteView key, ByteView record);

}  // namespace viduvurar::exec
