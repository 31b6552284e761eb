/*
 * Walks the local tree and the peer's tree in step and gathers the local entries under pairs of
 * pages whose digests differ. sync_diff_table drives the walk: local digests come from
 * TableSyncState, the peer's from a request and its reply, and both are validated before they
 * steer anything. Gathered entries pass through append_leaf_entries, which checks them and carries
 * a byte total from call to call. collect_subtree uses it with a total of its own, so entries of a
 * whole subtree are checked there and again when merged. The sets of visited page ids, one per
 * side, are what makes the walks end.
 */
#include "replication/diff.hpp"

#include <fmt/format.h>

#include <deque>
#include <optional>
#include <unordered_set>
#include <utility>

namespace viduvurar::replication {

namespace {

using storage::IoError;
using storage::StorageError;

constexpr std::uint64_t kEntryEstimateHead = kCrdtEntryHead;  // 27

StorageError io_text(IoError::Kind kind, std::string text) {
  return StorageError::io(IoError::make(kind, std::move(text)));
}

bool is_branch(const PageDigest& d) noexcept {
  return d.page_type == static_cast<std::uint16_t>(storage::PageType::Branch);
}
bool is_leaf(const PageDigest& d) noexcept {
  return d.page_type == static_cast<std::uint16_t>(storage::PageType::Leaf);
}

// The peer's digest of one page.
Result<PageDigest, StorageError> remote_digest(SyncTransport& channel, std::uint32_t page) {
  auto sent = channel.send(msg::DigestRequest{{page}});
  if (!sent.ok()) return Err{sync_error_as_storage_io(sent.error())};
  auto reply = channel.receive();
  if (!reply.ok()) return Err{sync_error_as_storage_io(reply.error())};
  SyncMessage& m = *reply;
  // Tested before the expected type, so that the peer's own text is reported and not a type
  // mismatch.
  if (const msg::Error* e = m.get<msg::Error>()) return Err{io_text(IoError::Kind::Other, e->message)};
  msg::DigestResponse* r = m.get<msg::DigestResponse>();
  if (r == nullptr)
    return Err{io_text(IoError::Kind::InvalidData, fmt::format("expected DigestResponse, got {}", m.name()))};
  // Ties the reply to the question. Asking for page 7 and getting the digest of page 8, or two
  // digests, ends here, before a digest could be compared with the wrong local page.
  if (r->digests.size() != 1 || r->digests[0].page_id != page)
    return Err{
        io_text(IoError::Kind::InvalidData, "digest response must contain exactly the requested page")};
  return std::move(r->digests[0]);
}

// Every entry of the local subtree under `start` (depth first, in key
// order). `start_digest` is the start page's digest when the caller already
// holds it (the page is then in `seen` already).
Result<std::vector<DiffEntry>, StorageError> collect_subtree(TableSyncState& local, std::uint32_t start,
                                                             std::optional<PageDigest> start_digest,
                                                             std::unordered_set<std::uint32_t>& seen) {
  std::vector<DiffEntry> batch;
  // Starts at zero for this subtree; the caller adds the finished batch to its own total.
  std::uint64_t batch_size = 0;
  // An explicit stack, so the depth of the tree costs heap memory and not call frames. Children
  // are pushed without a digest and have it fetched when they are popped.
  std::vector<std::pair<std::uint32_t, std::optional<PageDigest>>> stack;
  stack.emplace_back(start, std::move(start_digest));
  while (!stack.empty()) {
    auto [page, known] = std::move(stack.back());
    stack.pop_back();
    PageDigest digest;
    if (!known) {
      // The count is tested before the insertion, so `seen` does not grow past kMaxSyncItems here.
      if (seen.size() > kMaxSyncItems - 1) return Err{StorageError::database_corrupted()};
      if (!seen.insert(page).second) return Err{StorageError::database_corrupted()};
      digest = VIDU_TRY(local.page_digest(page));
    } else {
      // A page that comes with its digest was entered by the caller. Inserting it again would look
      // like a repeated page, so its presence is checked instead.
      if (!seen.contains(page)) return Err{StorageError::database_corrupted()};
      digest = std::move(*known);
    }
    VIDU_TRY(validate_digest(digest, page));
    if (is_branch(digest)) {
      // Bounds the walk before the children are pushed. With 999,990 pages seen, 5 stacked and 6
      // children the sum is 1,000,001, and the walk is refused.
      if (seen.size() + stack.size() + digest.children.size() > kMaxSyncItems)
        return Err{StorageError::database_corrupted()};
      // Pushed in reverse because the last one pushed is popped first: children 4, 5, 6 go on as
      // 6, 5, 4 and come off as 4, 5, 6, which keeps key order.
      for (auto it = digest.children.rbegin(); it != digest.children.rend(); ++it)
        stack.emplace_back(*it, std::nullopt);
    } else {
      VIDU_TRY(append_leaf_entries(batch, VIDU_TRY(local.leaf_entries(page)), batch_size));
    }
  }
  return batch;
}

}  // namespace

// The checks run before anything is moved, so a refused batch leaves `accumulated` as it was.
// `running_size` has already grown when the byte limit is the reason, so it no longer matches the
// contents after that failure.
Result<void, StorageError> append_leaf_entries(std::vector<DiffEntry>& accumulated,
                                               std::vector<DiffEntry> batch, std::uint64_t& running_size) {
  if (accumulated.size() + batch.size() > kMaxSyncItems) return Err{StorageError::database_corrupted()};
  std::uint64_t estimate = 0;
  for (const DiffEntry& e : batch) {
    // Types 0 and 1 carry a value. Type 2 is a tombstone and must come with an empty one; higher
    // numbers count as corruption.
    if (e.value_type > 1) {
      if (e.value_type != 2 || !e.value.empty()) return Err{StorageError::database_corrupted()};
      if (e.key.size() > kMaxSyncKey) return Err{StorageError::key_too_large(e.key.size(), kMaxSyncKey)};
    } else {
      if (e.key.size() > kMaxSyncKey) return Err{StorageError::key_too_large(e.key.size(), kMaxSyncKey)};
      if (e.value.size() > kSyncValueLimit) {
        return Err{
            StorageError::sync(fmt::format("value is {} bytes, sync limit is {}; streaming sync is required",
                                           e.value.size(), kSyncValueLimit))};
      }
    }
    // A key of 10 bytes with a value of 100 counts as 27 + 10 + 100 = 137.
    const std::uint64_t more = kEntryEstimateHead + e.key.size() + e.value.size();
    if (estimate > UINT64_MAX - more) return Err{StorageError::database_corrupted()};
    estimate += more;
  }
  if (running_size > UINT64_MAX - estimate) return Err{StorageError::database_corrupted()};
  const std::uint64_t total = running_size + estimate;
  running_size = total;
  if (total > kDiffLimit)
    return Err{
        StorageError::sync(fmt::format("diff is {} bytes, sync payload limit is {}", total, kDiffLimit))};
  // The first batch is taken over whole; later ones are moved in behind it, element by element.
  if (accumulated.empty()) {
    accumulated = std::move(batch);
  } else {
    accumulated.insert(accumulated.end(), std::make_move_iterator(batch.begin()),
                       std::make_move_iterator(batch.end()));
  }
  return {};
}

Result<TableDiff, StorageError> sync_diff_table(TableSyncState& local, std::uint32_t remote_root,
                                                const PageDigestBytes& remote_digest_bytes,
                                                SyncTransport& channel) {
  TableDiff diff;
  // Equal digests settle the table without a request to the peer. Two zero digests say nothing
  // about equality, so such tables are still walked.
  if (local.root_digest() == remote_digest_bytes && !is_zero_digest(local.root_digest())) return diff;
  // Going level by level means the entries need not come out in key order: if the first pair of
  // children descends further while the second differs in width, the second one's entries are
  // gathered first.
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue{{local.root_page(), remote_root}};
  std::unordered_set<std::uint32_t> local_seen;
  std::unordered_set<std::uint32_t> remote_seen;
  std::uint64_t running_size = 0;
  while (!queue.empty()) {
    const auto [l, r] = queue.front();
    queue.pop_front();
    if (!local_seen.insert(l).second) return Err{StorageError::database_corrupted()};
    if (!remote_seen.insert(r).second) return Err{StorageError::database_corrupted()};
    PageDigest mine = VIDU_TRY(local.page_digest(l));
    const PageDigest theirs = VIDU_TRY(remote_digest(channel, r));
    VIDU_TRY(validate_digest(mine, l));
    VIDU_TRY(validate_digest(theirs, r));
    // Counted before the match test, so matched pairs are included in pages_compared.
    ++diff.pages_compared;
    if (mine.digest == theirs.digest && !is_zero_digest(mine.digest)) {
      ++diff.pages_matched;
      continue;
    }
    if (is_branch(mine) && is_branch(theirs) && mine.children.size() == theirs.children.size()) {
      if (local_seen.size() + queue.size() + mine.children.size() > kMaxSyncItems)
        return Err{StorageError::database_corrupted()};
      // Children are paired by position, not by key range. If the key boundaries have shifted, the
      // digests differ and the local entries are taken, so a shift costs extra entries but loses
      // none.
      for (std::size_t i = 0; i < mine.children.size(); ++i)
        queue.emplace_back(mine.children[i], theirs.children[i]);
      continue;
    }
    if (is_leaf(mine) && is_leaf(theirs)) {
      VIDU_TRY(append_leaf_entries(diff.entries, VIDU_TRY(local.leaf_entries(l)), running_size));
      continue;
    }
    // `l` is already in local_seen, so its digest goes along. Sharing the set also catches a page
    // reached both by this subtree walk and by the paired one.
    std::vector<DiffEntry> batch = VIDU_TRY(collect_subtree(local, l, std::move(mine), local_seen));
    VIDU_TRY(append_leaf_entries(diff.entries, std::move(batch), running_size));
  }
  return diff;
}

Result<std::vector<DiffEntry>, StorageError> walk_table_pages(TableSyncState& local, std::uint32_t root) {
  // Starts empty and no digest is passed, so collect_subtree enters the root itself.
  std::unordered_set<std::uint32_t> seen;
  return collect_subtree(local, root, std::nullopt, seen);
}

SyncPatch diff_to_patch(std::vector<DiffEntry> entries, std::uint64_t origin_node_id) {
  SyncPatch patch;
  patch.origin_node_id = origin_node_id;
  patch.entries.reserve(entries.size());
  for (DiffEntry& e : entries) {
    PatchEntry p;
    p.key = std::move(e.key);
    // A tombstone's value is not carried over; append_leaf_entries has refused tombstones that
    // have one.
    if (e.value_type == 2) {
      p.kind = PatchEntryKind::Tombstone;
    } else {
      p.kind = PatchEntryKind::Put;
      p.value = std::move(e.value);
    }
    patch.entries.push_back(std::move(p));
  }
  return patch;
}

}  // namespace viduvurar::replication
