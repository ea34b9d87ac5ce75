/*
 * Builds and runs a gRPC server for the services in the options, with mutual TLS or with none.
 * Gateway::start loads the credentials first, so an unreadable certificate fails before the socket
 * path is touched; it then clears the path, registers the services and starts listening. A Gateway
 * exists only once its server runs, which is why its methods use the server without a check.
 * serve_until_signalled wraps this for a whole program and shuts down on a signal.
 */
#include "tests/support/standin_gateway.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

namespace qarn::testsupport {
namespace {

namespace fs = std::filesystem;

Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string socket_path(const std::string& address) {
  for (std::string_view scheme : {"unix://", "unix:"}) {
    if (address.starts_with(scheme)) return address.substr(scheme.size());
  }
  return {};
}

Result<std::shared_ptr<grpc::ServerCredentials>> credentials(const std::optional<ServerTls>& tls) {
  if (!tls) return grpc::InsecureServerCredentials();
  auto cert = read_file(tls->cert_path);
  auto key = read_file(tls->key_path);
  auto ca = read_file(tls->client_ca_path);
  for (const auto* r : {&cert, &key, &ca})
    if (!*r) return fail(r->error());
  // The pair takes the private key first, then the certificate.
  auto provider = std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
      *ca, std::vector<grpc::experimental::IdentityKeyCertPair>{{*key, *cert}});
  grpc::experimental::TlsServerCredentialsOptions options(provider);
  // The provider only holds the data; these two calls make the server use its authority and its
  // identity.
  options.watch_root_certs();
  options.watch_identity_key_cert_pairs();
  options.set_cert_request_type(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  return grpc::experimental::TlsServerCredentials(options);
}

}  // namespace

struct Gateway::Impl {
  // Catches every method no hosted service has; it also lets the server start with none.
  grpc::CallbackGenericService unknown_methods;
  // Declared after the generic service so that it is destroyed first, while the service registered
  // with it still exists.
  std::unique_ptr<grpc::Server> server;
  std::string socket_file;
};

Gateway::Gateway(std::unique_ptr<Impl> impl, std::string address)
    : impl_(std::move(impl)), address_(std::move(address)) {}

Gateway::~Gateway() {
  shutdown();
  if (!impl_->socket_file.empty()) ::unlink(impl_->socket_file.c_str());
}

void Gateway::shutdown() { impl_->server->Shutdown(); }
// Blocks until shutdown() is called, so that call has to come from another thread.
void Gateway::wait() { impl_->server->Wait(); }

Result<std::unique_ptr<Gateway>> Gateway::start(const GatewayOptions& options) {
  auto creds = credentials(options.tls);
  if (!creds) return fail(creds.error());
  auto impl = std::make_unique<Impl>();
  impl->socket_file = socket_path(options.address);
  if (!impl->socket_file.empty()) {
    // Errors are not looked at here; a server that cannot listen comes back null below.
    std::error_code ec;
    fs::create_directories(fs::path(impl->socket_file).parent_path(), ec);
    fs::remove(impl->socket_file, ec);
  }
  grpc::ServerBuilder builder;
  builder.AddListeningPort(options.address, *creds);
  for (auto* s : options.services) builder.RegisterService(s);
  builder.RegisterCallbackGenericService(&impl->unknown_methods);
  impl->server = builder.BuildAndStart();
  if (!impl->server) return fail("cannot serve on " + options.address);
  return std::unique_ptr<Gateway>(new Gateway(std::move(impl), options.address));
}

Result<void> serve_until_signalled(const GatewayOptions& options, std::string_view program) {
  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto gateway = Gateway::start(options);
  if (!gateway) return fail(gateway.error());
  std::printf("%.*s: serving on %s %s\n", static_cast<int>(program.size()), program.data(), options.address.c_str(),
              options.tls ? "with mutual TLS" : "without transport security");
  // Output to a file or pipe is buffered in full, so without the flush wait_serving would not see
  // the line while the program runs.
  std::fflush(stdout);
  int sig = 0;
  // Both signals are blocked, so one that arrived during startup is still pending and ends this
  // wait at once.
  sigwait(&stop, &sig);
  (*gateway)->shutdown();
  return {};
}

}  // namespace qarn::testsupport
