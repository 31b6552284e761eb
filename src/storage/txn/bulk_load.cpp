/*
 * Turns a sorted run of entries into a tree in the transaction's page map, from the bottom up.
 * `begin` accepts a table whose root is an empty leaf and makes that page writable. Each `append`
 * stages its value and adds a cell to the one open leaf, closing it for a fresh one when the
 * budget is spent. For every leaf, `leaves_` and `keys_` remember its page and smallest key, which
 * is all `finish` needs to stack branch levels until one node remains. Only then does the table
 * state switch to the new root.
 */
#include "storage/txn/bulk_load.hpp"

#include <algorithm>
#include <utility>

#include "common/panic.hpp"
#include "storage/buffer/btree.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"

namespace viduvurar::storage {

namespace {

constexpr std::uint64_t kPollEvery = 256;

std::size_t used_space(ConstPageSpan body) noexcept { return kEmptyPageFreeSpace - Page::free_space(body); }

}  // namespace

Result<std::optional<BulkLoader>, StorageError> BulkLoader::begin(WriteTxn& txn, std::string_view name,
                                                                  BulkLoadOptions options) {
  TreeState* state = VIDU_TRY(txn.checked_table_state(name));
  const ConstPageSpan root = VIDU_TRY(txn.node(state->root));
  // Tested before the copy-on-write step, so answering none leaves the tree's root as it was.
  if (Page::page_type(root) != static_cast<std::uint16_t>(PageType::Leaf) || Page::cell_count(root) != 0)
    return std::optional<BulkLoader>();
  TreePages tp = txn.tree_pages();
  auto first = cow_page_for_write(tp, state->root);
  if (!first.ok()) return Err{txn.poison_with(std::move(first).error())};
  if (*first != state->root) state->set_root_clear_paths(*first);
  // 0 becomes 1 and 150 becomes 100, so the budget cannot exceed an empty page's space.
  options.fill_percent = std::clamp(options.fill_percent, 1u, 100u);
  return std::optional<BulkLoader>(BulkLoader(txn, std::string(name), *first, options));
}

BulkLoader::BulkLoader(WriteTxn& txn, std::string name, PageId first_leaf, BulkLoadOptions options)
    : txn_(&txn),
      name_(std::move(name)),
      options_(options),
      page_version_(txn.page_version()),
      first_leaf_id_(first_leaf) {}

std::size_t BulkLoader::budget() const noexcept { return kEmptyPageFreeSpace * options_.fill_percent / 100; }

// The view points into `keys_`, so it holds only until `start_leaf` grows that vector; no leaf is
// started while branches are built.
ByteView BulkLoader::low_key(const Node& n) const {
  const std::uint8_t* p = keys_.data() + n.low_key;
  return ByteView(p + 2, load_le16(p));
}

// Nodes keep offsets because growing `keys_` may move its bytes. A first key of 3 bytes takes 5,
// so the next leaf's copy starts at offset 5.
Result<void, StorageError> BulkLoader::start_leaf(PageId id, ByteView first_key) {
  leaf_ = new_page();
  Page::init_into(leaf_->span(), id, PageType::Leaf, page_version_);
  leaf_id_ = id;
  const std::size_t at = keys_.size();
  keys_.resize(at + 2 + first_key.size());
  store_le16(keys_.data() + at, static_cast<std::uint16_t>(first_key.size()));
  std::copy(first_key.begin(), first_key.end(), keys_.begin() + static_cast<std::ptrdiff_t>(at + 2));
  leaves_.push_back(Node{id, static_cast<std::uint32_t>(at)});
  return {};
}

void BulkLoader::close_leaf() {
  if (leaf_) txn_->pages().insert_or_assign(leaf_id_, std::move(leaf_));
  leaf_.reset();
}

Result<bool, StorageError> BulkLoader::append(ByteView key, ByteView value) {
  if (failed_) return Err{StorageError::database_corrupted()};
  // `count_` stands still on a refused duplicate, so the check runs at 0, 256, 512 and again for
  // each repeat met at such a count.
  if (count_ % kPollEvery == 0) {
    auto checked = txn_->entry_check();
    if (!checked.ok()) {
      failed_ = true;
      return Err{std::move(checked).error()};
    }
  }
  // A size error comes before anything is staged and does not set `failed_`, so the load can go on
  // with another entry.
  if (key.size() > kMaxKeySize) return Err{StorageError::key_too_large(key.size(), kMaxKeySize)};
  if (value.size() > kMaxValueSize) return Err{StorageError::value_too_large(value.size(), kMaxValueSize)};

  // The open leaf is enough to find the previous key, even across a leaf change: a new leaf
  // receives its first cell in the same call that opens it.
  if (leaf_) {
    const ConstPageSpan body = leaf_->span();
    const std::size_t n = Page::cell_count(body);
    if (n > 0) {
      const int c = compare_keys(key, leaf_cell_at(body, n - 1).key);
      if (c == 0) return false;
      VIDU_ASSERT(c > 0, "bulk load: keys must be given in ascending order");
    }
  }

  StagedValue staged{ValueType::Inline, value, {}};
  if (value.size() > kMaxInlineValueSize) {
    auto chain = txn_->stage_overflow_chain(value);
    if (!chain.ok()) {
      failed_ = true;
      return Err{std::move(chain).error()};
    }
    staged = *chain;
  }
  // An overflowing value costs the leaf only its chain reference, so staging has to come before
  // the cell is measured.
  const ByteView bytes = staged.type == ValueType::Overflow ? ByteView(staged.reference) : staged.bytes;
  const std::size_t cell = kLeafCellOverhead + key.size() + bytes.size() + kCellPointerSize;

  if (!leaf_) {
    VIDU_TRY(start_leaf(first_leaf_id_, key));
  } else if (Page::cell_count(leaf_->span()) > 0 && used_space(leaf_->span()) + cell > budget()) {
    auto id = txn_->allocator().allocate();
    if (!id.ok()) {
      failed_ = true;
      return Err{txn_->poison_with(std::move(id).error())};
    }
    close_leaf();
    VIDU_TRY(start_leaf(*id, key));
  }
  VIDU_ASSERT(insert_append_direct(leaf_->span(), key, staged.type, bytes),
              "bulk load: a cell within the fill budget fits its leaf");
  ++count_;
  return true;
}

// Expects at least two nodes. The first child's key of a run is not written in its branch but
// passed up as the parent's smallest key.
Result<std::vector<BulkLoader::Node>, StorageError> BulkLoader::build_level(const std::vector<Node>& level,
                                                                            std::uint64_t& rightmost) {
  const std::size_t m = level.size();
  const auto separator_size = [&](std::size_t j) {
    return kBranchCellHeaderSize + low_key(level[j]).size() + kCellPointerSize;
  };
  std::vector<Node> parents;
  std::size_t a = 0;
  while (a < m) {
    // One run [a, b): at least two separators before the budget counts (a
    // page holds three separators of the largest key), then as many as fit.
    std::size_t b = a + 1, used = 0;
    while (b < m) {
      const std::size_t size = separator_size(b);
      if (b - a - 1 >= 2 && used + size > budget()) break;
      used += size;
      ++b;
    }
    // With 7 children and room for 6, the run stops at b = 6 and gives one back, making runs of 5
    // and 2. A run cut short by the budget has at least three children, so it keeps two.
    if (b == m - 1) --b;  // the last child would be alone: it takes this run's last one
    auto id = txn_->allocator().allocate();
    if (!id.ok()) return Err{txn_->poison_with(std::move(id).error())};
    SharedPage page = new_page();
    const PageSpan body = page->span();
    Page::init_into(body, *id, PageType::Branch, page_version_);
    for (std::size_t j = a + 1; j < b; ++j)
      VIDU_ASSERT(insert_separator(body, j - a - 1, level[j - 1].id, low_key(level[j]), level[j].id),
                  "bulk load: separators within the fill budget fit their branch");
    txn_->pages().insert_or_assign(*id, std::move(page));
    parents.push_back(Node{*id, level[a].low_key});
    // Overwritten by each run, so the last one's value stays: its separator count, which is also
    // the slot of its last child.
    rightmost = b - a - 1;
    a = b;
  }
  return parents;
}

Result<std::uint64_t, StorageError> BulkLoader::finish() {
  if (failed_) return Err{StorageError::database_corrupted()};
  // Looked up by name again, since the loader keeps no pointer to the state between calls.
  TreeState* state = txn_->find_table_state(name_);
  VIDU_ASSERT(state != nullptr, "the loaded tree stays open while its load runs");
  if (count_ == 0) return std::uint64_t{0};
  close_leaf();

  std::vector<Node> level = leaves_;
  TreePath path;  // the right-most path, root last until reversed
  std::uint16_t depth = 1;
  // Seven leaves in runs of 5 and 2 give two branches, then a root: depth 3 and two path entries.
  // A single leaf skips the loop and becomes the root at depth 1 with an empty path.
  while (level.size() > 1) {
    std::uint64_t slot = 0;
    auto up = build_level(level, slot);
    if (!up.ok()) {
      failed_ = true;
      return Err{std::move(up).error()};
    }
    level = std::move(*up);
    path.push_back(PathEntry{level.back().id, slot});
    ++depth;
  }
  std::reverse(path.begin(), path.end());

  // Installation starts only after every level is built, so a failed `build_level` leaves the
  // state on its empty leaf. Cached positions go first, as they describe that old tree.
  state->clear_paths();
  state->lookup_hint.reset();
  state->last_leaf = kNoPage;
  state->root = level.front().id;
  state->depth = depth;
  state->entry_count = count_;
  state->append_path = std::move(path);
  state->append_leaf = leaves_.back().id;
  txn_->forget_name(name_);
  txn_->forget_present_key(name_);
  VIDU_TRY(txn_->finish_mutation(true));
  return count_;
}

}  // namespace viduvurar::storage
