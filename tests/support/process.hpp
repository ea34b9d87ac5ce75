#pragma once
// Programs that a test starts and waits for, through libs/exec.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/errors/errors.hpp"
#include "libs/exec/exec.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace qarn::testsupport {

// A program whose standard output and error go to files of its own; killed when destroyed.
class Process {
 public:
  // Starts the command; its capture and deadline play no part.
  static Result<Process> start(exec::Command command);

  pid_t pid() const { return process_.pid(); }
  // Exit status, or 128 + signal number; empty while it runs.
  std::optional<int> exit_status() { return process_.exit_code(); }
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 30s) { return process_.wait_for(timeout); }
  void signal(int sig) { process_.signal(sig); }
  // Stops the program with SIGSTOP and returns once every thread of it is stopped: the kernel
  // stops them some milliseconds after the signal was sent, and until then the program goes on
  // answering. False when that takes longer than the timeout, or the program has ended.
  bool stop(std::chrono::milliseconds timeout = 30s);
  // Lets it go on with SIGCONT and returns once none of its threads is stopped any longer.
  bool resume(std::chrono::milliseconds timeout = 30s);
  std::string out() const;
  std::string err() const;

 private:
  Process(std::unique_ptr<TempDir> dir, exec::Process process) : dir_(std::move(dir)), process_(std::move(process)) {}
  std::unique_ptr<TempDir> dir_;  // declared first: the program ends before its files go
  exec::Process process_;
};

// The command run as a user of its own with at most `tasks` processes and threads
// (RLIMIT_NPROC, which binds only those without the privilege to exceed it): a system that
// refuses the program threads. The program sees its path as its name. Needs root. One user per
// test program on the machine (machine_pid()), so that no other program's tasks count; programs
// started so at once share it.
exec::Command with_task_limit(exec::Command command, int tasks);

// Waits until a stand-in says "serving on" on its standard output; false at once when it ends
// first. The limit is generous: a sanitizer build on a loaded machine starts slowly.
bool wait_serving(Process& standin, std::chrono::milliseconds timeout = 120s);

// Runs a program to its end (at most two minutes); its standard output and error, or why it failed.
Result<std::string> run(const std::vector<std::string>& argv);

// How many sockets a process holds open (its /proc fd entries that name a socket).
int open_sockets(pid_t pid);
int open_sockets();  // this process

// How many connections the unix stream socket listening at path holds open: its accepted ends,
// which the kernel lists under the listener's path, whichever process owns them.
int unix_connections(const std::filesystem::path& path);
// The same connections by identity (the inodes of their accepted ends), in ascending order: one
// that stays open keeps its number, a new one has a number not seen before.
std::vector<unsigned long> unix_connection_ids(const std::filesystem::path& path);

// The lines of a text that contain needle.
std::vector<std::string> lines_with(const std::string& text, std::string_view needle);

}  // namespace qarn::testsupport
