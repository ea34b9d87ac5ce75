#pragma once
// A scripted container engine for tests and benchmarks: the few Docker Engine API calls the lab
// makes, served by the web engine on a unix socket, with statistics streams that the test feeds
// line by line. It covers what a real engine will not produce (malformed lines, zero process
// counts, odd figures).
#include <memory>
#include <string>
#include <vector>

namespace qarn::testsupport {

struct FakeContainer {
  std::string id = {};
  std::vector<std::string> names = {};
  std::string labels = "{}";  // Config.Labels as JSON text
  int inspect_status = 200;
  int stats_status = 200;
  // Sent at once on every stream opened for the container, each followed by a line end.
  std::vector<std::string> lines = {};
  bool end_after_lines = false;  // the stream ends after them
};

class FakeEngine {
 public:
  // Listens at socket_path (replacing a stale file). api_version: the "Api-Version" of its
  // "/_ping" answer; empty sends none.
  explicit FakeEngine(std::string socket_path, std::string api_version = "1.41");
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  std::string address() const;  // "unix://<socket_path>"

  void set_running(std::vector<FakeContainer> containers);
  void set_listing_status(int status);  // other than 200: the listing fails with that status

  // Bytes sent as they stand on every open stream of the container; the number of such streams.
  int send(const std::string& id, const std::string& bytes);
  int send_line(const std::string& id, const std::string& line) { return send(id, line + "\n"); }
  // Ends every open stream of the container.
  void end(const std::string& id);

  int streams_opened(const std::string& id) const;  // answered with 200, ever
  int streams_open(const std::string& id) const;    // not yet closed by either side
  std::vector<std::string> requests() const;        // request targets, in arrival order

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qarn::testsupport
