// The worker and the writer threads of the stdio server.
//
// Worker: takes the queued requests one at a time, in the order the reader
// queued them; drops a request cancelled while it waited (no dispatch, no
// line); rate-limits "tools/call" requests that have an in-flight entry;
// dispatches; suppresses the response of a request cancelled meanwhile (the
// Open -> Answered swap fails); frames the response and hands it to the
// writer, waiting while the one-frame response queue is full. A request's
// pending bytes are released once its frame is handed over (or it is
// dropped); its id stays in flight until its line is about to be written.
//
// Writer: removes each frame's id from the in-flight map (just before the
// line goes out, so that a client that has read a response may reuse its id
// at once), writes the frame and its newline to the output descriptor with
// write(2), finishing partial writes (EBADF counts as written), and reports a
// legacy "initialize"'s outcome (true only when the response had a "result"
// and was written).
//
// Either thread that finds the output side gone (the writer's write failed,
// or the worker's hand-over found the writer ended) sets the stop flag and
// cancels every in-flight request; the reader stops before its next frame.
#pragma once

#include <atomic>
#include <cstdint>

#include "mcp/server/channel.hpp"
#include "mcp/server/clock.hpp"
#include "mcp/server/dispatcher.hpp"
#include "mcp/server/shared_state.hpp"

namespace viduvurar::mcp {

struct WorkerSettings {
  std::uint64_t frame_limit = kDefaultFrameLimit;
  std::uint32_t tool_rate_limit = 120;
};

void run_worker(Receiver<QueuedRequest> requests, Sender<OutgoingFrame> responses, InFlightMap& in_flight,
                std::atomic<bool>& stop_flag, const ServerContext& context, const WorkerSettings& settings,
                const MonotonicClock& clock);

void run_writer(Receiver<OutgoingFrame> responses, int out_fd, InFlightMap& in_flight, std::atomic<bool>& stop_flag);

// Writes all of `bytes` and then a newline to `fd`, retrying interrupted and
// partial writes. A bad descriptor counts as written; any other error is
// returned as its errno value (0 on success).
int write_line(int fd, std::string_view bytes) noexcept;

// The frame answered to a failed hand-over to the writer: its completion,
// when cancellable and still Open, is cancelled, and its id removed; the stop
// flag is set and every in-flight request cancelled.
void abandon_output(OutgoingFrame& frame, InFlightMap& in_flight, std::atomic<bool>& stop_flag);

}  // namespace viduvurar::mcp
