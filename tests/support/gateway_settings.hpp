#pragma once
// The gateway package's settings pointed at the tests' shared certificates and at a gateway
// socket of the test's own, with no gateway address taken from the environment. Header-only; the
// test links qarn_sdkgateway and qarn_testsupport.
#include <filesystem>
#include <optional>

#include "sdk/sdkgateway/sdkgateway.hpp"
#include "tests/support/certs.hpp"
#include "tests/support/temp_dir.hpp"

namespace qarn::testsupport {

class GatewaySettings {
 public:
  explicit GatewaySettings(const std::filesystem::path& socket) {
    const auto& certs = shared_certs();
    sdkgateway::CAPath = certs.ca_crt.string();
    sdkgateway::APPCertPath = certs.app_crt.string();
    sdkgateway::APPKeyPath = certs.app_key.string();
    sdkgateway::RuntimeSocketPath = "unix://" + socket.string();
  }

 private:
  // A test may set it; it is as before once the test ends.
  ScopedEnv no_address_{"QARNAPP_API_GATEWAY_ADDRESS", std::nullopt};
};

}  // namespace qarn::testsupport
