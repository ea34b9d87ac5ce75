#pragma once
// Running external programs with a fixed argument vector (never through a shell).
//
// The program is argv[0] (or `program`); a name without "/" is looked up on PATH. Standard input
// reads the null device; a stream that is not captured goes to its file when one is named, else
// to the null device. Safe to use from several threads at once: the pipes are close-on-exec until
// the child's own dup2.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "libs/errors/errors.hpp"

namespace qarn::exec {

enum class Capture {
  kNothing,          // both streams to the null device
  kStandardOutput,  // standard error to the null device
  kCombinedOutput,  // both streams into one buffer, in the order written
};

struct Command {
  std::vector<std::string> argv{};
  Capture capture = Capture::kStandardOutput;
  // When set, the child runs in its own process group, and the whole group is killed with
  // SIGKILL once the deadline passes (so "sh -c" does not leave its command behind).
  std::optional<std::chrono::steady_clock::duration> deadline{};
  // Ends the run early as the deadline does (also a run without one): the child's own process
  // group is killed once stop is requested.
  std::stop_token stop{};
  // The file to run, when argv[0] is to be only the name the program sees.
  std::string program{};
  // Changes to the environment the child inherits: "NAME=value" sets, a bare "NAME" removes;
  // the last change of a name wins.
  std::vector<std::string> env{};
  // Files (created or truncated) for standard output and error where they are not captured.
  std::string output_file{};
  std::string error_file{};
};

struct Completed {
  std::string output;  // what was captured, also when the run failed
  // The run error: the program cannot be found or started ("exec: \"x\": executable file not
  // found in $PATH"), it ends with a non-zero status ("exit status 2"), or a signal ends it
  // ("signal: killed"; also after the deadline).
  Result<void> status;
};

// Runs the command to its end.
Completed run(const Command& command);

// A program running beside its caller, from start(). Killed with SIGKILL and reaped when the
// object goes while the program still runs.
class Process {
 public:
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process();

  pid_t pid() const { return pid_; }
  // Sends a signal while the program runs; nothing once it has been reaped.
  void signal(int sig);
  // The exit status, or 128 + the number of the signal that ended it; empty while it runs.
  std::optional<int> exit_code();
  // Waits up to `limit` for the end; the exit code as above.
  std::optional<int> wait_for(std::chrono::steady_clock::duration limit);

 private:
  friend Result<Process> start(const Command& command);
  Process(pid_t pid, int exit_fd) : pid_(pid), exit_fd_(exit_fd) {}
  void release();
  pid_t pid_ = -1;
  int exit_fd_ = -1;  // readable once the program has ended; -1 on kernels without pidfd
  std::optional<int> code_;
};

// Starts the command and returns at once; nothing is captured and there is no deadline.
Result<Process> start(const Command& command);

// The path of an executable named `name`: used as it stands when it holds a "/", else found
// in the directories of PATH (relative directories are not searched).
Result<std::string> look_path(std::string_view name);

}  // namespace qarn::exec
