// The canonical request text and the request hash over it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "llm/canonical.hpp"
#include "llm/reply_json.hpp"

namespace viduvurar::llm {
namespace {

// Takes the value out of the result without checking it first, so pass only text that parses.
JsonValue json(std::string_view text) { return read_reply_json(text).value(); }

// One user message with every other member at its default. Tests change a copy and compare it with
// the untouched one.
CompletionRequest hi() {
  CompletionRequest r;
  r.messages.push_back(ChatMessage::user("hi"));
  return r;
}

TEST(CanonicalText, MinimalRequestHasAllNineMembers) {
  // Unset optionals are written as null and empty lists as [], so the member set stays the same
  // whatever the request leaves out. Members come in alphabetical order.
  EXPECT_EQ(canonical_request_json(hi()),
            R"({"effort":null,"max_tokens":null,"messages":[{"content":"hi","role":"user"}],"output_schema":null,)"
            R"("seed":null,"stop":[],"temperature":null,"tool_choice":"auto","tools":[]})");
}

TEST(CanonicalText, EveryFieldAndVariant) {
  CompletionRequest r;
  // An assistant message without calls still gets "tool_calls":[], and the argument 2.50 must keep
  // its trailing zero.
  r.messages = {ChatMessage::system("s"), ChatMessage::user("u"), ChatMessage::assistant("a"),
                ChatMessage::assistant("", {ToolCall{"c1", "f", json(R"({"q": [1, 2.50]})")}}),
                ChatMessage::tool("c1", "out", true)};
  // Given as zeta, alpha and expected as alpha, zeta: tools are sorted by name in the text.
  r.tools = {ToolSpec{"zeta", "last", json("{}")}, ToolSpec{"alpha", "first", json(R"({"type":"object"})")}};
  r.tool_choice = ToolChoice::tool("zeta");
  r.max_tokens = 256;
  r.temperature = 0.5f;
  r.effort = Effort::High;
  r.output_schema = json(R"({"type": "object"})");
  r.stop = {"END", "\n\n"};
  // The largest 64-bit value, 2^64 - 1. A detour through double would round it, so all twenty
  // digits are expected back.
  r.seed = 18446744073709551615ull;
  EXPECT_EQ(canonical_request_json(r),
            R"({"effort":"high","max_tokens":256,"messages":[{"content":"s","role":"system"},)"
            R"({"content":"u","role":"user"},{"content":"a","role":"assistant","tool_calls":[]},)"
            R"({"content":"","role":"assistant","tool_calls":[{"arguments":{"q":[1,2.50]},"id":"c1","name":"f"}]},)"
            R"({"call_id":"c1","content":"out","is_error":true,"role":"tool"}],"output_schema":{"type":"object"},)"
            R"("seed":18446744073709551615,"stop":["END","\n\n"],"temperature":0.5,)"
            R"("tool_choice":{"name":"zeta","type":"tool"},)"
            R"("tools":[{"description":"first","input_schema":{"type":"object"},"name":"alpha"},)"
            R"({"description":"last","input_schema":{},"name":"zeta"}]})");
  // This choice is a bare string, while a named tool is an object with name and type.
  r.tool_choice = ToolChoice::any();
  EXPECT_NE(canonical_request_json(r).find(R"("tool_choice":"any")"), std::string::npos);
}

TEST(CanonicalText, Temperatures) {
  // The shortest digits that identify the float, with ".0" added to whole numbers. The pairs at
  // the edges fix where the exponent form starts: 1e12 is written out but 1e13 is not, and 1e-6 is
  // written out but 1e-7 is not. Infinities and NaN become null.
  const std::pair<float, const char*> cases[] = {
      {0.7f, "0.7"},       {1.0f, "1.0"},      {1e-7f, "1e-7"},     {120.0f, "120.0"},   {0.5f, "0.5"},
      {0.001f, "0.001"},   {1.5f, "1.5"},      {12.25f, "12.25"},   {1.5e13f, "1.5e13"}, {0.0f, "0.0"},
      {-0.0f, "-0.0"},     {-2.5f, "-2.5"},    {1e-6f, "0.000001"}, {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},     {123456.7f, "123456.7"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& [v, text] : cases) {
    std::string out;
    append_canonical_float(out, v);
    EXPECT_EQ(out, text) << v;
  }
  // Since infinity is written as null, such a request has the same text as one with no
  // temperature.
  CompletionRequest r = hi();
  r.temperature = std::numeric_limits<float>::infinity();
  EXPECT_EQ(canonical_request_json(r), canonical_request_json(hi()));
  // This second routine writes whole numbers without the ".0": 1.0f gives "1" here but "1.0" in
  // the canonical text.
  EXPECT_EQ(json_float32_text(0.7f), "0.7");
  EXPECT_EQ(json_float32_text(1.0f), "1");
  EXPECT_EQ(json_float32_text(std::nanf("")), "null");
}

TEST(CanonicalText, NumbersKeepTheirTextAndKeysSort) {
  CompletionRequest r;
  // Only the keys move. 1E3, 1.50 and -0 would each change if the numbers were parsed and printed
  // again.
  r.messages.push_back(ChatMessage::assistant("", {ToolCall{"i", "n", json(R"({"b":1.50,"a":1E3,"c":-0})")}}));
  const std::string text = canonical_request_json(r);
  EXPECT_NE(text.find(R"("arguments":{"a":1E3,"b":1.50,"c":-0})"), std::string::npos) << text;
}

TEST(CanonicalText, StringEscapes) {
  CompletionRequest r;
  // The literal is split after \x01 because the following c is a hex digit and would join the
  // escape. The 15 counts bytes, é being two. DEL, the slash and é are expected unescaped.
  r.messages.push_back(ChatMessage::user(std::string("a\tb\x01" "c\"\\\b\f\n\r\x7f/\xc3\xa9", 15)));
  EXPECT_NE(canonical_request_json(r).find("\"a\\tb\\u0001c\\\"\\\\\\b\\f\\n\\r\x7f/\xc3\xa9\""), std::string::npos)
      << canonical_request_json(r);
}

TEST(RequestHash, OrderAndPrefix) {
  // The same two tools in opposite order hash alike, because the hash is taken over the text with
  // sorted tools.
  CompletionRequest a = hi();
  a.tools = {ToolSpec{"x", "1", json("{}")}, ToolSpec{"y", "2", json("{}")}};
  CompletionRequest b = hi();
  b.tools = {a.tools[1], a.tools[0]};
  EXPECT_EQ(request_hash("p", a), request_hash("p", b));
  EXPECT_EQ(request_hash("p", a).size(), 64u);

  // Tools of the same name keep their request order, so swapping them changes the text.
  CompletionRequest same1 = hi(), same2 = hi();
  same1.tools = {ToolSpec{"t", "first", json("{}")}, ToolSpec{"t", "second", json("{}")}};
  same2.tools = {same1.tools[1], same1.tools[0]};
  EXPECT_NE(canonical_request_json(same1), canonical_request_json(same2));
  EXPECT_LT(canonical_request_json(same1).find("first"), canonical_request_json(same1).find("second"));

  CompletionRequest m1, m2;
  // Messages and stop strings are not sorted: their order is part of the request, so swapping them
  // must change the hash.
  m1.messages = {ChatMessage::user("a"), ChatMessage::user("b")};
  m2.messages = {ChatMessage::user("b"), ChatMessage::user("a")};
  EXPECT_NE(request_hash("p", m1), request_hash("p", m2));
  CompletionRequest s1 = hi(), s2 = hi();
  s1.stop = {"a", "b"};
  s2.stop = {"b", "a"};
  EXPECT_NE(request_hash("p", s1), request_hash("p", s2));

  // The prefix takes part in the hash, and an empty prefix is distinct from "p".
  EXPECT_NE(request_hash("p", a), request_hash("q", a));
  EXPECT_NE(request_hash("", a), request_hash("p", a));
  // The 0x00 separator keeps prefix and text apart.
  EXPECT_NE(request_hash("ab", a), request_hash("a", a));
}

}  // namespace
}  // namespace viduvurar::llm
