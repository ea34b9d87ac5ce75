#pragma once
// The connection of an application to the platform API gateway: gRPC over the gateway's unix
// socket with mutual TLS, or a plain connection to the target named by
// QARNAPP_API_GATEWAY_ADDRESS; and APIGateway, the record of 13 service clients bound on one
// such connection.
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>

#include "common/box.grpc.pb.h"
#include "common/end_device.grpc.pb.h"
#include "common/filetrans.grpc.pb.h"
#include "common/message.grpc.pb.h"
#include "common/peripheral_device.grpc.pb.h"
#include "common/security_context.grpc.pb.h"
#include "common/users.grpc.pb.h"
#include "libs/errors/errors.hpp"
#include "sys/btrfs.grpc.pb.h"
#include "sys/dirmon.grpc.pb.h"
#include "sys/ingress.grpc.pb.h"
#include "sys/package_manager.grpc.pb.h"
#include "sys/tvos.grpc.pb.h"
#include "sys/version.grpc.pb.h"

namespace qarn::sdkgateway {

// Where the certificates and the gateway are; a program may change them before it connects.
extern std::string CAPath;             // the device's certificate authority (PEM, one or more)
extern std::string APPCertPath;        // the application's certificate (PEM, chain may follow)
extern std::string APPKeyPath;         // its private key (PEM)
extern std::string RuntimeSocketPath;  // the gateway's call target

// A call context: the dial gives up when its deadline passes, or with "context canceled" soon
// after stop is requested. Background() never ends.
struct Context {
  std::chrono::system_clock::time_point deadline = std::chrono::system_clock::time_point::max();
  std::stop_token stop{};

  static Context background() { return {}; }
  static Context with_timeout(std::chrono::nanoseconds timeout) {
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
// refused handshake) are retried, at least every 2 s. Every connection is its own: connections to
// one target share nothing, so releasing one closes its socket.
Result<Conn> NewAPIConn(const Context& ctx);

// Clients of 13 platform services on one gateway connection, which the record owns. (Unrelated to
// the service APIGateway of "common/gateway.proto".) Made by NewAPIGateway; whoever makes one
// releases it with Close when done, after which its clients are empty. Not changed after it is
// made, so its clients may be used by several threads at once.
class APIGateway {
  template <class Service>
  using Client = std::unique_ptr<typename Service::StubInterface>;

  Conn conn;
  DialOption cred;  // what conn was dialled with; kept, read by nothing

 public:
  Client<cloud::drowsel::apis::common::BoxService> Box;
  Client<cloud::drowsel::apis::common::UserManager> Users;
  Client<cloud::drowsel::apis::common::EndDeviceService> Devices;
  Client<cloud::drowsel::apis::common::PermissionManager> Permisions;
  Client<cloud::drowsel::apis::common::PeripheralDeviceService> PeripheralDevice;
  Client<cloud::drowsel::apis::common::FileTransferService> FileTransfer;
  Client<cloud::drowsel::apis::sys::PackageManager> PkgManager;
  Client<cloud::drowsel::apis::sys::AccessControlerService> AccessControler;
  Client<cloud::drowsel::apis::sys::BtrfsUtil> Btrfs;
  Client<cloud::drowsel::apis::sys::DirMonitor> DirMonitor;
  Client<cloud::drowsel::apis::common::MessageService> Message;
  Client<cloud::drowsel::apis::sys::TvOS> TvOS;
  Client<cloud::drowsel::apis::sys::VersionInfoService> Version;

  APIGateway(Conn connection, DialOption dialled_with);
  APIGateway(const APIGateway&) = delete;
  APIGateway& operator=(const APIGateway&) = delete;
  ~APIGateway();  // releases what Close has not

  // Releases the clients and the connection; the connection closes once the calls still running
  // on it have ended. A second Close fails.
  Result<void> Close();
};

// NewAPIConn's credentials and dial, then the 13 clients bound to the connection. Fails with
// NewAPIConn's errors and leaves nothing open.
Result<std::unique_ptr<APIGateway>> NewAPIGateway(const Context& ctx);

}  // namespace qarn::sdkgateway
