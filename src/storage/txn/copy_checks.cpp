/*
 * Checks the pages, overflow chains and table directory of a committed state while reading them,
 * and writes the header of a copy. load_verified_page is the base: the chain check and the tree
 * walk behind the directory reader both get their pages through it. Callers follow along through
 * callbacks, which hear of a page after its own checks, and the first error ends the walk.
 * collect_catalog_roots builds on the directory reader to pick out the tables that the commit slot
 * does not locate.
 */
#include "storage/txn/copy_checks.hpp"

#include <fmt/format.h>

#include "storage/buffer/cursor.hpp"
#include "storage/io/file_header.hpp"
#include "storage/page/overflow.hpp"
#include "storage/txn/read_txn.hpp"

namespace viduvurar::storage {

// The bound is tested before the read: with a high-water mark of 10, pages 0 to 9 are read and 10
// is refused. Use `out` only on success, because the identity check runs after it has been filled.
Result<void, StorageError> load_verified_page(TxnManager& m, PageId p, const CommitSlot& state,
                                              PageBody& out) {
  if (p >= state.high_water_mark) return Err{StorageError::page_out_of_bounds(p)};
  VIDU_TRY(read_page_body(m.io(), m.page_keys(), p, out));
  if (!page_identity_ok(out, p, state.txn_id)) return Err{StorageError::database_corrupted()};
  return {};
}

Result<void, StorageError> check_node_cells(ConstPageSpan body) {
  std::string diagnostic;
  if (check_cell_structure(body, &diagnostic)) return {};
  // A damaged overflow reference is left to the chain walk, which names it.
  const bool leaf = Page::page_type(body) == static_cast<std::uint16_t>(PageType::Leaf);
  // This match depends on the wording of check_cell_structure's message. If that changed, a
  // damaged reference would be reported as general corruption before the chain walk could name it.
  if (leaf && diagnostic.find(" overflow ") != std::string::npos) return {};
  return Err{StorageError::database_corrupted()};
}

Result<PayloadDigest, StorageError> verify_overflow_chain(
    TxnManager& m, const CommitSlot& state, PageId leaf, ByteView value,
    const std::function<Result<void, StorageError>(PageId)>& claim) {
  if (value.size() != kOverflowRefSize) {
    return Err{StorageError::corrupt_overflow_chain(fmt::format(
        "overflow reference on page {} has {} bytes instead of 8", page_id_text(leaf), value.size()))};
  }
  const PageId first = load_le32(value.data());
  const std::uint32_t length = load_le32(value.data() + 4);
  // Page 0 cannot begin a chain, because 0 is the end mark in the links. The length is bounded
  // before the page allowance is derived from it.
  if (first == 0 || length > kMaxValueSize) {
    return Err{
        StorageError::corrupt_overflow_chain("overflow reference has an invalid first page or length")};
  }
  const std::uint64_t allowance = overflow_page_allowance(length);
  Blake3 hasher = overflow_digest_hasher(length);
  std::uint64_t sum = 0;
  std::uint64_t pages = 0;
  PageSet chain;
  PayloadDigest stored{};
  PageBody body;
  for (PageId id = first; id != 0;) {
    // Tested before loading, so a chain 5, 6, 5 stops at the second 5.
    if (page_set_insert(chain, id)) {
      return Err{StorageError::corrupt_overflow_chain(
          fmt::format("overflow chain beginning at {} contains a cycle", page_id_text(first)))};
    }
    VIDU_TRY(load_verified_page(m, id, state, body));
    const std::uint16_t type = Page::page_type(body);
    if (type != static_cast<std::uint16_t>(PageType::Overflow))
      return Err{StorageError::invalid_page_type(type, id)};
    const std::uint32_t n = overflow_count(body);
    // The count comes from the page and decides how many bytes are hashed below, so it must fit
    // the data area first.
    if (n > kOverflowMaxData) {
      return Err{StorageError::corrupt_overflow_chain(
          fmt::format("overflow page {} declares {} bytes", page_id_text(id), n))};
    }
    // `pages` counts those already accepted: with an allowance of 3, the fourth page fails.
    if (pages == allowance) {
      return Err{StorageError::corrupt_overflow_chain(
          fmt::format("overflow chain beginning at {} has too many pages", page_id_text(first)))};
    }
    sum += n;
    hasher.update(ByteView(body.data() + kOverflowDataOffset, n));
    // The stored digest sits in the head page and must be saved now, because the next page is
    // loaded into the same body.
    if (id == first) std::copy_n(body.data() + kPageMerkleOffset, kMerkleRootSize, stored.begin());
    // Claims are made before the total length and the digest have been compared, so whatever
    // `claim` records counts only if the whole call succeeds.
    VIDU_TRY(claim(id));
    ++pages;
    id = Page::link(body);
  }
  if (sum != length) {
    return Err{StorageError::corrupt_overflow_chain(fmt::format(
        "overflow chain beginning at {} stores {} bytes, expected {}", page_id_text(first), sum, length))};
  }
  const PayloadDigest computed = finish_payload_digest(hasher);
  if (!is_zero_digest(stored) && stored != computed) {
    return Err{StorageError::corrupt_overflow_chain(
        fmt::format("overflow head {} payload digest does not match its contents", page_id_text(first)))};
  }
  return computed;
}

StorageError referenced_twice(PageId page) {
  return StorageError::corrupt_overflow_chain(
      fmt::format("overflow page {} is referenced more than once", page_id_text(page)));
}

Result<void, StorageError> write_copy_header(TxnManager& m, PageIo& destination, CommitSlot slot) {
  EncodedHeader raw{};
  VIDU_TRY(m.io().read_at(0, raw));
  FileHeader header = VIDU_TRY(parse_header(raw));
  // Sealing before the slot is duplicated gives both copies the same seal. Header fields other
  // than the slots and flags carry over from the source.
  seal_slot(slot, m.mac_key().span());
  header.slots = {slot, slot};
  header.header_flags = 0;
  return destination.write_at(0, encode_header(header));
}

Result<std::vector<DirectoryRecord>, StorageError> read_directory_verified(
    TxnManager& m, PageId root, const CommitSlot& state, const std::function<void(PageId, bool)>& on_page) {
  std::vector<DirectoryRecord> out;
  // Owned copies of the names, because a cell's key is a view into the walk's page buffer, which
  // the next page overwrites.
  std::unordered_map<std::uint32_t, std::string> names;
  auto visit = [&](PageId p, ConstPageSpan body, bool leaf, PageSet&) -> Result<void, StorageError> {
    on_page(p, leaf);
    if (!leaf) return {};
    for (std::size_t i = 0; i < Page::cell_count(body); ++i) {
      const LeafCell cell = leaf_cell_at(body, i);
      if (cell.value_type == ValueType::Tombstone) continue;
      if (cell.value_type != ValueType::Inline || cell.value.size() != kTableRecordSize) {
        return Err{StorageError::database_corrupted()};
      }
      const TableRecord record = TableRecord::decode(cell.value.data());
      if (record.root == kNoPage) return Err{StorageError::database_corrupted()};
      const std::string_view name = as_text(cell.key);
      const std::uint32_t h = named_table_hash(name);
      auto [it, fresh] = names.emplace(h, std::string(name));
      if (!fresh && it->second != name) {
        return Err{StorageError::named_table_hash_collision(display_name(name), display_name(it->second), h)};
      }
      out.push_back({h, record.root});
    }
    return {};
  };
  VIDU_TRY(walk_verified_tree(
      m, root, state, [](PageId) { return false; }, visit));
  return out;
}

}  // namespace viduvurar::storage

namespace viduvurar::storage {

// Returns the roots of tables located only by their directory record, and adds the directory's own
// pages, branches included, to `pages`. A failed read may already have added some.
Result<std::vector<PageId>, StorageError> TxnManager::collect_catalog_roots(
    PageId catalog_root, std::unordered_set<PageId>& pages) {
  const CommitSlot state = committed_state();
  const std::vector<DirectoryRecord> records = VIDU_TRY(
      read_directory_verified(*this, catalog_root, state, [&](PageId id, bool) { pages.insert(id); }));
  // A table whose commit-slot entry carries a location is read from there;
  // its directory record may still name an older root whose pages were
  // freed since (and reused), so that root is not the table's.
  std::unordered_set<std::uint32_t> in_slot;
  for (const NamedTableEntry& e : state.named_tables) {
    // One non-zero value is enough for a location: root 0 with depth 1 counts.
    if (e.root != 0 || e.depth != 0) in_slot.insert(e.name_hash);
  }
  std::vector<PageId> roots;
  roots.reserve(records.size());
  for (const DirectoryRecord& r : records) {
    if (!in_slot.contains(r.hash)) roots.push_back(r.root);
  }
  return roots;
}

}  // namespace viduvurar::storage
