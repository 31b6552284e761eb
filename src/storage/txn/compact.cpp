// The compaction copy: only the pages the last commit reaches, renumbered
// densely from 0, verified on the way, re-encrypted under fresh IVs, with
// every tree's digests recomputed and a header whose two slots both hold the
// new committed state.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "storage/buffer/cursor.hpp"
#include "storage/crypto/page_cipher.hpp"
#include "storage/io/file_header.hpp"
#include "storage/txn/copy_checks.hpp"
#include "storage/txn/read_txn.hpp"

namespace viduvurar::storage {

namespace {

struct TableLocation {
  std::uint64_t count;
  PageId root;
  std::uint16_t depth;
};

// Serves one `run` over the committed state `s`. order_, directory_leaves_ and the digest maps
// hold source page numbers throughout; new numbers come out of map_ alone. Both references must
// outlive the run.
class Compaction {
 public:
  Compaction(TxnManager& m, const CommitSlot& s) : m_(m), s_(s) {}

  Result<void, StorageError> run(PageIo& destination);

 private:
  // Numbers a source page on first sight and returns the same number afterwards, so a page shared
  // by two trees is copied once. If pages 57, 12 and 30 are met in that order they become 0, 1 and
  // 2, and order_[n] is the source of new page n. kNoPage is never handed out, because it marks an
  // absent page.
  Result<PageId, StorageError> new_id(PageId old) {
    if (auto it = map_.find(old); it != map_.end()) return it->second;
    if (next_ == kNoPage) return Err{StorageError::database_corrupted()};
    map_.emplace(old, next_);
    order_.push_back(old);
    return next_++;
  }
  // Looks up without assigning. A miss means phase 1 did not reach the page, so a reference to it
  // cannot be renumbered.
  Result<PageId, StorageError> mapped(PageId old) const {
    auto it = map_.find(old);
    if (it == map_.end()) return Err{StorageError::page_out_of_bounds(old)};
    return it->second;
  }
  Result<void, StorageError> map_tree(PageId root);
  Result<MerkleDigest, StorageError> tree_digest(PageId p);
  Result<void, StorageError> rewrite_page(PageId p, PageSpan body) const;

