// Fuzz target: decrypted page bodies as they come off the disk.
//
// Input: u16 head length, u16 tail length, the head bytes (copied to the
// start of the body), the tail bytes (copied to the end of the body, where
// the cell area lives), then a script of in-place operations. The rest of
// the body is zero, so a seed stays a few hundred bytes.
//
// Every body goes through checked_decode, the structural checks with and
// without a diagnostic, both node decoders and the overflow accessors, which
// must agree with each other. A Leaf or Branch body that checked_decode
// accepts is then driven through the in-place operations, which are
// documented to accept any such body: after every step the body must still
// pass the structural checks and decode to what a plain ordered model holds.
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"
#include "storage/page/overflow.hpp"
#include "storage/page/page.hpp"

namespace viduvurar::storage {
namespace {

using fuzz::Input;
using Key = std::vector<std::uint8_t>;

// The key order, written out independently of the engine's: bytewise, the
// shorter key first when one is a prefix of the other.
struct KeyLess {
  bool operator()(const Key& a, const Key& b) const noexcept {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return a[i] < b[i];
    }
    return a.size() < b.size();
  }
};

bool within_body(ConstPageSpan body, ByteView v) {
  const auto* lo = body.data();
  const auto* hi = body.data() + body.size();
  return v.data() >= lo && v.data() + v.size() <= hi && (v.empty() || v.data() < hi);
}

Key key_of(ByteView v) { return Key(v.begin(), v.end()); }

void require_structure(ConstPageSpan body) {
  std::string diagnostic;
  if (!check_cell_structure(body, &diagnostic)) {
    std::fprintf(stderr, "structure broken after an in-place operation: %s\n", diagnostic.c_str());
    FUZZ_CHECK(false);
  }
  FUZZ_CHECK(checked_decode(body, Page::page_id(body)).ok());
}

// The room an append has after compaction: free space less one pointer.
std::size_t gap_after_compaction(ConstPageSpan body) {
  const std::size_t free = Page::free_space(body);
  return free > kCellPointerSize ? free - kCellPointerSize : 0;
}

// ---------------------------------------------------------------------------
// Decoders on arbitrary bodies
// ---------------------------------------------------------------------------

// Returns whether checked_decode accepted the body.
bool check_decoders(ConstPageSpan body) {
  const PageId id = Page::page_id(body);
  const std::uint16_t type = Page::page_type(body);

  std::string diagnostic;
  const bool structure = check_cell_structure(body, &diagnostic);
  FUZZ_CHECK(structure == check_cell_structure(body, nullptr));
  FUZZ_CHECK(structure || !diagnostic.empty());

  const auto decoded = checked_decode(body, id);
  if (type == 0 || type > static_cast<std::uint16_t>(PageType::PendingFree)) {
    FUZZ_CHECK(!decoded.ok() && decoded.error().kind() == StorageError::Kind::InvalidPageType);
  } else if (type == static_cast<std::uint16_t>(PageType::Overflow) ||
             type == static_cast<std::uint16_t>(PageType::PendingFree)) {
    FUZZ_CHECK(decoded.ok());
  } else {
    FUZZ_CHECK(decoded.ok() == structure);
    if (!decoded.ok()) FUZZ_CHECK(decoded.error().kind() == StorageError::Kind::DatabaseCorrupted);
  }
  const auto foreign = checked_decode(body, id ^ 1u);
  FUZZ_CHECK(!foreign.ok() && foreign.error().kind() == StorageError::Kind::DatabaseCorrupted);

  const auto leaf = LeafNode::decode(body);
  FUZZ_CHECK(leaf.ok() == (type == static_cast<std::uint16_t>(PageType::Leaf) && structure));
  if (leaf.ok()) {
    const auto& cells = leaf.value();
    FUZZ_CHECK(cells.size() == Page::cell_count(body));
    for (std::size_t i = 0; i < cells.size(); ++i) {
      FUZZ_CHECK(within_body(body, cells[i].key) && within_body(body, cells[i].value));
      FUZZ_CHECK(cells[i].value_type <= static_cast<std::uint8_t>(ValueType::Tombstone));
      if (i > 0) FUZZ_CHECK(compare_keys(cells[i - 1].key, cells[i].key) < 0);
      const LeafCell at = leaf_cell_at(body, i);
      FUZZ_CHECK(at.key.data() == cells[i].key.data() && at.key.size() == cells[i].key.size());
      FUZZ_CHECK(at.value.data() == cells[i].value.data() && at.value.size() == cells[i].value.size());
      FUZZ_CHECK(static_cast<std::uint8_t>(at.value_type) == cells[i].value_type);
      const LeafSearch s = leaf_search(body, cells[i].key);
      FUZZ_CHECK(s.found && s.index == i);
      FUZZ_CHECK(leaf_cell_bytes(body, i).size() == kLeafCellOverhead + at.key.size() + at.value.size());
    }
  } else {
    FUZZ_CHECK(!leaf.error().empty());
  }

  const auto branch = BranchNode::decode(body);
  FUZZ_CHECK(branch.ok() == (type == static_cast<std::uint16_t>(PageType::Branch) && structure));
  if (branch.ok()) {
    const auto& cells = branch.value();
    FUZZ_CHECK(cells.size() == Page::cell_count(body));
    for (std::size_t i = 0; i < cells.size(); ++i) {
      FUZZ_CHECK(within_body(body, cells[i].key));
      if (i > 0) FUZZ_CHECK(compare_keys(cells[i - 1].key, cells[i].key) < 0);
      FUZZ_CHECK(branch_child_at(body, i) == cells[i].child);
      FUZZ_CHECK(cells[i].child != kNoPage && cells[i].child != id);
      FUZZ_CHECK(branch_search(body, cells[i].key) == i + 1);
    }
    FUZZ_CHECK(branch_child_at(body, cells.size()) == Page::link(body));
  } else {
    FUZZ_CHECK(!branch.error().empty());
  }

  if (type == static_cast<std::uint16_t>(PageType::Overflow)) {
    const ByteView data = overflow_data(body);
    FUZZ_CHECK(data.size() <= kOverflowMaxData && within_body(body, data));
    FUZZ_CHECK(data.size() == std::min<std::size_t>(overflow_count(body), kOverflowMaxData));
  }
  return decoded.ok();
}

// ---------------------------------------------------------------------------
// In-place operations on Leaf bodies
// ---------------------------------------------------------------------------

struct LeafValue {
  ValueType type;
  std::vector<std::uint8_t> bytes;
};
using LeafModel = std::map<Key, LeafValue, KeyLess>;

LeafModel leaf_model_of(ConstPageSpan body) {
  LeafModel model;
  const auto cells = LeafNode::decode(body).value();
  for (const LeafEntry& e : cells) {
    model[key_of(e.key)] = {static_cast<ValueType>(e.value_type), key_of(e.value)};
  }
  return model;
}

void require_leaf_matches(ConstPageSpan body, const LeafModel& model) {
  require_structure(body);
  const auto cells = LeafNode::decode(body).value();
  FUZZ_CHECK(cells.size() == model.size());
  std::size_t i = 0;
  for (const auto& [key, value] : model) {
    FUZZ_CHECK(key_of(cells[i].key) == key);
    FUZZ_CHECK(cells[i].value_type == static_cast<std::uint8_t>(value.type));
    FUZZ_CHECK(key_of(cells[i].value) == value.bytes);
    ++i;
  }
}

// Up to `max` bytes: a length, up to 8 bytes from the input, then a fill
// byte up to the length, so that short inputs still make large cells.
std::vector<std::uint8_t> draw_bytes(Input& in, std::size_t max) {
  const std::size_t len = in.u16() % (max + 1);
  const auto prefix = in.bytes(std::min<std::size_t>(len, 8));
  std::vector<std::uint8_t> out(prefix.begin(), prefix.end());
  out.resize(len, in.u8());
  return out;
}

// A value the write path could store: inline up to the inline limit, a
// tombstone, or a well-formed overflow reference.
LeafValue draw_value(Input& in) {
  const std::uint8_t pick = in.u8() % 3;
  if (pick == 1) {
    std::vector<std::uint8_t> ref(kOverflowRefSize);
    const PageId first = 1 + in.u32() % (kNoPage - 1);
    const std::uint32_t total = static_cast<std::uint32_t>(in.u32() % (kMaxValueSize + 1));
    store_le32(ref.data(), first);
    store_le32(ref.data() + 4, total);
    return {ValueType::Overflow, std::move(ref)};
  }
  return {pick == 0 ? ValueType::Inline : ValueType::Tombstone, draw_bytes(in, kMaxInlineValueSize)};
}

// An existing key about half the time, a new one of at most the key limit otherwise.
Key draw_key(Input& in, const std::vector<Key>& existing) {
  const std::uint8_t pick = in.u8();
  if ((pick & 1) != 0 && !existing.empty()) return existing[in.u16() % existing.size()];
  return draw_bytes(in, kMaxKeySize);
}

void run_leaf_ops(PageSpan body, Input& in) {
  LeafModel model = leaf_model_of(body);
  for (int step = 0; step < 48 && !in.empty(); ++step) {
    std::vector<Key> keys;
    keys.reserve(model.size());
    for (const auto& kv : model) keys.push_back(kv.first);
    const std::size_t n = keys.size();
    switch (in.u8() % 9) {
      case 0: {  // leaf_upsert
        const Key key = draw_key(in, keys);
        const LeafValue v = draw_value(in);
        if (leaf_upsert(body, key, v.type, v.bytes)) {
          model[key] = v;
        } else {
          model.erase(key);  // a found entry is deleted before the insert that failed
        }
        break;
      }
      case 1: {  // leaf_insert_ordered with any hint
        const std::size_t hint = in.u16() % (n + 2);
        const Key key = draw_key(in, keys);
        const LeafValue v = draw_value(in);
        if (leaf_insert_ordered(body, hint, key, v.type, v.bytes)) {
          model[key] = v;
        } else {
          model.erase(key);
        }
        break;
      }
      case 2: {  // leaf_replace_at with the cell's own key
        if (n == 0) break;
        const std::size_t i = in.u16() % n;
        const LeafValue v = draw_value(in);
        if (leaf_replace_at(body, i, keys[i], v.type, v.bytes)) {
          model[keys[i]] = v;
        } else {
          FUZZ_CHECK(v.bytes.size() != model[keys[i]].bytes.size());
          model.erase(keys[i]);  // the old cell is gone; the caller would split
        }
        break;
      }
      case 3: {  // leaf_update_in_place
        if (n == 0) break;
        const std::size_t i = in.u16() % n;
        LeafValue v = draw_value(in);
        if ((in.u8() & 1) != 0 && v.type != ValueType::Overflow) {
          v.bytes.resize(model[keys[i]].bytes.size());  // often the same length
        }
        const bool same_length = v.bytes.size() == model[keys[i]].bytes.size();
        FUZZ_CHECK(leaf_update_in_place(body, i, v.type, v.bytes) == same_length);
        if (same_length) model[keys[i]] = v;
        break;
      }
      case 4: {  // delete_cell_at
        if (n == 0) break;
        const std::size_t i = in.u16() % n;
        delete_cell_at(body, i);
        model.erase(keys[i]);
        break;
      }
      case 5: {  // compact_cells
        compact_cells(body);
        FUZZ_CHECK(Page::contiguous_gap(body) == gap_after_compaction(body));
        break;
      }
      case 6: {  // insert_append_direct with a key above the last one
        Key key = n == 0 ? Key() : keys.back();
        const auto suffix = in.bytes(1 + in.u8() % 16);
        key.insert(key.end(), suffix.begin(), suffix.end());
        if (n > 0 && key == keys.back()) key.push_back(0);
        if (key.size() > kMaxKeySize) break;
        const LeafValue v = draw_value(in);
        const std::size_t free_before = Page::free_space(body);
        const bool fits = free_before >= kLeafCellOverhead + key.size() + v.bytes.size() + kCellPointerSize;
        FUZZ_CHECK(insert_append_direct(body, key, v.type, v.bytes) == fits);
        if (fits) model[key] = v;
        break;
      }
      case 7: {  // leaf_insert_at at the search position of a new key
        const Key key = draw_key(in, keys);
        const LeafSearch at = leaf_search(body, key);
        FUZZ_CHECK(at.found == (model.count(key) != 0));
        if (at.found) break;
        const LeafValue v = draw_value(in);
        if (leaf_insert_at(body, at.index, key, v.type, v.bytes)) model[key] = v;
        break;
      }
      case 8: {  // leaf_cell_bytes against a freshly made cell
        if (n == 0) break;
        const std::size_t i = in.u16() % n;
        const LeafValue& v = model[keys[i]];
        FUZZ_CHECK(leaf_cell_bytes(body, i) == leaf_cell_new(keys[i], v.type, v.bytes));
        break;
      }
    }
    require_leaf_matches(body, model);
  }
}

// ---------------------------------------------------------------------------
// In-place operations on Branch bodies
// ---------------------------------------------------------------------------

struct BranchModel {
  std::vector<std::pair<Key, PageId>> cells;
  PageId right = 0;

