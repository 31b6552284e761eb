// JSON helpers of the agent tests: parse a literal, write compact text.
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

inline std::string compact(const sql::JsonValue& v) {
  std::string out;
  sql::write_json_value(v, out);
  return out;
}

}  // namespace viduvurar::agent::testing
