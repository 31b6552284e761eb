// A tool call's line written with its structured content spliced in (the
// server's path) against the line of the same response built as one value:
// byte for byte the same, for texts that need escapes, non-ASCII text, empty
// results, modern metadata, odd ids and frame limits around the line's size.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mcp/memory/forms.hpp"
#include "mcp/memory/server_methods.hpp"
#include "mcp/server/dispatcher.hpp"
#include "mcp_support.hpp"
#include "memory/mock_models.hpp"

namespace viduvurar::mcp {
namespace {

using sql::compact_json;
using test::json;

// Sends the same tools/call line down two routes and compares the lines that come out.
// dispatch_response may hand back structured content as text already written, which
// frame_dispatched turns into a line, while dispatch_request gives one JsonValue for
// frame_response. The fixture's helpers build the call and run either route on one shared engine,
// so atoms must be stored before the two routes are compared on them. The last test leaves the
// fixture aside and compares the atom writers directly with the text of the values they stand for.
constexpr const char* kModernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

class WrittenFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_->create_region("default", std::make_shared<memory::MockEmbedder>(16)));
  }

  // Runs the tool for real, as whole() does, so a line compared through both helpers is executed
  // twice and should only read.
  std::optional<DispatchedResponse> spliced(const std::string& line) {
    const QueuedRequest request{std::nullopt, std::nullopt, json(line), PendingCharge()};
    return dispatch_response(context_, request, kDefaultFrameLimit, extract_response_id(request.message));
  }
  // A missing response is recorded as a failure and becomes JSON null, because ASSERT_TRUE cannot
  // be used in a function that returns a value.
  JsonValue whole(const std::string& line) {
    const QueuedRequest request{std::nullopt, std::nullopt, json(line), PendingCharge()};
    auto r = dispatch_request(context_, request, kDefaultFrameLimit, extract_response_id(request.message));
    EXPECT_TRUE(r) << line;
    return r ? std::move(*r) : JsonValue::null();
  }
  // The id and arguments are pasted in as raw JSON, so a string id must bring its own quotes and
  // escapes. With modern set, the metadata becomes a member of params after the arguments.
  static std::string call(std::string_view id, std::string_view tool, std::string_view arguments,
                          bool modern = false) {
    return std::string(R"({"jsonrpc":"2.0","id":)") + std::string(id) + R"(,"method":"tools/call","params":{"name":")" +
           std::string(tool) + R"(","arguments":)" + std::string(arguments) + (modern ? std::string(",") + kModernMeta : "") +
           "}}";
  }
  // Returns the new id as text, ready to be pasted into an ids array. The call must succeed, since
  // the lookups are dereferenced unchecked.
  std::string remember(std::string_view arguments) {
    const JsonValue r = whole(call("0", "mem_remember", arguments));
    return r.find("result")->find("structuredContent")->find("id")->text();
  }

  std::shared_ptr<memory::MemoryEngine> engine_ = test::memory_engine();
  // Declared after engine_ because it is initialised from it.
  ServerContext context_{engine_, "default", false, &server_tool_methods()};
};

TEST_F(WrittenFrameTest, SplicedLineEqualsTheWholeResponsesLine) {
  // Before any atom: an empty list.
  const std::string empty = call("1", "mem_fetch", "{}");
  auto first = spliced(empty);
  ASSERT_TRUE(first && first->written);
  EXPECT_EQ(frame_dispatched(*first, kDefaultFrameLimit), frame_response(whole(empty), kDefaultFrameLimit));
  // Comparing with a literal pins the key order and the null cursor, which two routes agreeing
  // with each other would not.
  EXPECT_EQ(first->written->text, R"({"atoms":[],"next_after_id":null})");

  const std::string a = remember(R"({"text":"quote \" backslash \\ slash / tab \t newline \n bell \u0007 del \u007f"})");
  // The escapes sit in a raw string, so the JSON parser decodes them, including the surrogate pair
  // that forms one character outside the basic plane.
  const std::string b = remember(R"({"text":"h\u00e9llo \u2603 \ud834\udd1e","payload":{"q":"\"x\"","n":[1,2.5,null]}})");
  remember(R"({"text":"</script> {\"not\":\"json\"} \u0000 end","kind":"note"})");

  // Id 999 was not stored here and sits between two that were; "note" matches the third atom
  // alone.
  const std::string cases[] = {
      call("2", "mem_fetch", R"({"limit":500})"),
      call("3", "mem_fetch", R"({"limit":500})", true),
      call(R"("id \"quoted\" \u00e9")", "mem_get", "{\"ids\":[" + a + ",999," + b + "]}"),
      call("4", "mem_recall", R"({"query":"quote h\u00e9llo","k":3})", true),
      call("5", "mem_fetch", R"({"kind":"note"})"),
      call("6", "mem_fetch", R"({"kind":"nothing stored"})"),
  };
  for (const std::string& line : cases) {
    auto response = spliced(line);
    // Without written text the comparison below would not exercise the splice at all.
    ASSERT_TRUE(response && response->written) << line;
    const std::string expected = frame_response(whole(line), kDefaultFrameLimit);
    EXPECT_EQ(frame_dispatched(*response, kDefaultFrameLimit), expected) << line;
    // The text item carries the same bytes as the structured content.
    const JsonValue parsed = json(expected);
    const JsonValue& result = *parsed.find("result");
    EXPECT_EQ(result.find("content")->items()[0].find("text")->text(), compact_json(*result.find("structuredContent")));
  }
}

