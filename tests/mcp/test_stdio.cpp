// The stdio server end to end on pipes: framing, the reader's own answers,
// the gate, admission limits, cancellation, the rate limiter and shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include "mcp/server/stdio.hpp"
#include "mcp_support.hpp"

namespace viduvurar::mcp {
namespace {

using namespace std::chrono_literals;
using sql::compact_json;
using test::json;
using test::legacy_handshake;
using test::ping;
using test::PipeServer;
using test::slow_call;

// The id is JSON text, so a string id needs its own quotes: "\"b\"", but "null" or "3" as they
// are.
std::string error_line(std::string_view id, std::int64_t code, std::string_view message) {
  return compact_json(error_response(json(id), code, message));
}
std::string busy_line(std::string_view id, std::string_view reason) { return compact_json(busy_error(json(id), reason)); }
std::string pong(std::string_view id) { return R"({"id":)" + std::string(id) + R"(,"jsonrpc":"2.0","result":{}})"; }

// A line that cannot be parsed has no id to echo, hence null.
const std::string kParseErrorLine = error_line("null", kParseError, "parse error: invalid JSON");

TEST(StdioFramingTest, BlankBadAndBoundaryLines) {
  ServeOptions options;
  // A small limit lets the test write lines of exactly the limit and one byte to either side.
  options.frame_limit = 1024;
  PipeServer server(options);
  legacy_handshake(server);
  // The reader's own answers and the worker's may pass each other, so each
  // line's answer is awaited before the next line goes out.
  const auto answer = [&](const std::string& text) {
    server.write(text);
    return server.line();
  };
  // An answer to one of these would be read in place of the parse error expected next.
  server.write("\r\n   \n\xc2\xa0\xc2\xa0\n\n");  // blank lines: nothing
  EXPECT_EQ(answer("\xff\xfe\n"), kParseErrorLine);  // not UTF-8
  EXPECT_EQ(answer("\xc2\xa0" + ping("1") + "\n"), kParseErrorLine);  // only JSON white space may surround it
  EXPECT_EQ(answer(ping("2") + "\r\n"), pong("2"));
  // Nesting 128 deep is refused by the parser. At 127 the line parses and fails at the next step,
  // which wants an object.
  EXPECT_EQ(answer(std::string(128, '[') + std::string(128, ']') + "\n"), kParseErrorLine);
  EXPECT_EQ(answer(std::string(127, '[') + std::string(127, ']') + "\n"),
            error_line("null", kInvalidRequest, "invalid request: expected an object"));
  EXPECT_EQ(answer("nonsense\n"), kParseErrorLine);
  EXPECT_EQ(answer(ping("3") + " x\n"), kParseErrorLine);

  // Ids up to 256 bytes of JSON are echoed; longer ones are refused.
  const std::string id254 = "\"" + std::string(254, 'i') + "\"";
  // The two quotes count: 254 characters make 256 bytes and pass, 255 make 257. The refused id is
  // not echoed, so the error carries null.
  const std::string id255 = "\"" + std::string(255, 'i') + "\"";
  EXPECT_EQ(answer(ping(id254) + "\n"), pong(id254));
  EXPECT_EQ(answer(ping(id255) + "\n"),
            error_line("null", kInvalidRequest, "invalid request: serialized id exceeds 256 bytes"));

  // A line of exactly the limit is served, one byte more is answered and
  // dropped, and the next line is served again.
  const std::string head = R"({"jsonrpc":"2.0","id":4,"method":"ping","params":{"pad":")";
  // The 3 stands for the closing quote and two braces: head, 1024 - head - 3 letters and those 3
  // bytes add up to 1024.
  const std::string exact = head + std::string(1024 - head.size() - 3, 'p') + "\"}}";
  ASSERT_EQ(exact.size(), 1024u);
  const std::string oversized = error_line("null", kInvalidRequest, "invalid request: stdio frame exceeds 1024 bytes");
  EXPECT_EQ(answer(exact + "\n"), pong("4"));
  // One letter fewer makes 1023 bytes, so the CR brings the line to exactly 1024 and it is still
  // served.
  const std::string short_by_one = head + std::string(1024 - head.size() - 4, 'p') + "\"}}";
  EXPECT_EQ(answer(short_by_one + "\r\n"), pong("4"));
  EXPECT_EQ(answer(exact + "\r\n"), oversized);  // the CR counts
  EXPECT_EQ(answer(exact + " \n"), oversized);
  EXPECT_EQ(answer(ping("5") + "\n"), pong("5"));

