#include "sql/parser/keywords.hpp"

#include <algorithm>
#include <array>

namespace viduvurar::sql::parser {
namespace {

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

constexpr auto kTexts = [] {
  std::array<std::string_view, kEntries.size() + 1> t{};
  t[0] = "";
  for (const auto& e : kEntries) t[static_cast<size_t>(e.kw)] = e.text;
  return t;
}();

inline char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Compares an arbitrary-case word with an upper-case keyword.
inline int compare_upper(std::string_view word, std::string_view kw) {
  size_t n = std::min(word.size(), kw.size());
  for (size_t i = 0; i < n; ++i) {
    char a = upper(word[i]);
    if (a != kw[i]) return static_cast<unsigned char>(a) < static_cast<unsigned char>(kw[i]) ? -1 : 1;
  }
  if (word.size() == kw.size()) return 0;
  return word.size() < kw.size() ? -1 : 1;
}

// For each first letter, the range of entries that start with it.
constexpr auto kLetterRanges = [] {
  std::array<std::pair<uint16_t, uint16_t>, 26> r{};
  for (size_t i = 0; i < kEntries.size(); ++i) {
    size_t l = static_cast<size_t>(kEntries[i].text[0] - 'A');
    if (r[l].second == 0) r[l].first = static_cast<uint16_t>(i);
    r[l].second = static_cast<uint16_t>(i + 1);
  }
  return r;
}();

}  // namespace

Kw lookup_keyword(std::string_view word) noexcept {
  if (word.size() < 2 || word.size() > 16) return Kw::None;
  char first = upper(word[0]);
  if (first < 'A' || first > 'Z') return Kw::None;
  auto [lo_, hi_] = kLetterRanges[static_cast<size_t>(first - 'A')];
  size_t lo = lo_, hi = hi_;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    int c = compare_upper(word, kEntries[mid].text);
    if (c == 0) return kEntries[mid].kw;
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return Kw::None;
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
    default: return is_reserved_for_alias(kw);
  }
}

}  // namespace viduvurar::sql::parser
