#pragma once
// What test servers put between the engine and its sockets (web::TransportFactory): TLS, and
// connections that a handler takes over to write bytes no server would.
#include <string>
#include <string_view>

#include "libs/errors/errors.hpp"
#include "libs/web/web.hpp"

namespace qarn::testsupport {

// A TLS listener's own certificate and key, as PEM files.
struct TlsSettings {
  std::string certificate_chain_file;  // the certificate first, then any intermediates
  std::string private_key_file;
};

// engine.listen() over TLS (1.2 and later); fails at once when the certificate or the key cannot
// be loaded. The handshake counts toward the first request's header time.
Result<int> listen_tls(web::Engine& engine, std::string_view host, int port, const TlsSettings& tls);

// Plain sockets that a handler may take over with take_connection().
web::TransportFactory takeable_sockets();

// Takes the client's connection out of the engine: the caller owns the returned descriptor (in
// blocking mode) and writes the whole answer itself; the engine sends nothing more on it.
// Only for a connection of takeable_sockets(); anything the client sent after the request is
// lost.
Result<int> take_connection(web::Context& c);

}  // namespace qarn::testsupport
