/*
 * Walks a table tree or the catalog from its root, adds a finding for each fault and goes on with
 * what can still be reached. An explicit stack of frames drives the walk: each popped page is
 * read, checked as a branch or leaf, and a branch pushes its children with the key bounds they
 * must keep. Digests travel the other way, from leaves and their overflow chains up through a
 * stack of pending branches, each completed by its last child. Damage does not end a walk with an
 * error; a cancelled poll does. The walker's buffers are reused, so each walk resets them first.
 */
#include "storage/txn/integrity_walk.hpp"

#include <algorithm>

#include "storage/io/commit_slot.hpp"
#include "storage/page/overflow.hpp"
#include "storage/txn/overflow.hpp"
#include "storage/txn/tables.hpp"

namespace viduvurar::storage {

namespace {

// Page types are compared as raw numbers, because the number read from a damaged page may match no
// enumerator.
constexpr std::uint16_t kBranchType = static_cast<std::uint16_t>(PageType::Branch);
constexpr std::uint16_t kLeafType = static_cast<std::uint16_t>(PageType::Leaf);
constexpr std::uint16_t kOverflowType = static_cast<std::uint16_t>(PageType::Overflow);
constexpr std::uint8_t kOverflowValue = static_cast<std::uint8_t>(ValueType::Overflow);

}  // namespace

// ---------------------------------------------------------------------------
// Overflow chains
// ---------------------------------------------------------------------------

Result<void, StorageError> check_overflow_refs(IntegrityContext& ctx, PageId leaf,
                                               std::span<const CheckedLeafCell> cells, PageSpan page,
                                               std::vector<OverflowDigest>& out) {
  // Adds exactly one entry to the output for each Overflow cell, in cell order, and an empty one
  // where no digest can be given. checked_leaf_digest pairs entries with cells by that order, so a
  // path that skipped its entry would shift all later ones.
  for (std::size_t index = 0; index < cells.size(); ++index) {
    VIDU_TRY(ctx.poll());
    const CheckedLeafCell& cell = cells[index];
    if (cell.value_type != kOverflowValue) continue;
    if (cell.value.size() != kOverflowRefSize) {
      ctx.add(IntegrityFinding::malformed_overflow_reference(leaf, index, cell.value.size()));
      out.emplace_back();
      continue;
    }
    // A reference holds the first page id in bytes 0 to 3 and the payload length in bytes 4 to 7.
    // A length over the limit is noted, but the chain is still followed.
    const PageId first = load_le32(cell.value.data());
    const std::uint32_t declared = load_le32(cell.value.data() + 4);
    if (declared > kMaxValueSize)
      ctx.add(IntegrityFinding::overflow_length_out_of_bounds(leaf, index, declared));
    const std::uint64_t allowed = overflow_page_allowance(declared);

    Blake3 hasher = overflow_digest_hasher(declared);
    std::uint64_t found = 0;
    bool counting = true;  // byte count and digest stay meaningful
    bool page_count_noted = false;
    bool stopped = false;
    MerkleDigest stored{};

    std::uint64_t i = 1;
    // Page 0 ends the chain. Going past the allowance does not stop the loop; a cyclic chain ends
    // because reach_page refuses a page it has seen. If the first id is 0 the loop is skipped, and
    // a non-zero declared length then shows up as a length mismatch.
    for (PageId p = first; p != 0; ++i) {
      VIDU_TRY(ctx.poll());
      bool unreadable = false;
      if (!reach_page(ctx, p, page, unreadable)) {
        stopped = true;
        break;
      }
      const ConstPageSpan body(page);
      if (Page::page_type(body) != kOverflowType) {
        ctx.add(IntegrityFinding::invalid_page_type(p, "Overflow"));
        stopped = true;
        break;
      }
      // The digest to compare with is taken from the first page, and has to be copied now because
      // the next read overwrites the buffer.
      if (i == 1) stored = stored_digest(body);
      // With an allowance of 3, the fourth page adds the finding with a used count of 4, and later
      // pages add no more.
      if (i > allowed && !page_count_noted) {
        ctx.add(IntegrityFinding::overflow_chain_page_count_out_of_bounds(first, i, allowed));
        page_count_noted = true;
      }
      const std::uint32_t n = overflow_count(body);
      // The bound is tested before the hasher reads n bytes from the body. An oversized count
      // spoils the total and the digest, but the link is still usable, so the remaining pages are
      // visited and marked.
      if (n <= kOverflowMaxData) {
        if (counting) {
          found += n;
          hasher.update(ByteView(body.data() + kOverflowDataOffset, n));
        }
      } else {
        ctx.add(IntegrityFinding::overflow_page_data_length_out_of_bounds(p, n));
        counting = false;
      }
      p = Page::link(body);
    }
    // A chain cut short has an incomplete total, so comparing length or digest would only repeat
    // the fault already noted.
    if (stopped) {
      out.emplace_back();
      continue;
    }
    // A declared length of 10000 fits pages of 8092 and 1908 bytes; 8092 and 1900 give 9992 and a
    // mismatch. The digest is still compared afterwards.
    if (counting && found != declared)
      ctx.add(IntegrityFinding::overflow_chain_length_mismatch(first, declared, found));
    VIDU_TRY(ctx.poll());
    if (!counting) {
      out.emplace_back();
      continue;
    }
    const MerkleDigest computed = finish_payload_digest(hasher);
    // A zero stored digest is accepted as absent under the legacy scheme only. Otherwise it is
    // compared, and the computed digest is handed on even when it differs, so the leaf digest
    // reflects the bytes actually read.
    if (!is_zero_digest(stored) || !ctx.legacy_scheme) {
      if (computed != stored) ctx.add(IntegrityFinding::overflow_digest_mismatch(first, stored, computed));
      out.emplace_back(computed);
    } else {
      out.emplace_back();
    }
  }
  return {};
}

std::optional<MerkleDigest> checked_leaf_digest(std::span<const CheckedLeafCell> cells,
                                                std::span<const OverflowDigest> overflow) {
  // Position of the next unused overflow entry. The callback ignores the page id it gets and
  // relies on being asked in cell order.
  std::size_t next = 0;
  auto digest = leaf_cells_digest(
      cells.size(),
      [&](std::size_t i) {
        const CheckedLeafCell& c = cells[i];
        return DigestCell{c.key, c.value_type, c.value};
      },
      [&](PageId) -> Result<MerkleDigest, StorageError> {
        if (next >= overflow.size() || !overflow[next].has_value())
          return Err{StorageError::database_corrupted()};
        return *overflow[next++];
      });
  // The error made in the callback is only a signal that a chain has no digest; it ends here as an
  // empty result and does not reach the caller of the check.
  if (!digest.ok()) return std::nullopt;
  return *digest;
}

// ---------------------------------------------------------------------------
// Walks
// ---------------------------------------------------------------------------

Result<TreeWalkSummary, StorageError> IntegrityWalker::walk_tree(PageId root, bool strict) {
  // The root digest in the summary stays empty when digests are not required or when one below the
  // root could not be computed.
  TreeWalkSummary summary;
  VIDU_TRY(walk(root, strict, Mode::Tree, &summary, nullptr));
  summary.root_digest = root_digest_;
  return summary;
}

Result<std::vector<NamedTableRecord>, StorageError> IntegrityWalker::walk_catalog(PageId root) {
  std::vector<NamedTableRecord> records;
  // No summary is passed, so visit_leaf may touch it in Tree mode only, just as it may touch the
  // records in Catalog mode only.
  VIDU_TRY(walk(root, false, Mode::Catalog, nullptr, &records));
  return records;
}

Result<void, StorageError> IntegrityWalker::walk(PageId root, bool strict, Mode mode,
                                                 TreeWalkSummary* summary,
                                                 std::vector<NamedTableRecord>* records) {
  // Everything from here down to the first frame clears what an earlier walk left, including one
  // that was interrupted halfway. Setting the pending length to 0 keeps the old entries and their
  // buffers for reuse.
  accumulate_ = ctx_.digests_required;
  root_digest_.reset();
  sequence_ = 0;
  mismatches_.clear();
  frames_.clear();
  arena_.clear();
  pending_len_ = 0;
  // The root has no key bounds, depth 1 and an arena mark of 0. Its digest goes to root_digest_,
  // or nowhere when digests are not required.
  frames_.push_back(Frame{{}, {}, root, 1, 0, accumulate_ ? kToRoot : kNowhere, 0});

  bool first = true;
  while (!frames_.empty()) {
    // Copied and not referenced, because visiting a branch pushes frames and may move the stack's
    // storage. The last pushed child is popped first, so subtrees are visited from right to left.
    const Frame frame = frames_.back();
    frames_.pop_back();
    const bool is_root = std::exchange(first, false);
    VIDU_TRY(ctx_.poll());
    // Keys pushed after this frame belong to subtrees already finished.
    arena_.resize(frame.arena_mark);

    bool unreadable = false;
    // A page that cannot be examined still delivers an empty digest. Without that its parent would
    // wait for ever and the assertion after the loop would fail.
    if (!reach_page(ctx_, frame.page, page_, unreadable)) {
      VIDU_TRY(deliver(frame.parent, frame.slot, std::nullopt));
      continue;
    }
    const std::uint16_t type = Page::page_type(ConstPageSpan(page_));
    if (type == kBranchType) {
      VIDU_TRY(visit_branch(frame, is_root, strict));
    } else if (type == kLeafType) {
      VIDU_TRY(visit_leaf(frame, is_root, strict, mode, summary, records));
    } else {
      ctx_.add(IntegrityFinding::invalid_page_type(
          frame.page, mode == Mode::Catalog ? "Leaf or Branch (catalog)" : "Leaf or Branch"));
      VIDU_TRY(deliver(frame.parent, frame.slot, std::nullopt));
    }
  }
  VIDU_ASSERT(pending_len_ == 0, "every branch digest completes when its walk ends");

  // Digest mismatches come after the walk's other findings, children before
  // their parents (the reverse of the order in which pages were recorded).
  std::sort(mismatches_.begin(), mismatches_.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& m : mismatches_) ctx_.add(std::move(m.second));
  mismatches_.clear();
  if (mode == Mode::Catalog) root_digest_.reset();
  return {};
}

// Checks one branch, opens a pending entry if its digest is to be verified, and pushes its
// children. A malformed body ends the visit before any child is pushed, since its child ids cannot
// be relied on.
Result<void, StorageError> IntegrityWalker::visit_branch(const Frame& frame, bool is_root, bool& strict) {
  const ConstPageSpan body(page_);
  if (const char* reason = check_branch_cells(body, scratch_, branch_cells_)) {
    ctx_.add(IntegrityFinding::malformed_page(frame.page, reason));
    return deliver(frame.parent, frame.slot, std::nullopt);
  }
  const PageId right = Page::link(body);
  const std::size_t n = branch_cells_.size();

  // The branch's own digest: computed from its children's when it is to be
  // verified, otherwise none (and its children's digests go nowhere).
  std::uint32_t self = kNowhere;
  if (accumulate_) {
    const MerkleDigest stored = stored_digest(body);
    // A digest in the root shows that the tree carries digests, so from here on a page whose
    // stored digest is zero counts as a mismatch and not as unverified.
    if (is_root && !is_zero_digest(stored)) strict = true;
    if (strict || !is_zero_digest(stored)) {
      // Entries above the pending length are left from finished branches and are reused with their
      // buffers, so each field has to be set again here.
      if (pending_len_ == pending_.size()) pending_.emplace_back();
      PendingBranch& p = pending_[pending_len_];
      p.page = frame.page;
      p.stored = stored;
      // Numbered on the way down, so a branch has a lower number than any page below it; the final
      // sort depends on this.
      p.sequence = sequence_++;
      const std::size_t children = n + (right != kNoPage ? 1 : 0);
      p.children.resize(children);
      // Slots follow the cells, with the right child last. Three cells and a right child give four
      // slots; if one cell has no child, its slot is marked absent and the branch waits for three.
      p.have.assign(children, 1);
      p.remaining = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (branch_cells_[i].child == kNoPage) {
          p.have[i] = 0;
        } else {
          ++p.remaining;
        }
      }
      if (right != kNoPage) ++p.remaining;
      p.parent = frame.parent;
      p.slot = frame.slot;
      self = static_cast<std::uint32_t>(pending_len_++);
    } else {
      // The parent gets its answer before the children are visited. They deliver to nowhere, yet a
      // child that stores a digest of its own is still verified.
      VIDU_TRY(deliver(frame.parent, frame.slot, std::nullopt));
    }
  }

