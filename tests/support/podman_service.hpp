#pragma once
// A real engine for tests: podman's Docker-compatible service on a unix socket, with busybox
// containers. Needs root, podman and runc; available() says whether this machine has them.
#include <string>
#include <vector>

#include "libs/errors/errors.hpp"
#include "libs/exec/exec.hpp"

namespace qarn::testsupport {

inline constexpr const char* kBusyboxImage = "localhost/busybox:test";

class PodmanService {
 public:
  static bool available();
  // Imports the busybox image when missing (from the static busybox binary).
  static Result<void> ensure_image();

  // Serves at socket_path until destroyed; waits until the socket answers.
  static Result<PodmanService> start(std::string socket_path);
  PodmanService(PodmanService&& other) noexcept = default;
  PodmanService& operator=(PodmanService&&) = delete;
  ~PodmanService();  // stops the service and removes the containers started through it

  std::string address() const { return "unix://" + socket_path_; }

  // `podman run -d` of `sleep 1000` under a unique name made from prefix; the container's id.
  Result<std::string> run_sleeper(const std::string& name_prefix, const std::vector<std::string>& labels = {});
  Result<void> stop(const std::string& id);   // at once (sleep ignores SIGTERM as process 1)
  Result<void> start_again(const std::string& id);

 private:
  PodmanService(exec::Process service, std::string socket_path)
      : service_(std::move(service)), socket_path_(std::move(socket_path)) {}
  exec::Process service_;
  std::string socket_path_;
  std::vector<std::string> containers_;
};

}  // namespace qarn::testsupport
