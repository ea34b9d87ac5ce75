#pragma once
// Certificates made with openssl: the gateway connection's, and a test authority for an HTTPS peer.
#include <filesystem>
#include <string>
#include <vector>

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

// An authority (ca.crt) and a server certificate signed by it for `host` and 127.0.0.1, in dir.
struct TestCa {
  std::filesystem::path ca_crt;
  std::filesystem::path server_crt;
  std::filesystem::path server_key;
};
Result<TestCa> make_test_ca(const std::filesystem::path& dir, const std::string& host);

// <name>.crt and <name>.key in dir: self-signed for /CN=<subject> with the given -addext values,
// or signed by the authority <ca>.crt/<ca>.key in dir with an extension file's text (the subject
// then defaults to the name).
Result<void> make_self_signed(const std::filesystem::path& dir, const std::string& name, const std::string& subject,
                              const std::vector<std::string>& extensions);
Result<void> make_leaf(const std::filesystem::path& dir, const std::string& name, const std::string& ca,
                       const std::string& extensions, const std::string& subject = "");

// Copies the lab's three files (box.crt, app.crt, app.key) into dir from certs.
void install_app_certs(const Certs& certs, const std::filesystem::path& dir);

}  // namespace qarn::testsupport
