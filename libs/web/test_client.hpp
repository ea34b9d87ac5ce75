#pragma once
// A small blocking HTTP/1 client for the engine's tests, over TCP or a unix socket.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libs/web/web.hpp"

namespace qarn::web::testing {

struct Reply {
  int status = 0;
  std::vector<Header> headers;
  std::string body;
  std::string header(std::string_view name) const;  // first value, empty when absent
};

class Client {
 public:
  explicit Client(int port);                  // 127.0.0.1
  explicit Client(const std::string& socket_path);
  ~Client();

  Reply request(std::string_view method, std::string_view target, std::string_view body = {},
                const std::vector<Header>& headers = {});
  void send_raw(std::string_view bytes);
  // One answer (to a HEAD request: without body); throws when the connection ends first.
  Reply read_reply(bool to_head = false);
  bool server_closed();                       // reads until the server closes (true) or data comes (false)
  // Reads and drops until the server closes; the count of bytes read.
  std::size_t drain();
  // Closes at once with a reset instead of an orderly close.
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Bounded polling for a condition; false when it never came.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// An engine serving on a free loopback port for the length of a test.
class Served {
 public:
  Engine engine;
  int port = 0;

  void start();
  ~Served();

 private:
  std::thread serving_;
  Result<void> served_;
};

Reply fetch(int port, std::string_view method, std::string_view target, std::string_view body = {},
            const std::vector<Header>& headers = {});

}  // namespace qarn::web::testing
