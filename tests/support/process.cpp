/*
 * Starts programs with their output sent to files, and observes them and their sockets through
 * /proc. Process::start gives each program a temporary directory, which out() and err() read again
 * at every call, so they also work while the program runs. Stopping, resuming and waiting for the
 * "serving on" line send a signal or nothing at all, then poll until the state is seen or the time
 * is up. The socket functions take one snapshot per call and treat entries they cannot read as
 * absent.
 */
#include "tests/support/process.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "tests/support/apart.hpp"

namespace qarn::testsupport {
namespace fs = std::filesystem;

Result<Process> Process::start(exec::Command command) {
  auto dir = std::make_unique<TempDir>("qarn-proc");
  command.output_file = (dir->path() / "stdout").string();
  command.error_file = (dir->path() / "stderr").string();
  auto started = exec::start(command);
  if (!started) return fail(started.error());
  return Process(std::move(dir), std::move(*started));
}

// Wraps the command in two launchers: setpriv changes the user, then prlimit sets the limit and
// runs the program. With 50 tasks, {"prog", "-x"} becomes setpriv ... prlimit --nproc=50 -- prog
// -x. The argv passed in must hold at least its name, which is skipped when the arguments are
// copied.
exec::Command with_task_limit(exec::Command command, int tasks) {
  // Above the accounts and the ranges handed to containers' user namespaces.
  constexpr unsigned kFirstUser = 3'000'000'000U;
  const std::string user = std::to_string(kFirstUser + static_cast<unsigned>(machine_pid()));
  std::vector<std::string> argv{"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", "prlimit",
                                "--nproc=" + std::to_string(tasks), "--"};
  argv.push_back(command.program.empty() ? command.argv.at(0) : command.program);
  argv.insert(argv.end(), command.argv.begin() + 1, command.argv.end());
  command.argv = std::move(argv);
  // Left set, it would still name the old program, while argv now begins with setpriv.
  command.program.clear();
  return command;
}

namespace {

// The state letter of each thread of a process ("R", "S", "T" for stopped, "Z"...), from
// /proc/<pid>/task/*/stat; empty once the process is gone.
std::string thread_states(pid_t pid) {
  std::string states;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end; it.increment(ec)) {
    // A thread that ended after it was listed leaves the line empty and so adds no letter.
    std::ifstream in(it->path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // "tid (comm) S ...": the name may hold spaces and parentheses, the last ") " ends it.
    if (const auto close = stat.rfind(") "); close != std::string::npos && close + 2 < stat.size())
      states.push_back(stat[close + 2]);
  }
  return states;
}

// A thread that is ending ("Z" zombie, "X" dead) neither stops nor goes on.
bool ending(char state) { return state == 'Z' || state == 'X'; }

}  // namespace

// At least one "T" is required because all_of also holds for an empty string, which is what a
// vanished process gives. "TTZ" counts as stopped, "TS" does not yet, and "ZZ" never does.
bool Process::stop(std::chrono::milliseconds timeout) {
  signal(SIGSTOP);
  return wait_until(
      [&] {
        const std::string states = thread_states(pid());
        return states.find('T') != std::string::npos &&
               std::ranges::all_of(states, [](char state) { return state == 'T' || ending(state); });
      },
      timeout);
}

// A process that is gone has no "T" either, so this returns true for it as well.
bool Process::resume(std::chrono::milliseconds timeout) {
  signal(SIGCONT);
  return wait_until([&] { return thread_states(pid()).find('T') == std::string::npos; }, timeout);
}

std::string Process::out() const { return slurp(dir_->path() / "stdout"); }
std::string Process::err() const { return slurp(dir_->path() / "stderr"); }

bool wait_serving(Process& standin, std::chrono::milliseconds timeout) {
  auto serving = [&] { return standin.out().find("serving on") != std::string::npos; };
  wait_until([&] { return serving() || standin.exit_status().has_value(); }, timeout);
  // Looks once more, since the program may have printed the line and exited between the two checks
  // of the wait.
  return serving();
}

Result<std::string> run(const std::vector<std::string>& argv) {
  auto done = exec::run({.argv = argv, .capture = exec::Capture::kCombinedOutput, .deadline = 120s});
  if (!done.status) return fail(argv.at(0) + ": " + done.status.error().message() + ": " + done.output);
  return done.output;
}

std::vector<std::string> lines_with(const std::string& text, std::string_view needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

// Descriptors may close during the walk; a link that can no longer be read is passed over. A
// process whose fd folder cannot be opened counts as 0.
int open_sockets(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const auto target = fs::read_symlink(it->path(), link_ec);
    if (!link_ec && target.native().starts_with("socket:")) ++n;
  }
  return n;
}

int open_sockets() { return open_sockets(::getpid()); }

// Reads the kernel's table of unix sockets and keeps the connected rows bound to this path. The
// listener has the same path but another state, so it is not counted. Rows without a path, such as
// unbound client ends, fail at the last field and drop out.
std::vector<unsigned long> unix_connection_ids(const fs::path& path) {
  constexpr std::string_view kConnected = "03";
  const fs::path wanted = path.lexically_normal();
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  std::vector<unsigned long> ids;
  // Num RefCount Protocol Flags Type St Inode [Path]
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, name;
    unsigned long inode = 0;
    // Listed as bound, which may be with repeated slashes ("unix:///run/x" binds "///run/x").
    if (fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> name && state == kConnected &&
        fs::path(name).lexically_normal() == wanted)
      ids.push_back(inode);
  }
  std::ranges::sort(ids);
  return ids;
}

int unix_connections(const fs::path& path) { return static_cast<int>(unix_connection_ids(path).size()); }

}  // namespace qarn::testsupport
