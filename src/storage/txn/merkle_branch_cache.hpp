// The children's digests of committed branches, kept in memory beside the
// committed state (never written to the file).
//
// A commit that changes a branch copies it to a new id, and most children of
// the copy are the unchanged children of the old one. The commit that wrote
// the old copy computed (or looked up) every child's digest; they are kept
// here under the old copy's id, so that the next commit takes an unchanged
// child's digest from the kept list by position instead of looking the child
// up in the committed-digest table or reading its page.
//
// Invariant: the entry of id B lists, in child order, the id of every child
// of the branch committed under B and the digest that child's page stores.
// It stays true while B is committed: committed pages never change, and the
// id of a page that a committed branch names is never reused before the
// branch itself is freed. A commit therefore drops the entry of every id it
// frees, and adds the entries of the branches it wrote only once it is
// published (a failed commit leaves the cache as it was). A kept digest is
// used only for a child whose id equals the kept id at that position, so a
// wrong guess of which old branch a new one was copied from costs a look-up,
// never a wrong digest.
//
// Lists that stop being kept (their branch freed, or replaced under the same
// id) are not freed but held as spares, at most kMaxSpares: a commit takes
// its changed branches' lists from them (take_spares), so that a small
// commit's two or three changed branches do not allocate, zero and free
// some 13 KB each. A spare is never reachable through find.
//
// Touched only by the committing writer (under the writer gate).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "storage/buffer/open_map.hpp"
#include "storage/format.hpp"
#include "storage/page_id.hpp"

namespace viduvurar::storage {

// One branch's children: ids and their digests (kMerkleRootSize bytes each,
// contiguous in child order, so that the branch digest hashes them in one
// run).
struct BranchChildren {
  std::vector<PageId> ids;
  std::vector<std::uint8_t> digests;

  std::size_t size() const noexcept { return ids.size(); }
  const std::uint8_t* digest(std::size_t i) const noexcept { return digests.data() + i * kMerkleRootSize; }
};

class BranchDigestCache {
 public:
  // Branches kept at most (about 10 KB each for a full branch of short
  // keys); a commit adds no new entry beyond it.
  static constexpr std::size_t kMaxBranches = 1024;
  // Lists held for reuse at most.
  static constexpr std::size_t kMaxSpares = 8;

  const BranchChildren* find(PageId branch) noexcept {
    const std::unique_ptr<BranchChildren>* e = map_.find(branch);
    return e != nullptr ? e->get() : nullptr;
  }
  void put(PageId branch, std::unique_ptr<BranchChildren> children) {
    if (std::unique_ptr<BranchChildren>* e = map_.find(branch)) {
      std::swap(*e, children);
    } else if (map_.size() < kMaxBranches) {
      map_.insert_or_assign(branch, std::move(children));
    }
    give_spare(std::move(children));
  }
  void erase(PageId branch) {
    std::unique_ptr<BranchChildren>* e = map_.find(branch);
    if (e == nullptr) return;
    give_spare(std::move(*e));
    map_.erase(branch);
  }
  void clear() noexcept { map_.clear(); }
  std::size_t size() const noexcept { return map_.size(); }

  // Hands the spare lists over (their contents are stale; the taker sizes
  // and fills them), leaving none here.
  std::vector<std::unique_ptr<BranchChildren>> take_spares() noexcept { return std::move(spares_); }
  // Keeps `children` (not in the map) for reuse while there is room.
  void give_spare(std::unique_ptr<BranchChildren> children) {
    if (children != nullptr && spares_.size() < kMaxSpares) spares_.push_back(std::move(children));
  }

 private:
  OpenMap<PageId, std::unique_ptr<BranchChildren>> map_;
  std::vector<std::unique_ptr<BranchChildren>> spares_;
};

}  // namespace viduvurar::storage
