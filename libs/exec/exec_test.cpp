/*
 * Checks run, start and look_path against real programs, mostly small shell scripts, by their
 * output, exit status and error messages. Tests that change PATH share a fixture with a private
 * directory for their scripts. The tests for deadlines, stops and Process use children that would
 * sleep for 300 seconds, so they finish early only if the kill works. Where another process has to
 * reach some point first, they wait for a file or a process state with a bound.
 */
#include "libs/exec/exec.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <stop_token>
#include <thread>

#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace qarn::exec {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// PATH pointed at a private directory for one test; restored afterwards.
class ExecPathDir : public ::testing::Test {
 protected:
  // Writes a shell script into the private directory, executable by its owner unless the test asks
  // for other permissions.
  void script(const std::string& name, const std::string& body, fs::perms perms = fs::perms::owner_all) {
    std::ofstream(dir_ / name) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(dir_ / name, perms);
  }
  testsupport::TempDir tmp_{"exec_test"};
  // Initialised from tmp_, so it has to be declared after it.
  const fs::path dir_ = tmp_.path();
  testsupport::ScopedEnv path_{"PATH"};
};

TEST(ExecRun, CapturesStandardOutputOnly) {
  auto done = run({.argv = {"sh", "-c", "echo out; echo err >&2"}});
  ASSERT_TRUE(done.status) << done.status.error().message();
  EXPECT_EQ(done.output, "out\n");
}

// Both streams are copies of one pipe end, so the writes land in the buffer in the order the shell
// makes them; two pipes could not promise that.
TEST(ExecRun, CombinedOutputKeepsTheOrderWritten) {
  auto done = run({.argv = {"sh", "-c", "echo 1; echo 2 >&2; echo 3"}, .capture = Capture::kCombinedOutput});
  ASSERT_TRUE(done.status);
  EXPECT_EQ(done.output, "1\n2\n3\n");
}

TEST(ExecRun, ArgumentsReachTheProgramVerbatim) {
  // printf reuses its format for each remaining argument, so every one of the six comes back
  // followed by a bar. The empty argument shows as two bars in a row, and a shell in between would
  // have expanded "$(id)" and "*".
  std::vector<std::string> argv = {"printf", "%s|", "a b", "$(id)", "; rm -rf /", "'\"", "", "*"};
  auto done = run({.argv = argv});
  ASSERT_TRUE(done.status);
  EXPECT_EQ(done.output, "a b|$(id)|; rm -rf /|'\"||*|");
}

// The failure must not discard what was read before it, and the message comes from the wait
// status, not from the text on standard error.
TEST(ExecRun, NonZeroExitIsARunErrorAndKeepsTheOutput) {
  auto done = run({.argv = {"sh", "-c", "echo partial; echo why >&2; exit 3"}, .capture = Capture::kCombinedOutput});
  ASSERT_FALSE(done.status);
  EXPECT_EQ(done.status.error().message(), "exit status 3");
  EXPECT_EQ(done.output, "partial\nwhy\n");
}

TEST(ExecRun, SignalEndingTheChildIsNamed) {
  // $$ is the shell's own pid, so the direct child dies by the signal and the status is not a
  // plain exit code.
  auto done = run({.argv = {"sh", "-c", "kill -TERM $$"}});
  ASSERT_FALSE(done.status);
  EXPECT_EQ(done.status.error().message(), "signal: terminated");
}

TEST(ExecRun, StandardInputIsEmpty) {
  // cat copies its input until the end, so it returns at once with nothing when reading the null
  // device; an inherited terminal would make it wait.
  auto done = run({.argv = {"cat"}});
  ASSERT_TRUE(done.status);
  EXPECT_EQ(done.output, "");
}

