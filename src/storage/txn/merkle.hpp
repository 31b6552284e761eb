// Merkle digests of the committed state (scheme 1). Every branch and leaf
// page carries a 28-byte digest of its subtree in header bytes 36..63, and
// the commit slot carries the digest of the default tree's root. A branch
// hashes its children's digests (cells in order, then the right child); a
// leaf hashes each cell as u16 key length, key, value type, then for an
// overflow reference the chain's u32 length and payload digest, for any
// other value its u32 length and bytes. An all-zero digest means "none":
// a branch with such a child has no digest either.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "common/result.hpp"
#include "storage/buffer/page_ref.hpp"
#include "storage/error.hpp"

namespace viduvurar::storage {

using MerkleDigest = std::array<std::uint8_t, kMerkleRootSize>;

// The 28-byte digest of a leaf body; `head_digest(page id)` gives the payload
// digest stored in an overflow chain's head page.
template <class HeadDigest>
Result<MerkleDigest, StorageError> leaf_node_digest(ConstPageSpan leaf, HeadDigest&& head_digest);

// The digest of a leaf without overflow references (a new database's root).
MerkleDigest leaf_digest_standalone(ConstPageSpan leaf);

// The digest of the page stored as a committed page: header bytes 36..63.
inline MerkleDigest stored_digest(ConstPageSpan body) {
  MerkleDigest d;
  std::copy_n(body.data() + kPageMerkleOffset, d.size(), d.begin());
  return d;
}

// Computes, for the tree under `root`, the digest of every page the
// transaction changed (stamp >= start_id) and stores it in the page; pages
// not in `pages` or stamped earlier give their stored digest, taken from
// `committed(id)` for pages outside the map.
using CommittedDigestSource = std::function<Result<MerkleDigest, StorageError>(PageId)>;
Result<MerkleDigest, StorageError> page_digest(PageId root, PageMap& pages, std::uint64_t start_id,
                                               const CommittedDigestSource& committed);

}  // namespace viduvurar::storage

#include "storage/txn/merkle_impl.hpp"