  // End of input inside a line is an error.
  server.write(ping("6"));
  server.close_input();
  // The ping is complete JSON, but without its newline it is not a frame and gets no answer.
  EXPECT_EQ(server.line(), std::nullopt);
  EXPECT_EQ(server.wait_end(), "stdio frame ended before newline delimiter");
}

// The line holds 24 MiB, more than twice the limit. It must give one refusal, and the ping after
// it must still be found at its proper start.
TEST(StdioFramingTest, AMuchLongerLineIsSkippedInPieces) {
  PipeServer server;  // the 10 MiB limit
  legacy_handshake(server);
  const std::string chunk(1 << 20, ' ');
  server.write("{\"a\":\"");
  for (int i = 0; i < 24; ++i) server.write(chunk);
  server.write("\"}\n");
  server.send(ping("1"));
  EXPECT_EQ(server.line(), error_line("null", kInvalidRequest, "invalid request: stdio frame exceeds 10485760 bytes"));
  // A second refusal for the same long line would turn up here instead of the pong.
  EXPECT_EQ(server.line(), pong("1"));
  server.close_input();
  // An empty text from wait_end means the server ended without an error.
  EXPECT_EQ(server.wait_end(), "");
}

// Follows one connection through its states: nothing but initialize is served at first, then ping
// works while tools/list still waits for the initialized notification, then both are open.
TEST(StdioGateTest, LegacyHandshakeThroughTheThreads) {
  PipeServer server;
  server.send(ping("3"));
  EXPECT_EQ(server.line(), error_line("3", kInvalidRequest, "legacy stdio connections must initialize before other requests"));
  server.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");  // too early: nothing happens
  server.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{}}})");
  EXPECT_EQ(server.line(), error_line("1", kInvalidParams, "initialize requires a protocol version"));
  // The failed attempt above has left the connection undecided, so initialize may be sent again.
  // Its id 1 is free once more because its answer has been read.
  server.send(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  EXPECT_EQ(
      server.line(),
      R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"resources":{},"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"rorezov-ava","version":"2.7.0"}}})");
  server.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  // This refusal also shows that the notification sent before initialize was not remembered.
  EXPECT_EQ(server.line(),
            error_line("2", kInvalidRequest, "legacy initialization is incomplete: send notifications/initialized first"));
  server.send(ping("3"));
  EXPECT_EQ(server.line(), pong("3"));
  server.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  server.send(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})");
  EXPECT_EQ(server.line(), R"({"id":4,"jsonrpc":"2.0","result":{"tools":[]}})");
  // The params are valid; it is refused because the handshake is done.
  server.send(
      R"({"jsonrpc":"2.0","id":5,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  EXPECT_EQ(server.line(), error_line("5", kInvalidRequest, "legacy initialization has already completed"));
  // Notifications produce nothing.
  server.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled"})");
  server.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":77}})");
  server.send(R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{}})");
  // The pong must be the next line, so an answer to one of the three notifications would show up
  // here.
  server.send(ping("6"));
  EXPECT_EQ(server.line(), pong("6"));
  server.close_input();
  EXPECT_EQ(server.line(), std::nullopt);
  EXPECT_EQ(server.wait_end(), "");
}