TEST(ExecRun, ChildStartsWithDefaultSignalsEvenWhenTheServerIgnoresThem) {
  struct sigaction old {};
  struct sigaction ignore {};
  // An ignored signal stays ignored across exec, unlike a handler, so without the reset in spawn
  // the child would inherit this.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  auto done = run({.argv = {"grep", "^SigIgn", "/proc/self/status"}});
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(done.status);
  // The line holds a tab and then a hexadecimal mask in which signal n is bit n - 1. SIGPIPE is 13
  // on Linux, so an ignored one would show as 1000.
  auto ignored = std::stoull(done.output.substr(done.output.find('\t') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << done.output;
}

TEST(ExecRun, ChildInheritsOnlyItsStandardStreams) {
  // A listening socket without close-on-exec, as a server may hold one.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // The port stays 0, which lets the kernel choose a free one, so the test cannot collide with a
  // running server.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // Both capture modes are tried because they wire standard error differently: to the null device
  // or to the pipe.
  for (auto capture : {Capture::kStandardOutput, Capture::kCombinedOutput}) {
    auto done = run({.argv = {"ls", "/proc/self/fd"}, .capture = capture});
    ASSERT_TRUE(done.status) << done.status.error().message();
    // 0, 1 and 2, and the directory that ls reads.
    EXPECT_EQ(done.output, "0\n1\n2\n3\n");
  }
  ::close(listener);
}

TEST(ExecRun, OutputExitStatusAndMissingProgram) {
  auto echoed = run({.argv = {"echo", "a b", "c"}});
  ASSERT_TRUE(echoed.status);
  EXPECT_EQ(echoed.output, "a b c\n");
  auto failed = run({.argv = {"false"}});
  ASSERT_FALSE(failed.status);
  EXPECT_EQ(failed.status.error().message(), "exit status 1");
  // A failed lookup is reported through the same status as a failed run.
  EXPECT_FALSE(run({.argv = {"no-such-program-for-qarn-tests"}}).status);
  // Arguments are not interpreted by a shell.
  auto literal = run({.argv = {"echo", "$(id)", ";", "*"}});
  ASSERT_TRUE(literal.status);
  EXPECT_EQ(literal.output, "$(id) ; *\n");
}

TEST(ExecRun, EmptyArgumentVectorFails) {
  // There is neither a program nor an argv[0], so spawn refuses before any lookup.
  EXPECT_FALSE(run({}).status);
}

// The first entry does not exist, which shows that a failed candidate moves the search on to the
// next directory. look_path must agree with what run executed.
TEST_F(ExecPathDir, ProgramIsFoundOnThePath) {
  script("qarn-exec-hello", "echo \"hello $1\"");
  ::setenv("PATH", ("/nonexistent:" + dir_.string()).c_str(), 1);
  auto done = run({.argv = {"qarn-exec-hello", "there"}});
  ASSERT_TRUE(done.status) << done.status.error().message();
  EXPECT_EQ(done.output, "hello there\n");
  EXPECT_EQ(look_path("qarn-exec-hello").value(), (dir_ / "qarn-exec-hello").string());
}

TEST_F(ExecPathDir, MissingProgramIsTheLookupError) {
  ::setenv("PATH", dir_.c_str(), 1);
  auto done = run({.argv = {"qarn-no-such-program"}});
  ASSERT_FALSE(done.status);
  // The whole text is compared, since callers may show it as it stands.
  EXPECT_EQ(done.status.error().message(), "exec: \"qarn-no-such-program\": executable file not found in $PATH");
}

TEST_F(ExecPathDir, NonExecutableFilesAndDirectoriesAreSkipped) {
  // Read and write permission only, so the file exists under the right name but cannot be
  // executed.
  script("tool", "echo no", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directory(dir_ / "sub");
  fs::create_directory(dir_ / "sub" / "tool");
  ::setenv("PATH", ((dir_ / "sub").string() + ":" + dir_.string()).c_str(), 1);
  EXPECT_FALSE(look_path("tool"));
}

TEST_F(ExecPathDir, RelativePathEntriesAreNotSearched) {
  script("qarn-exec-here", "echo here");
  fs::path old_cwd = fs::current_path();
  fs::current_path(dir_);
  ::setenv("PATH", ".", 1);
  // Both lookups run while the working directory holds the script, and are checked after it is
  // restored, so a failed check cannot leave later tests in the wrong place.
  auto found = look_path("qarn-exec-here");
  // A slash in the name bypasses PATH, so this succeeds where the bare name must not.
  auto direct = look_path("./qarn-exec-here");
  fs::current_path(old_cwd);
  EXPECT_FALSE(found);
  EXPECT_TRUE(direct);
}

TEST(ExecDeadline, QuickChildIsNotHeldBack) {
  auto start = std::chrono::steady_clock::now();
  // With nothing captured there is no pipe whose end could finish the wait; the return well before
  // 120 seconds shows that the child's exit does.
  auto done = run({.argv = {"true"}, .capture = Capture::kNothing, .deadline = 120s});
  EXPECT_TRUE(done.status);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

// Bounded wait until a process is gone (reaped or a zombie).
bool gone(pid_t pid) {
  return testsupport::wait_until(
      [pid] {
        // The file begins with the pid, the command name in parentheses and the state letter.
        // Splitting at blanks works because the names used here contain none.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string pid_s, comm, state;
        // A failed read means that the process no longer exists.
        return !(stat >> pid_s >> comm >> state) || state == "Z";
      },
      5s);
}

TEST(ExecDeadline, KillsTheWholeProcessGroup) {
  // The shell's background child holds the output pipe open; only killing the group ends it.
  auto done = run({.argv = {"sh", "-c", "sleep 300 & echo $!; wait"}, .deadline = 300ms});
  ASSERT_FALSE(done.status);
  EXPECT_EQ(done.status.error().message(), "signal: killed");
  ASSERT_FALSE(done.output.empty());
  // The output is the background child's pid, printed by the shell; stoi stops at the newline. It
  // is this grandchild that shows the group was killed, not just the shell.
  EXPECT_TRUE(gone(std::stoi(done.output)));
}

TEST(ExecDeadline, SilentChildIsKilledToo) {
  // No output and no pipe: the loop in run has to keep watching for the exit alone, or it would
  // block in reap past the deadline.
  auto done = run({.argv = {"sleep", "300"}, .capture = Capture::kNothing, .deadline = 200ms});
  ASSERT_FALSE(done.status);
  EXPECT_EQ(done.status.error().message(), "signal: killed");
}

// A stop ends a run that has no deadline as a deadline would: the whole process group goes,
// whether the stop comes before the start or while the child runs and holds no pipe.
TEST(ExecStop, KillsTheWholeProcessGroup) {
  testsupport::TempDir dir("exec-stop");
  const auto pids = dir.path() / "pids";
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "requested before the start" : "requested while it runs");
    // A pid left by the first round would satisfy the wait in the second before its own child had
    // started.
    std::filesystem::remove(pids);
    std::stop_source stop;
    if (before) stop.request_stop();
    // Declared after stop, so it is joined before the stop source it refers to is destroyed.
    std::jthread stopper([&] {
      if (before) return;
      (void)testsupport::wait_until([&] { return testsupport::slurp(pids).ends_with("\n"); });
      // The newline in the file shows that the pid is completely written, so the stop arrives
      // while both processes run.
      stop.request_stop();
    });
    const std::string script = "sleep 300 & echo $! > " + pids.string() + "; wait";
    auto done = run({.argv = {"sh", "-c", script}, .capture = Capture::kNothing, .stop = stop.get_token()});
    ASSERT_FALSE(done.status);
    EXPECT_EQ(done.status.error().message(), "signal: killed");
    // When stopped beforehand the shell may die before it writes the file, so there is no pid to
    // look up.
    if (!before) {
      EXPECT_TRUE(gone(std::stoi(testsupport::slurp(pids))));
    }
  }
}

using testsupport::slurp;

TEST_F(ExecPathDir, NamedFilesTakeTheStreamsThatAreNotCaptured) {
  const auto out = dir_ / "out", err = dir_ / "err";
  // Old content, longer than the new, shows that the file is truncated and not appended to or
  // partly overwritten.
  std::ofstream(err) << "left from before\n";
  auto done = run({.argv = {"sh", "-c", "echo one; echo two >&2"}, .error_file = err.string()});
  ASSERT_TRUE(done.status);
  EXPECT_EQ(done.output, "one\n");
  EXPECT_EQ(slurp(err), "two\n");

  // With no capture both files are used; before, standard output went to the buffer and only
  // standard error to its file.
  done = run({.argv = {"sh", "-c", "echo three; echo four >&2"}, .capture = Capture::kNothing,
              .output_file = out.string(), .error_file = err.string()});
  ASSERT_TRUE(done.status);
  EXPECT_EQ(slurp(out), "three\n");
  EXPECT_EQ(slurp(err), "four\n");
}

TEST(ExecRun, ProgramNameAndEnvironmentChanges) {
  const char* names[] = {"QARN_EXEC_KEPT", "QARN_EXEC_GONE", "QARN_EXEC_CHANGED", "QARN_EXEC_NEW"};
  ::setenv("QARN_EXEC_KEPT", "kept", 1);
  ::setenv("QARN_EXEC_GONE", "gone", 1);
  ::setenv("QARN_EXEC_CHANGED", "old", 1);
  // The last change of a name wins: a removal after a setting, a setting after a setting.
  auto done = run({.argv = {"seen-as", "-c", "echo $0 $QARN_EXEC_KEPT ${QARN_EXEC_GONE-unset} $QARN_EXEC_CHANGED $QARN_EXEC_NEW"},
                   .program = "/bin/sh",
                   .env = {"QARN_EXEC_GONE=for-a-moment", "QARN_EXEC_GONE", "QARN_EXEC_CHANGED=first", "QARN_EXEC_NEW=x",
                           "QARN_EXEC_CHANGED=new=value"}});
  // Done before the first assertion, which could leave the test early and let these names leak
  // into others.
  for (const char* name : names) ::unsetenv(name);
  ASSERT_TRUE(done.status) << done.status.error().message();
  // $0 shows argv[0] although /bin/sh ran. GONE was set and then removed, so the shell's default
  // "unset" appears, and CHANGED keeps everything after its first "=".
  EXPECT_EQ(done.output, "seen-as kept unset new=value x\n");
}

TEST_F(ExecPathDir, StartedProgramRunsBesideTheCaller) {
  const auto out = dir_ / "out", err = dir_ / "err", go = dir_ / "go";
  // Waits for the file "go", so the test sees it running first.
  auto p = start({.argv = {"sh", "-c", "echo started; echo to-err >&2; while [ ! -e \"$1\" ]; do sleep 0.01; done; exit 7",
                           "sh", go.string()},
                  .output_file = out.string(),
                  .error_file = err.string()});
  // start returns while the script loops. Its "sh" after the script text becomes $0, which makes
  // the path of the file $1.
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_GT(p->pid(), 0);
  EXPECT_FALSE(p->exit_code());
  // The file does not exist yet, so the limit passes and the result is empty rather than a code.
  EXPECT_FALSE(p->wait_for(50ms));
  std::ofstream(go) << "";
  // Creating the file lets the script leave its loop and exit with 7, long before this limit.
  EXPECT_EQ(p->wait_for(60s), 7);
  // The child is reaped by now, so this answer comes from the stored code.
  EXPECT_EQ(p->exit_code(), 7);
  EXPECT_EQ(slurp(out), "started\n");
  EXPECT_EQ(slurp(err), "to-err\n");
}

TEST(ExecStart, SignalsEndTheProgramAndAreItsExitCode) {
  auto p = start({.argv = {"sleep", "300"}});
  ASSERT_TRUE(p);
  p->signal(SIGTERM);
  // A death by signal is folded into the exit code: SIGTERM is 15, so 143 is expected.
  EXPECT_EQ(p->wait_for(60s), 128 + SIGTERM);
  p->signal(SIGKILL);  // reaped: nothing is sent
  // The later SIGKILL must not change the code recorded at the reap.
  EXPECT_EQ(p->exit_code(), 128 + SIGTERM);
}

TEST(ExecStart, ProgramStillRunningIsKilledWithTheObject) {
  pid_t pid = 0;
  {
    auto p = start({.argv = {"sleep", "300"}});
    ASSERT_TRUE(p);
    pid = p->pid();
    // Moved: only the last owner ends it.
    Process moved = std::move(*p);
    // The new owner still sees a running child, so the move itself neither killed nor reaped it.
    EXPECT_FALSE(moved.exit_code());
  }
  EXPECT_TRUE(gone(pid));
  // gone also accepts a zombie, so this asks for more: signal 0 sends nothing and fails once the
  // pid has been freed by the reap.
  EXPECT_NE(::kill(pid, 0), 0) << "reaped, not left a zombie";
}

TEST(ExecStart, MissingProgramIsTheLookupError) {
  auto p = start({.argv = {"qarn-no-such-program-either"}});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "exec: \"qarn-no-such-program-either\": executable file not found in $PATH");
  // An empty command fails in start just as it does in run.
  EXPECT_FALSE(start({}));
}

TEST(ExecRun, ConcurrentRunsKeepTheirOwnOutput) {
  std::vector<std::thread> threads;
  // Sized up front so that each thread writes its own element and none is moved while others run.
  std::vector<std::string> outputs(16);
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] { outputs[i] = run({.argv = {"seq", "1", std::to_string(1000 + i)}}).output; });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 16; ++i) {
    auto n = 1000 + i;
    // Each run has its own length: for i = 3, seq prints 1003 lines and ends in "1003". Output
    // lost, or mixed in from another run's pipe, would break the count or the last line.
    EXPECT_EQ(std::count(outputs[i].begin(), outputs[i].end(), '\n'), n);
    EXPECT_TRUE(outputs[i].ends_with("\n" + std::to_string(n) + "\n"));
  }
}

}  // namespace
}  // namespace qarn::exec
