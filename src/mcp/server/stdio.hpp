// The MCP server's stdio transport: one client, newline-delimited JSON-RPC
// on the input and output descriptors (0 and 1), until the input ends.
//
// Three threads inside one scope: the calling thread reads (framing,
// parsing, the reader's own answers, notifications, the initialization gate
// and admission); a worker dispatches one request at a time; a writer
// writes every response as one line. Both threads are joined before
// serve_stdio returns.
//
// The reader, for each frame, in order (the first rule that applies decides):
//   oversized line            -32600 "invalid request: stdio frame exceeds <F> bytes", id null
//   not UTF-8                 -32700 "parse error: invalid JSON", id null
//   blank (Unicode white space only)   skipped
//   not one JSON value (or nested deeper than 127)   -32700, id null
//   not an object             admitted as it is (the dispatcher answers it)
//   a valid id serialized past 256 bytes   -32600 "invalid request: serialized id exceeds 256 bytes", id null
//   "notifications/cancelled" without id   cancels the named request, no answer
//   "notifications/initialized"            advances a legacy handshake, no answer
//   any other well-formed notification     dropped, no answer
//   a broken envelope         admitted without the gate (the dispatcher answers it)
//   a well-formed request     the gate; then admission
// Admission: a valid id already in flight is refused (-32600 "invalid
// request: duplicate in-flight id", id null); the frame's bytes are charged
// to the pending budget (32 MiB) and the request offered to the queue (16)
// without waiting; either refusal is -31998 "server is busy" with its reason.
// A legacy "initialize" is queued with a reply channel and the reader reads
// nothing until its outcome is known.
//
// The reader's own answers wait for the response slot like the worker's;
// only a writer that has ended stops the server (the stop flag, every
// in-flight request cancelled). At the end of input every in-flight
// cancellable request is cancelled before the queues close, so queued ones
// are dropped and the running one's response is suppressed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/result.hpp"
#include "mcp/server/channel.hpp"
#include "mcp/server/clock.hpp"
#include "mcp/server/dispatcher.hpp"
#include "mcp/server/io_error.hpp"
#include "mcp/server/shared_state.hpp"

namespace viduvurar::mcp {

struct ServeOptions {
  std::uint64_t frame_limit = kDefaultFrameLimit;  // at least 512
  std::uint32_t tool_rate_limit = 120;             // calls per minute, not 0
  bool allow_protected_memory_erasure = false;
};

// The descriptors the transport reads and writes.
struct StdioEndpoints {
  int input = 0;
  int output = 1;
};

// Serves the client on descriptors 0 and 1.
Result<void, IoError> serve_stdio(ServerContext context, const ServeOptions& options);

// The same on the given descriptors and clock.
Result<void, IoError> serve_stdio_on(ServerContext context, const ServeOptions& options, StdioEndpoints endpoints,
                                     const MonotonicClock& clock);

// The reader alone, on the calling thread: reads `input` until its end, the
// stop flag, a closed request queue, an "initialize" whose reply channel
// closed without a value, or an ended writer.
Result<void, IoError> run_reader(int input, Sender<QueuedRequest>& requests, Sender<OutgoingFrame>& responses,
                                 InFlightMap& in_flight, std::atomic<bool>& stop_flag,
                                 std::shared_ptr<PendingBudget> budget, std::uint64_t frame_limit);

// The -31998 refusal with its reason.
JsonValue busy_error(JsonValue id, std::string_view reason);

}  // namespace viduvurar::mcp
