// The tree walks of the integrity check: every B+ tree a commit slot
// reaches (the default tree, the table catalog and each named table) is
// walked depth-first with an explicit stack, every child pointer checked
// before it is followed, every page read once per slot (a bitmap of visited
// pages shared by all walks of the slot reports a page reached twice). Leaf
// pages hand their overflow references to the chain checks, and, when the
// slot carries Merkle digests, each page's digest is recomputed bottom-up
// while the walk runs, with the same functions the commit uses.
//
// Memory stays proportional to the depth of the tree: the frames still to
// visit, the separator keys on the current path, and the child digests of
// the branches on the current path. Subtrees of different depths are
// normal (deletes never merge pages); only a recorded depth smaller than
// the deepest leaf is reported.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "storage/error.hpp"
#include "storage/txn/integrity_pages.hpp"
#include "storage/txn/merkle.hpp"

namespace viduvurar::storage {

// What the walk of one tree measured.
struct TreeWalkSummary {
  std::uint64_t entry_count = 0;  // cells of every leaf that passed its cell checks, tombstones included
  bool depth_known = false;       // at least one such leaf was found
  PageId deepest_page = 0;        // the first leaf found at the greatest depth
  std::uint32_t deepest_depth = 0;
  std::optional<MerkleDigest> root_digest;  // the recomputed digest of the root, when there is one
};

// A named table as the catalog (or, without a name, the commit slot) lists it.
struct NamedTableRecord {
  std::optional<std::string> name;
  std::uint64_t entry_count = 0;
  std::uint32_t name_hash = 0;
  PageId root = 0;
  std::uint16_t depth = 0;
};

// The payload digest of one overflow reference of a leaf, when it has one.
using OverflowDigest = std::optional<MerkleDigest>;

// Follows every overflow reference among `cells` (the cells of leaf
// `leaf`), checking each chain page by page and comparing the recomputed
// payload digest with the one in the head page. Appends one result per
// overflow cell, in cell order, to `out`; `page` is scratch for the chain
// pages. Fails only with Interrupted.
Result<void, StorageError> check_overflow_refs(IntegrityContext& ctx, PageId leaf,
                                               std::span<const CheckedLeafCell> cells, PageSpan page,
                                               std::vector<OverflowDigest>& out);

// The leaf digest of checked cells, taking each overflow reference's digest
// from `overflow` in order; none when an overflow value has no usable digest.
std::optional<MerkleDigest> checked_leaf_digest(std::span<const CheckedLeafCell> cells,
                                                std::span<const OverflowDigest> overflow);

// Walks trees of one slot. One walker serves every walk of the slot, so its
// buffers are allocated once.
class IntegrityWalker {
 public:
  explicit IntegrityWalker(IntegrityContext& ctx) : ctx_(ctx) {}

  // Walks the tree under `root`. With `strict`, every page's digest is
  // verified (the default tree); otherwise only when the root stores a
  // digest, or a page stores its own.
  Result<TreeWalkSummary, StorageError> walk_tree(PageId root, bool strict);
  // Walks the catalog under `root` and returns the named tables its
  // descriptors list, in walk order.
  Result<std::vector<NamedTableRecord>, StorageError> walk_catalog(PageId root);

 private:
  // A separator key held in the key arena.
  struct Bound {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    bool present = false;
  };
  // One page waiting to be visited. `parent`/`slot` name where its digest
  // goes: a branch on the current path, the root result, or nowhere.
  struct Frame {
    Bound lower;
    Bound upper;
    PageId page;
    std::uint32_t depth;
    std::size_t arena_mark;  // the arena length when the frame was pushed
    std::uint32_t parent;
    std::uint32_t slot;
  };
  // A branch on the current path whose digest waits for its children's.
  struct PendingBranch {
    PageId page = 0;
    MerkleDigest stored{};
    std::uint64_t sequence = 0;
    std::vector<MerkleDigest> children;
    std::vector<std::uint8_t> have;
    std::uint32_t remaining = 0;
    std::uint32_t parent = 0;
    std::uint32_t slot = 0;
  };
  static constexpr std::uint32_t kToRoot = 0xFFFFFFFFu;
  static constexpr std::uint32_t kNowhere = 0xFFFFFFFEu;

  enum class Mode { Tree, Catalog };

  Result<void, StorageError> walk(PageId root, bool strict, Mode mode, TreeWalkSummary* summary,
                                  std::vector<NamedTableRecord>* records);
  Result<void, StorageError> visit_branch(const Frame& frame, bool is_root, bool& strict);
  Result<void, StorageError> visit_leaf(const Frame& frame, bool is_root, bool& strict, Mode mode,
                                        TreeWalkSummary* summary, std::vector<NamedTableRecord>* records);
  void read_descriptors(PageId page, std::vector<NamedTableRecord>& records);
  // Hands a page's digest (or none) to where the frame says; completes and
  // verifies every branch whose last child this was.
  Result<void, StorageError> deliver(std::uint32_t parent, std::uint32_t slot,
                                     std::optional<MerkleDigest> digest);
  // Computes the innermost pending branch's digest, verifies it and pops
  // it; `parent` and `slot` receive where that digest goes.
  Result<void, StorageError> finish_branch(std::optional<MerkleDigest>& digest, std::uint32_t& parent,
                                           std::uint32_t& slot);
  void note_mismatch(std::uint64_t sequence, PageId page, const MerkleDigest& stored,
                     const MerkleDigest& computed);
  ByteView bound_view(const Bound& b) const noexcept { return ByteView(arena_.data() + b.offset, b.length); }
  Bound arena_push(ByteView key);

  IntegrityContext& ctx_;
  bool accumulate_ = false;
  PageBody page_{};
  PageBody chain_page_{};
  CellCheckScratch scratch_;
  std::vector<CheckedBranchCell> branch_cells_;
  std::vector<CheckedLeafCell> leaf_cells_;
  std::vector<OverflowDigest> overflow_;
  std::vector<Frame> frames_;
  std::vector<Bound> key_bounds_;
  std::vector<std::uint8_t> arena_;
  std::vector<PendingBranch> pending_;
  std::size_t pending_len_ = 0;
  std::optional<MerkleDigest> root_digest_;
  std::uint64_t sequence_ = 0;
  std::vector<std::pair<std::uint64_t, IntegrityFinding>> mismatches_;
};

}  // namespace viduvurar::storage
