// The difference of one table between the local side and the peer, computed
// by the initiator page by page from the two roots by their Merkle digests,
// and the plain patch it becomes.
//
// The comparison is breadth first over (local page, remote page) pairs with
// exactly one DigestRequest outstanding: equal non-zero digests cut a whole
// subtree; branches with the same number of children are compared child by
// child; wherever the shapes part (two leaves, a branch against a leaf, or
// branches of different widths) every entry of the local subtree is taken.
// Only local entries travel (values, overflow values read whole, and
// tombstones); keys only the peer holds stay as they are. A page met twice
// on one side (a cycle or a shared subtree) is DatabaseCorrupted, as is a
// walk past 1,000,000 pages or entries. The entries are sized as they are
// gathered (27 bytes of head per entry, the largest patch entry head) and
// refused past 67,108,841 bytes, the sync payload limit less the patch head.
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "replication/message.hpp"
#include "replication/patch.hpp"
#include "replication/table_state.hpp"
#include "replication/transport.hpp"
#include "storage/error.hpp"

namespace viduvurar::replication {

// The largest estimated patch body of a difference.
inline constexpr std::uint64_t kDiffLimit = kSyncPayloadLimit - kPatchHeadSize;  // 67,108,841

struct TableDiff {
  std::vector<DiffEntry> entries;
  std::uint64_t pages_compared = 0;
  std::uint64_t pages_matched = 0;
};

// The local entries the peer lacks, asking the peer for its page digests
// over `channel`. Channel failures and protocol violations of the peer are
// the storage error Io (texts in the source).
Result<TableDiff, storage::StorageError> sync_diff_table(TableSyncState& local, std::uint32_t remote_root,
                                                         const PageDigestBytes& remote_digest,
                                                         SyncTransport& channel);

// Every entry of the local table in key order.
Result<std::vector<DiffEntry>, storage::StorageError> walk_table_pages(TableSyncState& local,
                                                                       std::uint32_t root);

// Checks a batch of entries and appends it, keeping the running size.
Result<void, storage::StorageError> append_leaf_entries(std::vector<DiffEntry>& accumulated,
                                                        std::vector<DiffEntry> batch,
                                                        std::uint64_t& running_size);

// A plain patch of the entries (tombstones as Tombstone, the rest as Put).
SyncPatch diff_to_patch(std::vector<DiffEntry> entries, std::uint64_t origin_node_id);

}  // namespace viduvurar::replication
