// The client against the scripted engine: version negotiation, the three calls, whole lines of
// a live stream, and cancellation of a blocked read.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/docker/docker.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace qarn::docker {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeContainer;
using testsupport::FakeEngine;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;

// Engine sockets in a fresh temporary folder.
struct SocketDir : testsupport::TempDir {
  std::string socket(std::string_view name = "engine.sock") const { return (path() / name).string(); }
};

// Throws on a failed Result, so a broken step ends the test with the error's own text instead of
// reading an absent value.
template <class T>
T value_of(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

struct NegotiationCase {
  std::string engine_says;
  std::string settled;
};

void PrintTo(const NegotiationCase& c, std::ostream* os) {
  *os << "engine " << (c.engine_says.empty() ? "silent" : c.engine_says);
}

class Negotiation : public ::testing::TestWithParam<NegotiationCase> {};

TEST_P(Negotiation, SettlesOnceAndUsesTheVersionInEveryPath) {
  SocketDir dir;
  FakeEngine engine(dir.socket(), GetParam().engine_says);
  auto cli = value_of(Client::make(engine.address()));
  Context ctx;
  EXPECT_THAT(engine.requests(), IsEmpty());  // nothing is asked before the first call
  // Listing twice shows that the version is kept: a second ping would appear in the request list
  // and fail the exact match below.
  ASSERT_TRUE(cli->container_list(ctx));
  ASSERT_TRUE(cli->container_list(ctx));
  const std::string list = "/v" + GetParam().settled + "/containers/json";
  EXPECT_THAT(engine.requests(), ElementsAre("/_ping", list, list));
}

// "1.9" stands beside "1.41" because 9 is below 41 only as a number. The empty text and "v2" both
// fail parse_version for want of a dot, and the answered ping then settles on the fallback.
INSTANTIATE_TEST_SUITE_P(Versions, Negotiation,
                         ::testing::Values(NegotiationCase{"1.41", "1.41"},  // older engine: its version
                                           NegotiationCase{"1.9", "1.9"},
                                           NegotiationCase{"1.99", std::string(kMaxApiVersion)},  // newer: ours
                                           NegotiationCase{"", std::string(kFallbackApiVersion)},
                                           NegotiationCase{"v2", std::string(kFallbackApiVersion)}));

// Client::make only checks the address, so the client can exist before its socket does. The first
// call fails in the ping, and the same client is used again once an engine listens on that path.
TEST(Client, AnEngineThatComesUpLaterIsNegotiatedWithThen) {
  SocketDir dir;
  auto cli = value_of(Client::make("unix://" + dir.socket()));
  Context ctx;
  auto missing = cli->container_list(ctx);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("unix://" + dir.socket()));
  EXPECT_THAT(missing.error().message(), HasSubstr("No such file or directory"));

  FakeEngine engine(dir.socket(), "1.40");
  engine.set_running({{.id = "c1", .names = {"/one"}}});
  auto list = cli->container_list(ctx);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  // The failed call settled nothing: the late engine is pinged and its version used.
  EXPECT_THAT(engine.requests(), ElementsAre("/_ping", "/v1.40/containers/json"));
}

// In order: another scheme, an empty path, a relative path, no scheme, and empty text. The valid
// address needs no engine behind it, since make() opens no connection.
TEST(Client, MalformedAddressesFail) {
  for (const char* host : {"tcp://127.0.0.1:2375", "unix://", "unix://relative.sock", "/lvar/run/docker.sock", ""}) {
    EXPECT_FALSE(Client::make(host)) << host;
  }
  EXPECT_TRUE(Client::make("unix:///lvar/run/docker.sock"));
}

TEST(Client, ListsAndInspects) {
  SocketDir dir;
  FakeEngine engine(dir.socket());
  // The labels are out of alphabetical order, so the match below fails if inspection sorts them;
  // null labels must come back as an empty list.
  engine.set_running({{.id = "c1", .names = {"/one", "/alias"}, .labels = R"({"z":"26","a":"1"})"},
                      {.id = "c2", .names = {}, .labels = "null"}});
  auto cli = value_of(Client::make(engine.address()));
  Context ctx;
  auto list = value_of(cli->container_list(ctx));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Id, "c1");
  EXPECT_THAT(list[0].Names, ElementsAre("/one", "/alias"));
  EXPECT_TRUE(list[1].Names.empty());

  EXPECT_THAT(value_of(cli->container_inspect(ctx, "c1")).Labels, ElementsAre(Pair("z", "26"), Pair("a", "1")));
  EXPECT_TRUE(value_of(cli->container_inspect(ctx, "c2")).Labels.empty());

  auto gone = cli->container_inspect(ctx, "c3");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "engine at " + engine.address() + " answered 404: no such container: c3");
}

