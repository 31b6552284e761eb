/*
 * Reads the entries of one term out of an inverted index into row-key lists or position lists, and
 * narrows key lists by a further term or by one another. The collectors of a whole term share
 * scan_term, which walks the term's prefix and passes row key and payload to a callback.
 * extend_term_head runs its own scan so that it can stop early and resume, and
 * keep_rows_holding_term uses point reads for candidates already known. The callbacks copy the
 * bytes they keep instead of storing the views they are given.
 */
#include "sql/exec/scan/posting_lists.hpp"

#include <algorithm>

#include "sql/encoding/inverted_entries.hpp"
#include "sql/encoding/key_int_form.hpp"
#include "sql/exec/scan/scan_keys.hpp"
#include "sql/fts/lexeme_map.hpp"

namespace viduvurar::exec {

namespace {

using sql::SqlError;
using storage::ScanStep;
using Step = Result<ScanStep, SqlError>;

// Appends a payload's words in vector order, testing the token once per 256
// words of a long payload.
Result<void, SqlError> append_positions(ByteView payload, std::vector<std::uint16_t>& out, const CancelToken* token) {
  // Two bytes make one word, low byte first: 0x05 0x40 reads as 0x4005, position 5 with weight
  // bits 01. An odd last byte is ignored.
  const std::size_t n = payload.size() / 2;
  // The caller may pass a vector that already holds other documents' words, so the sort below must
  // start here or it would mix documents.
  const std::size_t first = out.size();
  bool weighted = false;
  for (std::size_t i = 0; i < n; ++i) {
    // Word 0 is left out because the scan has just tested the token for this entry.
    if (i != 0 && i % 256 == 0 && sql::token_tripped(token)) return Err{SqlError::interrupted()};
    const auto w = static_cast<std::uint16_t>(payload[2 * i] | (payload[2 * i + 1] << 8));
    weighted = weighted || (w >> 14) != 0;
    out.push_back(w);
  }
  // Words without weight bits are already in position order.
  if (weighted) sort_vector_order(std::span<std::uint16_t>(out).subspan(first));
  return {};
}

// Scans the entries of `term` and hands each (row key, payload) to `take`.
template <class Take>
Result<void, SqlError> scan_term(storage::ReadView txn, std::string_view tree, ByteView term, Take&& take) {
  // The callback sees the row key with this prefix cut off, and an error it returns ends the scan.
  const ByteBuffer prefix = sql::inverted_term_prefix(term);
  return txn.for_each_from<SqlError, storage::ScanPoll::PerEntry>(
      tree, prefix, [&](ByteView key, ByteView value) -> Step {
        if (!key_has_prefix(key, prefix)) return ScanStep::Stop;
        VIDU_TRY(take(key.subspan(prefix.size()), value));
        return ScanStep::Continue;
      });
}

}  // namespace

// The offsets get one more place than the ids because they start with a 0 that belongs to no
// document.
PostingList::PostingList() {
  ids.reserve(1024);
  offsets.reserve(1025);
  positions.reserve(2048);
}

// Up to 20 words are sorted by insertion, longer runs by std::sort. The stored order 0x0003,
// 0x4002 becomes 0x4002, 0x0003, since position 2 comes before position 3 whatever the weight.
void sort_vector_order(std::span<std::uint16_t> words) noexcept {
  const auto before = [](std::uint16_t a, std::uint16_t b) { return sql::position_key(a) < sql::position_key(b); };
  if (words.size() <= 20) {
    for (std::size_t i = 1; i < words.size(); ++i) {
      const std::uint16_t w = words[i];
      std::size_t j = i;
      for (; j > 0 && before(w, words[j - 1]); --j) words[j] = words[j - 1];
      words[j] = w;
    }
    return;
  }
  std::sort(words.begin(), words.end(), before);
}

// The position collectors keep every entry: their phrase walks never use
// position 0 and tell a word past the vector apart themselves.
Result<PostingKeys, SqlError> collect_term_keys(storage::ReadView txn, std::string_view tree, ByteView term,
                                                TermRows rows) {
  PostingKeys out;
  VIDU_TRY(scan_term(txn, tree, term, [&](ByteView row_key, ByteView payload) -> Result<void, SqlError> {
    // With AnyEntry the payload is not looked at. A term without entries gives an empty list, not
    // an error.
    if (rows == TermRows::AnyEntry || !sql::payload_past_vector(payload)) out.push_back(row_key);
    return {};
  }));
  return out;
}

Result<void, SqlError> extend_term_head(storage::ReadView txn, std::string_view tree, ByteView term, TermRows rows,
                                        std::size_t most, TermHead& head) {
  // Also covers a `most` of 0, which reads nothing and leaves `complete` as it was.
  if (head.complete || head.keys.size() >= most) return {};
  const ByteBuffer prefix = sql::inverted_term_prefix(term);
  ByteBuffer start = prefix;
  // Resumed at the last key read, which is passed over again.
  const bool resumed = !head.keys.empty();
  // A copy: the keys read on grow the buffer the head's views point into.
  ByteBuffer last;
  if (resumed) last.assign(head.keys.back().begin(), head.keys.back().end());
  // With an empty head this adds nothing, and the scan starts at the term's first entry.
  start.insert(start.end(), last.begin(), last.end());
  bool longer = false;
  VIDU_TRY((txn.for_each_from<SqlError, storage::ScanPoll::PerEntry>(
      tree, start, [&](ByteView key, ByteView value) -> Step {
        if (!key_has_prefix(key, prefix)) return ScanStep::Stop;
        const ByteView row_key = key.subspan(prefix.size());
        if (resumed && !row_key_bytes_before(last, row_key)) return ScanStep::Continue;
        // Tested before the row filter, so one entry beyond a full head proves the term may go on,
        // even an entry InVector would drop. With `most` 2, a third entry leaves the head
        // incomplete, while a term of exactly two runs into the foreign prefix and is complete.
        if (head.keys.size() == most) {
          longer = true;
          return ScanStep::Stop;
        }
        if (rows == TermRows::AnyEntry || !sql::payload_past_vector(value)) head.keys.push_back(row_key);
        return ScanStep::Continue;
      })));
  // Not reached when the scan fails: the head then stays incomplete but keeps the keys read so
  // far, and a later call resumes after them.
  head.complete = !longer;
  return {};
}

Result<PostingKeys, SqlError> keep_rows_holding_term(storage::ReadView txn, std::string_view tree, ByteView term,
                                                     const PostingKeys& candidates, TermRows rows) {
  const std::size_t n = candidates.size();
  if (n == 0) return PostingKeys();
  const ByteBuffer prefix = sql::inverted_term_prefix(term);
  // The entry keys side by side: the i-th is flat[ends[i - 1] .. ends[i]).
  ByteBuffer flat;
  std::vector<std::size_t> ends(n);
  // Reserved to the exact total. With a 4-byte prefix and candidates of 1 and 2 bytes, the ends
  // are 5 and 11.
  flat.reserve(n * prefix.size() + candidates.byte_size());
  for (std::size_t i = 0; i < n; ++i) {
    const ByteView c = candidates[i];
    flat.insert(flat.end(), prefix.begin(), prefix.end());
    flat.insert(flat.end(), c.begin(), c.end());
    ends[i] = flat.size();
  }
  const auto key_of = [&](std::size_t i) {
    const std::size_t from = i == 0 ? 0 : ends[i - 1];
    return ByteView(flat).subspan(from, ends[i] - from);
  };
  PostingKeys out;
  out.reserve(n, candidates.byte_size());
  std::size_t at = 0;  // the found keys come in the order asked
  std::vector<std::uint8_t> buffer;
  // Candidates without an entry are not reported, so `at` moves forward to the one that equals the
  // found key. If the second of three is missing, the second callback steps from 1 to 2 and keeps
  // candidate 2. This relies on the found keys arriving in the order of the candidates.
  VIDU_TRY(txn.get_each_ahead<SqlError>(tree, n, key_of, key_of, buffer, [&](ByteView key, ByteView value) {
    while (at < n && !std::ranges::equal(key, key_of(at))) ++at;
    if (at < n) {
      if (rows == TermRows::AnyEntry || !sql::payload_past_vector(value)) out.push_back(candidates[at]);
      ++at;
    }
    return ScanStep::Continue;
  }));
  return out;
}

Result<PostingKeys, SqlError> intersect_ascending(const PostingKeys& a, const PostingKeys& b,
                                                  const CancelToken* token) {
  PostingKeys out;
  // The result can exceed neither input in keys or bytes, so the smaller of each is room enough.
  out.reserve(std::min(a.size(), b.size()), std::min(a.byte_size(), b.byte_size()));
  std::size_t i = 0, j = 0;
  std::uint64_t steps = 0;
  while (i < a.size() && j < b.size()) {
    if (steps++ % 256 == 0 && sql::token_tripped(token)) return Err{SqlError::interrupted()};
    const ByteView x = a[i], y = b[j];
    // Neither key before the other means they are equal. For 1, 3, 5 and 3, 4, 5 the walk drops 1,
    // keeps 3, drops 4 and keeps 5. Unsorted input would lose matches.
    if (row_key_bytes_before(x, y)) {
      ++i;
    } else if (row_key_bytes_before(y, x)) {
      ++j;
    } else {
      out.push_back(x);
      ++i;
      ++j;
    }
  }
  return out;
}

Result<PostingList, SqlError> collect_posting_positions(storage::ReadView txn, std::string_view tree,
                                                        ByteView term) {
  PostingList out;
  const CancelToken* token = txn.cancel().get();
  VIDU_TRY(scan_term(txn, tree, term, [&](ByteView row_key, ByteView payload) -> Result<void, SqlError> {
    std::int64_t id = 0;
    // A key the first reader does not accept goes to the full decoder, whose error ends the
    // collection.
    if (!sql::read_integer_key(row_key, id)) id = VIDU_TRY(sql::decode_integer_key(row_key));
    out.ids.push_back(id);
    VIDU_TRY(append_positions(payload, out.positions, token));
    // Taken after the words are appended, so it is this document's end and the next one's start:
    // documents of 2 and 3 words give offsets 0, 2, 5.
    out.offsets.push_back(static_cast<std::uint32_t>(out.positions.size()));
    return {};
  }));
  return out;
}

Result<std::vector<KeyedPositions>, SqlError> collect_posting_keys_positions(storage::ReadView txn,
                                                                             std::string_view tree, ByteView term) {
  std::vector<KeyedPositions> out;
  const CancelToken* token = txn.cancel().get();
  VIDU_TRY(scan_term(txn, tree, term, [&](ByteView row_key, ByteView payload) -> Result<void, SqlError> {
    // Each entry has its own position vector here, so no offsets are needed.
    KeyedPositions e;
    e.key.assign(row_key.begin(), row_key.end());
    VIDU_TRY(append_positions(payload, e.positions, token));
    out.push_back(std::move(e));
    return {};
  }));
  return out;
}

}  // namespace viduvurar::exec
