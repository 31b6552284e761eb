// The manager's commit of a write transaction, one function per step:
// nothing to commit?, snapshot, pending-free preparation, the
// commit-in-flight mark, the write list, digests and checksums of the
// written pages, file growth, the frame flush, secure delete, the new commit
// slot (write the slot, sync, flip, sync, in the order of the sync mode),
// and the publication of the new committed state.
#include <algorithm>
#include <array>
#include <utility>

#include "storage/buffer/page_bodies.hpp"
#include "storage/crypto/page_cipher.hpp"
#include "storage/io/file_header.hpp"
#include "storage/page/page_checksums.hpp"
#include "storage/page/xxh64_x8.hpp"
#include "storage/txn/merkle.hpp"
#include "storage/txn/pending_free.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::storage {

namespace {

constexpr std::uint64_t kNoReader = std::numeric_limits<std::uint64_t>::max();
// Slots of the largest page map kept for the next writer (a transaction of
// up to about 900 pages fits).
constexpr std::size_t kSparePageMapBuckets = 1024;
// A kept map has at most this many slots per page the transaction held (at
// least kSpareMinPages counted): 64 slots for a small transaction.
constexpr std::size_t kSpareSlotsPerPage = 4;
constexpr std::size_t kSpareMinPages = 16;

// The named-table entries of the new slot: entries the catalog does not
// describe (stale, flagged) always; others while there is room. Both kinds
// are gathered in the one vector the slot keeps: stale ones from the front,
// the others from the back (then turned round and moved up behind them).
std::vector<NamedTableEntry> choose_named_entries(const NameMap<TreeState>& tables,
                                                  const NameMap<OpenedAt>& opened_at, const CommitSlot& base,
                                                  const std::unordered_set<std::uint32_t>& changed) {
  const bool base_legacy = base.slot_format == SlotFormat::Legacy;
  auto first_base = [&](std::uint32_t h) { return first_named_entry(base.named_tables, h); };
  // Every table and every entry of the base slot gives at most one entry.
  const std::size_t most = tables.size() + base.named_tables.size();
  std::vector<NamedTableEntry> out(most);
  std::size_t stale = 0;
  std::size_t plain = 0;
  auto add_stale = [&](const NamedTableEntry& e) { out[stale++] = e; };
  auto add_plain = [&](const NamedTableEntry& e) { out[most - 1 - plain++] = e; };
  NameHashList seen_hashes;
  seen_hashes.reserve(tables.size() + opened_at.size());
  for (const auto& [name, state] : tables) {
    const std::uint32_t h = named_table_hash(name);
    seen_hashes.add(h);
    NamedTableEntry e{state.entry_count & ~kNamedTableCountFlag, h, state.root, state.depth};
    if (!changed.empty() && changed.contains(h)) {
      add_plain(e);
      continue;
    }
    auto oa = opened_at.find(name);
    if (oa == opened_at.end() || oa->second.root != state.root || oa->second.depth != state.depth) {
      e.raw_count |= kNamedTableCountFlag;
      add_stale(e);
      continue;
    }
    const NamedTableEntry* b = first_base(h);
    if (b != nullptr && (base_legacy || (b->raw_count & kNamedTableCountFlag) != 0)) {
      e.raw_count |= kNamedTableCountFlag;
      add_stale(e);
      continue;
    }
    add_plain(e);
  }
  for (const auto& [name, where] : opened_at) seen_hashes.add(named_table_hash(name));
  seen_hashes.finish();
  for (const NamedTableEntry& be : base.named_tables) {
    if (seen_hashes.contains(be.name_hash)) continue;
    const NamedTableEntry* f = first_base(be.name_hash);
    if (!base_legacy && (f->raw_count & kNamedTableCountFlag) == 0) {
      add_plain(be);
    } else {
      NamedTableEntry e = be;
      e.raw_count |= kNamedTableCountFlag;
      add_stale(e);
    }
  }
  const auto plain_begin = out.begin() + static_cast<std::ptrdiff_t>(most - plain);
  std::reverse(plain_begin, out.end());
  const std::size_t room = stale < kV1SlotMaxTables ? std::min(kV1SlotMaxTables - stale, plain) : 0;
  std::move(plain_begin, plain_begin + static_cast<std::ptrdiff_t>(room),
            out.begin() + static_cast<std::ptrdiff_t>(stale));
  out.resize(stale + room);
  return out;
}

}  // namespace

