/*
 * Starts child processes with posix_spawn and follows them to their end. Both entry points go
 * through spawn, which finds the executable, wires the three standard streams and sets up signals
 * and environment. run then loops over poll, collecting output while it watches for the child's
 * exit, the deadline and a stop, and reaps the child last. start instead hands the pid to a
 * Process, which reaps on demand or when it is destroyed. Throughout, a pid is signalled only
 * before it is reaped, because the kernel may give the number to another process afterwards.
 */
#include "libs/exec/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

namespace qarn::exec {
namespace {

// Closes a descriptor once, on every path.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  // Takes ownership of the new descriptor after closing the old one. A failed system call's -1 can
  // be passed straight in and leaves the object not open.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

std::string errno_text(int err) { return std::strerror(err); }

// Sets err only when it returns false.
bool is_executable(const std::string& path, int& err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    err = errno;
    return false;
  }
  // Needed because execute permission on a directory means it may be searched, so access below
  // would accept one.
  if (S_ISDIR(st.st_mode)) {
    err = EISDIR;
    return false;
  }
  if (::access(path.c_str(), X_OK) != 0) {
    err = errno;
    return false;
  }
  return true;
}

Error not_found(std::string_view name, std::string_view why) {
  return Error("exec: \"" + std::string(name) + "\": " + std::string(why));
}

// Turns a wait status into the message of a run error: exit code 3 gives "exit status 3", and
// SIGTERM, which strsignal calls "Terminated", gives "signal: terminated".
std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    std::string text = name ? name : "signal " + std::to_string(WTERMSIG(status));
    // The cast to unsigned char matters: tolower is undefined for negative values other than EOF.
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return "signal: " + text;
  }
  return "unknown wait status " + std::to_string(status);
}

// Blocks until the child ends and frees its pid. A signal handler can interrupt the wait, hence
// the retry on EINTR.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Owns the spawn attributes and file actions so that every exit path destroys them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // A copy would destroy the same attributes and actions a second time.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

// A name with a slash skips PATH and reports the precise reason it cannot run. In a search, the
// reasons for single directories are dropped and one general message covers them all, an empty
// name included.
Result<std::string> look_path(std::string_view name) {
  int err = 0;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (is_executable(path, err)) return path;
    return fail(not_found(name, errno_text(err)));
  }
  if (!name.empty()) {
    const char* env = std::getenv("PATH");
    std::string_view dirs = env ? env : "";
    while (true) {
      // With "/a:/b" the first round takes "/a" and cuts the prefix up to the colon. The second
      // finds no colon, so substr takes the whole rest, "/b", and the loop ends after trying it.
      auto colon = dirs.find(':');
      std::string_view dir = dirs.substr(0, colon);
      // A relative entry would run whatever the working directory holds.
      if (!dir.empty() && dir.front() == '/') {
        std::string path = std::string(dir) + "/" + std::string(name);
        if (is_executable(path, err)) return path;
      }
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  return fail(not_found(name, "executable file not found in $PATH"));
}

namespace {

// Where a child's standard output or error goes: a descriptor of ours, else the named file
// (the null device when no name is given).
struct Sink {
  int fd = -1;
  const std::string* file = nullptr;
};

// Adds the action that fills target in the child. The dup2 copy loses close-on-exec, so the pipe
// survives as stream 1 or 2 although the original descriptor does not.
void direct(posix_spawn_file_actions_t& actions, int target, const Sink& sink) {
  if (sink.fd >= 0) posix_spawn_file_actions_adddup2(&actions, sink.fd, target);
  else if (sink.file && !sink.file->empty())
    posix_spawn_file_actions_addopen(&actions, target, sink.file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  else posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
}

// The inherited environment with the command's changes.
std::vector<std::string> environment(const std::vector<std::string>& changes) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    // Drops each inherited entry that a change names, whether the change sets or removes it; the
    // settings are added back below.
    if (std::ranges::none_of(changes, [&](const std::string& c) { return name_of(c) == name_of(entry); }))
      out.emplace_back(entry);
  }
  // The last change of a name wins.
  for (auto c = changes.begin(); c != changes.end(); ++c) {
    const bool changed_later =
        std::any_of(c + 1, changes.end(), [&](const std::string& later) { return name_of(later) == name_of(*c); });
    // A bare name has done its work by hiding the inherited entry, so it is not copied. For
    // {"A=1", "A"} the first is overruled by the second and the second has no "=", which leaves A
    // unset.
    if (!changed_later && c->find('=') != std::string::npos) out.push_back(*c);
  }
  return out;
}

// Builds the null-terminated array that posix_spawn expects. The pointers refer into strings,
// which must therefore outlive the result and stay unchanged.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Returns as soon as the child is started; the caller must reap the pid. With own_group the child
// leads a new process group, so that kill(-pid) reaches its descendants in that group too.
Result<pid_t> spawn(const Command& command, const Sink& out, const Sink& err, bool own_group) {
  if (command.argv.empty()) return fail("exec: no command");
  // The file to run and argv[0] are separate: the lookup uses program when given, while the child
  // still sees argv[0] as its name.
  auto path = look_path(command.program.empty() ? command.argv.front() : command.program);
  if (!path) return fail(path.error());

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  direct(setup.actions, 1, out);
  direct(setup.actions, 2, err);
  // Nothing else of the server's reaches the child: its listening sockets, left open in a viewer
  // that outlives the server, would keep the server's port taken.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // The child starts with no blocked signals and default dispositions, whatever the server
  // has blocked or ignored (SIGPIPE above all).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  // The mask and default set stored above have no effect unless their flags are set.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a group numbered like the child's own pid.
    posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  auto argv = pointers(command.argv);
  std::vector<std::string> env_strings;
  // Without changes the child gets environ itself, and envp, holding just its terminator, goes
  // unused.
  if (!command.env.empty()) env_strings = environment(command.env);
  auto envp = pointers(env_strings);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attr, argv.data(),
                         command.env.empty() ? environ : envp.data());
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return fail("fork/exec " + *path + ": " + errno_text(rc));
  return pid;
}

