#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/concurrent/concurrent.hpp"
#include "tests/support/wait.hpp"

namespace qarn::concurrent {
namespace {

using testsupport::wait_until;

// A task that waits for its stop and notes that it saw it.
auto wait_for_stop(std::atomic<int>& started, std::atomic<int>& ended) {
  return [&started, &ended](std::stop_token stop) {
    ++started;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
    ++ended;
  };
}

// stop() (and the destructor) returns only after every task has seen its stop and ended: an
// owner that goes after it never has a task touching it.
TEST(TaskGroup, StopEndsAndJoinsEveryTask) {
  for (bool by_destructor : {false, true}) {
    SCOPED_TRACE(by_destructor ? "destructor" : "stop");
    std::atomic<int> started{0}, ended{0};
    {
      TaskGroup group;
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(group.go(wait_for_stop(started, ended)));
      ASSERT_TRUE(wait_until([&] { return started == 5; }));
      EXPECT_EQ(ended, 0);
      if (!by_destructor) {
        group.stop();
        EXPECT_EQ(ended, 5);
        EXPECT_EQ(group.size(), 0u);
      }
    }
    EXPECT_EQ(ended, 5);
  }
}

// Once stopping has begun, a task handed in (say by a request still running) is refused and
// never runs: nothing starts that the owner would not wait for.
TEST(TaskGroup, RefusesTasksAfterStop) {
  TaskGroup group;
  group.stop();
  std::atomic<bool> ran{false};
  EXPECT_FALSE(group.go([&] { ran = true; }));
  EXPECT_FALSE(group.go([&](std::stop_token) { ran = true; }));
  EXPECT_EQ(group.size(), 0u);
  EXPECT_FALSE(ran);
}

// Tasks handed in while another thread stops the group either run to their end before stop()
// returns or are refused; none is left running.
TEST(TaskGroup, TasksRacingStopAreJoinedOrRefused) {
  for (int round = 0; round < 50; ++round) {
    auto group = std::make_unique<TaskGroup>();
    std::atomic<int> accepted{0}, ended{0};
    std::atomic<bool> go_on{true};
    std::jthread feeder([&] {
      while (go_on)
        if (group->go([&] { ++ended; })) ++accepted;
    });
    ASSERT_TRUE(wait_until([&] { return accepted > 0; }));
    group->stop();
    const int ended_at_stop = ended;
    go_on = false;
    feeder.join();
    EXPECT_EQ(ended, ended_at_stop) << "a task ran after stop";
    EXPECT_EQ(accepted, ended) << "an accepted task never ran";
  }
}

// Tasks that come and go do not pile up: finished threads are joined at the next start.
TEST(TaskGroup, FinishedTasksAreJoinedAtTheNextStart) {
  TaskGroup group;
  std::atomic<int> ended{0};
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(group.go([&] { ++ended; }));
  ASSERT_TRUE(wait_until([&] { return ended == 20; }));
  // The last task's flag follows its own end: poll with short tasks until the group has
  // caught up.
  EXPECT_TRUE(wait_until([&] { return group.go([] {}) && group.size() <= 2; }));
}

// A task may start another on its own group (a poller starting watchers).
TEST(TaskGroup, TaskStartsTasks) {
  TaskGroup group;
  std::atomic<int> children{0};
  ASSERT_TRUE(group.go([&] {
    for (int i = 0; i < 3; ++i) (void)group.go([&](std::stop_token) { ++children; });
  }));
  EXPECT_TRUE(wait_until([&] { return children == 3; }));
}

}  // namespace
}  // namespace qarn::concurrent
