/*
 * Checks the echo by direct calls to detail::ping_host and once through the "/ping" route. The
 * failure cases expect 0, the value that stands for every kind of failure, so the permission test
 * must also prove that the call ended early. It does so in a forked child that reports over a
 * pipe.
 */
#include "backend/pinger/pinger.hpp"
#include "backend/pinger/detail/ping.hpp"

#include <linux/capability.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "tests/support/serve.hpp"

namespace qarn::pinger {
namespace {

using std::chrono::milliseconds;

TEST(Ping, LoopbackAnswers) { EXPECT_GT(detail::ping_host("127.0.0.1", milliseconds(5000)), 0); }

TEST(Ping, UnresolvableNameGivesZero) {
  EXPECT_EQ(detail::ping_host("no-such-host.invalid", milliseconds(5000)), 0);
}

// Clears CAP_NET_RAW from the effective and permitted sets of the calling process.
bool drop_raw_socket_capability() {
  // Version 3 of the interface splits 64 capability bits over two 32-bit elements, hence data[2];
  // pid 0 means the caller.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // CAP_NET_RAW is 13, so this clears bit 13 of element 0.
  data[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
  data[CAP_NET_RAW / 32].permitted &= ~(1u << (CAP_NET_RAW % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

TEST(Ping, NoRawSocketPermissionGivesZeroWithoutWaiting) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Dropping a capability cannot be undone here, so a child does it and the other tests keep
  // theirs.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    // Stays -1 when the capability could not be dropped, which fails the parent's check for 0.
    std::int64_t latency = -1;
    // An hour's time-out: only a failure to open the socket can end the call soon.
    if (drop_raw_socket_capability()) latency = detail::ping_host("127.0.0.1", std::chrono::hours(1));
    (void)!::write(fds[1], &latency, sizeof latency);
    ::_exit(0);
  }
  ::close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  int ready = ::poll(&p, 1, 60'000);
  std::int64_t latency = -2;
  if (ready == 1) {
    EXPECT_EQ(::read(fds[0], &latency, sizeof latency), static_cast<ssize_t>(sizeof latency));
  }
  ::close(fds[0]);
  // A child still waiting would block waitpid for the hour.
  if (ready != 1) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(ready, 1) << "the ping waited for its time-out";
  EXPECT_EQ(latency, 0);
}

TEST(Ping, RouteAnswersLatency) {
  web::Engine engine;
  RegisterPing(engine);
  auto answer = testsupport::serve(engine, "GET", "/ping");
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(std::regex_match(answer.body, std::regex(R"(\{"latency":\d+\})"))) << answer.body;
}

}  // namespace
}  // namespace qarn::pinger
