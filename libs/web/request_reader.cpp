#include "libs/web/detail/request_reader.hpp"

#include <strings.h>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "libs/web/detail/uri.hpp"

namespace qarn::web::detail {

namespace http = boost::beast::http;

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A header line that starts with a blank continues the line before it (obsolete folding).
bool has_folded_line(std::string_view header) {
  for (std::size_t at = header.find('\n'); at != std::string_view::npos && at + 1 < header.size();
       at = header.find('\n', at + 1))
    if (header[at + 1] == ' ' || header[at + 1] == '\t') return true;
  return false;
}

}  // namespace

void RequestReader::reset() {
  parser_.emplace();
  parser_->body_limit(kBodyLimit);
  parser_->header_limit(kHeaderLimit);
  parser_->eager(true);
  started_ = header_checked_ = continue_asked_ = false;
  keep_alive_ = http10_ = false;
  refusal_ = 0;
  path_.clear();
}

RequestReader::Step RequestReader::refuse(int status) {
  refusal_ = status;
  return Step::kRefused;
}

// Transfer-Encoding must end in chunked, and exists only from HTTP/1.1 on; a body framed any
// other way has no length both sides agree on.
bool RequestReader::header_acceptable(std::string_view header_bytes) {
  const auto& msg = parser_->get();
  if (has_folded_line(header_bytes)) return false;
  if (msg.version() == 11 && msg.find(http::field::host) == msg.end()) return false;
  auto codings = msg.equal_range(http::field::transfer_encoding);
  if (codings.first != codings.second) {
    if (msg.version() < 11) return false;
    std::string_view last;
    int chunked = 0;
    for (auto it = codings.first; it != codings.second; ++it)
      for (auto coding : http::token_list(it->value())) {
        last = std::string_view(coding.data(), coding.size());
        if (same_name(last, "chunked")) ++chunked;
      }
    if (chunked != 1 || !same_name(last, "chunked")) return false;
  }
  return true;
}

RequestReader::Step RequestReader::feed(std::string_view bytes, std::size_t& taken) {
  taken = 0;
  if (refusal_ != 0) return Step::kRefused;
  if (!bytes.empty()) started_ = true;
  while (!parser_->is_done()) {
    boost::beast::error_code ec;
    std::string_view rest = bytes.substr(taken);
    std::size_t used = parser_->put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
    if (!header_checked_ && parser_->is_header_done()) {
      header_checked_ = true;
      std::size_t end = rest.find("\r\n\r\n");
      if (!header_acceptable(rest.substr(0, end == std::string_view::npos ? used : end + 2))) return refuse(400);
    }
    taken += used;
    if (ec == http::error::body_limit) return refuse(413);
    if (ec == http::error::header_limit) return refuse(431);
    if (ec && ec != http::error::need_more) return refuse(400);
    if (ec || used == 0) break;
  }
  if (!parser_->is_done()) {
    if (header_checked_ && !continue_asked_ && parser_->get().version() == 11 &&
        same_name(parser_->get()[http::field::expect], "100-continue")) {
      continue_asked_ = true;
      return Step::kWantsContinue;
    }
    return Step::kNeedMore;
  }
  auto path = percent_decode(raw_path(parser_->get().target()), false);
  if (!path || path->empty()) return refuse(400);
  path_ = std::move(*path);
  return Step::kComplete;
}

Request RequestReader::take(std::string remote_address) {
  auto& msg = parser_->get();
  keep_alive_ = parser_->keep_alive();
  http10_ = msg.version() == 10;
  Request request;
  request.method = std::string(msg.method_string());
  request.target = std::string(msg.target());
  request.path = std::move(path_);
  request.raw_query = std::string(raw_query(request.target));
  request.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
  for (const auto& field : msg) request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  request.body = std::move(msg.body());
  request.remote_address = std::move(remote_address);
  return request;
}

}  // namespace qarn::web::detail
