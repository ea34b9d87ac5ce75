// Pollers, watchers and the two engine routes against scripted engines.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/containers/containers.hpp"
#include "backend/containers/detail/tasks.hpp"
#include "libs/docker/docker.hpp"
#include "libs/log/log.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/serve.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace qarn::containers {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeContainer;
using testsupport::FakeEngine;
using testsupport::wait_until;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// One statistics document; the previous sample's CPU figures are empty unless given.
struct Sample {
  // With the defaults memory reads 1000 of 4000, a share of 25, and one process runs, so a plain
  // Sample{} keeps its container listed; pre_cpus = 0 keeps the CPU share at 0.
  std::uint64_t total = 0, system = 0, pre_total = 0, pre_system = 0;
  std::uint32_t cpus = 8, pre_cpus = 0;
  std::uint64_t usage = 1000, limit = 4000, pids = 1;
  std::string networks = "{}";
  std::string blkio = "[]";

  // The doubled braces are literal ones for fmt. Arguments follow the order of the text, not of
  // the members, so pids and blkio come first. blkio and networks go in unquoted and must be valid
  // JSON themselves.
  std::string line() const {
    return fmt::format(
        R"({{"read":"2026-01-01T00:00:00Z","pids_stats":{{"current":{}}},"blkio_stats":{{"io_service_bytes_recursive":{}}},)"
        R"("cpu_stats":{{"cpu_usage":{{"total_usage":{}}},"system_cpu_usage":{},"online_cpus":{}}},)"
        R"("precpu_stats":{{"cpu_usage":{{"total_usage":{}}},"system_cpu_usage":{},"online_cpus":{}}},)"
        R"("memory_stats":{{"usage":{},"limit":{}}},"networks":{}}})",
        pids, blkio, total, system, cpus, pre_total, pre_system, pre_cpus, usage, limit, networks);
  }
};

// Runs one Monitor against a scripted system engine and reads its records back through the web
// routes. A test scripts system_, calls start(), waits for an effect with wait_until, and calls
// stop() when it wants the log. Requests belong before stop(), because the routes were registered
// with the monitor that stop() destroys.
class Watch : public ::testing::Test {
 protected:
  Watch() { log::configure(); }
  // The monitor goes first so that its tasks have finished writing. A test that never reached
  // stop(), for instance after a failed ASSERT, still holds the stderr capture, and GoogleTest
  // allows one at a time: the next start() would abort.
  ~Watch() override {
    monitor_.reset();
    if (capturing_) ::testing::internal::GetCapturedStderr();
  }

  std::string socket(std::string_view name) const { return (dir_.path() / name).string(); }

  // Only addresses left at their defaults are redirected to sockets in the temporary directory; a
  // test that gives its own address keeps it. The poll pause is overwritten in either case.
  // Capturing begins before the Monitor is built, so lines logged while it sets up its clients are
  // caught too.
  void start(Options o = {}) {
    if (o.system_engine == kSystemEngine) o.system_engine = system_.address();
    if (o.app_engine == kAppEngine) o.app_engine = "unix://" + socket("app.sock");
    o.poll_pause = 20ms;
    ::testing::internal::CaptureStderr();
    capturing_ = true;
    monitor_ = std::make_unique<Monitor>(std::move(o));
    RegisterDocker(web_, *monitor_);
  }
  // Ends every task, so that all their lines are written; the log so far.
  std::string stop() {
    monitor_.reset();
    // Cleared so that the destructor doesn't fetch a capture that has already been taken.
    capturing_ = false;
    return ::testing::internal::GetCapturedStderr();
  }

  web::Response get(std::string path) { return testsupport::serve(web_, "GET", std::move(path)); }
  boost::json::array list(const std::string& path = "/docker") {
    auto r = get(path);
    EXPECT_EQ(r.status, 200);
    return boost::json::parse(r.body).as_array();
  }
  // Looks the id up in a fresh answer from the route, so two calls in a row may see different
  // records. The path chooses whose containers are searched.
  std::optional<boost::json::object> entry(const std::string& id, const std::string& path = "/docker") {
    for (const auto& e : list(path))
      if (e.at("container_id").as_string() == id) return e.as_object();
    return std::nullopt;
  }
  // Compares the whole request text, version and query included. Refused requests are in the log
  // as well, which suits containers whose stats call fails before a stream exists.
  std::size_t stats_requests(const FakeEngine& engine, const std::string& id) const {
    return std::ranges::count(engine.requests(), "/v1.41/containers/" + id + "/stats?stream=true");
  }
  // A poller sends its next listing only after it has walked the previous one. Waiting for two
  // more than a count taken now therefore guarantees one complete pass that began after that
  // count.
  std::size_t listings(const FakeEngine& engine) const {
    return std::ranges::count(engine.requests(), "/v1.41/containers/json");
  }
  // Moves on by one character after a match, so overlapping matches count: "aa" is found twice in
  // "aaa".
  static std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  // Declared before system_, whose initializer calls socket() and so reads dir_.
  testsupport::TempDir dir_;
  FakeEngine system_{socket("system.sock")};
  web::Engine web_;
  std::unique_ptr<Monitor> monitor_;
  bool capturing_ = false;
};

