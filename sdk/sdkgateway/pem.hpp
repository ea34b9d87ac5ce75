#pragma once
// PEM files of the gateway connection, checked with OpenSSL before gRPC sees them.
#include <string>

#include "libs/errors/errors.hpp"

namespace qarn::sdkgateway {

struct KeyPair {
  std::string chain_pem;  // the certificate, then any chain that followed it
  std::string key_pem;
};

// The certificate file's certificates and the key file's first private key, which must belong
// to the first certificate.
Result<KeyPair> load_key_pair(const std::string& cert_path, const std::string& key_path);

// Every certificate of the file that parses, re-encoded; fails when there is none.
Result<std::string> load_certificate_pool(const std::string& path);

}  // namespace qarn::sdkgateway
