// A one-answer HTTP server on 127.0.0.1 for the language-model cases: every
// request gets the same status and JSON body, then the connection closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <string>
#include <thread>

namespace viduvurar::agent::testing {

// Runs a small blocking server on its own thread for the lifetime of the object. The constructor
// opens the listening socket and learns its port before it starts the thread, which then takes one
// connection at a time: it reads a whole request, counts it and writes the fixed answer. The
// destructor raises the stop flag, shuts the socket down to wake a waiting accept, and joins.
class HttpStub {
 public:
  HttpStub(int status, std::string reason, std::string body)
      : status_(status), reason_(std::move(reason)), body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    // The zeroed address left the port at 0, so bind picked a free one; getsockname is how the
    // stub learns which.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpStub() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  int requests() const { return requests_.load(); }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      // npos means the header block is not complete yet, so the request's full size is still
      // unknown.
      std::size_t need = std::string::npos;
      while (true) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        const std::size_t head = in.find("\r\n\r\n");
        if (head == std::string::npos) continue;
        if (need == std::string::npos) {
          std::size_t length = 0;
          std::string lower = in.substr(0, head);
          for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          const std::size_t at = lower.find("content-length:");
          // Names were lowercased because header names ignore case; 15 is the length of
          // "content-length:", and stoul skips the blank after it.
          if (at != std::string::npos) length = std::stoul(lower.substr(at + 15));
          // Head, blank line and body: a head of 100 bytes with a length of 20 gives 100 + 4 + 20
          // = 124.
          need = head + 4 + length;
        }
        if (in.size() >= need) break;
      }
      ++requests_;
      const std::string out =
          "HTTP/1.1 " + std::to_string(status_) + " " + reason_ +
          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body_.size()) +
          "\r\nConnection: close\r\n\r\n" + body_;
      ::write(c, out.data(), out.size());
      ::close(c);
    }
  }

  int status_;
  std::string reason_;
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace viduvurar::agent::testing
