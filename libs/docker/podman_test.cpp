// The client against a real engine: podman's Docker-compatible service with a busybox container.
#include <stdlib.h>

#include <filesystem>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/docker/docker.hpp"
#include "tests/support/http.hpp"
#include "tests/support/podman_service.hpp"
#include "tests/support/temp_dir.hpp"

namespace qarn::docker {
namespace {

namespace fs = std::filesystem;
using testsupport::PodmanService;
using ::testing::Contains;
using ::testing::Pair;

// Each test gets its own service, with the socket in its own temporary directory. service_ is
// optional because SetUp can skip before there is one.
class Podman : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PodmanService::available()) GTEST_SKIP() << "needs root, podman, runc and busybox";
    auto s = PodmanService::start((dir_.path() / "docker.sock").string());
    ASSERT_TRUE(s) << s.error().message();
    service_.emplace(std::move(*s));
  }
  // Ends the service while the directory of its socket still exists; dir_ goes only with the
  // fixture.
  void TearDown() override { service_.reset(); }

  testsupport::TempDir dir_{"docker-podman"};
  std::optional<PodmanService> service_;
};

TEST_F(Podman, ListsInspectsAndStreamsUntilTheContainerStops) {
  auto id = service_->run_sleeper("qarn-docker-client", {"a=1", "b=2"});
  ASSERT_TRUE(id) << id.error().message();
  auto cli = Client::make(service_->address());
  ASSERT_TRUE(cli);
  Context ctx;

  auto list = (*cli)->container_list(ctx);
  ASSERT_TRUE(list) << list.error().message();
  auto mine = std::ranges::find(*list, *id, &Container::Id);
  ASSERT_NE(mine, list->end());
  ASSERT_EQ(mine->Names.size(), 1u);
  EXPECT_TRUE(mine->Names[0].starts_with("/qarn-docker-client-")) << mine->Names[0];
  // The list went to a path carrying the version settled with the engine: one without a
  // version is not served.
  EXPECT_EQ(testsupport::http_unix((dir_.path() / "docker.sock").string(), "GET", "/v/containers/json").status, 404);

  auto inspected = (*cli)->container_inspect(ctx, *id);
  ASSERT_TRUE(inspected) << inspected.error().message();
  EXPECT_THAT(inspected->Labels, Contains(Pair("a", "1")));
  EXPECT_THAT(inspected->Labels, Contains(Pair("b", "2")));

  auto stream = (*cli)->container_stats(ctx, *id);
  ASSERT_TRUE(stream) << stream.error().message();
  auto line = (*stream)->read_line();
  ASSERT_TRUE(line && *line) << (line ? "stream ended" : line.error().message());
  auto stats = decode_stats(**line);
  ASSERT_TRUE(stats) << stats.error().message();
  // At least the container's sleep process is counted.
  EXPECT_GE(stats->pids_current, 1u);
  EXPECT_GT(stats->memory_usage, 0u);

  // The stream is still open here, so its end has to come from the engine and not from this side.
  ASSERT_TRUE(service_->stop(*id));
  // The stream ends once the container is gone; read until then, on a bounded leash.
  auto rest = std::async(std::launch::async, [&]() -> Result<void> {
    // Three outcomes: an error fails the task, an empty optional is the clean end, and a line is
    // dropped and the next one read.
    for (;;) {
      auto l = (*stream)->read_line();
      if (!l) return fail(l.error());
      if (!*l) return {};
    }
  });
  if (rest.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Needed before leaving: the destructor of a future from std::async waits for its task, and
    // without the cancel that would hang in read_line. FAIL returns from the test right after.
    ctx.cancel();
    FAIL() << "the stream did not end after the container stopped";
  }
  EXPECT_TRUE(rest.get());

  // The earlier listing proved that the id can be found, so its absence now comes from the stop.
  auto after = (*cli)->container_list(ctx);
  ASSERT_TRUE(after);
  EXPECT_EQ(std::ranges::find(*after, *id, &Container::Id), after->end()) << "stopped containers are not listed";
}

}  // namespace
}  // namespace qarn::docker
