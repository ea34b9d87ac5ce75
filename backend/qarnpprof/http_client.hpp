#pragma once
// Outbound HTTP for the page, over libcurl: the export list, the profile downloads and the
// viewer proxy's upstream requests. Only http and https are spoken.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/errors/errors.hpp"
#include "libs/web/web.hpp"

namespace qarn::qarnpprof::detail {

// An absolute http(s) address as curl reads it, so that what is checked is what is fetched.
struct Url {
  std::string text;    // normalized
  std::string scheme;  // lower case
  std::string host;    // lower case
  long port = 0;       // the scheme's default when none is written
};

// Fails for an address that does not parse or has no scheme or host; a scheme other than http
// and https parses (fetching it fails).
Result<Url> parse_url(std::string_view text);
// Resolves a redirect's Location against the address it came from.
Result<Url> resolve_url(const Url& base, std::string_view reference);
bool same_origin(const Url& a, const Url& b);

struct Head {
  long status = 0;
  std::vector<web::Header> headers;
  std::string header(std::string_view name) const;  // first value; empty when absent
};

// One request, one answer: redirects are answers like any other.
struct Exchange {
  std::string method = "GET";
  std::string url{};
  std::vector<web::Header> headers{};  // sent as given; they replace curl's own of the same name
  std::string body{};
  std::string ca_file{};             // replaces the system's certificate store when set
  bool direct = false;               // never through a proxy named by the environment
};

struct Receiver {
  std::function<Result<void>(const Head&)> head{};       // the final head (1xx skipped)
  std::function<Result<void>(std::string_view)> body{};  // the body as it arrives
};

struct Failure {
  bool head_received = false;  // the answer had begun when it failed
  bool by_receiver = false;    // a receiver's own error, passed on as it stands
  Error error{};
};

// Waits 30 s at most for a connection, and gives up on an answer that stays silent for 10
// minutes; otherwise there is no time limit (a CPU profile takes its seconds to come).
expected<void, Failure> perform(const Exchange& exchange, const Receiver& receiver);

// Header fields that belong to one connection and never pass a proxy or a client.
bool is_hop_by_hop(std::string_view name);
bool same_name(std::string_view a, std::string_view b);

}  // namespace qarn::qarnpprof::detail
