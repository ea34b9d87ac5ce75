#pragma once
// One request through an engine's routes and middleware, without a socket. Header-only: a unit
// test of routes links nothing more for it.
#include <string>
#include <utility>
#include <vector>

#include "libs/web/web.hpp"

namespace qarn::testsupport {

// The path and query come from the target.
inline web::Response serve(web::Engine& engine, std::string method, std::string target, std::string body = {},
                           std::vector<web::Header> headers = {}) {
  web::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.body = std::move(body);
  r.headers = std::move(headers);
  return engine.serve_for_test(std::move(r));
}

}  // namespace qarn::testsupport
