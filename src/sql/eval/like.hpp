// LIKE: value [NOT] LIKE pattern [ESCAPE e], matched over Unicode scalar
// values with ASCII-only case folding ("%" any run, "_" one character).
// Collations do not apply. One pass with a single backtrack point (the most
// recent "%"), so the work is at most proportional to the two lengths'
// product; patterns are limited to 10,000 bytes.
//
// An escape character protects the character after it; an escape character
// that ends the pattern is an ordinary pattern character. After the text is
// consumed, only unprotected "%" may remain in the pattern for a match.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::eval {

inline constexpr std::size_t kMaxLikePatternBytes = 10'000;

Result<sql::Value, sql::SqlError> eval_like(const sql::Value& value, const sql::Value& pattern,
                                            const sql::Value* escape, bool negated);

// A constant pattern prepared once for many texts: an ASCII pattern
// without "_" (and no ESCAPE) is a list of literal runs separated by "%",
// so matching is an anchored test of the first and last runs and a
// left-to-right search of the middle ones, with the same ASCII folding.
// Byte matching equals character matching here: an ASCII pattern byte only
// ever meets an ASCII text byte, and UTF-8 (or the invalid-sequence
// grouping of the matcher) never makes an ASCII byte part of a longer
// character. `prepare` answers nothing for any other pattern.
class LikeRuns {
 public:
  static std::optional<LikeRuns> prepare(std::string_view pattern);
  bool matches(std::string_view text) const noexcept;

 private:
  std::vector<std::string> runs_;  // folded; empty runs dropped
  bool wildcard_ = false;          // the pattern has a "%"
  bool anchored_start_ = false;    // the first run starts the pattern
  bool anchored_end_ = false;      // the last run ends the pattern
};

}  // namespace viduvurar::eval