// Sixteen requests wait behind a running call; the rest are refused, each
// with its own id, while the queue is full.
TEST(StdioAdmissionTest, QueueOfSixteenBehindARunningCall) {
  PipeServer server;
  legacy_handshake(server);
  server.send(slow_call("\"s\"", 60000));
  // Waits until the worker has taken the call out of the queue. Were it still queued, it would
  // fill one of the sixteen places and ping 16 would be refused too.
  ASSERT_TRUE(server.methods().wait_started(1));
  std::string pings;
  for (int i = 1; i <= 20; ++i) pings += ping(std::to_string(i)) + "\n";
  server.write(pings);
  // Pings 1 to 16 fill the queue. The refusals come out first because the worker is still held by
  // the slow call.
  for (int i = 17; i <= 20; ++i) EXPECT_EQ(server.line(), busy_line(std::to_string(i), "request queue is full"));
  // The running call's id is still in flight.
  server.send(slow_call("\"s\"", 1));
  // The queue is full as well, so the duplicate check comes before the queue check. The error has
  // a null id, since "s" belongs to the running call.
  EXPECT_EQ(server.line(), error_line("null", kInvalidRequest, "invalid request: duplicate in-flight id"));
  server.methods().release();
  EXPECT_EQ(server.line(), R"({"id":"s","jsonrpc":"2.0","result":{"slept":true}})");
  // Queued requests are served in the order they came.
  for (int i = 1; i <= 16; ++i) EXPECT_EQ(server.line(), pong(std::to_string(i)));
  EXPECT_TRUE(server.methods().saw_token());
  // The id may be used again once its line is written.
  server.send(slow_call("\"s\"", 1));
  EXPECT_EQ(server.line(), R"({"id":"s","jsonrpc":"2.0","result":{"slept":true}})");
}

// Each ping is 10000000 bytes, under the 10485760 limit for one line. Three of them, 30000000
// bytes, fit in the budget and the fourth would bring it to 40000000. Four requests are far from
// filling the queue, so only the byte budget can refuse.
TEST(StdioAdmissionTest, PendingByteBudget) {
  PipeServer server;
  legacy_handshake(server);
  server.send(slow_call("0", 60000));
  ASSERT_TRUE(server.methods().wait_started(1));
  for (int i = 1; i <= 4; ++i) {
    const std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping","params":{"pad":")";
    // As in the framing test, the 3 makes room for the closing quote and braces.
    server.send(head + std::string(10000000 - head.size() - 3, 'p') + "\"}}");
  }
  EXPECT_EQ(server.line(), busy_line("4", "pending byte budget exceeded"));
  server.methods().release();
  EXPECT_EQ(server.line(), R"({"id":0,"jsonrpc":"2.0","result":{"slept":true}})");
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(server.line(), pong(std::to_string(i)));
}

TEST(StdioAdmissionTest, ManyBadLinesAreAllAnswered) {
  PipeServer server;
  legacy_handshake(server);
  std::string bad;
  for (int i = 0; i < 2000; ++i) bad += "{oops\n";
  // The whole batch is written before an answer is read, so answers can pile up on the way out;
  // none of them may be dropped.
  server.write(bad);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(server.line(), kParseErrorLine) << i;
  server.send(ping("1"));
  EXPECT_EQ(server.line(), pong("1"));
}

