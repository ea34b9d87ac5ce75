#pragma once
// The whole lab as its tests run it on the device's fixed paths: the paths taken, the shared
// certificates installed, stand-ins and labs started on demand; all stopped and the paths given
// back when the object goes. Only in a program apart from the machine (apart.hpp).
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/exec/exec.hpp"
#include "tests/support/certs.hpp"
#include "tests/support/fixed_paths.hpp"
#include "tests/support/http.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qarn::testsupport {

inline const std::filesystem::path kCertsDir = "/qarnapp/run/certs";
inline const std::filesystem::path kGatewaySocket = "/qarnapp/run/sys/qarn-apis.socket";
inline const std::filesystem::path kHalSocket = "/qarnapp/run/sys/qarn-hal.sock";
inline const std::filesystem::path kPprofSocket = "/qarnapp/run/pprof/qarn-lab.sock";

// How a test runs the lab.
struct LabRun {
  std::vector<std::string> args{};  // "-dbpath <tmp>/lab.db" is added unless they name one
  std::vector<std::string> env{};   // over QARN_LAB_HOST=127.0.0.1 and no QARNAPP_API_GATEWAY_ADDRESS
  std::string name = "qarn-lab";    // argv[0]; the profiling socket is named after it
  std::string binary{};             // the lab built here by default
};

class Lab {
 public:
  // Takes the certificates folder, the gateway and hardware sockets and the lab's profiling
  // socket, and `more_paths` besides.
  explicit Lab(std::vector<std::filesystem::path> more_paths = {});
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  static const Certs& certs() { return shared_certs(); }
  const std::filesystem::path& tmp() const { return tmp_.path(); }
  int port() const { return port_; }
  std::string url(std::string_view path) const;
  HttpAnswer get(std::string_view path) const;
  HttpAnswer post(std::string_view path, const std::string& body) const;

  // The stand-in gateway on the device's socket with mutual TLS (by default the shared
  // certificates' gateway pair), once it serves.
  Process& start_gateway();
  Process& start_gateway(const std::filesystem::path& crt, const std::filesystem::path& key);
  // The stand-in gateway without TLS at `address` ("unix://..."), once it serves.
  Process& start_plain_gateway(const std::string& address);
  // The stand-in hardware-abstraction service on the device's socket, once it serves.
  Process& start_hal();

  // Starts a lab on port() and returns at once.
  Process& start_lab(LabRun run = {});
  // Starts a lab and waits until it accepts connections (routes are mounted before it listens).
  Process& start_serving_lab(LabRun run = {});
  bool wait_http_served(std::chrono::milliseconds timeout = 120s) const;

  // Any other program, stopped with the rest.
  Process& start(exec::Command command);
  Process& start_standin(exec::Command command);  // once it serves

 private:
  FixedPaths fixed_;
  TempDir tmp_{"qarn-lab-test"};
  int port_ = 0;
  std::vector<std::unique_ptr<Process>> children_;
};

}  // namespace qarn::testsupport
