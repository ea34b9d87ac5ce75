#pragma once
// HTTP requests of tests, over TCP or a unix socket, and loopback ports.
#include <string>
#include <string_view>

#include "libs/http/http.hpp"
#include "tests/support/headers.hpp"

namespace qarn::testsupport {

struct HttpAnswer {
  long status = 0;  // 0: no answer (connection refused, ...); `error` says why
  std::string content_type;
  std::string location;
  std::string body;
  http::Headers headers;
  std::string error;
  std::string header(std::string_view name) const { return header_value(headers, name); }
};
// Without a proxy; gives up after two minutes.
HttpAnswer http(const std::string& method, const std::string& url, const std::string& body = "",
                const http::Headers& headers = {});
HttpAnswer http_unix(const std::string& socket_path, const std::string& method, const std::string& path);

// A free TCP port on 127.0.0.1 at the time of the call: nothing answers there.
int free_port();
// Whether something accepts TCP connections on 127.0.0.1:port (sends no request).
bool tcp_accepts(int port);
// Whether something accepts connections on the unix socket at path.
bool unix_accepts(const std::string& path);

}  // namespace qarn::testsupport
