// Protocol versions, initialize, request metadata and result metadata.
#include <gtest/gtest.h>

#include "mcp/protocol/request_meta.hpp"
#include "mcp/protocol/versions.hpp"
#include "mcp_support.hpp"

namespace viduvurar::mcp {
namespace {

using sql::compact_json;
using test::json;

// A request whose params._meta is `meta` (raw JSON text).
JsonValue with_meta(std::string_view meta, std::string_view method = "tools/list") {
  // The meta text is spliced in unescaped, so it has to be valid JSON by itself, and the method
  // must need no escaping. The id is fixed at 9, which the expected error responses below repeat.
  return json(R"({"jsonrpc":"2.0","id":9,"method":")" + std::string(method) + R"(","params":{"_meta":)" +
              std::string(meta) + "}}");
}

// Left without its closing brace on purpose: meta_plus appends a further member before closing it,
// and the first test closes it as it stands. Used bare it would not parse. These two members are
// enough for a request to count as modern.
constexpr std::string_view kGoodMeta =
    R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{})";

// The extra text is a member without braces around it: "progressToken":1.5 gives an object with
// the two good members followed by the token.
std::string meta_plus(std::string_view extra) { return std::string(kGoodMeta) + "," + std::string(extra) + "}"; }

// Several rows are wrong in more than one way, and the message they get fixes the order of the
// checks. A lone protocolVersion of 2025-11-25 also lacks client capabilities, yet the version is
// what gets reported, so the version is judged first.
TEST(RequestMetaTest, OutcomesAndFirstFailingStep) {
  struct Case {
    std::string request;
    const char* outcome;  // "modern", "not modern", or the error response
  };
  const std::string good = std::string(kGoodMeta) + "}";
  // A _meta holding just a progress token leaves the request "not modern", even with the token
  // true, which is refused later on in no row. Once a protocol member such as clientInfo is there,
  // the request is held to the modern rules and a missing version becomes an error. The expected
  // texts list members in sorted order because compact_json writes them so, whatever the order of
  // the input.
  const Case cases[] = {
      {compact_json(with_meta(good)), "modern"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})", "not modern"},
      {compact_json(with_meta(R"({"progressToken":"x"})")), "not modern"},
      {compact_json(with_meta(R"({"progressToken":true})")), "not modern"},
      {compact_json(with_meta(R"("text")")),
       R"({"error":{"code":-32602,"message":"request params._meta must be an object"},"id":9,"jsonrpc":"2.0"})"},
      {compact_json(with_meta(R"({"io.modelcontextprotocol/clientInfo":{"name":"c","version":"1"}})")),
       R"({"error":{"code":-32602,"message":"request metadata requires a protocol version"},"id":9,"jsonrpc":"2.0"})"},
      {compact_json(with_meta(R"({"io.modelcontextprotocol/protocolVersion":5})")),
       R"({"error":{"code":-32602,"message":"request metadata requires a protocol version"},"id":9,"jsonrpc":"2.0"})"},
      {compact_json(with_meta(R"({"io.modelcontextprotocol/protocolVersion":"2025-11-25"})")),
       R"({"error":{"code":-32022,"data":{"requested":"2025-11-25","supported":["2026-07-28"]},"message":"unsupported protocol version"},"id":9,"jsonrpc":"2.0"})"},
      {compact_json(with_meta(R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28"})")),
       R"({"error":{"code":-32602,"message":"request metadata requires client capabilities"},"id":9,"jsonrpc":"2.0"})"},
      {compact_json(with_meta(
           R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{"sampling":true}})")),
       R"({"error":{"code":-32602,"message":"request metadata contains malformed client capabilities"},"id":9,"jsonrpc":"2.0"})"},
      {compact_json(with_meta(meta_plus(R"("io.modelcontextprotocol/clientInfo":{"name":"c"})"))),
       R"({"error":{"code":-32602,"message":"client info requires string name and version fields"},"id":9,"jsonrpc":"2.0"})"},
      {compact_json(with_meta(meta_plus(R"("progressToken":1.5)"))), "modern"},
      {compact_json(with_meta(meta_plus(R"("progressToken":null)"))),
       R"({"error":{"code":-32602,"message":"request metadata contains an invalid progress token"},"id":9,"jsonrpc":"2.0"})"},
      {compact_json(with_meta(meta_plus(R"("io.modelcontextprotocol/logLevel":"warning")"))), "modern"},
      {compact_json(with_meta(meta_plus(R"("io.modelcontextprotocol/logLevel":"WARNING")"))),
       R"({"error":{"code":-32602,"message":"request metadata contains an invalid log level"},"id":9,"jsonrpc":"2.0"})"},
      // "server/discover" always needs metadata.
      {R"({"jsonrpc":"2.0","id":9,"method":"server/discover"})",
       R"({"error":{"code":-32602,"message":"request params._meta must be an object"},"id":9,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"server/discover","params":{}})",
       R"({"error":{"code":-32602,"message":"request params._meta must be an object"},"id":9,"jsonrpc":"2.0"})"},
      {compact_json(with_meta("{}", "server/discover")),
       R"({"error":{"code":-32602,"message":"request metadata requires a protocol version"},"id":9,"jsonrpc":"2.0"})"},
      {compact_json(with_meta(good, "server/discover")), "modern"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // The results of both find calls are dereferenced without a check, so a new row needs a method
    // and an id in its request.
    const JsonValue message = json(c.request);
    const JsonValue* method = message.find("method");
    const RequestMetaOutcome outcome = check_request_meta(message, method->text(), *message.find("id"));
    switch (outcome.kind) {
      case RequestMetaOutcome::Kind::Modern: EXPECT_STREQ(c.outcome, "modern"); break;
      case RequestMetaOutcome::Kind::NotModern: EXPECT_STREQ(c.outcome, "not modern"); break;
      // The response is compared only for a failure. Here the left side is a std::string, so
      // EXPECT_EQ compares text; the two cases above have C strings on both sides, where EXPECT_EQ
      // would compare addresses.
      case RequestMetaOutcome::Kind::Failed: EXPECT_EQ(compact_json(outcome.response), c.outcome); break;
    }
  }
}

// Names the check does not know, such as tools and tasks here, pass with whatever value they have.
// Roots, sampling and the members of experimental must be objects, and so must nested entries like
// sampling.tools or elicitation.url. The value of roots.listChanged is not looked at: 5 passes.
// Keys under extensions must also be extension identifiers, so "ui" fails for its name and
// "io.modelcontextprotocol/ui":1 for its value.
TEST(RequestMetaTest, ClientCapabilities) {
  const std::pair<const char*, bool> cases[] = {
      {"{}", true},
      {R"({"tools":1,"tasks":"x"})", true},
      {R"({"roots":{"listChanged":5}})", true},
      {R"({"roots":[]})", false},
      {R"({"sampling":true})", false},
      {R"({"sampling":{"tools":1}})", false},
      {R"({"sampling":{"context":{},"tools":{}}})", true},
      {R"({"elicitation":{"url":[]}})", false},
      {R"({"elicitation":{"form":{},"url":{}}})", true},
      {R"({"experimental":{"x":1}})", false},
      {R"({"experimental":{"x":{}}})", true},
      {R"({"extensions":{"ui":{}}})", false},
      {R"({"extensions":{"io.modelcontextprotocol/ui":{}}})", true},
      {R"({"extensions":{"io.modelcontextprotocol/ui":1}})", false},
  };
  for (const auto& [caps, ok] : cases) {
    SCOPED_TRACE(caps);
    EXPECT_EQ(check_client_capabilities(json(caps)), ok);
  }
}

TEST(RequestMetaTest, ExtensionIdentifiers) {
  // The shape is dot-separated labels, one slash, then a name. A single label is enough, as "a/b"
  // shows. Hyphens may stand inside a label, while the name may also hold underscores and dots.
  for (const char* good : {"io.modelcontextprotocol/ui", "example-1.org/ext_v2.beta", "a/b", "a1.b-c/x-y_z.1"})
    EXPECT_TRUE(is_extension_identifier(good)) << good;
  // The refusals cover a missing or empty prefix, empty labels ("a..b", ".a", "a."), a label that
  // starts with a digit or ends in a hyphen, an underscore in a label, a second slash, and a name
  // that is empty, holds a space, or starts or ends with a hyphen.
  for (const char* bad : {"ui", "/ui", "a..b/ui", "1a.b/ui", "a-.b/ui", "a.b/ui/x", "a.b/", "a.b/-ui", "a.b/ui-",
                          ".a/ui", "a./ui", "a_b/ui", "a.b/u i"})
    EXPECT_FALSE(is_extension_identifier(bad)) << bad;
}

// Name and version must be strings; the rest may be absent but is checked when present, as the
// numeric title shows. An icon needs a src, its sizes must be strings, and the theme is matched
// with case, so "Dark" fails where "dark" passes. An empty icons array is fine.
TEST(RequestMetaTest, ClientInfo) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"name":"c","version":"1"})", true},
      {R"({"name":"c","version":"1","icons":[]})", true},
      {R"({"name":"c","version":"1","title":"t","description":"d","websiteUrl":"u"})", true},
      {R"({"name":"c","version":"1","icons":[{"src":"s","mimeType":"m","sizes":["1x1"],"theme":"dark"}]})", true},
      {R"({"name":"c","version":"1","icons":[{"src":"s","theme":"Dark"}]})", false},
      {R"({"name":"c","version":"1","icons":[{}]})", false},
      {R"({"name":"c","version":"1","icons":[{"src":"s","sizes":[1]}]})", false},
      {R"({"name":"c","version":1})", false},
      {R"({"name":"c","version":"1","title":2})", false},
      {"{}", false},
      {"[]", false},
  };
  for (const auto& [info, ok] : cases) {
    SCOPED_TRACE(info);
    EXPECT_EQ(check_client_info(json(info)), ok);
  }
}

