#pragma once
// PEM files of the gateway connection, checked with OpenSSL before gRPC sees them.
#include <string>

#include "libs/errors/errors.hpp"

namespace qarn::sdkgateway::detail {

struct KeyPair {
  std::string chain_pem;  // the certificate, then any chain that followed it
  std::string key_pem;
};

// The certificate file's certificates and the key file's first private key, which must belong
// to the first certificate.
Result<KeyPair> load_key_pair(const std::string& cert_path, const std::string& key_path);

// Every certificate of the file that parses, re-encoded; fails when there is none.
Result<std::string> load_certificate_pool(const std::string& path);

// The same checks of texts already read; the paths only name the files in the errors.
Result<KeyPair> key_pair_from_pem(const std::string& cert_text, const std::string& key_text,
                                  const std::string& cert_path, const std::string& key_path);
Result<std::string> certificate_pool_from_pem(const std::string& text, const std::string& path);

}  // namespace qarn::sdkgateway::detail
