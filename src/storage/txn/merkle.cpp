#include "storage/txn/merkle.hpp"

#include <cstring>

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
  const auto full = blake3(bytes_);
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

namespace {

// Whether `id` is a page the transaction wrote (its ids are fresh, so never
// one a committed branch names).
bool written_here(PageMap& pages, PageId id, std::uint64_t start_id) {
  const SharedPage* p = pages.find(id);
  return p != nullptr && Page::txn_id((*p)->span()) >= start_id;
}

// How far past the expected position a kept child is searched for: a split
// or a removal below a branch shifts its later children by one place.
constexpr std::size_t kOriginWindow = 4;
// Beyond this many freed branches with kept children (a large transaction),
// changed branches are digested without them.
constexpr std::size_t kMaxOrigins = 32;

// The kept children of the old copy of a changed branch: the origin naming
// the branch's first unchanged child near the same position, or null.
const BranchChildren* find_origin(const BranchDigestRun& run, PageMap& pages, std::uint64_t start_id,
                                  std::size_t children, auto&& child_at) {
  if (run.origins.empty() || run.origins.size() > kMaxOrigins) return nullptr;
  for (std::size_t k = 0; k < children && k < kOriginWindow; ++k) {
    const PageId c = child_at(k);
    if (written_here(pages, c, start_id)) continue;
    for (const BranchChildren* origin : run.origins) {
      const std::size_t end = std::min(origin->size(), k + kOriginWindow + 1);
      for (std::size_t j = k > kOriginWindow ? k - kOriginWindow : 0; j < end; ++j) {
        if (origin->ids[j] == c) return origin;
      }
    }
    return nullptr;
  }
  return nullptr;
}

}  // namespace

Result<MerkleDigest, StorageError> page_digest(PageId id, PageMap& pages, std::uint64_t start_id,
                                               CommittedDigestSource& committed, BranchDigestRun* branches) {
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
    // Every position is written below, so a reused list's old contents
    // never reach the digest.
    std::unique_ptr<BranchChildren> kept =
        branches != nullptr ? branches->take_list() : std::make_unique<BranchChildren>();
    kept->ids.resize(children);
    kept->digests.resize(children * kMerkleRootSize);
    bool missing = false;
    {
      const SharedPage self = *held;
      const ConstPageSpan body = self->span();
      auto child_at = [&](std::size_t i) { return i < n ? branch_child_at(body, i) : right; };
      const BranchChildren* origin =
          branches != nullptr ? find_origin(*branches, pages, start_id, children, child_at) : nullptr;
      // Without an old copy, the committed look-ups of the children a few
      // places ahead are announced first: most children of a changed branch
      // are unchanged (a source reading them from the file loads a batch's
      // worth together).
      constexpr std::size_t kAhead = 15;
      auto announce = [&](std::size_t i) {
        if (origin != nullptr || i >= children) return;
        const PageId child = child_at(i);
        if (pages.find(child) == nullptr) committed.prefetch(child);
      };
      for (std::size_t i = 0; i < kAhead; ++i) announce(i);
      std::size_t at = 0;  // the origin's position expected next
      for (std::size_t i = 0; i < children; ++i) {
        announce(i + kAhead);
        const PageId child = child_at(i);
        const std::uint8_t* known = nullptr;
        if (origin != nullptr) {
          if (at < origin->size() && origin->ids[at] == child) {
            known = origin->digest(at++);
          } else if (!written_here(pages, child, start_id)) {
            const std::size_t end = std::min(origin->size(), at + 1 + kOriginWindow);
            for (std::size_t j = at + 1; j < end; ++j) {
              if (origin->ids[j] == child) {
                known = origin->digest(j);
                at = j + 1;
                break;
              }
            }
          }
        }
        std::uint8_t* out = kept->digests.data() + i * kMerkleRootSize;
        if (known != nullptr) {
          std::memcpy(out, known, kMerkleRootSize);
        } else {
          const MerkleDigest d = VIDU_TRY(page_digest(child, pages, start_id, committed, branches));
          std::memcpy(out, d.data(), kMerkleRootSize);
        }
        kept->ids[i] = child;
        missing = missing || is_zero_digest(std::span<const std::uint8_t, kMerkleRootSize>(out, kMerkleRootSize));
      }
    }
    // The same bytes BranchDigest hashes: every child's digest in order, or
    // nothing when one is missing.
    if (!missing) {
      const auto full = blake3(kept->digests);
      std::copy_n(full.begin(), digest.size(), digest.begin());
    }
    if (branches != nullptr) branches->computed.emplace_back(id, std::move(kept));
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
