#pragma once
// The reverse proxy in front of one viewer, and the transports it sends through.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/errors/errors.hpp"
#include "libs/http/http.hpp"
#include "libs/web/web.hpp"

namespace qarn::qarnpprof::detail {

// One request to the viewer and its whole answer.
using Transport = std::function<Result<http::Response>(http::Request)>;

// Never through a proxy of the environment (the viewers are local). Keeps its connections to
// the viewer for the next requests (a viewer's page loads many more); its copies share them.
class DefaultTransport {
 public:
  Result<http::Response> operator()(http::Request request) const;

 private:
  std::shared_ptr<http::Client> client_ = std::make_shared<http::Client>();
};

// The default transport, then HTML made to link relatively: `="/` becomes `="./` and
// `'/jsontrace` becomes `'./jsontrace`, with Content-Length set to the new length. Other
// content types pass unchanged.
struct interceptTransport {
  Result<http::Response> operator()(http::Request request) const;

  DefaultTransport base{};
};

std::string relative_links(std::string_view html);

// "a" and "b" joined with exactly one "/" between them.
std::string single_joining_slash(std::string_view a, std::string_view b);

// Sends every request to one origin ("http://127.0.0.1:20001") below one base path ("/ui" or
// ""), with the header handling of a single-target reverse proxy: hop-by-hop fields dropped both
// ways, the client added to X-Forwarded-For, the caller's Host kept.
class ReverseProxy {
 public:
  ReverseProxy(std::string origin, std::string base_path, Transport transport);

  // `target`: the request target (path and query, as sent) to pass on. A failure to get an
  // answer is answered by proxy_error().
  void serve(web::Context& c, std::string_view target) const;

 private:
  std::string origin_;
  std::string base_path_;
  Transport transport_;
};

// "访问出错," and the error, as text; status 200.
void proxy_error(web::Context& c, const Error& error);

}  // namespace qarn::qarnpprof::detail
