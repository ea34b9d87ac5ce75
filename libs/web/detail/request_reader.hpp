#pragma once
// Reading one HTTP/1 request out of the bytes a connection received, with no socket: the
// connection feeds what arrives, and the reader says whether a request is complete, whether the
// client waits for "100 Continue", or which status refuses the request. Framing that two
// readers could understand differently is refused (RFC 9112 §6.3), so that nothing after a
// refused request is ever read as a request of its own.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "libs/web/web.hpp"

namespace qarn::web::detail {

// Every bound below is checked on the bytes before the parser sees them, so that each is an
// answer: the parser keeps a field in 16-bit offsets and throws on a name or value of 65,534
// bytes or more, and it bounds neither a chunk-size line nor the trailers at all.

inline constexpr std::uint64_t kBodyLimit = 1 << 20;  // 413 beyond
// The request line, the header fields with their line ends and the blank line after them (431).
inline constexpr std::size_t kHeaderLimit = 1 << 20;
// A field's name, and its value (every byte after the colon), each, in the header and in the
// trailers (431). Front ends commonly refuse a header line over 8 KiB: twice that passes
// whatever they pass and stays a quarter of what the parser holds.
inline constexpr std::size_t kFieldLimit = 16 << 10;
// The trailer lines after the last chunk, with their line ends (431). Small beside the header:
// no handler reads them, and each arriving piece of an unfinished trailer is looked over again.
inline constexpr std::size_t kTrailerLimit = 64 << 10;
// The request line without its line end (414). RFC 9112 §3 asks to take at least 8000 bytes.
inline constexpr std::size_t kRequestLineLimit = 16 << 10;
// A chunk-size line without its line end: the size and any extensions (400).
inline constexpr std::size_t kChunkLineLimit = 4 << 10;

// What a header field takes besides its bytes: the parser's element and the copy's two strings,
// with the allocator's own room (measured: 120-160 bytes). A head of many short lines takes
// several times its size.
inline constexpr std::size_t kFieldCost = 160;

class RequestReader {
 public:
  enum class Step {
    kNeedMore,      // everything given was taken; more bytes are needed
    kWantsContinue, // the header is complete and the client waits for "100 Continue"
    kComplete,       // take() gives the request
    kRefused,        // refusal() gives the status; the connection must close
  };

  RequestReader() { reset(); }
  // The parser holds a callback into this object.
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Parses from the front of `bytes`; `taken` is how many bytes it used (the rest belongs to
  // the next request, or is a line not complete yet that must be given again with what follows).
  // Feeding again after wants_continue goes on with the body. Never throws: whatever the
  // parser throws refuses the request with 400.
  Step feed(std::string_view bytes, std::size_t& taken);

  // Whether any byte of the request has been given.
  bool started() const { return started_; }
  bool header_done() const { return header_checked_; }
  int refusal() const { return refusal_; }
  bool keep_alive() const { return keep_alive_; }
  // What the reader holds of the request so far, besides the bytes not yet taken: the header's
  // fields (the parser's and the copy handed on, each with its own cost besides its bytes) and
  // the body read.
  std::size_t held() const {
    return (header_checked_ ? 2 * header_taken_ + headers_.size() * kFieldCost : 0) + parser_->get().body().capacity();
  }
  bool http10() const { return http10_; }

  // The complete request; the reader is ready for the next one after reset().
  Request take(std::string remote_address);
  void reset();

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

  Step read(std::string_view bytes, std::size_t& taken);
  Step refuse(int status);
  bool header_acceptable();
  int header_lines_refusal(std::string_view bytes);
  int pending_chunk_refusal(std::string_view pending) const;
  void on_chunk_header(std::uint64_t size, boost::beast::string_view extensions, boost::beast::error_code& ec);

  std::optional<Parser> parser_;
  std::function<void(std::uint64_t, boost::beast::string_view, boost::beast::error_code&)> chunk_header_;
  std::string_view put_bytes_;      // what the parser is being given, while it runs
  bool started_ = false;
  bool header_checked_ = false;
  bool continue_asked_ = false;
  bool keep_alive_ = false;
  bool http10_ = false;
  int refusal_ = 0;
  int chunk_refusal_ = 0;           // set by the chunk callback when it stops the parser
  // The header's lines are checked as they arrive: up to scan_at_ in the bytes given now, and
  // header_taken_ bytes before those that the parser has already used.
  std::size_t scan_at_ = 0;
  std::size_t header_taken_ = 0;
  bool request_line_seen_ = false;
  std::vector<Header> headers_;     // the header's fields; trailers never join them
  std::string path_;                // decoded, once complete
};

}  // namespace qarn::web::detail