  const ByteView lower = bound_view(frame.lower);
  const ByteView upper = bound_view(frame.upper);
  const KeyRange range{frame.lower.present ? &lower : nullptr, frame.upper.present ? &upper : nullptr};
  const bool keys_valid = check_cell_keys(ctx_, frame.page, branch_cells_, range);

  // Children inherit bounds from the separators only when those are in order.
  std::vector<Bound>& keys = key_bounds_;
  keys.clear();
  // Separators out of order would give the children false ranges and a finding for each sound key
  // outside them, so they then keep the range of this branch.
  if (keys_valid) {
    // Copied into the arena because the children are read into the same page buffer that these
    // keys point into.
    for (const CheckedBranchCell& c : branch_cells_) keys.push_back(arena_push(c.key));
  }
  // Taken after the separators were pushed. An arena of 20 bytes plus two separators of 8 gives a
  // mark of 36, and each child cuts the arena back to 36, so the separators last until the final
  // child is done.
  const std::size_t mark = arena_.size();
  // Stops at the largest value, so the depth cannot wrap to 0.
  const std::uint32_t depth = frame.depth == 0xFFFFFFFFu ? frame.depth : frame.depth + 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (branch_cells_[i].child == kNoPage) {
      ctx_.add(IntegrityFinding::malformed_page(frame.page, "branch child reference is invalid"));
      continue;
    }
    // The slot is the cell index, also when an earlier child was skipped, so digests land in their
    // own places.
    Frame child{frame.lower, frame.upper, branch_cells_[i].child,       depth,
                mark,        self,        static_cast<std::uint32_t>(i)};
    // With separators d and m, child 0 ends below d, child 1 covers d up to m, and the right child
    // starts at m. The outer ends come from this branch's own range.
    if (keys_valid) {
      if (i > 0) child.lower = keys[i - 1];
      child.upper = keys[i];
    }
    frames_.push_back(child);
  }
  if (right != kNoPage) {
    Frame child{frame.lower, frame.upper, right, depth, mark, self, static_cast<std::uint32_t>(n)};
    if (keys_valid && n > 0) child.lower = keys[n - 1];
    frames_.push_back(child);
  } else {
    ctx_.add(IntegrityFinding::malformed_page(frame.page, "branch right-child reference is invalid"));
  }
  // A branch without a child to wait for is complete at once.
  if (self != kNowhere && pending_[self].remaining == 0) {
    std::optional<MerkleDigest> digest;
    std::uint32_t parent = 0;
    std::uint32_t slot = 0;
    VIDU_TRY(finish_branch(digest, parent, slot));
    return deliver(parent, slot, digest);
  }
  return {};
}

