/*
 * Checks the conversions between SQL values and JSON documents in both directions, and single-step
 * lookup in a document by a SQL key. Results are mostly compared as compact JSON text, so member
 * order and number spelling are part of the expectation. Most checks run in a callback that
 * receives its InterruptContext from with_and_without_token, so one expectation holds for each
 * context passed in. Cancellation itself is tested apart, with a token cancelled before the
 * conversion starts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json_test_util.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/json/parse.hpp"
#include "sql/json/render.hpp"
#include "sql/json/value_json.hpp"

namespace viduvurar::sql {
namespace {

using testing::bytes_of_hex;
using testing::hex_of;
using testing::with_and_without_token;

// The prefix and type name show in the resulting document that the conversion went through this
// callback.
std::string display_stub(const Value& v) { return "shown:" + fmt_data_type(type_of(v)); }

TEST(ValueToJson, EachKindBecomesItsDocument) {
  // 0.1f has no exact binary form, so widening it to double prints 0.10000000149011612. The
  // infinite element becomes null, unlike an infinite scalar, which is an error.
  const float vec[] = {0.1f, std::numeric_limits<float>::infinity(), -2.0f};
  struct Case {
    Value v;
    std::string doc;
  };
  // A real keeps its ".0" so that it reads back as a real, and blobs turn into lowercase hex. The
  // explicit length 3 matters: without it the string_view would stop at the leading zero byte.
  // Members of a JSON object come out sorted by name.
  const Case cases[] = {
      {Value(), "null"},
      {Value::integer(1), "1"},
      {Value::integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value::real(1.0), "1.0"},
      {Value::real(2.5), "2.5"},
      {Value::real(1e20), "1e+20"},
      {Value::text("a\"b"), R"("a\"b")"},
      {Value::blob(std::string_view("\x00\xAB\x10", 3)), R"("00ab10")"},
      {Value::blob(std::string_view()), R"("")"},
      {Value::boolean(false), "false"},
      {Value::json(R"({ "b":1, "a":[2] })"), R"({"a":[2],"b":1})"},
      {Value::jsonb(bytes_of_hex("61 10")), "[true]"},
      {Value::array(std::vector<Value>{Value::integer(1), Value(), Value::text("a")}), R"([1,null,"a"])"},
      {Value::vector(vec), "[0.10000000149011612,null,-2.0]"},
      {Value::date(0), R"("shown:DATE")"},
  };
  with_and_without_token([&](InterruptContext* ctx) {
    for (const Case& c : cases) {
      auto r = value_to_json(c.v, ctx, &display_stub);
      // The dereference on the next line needs a value, so a failed conversion must end the
      // callback here.
      ASSERT_TRUE(r.ok()) << debug_string(c.v) << ": " << r.error().message();
      EXPECT_EQ(compact_json(*r), c.doc) << debug_string(c.v);
    }
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()})
      EXPECT_EQ(value_to_json(Value::real(bad), ctx).error().message(), "invalid value: non-finite number");
    // The same date converted above; only the missing display callback makes it unsupported.
    EXPECT_TRUE(value_to_json(Value::date(0), ctx).error().is(SqlError::Kind::Unsupported));
  });
  // 1 and 1.0 encode to different JSONB items.
  std::string i, r;
  ASSERT_TRUE(json_to_jsonb(*value_to_json(Value::integer(1)), i).ok());
  ASSERT_TRUE(json_to_jsonb(*value_to_json(Value::real(1.0)), r).ok());
  EXPECT_EQ(hex_of(i.substr(0, 1)), "30");
  EXPECT_EQ(hex_of(r.substr(0, 1)), "40");
}

TEST(ValueAsJson, ReadsJsonAndJsonbOnly) {
  with_and_without_token([&](InterruptContext* ctx) {
    EXPECT_EQ(compact_json(*value_as_json(Value::json("[1, 2]"), ctx)), "[1,2]");
    EXPECT_EQ(compact_json(*value_as_json(Value::jsonb(bytes_of_hex("10")), ctx)), "true");
    // The byte 10 alone is a complete document, so the extra 00 has to be reported and not
    // ignored.
    EXPECT_EQ(value_as_json(Value::jsonb(bytes_of_hex("10 00")), ctx).error().message(),
              "invalid value: trailing bytes in JSONB");
    // Column 4 is the closing bracket, where the missing element is noticed, not the comma at
    // column 3.
    EXPECT_EQ(value_as_json(Value::json("[1,]"), ctx).error().message(),
              "invalid value: invalid JSON: trailing comma at line 1 column 4");
    const float three[] = {1, 2, 3};
    struct Case {
      Value v;
      const char* got;
    };
    // The type decides, not the content: the text "{}" would parse as JSON but is still refused.
    // For a vector the message includes its dimension.
    const Case wrong[] = {{Value::integer(1), "INTEGER"}, {Value::text("{}"), "TEXT"}, {Value::vector(three), "VECTOR(3)"}};
    for (const Case& c : wrong) {
      auto r = value_as_json(c.v, ctx);
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().is(SqlError::Kind::TypeMismatch));
      EXPECT_EQ(r.error().message(), std::string("type mismatch: expected JSON or JSONB, got ") + c.got);
    }
  });
}

TEST(JsonToSqlValue, JsonOrJsonbTargetsOnly) {
  // The number is written 1.50 on purpose: the JSON target keeps that spelling, while the trip
  // through JSONB reduces it to 1.5. Both sort the members, so "a" moves ahead of "b".
  const JsonValue doc = *parse_json(R"({"b":[1.50,"x"],"a":null})");
  with_and_without_token([&](InterruptContext* ctx) {
    auto json = json_to_sql_value(doc, DataType::of(ValueTag::Json), ctx);
    ASSERT_EQ(json->tag(), ValueTag::Json);
    EXPECT_EQ(json->as_text(), R"({"a":null,"b":[1.50,"x"]})");
    auto jsonb = json_to_sql_value(doc, DataType::of(ValueTag::Jsonb), ctx);
    ASSERT_EQ(jsonb->tag(), ValueTag::Jsonb);
    EXPECT_EQ(compact_json(*value_as_json(*jsonb)), R"({"a":null,"b":[1.5,"x"]})");
    EXPECT_EQ(json_to_sql_value(doc, DataType::of(ValueTag::Text), ctx).error().message(),
              "invalid value: cannot serialize JSON to TEXT");
    EXPECT_EQ(json_operator_result(doc, DataType::of(ValueTag::Json), ctx)->tag(), ValueTag::Json);
    EXPECT_EQ(json_operator_result(doc, DataType::of(ValueTag::Jsonb), ctx)->tag(), ValueTag::Jsonb);
  });
  EXPECT_EQ(json_into_value(doc, DataType::of(ValueTag::Integer)).error().message(),
            "invalid value: cannot serialize JSON to INTEGER");
  // 1e400 is valid JSON and parses, but exceeds the range of a double, so the error appears only
  // when JSONB is built.
  EXPECT_EQ(json_into_value(*parse_json("[1e400]"), DataType::of(ValueTag::Jsonb)).error().message(),
            "invalid value: unsupported number: 1e+400");
  CancelToken token;
  // Cancelling before the call means that even this small document must notice the request.
  token.cancel();
  InterruptContext ctx{&token};
  for (ValueTag t : {ValueTag::Json, ValueTag::Jsonb})
    EXPECT_TRUE(json_to_sql_value(doc, DataType::of(t), &ctx).error().is_interrupted());
}

TEST(JsonStepByValue, KeysAndIndexes) {
  const JsonValue arr = *parse_json("[10, 20, 30]");
  const JsonValue obj = *parse_json(R"({"a":1,"1":2})");
  struct Case {
    const JsonValue* doc;
    Value key;
    const char* found;  // null: none
  };
  // Integers address array elements only and text addresses object members only. On three elements
  // -1 becomes 2 and finds 30, while -4 becomes -1 and finds nothing. Text "1" does not index the
  // array, nor does integer 1 find the member "1".
  const Case cases[] = {
      {&arr, Value::integer(0), "10"},
      {&arr, Value::integer(-1), "30"},
      {&arr, Value::integer(-3), "10"},
      {&arr, Value::integer(3), nullptr},
      {&arr, Value::integer(-4), nullptr},
      {&arr, Value::integer(std::numeric_limits<std::int64_t>::min()), nullptr},
      {&arr, Value::text("1"), nullptr},
      {&obj, Value::text("a"), "1"},
      {&obj, Value::text("1"), "2"},
      {&obj, Value::text("b"), nullptr},
      {&obj, Value::integer(1), nullptr},
  };
  with_and_without_token([&](InterruptContext* ctx) {
    for (const Case& c : cases) {
      // There are two layers here: the outer dereference unwraps the result, and the pointer
      // inside is null when nothing matches. A missing element is therefore not an error.
      const JsonValue* r = *json_step_by_value(*c.doc, c.key, ctx);
      if (!c.found) {
        EXPECT_EQ(r, nullptr) << debug_string(c.key);
      } else {
        ASSERT_NE(r, nullptr) << debug_string(c.key);
        EXPECT_EQ(compact_json(*r), c.found);
      }
    }
  });
}

}  // namespace
}  // namespace viduvurar::sql