TEST_F(Watch, NoContainersAnswerAnEmptyList) {
  start();
  // The second listing shows that the first pass is over, so the empty answer isn't just the state
  // before polling.
  ASSERT_TRUE(wait_until([&] { return listings(system_) >= 2; }));
  for (const char* path : {"/docker", "/qarnapp"}) {
    auto r = get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "[]") << path;
  }
}

// Follows two samples through one stream: the first fixes every derived figure of the record, the
// second replaces it to check the CPU share.
TEST_F(Watch, ASampleBecomesTheContainersRecord) {
  system_.set_running({{.id = "c1", .names = {"/web", "/alias"}, .labels = R"({"a":"1","b":"2"})"}});
  start();
  ASSERT_TRUE(wait_until([&] { return system_.streams_open("c1") == 1; }));
  Sample first{.total = 100, .system = 1000, .pids = 3,
               .networks = R"({"eth0":{"rx_bytes":1000,"tx_bytes":10},"eth1":{"rx_bytes":3,"tx_bytes":0}})",
               .blkio = R"([{"op":"read","value":100},{"op":"write","value":40},{"op":"Read","value":7},{"op":"sync","value":1}])"};
  system_.send_line("c1", first.line());
  ASSERT_TRUE(wait_until([&] { return entry("c1").has_value(); }));
  auto e = *entry("c1");
  EXPECT_EQ(e.at("name"), "/web");
  EXPECT_EQ(e.at("cpu_percent"), 0) << "the first sample has no previous CPU count";
  EXPECT_EQ(e.at("mem_usage"), 1000);
  EXPECT_EQ(e.at("mem_limit"), 4000);
  EXPECT_EQ(e.at("mem_percent"), 25);
  // Network figures are averaged over the two interfaces and cut to whole numbers: (1000 + 3) / 2
  // gives 501, (10 + 0) / 2 gives 5.
  EXPECT_EQ(boost::json::serialize(e.at("net_io")), R"({"read":501,"write":5})");
  // Block figures are divided by all four entries, though only exact "read" and "write" add to
  // them: 100 / 4 = 25 and 40 / 4 = 10. Counting "Read" as well would give 107 / 4, which is 26.
  EXPECT_EQ(boost::json::serialize(e.at("block_io")), R"({"read":25,"write":10})");
  EXPECT_EQ(e.at("pids"), 3);
  auto labels = e.at("label").as_array();
  std::vector<std::string> pairs;
  for (const auto& p : labels) pairs.push_back(boost::json::serialize(p));
  // Sorted so that the check doesn't depend on the order in which the labels arrive.
  std::ranges::sort(pairs);
  EXPECT_THAT(pairs, ::testing::ElementsAre(R"(["a","1"])", R"(["b","2"])"));

  // The share is (300 - 100) / (2000 - 1000) * 2 * 100 = 40. Using the current sample's 8 CPUs
  // would give 160, so the differing counts show which one is taken.
  Sample second{.total = 300, .system = 2000, .pre_total = 100, .pre_system = 1000, .cpus = 8, .pre_cpus = 2};
  system_.send_line("c1", second.line());
  ASSERT_TRUE(wait_until([&] { return entry("c1")->at("cpu_percent") == 40; }))
      << "200 of 1000 on the previous sample's 2 CPUs";
}

// An empty label map leaves the LabelList unset, which the route writes as null rather than as an
// empty array.
TEST_F(Watch, NoLabelsGiveNull) {
  system_.set_running({{.id = "c1", .names = {"/web"}, .labels = "{}", .lines = {Sample{}.line()}}});
  start();
  ASSERT_TRUE(wait_until([&] { return entry("c1").has_value(); }));
  EXPECT_TRUE(entry("c1")->at("label").is_null());
}

