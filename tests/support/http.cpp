#include "tests/support/http.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "libs/http/http.hpp"

namespace qarn::testsupport {

namespace {

HttpAnswer perform(http::Request request) {
  request.deadlines.total = std::chrono::seconds(60);
  request.proxy = http::Proxy::kNone;
  HttpAnswer a;
  auto answer = http::fetch(std::move(request));
  if (!answer) return a;
  a.status = answer->status;
  a.content_type = answer->header("Content-Type");
  a.location = answer->header("Location");
  a.body = std::move(answer->body);
  return a;
}

}  // namespace

HttpAnswer http(const std::string& method, const std::string& url, const std::string& body) {
  return perform({.method = method, .url = url, .body = body});
}

HttpAnswer http_unix(const std::string& socket_path, const std::string& method, const std::string& path) {
  return perform({.method = method, .url = "http://localhost" + path, .unix_socket = socket_path});
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool tcp_accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace qarn::testsupport
