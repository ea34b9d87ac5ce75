#include "libs/web/detail/request_reader.hpp"

#include <algorithm>
#include <cctype>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "libs/text/text.hpp"
#include "libs/web/detail/uri.hpp"

namespace qarn::web::detail {

namespace http = boost::beast::http;

namespace {

constexpr std::size_t kNone = std::string_view::npos;

// One line at `at`: its text without the line end, and where the next begins (kNone while the
// line is not complete).
struct Line {
  std::string_view text;
  std::size_t next = kNone;
};

Line line_at(std::string_view bytes, std::size_t at) {
  std::string_view rest = bytes.substr(at);
  std::size_t nl = rest.find('\n');
  if (nl == kNone) return {rest};
  std::string_view text = rest.substr(0, nl);
  if (text.ends_with('\r')) text.remove_suffix(1);
  return {text, at + nl + 1};
}

// A header or trailer field line, complete or not: 431 for a name or value over the bound.
int field_refusal(std::string_view line) {
  std::size_t colon = line.find(':');
  std::size_t name = colon == kNone ? line.size() : colon;
  std::size_t value = colon == kNone ? 0 : line.size() - colon - 1;
  return name > kFieldLimit || value > kFieldLimit ? 431 : 0;
}

// The trailer lines from the front of `bytes` to the blank line that ends them (or to the end
// of what came so far).
int trailer_refusal(std::string_view bytes) {
  for (std::size_t at = 0;;) {
    Line line = line_at(bytes, at);
    if (line.next != kNone && line.text.empty()) return 0;
    if (int status = field_refusal(line.text)) return status;
    if ((line.next == kNone ? bytes.size() : line.next) > kTrailerLimit) return 431;
    if (line.next == kNone) return 0;
    at = line.next;
  }
}

}  // namespace

void RequestReader::reset() {
  parser_.emplace();
  parser_->body_limit(kBodyLimit);
  // A backstop only: header_lines_refusal() holds the header to kHeaderLimit exactly.
  parser_->header_limit(static_cast<std::uint32_t>(2 * kHeaderLimit));
  // The header alone first, so that it is checked before a byte of the body or a trailer joins it.
  parser_->eager(false);
  chunk_header_ = [this](std::uint64_t size, boost::beast::string_view extensions, boost::beast::error_code& ec) {
    on_chunk_header(size, extensions, ec);
  };
  parser_->on_chunk_header(chunk_header_);
  started_ = header_checked_ = continue_asked_ = false;
  keep_alive_ = http10_ = false;
  refusal_ = chunk_refusal_ = 0;
  scan_at_ = header_taken_ = 0;
  request_line_seen_ = false;
  // Their room too: a refused request's fields would otherwise stay with its connection.
  headers_ = std::vector<Header>();
  path_ = std::string();
}

RequestReader::Step RequestReader::refuse(int status) {
  refusal_ = status;
  return Step::kRefused;
}

// The header's lines from scan_at_ on, before the parser takes them: the bounds, and no folded
// line (a line that starts with a blank continues the one before it, which readers join or
// split differently).
int RequestReader::header_lines_refusal(std::string_view bytes) {
  for (;;) {
    Line line = line_at(bytes, scan_at_);
    std::size_t end = header_taken_ + (line.next == kNone ? bytes.size() : line.next);
    if (end > kHeaderLimit) return 431;
    if (!request_line_seen_) {
      if (line.text.size() > kRequestLineLimit) return 414;
    } else {
      if (line.next != kNone && line.text.empty()) return 0;  // the header ends here
      if (line.text.starts_with(' ') || line.text.starts_with('\t')) return 400;
      if (int status = field_refusal(line.text)) return status;
    }
    if (line.next == kNone) return 0;
    request_line_seen_ = true;
    scan_at_ = line.next;
  }
}

// Transfer-Encoding must end in chunked, and exists only from HTTP/1.1 on; a body framed any
// other way has no length both sides agree on. One Host field with one value (RFC 9112 §3.2):
// two could name a different host to each reader on the way.
bool RequestReader::header_acceptable() {
  const auto& msg = parser_->get();
  auto hosts = msg.equal_range(http::field::host);
  std::ptrdiff_t host_count = std::distance(hosts.first, hosts.second);
  if (host_count > 1) return false;
  if (host_count == 1 && hosts.first->value().find(',') != boost::beast::string_view::npos) return false;
  if (msg.version() == 11 && host_count == 0) return false;
  auto codings = msg.equal_range(http::field::transfer_encoding);
  if (codings.first != codings.second) {
    if (msg.version() < 11) return false;
    std::string_view last;
    int chunked = 0;
    for (auto it = codings.first; it != codings.second; ++it)
      for (auto coding : http::token_list(it->value())) {
        last = std::string_view(coding.data(), coding.size());
        if (text::iequals(last, "chunked")) ++chunked;
      }
    if (chunked != 1 || !text::iequals(last, "chunked")) return false;
  }
  return true;
}

// Called by the parser with a whole chunk-size line, and for the last chunk once its trailers
// are complete, before it reads them. The extensions lie in put_bytes_, right after the size.
void RequestReader::on_chunk_header(std::uint64_t size, boost::beast::string_view extensions,
                                    boost::beast::error_code& ec) {
  const char* line_start = extensions.data();
  while (line_start > put_bytes_.data() && std::isxdigit(static_cast<unsigned char>(line_start[-1]))) --line_start;
  const char* line_end = extensions.data() + extensions.size();
  if (static_cast<std::size_t>(line_end - line_start) > kChunkLineLimit) chunk_refusal_ = 400;
  else if (size == 0) {
    const char* trailers = line_end + 2;  // past the line's CRLF
    const char* bytes_end = put_bytes_.data() + put_bytes_.size();
    if (trailers <= bytes_end)
      chunk_refusal_ = trailer_refusal(std::string_view(trailers, static_cast<std::size_t>(bytes_end - trailers)));
  }
  if (chunk_refusal_ != 0) ec = http::error::bad_chunk;
}

// What the parser left untaken inside a chunked body is a chunk-size line not complete yet, or
// the last chunk's line with its trailers not complete yet; bounded here, since the parser
// waits for their end however long they grow.
int RequestReader::pending_chunk_refusal(std::string_view pending) const {
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);  // the end of the chunk before
  Line line = line_at(pending, 0);
  if (line.text.size() > kChunkLineLimit) return 400;
  if (line.next == kNone) return 0;
  return trailer_refusal(pending.substr(line.next));
}