// The rows drop one fault at a time, so they also show the order: params, version, capabilities,
// client info. The last row passes with version "x" and "sampling":true. This check asks only that
// capabilities be an object, less than check_client_capabilities does, and leaves the choice of
// version to negotiate_protocol_version.
TEST(InitializeTest, ParamsAndVersionChoice) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "initialize params must be an object"},
      {R"({"params":[]})", "initialize params must be an object"},
      {R"({"params":{}})", "initialize requires a protocol version"},
      {R"({"params":{"protocolVersion":"x","capabilities":[]}})", "initialize requires client capabilities"},
      {R"({"params":{"protocolVersion":"x","capabilities":{}}})",
       "initialize requires client info with string name and version fields"},
      {R"({"params":{"protocolVersion":"x","capabilities":{"sampling":true},"clientInfo":{"name":"a","version":"b"}}})",
       ""},
  };
  for (const auto& [message, failure] : cases) {
    SCOPED_TRACE(message);
    auto r = check_initialize_params(json(message));
    // Success is mapped to an empty text, so one comparison covers both outcomes, and error() is
    // read only when there is one.
    EXPECT_EQ(r ? std::string_view() : r.error(), failure);
  }
  EXPECT_EQ(negotiate_protocol_version("2025-06-18"), "2025-06-18");
  // Whatever is not spoken here falls back to 2025-11-25 instead of failing. That includes
  // 2026-07-28, which request metadata accepts but initialize does not hand out.
  for (const char* v : {"2025-11-25", "2026-07-28", "2024-11-05", ""}) EXPECT_EQ(negotiate_protocol_version(v), "2025-11-25");
  EXPECT_EQ(compact_json(initialize_result("2025-11-25")),
            R"({"capabilities":{"resources":{},"tools":{}},"protocolVersion":"2025-11-25","serverInfo":{"name":"rorezov-ava","version":"2.7.0"}})");
}

