#pragma once
// HTTP requests of whole-program tests, over TCP or a unix socket, and loopback ports.
#include <string>

namespace qarn::testsupport {

struct HttpAnswer {
  long status = 0;  // 0: no answer (connection refused, ...)
  std::string content_type;
  std::string location;
  std::string body;
};
HttpAnswer http(const std::string& method, const std::string& url, const std::string& body = "");
HttpAnswer http_unix(const std::string& socket_path, const std::string& method, const std::string& path);

// A free TCP port on 127.0.0.1 at the time of the call.
int free_port();
// Whether something accepts TCP connections on 127.0.0.1:port (sends no request).
bool tcp_accepts(int port);

}  // namespace qarn::testsupport
