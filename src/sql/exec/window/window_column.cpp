#include "sql/exec/window/window_column.hpp"

namespace viduvurar::exec {

Result<void, SqlError> compute_window_column(const WindowCallInput& call, const ResultColumn& out) {
  const WindowSortGroup& g = *call.group;
  VIDU_ASSERT(g.built, "window sort group used before it was built");
  if (g.order.empty()) return {};
  const std::size_t order_keys = g.items.size() - g.partition_keys;
  const std::span<const Collation> order_collations = std::span<const Collation>(g.collations).subspan(g.partition_keys);
  const bool peers_needed = window_function_uses_frame(call.upper_name) && frame_needs_peers(call.frame);
  for (std::size_t i = 0; i < g.partitions.size(); ++i) {
    VIDU_TRY(window_poll(i, call.token));
    const FrameRange range = g.partitions[i];
    const std::span<const RowIndex> part_rows =
        std::span<const RowIndex>(g.order).subspan(range.start, range.end - range.start);
    std::vector<PeerGroup> peers;
    if (peers_needed)
      peers = VIDU_TRY(compute_peer_groups(part_rows, g.key_rows, g.partition_keys, order_collations, call.token));
    const WindowPartition part{part_rows, call.args,       g.key_rows,           g.partition_keys, order_keys,
                               order_collations, peers, call.minmax_collation, call.token};
    VIDU_TRY(eval_window_partition(call.upper_name, call.arg_count, call.frame, part, out));
  }
  return {};
}

}  // namespace viduvurar::exec
