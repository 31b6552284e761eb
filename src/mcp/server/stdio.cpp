/*
 * Runs the server with three threads: the calling thread reads and gates requests, a worker
 * answers them, and a writer puts out the response lines. Requests pass from reader to worker
 * through one bounded channel; responses from both reach the writer through another. The threads
 * also share the in-flight map and a stop flag. serve_stdio_on builds all of this, runs the reader
 * itself, and when reading ends cancels what is in flight, closes its sending ends and joins the
 * worker, then the writer.
 */
#include "mcp/server/stdio.hpp"

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <thread>
#include <utility>

#include "mcp/server/channel.hpp"
#include "mcp/server/frame_reader.hpp"
#include "mcp/server/gate.hpp"
#include "mcp/server/worker.hpp"
#include "sql/json/parse.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::mcp {

// The data holds the fixed limits, not the current load; reason tells which of them was hit.
JsonValue busy_error(JsonValue id, std::string_view reason) {
  JsonValue data = JsonValue::object();
  data.members().push_back({"maxPendingBytes", json_uint(kMaxPendingBytes)});
  data.members().push_back({"maxPendingRequests", json_uint(kRequestQueueCapacity)});
  data.members().push_back({"reason", json_str(reason)});
  return error_response(std::move(id), kServerBusy, "server is busy", std::move(data));
}

namespace {

using sql::JsonKind;

bool is_string_equal(const JsonValue* v, std::string_view text) {
  return v && v->kind() == JsonKind::String && v->text() == text;
}
bool stdio_is_string(const JsonValue* v) { return v && v->kind() == JsonKind::String; }
// A null pointer means the member is absent. A JSON null is present and not an object, so
// "params": null fails.
bool absent_or_object(const JsonValue* v) { return !v || v->kind() == JsonKind::Object; }

// Turns each frame into one of three outcomes: dropped, answered here, or queued for the worker.
// The connection state lives here and is touched by the reading thread alone, so it needs no lock.
// The referenced channels, map and flag must outlive the object.
class Reader {
 public:
  Reader(int input, Sender<QueuedRequest>& requests, Sender<OutgoingFrame>& responses, InFlightMap& in_flight,
         std::atomic<bool>& stop_flag, std::shared_ptr<PendingBudget> budget, std::uint64_t frame_limit)
      : frames_(input, frame_limit),
        requests_(requests),
        responses_(responses),
        in_flight_(in_flight),
        stop_flag_(stop_flag),
        budget_(std::move(budget)),
        frame_limit_(frame_limit) {}

  Result<void, IoError> run() {
    // The flag is looked at between frames only; a stop set while next() waits for input takes
    // effect once that call returns.
    while (!stop_flag_.load(std::memory_order_acquire)) {
      const FrameReader::Status status = VIDU_TRY(frames_.next());
      Flow flow = Flow::Continue;
      switch (status) {
        case FrameReader::Status::End: return {};
        case FrameReader::Status::Oversized:
          // The id is null because the oversized line was dropped without being parsed.
          flow = answer(error_response(JsonValue::null(), kInvalidRequest,
                                       fmt::format("invalid request: stdio frame exceeds {} bytes", frame_limit_)));
          break;
        case FrameReader::Status::Frame: flow = process(frames_.frame()); break;
      }
      // Stop is not an error: the loop ends with success, and serve_stdio_on then reports a worker
      // or writer failure if one was flagged.
      if (flow == Flow::Stop) return {};
    }
    return {};
  }

 private:
  enum class Flow : std::uint8_t { Continue, Stop };

