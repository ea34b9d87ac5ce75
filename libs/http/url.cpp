/*
 * Splits and resolves web addresses with libcurl's URL parser and answers small questions about
 * header names. parse_url and resolve_url each take a fresh parser handle, made after libcurl's
 * global set-up, and load text into it through set_url, which reads the parts back into a Url.
 * Scheme and host are put in lower case there, so that same_origin can compare plain fields.
 */
#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>

#include "libs/http/detail/global.hpp"
#include "libs/http/http.hpp"
#include "libs/text/text.hpp"

namespace qarn::http {
namespace detail {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace detail

namespace {

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  // A part the address lacks and a failed read both come back as empty text.
  if (curl_url_get(u, which, &value, flags) != CURLUE_OK) return {};
  std::string out = value ? value : "";
  curl_free(value);
  return out;
}

Result<Url> set_url(CURLU* u, std::string_view text) {
  std::string owned(text);
  // c_str() would end at the NUL, so libcurl would check only the text before it.
  if (owned.find('\0') != std::string::npos) return fail("parse \"" + owned + "\": invalid control character in URL");
  // Other schemes parse here, so that a transfer can refuse them with a message naming the scheme.
  if (auto rc = curl_url_set(u, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return fail("parse \"" + owned + "\": " + curl_url_strerror(rc));
  Url url;
  url.text = part(u, CURLUPART_URL);
  url.scheme = text::to_lower(part(u, CURLUPART_SCHEME));
  url.host = text::to_lower(part(u, CURLUPART_HOST));
  std::string port = part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  std::from_chars(port.data(), port.data() + port.size(), url.port);
  return url;
}

CurlUrl new_url() {
  detail::global_init();
  return CurlUrl(curl_url(), &curl_url_cleanup);
}

}  // namespace

std::string header_value(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (text::iequals(h.name, name)) return h.value;
  return {};
}

bool is_hop_by_hop(std::string_view name) {
  static constexpr std::string_view kNames[] = {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                                "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"};
  return std::ranges::any_of(kNames, [&](std::string_view n) { return text::iequals(n, name); });
}

Result<Url> parse_url(std::string_view text) {
  CurlUrl u = new_url();
  if (!u) return fail("parse \"" + std::string(text) + "\": out of memory");
  return set_url(u.get(), text);
}

Result<Url> resolve_url(const Url& base, std::string_view reference) {
  CurlUrl u = new_url();
  if (!u) return fail("parse \"" + std::string(reference) + "\": out of memory");
  if (auto b = set_url(u.get(), base.text); !b) return b;
  return set_url(u.get(), reference);
}

bool same_origin(const Url& a, const Url& b) { return a.scheme == b.scheme && a.host == b.host && a.port == b.port; }

}  // namespace qarn::http
