// Calls through the generated clients against stand-in services on a unix socket.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "common/box.grpc.pb.h"
#include "sdk/sdk.hpp"
#include "tests/support/temp_dir.hpp"
#include "sys/hal.grpc.pb.h"
#include "sys/version.grpc.pb.h"

namespace qarn::sdk {
namespace {

namespace box = cloud::drowsel::apis::common;
namespace hal = cloud::drowsel::apis::sys;
using google::protobuf::Empty;

class StandInHal final : public hal::HalService::Service {
 public:
  grpc::Status GetFanConfig(grpc::ServerContext*, const hal::GetFanConfigReq*, hal::GetFanConfigResp* reply) override {
    std::lock_guard lock(mu_);
    *reply->mutable_config() = config_;
    reply->set_fanrpm(1200);
    return grpc::Status::OK;
  }
  grpc::Status SetFanConfig(grpc::ServerContext*, const hal::SetFanConfigReq* request, hal::SetFanConfigResp*) override {
    if (request->config().percentage() > 100) {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "percentage above 100");
    }
    std::lock_guard lock(mu_);
    config_ = request->config();
    return grpc::Status::OK;
  }
  grpc::Status GetFanRpm(grpc::ServerContext*, const Empty*, hal::FanRpm* reply) override {
    reply->set_rpm(1200);
    return grpc::Status::OK;
  }

 private:
  std::mutex mu_;
  hal::FanConfig config_;
};

class StandInDataDisks final : public box::DataDiskService::Service {
 public:
  grpc::Status ListAllDisks(grpc::ServerContext*, const box::ListAllDisksRequest*, box::ListAllDisksResponse* reply) override {
    auto* disk = reply->add_disks();
    disk->set_type(box::ListAllDisksResponse::DiskDetail::Data);
    disk->set_size(4000787030016);
    disk->set_status(box::ListAllDisksResponse::DiskDetail::READY);
    reply->add_disks()->set_model("<none>");
    return grpc::Status::OK;
  }
  grpc::Status AddDataDisk(grpc::ServerContext*, const box::AddDataDiskRequest* request, box::AddDataDiskResponse*) override {
    std::lock_guard lock(mu_);
    added_.push_back(*request);
    return grpc::Status::OK;
  }
  std::vector<box::AddDataDiskRequest> added() {
    std::lock_guard lock(mu_);
    return added_;
  }

