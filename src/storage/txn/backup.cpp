// The backup copy: every page the last commit reaches is verified, then
// copied unchanged (still encrypted) to the same page number of a fresh
// store, under a header whose two slots both hold the last commit.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "storage/buffer/cursor.hpp"
#include "storage/io/file_header.hpp"
#include "storage/txn/copy_checks.hpp"
#include "storage/txn/read_txn.hpp"

namespace viduvurar::storage {

namespace {

class Backup {
 public:
  Backup(TxnManager& m, const CommitSlot& s) : m_(m), s_(s) {}

  Result<void, StorageError> run(PageIo& destination);

 private:
  Result<void, StorageError> collect_tree(PageId root);

  TxnManager& m_;
  const CommitSlot& s_;
  std::unordered_set<PageId> copy_;  // G
};

Result<void, StorageError> Backup::collect_tree(PageId root) {
  // The walk's visited set is the tree set T: pages met twice within one
  // walk are refused, pages collected by an earlier walk are passed over.
  auto visit = [&](PageId p, ConstPageSpan body, bool leaf, PageSet& tree) -> Result<void, StorageError> {
    copy_.insert(p);
    if (!leaf) return {};
    for (std::size_t i = 0; i < Page::cell_count(body); ++i) {
      const LeafCell cell = leaf_cell_at(body, i);
      if (cell.value_type != ValueType::Overflow) continue;
      VIDU_TRY(verify_overflow_chain(m_, s_, p, cell.value, [&](PageId q) -> Result<void, StorageError> {
        if (page_set_insert(tree, q)) return Err{referenced_twice(q)};
        copy_.insert(q);
        return {};
      }));
    }
    return {};
  };
  return walk_verified_tree(
      m_, root, s_, [&](PageId p) { return copy_.contains(p); }, visit);
}

Result<void, StorageError> Backup::run(PageIo& destination) {
  VIDU_TRY(collect_tree(s_.root));
  if (s_.directory_root != kNoPage) {
    const std::vector<PageId> roots = VIDU_TRY(m_.collect_catalog_roots(s_.directory_root, copy_));
    for (PageId root : roots) VIDU_TRY(collect_tree(root));
  }
  for (const NamedTableEntry& e : s_.named_tables) {
    if (e.root != 0 || e.depth != 0) VIDU_TRY(collect_tree(e.root));
  }
  {
    std::unordered_set<PageId> chain;  // P
    PageBody body;
    for (PageId p = s_.pending_free_head; p != kNoPage;) {
      if (chain.contains(p) || copy_.contains(p)) return Err{StorageError::database_corrupted()};
      chain.insert(p);
      copy_.insert(p);
      VIDU_TRY(load_verified_page(m_, p, s_, body));
      const std::uint16_t type = Page::page_type(body);
      if (type != static_cast<std::uint16_t>(PageType::PendingFree))
        return Err{StorageError::invalid_page_type(type, p)};
      if (load_le32(body.data() + kPendingFreeCountOffset) > kPendingFreeMaxEntries) {
        return Err{StorageError::database_corrupted()};
      }
      p = Page::link(body);
    }
  }

  const PageId highest = copy_.empty() ? 0 : *std::max_element(copy_.begin(), copy_.end());
  VIDU_TRY(destination.set_len(kFileHeaderSize + (std::uint64_t{highest} + 1) * kPageFrameSize));
  VIDU_TRY(write_copy_header(m_, destination, s_));
  std::array<std::uint8_t, kPageFrameSize> frame{};
  for (PageId p : copy_) {
    VIDU_TRY(m_.io().read_page(page_frame_offset(p), frame));
    VIDU_TRY(destination.write_page(page_frame_offset(p), frame));
  }
  return destination.sync();
}

}  // namespace

Result<void, StorageError> TxnManager::backup_into(PageIo& destination) {
  return with_writer_gate(*this,
                          [&](const CommitSlot& state) { return Backup(*this, state).run(destination); });
}

}  // namespace viduvurar::storage
