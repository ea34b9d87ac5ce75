// Runs a program with a fixed argument vector and captures its standard output.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backend/systeminfo/internal.hpp"

extern char** environ;

namespace qarn::systeminfo::detail {

Result<std::string> runCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("no program to run");
  int fds[2];
  // O_CLOEXEC keeps both ends of the pipe from leaking into any program started meanwhile by
  // another thread. The copy that dup2 makes on standard output does not carry the flag, so that
  // one survives the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns its error number and need not set errno, so the failure text below is
  // made from the result.
  int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return fail("failed to start " + argv[0] + ": " + std::strerror(spawned));
  }

  std::string out;
  char buf[4096];
  // End of file comes only when every write end is closed, which is why the parent closes its own
  // copy before reading.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  ::close(fds[0]);

  int status = 0;
  // Waiting comes after draining the pipe: a child with more output than the pipe holds would
  // block on its write and never exit.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(std::string("wait: ") + std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return fail("exit status " + std::to_string(WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) return fail(std::string("signal: ") + ::strsignal(WTERMSIG(status)));
  return out;
}

}  // namespace qarn::systeminfo::detail
