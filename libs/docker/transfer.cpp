#include "libs/docker/transfer.hpp"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace qarn::docker {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// How long one poll may sleep when libcurl has no timer of its own running.
constexpr int kIdlePollMs = 10'000;

}  // namespace

Transfer::Transfer(Context& ctx, const std::string& socket_path, std::string_view target, std::string_view host)
    : ctx_(ctx), label_("GET " + std::string(target) + " on " + std::string(host)) {
  global_init();
  // The connection goes to the socket; the URL's host only fills the request's Host header.
  const std::string url = "http://docker" + std::string(target);
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  curl_easy_setopt(easy_, CURLOPT_UNIX_SOCKET_PATH, socket_path.c_str());
  curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_detail_);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_multi_add_handle(multi_, easy_);
  wake_token_ = ctx_.Register([m = multi_] { curl_multi_wakeup(m); });
}

Transfer::~Transfer() {
  // Unregistered first: Cancel must never wake a handle that is being cleaned up.
  ctx_.Unregister(wake_token_);
  curl_multi_remove_handle(multi_, easy_);
  curl_easy_cleanup(easy_);
  curl_multi_cleanup(multi_);
}

size_t Transfer::on_header(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->headers_.clear();  // a new answer begins (after an interim one)
    t->head_done_ = false;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      t->status_ = code;
      t->head_done_ = true;
    }
  } else {
    t->headers_.append(line);
  }
  return size * n;
}

size_t Transfer::on_body(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  t->body_.append(data, size * n);
  return size * n;
}

Error Transfer::failure(CURLcode code) const {
  std::string detail = curl_easy_strerror(code);
  long os_errno = 0;
  curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
  if (os_errno != 0) detail += std::string(": ") + std::strerror(static_cast<int>(os_errno));
  else if (error_detail_[0]) detail += std::string(": ") + error_detail_;
  return Error::wrap(label_ + ": ", Error(detail));
}

Result<void> Transfer::step() {
  if (ctx_.Cancelled()) return fail("context canceled");
  // Wait only after a round that left the caller wanting: the first round starts the request.
  if (started_) {
    long timeout = -1;
    curl_multi_timeout(multi_, &timeout);
    int wait_ms = timeout < 0 ? kIdlePollMs : static_cast<int>(std::min<long>(timeout, kIdlePollMs));
    if (wait_ms > 0) curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    if (ctx_.Cancelled()) return fail("context canceled");
  }
  started_ = true;
  int running = 0;
  curl_multi_perform(multi_, &running);
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg == CURLMSG_DONE) {
      ended_ = true;
      result_ = msg->data.result;
    }
  }
  return {};
}

Result<void> Transfer::AwaitHead() {
  while (!head_done_) {
    if (ended_) return fail(failure(result_ == CURLE_OK ? CURLE_GOT_NOTHING : result_));
    if (auto s = step(); !s) return s;
  }
  return {};
}

Result<void> Transfer::AwaitEnd() {
  while (!ended_) {
    if (auto s = step(); !s) return s;
  }
  if (result_ != CURLE_OK) return fail(failure(result_));
  return {};
}

Result<std::optional<std::string>> Transfer::NextLine() {
  for (;;) {
    auto end = body_.find('\n', scanned_);
    if (end != std::string::npos) {
      std::string line(body_, line_start_, end - line_start_);
      line_start_ = scanned_ = end + 1;
      // Drop what was handed out once it outweighs what is kept, so the buffer stays one line long.
      if (line_start_ > body_.size() - line_start_) {
        body_.erase(0, line_start_);
        line_start_ = scanned_ = 0;
      }
      return line;
    }
    scanned_ = body_.size();
    if (ended_) {
      if (result_ != CURLE_OK) return fail(failure(result_));
      return std::nullopt;
    }
    if (auto s = step(); !s) return fail(s.error());
  }
}

std::string Transfer::Header(std::string_view name) const {
  std::string_view rest = headers_;
  while (!rest.empty()) {
    auto eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    auto colon = line.find(':');
    if (colon != name.size() || strncasecmp(line.data(), name.data(), name.size()) != 0) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t'))
      value.remove_suffix(1);
    return std::string(value);
  }
  return {};
}

}  // namespace qarn::docker