// What one commit carries from step to step.
struct TxnManager::CommitRun {
  CommitRun(WriteTxn& t, PageId directory, const CommitSlot& committed, std::uint64_t start, std::uint64_t id,
            bool durable)
      : txn(t), directory_root(directory), base(committed), start_id(start), new_txn(id), durable_mode(durable) {}

  WriteTxn& txn;
  PageId directory_root;
  const CommitSlot& base;
  std::uint64_t start_id;  // pages stamped at or above it were written by the transaction
  std::uint64_t new_txn;
  bool durable_mode;
  // The snapshot of the manager's state.
  unsigned active = 0;
  std::uint64_t oldest = kNoReader;
  std::uint8_t flags = 0;
  std::uint64_t file_len = 0;
  std::unique_ptr<CommittedPendingFree> index;
  PendingFreePrep prep;
  // The write list, in file order, and its largest frame offset.
  std::vector<WriteItem> writes;
  std::uint64_t largest = 0;
  MerkleDigest merkle_root{};
  // The kept children of changed branches, moved into the manager's cache
  // when the commit is published (by remember_digests, which reads the run).
  mutable BranchDigestRun branches;
  std::uint64_t scrub_waiting = 0;
  std::uint64_t scrub_ready = 0;
  unsigned new_index = 0;
  std::uint8_t new_flags = 0;
};

Result<std::uint64_t, StorageError> TxnManager::commit(
    WriteTxn& txn, PageId directory_root, const std::unordered_set<std::uint32_t>& changed_hashes) {
  if (nothing_to_commit(txn, directory_root)) {
    release_writer_gate();
    return generation();
  }
  CommitRun run(txn, directory_root, *txn.committed_, txn.txn_id_, txn.page_version_,
                sync_mode_ != SyncMode::Off);
  take_commit_snapshot(run);
  // The pending-free index goes back to the manager unless the commit succeeds.
  struct IndexGuard {
    TxnManager& m;
    std::unique_ptr<CommittedPendingFree>& index;
    bool armed = true;
    ~IndexGuard() {
      if (!armed) return;
      std::lock_guard lock(m.state_mu_);
      m.state_.pending_free = std::move(index);
    }
  } guard{*this, run.index};

  PendingFreeInputs inputs{run.base.pending_free_head,
                           run.base.high_water_mark,
                           run.base.txn_id,
                           run.new_txn,
                           txn.pages_,
                           txn.alloc_,
                           run.oldest,
                           [this](PageId p) { return fetch_page(p); }};
  run.prep = VIDU_TRY(prepare_pending_free(inputs, run.index));
  VIDU_TRY(mark_commit_in_flight(run));
  build_write_list(run);
  VIDU_TRY(compute_page_digests(run));
  store_checksums(run);
  VIDU_TRY(grow_for_writes(run));
  VIDU_TRY(flush_frames(run));
  VIDU_TRY(scrub_released_pages(run));
  CommitSlot slot = VIDU_TRY(assemble_commit_slot(run, changed_hashes));
  VIDU_TRY(write_commit_slot(run, slot));
  const std::uint64_t generation_now = publish_commit(run, std::move(slot));
  guard.armed = false;
  release_writer_gate();
  return generation_now;
}

bool TxnManager::nothing_to_commit(const WriteTxn& txn, PageId directory_root) const {
  const CommitSlot& base = *txn.committed_;
  const TreeState& def = txn.default_state_;
  bool any_written = false;
  txn.pages_.for_each([&](std::uint32_t, const SharedPage& p) {
    if (Page::txn_id(p->span()) >= txn.txn_id_) any_written = true;
  });
  return !any_written && !txn.rewrite_flag_ && txn.alloc_.freed().empty() && def.root == base.root &&
         def.depth == base.tree_depth && def.entry_count == base.entry_count &&
         directory_root == base.directory_root;
}

