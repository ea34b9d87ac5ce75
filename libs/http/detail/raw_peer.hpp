#pragma once
// For tests: a loopback listener that takes one connection, reads the request and answers with
// bytes the test chooses, then closes; for answers that break off where no server would.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>

namespace qarn::http::detail {

// A TCP socket bound to a free loopback port, which `port` receives.
inline int bind_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  port = ntohs(a.sin_port);
  return fd;
}

class RawPeer {
 public:
  explicit RawPeer(std::string answer) : fd_(bind_loopback(port_)) {
    ::listen(fd_, 8);
    thread_ = std::thread([this, answer = std::move(answer)] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // The whole request, up to its blank line (a GET has no body).
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t got = ::read(c, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    });
  }
  ~RawPeer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes an accept that no client came to
    thread_.join();
    ::close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int port_ = 0;  // before fd_, which fills it
  int fd_ = -1;
  std::thread thread_;
};

// A loopback port that was free a moment ago: nothing answers there.
inline int closed_port() {
  int port = 0;
  ::close(bind_loopback(port));
  return port;
}

}  // namespace qarn::http::detail
