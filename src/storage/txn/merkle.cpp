#include "storage/txn/merkle.hpp"

#include "storage/page/branch_node.hpp"

namespace viduvurar::storage {

void BranchDigest::add(std::span<const std::uint8_t, kMerkleRootSize> child) {
  if (is_zero_digest(child)) {
    missing_ = true;
  } else if (!missing_) {
    bytes_.insert(bytes_.end(), child.begin(), child.end());
  }
}

MerkleDigest BranchDigest::finish() const noexcept {
  MerkleDigest digest{};
  if (missing_) return digest;
  const auto full = Blake3().update(bytes_).finalize();
  std::copy_n(full.begin(), digest.size(), digest.begin());
  return digest;
}

MerkleDigest leaf_digest_standalone(ConstPageSpan leaf) {
  auto digest = leaf_node_digest(leaf, [](PageId) -> Result<MerkleDigest, StorageError> {
    panic("a new database's root leaf holds no overflow reference");
  });
  VIDU_ASSERT(digest.ok(), "no clean pages for new database");
  return *digest;
}

Result<MerkleDigest, StorageError> page_digest(PageId id, PageMap& pages, std::uint64_t start_id,
                                               CommittedDigestSource& committed) {
  SharedPage* held = pages.find(id);
  if (held == nullptr) return committed.get(id);
  const ConstPageSpan b = (*held)->span();
  if (Page::txn_id(b) < start_id) return stored_digest(b);
  MerkleDigest digest{};
  const std::uint16_t type = Page::page_type(b);
  if (type == static_cast<std::uint16_t>(PageType::Branch)) {
    // The branch's own reference keeps its body readable while the children
    // below it are digested (their digests are stored into their own pages).
    // It is dropped before this page's digest is written, so that writing it
    // does not copy the page.
    const std::size_t n = Page::cell_count(b);
    const PageId right = Page::link(b);
    const std::size_t children = right == kNoPage ? n : n + 1;
    BranchDigest branch;
    {
      const SharedPage self = *held;
      const ConstPageSpan body = self->span();
      auto child_at = [&](std::size_t i) { return i < n ? branch_child_at(body, i) : right; };
      // The committed look-ups of the children a few places ahead are
      // announced first: most children of a changed branch are unchanged.
      constexpr std::size_t kAhead = 8;
      auto announce = [&](std::size_t i) {
        if (i >= children) return;
        const PageId child = child_at(i);
        if (pages.find(child) == nullptr) committed.prefetch(child);
      };
      for (std::size_t i = 0; i < kAhead; ++i) announce(i);
      for (std::size_t i = 0; i < children; ++i) {
        announce(i + kAhead);
        const MerkleDigest d = VIDU_TRY(page_digest(child_at(i), pages, start_id, committed));
        branch.add(d);
      }
    }
    digest = branch.finish();
  } else if (type == static_cast<std::uint16_t>(PageType::Leaf)) {
    digest = VIDU_TRY(leaf_node_digest(b, [&](PageId head) -> Result<MerkleDigest, StorageError> {
      if (const PageBuf* p = page_map_get(pages, head)) return stored_digest(p->span());
      return committed.get(head);
    }));
  }
  // The page may have been re-found by the recursion; look it up again.
  SharedPage* page = pages.find(id);
  VIDU_ASSERT(page != nullptr, "a changed page stays in the page map while its digest is stored");
  const PageSpan out = page_make_mut(*page);
  std::copy(digest.begin(), digest.end(), out.begin() + kPageMerkleOffset);
  return digest;
}

}  // namespace viduvurar::storage
