// Helpers of the MCP server tests: JSON in and out, an in-memory database to
// serve, tool methods with a slow tool that waits on its request's token,
// and a stdio server running on pipes.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "mcp/protocol/json_rpc.hpp"
#include "mcp/server/stdio.hpp"
#include "mcp/tool/methods.hpp"
#include "memory/engine.hpp"
#include "sql/json/parse.hpp"
#include "sql/json/render.hpp"
#include "storage/db/database.hpp"
#include "storage/db/open.hpp"

namespace viduvurar::mcp::test {

inline JsonValue json(std::string_view text) {
  auto v = sql::parse_json(text);
  if (!v) throw std::runtime_error("bad test JSON: " + std::string(text));
  return std::move(v).value();
}

// The memory engine over a new in-memory database.
inline std::shared_ptr<memory::MemoryEngine> memory_engine() {
  storage::DatabaseBuilder b{""};
  b.passphrase(std::string_view("test passphrase"));
  b.argon2_profile(storage::Argon2ProfileId::Iot);
  auto db = storage::create_in_memory(std::move(b));
  if (!db) throw std::runtime_error("in-memory database: " + db.error().message());
  auto engine = memory::MemoryEngine::open(std::move(db).value());
  if (!engine) throw std::runtime_error("memory engine: " + engine.error().message());
  return std::move(engine).value();
}

// Tool methods for the transport tests. "tools/call" serves:
//   slow {"ms": N}  waits up to N ms for its request's token (read through
//                   the database's scoped cancellation) or for release(),
//                   then answers {"slept":true} or, when cancelled,
//                   {"cancelled":true}
//   boom            throws (a handler that aborts)
// and "unknown tool: <name>" for anything else; the other methods answer
// the tool list {"tools":[]} and the templates {"resourceTemplates":[]}.
class TestToolMethods final : public ToolMethods {
 public:
  explicit TestToolMethods(std::shared_ptr<storage::Database> database) : database_(std::move(database)) {}

  MethodResult tools_list(const ToolContext&) override { return json(R"({"tools":[]})"); }
  MethodResult resource_templates_list(const ToolContext&) override { return json(R"({"resourceTemplates":[]})"); }
  MethodResult resources_read(const ToolContext&, std::string_view uri, const JsonValue&, bool) override {
    return Err{MethodFailure::caller_fault("no resource handles uri: " + std::string(uri))};
  }
  MethodResult tools_call(const ToolContext&, const JsonValue& message) override {
    calls_.fetch_add(1);
    const JsonValue* params = message.find("params");
    const JsonValue* name = params ? params->find("name") : nullptr;
    const std::string tool = name && name->kind() == sql::JsonKind::String ? name->text() : "";
    if (tool == "boom") throw std::runtime_error("boom");
    if (tool != "slow") return Err{MethodFailure::caller_fault("unknown tool: " + tool)};
    const JsonValue* args = params->find("arguments");
    const JsonValue* ms = args ? args->find("ms") : nullptr;
    const auto limit = std::chrono::milliseconds(ms ? std::stoll(ms->text()) : 1000);
    const CancelTokenRef token = database_->current_cancel_token();
    {
      std::lock_guard lock(mutex_);
      ++started_;
      saw_token_ = token != nullptr;
    }
    changed_.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && !released_.load()) {
      if (token && token->is_cancelled()) return json(R"({"cancelled":true})");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return json(R"({"slept":true})");
  }

  // Waits until `n` slow calls have started.
  bool wait_started(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return started_ >= n; });
  }
  // Ends every slow call now (and every later one at once).
  void release() { released_.store(true); }
  bool saw_token() {
    std::lock_guard lock(mutex_);
    return saw_token_;
  }
  int calls() const { return calls_.load(); }

 private:
  std::shared_ptr<storage::Database> database_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  bool saw_token_ = false;
  std::atomic<int> calls_{0};
  std::atomic<bool> released_{false};
};

// Reads newline-terminated lines from a descriptor with a time-out.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line, or none at the end of input or after the time-out.
  std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const std::size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

// A stdio server on two pipes, run on a thread of its own.
class PipeServer {
 public:
  explicit PipeServer(ServeOptions options = {}, const MonotonicClock* clock = nullptr)
      : engine_(memory_engine()), methods_(engine_->database()) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    input_ = in[1];
    output_ = out[0];
    reader_ = std::make_unique<LineReader>(output_);
    ServerContext context{engine_, "default", false, &methods_};
    thread_ = std::thread([this, context, options, clock, server_in = in[0], server_out = out[1]]() mutable {
      static const SteadyClock steady;
      auto r = serve_stdio_on(std::move(context), options, StdioEndpoints{server_in, server_out},
                              clock ? *clock : steady);
      {
        std::lock_guard lock(mutex_);
        result_ = r ? std::string() : r.error().text();
        done_ = true;
      }
      done_changed_.notify_all();
      ::close(server_in);
      ::close(server_out);
    });
  }
  ~PipeServer() {
    close_input();
    if (thread_.joinable()) thread_.join();
    if (output_ >= 0) ::close(output_);
  }

  // Writes the text as it is (add the newline yourself).
  void write(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(input_, text.data(), text.size());
      if (n <= 0) throw std::runtime_error("write to server");
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void send(std::string_view line) {
    std::string with_newline(line);
    with_newline.push_back('\n');
    write(with_newline);
  }
  std::optional<std::string> line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return reader_->next(timeout);
  }
  // The next line as JSON (a failure when none comes).
  JsonValue reply(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto l = line(timeout);
    if (!l) throw std::runtime_error("no reply");
    return json(*l);
  }
  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  void close_output() {
    if (output_ >= 0) ::close(output_);
    output_ = -1;
  }
  // The server's result ("" for success) once it ended within the time-out.
  std::optional<std::string> wait_end(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    if (!done_changed_.wait_for(lock, timeout, [&] { return done_; })) return std::nullopt;
    return result_;
  }
  TestToolMethods& methods() { return methods_; }

 private:
  std::shared_ptr<memory::MemoryEngine> engine_;
  TestToolMethods methods_;
  int input_ = -1;
  int output_ = -1;
  std::unique_ptr<LineReader> reader_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::string result_;
};

// The handshake of a legacy client, with its answer checked.
inline void legacy_handshake(PipeServer& server) {
  server.send(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  const JsonValue r = server.reply();
  ASSERT_TRUE(r.find("result")) << sql::compact_json(r);
  server.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

inline std::string ping(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"ping"})";
}

inline std::string slow_call(std::string_view id, int ms) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"method":"tools/call","params":{"name":"slow","arguments":{"ms":)" + std::to_string(ms) + "}}}";
}

}  // namespace viduvurar::mcp::test