// Checks one leaf and its overflow chains, delivers its digest and then takes from it what the
// mode asks for. A malformed leaf adds neither depth nor entries to the summary.
Result<void, StorageError> IntegrityWalker::visit_leaf(const Frame& frame, bool is_root, bool& strict,
                                                       Mode mode, TreeWalkSummary* summary,
                                                       std::vector<NamedTableRecord>* records) {
  const ConstPageSpan body(page_);
  if (const char* reason = check_leaf_cells(body, scratch_, leaf_cells_)) {
    ctx_.add(IntegrityFinding::malformed_page(frame.page, reason));
    return deliver(frame.parent, frame.slot, std::nullopt);
  }
  // The comparison is strict, so among leaves of equal depth the first one visited is named.
  if (mode == Mode::Tree && (!summary->depth_known || frame.depth > summary->deepest_depth)) {
    summary->depth_known = true;
    summary->deepest_depth = frame.depth;
    summary->deepest_page = frame.page;
  }
  const ByteView lower = bound_view(frame.lower);
  const ByteView upper = bound_view(frame.upper);
  // The result is not used: keys in the wrong order or range are noted, but the leaf is still
  // hashed and counted.
  check_cell_keys(ctx_, frame.page, leaf_cells_,
                  KeyRange{frame.lower.present ? &lower : nullptr, frame.upper.present ? &upper : nullptr});
  overflow_.clear();
  // Chains are read into a second buffer, because the leaf cells are views into page_ and are
  // needed again for the digest and the descriptors.
  VIDU_TRY(check_overflow_refs(ctx_, frame.page, leaf_cells_, chain_page_, overflow_));

  std::optional<MerkleDigest> digest;
  if (accumulate_) {
    const MerkleDigest stored = stored_digest(body);
    if (is_root && !is_zero_digest(stored)) strict = true;
    if (strict || !is_zero_digest(stored)) {
      digest = checked_leaf_digest(leaf_cells_, overflow_);
      if (digest) {
        const std::uint64_t sequence = sequence_++;
        // The computed digest is what goes up, not the stored one, so a changed leaf can cause
        // mismatches in its ancestors too.
        if (*digest != stored) note_mismatch(sequence, frame.page, stored, *digest);
      }
    }
  }
  VIDU_TRY(deliver(frame.parent, frame.slot, digest));

  if (mode == Mode::Catalog) {
    read_descriptors(frame.page, *records);
  } else {
    // Counts all cells, tombstones included.
    summary->entry_count += leaf_cells_.size();
  }
  return {};
}

