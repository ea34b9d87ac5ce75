// The engine against clients that are slow, idle, greedy or that never read.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "libs/web/detail/socket_transport.hpp"
#include "libs/web/web.hpp"
#include "tests/support/gate.hpp"
#include "tests/support/heap.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_peer.hpp"
#include "tests/support/web_client.hpp"

extern char** environ;

namespace qarn::web {
namespace {

using testsupport::Client;
using testsupport::wait_until;
using testsupport::fetch;
using testsupport::heap_in_use;
using testsupport::Reply;
using testsupport::Served;
using testsupport::Transport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::size_t thread_count() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator()));
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A plain client socket on 127.0.0.1 that the test reads only when it chooses, and that can
// tell whether this process (the engine in it) still holds the other end.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local_;
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &length) != 0)
      throw std::runtime_error(std::string("loopback connect: ") + std::strerror(errno));
  }
  ~LoopbackSocket() { ::close(fd_); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int fd() const { return fd_; }
  // Bytes received and not yet read.
  int unread() const {
    int n = 0;
    return ::ioctl(fd_, SIOCINQ, &n) == 0 ? n : -1;
  }
  // Whether a descriptor of this process is connected to this client: the server's end.
  bool served_here() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      int fd = -1;
      const auto name = entry.path().filename().string();
      if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{} || fd == fd_) continue;
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && length == sizeof peer &&
          peer.sin_family == AF_INET && peer.sin_port == local_.sin_port && peer.sin_addr.s_addr == local_.sin_addr.s_addr)
        return true;
    }
    return false;
  }
  // Reads and drops until the server closes or resets; the count of bytes read.
  std::size_t drain() {
    std::size_t total = 0;
    char buffer[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n > 0) total += static_cast<std::size_t>(n);
      else if (n == 0 || errno != EINTR) return total;
    }
  }

 private:
  int fd_;
  sockaddr_in local_{};
};

Handler answer(std::string text) {
  return [text](Context& c) { c.text(200, text); };
}

// Handlers that wait until released.
class Parking {
 public:
  Handler handler() {
    return [this](Context& c) {
      gate_.pass();
      c.text(200, "parked");
    };
  }
  bool wait_for(int n) { return gate_.wait_entered(n, 120s); }
  void release() { gate_.open(); }

 private:
  testsupport::Gate gate_;
};

// The bounds are the same over a plain and a TLS listener.
class TimeoutsOver : public ::testing::TestWithParam<Transport> {};
INSTANTIATE_TEST_SUITE_P(Timeouts, TimeoutsOver, ::testing::Values(Transport::kPlain, Transport::kTls),
                         [](const auto& instance) { return std::string(name(instance.param)); });

