// The entries of full-text and GIN indexes: terms in byte order, position
// payloads, the refusals, and the one source both kinds go through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/encoding/inverted_entries.hpp"
#include "sql/encoding/key.hpp"
#include "sql/fts/lexeme_map.hpp"
#include "sql/json/gin_entry_keys.hpp"

namespace viduvurar::sql {
namespace {

using IK = InvertedKind::Kind;

std::string text_of(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Keeps the entries in the order they arrive, so comparing with an expected list checks the
// sorting as well as the contents.
std::vector<std::string> terms(const std::vector<InvertedEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(text_of(e.term));
  return out;
}

// Gives the raw 16-bit words of a payload: position in the low 14 bits, weight in the top two. The
// weight is left in, so expected values must include it.
std::vector<std::uint16_t> words(const InvertedEntry& e) {
  std::vector<std::uint16_t> out;
  payload_positions(e.payload, out);
  return out;
}

Value vector_of(const LexemeMap& map) { return Value::tsvector(encode_tsvector(map)); }

TEST(FtsIndexEntries, TextValuesGiveOneEntryPerLexeme) {
  auto e = maintain_fts_index(Value::text("cat cat cat"), IK::Fts, 1, nullptr);
  ASSERT_TRUE(e.ok());
  ASSERT_EQ(e->size(), 1u);
  EXPECT_EQ(text_of((*e)[0].term), "cat");
  // A payload is bare 16-bit positions, low byte first, with no count in front: 1, 2, 3 become
  // 1,0, 2,0, 3,0.
  EXPECT_EQ((*e)[0].payload, (std::vector<std::uint8_t>{1, 0, 2, 0, 3, 0}));

  // The same text under two configs: 1 drops stop words and stems ("chased" gives "chase"), while
  // 0 keeps each word. Text that leaves no lexemes is a success with no entries, not an error.
  struct Case {
    const char* text;
    std::uint8_t config;
    std::vector<std::string> terms;
  } cases[] = {
      {"the and of", 1, {}},
      {"the and of", 0, {"and", "of", "the"}},
      {"Dogs chased the cats", 1, {"cat", "chase", "dog"}},
      {"", 1, {}},
  };
  for (const Case& c : cases) {
    auto r = maintain_fts_index(Value::text(c.text), IK::Fts, c.config, nullptr);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(terms(*r), c.terms) << c.text;
  }
  // A null succeeds with no entries for both kinds, ahead of any complaint about its type.
  for (IK kind : {IK::Fts, IK::Gin}) {
    auto none = maintain_fts_index(Value::null(), kind, 0, nullptr);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
  }
}

TEST(FtsIndexEntries, WordsPastTheLastPositionAreRecordedAtZero) {
  std::string text = "umbrella";
  // "umbrella" is word 1, so the word of round i is word i + 2. The loop ends at word 16399 and
  // "walrus" is word 16400, past 16383, the largest position 14 bits can hold.
  for (int i = 0; i < 16398; ++i) {
    text += " x";
    text += std::to_string(i % 50);
  }
  text += " walrus";
  auto e = maintain_fts_index(Value::text(text), IK::Fts, 1, nullptr);
  ASSERT_TRUE(e.ok());
  // A missing term is reported as a failure and gives an empty list, so the remaining checks still
  // run.
  const auto entry = [&](std::string_view term) -> std::vector<std::uint16_t> {
    for (const InvertedEntry& x : *e)
      if (text_of(x.term) == term) return words(x);
    ADD_FAILURE() << "no entry " << term;
    return {};
  };
  EXPECT_EQ(entry("walrus"), (std::vector<std::uint16_t>{0}));
  EXPECT_EQ(entry("umbrella"), (std::vector<std::uint16_t>{1}));
  // x0 occurs 328 times: every position is kept, unlike in a vector.
  EXPECT_EQ(entry("x0").size(), 328u);
  EXPECT_EQ(entry("x0").front(), 2);
}

TEST(FtsIndexEntries, VectorValuesKeepWeightBitsInRawOrder) {
  LexemeMap map;
  // Position 1 with weight 3 is stored as 1 + 49152 = 49153, and position 4 with weight 0 as plain
  // 4. Raw order therefore puts position 4 first.
  ASSERT_TRUE(add_lexeme_position(map, "big", 1, 3).ok());
  ASSERT_TRUE(add_lexeme_position(map, "big", 4, 0).ok());
  ASSERT_TRUE(add_lexeme(map, "bare").ok());
  auto e = maintain_fts_index(vector_of(map), IK::Fts, 0, nullptr);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(terms(*e), (std::vector<std::string>{"bare", "big"}));
  // A lexeme without positions still gets an entry, so the term can be found; only its payload is
  // empty.
  EXPECT_TRUE((*e)[0].payload.empty());
  EXPECT_EQ(words((*e)[1]), (std::vector<std::uint16_t>{4, 1 | (3 << 14)}));
}

// Hand-written vector bytes: flags, count, then (lexeme, words) records.
std::string raw_vector(const std::vector<std::pair<std::string, std::vector<std::uint16_t>>>& records) {
  // The single zero byte is the flags field.
  std::string out(1, '\0');
  const auto put16 = [&](std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  };
  const auto n = static_cast<std::uint32_t>(records.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  // Records go out just as given, unsorted and with repeats kept, which lets a test choose an
  // order by hand. Lexeme and word counts must fit 16 bits, since the casts would cut them.
  for (const auto& [lexeme, ws] : records) {
    put16(static_cast<std::uint16_t>(lexeme.size()));
    out += lexeme;
    put16(static_cast<std::uint16_t>(ws.size()));
    for (std::uint16_t w : ws) put16(w);
  }
  return out;
}

TEST(FtsIndexEntries, VectorPayloadsAscendByRawWord) {
  // As raw numbers A is 49152 and B is 32768, so any word with B sorts after every unweighted one
  // and before any with A: 7, then 5 | B = 32773, then 5 | A = 49157.
  constexpr std::uint16_t A = 3 << 14, B = 2 << 14;
  struct Case {
    std::vector<std::pair<std::string, std::vector<std::uint16_t>>> records;
    std::vector<std::string> terms;
    std::vector<std::vector<std::uint16_t>> words;
  } cases[] = {
      // Already ascending, with and without weights.
      {{{"a", {1, 2, 9}}, {"b", {3, 4 | A}}}, {"a", "b"}, {{1, 2, 9}, {3, 4 | A}}},
      // Weight bits put a word out of raw order; a repeat is dropped.
      {{{"a", {1 | A, 2, 2}}, {"c", {5 | B, 5 | A, 7}}}, {"a", "c"}, {{2, 1 | A}, {7, 5 | B, 5 | A}}},
      // Lexemes out of order and repeated: put in order and merged.
      {{{"b", {4}}, {"a", {2}}, {"b", {1, 4}}}, {"a", "b"}, {{2}, {1, 4}}},
  };
  for (const Case& c : cases) {
    auto e = maintain_fts_index(Value::tsvector(raw_vector(c.records)), IK::Fts, 0, nullptr);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(terms(*e), c.terms);
    // Must stop the test on a mismatch, because the loop below indexes the expected lists by entry
    // number.
    ASSERT_EQ(e->size(), c.words.size());
    for (std::size_t i = 0; i < e->size(); ++i) EXPECT_EQ(words((*e)[i]), c.words[i]) << c.terms[i];
  }
  // A truncated record is refused on either path.
  std::string cut = raw_vector({{"a", {1, 2}}});
  // Drops the high byte of the last word while the record still announces two words.
  cut.pop_back();
  EXPECT_FALSE(maintain_fts_index(Value::tsvector(cut), IK::Fts, 0, nullptr).ok());
}

TEST(FtsIndexEntries, Refusals) {
  // The setting is the text config for Fts and the operator class for Gin. The tsvector case
  // passes its length explicitly because its first byte is NUL; two bytes are short of the
  // five-byte header.
  struct Case {
    Value value;
    IK kind;
    std::uint8_t setting;
    const char* message;
  } cases[] = {
      {Value::text("cat"), IK::Fts, 2, "invalid value: unknown FTS config_id: 2"},
      {Value::integer(5), IK::Fts, 1, "unsupported: FTS index requires TEXT or TSVECTOR, got INTEGER"},
      {Value::tsvector(std::string_view("\x00\x01", 2)), IK::Fts, 0, "invalid value: truncated tsvector header"},
      {Value::text(std::string(70000, 'a')), IK::Fts, 0,
       "invalid value: FTS lexeme is 70000 bytes; the maximum is 65535"},
      {Value::text("{}"), IK::Gin, 0, "type mismatch: expected JSON or JSONB, got TEXT"},
  };
  for (const Case& c : cases) {
    auto r = maintain_fts_index(c.value, c.kind, c.setting, nullptr);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The token is cancelled before the call. JSON is not a type the Fts index accepts, so an
  // interrupted error there also shows that cancellation is noticed before the type is checked.
  CancelToken tripped;
  tripped.cancel();
  for (IK kind : {IK::Fts, IK::Gin}) {
    auto r = maintain_fts_index(Value::json("{\"a\": 1}"), kind, 0, &tripped);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_interrupted());
  }
}

TEST(GinIndexEntries, KeysAreSortedAndDistinct) {
  const Value doc = Value::json(R"({"b": 1, "a": [1, 1, "x"], "c": {"b": 1, "a": true}})");
  for (std::uint8_t ops : {0, 1}) {
    auto keys = gin_entry_keys(doc, ops, nullptr);
    ASSERT_TRUE(keys.ok());
    // Without this an empty key list would pass the loops below unchecked.
    ASSERT_FALSE(keys->empty());
    // Strictly less between neighbours proves both properties at once: a repeated key would
    // compare equal and fail.
    for (std::size_t i = 1; i < keys->size(); ++i) EXPECT_LT((*keys)[i - 1], (*keys)[i]) << int(ops);
    auto entries = maintain_fts_index(doc, IK::Gin, ops, nullptr);
    ASSERT_TRUE(entries.ok());
    ASSERT_EQ(entries->size(), keys->size());
    for (std::size_t i = 0; i < keys->size(); ++i) {
      EXPECT_EQ(text_of((*entries)[i].term), (*keys)[i]);
      EXPECT_TRUE((*entries)[i].payload.empty());
    }
  }
  auto keys = gin_entry_keys(doc, 0, nullptr);
  ASSERT_TRUE(keys.ok());
  // jsonb_ops: member names a, b, c (b twice) once each.
  std::vector<std::string> names;
  // In this operator class a key starting with byte 1 holds a member name; the byte is stripped
  // and other keys are passed over.
  for (const std::string& k : *keys)
    if (!k.empty() && k[0] == '\x01') names.push_back(k.substr(1));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(InvertedEntryKeys, TermThenSeparatorThenRowKey) {
  ByteBuffer key;
  // The term contains the separator byte itself, so splitting a key at its first 0x1F would yield
  // just "a" and not the whole term.
  const std::vector<std::uint8_t> term = {'a', 0x1F, 'b'};  // stored unescaped
  inverted_entry_key(term, std::vector<std::uint8_t>{4, 9}, key);
  EXPECT_EQ(key, (ByteBuffer{'a', 0x1F, 'b', 0x1F, 4, 9}));
  // The prefix is the term plus the separator, exactly the first four bytes of the key above, so
  // it matches that term's entries for any row key.
  EXPECT_EQ(inverted_term_prefix(term), (ByteBuffer{'a', 0x1F, 'b', 0x1F}));
  ByteBuffer seven;
  encode_key_value(Value::integer(7), seven);
  auto id = decode_integer_key(seven);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, 7);
  // Both an empty key and bytes of another shape must come back as an error, not as some number.
  for (const ByteBuffer& bad : {ByteBuffer{}, ByteBuffer{2, 'x', 0}}) {
    auto r = decode_integer_key(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid value: not an integer key");
  }
}

}  // namespace
}  // namespace viduvurar::sql
