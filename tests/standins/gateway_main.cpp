// qarn-standin-gateway: the platform API gateway for the run command and the tests.
//
//   qarn-standin-gateway [--listen ADDRESS] [--cert FILE --key FILE --client-ca FILE]
//
// With --cert, --key and --client-ca it speaks the gateway's mutual TLS; without them it
// serves without transport security (for QARNAPP_API_GATEWAY_ADDRESS). It hosts the platform
// services that the lab calls through the gateway, with sample answers
// (tests/support/standin_services.hpp). Runs until SIGTERM or SIGINT, then removes its socket file.
#include <cstdio>
#include <string>
#include <string_view>

#include "tests/support/standin_gateway.hpp"
#include "tests/support/standin_services.hpp"

namespace {

int usage(const char* why) {
  std::fprintf(stderr,
               "qarn-standin-gateway: %s\nusage: qarn-standin-gateway [--listen ADDRESS] "
               "[--cert FILE --key FILE --client-ca FILE]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qarn::testsupport;
  GatewayOptions options{.address = "unix:///qarnapp/run/sys/qarn-apis.socket", .tls = {}, .services = {}};
  std::string cert, key, client_ca;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage("missing value");
    const std::string value = argv[++i];
    if (arg == "--listen") options.address = value;
    else if (arg == "--cert") cert = value;
    else if (arg == "--key") key = value;
    else if (arg == "--client-ca") client_ca = value;
    else return usage("unknown option");
  }
  const bool tls = !cert.empty() || !key.empty() || !client_ca.empty();
  if (tls && (cert.empty() || key.empty() || client_ca.empty())) return usage("TLS needs --cert, --key and --client-ca");
  if (tls) options.tls = ServerTls{cert, key, client_ca};

  DataDiskStandin disks;
  script_samples(disks);
  PackageManagerStandin packages;
  script_samples(packages);
  options.services = {&disks, &packages};

  if (auto served = serve_until_signalled(options, "qarn-standin-gateway"); !served) {
    std::fprintf(stderr, "qarn-standin-gateway: %s\n", served.error().message().c_str());
    return 1;
  }
  return 0;
}
