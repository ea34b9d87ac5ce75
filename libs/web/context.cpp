/*
 * Gives a handler its view of one request and gathers the answer it builds. Lookups return copies,
 * or an empty string on a miss. The body setters all end in data(), which only fills response_;
 * nothing is sent from here. Cancellation and transport come from exchange_, which may be null.
 */
#include "libs/text/text.hpp"
#include "libs/web/detail/exchange.hpp"
#include "libs/web/detail/uri.hpp"
#include "libs/web/web.hpp"

namespace qarn::web {

Context::Context(Request request, std::vector<std::pair<std::string, std::string>> params)
    : request_(std::move(request)), params_(std::move(params)) {}

// Without an exchange the token has no stop state, so it never reports a stop.
std::stop_token Context::cancellation() const {
  return exchange_ != nullptr ? exchange_->cancellation() : std::stop_token();
}

std::string Context::header(std::string_view name) const {
  for (const auto& h : request_.headers)
    if (text::iequals(h.name, name)) return h.value;
  return {};
}

std::string Context::param(std::string_view name) const {
  for (const auto& [key, value] : params_)
    if (key == name) return value;
  return {};
}

// The first usable pair wins: in "a=%zz&a=2" the first value fails to decode, so "a" gives "2". A
// bare "a" gives an empty string, as a missing key does.
std::string Context::query(std::string_view name) const {
  std::string_view rest = request_.raw_query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = pair.find('=');
    auto key = detail::percent_decode(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    auto value = detail::percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (value) return *value;  // a pair with a broken escape does not count
  }
  return {};
}

// Replaces every header of that name, whatever its case. The erase comes first because the push
// moves name away.
void Context::set_header(std::string name, std::string value) {
  std::erase_if(response_.headers, [&](const Header& h) { return text::iequals(h.name, name); });
  response_.headers.push_back({std::move(name), std::move(value)});
}

void Context::json_text(int status, std::string encoded) {
  data(status, "application/json; charset=utf-8", std::move(encoded));
}

void Context::text(int status, std::string_view body) { data(status, "text/plain; charset=utf-8", std::string(body)); }

void Context::html(int status, std::string body) { data(status, "text/html; charset=utf-8", std::move(body)); }

void Context::data(int status, std::string content_type, std::string body) {
  set_header("Content-Type", std::move(content_type));
  response_.status = status;
  response_.body = std::move(body);
  response_.written = true;
}

Transport* Context::transport() const { return exchange_ != nullptr ? exchange_->transport() : nullptr; }

// Keeps body and headers: data(200, ...) followed by status(404) leaves the same body under 404.
void Context::status(int status) {
  response_.status = status;
  response_.written = true;
}

}  // namespace qarn::web
