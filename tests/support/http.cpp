/*
 * Gives tests a blocking HTTP client and small probes for loopback ports and unix sockets. Both
 * request functions go through perform, which sets the deadline and the proxy choice and turns a
 * failed fetch into an answer with status 0 and a reason, so callers check fields instead of
 * catching errors.
 */
#include "tests/support/http.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace qarn::testsupport {

namespace {

HttpAnswer perform(http::Request request) {
  request.deadlines.total = std::chrono::seconds(120);
  request.proxy = http::Proxy::kNone;
  HttpAnswer a;
  auto answer = http::fetch(std::move(request));
  if (!answer) {
    a.error = answer.error().reason;
    return a;
  }
  a.status = answer->status;
  // The lookups come before the headers are moved out below; afterwards there would be nothing
  // dependable to search.
  a.content_type = answer->header("Content-Type");
  a.location = answer->header("Location");
  a.body = std::move(answer->body);
  a.headers = std::move(answer->headers);
  return a;
}

}  // namespace

HttpAnswer http(const std::string& method, const std::string& url, const std::string& body,
                const http::Headers& headers) {
  return perform({.method = method, .url = url, .headers = headers, .body = body});
}

HttpAnswer http_unix(const std::string& socket_path, const std::string& method, const std::string& path) {
  // The connection goes to the socket; localhost is there because the URL needs a host.
  return perform({.method = method, .url = "http://localhost" + path, .unix_socket = socket_path});
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 has the kernel pick a free port at bind, and getsockname then reads which one. The
  // socket never listens, and closing it leaves the port to whoever binds next.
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

bool unix_accepts(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminator, which the copy below includes; a longer one
  // cannot be a bound socket's address here, so the answer is no.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

}  // namespace qarn::testsupport
