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
#include <span>
#include <vector>

#include "common/result.hpp"
#include "storage/buffer/page_ref.hpp"
#include "storage/crypto/blake3.hpp"
#include "storage/error.hpp"
#include "storage/txn/merkle_branch_cache.hpp"

namespace viduvurar::storage {

using MerkleDigest = std::array<std::uint8_t, kMerkleRootSize>;

// One leaf cell as the leaf digest reads it: the key, the raw value-type
// byte and the value bytes (the 8-byte reference of an overflow value).
struct DigestCell {
  ByteView key;
  std::uint8_t value_type;
  ByteView value;
};

// The leaf digest over `count` cells, `cell_at(i)` giving cell i as a
// DigestCell. For each overflow reference, in cell order,
// `payload_digest(head page)` gives the payload digest of its chain. Every
// digest of a leaf, at commit or when a file is checked, comes from here.
// Errors: DatabaseCorrupted for a key above 65535 bytes, CorruptOverflowChain
// for a reference that is not 8 bytes or a chain without a payload digest,
// and whatever `payload_digest` returns.
template <class CellAt, class PayloadDigest>
Result<MerkleDigest, StorageError> leaf_cells_digest(std::size_t count, CellAt&& cell_at,
                                                     PayloadDigest&& payload_digest);

// The 28-byte digest of a leaf body; `head_digest(page id)` gives the payload
// digest stored in an overflow chain's head page.
template <class HeadDigest>
Result<MerkleDigest, StorageError> leaf_node_digest(ConstPageSpan leaf, HeadDigest&& head_digest);

// The digest of a branch, fed its children's digests in child order (the
// child of every cell, then the right child). A child without a digest (all
// zero, or unknown) leaves the branch without one: finish() is then zero.
// The children's digests are gathered and hashed in one update, so that a
// branch of more than two chunks' worth (74 children) takes the vectorised
// path of whole chunks; the digest is that of the same bytes fed one by one.
class BranchDigest {
 public:
  BranchDigest() { bytes_.reserve(64 * kMerkleRootSize); }
  void add(std::span<const std::uint8_t, kMerkleRootSize> child);
  void add_missing() noexcept { missing_ = true; }
  bool missing() const noexcept { return missing_; }
  MerkleDigest finish() const noexcept;

 private:
  std::vector<std::uint8_t> bytes_;
  bool missing_ = false;
};

// The digest of a leaf without overflow references (a new database's root).
MerkleDigest leaf_digest_standalone(ConstPageSpan leaf);

// The digest of the page stored as a committed page: header bytes 36..63.
inline MerkleDigest stored_digest(ConstPageSpan body) {
  MerkleDigest d;
  std::copy_n(body.data() + kPageMerkleOffset, d.size(), d.begin());
  return d;
}

// Where page_digest takes the stored digest of a page outside the
// transaction's page map. prefetch(id) announces a get(id) that follows
// shortly, so that the look-ups of a branch's children overlap their memory
// latency; it is only a hint.
class CommittedDigestSource {
 public:
  virtual void prefetch(PageId) noexcept {}
  virtual Result<MerkleDigest, StorageError> get(PageId id) = 0;

 protected:
  ~CommittedDigestSource() = default;
};

// What the digests of one commit take from and give to the kept children of
// committed branches (merkle_branch_cache.hpp).
struct BranchDigestRun {
  // The kept children of the committed branches the transaction frees: a
  // changed branch is matched against them to find the old copy it came from.
  std::vector<const BranchChildren*> origins;
  // The children and digests of every changed branch, in the order digested,
  // to be kept once the commit is published.
  std::vector<std::pair<PageId, std::unique_ptr<BranchChildren>>> computed;
  // Lists no longer kept, whose storage the changed branches reuse before
  // any is allocated (their old contents are overwritten).
  std::vector<std::unique_ptr<BranchChildren>> spares;

  // A list for a changed branch: a spare if one is left, else a new one.
  std::unique_ptr<BranchChildren> take_list() {
    if (spares.empty()) return std::make_unique<BranchChildren>();
    std::unique_ptr<BranchChildren> list = std::move(spares.back());
    spares.pop_back();
    return list;
  }
};

// Computes, for the tree under `root`, the digest of every page the
// transaction changed (stamp >= start_id) and stores it in the page; pages
// not in `pages` or stamped earlier give their stored digest, taken from
// `committed.get(id)` for pages outside the map. With `branches`, an
// unchanged child of a changed branch gives the digest kept for it in the
// branch's old copy where one matches, and the children of every changed
// branch are recorded there.
Result<MerkleDigest, StorageError> page_digest(PageId root, PageMap& pages, std::uint64_t start_id,
                                               CommittedDigestSource& committed,
                                               BranchDigestRun* branches = nullptr);

}  // namespace viduvurar::storage

#include "storage/txn/merkle_impl.hpp"
