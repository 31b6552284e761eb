// The leaf digest against the rule written out byte by byte: for each cell in
// order, u16 key length, key, value type, then for an inline value or a
// tombstone its u32 length and bytes, for an overflow reference the chain's
// u32 total length and its 28-byte payload digest; BLAKE3 over all of it in
// one piece, first 28 bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "storage/crypto/blake3.hpp"
#include "storage/page/leaf_node.hpp"
#include "storage/page/page.hpp"
#include "storage/txn/merkle.hpp"

namespace viduvurar::storage {
namespace {

struct Cell {
  std::string key;
  ValueType type;
  std::vector<std::uint8_t> value;  // for an overflow reference: head page, total length
};

std::vector<std::uint8_t> overflow_ref(PageId head, std::uint32_t total) {
  std::vector<std::uint8_t> v(8);
  store_le32(v.data(), head);
  store_le32(v.data() + 4, total);
  return v;
}

// The payload digest the test gives each overflow head: its id in every byte.
MerkleDigest head_digest_of(PageId head) {
  MerkleDigest d;
  d.fill(static_cast<std::uint8_t>(head));
  return d;
}

MerkleDigest expected_digest(const std::vector<Cell>& cells) {
  std::vector<std::uint8_t> in;
  auto put = [&](const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    in.insert(in.end(), b, b + n);
  };
  for (const Cell& c : cells) {
    std::uint8_t k[2];
    store_le16(k, static_cast<std::uint16_t>(c.key.size()));
    put(k, 2);
    put(c.key.data(), c.key.size());
    const auto type = static_cast<std::uint8_t>(c.type);
    put(&type, 1);
    if (c.type == ValueType::Overflow) {
      put(c.value.data() + 4, 4);
      const MerkleDigest payload = head_digest_of(load_le32(c.value.data()));
      put(payload.data(), payload.size());
    } else {
      std::uint8_t v[4];
      store_le32(v, static_cast<std::uint32_t>(c.value.size()));
      put(v, 4);
      put(c.value.data(), c.value.size());
    }
  }
  const auto full = blake3(in);
  MerkleDigest out;
  std::copy_n(full.begin(), out.size(), out.begin());
  return out;
}

PageBody leaf_of(const std::vector<Cell>& cells) {
  PageBody body = Page::init(7, PageType::Leaf, 1);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const Cell& c = cells[i];
    const ByteView key(reinterpret_cast<const std::uint8_t*>(c.key.data()), c.key.size());
    EXPECT_TRUE(leaf_insert_at(body, i, key, c.type, ByteView(c.value))) << "cell " << i;
  }
  return body;
}

// Keys in ascending order of every length from 0 to 40 (past the short-copy
// sizes), values likewise; `count` cells.
std::vector<Cell> mixed_cells(std::size_t count, std::size_t key_len, std::size_t value_len) {
  std::vector<Cell> cells;
  for (std::size_t i = 0; i < count; ++i) {
    Cell c;
    c.key = std::string(1, static_cast<char>('A' + i / 26 % 26)) + static_cast<char>('a' + i % 26);
    c.key += std::string(key_len == SIZE_MAX ? i % 41 : key_len, static_cast<char>('0' + i % 10));
    c.type = ValueType::Inline;
    const std::size_t n = value_len == SIZE_MAX ? (i * 7) % 41 : value_len;
    for (std::size_t j = 0; j < n; ++j) c.value.push_back(static_cast<std::uint8_t>(i * 31 + j));
    cells.push_back(std::move(c));
  }
  return cells;
}

TEST(LeafDigest, MatchesTheRuleForEveryCellShape) {
  std::vector<std::pair<const char*, std::vector<Cell>>> cases;
  cases.emplace_back("empty leaf", std::vector<Cell>{});
  cases.emplace_back("one empty key, empty value", std::vector<Cell>{{"", ValueType::Inline, {}}});
  cases.emplace_back("keys and values of 0 to 40 bytes", mixed_cells(120, SIZE_MAX, SIZE_MAX));
  cases.emplace_back("one key of the largest size with a long value",
                     std::vector<Cell>{{std::string(kMaxKeySize, 'k'), ValueType::Inline,
                                        std::vector<std::uint8_t>(kMaxInlineValueSize, 0x5A)}});
  {
    // Keys and values either side of 32 bytes, the size up to which a cell
    // is staged in whole blocks; the first cells lie at the page's end,
    // where no block may be read past the body.
    std::vector<Cell> cells;
    for (std::size_t k = 29; k <= 34; ++k) {
      for (std::size_t v = 30; v <= 34; ++v) {
        Cell c;
        c.key = std::string(1, static_cast<char>('a' + cells.size() / 26)) +
                static_cast<char>('a' + cells.size() % 26) + std::string(k - 2, 'k');
        c.type = ValueType::Inline;
        c.value.assign(v, static_cast<std::uint8_t>(k * 16 + v));
        cells.push_back(std::move(c));
      }
    }
    cases.emplace_back("keys and values either side of the block size", std::move(cells));
  }
  {
    std::vector<Cell> cells = mixed_cells(60, 5, 3);
    for (std::size_t i = 0; i < cells.size(); i += 3) {
      cells[i].type = ValueType::Tombstone;
      cells[i].value.clear();
    }
    for (std::size_t i = 1; i < cells.size(); i += 3) {
      cells[i].type = ValueType::Overflow;
      cells[i].value = overflow_ref(static_cast<PageId>(100 + i), static_cast<std::uint32_t>(5000 + i));
    }
    cases.emplace_back("inline, tombstone and overflow cells interleaved", std::move(cells));
  }
  {
    // A leaf nearly full of overflow references with short keys: the hash
    // input (35 bytes and the key a cell) is about twice the leaf's bytes.
    std::vector<Cell> cells = mixed_cells(420, 0, 0);
    for (std::size_t i = 0; i < cells.size(); ++i) {
      cells[i].type = ValueType::Overflow;
      cells[i].value = overflow_ref(static_cast<PageId>(1 + i % 250), static_cast<std::uint32_t>(9000 + i));
    }
    cases.emplace_back("a full leaf of overflow references", std::move(cells));
  }
  for (const auto& [name, cells] : cases) {
    const PageBody body = leaf_of(cells);
    ASSERT_EQ(Page::cell_count(body), cells.size()) << name;
    std::size_t heads = 0;
    auto digest = leaf_node_digest(ConstPageSpan(body), [&](PageId head) -> Result<MerkleDigest, StorageError> {
      ++heads;
      return head_digest_of(head);
    });
    ASSERT_TRUE(digest.ok()) << name;
    EXPECT_EQ(*digest, expected_digest(cells)) << name;
    std::size_t overflow = 0;
    for (const Cell& c : cells) overflow += c.type == ValueType::Overflow;
    EXPECT_EQ(heads, overflow) << name;
  }
}

TEST(LeafDigest, RefusesBadOverflowReferences) {
  auto digest_of = [](const std::vector<Cell>& cells, MerkleDigest payload) {
    const PageBody body = leaf_of(cells);
    return leaf_node_digest(ConstPageSpan(body),
                            [&](PageId) -> Result<MerkleDigest, StorageError> { return payload; });
  };
  std::vector<Cell> short_ref{{"a", ValueType::Inline, {1}}, {"b", ValueType::Overflow, {1, 0, 0, 0, 9, 0, 0}}};
  auto r = digest_of(short_ref, head_digest_of(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), StorageError::Kind::CorruptOverflowChain);
  EXPECT_NE(r.error().message().find("overflow reference has 7 bytes instead of 8"), std::string::npos);

  std::vector<Cell> no_digest{{"a", ValueType::Overflow, overflow_ref(12, 9000)}};
  r = digest_of(no_digest, MerkleDigest{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), StorageError::Kind::CorruptOverflowChain);
  EXPECT_NE(r.error().message().find("has no payload digest"), std::string::npos);
}

}  // namespace
}  // namespace viduvurar::storage
