// The gateway connection's PEM files: a certificate file and a key file (the input, split at
// the first line "== key"), and the certificate-authority pool (the whole input).
#include "fuzz/support.hpp"
#include "sdk/sdkgateway/detail/pem.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qarn;
  std::string_view input = fuzz::text(data, size);
  std::string_view cert = input, key;
  if (auto at = input.find("\n== key\n"); at != std::string_view::npos) {
    cert = input.substr(0, at + 1);
    key = input.substr(at + 8);
  }
  (void)sdkgateway::detail::key_pair_from_pem(std::string(cert), std::string(key), "client.crt", "client.key");
  (void)sdkgateway::detail::certificate_pool_from_pem(std::string(input), "ca.crt");
  return 0;
}
