#include "backend/qarnpprof/detail/viewer.hpp"

#include "libs/exec/exec.hpp"
#include "libs/log/log.hpp"

namespace qarn::qarnpprof::detail {

std::string viewer_command(std::string_view setting, int port, std::string_view file) {
  const std::string values[] = {std::to_string(port), std::string(file)};
  std::size_t next = 0;
  std::string out;
  for (std::size_t i = 0; i < setting.size(); ++i) {
    char c = setting[i];
    if (c != '%' || i + 1 == setting.size()) {
      out += c;
      continue;
    }
    char verb = setting[i + 1];
    if (verb == '%') {
      out += '%';
      ++i;
    } else if ((verb == 'd' || verb == 's' || verb == 'v') && next < std::size(values)) {
      out += values[next++];
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

void run_viewer(const std::string& command_line, std::chrono::steady_clock::duration lifetime, std::stop_token stop) {
  exec::Command command{
      .argv = {"sh", "-c", command_line}, .capture = exec::Capture::kNothing, .deadline = lifetime, .stop = std::move(stop)};
  auto sh = exec::look_path("sh");
  log::info(log::joined("run cmd: ", sh.value_or("sh") + " -c " + command_line));
  auto done = exec::run(command);
  if (done.status) return;
  // exec::run starts and waits in one call; a program that never started is told by these
  // two forms of its error, and its wait fails with the same error.
  const std::string& why = done.status.error().message();
  if (why.starts_with("exec:") || why.starts_with("fork/exec ")) log::error(log::joined("start err", done.status.error()));
  log::error(log::joined("run out", done.status.error()));
}

}  // namespace

void start_viewer_task(concurrent::TaskGroup& group, std::string command_line,
                       std::chrono::steady_clock::duration lifetime, std::function<void()> ended) {
  const bool started = group.go([command_line = std::move(command_line), lifetime, ended](std::stop_token stop) {
    run_viewer(command_line, lifetime, std::move(stop));
    if (ended) ended();
  });
  if (started) return;
  // No thread to run it, or the lab is ending: the viewer has ended before it began.
  log::error(log::joined("start err", "no thread for the viewer"));
  if (ended) ended();
}

}  // namespace qarn::qarnpprof::detail
