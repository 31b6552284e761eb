/*
 * Turns one TEXT or TSVECTOR value into inverted-index entries: a term for each distinct lexeme,
 * with a payload of distinct 16-bit words in ascending order. fts_index_entries_into empties the
 * caller's list and picks the path by type. Text is grouped by lexeme first; a vector is streamed
 * straight through and, if its lexemes turn out unordered, read again, sorted and merged. Both
 * paths append to one shared byte buffer, a term first and its payload right after. An error can
 * leave entries behind, so the list counts only on success.
 */
#include "sql/fts/index_entries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "sql/fts/lexeme_groups.hpp"
#include "sql/fts/tokenizer.hpp"
#include "sql/fts/tsvector.hpp"

namespace viduvurar::sql {

namespace {

// Tests the token at the first unit and every 256th.
Result<void, SqlError> poll_unit(InterruptContext* ctx, std::size_t unit) {
  if (ctx && unit % 256 == 0) return ctx->poll();
  return {};
}

// Sorts a lexeme's words ascending by their 16-bit value and drops repeats.
void sort_words(std::vector<std::uint16_t>& words) {
  // Short lists take an insertion sort, longer ones the library sort. The strict comparison leaves
  // equal words side by side, as unique needs: 5, 3, 5, 1 becomes 1, 3, 5, 5 and then 1, 3, 5.
  if (words.size() <= 20) {
    for (std::size_t i = 1; i < words.size(); ++i) {
      const std::uint16_t w = words[i];
      std::size_t j = i;
      for (; j > 0 && words[j - 1] > w; --j) words[j] = words[j - 1];
      words[j] = w;
    }
  } else {
    std::sort(words.begin(), words.end());
  }
  words.erase(std::unique(words.begin(), words.end()), words.end());
}

void append_words(const std::vector<std::uint16_t>& words, InvertedEntryList& out) {
  for (std::uint16_t w : words) out.add_payload_word(w);
}

Result<void, SqlError> text_entries(std::uint8_t config, std::string_view text, InterruptContext* ctx,
                                    InvertedEntryList& out) {
  // Each group lists its positions in text order: they ascend except the
  // saturated ones (recorded at 0), which sort_words puts first.
  thread_local LexemeGroups groups;
  // The group object is shared by all calls on this thread, so its contents must be used up before
  // the next call refills it.
  VIDU_TRY(group_text_lexemes(config, text, ctx, groups));
  std::vector<std::uint16_t> words;
  for (const LexemeGroups::Group& g : groups.groups) {
    VIDU_TRY(poll_unit(ctx, out.size()));
    out.add_term(g.lexeme);
    // Checks whether the masked words can be written without a sort. The test is strict, so a
    // repeat fails it too: 4, 9, 0 stops at the 0 and is written as 0, 4, 9, while 0, 0 is written
    // as a single 0.
    bool ascending = true;
    std::uint16_t last = 0;
    for (std::uint32_t k = 0; k < g.count && ascending; ++k) {
      const auto w = static_cast<std::uint16_t>(groups.positions[g.first + k] & 0x3FFF);
      ascending = k == 0 || last < w;
      last = w;
    }
    if (ascending) {
      for (std::uint32_t k = 0; k < g.count; ++k)
        out.add_payload_word(static_cast<std::uint16_t>(groups.positions[g.first + k] & 0x3FFF));
      continue;
    }
    words.clear();
    for (std::uint32_t k = 0; k < g.count; ++k)
      words.push_back(static_cast<std::uint16_t>(groups.positions[g.first + k] & 0x3FFF));
    sort_words(words);
    append_words(words, out);
  }
  return {};
}

// A vector whose lexemes strictly ascend (every vector the encoders write):
// one entry per record, the payload copied from the record's words when they
// already strictly ascend by 16-bit value (no weight bits out of order), else
// sorted. False when the lexemes are out of order (the caller merges them).
Result<bool, SqlError> ordered_vector_entries(std::string_view bytes, InterruptContext* ctx, InvertedEntryList& out) {
  TsVectorReader reader = VIDU_TRY(TsVectorReader::open(bytes));
  TsVectorEntry entry;
  std::string_view last;
  std::vector<std::uint16_t> words;
  for (std::size_t i = 0;; ++i) {
    VIDU_TRY(poll_unit(ctx, i));
    if (!VIDU_TRY(reader.next(entry))) break;
    // Equal lexemes fail as well, since a repeat has to be merged: ant, bee, bee stops at the
    // second bee. The entries written so far stay in `out`, and the caller must clear them.
    if (i > 0 && !(last < entry.lexeme)) return false;
    last = entry.lexeme;
    out.add_term(entry.lexeme);
    bool ascending = true;
    for (std::size_t k = 1; k < entry.positions.size() && ascending; ++k)
      ascending = entry.positions[k - 1] < entry.positions[k];
    if (ascending) {
      // The record's bytes become the payload unchanged, so both must keep the same byte order.
      // Unlike the text path, no bits are masked off here.
      const auto* p = reinterpret_cast<const std::uint8_t*>(entry.positions.raw().data());
      out.add_payload(ByteView(p, entry.positions.raw().size()));
    } else {
      words = entry.positions.to_vector();
      sort_words(words);
      append_words(words, out);
    }
  }
  // The polls of the per-lexeme pass of the general form.
  for (std::size_t i = 0; i < out.size(); ++i) VIDU_TRY(poll_unit(ctx, i));
  return true;
}

Result<void, SqlError> vector_entries(std::string_view bytes, InterruptContext* ctx, InvertedEntryList& out) {
  if (VIDU_TRY(ordered_vector_entries(bytes, ctx, out))) return {};
  // Drops what the ordered pass wrote before it gave up; without this, those terms would appear
  // twice.
  out.clear();
  TsVectorReader reader = VIDU_TRY(TsVectorReader::open(bytes));
  struct Lexeme {
    std::string_view text;
    std::vector<std::uint16_t> words;
  };
  std::vector<Lexeme> lexemes;
  lexemes.reserve(reader.count());
  TsVectorEntry entry;
  bool ordered = true;
  for (std::size_t i = 0;; ++i) {
    VIDU_TRY(poll_unit(ctx, i));
    if (!VIDU_TRY(reader.next(entry))) break;
    if (!lexemes.empty() && !(lexemes.back().text < entry.lexeme)) ordered = false;
    lexemes.push_back(Lexeme{entry.lexeme, entry.positions.to_vector()});
  }
  // A well-formed vector holds distinct lexemes in ascending order; any
  // other is put in order and its repeated lexemes merged.
  if (!ordered) {
    std::stable_sort(lexemes.begin(), lexemes.end(), [](const Lexeme& a, const Lexeme& b) { return a.text < b.text; });
    std::vector<Lexeme> merged;
    for (Lexeme& l : lexemes) {
      // After the sort, repeats are neighbours, so comparing with the last merged lexeme is
      // enough. Words 3, 1 and 3, 2 of one lexeme join as 3, 1, 3, 2, and sort_words below makes
      // them 1, 2, 3.
      if (!merged.empty() && merged.back().text == l.text) {
        merged.back().words.insert(merged.back().words.end(), l.words.begin(), l.words.end());
      } else {
        merged.push_back(std::move(l));
      }
    }
    lexemes = std::move(merged);
  }
  for (std::size_t i = 0; i < lexemes.size(); ++i) {
    VIDU_TRY(poll_unit(ctx, i));
    sort_words(lexemes[i].words);
    out.add_term(lexemes[i].text);
    append_words(lexemes[i].words, out);
  }
  return {};
}

}  // namespace

void InvertedEntryList::add_term(std::string_view term) {
  // The offset is taken before the term's bytes go in, so it marks where the term starts.
  items_.push_back(Item{static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(term.size()), 0});
  bytes_.insert(bytes_.end(), term.begin(), term.end());
}

// Extends the last item, so add_term must have been called before, and a payload must be complete
// before the next term is added.
void InvertedEntryList::add_payload(ByteView bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  items_.back().payload_size += static_cast<std::uint32_t>(bytes.size());
}

std::vector<InvertedEntry> InvertedEntryList::to_entries() const {
  std::vector<InvertedEntry> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) {
    const ByteView t = term(i), p = payload(i);
    out.push_back(InvertedEntry{std::vector<std::uint8_t>(t.begin(), t.end()), std::vector<std::uint8_t>(p.begin(), p.end())});
  }
  return out;
}

