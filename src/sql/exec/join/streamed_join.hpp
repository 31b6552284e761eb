// The streamed tail of a join chain: from the first clause that is a true
// cross product (INNER or CROSS with no key of any kind: neither column key
// pairs nor expression keys), the joined rows are never held whole. Each
// such clause's right rows are read once and indexed once; the left rows
// flow through the clauses in pieces, depth first, and every piece of
// output rows goes to a JoinRowSink, so memory follows the pieces and the
// right sides, not the product.
//
// Where a chain streams (streamed_join_start): the first INNER or CROSS
// clause with no key (neither column pairs nor expression keys), when every
// clause from there on is INNER, CROSS or LEFT (RIGHT and FULL need every
// left row before their tail) and none of them has expression keys computed
// from the left row (whose index over the right rows is built per call).
// A later clause keyed by values computed from the right row streams too,
// its pairs tested by its pair program, so memory stays bounded by the
// pieces. The clauses before it run as they always do.
//
// Same answer as the materialised chain: every clause is the general hash
// join of hash_join.hpp over its key index, and joining the left rows piece
// by piece in order concatenates to the rows joining them at once gives
// (INNER, CROSS and LEFT emit each left row's rows in order, nothing after
// the last). The sink receives the rows in that order.
//
// Errors are those of the materialised chain, which runs clause after
// clause, then the WHERE clause, then the stage above: an error at clause k
// (the first in its row order, which is the stream's order) stops clause k
// and everything after it, while the clauses before go on to the end of
// their rows; an error of an earlier clause found then replaces it. A
// WHERE error ranks after every clause's, the sink's after the WHERE's. The
// error held when the stream ends is returned. A tripped token ends the
// stream at once with Interrupted. The stream also ends early when nothing
// still running can fail and the sink wants no more rows.
//
// Cancellation: one countdown shared by every clause of the stream (each
// left row and each right candidate a step), tested every 256 steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/exec/join/hash_join.hpp"
#include "sql/exec/join/join_helpers.hpp"
#include "sql/exec/join/join_layout.hpp"
#include "sql/exec/join/key_index.hpp"
#include "sql/exec/scan/scan_filter.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

// Where the joined rows of a streamed chain go.
class JoinRowSink {
 public:
  virtual ~JoinRowSink() = default;
  // Takes the next rows in chain order (they may be moved out). False when
  // the sink needs no more rows; an error is held as the stage above's.
  virtual Result<bool, sql::SqlError> take(std::vector<Row>& rows) = 0;
  // A sink that only counts rows may take their number instead, where the
  // rest of the chain is a bare product (INNER or CROSS, no condition, no
  // key) and there is no WHERE clause: nothing there can fail, so no row
  // needs building. False when the count is not taken (the rows are then
  // built and sent).
  virtual bool take_count(std::uint64_t /*rows*/) { return false; }
};

// The first JOIN clause of the streamed tail, or none when the chain does
// not stream (see above).
std::optional<std::size_t> streamed_join_start(std::span<const sql::JoinClause> joins,
                                               std::span<const JoinSource> sources);

// One clause of the streamed tail. `layout` holds the sources up to this
// clause's; `projection` is the last clause's, when the chain has one.
// stream_join_chain points `spec` at `layout`, `keys` and `projection` (and
// the last clause's at the WHERE clause); the caller sets its kind, ON
// condition, widths and token.
struct StreamedClause {
  OutputColumns layout;
  JoinKeys keys;
  std::optional<JoinProjection> projection;
  std::vector<Row> right;
  JoinSpec spec;
};

// Streams `left` (the rows of the clauses before the tail) through the
// clauses to `sink`; `where`, when given, is decided by the last clause on
// every row it builds (a failing row is never stored), its errors told
// apart from the clause's own (JoinSpec::where_failed).
Result<void, sql::SqlError> stream_join_chain(std::vector<Row> left, std::vector<StreamedClause>& clauses,
                                              const ScanFilterProgram* where, const CancelToken* token,
                                              JoinRowSink& sink);

}  // namespace viduvurar::exec
