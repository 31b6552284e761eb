// What the stages after a join keep of the rows a streamed join chain sends
// them (streamed_join.hpp), chosen from the block:
//   - counting: a select list of COUNT(*) alone (counts_rows_only) whose
//     WHERE the join decides or which has none: only the number of rows is
//     kept (a bare product's rows are counted unbuilt, streamed_join.hpp),
//     and the answer is count_star_answer of it;
//   - bounded: no aggregate, window call, DISTINCT or ORDER BY, a constant
//     LIMIT, and the WHERE decided by the join or absent: the first LIMIT +
//     OFFSET rows are kept and the sink then asks for no more (the unordered
//     pipeline takes just those rows);
//   - everything else: every row is kept, as the materialised join would
//     have returned them.
// The kept rows then go through the block's pipeline as joined rows would.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/exec/join/streamed_join.hpp"
#include "sql/exec/query_result.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

class StreamedJoinRows final : public JoinRowSink {
 public:
  // `where_decided`: the block has no WHERE, or the join decides it;
  // `params`: the run's, which LIMIT and OFFSET are taken under.
  StreamedJoinRows(const sql::SelectStmt& block, bool where_decided, std::span<const sql::Value> params);

  Result<bool, sql::SqlError> take(std::vector<Row>& rows) override;
  // Counting: taken while the count stays within the 64-bit INTEGER range.
  bool take_count(std::uint64_t rows) override;

  // The block's answer when it only counts rows (none otherwise).
  std::optional<Result<QueryResult, sql::SqlError>> counted_answer() const;
  // The kept rows (moved out).
  std::vector<Row> rows() { return std::move(rows_); }

 private:
  const sql::SelectStmt& block_;
  std::span<const sql::Value> params_;
  bool counting_ = false;
  std::optional<std::uint64_t> bound_;
  std::uint64_t count_ = 0;
  std::vector<Row> rows_;
};

}  // namespace viduvurar::exec