// One way for a watch to end while the monitor runs on: the stream gives no further line, or a
// sample reports no processes or a memory share that is not a number.
struct Ending {
  const char* what;
  std::function<void(FakeEngine&)> end;
  const char* log;  // the warning, after "/web,c1 "
};

// GoogleTest prints a parameter through this function; otherwise it would show the bytes of the
// struct.
void PrintTo(const Ending& e, std::ostream* os) { *os << e.what; }

class WatcherEnds : public Watch, public ::testing::WithParamInterface<Ending> {};

TEST_P(WatcherEnds, TheEntryLeavesAndTheNextPassWatchesAgain) {
  system_.set_running({{.id = "c1", .names = {"/web"}}});
  start();
  ASSERT_TRUE(wait_until([&] { return system_.streams_open("c1") == 1; }));
  // A record has to exist before the ending: the watcher warns only when load_and_delete finds
  // something to remove.
  system_.send_line("c1", Sample{}.line());
  ASSERT_TRUE(wait_until([&] { return entry("c1").has_value(); }));

  GetParam().end(system_);
  // Released at once: the next pass opens a new stream, which has sent nothing yet.
  ASSERT_TRUE(wait_until([&] { return system_.streams_opened("c1") == 2; }));
  // The watcher deletes the record before it releases the id, so a second stream proves that the
  // record is gone. It can't have returned either, as nothing was sent on the new stream.
  EXPECT_FALSE(entry("c1").has_value());
  system_.send_line("c1", Sample{}.line());
  ASSERT_TRUE(wait_until([&] { return entry("c1").has_value(); })) << "a container that runs again comes back";

  auto log = stop();
  // Exactly one, although the second watch ends too: stop() cancels the context, and the watcher
  // then leaves its loop before it reaches a warning.
  EXPECT_EQ(count(log, "/web,c1 "), 1u) << log;
  EXPECT_THAT(log, HasSubstr(std::string("/web,c1 ") + GetParam().log)) << log;
}

// In the two sample cases the warning shows the sample that ended the watch, which is never
// stored. Cases are named by index because the descriptions contain spaces, which test names may
// not.
INSTANTIATE_TEST_SUITE_P(
    Samples, WatcherEnds,
    ::testing::Values(
        Ending{"stream ends", [](FakeEngine& e) { e.end("c1"); }, "stoped"},
        Ending{"no processes", [](FakeEngine& e) { e.send_line("c1", Sample{.pids = 0}.line()); },
               "{ContainerID:c1 Name:/web CPUPercent:0 MemUsage:1000 MemLimit:4000 MemPercent:25 "
               "NetIO:{Read:0 Write:0} BlockIO:{Read:0 Write:0} PIDs:0 Label:[]} stoped"},
        Ending{"0 over 0 memory", [](FakeEngine& e) { e.send_line("c1", Sample{.usage = 0, .limit = 0}.line()); },
               "{ContainerID:c1 Name:/web CPUPercent:0 MemUsage:0 MemLimit:0 MemPercent:NaN "
               "NetIO:{Read:0 Write:0} BlockIO:{Read:0 Write:0} PIDs:1 Label:[]} stoped"}),
    [](const auto& test) { return std::to_string(test.index); });

TEST_F(Watch, AStoppedContainerLeavesAndComesBackWhenStartedAgain) {
  system_.set_running({{.id = "c1", .names = {"/web"}, .lines = {Sample{}.line()}}});
  start();
  ASSERT_TRUE(wait_until([&] { return entry("c1").has_value(); }));
  // The listing is emptied before the stream ends; in the other order a pass in between could find
  // the container still listed and watch it again.
  system_.set_running({});
  system_.end("c1");
  ASSERT_TRUE(wait_until([&] { return !entry("c1").has_value(); }));
  const auto passes = listings(system_);
  // Two more listings make one complete pass over the empty list, enough for a wrong second watch
  // to show.
  ASSERT_TRUE(wait_until([&] { return listings(system_) >= passes + 2; }));
  EXPECT_EQ(system_.streams_opened("c1"), 1) << "not listed: not watched";
  system_.set_running({{.id = "c1", .names = {"/web"}, .lines = {Sample{}.line()}}});
  ASSERT_TRUE(wait_until([&] { return entry("c1").has_value(); }));
}

