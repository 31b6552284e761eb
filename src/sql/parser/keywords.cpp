/*
 * Maps words to keyword codes and back, and groups keywords for the parser's name and alias
 * decisions. One macro list feeds it all: it expands into kEntries at compile time, from which
 * kTexts (code to spelling) and kTable (hash to entry) are derived, so a keyword added to the list
 * reaches both tables by itself. lookup_keyword folds a word to upper case while hashing it, then
 * probes kTable. The predicates build on is_reserved_for_alias: one takes words away from it,
 * another adds some.
 */
#include "sql/parser/keywords.hpp"

#include <algorithm>
#include <array>

namespace viduvurar::sql::parser {
namespace {

// Lets the list hold a keyword that cannot be an enumerator as spelled: NULL is a macro, so NULL_
// is listed and its text becomes "NULL".
constexpr std::string_view trim_underscore(std::string_view s) {
  return s.ends_with('_') ? s.substr(0, s.size() - 1) : s;
}

struct Entry {
  std::string_view text;
  Kw kw;
};

constexpr auto kEntries = [] {
  std::array<Entry, 0
#define VIDU_KW_COUNT(k) +1
             VIDU_SQL_KEYWORDS(VIDU_KW_COUNT)
#undef VIDU_KW_COUNT
             >
      a{{
#define VIDU_KW_ENTRY(k) {trim_underscore(#k), Kw::k},
          VIDU_SQL_KEYWORDS(VIDU_KW_ENTRY)
#undef VIDU_KW_ENTRY
      }};
  std::sort(a.begin(), a.end(), [](const Entry& x, const Entry& y) { return x.text < y.text; });
  return a;
}();

// Enumerators follow None without gaps, so the code itself is the index; the extra slot is for
// None.
constexpr auto kTexts = [] {
  std::array<std::string_view, kEntries.size() + 1> t{};
  t[0] = "";
  for (const auto& e : kEntries) t[static_cast<size_t>(e.kw)] = e.text;
  return t;
}();

inline char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Keywords are found through an open-addressing hash table built at compile
// time: FNV-1a over the upper-cased bytes, linear probing, slots holding an
// entry index + 1 (0 marks an empty slot). The table is a quarter full, so a
// lookup nearly always settles on its first slot.
constexpr size_t kSlots = 2048;
// This allows up to 512 keywords. It also guarantees empty slots, without which probing for an
// unknown word would never stop.
static_assert(kEntries.size() * 4 <= kSlots, "keyword table too full");

constexpr uint32_t kw_hash_step(uint32_t h, char upper_c) {
  return (h ^ static_cast<unsigned char>(upper_c)) * 16777619u;
}
constexpr uint32_t kFnvBasis = 2166136261u;

constexpr auto kTable = [] {
  std::array<uint16_t, kSlots> t{};
  for (size_t i = 0; i < kEntries.size(); ++i) {
    uint32_t h = kFnvBasis;
    // Texts are hashed as listed, without folding, so a keyword must be listed in upper case or
    // lookup_keyword would miss it.
    for (char c : kEntries[i].text) h = kw_hash_step(h, c);
    size_t slot = h & (kSlots - 1);
    while (t[slot] != 0) slot = (slot + 1) & (kSlots - 1);
    t[slot] = static_cast<uint16_t>(i + 1);
  }
  return t;
}();

}  // namespace

Kw lookup_keyword(std::string_view word) noexcept {
  constexpr size_t kMaxLen = 16;
  // The upper bound keeps buf from overflowing. A keyword of one letter or of more than 16 bytes
  // could be listed but never found.
  if (word.size() < 2 || word.size() > kMaxLen) return Kw::None;
  char buf[kMaxLen];
  uint32_t h = kFnvBasis;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = upper(word[i]);
    buf[i] = c;
    h = kw_hash_step(h, c);
  }
  const std::string_view up(buf, word.size());
  for (size_t slot = h & (kSlots - 1);; slot = (slot + 1) & (kSlots - 1)) {
    uint16_t e = kTable[slot];
    if (e == 0) return Kw::None;
    // Different words can share a slot, so the text decides; on a mismatch the probe moves on,
    // wrapping from slot 2047 to 0.
    if (kEntries[e - 1u].text == up) return kEntries[e - 1u].kw;
  }
}

