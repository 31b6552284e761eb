// The tool registry and the argument accessors every built-in tool shares.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>

#include "agent/tools/args.hpp"
#include "agent/tools/registry.hpp"
#include "json_support.hpp"

namespace viduvurar::agent {
namespace {

using testing::json;

// A tool that reports its own destruction and answers with its tag.
class Tagged final : public Tool {
 public:
  // The tool borrows the counter and never frees it, so a non-null counter must outlive the tool.
  // Null means the test does not count destructions.
  Tagged(std::string name, std::string tag, int* destroyed)
      : name_(std::move(name)), tag_(std::move(tag)), destroyed_(destroyed) {}
  ~Tagged() override {
    if (destroyed_) ++*destroyed_;
  }
  // The tag goes into the description, so two tools registered under one name can still be told
  // apart through specs().
  ToolSpec spec() const override { return {name_, "desc " + tag_, json(R"({"type":"object"})")}; }
  // Ignores its arguments and succeeds with the tag, which shows which instance the registry
  // picked.
  Result<std::string, ToolError> call(const sql::JsonValue&) override { return tag_; }

 private:
  std::string name_, tag_;
  int* destroyed_;
};

// Only the name varies between calls; the id is fixed and the arguments are an empty object.
llm::ToolCall call_of(std::string name) {
  return llm::ToolCall{"c1", std::move(name), sql::JsonValue::object()};
}

// An unknown name is an ordinary result, not a crash: contains() says false, permissions() is
// empty, and call() returns an error that quotes the name.
TEST(ToolRegistry, EmptyRegistry) {
  ToolRegistry r;
  EXPECT_TRUE(r.names().empty());
  EXPECT_TRUE(r.specs().empty());
  EXPECT_FALSE(r.contains("x"));
  EXPECT_FALSE(r.permissions("x").has_value());
  auto out = r.call(call_of("x"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().display(), "unknown tool: x");
}

// Three registrations leave two entries, because the second "t" takes the place of the first. The
// empty string is accepted as a name like any other.
TEST(ToolRegistry, ReRegisteringSwapsTheToolAndDestroysTheOldOneAtOnce) {
  ToolRegistry r;
  int destroyed = 0;
  r.register_tool(std::make_unique<Tagged>("t", "first", &destroyed));
  r.register_tool(std::make_unique<Tagged>("", "empty name", nullptr));
  r.register_tool(std::make_unique<Tagged>("t", "second", nullptr));
  // Checked while the registry is still alive, so the count of 1 comes from the replacement and
  // not from the registry's own destruction.
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(r.size(), 2u);
  EXPECT_EQ(r.call(call_of("t")).value(), "second");
  EXPECT_EQ(r.call(call_of("")).value(), "empty name");
  // Exact names: case and spaces matter.
  EXPECT_EQ(r.call(call_of("T")).error().display(), "unknown tool: T");
  EXPECT_FALSE(r.contains("t "));
  // A tool that declares nothing: all three parts absent, unlike an unknown name.
  ASSERT_TRUE(r.permissions("t").has_value());
  EXPECT_EQ(*r.permissions("t"), ToolPermissions{});
  const auto specs = r.specs();
  ASSERT_EQ(specs.size(), 2u);
  // The expected text is chosen by name, so the loop does not depend on the order of the specs.
  // The size check before it keeps an empty list from passing.
  for (const ToolSpec& s : specs) EXPECT_EQ(s.description, s.name == "t" ? "desc second" : "desc empty name");
}

TEST(ToolRegistry, OrderDependsOnlyOnTheRegistrations) {
  const std::vector<std::string> names = {"mem_recall", "file_read", "run_command", "request_replan", "probe",
                                          "writer",     "boom",      "list_dir",    "file_write"};
  auto build = [&](bool reversed) {
    ToolRegistry r;
    if (reversed)
      for (auto it = names.rbegin(); it != names.rend(); ++it)
        r.register_tool(std::make_unique<Tagged>(*it, "", nullptr));
    else
      for (const auto& n : names) r.register_tool(std::make_unique<Tagged>(n, "", nullptr));
    std::vector<std::string> out;
    // Copies each name into a string owned by the result, since the registry is destroyed when the
    // lambda returns.
    for (auto n : r.names()) out.emplace_back(n);
    return out;
  };
  EXPECT_EQ(build(false), build(false));
  EXPECT_EQ(build(false).size(), names.size());
}

// An absent member and a null one differ. Absent gives the default (9, an empty list, false or
// none), while null is an error in the rows that try it. The string accessor has no default, so
// absent is an error there too.
TEST(ToolArgs, AccessorTable) {
  struct Case {
    const char* args;
    const char* member;
    char accessor;         // s str, u u64 (default 9), l list, b bool, f f32, i i64
    const char* expected;  // "ok:<value>" or the error display
  };
  // The limits sit next to each other: 18446744073709551615 is 2^64-1 and passes, one more fails,
  // and 9223372036854775808 is 2^63, one past the signed maximum. 5.0 and 1e1 are whole numbers
  // but are refused for their real notation. 1e300 fits a double but not a float, so it becomes
  // infinity; 1e400 does not fit a double either and is an error.
  const Case cases[] = {
      {R"({"q":"text"})", "q", 's', "ok:text"},
      {R"({"q":null})", "q", 's', "bad arguments for t: missing string 'q'"},
      {R"([1])", "q", 's', "bad arguments for t: missing string 'q'"},
      {R"(null)", "k", 'u', "ok:9"},
      {R"({"k":5})", "k", 'u', "ok:5"},
      {R"({"k":18446744073709551615})", "k", 'u', "ok:18446744073709551615"},
      {R"({"k":18446744073709551616})", "k", 'u', "bad arguments for t: 'k' must be an integer"},
      {R"({"k":5.0})", "k", 'u', "bad arguments for t: 'k' must be an integer"},
      {R"({"k":1e1})", "k", 'u', "bad arguments for t: 'k' must be an integer"},
      {R"({"k":-1})", "k", 'u', "bad arguments for t: 'k' must be an integer"},
      {R"({"k":null})", "k", 'u', "bad arguments for t: 'k' must be an integer"},
      {R"({"k":"5"})", "k", 'u', "bad arguments for t: 'k' must be an integer"},
      {R"({})", "kinds", 'l', "ok:"},
      {R"({"kinds":["a","b"]})", "kinds", 'l', "ok:a,b"},
      {R"({"kinds":["a",1]})", "kinds", 'l', "bad arguments for t: 'kinds' must be an array of strings"},
      {R"({"kinds":"a"})", "kinds", 'l', "bad arguments for t: 'kinds' must be an array of strings"},
      {R"({})", "attest", 'b', "ok:false"},
      {R"({"attest":true})", "attest", 'b', "ok:true"},
      {R"({"attest":null})", "attest", 'b', "bad arguments for t: 'attest' must be a boolean"},
      {R"({})", "x", 'f', "ok:none"},
      {R"({"x":0.5})", "x", 'f', "ok:0.5"},
      {R"({"x":1e300})", "x", 'f', "ok:inf"},
      {R"({"x":-1e300})", "x", 'f', "ok:-inf"},
      {R"({"x":1e400})", "x", 'f', "bad arguments for t: 'x' must be a number"},
      {R"({"x":1e-400})", "x", 'f', "ok:0"},
      {R"({"x":"1"})", "x", 'f', "bad arguments for t: 'x' must be a number"},
      {R"({})", "n", 'i', "ok:none"},
      {R"({"n":-5})", "n", 'i', "ok:-5"},
      {R"({"n":9223372036854775808})", "n", 'i', "bad arguments for t: 'n' must be an integer"},
      {R"({"n":1.5})", "n", 'i', "bad arguments for t: 'n' must be an integer"},
  };
  for (const Case& c : cases) {
    const sql::JsonValue args = json(c.args);
    std::string got;
    // Generic because every accessor returns a different result type. Success and failure both end
    // up as one string, so a single comparison serves all rows.
    auto take = [&](auto r, auto show) {
      if (r.ok())
        got = "ok:" + show(r.value());
      else
        got = r.error().display();
    };
    switch (c.accessor) {
      case 's':
        take(tool_arg_str(args, c.member, "t"), [](std::string_view v) { return std::string(v); });
        break;
      case 'u':
        take(tool_arg_u64_or(args, c.member, "t", 9), [](std::uint64_t v) { return std::to_string(v); });
        break;
      case 'l':
        take(tool_arg_str_list(args, c.member, "t"), [](const std::vector<std::string>& v) {
          std::string s;
          // The comma goes before every element but the first: {"a","b"} gives "a,b", and an empty
          // list gives nothing after "ok:".
          for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + v[i];
          return s;
        });
        break;
      case 'b':
        take(tool_arg_bool(args, c.member, "t"), [](bool v) { return std::string(v ? "true" : "false"); });
        break;
      case 'f':
        take(tool_arg_f32(args, c.member, "t"), [](std::optional<float> v) {
          if (!v) return std::string("none");
          if (std::isinf(*v)) return std::string(*v > 0 ? "inf" : "-inf");
          char buf[32];
          // to_chars writes no terminating zero, so the string ends at the pointer it returns. It
          // picks the shortest text that reads back as the same float, such as "0.5".
          return std::string(buf, std::to_chars(buf, buf + 32, *v).ptr);
        });
        break;
      case 'i':
        take(tool_arg_i64(args, c.member, "t"),
             [](std::optional<std::int64_t> v) { return v ? std::to_string(*v) : std::string("none"); });
        break;
    }
    EXPECT_EQ(got, c.expected) << c.args << " " << c.member;
  }
}

// The largest float is 2^128 - 2^104, and the halfway point to 2^128 lies 2^103 above it.
// 3.4028235e38 is over the maximum but under that point, so it rounds back down.
TEST(ToolArgs, FloatRoundingAtTheTopOfTheRange) {
  const auto f32 = [](const char* text) { return *tool_arg_f32(json(text), "x", "t").value(); };
  EXPECT_EQ(f32(R"({"x":3.4028234663852886e38})"), std::numeric_limits<float>::max());
  EXPECT_EQ(f32(R"({"x":3.4028235e38})"), std::numeric_limits<float>::max());
  EXPECT_TRUE(std::isinf(f32(R"({"x":3.4028235677973366e38})")));  // halfway: rounds to even, the infinity
}

}  // namespace
}  // namespace viduvurar::agent
