/*
 * Checks how a connection to the gateway is made and when it is refused. Unusable certificate
 * files must fail with their exact message before any dial, while the other tests dial a gateway
 * over a unix socket in a folder of the test's own. The paths and the override variable belong to
 * the whole process, so these tests rely on running one after another. The gateways offer no
 * services, since a connection is ready once the handshake is done.
 */
#include "sdk/sdkgateway/sdkgateway.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "tests/support/gateway_settings.hpp"
#include "tests/support/standin_gateway.hpp"
#include "tests/support/support.hpp"

namespace qarn::sdkgateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::shared_certs;

// settings_ is built from dir_'s path, so dir_ must be declared first. The gateways are held by
// the tests as locals and are therefore gone before the folder is.
class GatewayConn : public ::testing::Test {
 protected:
  // Returns null after a recorded failure: ASSERT cannot be used in a function that returns a
  // value.
  std::unique_ptr<testsupport::Gateway> start_gateway(const fs::path& crt, const fs::path& key) {
    auto g = testsupport::Gateway::start(
        {.address = RuntimeSocketPath, .tls = testsupport::ServerTls{crt.string(), key.string(), shared_certs().ca_crt.string()},
         .services = {}});
    EXPECT_TRUE(g) << g.error().message();
    return g ? std::move(*g) : nullptr;
  }

  fs::path write(const std::string& name, const std::string& content) {
    const auto p = dir_.path() / name;
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the path is returned.
    std::ofstream(p) << content;
    return p;
  }

  testsupport::TempDir dir_{"sdkgateway"};
  testsupport::GatewaySettings settings_{dir_.path() / "apis.socket"};
};

