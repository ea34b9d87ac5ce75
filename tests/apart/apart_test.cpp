// Whole-program tests against a machine of their own: this program, apart itself, plays the
// machine. It fills the device's paths and the engine's state with files of "the machine",
// holds port 8080 as the machine's cidwatch would, and runs real whole-program tests, killed at
// chosen moments or run to their end. Whatever happens to them, the machine's files stay byte
// for byte as they were, its port stays its own, and nothing that they started runs on.
// Then the move apart itself, by a probe that moves apart and does what it is told: what comes
// and goes while it moves, where it starts, how it ends, and a signal meanwhile.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libs/exec/exec.hpp"
#include "tests/support/support.hpp"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Process;

// What the machine holds where the tests work: the device's paths, and the container engine's
// state (its containers, their networks).
const std::vector<fs::path> kMachineFolders = {"/qarnapp", "/lvar", "/host_proc", "/var/lib/containers",
                                               "/run/libpod", "/run/containers", "/run/netns"};

void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Every entry under the machine's folders: its kind, permissions and content (a link's target).
std::map<std::string, std::string> snapshot() {
  std::map<std::string, std::string> entries;
  for (const auto& folder : kMachineFolders) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
      const auto status = it->symlink_status();
      std::string what = fmt::format("{:o} ", static_cast<unsigned>(status.permissions()));
      if (fs::is_symlink(status)) what += "link " + fs::read_symlink(it->path()).string();
      else if (fs::is_regular_file(status)) what += "file " + testsupport::slurp(it->path());
      else if (fs::is_directory(status)) what += "folder";
      else what += "other";
      entries[it->path().string()] = what;
    }
  }
  return entries;
}

// The process ids in this program's process table other than its own two (its first process,
// and this one).
std::vector<int> other_processes() {
  std::vector<int> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (pid != 1 && pid != ::getpid()) pids.push_back(pid);
  }
  return pids;
}

// The command name of each process in the table ("qarn-lab", "sleep").
bool some_process_named(const std::string& comm) {
  for (int pid : other_processes())
    if (testsupport::slurp(fmt::format("/proc/{}/comm", pid)) == comm + "\n") return true;
  return false;
}

// The machine's cidwatch: a listener on port 8080, on every address.
class MachinePort {
 public:
  MachinePort() : fd_(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(8080);
    addr.sin6_addr = in6addr_any;
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
  }
  ~MachinePort() { ::close(fd_); }
  MachinePort(const MachinePort&) = delete;
  MachinePort& operator=(const MachinePort&) = delete;

  bool bound() const { return bound_; }
  // A connection to port 8080 reaches this listener.
  bool still_ours() const {
    if (!testsupport::tcp_accepts(8080)) return false;
    int accepted = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted < 0) return false;
    ::close(accepted);
    return true;
  }

 private:
  int fd_;
  bool bound_ = false;
};

struct Program {
  std::string binary;
  std::string test;
};
const Program kParkedRequests{QARN_PLATFORM_LAB_TEST, "LabPlatform.ParkedRequestsEndWhenTheirClientsLeave"};
const Program kContainers{QARN_LAB_CONTAINERS_TEST,
                          "LabContainers.ARunningContainerIsListedLeavesWhenStoppedAndComesBackWhenStarted"};
// Its cidwatch takes port 8080, which the machine holds.
const Program kCidwatchRelay{QARN_LAB_CONTAINERS_TEST,
                             "LabContainers.TheCidwatchRelayPassesTheMapOnAndFailsWhenCidwatchIsGone"};

class ApartFromTheMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto& why = testsupport::why_not_apart(); !why.empty()) GTEST_SKIP() << why;
    machine_.emplace(kMachineFolders);
    // What the box holds: its certificates, a folder that an older test kept aside, its store,
    // its engine's socket, a process table; and an engine's container.
    write_file("/qarnapp/run/certs/box.crt", "the box's authority\n");
    write_file("/qarnapp/run/certs/app.key", "the box's key\n");
    write_file("/qarnapp/run/certs.saved-by-test/box.crt", "kept aside\n");
    write_file("/qarnapp/var/razuzideve.db", std::string("SQLite format 3\0", 16));
    write_file("/qarnapp/run/sys/qarn-apis.socket", "");
    write_file("/lvar/run/docker.sock", "");
    write_file("/host_proc/1/cgroup", "0::/init.scope\n");
    write_file("/var/lib/containers/storage/marker", "the machine's containers\n");
    fs::create_directories("/run/libpod");
    fs::create_directories("/run/containers");
    fs::create_directories("/run/netns");
    fs::create_symlink("certs/box.crt", "/qarnapp/run/authority");
    ASSERT_TRUE(port_.bound());
    before_ = snapshot();
  }

  // Starts the program's test, waits until `moment` holds, then sends it `sig`; checks that it
  // ends and leaves the machine as it was.
  void interrupt(const Program& program, const std::function<bool()>& moment, int sig, const std::string& when) {
    SCOPED_TRACE(program.test + ", " + when);
    auto started = Process::start({.argv = {program.binary, "--gtest_filter=" + program.test}});
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(testsupport::wait_until([&] { return moment() || started->exit_status(); }, 120s));
    ASSERT_FALSE(started->exit_status()) << "ended before the moment came\n" << started->out() << started->err();
    started->signal(sig);
    EXPECT_EQ(started->wait_exit(60s), 128 + sig) << started->out() << started->err();
    expect_machine_as_it_was();
  }

  void expect_machine_as_it_was() {
    EXPECT_TRUE(testsupport::wait_until([] { return other_processes().empty(); }, 30s))
        << "still running: " << fmt::format("{}", fmt::join(other_processes(), " "));
    EXPECT_EQ(snapshot(), before_);
    EXPECT_TRUE(port_.still_ours());
  }

  std::optional<testsupport::FixedPaths> machine_;
  MachinePort port_;
  std::map<std::string, std::string> before_;
};

