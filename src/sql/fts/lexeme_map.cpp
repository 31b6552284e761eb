/*
 * Builds encoded TSVECTOR values and reads them back into entry lists. One route collects lexemes
 * and positions in a LexemeMap, whose key order becomes the stored order, and then encodes it;
 * concat_tsvectors takes that route by replaying both operands into one map. text_to_tsvector
 * skips the map and writes the same layout straight from sorted lexeme groups, so a change of
 * layout has to be made in both writers and agree with TsVectorReader. TsEntryLease lends the
 * calling thread's reusable list to code that reads entries.
 */
#include "sql/fts/lexeme_map.hpp"

#include <algorithm>

#include "common/bytes.hpp"
#include "common/panic.hpp"
#include "sql/fts/lexeme_groups.hpp"
#include "sql/fts/tokenizer.hpp"

namespace viduvurar::sql {
namespace {

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

}  // namespace

Result<void, SqlError> add_lexeme_position(LexemeMap& map, std::string_view lexeme, std::uint16_t position,
                                           std::uint8_t weight) {
  if (lexeme.size() > kFtsMaxLexemeBytes) return Err{lexeme_too_long(lexeme.size())};
  // The range test comes before the map is touched, so a lexeme offered only at position 0 or past
  // 16,383 sets the flag but gets no entry.
  if (position == 0 || position >= kFtsPositionOverflow) {
    map.position_overflow = true;
    return {};
  }
  auto it = map.entries.find(lexeme);
  if (it == map.entries.end()) it = map.entries.emplace(std::string(lexeme), std::vector<std::uint16_t>{}).first;
  auto& list = it->second;
  if (list.size() >= kTsVectorMaxPositions) return {};
  const auto word = static_cast<std::uint16_t>(position | (static_cast<std::uint16_t>(weight & 3) << 14));
  // The list is ordered by position_key, not by the raw word. Position 5 with weight 3 is the word
  // 49,157 and has key 23, so it goes before position 6 with weight 0, whose key is 24 although
  // its word is only 6.
  const auto at = std::lower_bound(list.begin(), list.end(), word,
                                   [](std::uint16_t a, std::uint16_t b) { return position_key(a) < position_key(b); });
  if (at != list.end() && *at == word) return {};
  list.insert(at, word);
  return {};
}

Result<void, SqlError> add_lexeme(LexemeMap& map, std::string_view lexeme) {
  if (lexeme.size() > kFtsMaxLexemeBytes) return Err{lexeme_too_long(lexeme.size())};
  // An existing entry is left as it is, so positions already collected survive when the lexeme is
  // added again without any.
  if (map.entries.find(lexeme) == map.entries.end()) map.entries.emplace(std::string(lexeme), std::vector<std::uint16_t>{});
  return {};
}

Result<std::string, SqlError> build_tsvector_from_map(const LexemeMap& map, InterruptContext* ctx) {
  if (ctx) VIDU_TRY(ctx->poll());
  std::string out;
  out.reserve(8 + 16 * map.entries.size());
  // The header is one flag byte and a 32-bit entry count, lowest byte first: 258 lexemes without
  // overflow give 00 02 01 00 00.
  out.push_back(map.position_overflow ? 1 : 0);
  const auto n = static_cast<std::uint32_t>(map.entries.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  for (const auto& [lexeme, positions] : map.entries) {
    // The length field has 16 bits, so put16 would cut a longer lexeme's length and a reader would
    // lose its place in the records.
    if (lexeme.size() > kFtsMaxLexemeBytes) {
      if (ctx) return Err{lexeme_too_long(lexeme.size())};
      ::viduvurar::panic("FTS lexeme exceeds 65,535 bytes");
    }
    if (ctx) VIDU_TRY(ctx->poll_counted());
    put16(out, static_cast<std::uint16_t>(lexeme.size()));
    out += lexeme;
    put16(out, static_cast<std::uint16_t>(positions.size()));
    for (std::uint16_t w : positions) {
      if (ctx) VIDU_TRY(ctx->poll_counted());
      put16(out, w);
    }
  }
  if (ctx) VIDU_TRY(ctx->poll());
  return out;
}

std::string encode_tsvector(const LexemeMap& map) {
  auto r = build_tsvector_from_map(map, nullptr);
  // With a null context no poll can fail and an over-long lexeme panics instead of returning, so
  // the result holds a value here.
  return std::move(*r);
}

Result<std::vector<TsVectorEntry>, SqlError> read_tsvector_entries(std::string_view bytes, InterruptContext* ctx) {
  std::vector<TsVectorEntry> entries;
  VIDU_TRY(read_tsvector_entries_into(bytes, ctx, entries));
  return entries;
}

Result<void, SqlError> read_tsvector_entries_into(std::string_view bytes, InterruptContext* ctx,
                                                  std::vector<TsVectorEntry>& out) {
  out.clear();
  auto reader = VIDU_TRY(TsVectorReader::open(bytes));
  // A record takes at least 4 bytes, its two 16-bit counts, so the length of the input bounds the
  // reservation even when the header states a huge count.
  out.reserve(std::min<std::size_t>(reader.count(), bytes.size() / 4));
  TsVectorEntry e;
  for (std::size_t i = 0;; ++i) {
    if (ctx && i % 256 == 0) VIDU_TRY(ctx->poll());
    if (!VIDU_TRY(reader.next(e))) break;
    out.push_back(e);
  }
  return {};
}

namespace {
struct ThreadEntryList {
  std::vector<TsVectorEntry> list;
  bool busy = false;
};
thread_local ThreadEntryList t_entry_list;
constexpr std::size_t kKeptEntryCapacity = 4096;
}  // namespace

// The first live lease on a thread borrows the shared list. A nested one finds busy set and keeps
// own_, so it cannot overwrite entries the outer call is still reading.
TsEntryLease::TsEntryLease() noexcept : list_(&own_), shared_(!t_entry_list.busy) {
  if (shared_) {
    t_entry_list.busy = true;
    list_ = &t_entry_list.list;
  }
}

// A lease must end on the thread that began it, because the flag reset here is the current
// thread's. clear() keeps the storage for the next lease; a list grown past 4,096 entries is
// swapped with an empty vector, which does free it.
TsEntryLease::~TsEntryLease() {
  if (!shared_) return;
  list_->clear();
  if (list_->capacity() > kKeptEntryCapacity) std::vector<TsVectorEntry>().swap(*list_);
  t_entry_list.busy = false;
}

Result<Value, SqlError> text_to_tsvector(std::uint8_t config, std::string_view text, InterruptContext* ctx) {
  // Each group lists its positions in text order, so they ascend and the
  // first 255 are the ones the vector keeps; saturated positions (words past
  // the 16,383rd) stand at a group's tail and only mark the overflow.
  thread_local LexemeGroups groups;
  VIDU_TRY(group_text_lexemes(config, text, ctx, groups));
  if (ctx) VIDU_TRY(ctx->poll());
  bool overflow = false;
  std::uint32_t n = 0;
  // The entry count stands ahead of the records, so a first pass settles it with the same test the
  // writing loop uses to skip a group. Positions {7, 16,384} set the flag and count as an entry;
  // {16,384} alone sets the flag only.
  for (const LexemeGroups::Group& g : groups.groups) {
    if (groups.positions[g.first + g.count - 1] >= kFtsPositionOverflow) overflow = true;
    if (groups.positions[g.first] < kFtsPositionOverflow) ++n;
  }
  std::string out;
  out.reserve(8 + 8 * groups.positions.size());
  out.push_back(overflow ? 1 : 0);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  for (const LexemeGroups::Group& g : groups.groups) {
    if (groups.positions[g.first] >= kFtsPositionOverflow) continue;
    if (ctx) VIDU_TRY(ctx->poll_counted());
    put16(out, static_cast<std::uint16_t>(g.lexeme.size()));
    out += g.lexeme;
    // The number of kept positions is known only after the loop, so two bytes are held open here
    // and filled in by index, which stays valid when the string reallocates.
    const std::size_t count_at = out.size();
    put16(out, 0);
    std::uint16_t count = 0, last = 0;
    for (std::uint32_t k = 0; k < g.count; ++k) {
      const std::uint16_t w = groups.positions[g.first + k];
      if (w >= kFtsPositionOverflow) break;
      if ((count > 0 && w == last) || count >= kTsVectorMaxPositions) continue;
      put16(out, w);
      last = w;
      ++count;
    }
    out[count_at] = static_cast<char>(count & 0xFF);
    out[count_at + 1] = static_cast<char>(count >> 8);
  }
  if (ctx) VIDU_TRY(ctx->poll());
  return Value::tsvector(out);
}

Result<Value, SqlError> concat_tsvectors(std::string_view left, std::string_view right, InterruptContext* ctx) {
  if (ctx) VIDU_TRY(ctx->poll());
  auto l = VIDU_TRY(TsVectorReader::open(left));
  auto r = VIDU_TRY(TsVectorReader::open(right));
  LexemeMap map;
  std::uint64_t steps = 0;
  TsVectorEntry e;
  for (TsVectorReader* reader : {&l, &r}) {
    while (true) {
      if (ctx && steps % 256 == 0) VIDU_TRY(ctx->poll());
      if (!VIDU_TRY(reader->next(e))) break;
      ++steps;
      // A lexeme without positions would never reach the map through the position loop, so it is
      // added by name.
      if (e.positions.empty()) {
        VIDU_TRY(add_lexeme(map, e.lexeme));
        continue;
      }
      for (std::uint16_t w : e.positions) {
        if (ctx && (steps & 0xFF) == 0xFF) VIDU_TRY(ctx->poll());
        ++steps;
        VIDU_TRY(add_lexeme_position(map, e.lexeme, w & kTsPositionMask, static_cast<std::uint8_t>(w >> 14)));
      }
    }
  }
  const std::string bytes = ctx ? VIDU_TRY(build_tsvector_from_map(map, ctx)) : encode_tsvector(map);
  return Value::tsvector(bytes);
}

}  // namespace viduvurar::sql