void TxnManager::take_commit_snapshot(CommitRun& run) {
  std::lock_guard lock(state_mu_);
  run.active = state_.active_slot;
  run.oldest = state_.readers.empty() ? kNoReader : state_.readers.begin()->first;
  run.flags = state_.header_flags;
  run.file_len = state_.file_len;
  run.index = std::move(state_.pending_free);
}

Result<void, StorageError> TxnManager::mark_commit_in_flight(const CommitRun& run) {
  if (!run.durable_mode) return {};
  const std::uint8_t marked = run.flags | kHeaderFlagCommitInFlight;
  return io_->write_at(kHeaderFlagsOffset, std::span(&marked, 1));
}

void TxnManager::build_write_list(CommitRun& run) {
  run.writes.reserve(run.txn.pages_.size());
  run.txn.pages_.for_each([&](std::uint32_t id, const SharedPage& p) {
    if (Page::txn_id(p->span()) >= run.start_id) {
      run.writes.push_back({page_frame_offset(id), id});
      run.largest = std::max(run.largest, page_frame_offset(id));
    }
  });
  // In file order, so that the frames of neighbouring pages go out in one
  // write and the disk sees ascending offsets.
  std::sort(run.writes.begin(), run.writes.end(),
            [](const WriteItem& x, const WriteItem& y) { return x.offset < y.offset; });
}

Result<void, StorageError> TxnManager::compute_page_digests(CommitRun& run) {
  PageMap& pages = run.txn.pages_;
  if (!run.durable_mode || run.base.merkle_scheme != 1) {
    // No digests: the digest field of every written tree page is zero.
    for (const WriteItem& w : run.writes) {
      SharedPage& p = *pages.find(w.page);
      const std::uint16_t type = Page::page_type(p->span());
      if (type == static_cast<std::uint16_t>(PageType::Branch) ||
          type == static_cast<std::uint16_t>(PageType::Leaf)) {
        const PageSpan body = page_make_mut(p);
        std::fill_n(body.begin() + kPageMerkleOffset, kMerkleRootSize, 0);
      }
    }
    return {};
  }
  // Committed digests come from the manager's table, else from the page
  // (through the buffer pool or the file), and are remembered. A page read
  // from the file loads in one batch with the children announced after it
  // (the unchanged siblings of a changed branch, which follow shortly), so
  // that their tags are checked in lane passes rather than one by one; a
  // page the batch could not give is read alone, as it was before.
  class Committed final : public CommittedDigestSource {
   public:
    explicit Committed(TxnManager& m) : m_(m), batched_(batch_loads_pay()) {}
    void prefetch(PageId id) noexcept override {
      m_.committed_digests_.prefetch(id);
      if (batched_) ahead_[announced_++ % ahead_.size()] = id;  // the latest announced are kept
    }
    Result<MerkleDigest, StorageError> get(PageId id) override {
      if (const MerkleDigest* known = m_.committed_digests_.find(id)) return *known;
      MerkleDigest digest;
      if (SharedPage hit = m_.pool_.get(id)) {
        digest = stored_digest(hit->span());
      } else if (const MerkleDigest* loaded = load_with_announced(id)) {
        digest = *loaded;
      } else {
        PageBody body;
        VIDU_TRY(read_page_body(*m_.io_, m_.page_keys(), id, body));
        digest = stored_digest(body);
      }
      m_.committed_digests_.insert_or_assign(id, digest);
      return digest;
    }

   private:
    // `id` and the announced pages neither known nor pooled, loaded in one
    // batch, each digest remembered: the digest of `id`, or null when the
    // batch did not give it.
    const MerkleDigest* load_with_announced(PageId id) {
      const std::size_t announced = std::min(std::exchange(announced_, 0), ahead_.size());
      if (!batched_) return nullptr;
      std::array<PageId, kLoadBatch> ids{id};
      std::size_t n = 1;
      for (std::size_t i = 0; i < announced; ++i) {
        const PageId a = ahead_[i];
        if (std::find(ids.begin(), ids.begin() + n, a) != ids.begin() + n ||
            m_.committed_digests_.find(a) != nullptr || m_.pool_.get(a))
          continue;
        ids[n++] = a;
      }
      if (n < 2) return nullptr;
      std::array<SharedPage, kLoadBatch> got;
      read_page_bodies(*m_.io_, m_.page_keys(), std::span<const PageId>(ids.data(), n), std::span(got.data(), n));
      for (std::size_t i = 1; i < n; ++i) {
        if (got[i]) m_.committed_digests_.insert_or_assign(ids[i], stored_digest(got[i]->span()));
      }
      if (!got[0]) return nullptr;
      own_ = stored_digest(got[0]->span());
      return &own_;
    }

    TxnManager& m_;
    const bool batched_;
    std::array<PageId, kLoadBatch - 1> ahead_{};
    std::size_t announced_ = 0;
    MerkleDigest own_{};
  } committed(*this);
  // The branches the transaction frees are the old copies of the ones it
  // changed: their kept children stand in for look-ups of unchanged children.
  BranchDigestRun& branches = run.branches;
  branches.spares = branch_digests_.take_spares();
  for (PageId p : run.txn.alloc_.freed()) {
    if (const BranchChildren* kept = branch_digests_.find(p)) branches.origins.push_back(kept);
  }
  run.merkle_root =
      VIDU_TRY(page_digest(run.txn.default_state_.root, pages, run.start_id, committed, &branches));
  for (const auto& [name, state] : run.txn.tables_) {
    if (state.root != kNoPage) VIDU_TRY(page_digest(state.root, pages, run.start_id, committed, &branches));
  }
  if (run.directory_root != kNoPage && run.directory_root != run.base.directory_root) {
    VIDU_TRY(page_digest(run.directory_root, pages, run.start_id, committed, &branches));
  }
  return {};
}

