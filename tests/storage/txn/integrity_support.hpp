// Damaged data files for the integrity check: a valid file written by the
// engine, then pages decrypted, altered and re-encrypted under the file's
// own keys (so that structure checks, not the page MAC, see the damage),
// ciphertext bytes flipped (so that the MAC does), or commit slots rewritten
// and re-sealed.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "storage/crypto/page_cipher.hpp"
#include "storage/io/file_header.hpp"
#include "storage/support/engine.hpp"
#include "storage/support/temp_dir.hpp"

namespace viduvurar::testing_support {

using Kind = IntegrityFinding::Kind;

// (kind name, message) of every finding, in order.
inline std::vector<std::pair<std::string, std::string>> findings_of(const IntegrityReport& report) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const IntegrityFinding& f : report.findings) out.emplace_back(f.kind_name(), f.message());
  return out;
}

inline std::string describe(const IntegrityReport& report) {
  std::string out;
  for (const auto& [kind, message] : findings_of(report)) out += "  " + kind + ": " + message + "\n";
  return out.empty() ? "  (no findings)\n" : out;
}

// Raw access to the pages and slots of a TestDb's store.
class FileSurgeon {
 public:
  explicit FileSurgeon(TestDb& db) : db_(db), mac_(hmac_sha256_start_u32(db.keys().mac, kDefaultMacDomain)) {}

  PageBody read(PageId id) {
    std::array<std::uint8_t, kPageFrameSize> frame{};
    EXPECT_TRUE(db_.store().read_page(page_frame_offset(id), frame).ok());
    PageBody body{};
    auto opened = decrypt_page(db_.keys().dek, mac_, id, frame, body);
    EXPECT_TRUE(opened.ok()) << "page " << id;
    return body;
  }

  // Decrypts page `id`, lets `edit` change the body, and stores it again
  // under a fresh IV and a valid tag (and a valid checksum unless told not to).
  void edit(PageId id, const std::function<void(PageSpan)>& edit, bool fix_checksum = true) {
    PageBody body = read(id);
    edit(PageSpan(body));
    if (fix_checksum) Page::store_checksum(PageSpan(body));
    write(id, body);
  }

  void write(PageId id, const PageBody& body) {
    std::array<std::uint8_t, kPageFrameSize> frame{};
    encrypt_page_with_keys(db_.keys().dek, db_.keys().mac, id, kDefaultMacDomain, ConstPageSpan(body), frame);
    EXPECT_TRUE(db_.store().write_page(page_frame_offset(id), frame).ok());
  }

  // Flips one bit of the stored frame (IV, ciphertext or tag).
  void flip_frame_byte(PageId id, std::size_t offset) { flip_file_byte(page_frame_offset(id) + offset); }

  void flip_file_byte(std::uint64_t at) {
    std::uint8_t b = 0;
    EXPECT_TRUE(db_.store().read_at(at, std::span(&b, 1)).ok());
    b ^= 0x01;
    EXPECT_TRUE(db_.store().write_at(at, std::span(&b, 1)).ok());
  }

  EncodedHeader header() {
    EncodedHeader h{};
    EXPECT_TRUE(db_.store().read_at(0, h).ok());
    return h;
  }
  unsigned active_slot() { return header()[kHeaderFlagsOffset] & kHeaderFlagActiveSlot; }
  CommitSlot slot(unsigned index) {
    const EncodedHeader h = header();
    return decode_slot(std::span<const std::uint8_t, kCommitSlotSize>(h.data() + commit_slot_offset(index),
                                                                      kCommitSlotSize));
  }
  void write_slot_bytes(unsigned index, const EncodedSlot& bytes) {
    EXPECT_TRUE(db_.store().write_at(commit_slot_offset(index), bytes).ok());
  }
  // Rewrites the active slot through `edit`, re-sealed under the file's MAC
  // key, into both positions (so that one slot's state is checked).
  void edit_slot(const std::function<void(CommitSlot&)>& edit) {
    CommitSlot s = slot(active_slot());
    edit(s);
    seal_slot(s, db_.keys().mac.span());
    const EncodedSlot bytes = encode_slot(s);
    write_slot_bytes(0, bytes);
    write_slot_bytes(1, bytes);
  }
  // Makes the inactive slot a copy of the active one.
  void mirror_slots() {
    edit_slot([](CommitSlot&) {});
  }

 private:
  TestDb& db_;
  PageMacState mac_;
};

// Cell i of a leaf or branch as (offset of the cell in the body).
inline std::size_t cell_at(ConstPageSpan body, std::size_t i) { return Page::cell_offset(body, i); }

