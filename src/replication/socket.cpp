/*
 * Wraps POSIX TCP calls so that failures come back as IoError values taken from errno. Addresses
 * are parsed from text into a sockaddr_storage, which connect_with_timeout uses to open a stream,
 * while Listener yields accepted ones. Either kind is then meant to pass through
 * configure_sync_socket, since the read and write loops have no clock of their own and rely on the
 * socket's time-outs. BufferedReader keeps bytes received ahead of need, so once it reads from a
 * socket, later reads must go through the same reader.
 */
#include "replication/socket.hpp"

#include "common/panic.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace viduvurar::replication {

namespace {

// Must be called before any other call that could overwrite errno.
IoError errno_error() { return IoError::from_errno(errno); }

IoError bad_address() { return IoError::make(IoError::Kind::InvalidInput, "invalid socket address syntax"); }

// A decimal port: digits only, at most 65535.
bool parse_port(std::string_view text, std::uint16_t& port) {
  if (text.empty()) return false;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so v cannot overflow however long the text is: "65536" reaches
    // 6553 * 10 + 6 and fails here. Leading zeros pass, and `port` is written only on success.
    if (v > 65535) return false;
  }
  port = static_cast<std::uint16_t>(v);
  return true;
}

std::string address_text(const sockaddr* sa) {
  // INET6_ADDRSTRLEN is large enough for the text of both families, including the terminating
  // zero.
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    // The brackets keep the port apart from the colons of the address, and parse_socket_address
    // expects them.
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return "?";
}

Result<void, IoError> set_blocking(int fd, bool blocking) {
  // Reads the current flags first, so that only O_NONBLOCK changes and the other status flags
  // survive.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return Err{errno_error()};
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, wanted) < 0) return Err{errno_error()};
  return {};
}

Result<void, IoError> set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  // Splits milliseconds into whole seconds and the rest in microseconds: 1500 ms becomes 1 s and
  // 500000 us. A zero timeval means no time-out at all to the socket layer.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return Err{errno_error()};
  return {};
}

// One recv, retried when a signal interrupted it; 0 is the end of the stream.
Result<std::size_t, IoError> receive_some(const Socket& socket, std::uint8_t* out, std::size_t n) {
  for (;;) {
    // Callers pass a nonzero `n`, because a zero-length recv would also return 0 and look like the
    // end of the stream. An expired receive time-out comes back as an errno error, not as a retry.
    const ssize_t got = ::recv(socket.fd(), out, n, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    return Err{errno_error()};
  }
}

IoError end_of_stream() { return IoError::make(IoError::Kind::UnexpectedEof, "failed to fill whole buffer"); }

}  // namespace

void Socket::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    // Resetting the descriptor makes a second close() do nothing; otherwise it could close an
    // unrelated file that had been given the same number.
    fd_ = -1;
  }
}

std::string SocketAddress::text() const { return address_text(reinterpret_cast<const sockaddr*>(&storage)); }

Result<SocketAddress, IoError> parse_socket_address(std::string_view text) {
  SocketAddress out;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    // The colon must follow the bracket directly. For "[::1]:4248" the bracket is at 4, the host
    // is the three characters from 1, and the port starts at 6. With nothing after the colon,
    // parse_port gets an empty text and refuses it.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return Err{bad_address()};
    const std::string host(text.substr(1, close - 1));
    std::uint16_t port = 0;
    if (!parse_port(text.substr(close + 2), port)) return Err{bad_address()};
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1) return Err{bad_address()};
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  // The last colon splits host and port. An IPv6 address without brackets gets this far too, but
  // its host part then fails as an IPv4 address.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Err{bad_address()};
  const std::string host(text.substr(0, colon));
  std::uint16_t port = 0;
  if (!parse_port(text.substr(colon + 1), port)) return Err{bad_address()};
  auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
  // inet_pton takes the dotted form only: four decimal parts, no leading zeros.
  if (::inet_pton(AF_INET, host.c_str(), &in->sin_addr) != 1) return Err{bad_address()};
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  out.length = sizeof(sockaddr_in);
  return out;
}

Result<Socket, IoError> connect_with_timeout(const SocketAddress& address,
                                             std::chrono::milliseconds timeout) {
  // Opened non-blocking so that connect returns at once and the wait can be bounded by poll.
  Socket socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return Err{errno_error()};
  const auto* sa = reinterpret_cast<const sockaddr*>(&address.storage);
  if (::connect(socket.fd(), sa, address.length) != 0) {
    // A connect interrupted by a signal goes on in the background, so EINTR is waited for like
    // EINPROGRESS instead of calling connect again.
    if (errno != EINPROGRESS && errno != EINTR) return Err{errno_error()};
    // A fixed deadline keeps the total bounded: after an interrupted poll only the time left is
    // waited, not the full time-out again.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Also keeps a negative count away from poll, which would take it as a wait without limit. A
      // remainder below one millisecond is cut to 0 and counts as expired.
      if (left.count() <= 0) return Err{IoError::from_errno(ETIMEDOUT)};
      pollfd pfd{socket.fd(), POLLOUT, 0};
      const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return Err{errno_error()};
      }
      if (ready == 0) return Err{IoError::from_errno(ETIMEDOUT)};
      break;
    }
    // Writable only says that the attempt has ended. SO_ERROR tells whether it succeeded, for
    // example 0 or ECONNREFUSED.
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return Err{errno_error()};
    if (error != 0) return Err{IoError::from_errno(error)};
  }
  // Back to blocking mode, since the read and write loops would otherwise fail with EAGAIN
  // whenever the socket is not ready.
  VIDU_TRY(set_blocking(socket.fd(), true));
  return socket;
}

