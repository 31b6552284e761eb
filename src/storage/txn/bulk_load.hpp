// BulkLoader: fills an empty B+ tree of the write transaction from entries
// given in strictly ascending key order, page by page, instead of placing
// each entry through the tree.
//
// Shape of the result (the same invariants as btree.hpp's trees):
//   - leaves are filled left to right up to `fill_percent` of a page's cell
//     space (a leaf always takes at least one cell); leaves are not linked;
//   - every branch level above is built in one pass over the level below:
//     branch i holds the children of one run and, as separator before each
//     child but the first, that child's smallest key (the full key, as an
//     append split writes it); a branch holds at least two children (the
//     last run of a level borrows one from the run before it when it would
//     be left with one), so every branch has at least one separator;
//   - all leaves are at the same depth; the tree's entry count, root and
//     depth are installed at `finish`, with the right-most path cached for
//     appends that follow.
// Each page is written once, into a private body, and enters the page map
// when it is complete; every page carries the transaction's page_version, so
// the commit writes it and computes its Merkle digest once. Values longer
// than the inline limit are staged as overflow chains, as inserts do.
//
// Ownership and failure. The tree must exist and hold no cell (no entry and
// no tombstone); `begin` answers none otherwise and the caller inserts entry
// by entry. The tree is untouched until `finish`: an abandoned or failed load
// leaves its pages allocated but unreachable, so callers roll back to a
// savepoint taken before `begin` (a failure of a page step poisons the
// transaction, as a failed insert does). A key equal to the previous one is
// refused with nothing written (`append` answers false); a lower key is a
// broken invariant of the caller. The transaction must not write into the
// same tree while a load is open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_view.hpp"
#include "common/result.hpp"
#include "storage/buffer/page_ref.hpp"
#include "storage/error.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::storage {

struct BulkLoadOptions {
  // Share of a page's cell space the loader fills (leaves and branches),
  // leaving room for later inserts near the same keys; 1..100.
  unsigned fill_percent = 90;
};

class BulkLoader {
 public:
  // A loader over tree `name`, or none when the tree holds any cell.
  static Result<std::optional<BulkLoader>, StorageError> begin(WriteTxn& txn, std::string_view name,
                                                               BulkLoadOptions options = {});

  BulkLoader(BulkLoader&&) noexcept = default;
  BulkLoader& operator=(BulkLoader&&) noexcept = default;
  BulkLoader(const BulkLoader&) = delete;

  // Appends one live entry after the previous one; false, with nothing
  // written, when `key` equals the previous key. The token of the
  // transaction is tested every 256 entries.
  Result<bool, StorageError> append(ByteView key, ByteView value);

  // The entries appended so far.
  std::uint64_t count() const noexcept { return count_; }

  // Builds the branch levels and installs the tree; returns the entry count.
  Result<std::uint64_t, StorageError> finish();

 private:
  struct Node {
    PageId id;
    std::uint32_t low_key;  // offset of its smallest key's length-prefixed copy in keys_
  };

  BulkLoader(WriteTxn& txn, std::string name, PageId first_leaf, BulkLoadOptions options);

  Result<void, StorageError> start_leaf(PageId id, ByteView first_key);
  void close_leaf();
  ByteView low_key(const Node& n) const;
  std::size_t budget() const noexcept;
  // The next level up over `level`; `rightmost` gets the slot of the last
  // child in the last branch.
  Result<std::vector<Node>, StorageError> build_level(const std::vector<Node>& level, std::uint64_t& rightmost);

  WriteTxn* txn_;
  std::string name_;
  BulkLoadOptions options_;
  std::uint64_t page_version_;
  PageId leaf_id_ = kNoPage;
  SharedPage leaf_;       // the open leaf, held only here until closed
  PageId first_leaf_id_;  // the tree's old root, rewritten as the first leaf
  std::vector<Node> leaves_;
  std::vector<std::uint8_t> keys_;  // u16 length + bytes per node's smallest key
  std::uint64_t count_ = 0;
  bool failed_ = false;
};

}  // namespace viduvurar::storage
