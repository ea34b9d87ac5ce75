// A process's control-group file as cidwatch reads it for the container id.
#include <sys/mman.h>
#include <unistd.h>

#include "cidwatch/cidwatch.hpp"
#include "cidwatch/detail/encode.hpp"
#include "cidwatch/detail/scan.hpp"
#include "fuzz/support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qarn;
  // One file in memory for the whole run, refilled for each input.
  static const int kFd = ::memfd_create("cgroup", MFD_CLOEXEC);
  static const std::string kPath = "/proc/self/fd/" + std::to_string(kFd);
  if (kFd < 0 || ::ftruncate(kFd, 0) != 0) return 0;
  for (std::size_t done = 0; done < size;) {
    ssize_t n = ::pwrite(kFd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) return 0;
    done += static_cast<std::size_t>(n);
  }
  if (auto id = cidwatch::detail::extractContainerID(kPath)) {
    (void)cidwatch::detail::isNumeric(*id);
    cidwatch::ContainerMap map{{"1", *id}};
    (void)cidwatch::detail::encode_process_map(map);
  }
  return 0;
}
