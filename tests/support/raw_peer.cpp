/*
 * Takes the connection over from the engine on each GET, writes the given bytes unchanged through
 * send_all and closes it.
 */
#include "tests/support/raw_peer.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qarn::testsupport {

RawPeer::RawPeer(std::string answer) {
  served_.engine.silence_debug_lines();
  served_.engine.get("/*path", [answer = std::move(answer)](web::Context& c) {
    auto fd = take_connection(c);
    if (!fd) return c.text(500, fd.error().message());
    (void)send_all(*fd, answer);
    ::close(*fd);
  });
  served_.start_takeable();
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a vanished peer an error return instead of a SIGPIPE; a short send goes
    // round the loop again.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace qarn::testsupport
