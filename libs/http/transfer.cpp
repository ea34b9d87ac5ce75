#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <optional>
#include <stop_token>

#include "libs/http/detail/pool.hpp"
#include "libs/http/http.hpp"
#include "libs/text/text.hpp"

namespace qarn::http {
namespace {

// How long one poll may sleep when libcurl has no timer of its own running.
constexpr int kIdlePollMs = 10'000;
// A declared length is trusted only this far in advance; the body may still grow beyond it.
constexpr std::size_t kMaxReserve = 64 << 20;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The scheme as written before "://", in lower case; empty when none is written.
std::string scheme_of(std::string_view url) {
  auto end = url.find("://");
  if (end == std::string_view::npos) return {};
  return text::to_lower(url.substr(0, end));
}

}  // namespace

struct Transfer::Impl {
  Request request;
  std::string url;            // this step's address
  std::optional<Url> parsed;  // the same, parsed when a rule needs it
  int redirects = 0;

  detail::Pool* pool;  // where the handle goes back; null: it is closed with the transfer
  detail::Handle handle;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* fields = nullptr;
  char error_detail[CURL_ERROR_SIZE] = {};
  std::atomic<bool> cancelled{false};
  std::optional<Failure> refused;  // a step that could not start

  // Runs on the thread that requests the stop: it only marks and wakes.
  struct OnStop {
    Impl* transfer;
    void operator()() const { transfer->cancel(); }
  };
  std::optional<std::stop_callback<OnStop>> on_stop;

  bool started = false;
  bool ended = false;
  CURLcode result = CURLE_OK;
  Head head;
  bool head_done = false;               // this step's final head is in
  bool whole_body = false;              // the caller waits for the whole body (not a stream)
  std::optional<std::string> location;  // ... and it is a redirect being followed
  std::string body;
  std::size_t handed = 0;   // body before this offset was handed out already
  std::size_t scanned = 0;  // no line end in body[handed, scanned)

  Impl(Request r, detail::Pool* p)
      : request(std::move(r)), url(request.url), pool(p), handle(p != nullptr ? p->take() : detail::Handle::open()) {
    multi = handle.multi();
    easy = handle.easy();
    if (!handle.valid()) {
      refused = Failure{.kind = Failure::Kind::kTransport, .url = url, .reason = "curl: cannot make a handle"};
      return;
    }
    for (const auto& h : request.headers) {
      // "Name;" is libcurl's way to send a field with an empty value ("Name:" would remove it).
      std::string line = h.name + (h.value.empty() ? ";" : ": " + h.value);
      curl_slist* next = curl_slist_append(fields, line.c_str());
      if (!next) {
        refused = Failure{.kind = Failure::Kind::kTransport, .url = url, .reason = "curl: out of memory"};
        return;
      }
      fields = next;
    }
    begin_step();
    if (request.stop.stop_possible()) on_stop.emplace(request.stop, OnStop{this});
  }

  ~Impl() {
    on_stop.reset();  // waits for a stop being requested now, before the handles go
    // Taken out before its end, a transfer's connection is closed: only a finished exchange leaves
    // one to reuse.
    if (handle.valid()) curl_multi_remove_handle(multi, easy);
    if (pool != nullptr) pool->give(std::move(handle));
    handle = {};  // before the fields it points to
    curl_slist_free_all(fields);
  }

  const Url* parsed_url() {
    if (!parsed) {
      auto u = parse_url(url);
      if (!u) return nullptr;
      parsed = std::move(*u);
    }
    return &*parsed;
  }

  Failure policy(std::string reason) const {
    return Failure{.kind = Failure::Kind::kPolicy, .url = url, .reason = std::move(reason)};
  }

