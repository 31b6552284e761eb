/*
 * Computes the whole result column of one window call from keys that are already evaluated. It
 * sorts the row positions, cuts them into partitions, and hands each partition to
 * eval_window_partition, which writes straight into the output column. The first error ends the
 * work, leaving results already written in place.
 */
#include "sql/exec/window/window_column.hpp"

#include "sql/sort/interruptible.hpp"

namespace viduvurar::exec {

Result<void, SqlError> compute_window_column(const WindowCallInput& call, const ResultColumn& out) {
  const std::size_t rows = call.keys.key_rows.size();
  if (rows == 0) return {};  // nothing to compute, and no function's checks apply
  VIDU_ASSERT(call.keys.items.size() >= call.partition_keys, "window key list shorter than its partition keys");
  std::vector<Position> order = sort::identity_positions(rows);
  VIDU_TRY(sort_window_rows(order, call.keys, call.token));
  const std::vector<FrameRange> parts =
      VIDU_TRY(cut_partitions(order, call.keys.key_rows, call.partition_keys, call.keys.collations, call.token));
  const std::size_t order_keys = call.keys.items.size() - call.partition_keys;
  // Collations are listed per key with the partition keys first; the size test keeps subspan from
  // starting past the end.
  const std::span<const Collation> order_collations =
      call.keys.collations.size() > call.partition_keys ? call.keys.collations.subspan(call.partition_keys)
                                                        : std::span<const Collation>();
  // Peer groups cost a pass over each partition, so they are built only if the function reads its
  // frame and that frame depends on them.
  const bool peers_needed = window_function_uses_frame(call.upper_name) && frame_needs_peers(call.frame);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    VIDU_TRY(window_poll(i, call.token));
    // This is a view into order, not a copy, so order must stay unchanged until the last partition
    // is done.
    const std::span<const RowIndex> part_rows = std::span<const RowIndex>(order).subspan(
        parts[i].start, parts[i].end - parts[i].start);
    std::vector<PeerGroup> peers;
    if (peers_needed)
      peers = VIDU_TRY(compute_peer_groups(part_rows, call.keys.key_rows, call.partition_keys, order_collations,
                                           call.token));
    const WindowPartition part{part_rows, call.args,  call.keys.key_rows, call.partition_keys, order_keys,
                               order_collations, peers, call.minmax_collation, call.token};
    VIDU_TRY(eval_window_partition(call.upper_name, call.arg_count, call.frame, part, out));
  }
  return {};
}

}  // namespace viduvurar::exec
