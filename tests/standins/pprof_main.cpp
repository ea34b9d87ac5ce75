// qarn-standin-pprof: the platform's HTTPS endpoint of the profiling export list, for the run
// command.
//
//   qarn-standin-pprof --dir DIR [--host NAME] [--sockets DIR]
//
// Makes a certificate authority and a server certificate for NAME (default qarnbox.localhost)
// in --dir, serves on 127.0.0.1 (a free port) over TLS the export list of the profiling sockets
// in --sockets (default /qarnapp/run/pprof) that accept connections, and relays each listed
// socket's endpoints. The lab finds it with DROWSEL_BOX_NAME=qarnbox,
// QARN_PLATFORM_DOMAIN=localhost:PORT and trusts it with SSL_CERT_FILE=DIR/ca.crt. Prints
// "qarn-standin-pprof: serving on https://NAME:PORT" once it listens; runs until SIGTERM or
// SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "libs/web/web.hpp"
#include "tests/support/certs.hpp"
#include "tests/support/pprof_peers.hpp"
#include "tests/support/web_client.hpp"

namespace {

int usage(const char* why) {
  std::fprintf(stderr, "qarn-standin-pprof: %s\nusage: qarn-standin-pprof --dir DIR [--host NAME] [--sockets DIR]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  namespace peers = qarn::testsupport;
  std::string dir, host = "qarnbox.localhost", sockets = "/qarnapp/run/pprof";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage("missing value");
    const std::string value = argv[++i];
    if (arg == "--dir") dir = value;
    else if (arg == "--host") host = value;
    else if (arg == "--sockets") sockets = value;
    else return usage("unknown option");
  }
  if (dir.empty()) return usage("--dir is needed");

  // Only sigwait sees the stop signals: they are blocked before any thread starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto ca = peers::make_test_ca(dir, host);
  if (!ca) {
    std::fprintf(stderr, "qarn-standin-pprof: %s\n", ca.error().message().c_str());
    return 1;
  }
  qarn::web::Engine engine;
  peers::TlsServer server(engine, *ca);
  const std::string base = "https://" + host + ":" + std::to_string(server.port());
  peers::mount_export_list(engine, sockets, base);
  peers::mount_pprof_relay(engine, sockets);
  std::printf("qarn-standin-pprof: serving on %s (authority %s)\n", base.c_str(), ca->ca_crt.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  // A relayed CPU profile may still be running; nothing is left to tidy, so do not wait for it.
  std::fflush(nullptr);
  _exit(0);
}
