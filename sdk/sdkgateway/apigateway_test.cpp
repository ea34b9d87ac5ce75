// APIGateway against a stand-in gateway with real certificates and a real package manager.
#include <cstdlib>
#include <future>

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include "sdk/sdkgateway/sdkgateway.hpp"
#include "tests/support/gateway_settings.hpp"
#include "tests/support/standin_gateway.hpp"
#include "tests/support/standin_services.hpp"
#include "tests/support/support.hpp"

namespace qarn::sdkgateway {
namespace {

using namespace std::chrono_literals;
using testsupport::shared_certs;
namespace sys = cloud::drowsel::apis::sys;

// The members' order matters: settings_ is built from dir_'s path, and gateway_ comes last so that
// it is destroyed first, before packages_, to which it was given a pointer, and before the folder
// that holds its socket.
class APIGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys::QueryApplicationResponse reply;
    reply.add_info_list()->set_appid("a");
    packages_.query_application.answer(reply);
  }

  // With TLS the gateway listens at RuntimeSocketPath, the target a dial uses when there is no
  // override. Without TLS it listens at plain_target(), which a client reaches only through
  // QARNAPP_API_GATEWAY_ADDRESS. A failed ASSERT here returns from this helper only, not from the
  // test that called it.
  void start_gateway(bool tls = true) {
    std::optional<testsupport::ServerTls> server_tls;
    if (tls)
      server_tls = testsupport::ServerTls{shared_certs().server_crt.string(), shared_certs().server_key.string(),
                                       shared_certs().ca_crt.string()};
    auto g = testsupport::Gateway::start(
        {.address = tls ? RuntimeSocketPath : plain_target(), .tls = server_tls, .services = {&packages_}});
    ASSERT_TRUE(g) << g.error().message();
    gateway_ = std::move(*g);
  }
  std::string plain_target() const { return "unix://" + (dir_.path() / "plain.sock").string(); }

  testsupport::TempDir dir_{"apigateway"};
  testsupport::GatewaySettings settings_{dir_.path() / "apis.socket"};
  testsupport::PackageManagerStandin packages_;
  std::unique_ptr<testsupport::Gateway> gateway_;
};

TEST_F(APIGatewayTest, ThirteenClientsOnOneConnectionUntilClose) {
  start_gateway();
  auto g = NewAPIGateway(Context::with_timeout(60s));
  ASSERT_TRUE(g) << g.error().message();
  APIGateway& record = **g;
  // Each client has its own stub type, so the pointers are gathered as const void* to be checked
  // in one loop. A client added to APIGateway has to be added here by hand.
  const void* clients[] = {record.Box.get(),     record.Users.get(),      record.Devices.get(),
                           record.Permisions.get(), record.PeripheralDevice.get(), record.FileTransfer.get(),
                           record.PkgManager.get(), record.AccessControler.get(), record.Btrfs.get(),
                           record.DirMonitor.get(), record.Message.get(), record.TvOS.get(), record.Version.get()};
  for (const void* c : clients) EXPECT_NE(c, nullptr);

  sys::QueryApplicationResponse reply;
  grpc::ClientContext call;
  ASSERT_TRUE(record.PkgManager->QueryApplication(&call, sys::QueryApplicationRequest(), &reply).ok());
  EXPECT_EQ(reply.info_list(0).appid(), "a");
  // Another client, the same connection: the gateway answers for the services it lacks.
  sys::VersionInfo version;
  // A ClientContext serves a single call, so the second call needs a new one.
  grpc::ClientContext version_call;
  EXPECT_EQ(record.Version->Get(&version_call, google::protobuf::Empty(), &version).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);

  // The first Close empties the clients and the connection, and the second finds no connection and
  // fails. The record itself lives on in g, so the reference stays valid, and its destructor's own
  // Close fails unnoticed.
  EXPECT_TRUE(record.Close());
  EXPECT_EQ(record.PkgManager, nullptr);
  EXPECT_EQ(record.Version, nullptr);
  auto again = record.Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "grpc: the client connection is closing");
}

TEST_F(APIGatewayTest, MissingKeyFailsBeforeDialling) {
  APPKeyPath = (dir_.path() / "app.key").string();
  // The credentials are built before the override is looked at, so both rounds must end with the
  // same file error, even though a plain connection would not use the key.
  for (const char* override_target : {"", "unix:///nonexistent/plain.sock"}) {
    ::setenv("QARNAPP_API_GATEWAY_ADDRESS", override_target, 1);
    // No gateway anywhere: a dial would wait out the deadline instead.
    auto g = NewAPIGateway(Context::with_timeout(30s));
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), "open " + APPKeyPath + ": No such file or directory");
  }
}

// The background context has neither deadline nor stop, so only a ready connection can end this
// dial. The 60 s limit leaves ample room for the reconnect gaps, which are capped at 2 s.
TEST_F(APIGatewayTest, WaitsUntilTheGatewayAccepts) {
  auto pending = std::async(std::launch::async, [] { return NewAPIGateway(Context::background()); });
  EXPECT_EQ(pending.wait_for(1500ms), std::future_status::timeout) << "returned without a gateway";
  start_gateway();
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  auto g = pending.get();
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_TRUE((*g)->Close());
}

TEST_F(APIGatewayTest, RecordsMadeAndReleasedLeaveNoConnectionOpen) {
  for (bool tls : {true, false}) {
    start_gateway(tls);
    if (!tls) ::setenv("QARNAPP_API_GATEWAY_ADDRESS", plain_target().c_str(), 1);
    // Counted after the gateway has started, so that its listening socket is part of the baseline
    // and only the sockets of connections can exceed it.
    const int before = testsupport::open_sockets();
    for (int i = 0; i < 30; ++i) {
      auto g = NewAPIGateway(Context::with_timeout(60s));
      ASSERT_TRUE(g) << g.error().message();
      sys::QueryApplicationResponse reply;
      grpc::ClientContext call;
      ASSERT_TRUE((*g)->PkgManager->QueryApplication(&call, sys::QueryApplicationRequest(), &reply).ok());
      // Of the 30 records, the 15 with even i are closed explicitly and the 15 with odd i are left
      // to the destructor, so a leak on either way shows in the count.
      if (i % 2 == 0) {
        EXPECT_TRUE((*g)->Close());
      }  // else released by going out of scope
    }
    // Sockets may close a little after the release, on gRPC's own threads and on the gateway's
    // side, so the count is polled rather than read once.
    EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::open_sockets() <= before; }))
        << (tls ? "TLS: " : "plain: ") << testsupport::open_sockets() << " sockets open, " << before << " before";
    gateway_.reset();
  }
}

}  // namespace
}  // namespace qarn::sdkgateway
