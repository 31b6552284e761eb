// The whole-file integrity check: the header, both commit slots, and for
// every usable slot everything it reaches (default tree, catalog, named
// tables, overflow chains, the pending-free chain) with the Merkle digests,
// page counts and the rule that no page is reachable twice.
//
// The check reads the header and every page straight from the file through
// the page store, bypassing the buffer pool, and turns each problem it can
// describe into a finding instead of stopping. Only a broken header, a
// running writer and cancellation end it early. It holds the writer gate for
// its whole run, so no commit can change the file under it; read snapshots
// are not affected.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "storage/buffer/open_map.hpp"
#include "storage/io/file_header.hpp"
#include "storage/txn/integrity_walk.hpp"
#include "storage/txn/manager.hpp"

namespace viduvurar::storage {

namespace {

constexpr std::uint16_t kPendingFreeType = static_cast<std::uint16_t>(PageType::PendingFree);

// Releases the writer gate on every return.
class WriterGateHold {
 public:
  explicit WriterGateHold(TxnManager& m) noexcept : m_(m) {}
  WriterGateHold(const WriterGateHold&) = delete;
  WriterGateHold& operator=(const WriterGateHold&) = delete;
  ~WriterGateHold() { m_.release_writer_gate(); }

 private:
  TxnManager& m_;
};

// Named tables: the catalog's records reconciled with the commit slot's
// entries, then every table's tree walked once.
Result<void, StorageError> check_named_tables(IntegrityContext& ctx, IntegrityWalker& walker,
                                              const CommitSlot& slot, std::vector<NamedTableRecord> records) {
  std::unordered_set<std::uint32_t> unreliable;
  {
    std::unordered_map<std::uint32_t, const std::string*> first_name;
    for (const NamedTableRecord& r : records) {
      auto [it, fresh] = first_name.try_emplace(r.name_hash, &*r.name);
      if (!fresh && *it->second != *r.name) {
        ctx.add(IntegrityFinding::named_table_hash_collision(*it->second, *r.name, r.name_hash));
        unreliable.insert(r.name_hash);
      }
    }
  }
  {
    std::unordered_map<std::uint32_t, std::size_t> first_index;
    for (std::size_t i = 0; i < slot.named_tables.size(); ++i) {
      VIDU_TRY(ctx.poll());
      const std::uint32_t hash = slot.named_tables[i].name_hash;
      auto [it, fresh] = first_index.try_emplace(hash, i);
      if (!fresh) {
        ctx.add(IntegrityFinding::duplicate_named_table_slot_hash(it->second, i, hash));
        unreliable.insert(hash);
      }
    }
  }
  // The commit slot is authoritative for the roots and counts it lists.
  for (const NamedTableEntry& e : slot.named_tables) {
    VIDU_TRY(ctx.poll());
    const std::uint64_t count = e.count();
    const bool present = e.root != 0 || e.depth != 0;
    const NamedTableRecord unnamed{std::nullopt, count, e.name_hash, e.root, e.depth};
    if (unreliable.contains(e.name_hash)) {
      if (present) records.push_back(unnamed);
      continue;
    }
    bool matched = false;
    for (NamedTableRecord& r : records) {
      if (r.name_hash != e.name_hash) continue;
      if (!matched) {
        r.entry_count = count;
        if (present) {
          r.root = e.root;
          r.depth = e.depth;
        }
      } else if (!present) {
        r.entry_count = count;
      }
      matched = true;
    }
    if (!matched && present) records.push_back(unnamed);
  }

  // One tree is never walked twice for records whose hash is unreliable.
  std::unordered_map<std::uint64_t, TreeWalkSummary> shared_walks;
  for (const NamedTableRecord& r : records) {
    VIDU_TRY(ctx.poll());
    TreeWalkSummary summary;
    if (unreliable.contains(r.name_hash)) {
      const std::uint64_t pair_key = (std::uint64_t{r.name_hash} << 32) | r.root;
      auto it = shared_walks.find(pair_key);
      if (it == shared_walks.end()) {
        summary = VIDU_TRY(walker.walk_tree(r.root, false));
        shared_walks.emplace(pair_key, summary);
      } else {
        summary = it->second;
      }
    } else {
      summary = VIDU_TRY(walker.walk_tree(r.root, false));
    }
    if (summary.depth_known && r.depth < summary.deepest_depth) {
      ctx.add(IntegrityFinding::tree_depth_mismatch(r.root, r.depth, summary.deepest_page,
                                                    summary.deepest_depth));
    }
    if (summary.entry_count != r.entry_count) {
      ctx.add(IntegrityFinding::named_table_entry_count_mismatch(r.name, r.name_hash, r.entry_count,
                                                                 summary.entry_count));
    }
  }
  return {};
}

// The pending-free chain: every chain page and entry within bounds, no page
// listed twice, and no listed page still reachable from the commit.
Result<void, StorageError> check_pending_free(IntegrityContext& ctx, PageId head, PageSpan page) {
  OpenMap<std::uint32_t, PageId> listed;  // listed page -> the chain page that listed it first
  std::optional<PageId> no_page_lister;   // the map cannot hold the id 0xFFFFFFFF itself
  bool chain_readable = true;
  for (PageId p = head; p != kNoPage;) {
    VIDU_TRY(ctx.poll());
    bool unreadable = false;
    if (!reach_page(ctx, p, page, unreadable, &IntegrityFinding::pending_free_page_out_of_bounds)) {
      chain_readable = !unreadable;
      break;
    }
    const ConstPageSpan body(page);
    if (Page::page_type(body) != kPendingFreeType) {
      ctx.add(IntegrityFinding::invalid_page_type(p, "PendingFree"));
      break;
    }
    const std::uint32_t count = load_le32(body.data() + kPendingFreeCountOffset);
    if (count > kPendingFreeMaxEntries) {
      ctx.add(IntegrityFinding::pending_free_entry_count_out_of_bounds(p, count));
      break;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      VIDU_TRY(ctx.poll());
      const std::uint8_t* entry = body.data() + kPendingFreeEntriesOffset + kPendingFreeEntrySize * i;
      const PageId listed_page = load_le32(entry);
      const std::uint64_t freed_at = load_le64(entry + 4);
      if (listed_page >= ctx.high_water_mark) {
        ctx.add(IntegrityFinding::pending_free_entry_out_of_bounds(p, i, listed_page, ctx.high_water_mark));
      }
      if (freed_at == 0 || freed_at > ctx.commit_txn) {
        ctx.add(IntegrityFinding::pending_free_transaction_out_of_bounds(p, i, freed_at, ctx.commit_txn));
      }
      const PageId* first = nullptr;
      if (listed_page == kNoPage) {
        if (no_page_lister) {
          first = &*no_page_lister;
        } else {
          no_page_lister = p;
        }
      } else {
        auto [slot, fresh] = listed.try_emplace(listed_page);
        if (fresh) {
          *slot = p;
        } else {
          first = slot;
        }
      }
      if (first != nullptr) ctx.add(IntegrityFinding::duplicate_pending_free_entry(listed_page, *first, p));
    }
    p = Page::link(body);
  }
  if (!chain_readable) return {};
  std::vector<PageId> reachable;
  listed.for_each([&](std::uint32_t id, const PageId&) {
    if (ctx.visited.contains(id)) reachable.push_back(id);
  });
  std::sort(reachable.begin(), reachable.end());
  for (PageId id : reachable) ctx.add(IntegrityFinding::pending_free_entry_still_reachable(id));
  return {};
}

// Everything one usable commit slot reaches.
Result<void, StorageError> check_integrity(TxnManager& m, const CommitSlot& slot,
                                           std::vector<IntegrityFinding>& findings,
                                           std::uint64_t& pages_checked, const CancelTokenRef& cancel) {
  const bool digests_required = slot.merkle_scheme == 1 && !is_zero_digest(slot.merkle_root);
  IntegrityContext ctx(m.io(), m.page_keys(), cancel, findings, pages_checked, slot.txn_id,
                       slot.high_water_mark, digests_required, slot.merkle_scheme == 0);
  IntegrityWalker walker(ctx);

  const TreeWalkSummary tree = VIDU_TRY(walker.walk_tree(slot.root, digests_required));
  VIDU_TRY(ctx.poll());
  if (tree.depth_known && slot.tree_depth < tree.deepest_depth) {
    ctx.add(IntegrityFinding::tree_depth_mismatch(slot.root, slot.tree_depth, tree.deepest_page,
                                                  tree.deepest_depth));
  }
  if (tree.entry_count != slot.entry_count) {
    ctx.add(IntegrityFinding::entry_count_mismatch(slot.entry_count, tree.entry_count));
  }
  if (tree.root_digest && *tree.root_digest != slot.merkle_root) {
    ctx.add(IntegrityFinding::slot_merkle_root_mismatch(slot.merkle_root, *tree.root_digest));
  }

  std::vector<NamedTableRecord> records;
  if (slot.directory_root != kNoPage) records = VIDU_TRY(walker.walk_catalog(slot.directory_root));
  VIDU_TRY(check_named_tables(ctx, walker, slot, std::move(records)));

  if (slot.pending_free_head != kNoPage) {
    PageBody page;
    VIDU_TRY(check_pending_free(ctx, slot.pending_free_head, page));
  }
  return ctx.poll();
}

}  // namespace

Result<IntegrityReport, StorageError> TxnManager::integrity_check(const CancelTokenRef& cancel) {
  if (is_cancelled(cancel)) return Err{StorageError::interrupted()};
  if (!try_take_writer_gate()) return Err{StorageError::write_transaction_active()};
  const WriterGateHold hold(*this);

  EncodedHeader header{};
  VIDU_TRY(io_->read_at(0, header));
  VIDU_TRY(check_header_fields(header));
  const std::array<CommitSlot, 2> slots = {
      decode_slot(std::span<const std::uint8_t, kCommitSlotSize>(header.data() + commit_slot_offset(0),
                                                                 kCommitSlotSize)),
      decode_slot(std::span<const std::uint8_t, kCommitSlotSize>(header.data() + commit_slot_offset(1),
                                                                 kCommitSlotSize)),
  };
  const bool v1_required =
      require_authenticated_slots() || (header[kSlotPolicyOffset] & kSlotPolicyRequireV1) != 0;
  const unsigned active = header[kHeaderFlagsOffset] & kHeaderFlagActiveSlot;

  IntegrityReport report;
  for (const unsigned index : {active, 1 - active}) {
    if (is_cancelled(cancel)) return Err{StorageError::interrupted()};
    const CommitSlot& slot = slots[index];
    const bool format_known = slot.slot_format != SlotFormat::Unrecognised;
    const bool scheme_known = slot.merkle_scheme <= 1;
    const bool checksum_ok = format_known && scheme_known && slot_checksum_ok(slot);
    const bool tag_ok = !(format_known && scheme_known) || verify_slot_tag(slot, mac_key().span());
    if (!format_known) {
      report.findings.push_back(IntegrityFinding::commit_slot_unknown_format(index));
    } else if (!scheme_known) {
      report.findings.push_back(IntegrityFinding::commit_slot_unknown_merkle_scheme(index));
    } else if (!checksum_ok) {
      report.findings.push_back(IntegrityFinding::commit_slot_checksum_mismatch(index));
    }
    if (!tag_ok) report.findings.push_back(IntegrityFinding::commit_slot_mac_mismatch(index));
    if (v1_required && slot.slot_format == SlotFormat::Legacy && checksum_ok) {
      report.findings.push_back(IntegrityFinding::commit_slot_downgrade(index));
      continue;
    }
    // A slot that was never written is left alone.
    if (!format_known || !scheme_known || !checksum_ok || !tag_ok || slot.txn_id == 0) continue;
    if (slot.total_pages != slot.high_water_mark) {
      report.findings.push_back(
          IntegrityFinding::page_count_metadata_mismatch(slot.total_pages, slot.high_water_mark));
    }
    // An inactive slot identical to the active one was just checked.
    if (index != active && slot == slots[active]) continue;
    VIDU_TRY(check_integrity(*this, slot, report.findings, report.pages_checked, cancel));
  }
  return report;
}

}  // namespace viduvurar::storage
