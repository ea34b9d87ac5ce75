/*
 * Turns PEM files into checked PEM text for gRPC's credentials: a certificate chain with its
 * private key, or a pool of root certificates. The functions that take paths read the files and
 * pass the texts on to the _from_pem functions, where the checks are. Certificates are split out,
 * parsed and written again, so text around the blocks does not reach the result. OpenSSL keeps its
 * errors in a queue per thread, which is emptied after a failure so that a later message does not
 * report an old reason.
 */
#include "sdk/sdkgateway/detail/pem.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace qarn::sdkgateway::detail {
namespace {

// The free function is part of the type, so the smart pointers below need no deleter argument when
// they are made, and its return value, such as that of BIO_free, is dropped.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;

// Reads in pieces: a file of 10000 bytes comes as 4096, 4096 and 1808, then 0 ends the loop. An
// empty file is no error here; the callers fail later, when they find no PEM data.
Result<std::string> read_file(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return fail("open " + path + ": " + std::strerror(errno));
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
  // fread returns 0 at the end and on an error alike; only ferror tells them apart. On Linux a
  // folder can be opened and fails here.
  if (std::ferror(f.get())) return fail("read " + path + ": " + std::strerror(errno));
  return out;
}

// The type is the label of the BEGIN line, such as "CERTIFICATE". The header is not kept, so the
// bytes of a block encrypted by way of its header are still encrypted.
struct Block {
  std::string type;
  std::string der;
};

// Every PEM block of the text, in order; what is not PEM is skipped.
std::vector<Block> pem_blocks(const std::string& text) {
  std::vector<Block> blocks;
  // The BIO reads the text in place without copying it, so the text must outlive it.
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    blocks.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))});
    // Each successful read allocates these three for the caller; the block above holds copies.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of input is reported as an error
  return blocks;
}

// d2i_X509 moves the pointer it is given, hence the local p. On failure the result is null and the
// reason stays in OpenSSL's queue for the caller to report or clear.
X509Ptr parse_certificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string to_pem(X509* cert) {
  Bio out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), cert);
  char* data = nullptr;
  // The data still belongs to the BIO, so it is copied before the BIO is freed on return.
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Takes the earliest queued error, usually the closest to the cause, and drops the others.
std::string openssl_reason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "malformed data";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// An encrypted key is refused at once: without a callback OpenSSL would ask for its passphrase
// on the terminal and wait.
int no_passphrase(char*, int, int, void*) { return -1; }

// The size is compared first because the subtraction would wrap for a shorter s: "KEY" has 3
// characters and " PRIVATE KEY" 12, and substr would throw.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Result<KeyPair> load_key_pair(const std::string& cert_path, const std::string& key_path) {
  auto cert_text = read_file(cert_path);
  if (!cert_text) return fail(cert_text.error());
  auto key_text = read_file(key_path);
  if (!key_text) return fail(key_text.error());
  return key_pair_from_pem(*cert_text, *key_text, cert_path, key_path);
}

Result<std::string> load_certificate_pool(const std::string& path) {
  auto text = read_file(path);
  if (!text) return fail(text.error());
  return certificate_pool_from_pem(*text, path);
}

Result<KeyPair> key_pair_from_pem(const std::string& cert_text, const std::string& key_text,
                                  const std::string& cert_path, const std::string& key_path) {
  KeyPair pair;
  X509Ptr leaf;
  for (const auto& b : pem_blocks(cert_text)) {
    if (b.type != "CERTIFICATE") continue;
    auto cert = parse_certificate(b.der);
    // One broken certificate fails the whole chain, unlike in the pool below, where it is left
    // out.
    if (!cert) return fail("tls: failed to parse certificate of " + cert_path + ": " + openssl_reason());
    pair.chain_pem += to_pem(cert.get());
    if (!leaf) leaf = std::move(cert);
  }
  if (!leaf) return fail("tls: no certificate PEM data in " + cert_path);

  const Block* key_block = nullptr;
  const auto key_blocks = pem_blocks(key_text);
  for (const auto& b : key_blocks) {
    // Matches "RSA PRIVATE KEY" and "EC PRIVATE KEY" as well as the plain label. "ENCRYPTED
    // PRIVATE KEY" passes too and is refused when it is parsed.
    if (b.type == "PRIVATE KEY" || ends_with(b.type, " PRIVATE KEY")) {
      key_block = &b;
      break;
    }
  }
  if (!key_block) return fail("tls: no private key PEM data in " + key_path);
  // The block found above only decides which error is given; OpenSSL searches the whole text again
  // and picks the decoder by the label.
  Bio key_bio(BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_passphrase, nullptr));
  if (!key) return fail("tls: failed to parse private key of " + key_path + ": " + openssl_reason());
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return fail("tls: private key of " + key_path + " does not match the certificate of " + cert_path);
  }
  Bio out(BIO_new(BIO_s_mem()));
  // Without a cipher the key is written unencrypted, as PKCS#8, so an "RSA PRIVATE KEY" comes out
  // as "PRIVATE KEY".
  PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  pair.key_pem.assign(data, static_cast<std::size_t>(n));
  return pair;
}

Result<std::string> certificate_pool_from_pem(const std::string& text, const std::string& path) {
  std::string roots;
  for (const auto& b : pem_blocks(text)) {
    if (b.type != "CERTIFICATE") continue;
    if (auto cert = parse_certificate(b.der)) roots += to_pem(cert.get());
    else ERR_clear_error();  // like any pool, a certificate that does not parse is left out
  }
  if (roots.empty()) return fail("no certificate found in the certificate-authority file " + path);
  return roots;
}

}  // namespace qarn::sdkgateway::detail
