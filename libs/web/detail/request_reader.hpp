#pragma once
// Reading one HTTP/1 request out of the bytes a connection received, with no socket: the
// connection feeds what arrives, and the reader says whether a request is complete, whether the
// client waits for "100 Continue", or which status refuses the request. Framing that two
// readers could understand differently is refused (RFC 9112 §6.3), so that nothing after a
// refused request is ever read as a request of its own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "libs/web/web.hpp"

namespace qarn::web::detail {

inline constexpr std::uint64_t kBodyLimit = 1 << 20;
inline constexpr std::uint32_t kHeaderLimit = 1 << 20;

class RequestReader {
 public:
  enum class Step {
    kNeedMore,      // everything given was taken; more bytes are needed
    kWantsContinue, // the header is complete and the client waits for "100 Continue"
    kComplete,       // take() gives the request
    kRefused,        // refusal() gives the status; the connection must close
  };

  RequestReader() { reset(); }

  // Parses from the front of `bytes`; `taken` is how many bytes it used (the rest belongs to
  // the next request). Feeding again after wants_continue goes on with the body.
  Step feed(std::string_view bytes, std::size_t& taken);

  // Whether any byte of the request has been given.
  bool started() const { return started_; }
  bool header_done() const { return header_checked_; }
  int refusal() const { return refusal_; }
  bool keep_alive() const { return keep_alive_; }
  bool http10() const { return http10_; }

  // The complete request; the reader is ready for the next one after reset().
  Request take(std::string remote_address);
  void reset();

 private:
  Step refuse(int status);
  bool header_acceptable(std::string_view header_bytes);

  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  bool started_ = false;
  bool header_checked_ = false;
  bool continue_asked_ = false;
  bool keep_alive_ = false;
  bool http10_ = false;
  int refusal_ = 0;
  std::string path_;  // decoded, once complete
};

}  // namespace qarn::web::detail
