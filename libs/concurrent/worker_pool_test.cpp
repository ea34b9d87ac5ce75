#include <dirent.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/concurrent/concurrent.hpp"
#include "tests/support/wait.hpp"

namespace qarn::concurrent {
namespace {

using testsupport::wait_until;

// The ids of this process's threads, in ascending order. A thread that has just been joined
// may still be listed for a moment, so tests compare which threads there are, not how many.
std::vector<int> thread_ids() {
  std::vector<int> ids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ids.push_back(std::atoi(e->d_name));
    ::closedir(d);
  }
  std::ranges::sort(ids);
  return ids;
}

// Several callers at once, batches of every small size: each index runs exactly once, and a
// caller returns only after all of its own calls have returned.
TEST(WorkerPool, EveryIndexRunsOnceForConcurrentCallers) {
  for (unsigned threads : {0u, 1u, 4u}) {
    WorkerPool pool(threads);
    EXPECT_EQ(pool.threads(), threads);
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int c = 0; c < 6; ++c) {
      callers.emplace_back([&pool, &wrong] {
        for (std::size_t count = 0; count < 60; ++count) {
          std::vector<std::atomic<int>> hits(count);
          pool.run(count, [&](std::size_t i) { hits[i].fetch_add(1); });
          for (auto& h : hits) wrong += h.load() != 1;
        }
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0) << threads << " threads";
  }
}

// The work of a batch never starts a thread: the pool's threads, made once, and the caller do it.
TEST(WorkerPool, BatchesStartNoThreads) {
  WorkerPool pool(4);
  const std::vector<int> before = thread_ids();
  std::atomic<int> new_threads_seen{0};
  for (int round = 0; round < 20; ++round) {
    pool.run(200, [&](std::size_t) {
      if (!std::ranges::includes(before, thread_ids())) ++new_threads_seen;
    });
  }
  EXPECT_EQ(new_threads_seen.load(), 0);
  EXPECT_TRUE(std::ranges::includes(before, thread_ids()))
      << testing::PrintToString(thread_ids()) << " against " << testing::PrintToString(before) << " before";
}

// A task that runs a batch of its own, on a pool whose only thread is taken: the inner batches
// finish on the threads that wait for them.
TEST(WorkerPool, NestedBatchesFinishWithEveryThreadBusy) {
  WorkerPool pool(1);
  std::atomic<int> inner{0};
  pool.run(4, [&](std::size_t) { pool.run(5, [&](std::size_t) { inner.fetch_add(1); }); });
  EXPECT_EQ(inner.load(), 20);
}

// While every pool thread is held by one caller's batch, another caller's batch still finishes:
// it does not wait behind the first.
TEST(WorkerPool, ABusyPoolDoesNotHoldUpAnotherCaller) {
  WorkerPool pool(1);
  std::atomic<bool> release{false};
  std::atomic<int> started{0}, released{0};
  std::thread first([&] {
    pool.run(2, [&](std::size_t) {
      started.fetch_add(1);
      if (wait_until([&] { return release.load(); })) released.fetch_add(1);
    });
  });
  // Both tasks taken: one by the pool's thread, one by the first caller.
  ASSERT_TRUE(wait_until([&] { return started.load() == 2; }));
  std::atomic<int> second_ran{0};
  pool.run(50, [&](std::size_t) { second_ran.fetch_add(1); });
  EXPECT_EQ(second_ran.load(), 50);
  EXPECT_FALSE(release.load());
  release = true;
  first.join();
  // Had the second batch waited for the first, the first would have given up waiting instead.
  EXPECT_EQ(released.load(), 2);
}

TEST(WorkerPool, ATaskExceptionReachesTheCallerAfterTheOtherTasks) {
  WorkerPool pool(3);
  std::atomic<int> ran{0};
  try {
    pool.run(100, [&](std::size_t i) {
      ran.fetch_add(1);
      if (i == 37) throw std::runtime_error("task 37");
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task 37");
  }
  EXPECT_EQ(ran.load(), 100);
  // The pool still serves.
  std::atomic<int> after{0};
  pool.run(10, [&](std::size_t) { after.fetch_add(1); });
  EXPECT_EQ(after.load(), 10);
}

// The count follows the affinity mask, not the machine's CPU count.
TEST(UsableCpus, FollowsTheAffinityMask) {
  EXPECT_GE(usable_cpus(), 1u);
  EXPECT_LE(usable_cpus(), std::size_t{std::max(std::thread::hardware_concurrency(), 1u)});
  std::size_t pinned = 0;
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<int>(::sched_getcpu()), &one);
    if (::sched_setaffinity(0, sizeof one, &one) == 0) pinned = usable_cpus();
  });
  t.join();
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
}  // namespace qarn::concurrent