TEST(StdioCancellationTest, QueuedAndRunningRequestsCancelledWithoutALine) {
  PipeServer server;
  legacy_handshake(server);
  server.send(slow_call("1", 60000));
  // Makes sure request 1 is running, so that request 2 stays in the queue and both kinds of
  // cancellation are met.
  ASSERT_TRUE(server.methods().wait_started(1));
  server.send(ping("2"));
  server.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})");
  server.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"stop"}})");
  server.send(ping("3"));
  const auto start = std::chrono::steady_clock::now();
  // Pong 3 being the first line shows that neither cancelled request wrote one. It can come this
  // soon only if the 60 second call was cut short.
  EXPECT_EQ(server.line(5s), pong("3"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Both ids are free again.
  server.send(ping("1"));
  server.send(ping("2"));
  // Had an id stayed in flight, its ping would be refused as a duplicate.
  EXPECT_EQ(server.line(), pong("1"));
  EXPECT_EQ(server.line(), pong("2"));
}

TEST(StdioCancellationTest, EndOfInputMidCallEndsQuietly) {
  PipeServer server;
  legacy_handshake(server);
  server.send(slow_call("1", 60000));
  ASSERT_TRUE(server.methods().wait_started(1));
  server.send(ping("2"));  // queued: dropped at the end of input
  const auto start = std::chrono::steady_clock::now();
  server.close_input();
  // The call would run for 60 seconds, so ending within 2 means the end of input cancelled it. The
  // empty text shows that this is no error.
  EXPECT_EQ(server.wait_end(2s), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(server.line(), std::nullopt);
}

TEST(StdioWorkerTest, AbortedHandlerIsAnsweredAndServingGoesOn) {
  PipeServer server;
  legacy_handshake(server);
  // Starts after the handshake, so the captured text is just what the failing handler causes.
  testing::internal::CaptureStderr();
  server.send(R"({"jsonrpc":"2.0","id":"b","method":"tools/call","params":{"name":"boom"}})");
  EXPECT_EQ(server.line(), error_line("\"b\"", kInternalError, "internal server error"));
  // The answer has already been read, so the message has to be on standard error before the answer
  // line goes out.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "vudirozoz-adi: request handler panicked\n");
  server.send(ping("1"));
  EXPECT_EQ(server.line(), pong("1"));
}

// The time is atomic because the test moves it while the server's threads may be reading it.
class ManualClock final : public MonotonicClock {
 public:
  std::chrono::nanoseconds now() const noexcept override { return std::chrono::nanoseconds(t.load()); }
  std::atomic<std::int64_t> t{1};
};

TEST(StdioWorkerTest, ToolCallsAreRateLimited) {
  ManualClock clock;
  PipeServer server(ServeOptions{}, &clock);
  legacy_handshake(server);
  // The tool does not exist, but the call still uses up a token, so no real tool is needed. The id
  // can stay 1 because each answer is read before the next call.
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"nosuch"}})";
  const std::string unknown = error_line("1", kInvalidParams, "unknown tool: nosuch");
  for (int i = 0; i < 20; ++i) {
    server.send(call);
    ASSERT_EQ(server.line(), unknown) << i;
  }
  server.send(call);
  // The clock has not moved, so the burst of 20 is spent. At 120 calls a minute one token takes
  // 60000 / 120 = 500 ms.
  EXPECT_EQ(
      server.line(),
      R"({"error":{"code":-31999,"data":{"burst":20,"limitPerMinute":120,"retryAfterMs":500},"message":"tool invocation rate limit exceeded"},"id":1,"jsonrpc":"2.0"})");
  // Other methods, and a call without a valid id, are not limited.
  server.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_EQ(server.line(), R"({"id":2,"jsonrpc":"2.0","result":{"tools":[]}})");
  // The bad id is reported although no token is left, so ids are checked before the limiter is
  // asked.
  server.send(R"({"jsonrpc":"2.0","id":true,"method":"tools/call"})");
  EXPECT_EQ(server.line(), error_line("null", kInvalidRequest, "invalid request: id must be a string or integer"));
  // 500 ms in nanoseconds, just enough for one token.
  clock.t += 500000000;
  server.send(call);
  EXPECT_EQ(server.line(), unknown);
  // The 20 calls of the burst and the one after the refill. The limited call did not reach the
  // handler.
  EXPECT_EQ(server.methods().calls(), 21);
}

TEST(StdioWriterTest, ClosedOutputStopsTheServer) {
  ::signal(SIGPIPE, SIG_IGN);  // as the Python host runs: writes fail with EPIPE
  PipeServer server;
  legacy_handshake(server);
  // From here on the server's writes fail. The two pings give it something to write, and it must
  // then end without reporting an error.
  server.close_output();
  server.send(ping("1"));
  server.send(ping("2"));
  server.close_input();
  EXPECT_EQ(server.wait_end(), "");
}

