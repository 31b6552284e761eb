#include "mcp/server/worker.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "mcp/server/rate_limiter.hpp"

namespace viduvurar::mcp {

int write_line(int fd, std::string_view bytes) noexcept {
  static const char kNewline = '\n';
  iovec parts[2] = {{const_cast<char*>(bytes.data()), bytes.size()}, {const_cast<char*>(&kNewline), 1}};
  iovec* next = parts;
  int left = 2;
  if (bytes.empty()) {
    next = parts + 1;
    left = 1;
  }
  while (left > 0) {
    const ssize_t n = ::writev(fd, next, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EBADF) return 0;
      return errno;
    }
    auto done = static_cast<std::size_t>(n);
    while (left > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return 0;
}

void abandon_output(OutgoingFrame& frame, InFlightMap& in_flight, std::atomic<bool>& stop_flag) {
  if (frame.completion) {
    frame.completion->entry->try_cancel();
    remove_in_flight(in_flight, frame.completion->id, frame.completion->entry);
  }
  stop_flag.store(true, std::memory_order_release);
  cancel_all_in_flight(in_flight);
}

namespace {

// A request finished without a line: its id leaves the map and a waiting
// "initialize" learns that it failed.
void finish_unanswered(QueuedRequest& request, InFlightMap& in_flight) {
  if (request.in_flight) remove_in_flight(in_flight, request.in_flight->id, request.in_flight->entry);
  if (request.init_reply) request.init_reply->send(false);
}

bool is_tools_call(const QueuedRequest& request) {
  if (!request.in_flight || request.message.kind() != sql::JsonKind::Object) return false;
  const JsonValue* method = request.message.find("method");
  return method && method->kind() == sql::JsonKind::String && method->text() == "tools/call";
}

}  // namespace

void run_worker(Receiver<QueuedRequest> requests, Sender<OutgoingFrame> responses, InFlightMap& in_flight,
                std::atomic<bool>& stop_flag, const ServerContext& context, const WorkerSettings& settings,
                const MonotonicClock& clock) {
  ToolRateLimiter limiter(settings.tool_rate_limit, clock);
  while (std::optional<QueuedRequest> next = requests.recv()) {
    QueuedRequest& request = *next;  // its pending charge is released when it goes, at the end of the turn
    if (request.in_flight && request.in_flight->entry->load_state() == EntryState::Cancelled) {
      remove_in_flight(in_flight, request.in_flight->id, request.in_flight->entry);
      continue;  // the init_reply sender, if any, goes without a value
    }
    const JsonValue fallback_id = extract_response_id(request.message);

    std::optional<DispatchedResponse> response;
    if (is_tools_call(request)) {
      if (const std::optional<std::uint64_t> retry = limiter.check()) {
        response = DispatchedResponse{limiter.refusal(fallback_id, *retry), std::nullopt};
      } else {
        response = dispatch_response(context, request, settings.frame_limit, fallback_id);
        limiter.take();
      }
    } else {
      response = dispatch_response(context, request, settings.frame_limit, fallback_id);
    }

    if (!response) {
      if (request.in_flight) request.in_flight->entry->try_answer();
      finish_unanswered(request, in_flight);
      continue;
    }
    const bool init_ok = response->message.find("result") != nullptr;
    if (request.in_flight && !request.in_flight->entry->try_answer()) {
      finish_unanswered(request, in_flight);  // cancelled while running: no line
      continue;
    }

    OutgoingFrame frame{std::move(request.in_flight), std::move(request.init_reply), init_ok,
                        frame_dispatched(*response, settings.frame_limit)};
    // The response's value is freed once its line is handed on: releasing a
    // large result (many allocations) overlaps the write instead of delaying it.
    const bool sent = responses.send(frame);
    response.reset();
    if (!sent) {
      abandon_output(frame, in_flight, stop_flag);
      return;
    }
  }
}

void run_writer(Receiver<OutgoingFrame> responses, int out_fd, InFlightMap& in_flight, std::atomic<bool>& stop_flag) {
  while (std::optional<OutgoingFrame> next = responses.recv()) {
    OutgoingFrame& frame = *next;
    // The id leaves the map before its line goes out: a client may reuse an
    // id as soon as it has read the response, and must not be refused as a
    // duplicate because this thread had not yet come back from the write.
    if (frame.completion) remove_in_flight(in_flight, frame.completion->id, frame.completion->entry);
    const int error = write_line(out_fd, frame.bytes);
    if (error != 0) {
      if (frame.init_reply) frame.init_reply->send(false);
      stop_flag.store(true, std::memory_order_release);
      cancel_all_in_flight(in_flight);
      return;
    }
    if (frame.init_reply) frame.init_reply->send(frame.init_ok);
  }
}

}  // namespace viduvurar::mcp
