/*
 * Makes short-lived EC certificates by running the openssl program and keeps the results under
 * plain names in one folder. An authority is a self-signed certificate; a leaf is a request that
 * an authority from the same folder then signs, so authorities come first. make_certs and
 * make_test_ca combine the two kinds, and shared_certs keeps one finished set for the process. The
 * first openssl run that fails stops the sequence, and its error goes back to the caller.
 */
#include "tests/support/certs.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qarn::testsupport {
namespace fs = std::filesystem;

namespace {

Result<void> make_authority(const fs::path& dir, const std::string& name) {
  return make_self_signed(dir, name, name,
                          {"basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign"});
}

}  // namespace

Result<void> make_self_signed(const fs::path& dir, const std::string& name, const std::string& subject,
                              const std::vector<std::string>& extensions) {
  // -nodes leaves the key unencrypted, so openssl asks for no passphrase.
  std::vector<std::string> argv{"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                "ec_paramgen_curve:P-256", "-nodes", "-keyout", (dir / (name + ".key")).string(),
                                "-out", (dir / (name + ".crt")).string(), "-days", "2", "-subj", "/CN=" + subject};
  // Two extensions add four arguments, with -addext before each value.
  for (const auto& e : extensions) argv.insert(argv.end(), {"-addext", e});
  auto r = run(argv);
  if (!r) return fail(r.error());
  return {};
}

Result<void> make_leaf(const fs::path& dir, const std::string& name, const std::string& ca,
                       const std::string& extensions, const std::string& subject) {
  const auto key = dir / (name + ".key");
  const auto csr = dir / (name + ".csr");
  const auto ext = dir / (name + ".ext");
  // The temporary stream closes at the end of this statement, so the text is written out before
  // openssl reads it as -extfile.
  std::ofstream(ext) << extensions;
  auto req = run({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-keyout", key.string(), "-out", csr.string(), "-subj", "/CN=" + (subject.empty() ? name : subject)});
  if (!req) return fail(req.error());
  // The extensions come from the file, as x509 -req does not take them from the request by itself;
  // -CAcreateserial makes the authority's serial file if there is none yet.
  auto sign = run({"/usr/bin/openssl", "x509", "-req", "-in", csr.string(), "-CA", (dir / (ca + ".crt")).string(),
                   "-CAkey", (dir / (ca + ".key")).string(), "-CAcreateserial", "-out",
                   (dir / (name + ".crt")).string(), "-days", "2", "-extfile", ext.string()});
  if (!sign) return fail(sign.error());
  return {};
}

Result<Certs> make_certs(const fs::path& dir) {
  fs::create_directories(dir);
  for (const char* ca : {"box-ca", "foreign-ca"}) {
    if (auto r = make_authority(dir, ca); !r) return fail(r.error());
  }
  const std::string server_ext = "subjectAltName=DNS:gateway.qarnapp.test\nextendedKeyUsage=serverAuth\n";
  const std::string client_ext = "subjectAltName=DNS:qarn-lab\nextendedKeyUsage=clientAuth\n";
  if (auto r = make_leaf(dir, "gateway", "box-ca", server_ext); !r) return fail(r.error());
  if (auto r = make_leaf(dir, "app", "box-ca", client_ext); !r) return fail(r.error());
  // Same extensions as the gateway's, server name included, but another issuer: a client that
  // trusts box-ca alone has to refuse it for its chain.
  if (auto r = make_leaf(dir, "foreign-gateway", "foreign-ca", server_ext); !r) return fail(r.error());
  return Certs{
      .ca_crt = dir / "box-ca.crt",
      .ca_key = dir / "box-ca.key",
      .app_crt = dir / "app.crt",
      .app_key = dir / "app.key",
      .server_crt = dir / "gateway.crt",
      .server_key = dir / "gateway.key",
      .foreign_ca_crt = dir / "foreign-ca.crt",
      .foreign_server_crt = dir / "foreign-gateway.crt",
      .foreign_server_key = dir / "foreign-gateway.key",
  };
}

const Certs& shared_certs() {
  // Initialised before kMade, which is made inside it, and destroyed after it.
  static const TempDir kDir("qarn-certs");
  static const Certs kMade = [] {
    auto c = make_certs(kDir.path());
    if (!c) {
      std::fprintf(stderr, "cannot make the test certificates: %s\n", c.error().message().c_str());
      std::abort();
    }
    return *c;
  }();
  return kMade;
}

// dir must exist already: nothing here creates it, unlike in make_certs.
Result<TestCa> make_test_ca(const fs::path& dir, const std::string& host) {
  if (auto r = make_authority(dir, "ca"); !r) return fail(r.error());
  const std::string ext = "subjectAltName=DNS:" + host + ",IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
  if (auto r = make_leaf(dir, "server", "ca", ext, host); !r) return fail(r.error());
  return TestCa{dir / "ca.crt", dir / "server.crt", dir / "server.key"};
}

// Existing copies are replaced; a copy that fails throws fs::filesystem_error, as there is no
// Result to carry it.
void install_app_certs(const Certs& certs, const fs::path& dir) {
  fs::create_directories(dir);
  const auto opt = fs::copy_options::overwrite_existing;
  fs::copy_file(certs.ca_crt, dir / "box.crt", opt);
  fs::copy_file(certs.app_crt, dir / "app.crt", opt);
  fs::copy_file(certs.app_key, dir / "app.key", opt);
}

}  // namespace qarn::testsupport
