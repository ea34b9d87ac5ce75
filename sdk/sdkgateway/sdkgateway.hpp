#pragma once
// The connection of an application to the platform API gateway: gRPC over the gateway's unix
// socket with mutual TLS, or a plain connection to the target named by
// QARNAPP_API_GATEWAY_ADDRESS. (APIGateway, the record of service clients bound on one such
// connection, joins this header with the application list.)
#include <chrono>
#include <memory>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>

#include "libs/errors/errors.hpp"

namespace qarn::sdkgateway {

// Where the certificates and the gateway are; a program may change them before it connects.
extern std::string CAPath;             // the device's certificate authority (PEM, one or more)
extern std::string APPCertPath;        // the application's certificate (PEM, chain may follow)
extern std::string APPKeyPath;         // its private key (PEM)
extern std::string RuntimeSocketPath;  // the gateway's call target

// A call context: the dial gives up when its deadline passes. Background() never ends.
struct Context {
  std::chrono::system_clock::time_point deadline = std::chrono::system_clock::time_point::max();

  static Context Background() { return {}; }
  static Context WithTimeout(std::chrono::nanoseconds timeout) {
    return {std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout)};
  }
};

// The gateway's transport credentials.
struct DialOption {
  std::shared_ptr<grpc::ChannelCredentials> credentials;
};

using Conn = std::shared_ptr<grpc::Channel>;

// Client key pair from appCrt/appKey, trusted roots exactly the certificates of caCrt; the
// gateway's chain is verified against them, its names are not compared (a socket target names
// no host). Every unusable file fails here, before anything is dialled.
Result<DialOption> BuildClientCredOption(const std::string& caCrt, const std::string& appKey,
                                         const std::string& appCrt);

// Reads the certificate files and dials the gateway; returns once the connection is ready, or
// when ctx ends, or when the target is refused outright. Failed attempts on the way (no socket,
// refused handshake) are retried with the call library's back-off.
Result<Conn> NewAPIConn(const Context& ctx);

}  // namespace qarn::sdkgateway
