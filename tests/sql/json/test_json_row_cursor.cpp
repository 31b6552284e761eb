// The row cursor of the set-returning JSON functions: rows streamed from
// stored JSONB bytes against the decoding route over seeded documents
// (repeated keys, nested and deep containers, every value kind), a row found
// not canonical late in a large document, and cancellation mid-walk.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "json_test_util.hpp"
#include "sql/json/json.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/json/set_returning.hpp"
#include "sql/json/set_returning_cursor.hpp"

namespace viduvurar::sql {
namespace {

using testing::hex_of;
using testing::widened_root;
using testing::with_and_without_token;

constexpr const char* kNames[] = {"json_each",           "JSONB_EACH",          "json_each_text",
                                  "jsonb_each_text",     "json_object_keys",    "jsonb_object_keys",
                                  "json_array_elements", "jsonb_array_elements", "json_array_elements_text",
                                  "jsonb_array_elements_text"};

std::string show_cell(const JsonCell& c) {
  if (c.tag == ValueTag::Jsonb) return "jsonb " + hex_of(c.bytes);
  return fmt::format("{} {}", static_cast<int>(c.tag), c.bytes);
}

// Every row of a cursor walk, restarting on Restart; `restarted_after` gets
// the number of rows handed out before a restart (none: no restart).
struct Walk {
  std::string rows;
  std::size_t count = 0;
  std::optional<std::size_t> restarted_after;
};

std::string walk(std::string_view name, const Value& arg, InterruptContext* ctx, Walk* out = nullptr) {
  const Value args[] = {arg};
  auto opened = JsonRowCursor::open(name, args, ctx);
  if (!opened) return "error: " + opened.error().message();
  JsonRowCursor& c = *opened;
  Walk w;
  for (std::string_view col : c.columns()) w.rows += std::string(col) + "|";
  const std::string header = w.rows;
  for (;;) {
    auto step = c.next();
    if (!step) return "error: " + step.error().message();
    if (*step == JsonRowStep::End) break;
    if (*step == JsonRowStep::Restart) {
      EXPECT_FALSE(w.restarted_after) << "a second restart";
      w.restarted_after = w.count;
      w.rows = header;
      w.count = 0;
      continue;
    }
    w.rows += "\n";
    for (const JsonCell& cell : c.cells()) w.rows += show_cell(cell) + "|";
    ++w.count;
  }
  // End repeats.
  auto again = c.next();
  EXPECT_TRUE(again && *again == JsonRowStep::End);
  if (out) *out = w;
  return w.rows;
}

// A random JSON text: containers nest up to `depth`, object keys are drawn
// from a small set (so texts repeat keys), strings hold escapes and
// multi-byte characters, numbers are integers, decimals and exponents.
class DocumentMaker {
 public:
  explicit DocumentMaker(unsigned seed) : rnd_(seed) {}

  std::string top(bool object, int items) {
    std::string out(1, object ? '{' : '[');
    for (int i = 0; i < items; ++i) {
      if (i) out += ',';
      if (object) out += key() + ":";
      value(out, 6);
    }
    return out + (object ? '}' : ']');
  }

  void value(std::string& out, int depth) {
    switch (pick(depth > 0 ? 9 : 6)) {
      case 0: out += "null"; break;
      case 1: out += pick(2) ? "true" : "false"; break;
      case 2: out += std::to_string(static_cast<std::int64_t>(rnd_()) - (1LL << 31)); break;
      case 3: out += fmt::format("{}.{}0e{}", pick(1000), pick(100), static_cast<int>(pick(20)) - 10); break;
      case 4: out += "-0"; break;
      case 5: out += string(); break;
      case 6:
      case 7: {
        const bool object = pick(2);
        out += object ? '{' : '[';
        const int n = static_cast<int>(pick(5));
        for (int i = 0; i < n; ++i) {
          if (i) out += ',';
          if (object) out += key() + ":";
          value(out, depth - 1);
        }
        out += object ? '}' : ']';
        break;
      }
      default: {  // one deep chain
        const int n = static_cast<int>(pick(60)) + 20;
        for (int i = 0; i < n; ++i) out += i % 2 ? "{\"d\":" : "[";
        out += string();
        for (int i = n - 1; i >= 0; --i) out += i % 2 ? '}' : ']';
      }
    }
  }

 private:
  std::uint32_t pick(std::uint32_t n) { return rnd_() % n; }
  std::string key() {
    static const char* keys[] = {"\"a\"", "\"b\"", "\"ab\"", "\"abcdefgh1\"", "\"abcdefgh0\"", "\"\"",
                                 "\"\\u00e9\"", "\"k\\n\"", "\"Z\""};
    return pick(3) ? fmt::format("\"k{:04}\"", pick(400)) : keys[pick(9)];
  }
  std::string string() {
    static const char* parts[] = {"x", "\\\"", "\\\\", "\\n", "\\u00e9", "\xc3\xa9", "\\ud83d\\ude00", "0123456789ab"};
    std::string s = "\"";
    const int n = static_cast<int>(pick(6));
    for (int i = 0; i < n; ++i) s += parts[pick(8)];
    return s + "\"";
  }
  std::mt19937 rnd_;
};

TEST(JsonRowCursor, StreamedRowsEqualTheDecodingRouteOverSeededDocuments) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    DocumentMaker make(seed);
    // Sizes on both sides of the 256-row poll and of the JSONB header sizes.
    const int items = seed % 5 == 0 ? 700 : static_cast<int>(seed * 7 % 300);
    const std::string text = make.top(seed % 2 == 0, items);
    const auto stored = json_text_to_jsonb(text);
    ASSERT_TRUE(stored.ok()) << text.substr(0, 200) << ": " << stored.error().message();
    const Value decoded_route = Value::jsonb(widened_root(stored->as_bytes()));
    for (const char* name : kNames) {
      with_and_without_token([&](InterruptContext* ctx) {
        Walk w;
        const std::string streamed = walk(name, *stored, ctx, &w);
        EXPECT_FALSE(w.restarted_after) << name << " seed " << seed;
        EXPECT_EQ(streamed, walk(name, decoded_route, ctx)) << name << " seed " << seed;
        // The materialising call is the same rows as values.
        const Value args[] = {*stored};
        const auto set = json_set_returning_function(name, args, ctx);
        if (streamed.rfind("error: ", 0) == 0) {
          ASSERT_FALSE(set.ok());
          EXPECT_EQ("error: " + set.error().message(), streamed);
        } else {
          ASSERT_TRUE(set.ok()) << set.error().message();
          EXPECT_EQ(set->rows.size(), w.count) << name;
        }
      });
    }
    // The text itself, repeated keys and all: JSONB values are the encoding
    // of the last repeat, keys in key order, whichever route reads them.
    for (const char* name : {"jsonb_each", "jsonb_object_keys", "jsonb_array_elements"}) {
      EXPECT_EQ(walk(name, Value::json(text), nullptr), walk(name, *stored, nullptr)) << name << " seed " << seed;
    }
  }
}