TEST(StdioServeTest, RefusesBadOptions) {
  ServeOptions options;
  options.frame_limit = 511;
  // The endpoints are not valid descriptors, so the options have to be refused before anything is
  // read from them.
  auto r = serve_stdio_on(ServerContext{test::memory_engine(), "default"}, options, StdioEndpoints{-1, -1},
                          SteadyClock());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "stdio frame limit must be at least 512 bytes and tool rate limit must be non-zero");
  // The smallest frame limit allowed, so the rate limit of zero is the one fault left.
  options.frame_limit = 512;
  options.tool_rate_limit = 0;
  EXPECT_FALSE(serve_stdio_on(ServerContext{test::memory_engine(), "default"}, options, StdioEndpoints{-1, -1},
                              SteadyClock()));
}

// The reader alone, with the test in the worker's and the writer's place.
class ReaderTest : public ::testing::Test {
 protected:
  // Holds both ends of both channels: the reader thread uses the senders, and the test receives
  // what a worker and a writer would.
  ReaderTest() {
    int p[2];
    // Throws because gtest's ASSERT macros cannot be used in a constructor.
    if (::pipe(p) != 0) throw std::runtime_error("pipe");
    read_end_ = p[0];
    write_end_ = p[1];
    auto [rq_tx, rq_rx] = make_channel<QueuedRequest>(kRequestQueueCapacity);
    auto [rs_tx, rs_rx] = make_channel<OutgoingFrame>(kResponseQueueCapacity);
    requests_tx_ = std::move(rq_tx);
    requests_ = std::move(rq_rx);
    responses_tx_ = std::move(rs_tx);
    responses_ = std::move(rs_rx);
  }
  // The write end is closed first: that gives a reader still waiting for input its end of file,
  // without which the join could hang. The read end has to stay open until the thread is done with
  // it.
  ~ReaderTest() override {
    if (write_end_ >= 0) ::close(write_end_);
    if (thread_.joinable()) thread_.join();
    ::close(read_end_);
  }
  void start() {
    thread_ = std::thread([this] {
      // Both senders are dropped when the reader ends, so that a test waiting on either channel
      // sees the end instead of blocking. Anything a test queues itself through requests_tx_ must
      // go in before start().
      auto r = run_reader(read_end_, requests_tx_, responses_tx_, in_flight_, stop_, budget_, kDefaultFrameLimit);
      ended_ok_ = r.ok();
      requests_tx_.reset();
      responses_tx_.reset();
    });
  }
  // A failed ASSERT here leaves this function only; the calling test goes on.
  void send(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(::write(write_end_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // Blocks until a frame comes or the sending side is gone, which gives "closed".
  std::string next_answer() {
    std::optional<OutgoingFrame> f = responses_.recv();
    return f ? f->bytes : "closed";
  }
  void finish() {
    ::close(write_end_);
    // Marks the end as closed so that the destructor does not close the descriptor a second time.
    write_end_ = -1;
    thread_.join();
  }

  static std::string initialize(int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  }

  int read_end_ = -1;
  int write_end_ = -1;
  Sender<QueuedRequest> requests_tx_;
  Receiver<QueuedRequest> requests_;
  Sender<OutgoingFrame> responses_tx_;
  Receiver<OutgoingFrame> responses_;
  InFlightMap in_flight_;
  std::atomic<bool> stop_{false};
  std::shared_ptr<PendingBudget> budget_ = std::make_shared<PendingBudget>();
  std::atomic<bool> ended_ok_{false};
  std::thread thread_;
};

TEST_F(ReaderTest, BusyInitializeLeavesTheConnectionUndecided) {
  // Fills the request queue before the thread starts. The fillers carry an empty charge, so they
  // do not show up in the budget.
  for (int i = 0; i < 16; ++i) {
    QueuedRequest filler{std::nullopt, std::nullopt, JsonValue::null(), PendingCharge()};
    ASSERT_EQ(requests_tx_.offer(filler), OfferResult::Sent);
  }
  start();
  send(initialize(1));
  EXPECT_EQ(next_answer(), busy_line("1", "request queue is full"));
  send(ping("2"));
  // A refused initialize must not move the connection on, so the ping is still told to initialize
  // first. It gets that message and not a busy one, which puts the gate ahead of the queue.
  EXPECT_EQ(next_answer(), error_line("2", kInvalidRequest, "legacy stdio connections must initialize before other requests"));
  // The refused initialize has given back the bytes it was charged for.
  EXPECT_EQ(budget_->used(), 0u);
  finish();
  EXPECT_TRUE(ended_ok_);
}

TEST_F(ReaderTest, InitializeOutcomeDecidesTheNextState) {
  start();
  send(initialize(1));
  // The test plays the worker: it takes the request and reports through init_reply whether
  // initialize succeeded, which the reader needs in order to choose its next state.
  std::optional<QueuedRequest> init = requests_.recv();
  ASSERT_TRUE(init && init->init_reply && init->in_flight);
  EXPECT_FALSE(init->in_flight->entry->cancellable);
  init->init_reply->send(false);  // answered with an error: undecided again
  send(ping("2"));
  EXPECT_EQ(next_answer(), error_line("2", kInvalidRequest, "legacy stdio connections must initialize before other requests"));

  send(initialize(3));
  init = requests_.recv();
  ASSERT_TRUE(init && init->init_reply);
  // Success does not open the connection yet: tools/list is refused until the notification
  // arrives.
  init->init_reply->send(true);
  send(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})");
  EXPECT_EQ(next_answer(),
            error_line("4", kInvalidRequest, "legacy initialization is incomplete: send notifications/initialized first"));

  send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  send(R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})");
  std::optional<QueuedRequest> admitted = requests_.recv();
  ASSERT_TRUE(admitted);
  // The message reaches the worker with its content unchanged; only compact_json's member order
  // differs from the line sent.
  EXPECT_EQ(compact_json(admitted->message), R"({"id":5,"jsonrpc":"2.0","method":"tools/list"})");
  finish();
  EXPECT_TRUE(ended_ok_);
}

TEST_F(ReaderTest, InitializeDroppedWithoutReplyEndsTheReader) {
  start();
  send(initialize(1));
  std::optional<QueuedRequest> init = requests_.recv();
  ASSERT_TRUE(init);
  init.reset();  // the reply channel closes without a value
  // The write end is still open, so the thread can end only because the reply was lost, not
  // through end of input. That counts as a regular end.
  thread_.join();
  EXPECT_TRUE(ended_ok_);
}

TEST_F(ReaderTest, AnEndedWriterStopsTheReader) {
  start();
  send(initialize(1));
  std::optional<QueuedRequest> init = requests_.recv();
  ASSERT_TRUE(init);
  init->init_reply->send(true);
  send(ping("2"));
  std::optional<QueuedRequest> queued = requests_.recv();
  ASSERT_TRUE(queued && queued->in_flight);
  responses_.reset();  // the writer is gone
  // The reader has to answer a bad line itself, and that failed send is how it learns that the
  // writer is gone.
  send("not json");
  thread_.join();
  EXPECT_TRUE(ended_ok_);
  // The stop flag tells the other side to quit, and the ping still in flight is cancelled so that
  // nobody works on an answer that cannot be written.
  EXPECT_TRUE(stop_.load());
  EXPECT_TRUE(queued->in_flight->entry->token->is_cancelled());
  EXPECT_FALSE(init->in_flight->entry->token->is_cancelled());  // "initialize" is never cancelled
}

}  // namespace
}  // namespace viduvurar::mcp
