#pragma once
// A small blocking HTTP/1 client for the engine's tests, over TCP (plain or TLS) or a unix socket.
#include <chrono>
#include <filesystem>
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

// A TLS client's trust: the certificate authorities in this PEM file; names are not compared.
struct Trust {
  std::string ca_file;
};

// How a test reaches its server, so that one table of cases runs over both.
enum class Transport { kPlain, kTls };
std::string_view name(Transport transport);

// A self-signed certificate for 127.0.0.1 and its key, made with openssl in `dir`; the
// certificate is its own authority (Trust{settings.certificate_chain_file}).
TlsSettings make_test_certificate(const std::filesystem::path& dir);
// One such certificate for the whole test process, removed at its end.
const TlsSettings& process_test_certificate();

class Client {
 public:
  explicit Client(int port);                  // 127.0.0.1
  explicit Client(const std::string& socket_path);
  Client(int port, const Trust& tls);         // 127.0.0.1 over TLS; throws when the handshake fails
  Client(int port, Transport transport);      // over TLS trusting process_test_certificate()
  ~Client();

  Reply request(std::string_view method, std::string_view target, std::string_view body = {},
                const std::vector<Header>& headers = {});
  void send_raw(std::string_view bytes);
  // One answer (to a HEAD request: without body); throws when the connection ends first.
  Reply read_reply(bool to_head = false);
  bool server_closed();                       // reads until the server closes (true) or data comes (false)
                                              // (over TLS also a close without close_notify)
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
  void start_tls(const TlsSettings& tls);
  void start(Transport transport);            // over TLS with process_test_certificate()
  ~Served();

 private:
  void serve_from(Result<int> bound);
  std::thread serving_;
  Result<void> served_;
};

Reply fetch(int port, std::string_view method, std::string_view target, std::string_view body = {},
            const std::vector<Header>& headers = {});

}  // namespace qarn::web::testing