// The three methods get the same body, so the differences come from the method name alone:
// tools/list may be cached publicly for 3600000 ms, one hour, resources/read is private with a
// lifetime of 0, and tools/call carries no cache hints.
TEST(ResultMetadataTest, ModernResultsCarryMetadataAndCacheHints) {
  const std::pair<const char*, const char*> cases[] = {
      {"tools/list",
       R"({"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"rorezov-ava","version":"2.7.0"}},"cacheScope":"public","resultType":"complete","tools":[],"ttlMs":3600000})"},
      {"resources/read",
       R"({"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"rorezov-ava","version":"2.7.0"}},"cacheScope":"private","resultType":"complete","tools":[],"ttlMs":0})"},
      {"tools/call",
       R"({"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"rorezov-ava","version":"2.7.0"}},"resultType":"complete","tools":[]})"},
  };
  for (const auto& [method, expected] : cases) {
    // add_result_metadata edits its argument in place, so each method needs a fresh result.
    JsonValue result = json(R"({"tools":[]})");
    add_result_metadata(result, method, true);
    EXPECT_EQ(compact_json(result), expected) << method;
  }
  // An existing _meta keeps its members; a legacy result is unchanged.
  JsonValue result = json(R"({"_meta":{"x":1},"resultType":"partial"})");
  // The server info is merged in beside "x", but an existing resultType is overwritten: "partial"
  // becomes "complete".
  add_result_metadata(result, "server/discover", true);
  EXPECT_EQ(
      compact_json(result),
      R"({"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"rorezov-ava","version":"2.7.0"},"x":1},"cacheScope":"public","resultType":"complete","ttlMs":3600000})");
  JsonValue legacy = json(R"({"tools":[]})");
  add_result_metadata(legacy, "tools/list", false);
  EXPECT_EQ(compact_json(legacy), R"({"tools":[]})");
}

TEST(ParamChecksTest, ListParamsAndRequestState) {
  EXPECT_EQ(check_list_params(json(R"({"method":"tools/list"})")), "");
  EXPECT_EQ(check_list_params(json(R"({"params":{}})")), "");
  // The presence of the member is what counts, so a null cursor is refused as well.
  EXPECT_EQ(check_list_params(json(R"({"params":{"cursor":null}})")), "this list does not accept a cursor");
  EXPECT_EQ(check_list_params(json(R"({"params":3})")), "list params must be an object");

  // Both members are wrong, so the message shows which is checked first, and an empty answer below
  // means that neither was looked at.
  const JsonValue both_wrong = json(R"({"params":{"requestState":5,"inputResponses":5}})");
  EXPECT_EQ(check_request_state(both_wrong, "tools/call", true), "requestState must be a string");
  // The last argument switches the check off for the same faulty params; in the next line the
  // method does, since tools/list is not checked for request state.
  EXPECT_EQ(check_request_state(both_wrong, "tools/call", false), "");
  EXPECT_EQ(check_request_state(both_wrong, "tools/list", true), "");
  EXPECT_EQ(check_request_state(json(R"({"params":{"requestState":"s","inputResponses":[]}})"), "resources/read", true),
            "inputResponses must be an object");
}

}  // namespace
}  // namespace viduvurar::mcp