  TxnManager& m_;
  const CommitSlot& s_;
  std::unordered_map<std::uint32_t, TableLocation> slot_tables_;  // M
  std::unordered_map<PageId, PageId> map_;                        // L
  std::vector<PageId> order_;                                     // L's keys in mapping order
  PageId next_ = 0;                                               // c
  std::unordered_set<std::uint32_t> directory_hashes_;            // C
  std::unordered_set<PageId> directory_leaves_;                   // D
  std::unordered_map<PageId, MerkleDigest> node_digests_;         // P
  std::unordered_map<PageId, PayloadDigest> payload_digests_;     // O
  // Pages whose digest is still being computed further up the recursion; meeting one again means a
  // branch is its own descendant.
  std::unordered_set<PageId> in_progress_;
};

// Numbers a tree's pages, each leaf before the pages of its chains. Subtrees numbered by an
// earlier call are passed over unread.
Result<void, StorageError> Compaction::map_tree(PageId root) {
  if (map_.contains(root)) return {};
  auto visit = [&](PageId p, ConstPageSpan body, bool leaf, PageSet& visited) -> Result<void, StorageError> {
    VIDU_TRY(new_id(p));
    if (!leaf) return {};
    for (std::size_t i = 0; i < Page::cell_count(body); ++i) {
      const LeafCell cell = leaf_cell_at(body, i);
      if (cell.value_type != ValueType::Overflow) continue;
      VIDU_TRY(verify_overflow_chain(m_, s_, p, cell.value, [&](PageId q) -> Result<void, StorageError> {
        // Chain pages join the walk's own visited set, so a page serving two chains, or a chain
        // and the tree, is refused within this walk. new_id alone would just return its number
        // again.
        if (page_set_insert(visited, q)) return Err{referenced_twice(q)};
        VIDU_TRY(new_id(q));
        return {};
      }));
    }
    return {};
  };
  return walk_verified_tree(
      m_, root, s_, [&](PageId p) { return map_.contains(p); }, visit);
}

// Replaces the page numbers in a source body with those of the copy. It must run once per freshly
// loaded body, since a second pass would look up new numbers as old ones, and only after phase 1
// has filled the map.
Result<void, StorageError> Compaction::rewrite_page(PageId p, PageSpan body) const {
  Page::set_page_id(body, VIDU_TRY(mapped(p)));
  const std::uint16_t type = Page::page_type(body);
  if (type == static_cast<std::uint16_t>(PageType::Branch)) {
    const std::size_t n = Page::cell_count(body);
    for (std::size_t i = 0; i < n; ++i)
      branch_set_child_at(body, i, VIDU_TRY(mapped(branch_child_at(body, i))));
    if (Page::link(body) == kNoPage) return Err{StorageError::database_corrupted()};
    Page::set_link(body, VIDU_TRY(mapped(Page::link(body))));
    return {};
  }
  if (type == static_cast<std::uint16_t>(PageType::Leaf)) {
    const bool directory_leaf = directory_leaves_.contains(p);
    for (std::size_t i = 0; i < Page::cell_count(body); ++i) {
      const LeafCell cell = leaf_cell_at(body, i);
      std::uint8_t* value = const_cast<std::uint8_t*>(cell.value.data());
      if (cell.value_type == ValueType::Overflow) {
        if (cell.value.size() != kOverflowRefSize) {
          return Err{StorageError::corrupt_overflow_chain(
              fmt::format("overflow reference on page {} has {} bytes instead of 8", page_id_text(p),
                          cell.value.size()))};
        }
        store_le32(value, VIDU_TRY(mapped(load_le32(value))));
      }
      if (!directory_leaf || cell.value_type == ValueType::Tombstone) continue;
      if (cell.value_type != ValueType::Inline || cell.value.size() != kTableRecordSize) {
        return Err{StorageError::database_corrupted()};
      }
      TableRecord record = TableRecord::decode(value);
      // The slot's location wins: the directory record may name an older root, which was not
      // walked for this table. Root, count and depth then all come from the slot; for other tables
      // only the root changes.
      if (auto it = slot_tables_.find(named_table_hash(as_text(cell.key))); it != slot_tables_.end()) {
        record.root = VIDU_TRY(mapped(it->second.root));
        record.entry_count = it->second.count;
        record.depth = it->second.depth;
      } else {
        if (record.root == kNoPage) return Err{StorageError::database_corrupted()};
        record.root = VIDU_TRY(mapped(record.root));
      }
      // The layout stays as it was: root in bytes 0 to 3, entry count in 4 to 11, depth in 12 and
      // 13.
      store_le32(value, record.root);
      store_le64(value + 4, record.entry_count);
      store_le16(value + 12, record.depth);
    }
    return {};
  }
  if (type == static_cast<std::uint16_t>(PageType::Overflow)) {
    // Zero ends a chain. That stays unambiguous in the copy because `run` maps the main root
    // first, so new page 0 is a tree page and never a chain page.
    if (Page::link(body) != 0) Page::set_link(body, VIDU_TRY(mapped(Page::link(body))));
    return {};
  }
  return Err{StorageError::invalid_page_type(type, p)};
}

// Computes a subtree's digest from the leaves up and remembers it by source page. Each recursion
// level has its own body, so the parent's cells stay readable while children load.
Result<MerkleDigest, StorageError> Compaction::tree_digest(PageId p) {
  if (auto it = node_digests_.find(p); it != node_digests_.end()) return it->second;
  if (!in_progress_.insert(p).second) return Err{StorageError::database_corrupted()};
  PageBody body;
  VIDU_TRY(load_verified_page(m_, p, s_, body));
  MerkleDigest digest{};
  const std::uint16_t type = Page::page_type(body);
  if (type == static_cast<std::uint16_t>(PageType::Branch)) {
    VIDU_TRY(check_node_cells(body));
    if (Page::link(body) == kNoPage) return Err{StorageError::database_corrupted()};
    Blake3 hasher;
    // The bound includes cell_count itself: a branch with 3 cells has 4 children, the last being
    // the right child.
    for (std::size_t i = 0; i <= Page::cell_count(body); ++i) {
      const MerkleDigest child = VIDU_TRY(tree_digest(branch_child_at(body, i)));
      hasher.update(child);
    }
    const auto full = hasher.finalize();
    std::copy_n(full.begin(), digest.size(), digest.begin());
  } else if (type == static_cast<std::uint16_t>(PageType::Leaf)) {
    // Directory records change in the copy, so their leaf is hashed with its new contents. This
    // alters only the local body; phase 3 loads the page again.
    if (directory_leaves_.contains(p)) VIDU_TRY(rewrite_page(p, body));
    digest = VIDU_TRY(
        leaf_node_digest(ConstPageSpan(body), [&](PageId head) -> Result<MerkleDigest, StorageError> {
          // Only the head's digest is asked for; the cell was verified by its chain walk.
          auto it = payload_digests_.find(head);
          if (it == payload_digests_.end()) return Err{StorageError::page_out_of_bounds(head)};
          return it->second;
        }));
  } else {
    return Err{StorageError::invalid_page_type(type, p)};
  }
  in_progress_.erase(p);
  node_digests_.emplace(p, digest);
  return digest;
}

// The first error ends the run. The destination is untouched until phases 1 and 2 have succeeded,
// and the header goes last, so a failed page write leaves the new header unwritten.
Result<void, StorageError> Compaction::run(PageIo& destination) {
  for (const NamedTableEntry& e : s_.named_tables) {
    // Root 0 with depth 0 means the slot gives no location for this table. Two located entries
    // with one hash are refused, since the hash is the table's only key here.
    if (e.root == 0 && e.depth == 0) continue;
    if (!slot_tables_.emplace(e.name_hash, TableLocation{e.count(), e.root, e.depth}).second) {
      return Err{StorageError::database_corrupted()};
    }
  }

  // Phase 1: map and verify.
  VIDU_TRY(map_tree(s_.root));
  std::vector<PageId> directory_only;  // K
  if (s_.directory_root != kNoPage) {
    const std::vector<DirectoryRecord> records =
        VIDU_TRY(read_directory_verified(m_, s_.directory_root, s_, [&](PageId id, bool leaf) {
          if (leaf) directory_leaves_.insert(id);
        }));
    for (const DirectoryRecord& r : records) {
      directory_hashes_.insert(r.hash);
      // Only tables without a slot location are walked from their directory root. The others are
      // walked from the slot's root below.
      if (!slot_tables_.contains(r.hash)) directory_only.push_back(r.root);
    }
    VIDU_TRY(map_tree(s_.directory_root));
    for (PageId root : directory_only) VIDU_TRY(map_tree(root));
  }
  for (const auto& [hash, t] : slot_tables_) VIDU_TRY(map_tree(t.root));

  // The payload digest of every chain, for the leaf digests and the copied heads.
  {
    PageBody body;
    for (PageId old : order_) {
      VIDU_TRY(load_verified_page(m_, old, s_, body));
      if (Page::page_type(body) != static_cast<std::uint16_t>(PageType::Leaf)) continue;
      for (std::size_t i = 0; i < Page::cell_count(body); ++i) {
        const LeafCell cell = leaf_cell_at(body, i);
        if (cell.value_type != ValueType::Overflow) continue;
        // Walks each chain a second time for its digest, with nothing to claim because map_tree
        // has numbered the pages. The chain walk reads into its own buffer, so `cell` still views
        // this leaf.
        const PayloadDigest d = VIDU_TRY(verify_overflow_chain(
            m_, s_, old, cell.value, [](PageId) -> Result<void, StorageError> { return {}; }));
        payload_digests_.insert_or_assign(load_le32(cell.value.data()), d);
      }
    }
  }

  // Phase 2: digests.
  VIDU_TRY(tree_digest(s_.root));
  if (s_.directory_root != kNoPage) VIDU_TRY(tree_digest(s_.directory_root));
  for (PageId root : directory_only) VIDU_TRY(tree_digest(root));
  for (const auto& [hash, t] : slot_tables_) VIDU_TRY(tree_digest(t.root));
  auto root_digest = node_digests_.find(s_.root);
  if (root_digest == node_digests_.end()) return Err{StorageError::database_corrupted()};

  // Phase 3: the pages, renumbered and re-encrypted a sealer batch at a time
  // (one keyed sealer for the copy, the batch's tags computed together).
  VIDU_TRY(destination.set_len(kFileHeaderSize + std::uint64_t{next_} * kPageFrameSize));
  const PageMacState mac = hmac_sha256_start_u32(m_.mac_key(), m_.mac_domain());
  PageSealer sealer(m_.dek(), mac);
  constexpr std::size_t kBatch = PageSealer::kBatch;
  std::vector<PageBody> bodies(kBatch);
  std::vector<std::uint8_t> frames(kBatch * kPageFrameSize);
  std::array<PageId, kBatch> fresh_ids;
  std::array<const std::uint8_t*, kBatch> body_ptrs;
  std::array<std::uint8_t*, kBatch> frame_ptrs;
  for (std::size_t i = 0; i < kBatch; ++i) {
    body_ptrs[i] = bodies[i].data();
    frame_ptrs[i] = frames.data() + i * kPageFrameSize;
  }
  for (std::size_t at = 0; at < order_.size(); at += kBatch) {
    // The last batch may be short: with a batch size of 8, 20 pages would go out as 8, 8 and 4.
    const std::size_t n = std::min(kBatch, order_.size() - at);
    for (std::size_t i = 0; i < n; ++i) {
      const PageId old = order_[at + i];
      PageBody& body = bodies[i];
      VIDU_TRY(load_verified_page(m_, old, s_, body));
      VIDU_TRY(rewrite_page(old, body));
      fresh_ids[i] = map_.at(old);
      // Tree pages take their node digest and chain heads their payload digest. Later chain pages
      // are in neither map and keep the bytes they had.
      if (auto d = node_digests_.find(old); d != node_digests_.end()) {
        std::copy(d->second.begin(), d->second.end(), body.begin() + kPageMerkleOffset);
      } else if (auto o = payload_digests_.find(old); o != payload_digests_.end()) {
        std::copy(o->second.begin(), o->second.end(), body.begin() + kPageMerkleOffset);
      }
      // The checksum comes after the last change to the body, so that it covers the new number,
      // links and digest, and before sealing, which takes the finished page.
      Page::store_checksum(body);
    }
    sealer.seal_batch(std::span(fresh_ids.data(), n), std::span(body_ptrs.data(), n),
                      std::span(frame_ptrs.data(), n));
    for (std::size_t i = 0; i < n; ++i) {
      VIDU_TRY(destination.write_at(page_frame_offset(fresh_ids[i]),
                                    std::span<const std::uint8_t>(frame_ptrs[i], kPageFrameSize)));
    }
  }

  // Phase 4: the header with both slots holding the new state.
  CommitSlot slot;
  slot.txn_id = s_.txn_id;
  slot.entry_count = s_.entry_count;
  slot.tree_depth = s_.tree_depth;
  slot.mac_domain = s_.mac_domain;
  slot.key_check = s_.key_check;
  slot.root = map_.at(s_.root);
  slot.directory_root = s_.directory_root == kNoPage ? kNoPage : map_.at(s_.directory_root);
  // New numbers run from 0 to next_ - 1 without gaps, so page count and high-water mark agree and
  // there are no free pages to list.
  slot.total_pages = next_;
  slot.high_water_mark = next_;
  slot.pending_free_head = kNoPage;
  slot.merkle_root = root_digest->second;
  slot.merkle_scheme = 1;
  for (const NamedTableEntry& e : s_.named_tables) {
    // A table with a live directory record keeps only its count here, as rewrite_page has put the
    // location in that record. A table located by the slot alone keeps its location, with the root
    // renumbered.
    if (directory_hashes_.contains(e.name_hash) || (e.root == 0 && e.depth == 0)) {
      slot.named_tables.push_back(NamedTableEntry{e.count(), e.name_hash, 0, 0});
    } else {
      const PageId root = VIDU_TRY(mapped(e.root));
      slot.named_tables.push_back(NamedTableEntry{e.count() | kNamedTableCountFlag, e.name_hash, root, e.depth});
    }
  }
  VIDU_TRY(write_copy_header(m_, destination, std::move(slot)));
  return destination.sync();
}

}  // namespace

// Holds the writer gate for the whole copy, because the phases read the same source pages several
// times and need the committed state to stay put.
Result<void, StorageError> TxnManager::compact_into(PageIo& destination) {
  return with_writer_gate(*this,
                          [&](const CommitSlot& state) { return Compaction(*this, state).run(destination); });
}

}  // namespace viduvurar::storage
