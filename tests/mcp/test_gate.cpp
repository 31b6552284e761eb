// The initialization gate and the cancellation notification.
#include <gtest/gtest.h>

#include "mcp/server/gate.hpp"
#include "mcp_support.hpp"

namespace viduvurar::mcp {
namespace {

using sql::compact_json;
using test::json;
using S = StdioInitState;
using K = GateDecision::Kind;

// Both metadata members matter to the table below. With protocolVersion and clientCapabilities
// present, tools/list moves an Undecided connection to Modern; the row whose _meta holds a
// protocolVersion alone is admitted but leaves the state Undecided.
constexpr const char* kModernParams =
    R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}})";
constexpr const char* kInitParams =
    R"({"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}})";

// Splices params in as raw text, so the caller must pass valid JSON. A null pointer leaves the
// member out altogether, which is a different message from one with "{}". The id is fixed at 3,
// and the refusal check below expects it to be echoed.
std::string request(const char* method, const char* params = nullptr) {
  std::string r = R"({"jsonrpc":"2.0","id":3,"method":")" + std::string(method) + "\"";
  if (params) r += R"(,"params":)" + std::string(params);
  return r + "}";
}

TEST(GateTest, DecisionsByStateAndRequest) {
  struct Case {
    S state;
    std::string message;
    K kind;
    S next;
    const char* refusal;  // the error message of a refusal
  };
  // Rows pair one starting state with one message, so the same text can appear with opposite
  // outcomes. For example tools/list without metadata is admitted in LegacyReady and refused in
  // Modern. A refusal leaves next equal to state.
  const Case cases[] = {
      {S::Undecided, request("ping"), K::Refuse, S::Undecided,
       "legacy stdio connections must initialize before other requests"},
      {S::Undecided, request("initialize", kInitParams), K::AdmitLegacyInitialize, S::LegacyInitializing, nullptr},
      {S::Undecided, request("initialize", "{}"), K::Refuse, S::Undecided, "initialize requires a protocol version"},
      {S::Undecided, request("tools/list", kModernParams), K::Admit, S::Modern, nullptr},
      {S::Undecided, request("server/discover", kModernParams), K::Admit, S::Undecided, nullptr},
      {S::Undecided, request("tools/list", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"x"}})"), K::Admit,
       S::Undecided, nullptr},
      {S::Undecided, request("initialize", kModernParams), K::Admit, S::Modern, nullptr},
      {S::LegacyAwaitingInitialized, request("ping"), K::Admit, S::LegacyAwaitingInitialized, nullptr},
      {S::LegacyAwaitingInitialized, request("ping", kModernParams), K::Refuse, S::LegacyAwaitingInitialized,
       "legacy initialization is incomplete: send notifications/initialized first"},
      {S::LegacyAwaitingInitialized, request("tools/list"), K::Refuse, S::LegacyAwaitingInitialized,
       "legacy initialization is incomplete: send notifications/initialized first"},
      {S::LegacyReady, request("tools/list"), K::Admit, S::LegacyReady, nullptr},
      {S::LegacyReady, request("initialize", kInitParams), K::Refuse, S::LegacyReady,
       "legacy initialization has already completed"},
      {S::LegacyReady, request("tools/list", kModernParams), K::Refuse, S::LegacyReady,
       "modern request metadata is not valid on a legacy stdio connection"},
      {S::Modern, request("tools/list", kModernParams), K::Admit, S::Modern, nullptr},
      {S::Modern, request("tools/list"), K::Refuse, S::Modern,
       "modern stdio requests require per-request protocol metadata"},
      {S::Modern, request("tools/list", R"({"_meta":"x"})"), K::Refuse, S::Modern,
       "modern stdio requests require per-request protocol metadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const JsonValue message = json(c.message);
    const GateDecision d = gate_request(c.state, message, message.find("method")->text(), *message.find("id"));
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.next, c.next);
    if (c.refusal) {
      // The expected code is derived from the refusal text. "initialize requires a protocol
      // version" starts with "initialize" and expects kInvalidParams; "legacy initialization has
      // already completed" starts with "legacy" and expects kInvalidRequest. Rewording a refusal
      // can therefore change the code expected here.
      const std::int64_t code = std::string_view(c.refusal).starts_with("initialize") ? kInvalidParams : kInvalidRequest;
      EXPECT_EQ(compact_json(d.response), compact_json(error_response(json("3"), code, c.refusal)));
    }
  }
}

TEST(GateTest, InitializedNotificationAdvancesOnlyAwaitingState) {
  EXPECT_EQ(after_initialized_notification(S::LegacyAwaitingInitialized), S::LegacyReady);
  // A notification that arrives too early, twice or on a modern connection must leave the state as
  // it was, so each of the other four states maps to itself.
  for (S s : {S::Undecided, S::LegacyReady, S::Modern, S::LegacyInitializing})
    EXPECT_EQ(after_initialized_notification(s), s);
}

TEST(GateTest, CancelNotificationParsing) {
  // An id keeps its kind beside its text, so the number 4 is expected as Number with "4". The rows
  // expecting nullopt break one rule each: a non-string reason spoils a good requestId, 1.5 is no
  // valid id, and a message with its own id is a request, not a notification.
  const std::pair<const char*, std::optional<RequestId>> cases[] = {
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":4}})",
       RequestId{RequestId::Kind::Number, "4"}},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"a","reason":"r"}})",
       RequestId{RequestId::Kind::String, "a"}},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":4,"reason":5}})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1.5}})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", std::nullopt},
      {R"({"jsonrpc":"1.0","method":"notifications/cancelled","params":{"requestId":4}})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":1,"method":"notifications/cancelled","params":{"requestId":4}})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& [message, id] : cases) {
    SCOPED_TRACE(message);
    // Comparing optionals covers both outcomes: equal ids when one is expected, and no value on
    // either side otherwise.
    EXPECT_EQ(parse_cancel_notification(json(message)), id);
  }
}

}  // namespace
}  // namespace viduvurar::mcp