// Turns catalog cells into records for later checks. The tests run in order and stop at the first
// that fails, so a descriptor yields one finding or one record.
void IntegrityWalker::read_descriptors(PageId page, std::vector<NamedTableRecord>& records) {
  for (const CheckedLeafCell& cell : leaf_cells_) {
    if (cell.value_type == static_cast<std::uint8_t>(ValueType::Tombstone)) continue;
    std::string name(as_text(cell.key));
    // Type and exact size are tested first because decode gets a bare pointer and no length.
    if (cell.value_type != static_cast<std::uint8_t>(ValueType::Inline) ||
        cell.value.size() != kTableRecordSize) {
      ctx_.add(IntegrityFinding::malformed_table_descriptor(page, cell.value_type, cell.value.size(),
                                                            std::move(name)));
      continue;
    }
    const TableRecord d = TableRecord::decode(cell.value.data());
    if (d.root == kNoPage) {
      ctx_.add(IntegrityFinding::invalid_table_descriptor(page, std::move(name), "root page is invalid"));
    } else if (d.root >= ctx_.high_water_mark) {
      ctx_.add(IntegrityFinding::invalid_table_descriptor(
          page, std::move(name), "root page lies beyond the commit high-water mark"));
    } else if (d.depth == 0) {
      ctx_.add(IntegrityFinding::invalid_table_descriptor(page, std::move(name), "tree depth is zero"));
    } else {
      // Computed before the record is built, since the name is moved from there.
      const std::uint32_t hash = named_table_hash(name);
      records.push_back(NamedTableRecord{std::move(name), d.entry_count, hash, d.root, d.depth});
    }
  }
}