void TxnManager::store_checksums(CommitRun& run) {
  std::array<std::uint8_t*, kXxh64Lanes> bodies;
  std::size_t n = 0;
  for (const WriteItem& w : run.writes) {
    bodies[n++] = page_make_mut(*run.txn.pages_.find(w.page)).data();
    if (n == bodies.size()) {
      store_page_checksums(bodies);
      n = 0;
    }
  }
  if (n != 0) store_page_checksums(std::span(bodies.data(), n));
}

Result<void, StorageError> TxnManager::grow_for_writes(CommitRun& run) {
  if (run.writes.empty() || run.file_len >= run.largest + kPageFrameSize) return {};
  VIDU_TRY(grow_target_len(*io_, run.largest));
  run.file_len = VIDU_TRY(io_->len());
  return {};
}

Result<void, StorageError> TxnManager::flush_frames(CommitRun& run) {
  if (run.writes.empty()) return {};
  const std::vector<WriteItem>& writes = run.writes;
  std::lock_guard lock(scratch_mu_);
  const std::size_t batch = std::min(writes.size(), kCommitBatchPages);
  if (scratch_.size() < batch * kPageFrameSize) scratch_.resize(batch * kPageFrameSize, 0);
  std::vector<PageRef> refs;
  refs.reserve(batch);
  std::array<PageId, kCommitBatchPages> pages;
  std::array<const std::uint8_t*, kCommitBatchPages> bodies;
  std::array<std::uint8_t*, kCommitBatchPages> frames;
  // The manager's sealer (keyed once); the IVs come from the thread's stock,
  // drawn from the random generator a batch at a time, and a batch's tags
  // are computed together.
  PageSealer& sealer = sealer_;
  for (std::size_t at = 0; at < writes.size(); at += kCommitBatchPages) {
    const std::size_t n = std::min(kCommitBatchPages, writes.size() - at);
    refs.clear();
    for (std::size_t i = 0; i < n; ++i) {
      const WriteItem& w = writes[at + i];
      pages[i] = w.page;
      bodies[i] = (*run.txn.pages_.find(w.page))->span().data();
      frames[i] = scratch_.data() + i * kPageFrameSize;
      refs.push_back(PageRef{w.offset, FrameSpan(frames[i], kPageFrameSize)});
    }
    sealer.seal_batch(std::span(pages.data(), n), std::span(bodies.data(), n), std::span(frames.data(), n));
    if (n == 1) {
      VIDU_TRY(io_->write_page(refs[0].offset, refs[0].frame));
    } else {
      VIDU_TRY(io_->write_page_refs(refs));
    }
  }
  return {};
}

