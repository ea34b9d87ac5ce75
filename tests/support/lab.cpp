#include "tests/support/lab.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace qarn::testsupport {
namespace fs = std::filesystem;

namespace {

std::vector<fs::path> with_lab_paths(std::vector<fs::path> more) {
  more.insert(more.begin(), {kCertsDir, kGatewaySocket, kHalSocket, kPprofSocket});
  return more;
}

}  // namespace

// fixed_ is built before the body runs, so the certificates are installed into a folder already
// cleared; the other order would delete them.
Lab::Lab(std::vector<fs::path> more_paths) : fixed_(with_lab_paths(std::move(more_paths))) {
  install_app_certs(certs(), kCertsDir);
  port_ = free_port();
}

// The last started ends first (a lab before its stand-ins), and all before the paths are given back.
Lab::~Lab() {
  while (!children_.empty()) children_.pop_back();
}

// The path is appended as it is, so it has to begin with a slash.
std::string Lab::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}
HttpAnswer Lab::get(std::string_view path) const { return http("GET", url(path)); }
HttpAnswer Lab::post(std::string_view path, const std::string& body) const { return http("POST", url(path), body); }

Process& Lab::start(exec::Command command) {
  auto p = Process::start(std::move(command));
  if (!p) {
    ADD_FAILURE() << p.error().message();
    throw std::runtime_error(p.error().message());
  }
  // Each Process has its own heap allocation, so references returned earlier stay valid when the
  // vector grows.
  children_.push_back(std::make_unique<Process>(std::move(*p)));
  return *children_.back();
}

Process& Lab::start_standin(exec::Command command) {
  auto& s = start(std::move(command));
  EXPECT_TRUE(wait_serving(s)) << s.err();
  return s;
}

Process& Lab::start_gateway(const fs::path& crt, const fs::path& key) {
  return start_standin({.argv = {QARN_STANDIN_GATEWAY, "--cert", crt.string(), "--key", key.string(), "--client-ca",
                                 certs().ca_crt.string()}});
}
Process& Lab::start_gateway() { return start_gateway(certs().server_crt, certs().server_key); }
Process& Lab::start_plain_gateway(const std::string& address) {
  return start_standin({.argv = {QARN_STANDIN_GATEWAY, "--listen", address}});
}
Process& Lab::start_hal() { return start_standin({.argv = {QARN_STANDIN_HAL}}); }

Process& Lab::start_lab(LabRun run) {
  std::vector<std::string> argv{run.name, "-port", std::to_string(port_)};
  // The default database goes in only when no argument is exactly "-dbpath", and it lies in the
  // temporary folder, so labs started by one Lab share it unless told otherwise.
  if (std::ranges::find(run.args, "-dbpath") == run.args.end())
    argv.insert(argv.end(), {"-dbpath", (tmp() / "lab.db").string()});
  argv.insert(argv.end(), run.args.begin(), run.args.end());
  // The entry without an equals sign stands for a variable to remove, not to set.
  std::vector<std::string> env{"QARN_LAB_HOST=127.0.0.1", "QARNAPP_API_GATEWAY_ADDRESS"};
  env.insert(env.end(), run.env.begin(), run.env.end());
  return start({.argv = std::move(argv),
                .program = run.binary.empty() ? std::string(QARN_LAB_BINARY) : run.binary,
                .env = std::move(env)});
}

Process& Lab::start_serving_lab(LabRun run) {
  auto& lab = start_lab(std::move(run));
  EXPECT_TRUE(wait_http_served()) << lab.err();
  return lab;
}

bool Lab::wait_http_served(std::chrono::milliseconds timeout) const {
  // A successful connect is enough; no request is sent, so the lab's routes see nothing of the
  // polling.
  return wait_until([&] { return tcp_accepts(port_); }, timeout);
}

}  // namespace qarn::testsupport
