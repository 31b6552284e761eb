// TCP sockets of the replication channel over POSIX: IP address literals
// only (no name resolution), a connection attempt bounded by a poll, send
// and receive time-outs on every connected socket, a listener on all IPv4
// interfaces, and exact reads and whole writes.
//
// Every descriptor is opened close-on-exec (accept4 with SOCK_CLOEXEC for
// accepted ones). Every send passes MSG_NOSIGNAL: a write to a peer that has
// gone fails with EPIPE instead of raising SIGPIPE, which would end the
// embedding process. Reads and writes retry a call interrupted by a signal;
// the listener's accept does not, so that Ctrl-C ends a wait that has no
// time limit of its own.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/byte_view.hpp"
#include "common/result.hpp"
#include "storage/error.hpp"

namespace viduvurar::replication {

using storage::IoError;

// The time-outs of every replication socket operation and of connecting.
inline constexpr std::chrono::seconds kSyncSocketTimeout{30};
inline constexpr int kListenBacklog = 128;

// An owned descriptor, closed when dropped.
class Socket {
 public:
  Socket() noexcept = default;
  explicit Socket(int fd) noexcept : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  int fd() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  void close() noexcept;

 private:
  int fd_ = -1;
};

// An IPv4 or IPv6 socket address.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  // "a.b.c.d:port" or "[v6]:port".
  std::string text() const;
};

// "a.b.c.d:port" or "[v6]:port" with a decimal port; anything else is the
// I/O error "invalid socket address syntax" (kind InvalidInput).
Result<SocketAddress, IoError> parse_socket_address(std::string_view text);

// Connects, waiting at most `timeout` ("Connection timed out" past it).
Result<Socket, IoError> connect_with_timeout(const SocketAddress& address, std::chrono::milliseconds timeout);

// TCP_NODELAY on, then the receive and the send time-out; the first option
// that fails is the error.
Result<void, IoError> configure_sync_socket(const Socket& socket, std::chrono::milliseconds timeout);

// Sends every byte; a call that writes nothing is "failed to write whole buffer".
Result<void, IoError> socket_write_all(const Socket& socket, ByteView bytes);
// Receives exactly `n` bytes; an end of stream first is "failed to fill whole buffer".
Result<void, IoError> socket_read_exact(const Socket& socket, std::uint8_t* out, std::size_t n);
// Shuts both directions down; errors are ignored.
void socket_shutdown(const Socket& socket) noexcept;
// The peer's address of a connected socket ("?" when unknown).
std::string peer_address_text(const Socket& socket);

// Reads through a buffer, for a socket whose every byte goes to one reader.
class BufferedReader {
 public:
  explicit BufferedReader(std::size_t capacity = 256 * 1024) : buffer_(capacity) {}
  Result<void, IoError> read_exact(const Socket& socket, std::uint8_t* out, std::size_t n);
  // The next `n` bytes (at most the capacity) in the buffer itself, valid
  // until the next call.
  Result<ByteView, IoError> read_view(const Socket& socket, std::size_t n);

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// A TCP listener on 0.0.0.0.
class Listener {
 public:
  // SO_REUSEADDR, bind to 0.0.0.0:port, listen with a backlog of 128.
  static Result<Listener, IoError> bind_any(std::uint16_t port);
  // The bound address, e.g. "0.0.0.0:4248" (the chosen port for port 0).
  Result<std::string, IoError> local_address() const;
  // One connection, close-on-exec; an interrupted wait is an error.
  Result<Socket, IoError> accept_one() const;
  void close() noexcept { socket_.close(); }

 private:
  explicit Listener(Socket socket) noexcept : socket_(std::move(socket)) {}
  Socket socket_;
};

}  // namespace viduvurar::replication
