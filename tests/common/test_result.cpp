/*
 * Tests Result's error path and misuse checks through small digit and parity helpers, then the
 * moves of the secret types. Helpers that fail with OuterError call ones that fail with
 * InnerError, so VIDU_TRY must convert the error as it returns early.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/result.hpp"
#include "common/secret.hpp"

namespace viduvurar {
namespace {

struct InnerError {
  int code;
};
struct OuterError {
  std::string text;
  OuterError(std::string t) : text(std::move(t)) {}                      // NOLINT
  // Carries the code into the text, so a test can tell that the error came through this
  // conversion.
  OuterError(InnerError e) : text("inner " + std::to_string(e.code)) {}  // NOLINT
};

Result<int, InnerError> parse_digit(char c) {
  if (c < '0' || c > '9') return Err{InnerError{c}};
  return c - '0';
}

Result<int, OuterError> sum_digits(const std::string& s) {
  int total = 0;
  // The first non-digit ends the function, dropping the partial total: "1x3" adds 1, then fails at
  // 'x', whose code is 120.
  for (char c : s) total += VIDU_TRY(parse_digit(c));
  return total;
}

Result<void, OuterError> require_even(int v) {
  if (v % 2) return Err{OuterError("odd")};
  return {};
}

Result<std::unique_ptr<int>, InnerError> boxed(int v) { return std::make_unique<int>(v); }

Result<int, OuterError> unbox_even(int v) {
  // A unique_ptr can't be copied, so this compiles only if the value is moved out of the Result.
  auto p = VIDU_TRY(boxed(v));
  VIDU_TRY(require_even(*p));
  return *p;
}

TEST(Result, PropagatesAndConvertsErrors) {
  auto ok = sum_digits("123");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 6);
  auto bad = sum_digits("1x3");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "inner 120");
}

TEST(Result, VoidResultsAndMoveOnlyValues) {
  EXPECT_EQ(unbox_even(4).value(), 4);
  EXPECT_EQ(unbox_even(3).error().text, "odd");
}

TEST(Result, MisuseIsAnInternalFailure) {
  Result<int, InnerError> r = Err{InnerError{1}};
  EXPECT_THROW((void)r.value(), InternalFailure);
  Result<int, InnerError> s = 5;
  EXPECT_THROW((void)s.error(), InternalFailure);
}

TEST(Secret, ZeroedOnClearAndMove) {
  SecretBytes a = SecretBytes::from("hunter2");
  EXPECT_EQ(a.view(), "hunter2");
  SecretBytes b = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.view(), "hunter2");
  SecretKey32 k;
  k[0] = 7;
  SecretKey32 m = std::move(k);
  // Reading k after the move is deliberate: a move that merely copied the bytes would leave 7
  // here.
  EXPECT_EQ(k[0], 0);
  EXPECT_EQ(m[0], 7);
}

}  // namespace
}  // namespace viduvurar
