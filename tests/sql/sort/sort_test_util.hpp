// Helpers shared by the sort tests: runs with and without a token, and the
// interrupted error's text.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/cancel_token.hpp"
#include "sql/error.hpp"

namespace viduvurar::sort::testing {

inline constexpr const char* kCancelledText = "storage error: the operation was cancelled";

// Every sort is run both ways: without a token, and under one that never trips.
struct TokenMode {
  bool with_token;
  std::unique_ptr<CancelToken> token;
  explicit TokenMode(bool with) : with_token(with), token(with ? std::make_unique<CancelToken>() : nullptr) {}
  const CancelToken* get() const { return token.get(); }
  std::string name() const { return with_token ? "with token" : "without token"; }
};

template <class R>
void expect_interrupted(const R& r) {
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_interrupted());
  EXPECT_EQ(r.error().message(), kCancelledText);
}

}  // namespace viduvurar::sort::testing
