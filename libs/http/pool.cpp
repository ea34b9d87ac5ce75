#include "libs/http/detail/pool.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "libs/http/detail/global.hpp"
#include "libs/http/http.hpp"

namespace qarn::http {
namespace detail {

Handle Handle::open() {
  global_init();
  Handle h;
  h.multi_ = curl_multi_init();
  h.easy_ = curl_easy_init();
  // Only the last connection is kept: a handle serves one peer at a time.
  if (h.multi_ != nullptr) curl_multi_setopt(h.multi_, CURLMOPT_MAXCONNECTS, 1L);
  return h;
}

Handle::~Handle() { release(); }

Handle::Handle(Handle&& other) noexcept
    : multi_(std::exchange(other.multi_, nullptr)), easy_(std::exchange(other.easy_, nullptr)) {}

Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    release();
    multi_ = std::exchange(other.multi_, nullptr);
    easy_ = std::exchange(other.easy_, nullptr);
  }
  return *this;
}

void Handle::release() {
  if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);  // closes the kept connection
  multi_ = nullptr;
  easy_ = nullptr;
}

void Pool::expire(std::chrono::steady_clock::time_point now, std::vector<Idle>& out) {
  auto fresh = std::ranges::find_if(idle_, [&](const Idle& i) { return now - i.since < Client::kMaxIdleTime; });
  std::move(idle_.begin(), fresh, std::back_inserter(out));
  idle_.erase(idle_.begin(), fresh);
}

Handle Pool::take() {
  std::vector<Idle> expired;  // closed after the lock is let go
  {
    std::lock_guard lock(mutex_);
    expire(std::chrono::steady_clock::now(), expired);
    if (!idle_.empty()) {
      Handle h = std::move(idle_.back().handle);
      idle_.pop_back();
      return h;
    }
  }
  return Handle::open();
}

void Pool::give(Handle handle) {
  if (!handle.valid()) return;
  curl_easy_reset(handle.easy());  // keeps the connection, drops every option
  std::vector<Idle> expired;
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  expire(now, expired);
  if (idle_.size() < Client::kMaxIdle) idle_.push_back({std::move(handle), now});
}

}  // namespace detail

// libcurl (and with it the TLS library) is set up first, so that a Client that lives until the
// program's end goes before the TLS library's own cleanup at exit.
Client::Client() : pool_(std::make_unique<detail::Pool>()) { detail::global_init(); }
Client::~Client() = default;

Outcome<Response> Client::fetch(Request request) { return Transfer(pool_.get(), std::move(request)).response(); }

}  // namespace qarn::http
