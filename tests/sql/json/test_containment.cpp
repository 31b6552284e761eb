// Containment over parsed documents and over JSONB bytes, and the deep and
// malformed inputs both walks must survive.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "json_test_util.hpp"
#include "sql/json/containment.hpp"
#include "sql/json/functions.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/json/parse.hpp"
#include "sql/json/render.hpp"

namespace viduvurar::sql {
namespace {

using testing::bytes_of_hex;
using testing::jsonb_of;
using testing::nested_document;
using testing::with_and_without_token;

// Runs each pair through the walk over parsed values and the walk over JSONB bytes, each with and
// without a token, and holds both to the same expected answer.
TEST(Containment, BothRoutesAgree) {
  struct Case {
    const char* container;
    const char* contained;
    bool want;
  };
  // Arrays match without regard to order or repeats, so [1,2,3] contains [1,1]. A bare scalar is
  // found in an array only at the top level: [1,2,3] contains 1, yet {"a":[1,2]} does not contain
  // {"a":1}.
  const Case cases[] = {
      {"[1,2,3]", "[3,1]", true},
      {"[1,2,3]", "[1,1]", true},
      {"[1,2,3]", "1", true},
      {"[1,2,3]", "[[1]]", false},
      {"[[1,2]]", "[[1]]", true},
      {"[]", "[]", true},
      {"[1]", "[]", true},
      {"[]", "[1]", false},
      {"[{\"a\":1}]", "{\"a\":1}", false},
      {"[{\"a\":1}]", "[{\"a\":1}]", true},
      {"[{\"a\":1}]", "[{}]", true},
      {"{\"a\":{\"b\":1,\"c\":2}}", "{\"a\":{\"b\":1}}", true},
      {"{\"a\":1}", "{}", true},
      {"{}", "{\"a\":1}", false},
      {"{\"a\":1}", "1", false},
      {"{\"a\":[1,2]}", "{\"a\":1}", false},
      {"{\"a\":[1,{\"b\":[true,null]}]}", "{\"a\":[{\"b\":[null]}]}", true},
      {"\"x\"", "\"x\"", true},
      {"1", "\"1\"", false},
      {"[true]", "[false]", false},
      {"[null,\"s\"]", "[\"s\",null]", true},
      {"{\"a\":\"x\",\"b\":2}", "{\"b\":2,\"a\":\"y\"}", false},
  };
  for (const Case& c : cases) {
    with_and_without_token([&](InterruptContext* ctx) {
      const JsonValue a = *parse_json(c.container);
      const JsonValue b = *parse_json(c.contained);
      auto parsed = json_value_contains(a, b, ctx);
      // A failed ASSERT returns from the lambda only, so the other call and the later cases still
      // run.
      ASSERT_TRUE(parsed.ok());
      EXPECT_EQ(*parsed, c.want) << c.container << " @> " << c.contained;
      auto bytes = jsonb_bytes_contains(jsonb_of(c.container), jsonb_of(c.contained), ctx);
      ASSERT_TRUE(bytes.ok()) << bytes.error().message();
      EXPECT_EQ(*bytes, c.want) << c.container << " @> " << c.contained << " (JSONB)";
    });
  }
}

// Seeded documents of small integers, strings, literals, arrays and objects
// (integers read alike by both routes): the JSONB walk answers as the walk
// over parsed documents, for pairs where one is often cut from the other.
TEST(Containment, BothRoutesAgreeOnSeededDocuments) {
  // The generator's sequence is fixed by the standard and reduced with a plain remainder, so a
  // failing pair comes back on every run.
  std::mt19937 rnd(2931);
  auto pick = [&](int n) { return static_cast<int>(rnd() % static_cast<unsigned>(n)); };
  static const char* const kScalars[] = {"0", "1", "2", "\"a\"", "\"b\"", "true", "false", "null"};
  static const char* const kKeys[] = {"a", "b", "tags", "k"};
  std::function<std::string(int)> doc = [&](int depth) -> std::string {
    // Kinds 0 and 1 are scalars, 2 an array, 3 an object. Depths 0 to 3 may open a container and
    // deeper ones may not, which ends the recursion after four levels.
    const int kind = depth > 3 ? 0 : pick(4);
    if (kind <= 1) return kScalars[pick(8)];
    std::string out(1, kind == 2 ? '[' : '{');
    // Zero to three items, so empty containers turn up too, and keys drawn with replacement can
    // repeat within one object.
    const int n = pick(4);
    for (int i = 0; i < n; ++i) {
      if (i) out += ',';
      if (kind == 3) out += std::string("\"") + kKeys[pick(4)] + "\":";
      out += doc(depth + 1);
    }
    out += kind == 2 ? ']' : '}';
    return out;
  };
  // A part of a document: a member or element, or the document with some
  // members or elements left out.
  std::function<JsonValue(const JsonValue&)> part = [&](const JsonValue& v) -> JsonValue {
    // One time in three an element stands for its whole array. Such a part need not be contained:
    // [[1,2]] can yield [1,2], which it does not contain, so the test compares the routes with
    // each other and does not expect true.
    if (v.kind() == JsonKind::Array && !v.items().empty() && pick(3) == 0)
      return part(v.items()[pick(static_cast<int>(v.items().size()))]);
    if (v.kind() == JsonKind::Array) {
      JsonValue out = JsonValue::array();
      for (const JsonValue& e : v.items())
        if (pick(2)) out.items().push_back(part(e));
      if (pick(2)) std::reverse(out.items().begin(), out.items().end());  // order does not count
      return out;
    }
    if (v.kind() == JsonKind::Object) {
      JsonValue out = JsonValue::object();
      for (const JsonMember& m : v.members())
        if (pick(2)) out.set(m.key, part(m.value));
      return out;
    }
    return v;
  };
  for (int n = 0; n < 600; ++n) {
    const JsonValue a = *parse_json(doc(0));
    // A third of the pairs are unrelated documents, which mostly exercise mismatches; the rest are
    // cut from the first document to reach matches at depth.
    const JsonValue b = pick(3) == 0 ? *parse_json(doc(0)) : part(a);
    // The JSONB side is encoded from the rendered text of the very values the parsed walk sees,
    // and the text also names the pair when the routes disagree.
    const std::string a_text = render_json(a, false).value(), b_text = render_json(b, false).value();
    with_and_without_token([&](InterruptContext* ctx) {
      const auto parsed = json_value_contains(a, b, ctx);
      const auto bytes = jsonb_bytes_contains(jsonb_of(a_text), jsonb_of(b_text), ctx);
      ASSERT_TRUE(parsed.ok() && bytes.ok());
      EXPECT_EQ(*bytes, *parsed) << a_text << " @> " << b_text;
    });
  }
}

TEST(Containment, NumbersDifferBetweenRoutes) {
  // Parsed numbers compare by text; JSONB integer and float items never match.
  EXPECT_FALSE(json_value_contains(*parse_json("[1]"), *parse_json("[1.0]")));
  EXPECT_TRUE(json_value_contains(*parse_json("[1.0]"), *parse_json("[1.0]")));
  EXPECT_FALSE(*jsonb_bytes_contains(jsonb_of("[1]"), jsonb_of("[1.0]")));
  // 1.50 and 1.5 differ as text but are the same float once encoded, so this route matches where a
  // comparison by text would not.
  EXPECT_TRUE(*jsonb_bytes_contains(jsonb_of("[1.50]"), jsonb_of("[1.5]")));
}

TEST(Containment, MalformedBytesAreErrorsNotFalse) {
  const std::string good = jsonb_of("{\"a\":[1,2]}");
  const std::pair<std::string, const char*> bad[] = {
      {"", "invalid value: empty JSONB"},
      {bytes_of_hex("80"), "invalid value: invalid JSONB type tag"},
      {bytes_of_hex("5F"), "invalid value: truncated JSONB header"},
      {bytes_of_hex("5FFFFFFFFFFFFFFFFF"), "invalid value: JSONB payload truncated"},
      {bytes_of_hex("6230"), "invalid value: JSONB payload truncated"},  // element cut inside the array
      {bytes_of_hex("7651613001000000"), "invalid value: JSONB payload truncated"},
      {bytes_of_hex("7A30010000000000000000"), "invalid value: JSONB object key not string"},
      {bytes_of_hex("725161"), "invalid value: empty JSONB"},  // a key without its value
  };
  for (const auto& [bytes, want] : bad) {
    // The damaged bytes stand on each side in turn, and both calls must give the same message. A
    // plain false would hide corrupt data behind an ordinary answer.
    auto r = jsonb_bytes_contains(bytes, good);
    auto s = jsonb_bytes_contains(good, bytes);
    EXPECT_TRUE(!r.ok() && r.error().message() == want) << testing::hex_of(bytes);
    EXPECT_TRUE(!s.ok() && s.error().message() == want) << testing::hex_of(bytes);
  }
}

TEST(Containment, TrippedTokenStopsBothWalks) {
  // The token is cancelled before either walk begins, so the outcome does not depend on timing.
  CancelToken token;
  token.cancel();
  InterruptContext ctx{&token};
  std::string big = "[";
  // Every number leaves a comma behind, and "end" closes the list. As the wanted element comes
  // last, after 1000 others, a walk that ignored the token would run through and answer true.
  for (int i = 0; i < 1000; ++i) big += std::to_string(i) + ",";
  big += "\"end\"]";
  auto parsed = json_value_contains(*parse_json(big), *parse_json("[\"end\"]"), &ctx);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message(), "storage error: the operation was cancelled");
  // A second context over the same token keeps anything the first walk left in its context from
  // deciding this one.
  InterruptContext ctx2{&token};
  auto bytes = jsonb_bytes_contains(jsonb_of(big), jsonb_of("[\"end\"]"), &ctx2);
  ASSERT_FALSE(bytes.ok());
}

// A document far deeper than the parser allows (built by functions) is
// contained, stripped and modified without exhausting the native stack.
TEST(Containment, MillionLevelDocument) {
  const int depth = 1'000'000;
  // The null leaf sits in an object member, because nested_document makes the innermost container
  // an object; that gives the stripping below something to remove.
  JsonValue doc = nested_document(depth, JsonValue::null());
  EXPECT_TRUE(json_value_contains(doc, doc));
  std::string bytes;
  ASSERT_TRUE(json_to_jsonb(doc, bytes).ok());
  auto self = jsonb_bytes_contains(bytes, bytes);
  ASSERT_TRUE(self.ok());
  EXPECT_TRUE(*self);
  ASSERT_TRUE(strip_json_nulls(doc).ok());
  // The innermost member held null: its object is now empty.
  const JsonValue* cur = &doc;
  // Takes depth - 1 steps from the outermost container to the innermost, relying on each level
  // holding exactly one item. With depth 2, [{"k":null}] is stripped to [{}] and one step reaches
  // the empty object. The loop avoids recursion, as a million nested calls could exhaust the
  // stack.
  for (int i = 0; i < depth - 1; ++i)
    cur = cur->kind() == JsonKind::Array ? &cur->items()[0] : &cur->members()[0].value;
  EXPECT_EQ(cur->kind(), JsonKind::Object);
  EXPECT_EQ(cur->size(), 0u);
}

}  // namespace
}  // namespace viduvurar::sql
