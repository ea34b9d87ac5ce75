#pragma once
// Stand-ins of the platform services that the lab calls, built on the generated server classes.
// Each method is scripted: it answers a given reply or fails with a given status, and keeps every
// request it got together with the call's metadata. Host them with a Gateway (standin_gateway.hpp).
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include "common/box.grpc.pb.h"
#include "sys/hal.grpc.pb.h"
#include "sys/package_manager.grpc.pb.h"

namespace qarn::testsupport {

// Metadata keys are lower case on the wire; a key sent twice keeps both values.
using Metadata = std::multimap<std::string, std::string>;

template <class Request, class Reply>
class Method {
 public:
  struct Call {
    Request request;
    Metadata metadata;
  };

  // From now on every call answers this reply.
  void answer(Reply reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
    status_ = grpc::Status::OK;
  }
  // From now on every call fails with this status, until answer() is called.
  void fail(grpc::StatusCode code, std::string message) {
    std::lock_guard lock(mu_);
    status_ = grpc::Status(code, std::move(message));
  }
  Reply reply() const {
    std::lock_guard lock(mu_);
    return reply_;
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::size_t call_count() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  // From now on runs on every call before it is answered, so that a test sees what the
  // service sees while a call is open.
  void on_call(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

  grpc::Status serve(grpc::ServerContext* context, const Request& request, Reply* reply) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = hook_;
    }
    if (hook) hook();
    Metadata metadata;
    for (const auto& [key, value] : context->client_metadata())
      metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    std::lock_guard lock(mu_);
    calls_.push_back({request, std::move(metadata)});
    if (!status_.ok()) return status_;
    *reply = reply_;
    return grpc::Status::OK;
  }

 private:
  mutable std::mutex mu_;
  Reply reply_;
  grpc::Status status_;
  std::vector<Call> calls_;
  std::function<void()> hook_;
};

// The hardware-abstraction service. A successful SetFanConfig becomes the configuration that
// GetFanConfig answers from then on, as on the device. Methods not listed answer UNIMPLEMENTED.
class HalStandin final : public cloud::drowsel::apis::sys::HalService::Service {
 public:
  using FanConfigReq = cloud::drowsel::apis::sys::GetFanConfigReq;
  using FanConfigResp = cloud::drowsel::apis::sys::GetFanConfigResp;
  using SetReq = cloud::drowsel::apis::sys::SetFanConfigReq;
  using SetResp = cloud::drowsel::apis::sys::SetFanConfigResp;
  using FanRpm = cloud::drowsel::apis::sys::FanRpm;

  Method<FanConfigReq, FanConfigResp> get_fan_config;
  Method<SetReq, SetResp> set_fan_config;
  Method<google::protobuf::Empty, FanRpm> get_fan_rpm;

  grpc::Status GetFanConfig(grpc::ServerContext* c, const FanConfigReq* q, FanConfigResp* r) override;
  grpc::Status SetFanConfig(grpc::ServerContext* c, const SetReq* q, SetResp* r) override;
  grpc::Status GetFanRpm(grpc::ServerContext* c, const google::protobuf::Empty* q, FanRpm* r) override;
};

// The data-disk service behind the gateway.
class DataDiskStandin final : public cloud::drowsel::apis::common::DataDiskService::Service {
 public:
  using ListReq = cloud::drowsel::apis::common::ListAllDisksRequest;
  using ListResp = cloud::drowsel::apis::common::ListAllDisksResponse;
  using AddReq = cloud::drowsel::apis::common::AddDataDiskRequest;
  using AddResp = cloud::drowsel::apis::common::AddDataDiskResponse;
  using RemoveReq = cloud::drowsel::apis::common::RemoveDataDiskRequest;
  using RemoveResp = cloud::drowsel::apis::common::RemoveDataDiskResponse;

  Method<ListReq, ListResp> list_all_disks;
  Method<AddReq, AddResp> add_data_disk;
  Method<RemoveReq, RemoveResp> remove_data_disk;

  grpc::Status ListAllDisks(grpc::ServerContext* c, const ListReq* q, ListResp* r) override;
  grpc::Status AddDataDisk(grpc::ServerContext* c, const AddReq* q, AddResp* r) override;
  grpc::Status RemoveDataDisk(grpc::ServerContext* c, const RemoveReq* q, RemoveResp* r) override;
};

// The package manager behind the gateway.
class PackageManagerStandin final : public cloud::drowsel::apis::sys::PackageManager::Service {
 public:
  using QueryReq = cloud::drowsel::apis::sys::QueryApplicationRequest;
  using QueryResp = cloud::drowsel::apis::sys::QueryApplicationResponse;

  Method<QueryReq, QueryResp> query_application;

  grpc::Status QueryApplication(grpc::ServerContext* c, const QueryReq* q, QueryResp* r) override;
};

// What the stand-in programs answer: a fan in smart mode at 1200 rpm; a system disk and a data
// disk; four applications, three of them installed.
void script_samples(HalStandin& hal);
void script_samples(DataDiskStandin& disks);
void script_samples(PackageManagerStandin& packages);

}  // namespace qarn::testsupport