  std::set<PageId> children() const {
    std::set<PageId> s{right};
    for (const auto& c : cells) s.insert(c.second);
    return s;
  }
  void set_child(std::size_t i, PageId child) {
    if (i < cells.size()) {
      cells[i].second = child;
    } else {
      right = child;
    }
  }
};

BranchModel branch_model_of(ConstPageSpan body) {
  BranchModel model;
  const auto cells = BranchNode::decode(body).value();
  for (const BranchCell& c : cells) model.cells.emplace_back(key_of(c.key), c.child);
  model.right = Page::link(body);
  return model;
}

void require_branch_matches(ConstPageSpan body, const BranchModel& model) {
  require_structure(body);
  const auto cells = BranchNode::decode(body).value();
  FUZZ_CHECK(cells.size() == model.cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    FUZZ_CHECK(key_of(cells[i].key) == model.cells[i].first);
    FUZZ_CHECK(cells[i].child == model.cells[i].second);
  }
  FUZZ_CHECK(Page::link(body) == model.right);
}

// A child id that the page does not use yet (the structural checks refuse
// repeated children, the page's own id and 0xFFFFFFFF).
PageId fresh_child(Input& in, ConstPageSpan body, const BranchModel& model) {
  const std::set<PageId> used = model.children();
  PageId c = in.u32();
  while (c == kNoPage || c == Page::page_id(body) || used.count(c) != 0) ++c;
  return c;
}

void run_branch_ops(PageSpan body, Input& in) {
  BranchModel model = branch_model_of(body);
  for (int step = 0; step < 48 && !in.empty(); ++step) {
    const std::size_t n = model.cells.size();
    switch (in.u8() % 4) {
      case 0: {  // insert_separator at the search position of a new separator
        const Key key = draw_bytes(in, kMaxKeySize);
        const std::size_t at = branch_search(body, key);
        if (at > 0 && model.cells[at - 1].first == key) break;  // separators are strictly ordered
        const PageId left = fresh_child(in, body, model);
        BranchModel next = model;
        next.cells.insert(next.cells.begin() + static_cast<std::ptrdiff_t>(at), {key, left});
        const PageId right = fresh_child(in, body, next);
        next.set_child(at + 1, right);
        const bool fits = Page::free_space(body) >= kBranchCellHeaderSize + key.size() + kCellPointerSize;
        FUZZ_CHECK(insert_separator(body, at, left, key, right) == fits);
        if (fits) model = std::move(next);
        break;
      }
      case 1: {  // branch_set_child_at, the right-most child included
        const std::size_t i = in.u16() % (n + 1);
        const PageId child = fresh_child(in, body, model);
        branch_set_child_at(body, i, child);
        model.set_child(i, child);
        break;
      }
      case 2: {  // delete_cell_at (removing a child)
        if (n == 0) break;
        const std::size_t i = in.u16() % n;
        delete_cell_at(body, i);
        model.cells.erase(model.cells.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
      case 3: {  // compact_cells
        compact_cells(body);
        FUZZ_CHECK(Page::contiguous_gap(body) == gap_after_compaction(body));
        break;
      }
    }
    require_branch_matches(body, model);
  }
}

}  // namespace
}  // namespace viduvurar::storage

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace viduvurar::storage;
  viduvurar::fuzz::Input in(data, size);
  PageBody body{};
  const auto head = in.bytes(std::min<std::size_t>(in.u16(), kPageBodySize));
  if (!head.empty()) std::memcpy(body.data(), head.data(), head.size());
  const auto tail = in.bytes(std::min<std::size_t>(in.u16(), kPageBodySize - head.size()));
  if (!tail.empty()) std::memcpy(body.data() + kPageBodySize - tail.size(), tail.data(), tail.size());

  if (!check_decoders(body)) return 0;
  const std::uint16_t type = Page::page_type(body);
  if (type == static_cast<std::uint16_t>(PageType::Leaf)) run_leaf_ops(body, in);
  if (type == static_cast<std::uint16_t>(PageType::Branch)) run_branch_ops(body, in);
  return 0;
}