Result<void, SqlError> fts_index_entries_into(const Value& value, std::uint8_t config_id, InterruptContext* ctx,
                                              InvertedEntryList& out) {
  out.clear();
  if (ctx) VIDU_TRY(ctx->poll());
  // Tested before the value's type, so an unknown configuration fails even for NULL or a vector,
  // neither of which uses it.
  if (config_id >= 2) return Err{SqlError::invalid_value(fmt::format("unknown FTS config_id: {}", config_id))};
  switch (value.tag()) {
    // NULL succeeds with no entries.
    case ValueTag::Null: break;
    case ValueTag::Text: VIDU_TRY(text_entries(config_id, value.as_text(), ctx, out)); break;
    case ValueTag::TsVector: VIDU_TRY(vector_entries(value.as_bytes(), ctx, out)); break;
    default:
      return Err{SqlError::unsupported(
          fmt::format("FTS index requires TEXT or TSVECTOR, got {}", fmt_data_type(type_of(value))))};
  }
  if (ctx) VIDU_TRY(ctx->poll());
  return {};
}

Result<std::vector<InvertedEntry>, SqlError> fts_index_entries(const Value& value, std::uint8_t config_id,
                                                               InterruptContext* ctx) {
  InvertedEntryList list;
  VIDU_TRY(fts_index_entries_into(value, config_id, ctx, list));
  return list.to_entries();
}

void payload_positions(std::span<const std::uint8_t> payload, std::vector<std::uint16_t>& out) {
  out.clear();
  // Words are read low byte first: the bytes 5, 1 give 5 + 256 = 261. An odd last byte is not
  // read.
  const std::size_t n = payload.size() / 2;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(static_cast<std::uint16_t>(payload[2 * i] | (payload[2 * i + 1] << 8)));
}

}  // namespace viduvurar::sql
