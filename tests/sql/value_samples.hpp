// Values used by several SQL value tests: a deterministic random generator
// over every kind, with the awkward corners (NaN, -0.0, infinities, extreme
// integers and intervals, embedded NULs) drawn often.
#pragma once

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sql/types/value.hpp"

namespace viduvurar::sql::testing {

// Draws pseudo-random SQL values from one seeded engine, so a failing case can be repeated from
// its seed. The scalar generators mix a short list of edge values with small ordinary ones that
// collide often, and the kind-driven generator builds on them, recursing for arrays. All
// randomness passes through one modulo draw on the shared engine. The values therefore depend on
// the order of calls as well as the seed: adding or reordering a draw changes what follows.
class ValueGen {
 public:
  explicit ValueGen(std::uint64_t seed) : rng_(seed) {}

  // About a quarter of the results are edges, a quarter are wide random numbers and half lie in
  // -1000 to 999, so equal pairs turn up often.
  std::int64_t any_int() {
    // 2^53 + 1 is the first positive integer a double cannot hold exactly; beside 2^53 it shows up
    // a comparison that goes through double.
    static constexpr std::int64_t kEdges[] = {0,
                                              1,
                                              -1,
                                              255,
                                              256,
                                              -255,
                                              -256,
                                              std::numeric_limits<std::int64_t>::max(),
                                              std::numeric_limits<std::int64_t>::min(),
                                              (1LL << 53) + 1,
                                              1LL << 53};
    switch (pick(4)) {
      case 0: return kEdges[pick(std::size(kEdges))];
      // The random shift spreads the magnitudes: a shift of 0 keeps all 64 bits, while 63 leaves
      // just 0 or -1.
      case 1: return static_cast<std::int64_t>(rng_()) >> pick(64);
      default: return static_cast<std::int64_t>(pick(2000)) - 1000;
    }
  }
  double any_real() {
    static constexpr double kEdges[] = {0.0,
                                        -0.0,
                                        1.0,
                                        -1.5,
                                        1e300,
                                        -1e300,
                                        9007199254740992.0,
                                        std::numeric_limits<double>::infinity(),
                                        -std::numeric_limits<double>::infinity(),
                                        std::numeric_limits<double>::quiet_NaN()};
    if (pick(3) == 0) return kEdges[pick(std::size(kEdges))];
    // Eighths are exact in binary, so these values carry no rounding; the range is -250.0 to
    // 249.875.
    return static_cast<double>(static_cast<std::int64_t>(pick(4000)) - 2000) / 8.0;
  }
  // Joins zero to five pieces of one to three bytes. The flag suppresses the NUL bytes; the pieces
  // come from the same list either way.
  std::string any_text(bool ascii_letters = false) {
    static constexpr const char* kPieces[] = {"a",  "B",        "z",        "Z",  "_",           " ",
                                              "\t", "\xC3\xA9", "\xC3\x89", "ab", "\xE6\x97\xA5"};
    std::string s;
    const std::size_t n = pick(6);
    for (std::size_t i = 0; i < n; ++i) {
      // The NUL is pushed as a character because appending it as a C string would add nothing.
      if (!ascii_letters && pick(10) == 0) s.push_back('\0');
      s += kPieces[pick(std::size(kPieces))];
    }
    return s;
  }
  Interval any_interval() {
    static constexpr std::int32_t kI32[] = {
        0, 1, -1, 30, 12, std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()};
    const auto i32 = [&] {
      return pick(2) ? kI32[pick(std::size(kI32))] : static_cast<std::int32_t>(pick(100)) - 50;
    };
    // A braced list is evaluated left to right, which keeps the draws in a fixed order. The last
    // part is either any integer or exactly 0, 1 or 2 days.
    return Interval{i32(), i32(), pick(2) ? any_int() : static_cast<std::int64_t>(pick(3)) * kMicrosPerDay};
  }

  // A value of the given kind; arrays hold elements of one kind (`element`).
  Value of(ValueTag tag, int depth = 0) {
    switch (tag) {
      case ValueTag::Null: return Value();
      case ValueTag::Integer: return Value::integer(any_int());
      case ValueTag::Real: return Value::real(any_real());
      case ValueTag::Text: return Value::text(any_text());
      case ValueTag::Blob: return Value::blob(any_text());
      case ValueTag::Boolean: return Value::boolean(pick(2));
      case ValueTag::Time:
        // The + 1 makes kTimeMax itself reachable, since a draw stays below its bound.
        return Value::time(static_cast<std::int64_t>(pick(static_cast<std::size_t>(kTimeMax) + 1)));
      // The cast keeps the low 32 bits, so the largest 64-bit integer becomes -1 and the smallest
      // becomes 0.
      case ValueTag::Date: return Value::date(static_cast<std::int32_t>(any_int()));
      case ValueTag::Timestamp: return Value::timestamp(any_int());
      case ValueTag::Interval: return Value::interval(any_interval());
      // This is arbitrary text, not well-formed JSON, so such a value suits code that treats the
      // payload as bytes.
      case ValueTag::Json: return Value::json(any_text());
      case ValueTag::Jsonb: return Value::jsonb(any_text());
      case ValueTag::TsVector: return Value::tsvector(any_text());
      case ValueTag::TsQuery: return Value::tsquery(any_text());
      case ValueTag::Array: {
        std::vector<Value> elems;
        // Recursion stops at depth 2, so arrays nest at most three deep. Inner arrays choose their
        // own element kind, so siblings may differ.
        const ValueTag element =
            depth < 2 && pick(4) == 0 ? ValueTag::Array : kArrayElements[pick(std::size(kArrayElements))];
        const std::size_t n = pick(4);
        for (std::size_t i = 0; i < n; ++i) elems.push_back(pick(5) == 0 ? Value() : of(element, depth + 1));
        return Value::array(std::move(elems));
      }
      case ValueTag::Vector: {
        std::vector<float> f(pick(4));
        for (float& x : f) x = static_cast<float>(any_real());
        return Value::vector(f);
      }
    }
    return Value();
  }
  // The cast needs the tags to be numbered from 0 to kValueTagCount - 1 without gaps.
  Value any() { return of(static_cast<ValueTag>(pick(kValueTagCount))); }

  // The bound must not be zero, because the remainder would be undefined. Results run from 0 to n
  // - 1.
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

 private:
  // Element kinds whose keys order like their values.
  static constexpr ValueTag kArrayElements[] = {ValueTag::Integer, ValueTag::Text, ValueTag::Date,
                                                ValueTag::Timestamp};
  std::mt19937_64 rng_;
};

}  // namespace viduvurar::sql::testing
