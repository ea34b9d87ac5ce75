#pragma once
// A stand-in for the platform API gateway: a gRPC server on a unix socket (or TCP address)
// with the gateway's mutual TLS, or without transport security. It hosts whatever platform
// services a test or the run command gives it; methods it does not host answer UNIMPLEMENTED.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/impl/service_type.h>

#include "libs/errors/errors.hpp"

namespace qarn::testsupport {

struct ServerTls {
  std::string cert_path;       // the gateway's certificate (PEM)
  std::string key_path;        // its key
  std::string client_ca_path;  // the authority every client certificate must chain to
};

struct GatewayOptions {
  std::string address;  // "unix:///qarnapp/run/sys/qarn-apis.socket", "127.0.0.1:5000", ...
  std::optional<ServerTls> tls;
  std::vector<grpc::Service*> services;  // owned by the caller, outliving the gateway
};

class Gateway {
 public:
  // Creates a unix socket's directory and removes a stale socket file first.
  static Result<std::unique_ptr<Gateway>> start(const GatewayOptions& options);
  ~Gateway();  // shuts down and removes its socket file
  void wait();
  void shutdown();
  const std::string& address() const { return address_; }

 private:
  struct Impl;
  Gateway(std::unique_ptr<Impl> impl, std::string address);
  std::unique_ptr<Impl> impl_;
  std::string address_;
};

// For the stand-in programs: serves until SIGTERM or SIGINT, announcing
// "<program>: serving on <address> ..." on standard output once it listens.
Result<void> serve_until_signalled(const GatewayOptions& options, std::string_view program);

}  // namespace qarn::testsupport