// `count` items of a canonical array or object, the item at `odd` written
// with a two-byte header where one byte is canonical (a short string).
std::string document_with_odd_item(bool object, int count, int odd, bool bad_utf8 = false) {
  std::string payload;
  for (int i = 0; i < count; ++i) {
    if (object) {
      const std::string k = fmt::format("k{:04}", i);
      jsonb_write_header(JsonbType::String, k.size(), payload);
      payload += k;
    }
    const std::string s = fmt::format("v{}", i);
    if (i == odd) {
      payload.push_back(static_cast<char>((static_cast<unsigned>(JsonbType::String) << 4) | 12));
      payload.push_back(static_cast<char>(s.size() + (bad_utf8 ? 1 : 0)));
      payload += s;
      if (bad_utf8) payload.push_back('\xff');
    } else {
      jsonb_write_header(JsonbType::String, s.size(), payload);
      payload += s;
    }
  }
  std::string out;
  jsonb_write_header(object ? JsonbType::Object : JsonbType::Array, payload.size(), out);
  return out + payload;
}

TEST(JsonRowCursor, ARowFoundNotCanonicalLateRestartsWithTheDecodedRows) {
  for (const bool object : {false, true}) {
    const char* name = object ? "jsonb_each_text" : "jsonb_array_elements";
    const Value clean = Value::jsonb(document_with_odd_item(object, 600, -1));
    const Value odd = Value::jsonb(document_with_odd_item(object, 600, 400));
    with_and_without_token([&](InterruptContext* ctx) {
      Walk w;
      const std::string rows = walk(name, odd, ctx, &w);
      ASSERT_TRUE(w.restarted_after) << name;
      EXPECT_EQ(*w.restarted_after, 400u) << "rows before the odd item are streamed";
      EXPECT_EQ(w.count, 600u);
      EXPECT_EQ(rows, walk(name, clean, ctx)) << name;
      // A late item that does not decode: its error, not the rows before it.
      const Value bad = Value::jsonb(document_with_odd_item(object, 600, 400, true));
      const std::string failed = walk(name, bad, ctx);
      EXPECT_EQ(failed.rfind("error: ", 0), 0u) << name;
      EXPECT_EQ(failed, "error: " + decode_jsonb(bad.as_bytes()).error().message());
    });
  }
  // Keys out of order late in an object: the decoded rows come in key order.
  std::string payload;
  for (int i = 0; i < 500; ++i) {
    const int k = i == 300 ? 299 : i == 299 ? 300 : i;
    const std::string key = fmt::format("k{:04}", k);
    jsonb_write_header(JsonbType::String, key.size(), payload);
    payload += key;
    jsonb_write_header(JsonbType::Null, 0, payload);
  }
  std::string swapped;
  jsonb_write_header(JsonbType::Object, payload.size(), swapped);
  swapped += payload;
  Walk w;
  const std::string keys = walk("jsonb_object_keys", Value::jsonb(swapped), nullptr, &w);
  EXPECT_EQ(w.restarted_after, std::optional<std::size_t>(300));
  EXPECT_EQ(w.count, 500u);
  EXPECT_LT(keys.find("k0299"), keys.find("k0300"));
}

TEST(JsonRowCursor, ATokenTrippedMidWalkStopsItWithinAPollInterval) {
  const Value doc = Value::jsonb(document_with_odd_item(false, 2000, -1));
  CancelToken token;
  InterruptContext ctx{&token};
  const Value args[] = {doc};
  auto c = JsonRowCursor::open("jsonb_array_elements", args, &ctx);
  ASSERT_TRUE(c.ok());
  std::size_t rows = 0;
  for (;; ++rows) {
    if (rows == 300) token.cancel();
    auto step = c->next();
    if (!step) {
      EXPECT_TRUE(step.error().is_interrupted());
      break;
    }
    ASSERT_EQ(*step, JsonRowStep::Row) << "walked past a tripped token";
  }
  EXPECT_GE(rows, 300u);
  EXPECT_LT(rows, 300u + 257u);
  // Tripped before opening: no cursor.
  auto tripped = JsonRowCursor::open("jsonb_array_elements", args, &ctx);
  ASSERT_FALSE(tripped.ok());
  EXPECT_TRUE(tripped.error().is_interrupted());
}

}  // namespace
}  // namespace viduvurar::sql
