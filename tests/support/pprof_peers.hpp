#pragma once
// Peers of the profiling page for its tests and the run command: the lock of the viewer ports,
// the requests a stand-in received, and stand-ins of the platform's export list and profiling
// relay. Engines to host them: web_client.hpp (TlsServer, HttpServer).
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/web/web.hpp"
#include "tests/support/fixed_paths.hpp"

namespace qarn::testsupport {

// The viewer ports are fixed (20001, 20002, ... from every Serve): whoever opens viewers in a
// test holds this machine-wide lock.
class ViewerPortsLock : public MachineLock {
 public:
  ViewerPortsLock() : MachineLock("/tmp/qarn-viewer-ports.lock") {}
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

// The platform's relay of profiling sockets: GET "/sys/debug/pprof/proxy/<file>/<kind>" answers
// what GET "/debug/pprof/<kind>" (with the query) answers on the unix socket <file> in
// sockets_dir; 502 when that socket does not answer.
void mount_pprof_relay(web::Engine& engine, const std::filesystem::path& sockets_dir);

// The platform's export list: GET "/sys/debug/pprof/all.json" lists as platform services, in
// name order, the sockets in sockets_dir that accept a connection at the time of the request,
// each reached through the relay at base_url ("https://host:port").
void mount_export_list(web::Engine& engine, const std::filesystem::path& sockets_dir, const std::string& base_url);

}  // namespace qarn::testsupport