 private:
  std::mutex mu_;
  std::vector<box::AddDataDiskRequest> added_;
};

class StandInVersion final : public hal::VersionInfoService::Service {
 public:
  grpc::Status Get(grpc::ServerContext*, const Empty*, hal::VersionInfo* reply) override {
    reply->set_version("1.4.2");
    return grpc::Status::OK;
  }
};

class Calls : public ::testing::Test {
 protected:
  void SetUp() override {
    register_definitions();
    target_ = "unix:" + dir_ + "/platform.sock";
    grpc::ServerBuilder builder;
    builder.AddListeningPort(target_, grpc::InsecureServerCredentials());
    builder.RegisterService(&hal_);
    builder.RegisterService(&disks_);
    builder.RegisterService(&version_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    channel_ = grpc::CreateChannel(target_, grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    channel_.reset();
    if (server_) server_->Shutdown();
  }

  static std::string to_json(const google::protobuf::Message& m) { return json::encode(m).value_or("<failed>"); }

  StandInHal hal_;
  StandInDataDisks disks_;
  StandInVersion version_;
  testsupport::TempDir tmp_{"qarn-sdk-call"};
  const std::string dir_ = tmp_.path().string();
  std::string target_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(Calls, FanConfigSetAndRead) {
  auto client = hal::HalService::NewStub(channel_);
  hal::SetFanConfigReq set;
  ASSERT_TRUE(sdk::bind(R"({"Percentage":55,"speedType":2})", *set.mutable_config()).has_value());
  hal::SetFanConfigResp set_reply;
  grpc::ClientContext set_context;
  grpc::Status status = client->SetFanConfig(&set_context, set, &set_reply);
  ASSERT_TRUE(status.ok()) << status_text(status);
  EXPECT_EQ(to_json(set_reply), "{}");

  hal::GetFanConfigResp reply;
  grpc::ClientContext context;
  status = client->GetFanConfig(&context, hal::GetFanConfigReq(), &reply);
  ASSERT_TRUE(status.ok()) << status_text(status);
  EXPECT_EQ(to_json(reply.config()), R"({"percentage":55,"speedType":2})");

  hal::FanRpm rpm;
  grpc::ClientContext rpm_context;
  ASSERT_TRUE(client->GetFanRpm(&rpm_context, Empty(), &rpm).ok());
  EXPECT_EQ(rpm.rpm(), 1200);
}

TEST_F(Calls, FailedCallsGiveTheirStatusText) {
  auto client = hal::HalService::NewStub(channel_);
  hal::SetFanConfigReq set;
  set.mutable_config()->set_percentage(150);
  hal::SetFanConfigResp reply;
  grpc::ClientContext context;
  grpc::Status status = client->SetFanConfig(&context, set, &reply);
  EXPECT_EQ(status_text(status), "rpc error: code = FailedPrecondition desc = percentage above 100");

  // A method that the stand-in does not implement.
  hal::PLedState led;
  grpc::ClientContext led_context;
  status = client->GetPLed(&led_context, Empty(), &led);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_TRUE(status_text(status).starts_with("rpc error: code = Unimplemented desc = ")) << status_text(status);

  // The service that the server does not hold at all, on the same connection.
  auto fans = hal::FanService::NewStub(channel_);
  hal::GetFanConfigResp fan_reply;
  grpc::ClientContext fan_context;
  status = fans->GetFanConfig(&fan_context, hal::GetFanConfigReq(), &fan_reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << status_text(status);
}

TEST_F(Calls, NoServerIsUnavailable) {
  auto channel = grpc::CreateChannel("unix:" + dir_ + "/nobody.sock", grpc::InsecureChannelCredentials());
  auto client = hal::HalService::NewStub(channel);
  hal::GetFanConfigResp reply;
  grpc::ClientContext context;
  grpc::Status status = client->GetFanConfig(&context, hal::GetFanConfigReq(), &reply);
  EXPECT_TRUE(status_text(status).starts_with("rpc error: code = Unavailable desc = ")) << status_text(status);
  EXPECT_FALSE(reply.has_config());
}

TEST_F(Calls, DataDisks) {
  auto client = box::DataDiskService::NewStub(channel_);
  box::ListAllDisksResponse list;
  grpc::ClientContext list_context;
  ASSERT_TRUE(client->ListAllDisks(&list_context, box::ListAllDisksRequest(), &list).ok());
  EXPECT_EQ(to_json(list), R"({"disks":[{"type":2,"size":4000787030016,"status":3},{"model":"\u003cnone\u003e"}]})");

  // The optional password travels as set-and-empty, or not at all.
  for (const char* body : {R"({"id":"x"})", R"({"ID":"x","password":""})"}) {
    box::AddDataDiskRequest request;
    ASSERT_TRUE(sdk::bind(body, request).has_value());
    box::AddDataDiskResponse reply;
    grpc::ClientContext context;
    ASSERT_TRUE(client->AddDataDisk(&context, request, &reply).ok());
  }
  std::vector<box::AddDataDiskRequest> added = disks_.added();
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].id(), "x");
  EXPECT_FALSE(added[0].has_password());
  EXPECT_EQ(added[1].id(), "x");
  EXPECT_TRUE(added[1].has_password());
  EXPECT_EQ(added[1].password(), "");
}

TEST_F(Calls, Version) {
  auto client = hal::VersionInfoService::NewStub(channel_);
  hal::VersionInfo reply;
  grpc::ClientContext context;
  ASSERT_TRUE(client->Get(&context, Empty(), &reply).ok());
  EXPECT_EQ(to_json(reply), R"({"version":"1.4.2"})");
}

}  // namespace
}  // namespace qarn::sdk
