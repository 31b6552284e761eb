// Verified reads shared by the copies of the committed state (compaction,
// backup): pages straight from the file (authenticated, decrypted,
// checksummed, their own id), cell layouts checked, overflow chains walked
// with their payload digests, and the table directory read record by record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "storage/buffer/page_ref.hpp"
#include "storage/error.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"
#include "storage/txn/manager.hpp"
#include "storage/txn/merkle.hpp"

namespace viduvurar::storage {

// Reads page `p` of the committed state `state` from the manager's file:
// PageOutOfBounds at or above its high-water mark, the cipher's error,
// ChecksumMismatch, or DatabaseCorrupted for a foreign id or a page stamped
// by a transaction newer than the commit (the checks of snapshot reads, so a
// copy never carries a page that reads of the copy would refuse).
Result<void, StorageError> load_verified_page(TxnManager& m, PageId p, const CommitSlot& state,
                                              PageBody& out);

// DatabaseCorrupted unless the branch or leaf body passes the layout checks.
Result<void, StorageError> check_node_cells(ConstPageSpan body);

// Walks the overflow chain of a leaf cell's value, checking every page and
// the payload digest against a non-zero stored one; `claim(q)` is told of
// each chain page in order and may refuse it. Returns the computed digest.
Result<PayloadDigest, StorageError> verify_overflow_chain(
    TxnManager& m, const CommitSlot& state, PageId leaf, ByteView value,
    const std::function<Result<void, StorageError>(PageId)>& claim);

// Walks a tree depth-first from `root` (a branch's cells in order, then its
// right child), loading every page verified: a page met twice is
// DatabaseCorrupted, a branch needs a right child, other page types are
// InvalidPageType. `skip(p)` may pass over a page before it is loaded;
// `on_page(p, body, is_leaf)` sees each page after its layout check.
template <class Skip, class OnPage>
Result<void, StorageError> walk_verified_tree(TxnManager& m, PageId root, const CommitSlot& state,
                                              Skip&& skip, OnPage&& on_page);

// Runs `copy` while holding the writer gate (WriteTransactionActive when it is taken).
template <class Copy>
Result<void, StorageError> with_writer_gate(TxnManager& m, Copy&& copy) {
  if (!m.try_take_writer_gate()) return Err{StorageError::write_transaction_active()};
  auto done = copy(m.committed_state());
  m.release_writer_gate();
  return done;
}

// Writes the source's header into `destination` with both slots holding
// `slot` (sealed) and the flags byte 0.
Result<void, StorageError> write_copy_header(TxnManager& m, PageIo& destination, CommitSlot slot);

// CorruptOverflowChain for a chain page that a tree or another chain of the same walk also reaches.
StorageError referenced_twice(PageId page);

// One record of the table directory.
struct DirectoryRecord {
  std::uint32_t hash;
  PageId root;
};

// Reads the directory from `root`, verifying every page; `on_page(id,
// is_leaf)` is told of each page. Two names sharing one hash are
// NamedTableHashCollision.
Result<std::vector<DirectoryRecord>, StorageError> read_directory_verified(
    TxnManager& m, PageId root, const CommitSlot& state, const std::function<void(PageId, bool)>& on_page);

template <class Skip, class OnPage>
Result<void, StorageError> walk_verified_tree(TxnManager& m, PageId root, const CommitSlot& state,
                                              Skip&& skip, OnPage&& on_page) {
  std::vector<PageId> stack{root};
  PageSet visited;
  PageBody body;
  while (!stack.empty()) {
    const PageId p = stack.back();
    stack.pop_back();
    if (page_set_insert(visited, p)) return Err{StorageError::database_corrupted()};
    if (skip(p)) continue;
    VIDU_TRY(load_verified_page(m, p, state, body));
    const std::uint16_t type = Page::page_type(body);
    const bool leaf = type == static_cast<std::uint16_t>(PageType::Leaf);
    if (!leaf && type != static_cast<std::uint16_t>(PageType::Branch)) {
      return Err{StorageError::invalid_page_type(type, p)};
    }
    VIDU_TRY(check_node_cells(body));
    if (!leaf) {
      if (Page::link(body) == kNoPage) return Err{StorageError::database_corrupted()};
      for (std::size_t i = 0; i < Page::cell_count(body); ++i) stack.push_back(branch_child_at(body, i));
      stack.push_back(Page::link(body));
    }
    VIDU_TRY(on_page(p, ConstPageSpan(body), leaf, visited));
  }
  return {};
}

}  // namespace viduvurar::storage
