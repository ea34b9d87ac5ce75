#pragma once
// A small blocking HTTP/1 client for tests that speak to an engine byte by byte, over TCP (plain
// or TLS) or a unix socket; and engines served on loopback for the length of a test.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libs/web/web.hpp"
#include "tests/support/certs.hpp"
#include "tests/support/http.hpp"
#include "tests/support/transports.hpp"
#include "tests/support/wait.hpp"

namespace qarn::testsupport {

struct Reply {
  int status = 0;
  std::vector<web::Header> headers;
  std::string body;
  std::string header(std::string_view name) const { return header_value(headers, name); }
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
                const std::vector<web::Header>& headers = {});
  void send_raw(std::string_view bytes);
  // One answer (to a HEAD request: without body); throws when the connection ends first.
  Reply read_reply(bool to_head = false);
  bool server_closed();                       // reads until the server closes (true) or data comes (false)
                                              // (over TLS also a close without close_notify)
  // Reads and drops until the server closes; the count of bytes read.
  std::size_t drain();
  // Every byte from here until the server closes, as it came.
  std::string read_to_close();
  // Closes at once with a reset instead of an orderly close.
  void reset();
  // An orderly close; over TLS a close_notify goes first, without waiting for the server's.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request on a connection of its own.
Reply fetch(int port, std::string_view method, std::string_view target, std::string_view body = {},
            const std::vector<web::Header>& headers = {});

// Serves an engine on 127.0.0.1 until destroyed; then the engine listens no more. Throws when
// it cannot listen.
class ServedEngine {
 public:
  ServedEngine(web::Engine& engine, Result<int> bound);
  ~ServedEngine();
  ServedEngine(const ServedEngine&) = delete;
  ServedEngine& operator=(const ServedEngine&) = delete;
  int port() const { return port_; }

 private:
  web::Engine& engine_;
  int port_ = 0;
  std::thread thread_;
};

// Over TLS with the test authority's server certificate, on a free port.
class TlsServer : public ServedEngine {
 public:
  TlsServer(web::Engine& engine, const TestCa& ca);
};

// Over plain HTTP on port (0: a free one).
class HttpServer : public ServedEngine {
 public:
  explicit HttpServer(web::Engine& engine, int port = 0);
};

// An engine of its own, served on a free loopback port once started, for the length of a test.
class Served {
 public:
  web::Engine engine;
  int port = 0;

  void start();
  void start_tls(const TlsSettings& tls);
  void start_takeable();                      // plain, with connections of takeable_sockets()
  void start(Transport transport);            // over TLS with process_test_certificate()
  std::string url(std::string_view target = "/") const;

 private:
  void serve_from(Result<int> bound);
  std::optional<ServedEngine> serving_;       // after the engine: stops it before it goes
};

}  // namespace qarn::testsupport