  // Checks and sets up the exchange with `url`; a refusal is kept for the next read.
  void begin_step() {
    if (std::string scheme = scheme_of(url); !scheme.empty() && scheme != "http" && scheme != "https") {
      refused = policy("unsupported protocol scheme \"" + scheme + "\"");
      return;
    }
    if (redirects > request.max_redirects) {
      refused = policy("stopped after " + std::to_string(request.max_redirects) + " redirects");
      return;
    }
    bool with_fields = true;
    if (request.headers_origin) {
      const Url* here = parsed_url();
      with_fields = here && same_origin(*here, *request.headers_origin);
    }

    CURL* h = easy;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_detail);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(Client::kMaxIdleTime.count()));
    if (with_fields && fields) curl_easy_setopt(h, CURLOPT_HTTPHEADER, fields);
    const Deadlines& d = request.deadlines;
    if (d.connect.count() > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(d.connect.count()));
    if (d.total.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(d.total.count()));
    if (d.idle.count() > 0) {
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(d.idle.count()));
    }
    if (!request.unix_socket.empty()) curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, request.unix_socket.c_str());
    if (!request.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
    if (request.proxy == Proxy::kNone) curl_easy_setopt(h, CURLOPT_PROXY, "");
    if (request.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
    curl_multi_add_handle(multi, easy);
  }

  // The next step, to where the redirect just read points.
  Outcome<void> follow() {
    const Url* here = parsed_url();
    Result<Url> next = here ? resolve_url(*here, *location) : parse_url(*location);
    if (!next) return unexpected(policy("failed to parse Location header \"" + *location + "\": " + next.error().message()));
    const long status = head.status;
    if (status <= 303 && request.method != "GET" && request.method != "HEAD") {
      request.method = "GET";
      request.body.clear();
    }
    curl_multi_remove_handle(multi, easy);
    curl_easy_reset(easy);
    ++redirects;
    url = next->text;
    parsed = std::move(*next);
    ended = false;
    result = CURLE_OK;
    head = Head{};
    head_done = false;
    location.reset();
    body.clear();
    handed = scanned = 0;
    error_detail[0] = '\0';
    begin_step();
    if (refused) return unexpected(*refused);
    return {};
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Impl*>(user);
    const size_t n = size * count;
    if (t.head_done) return n;  // trailers
    std::string_view line = trim(std::string_view(data, n));
    if (line.starts_with("HTTP/")) {
      t.head = Head{};  // a new answer begins (after an interim one)
      auto blank = line.find(' ');
      if (blank != std::string_view::npos) {
        auto code = line.substr(blank + 1, 3);
        std::from_chars(code.data(), code.data() + code.size(), t.head.status);
      }
    } else if (line.empty()) {
      if (t.head.status >= 100 && t.head.status < 200) return n;  // another head follows
      t.head_done = true;
      if (t.request.max_redirects > 0 && is_redirect(t.head.status))
        if (std::string where = t.head.header("Location"); !where.empty()) t.location = std::move(where);
      if (!t.location && t.whole_body) t.reserve_declared();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t.head.headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    }
    return n;
  }

  // Grown piecewise, a body of megabytes would be copied and faulted in many times; libcurl
  // hands over all that the socket holds in one round, so this is done before the body comes.
  void reserve_declared() {
    std::size_t length = 0;
    std::string declared = head.header("Content-Length");
    auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
    if (ec == std::errc() && end == declared.data() + declared.size()) body.reserve(std::min(length, kMaxReserve));
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Impl*>(user);
    if (!t.location) t.body.append(data, size * count);
    return size * count;
  }

  Failure failure(CURLcode code, Failure::Kind kind = Failure::Kind::kTransport) const {
    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    return Failure{.kind = kind,
                   .url = url,
                   .reason = curl_easy_strerror(code),
                   .detail = error_detail,
                   .os_errno = static_cast<int>(os_errno),
                   .head_received = head_done && !location};
  }

  void cancel() {
    cancelled = true;
    if (multi) curl_multi_wakeup(multi);
  }

  Failure cancellation() const {
    return Failure{.kind = Failure::Kind::kCancelled,
                   .url = url,
                   .reason = "cancelled",
                   .head_received = head_done && !location};
  }

  // One round: lets libcurl move what is ready, else waits for the socket (or a cancel).
  Outcome<void> step() {
    if (cancelled) return unexpected(cancellation());
    // Wait only after a round that left the caller wanting: the first round starts the request.
    if (started) {
      long timeout = -1;
      curl_multi_timeout(multi, &timeout);
      int wait_ms = timeout < 0 ? kIdlePollMs : static_cast<int>(std::min<long>(timeout, kIdlePollMs));
      if (wait_ms > 0) curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
      if (cancelled) return unexpected(cancellation());
    }
    started = true;
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        ended = true;
        result = msg->data.result;
      }
    }
    return {};
  }

  Outcome<void> await_head() {
    for (;;) {
      if (refused) return unexpected(*refused);
      while (!head_done) {
        if (ended) {
          if (result != CURLE_OK) return unexpected(failure(result));
          return unexpected(failure(CURLE_GOT_NOTHING, Failure::Kind::kNoAnswer));
        }
        if (auto s = step(); !s) return s;
      }
      if (!location) return {};
      // A redirect's body is read to its end before the next step, as one exchange.
      while (!ended)
        if (auto s = step(); !s) return s;
      if (result != CURLE_OK) return unexpected(failure(result));
      if (auto f = follow(); !f) return f;
    }
  }

  Outcome<void> body_failure() const {
    if (result != CURLE_OK) return unexpected(failure(result));
    return {};
  }
};

