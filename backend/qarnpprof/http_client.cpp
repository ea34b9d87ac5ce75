/*
 * Carries out one HTTP exchange with libcurl and hands the answer to the receiver's callbacks as
 * it arrives; libcurl's URL parser also serves for parsing and resolving addresses. perform()
 * blocks while libcurl calls on_header() and on_body(), which share one Transfer on its stack. A
 * callback's error stops the transfer and is kept there for perform() to return. Redirects are not
 * followed here, so a 3xx answer reaches the receiver like any other.
 */
#include "backend/qarnpprof/http_client.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <optional>

namespace qarn::qarnpprof::detail {
namespace {

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A part the URL lacks comes back as an empty string, not as an error.
std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, which, &value, flags) != CURLUE_OK) return {};
  std::string out = value ? value : "";
  curl_free(value);
  return out;
}

// When u already holds a URL, a relative text is resolved against it; resolve_url() relies on
// this.
Result<Url> set_url(CURLU* u, std::string_view text) {
  std::string owned(text);
  // libcurl reads up to the first NUL, so without this check only the front of the text would be
  // parsed.
  if (owned.find('\0') != std::string::npos) return fail("parse \"" + owned + "\": invalid control character in URL");
  if (auto rc = curl_url_set(u, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return fail("parse \"" + owned + "\": " + curl_url_strerror(rc));
  Url url;
  url.text = part(u, CURLUPART_URL);
  url.scheme = lower(part(u, CURLUPART_SCHEME));
  url.host = lower(part(u, CURLUPART_HOST));
  std::string port = part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  std::from_chars(port.data(), port.data() + port.size(), url.port);
  return url;
}

// Line ends are cut only at the back, which turns the "\r\n" that closes a head into the empty
// line on_header() looks for.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

struct Transfer {
  const Receiver& receiver;
  Head head{};
  bool head_done = false;
  std::optional<Error> receiver_error{};
};

// Gets one header line per call. Returning anything but n makes libcurl abort the transfer, which
// is how a receiver's refusal takes effect.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t.head_done) return n;  // trailers
  std::string_view line = trim(std::string_view(data, n));
  if (line.starts_with("HTTP/")) {
    // Each status line starts a new head, so fields of an interim 1xx answer do not leak into the
    // final one.
    t.head = Head{};
    auto blank = line.find(' ');
    if (blank != std::string_view::npos) {
      // For "HTTP/1.1 404 Not Found" the blank is at 8 and the code is "404"; without digits there
      // the status keeps its default.
      auto code = line.substr(blank + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), t.head.status);
    }
  } else if (line.empty()) {
    if (t.head.status >= 100 && t.head.status < 200) return n;  // another head follows
    t.head_done = true;
    if (t.receiver.head) {
      if (auto r = t.receiver.head(t.head); !r) {
        t.receiver_error = r.error();
        return 0;
      }
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t.head.headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return n;
}

// Passes on each piece as it arrives, without collecting the body; with no body callback the bytes
// are dropped and the transfer goes on.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t.receiver.body) return n;
  if (auto r = t.receiver.body(std::string_view(data, n)); !r) {
    t.receiver_error = r.error();
    return 0;
  }
  return n;
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
  CurlUrl u(curl_url(), &curl_url_cleanup);
  if (!u) return fail("parse \"" + std::string(text) + "\": out of memory");
  return set_url(u.get(), text);
}

Result<Url> resolve_url(const Url& base, std::string_view reference) {
  CurlUrl u(curl_url(), &curl_url_cleanup);
  if (!u) return fail("parse \"" + std::string(reference) + "\": out of memory");
  if (auto b = set_url(u.get(), base.text); !b) return b;
  return set_url(u.get(), reference);
}

bool same_origin(const Url& a, const Url& b) { return a.scheme == b.scheme && a.host == b.host && a.port == b.port; }

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool is_hop_by_hop(std::string_view name) {
  static constexpr std::string_view names[] = {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                                "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"};
  return std::ranges::any_of(names, [&](std::string_view n) { return same_name(n, name); });
}

std::string Head::header(std::string_view name) const {
  for (const auto& h : headers)
    if (same_name(h.name, name)) return h.value;
  return {};
}

expected<void, Failure> perform(const Exchange& exchange, const Receiver& receiver) {
  Easy easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return unexpected(Failure{.error = Error("curl: cannot make a handle")});
  CURL* h = easy.get();

  HeaderList list(nullptr, &curl_slist_free_all);
  for (const auto& header : exchange.headers) {
    // "Name;" is curl's way to send a field with an empty value ("Name:" would remove it).
    std::string line = header.name + (header.value.empty() ? ";" : ": " + header.value);
    // On failure the old list is untouched and still owned by list. On success next is usually the
    // same head pointer, so it must be released before reset(), which would otherwise free the
    // nodes just extended.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return unexpected(Failure{.error = Error("curl: out of memory")});
    (void)list.release();
    list.reset(next);
  }

  Transfer transfer{.receiver = receiver};
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, exchange.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  // Together with the next option: fewer than 1 byte a second for 600 seconds ends the transfer.
  // The total time has no limit.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 600L);
  // Otherwise a proxy's reply to CONNECT would reach on_header() and be taken for the answer's
  // head.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (!exchange.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, exchange.ca_file.c_str());
  if (exchange.direct) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (exchange.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, exchange.method.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.body.size()));
    // libcurl does not copy these bytes, so exchange.body must stay alive until the transfer ends;
    // the explicit size lets it contain NULs.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, exchange.body.data());
  }

  CURLcode rc = curl_easy_perform(h);
  // Checked before rc, which for a refused callback would only say that writing failed and hide
  // the receiver's reason.
  if (transfer.receiver_error)
    return unexpected(Failure{.head_received = transfer.head_done, .by_receiver = true, .error = *transfer.receiver_error});
  if (rc != CURLE_OK)
    return unexpected(Failure{.head_received = transfer.head_done,
                                   .error = Error(error_text[0] ? error_text : curl_easy_strerror(rc))});
  if (!transfer.head_done) {
    // A head cut short before its blank line: curl gives up on such answers itself, but the
    // receiver must never be left without one.
    return unexpected(Failure{.error = Error("malformed HTTP response")});
  }
  // Success means a complete answer of whatever status; a 404 or 500 is for the receiver to judge.
  return {};
}

}  // namespace qarn::qarnpprof::detail
