#pragma once
// The request reader's bounds as one table: a request at each bound (one byte under, at, one
// over) and around 64 KiB, where the parser beneath could hold no field, each with the answer
// it must get; and a run of the table against any server on TCP or a unix socket.
#include <string>
#include <string_view>
#include <vector>

namespace qarn::testsupport {

struct FramingCase {
  std::string row;     // "header value 16385"
  std::string bytes;   // the whole request, asking the server to close after it
  int refusal = 0;     // the status that refuses it; 0 when it reaches the server's routes
};

// Over `target`, a path without query that the server answers alike for a GET and for a POST
// with any body (an unknown path does).
std::vector<FramingCase> framing_cases(std::string_view target);

// Where a server listens: a loopback TCP port, or a unix socket when socket_path is set.
struct FramingServer {
  int port = 0;
  std::string socket_path;
};

struct FramingAnswer {
  std::string row;
  int expected = 0;     // the refusal, or what the routes answer a plain GET of the target
  int status = 0;       // 0: no answer came
  bool closed = false;  // the answer said "Connection: close" and the server closed
};

// Each case on a connection of its own, the request written while the answer is read (the
// server answers a refusal before it has read everything).
std::vector<FramingAnswer> run_framing_cases(const FramingServer& server, std::string_view target);

// The answers as lines "row: status (expected)", for the test's log.
std::string framing_report(const std::vector<FramingAnswer>& answers);

}  // namespace qarn::testsupport
