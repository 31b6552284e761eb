// JSON and JSONB through the value layer's casts, as statements use them.
#include <gtest/gtest.h>

#include <string>

#include "json_test_util.hpp"
#include "sql/convert/cast.hpp"

namespace viduvurar::sql {
namespace {

using testing::with_and_without_token;

const DataType kText = DataType::of(ValueTag::Text), kJson = DataType::of(ValueTag::Json),
               kJsonb = DataType::of(ValueTag::Jsonb);

// The JSONB result of the first cast feeds the second, so the expected text shows what the binary
// form keeps: 1.50 returns as 1.5, 1E5 as 100000.0, and of the two "b" members only the last one,
// 3, remains.
TEST(JsonCasts, TextToJsonbAndBackNormalizes) {
  struct Case {
    std::string text;
    std::string back;
  };
  const Case cases[] = {
      {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
      {"[-0, 1E5, 1.50, 0.10, 1e-7, 9223372036854775808]", "[0,100000.0,1.5,0.1,1e-7,9.223372036854776e+18]"},
  };
  with_and_without_token([&](InterruptContext* ctx) {
    for (const Case& c : cases) {
      auto jsonb = eval_cast(Value::text(c.text), kJsonb, ctx);
      ASSERT_TRUE(jsonb.ok()) << jsonb.error().message();
      auto text = eval_cast(*jsonb, kText, ctx);
      ASSERT_TRUE(text.ok()) << text.error().message();
      EXPECT_EQ(text->as_text(), c.back);
      // A JSON value keeps its text as written.
      auto json = eval_cast(Value::text(c.text), kJson, ctx);
      ASSERT_TRUE(json.ok());
      EXPECT_EQ(json->as_text(), c.text);
    }
    // Each text fails for its own reason: a trailing comma, no value at all, an escaped U+0000, a
    // number beyond the range of a double. The cast answers all four with one fixed message,
    // without a position.
    for (const char* bad : {"[1,]", "", R"({"k":"\u0000"})", "[1e400]"}) {
      auto r = eval_cast(Value::text(bad), kJsonb, ctx);
      ASSERT_FALSE(r.ok()) << bad;
      EXPECT_EQ(r.error().message(), "invalid value: cannot cast TEXT to JSONB") << bad;
    }
  });
  // JSON accepts the U+0000 escape that JSONB refuses.
  EXPECT_TRUE(cast_value(Value::text(R"({"k":"\u0000"})"), kJson).ok());
}

}  // namespace
}  // namespace viduvurar::sql