TEST_F(GatewayConn, UnusableFilesFailBeforeDialling) {
  const auto not_pem = write("not.pem", "hello\n");
  const auto missing = dir_.path() / "missing.key";
  const auto other_key = shared_certs().server_key;  // a valid key of another certificate
  // Each case spoils one of the three files and keeps the other two usable, so the message can
  // only come from that file. The paths stand in the order of BuildClientCredOption's parameters:
  // authority, key, certificate.
  const struct {
    std::string name;
    fs::path ca, key, crt;
    std::string want;
  } cases[] = {
      {"missing key", shared_certs().ca_crt, missing, shared_certs().app_crt, "open " + missing.string() + ": No such file or directory"},
      {"key without PEM", shared_certs().ca_crt, not_pem, shared_certs().app_crt, "tls: no private key PEM data in " + not_pem.string()},
      {"certificate without PEM", shared_certs().ca_crt, shared_certs().app_key, not_pem,
       "tls: no certificate PEM data in " + not_pem.string()},
      {"key of another certificate", shared_certs().ca_crt, other_key, shared_certs().app_crt,
       "tls: private key of " + other_key.string() + " does not match the certificate of " + shared_certs().app_crt.string()},
      {"authority without certificates", not_pem, shared_certs().app_key, shared_certs().app_crt,
       "no certificate found in the certificate-authority file " + not_pem.string()},
      {"authority missing", missing, shared_certs().app_key, shared_certs().app_crt,
       "open " + missing.string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto option = BuildClientCredOption(c.ca.string(), c.key.string(), c.crt.string());
    ASSERT_FALSE(option) << c.name;
    EXPECT_EQ(option.error().message(), c.want) << c.name;

    // Through NewAPIConn: with no gateway a dial would wait out the deadline instead.
    CAPath = c.ca.string();
    APPKeyPath = c.key.string();
    APPCertPath = c.crt.string();
    for (const char* override_target : {"", "unix:///nonexistent/plain.sock"}) {
      ::setenv("QARNAPP_API_GATEWAY_ADDRESS", override_target, 1);
      // A dial that was started after all would end with "context deadline exceeded" after 10 s,
      // so comparing the message also shows that none was.
      auto conn = NewAPIConn(Context::with_timeout(10s));
      ASSERT_FALSE(conn) << c.name;
      EXPECT_EQ(conn.error().message(), c.want) << c.name << ", override \"" << override_target << "\"";
    }
  }
}

// A passphrase-protected key is refused without asking for the passphrase: never on a terminal,
// and never from standard input, which here holds the right one.
TEST_F(GatewayConn, EncryptedKeyIsRefusedWithoutReadingAPassphrase) {
  const auto encrypted = dir_.path() / "encrypted.key";
  auto made = testsupport::run({"/usr/bin/openssl", "pkcs8", "-topk8", "-in", shared_certs().app_key.string(), "-passout",
                                "pass:secret", "-out", encrypted.string()});
  ASSERT_TRUE(made) << made.error().message();

  // The pipe stands in for standard input and holds the right passphrase, so code that read it
  // would load the key and fail the test. The write end is closed so that a reader would meet the
  // end of input instead of waiting.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_EQ(::write(pipe_fds[1], "secret\n", 7), 7);
  ::close(pipe_fds[1]);
  const int saved_stdin = ::dup(0);
  ::dup2(pipe_fds[0], 0);
  ::close(pipe_fds[0]);
  auto option = BuildClientCredOption(shared_certs().ca_crt.string(), encrypted.string(), shared_certs().app_crt.string());
  ::dup2(saved_stdin, 0);
  ::close(saved_stdin);

  // Checked only after standard input is restored, because a failed ASSERT leaves the test at once
  // and later tests would inherit the pipe.
  ASSERT_FALSE(option);
  // Only the start is compared; what follows is OpenSSL's own reason, whose wording differs
  // between its versions.
  EXPECT_TRUE(option.error().message().starts_with("tls: failed to parse private key of " + encrypted.string() + ": "))
      << option.error().message();
}

TEST_F(GatewayConn, AcceptsAGatewayWhoseNamesAreNotLocalhost) {
  auto gateway = start_gateway(shared_certs().server_crt, shared_certs().server_key);
  auto conn = NewAPIConn(Context::with_timeout(30s));
  ASSERT_TRUE(conn) << conn.error().message();
  // GetState(false) only looks at the state; with true it could start a connection itself.
  EXPECT_EQ((*conn)->GetState(false), GRPC_CHANNEL_READY);
}

TEST_F(GatewayConn, AuthorityFileMayHoldSeveralCertificates) {
  std::ifstream foreign(shared_certs().foreign_ca_crt), own(shared_certs().ca_crt);
  std::stringstream both;
  // The foreign authority comes first, so the gateway is accepted only if the pool goes on past
  // the first certificate, and past the leading text.
  both << "some text before\n" << foreign.rdbuf() << own.rdbuf();
  CAPath = write("two-authorities.crt", both.str()).string();
  auto gateway = start_gateway(shared_certs().server_crt, shared_certs().server_key);
  auto conn = NewAPIConn(Context::with_timeout(30s));
  EXPECT_TRUE(conn) << conn.error().message();
}

TEST_F(GatewayConn, NeverAcceptsAGatewayOfAnotherAuthority) {
  auto gateway = start_gateway(shared_certs().foreign_server_crt, shared_certs().foreign_server_key);
  auto conn = NewAPIConn(Context::with_timeout(3s));
  ASSERT_FALSE(conn);
  // A refused handshake does not end the dial: it is retried until the 3 s are over, so the error
  // is the deadline's and not one of TLS.
  EXPECT_EQ(conn.error().message(), "context deadline exceeded");
}

// The dial starts with no socket there and has no deadline, so it has to keep retrying until the
// gateway is up.
TEST_F(GatewayConn, WaitsForTheSocketToAppear) {
  auto pending = std::async(std::launch::async, [] { return NewAPIConn(Context::background()); });
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout) << "returned without a gateway";
  auto gateway = start_gateway(shared_certs().server_crt, shared_certs().server_key);
  ASSERT_EQ(pending.wait_for(120s), std::future_status::ready);
  auto conn = pending.get();
  EXPECT_TRUE(conn) << conn.error().message();
}

// The gateway listens on plain.sock alone, so a ready connection shows that the override was
// dialled. NewAPIConn loads the certificate files even then, so they must be usable here too.
TEST_F(GatewayConn, OverrideDialsWithoutTransportSecurity) {
  const std::string plain = "unix://" + (dir_.path() / "plain.sock").string();
  auto gateway = testsupport::Gateway::start({.address = plain, .tls = {}, .services = {}});
  ASSERT_TRUE(gateway) << gateway.error().message();
  ::setenv("QARNAPP_API_GATEWAY_ADDRESS", plain.c_str(), 1);
  auto conn = NewAPIConn(Context::with_timeout(30s));
  EXPECT_TRUE(conn) << conn.error().message();
}

TEST_F(GatewayConn, RefusedTargetEndsTheDial) {
  ::setenv("QARNAPP_API_GATEWAY_ADDRESS", "ipv4:not-an-address", 1);
  // With a background context nothing else would end the wait: the dial returns only because the
  // channel's state is checked before it is asked to connect.
  auto conn = NewAPIConn(Context::background());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "grpc: the call library refused the target \"ipv4:not-an-address\"");
}

}  // namespace
}  // namespace qarn::sdkgateway
