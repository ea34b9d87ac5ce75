// qarn-standin-hal: the hardware-abstraction service for the run command and the tests.
//
//   qarn-standin-hal [--listen ADDRESS]     (default unix:///qarnapp/run/sys/qarn-hal.sock)
//
// Answers the fan configuration (a successful setting is kept) and the fan speed, without
// transport security, as on the device. Runs until SIGTERM or SIGINT, then removes its socket.
#include <cstdio>
#include <string_view>

#include "tests/support/standin_gateway.hpp"
#include "tests/support/standin_services.hpp"

int main(int argc, char** argv) {
  using namespace qarn::testsupport;
  GatewayOptions options{.address = "unix:///qarnapp/run/sys/qarn-hal.sock", .tls = {}, .services = {}};
  if (argc == 3 && std::string_view(argv[1]) == "--listen") {
    options.address = argv[2];
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: qarn-standin-hal [--listen ADDRESS]\n");
    return 2;
  }
  HalStandin hal;
  script_samples(hal);
  options.services = {&hal};
  if (auto served = serve_until_signalled(options, "qarn-standin-hal"); !served) {
    std::fprintf(stderr, "qarn-standin-hal: %s\n", served.error().message().c_str());
    return 1;
  }
  return 0;
}
