// JSON helpers of the agent tests: parse a literal (compact text comes from
// sql::compact_json).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "llm/reply_json.hpp"
#include "sql/json/document.hpp"
#include "sql/json/render.hpp"

namespace viduvurar::agent::testing {

inline sql::JsonValue json(std::string_view text) {
  auto v = llm::read_reply_json(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : sql::JsonValue();
}

}  // namespace viduvurar::agent::testing
