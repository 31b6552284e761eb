// Posting lists read from an inverted (full-text or GIN) index inside a read
// snapshot, and the list operations the inverted scan and the full-text
// select stages share.
//
// All entries of one term begin with the term prefix (term, 0x1F) and follow
// one another in row-key byte order, which for a table keyed by one INTEGER
// column is ascending numeric order; an entry's value is the term's payload
// (sql/encoding/inverted_entries.hpp). Every collector scans from the prefix
// and stops at the first key that does not begin with it; the token is
// tested before every entry and once per 256 positions of a long payload.
//
// Position words handed out by the collectors are in vector order (position,
// then weight): the stored payload is ordered by raw 16-bit value, which puts
// a weight-A word after every weight-D word, and the phrase walks need
// ascending positions.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/encoding/bytes.hpp"
#include "sql/exec/scan/posting_keys.hpp"
#include "sql/error.hpp"
#include "sql/interruptible_sort.hpp"
#include "storage/txn/read_view.hpp"

namespace viduvurar::exec {

using sql::ByteBuffer;

// One term's documents of a table keyed by one INTEGER column, with their
// position words: the k-th document's words are positions[offsets[k] ..
// offsets[k + 1]).
struct PostingList {
  std::vector<std::int64_t> ids;
  std::vector<std::uint32_t> offsets{0};
  std::vector<std::uint16_t> positions;

  PostingList();
  std::size_t size() const noexcept { return ids.size(); }
  std::span<const std::uint16_t> positions_of(std::size_t k) const noexcept {
    return std::span<const std::uint16_t>(positions).subspan(offsets[k], offsets[k + 1] - offsets[k]);
  }
};

// One document's entry of a term, by its row key bytes.
struct KeyedPositions {
  ByteBuffer key;
  std::vector<std::uint16_t> positions;
};

// Which rows of a term a collector hands out: those whose vector holds it,
// what a match over the row sees (a row whose payload records the term only
// past the positions its vector keeps, sql::payload_past_vector, does not
// hold it); or every row with an entry, candidates that a recheck of the
// filter decides, so that the recheck meets every row it would refuse.
enum class TermRows : std::uint8_t { InVector, AnyEntry };

Result<PostingKeys, sql::SqlError> collect_term_keys(storage::ReadView txn, std::string_view tree, ByteView term,
                                                     TermRows rows);
// The first row keys of one term, read as far as a caller needs them: in
// index order, and `complete` once they are all the term's (the entry after
// the last key read is another term's, or there is none).
struct TermHead {
  PostingKeys keys;
  bool complete = false;
};
// Reads `head` on from its last key until it holds `most` keys or the term
// ends: the term ends there when the entry after the `most`-th is another
// term's. A complete head, or one already holding `most` keys, is left as
// it is.
Result<void, sql::SqlError> extend_term_head(storage::ReadView txn, std::string_view tree, ByteView term,
                                             TermRows rows, std::size_t most, TermHead& head);
// The keys of `candidates` (ascending row keys) whose rows have an entry of
// `term` that `rows` counts, in their order: point reads of the index in
// ascending key order, whose leaves load in batches.
Result<PostingKeys, sql::SqlError> keep_rows_holding_term(storage::ReadView txn, std::string_view tree,
                                                          ByteView term, const PostingKeys& candidates, TermRows rows);
Result<PostingList, sql::SqlError> collect_posting_positions(storage::ReadView txn, std::string_view tree,
                                                             ByteView term);
Result<std::vector<KeyedPositions>, sql::SqlError> collect_posting_keys_positions(storage::ReadView txn,
                                                                                  std::string_view tree,
                                                                                  ByteView term);

// Puts position words in vector order: position, then weight.
void sort_vector_order(std::span<std::uint16_t> words) noexcept;

// Orders posting lists by length, shortest first; equal lengths keep their
// order (the engine's stable sort, cancellable with a token).
template <class List>
Result<std::vector<List>, sql::SqlError> sort_posting_lists(std::vector<List> lists, const CancelToken* token) {
  return sql::sort_interruptible(std::move(lists), token, [](const List& a, const List& b) {
    return a.size() <=> b.size();
  });
}

// The position of the list with the fewest entries, the first of equal ones.
template <class List>
std::size_t shortest_posting_list(const std::vector<List>& lists) noexcept {
  std::size_t best = 0;
  for (std::size_t i = 1; i < lists.size(); ++i)
    if (lists[i].size() < lists[best].size()) best = i;
  return best;
}

// The keys in both ascending lists (row keys: bytes, a proper prefix
// first), ascending. The token is tested before the first step and every
// 256th.
Result<PostingKeys, sql::SqlError> intersect_ascending(const PostingKeys& a, const PostingKeys& b,
                                                       const CancelToken* token);

}  // namespace viduvurar::exec
