// The entries of many rows for one inverted (full-text or GIN) index,
// gathered row by row and written in index key order.
//
// Rows are added in primary-key order (a table scan's order); each row's
// entries come from maintain_fts_index. Terms are interned, so an entry
// costs a term number, its row number and its payload's place in one
// arena. Writing orders the entries by term bytes (a counting sort over the
// terms' ranks keeps each term's rows in their added order, which is
// primary-key byte order) and writes term ‖ 0x1F ‖ primary key in
// ascending key order: into an empty tree by the storage engine's sorted
// bulk load, otherwise entry by entry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_view.hpp"
#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/encoding/bytes.hpp"
#include "sql/error.hpp"
#include "sql/fts/index_entries.hpp"
#include "sql/fts/string_table.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::catalog {

class InvertedBuild {
 public:
  // One row's entries (terms distinct); `primary_key` the row's key bytes.
  void add_row(ByteView primary_key, const sql::InvertedEntryList& entries);
  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }

  // Every entry's key and payload, in ascending key order; the token is
  // tested before the first entry and every 256th.
  template <class Fn>
  Result<void, sql::SqlError> for_each_in_key_order(const CancelToken* cancel, Fn&& fn) const;

  // Inserts every entry into `tree`.
  Result<void, sql::SqlError> write(storage::WriteTxn& txn, std::string_view tree, const CancelToken* cancel) const;

 private:
  struct Entry {
    std::uint32_t term = 0;
    std::uint32_t row = 0;
    std::uint32_t payload = 0;  // offset in arena_
    std::uint32_t payload_len = 0;
  };
  std::vector<std::uint32_t> key_order() const;
  // Whether ordering by term bytes, then row, is ascending entry-key order:
  // true unless a term holds a byte at or below the 0x1F that ends it (a
  // GIN key may), where a shorter term's keys can fall after a longer one's.
  bool term_order_is_key_order() const;

  sql::StringTable terms_;                     // term bytes by term number
  std::vector<std::uint32_t> row_offsets_{0};  // row r's key bytes: keys_[row_offsets_[r] .. [r + 1])
  sql::ByteBuffer keys_;
  sql::ByteBuffer arena_;
  std::vector<Entry> entries_;
};

template <class Fn>
Result<void, sql::SqlError> InvertedBuild::for_each_in_key_order(const CancelToken* cancel, Fn&& fn) const {
  const std::vector<std::uint32_t> order = key_order();
  sql::ByteBuffer key;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i % 256 == 0 && cancel && cancel->is_cancelled()) return Err{sql::SqlError::interrupted()};
    const Entry& e = entries_[order[i]];
    const std::string_view term = terms_.at(e.term);
    key.assign(term.begin(), term.end());
    key.push_back(0x1F);
    key.insert(key.end(), keys_.begin() + row_offsets_[e.row], keys_.begin() + row_offsets_[e.row + 1]);
    VIDU_TRY(fn(ByteView(key), ByteView(arena_).subspan(e.payload, e.payload_len)));
  }
  return {};
}

}  // namespace viduvurar::catalog