TEST_F(WrittenFrameTest, ResultsWithoutStructuredContentAreFramedWhole) {
  // A limit of 0 and a tool name in capitals still get a response, only without written text.
  for (const std::string& line : {call("1", "mem_fetch", R"({"limit":0})"), call("2", "MEM_FETCH", "{}")}) {
    auto response = spliced(line);
    ASSERT_TRUE(response) << line;
    EXPECT_FALSE(response->written) << line;
    EXPECT_EQ(frame_dispatched(*response, kDefaultFrameLimit), frame_response(whole(line), kDefaultFrameLimit));
  }
}

TEST_F(WrittenFrameTest, FrameLimitAroundTheLineGivesTheSameReplacement) {
  remember(R"({"text":"needs \"escapes\" \\ and \n more"})");
  const std::string line = call(R"("a-long-request-id")", "mem_fetch", "{}");
  const JsonValue response = whole(line);
  const std::size_t size = frame_response(response, kDefaultFrameLimit).size();
  auto written = spliced(line);
  ASSERT_TRUE(written && written->written);
  // The limits start at the line's exact length and one byte less, so a route that counts its
  // length differently shows up. Only framing sees them; dispatch ran with the default limit.
  for (const std::uint64_t limit : {std::uint64_t{size}, std::uint64_t{size - 1}, std::uint64_t{300}, std::uint64_t{120},
                                    std::uint64_t{98}}) {
    EXPECT_EQ(frame_dispatched(*written, limit), frame_response(response, limit)) << limit;
  }
  // Equality alone would also hold if both routes ignored the limit, so this checks that the
  // replacement really happened.
  EXPECT_EQ(frame_dispatched(*written, size - 1).find("response exceeds stdio frame limit") != std::string::npos, true);
}

TEST(WrittenAtomTest, WrittenAtomsEqualTheirValuesText) {
  const float inf = std::numeric_limits<float>::infinity();
  // The first hit keeps its defaults, which covers the fields left unset.
  std::vector<memory::AtomHit> hits(4);
  // This is 2^53 + 1, which a double would round to 9007199254740992.
  hits[1].id = 9007199254740993;
  hits[1].kind = "k\"ind\u00e9";
  // The NUL is added as a string of its own because one inside the literal would end it early.
  const std::string odd = "tab\t quote\" nul" + std::string(1, '\0') + " \xe2\x98\x83 \x7f";
  hits[1].text.assign(odd.data(), odd.size());
  hits[1].payload = json(R"({"b":[1,2.50,-0,{"c":"\"x\""}],"a":null,"d":1e+300})");
  hits[1].relevance = 0.25f;
  hits[1].distance = 1e-45f;
  hits[1].graph_depth = std::numeric_limits<std::uint64_t>::max();
  hits[1].importance = -3.4028235e+38f;
  hits[1].confidence = 1.0f;
  hits[1].created_at = std::numeric_limits<std::int64_t>::min();
  hits[1].expires_at = 0;
  hits[1].immutable = true;
  hits[2].relevance = std::nanf("");  // non-finite floats are null
  hits[2].distance = inf;
  hits[2].importance = -inf;
  hits[2].confidence = 0.1f;
  // Each quote needs a backslash, so 5000 characters become 10000 bytes of escaped text.
  hits[2].text.assign(5000, '"');
  hits[3].id = -1;
  hits[3].payload = json(R"("just a string")");
  for (const memory::AtomHit& hit : hits) {
    std::string written;
    write_atom_object(hit, written);
    EXPECT_EQ(written, compact_json(atom_object(hit))) << hit.id;
  }
  std::string list;
  write_atom_list(hits, list);
  EXPECT_EQ(list, compact_json(atom_list(hits)));
  list.clear();
  write_atom_list({}, list);
  EXPECT_EQ(list, "[]");
}

}  // namespace
}  // namespace viduvurar::mcp