RequestReader::Step RequestReader::feed(std::string_view bytes, std::size_t& taken) {
  taken = 0;
  if (refusal_ != 0) return Step::kRefused;
  try {
    return read(bytes, taken);
  } catch (...) {
    // The checks above the parser should leave it nothing to throw on; should one remain, the
    // client gets an answer and the connection closes.
    put_bytes_ = {};
    return refuse(400);
  }
}

RequestReader::Step RequestReader::read(std::string_view bytes, std::size_t& taken) {
  if (!bytes.empty()) started_ = true;
  while (!parser_->is_done()) {
    boost::beast::error_code ec;
    std::string_view rest = bytes.substr(taken);
    if (!header_checked_)
      if (int status = header_lines_refusal(rest)) return refuse(status);
    put_bytes_ = rest;
    std::size_t used = parser_->put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
    put_bytes_ = {};
    if (chunk_refusal_ != 0) return refuse(chunk_refusal_);
    if (!header_checked_) {
      header_taken_ += used;
      scan_at_ -= std::min(scan_at_, used);
    }
    if (!header_checked_ && parser_->is_header_done()) {
      header_checked_ = true;
      if (!header_acceptable()) return refuse(400);
      parser_->eager(true);
      const auto& msg = parser_->get();
      headers_.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
      for (const auto& field : msg) headers_.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    taken += used;
    if (ec == http::error::body_limit) return refuse(413);
    if (ec == http::error::header_limit) return refuse(431);
    if (ec && ec != http::error::need_more) return refuse(400);
    if (ec || used == 0) break;
  }
  if (!parser_->is_done()) {
    if (header_checked_ && parser_->chunked())
      if (int status = pending_chunk_refusal(bytes.substr(taken))) return refuse(status);
    if (header_checked_ && !continue_asked_ && parser_->get().version() == 11 &&
        text::iequals(parser_->get()[http::field::expect], "100-continue")) {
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
  request.headers = std::move(headers_);
  request.body = std::move(msg.body());
  request.remote_address = std::move(remote_address);
  return request;
}

}  // namespace qarn::web::detail