Result<void, IoError> configure_sync_socket(const Socket& socket, std::chrono::milliseconds timeout) {
  const int one = 1;
  // Turns off Nagle's algorithm, which can hold back small writes and so slow down an exchange of
  // short requests and replies.
  if (::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return Err{errno_error()};
  VIDU_TRY(set_timeout(socket.fd(), SO_RCVTIMEO, timeout));
  VIDU_TRY(set_timeout(socket.fd(), SO_SNDTIMEO, timeout));
  return {};
}

Result<void, IoError> socket_write_all(const Socket& socket, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, so each round continues after those already accepted.
    // The send time-out applies to each call, not to the whole buffer.
    const ssize_t sent = ::send(socket.fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return Err{errno_error()};
    }
    if (sent == 0) return Err{IoError::make(IoError::Kind::Other, "failed to write whole buffer")};
    done += static_cast<std::size_t>(sent);
  }
  return {};
}

// On failure the first bytes of `out` may already be overwritten, and they are gone from the
// stream.
Result<void, IoError> socket_read_exact(const Socket& socket, std::uint8_t* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const std::size_t got = VIDU_TRY(receive_some(socket, out + done, n - done));
    if (got == 0) return Err{end_of_stream()};
    done += got;
  }
  return {};
}

void socket_shutdown(const Socket& socket) noexcept {
  if (socket.valid()) (void)::shutdown(socket.fd(), SHUT_RDWR);
}

std::string peer_address_text(const Socket& socket) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(socket.fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return address_text(reinterpret_cast<const sockaddr*>(&ss));
}

Result<void, IoError> BufferedReader::read_exact(const Socket& socket, std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    // The buffer is refilled or bypassed only once it is drained; reading from the socket earlier
    // would put newer bytes ahead of the buffered ones.
    if (begin_ == end_) {
      // A large read goes straight to the caller's buffer.
      if (n >= buffer_.size()) {
        const std::size_t got = VIDU_TRY(receive_some(socket, out, n));
        if (got == 0) return Err{end_of_stream()};
        out += got;
        n -= got;
        continue;
      }
      const std::size_t got = VIDU_TRY(receive_some(socket, buffer_.data(), buffer_.size()));
      if (got == 0) return Err{end_of_stream()};
      begin_ = 0;
      end_ = got;
    }
    // Hands over what is there, up to `n`. With 10 bytes buffered and 30 wanted, it copies 10, and
    // the next round refills or reads directly for the other 20.
    const std::size_t take = std::min(n, end_ - begin_);
    std::memcpy(out, buffer_.data() + begin_, take);
    begin_ += take;
    out += take;
    n -= take;
  }
  return {};
}

// Returns a view without copying it out. The bytes count as consumed at once, yet stay in place
// until a later call moves or overwrites them.
Result<ByteView, IoError> BufferedReader::read_view(const Socket& socket, std::size_t n) {
  VIDU_ASSERT(n <= buffer_.size(), "a buffered view larger than the buffer");
  if (end_ - begin_ < n) {
    // What is left moves to the front only when the view would not fit behind it.
    if (begin_ + n > buffer_.size()) {
      // With a capacity of 128, begin_ 90, end_ 100 and n 50, the view would end at 140, so the 10
      // unread bytes move to the front. memmove is needed because the ranges may overlap.
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    while (end_ - begin_ < n) {
      // There is always room here: fewer than `n` bytes are held and begin_ + n fits in the
      // buffer, so a result of 0 really is the end of the stream.
      const std::size_t got = VIDU_TRY(receive_some(socket, buffer_.data() + end_, buffer_.size() - end_));
      if (got == 0) return Err{end_of_stream()};
      end_ += got;
    }
  }
  const ByteView view(buffer_.data() + begin_, n);
  begin_ += n;
  return view;
}

Result<Listener, IoError> Listener::bind_any(std::uint16_t port) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return Err{errno_error()};
  const int one = 1;
  // Has to be set before bind. It lets a restarted listener take its port again while old
  // connections still linger in TIME_WAIT.
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return Err{errno_error()};
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_ANY);
  in.sin_port = htons(port);
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0) return Err{errno_error()};
  if (::listen(socket.fd(), kListenBacklog) != 0) return Err{errno_error()};
  return Listener(std::move(socket));
}

Result<std::string, IoError> Listener::local_address() const {
  // Asks the system instead of remembering the requested port, because port 0 lets the system
  // choose one.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Err{errno_error()};
  return address_text(reinterpret_cast<const sockaddr*>(&ss));
}

Result<Socket, IoError> Listener::accept_one() const {
  const int fd = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return Err{errno_error()};
  return Socket(fd);
}

}  // namespace viduvurar::replication
