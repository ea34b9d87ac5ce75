// A handler learns that its client has gone, over every kind of listener; a client that sends
// more while its handler runs is still there.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/web/web.hpp"
#include "tests/support/gate.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/web_client.hpp"

namespace qarn::web {
namespace {

using testsupport::Client;
using testsupport::Transport;
using namespace std::chrono_literals;

// Handlers that wait until their request is cancelled or the test lets them go, and say which.
class Parking {
 public:
  Handler handler() {
    return [this](Context& c) {
      std::stop_token stop = c.cancellation();
      // Bounded, so that an engine that never tells fails the test instead of hanging it.
      const bool released = gate_.pass(stop, 60s);
      {
        // Told under the lock: once the test has the outcome, this thread no longer touches
        // what the test may then destroy.
        std::lock_guard lock(mutex_);
        outcomes_.push_back(released ? "released" : stop.stop_requested() ? "cancelled" : "never told");
        cv_.notify_all();
      }
      c.text(200, "parked");
    };
  }
  bool wait_entered(int n) { return gate_.wait_entered(n, 30s); }
  int entered() const { return gate_.entered(); }
  // The outcome of the n-th handler to end (from 1), once it has ended.
  std::string outcome(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, 90s, [&] { return outcomes_.size() >= n; })) return "still running";
    return outcomes_[n - 1];
  }
  void release() { gate_.open(); }

 private:
  testsupport::Gate gate_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> outcomes_;
};

enum class Listener { kTcp, kTls, kUnix };
enum class Leave { kClose, kReset };

// An engine served on one listener of the given kind for the length of a test.
class Serving {
 public:
  Serving(Listener kind, const Limits& limits = {}) : kind_(kind) {
    engine.set_limits(limits);
    if (kind_ == Listener::kUnix) {
      dir_.emplace("cancellation-test");
      path_ = (dir_->path() / "s.sock").string();
    }
  }
  ~Serving() {
    engine.stop();
    if (thread_.joinable()) thread_.join();
  }
  void start() {
    Result<int> bound = 0;
    if (kind_ == Listener::kUnix) {
      if (auto r = engine.listen_unix(path_); !r) bound = fail(r.error());
    } else if (kind_ == Listener::kTls) {
      bound = testsupport::listen_tls(engine, "127.0.0.1", 0, testsupport::process_test_certificate());
    } else {
      bound = engine.listen("127.0.0.1", 0);
    }
    ASSERT_TRUE(bound.has_value()) << bound.error().message();
    port_ = *bound;
    thread_ = std::thread([this] { (void)engine.serve(); });
  }
  std::unique_ptr<Client> client() const { return client_factory()(); }
  // Makes clients of this server, also after it has gone.
  std::function<std::unique_ptr<Client>()> client_factory() const {
    return [kind = kind_, path = path_, port = port_] {
      if (kind == Listener::kUnix) return std::make_unique<Client>(path);
      return std::make_unique<Client>(port, kind == Listener::kTls ? Transport::kTls : Transport::kPlain);
    };
  }

  Engine engine;

 private:
  Listener kind_;
  std::optional<testsupport::TempDir> dir_;  // over a unix socket
  std::string path_;
  int port_ = 0;
  std::thread thread_;
};

constexpr const char* kParkRequest = "GET /park HTTP/1.1\r\nHost: test\r\n\r\n";
constexpr const char* kCheckRequest = "GET /check HTTP/1.1\r\nHost: test\r\n\r\n";

