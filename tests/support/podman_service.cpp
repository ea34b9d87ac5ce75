#include "tests/support/podman_service.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tests/support/http.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace qarn::testsupport {
namespace {

namespace fs = std::filesystem;

std::string unique_suffix() {
  static std::atomic<int> counter{0};
  return fmt::format("{}-{}", ::getpid(), counter.fetch_add(1));
}

// Runs a program to its end; its standard output, or its failure with its standard error.
Result<std::string> run_program(const std::vector<std::string>& argv) {
  TempDir dir("qarn-podman-run");
  const std::string errors = (dir.path() / "stderr").string();
  auto done = exec::run({.argv = argv, .error_file = errors});
  if (!done.status) {
    std::ifstream in(errors);
    return fail(fmt::format("{} failed ({}): {}", fmt::join(argv, " "), done.status.error().message(),
                            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())));
  }
  return done.output;
}

}  // namespace

bool PodmanService::available() {
  return ::geteuid() == 0 && run_program({"podman", "--version"}).has_value() &&
         run_program({"runc", "--version"}).has_value() && fs::exists("/bin/busybox");
}

Result<void> PodmanService::ensure_image() {
  // Each program imports the image into its own container store (apart, the engine's state is
  // its own), once: its later tests find it there. One import at a time on the machine.
  int lock = ::open("/tmp/qarn-busybox-image.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) return fail("cannot lock the image import");
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  if (run_program({"podman", "image", "exists", kBusyboxImage})) return {};

  TempDir dir("qarn-busybox");
  const fs::path rootfs = dir.path() / "rootfs", tarball = dir.path() / "rootfs.tar";
  std::error_code ec;
  fs::create_directories(rootfs / "bin", ec);
  fs::copy_file("/bin/busybox", rootfs / "bin" / "busybox", ec);
  for (const char* tool : {"sh", "sleep"}) fs::create_symlink("busybox", rootfs / "bin" / tool, ec);
  auto tar = run_program({"tar", "-C", rootfs.string(), "-cf", tarball.string(), "."});
  Result<std::string> imported = tar ? run_program({"podman", "import", tarball.string(), kBusyboxImage})
                                     : Result<std::string>(fail(tar.error()));
  if (!imported) return fail(imported.error());
  return {};
}

Result<PodmanService> PodmanService::start(std::string socket_path) {
  if (auto image = ensure_image(); !image) return fail(image.error());
  ::unlink(socket_path.c_str());
  auto started = exec::start({.argv = {"podman", "system", "service", "--time=0", "unix://" + socket_path}});
  if (!started) return fail(started.error());
  PodmanService service(std::move(*started), std::move(socket_path));
  // A service that ends (a socket it cannot bind, a broken store) is reported at once; the
  // one that never listens is stopped by its process id as `service` goes.
  if (!wait_until([&] { return unix_accepts(service.socket_path_) || service.service_.exit_code(); }, 60s))
    return fail("podman service did not come up within 60 s");
  if (auto code = service.service_.exit_code()) return fail(fmt::format("podman service ended with status {}", *code));
  return service;
}

PodmanService::~PodmanService() {
  if (service_.pid() <= 0) return;  // moved from
  for (const auto& id : containers_) (void)run_program({"podman", "rm", "-f", "-t", "0", id});
  service_.signal(SIGTERM);
  service_.wait_for(60s);
  ::unlink(socket_path_.c_str());
}

Result<std::string> PodmanService::run_sleeper(const std::string& name_prefix, const std::vector<std::string>& labels) {
  const std::string name = name_prefix + "-" + unique_suffix();
  std::vector<std::string> argv{"podman", "run", "-d", "--name", name,
                                "--runtime", "runc", "--ulimit", "nofile=1024:1024", "--ulimit", "nproc=4096:4096"};
  for (const auto& l : labels) argv.insert(argv.end(), {"--label", l});
  argv.insert(argv.end(), {kBusyboxImage, "/bin/sleep", "1000"});
  auto out = run_program(argv);
  if (!out) {
    // It may have made the container before it failed: nothing of the test stays behind.
    (void)run_program({"podman", "rm", "-f", "-t", "0", name});
    return fail(out.error());
  }
  std::string id = *out;
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  containers_.push_back(id);
  return id;
}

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

}  // namespace qarn::testsupport