Result<void, StorageError> TxnManager::scrub_released_pages(CommitRun& run) {
  if (!secure_delete_) return {};
  {
    std::lock_guard lock(state_mu_);
    run.scrub_waiting = state_.scrub_waiting;
    run.scrub_ready = state_.scrub_ready;
  }
  static const std::array<std::uint8_t, kPageFrameSize> zeros{};
  const CommittedPendingFree& index = *run.index;
  auto scrub = [&](const std::set<PendingEntry>& set, std::uint64_t& mark,
                   std::uint64_t upper) -> Result<void, StorageError> {
    if (mark >= upper) return {};
    std::uint64_t highest = mark;
    for (auto it = set.upper_bound(PendingEntry{mark, kNoPage}); it != set.end() && it->freed_at <= upper; ++it) {
      if (it->freed_at >= index.txn || run.prep.reused.contains(it->page)) continue;
      VIDU_TRY(io_->write_page(page_frame_offset(it->page), zeros));
      highest = std::max(highest, it->freed_at);
    }
    mark = highest;
    return {};
  };
  VIDU_TRY(scrub(index.waiting, run.scrub_waiting, run.prep.release_bound));
  VIDU_TRY(scrub(index.ready, run.scrub_ready, index.txn));
  return {};
}

Result<CommitSlot, StorageError> TxnManager::assemble_commit_slot(
    CommitRun& run, const std::unordered_set<std::uint32_t>& changed_hashes) {
  const WriteTxn& txn = run.txn;
  const TreeState& def = txn.default_state_;
  CommitSlot slot;
  slot.txn_id = run.new_txn;
  slot.root = def.root;
  slot.tree_depth = def.depth;
  slot.merkle_scheme = run.base.merkle_scheme;
  slot.entry_count = def.entry_count;
  slot.directory_root = run.directory_root;
  slot.total_pages = txn.alloc_.next_page_id();
  slot.high_water_mark = txn.alloc_.next_page_id();
  slot.pending_free_head = run.prep.new_head;
  slot.mac_domain = mac_domain_;
  slot.key_check = run.base.key_check;
  slot.merkle_root = run.merkle_root;
  slot.named_tables = choose_named_entries(txn.tables_, txn.opened_at_, run.base, changed_hashes);
  if (slot.named_tables.size() > kLegacySlotMaxTables) {
    return Err{require_authenticated_slots() ? StorageError::legacy_slot_write_on_v1_file()
                                             : StorageError::database_corrupted()};
  }
  seal_slot(slot, slot_mac_);
  if (slot.slot_format == SlotFormat::Legacy && require_authenticated_slots()) {
    return Err{StorageError::legacy_slot_write_on_v1_file()};
  }
  run.new_index = 1 - run.active;
  run.new_flags = static_cast<std::uint8_t>(run.new_index);
  return slot;
}

Result<void, StorageError> TxnManager::write_commit_slot(CommitRun& run, CommitSlot& slot) {
  const EncodedSlot encoded = encode_slot(slot);
  slot.checksum = load_le64(encoded.data() + kSlotChecksumOffset);  // as a reopen would read it
  const std::uint64_t slot_offset = commit_slot_offset(run.new_index);
  // A slot write that fails may leave the inactive slot torn. A copy of the
  // committed slot goes over it (a failure of that is ignored), as an open
  // of the file would put it, so that nothing half-written stays behind for
  // the integrity check to report while the database remains open.
  auto restore_inactive = [&](StorageError e) -> StorageError {
    (void)io_->write_at(slot_offset, encode_slot(run.base));
    return e;
  };
  if (!run.durable_mode) {
    auto written = io_->write_at_then_set_byte(kHeaderFlagsOffset, run.new_flags, slot_offset, encoded);
    if (!written.ok()) return Err{restore_inactive(std::move(written).error())};
    return {};
  }
  // Write the slot, sync.
  if (auto written = io_->write_at(slot_offset, encoded); !written.ok()) {
    return Err{restore_inactive(std::move(written).error())};
  }
  VIDU_TRY(io_->sync());
  // Flip, sync. Once the new slot is durable, a failure to switch to it
  // leaves the file's choice open: roll the flags byte back to the old slot
  // (marked in flight, so that an open discards the new slot) and refuse
  // writers until the database is reopened.
  auto unknown = [&](StorageError e) -> StorageError {
    durability_unknown_.store(true, std::memory_order_release);
    const std::uint8_t back = run.flags | kHeaderFlagCommitInFlight;
    (void)io_->write_at(kHeaderFlagsOffset, std::span(&back, 1));
    (void)io_->sync();
    return e;
  };
  auto flipped = io_->write_at(kHeaderFlagsOffset, std::span(&run.new_flags, 1));
  if (!flipped.ok()) return Err{unknown(std::move(flipped).error())};
  if (sync_mode_ == SyncMode::Full) {
    auto synced = io_->sync();
    if (!synced.ok()) return Err{unknown(std::move(synced).error())};
  }
  return {};
}

