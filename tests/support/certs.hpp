#pragma once
// Certificates for the gateway connection, made with openssl.
#include <filesystem>

#include "libs/errors/errors.hpp"

namespace qarn::testsupport {

struct Certs {
  std::filesystem::path ca_crt, ca_key;            // the device's authority
  std::filesystem::path app_crt, app_key;          // the application's client pair
  std::filesystem::path server_crt, server_key;    // the gateway, named gateway.qarnapp.test only
  std::filesystem::path foreign_ca_crt;            // another authority
  std::filesystem::path foreign_server_crt, foreign_server_key;  // a gateway issued by it
};
Result<Certs> make_certs(const std::filesystem::path& dir);

// One set for the whole test program, made on first use (openssl takes a while); a program that
// cannot make them ends at once with the reason.
const Certs& shared_certs();

// Copies the lab's three files (box.crt, app.crt, app.key) into dir from certs.
void install_app_certs(const Certs& certs, const std::filesystem::path& dir);

}  // namespace qarn::testsupport
