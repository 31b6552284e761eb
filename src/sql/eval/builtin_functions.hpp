// The scalar functions the dispatcher computes itself: numeric, comparison,
// string and type functions, and RANDOM. The dispatcher has evaluated the
// arguments, checked their count and applied the NULL rule before any of
// these runs; the argument checks that belong to the function are made here.
//
// String functions read non-TEXT arguments through their text form
// (render_binary_value); character counts and positions count Unicode scalar
// values, BLOB functions count bytes; UPPER and LOWER change ASCII letters only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/cancel_token.hpp"
#include "sql/eval/collation.hpp"
#include "sql/eval/function_names.hpp"

namespace viduvurar::eval {

// Numeric and comparison functions (ABS .. GREATEST except RANDOM).
ValueResult eval_numeric_function(ScalarFunction f, std::span<const sql::Value> args, OptCollation collation);
// String and type functions (HEX .. TYPEOF).
ValueResult eval_string_function(ScalarFunction f, std::span<const sql::Value> args,
                                 const CancelToken* cancel);

// The calling thread's next RANDOM value; never the smallest INTEGER.
std::int64_t random_int64();
// SipHash-1-3 under the key (0, 0) of two little-endian 64-bit words.
std::uint64_t siphash13_two_words(std::uint64_t a, std::uint64_t b);

// (skip, take) of SUBSTR over `total` units; `length` absent means to the end.
struct SubstrWindow {
  std::int64_t skip;
  std::int64_t take;
};
SubstrWindow substr_window(std::int64_t total, std::int64_t start,
                           std::optional<std::int64_t> length) noexcept;

}  // namespace viduvurar::eval
