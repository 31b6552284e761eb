// The request dispatcher: envelope checks, routing, the per-request scopes
// and handlers that abort.
#include <gtest/gtest.h>

#include "mcp/server/dispatcher.hpp"
#include "mcp_support.hpp"
#include "memory/read_limits.hpp"
#include "sql/connection/bounded_query.hpp"
#include "sql/connection/connection.hpp"

namespace viduvurar::mcp {
namespace {

using sql::compact_json;
using test::json;

// A bare member without braces, so a case can wrap it as a whole params object or splice it in
// after other members. Its presence selects the modern routing: ping answers {} without it and
// "method not found" with it.
constexpr const char* kMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

// Tool methods that look at the request's scopes from inside "tools/call".
class ProbeMethods final : public ToolMethods {
 public:
  // The connection is opened once, outside a request, and serves both tools_call and scopes_gone.
  // A different outcome of the same statement in those two places therefore comes from the scopes
  // around it, not from the connection.
  explicit ProbeMethods(std::shared_ptr<storage::Database> db) : db_(std::move(db)) {
    connection_ = std::move(connection::Connection::open(db_)).value();
  }
  MethodResult tools_list(const ToolContext&) override { return json(R"({"tools":[]})"); }
  MethodResult resource_templates_list(const ToolContext&) override { return json(R"({"resourceTemplates":[]})"); }
  MethodResult resources_read(const ToolContext&, std::string_view uri, const JsonValue& id, bool modern) override {
    if (uri == "x://missing")
      return Err{MethodFailure::answer(error_response(id, modern ? kInvalidParams : kResourceNotFound, "gone"))};
    return json(R"({"contents":[]})");
  }
  // Records the scopes first and only then looks at the tool name, so a call that throws or fails
  // has also left its snapshot. Each call overwrites the one before. The request must carry
  // params.name as text.
  MethodResult tools_call(const ToolContext& context, const JsonValue& message) override {
    seen_token = db_->current_cancel_token();
    seen_result_budget = memory::current_read_budget(memory::BudgetStack::Result);
    seen_working_budget = memory::current_read_budget(memory::BudgetStack::RowDecoding);
    // Copied into a string the probe owns, because the tests read it after the call has returned.
    seen_region = std::string(context.region);
    // A write attempted in the middle of a request is expected to be refused. IF NOT EXISTS keeps
    // the statement repeatable, since scopes_gone runs it too and really creates the table.
    auto write = connection::query_bounded(*connection_, "CREATE TABLE IF NOT EXISTS t(a INT PRIMARY KEY)", {});
    // Matching the message keeps another failure, such as a syntax error, from passing as the
    // read-only refusal.
    write_refused_inside = !write && write.error().message().find("read-only SELECT") != std::string::npos;
    const std::string name = message.find("params")->find("name")->text();
    // Three names pick the three ways to fail: an exception, a fault whose text the client sees,
    // and an internal failure whose text goes to stderr only. Other names, such as "x", succeed.
    if (name == "boom") throw std::runtime_error("boom");
    if (name == "fault") return Err{MethodFailure::caller_fault("unknown tool: fault")};
    if (name == "internal") return Err{MethodFailure::internal("disk on fire")};
    return json(R"({"content":[],"isError":false})");
  }
  // Outside any request: no token and no budget scope.
  bool scopes_gone() {
    // The write refused inside a request must succeed here, which shows that the restriction ended
    // with the request. The error text is reported separately, because the returned bool would not
    // tell which condition failed.
    auto write = connection::query_bounded(*connection_, "CREATE TABLE IF NOT EXISTS t(a INT PRIMARY KEY)", {});
    if (!write) ADD_FAILURE() << write.error().message();
    return db_->current_cancel_token() == nullptr && write.ok() &&
           memory::current_read_budget(memory::BudgetStack::Result) == nullptr &&
           memory::current_read_budget(memory::BudgetStack::RowDecoding) == nullptr;
  }

  // The references are kept past the end of the request, so a test can compare the token and read
  // the budgets' figures once dispatch_request has returned.
  CancelTokenRef seen_token;
  storage::ReadBudgetRef seen_result_budget;
  storage::ReadBudgetRef seen_working_budget;
  std::string seen_region;
  // Starts false, so a true value also proves that tools_call ran.
  bool write_refused_inside = false;

 private:
  std::shared_ptr<storage::Database> db_;
  std::unique_ptr<connection::Connection> connection_;
};

// Calls the dispatcher directly, with no pipe or server thread. GoogleTest builds a new fixture
// for each test, so each starts with its own database and an empty probe.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest()
      : engine_(test::memory_engine()), methods_(engine_->database()), context_{engine_, "default", false, &methods_} {}

  // The response to `text` (admitted without an in-flight entry), or "none".
  std::string answer(std::string_view text) {
    // The two empty optionals and the default charge stand for a request that was not registered
    // as in flight, so no cancel token is supplied from here.
    QueuedRequest request{std::nullopt, std::nullopt, json(text), PendingCharge()};
    // The response id is taken from the message separately from the envelope check, so a refused
    // request can still be answered under its id: {"id":7} without a method gets id 7, while id
    // true gets null.
    auto r = dispatch_request(context_, request, kDefaultFrameLimit, extract_response_id(request.message));
    return r ? compact_json(*r) : "none";
  }

