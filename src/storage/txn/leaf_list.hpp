// A kept list of one table's leaf pages, reused by repeated full reads of
// the table (the trivial SELECT of a compiled plan) while nothing was
// committed: no descent from the root and no branch page is read again.
//
// The list belongs to the commit generation of the snapshot it was built
// from (equal generations see the same committed data, so the same tree).
// It holds weak references: the buffer pool and the snapshots' page maps
// keep pages alive, the list does not. A reader upgrades every reference
// under the shared lock; a page that is gone, or whose buffer now holds
// another page, makes the list stale; a stale list (or another generation)
// is rebuilt by collect_tree_pages outside the lock and installed under the
// exclusive lock (the last writer wins). The pages handed out are shared
// references that stay valid for the caller's read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "storage/error.hpp"
#include "storage/txn/read_txn.hpp"

namespace viduvurar::storage {

struct LeafListCache {
  mutable std::shared_mutex lock;
  std::optional<std::uint64_t> generation;
  std::vector<std::pair<PageId, std::weak_ptr<PageBuf>>> leaves;  // key order
};

// The table's leaf pages in key order: the kept list when it is current and
// every page is still held, else collected anew (and kept).
Result<std::vector<SharedPage>, StorageError> cached_leaf_pages(ReadTxn& snapshot, std::string_view table,
                                                                LeafListCache& cache);

}  // namespace viduvurar::storage