// One line is cut off and one has text where a number belongs. Both fail in decode_stats, and the
// watcher logs, pauses and reads on from the same stream, so the good third line still becomes a
// record.
TEST_F(Watch, MalformedLinesAreSkippedAfterThePause) {
  system_.set_running({{.id = "c1", .names = {"/web"}}});
  start();
  ASSERT_TRUE(wait_until([&] { return system_.streams_open("c1") == 1; }));
  system_.send_line("c1", "{\"pids_stats\":");
  system_.send_line("c1", R"({"memory_stats":{"usage":"lots"}})");
  system_.send_line("c1", Sample{}.line());
  ASSERT_TRUE(wait_until([&] { return entry("c1").has_value(); }));
  auto log = stop();
  EXPECT_THAT(log, HasSubstr("解析容器 /web 的统计信息失败: json: incomplete JSON")) << log;
  EXPECT_THAT(log, HasSubstr("解析容器 /web 的统计信息失败: json: cannot unmarshal string into field "
                             "memory_stats.usage of type uint64"))
      << log;
  EXPECT_THAT(log, HasSubstr("\x1b[36mINFO")) << "at info level";
}

// Unlike 0 over 0, a usage of 4096 over a limit of 0 doesn't count as NaN, so the watch goes on
// and the record stays listed, with its share answered as 0.
TEST_F(Watch, NoMemoryLimitGivesAShareOfZero) {
  system_.set_running({{.id = "c1", .names = {"/web"}, .lines = {Sample{.usage = 4096, .limit = 0}.line()}}});
  start();
  ASSERT_TRUE(wait_until([&] { return entry("c1").has_value(); }));
  auto r = get("/docker");
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr(R"("mem_usage":4096,"mem_limit":0,"mem_percent":0,)"));
}

TEST_F(Watch, AListingOutageIsLoggedOnceAndTheEngineIsWatchedWhenBack) {
  system_.set_listing_status(500);
  system_.set_running({{.id = "c1", .names = {"/web"}, .lines = {Sample{}.line()}}});
  start();
  // The third listing means that two have already failed, so a warning per failure would show up
  // in the count below.
  ASSERT_TRUE(wait_until([&] { return listings(system_) >= 3; }));
  system_.set_listing_status(200);
  // The record proves that a listing succeeded, which resets the poller's outage flag; the next
  // failure then starts a second outage with its own warning.
  ASSERT_TRUE(wait_until([&] { return entry("c1").has_value(); }));
  system_.set_listing_status(500);
  auto passes = listings(system_);
  ASSERT_TRUE(wait_until([&] { return listings(system_) >= passes + 3; }));
  auto log = stop();
  EXPECT_EQ(count(log, "无法获取容器列表: engine at " + system_.address() + " answered 500: listing failed"), 2u)
      << "once per outage" << log;
}

TEST_F(Watch, AnEngineAbsentAtStartIsWatchedOnceItComesUp) {
  start();
  // Counts the system engine's passes, since nothing listens on app.sock yet to record a request.
  ASSERT_TRUE(wait_until([&] { return listings(system_) >= 3; }));
  FakeEngine app(socket("app.sock"));
  app.set_running({{.id = "a1", .names = {"/app"}, .lines = {Sample{}.line()}}});
  ASSERT_TRUE(wait_until([&] { return entry("a1", "/qarnapp").has_value(); }));
  // Both pollers share one set of claimed ids, but each route shows only its own engine's records.
  EXPECT_FALSE(entry("a1", "/docker").has_value());
  auto log = stop();
  // Its failures before it came up make one outage (the poller may not have tried before).
  EXPECT_LE(count(log, "无法获取容器列表: GET /_ping on unix://" + socket("app.sock")), 1u) << log;
}

// The two containers fail at different steps: s1 when the stats stream is requested, i1 at the
// inspection, when its stream is already open. Both ids must be released for the next pass to try
// them again.
TEST_F(Watch, FailedContainersAreTriedAgainAtTheNextPass) {
  system_.set_running({{.id = "s1", .names = {"/nostats"}, .stats_status = 500},
                       {.id = "i1", .names = {"/noinspect"}, .inspect_status = 500}});
  start();
  ASSERT_TRUE(wait_until([&] { return stats_requests(system_, "s1") >= 2 && system_.streams_opened("i1") >= 5; }));
  // Five streams were opened by now, so unclosed ones would pile up. One may be open at this
  // moment, because the poller keeps retrying.
  EXPECT_TRUE(wait_until([&] { return system_.streams_open("i1") <= 1; })) << "the stream is closed when inspecting fails";
  auto log = stop();
  EXPECT_THAT(log, HasSubstr("\x1b[31mERRO"));
  EXPECT_THAT(log, HasSubstr("无法获取容器 /nostats 的统计信息: engine at " + system_.address() +
                             " answered 500: stats failed"));
  EXPECT_THAT(log, HasSubstr("无法Inspect容器 /noinspect 的统计信息: engine at " + system_.address() +
                             " answered 500: inspect failed"));
}