// The leaves of a tree under `root`, left to right, and its branches.
struct TreeShape {
  std::vector<PageId> branches;
  std::vector<PageId> leaves;
};
inline TreeShape tree_shape(FileSurgeon& s, PageId root) {
  TreeShape shape;
  std::vector<PageId> stack{root};
  while (!stack.empty()) {
    const PageId id = stack.back();
    stack.pop_back();
    const PageBody body = s.read(id);
    const ConstPageSpan b(body);
    if (Page::page_type(b) == static_cast<std::uint16_t>(PageType::Branch)) {
      shape.branches.push_back(id);
      for (std::size_t i = Page::cell_count(b) + 1; i-- > 0;) stack.push_back(branch_child_at(b, i));
    } else {
      shape.leaves.push_back(id);
    }
  }
  return shape;
}

// A file with a default tree of 300 rows (a branch over leaves), two named
// tables and a pending-free chain:
//  - "alpha": 400 rows of 100-byte values (a branch over several leaves);
//  - "beta": one leaf with small values and three overflow values of
//    20000 bytes (three overflow pages each);
// then a second commit rewriting some alpha rows, so that the chain lists
// the pages it freed. Both slots are made identical at the end.
class DamageFixture {
 public:
  static constexpr std::uint64_t kAlphaRows = 400;
  static constexpr std::uint64_t kDefaultRows = 300;
  static constexpr std::size_t kBigValue = 20000;

  DamageFixture() : db_(TestDb::file(dir_ / "data.db")), surgeon_(db_) {
    {
      WriteTxn w = take(db_.m().begin_write());
      EXPECT_TRUE(w.create_table("alpha").ok());
      EXPECT_TRUE(w.create_table("beta").ok());
      for (std::uint64_t i = 0; i < kAlphaRows; ++i) {
        EXPECT_TRUE(w.insert("alpha", bytes_of(key_of(i)), bytes_of(value_of(i, 100))).ok());
      }
      for (std::uint64_t i = 0; i < kDefaultRows; ++i) put_default(w, key_of(i), value_of(i, 100));
      for (std::uint64_t i = 0; i < 6; ++i) {
        const std::size_t len = i % 2 == 0 ? 40 : kBigValue;
        EXPECT_TRUE(w.insert("beta", bytes_of(key_of(i)), bytes_of(value_of(i, len))).ok());
      }
      EXPECT_TRUE(w.commit().ok());
    }
    {
      WriteTxn w = take(db_.m().begin_write());
      for (std::uint64_t i = 0; i < kAlphaRows; i += 37) {
        EXPECT_TRUE(w.insert("alpha", bytes_of(key_of(i)), bytes_of(value_of(i, 100, 1))).ok());
      }
      EXPECT_TRUE(w.commit().ok());
    }
    surgeon_.mirror_slots();
    slot_ = surgeon_.slot(surgeon_.active_slot());
    ReadTxn r = db_.m().begin_read();
    alpha_root_ = take(r.open_table("alpha")).root;
    beta_root_ = take(r.open_table("beta")).root;
  }

  // Writes into the default tree (which has no name) at its located leaf.
  static void put_default(WriteTxn& w, const std::string& key, const std::string& value) {
    LeafLocation loc = take(w.locate(w.default_tree().root, bytes_of(key)));
    TreePages tp = w.tree_pages();
    EXPECT_TRUE(btree::put_at_leaf(w.default_tree(), tp, bytes_of(key), ValueType::Inline, bytes_of(value),
                                   std::move(loc.path), loc.leaf, {})
                    .ok());
  }

  TestDb& db() { return db_; }
  FileSurgeon& surgeon() { return surgeon_; }
  const CommitSlot& slot() const { return slot_; }
  PageId alpha_root() const { return alpha_root_; }
  PageId beta_root() const { return beta_root_; }
  TreeShape alpha() { return tree_shape(surgeon_, alpha_root_); }

  // The overflow references of beta's leaf: (cell index, first page, declared length).
  struct OverflowRef {
    std::size_t cell;
    PageId first;
    std::uint32_t length;
  };
  std::vector<OverflowRef> beta_overflow() {
    const PageBody body = surgeon_.read(beta_root_);
    const ConstPageSpan b(body);
    std::vector<OverflowRef> out;
    for (std::size_t i = 0; i < Page::cell_count(b); ++i) {
      const LeafCell c = leaf_cell_at(b, i);
      if (c.value_type == ValueType::Overflow)
        out.push_back({i, load_le32(c.value.data()), load_le32(c.value.data() + 4)});
    }
    return out;
  }
  // The pages of one overflow chain, in order.
  std::vector<PageId> chain(PageId first) {
    std::vector<PageId> out;
    for (PageId p = first; p != 0; p = Page::link(ConstPageSpan(surgeon_.read(p)))) out.push_back(p);
    return out;
  }

  IntegrityReport check() {
    auto report = db_.m().integrity_check();
    EXPECT_TRUE(report.ok()) << report.error().message();
    return std::move(report).value();
  }

 private:
  TempDir dir_;
  TestDb db_;
  FileSurgeon surgeon_;
  CommitSlot slot_;
  PageId alpha_root_ = 0;
  PageId beta_root_ = 0;
};

}  // namespace viduvurar::testing_support
