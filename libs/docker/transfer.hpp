#pragma once
// One GET over a unix socket with libcurl, driven by its reader: the answer is taken from the
// socket only as fast as the caller asks for it, so a live stream costs nothing between reads.
#include <curl/curl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/docker/docker.hpp"

namespace qarn::docker {

class Transfer {
 public:
  // target: "/v1.41/containers/json"; errors name it with the engine's address.
  Transfer(Context& ctx, const std::string& socket_path, std::string_view target, std::string_view host);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Until the head of the answer is in.
  Result<void> AwaitHead();
  // Until the whole answer is in; Body() then holds it.
  Result<void> AwaitEnd();
  // The next line of the body; empty at its end.
  Result<std::optional<std::string>> NextLine();

  long Status() const { return status_; }
  // A header's value (name without regard to case), empty when absent.
  std::string Header(std::string_view name) const;
  const std::string& Body() const { return body_; }

 private:
  static size_t on_header(char* data, size_t size, size_t n, void* self);
  static size_t on_body(char* data, size_t size, size_t n, void* self);
  // One round: lets libcurl move what is ready, else waits for the socket (or a cancel).
  Result<void> step();
  Error failure(CURLcode code) const;

  Context& ctx_;
  std::string label_;  // "GET <target> on <host>"
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  std::uint64_t wake_token_ = 0;
  char error_detail_[CURL_ERROR_SIZE] = {};

  long status_ = 0;
  bool head_done_ = false;
  bool ended_ = false;
  bool started_ = false;
  CURLcode result_ = CURLE_OK;
  std::string headers_;  // raw header lines of the final answer
  std::string body_;
  std::size_t line_start_ = 0;  // body_ before this offset was handed out already
  std::size_t scanned_ = 0;     // no line end in body_[line_start_, scanned_)
};

}  // namespace qarn::docker
