#include "backend/pprofsock/detail/cpu_profile.hpp"

#include <fcntl.h>
#include <gperftools/profiler.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace qarn::pprofsock::detail {
namespace {

using std::chrono::steady_clock;

const std::string kNotEnabled = "Could not enable CPU profiling: ";

std::mutex cpu_mu;  // one CPU profile at a time: the profiler is the process's own

// The profiler writes its output from the SIGPROF handler, on whatever thread the signal hits, and
// ends the process when a write fails. Its writes go to a pipe, which a full disk cannot fail;
// the threads that drain the pipe or wait on the profile keep SIGPROF blocked, so that a handler
// never waits for room in the pipe on the very thread that would make it.
class SigprofBlocked {
 public:
  SigprofBlocked() {
    sigset_t prof;
    sigemptyset(&prof);
    sigaddset(&prof, SIGPROF);
    pthread_sigmask(SIG_BLOCK, &prof, &saved_);
  }
  ~SigprofBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SigprofBlocked(const SigprofBlocked&) = delete;
  SigprofBlocked& operator=(const SigprofBlocked&) = delete;

 private:
  sigset_t saved_;
};

// A named pipe in a directory, open for reading. Its name goes as soon as the profiler has
// opened it; the pipe lives on in the two open ends.
class NamedPipe {
 public:
  NamedPipe() = default;
  NamedPipe(const NamedPipe&) = delete;
  NamedPipe& operator=(const NamedPipe&) = delete;
  ~NamedPipe() {
    unlink();
    if (fd_ >= 0) ::close(fd_);
  }

  Result<void> make(const std::string& dir) {
    static std::atomic<unsigned> serial{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string path = dir + "/qarn-cpu-profile-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
      if (::mkfifo(path.c_str(), 0600) != 0) {
        if (errno == EEXIST) continue;
        return fail("mkfifo " + path + ": " + std::strerror(errno));
      }
      path_ = std::move(path);
      // Without waiting for a writer; reads block once one has come (see drain()).
      fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd_ < 0) return fail("open " + path_ + ": " + std::strerror(errno));
      return {};
    }
    return fail("no free name in " + dir);
  }

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  void unlink() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Reads the pipe on a thread of its own, from go() until every writer has closed it.
class Drain {
 public:
  explicit Drain(int fd) : fd_(fd) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  ~Drain() {
    if (!thread_.joinable()) return;
    set(State::kAbandoned);
    thread_.join();
  }
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  bool running() const { return thread_.joinable(); }

  // The profiler has the pipe open for writing: read it to its end.
  void go() {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    set(State::kReading);
  }

  // Waits for the end of the pipe; the profile, or why it was lost.
  Result<std::string> finish() {
    thread_.join();
    if (out_of_memory_) return fail("Could not read the CPU profile: out of memory");
    return std::move(data_);
  }

 private:
  enum class State { kWaiting, kReading, kAbandoned };

  void set(State state) {
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::kWaiting) state_ = state;
    }
    changed_.notify_one();
  }

  void run() {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return state_ != State::kWaiting; });
      if (state_ == State::kAbandoned) return;
    }
    std::array<char, 16384> buffer;
    for (;;) {
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (out_of_memory_) continue;  // still drained, or the profiler would wait for room for ever
      try {
        data_.append(buffer.data(), static_cast<std::size_t>(n));
      } catch (const std::bad_alloc&) {
        out_of_memory_ = true;
        std::string().swap(data_);
      }
    }
  }

  int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::kWaiting;
  std::string data_;
  bool out_of_memory_ = false;
  std::thread thread_;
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

Result<std::string> profile_cpu(long long seconds, const std::string& temp_dir, std::stop_token stop) {
  std::unique_lock lock(cpu_mu, std::try_to_lock);
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  if (!lock.owns_lock() || state.enabled) return fail(kNotEnabled + "cpu profiling already in use");

  SigprofBlocked here_and_in_the_drain;
  NamedPipe pipe;
  if (auto made = pipe.make(temp_dir); !made)
    return fail(kNotEnabled + "cannot create a temporary file: " + made.error().message());
  Drain drain(pipe.fd());
  if (!drain.running()) return fail(kNotEnabled + "cannot start a thread to read the profile");
  const bool started = ProfilerStart(pipe.path().c_str()) != 0;
  pipe.unlink();
  if (!started) return fail(kNotEnabled + "the profiler did not start");
  drain.go();
  wait_for_end(stop, profile_end(steady_clock::now(), seconds));
  ProfilerStop();
  return drain.finish();
}

}  // namespace qarn::pprofsock::detail
