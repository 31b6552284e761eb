/*
 * Decides from the current state and one parsed message whether a request goes on to the
 * dispatcher, and which state would follow. Nothing is stored here: the caller keeps the state,
 * passes it in and adopts the returned next itself, so a request dropped later need not change the
 * connection. The notification functions serve the same caller, one ending the legacy handshake,
 * the other extracting the id to cancel.
 */
#include "mcp/server/gate.hpp"

#include "mcp/protocol/request_meta.hpp"

namespace viduvurar::mcp {
namespace {

GateDecision admit(StdioInitState next) { return {GateDecision::Kind::Admit, next, {}}; }

GateDecision refuse(StdioInitState state, const JsonValue& id, std::string_view message,
                    std::int64_t code = kInvalidRequest) {
  return {GateDecision::Kind::Refuse, state, error_response(id, code, message)};
}

}  // namespace

GateDecision gate_request(StdioInitState state, const JsonValue& message, std::string_view method,
                          const JsonValue& id) {
  switch (state) {
    case StdioInitState::Undecided: {
      // The metadata is judged before the method name, so an "initialize" that carries modern
      // metadata makes the connection Modern instead of starting the legacy handshake.
      const RequestMetaOutcome meta = check_request_meta(message, method, id);
      switch (meta.kind) {
        case RequestMetaOutcome::Kind::Failed: return admit(state);
        case RequestMetaOutcome::Kind::Modern:
          // Discovery commits to nothing: a client may probe first and still open with a legacy
          // "initialize".
          return admit(method == "server/discover" ? StdioInitState::Undecided : StdioInitState::Modern);
        case RequestMetaOutcome::Kind::NotModern: break;
      }
      if (method == "initialize") {
        auto params = check_initialize_params(message);
        if (!params) return refuse(state, id, params.error(), kInvalidParams);
        // The separate kind is what makes the reader open a reply channel and wait for the
        // outcome.
        return {GateDecision::Kind::AdmitLegacyInitialize, StdioInitState::LegacyInitializing, {}};
      }
      return refuse(state, id, "legacy stdio connections must initialize before other requests");
    }
    case StdioInitState::LegacyAwaitingInitialized:
      if (method == "ping" && !has_modern_request_meta(message)) return admit(state);
      return refuse(state, id, "legacy initialization is incomplete: send notifications/initialized first");
    case StdioInitState::LegacyReady:
      if (has_modern_request_meta(message))
        return refuse(state, id, "modern request metadata is not valid on a legacy stdio connection");
      if (method == "initialize") return refuse(state, id, "legacy initialization has already completed");
      return admit(state);
    case StdioInitState::Modern:
      if (has_modern_request_meta(message)) return admit(state);
      return refuse(state, id, "modern stdio requests require per-request protocol metadata");
    case StdioInitState::LegacyInitializing: break;  // the reader reads nothing in this state
  }
  return admit(state);
}

StdioInitState after_initialized_notification(StdioInitState state) noexcept {
  // In other states the notification changes nothing, so sending it early, say while Undecided,
  // cannot skip the handshake.
  return state == StdioInitState::LegacyAwaitingInitialized ? StdioInitState::LegacyReady : state;
}

std::optional<RequestId> parse_cancel_notification(const JsonValue& message) {
  // With an "id" the message would be a request, not a notification.
  if (message.kind() != sql::JsonKind::Object || message.find("id")) return std::nullopt;
  const JsonValue* jsonrpc = message.find("jsonrpc");
  if (!jsonrpc || jsonrpc->kind() != sql::JsonKind::String || jsonrpc->text() != "2.0") return std::nullopt;
  const JsonValue* method = message.find("method");
  if (!method || method->kind() != sql::JsonKind::String || method->text() != "notifications/cancelled")
    return std::nullopt;
  const JsonValue* params = message.find("params");
  if (!params || params->kind() != sql::JsonKind::Object) return std::nullopt;
  const JsonValue* reason = params->find("reason");
  // The reason is optional, but one that is not a string voids the whole cancellation.
  if (reason && reason->kind() != sql::JsonKind::String) return std::nullopt;
  const JsonValue* request_id = params->find("requestId");
  if (!request_id) return std::nullopt;
  return RequestId::from_value(*request_id);
}

}  // namespace viduvurar::mcp
