// The manager's commit of a write transaction: pending-free preparation,
// the commit-in-flight mark, digests and checksums of the written pages,
// the page flush, the new commit slot in the order of the sync mode, and
// the publication of the new committed state.
#include <algorithm>
#include <array>

#include "storage/crypto/page_cipher.hpp"
#include "storage/io/file_header.hpp"
#include "storage/txn/merkle.hpp"
#include "storage/txn/pending_free.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::storage {

namespace {

constexpr std::uint64_t kNoReader = std::numeric_limits<std::uint64_t>::max();

struct WriteItem {
  std::uint64_t offset;
  PageId page;
};

// The named-table entries of the new slot: entries the catalog does not
// describe (stale, flagged) always; others while there is room.
std::vector<NamedTableEntry> choose_named_entries(const WriteTxn& txn, const NameMap<TreeState>& tables,
                                                  const NameMap<OpenedAt>& opened_at, const CommitSlot& base,
                                                  const std::unordered_set<std::uint32_t>& changed) {
  const bool base_legacy = base.slot_format == SlotFormat::Legacy;
  auto first_base = [&](std::uint32_t h) { return first_named_entry(base.named_tables, h); };
  std::vector<NamedTableEntry> stale;
  std::vector<NamedTableEntry> plain;
  std::unordered_set<std::uint32_t> seen_hashes;
  for (const auto& [name, state] : tables) {
    const std::uint32_t h = named_table_hash(name);
    seen_hashes.insert(h);
    NamedTableEntry e{state.entry_count & ~kNamedTableCountFlag, h, state.root, state.depth};
    if (!changed.empty() && changed.contains(h)) {
      plain.push_back(e);
      continue;
    }
    auto oa = opened_at.find(name);
    if (oa == opened_at.end() || oa->second.root != state.root || oa->second.depth != state.depth) {
      e.raw_count |= kNamedTableCountFlag;
      stale.push_back(e);
      continue;
    }
    const NamedTableEntry* b = first_base(h);
    if (b != nullptr && (base_legacy || (b->raw_count & kNamedTableCountFlag) != 0)) {
      e.raw_count |= kNamedTableCountFlag;
      stale.push_back(e);
      continue;
    }
    plain.push_back(e);
  }
  for (const auto& [name, where] : opened_at) seen_hashes.insert(named_table_hash(name));
  for (const NamedTableEntry& be : base.named_tables) {
    if (seen_hashes.contains(be.name_hash)) continue;
    const NamedTableEntry* f = first_base(be.name_hash);
    if (!base_legacy && (f->raw_count & kNamedTableCountFlag) == 0) {
      plain.push_back(be);
    } else {
      NamedTableEntry e = be;
      e.raw_count |= kNamedTableCountFlag;
      stale.push_back(e);
    }
  }
  (void)txn;
  std::vector<NamedTableEntry> out = std::move(stale);
  if (out.size() <= 5) {
    const std::size_t room = std::min(kV1SlotMaxTables - out.size(), plain.size());
    out.insert(out.end(), plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(room));
  }
  return out;
}

}  // namespace

