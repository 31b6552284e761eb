/*
 * Serves the digests and leaf entries of one table's B+ tree from a held snapshot, and checks the
 * shape of digests. A walk starts at the root: page_digest reveals a branch's children or marks a
 * leaf as readable, and leaf_entries then returns that leaf's contents. Both load pages through
 * read_page, which does not consult the disclosure sets itself, so the gate lies in these two
 * callers. validate_digest keeps no state.
 */
#include "replication/table_state.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/bytes.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"

namespace viduvurar::replication {

namespace {

using storage::StorageError;

constexpr std::uint16_t kBranch = static_cast<std::uint16_t>(storage::PageType::Branch);
constexpr std::uint16_t kLeaf = static_cast<std::uint16_t>(storage::PageType::Leaf);
// Also the highest value type leaf_entries accepts; a larger one makes the leaf corrupted.
constexpr std::uint8_t kTombstone = static_cast<std::uint8_t>(storage::ValueType::Tombstone);
constexpr std::uint8_t kOverflow = static_cast<std::uint8_t>(storage::ValueType::Overflow);

}  // namespace

TableSyncState::TableSyncState(std::shared_ptr<storage::ReadTxn> snapshot, std::uint32_t root_page,
                               PageDigestBytes root_digest, bool digests_kept)
    : snapshot_(std::move(snapshot)),
      root_page_(root_page),
      root_digest_(root_digest),
      digests_kept_(digests_kept) {
  // Without this seed page_digest would refuse the root and no walk could begin.
  disclosed_pages_.insert(root_page);
}

PageDigestBytes page_body_digest(const storage::PageBody& body, bool digests_kept) {
  PageDigestBytes d{};
  if (digests_kept) std::copy_n(body.data() + storage::kPageMerkleOffset, kDigestSize, d.begin());
  return d;
}

// The set comes by reference and is searched under the lock, since another call may be inserting
// into it; the lock is released before the caller reads a page.
bool TableSyncState::disclosed(std::uint32_t page, const std::unordered_set<std::uint32_t>& set) const {
  std::lock_guard lock(mu_);
  return set.contains(page);
}

Result<storage::PageBody, StorageError> TableSyncState::read_page(std::uint32_t page) const {
  const storage::VerifiedReadContext context{snapshot_->manager(), snapshot_->snapshot_txn(),
                                             snapshot_->high_water_mark(), snapshot_->cancel()};
  return storage::read_page_verified(context, page);
}

Result<PageDigest, StorageError> TableSyncState::page_digest(std::uint32_t page) {
  if (!disclosed(page, disclosed_pages_)) return Err{StorageError::database_corrupted()};
  const storage::PageBody body = VIDU_TRY(read_page(page));
  const storage::ConstPageSpan span(body);
  const std::uint16_t type = storage::Page::page_type(span);
  if (type != kBranch && type != kLeaf) return Err{StorageError::invalid_page_type(type, page)};
  PageDigest out;
  out.page_id = page;
  out.page_type = type;
  out.digest = page_body_digest(body, digests_kept_);
  if (type == kBranch) {
    auto cells = storage::BranchNode::decode(span);
    if (!cells.ok()) return Err{StorageError::database_corrupted()};
    // A branch has one child more than it has cells, the last being the page's link. Cells with
    // children 5, 9 and 12 and link 20 give 5, 9, 12, 20.
    out.children.reserve(cells->size() + 1);
    for (const storage::BranchCell& cell : *cells) out.children.push_back(cell.child);
    out.children.push_back(storage::Page::link(span));
    std::lock_guard lock(mu_);
    // Revealed before the digest is returned, so a request for a child that follows at once is
    // accepted.
    disclosed_pages_.insert(out.children.begin(), out.children.end());
  } else {
    // The decoded cells are dropped; decoding here keeps a malformed leaf from being marked
    // readable.
    if (!storage::LeafNode::decode(span).ok()) return Err{StorageError::database_corrupted()};
    std::lock_guard lock(mu_);
    disclosed_leaves_.insert(page);
  }
  return out;
}

Result<std::vector<DiffEntry>, StorageError> TableSyncState::leaf_entries(std::uint32_t page) {
  if (page != root_page_ && !disclosed(page, disclosed_leaves_))
    return Err{StorageError::database_corrupted()};
  const storage::PageBody body = VIDU_TRY(read_page(page));
  const storage::ConstPageSpan span(body);
  const std::uint16_t type = storage::Page::page_type(span);
  if (type != kLeaf) return Err{StorageError::invalid_page_type(type, page)};
  auto decoded = storage::LeafNode::decode(span);
  if (!decoded.ok()) return Err{StorageError::database_corrupted()};
  const std::vector<storage::LeafEntry>& cells = *decoded;
  // The size of the response, before any overflow chain is read.
  std::uint64_t size = 4;
  for (const storage::LeafEntry& cell : cells) {
    if (cell.value_type > kTombstone) return Err{StorageError::database_corrupted()};
    std::uint64_t value_length = cell.value.size();
    if (cell.value_type == kOverflow) {
      // The reference must hold the two u32 fields read from it. The second, at byte 4, is the
      // value's full length, known here without touching the chain.
      if (cell.value.size() < storage::kOverflowRefSize) return Err{StorageError::database_corrupted()};
      value_length = load_le32(cell.value.data() + 4);
    } else if (cell.value_type == kTombstone) {
      value_length = 0;
    }
    if (value_length > kSyncValueLimit) {
      return Err{StorageError::sync(fmt::format(
          "value is {} bytes, sync limit is {}; streaming sync is required", value_length, kSyncValueLimit))};
    }
    // An entry costs 7 bytes besides its key and value: a 10-byte key with a 100-byte value takes
    // size from 4 to 121.
    const std::uint64_t more = 7 + cell.key.size() + value_length;
    if (size > UINT64_MAX - more) return Err{StorageError::sync("sync response size overflow")};
    size += more;
    // Tested after each entry, so an oversized leaf ends the pass early and the reported size is
    // the total so far, not the whole leaf's.
    if (size > kSyncPayloadLimit) {
      return Err{StorageError::sync(
          fmt::format("leaf response is {} bytes, sync payload limit is {}", size, kSyncPayloadLimit))};
    }
  }
  std::vector<DiffEntry> out;
  out.reserve(cells.size());
  for (const storage::LeafEntry& cell : cells) {
    DiffEntry e;
    e.key.assign(cell.key.begin(), cell.key.end());
    e.value_type = cell.value_type;
    if (cell.value_type == kOverflow) {
      e.value = VIDU_TRY(snapshot_->read_overflow_chain_verified(load_le32(cell.value.data()),
                                                                 load_le32(cell.value.data() + 4)));
    } else if (cell.value_type != kTombstone) {
      e.value.assign(cell.value.begin(), cell.value.end());
    }
    out.push_back(std::move(e));
  }
  return out;
}

Result<void, StorageError> validate_digest(const PageDigest& digest, std::uint32_t requested) {
  if (requested == kAbsentRoot || digest.page_id != requested) return Err{StorageError::database_corrupted()};
  if (digest.page_type == kBranch) {
    const std::vector<std::uint32_t>& children = digest.children;
    if (children.empty() || children.size() > kMaxBranchChildren)
      return Err{StorageError::database_corrupted()};
    std::unordered_set<std::uint32_t> seen;
    seen.reserve(children.size());
    for (std::uint32_t child : children) {
      // A child that is the page itself or is listed twice would lead the walk over one page
      // again. For page 7, children 3, 9, 3 fail at the second 3, which insert reports as already
      // present.
      if (child == kAbsentRoot || child == requested || !seen.insert(child).second)
        return Err{StorageError::database_corrupted()};
    }
    return {};
  }
  if (digest.page_type == kLeaf) {
    if (!digest.children.empty()) return Err{StorageError::database_corrupted()};
    return {};
  }
  return Err{StorageError::invalid_page_type(digest.page_type, requested)};
}

}  // namespace viduvurar::replication
