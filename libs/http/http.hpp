#pragma once
// Outbound HTTP/1 over libcurl: http and https addresses, or a unix socket in place of the
// address's host. One request at a time per Transfer; the answer is read as the caller asks for
// it (head, then the whole body, line by line or chunk by chunk), so that a live stream costs
// nothing between reads, and a read blocked on a silent peer can be cancelled from any thread.
//
// Thread safety: a Transfer is used by one thread at a time, except cancel(), which any thread
// may call while the Transfer exists. A Client serves any number of threads at once.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "libs/errors/errors.hpp"

namespace qarn::http {

namespace detail {
class Pool;
}

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The first value of the field; empty when absent.
std::string header_value(const Headers& headers, std::string_view name);
// Fields that belong to one connection and never pass a proxy or a client.
bool is_hop_by_hop(std::string_view name);

// An absolute address as the transfer reads it, so that what is checked is what is fetched.
struct Url {
  std::string text;    // normalized
  std::string scheme;  // lower case
  std::string host;    // lower case
  long port = 0;       // the scheme's default when none is written
};

// Fails for an address that does not parse or has no scheme or host:
//   parse "<text>": <reason>
// A scheme other than http and https parses (fetching it fails).
Result<Url> parse_url(std::string_view text);
// A redirect's Location resolved against the address it came from.
Result<Url> resolve_url(const Url& base, std::string_view reference);
bool same_origin(const Url& a, const Url& b);

enum class Proxy {
  kFromEnvironment,  // http_proxy, https_proxy, no_proxy and the like
  kNone,
};

// A zero duration sets no limit of that kind (the connect limit then is libcurl's, 300 s).
struct Deadlines {
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds total{0};
  std::chrono::seconds idle{0};  // no byte at all for this long
};

struct Request {
  std::string method = "GET";
  std::string url{};
  // Sent as given, replacing libcurl's own fields of the same name (an empty value is sent
  // empty, not dropped).
  Headers headers{};
  // When set, `headers` go out only at the steps whose address has this scheme, host and port.
  std::optional<Url> headers_origin{};
  std::string body{};
  // When set, every connection goes to this socket; the address's host only names the Host.
  std::string unix_socket{};
  Deadlines deadlines{};
  // Redirects (301, 302, 303, 307, 308 with a Location) followed before the answer is given;
  // 0: a redirect is an answer like any other. 301 to 303 go on as GET without a body. The
  // deadlines hold for each step.
  int max_redirects = 0;
  // A PEM file of authorities that https trusts in place of the default bundle (the system's
  // certificate directory stays trusted); empty: the defaults only.
  std::string ca_file{};
  Proxy proxy = Proxy::kFromEnvironment;
  // Once requested, the exchange ends as cancel() ends it (the request made for a client that
  // has gone, say).
  std::stop_token stop{};
};

struct Head {
  long status = 0;
  Headers headers{};
  std::string header(std::string_view name) const { return header_value(headers, name); }
};

struct Failure {
  enum class Kind {
    kTransport,     // connection, TLS, framing or a deadline; libcurl's account in reason/detail
    kNoAnswer,      // the exchange ended without a complete head
    kCancelled,     // cancel() was called
    kPolicy,        // a scheme other than http and https, too many redirects, a Location that does
                    // not parse
  };
  Kind kind = Kind::kTransport;
  std::string url{};     // the address of the step that failed
  std::string reason{};  // libcurl's short text for the kind of failure, or ours
  std::string detail{};  // libcurl's own account of this failure, when it gave one
  int os_errno = 0;      // the system's error number behind it, when there was one
  bool head_received = false;  // the answer had begun (its head was complete) when it failed

  // libcurl's own account when it gave one, else the short text.
  const std::string& message() const { return detail.empty() ? reason : detail; }
};

template <class T = void>
using Outcome = expected<T, Failure>;

struct Response {
  long status = 0;
  Headers headers{};
  std::string body{};
  std::string header(std::string_view name) const { return header_value(headers, name); }
};

// Keeps the connections of its requests for the next ones, so that requests to one peer (or a
// few) pay for a connection and its TLS handshake once. At most kMaxIdle connections stay open
// between requests (more are made while more requests run at once, and closed after them); one
// unused for kMaxIdleTime is not used again and is closed at the Client's next request, or when
// the Client goes. A request starts with nothing of the one before it on the same connection.
// The Client must outlive the transfers made with it.
class Client {
 public:
  static constexpr std::size_t kMaxIdle = 8;
  static constexpr std::chrono::seconds kMaxIdleTime{60};

  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One whole exchange.
  Outcome<Response> fetch(Request request);

 private:
  friend class Transfer;
  std::unique_ptr<detail::Pool> pool_;
};

// One whole exchange on a connection of its own, closed after it: for a request that is not
// repeated. Repeated requests go through a Client.
Outcome<Response> fetch(Request request);

class Transfer {
 public:
  // Nothing is sent before the first read. Without a Client, on a connection of its own.
  explicit Transfer(Request request);
  Transfer(Client& client, Request request);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Until the final head is in (interim 1xx answers and followed redirects skipped).
  Outcome<void> await_head();
  // Until the whole answer is in; body() then holds it.
  Outcome<void> await_end();
  // The next line of the body, without its line end; empty at the end of the body (a last
  // piece without a line end is dropped).
  Outcome<std::optional<std::string>> next_line();
  // What has come of the body since the last call, at least one byte; empty at its end. The
  // view lasts until the next call.
  Outcome<std::optional<std::string_view>> next_chunk();

  // Ends any read at its next step, now or later, with Kind::kCancelled.
  void cancel();

  const Head& head() const;
  long status() const { return head().status; }
  std::string& body();

 private:
  Transfer(detail::Pool* pool, Request request);
  // await_end(), then the answer moved out.
  Outcome<Response> response();

  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend class Client;
  friend Outcome<Response> fetch(Request request);
};

}  // namespace qarn::http