  // Members are initialised in declaration order: methods_ needs the engine's database, and
  // context_ holds a pointer to methods_. Keep this order when adding members.
  std::shared_ptr<memory::MemoryEngine> engine_;
  ProbeMethods methods_;
  ServerContext context_;
};

// Replies are compared as exact text, so the expected strings list their members in alphabetical
// order, as compact_json renders them.
TEST_F(DispatcherTest, EnvelopeChecks) {
  // A notification is silent only when well formed: without an id, "params":null still draws an
  // error with a null id. An explicit "id":null is a bad id, not a missing one. The case with id
  // 1.5 and no jsonrpc shows that the version is checked before the id.
  const std::pair<const char*, const char*> cases[] = {
      {"[1]", R"({"error":{"code":-32600,"message":"invalid request: expected an object"},"id":null,"jsonrpc":"2.0"})"},
      {R"("ping")", R"({"error":{"code":-32600,"message":"invalid request: expected an object"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":7})", R"({"error":{"code":-32600,"message":"invalid request: missing method"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid request: id must be a string or integer"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid request: id must be a string or integer"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"ping","params":null})",
       R"({"error":{"code":-32600,"message":"invalid request: params must be an object"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", "none"},
      {R"({"jsonrpc":"1.0","id":"a","method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid request: jsonrpc must be 2.0"},"id":"a","jsonrpc":"2.0"})"},
      {R"({"id":1.5,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid request: jsonrpc must be 2.0"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})",
       R"({"error":{"code":-32600,"message":"invalid request: missing method"},"id":1,"jsonrpc":"2.0"})"},
  };
  // The request is printed with a mismatch, since EXPECT_EQ lets the loop go on and the line
  // number is the same for all cases.
  for (const auto& [request, expected] : cases) EXPECT_EQ(answer(request), expected) << request;
}

// Pairs of legacy and modern requests show what routing changes: modern results gain _meta and
// resultType, and the list and read results also gain cache fields.
TEST_F(DispatcherTest, LegacyAndModernRouting) {
  const std::string modern = std::string("{") + kMeta + "}";
  // Initialize echoes a version it supports (2025-06-18) and otherwise offers 2025-11-25, as for
  // 2024-11-05. The id 1.0 is accepted and returned as written. A cursor is refused by its
  // presence, even when null, and method names are case-sensitive. Lists may be cached for 3600000
  // ms, one hour, but a read has a ttl of 0.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"jsonrpc":"2.0","id":1.0,"method":"ping"})", R"({"id":1.0,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + modern + "}",
       R"({"error":{"code":-32601,"message":"method not found: ping"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + modern + "}",
       R"({"error":{"code":-32601,"message":"method not found: initialize"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"resources":{},"tools":{}},"protocolVersion":"2025-11-25","serverInfo":{"name":"rorezov-ava","version":"2.7.0"}}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"resources":{},"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"rorezov-ava","version":"2.7.0"}}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{}}})",
       R"({"error":{"code":-32602,"message":"initialize requires a protocol version"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})", R"({"id":2,"jsonrpc":"2.0","result":{"resources":[]}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"resources/list","params":)" + modern + "}",
       R"({"id":2,"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"rorezov-ava","version":"2.7.0"}},"cacheScope":"public","resources":[],"resultType":"complete","ttlMs":3600000}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":null}})",
       R"({"error":{"code":-32602,"message":"this list does not accept a cursor"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"Tools/List"})",
       R"({"error":{"code":-32601,"message":"method not found: Tools/List"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"resources/read"})",
       R"({"error":{"code":-32602,"message":"resources/read requires a uri"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"resources/read","params":{"uri":5}})",
       R"({"error":{"code":-32602,"message":"resources/read requires a uri"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"resources/read","params":{"uri":"x://missing"}})",
       R"({"error":{"code":-32002,"message":"gone"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"resources/read","params":{"uri":"x://a",)" + std::string(kMeta) + "}}",
       R"({"id":2,"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"rorezov-ava","version":"2.7.0"}},"cacheScope":"private","contents":[],"resultType":"complete","ttlMs":0}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"fault"}})",
       R"({"error":{"code":-32602,"message":"unknown tool: fault"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"x","requestState":5,)" + std::string(kMeta) + "}}",
       R"({"error":{"code":-32602,"message":"requestState must be a string"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"x",)" + std::string(kMeta) + "}}",
       R"({"id":2,"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"rorezov-ava","version":"2.7.0"}},"content":[],"isError":false,"resultType":"complete"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25"}}})",
       R"({"error":{"code":-32022,"data":{"requested":"2025-11-25","supported":["2026-07-28"]},"message":"unsupported protocol version"},"id":2,"jsonrpc":"2.0"})"},
  };
  for (const auto& [request, expected] : cases) EXPECT_EQ(answer(request), expected) << request;

  // Kept out of the table because the expected text includes kServerInstructions. It is inserted
  // unescaped, so this comparison holds only while the instructions contain no character that JSON
  // must escape, such as a quote or newline.
  const std::string discover = answer(R"({"jsonrpc":"2.0","id":3,"method":"server/discover","params":)" + modern + "}");
  EXPECT_EQ(discover,
            R"({"id":3,"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"rorezov-ava","version":"2.7.0"}},"cacheScope":"public","capabilities":{"resources":{},"tools":{}},"instructions":")" +
                std::string(kServerInstructions) +
                R"(","resultType":"complete","supportedVersions":["2026-07-28","2025-11-25","2025-06-18"],"ttlMs":3600000}})");
}