std::string_view keyword_text(Kw kw) noexcept { return kTexts[static_cast<size_t>(kw)]; }

bool is_reserved_for_alias(Kw kw) noexcept {
  switch (kw) {
    case Kw::ALL:
    case Kw::AND:
    case Kw::ANY:
    case Kw::AS:
    case Kw::ASC:
    case Kw::BETWEEN:
    case Kw::CASE:
    case Kw::CHECK:
    case Kw::COLLATE:
    case Kw::CONSTRAINT:
    case Kw::CREATE:
    case Kw::CROSS:
    case Kw::DEFAULT:
    case Kw::DESC:
    case Kw::DISTINCT:
    case Kw::DO:
    case Kw::ELSE:
    case Kw::END:
    case Kw::EXCEPT:
    case Kw::FALSE:
    case Kw::FETCH:
    case Kw::FILTER:
    case Kw::FOR:
    case Kw::FOREIGN:
    case Kw::FROM:
    case Kw::FULL:
    case Kw::GROUP:
    case Kw::HAVING:
    case Kw::ILIKE:
    case Kw::IN:
    case Kw::INNER:
    case Kw::INTERSECT:
    case Kw::INTO:
    case Kw::IS:
    case Kw::ISNULL:
    case Kw::JOIN:
    case Kw::LATERAL:
    case Kw::LEFT:
    case Kw::LIKE:
    case Kw::LIMIT:
    case Kw::MINUS:
    case Kw::NATURAL:
    case Kw::NOT:
    case Kw::NOTNULL:
    case Kw::NULL_:
    case Kw::OFFSET:
    case Kw::ON:
    case Kw::OR:
    case Kw::ORDER:
    case Kw::OUTER:
    case Kw::OVER:
    case Kw::PRIMARY:
    case Kw::REFERENCES:
    case Kw::RETURNING:
    case Kw::RIGHT:
    case Kw::SELECT:
    case Kw::SET:
    case Kw::SIMILAR:
    case Kw::SOME:
    case Kw::TABLE:
    case Kw::TABLESAMPLE:
    case Kw::THEN:
    case Kw::TO:
    case Kw::TRUE:
    case Kw::UNION:
    case Kw::UNIQUE:
    case Kw::USING:
    case Kw::VALUES:
    case Kw::WHEN:
    case Kw::WHERE:
    case Kw::WINDOW:
    case Kw::WITH:
    case Kw::WITHIN:
    case Kw::AT:
    case Kw::ESCAPE: return true;
    default: return false;
  }
}

bool is_reserved_name(Kw kw) noexcept {
  switch (kw) {
    case Kw::AT:
    case Kw::ESCAPE:
    case Kw::WITHIN:
    case Kw::FILTER:
    case Kw::OVER:
    case Kw::SET:
    case Kw::MINUS: return false;
    // A word newly reserved for aliases becomes reserved here too unless it is listed above.
    default: return is_reserved_for_alias(kw);
  }
}

bool ends_implicit_alias(Kw kw) noexcept {
  switch (kw) {
    case Kw::ANTI:
    case Kw::APPLY:
    case Kw::ASOF:
    case Kw::CLUSTER:
    case Kw::CONNECT:
    case Kw::DISTRIBUTE:
    case Kw::PREWHERE:
    case Kw::QUALIFY:
    case Kw::REGEXP:
    case Kw::RLIKE:
    case Kw::SEMI:
    case Kw::SORT:
    case Kw::START:
    case Kw::SETTINGS:
    case Kw::FORMAT:
    case Kw::INTERPOLATE:
    case Kw::GLOBAL: return true;
    // Kw::None ends up as false through both switches, so a word that is no keyword can be an
    // alias.
    default: return is_reserved_for_alias(kw);
  }
}

}  // namespace viduvurar::sql::parser
