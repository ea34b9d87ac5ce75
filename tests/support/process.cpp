#include "tests/support/process.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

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

exec::Command with_task_limit(exec::Command command, int tasks) {
  // Above the accounts and the ranges handed to containers' user namespaces.
  constexpr unsigned kFirstUser = 3'000'000'000U;
  const std::string user = std::to_string(kFirstUser + static_cast<unsigned>(::getpid()));
  std::vector<std::string> argv{"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", "prlimit",
                                "--nproc=" + std::to_string(tasks), "--"};
  argv.push_back(command.program.empty() ? command.argv.at(0) : command.program);
  argv.insert(argv.end(), command.argv.begin() + 1, command.argv.end());
  command.argv = std::move(argv);
  command.program.clear();
  return command;
}

std::string Process::out() const { return slurp(dir_->path() / "stdout"); }
std::string Process::err() const { return slurp(dir_->path() / "stderr"); }

bool wait_serving(Process& standin, std::chrono::milliseconds timeout) {
  auto serving = [&] { return standin.out().find("serving on") != std::string::npos; };
  wait_until([&] { return serving() || standin.exit_status().has_value(); }, timeout);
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

int unix_connections(const fs::path& path) {
  constexpr std::string_view kConnected = "03";
  const fs::path wanted = path.lexically_normal();
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  int n = 0;
  // Num RefCount Protocol Flags Type St Inode [Path]
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, name;
    // Listed as bound, which may be with repeated slashes ("unix:///run/x" binds "///run/x").
    if (fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> name && state == kConnected &&
        fs::path(name).lexically_normal() == wanted)
      ++n;
  }
  return n;
}

}  // namespace qarn::testsupport
