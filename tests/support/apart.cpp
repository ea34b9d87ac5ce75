#include "tests/support/apart.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace qarn::testsupport {
namespace {

namespace fs = std::filesystem;

// Empty folders of the program's own: the device's paths (the backup disks mount under /mnt),
// and the container engine's state, so that containers that a test starts live and end with the
// test and the machine's engine never lists them. /proc gets a process table of the program's own.
const std::array<fs::path, 11> kOwnFolders = {
    "/qarnapp", "/lvar", "/host_proc", "/mnt", "/proc", "/var/lib/containers", "/var/lib/cni",
    "/run/containers", "/run/libpod", "/run/netns", "/run/cni"};

std::string why_not = "not started apart from the machine";
pid_t outside_pid = ::getpid();

bool is_own(const fs::path& p) { return std::ranges::find(kOwnFolders, p) != kOwnFolders.end(); }
// Whether p is dir or lies below it.
bool within(const fs::path& p, const fs::path& dir) {
  const auto rel = p.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}
bool holds_own(const fs::path& dir) {
  return std::ranges::any_of(kOwnFolders, [&](const fs::path& own) { return within(own, dir); });
}
bool in_own(const fs::path& p) {
  return std::ranges::any_of(kOwnFolders, [&](const fs::path& own) { return within(p, own); });
}

// A failed step: what it was, and the system's reason. Init's steps run in a fresh copy of the
// program, where nothing but this message can tell what went wrong.
struct StepError {
  std::string message;
};
void check(const std::error_code& ec, std::string_view step) {
  if (ec) throw StepError{std::string(step) + ": " + ec.message()};
}
void check(bool ok, std::string_view step) {
  check(ok ? std::error_code() : std::error_code(errno, std::generic_category()), step);
}

// The machine's entries come and go while the view is built (a program's files in /run): one
// that has gone since it was listed is left out, as if it had been listed a moment later. True
// when it has gone; any other error fails the step.
bool gone(const std::error_code& ec, std::string_view step) {
  if (ec != std::errc::no_such_file_or_directory) check(ec, step);
  return static_cast<bool>(ec);
}

std::error_code bind(const fs::path& from, const fs::path& to) {
  if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0) return {};
  return {errno, std::generic_category()};
}

void build_view(const fs::path& machine, const fs::path& path, const fs::path& target);

// Puts the machine's entry `from`, at `path` on the machine, into the view at `to`; nothing when
// it has gone.
void add_entry(const fs::path& machine, const fs::path& path, const fs::path& from, const fs::path& to) {
  if (holds_own(path)) {
    fs::create_directory(to);
    build_view(machine, path, to);
    return;
  }
  std::error_code ec;
  const auto status = fs::symlink_status(from, ec);
  if (gone(ec, "status " + path.string())) return;
  if (fs::is_symlink(status)) {
    const auto target = fs::read_symlink(from, ec);
    if (gone(ec, "read the link " + path.string())) return;
    fs::create_symlink(target, to);
    return;
  }
  if (fs::is_directory(status)) {
    fs::create_directory(to);
  } else {
    // Files, sockets and devices: a mount point of their own kind is not needed, a file will do.
    check(::close(::open(to.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)) == 0, "create " + to.string());
  }
  if (gone(bind(from, to), "bind " + path.string())) fs::remove(to);
}

// Makes the folder `target` of the new root show the machine's folder `path`, read through
// `machine` (its root, whatever this namespace has mounted over it since): each entry bound in,
// but empty folders of the program's own at kOwnFolders, and folders that hold one of those
// made the same way, one level down.
void build_view(const fs::path& machine, const fs::path& path, const fs::path& target) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(machine / path.relative_path(), ec)) {
    const fs::path name = entry.path().filename();
    if (!is_own(path / name)) add_entry(machine, path / name, entry.path(), target / name);  // own: made below
  }
  gone(ec, "list " + path.string());
  for (const auto& own : kOwnFolders) {
    if (own.parent_path() != path) continue;
    const fs::path to = target / own.filename();
    fs::create_directories(to);
    check(::chmod(to.c_str(), 0755) == 0, "chmod " + to.string());
  }
}

// A working folder in one of the program's own folders (a checkout under /mnt) is bound in at
// its path, with the folders above it made empty: the rest of the machine's folder stays unseen.
void bring_in_working_folder(int working, const fs::path& cwd, const fs::path& root) {
  if (!in_own(cwd)) return;
  const fs::path to = root / cwd.relative_path();
  fs::create_directories(to);
  check(bind(fs::path("/proc/self/fd") / std::to_string(working), to), "bind the working folder " + cwd.string());
}

void bring_loopback_up() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  check(::ioctl(fd, SIOCGIFFLAGS, &request) == 0, "read the loopback's flags");
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  check(::ioctl(fd, SIOCSIFFLAGS, &request) == 0, "bring the loopback up");
  ::close(fd);
}

