#pragma once
// Real peers for the page's tests and the run command: an engine served over TLS or plain HTTP,
// certificates made with openssl, a small HTTP client, the lock of the viewer ports, and
// stand-ins of the platform's export list and profiling relay.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libs/errors/errors.hpp"
#include "libs/web/web.hpp"

namespace qarn::qarnpprof::testing {

// The viewer ports are fixed (20001, 20002, ... from every Serve): whoever opens viewers in a
// test holds this machine-wide lock.
class ViewerPortsLock {
 public:
  ViewerPortsLock();
  ~ViewerPortsLock();
  ViewerPortsLock(const ViewerPortsLock&) = delete;
  ViewerPortsLock& operator=(const ViewerPortsLock&) = delete;

 private:
  int fd_ = -1;
};

struct TestCa {
  std::filesystem::path ca_crt;
  std::filesystem::path server_crt;  // for `host` and 127.0.0.1
  std::filesystem::path server_key;
};
Result<TestCa> make_test_ca(const std::filesystem::path& dir, const std::string& host);

// Serves an engine on 127.0.0.1 until destroyed; then the engine listens no more. Throws when
// it cannot listen.
class ServedEngine {
 public:
  ~ServedEngine();
  ServedEngine(const ServedEngine&) = delete;
  ServedEngine& operator=(const ServedEngine&) = delete;
  int port() const { return port_; }

 protected:
  ServedEngine(web::Engine& engine, Result<int> bound);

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

// The requests a stand-in received.
class Recorder {
 public:
  void add(const web::Request& r);
  std::vector<web::Request> all() const;
  // The last request for a target that starts with `prefix`.
  std::optional<web::Request> last(std::string_view prefix) const;

 private:
  mutable std::mutex mutex_;
  std::vector<web::Request> seen_;
};

std::string header(const std::vector<web::Header>& headers, std::string_view name);  // first value

struct Reply {
  long status = 0;  // 0: no answer
  std::vector<web::Header> headers;
  std::string body;
  std::string error;
  std::string header(std::string_view name) const { return testing::header(headers, name); }
};
Reply get(const std::string& url, const std::vector<web::Header>& headers = {});

// Whether something accepts connections on 127.0.0.1:port.
bool accepts(int port);

// The platform's relay of profiling sockets: GET "/sys/debug/pprof/proxy/<file>/<kind>" answers
// what GET "/debug/pprof/<kind>" (with the query) answers on the unix socket <file> in
// sockets_dir; 502 when that socket does not answer.
void mount_pprof_relay(web::Engine& engine, const std::filesystem::path& sockets_dir);

// The platform's export list: GET "/sys/debug/pprof/all.json" lists as platform services, in
// name order, the sockets in sockets_dir that accept a connection at the time of the request,
// each reached through the relay at base_url ("https://host:port").
void mount_export_list(web::Engine& engine, const std::filesystem::path& sockets_dir, const std::string& base_url);

}  // namespace qarn::qarnpprof::testing