TEST_P(TimeoutsOver, SlowAndIdleClientsAreClosedInTime) {
  Limits limits;
  limits.header_timeout = 300ms;
  limits.keep_alive_timeout = 600ms;
  limits.body_timeout = 300ms;
  Served s;
  s.engine.set_limits(limits);
  s.engine.get("/", answer("root"));
  s.engine.post("/echo", [](Context& c) { c.text(200, c.request().body); });
  s.start(GetParam());

  struct Case {
    const char* name;
    // What the client does before it falls silent, step by step; connecting comes first.
    std::vector<std::function<void(Client&)>> steps;
    std::chrono::milliseconds open_at_least;
    // The first request's header time counts from the connection's start (over TLS, from
    // before the handshake); every other bound from the client's last step. The engine starts
    // its clock within that step (when it has written the answer, or read the bytes), so the
    // test takes its own before it.
    bool from_connecting;
  };
  const Case cases[] = {
      {"silent after connecting", {}, limits.header_timeout, true},
      {"header sent but not ended", {[](Client& c) { c.send_raw("GET / HTTP/1.1\r\nHost: t\r\n"); }},
       limits.header_timeout, true},
      {"idle after an answer", {[](Client& c) { EXPECT_EQ(c.request("GET", "/").body, "root"); }},
       limits.keep_alive_timeout, false},
      {"body stalls",
       {[](Client& c) { c.send_raw("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"); }},
       limits.body_timeout, false},
      {"half a second request after an answer",
       {[](Client& c) { EXPECT_EQ(c.request("GET", "/").body, "root"); }, [](Client& c) { c.send_raw("GET / HTT"); }},
       limits.header_timeout, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto connecting = Clock::now();
    Client client(s.port, GetParam());
    auto last_step = connecting;
    for (const auto& step : c.steps) {
      last_step = Clock::now();
      step(client);
    }
    const auto silent_from = c.from_connecting ? connecting : last_step;
    EXPECT_TRUE(client.server_closed());
    EXPECT_GE(Clock::now() - silent_from, c.open_at_least);
  }
  if (GetParam() == Transport::kTls) {
    // A client that never begins the handshake has the header's time, too, from its connecting.
    const auto connecting = Clock::now();
    Client silent(s.port);
    EXPECT_TRUE(silent.server_closed());
    EXPECT_GE(Clock::now() - connecting, limits.header_timeout);
  }
}

TEST(Timeouts, AHeaderSentByteByByteMustStillEndInTime) {
  Limits limits;
  limits.header_timeout = 500ms;
  Served s;
  s.engine.set_limits(limits);
  s.engine.get("/", answer("root"));
  s.start();

  Client client(s.port);
  std::atomic<bool> closed{false};
  // Progress does not extend the header's time: one byte every 20 ms, never ending.
  std::thread trickle([&] {
    std::string header = "GET / HTTP/1.1\r\nHost: t\r\nX-Slow: " + std::string(10000, 'a');
    for (char ch : header) {
      if (closed) return;
      try {
        client.send_raw(std::string_view(&ch, 1));
      } catch (...) {
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  EXPECT_TRUE(client.server_closed());
  closed = true;
  trickle.join();
}

TEST(Writes, ClientsThatDoNotReadHoldNoThreadAndAreClosedAfterTheWriteTimeout) {
  Limits limits;
  limits.write_timeout = 500ms;
  limits.spare_thread_idle = 200ms;  // threads that were only lent end soon; held ones would stay
  std::atomic<int> answered{0};  // before the server, which waits for the handlers that count
  Served s;
  s.engine.set_limits(limits);
  s.engine.get("/big", [&](Context& c) {
    c.data(200, "application/octet-stream", std::string(4 << 20, 'x'));
    ++answered;
  });
  s.engine.get("/huge", [](Context& c) { c.data(200, "application/octet-stream", std::string(64 << 20, 'x')); });
  s.engine.get("/", answer("root"));
  s.start();
  ASSERT_EQ(fetch(s.port, "GET", "/").body, "root");
  std::size_t idle_threads = thread_count();

  std::vector<std::unique_ptr<Client>> readers_that_never_read;
  for (int i = 0; i < 30; ++i) {
    auto& c = readers_that_never_read.emplace_back(std::make_unique<Client>(s.port));
    c->send_raw("GET /big HTTP/1.1\r\nHost: t\r\n\r\nGET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  ASSERT_TRUE(wait_until([&] { return answered >= 30; }));  // a few answers fit the socket buffers whole
  // Their answers wait in the loops, not in threads.
  EXPECT_TRUE(wait_until([&] { return thread_count() <= idle_threads; })) << thread_count() << " > " << idle_threads;
  EXPECT_EQ(fetch(s.port, "GET", "/").body, "root");

  // One that takes nothing of a large answer is closed once writing makes no progress. The
  // client stays silent until the engine's end of the connection is gone, however long making
  // the answer takes.
  LoopbackSocket stuck(s.port);
  ASSERT_TRUE(testsupport::send_all(stuck.fd(), "GET /huge HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(wait_until([&] { return stuck.served_here(); }));
  // What the socket buffers take is written, then the writing stalls.
  ASSERT_TRUE(wait_until([&] { return stuck.unread() > 0; }, 120s));
  EXPECT_TRUE(wait_until([&] { return !stuck.served_here(); }, 120s))
      << "the engine still holds the connection; " << stuck.unread() << " bytes wait unread";
  EXPECT_LT(stuck.drain(), std::size_t{64} << 20);
}

TEST(Limits, BeyondTheHandlerLimitTheEngineAnswers503AtOnce) {
  Limits limits;
  limits.max_handlers = 8;
  Parking parking;
  Served s;
  s.engine.set_limits(limits);
  s.engine.get("/park", parking.handler());
  s.engine.get("/", answer("root"));
  s.start();

  std::vector<std::unique_ptr<Client>> parked;
  for (int i = 0; i < 8; ++i) {
    parked.push_back(std::make_unique<Client>(s.port));
    parked.back()->send_raw("GET /park HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  ASSERT_TRUE(parking.wait_for(8));
  Client over(s.port);
  Reply r = over.request("GET", "/");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(over.server_closed());

  parking.release();
  for (auto& c : parked) EXPECT_EQ(c->read_reply().body, "parked");
  EXPECT_TRUE(wait_until([&] {
    Reply after = fetch(s.port, "GET", "/");
    return after.status == 200;
  }));
}

TEST(Limits, SentAllAtOnceTheRequestsBeyondTheLimitGet503WhileTheRestStayParked) {
  Limits limits;
  limits.max_handlers = 16;
  Parking parking;
  Served s;
  s.engine.set_limits(limits);
  s.engine.get("/park", parking.handler());
  s.start();

  constexpr int kSent = 24;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kSent; ++i) clients.push_back(std::make_unique<Client>(s.port));
  for (auto& c : clients) c->send_raw("GET /park HTTP/1.1\r\nHost: t\r\n\r\n");
  std::vector<std::future<Reply>> replies;
  for (auto& c : clients) replies.push_back(std::async(std::launch::async, [&c] { return c->read_reply(); }));
  auto answered = [&] {
    return std::count_if(replies.begin(), replies.end(),
                         [](auto& r) { return r.wait_for(0s) == std::future_status::ready; });
  };
  ASSERT_TRUE(parking.wait_for(16));
  // Every request the limit leaves out is answered while the parked ones still wait.
  EXPECT_TRUE(wait_until([&] { return answered() == kSent - 16; })) << answered();
  for (auto& r : replies) {
    if (r.wait_for(0s) == std::future_status::ready) {
      EXPECT_EQ(r.get().status, 503);
    }
  }
  parking.release();
  int parked = 0;
  for (auto& r : replies)
    if (r.valid()) parked += r.get().body == "parked" ? 1 : 0;
  EXPECT_EQ(parked, 16);
}

TEST(Limits, ACheapRouteIsAnsweredWhile1500HandlersAreParked) {
  raise_descriptor_limit();
  Parking parking;
  Served s;
  s.engine.get("/park", parking.handler());
  s.engine.get("/", answer("root"));
  s.start();

  constexpr int kParked = 1500;
  std::vector<std::unique_ptr<Client>> parked;
  for (int i = 0; i < kParked; ++i) {
    parked.push_back(std::make_unique<Client>(s.port));
    parked.back()->send_raw("GET /park HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  ASSERT_TRUE(parking.wait_for(kParked));
  Reply r = fetch(s.port, "GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "root");
  parking.release();
  for (auto& c : parked) EXPECT_EQ(c->read_reply().body, "parked");
}

TEST(Threads, SpareThreadsEndAndMemoryComesBackAfterABurstUnderLightTraffic) {
  Limits limits;
  limits.spare_thread_idle = 500ms;
  Served s;
  s.engine.set_limits(limits);
  s.engine.get("/slow", [](Context& c) {
    std::string scratch(256 << 10, 's');  // what a real handler leaves in its thread's heap
    std::this_thread::sleep_for(50ms);
    c.text(200, std::to_string(scratch.size()));
  });
  s.engine.get("/", answer("root"));
  s.start();
  ASSERT_EQ(fetch(s.port, "GET", "/").body, "root");
  std::size_t idle_threads = thread_count();
  std::size_t idle_resident = resident_bytes();

  std::vector<std::unique_ptr<Client>> burst;
  for (int i = 0; i < 300; ++i) {
    burst.push_back(std::make_unique<Client>(s.port));
    burst.back()->send_raw("GET /slow HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  }
  for (auto& c : burst) EXPECT_EQ(c->read_reply().status, 200);
  burst.clear();
  EXPECT_GT(thread_count(), idle_threads + 8);

  // A light steady load does not keep the spare threads alive.
  EXPECT_TRUE(wait_until([&] {
    EXPECT_EQ(fetch(s.port, "GET", "/").body, "root");
    std::this_thread::sleep_for(20ms);
    return thread_count() <= idle_threads + 8;
  })) << thread_count() << " threads, " << idle_threads << " when idle";
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's allocator keeps freed memory on purpose
  EXPECT_TRUE(wait_until([&] { return resident_bytes() <= idle_resident + (40 << 20); }))
      << resident_bytes() / (1 << 20) << " MiB resident, " << idle_resident / (1 << 20) << " MiB when idle";
#else
  (void)idle_resident;
#endif
}

// Sends all of `bytes` unless the server ends the connection first (it refused the request).
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The status of the answer waiting on `fd`, 0 while none has come.
int answered_status(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, 0) != 1) return 0;
  char head[13] = {};
  if (::recv(fd, head, 12, MSG_PEEK) != 12 || std::string_view(head, 9) != "HTTP/1.1 ") return -1;
  return std::atoi(head + 9);
}

// Waits until at least `count` of the clients have been answered, and checks that every answer
// is the refusal `status`.
void expect_refused(const std::vector<std::unique_ptr<LoopbackSocket>>& clients, int count, int status) {
  auto refused = [&] {
    int n = 0;
    for (const auto& c : clients) n += answered_status(c->fd()) != 0 ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(wait_until([&] { return refused() >= count; })) << refused() << " refused";
  for (const auto& c : clients) {
    const int answered = answered_status(c->fd());
    if (answered == 0) continue;
    EXPECT_EQ(answered, status);
  }
}

// Within every per-request limit, many clients together would hold more than a small box has:
// past the budget, the requests that hold the most are refused and their memory goes.
TEST(Budget, TheRequestsThatHoldTheMostAreRefusedWhileOrdinaryOnesAreServed) {
  constexpr std::size_t kBudget = 4 << 20;
  constexpr int kLarge = 8;  // each holds about 1 MiB: twice what the budget takes
  // 56 lines of 16,000 bytes: within the 1 MiB head and the 16 KiB line, without the blank line.
  std::string large_head = "GET / HTTP/1.1\r\nHost: t\r\n";
  for (int i = 0; i < 56; ++i) large_head += "X-Pad-" + std::to_string(i) + ": " + std::string(16000, 'p') + "\r\n";
  // A body read in part, once its head promised about 1 MiB.
  const std::string large_body =
      "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\n" + std::string(900000, 'b');
  struct Case {
    const char* name;
    const std::string& request;
    int status;
  };
  const Case cases[] = {{"unfinished heads", large_head, 431}, {"unfinished bodies", large_body, 413}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served s;
    s.engine.set_limits(Limits{.unfinished_request_budget = kBudget});
    s.engine.get("/", answer("root"));
    s.engine.post("/", answer("posted"));
    s.start();

    // An ordinary client that is still sending its head when the large ones come.
    Client early(s.port);
    early.send_raw("GET / HTTP/1.1\r\nHost: t\r\nX-Early: yes\r\n");
    std::vector<std::unique_ptr<LoopbackSocket>> large;
    for (int i = 0; i < kLarge; ++i) {
      large.push_back(std::make_unique<LoopbackSocket>(s.port));
      send_all(large.back()->fd(), c.request);
    }
    // The budget keeps at most four of them; a refusal round leaves at most three.
    expect_refused(large, kLarge - 4, c.status);
    // Ordinary requests, the one that came first and a newcomer, are served meanwhile.
    EXPECT_EQ(fetch(s.port, "GET", "/").body, "root");
    early.send_raw("\r\n");
    EXPECT_EQ(early.read_reply().body, "root");
  }
}

// Holds back the completions of the engine's reads (or of its writes) while closed, then hands
// the held ones to the loop in one turn, in the order they came: what a loop has queued when the
// bytes of two clients arrive together. Made after the engine, so that it goes before it; its
// transports keep what they need of it for as long as they complete operations.
class Door {
 public:
  enum class Holds { kReads, kWrites };
  explicit Door(Holds holds = Holds::kReads) : state_(std::make_shared<State>(holds)) {}
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;
  // What is still held goes to its loop, which still runs: a test that ends early leaves
  // nothing behind.
  ~Door() { open(); }

  web::TransportFactory factory() {
    return [state = state_](int socket, boost::asio::io_context& loop) -> std::unique_ptr<web::Transport> {
      return std::make_unique<Held>(socket, loop, state);
    };
  }
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  bool wait_held(std::size_t n) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, 30s, [&] { return state_->held.size() >= n; });
  }
  // The held completions run one after the other in a single handler of the loop.
  void open() {
    std::lock_guard lock(state_->mutex);
    state_->closed = false;
    if (state_->held.empty()) return;
    boost::asio::io_context& loop = *state_->held.front().loop;
    boost::asio::post(loop, [held = std::exchange(state_->held, {}), state = state_] {
      for (const auto& h : held) state->deliver(h.done, h.error, h.bytes);
    });
  }
  // Bytes read or written so far, as the engine was told.
  bool wait_delivered(std::size_t n) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, 30s, [&] { return state_->delivered >= n; });
  }
  std::size_t delivered() const {
    std::lock_guard lock(state_->mutex);
    return state_->delivered;
  }
  // The CPU time so far of the thread that ran the loop when the last completion came.
  std::chrono::nanoseconds loop_cpu_time() const {
    clockid_t clock{};
    {
      std::lock_guard lock(state_->mutex);
      clock = state_->loop_clock;
    }
    timespec t{};
    if (::clock_gettime(clock, &t) != 0) throw std::runtime_error("the loop's thread has no clock");
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  }

 private:
  struct Completion {
    boost::asio::io_context* loop;
    web::Transport::Done done;
    std::error_code error;
    std::size_t bytes;
  };
  struct State {
    explicit State(Holds h) : holds(h) {}
    // On the loop.
    void arrived(Completion c) {
      {
        std::lock_guard lock(mutex);
        ::pthread_getcpuclockid(::pthread_self(), &loop_clock);
        if (closed) {
          held.push_back(std::move(c));
          cv.notify_all();
          return;
        }
      }
      deliver(c.done, c.error, c.bytes);
    }
    void deliver(const web::Transport::Done& done, std::error_code ec, std::size_t n) {
      {
        std::lock_guard lock(mutex);
        delivered += n;
        cv.notify_all();
      }
      done(ec, n);
    }

    const Holds holds;
    std::mutex mutex;
    std::condition_variable cv;
    bool closed = false;
    std::vector<Completion> held;
    std::size_t delivered = 0;
    clockid_t loop_clock{};
  };
  class Held final : public web::detail::SocketTransport {
   public:
    Held(int socket, boost::asio::io_context& loop, std::shared_ptr<State> state)
        : SocketTransport(socket, loop), loop_(loop), state_(std::move(state)) {}
    void read_some(std::span<char> into, Done done) override {
      SocketTransport::read_some(into, through_door(Holds::kReads, std::move(done)));
    }
    void write_some(std::span<const char> from, Done done) override {
      SocketTransport::write_some(from, through_door(Holds::kWrites, std::move(done)));
    }

   private:
    Done through_door(Holds kind, Done done) {
      if (kind != state_->holds) return done;
      // The loop outlives the completion; this transport may not.
      return [state = state_, loop = &loop_, done = std::move(done)](std::error_code ec, std::size_t n) {
        state->arrived({loop, done, ec, n});
      };
    }

    boost::asio::io_context& loop_;
    std::shared_ptr<State> state_;
  };

  std::shared_ptr<State> state_;
};

// Heads of just under the 1 MiB limit: the read after the last of their bytes doubles the
// buffer to about 2 MiB, and that is what each holds. Counted at 1 MiB, six of them would sit
// within 8 MiB. Each is sent a read at a time: first its request line, its first field and the
// start of the next (the parser takes the two complete lines, then waits for the whole head),
// then 16 KiB at a time, so that the last bytes come in a read of their own.
TEST(Budget, AHeadIsCountedWithTheRoomItsNextReadTakes) {
  constexpr std::size_t kBudget = 8 << 20;
  constexpr int kLarge = 6;
  constexpr std::size_t kRead = 16 << 10;  // the engine's read size
  std::string head = "GET / HTTP/1.1\r\nHost: t\r\n";
  for (int i = 0; head.size() < 1'048'000; ++i) {
    std::string line = "X-Pad-" + std::to_string(i) + ": ";
    line += std::string(std::min<std::size_t>(16000, 1'048'000 - head.size() - line.size() - 2), 'p') + "\r\n";
    head += line;
  }
  ASSERT_EQ(head.size(), 1'048'000u);
  Engine engine;
  Door door;
  engine.set_limits(Limits{.unfinished_request_budget = kBudget});
  engine.get("/", answer("root"));
  testsupport::ServedEngine served(engine, engine.listen("127.0.0.1", 0, door.factory()));
  std::vector<std::unique_ptr<LoopbackSocket>> large;
  for (int i = 0; i < kLarge; ++i) {
    large.push_back(std::make_unique<LoopbackSocket>(served.port()));
    for (std::size_t at = 0; at < head.size();) {
      const std::size_t before = door.delivered();
      const std::string_view piece = std::string_view(head).substr(at, at == 0 ? 30 : kRead);
      at += piece.size();
      send_all(large.back()->fd(), piece);
      ASSERT_TRUE(door.wait_delivered(before + piece.size())) << i << ", " << at;
    }
  }
  // At 2 MiB each the budget keeps four; a refusal round leaves three.
  expect_refused(large, kLarge - 4, 431);
  EXPECT_EQ(fetch(served.port(), "GET", "/").body, "root");
}
// The statuses of the answers on fd, until `count` have come or the server closes.
std::vector<int> answer_statuses(int fd, std::size_t count) {
  std::string received;
  std::vector<int> statuses;
  char buffer[4096];
  while (statuses.size() < count) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 30'000) != 1) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
    statuses.clear();
    for (std::size_t at = received.find("HTTP/1.1 "); at != std::string::npos && at + 12 <= received.size();
         at = received.find("HTTP/1.1 ", at + 1))
      statuses.push_back(std::atoi(received.c_str() + at + 9));
  }
  return statuses;
}

// A refusal round measures a request and the refusal runs later, on the request's loop. When
// the request was completed and answered in between, the refusal must not fall on the small
// request that the client sent behind it.
TEST(Budget, ARefusalFallsOnlyOnTheRequestItMeasured) {
  Engine engine;
  Door door;
  engine.set_limits(Limits{.unfinished_request_budget = 1 << 20, .event_loops = 1});
  engine.post("/", [](Context& c) { c.text(200, std::to_string(c.request().body.size())); });
  engine.get("/small", answer("small"));
  testsupport::ServedEngine served(engine, engine.listen("127.0.0.1", 0, door.factory()));

  // A's body of 600,000 bytes, all but its last byte: it holds most of the budget.
  const std::string head = "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 600000\r\n\r\n";
  LoopbackSocket a(served.port());
  send_all(a.fd(), head + std::string(599'999, 'a'));
  ASSERT_TRUE(door.wait_delivered(head.size() + 599'999)) << door.delivered();
  ASSERT_EQ(door.delivered(), head.size() + 599'999);
  door.close();
  // B promises 500,000 bytes: together with A, over the budget, and A is the larger.
  LoopbackSocket b(served.port());
  send_all(b.fd(), "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 500000\r\n\r\n");
  ASSERT_TRUE(door.wait_held(1));
  // A's last byte, and a small request behind it.
  send_all(a.fd(), "aGET /small HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(door.wait_held(2));
  // B's head is read first: its round chooses A, whose request the loop then completes and
  // answers before the refusal comes.
  door.open();
  const auto statuses = answer_statuses(a.fd(), 2);
  EXPECT_TRUE(statuses == std::vector<int>({200, 200}) || statuses == std::vector<int>({413}))
      << ::testing::PrintToString(statuses);
}

// A request chosen while its "100 Continue" is being written has no read to cancel: it is
// refused once the write ends. Until then it is out of the count, so no round chooses it again
// and its loop has nothing to do; choosing it again and again would keep the loop busy.
TEST(Budget, ARequestChosenWhileItsContinueIsWrittenIsRefusedOnceWrittenWhileItsLoopIdles) {
  Engine engine;
  Door door(Door::Holds::kWrites);
  engine.set_limits(Limits{.unfinished_request_budget = 64 << 10, .event_loops = 1});
  engine.post("/", answer("posted"));
  testsupport::ServedEngine served(engine, engine.listen("127.0.0.1", 0, door.factory()));

  door.close();
  // The promised body alone is over the budget once the head is read: the request is chosen
  // before its "100 Continue" goes out.
  LoopbackSocket client(served.port());
  send_all(client.fd(), "POST / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 1000000\r\n\r\n");
  ASSERT_TRUE(door.wait_held(1));
  // An idle loop uses next to nothing of a second; one that spins, all it is given of it.
  constexpr std::chrono::milliseconds kWatched = 1s;
  const auto cpu_before = door.loop_cpu_time();
  std::this_thread::sleep_for(kWatched);
  const auto busy = door.loop_cpu_time() - cpu_before;
  EXPECT_LT(busy, kWatched / 4) << std::chrono::duration_cast<std::chrono::milliseconds>(busy).count()
                                << " ms of CPU while the write was pending";
  door.open();
  EXPECT_EQ(answer_statuses(client.fd(), 2), std::vector<int>({100, 413}));
}

// Nothing is read while a "100 Continue" is written, so a request chosen then has nothing left
// to wait for: what it holds goes at once, not when a client that never reads lets the write
// end. Only that write's bytes stay. The count stays exact: an upload that fits is taken after.
TEST(Budget, ARequestChosenWhileItsContinueIsWrittenGivesUpWhatItHoldsAtOnce) {
  Engine engine;
  Door door(Door::Holds::kWrites);
  engine.set_limits(Limits{.unfinished_request_budget = 2560 << 10, .event_loops = 1});
  engine.post("/", [](Context& c) { c.text(200, std::to_string(c.request().body.size())); });
  testsupport::ServedEngine served(engine, engine.listen("127.0.0.1", 0, door.factory()));

  // About 1 MB of fields. While they are read the request holds its buffer, at most 2 MiB; once
  // they are parsed and copied, 3 MiB or more: the budget lies between, so the request is chosen
  // only once it waits for its "100 Continue".
  std::string head = "POST / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 1000000\r\n";
  for (int i = 0; i < 60; ++i) head += "X-Pad-" + std::to_string(i) + ": " + std::string(16000, 'p') + "\r\n";
  head += "\r\n";
  door.close();
  const std::size_t before = heap_in_use();
  LoopbackSocket client(served.port());
  send_all(client.fd(), head);
  ASSERT_TRUE(door.wait_held(1));
  EXPECT_TRUE(wait_until([&] { return heap_in_use() < before + (256 << 10); }))
      << (heap_in_use() - before) / 1024 << " KiB more than before the request, while its write is pending";
  door.open();
  EXPECT_EQ(answer_statuses(client.fd(), 2), std::vector<int>({100, 413}));
  EXPECT_EQ(fetch(served.port(), "POST", "/", std::string(1'000'000, 'u')).body, "1000000");
}

// A server in a child process, so that its descriptor limit can be lowered.
class ChildServer {
 public:
  explicit ChildServer(std::string mode = "patient") {
    auto started = testsupport::Process::start({.argv = {WEB_TEST_SERVER, std::move(mode)}});
    if (!started) throw std::runtime_error(started.error().message());
    process_.emplace(std::move(*started));
    // The child's first line is the port it listens on.
    if (!wait_until([&] { return process_->out().find('\n') != std::string::npos; }))
      throw std::runtime_error("no port from the test server: " + process_->err());
    port = std::stoi(process_->out());
  }
  void limit_descriptors(rlim_t n) {
    rlimit limit{n, n};
    if (::prlimit(process_->pid(), RLIMIT_NOFILE, &limit, nullptr) != 0) throw std::runtime_error("prlimit");
  }
  testsupport::Process& process() { return *process_; }

  int port = 0;

 private:
  std::optional<testsupport::Process> process_;
};

TEST(Descriptors, ANewClientIsAnsweredWhileIdleClientsHoldEveryDescriptor) {
  ChildServer server;
  ASSERT_EQ(fetch(server.port, "GET", "/").body, "ok");
  server.limit_descriptors(128);
  // More silent clients than the server has descriptors; the rest wait in its backlog.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<Client>(server.port));
  // Silent clients get an hour here, so only closing idle ones makes room for this one.
  Reply r = fetch(server.port, "GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  // The oldest were closed to make room.
  EXPECT_TRUE(idle.front()->server_closed());
}

TEST(Threads, WhenNoThreadCanBeMadeBlockedHandlersKeepTheirLoopsAndTheServerGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server as nobody, whom the process limit binds";
  // As nobody, on two loops, with room for two threads beyond those it started with.
  ChildServer server("threads");
  ASSERT_EQ(fetch(server.port, "GET", "/").body, "ok");
  // Each loop hands its first blocked handler on; then no thread can be made for the next ones.
  std::vector<std::unique_ptr<Client>> blocked;
  for (int i = 0; i < 8; ++i) {
    blocked.push_back(std::make_unique<Client>(server.port));
    blocked.back()->send_raw("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  auto failures = [&] { return testsupport::lines_with(server.process().err(), "cannot start a thread").size(); };
  ASSERT_TRUE(wait_until([&] { return failures() > 0 || server.process().exit_status().has_value(); }));
  EXPECT_FALSE(server.process().exit_status().has_value()) << server.process().err();

  server.process().signal(SIGUSR1);  // the handlers end
  for (auto& c : blocked) EXPECT_EQ(c->read_reply().body, "unblocked");
  EXPECT_EQ(fetch(server.port, "GET", "/").body, "ok");
  EXPECT_FALSE(server.process().exit_status().has_value()) << server.process().err();
  EXPECT_EQ(failures(), 1u) << server.process().err();  // one line for the whole run of failures
}

}  // namespace
}  // namespace qarn::web
