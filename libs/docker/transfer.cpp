#include "libs/docker/detail/transfer.hpp"

#include <cstring>

namespace qarn::docker::detail {

Transfer::Transfer(Context& ctx, const std::string& socket_path, std::string_view target, std::string_view host)
    : ctx_(ctx),
      label_("GET " + std::string(target) + " on " + std::string(host)),
      // The connection goes to the socket; the URL's host only fills the request's Host header.
      http_(http::Request{.url = "http://docker" + std::string(target), .unix_socket = socket_path}) {
  wake_token_ = ctx_.add_waker([this] { http_.cancel(); });
}

// Removed first: cancel must never reach a transfer that is being torn down.
Transfer::~Transfer() { ctx_.remove_waker(wake_token_); }

Error Transfer::failure(const http::Failure& f) const {
  if (f.kind == http::Failure::Kind::kCancelled) return Error("context canceled");
  std::string detail = f.reason;
  if (f.os_errno != 0) detail += std::string(": ") + std::strerror(f.os_errno);
  else if (!f.detail.empty()) detail += ": " + f.detail;
  return Error::wrap(label_ + ": ", Error(detail));
}

Result<void> Transfer::await_head() {
  if (auto h = http_.await_head(); !h) return fail(failure(h.error()));
  return {};
}

Result<void> Transfer::await_end() {
  if (auto e = http_.await_end(); !e) return fail(failure(e.error()));
  return {};
}

Result<std::optional<std::string>> Transfer::next_line() {
  auto line = http_.next_line();
  if (!line) return fail(failure(line.error()));
  return std::move(*line);
}

}  // namespace qarn::docker::detail
