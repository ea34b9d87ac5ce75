#pragma once
// Running external programs with a fixed argument vector (never through a shell).
//
// The program is argv[0]; a name without "/" is looked up on PATH. Standard input reads the
// null device; a stream that is not captured goes to the null device too. Safe to use from
// several threads at once: the pipes are close-on-exec until the child's own dup2.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/errors/errors.hpp"

namespace qarn::exec {

enum class Capture {
  nothing,          // both streams to the null device
  standard_output,  // standard error to the null device
  combined_output,  // both streams into one buffer, in the order written
};

struct Command {
  std::vector<std::string> argv{};
  Capture capture = Capture::standard_output;
  // When set, the child runs in its own process group, and the whole group is killed with
  // SIGKILL once the deadline passes (so "sh -c" does not leave its command behind).
  std::optional<std::chrono::steady_clock::duration> deadline{};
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

// The path of an executable named `name`: used as it stands when it holds a "/", else found
// in the directories of PATH (relative directories are not searched).
Result<std::string> look_path(std::string_view name);

}  // namespace qarn::exec