  // Sorts one frame. Malformed messages that are valid JSON are not answered here but queued
  // without a gate decision, which leaves their answer to the worker and the connection state
  // unchanged.
  Flow process(std::string_view frame) {
    if (!sql::is_valid_utf8(frame)) return parse_error();
    if (sql::trim_unicode_white_space(frame).empty()) return Flow::Continue;
    auto parsed = sql::parse_json(frame);
    if (!parsed) return parse_error();
    JsonValue message = std::move(parsed).value();
    // The budget is charged by the raw line's length, not by the size of the parsed tree.
    const std::uint64_t length = frame.size();
    if (message.kind() != JsonKind::Object) return admit(std::move(message), length, std::nullopt, nullptr);

    const JsonValue* id = message.find("id");
    // An "id" that is present but unusable leaves request_id empty while id is set. Such a message
    // is no notification, and it is queued without an in-flight entry, so no cancellation can find
    // it.
    std::optional<RequestId> request_id = id ? RequestId::from_value(*id) : std::nullopt;
    // The bound applies to the serialized form, quotes and escapes included: a string id of 255
    // plain characters takes 257 bytes and is refused.
    if (request_id && !write_json_bounded(*id, kMaxIdBytes))
      return answer(error_response(JsonValue::null(), kInvalidRequest,
                                   fmt::format("invalid request: serialized id exceeds {} bytes", kMaxIdBytes)));

    const JsonValue* jsonrpc = message.find("jsonrpc");
    const JsonValue* method = message.find("method");
    const JsonValue* params = message.find("params");
    if (!id) {
      // Tested before "jsonrpc", so a malformed cancellation is dropped silently instead of being
      // queued as an invalid message. One naming an unknown id has no effect either.
      if (is_string_equal(method, "notifications/cancelled")) {
        if (std::optional<RequestId> cancelled = parse_cancel_notification(message))
          cancel_in_flight(in_flight_, *cancelled);
        return Flow::Continue;
      }
      // If only "_meta" has the wrong type, this test fails and the next one drops the message,
      // leaving the state as it was.
      if (is_string_equal(jsonrpc, "2.0") && is_string_equal(method, "notifications/initialized") &&
          (!params || (params->kind() == JsonKind::Object && absent_or_object(params->find("_meta"))))) {
        state_ = after_initialized_notification(state_);
        return Flow::Continue;
      }
      // Other well-formed notifications get no answer. What remains without an id is malformed and
      // goes on to the admission below.
      if (is_string_equal(jsonrpc, "2.0") && stdio_is_string(method) && absent_or_object(params)) return Flow::Continue;
    }
    // Past this test method and id are not null: request_id is only set when the message has an
    // "id".
    if (!is_string_equal(jsonrpc, "2.0") || !absent_or_object(params) || !stdio_is_string(method) || !request_id)
      return admit(std::move(message), length, std::move(request_id), nullptr);

    const GateDecision gate = gate_request(state_, message, method->text(), *id);
    if (gate.kind == GateDecision::Kind::Refuse) return answer(gate.response);
    return admit(std::move(message), length, std::move(request_id), &gate);
  }

  Flow parse_error() {
    return answer(error_response(JsonValue::null(), kParseError, "parse error: invalid JSON"));
  }

  // Hands an answer of the reader's own to the writer, waiting for the slot.
  Flow answer(const JsonValue& response, std::optional<InFlight> completion = std::nullopt) {
    // The completion travels with the frame, so the id stays in flight, and counts as a duplicate,
    // until the writer has dealt with the line.
    OutgoingFrame frame{std::move(completion), std::nullopt, false, frame_response(response, frame_limit_)};
    if (responses_.send(frame)) return Flow::Continue;
    abandon_output(frame, in_flight_, stop_flag_);
    return Flow::Stop;
  }

  // "server is busy": an admitted entry is answered, and stays in flight
  // until the refusal is written.
  Flow refuse_busy(const JsonValue& message, std::optional<InFlight> in_flight, std::string_view reason) {
    // Has to come before the answer is sent: once Answered, the entry can no longer be cancelled.
    // The result is ignored because the refusal goes out either way.
    if (in_flight) in_flight->entry->try_answer();
    return answer(busy_error(extract_response_id(message), reason), std::move(in_flight));
  }

