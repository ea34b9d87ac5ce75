// qarn-standin-gateway: the platform API gateway for the run command and the tests.
//
//   qarn-standin-gateway [--listen ADDRESS] [--cert FILE --key FILE --client-ca FILE]
//
// With --cert, --key and --client-ca it speaks the gateway's mutual TLS; without them it
// serves without transport security (for QARNAPP_API_GATEWAY_ADDRESS). Runs until SIGTERM or
// SIGINT, then removes its socket file.
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "tests/standins/gateway.hpp"

namespace {

using qarn::standins::GatewayOptions;

int usage(const char* why) {
  std::fprintf(stderr,
               "qarn-standin-gateway: %s\nusage: qarn-standin-gateway [--listen ADDRESS] "
               "[--cert FILE --key FILE --client-ca FILE]\n",
               why);
  return 2;
}

// The platform services the stand-in hosts. Later services are added here.
std::vector<grpc::Service*> hosted_services() { return {}; }

}  // namespace

int main(int argc, char** argv) {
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
  if (tls) options.tls = qarn::standins::ServerTls{cert, key, client_ca};
  options.services = hosted_services();

  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto gateway = qarn::standins::Gateway::start(options);
  if (!gateway) {
    std::fprintf(stderr, "qarn-standin-gateway: %s\n", gateway.error().message().c_str());
    return 1;
  }
  std::printf("qarn-standin-gateway: serving on %s %s\n", options.address.c_str(),
              tls ? "with mutual TLS" : "without transport security");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  (*gateway)->shutdown();
  return 0;
}