// Follows the shell's convention: a child ended by SIGTERM, number 15, gives 143.
int exit_code_of(int status) {
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace

Completed run(const Command& command) {
  Completed done;
  Fd read_end, write_end;
  if (command.capture != Capture::kNothing) {
    int fds[2];
    // Close-on-exec keeps a child started by another thread from holding this write end, which
    // would delay the end of the output.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      done.status = fail("pipe: " + errno_text(errno));
      return done;
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  // A deadline or a stop kills the child's whole process group, so it runs in one of its own
  // (so that "sh -c" does not leave its command behind).
  const bool stoppable = command.stop.stop_possible();
  const bool watched = command.deadline.has_value() || stoppable;
  const int captured = command.capture == Capture::kNothing ? -1 : write_end.get();
  auto started = spawn(command, {.fd = captured, .file = &command.output_file},
                       {.fd = command.capture == Capture::kCombinedOutput ? captured : -1, .file = &command.error_file},
                       watched);
  // The child has its own copy by now. While ours stayed open, the read end would never report the
  // end of the output.
  write_end.reset();
  if (!started) {
    done.status = fail(started.error());
    return done;
  }
  const pid_t pid = *started;

  using Clock = std::chrono::steady_clock;
  // The maximum is a mere placeholder; the loop reads it only when a deadline is set.
  const auto deadline_at = command.deadline ? Clock::now() + *command.deadline : Clock::time_point::max();
  Fd exit_fd;
  // The descriptor becomes readable when the child exits. A failed call leaves exit_fd closed,
  // which selects the polling fallback.
  if (watched) exit_fd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool exited = false;
  // The stop wakes the wait below through this descriptor; without one, it is seen within the
  // short steps of the fallback.
  Fd stop_fd;
  // Non-blocking, so the callback cannot hang the thread that requests the stop.
  if (stoppable) stop_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::optional<std::stop_callback<std::function<void()>>> wake_on_stop;
  if (stop_fd.open())
    wake_on_stop.emplace(command.stop, std::function<void()>([fd = stop_fd.get()] { (void)::eventfd_write(fd, 1); }));

  char buffer[65536];
  // Read until the output ends; when watched also until the child has exited, so that a
  // silent child is still killed in time.
  while (read_end.open() || (watched && !exited)) {
    int timeout = -1;
    // Tested at the top of each round, so a stop requested before the start is seen at once, and a
    // wake through stop_fd takes effect in the round after it.
    if (command.stop.stop_requested()) {
      ::kill(-pid, SIGKILL);
      break;
    }
    if (command.deadline) {
      // Rounding up keeps a remainder such as 0.4 ms from becoming 0, which would kill the child
      // before its time.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_at - Clock::now()).count();
      if (left <= 0) {
        ::kill(-pid, SIGKILL);
        break;
      }
      // The cap, about 12 days, lets the value fit an int; a longer deadline just takes further
      // rounds.
      timeout = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    if (stoppable && !stop_fd.open()) timeout = timeout < 0 ? 50 : std::min(timeout, 50);
    pollfd fds[3];
    nfds_t n = 0;
    int pipe_index = -1, exit_index = -1;
    if (read_end.open()) {
      pipe_index = static_cast<int>(n);
      fds[n++] = {read_end.get(), POLLIN, 0};
    }
    if (stop_fd.open()) fds[n++] = {stop_fd.get(), POLLIN, 0};
    // Once the exit is known the descriptor must stay out of the set: it remains readable, and
    // poll would return at once on each round while the pipe is still open.
    if (watched && !exited && exit_fd.open()) {
      exit_index = static_cast<int>(n);
      fds[n++] = {exit_fd.get(), POLLIN, 0};
    }
    if (watched && !exited && !exit_fd.open()) {
      // Without a process descriptor (old kernels) look for the exit in short steps.
      timeout = timeout < 0 ? 50 : std::min(timeout, 50);
      siginfo_t info{};
      // WNOWAIT looks without reaping, so the pid stays reserved for a later kill and for reap
      // below.
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
        exited = true;
      // Nothing is left to poll, so sleep one step and test the loop condition again.
      if (n == 0) {
        if (!exited) ::poll(nullptr, 0, timeout);
        continue;
      }
    }
    if (::poll(fds, n, timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Tests for any event, not just POLLIN: a closed pipe may report only POLLHUP, and it takes a
    // read returning 0 to end the output.
    if (pipe_index >= 0 && fds[pipe_index].revents) {
      ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
      if (got > 0) done.output.append(buffer, static_cast<size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN)) read_end.reset();
    }
    // The loop goes on while the pipe is open, so that output still buffered, or written by a
    // descendant, is collected.
    if (exit_index >= 0 && fds[exit_index].revents) exited = true;
  }
  // Must come before stop_fd closes: destroying the callback waits for one running in another
  // thread, so none can write to a closed descriptor.
  wake_on_stop.reset();
  read_end.reset();

  // Reached after a kill as well, where it collects the status that becomes "signal: killed".
  int status = reap(pid);
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) done.status = fail(status_text(status));
  return done;
}

// The child stays in the caller's process group, so a Process signals that one child and not its
// descendants. A failed pidfd_open is no error: wait_for then falls back to short sleeps.
Result<Process> start(const Command& command) {
  auto pid = spawn(command, {.fd = -1, .file = &command.output_file}, {.fd = -1, .file = &command.error_file}, false);
  if (!pid) return fail(pid.error());
  return Process(*pid, static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
}

// The source is left with -1 for both, which makes its release do nothing; one object at a time
// owns the child.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exit_fd_(std::exchange(other.exit_fd_, -1)), code_(other.code_) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The program owned so far is killed and reaped before the new one is taken over.
    release();
    pid_ = std::exchange(other.pid_, -1);
    exit_fd_ = std::exchange(other.exit_fd_, -1);
    code_ = other.code_;
  }
  return *this;
}

Process::~Process() { release(); }

void Process::release() {
  // exit_code() reaps a child that has already ended, so the kill goes only to one still unreaped.
  if (pid_ > 0 && !exit_code()) {
    ::kill(pid_, SIGKILL);
    code_ = exit_code_of(reap(pid_));
  }
  if (exit_fd_ >= 0) ::close(exit_fd_);
  exit_fd_ = -1;
  pid_ = -1;
}

void Process::signal(int sig) {
  if (pid_ > 0 && !exit_code()) ::kill(pid_, sig);
}

std::optional<int> Process::exit_code() {
  // After the first reap the stored code is the only source, as a second waitpid would fail.
  if (code_ || pid_ <= 0) return code_;
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  // A return of 0 means the child still runs, and code_ stays empty.
  if (got == pid_) code_ = exit_code_of(status);
  return code_;
}

// Checks once even when limit is zero or negative, and returns empty on a timeout. The poll result
// is not needed, since the loop asks exit_code() again after each wake.
std::optional<int> Process::wait_for(std::chrono::steady_clock::duration limit) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + limit;
  while (!exit_code()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    if (exit_fd_ >= 0) {
      pollfd fd{exit_fd_, POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    } else {
      // Without a process descriptor (old kernels) look for the end in short steps.
      ::poll(nullptr, 0, static_cast<int>(std::min<long long>(left, 10)));
    }
  }
  return code_;
}

}  // namespace qarn::exec