TEST_F(Watch, AContainerIsWatchedUnderTheFirstEngineThatListsIt) {
  FakeEngine app(socket("app.sock"));
  FakeContainer both{.id = "x1", .names = {"/both"}, .lines = {Sample{}.line()}};
  system_.set_running({both});
  start();
  ASSERT_TRUE(wait_until([&] { return entry("x1").has_value(); }));
  // The app engine lists the container only after the system engine's poller has claimed it. The
  // claim then fails for the app poller, which skips the id without requesting a stream.
  app.set_running({both});
  auto passes = listings(app);
  ASSERT_TRUE(wait_until([&] { return listings(app) >= passes + 2; }));
  EXPECT_EQ(app.streams_opened("x1"), 0);
  EXPECT_TRUE(list("/qarnapp").empty());
}

TEST_F(Watch, ContainersListedByBothEnginesAtOnceAreWatchedOnce) {
  // Both pollers start together and walk the same listing in step, so each id is asked for by
  // both at nearly the same moment.
  constexpr int kShared = 16;
  std::vector<FakeContainer> shared;
  for (int i = 0; i < kShared; ++i)
    shared.push_back({.id = fmt::format("both{}", i), .names = {fmt::format("/both{}", i)}, .lines = {Sample{}.line()}});
  FakeEngine app(socket("app.sock"));
  system_.set_running(shared);
  app.set_running(shared);
  start();
  auto watched = [&] { return list("/docker").size() + list("/qarnapp").size(); };
  ASSERT_TRUE(wait_until([&] { return watched() >= kShared; }));
  auto passes = std::min(listings(system_), listings(app));
  // A complete further pass by both pollers gives a late duplicate the chance to appear before the
  // exact counts are checked.
  ASSERT_TRUE(wait_until([&] { return std::min(listings(system_), listings(app)) >= passes + 2; }));
  EXPECT_EQ(watched(), static_cast<std::size_t>(kShared));
  for (const auto& ct : shared) {
    EXPECT_EQ(system_.streams_opened(ct.id) + app.streams_opened(ct.id), 1) << ct.id;
    // Differing answers mean that exactly one of the two routes has the container; which one wins
    // is left open.
    EXPECT_NE(entry(ct.id, "/docker").has_value(), entry(ct.id, "/qarnapp").has_value()) << ct.id;
  }
}

// An address that isn't a unix socket yields no client and hence no route. The app engine isn't
// running here either, yet its route answers, because a client exists for its address.
TEST_F(Watch, AnEngineWithoutAClientHasNoRoute) {
  start({.system_engine = "tcp://127.0.0.1:2375"});
  EXPECT_EQ(get("/docker").status, 404);
  EXPECT_EQ(get("/qarnapp").status, 200);
  auto log = stop();
  EXPECT_THAT(log, HasSubstr("create docker client engine address \"tcp://127.0.0.1:2375\" is not a unix socket"));
}

// A monitor that ends cuts its calls short; that says nothing about the container.
TEST(StoreContainerItem, LogsNothingWhenTheMonitorEnds) {
  log::configure();
  testsupport::TempDir dir;
  FakeEngine engine((dir.path() / "engine.sock").string());
  engine.set_running({{.id = "c1", .names = {"/web"}}});
  auto cli = docker::Client::make(engine.address()).value();
  detail::Tasks tasks(Options{});
  // Cancelled before the call, so the stats request is the step that fails. The caller still gets
  // the error, but no line is logged and no stream is opened.
  tasks.ctx.cancel();
  ::testing::internal::CaptureStderr();
  auto stored = detail::storeContainerItem(tasks, std::make_shared<detail::StatsMap>(), *cli,
                                           docker::Container{.Id = "c1", .Names = {"/web"}});
  const auto log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "context canceled");
  EXPECT_EQ(log, "");
  EXPECT_EQ(engine.streams_opened("c1"), 0);
}

}  // namespace
}  // namespace qarn::containers
