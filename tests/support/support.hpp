#pragma once
// Helpers for tests that run whole programs: child processes with captured output, bounded
// waiting, certificates made with openssl, HTTP over TCP and unix sockets, and the lock that
// serializes tests using the device's fixed paths under /qarnapp.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/errors/errors.hpp"

namespace qarn::testsupport {

using namespace std::chrono_literals;

// Polls cond every 10 ms until it holds or the timeout passes; returns its last value.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 30s);

// A fresh directory under the system temporary directory, removed with the object.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "qarn-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Spawn {
  std::vector<std::string> argv;                                   // argv[0] is the program path
  std::optional<std::string> arg0;                                 // argv[0] as the program sees it
  std::vector<std::pair<std::string, std::string>> env;           // set on top of ours
  std::vector<std::string> unset_env;
};

// A child process whose standard output and error go to files; killed when destroyed.
class Process {
 public:
  static Result<Process> start(const Spawn& spawn);
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  // Exit status, or 128 + signal number; empty while it runs.
  std::optional<int> exit_status();
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 30s);
  void signal(int sig);
  std::string out() const;
  std::string err() const;

 private:
  Process(pid_t pid, std::unique_ptr<TempDir> dir) : pid_(pid), dir_(std::move(dir)) {}
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::unique_ptr<TempDir> dir_;
};

// Waits until a stand-in says "serving on" on its standard output; false at once when it ends
// first. The limit is generous: a sanitizer build on a loaded machine starts slowly.
bool wait_serving(Process& standin, std::chrono::milliseconds timeout = 120s);

// Runs a program to its end; its standard output and error, or why it failed.
Result<std::string> run(const std::vector<std::string>& argv);

// Certificates for the gateway connection, made with openssl.
struct Certs {
  std::filesystem::path ca_crt, ca_key;            // the device's authority
  std::filesystem::path app_crt, app_key;          // the application's client pair
  std::filesystem::path server_crt, server_key;    // the gateway, named gateway.qarnapp.test only
  std::filesystem::path foreign_ca_crt;            // another authority
  std::filesystem::path foreign_server_crt, foreign_server_key;  // a gateway issued by it
};
Result<Certs> make_certs(const std::filesystem::path& dir);

// Copies the lab's three files (box.crt, app.crt, app.key) into dir from certs.
void install_app_certs(const Certs& certs, const std::filesystem::path& dir);

// Holds the machine-wide lock of the fixed paths; moves the given paths aside while held and
// puts them back (or removes what the test left there) when released.
class FixedPaths {
 public:
  explicit FixedPaths(std::vector<std::filesystem::path> paths);
  ~FixedPaths();
  FixedPaths(const FixedPaths&) = delete;
  FixedPaths& operator=(const FixedPaths&) = delete;

 private:
  int lock_fd_ = -1;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> saved_;  // original, aside
  std::vector<std::filesystem::path> paths_;
  std::vector<std::filesystem::path> created_dirs_;  // missing before: removed again when empty
};

struct HttpAnswer {
  long status = 0;  // 0: no answer (connection refused, ...)
  std::string content_type;
  std::string location;
  std::string body;
};
HttpAnswer http(const std::string& method, const std::string& url, const std::string& body = "");
HttpAnswer http_unix(const std::string& socket_path, const std::string& method, const std::string& path);

// A free TCP port on 127.0.0.1 at the time of the call.
int free_port();
// Whether something accepts TCP connections on 127.0.0.1:port (sends no request).
bool tcp_accepts(int port);

// How many sockets a process holds open (its /proc fd entries that name a socket).
int open_sockets(pid_t pid);
int open_sockets();  // this process

// The lines of a text that contain needle.
std::vector<std::string> lines_with(const std::string& text, std::string_view needle);

}  // namespace qarn::testsupport