Transfer::Transfer(detail::Pool* pool, Request request) : impl_(std::make_unique<Impl>(std::move(request), pool)) {}
Transfer::Transfer(Request request) : Transfer(nullptr, std::move(request)) {}
Transfer::Transfer(Client& client, Request request) : Transfer(client.pool_.get(), std::move(request)) {}
Transfer::~Transfer() = default;

Outcome<void> Transfer::await_head() { return impl_->await_head(); }

Outcome<void> Transfer::await_end() {
  Impl& t = *impl_;
  t.whole_body = true;  // a stream read piece by piece keeps no more than a piece
  if (auto h = t.await_head(); !h) return h;
  while (!t.ended)
    if (auto s = t.step(); !s) return s;
  return t.body_failure();
}

Outcome<std::optional<std::string>> Transfer::next_line() {
  Impl& t = *impl_;
  if (auto h = t.await_head(); !h) return unexpected(h.error());
  for (;;) {
    auto end = t.body.find('\n', t.scanned);
    if (end != std::string::npos) {
      std::string line(t.body, t.handed, end - t.handed);
      t.handed = t.scanned = end + 1;
      // Drop what was handed out once it outweighs what is kept, so the buffer stays one line long.
      if (t.handed > t.body.size() - t.handed) {
        t.body.erase(0, t.handed);
        t.handed = t.scanned = 0;
      }
      return line;
    }
    t.scanned = t.body.size();
    if (t.ended) {
      if (auto f = t.body_failure(); !f) return unexpected(f.error());
      return std::nullopt;
    }
    if (auto s = t.step(); !s) return unexpected(s.error());
  }
}

Outcome<std::optional<std::string_view>> Transfer::next_chunk() {
  Impl& t = *impl_;
  if (auto h = t.await_head(); !h) return unexpected(h.error());
  t.body.erase(0, t.handed);
  t.handed = t.scanned = 0;
  while (t.body.empty()) {
    if (t.ended) {
      if (auto f = t.body_failure(); !f) return unexpected(f.error());
      return std::nullopt;
    }
    if (auto s = t.step(); !s) return unexpected(s.error());
  }
  t.handed = t.body.size();
  return std::string_view(t.body);
}

void Transfer::cancel() { impl_->cancel(); }

const Head& Transfer::head() const { return impl_->head; }
std::string& Transfer::body() { return impl_->body; }

Outcome<Response> Transfer::response() {
  if (auto done = await_end(); !done) return unexpected(done.error());
  Impl& i = *impl_;
  return Response{.status = i.head.status, .headers = std::move(i.head.headers), .body = std::move(i.body)};
}

Outcome<Response> fetch(Request request) { return Transfer(std::move(request)).response(); }

}  // namespace qarn::http
