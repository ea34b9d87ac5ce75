#pragma once
// The lab's own run-time profiling endpoints, served over HTTP on a unix socket.
//
//   /debug/pprof/                index page
//   /debug/pprof/cmdline         the command line, arguments separated by NUL bytes
//   /debug/pprof/profile         CPU profile over ?seconds=N (default 30), gperftools format
//   /debug/pprof/symbol          address -> function name (GET ?0x..+0x.. or POST body)
//   /debug/pprof/heap, allocs    tcmalloc's heap sample (in-use objects; TCMALLOC_SAMPLE_PARAMETER)
// Kinds with no counterpart in this program (goroutine, threadcreate, block, mutex, trace)
// answer 404 with a text that says so.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libs/errors/errors.hpp"

namespace qarn::pprofsock {

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The command line that "cmdline" reports; set once at start.
void set_command_line(std::vector<std::string> args);

// Answers one request; "profile" blocks for its duration.
Response serve(const Request& request);
// Whether serve() takes long for this request (it then runs off the socket's thread).
bool is_slow(const Request& request);

// Samples the heap every 512 KiB allocated unless TCMALLOC_SAMPLE_PARAMETER says otherwise;
// without it the heap sample would be empty. Call first thing in main.
void enable_heap_sampling();

// A listening unix socket that serves the endpoints.
class Server {
 public:
  static Result<Server> listen(const std::string& socket_path);
  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();
  // Serves until the listener fails.
  void run();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qarn::pprofsock
