#pragma once
// A loopback peer that answers every GET with bytes the test chooses, written on the connection
// as they stand and then closed: for answers that break off where no server would. The engine
// reads the request; the route takes the connection over to write the answer.
#include <string>
#include <string_view>

#include "tests/support/web_client.hpp"

namespace qarn::testsupport {

class RawPeer {
 public:
  explicit RawPeer(std::string answer);
  std::string url() const { return served_.url("/"); }

 private:
  Served served_;
};

// Writes all of bytes to a blocking socket; false when the peer went away first.
bool send_all(int fd, std::string_view bytes);

}  // namespace qarn::testsupport