TEST_F(ApartFromTheMachine, AKilledTestLeavesTheMachineAsItWasAndNothingRunning) {
  const auto at_once = [] { return true; };
  const auto lab_runs = [] { return some_process_named("qarn-lab"); };
  const auto container_runs = [] { return some_process_named("sleep"); };
  interrupt(kParkedRequests, at_once, SIGKILL, "at once");
  interrupt(kParkedRequests, lab_runs, SIGKILL, "once the lab runs");
  interrupt(kParkedRequests, lab_runs, SIGINT, "interrupted once the lab runs");
  if (!testsupport::PodmanService::available()) GTEST_SKIP() << "needs podman, runc and busybox";
  interrupt(kContainers, container_runs, SIGKILL, "once the container runs");
}

TEST_F(ApartFromTheMachine, TestsRunToTheirEndLeaveTheMachineAsItWas) {
  std::vector<Program> programs{kParkedRequests};
  if (testsupport::PodmanService::available()) programs.insert(programs.end(), {kContainers, kCidwatchRelay});
  for (const auto& program : programs) {
    SCOPED_TRACE(program.test);
    auto run = Process::start({.argv = {program.binary, "--gtest_filter=" + program.test}});
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->wait_exit(240s), 0) << run->out() << run->err();
    EXPECT_NE(run->out().find("[  PASSED  ] 1 test."), std::string::npos) << run->out();
    expect_machine_as_it_was();
  }
}

// The probe (apart_probe.cpp) run to its end, at most half a minute; started through `env` with
// the `before` options (a working folder, a signal ignored).
exec::Completed probe(const std::vector<std::string>& before, const std::vector<std::string>& actions) {
  std::vector<std::string> argv{"env"};
  argv.insert(argv.end(), before.begin(), before.end());
  argv.push_back(QARN_APART_PROBE);
  argv.insert(argv.end(), actions.begin(), actions.end());
  return exec::run({.argv = argv, .capture = exec::Capture::kCombinedOutput, .deadline = 30s});
}

// How a program ended, as exec words it ("exit status 3", "signal: terminated"); empty for 0.
std::string ending(const exec::Completed& done) { return done.status ? "" : done.status.error().message(); }