void TxnManager::remember_digests(const CommitRun& run) {
  const bool digested = run.durable_mode && run.base.merkle_scheme == 1;
  for (PageId p : run.txn.alloc_.freed()) {
    committed_digests_.erase(p);
    branch_digests_.erase(p);
  }
  for (const WriteItem& w : run.writes) {
    const ConstPageSpan body = (*run.txn.pages_.find(w.page))->span();
    const std::uint16_t type = Page::page_type(body);
    const bool tree_page = type == static_cast<std::uint16_t>(PageType::Branch) ||
                           type == static_cast<std::uint16_t>(PageType::Leaf) ||
                           type == static_cast<std::uint16_t>(PageType::Overflow);
    if (digested && tree_page) {
      committed_digests_.insert_or_assign(w.page, stored_digest(body));
    } else {
      committed_digests_.erase(w.page);
    }
    if (!digested) branch_digests_.erase(w.page);
  }
  // Only branches digested by this commit were recorded; each is written now.
  for (auto& [page, children] : run.branches.computed) branch_digests_.put(page, std::move(children));
  for (std::unique_ptr<BranchChildren>& spare : run.branches.spares) branch_digests_.give_spare(std::move(spare));
}

std::uint64_t TxnManager::publish_commit(CommitRun& run, CommitSlot slot) {
  PageMap& pages = run.txn.pages_;
  const std::vector<PageId>& freed = run.txn.alloc_.freed();
  remember_digests(run);
  pool_.with_cache([&](SieveCache& cache) {
    if (!freed.empty() && run.oldest == kNoReader) {
      for (PageId p : freed) cache.remove(p);
    }
    for (const WriteItem& w : run.writes) {
      SharedPage* p = pages.find(w.page);
      cache.remove(w.page);
      cache.insert(w.page, std::move(*p));
    }
  });
  // The map goes back for the next writer, unless it is much larger than
  // this transaction needed (a large or a medium one grew it): every later
  // commit walks its slots several times, so a small commit would pay for
  // the largest transaction since the map was last dropped.
  if (pages.bucket_count() > kSparePageMapBuckets ||
      pages.bucket_count() > kSpareSlotsPerPage * std::max(pages.size(), kSpareMinPages)) {
    pages = PageMap();
  } else {
    pages.clear();
  }
  run.index->apply(std::move(run.prep.update), run.txn.alloc_.next_page_id());
  run.index->keep_reused(std::move(run.prep.reused));
  std::lock_guard lock(state_mu_);
  state_.active_slot = run.new_index;
  if (slot.directory_root != state_.committed->directory_root) {
    state_.shared_tables = std::make_shared<SharedTableCache>();
  }
  state_.committed = std::make_shared<const CommitSlot>(std::move(slot));
  state_.header_flags = run.new_flags;
  state_.file_len = run.file_len;
  state_.free_list = run.txn.alloc_.free_list();
  state_.pending_free = std::move(run.index);
  if (secure_delete_) {
    state_.scrub_waiting = run.scrub_waiting;
    state_.scrub_ready = run.scrub_ready;
  }
  state_.spare_pages = std::move(pages);
  return generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
}

}  // namespace viduvurar::storage
