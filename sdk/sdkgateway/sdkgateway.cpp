#include "sdk/sdkgateway/sdkgateway.hpp"

#include <algorithm>
#include <cstdlib>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/channel_arguments.h>

#include "sdk/sdkgateway/detail/pem.hpp"

namespace qarn::sdkgateway {

std::string CAPath = "/qarnapp/run/certs/box.crt";
std::string APPCertPath = "/qarnapp/run/certs/app.crt";
std::string APPKeyPath = "/qarnapp/run/certs/app.key";
std::string RuntimeSocketPath = "unix:///qarnapp/run/sys/qarn-apis.socket";

namespace {

// The call library cannot wake a wait for a connection's change early, so a wait that may be
// stopped looks at its stop this often.
constexpr auto kStopLook = std::chrono::milliseconds(20);

Result<Conn> wait_until_ready(const Conn& conn, const std::string& target, const Context& ctx) {
  // A new channel is idle until asked to connect; one that the call library built from a
  // target or options it refuses starts failed and never recovers, so waiting would not end.
  const auto initial = conn->GetState(false);
  if (initial == GRPC_CHANNEL_TRANSIENT_FAILURE || initial == GRPC_CHANNEL_SHUTDOWN)
    return fail("grpc: the call library refused the target \"" + target + "\"");
  for (;;) {
    const auto state = conn->GetState(true);
    if (state == GRPC_CHANNEL_READY) return conn;
    if (!ctx.stop.stop_possible()) {
      if (!conn->WaitForStateChange(state, ctx.deadline)) return fail("context deadline exceeded");
      continue;
    }
    for (;;) {
      if (ctx.stop.stop_requested()) return fail("context canceled");
      const auto look = std::min(ctx.deadline, std::chrono::system_clock::now() + kStopLook);
      if (conn->WaitForStateChange(state, look)) break;
      if (look == ctx.deadline) return fail("context deadline exceeded");
    }
  }
}

Result<Conn> dialConn(const Context& ctx, const DialOption& cred) {
  const char* override_target = std::getenv("QARNAPP_API_GATEWAY_ADDRESS");
  const bool plain = override_target && *override_target;
  const std::string target = plain ? override_target : RuntimeSocketPath;
  grpc::ChannelArguments args;
  // Channels to one target otherwise share one process-wide connection, which releasing a
  // channel would then leave open.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // A dial waits for the gateway by retrying; keep the gaps short, so that a waiting start-up or
  // request goes on soon after the gateway comes up. Attempts on a local socket cost little.
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
  auto conn = grpc::CreateCustomChannel(target, plain ? grpc::InsecureChannelCredentials() : cred.credentials, args);
  return wait_until_ready(conn, target, ctx);
}

}  // namespace

Result<DialOption> BuildClientCredOption(const std::string& caCrt, const std::string& appKey,
                                         const std::string& appCrt) {
  auto pair = detail::load_key_pair(appCrt, appKey);
  if (!pair) return fail(pair.error());
  auto roots = detail::load_certificate_pool(caCrt);
  if (!roots) return fail(roots.error());

  auto provider = std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
      *roots, std::vector<grpc::experimental::IdentityKeyCertPair>{{pair->key_pem, pair->chain_pem}});
  grpc::experimental::TlsChannelCredentialsOptions options;
  options.set_certificate_provider(provider);
  options.watch_root_certs();
  options.watch_identity_key_cert_pairs();
  options.set_verify_server_certs(true);
  // The chain is still verified against the pool; only the name comparison is left out.
  options.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  options.set_check_call_host(false);
  return DialOption{grpc::experimental::TlsCredentials(options)};
}

Result<Conn> NewAPIConn(const Context& ctx) {
  auto cred = BuildClientCredOption(CAPath, APPKeyPath, APPCertPath);
  if (!cred) return fail(cred.error());
  return dialConn(ctx, *cred);
}

APIGateway::APIGateway(Conn connection, DialOption dialled_with)
    : conn(std::move(connection)), cred(std::move(dialled_with)) {
  namespace common = cloud::drowsel::apis::common;
  namespace sys = cloud::drowsel::apis::sys;
  PkgManager = sys::PackageManager::NewStub(conn);
  AccessControler = sys::AccessControlerService::NewStub(conn);
  Btrfs = sys::BtrfsUtil::NewStub(conn);
  DirMonitor = sys::DirMonitor::NewStub(conn);
  TvOS = sys::TvOS::NewStub(conn);
  Box = common::BoxService::NewStub(conn);
  Users = common::UserManager::NewStub(conn);
  Devices = common::EndDeviceService::NewStub(conn);
  Permisions = common::PermissionManager::NewStub(conn);
  PeripheralDevice = common::PeripheralDeviceService::NewStub(conn);
  FileTransfer = common::FileTransferService::NewStub(conn);
  Message = common::MessageService::NewStub(conn);
  Version = sys::VersionInfoService::NewStub(conn);
}

APIGateway::~APIGateway() { (void)Close(); }

Result<void> APIGateway::Close() {
  if (!conn) return fail("grpc: the client connection is closing");
  // Each client holds the connection too: it closes when the last of them lets go.
  Box.reset();
  Users.reset();
  Devices.reset();
  Permisions.reset();
  PeripheralDevice.reset();
  FileTransfer.reset();
  PkgManager.reset();
  AccessControler.reset();
  Btrfs.reset();
  DirMonitor.reset();
  Message.reset();
  TvOS.reset();
  Version.reset();
  conn.reset();
  return {};
}

Result<std::unique_ptr<APIGateway>> NewAPIGateway(const Context& ctx) {
  auto cred = BuildClientCredOption(CAPath, APPKeyPath, APPCertPath);
  if (!cred) return fail(cred.error());
  auto conn = dialConn(ctx, *cred);
  if (!conn) return fail(conn.error());
  return std::make_unique<APIGateway>(std::move(*conn), std::move(*cred));
}

}  // namespace qarn::sdkgateway