// A call the engine refuses fails with the engine's status and its own message.
struct RefusedCall {
  std::string name;
  std::function<void(FakeEngine&)> script;
  // Reduces a call to Result<void>, so that calls with different result types fit in one table.
  std::function<Result<void>(Client&, Context&)> call;
  std::string message;  // after "engine at <address> answered "
};

// The status is checked in two places: container_list leaves it to read_json once the body is in,
// while container_stats tests it right after the head. Both must give the same form of message.
TEST(Client, RefusedCallsCarryTheEnginesMessage) {
  const std::vector<RefusedCall> cases = {
      {"listing", [](FakeEngine& e) { e.set_listing_status(500); },
       [](Client& c, Context& ctx) -> Result<void> {
         if (auto r = c.container_list(ctx); !r) return fail(r.error());
         return {};
       },
       "500: listing failed"},
      {"statistics stream", [](FakeEngine& e) { e.set_running({{.id = "c1", .names = {"/one"}, .stats_status = 500}}); },
       [](Client& c, Context& ctx) -> Result<void> {
         if (auto r = c.container_stats(ctx, "c1"); !r) return fail(r.error());
         return {};
       },
       "500: stats failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketDir dir;
    FakeEngine engine(dir.socket());
    c.script(engine);
    auto cli = value_of(Client::make(engine.address()));
    Context ctx;
    auto r = c.call(*cli, ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "engine at " + engine.address() + " answered " + c.message);
  }
}

// Container "c1" running on a scripted engine, its statistics stream opened by the client.
struct OpenStream {
  explicit OpenStream(FakeContainer container = {.id = "c1", .names = {"/one"}}) {
    engine.set_running({std::move(container)});
    cli = value_of(Client::make(engine.address()));
    stream = value_of(cli->container_stats(ctx, "c1"));
  }
  // The declaration order matters. The engine's socket lies in dir, so dir is made first, and
  // destruction in reverse ends the stream before the ctx it refers to. The structured bindings in
  // the tests follow this order too.
  SocketDir dir;
  FakeEngine engine{dir.socket()};
  std::shared_ptr<Client> cli;
  Context ctx;
  std::unique_ptr<Stream> stream;
};

TEST(Stream, LinesComeWholeWhateverTheirLength) {
  // 3 << 20 is 3,145,728 letters, so the line is 3,145,736 bytes with the JSON around them.
  const std::string long_line = "{\"x\":\"" + std::string(3 << 20, 'a') + "\"}";  // far above any buffer
  OpenStream open({.id = "c1", .names = {"/one"}, .lines = {"first", "", long_line}});
  auto& [dir, engine, cli, ctx, stream] = open;
  EXPECT_EQ(value_of(stream->read_line()), "first");
  // An empty line is a value, distinct from the nullopt that marks the end of the body.
  EXPECT_EQ(value_of(stream->read_line()), "");
  auto got = value_of(stream->read_line());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), long_line.size());
  EXPECT_EQ(*got, long_line);

  // Pieces of one line arrive apart; a last piece without a line end is not a line.
  engine.send("c1", "sec");
  // This piece ends one line and begins another, so "thi" has to be held back until more arrives.
  engine.send("c1", "ond\nthi");
  EXPECT_EQ(value_of(stream->read_line()), "second");
  engine.send("c1", "rd");
  engine.end("c1");
  EXPECT_EQ(value_of(stream->read_line()), std::nullopt);
  // A closed stream gives an error, not nullopt, so a caller can tell it from one that ended.
  stream->close();
  EXPECT_FALSE(stream->read_line());
}

TEST(Stream, ClosingEndsTheRequest) {
  OpenStream open;
  auto& [dir, engine, cli, ctx, stream] = open;
  EXPECT_EQ(engine.streams_open("c1"), 1);
  stream->close();
  // The engine notices the closed connection in its own time, so the count is polled.
  EXPECT_TRUE(testsupport::wait_until([&] { return engine.streams_open("c1") == 0; }));
}

TEST(Stream, CancellingTheContextEndsABlockedRead) {
  OpenStream open;
  auto& [dir, engine, cli, ctx, stream] = open;
  auto read = std::async(std::launch::async, [&] { return stream->read_line(); });
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "nothing was sent";
  // Cancelling wakes the transfer from this thread, but the read ends on its own, hence the
  // bounded wait.
  ctx.cancel();
  ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto got = read.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "context canceled");
  EXPECT_FALSE(cli->container_list(ctx)) << "calls under a cancelled context fail";
  // The wait tests the cancelled flag before blocking, so this returns at once rather than after
  // an hour.
  EXPECT_FALSE(ctx.sleep(std::chrono::hours(1)));
}

}  // namespace
}  // namespace qarn::docker
