/*
 * Forwards a request to a fixed origin and copies the answer back. ReverseProxy::serve builds the
 * outgoing request, hands it to its transport and writes either the answer or the text of
 * proxy_error into the web context. DefaultTransport does the fetch, while interceptTransport
 * wraps another transport and rewrites the links of HTML answers. Header fields go through
 * end_to_end in both directions, so fields that belong to one connection stay on their own side.
 */
#include "backend/qarnpprof/detail/reverse_proxy.hpp"

#include <algorithm>
#include <cctype>

#include "backend/qarnpprof/detail/fetch.hpp"
#include "libs/text/text.hpp"

namespace qarn::qarnpprof::detail {
namespace {

// The field names listed in the Connection fields, which are hop-by-hop for this message.
template <class Field>
std::vector<std::string> connection_tokens(const std::vector<Field>& headers) {
  std::vector<std::string> tokens;
  for (const auto& h : headers) {
    if (!text::iequals(h.name, "Connection")) continue;
    std::string_view rest = h.value;
    // Each round takes the text up to the next comma, trims it and keeps it unless it is empty:
    // "close, , X-A" gives "close" and "X-A". Without a comma the whole rest is the last token.
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view token = rest.substr(0, comma);
      while (!token.empty() && std::isspace(static_cast<unsigned char>(token.front()))) token.remove_prefix(1);
      while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.remove_suffix(1);
      if (!token.empty()) tokens.emplace_back(token);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return tokens;
}

// The fields of one side (web::Header or http::Header) that pass to the other.
template <class To, class From>
std::vector<To> end_to_end(const std::vector<From>& headers) {
  auto listed = connection_tokens(headers);
  std::vector<To> out;
  for (const auto& h : headers) {
    // Content-Length is dropped although it is not hop-by-hop, because the body is handed over as
    // a string whose own size is the length.
    if (http::is_hop_by_hop(h.name) || text::iequals(h.name, "Content-Length")) continue;
    if (std::ranges::any_of(listed, [&](const std::string& t) { return text::iequals(t, h.name); })) continue;
    out.push_back({h.name, h.value});
  }
  return out;
}

// "10.0.0.5" from "10.0.0.5:41234", "::1" from "[::1]:41234".
std::string client_ip(std::string_view remote) {
  // The last colon is the one before the port; an IPv6 address has more of them inside its
  // brackets. Without a colon the result is empty, and serve then leaves X-Forwarded-For as it was
  // received.
  auto colon = remote.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view host = remote.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

}  // namespace

Result<http::Response> DefaultTransport::operator()(http::Request request) const {
  // The proxy choice and the deadlines replace whatever the caller put into the request.
  request.proxy = http::Proxy::kNone;
  request.deadlines = kDeadlines;
  auto answer = client_->fetch(std::move(request));
  if (!answer) return fail(failure_reason(answer.error()));
  return std::move(*answer);
}

std::string relative_links(std::string_view html) {
  // Both replacements insert a "." before a "/", and neither can make or break a match of the
  // other, so one pass over the slashes does both, into one allocation.
  std::string out;
  out.reserve(html.size() + html.size() / 16);
  std::size_t done = 0;
  for (auto slash = html.find('/'); slash != std::string_view::npos; slash = html.find('/', slash + 1)) {
    std::string_view before = html.substr(0, slash);
    // A slash right after =" gets the dot whatever path follows, but after a single quote only a
    // path that starts with /jsontrace does.
    if (before.ends_with("=\"") || (before.ends_with('\'') && html.substr(slash).starts_with("/jsontrace"))) {
      // The slash itself is not copied yet: done stays on it, so the next append starts there. In
      // <a href="/x"> the slash is at 9, so bytes 0 to 8 and a dot go out first, then "/x">
      // follows.
      out.append(html, done, slash - done).append(".");
      done = slash;
    }
  }
  out.append(html, done);
  return out;
}

Result<http::Response> interceptTransport::operator()(http::Request request) const {
  auto answer = base(std::move(request));
  if (!answer) return answer;
  if (answer->header("Content-Type").find("text/html") == std::string::npos) return answer;
  answer->body = relative_links(answer->body);
  // The body grows by one byte for each changed link, so the length that came with it no longer
  // holds.
  std::erase_if(answer->headers, [](const http::Header& h) { return text::iequals(h.name, "Content-Length"); });
  answer->headers.push_back({"Content-Length", std::to_string(answer->body.size())});
  return answer;
}

std::string single_joining_slash(std::string_view a, std::string_view b) {
  bool a_slash = a.ends_with('/');
  bool b_slash = b.starts_with('/');
  // Examples: "/a/" and "/b" give "/a/b", and so do "/a" and "b". An empty b still adds a slash:
  // "/a" becomes "/a/".
  if (a_slash && b_slash) return std::string(a) + std::string(b.substr(1));
  if (!a_slash && !b_slash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

ReverseProxy::ReverseProxy(std::string origin, std::string base_path, Transport transport)
    : origin_(std::move(origin)), base_path_(std::move(base_path)), transport_(std::move(transport)) {}

void ReverseProxy::serve(web::Context& c, std::string_view target) const {
  const web::Request& in = c.request();
  auto question = target.find('?');
  std::string_view path = target.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

  http::Request out{.method = in.method,
                    .url = origin_ + single_joining_slash(base_path_, path),
                    .body = in.body,
                    .stop = c.cancellation()};
  if (!query.empty()) out.url += "?" + std::string(query);

  out.headers = end_to_end<http::Header>(in.headers);
  if (std::string ip = client_ip(in.remote_address); !ip.empty()) {
    std::string forwarded;
    for (const auto& h : out.headers)
      if (text::iequals(h.name, "X-Forwarded-For")) forwarded += (forwarded.empty() ? "" : ", ") + h.value;
    std::erase_if(out.headers, [](const http::Header& h) { return text::iequals(h.name, "X-Forwarded-For"); });
    out.headers.push_back({"X-Forwarded-For", forwarded.empty() ? ip : forwarded + ", " + ip});
  }

  auto answer = transport_(std::move(out));
  if (!answer) return proxy_error(c, answer.error());
  web::Response& r = c.response();
  r.status = static_cast<int>(answer->status);
  // This assignment replaces the whole list, so fields set on the response earlier are lost.
  r.headers = end_to_end<web::Header>(answer->headers);
  r.body = std::move(answer->body);
  r.written = true;
}

void proxy_error(web::Context& c, const Error& error) { c.text(200, "访问出错," + error.message()); }

}  // namespace qarn::qarnpprof::detail
