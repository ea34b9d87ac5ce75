#include "sdk/sdkgateway/sdkgateway.hpp"

#include <cstdlib>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/channel_arguments.h>

#include "sdk/sdkgateway/pem.hpp"

namespace qarn::sdkgateway {

std::string CAPath = "/qarnapp/run/certs/box.crt";
std::string APPCertPath = "/qarnapp/run/certs/app.crt";
std::string APPKeyPath = "/qarnapp/run/certs/app.key";
std::string RuntimeSocketPath = "unix:///qarnapp/run/sys/qarn-apis.socket";

namespace {

Result<Conn> wait_until_ready(const Conn& conn, const std::string& target, const Context& ctx) {
  // A new channel is idle until asked to connect; one that the call library built from a
  // target or options it refuses starts failed and never recovers, so waiting would not end.
  const auto initial = conn->GetState(false);
  if (initial == GRPC_CHANNEL_TRANSIENT_FAILURE || initial == GRPC_CHANNEL_SHUTDOWN)
    return fail("grpc: the call library refused the target \"" + target + "\"");
  for (;;) {
    const auto state = conn->GetState(true);
    if (state == GRPC_CHANNEL_READY) return conn;
    if (!conn->WaitForStateChange(state, ctx.deadline)) return fail("context deadline exceeded");
  }
}

Result<Conn> dialConn(const Context& ctx, const DialOption& cred) {
  const char* override_target = std::getenv("QARNAPP_API_GATEWAY_ADDRESS");
  const bool plain = override_target && *override_target;
  const std::string target = plain ? override_target : RuntimeSocketPath;
  auto conn = grpc::CreateCustomChannel(target, plain ? grpc::InsecureChannelCredentials() : cred.credentials,
                                        grpc::ChannelArguments());
  return wait_until_ready(conn, target, ctx);
}

}  // namespace

Result<DialOption> BuildClientCredOption(const std::string& caCrt, const std::string& appKey,
                                         const std::string& appCrt) {
  auto pair = load_key_pair(appCrt, appKey);
  if (!pair) return fail(pair.error());
  auto roots = load_certificate_pool(caCrt);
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

}  // namespace qarn::sdkgateway