// Hands a digest, or its absence, to the waiting parent and climbs as long as that completes a
// branch. If a leaf is the last child of a branch that is itself a last child, one call finishes
// both. The loop replaces recursion, so a deep tree does not use up the call stack.
Result<void, StorageError> IntegrityWalker::deliver(std::uint32_t parent, std::uint32_t slot,
                                                    std::optional<MerkleDigest> digest) {
  for (;;) {
    if (parent == kNowhere) return {};
    if (parent == kToRoot) {
      root_digest_ = digest;
      return {};
    }
    // Holds because the walk is depth-first: branches opened below this parent were finished and
    // popped before another of its children is visited.
    VIDU_ASSERT(parent + 1 == pending_len_, "a child's digest goes to the innermost pending branch");
    PendingBranch& p = pending_[parent];
    if (digest) {
      p.children[slot] = *digest;
    } else {
      p.have[slot] = 0;
    }
    if (--p.remaining != 0) return {};
    // Overwrites all three variables, so the next round delivers the finished branch's digest to
    // that branch's own parent.
    VIDU_TRY(finish_branch(digest, parent, slot));
  }
}

// Computes the digest of the innermost pending branch, removes the entry, and returns through its
// parameters what to deliver and where.
Result<void, StorageError> IntegrityWalker::finish_branch(std::optional<MerkleDigest>& digest,
                                                          std::uint32_t& parent, std::uint32_t& slot) {
  VIDU_ASSERT(pending_len_ > 0, "a branch is pending");
  const PendingBranch& p = pending_[pending_len_ - 1];
  BranchDigest branch;
  // The order of the slots matters to the digest, so children are added by slot and not in the
  // order they arrived.
  for (std::size_t i = 0; i < p.children.size(); ++i) {
    VIDU_TRY(ctx_.poll());
    if (p.have[i] != 0) {
      branch.add(p.children[i]);
    } else {
      branch.add_missing();
    }
  }
  digest.reset();
  // With a child's digest missing the branch cannot be judged, so no mismatch is noted and the
  // empty digest makes its ancestors unverifiable in turn.
  if (!branch.missing()) {
    digest = branch.finish();
    if (*digest != p.stored) note_mismatch(p.sequence, p.page, p.stored, *digest);
  }
  parent = p.parent;
  slot = p.slot;
  // Only the length shrinks. The entry itself stays in the vector, so the reference used above
  // remains valid up to here.
  --pending_len_;
  return {};
}

// Mismatches are held back with their sequence number, since a parent's result is known only after
// its children's and the walk sorts them at its end.
void IntegrityWalker::note_mismatch(std::uint64_t sequence, PageId page, const MerkleDigest& stored,
                                    const MerkleDigest& computed) {
  mismatches_.emplace_back(sequence, IntegrityFinding::page_merkle_mismatch(page, stored, computed));
}

// A bound is a position and a length, not a pointer, so it survives when a later insert moves the
// arena's storage.
IntegrityWalker::Bound IntegrityWalker::arena_push(ByteView key) {
  const Bound b{static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(key.size()), true};
  arena_.insert(arena_.end(), key.begin(), key.end());
  return b;
}

}  // namespace viduvurar::storage
