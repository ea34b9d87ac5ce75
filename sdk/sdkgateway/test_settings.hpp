#pragma once
// For the module's tests: the package's settings pointed at the tests' shared certificates and at
// a gateway socket of the test's own, with no gateway address taken from the environment.
#include <filesystem>
#include <optional>

#include "sdk/sdkgateway/sdkgateway.hpp"
#include "tests/support/certs.hpp"
#include "tests/support/temp_dir.hpp"

namespace qarn::sdkgateway {

class TestSettings {
 public:
  explicit TestSettings(const std::filesystem::path& socket) {
    const auto& certs = testsupport::shared_certs();
    CAPath = certs.ca_crt.string();
    APPCertPath = certs.app_crt.string();
    APPKeyPath = certs.app_key.string();
    RuntimeSocketPath = "unix://" + socket.string();
  }

 private:
  // A test may set it; it is as before once the test ends.
  testsupport::ScopedEnv no_address_{"QARNAPP_API_GATEWAY_ADDRESS", std::nullopt};
};

}  // namespace qarn::sdkgateway
