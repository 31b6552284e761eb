// TableSyncState: one side's view of one table during a sync session, and
// the two page-by-page reads of its B+ tree that both sides use.
//
// Invariants:
// - Every state of one table list shares one read snapshot (a ReadTxn held
//   by reference count), so a session sees one commit from start to end and
//   the pages it reads cannot be reused underneath it.
// - A page can be read only after the walk from the table's root revealed
//   it: `disclosed_pages` starts with the root and grows by the children of
//   every branch digest; `disclosed_leaves` grows by every leaf digest. So a
//   peer can ask for nothing but the pages of the tables advertised to it.
//   Both sets only grow; one lock guards them together and is never held
//   during a page read.
// - Pages are read straight from the file with decryption, authentication,
//   identity and structure checks (read_page_verified), never through the
//   cache, and overflow values through the verified chain reader.
// - A digest is header bytes 36..63 of the page when the snapshot keeps page
//   Merkle digests, else 28 zero bytes (which count as unknown).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "common/result.hpp"
#include "replication/limits.hpp"
#include "replication/message.hpp"
#include "storage/error.hpp"
#include "storage/txn/read_txn.hpp"

namespace viduvurar::replication {

class TableSyncState {
 public:
  TableSyncState(std::shared_ptr<storage::ReadTxn> snapshot, std::uint32_t root_page,
                 PageDigestBytes root_digest, bool digests_kept);

  std::uint32_t root_page() const noexcept { return root_page_; }
  const PageDigestBytes& root_digest() const noexcept { return root_digest_; }
  bool digests_kept() const noexcept { return digests_kept_; }
  const std::shared_ptr<storage::ReadTxn>& snapshot() const noexcept { return snapshot_; }

  // The page's digest and, for a branch, its children (revealing them).
  // DatabaseCorrupted for a page not revealed yet or with unparsable cells;
  // InvalidPageType for anything but a branch or a leaf.
  Result<PageDigest, storage::StorageError> page_digest(std::uint32_t page);

  // The entries of one leaf in cell order (overflow values read whole). The
  // root may be read at once; any other leaf only after its digest revealed
  // it. The whole response is sized before any overflow chain is read:
  // values above 67,106,766 bytes and responses above 67,108,859 bytes are
  // Sync errors.
  Result<std::vector<DiffEntry>, storage::StorageError> leaf_entries(std::uint32_t page);

  // Reads one page of the snapshot, verified.
  Result<storage::PageBody, storage::StorageError> read_page(std::uint32_t page) const;

 private:
  bool disclosed(std::uint32_t page, const std::unordered_set<std::uint32_t>& set) const;

  std::shared_ptr<storage::ReadTxn> snapshot_;
  mutable std::mutex mu_;
  std::unordered_set<std::uint32_t> disclosed_pages_;
  std::unordered_set<std::uint32_t> disclosed_leaves_;
  std::uint32_t root_page_;
  PageDigestBytes root_digest_;
  bool digests_kept_;
};

// The digest field of a page body, or zeros when digests are not kept.
PageDigestBytes page_body_digest(const storage::PageBody& body, bool digests_kept);

// Checks the shape of a digest, local or received, against the page asked
// for: DatabaseCorrupted for another page, a branch with 0 or more than 1013
// children or with a child that is 0xFFFFFFFF, itself or repeated, a leaf
// with children; InvalidPageType for any other type.
Result<void, storage::StorageError> validate_digest(const PageDigest& digest, std::uint32_t requested);

}  // namespace viduvurar::replication