// In the new process table's first process: its own mounts and network, and a root of its own.
void make_own_root() {
  const fs::path cwd = fs::current_path();
  check(::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0, "unshare mounts and network");
  check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make the mounts private");
  bring_loopback_up();
  // The new root is built over /mnt, which gets an empty one of its own anyway (or /tmp), with
  // the machine's folders read through descriptors taken before: its root, and the working
  // folder, which may lie under /mnt.
  const int machine = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  check(machine >= 0, "open /");
  const int working = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  check(working >= 0, "open " + cwd.string());
  const fs::path staging = fs::is_directory("/mnt") ? "/mnt" : "/tmp";
  check(::mount("tmpfs", staging.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0, "mount the new root");
  build_view(fs::path("/proc/self/fd") / std::to_string(machine), "/", staging);
  bring_in_working_folder(working, cwd, staging);
  ::close(machine);
  ::close(working);
  check(::chdir(staging.c_str()) == 0, "enter the new root");
  check(::syscall(SYS_pivot_root, ".", ".") == 0, "pivot_root");
  check(::umount2(".", MNT_DETACH) == 0, "let go of the machine's root");
  check(::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0, "mount /proc");
  check(::chdir(cwd.c_str()) == 0, "enter " + cwd.string());
}

volatile sig_atomic_t forward_to = 0;
void forward(int sig) {
  if (forward_to > 0) ::kill(forward_to, sig);
}
constexpr std::array kForwarded = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// The signal mask the program was started with: the runner's, and each process's again once it
// forwards.
sigset_t started_mask;

// Holds the forwarded signals back from a fork until the parent forwards them: the first process
// of the new table takes a signal from outside only once it has a handler, and would drop one
// that came while it moves the program apart.
void hold_signals() {
  sigset_t forwarded;
  sigemptyset(&forwarded);
  for (int sig : kForwarded) sigaddset(&forwarded, sig);
  ::sigprocmask(SIG_BLOCK, &forwarded, &started_mask);
}

// Forwards the signals to pid from now on, a held one at once. A signal that the program was
// started to ignore (SIGINT in a shell's background job) stays ignored, as it would without the
// forwarding.
void forward_signals_to(pid_t pid) {
  forward_to = pid;
  struct sigaction action{};
  action.sa_handler = forward;
  for (int sig : kForwarded) {
    struct sigaction now{};
    if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) ::sigaction(sig, &action, nullptr);
  }
  ::sigprocmask(SIG_SETMASK, &started_mask, nullptr);
}

// An ended child's status as an exit status: its code, or 128 + the signal that ended it.
int as_exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

pid_t wait_for(pid_t pid, int& status) {
  pid_t ended;
  while ((ended = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return ended;
}

// The first process of the new table: reaps every orphan of the program and ends when the
// runner does, which ends every process left in the table; sends the runner's wait status to
// the outside process over `link`. Returns in the runner only.
void be_init(int link) {
  // Killed outside, it goes too; and if the outside process ended before this was set, at once.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  pollfd alive{.fd = link, .events = POLLIN, .revents = 0};
  if (::poll(&alive, 1, 0) != 0) ::_exit(1);
  try {
    make_own_root();
  } catch (const StepError& e) {
    std::fprintf(stderr, "cannot run apart from the machine: %s\n", e.message.c_str());
    ::_exit(1);
  } catch (const fs::filesystem_error& e) {
    std::fprintf(stderr, "cannot run apart from the machine: %s\n", e.what());
    ::_exit(1);
  }
  const pid_t runner = ::fork();
  if (runner < 0) ::_exit(1);
  if (runner == 0) {
    ::close(link);
    ::sigprocmask(SIG_SETMASK, &started_mask, nullptr);
    return;
  }
  forward_signals_to(runner);
  for (int status = 0;;) {
    const pid_t ended = wait_for(-1, status);
    if (ended < 0) ::_exit(1);  // no child left that could be the runner: better ended than spinning
    if (ended == runner) {
      (void)::send(link, &status, sizeof status, MSG_NOSIGNAL);
      ::_exit(as_exit_status(status));
    }
  }
}

// Ends the outside process as the runner ended, for whoever waits for it: with its exit status,
// or by its signal. An exit status of 128 + N stays one: only a signal is passed on as a signal.
[[noreturn]] void end_as(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    std::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), sig);
  }
  // At once: nothing of the program ran here, and a leak check at exit would make its thread
  // in the process table that has just ended, which takes no new process.
  ::_exit(as_exit_status(status));
}

}  // namespace

void run_apart_from_machine() {
  outside_pid = ::getpid();
  if (::geteuid() != 0) {
    why_not = "needs root: only root can give the program a root, a network and processes of its own";
    return;
  }
  if (::unshare(CLONE_NEWPID) != 0) {
    why_not = std::string("the machine gives no process table of its own: ") + std::strerror(errno);
    return;
  }
  // Between the outside process and init: the outside process never writes, so init's end reads
  // only once it has gone; init sends the runner's wait status back.
  int link[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0) std::abort();
  // Ignored, as a parent's "ignore" survives exec, the kernel would reap the children unseen and
  // a wait would find none. The runner keeps the default: the tests wait for what they start.
  std::signal(SIGCHLD, SIG_DFL);
  hold_signals();
  const pid_t init = ::fork();
  if (init < 0) std::abort();
  if (init == 0) {
    ::close(link[0]);
    be_init(link[1]);  // returns in the runner only
    why_not.clear();
    return;
  }
  ::close(link[1]);
  forward_signals_to(init);
  int status = 0;
  if (wait_for(init, status) != init) std::abort();
  // Without the runner's status, init ended before it (it could not move apart, or was killed).
  int runner_status = 0;
  if (::recv(link[0], &runner_status, sizeof runner_status, MSG_DONTWAIT) == sizeof runner_status)
    status = runner_status;
  end_as(status);
}

const std::string& why_not_apart() { return why_not; }

pid_t machine_pid() { return outside_pid; }

}  // namespace qarn::testsupport
