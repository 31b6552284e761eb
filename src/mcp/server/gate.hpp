// The initialization gate of a stdio connection and the cancellation
// notification. Runs on the reader thread only, for each well-formed request
// ("jsonrpc" "2.0", a string "method", "params" absent or an object, a valid
// "id"), before admission.
//
// Connection styles: a legacy client opens with "initialize", waits for its
// answer, announces "notifications/initialized", then sends plain requests;
// a modern client sends no handshake and carries protocol metadata in every
// request's params._meta.
//
//   state                      condition (first match)                       decision           next
//   Undecided                  metadata check fails                          admit (the dispatcher answers it)  Undecided
//   Undecided                  modern, "server/discover"                     admit              Undecided
//   Undecided                  modern, other method                          admit              Modern
//   Undecided                  "initialize", its params fail                 refuse -32602      Undecided
//   Undecided                  "initialize"                                  admit and wait     LegacyInitializing
//   Undecided                  other method                                  refuse             Undecided
//   LegacyAwaitingInitialized  "ping" without modern metadata                admit              same
//   LegacyAwaitingInitialized  otherwise                                     refuse             same
//   LegacyReady                modern metadata present                       refuse             same
//   LegacyReady                "initialize"                                  refuse             same
//   LegacyReady                otherwise                                     admit              same
//   Modern                     modern metadata present                       admit              same
//   Modern                     otherwise                                     refuse             same
//
// Refusals are -32600 (unless noted) with the request's id copied unchanged.
// The reader adopts the next state only once the request passed the
// duplicate-id test and the byte budget; a full queue keeps it, except for a
// legacy "initialize", which leaves the connection Undecided. The outcome of
// a legacy "initialize" (written with a result, or not) moves
// LegacyInitializing to LegacyAwaitingInitialized or back to Undecided.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "mcp/protocol/json_rpc.hpp"

namespace viduvurar::mcp {

enum class StdioInitState : std::uint8_t {
  Undecided,
  LegacyInitializing,
  LegacyAwaitingInitialized,
  LegacyReady,
  Modern,
};

struct GateDecision {
  enum class Kind : std::uint8_t { Refuse, Admit, AdmitLegacyInitialize };
  Kind kind;
  StdioInitState next;
  JsonValue response;  // Refuse: the error response
};

// `id` is the request's "id" value.
GateDecision gate_request(StdioInitState state, const JsonValue& message, std::string_view method,
                          const JsonValue& id);

// The state after "notifications/initialized".
StdioInitState after_initialized_notification(StdioInitState state) noexcept;

// The id a "notifications/cancelled" names, or none when it is malformed.
std::optional<RequestId> parse_cancel_notification(const JsonValue& message);

}  // namespace viduvurar::mcp
