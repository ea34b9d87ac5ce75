#pragma once
// One GET of the engine's API over its unix socket, under a Context: cancelling the context ends
// the read in progress, and every error names the request and the engine.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/docker/docker.hpp"
#include "libs/http/http.hpp"

namespace qarn::docker::detail {

class Transfer {
 public:
  // target: "/v1.41/containers/json"; errors name it with the engine's address.
  Transfer(Context& ctx, const std::string& socket_path, std::string_view target, std::string_view host);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Until the head of the answer is in.
  Result<void> await_head();
  // Until the whole answer is in; body() then holds it.
  Result<void> await_end();
  // The next line of the body; empty at its end.
  Result<std::optional<std::string>> next_line();

  long status() const { return http_.status(); }
  // A header's value (name without regard to case), empty when absent.
  std::string header(std::string_view name) const { return http_.head().header(name); }
  const std::string& body() { return http_.body(); }

 private:
  Error failure(const http::Failure& f) const;

  Context& ctx_;
  std::string label_;  // "GET <target> on <host>"
  http::Transfer http_;
  std::uint64_t wake_token_ = 0;
};

}  // namespace qarn::docker::detail