TEST(Cancellation, AHandlerIsToldWhenItsClientGoes) {
  struct Case {
    const char* name;
    Listener listener;
    Leave leave;
  };
  const Case cases[] = {
      {"tcp, closed", Listener::kTcp, Leave::kClose},   {"tcp, reset", Listener::kTcp, Leave::kReset},
      {"unix, closed", Listener::kUnix, Leave::kClose}, {"tls, close_notify and closed", Listener::kTls, Leave::kClose},
      {"tls, reset", Listener::kTls, Leave::kReset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parking parking;
    Serving s(c.listener);
    s.engine.get("/park", parking.handler());
    s.start();
    auto client = s.client();
    client->send_raw(kParkRequest);
    ASSERT_TRUE(parking.wait_entered(1));
    if (c.leave == Leave::kClose) client->close();
    else client->reset();
    EXPECT_EQ(parking.outcome(1), "cancelled");
    parking.release();
  }
}

TEST(Cancellation, AClientThatSendsMoreWhileItsHandlerRunsIsStillThere) {
  for (Listener listener : {Listener::kTcp, Listener::kTls}) {
    SCOPED_TRACE(listener == Listener::kTls ? "tls" : "tcp");
    // The gates outlive the server, which waits for the handlers they hold.
    Parking parking;
    Parking second;
    // One loop, so that a second client's answer comes only after the loop has looked at the first.
    Serving s(listener, Limits{.event_loops = 1});
    s.engine.get("/park", parking.handler());
    s.engine.get("/check", [](Context& c) { c.text(200, c.cancellation().stop_requested() ? "cancelled" : "fresh"); });
    s.start();

    auto client = s.client();
    client->send_raw(kParkRequest);
    ASSERT_TRUE(parking.wait_entered(1));
    client->send_raw(kCheckRequest);  // pipelined behind the parked request
    EXPECT_EQ(s.client()->request("GET", "/check").body, "fresh");
    parking.release();
    EXPECT_EQ(parking.outcome(1), "released");
    EXPECT_EQ(client->read_reply().body, "parked");
    EXPECT_EQ(client->read_reply().body, "fresh");  // the next request starts with a cancellation of its own

    // Bytes in front of the close do not hide it.
    s.engine.get("/park2", second.handler());
    auto leaving = s.client();
    leaving->send_raw("GET /park2 HTTP/1.1\r\nHost: test\r\n\r\n");
    ASSERT_TRUE(second.wait_entered(1));
    leaving->send_raw(kCheckRequest);
    leaving->close();
    EXPECT_EQ(second.outcome(1), "cancelled");
    second.release();
  }
}

TEST(Cancellation, AKeptAliveConnectionServesOnAfterAParkedRequest) {
  // The watch of one request must be gone before the next is read: the next request's bytes,
  // and its client's close after the answer, belong to it alone.
  Parking parking;
  Serving s(Listener::kTcp);
  s.engine.get("/park", parking.handler());
  s.engine.get("/check", [](Context& c) { c.text(200, c.cancellation().stop_requested() ? "cancelled" : "fresh"); });
  s.start();
  auto client = s.client();
  client->send_raw(kParkRequest);
  ASSERT_TRUE(parking.wait_entered(1));
  parking.release();
  EXPECT_EQ(client->read_reply().body, "parked");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(client->request("GET", "/check").body, "fresh");
  EXPECT_EQ(parking.outcome(1), "released");
}

TEST(Cancellation, DestroyingTheEngineCancelsEveryRunningHandlerBeforeWaitingForIt) {
  // Handlers parked on something that ends only on their cancellation (a call to a stalled peer
  // without deadline), over every kind of listener, their clients still there.
  for (Listener listener : {Listener::kTcp, Listener::kTls, Listener::kUnix}) {
    SCOPED_TRACE(listener == Listener::kTcp ? "tcp" : listener == Listener::kTls ? "tls" : "unix");
    constexpr int kParked = 24;
    Parking parking;
    auto s = std::make_unique<Serving>(listener);
    s->engine.get("/park", parking.handler());
    s->start();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kParked; ++i) {
      clients.push_back(s->client());
      clients.back()->send_raw(kParkRequest);
    }
    ASSERT_TRUE(parking.wait_entered(kParked));

    // Meanwhile new requests keep coming: a handler that starts while the engine ends is
    // cancelled as well.
    std::atomic<bool> gone{false};
    std::thread latecomers([&, make = s->client_factory()] {
      std::vector<std::unique_ptr<Client>> more;
      try {
        for (int i = 0; i < 200 && !gone; ++i) {
          more.push_back(make());
          more.back()->send_raw(kParkRequest);
        }
      } catch (const std::exception&) {
        // the engine no longer accepts
      }
      while (!gone) std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(parking.wait_entered(kParked + 4));

    std::promise<void> destroyed;
    std::thread ending([&] {
      s.reset();
      destroyed.set_value();
    });
    const bool prompt = destroyed.get_future().wait_for(30s) == std::future_status::ready;
    if (!prompt) parking.release();  // lets a faulty engine end, so the test fails instead of hanging
    ending.join();
    gone = true;
    latecomers.join();
    ASSERT_TRUE(prompt) << "the engine waited for handlers that nobody asked to stop";
    const int ended = parking.entered();
    for (int i = 1; i <= ended; ++i) EXPECT_EQ(parking.outcome(static_cast<std::size_t>(i)), "cancelled") << i;
  }
}

}  // namespace
}  // namespace qarn::web
