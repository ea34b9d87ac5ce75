/*
 * Runs podman's Docker-compatible API service on a unix socket and drives containers next to it
 * through the podman command line. start makes sure of the busybox image, spawns the service and
 * returns once its socket accepts connections. The object then owns that process and the
 * containers run_sleeper made, and its destructor removes both. Short commands go through
 * run_program, which waits for their end; the service is spawned directly because it keeps
 * running.
 */
#include "libs/docker/podman_service.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace qarn::docker::testing {
namespace {

namespace fs = std::filesystem;

// Returns at end of file, which comes only when every write end is closed, or at a read error with
// what was read so far.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The pointers lead into argv's own strings, so argv must stay alive and unchanged while they are
// used. The null ends the list for posix_spawnp.
std::vector<char*> c_args(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// The socket file alone is not enough: connecting succeeds only while a process listens on it.
bool socket_answers(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Gives "4711-0", then "4711-1" in process 4711: the pid keeps parallel test processes apart, the
// counter the calls within one.
std::string unique_suffix() {
  static std::atomic<int> counter{0};
  return fmt::format("{}-{}", ::getpid(), counter.fetch_add(1));
}

}  // namespace

// Gives the program's standard output when it exits with 0; otherwise the error carries its
// standard error. argv must hold at least the program's name.
Result<std::string> run_program(const std::vector<std::string>& argv) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipes are close-on-exec, so the child keeps only these copies, at 1 and 2.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  auto args = c_args(argv);
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The parent's write ends are closed right after the spawn; while they stayed open, read_all
  // would not see the end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawnp returns its error code instead of setting errno.
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return fail(fmt::format("{}: {}", argv[0], std::strerror(rc)));
  }
  std::string errors;
  // Both pipes are read at once. Read one after the other, a child that fills the second would
  // block while this side still waits for the first to end.
  std::thread drain_err([&] { errors = read_all(err[0]); });
  std::string output = read_all(out[0]);
  drain_err.join();
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The message shows the raw wait status: an exit code of 1 appears as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail(fmt::format("{} failed ({}): {}", fmt::join(argv, " "), status, errors));
  return output;
}

bool PodmanService::available() {
  return ::geteuid() == 0 && run_program({"podman", "--version"}).has_value() &&
         run_program({"runc", "--version"}).has_value() && fs::exists("/bin/busybox");
}

Result<void> PodmanService::ensure_image() {
  // One import at a time on the machine; the others find the image made.
  int lock = ::open("/tmp/qarn-busybox-image.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) return fail("cannot lock the image import");
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  // Asked only with the lock held, so a process that waited finds the image its predecessor
  // imported.
  if (run_program({"podman", "image", "exists", kBusyboxImage})) return {};

  fs::path dir = fs::temp_directory_path() / ("qarn-busybox-" + unique_suffix());
  std::error_code ec;
  fs::create_directories(dir / "rootfs" / "bin", ec);
  fs::copy_file("/bin/busybox", dir / "rootfs" / "bin" / "busybox", ec);
  // busybox picks its tool by the name it is called under, so links are enough.
  for (const char* tool : {"sh", "sleep"}) fs::create_symlink("busybox", dir / "rootfs" / "bin" / tool, ec);
  auto tar = run_program({"tar", "-C", (dir / "rootfs").string(), "-cf", (dir / "rootfs.tar").string(), "."});
  Result<std::string> imported = tar ? run_program({"podman", "import", (dir / "rootfs.tar").string(), kBusyboxImage})
                                     : Result<std::string>(fail(tar.error()));
  // Runs whether or not the import worked, before its error is returned.
  fs::remove_all(dir, ec);
  if (!imported) return fail(imported.error());
  return {};
}

Result<PodmanService> PodmanService::start(std::string socket_path) {
  if (auto image = ensure_image(); !image) return fail(image.error());
  ::unlink(socket_path.c_str());
  // --time=0 keeps the service from exiting when it is idle.
  std::vector<std::string> argv{"podman", "system", "service", "--time=0", "unix://" + socket_path};
  auto args = c_args(argv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "podman", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(fmt::format("podman: {}", std::strerror(rc)));
  // From here the object owns the process, so giving up at the deadline below also terminates and
  // reaps it.
  PodmanService service(pid, std::move(socket_path));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!socket_answers(service.socket_path_)) {
    if (std::chrono::steady_clock::now() > deadline) return fail("podman service did not come up");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return service;
}

// The source is left with pid -1 and no containers, so its destructor neither removes containers
// nor ends the service.
PodmanService::PodmanService(PodmanService&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      socket_path_(std::move(other.socket_path_)),
      containers_(std::move(other.containers_)) {}

PodmanService::~PodmanService() {
  for (const auto& id : containers_) (void)run_program({"podman", "rm", "-f", "-t", "0", id});
  // The check matters beyond skipping work: kill with -1 would signal every process it may reach.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Waiting leaves no zombie behind and puts the removal of the socket after the service's end.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ::unlink(socket_path_.c_str());
  }
}

// labels are "key=value" texts, each passed with its own --label.
Result<std::string> PodmanService::run_sleeper(const std::string& name_prefix, const std::vector<std::string>& labels) {
  std::vector<std::string> argv{"podman", "run", "-d", "--name", name_prefix + "-" + unique_suffix(),
                                "--runtime", "runc", "--ulimit", "nofile=1024:1024", "--ulimit", "nproc=4096:4096"};
  for (const auto& l : labels) argv.insert(argv.end(), {"--label", l});
  argv.insert(argv.end(), {kBusyboxImage, "/bin/sleep", "1000"});
  auto out = run_program(argv);
  if (!out) return fail(out.error());
  // podman prints the id with a line end, which has to go for it to equal the id in the engine's
  // listing.
  std::string id = *out;
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  // Kept for the destructor, even after stop: a stopped container still exists.
  containers_.push_back(id);
  return id;
}

// Without a grace period. The container is not removed, so start_again can bring it back under the
// same id.
Result<void> PodmanService::stop(const std::string& id) {
  auto out = run_program({"podman", "stop", "-t", "0", id});
  if (!out) return fail(out.error());
  return {};
}

Result<void> PodmanService::start_again(const std::string& id) {
  auto out = run_program({"podman", "start", id});
  if (!out) return fail(out.error());
  return {};
}

}  // namespace qarn::docker::testing
