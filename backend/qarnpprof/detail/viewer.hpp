#pragma once
// The viewer programs: their command lines and the task that runs one.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "libs/concurrent/concurrent.hpp"

namespace qarn::qarnpprof::detail {

// The setting with the port and the file put in, in that order: each "%d", "%s" or "%v" takes
// the next of the two values, "%%" is a percent sign; a verb left without a value stays as it
// is. Both values are the page's own (a counter and a file it made), never request input.
std::string viewer_command(std::string_view setting, int port, std::string_view file);

// Runs "sh" "-c" command_line on a task of `group` and returns at once. The process group is
// killed with SIGKILL when `lifetime` has passed or the group is stopped. Logs "run cmd: " with
// the command, and how the run failed ("start err", "run out"). `ended` runs once the process
// has ended, or has failed to start (on the caller's thread when the group takes no task).
void start_viewer_task(concurrent::TaskGroup& group, std::string command_line,
                       std::chrono::steady_clock::duration lifetime, std::function<void()> ended);

}  // namespace qarn::qarnpprof::detail