class MovingApart : public ::testing::Test {
 protected:
  // What the probes make and see is this program's own only while it runs apart.
  void SetUp() override {
    if (const auto& why = testsupport::why_not_apart(); !why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override {
    EXPECT_TRUE(testsupport::wait_until([] { return other_processes().empty(); }, 30s))
        << "still running: " << fmt::format("{}", fmt::join(other_processes(), " "));
  }
};

// Entries that come and go in a folder, from a thread of its own, until the object goes; none
// is left then.
class Churn {
 public:
  explicit Churn(const fs::path& folder)
      : thread_([folder](std::stop_token stop) {
          while (!stop.stop_requested()) {
            std::error_code ec;
            for (int i = 0; i < 4; ++i) {
              const auto name = folder / fmt::format("qarn-churn-{}", i);
              std::ofstream(name.string() + "-file").put('x');
              fs::create_directory(name.string() + "-folder", ec);
              fs::create_symlink("nowhere", name.string() + "-link", ec);
            }
            for (int i = 0; i < 4; ++i)
              for (const char* kind : {"-file", "-folder", "-link"})
                fs::remove(folder / fmt::format("qarn-churn-{}{}", i, kind), ec);
          }
        }) {}

 private:
  std::jthread thread_;
};

// Entries that have gone by the time the view binds them (in its root, and in /run and
// /var/lib, which it walks for the program's own folders below them) are left out.
TEST_F(MovingApart, EntriesThatGoWhileTheViewIsMadeAreLeftOut) {
  struct stat root{};
  ASSERT_EQ(::stat("/", &root), 0);
  std::vector<std::unique_ptr<Churn>> churns;
  for (const fs::path folder : {"/", "/run", "/var/lib"}) {
    // Apart, these are folders of this program's own root, not the machine's.
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    ASSERT_EQ(st.st_dev, root.st_dev) << folder;
    churns.push_back(std::make_unique<Churn>(folder));
  }
  for (int start = 0; start < 40; ++start) {
    const auto done = probe({}, {"exit", "0"});
    ASSERT_EQ(ending(done), "") << "start " << start << ": " << done.output;
  }
}

// A working folder in one of the program's own folders (a checkout under /mnt) is there inside
// at the same path, the same folder both ways; nothing else of the own folder shows.
TEST_F(MovingApart, AWorkingFolderInAnOwnFolderIsThereAtItsPath) {
  for (const fs::path own : {"/mnt", "/qarnapp"}) {
    SCOPED_TRACE(own);
    const fs::path checkout = own / "checkout", build = checkout / "build", beside = own / "beside";
    testsupport::FixedPaths paths({checkout, beside});
    write_file(build / "made-outside", "");
    write_file(checkout / "src" / "main.cpp", "");
    write_file(beside / "file", "");
    const auto done = probe({"--chdir=" + build.string()}, {"cwd", "list", own.string(), "touch", "made-inside"});
    EXPECT_EQ(ending(done), "") << done.output;
    EXPECT_EQ(done.output, fmt::format("{}\n{}\n{}\n{}\n", build.string(), checkout.string(), build.string(),
                                       (build / "made-outside").string()));
    EXPECT_TRUE(fs::exists(build / "made-inside"));
  }
}

// An exit status stays one, also 128 + N; only a runner ended by a signal is passed on as that
// signal. Started with SIGCHLD ignored, which survives exec, it ends all the same.
TEST_F(MovingApart, TheProgramEndsAsItsRunnerDoes) {
  struct Case {
    std::vector<std::string> before;
    std::vector<std::string> actions;
    std::string ending;
  };
  const std::vector<std::string> as_started, chld_ignored{"--ignore-signal=CHLD"};
  const Case cases[] = {
      {as_started, {"exit", "0"}, ""},
      {as_started, {"exit", "3"}, "exit status 3"},
      {as_started, {"exit", "129"}, "exit status 129"},
      {as_started, {"exit", "130"}, "exit status 130"},
      {as_started, {"exit", "192"}, "exit status 192"},
      {as_started, {"raise", std::to_string(SIGINT)}, "signal: interrupt"},
      {as_started, {"raise", std::to_string(SIGKILL)}, "signal: killed"},
      {chld_ignored, {"exit", "3"}, "exit status 3"},
      {chld_ignored, {"raise", std::to_string(SIGTERM)}, "signal: terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", fmt::join(c.before, " "), fmt::join(c.actions, " ")));
    const auto done = probe(c.before, c.actions);
    EXPECT_EQ(ending(done), c.ending) << done.output;
  }
}

// Waits until the program has a child: the first process of its own table, which moves it apart.
// In short steps: the move takes some milliseconds. False when the program ends first.
bool wait_for_a_child(Process& program) {
  const auto children = fmt::format("/proc/{0}/task/{0}/children", program.pid());
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (testsupport::slurp(children).empty()) {
    if (program.exit_status() || std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// A signal at any moment while the program moves apart ends it by that signal; a dropped one
// would let the probe sleep on and end with 0. The moments: spread over the move, and as soon as
// the first process of its own table is there.
TEST_F(MovingApart, ASignalWhileTheProgramMovesApartEndsIt) {
  std::vector<std::pair<std::string, std::function<bool(Process&)>>> moments;
  for (int ms = 0; ms <= 100; ms += 4) {
    moments.emplace_back(fmt::format("after {} ms", ms), [ms](Process&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return true;
    });
  }
  for (int i = 0; i < 5; ++i) moments.emplace_back("once it has a child", wait_for_a_child);
  for (int sig : {SIGTERM, SIGINT}) {
    for (const auto& [when, wait] : moments) {
      SCOPED_TRACE(fmt::format("signal {} {}", sig, when));
      auto started = Process::start({.argv = {QARN_APART_PROBE, "sleep", "20"}});
      ASSERT_TRUE(started) << started.error().message();
      ASSERT_TRUE(wait(*started)) << started->err();
      started->signal(sig);
      EXPECT_EQ(started->wait_exit(60s), 128 + sig) << started->err();
    }
  }
}

}  // namespace
}  // namespace qarn