Result<std::uint64_t, StorageError> TxnManager::commit(
    WriteTxn& txn, PageId directory_root, const std::unordered_set<std::uint32_t>& changed_hashes) {
  const CommitSlot& base = *txn.committed_;
  const std::uint64_t start_id = txn.txn_id_;
  const std::uint64_t new_txn = txn.page_version_;
  PageMap& pages = txn.pages_;
  PageAllocator& alloc = txn.alloc_;
  const TreeState& def = txn.default_state_;

  // 1. Nothing to commit.
  bool any_written = false;
  pages.for_each([&](std::uint32_t, const SharedPage& p) {
    if (Page::txn_id(p->span()) >= start_id) any_written = true;
  });
  if (!any_written && !txn.rewrite_flag_ && alloc.freed().empty() && def.root == base.root &&
      def.depth == base.tree_depth && def.entry_count == base.entry_count &&
      directory_root == base.directory_root) {
    release_writer_gate();
    return generation();
  }

  // 2. Snapshot of the manager's state; the pending-free index is taken out
  // and put back by the guard unless the commit succeeds.
  unsigned active;
  std::uint64_t oldest;
  std::uint8_t flags;
  std::uint64_t file_len;
  std::unique_ptr<CommittedPendingFree> index;
  {
    std::lock_guard lock(state_mu_);
    active = state_.active_slot;
    oldest = state_.readers.empty() ? kNoReader : state_.readers.begin()->first;
    flags = state_.header_flags;
    file_len = state_.file_len;
    index = std::move(state_.pending_free);
  }
  struct IndexGuard {
    TxnManager& m;
    std::unique_ptr<CommittedPendingFree>& index;
    bool armed = true;
    ~IndexGuard() {
      if (!armed) return;
      std::lock_guard lock(m.state_mu_);
      m.state_.pending_free = std::move(index);
    }
  } guard{*this, index};

  // 3. Pending-free preparation.
  PendingFreeInputs inputs{base.pending_free_head,
                           base.high_water_mark,
                           base.txn_id,
                           new_txn,
                           pages,
                           alloc,
                           oldest,
                           [this](PageId p) { return fetch_page(p); }};
  PendingFreePrep prep = VIDU_TRY(prepare_pending_free(inputs, index));

  // 4. Commit in flight.
  const bool durable_mode = sync_mode_ != SyncMode::Off;
  if (durable_mode) {
    const std::uint8_t marked = flags | kHeaderFlagCommitInFlight;
    VIDU_TRY(io_->write_at(kHeaderFlagsOffset, std::span(&marked, 1)));
  }

  // 5. The write list.
  std::vector<WriteItem> writes;
  std::uint64_t largest = 0;
  pages.for_each([&](std::uint32_t id, const SharedPage& p) {
    if (Page::txn_id(p->span()) >= start_id) {
      writes.push_back({page_frame_offset(id), id});
      largest = std::max(largest, page_frame_offset(id));
    }
  });
  // In file order, so that the frames of neighbouring pages go out in one
  // write and the disk sees ascending offsets.
  std::sort(writes.begin(), writes.end(),
            [](const WriteItem& x, const WriteItem& y) { return x.offset < y.offset; });

  // 6. Digests.
  MerkleDigest merkle_root{};
  if (durable_mode && base.merkle_scheme == 1) {
    const CommittedDigestSource committed = [this](PageId id) -> Result<MerkleDigest, StorageError> {
      if (SharedPage hit = pool_.get(id)) return stored_digest(hit->span());
      PageBody body;
      VIDU_TRY(read_page_body(*io_, page_keys(), id, body));
      return stored_digest(body);
    };
    merkle_root = VIDU_TRY(page_digest(def.root, pages, start_id, committed));
    for (const auto& [name, state] : txn.tables_) {
      if (state.root != kNoPage) VIDU_TRY(page_digest(state.root, pages, start_id, committed));
    }
    if (directory_root != kNoPage && directory_root != base.directory_root) {
      VIDU_TRY(page_digest(directory_root, pages, start_id, committed));
    }
  } else {
    for (const WriteItem& w : writes) {
      SharedPage& p = *pages.find(w.page);
      const std::uint16_t type = Page::page_type(p->span());
      if (type == static_cast<std::uint16_t>(PageType::Branch) ||
          type == static_cast<std::uint16_t>(PageType::Leaf)) {
        const PageSpan body = page_make_mut(p);
        std::fill_n(body.begin() + kPageMerkleOffset, kMerkleRootSize, 0);
      }
    }
  }

  // 7. Checksums.
  for (const WriteItem& w : writes) Page::store_checksum(page_make_mut(*pages.find(w.page)));

  // 8. File growth.
  if (!writes.empty() && file_len < largest + kPageFrameSize) {
    VIDU_TRY(grow_target_len(*io_, largest));
    file_len = VIDU_TRY(io_->len());
  }

  // 9. Page flush in batches, no sync in between.
  if (!writes.empty()) {
    std::lock_guard lock(scratch_mu_);
    const std::size_t batch = std::min(writes.size(), kCommitBatchPages);
    if (scratch_.size() < batch * kPageFrameSize) scratch_.resize(batch * kPageFrameSize, 0);
    std::vector<PageRef> refs;
    refs.reserve(batch);
    for (std::size_t at = 0; at < writes.size(); at += kCommitBatchPages) {
      const std::size_t n = std::min(kCommitBatchPages, writes.size() - at);
      refs.clear();
      for (std::size_t i = 0; i < n; ++i) {
        const WriteItem& w = writes[at + i];
        const FrameSpan frame(scratch_.data() + i * kPageFrameSize, kPageFrameSize);
        encrypt_page(dek_, page_mac_, w.page, (*pages.find(w.page))->span(), frame);
        refs.push_back(PageRef{w.offset, frame});
      }
      if (n == 1) {
        VIDU_TRY(io_->write_page(refs[0].offset, refs[0].frame));
      } else {
        VIDU_TRY(io_->write_page_refs(refs));
      }
    }
  }

  // 10. Secure delete: overwrite released pages with zeros.
  std::uint64_t scrub_waiting = 0;
  std::uint64_t scrub_ready = 0;
  if (secure_delete_) {
    {
      std::lock_guard lock(state_mu_);
      scrub_waiting = state_.scrub_waiting;
      scrub_ready = state_.scrub_ready;
    }
    static const std::array<std::uint8_t, kPageFrameSize> zeros{};
    auto scrub = [&](const std::set<PendingEntry>& set, std::uint64_t& mark,
                     std::uint64_t upper) -> Result<void, StorageError> {
      if (mark >= upper) return {};
      std::uint64_t highest = mark;
      for (auto it = set.upper_bound(PendingEntry{mark, kNoPage}); it != set.end() && it->freed_at <= upper;
           ++it) {
        if (it->freed_at >= index->txn || prep.reused.contains(it->page)) continue;
        VIDU_TRY(io_->write_page(page_frame_offset(it->page), zeros));
        highest = std::max(highest, it->freed_at);
      }
      mark = highest;
      return {};
    };
    VIDU_TRY(scrub(index->waiting, scrub_waiting, prep.release_bound));
    VIDU_TRY(scrub(index->ready, scrub_ready, index->txn));
  }

  // 11. The commit slot.
  CommitSlot slot;
  slot.txn_id = new_txn;
  slot.root = def.root;
  slot.tree_depth = def.depth;
  slot.merkle_scheme = base.merkle_scheme;
  slot.entry_count = def.entry_count;
  slot.directory_root = directory_root;
  slot.total_pages = alloc.next_page_id();
  slot.high_water_mark = alloc.next_page_id();
  slot.pending_free_head = prep.new_head;
  slot.mac_domain = mac_domain_;
  slot.key_check = base.key_check;
  slot.merkle_root = merkle_root;
  slot.named_tables = choose_named_entries(txn, txn.tables_, txn.opened_at_, base, changed_hashes);
  if (slot.named_tables.size() > kLegacySlotMaxTables) {
    return Err{require_authenticated_slots() ? StorageError::legacy_slot_write_on_v1_file()
                                             : StorageError::database_corrupted()};
  }
  seal_slot(slot, mac_key_.span());
  if (slot.slot_format == SlotFormat::Legacy && require_authenticated_slots()) {
    return Err{StorageError::legacy_slot_write_on_v1_file()};
  }
  const unsigned new_index = 1 - active;
  const EncodedSlot encoded = encode_slot(slot);
  slot.checksum = load_le64(encoded.data() + kSlotChecksumOffset);  // as a reopen would read it
  const std::uint8_t new_flags = static_cast<std::uint8_t>(new_index);
  // A slot write that fails may leave the inactive slot torn. A copy of the
  // committed slot goes over it (a failure of that is ignored), as an open
  // of the file would put it, so that nothing half-written stays behind for
  // the integrity check to report while the database remains open.
  auto restore_inactive = [&](StorageError e) -> StorageError {
    (void)io_->write_at(commit_slot_offset(new_index), encode_slot(base));
    return e;
  };
  if (!durable_mode) {
    auto written =
        io_->write_at_then_set_byte(kHeaderFlagsOffset, new_flags, commit_slot_offset(new_index), encoded);
    if (!written.ok()) return Err{restore_inactive(std::move(written).error())};
  } else {
    if (auto written = io_->write_at(commit_slot_offset(new_index), encoded); !written.ok()) {
      return Err{restore_inactive(std::move(written).error())};
    }
    VIDU_TRY(io_->sync());
    // Once the new slot is durable, a failure to switch to it leaves the
    // file's choice open: roll the flags byte back to the old slot (marked
    // in flight, so that an open discards the new slot) and refuse writers
    // until the database is reopened.
    auto unknown = [&](StorageError e) -> StorageError {
      durability_unknown_.store(true, std::memory_order_release);
      const std::uint8_t back = flags | kHeaderFlagCommitInFlight;
      (void)io_->write_at(kHeaderFlagsOffset, std::span(&back, 1));
      (void)io_->sync();
      return e;
    };
    auto flipped = io_->write_at(kHeaderFlagsOffset, std::span(&new_flags, 1));
    if (!flipped.ok()) return Err{unknown(std::move(flipped).error())};
    if (sync_mode_ == SyncMode::Full) {
      auto synced = io_->sync();
      if (!synced.ok()) return Err{unknown(std::move(synced).error())};
    }
  }

  // 12. Publication.
  const std::vector<PageId>& freed = alloc.freed();
  pool_.with_cache([&](SieveCache& cache) {
    if (!freed.empty() && oldest == kNoReader) {
      for (PageId p : freed) cache.remove(p);
    }
    for (const WriteItem& w : writes) {
      SharedPage* p = pages.find(w.page);
      cache.remove(w.page);
      cache.insert(w.page, std::move(*p));
    }
  });
  pages.clear();
  index->apply(std::move(prep.update), alloc.next_page_id());
  std::uint64_t generation_now;
  {
    std::lock_guard lock(state_mu_);
    state_.active_slot = new_index;
    if (slot.directory_root != state_.committed->directory_root) {
      state_.shared_tables = std::make_shared<SharedTableCache>();
    }
    state_.committed = std::make_shared<const CommitSlot>(std::move(slot));
    state_.header_flags = new_flags;
    state_.file_len = file_len;
    state_.free_list = alloc.free_list();
    state_.pending_free = std::move(index);
    if (secure_delete_) {
      state_.scrub_waiting = scrub_waiting;
      state_.scrub_ready = scrub_ready;
    }
    state_.spare_pages = std::move(pages);
    generation_now = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
  }
  guard.armed = false;
  release_writer_gate();
  return generation_now;
}

}  // namespace viduvurar::storage
