#include "backend/pprofsock/detail/cpu_profile.hpp"

#include <gperftools/profiler.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

namespace qarn::pprofsock::detail {
namespace {

using std::chrono::steady_clock;

const std::string kNotEnabled = "Could not enable CPU profiling: ";
const std::string kNotRead = "Could not read the CPU profile: ";

std::mutex cpu_mu;  // one CPU profile at a time: the profiler is the process's own

// The profiler writes its output from the SIGPROF handler, on whatever thread the signal hits,
// and that thread may hold any lock of the process, the allocator's among them. So the output
// goes to an anonymous file in memory: a write to it waits on no reader and no disk, and it is
// read only once the profiler has stopped.
class MemoryFile {
 public:
  MemoryFile() = default;
  ~MemoryFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  Result<void> make() {
    fd_ = ::memfd_create("qarn-cpu-profile", MFD_CLOEXEC);
    if (fd_ < 0) return fail(std::string("memfd_create: ") + std::strerror(errno));
    return {};
  }

  // The profiler opens its output by name only.
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

  Result<std::string> read() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(kNotRead + std::strerror(errno));
    std::string data;
    try {
      data.resize(static_cast<std::size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
      return fail(kNotRead + "out of memory");
    }
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::pread(fd_, data.data() + done, data.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(kNotRead + std::strerror(errno));
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    data.resize(done);
    return data;
  }

 private:
  int fd_ = -1;
};

void wait_for_end(const std::stop_token& stop, steady_clock::time_point end) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  if (end == steady_clock::time_point::max()) never.wait(lock, stop, [] { return false; });
  else never.wait_until(lock, stop, end, [] { return false; });
}

}  // namespace

steady_clock::time_point profile_end(steady_clock::time_point now, long long seconds) {
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(steady_clock::time_point::max() - now).count();
  return seconds >= room ? steady_clock::time_point::max() : now + std::chrono::seconds(seconds);
}

Result<std::string> profile_cpu(long long seconds, std::stop_token stop) {
  std::unique_lock lock(cpu_mu, std::try_to_lock);
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  if (!lock.owns_lock() || state.enabled) return fail(kNotEnabled + "cpu profiling already in use");

  MemoryFile file;
  if (auto made = file.make(); !made)
    return fail(kNotEnabled + "cannot create a temporary file: " + made.error().message());
  if (ProfilerStart(file.path().c_str()) == 0) return fail(kNotEnabled + "the profiler did not start");
  wait_for_end(stop, profile_end(steady_clock::now(), seconds));
  ProfilerStop();
  return file.read();
}

}  // namespace qarn::pprofsock::detail
