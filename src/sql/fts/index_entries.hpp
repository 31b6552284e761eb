// The entries a full-text index keeps for one indexed value: one entry per
// lexeme, its payload the lexeme's position words in that value.
//
// Payload: the distinct 16-bit position words of the lexeme, ascending by
// their 16-bit value, each written little-endian (2 bytes a word, no count).
// A TEXT value's words carry no weight bits; a word whose position saturated
// at 16,384 is recorded at position 0. A TSVECTOR value's words keep their
// weight bits (so a weight-A word sorts after every weight-D word), and a
// lexeme stored without positions gives an empty payload. Readers that walk
// positions put them in vector order first (`position_key`, lexeme_map.hpp).
//
// Entries come out in ascending unsigned byte order of their terms, the
// order of the index tree. A TEXT value gives no entry for stop words or
// empty tokens; unlike a TSVECTOR, a lexeme keeps every position.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/byte_view.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/interrupt.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::sql {

struct InvertedEntry {
  std::vector<std::uint8_t> term;
  std::vector<std::uint8_t> payload;
};

// The same entries in one buffer (no allocation per entry): entry i's term
// and payload are ranges of `bytes`.
class InvertedEntryList {
 public:
  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  void clear() noexcept {
    bytes_.clear();
    items_.clear();
  }
  ByteView term(std::size_t i) const noexcept { return ByteView(bytes_).subspan(items_[i].term, items_[i].term_size); }
  ByteView payload(std::size_t i) const noexcept {
    const Item& it = items_[i];
    return ByteView(bytes_).subspan(it.term + it.term_size, it.payload_size);
  }
  // Starts entry `term`; its payload is what add_payload appends until the next entry.
  void add_term(std::string_view term);
  void add_payload(ByteView bytes);
  void add_payload_word(std::uint16_t word) {
    bytes_.push_back(static_cast<std::uint8_t>(word & 0xFF));
    bytes_.push_back(static_cast<std::uint8_t>(word >> 8));
    items_.back().payload_size += 2;
  }
  std::vector<InvertedEntry> to_entries() const;

 private:
  struct Item {
    std::uint32_t term;
    std::uint32_t term_size;
    std::uint32_t payload_size;
  };
  std::vector<std::uint8_t> bytes_;
  std::vector<Item> items_;
};

// The entries of a full-text index under configuration `config_id` (0
// simple, 1 english) for one value: NULL gives none; TEXT is tokenized;
// TSVECTOR is read record by record; any other type is Unsupported "FTS
// index requires TEXT or TSVECTOR, got {}". An unknown configuration is
// InvalidValue "unknown FTS config_id: {}". With a context the token is
// tested on entry, at the first and every 256th token, record and lexeme,
// and once more before returning.
Result<std::vector<InvertedEntry>, SqlError> fts_index_entries(const Value& value, std::uint8_t config_id,
                                                               InterruptContext* ctx);
// The same into `out` (cleared first).
Result<void, SqlError> fts_index_entries_into(const Value& value, std::uint8_t config_id, InterruptContext* ctx,
                                              InvertedEntryList& out);

// The 16-bit words of a payload (a trailing odd byte is ignored).
void payload_positions(std::span<const std::uint8_t> payload, std::vector<std::uint16_t>& out);

// Whether a payload records the lexeme only past the positions a vector keeps:
// a TEXT value's word seen nowhere before its 16,384th word (the one word 0,
// since payload words are distinct and ascending). The value's vector leaves
// such a word out, so the row does not hold the lexeme. A TSVECTOR value's
// words are never 0, and an empty payload (a stripped lexeme, a GIN key)
// records a term the row holds.
inline bool payload_past_vector(std::span<const std::uint8_t> payload) noexcept {
  return payload.size() == 2 && payload[0] == 0 && payload[1] == 0;
}

}  // namespace viduvurar::sql