  // Takes a message through the duplicate test, the byte budget and the queue, in that order. gate
  // is null for messages that never reached the gate; they leave state_ alone.
  Flow admit(JsonValue message, std::uint64_t length, std::optional<RequestId> request_id, const GateDecision* gate) {
    std::optional<InFlight> in_flight;
    if (request_id) {
      const bool cancellable = !is_string_equal(message.find("method"), "initialize");
      auto entry = std::make_shared<InFlightEntry>(cancellable);
      // Answered with a null id, since the id still belongs to the earlier request, whose entry
      // stays untouched.
      if (!in_flight_.try_insert(*request_id, entry))
        return answer(error_response(JsonValue::null(), kInvalidRequest, "invalid request: duplicate in-flight id"));
      in_flight = InFlight{std::move(*request_id), std::move(entry)};
    }
    std::optional<PendingCharge> charge = budget_->try_charge(length);
    // The entry is already in the map, so it is handed on for the writer to remove with the
    // refusal.
    if (!charge) return refuse_busy(message, std::move(in_flight), "pending byte budget exceeded");

    const bool legacy_initialize = gate && gate->kind == GateDecision::Kind::AdmitLegacyInitialize;
    // Adopted before the offer, so the Full branch below has to reset the state by hand for a
    // legacy "initialize".
    if (gate) state_ = gate->next;
    QueuedRequest request{std::move(in_flight), std::nullopt, std::move(message), std::move(*charge)};
    std::optional<Receiver<bool>> init_reply;
    if (legacy_initialize) {
      auto [sender, receiver] = make_channel<bool>(1);
      request.init_reply = std::move(sender);
      init_reply = std::move(receiver);
    }
    // Unlike the send in answer, a full queue is reported at once instead of being waited for. The
    // request must survive that outcome, because the Full branch still uses its message and entry.
    switch (requests_.offer(request)) {
      case OfferResult::Sent: break;
      case OfferResult::Full:
        // Returned before the refusal, which may wait for the writer; otherwise the bytes would
        // stay charged during that wait.
        request.pending.release();
        request.init_reply.reset();
        // A busy "initialize" was never queued: the connection stays undecided.
        if (legacy_initialize) state_ = StdioInitState::Undecided;
        return refuse_busy(request.message, std::move(request.in_flight), "request queue is full");
      case OfferResult::Closed: return Flow::Stop;
    }
    if (!legacy_initialize) return Flow::Continue;

    // The reader reads nothing until the "initialize" has been answered.
    const std::optional<bool> ok = init_reply->recv();
    // No value means that no outcome will come, so the handshake cannot be settled and reading
    // ends.
    if (!ok) return Flow::Stop;
    // A failed "initialize" returns to Undecided, so the client may try again on the same
    // connection.
    state_ = *ok ? StdioInitState::LegacyAwaitingInitialized : StdioInitState::Undecided;
    return Flow::Continue;
  }

  FrameReader frames_;
  Sender<QueuedRequest>& requests_;
  Sender<OutgoingFrame>& responses_;
  InFlightMap& in_flight_;
  std::atomic<bool>& stop_flag_;
  std::shared_ptr<PendingBudget> budget_;
  std::uint64_t frame_limit_;
  StdioInitState state_ = StdioInitState::Undecided;
};

}  // namespace

Result<void, IoError> run_reader(int input, Sender<QueuedRequest>& requests, Sender<OutgoingFrame>& responses,
                                 InFlightMap& in_flight, std::atomic<bool>& stop_flag,
                                 std::shared_ptr<PendingBudget> budget, std::uint64_t frame_limit) {
  Reader reader(input, requests, responses, in_flight, stop_flag, std::move(budget), frame_limit);
  return reader.run();
}