TEST_F(DispatcherTest, RequestsRunUnderTheirTokenAndBudgetScopes) {
  // Built by hand instead of through answer(), which passes no in-flight entry: here the entry's
  // token is needed for comparison with the one the tool saw.
  QueuedRequest request{InFlight{RequestId{RequestId::Kind::Number, "5"}, std::make_shared<InFlightEntry>(true)},
                        std::nullopt, json(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"x"}})"),
                        PendingCharge()};
  auto r = dispatch_request(context_, request, kDefaultFrameLimit, json("5"));
  ASSERT_TRUE(r);
  // The handler must see the entry's own token, so that a cancellation made through the entry
  // reaches the running tool.
  EXPECT_EQ(methods_.seen_token, request.in_flight->entry->token);
  EXPECT_EQ(methods_.seen_region, "default");
  EXPECT_TRUE(methods_.write_refused_inside);
  // The result budget: half the frame limit in total and per item; the
  // working budget: sixteen frames in total, half a frame per item.
  ASSERT_TRUE(methods_.seen_result_budget && methods_.seen_working_budget);
  // An untouched budget is expected: the probe's refused write must not have charged anything to
  // the result side.
  EXPECT_EQ(methods_.seen_result_budget->remaining(), kDefaultFrameLimit / 2);
  EXPECT_EQ(methods_.seen_result_budget->max_value(), kDefaultFrameLimit / 2);
  EXPECT_EQ(methods_.seen_working_budget->max_value(), kDefaultFrameLimit / 2);
  // A range instead of an exact figure, because work during the request may charge this budget.
  // With a frame limit F, what remains must lie above 15F and at most at 16F, so less than one
  // frame was used.
  EXPECT_LE(methods_.seen_working_budget->remaining(), 16 * kDefaultFrameLimit);
  EXPECT_GT(methods_.seen_working_budget->remaining(), 15 * kDefaultFrameLimit);
  // The probe still holds its token and budget references here, so this checks that the scopes
  // themselves ended, not merely that the objects were released.
  EXPECT_TRUE(methods_.scopes_gone());
}

TEST_F(DispatcherTest, AbortedHandlersAndInternalFailuresAreAnsweredWithoutDetails) {
  // Capture must start before the two requests, and fetching the text ends it, so later output
  // goes to stderr again.
  testing::internal::CaptureStderr();
  const std::string boom = answer(R"({"jsonrpc":"2.0","id":"b","method":"tools/call","params":{"name":"boom"}})");
  const std::string internal = answer(R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"internal"}})");
  const std::string err = testing::internal::GetCapturedStderr();
  // Both clients get the same generic message; only the id differs.
  EXPECT_EQ(boom, R"({"error":{"code":-32603,"message":"internal server error"},"id":"b","jsonrpc":"2.0"})");
  EXPECT_EQ(internal, R"({"error":{"code":-32603,"message":"internal server error"},"id":"c","jsonrpc":"2.0"})");
  // Exact equality fixes the order and rules out further output. The exception's text "boom"
  // appears nowhere, while the internal failure's reason is logged for the operator.
  EXPECT_EQ(err, "vudirozoz-adi: request handler panicked\nvudirozoz-adi: internal tool failure: disk on fire\n");
  // The scopes were popped on the way out, and the next request starts clean.
  EXPECT_TRUE(methods_.scopes_gone());
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), R"({"id":1,"jsonrpc":"2.0","result":{}})");
}

// The server's own methods: the memory tools, whose store errors a client
// can act on come back as results marked as errors.
TEST_F(DispatcherTest, ServerMethodsServeTheMemoryTools) {
  // Replaces the probe for this test only, since the next one gets a new fixture. answer() passes
  // context_ on each call, so the change takes effect at once.
  context_.methods = &server_tool_methods();
  const JsonValue listed = json(answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  // The count must be updated whenever a tool is added to or removed from the server's list.
  EXPECT_EQ(listed.find("result")->find("tools")->items().size(), 15u);
  // The call names no region, so the context's "default" applies, and the new database does not
  // have it yet. The error arrives as a result with isError true, unlike the unknown tool's
  // JSON-RPC error. The literals use the delimiter j because the message ends in a parenthesis
  // followed by a quote, which would close a plain raw string.
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"mem_fetch"}})"),
            R"j({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"region 'default' not found (call create_region )j"
            R"j(first)","type":"text"}],"isError":true}})j");
}

}  // namespace
}  // namespace viduvurar::mcp
