#include "sql/fts/lexeme_groups.hpp"

#include <algorithm>

#include "sql/fts/ascii_words.hpp"
#include "sql/fts/word_memo.hpp"

namespace viduvurar::sql {
namespace {

// Token t of the ASCII path: its lexeme id above its 16-bit position.
std::uint64_t pack(std::uint32_t lexeme, std::uint16_t position) noexcept {
  return (static_cast<std::uint64_t>(lexeme) << 16) | position;
}

// The lexeme ids and positions of ASCII text, in text order: the word loop of
// the tokenizer's ASCII path, each word looked up in the word memory.
Result<void, SqlError> ascii_tokens(WordMemo& memo, std::string_view text, InterruptContext* ctx,
                                    std::vector<std::uint64_t>& out) {
  std::uint64_t words = 0;
  std::uint32_t emitted = 0;
  return for_each_ascii_word(text, ctx, words, [&](std::string_view word) -> Result<void, SqlError> {
    const std::uint32_t id = memo.lexeme_of(word);
    if (id == WordMemo::kNoLexeme) return {};  // an empty stem uses no position
    ++emitted;
    if (id == WordMemo::kStopWord) return {};
    const std::size_t size = memo.lexeme(id).size();
    if (size > kFtsMaxLexemeBytes) return Err{lexeme_too_long(size)};
    out.push_back(pack(id, static_cast<std::uint16_t>(std::min<std::uint32_t>(emitted, kFtsPositionOverflow))));
    return {};
  });
}

// Per thread: which group a lexeme id joined in the current call (`stamp`
// equal to the call's generation), so grouping needs no hashing.
struct GroupSlots {
  std::vector<std::uint32_t> stamp;
  std::vector<std::uint32_t> group;
  std::uint32_t generation = 0;

  void begin(std::size_t ids) {
    if (++generation == 0) {
      std::fill(stamp.begin(), stamp.end(), 0);
      generation = 1;
    }
    if (stamp.size() < ids) {
      stamp.resize(ids, 0);
      group.resize(ids, 0);
    }
  }
};

void sort_groups(LexemeGroups& out) {
  std::sort(out.groups.begin(), out.groups.end(),
            [](const LexemeGroups::Group& a, const LexemeGroups::Group& b) { return a.lexeme < b.lexeme; });
}

}  // namespace

Result<void, SqlError> group_text_lexemes(std::uint8_t config, std::string_view text, InterruptContext* ctx,
                                          LexemeGroups& out) {
  if (!is_ascii(text)) return group_text_lexemes_general(config, text, ctx, out);
  if (ctx) VIDU_TRY(ctx->poll());
  WordMemo& memo = WordMemo::for_thread(config);
  memo.trim();
  out.groups.clear();
  out.positions.clear();
  out.tokens.clear();
  std::vector<std::uint64_t>& tokens = out.scratch;
  tokens.clear();
  VIDU_TRY(ascii_tokens(memo, text, ctx, tokens));
  if (ctx) VIDU_TRY(ctx->poll());

  // Count each lexeme's tokens, give each group its stretch of positions,
  // then fill the stretches in text order.
  thread_local GroupSlots slots;
  slots.begin(memo.lexeme_count());
  for (const std::uint64_t t : tokens) {
    const auto id = static_cast<std::uint32_t>(t >> 16);
    if (slots.stamp[id] != slots.generation) {
      slots.stamp[id] = slots.generation;
      slots.group[id] = static_cast<std::uint32_t>(out.groups.size());
      out.groups.push_back(LexemeGroups::Group{memo.lexeme(id), 0, 0});
    }
    ++out.groups[slots.group[id]].count;
  }
  std::uint32_t offset = 0;
  for (LexemeGroups::Group& g : out.groups) {
    g.first = offset;
    offset += g.count;
    g.count = 0;
  }
  out.positions.resize(offset);
  for (const std::uint64_t t : tokens) {
    LexemeGroups::Group& g = out.groups[slots.group[static_cast<std::uint32_t>(t >> 16)]];
    out.positions[g.first + g.count++] = static_cast<std::uint16_t>(t & 0xFFFF);
  }
  sort_groups(out);
  return {};
}

Result<void, SqlError> group_text_lexemes_general(std::uint8_t config, std::string_view text, InterruptContext* ctx,
                                                  LexemeGroups& out) {
  out.groups.clear();
  out.positions.clear();
  out.tokens = VIDU_TRY(tokenize_fts(config, text, ctx));
  std::vector<std::uint32_t> members;
  members.reserve(out.tokens.size());
  for (std::size_t i = 0; i < out.tokens.size(); ++i) {
    if (ctx && i % 256 == 0) VIDU_TRY(ctx->poll());
    const FtsToken& t = out.tokens[i];
    if (t.is_stop_word || t.text.empty()) continue;
    members.push_back(static_cast<std::uint32_t>(i));
  }
  TokenGroups groups;
  group_tokens(out.tokens, members, groups);
  out.positions.reserve(members.size());
  for (const std::uint32_t head : groups.heads) {
    LexemeGroups::Group g{out.tokens[head].text, static_cast<std::uint32_t>(out.positions.size()), 0};
    for (std::uint32_t t = head; t != kNoToken; t = groups.next[t]) {
      out.positions.push_back(out.tokens[t].position);
      ++g.count;
    }
    out.groups.push_back(g);
  }
  return {};
}

}  // namespace viduvurar::sql