Result<void, IoError> serve_stdio_on(ServerContext context, const ServeOptions& options, StdioEndpoints endpoints,
                                     const MonotonicClock& clock) {
  // Checked before a channel or thread exists, so a bad setting returns with nothing to undo.
  if (options.frame_limit < kMinFrameLimit || options.tool_rate_limit == 0)
    return Err{IoError{"stdio frame limit must be at least 512 bytes and tool rate limit must be non-zero"}};
  context.allow_protected_memory_erasure = options.allow_protected_memory_erasure;

  // These locals are captured by reference in both threads, so every way out after the threads
  // start has to join them first.
  InFlightMap in_flight;
  std::atomic<bool> stop_flag{false};
  auto budget = std::make_shared<PendingBudget>(kMaxPendingBytes);
  // Plain references rather than structured bindings: the lambdas below
  // capture them, which clang 14 (the fuzz build's compiler) refuses for
  // structured bindings.
  auto request_channel = make_channel<QueuedRequest>(kRequestQueueCapacity);
  // With a single slot, a slow output makes the worker and the reader wait instead of letting
  // finished responses pile up in memory.
  auto response_channel = make_channel<OutgoingFrame>(kResponseQueueCapacity);
  Sender<QueuedRequest>& request_sender = request_channel.first;
  Receiver<QueuedRequest>& request_receiver = request_channel.second;
  Sender<OutgoingFrame>& response_sender = response_channel.first;
  Receiver<OutgoingFrame>& response_receiver = response_channel.second;
  const WorkerSettings settings{options.frame_limit, options.tool_rate_limit};
  // An exception leaving a thread function would terminate the process, so each thread catches it
  // and sets its flag, which is read after the join.
  std::atomic<bool> worker_panicked{false};
  std::atomic<bool> writer_panicked{false};

  std::thread worker;
  std::thread writer;
  // Every in-flight request is cancelled before the reader's sending ends
  // close; the worker drains and ends, then the writer.
  const auto shut_down = [&] {
    cancel_all_in_flight(in_flight);
    // Must precede the join: the worker goes on waiting for requests while this sending end is
    // open.
    request_sender.reset();
    // The worker holds its own copy of this sender, so the writer's channel closes only when the
    // worker has ended too. That is why the worker is joined first.
    response_sender.reset();
    // A thread that failed to start is not joinable, and joining it would throw.
    if (worker.joinable()) worker.join();
    if (writer.joinable()) writer.join();
  };

  Result<void, IoError> reader_result;
  try {
    // The receiver and the context are moved into the worker, while the response sender is copied
    // because the reader sends answers of its own.
    worker = std::thread([&, receiver = std::move(request_receiver), sender = response_sender,
                          server = std::move(context)]() mutable {
      try {
        const ServerContext held = std::move(server);  // released when the worker ends
        run_worker(std::move(receiver), std::move(sender), in_flight, stop_flag, held, settings, clock);
      } catch (...) {
        worker_panicked.store(true);
      }
    });
    writer = std::thread([&, receiver = std::move(response_receiver)]() mutable {
      try {
        run_writer(std::move(receiver), endpoints.output, in_flight, stop_flag);
      } catch (...) {
        writer_panicked.store(true);
      }
    });
    reader_result =
        run_reader(endpoints.input, request_sender, response_sender, in_flight, stop_flag, budget, options.frame_limit);
  } catch (...) {
    // Reached when a thread cannot be started or the reader throws. Destroying a joinable
    // std::thread terminates the process, so both are joined before the exception goes on.
    shut_down();
    throw;
  }
  shut_down();

  // The reader's error comes first, then the worker's, then the writer's; only one is reported.
  if (!reader_result) return reader_result;
  if (worker_panicked.load()) return Err{IoError{"stdio worker panicked"}};
  if (writer_panicked.load()) return Err{IoError{"stdio writer panicked"}};
  return {};
}

Result<void, IoError> serve_stdio(ServerContext context, const ServeOptions& options) {
  static const SteadyClock clock;
  return serve_stdio_on(std::move(context), options, StdioEndpoints{}, clock);
}

}  // namespace viduvurar::mcp
