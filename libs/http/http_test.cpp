// The client against our own engine on loopback and on a unix socket, and against raw peers
// that break the exchange at chosen points.
#include "libs/http/http.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <utility>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/text/text.hpp"
#include "libs/web/web.hpp"
#include "tests/support/gate.hpp"
#include "tests/support/raw_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/web_client.hpp"

namespace qarn::http {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using testsupport::Gate;
using testsupport::wait_until;

// Registers the routes the fixture's tests share. The /hold handler keeps a reference to `gate`,
// so the gate must outlive the engine's handlers.
void mount(web::Engine& e, Gate& gate) {
  auto plain = [](web::Context& c) {
    c.set_header("X-Answer", "yes");
    c.data(201, "text/x-test", "plain body");
  };
  e.handle("GET", "/plain", plain);
  e.handle("HEAD", "/plain", plain);
  // The request as it came: method, body, and a few fields (present or not).
  auto echo = [](web::Context& c) {
    std::string out = c.request().method + "|" + c.request().body;
    for (const char* name : {"X-One", "X-Empty", "Accept", "Host"}) {
      // Presence is looked up in the raw fields, so that a field sent empty ("X-Empty=") differs
      // from one not sent ("X-Empty absent").
      bool present = std::ranges::any_of(c.request().headers, [&](const web::Header& h) { return text::iequals(h.name, name); });
      out += std::string("|") + name + (present ? "=" + c.header(name) : " absent");
    }
    c.data(200, "text/plain", out);
  };
  e.handle("GET", "/echo", echo);
  e.handle("POST", "/echo", echo);
  e.handle("PUT", "/echo", echo);
  // Redirects to ?to=, with the status in ?status= (302 by default).
  auto redirect = [](web::Context& c) {
    std::string status = c.query("status");
    c.set_header("Location", c.query("to"));
    c.data(status.empty() ? 302 : std::stoi(status), "text/plain", "moved");
  };
  e.handle("GET", "/redirect", redirect);
  e.handle("POST", "/redirect", redirect);
  e.handle("PUT", "/redirect", redirect);
  e.get("/loop", [](web::Context& c) {
    // The Location is relative and leads back to itself, so only the client's redirect limit ends
    // the chain.
    c.set_header("Location", "/loop");
    c.status(302);
  });
  // Covers the cases of line splitting: short lines, an empty line, a line too long to arrive in
  // one piece, and a last piece without a line end.
  e.get("/lines", [](web::Context& c) { c.data(200, "text/plain", "one\ntwo\n\n" + std::string(100000, 'x') + "\nlast"); });
  e.get("/hold", [&gate](web::Context& c) {
    // The request counts as entered here, and its answer waits until the test opens the gate.
    gate.pass();
    c.text(200, "late");
  });
  // The client's end of the connection: the same for requests on one connection.
  e.get("/who", [](web::Context& c) { c.text(200, c.request().remote_address); });
}

// Each test gets an engine and a gate of its own, so the count of requests that entered /hold
// starts at zero.
class AgainstEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Requests take their proxy from the environment by default; a variable inherited from the
    // shell could send these loopback requests to a proxy instead of the engine.
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(v);
    mount(served_.engine, gate_);
    served_.start();
  }
  ~AgainstEngine() override { gate_.open(); }  // before the engine waits for its handlers

  std::string url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(served_.port) + std::string(target);
  }

  // Declared before served_ and so destroyed after it: handlers still running while the engine
  // shuts down can use the gate.
  Gate gate_;
  testsupport::Served served_;
};

TEST_F(AgainstEngine, GivesStatusHeadersAndBody) {
  auto r = fetch({.url = url("/plain")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  // Set as "X-Answer" and asked for in lower case: field names are matched without regard to case.
  EXPECT_EQ(r->header("x-answer"), "yes");
  EXPECT_EQ(r->header("Content-Type"), "text/x-test");
  EXPECT_EQ(r->body, "plain body");
}

TEST_F(AgainstEngine, SendsMethodFieldsAndBodyAsGiven) {
  struct Case {
    const char* method;
    std::string body;
    std::string seen;
  };
  // The PUT body starts with a NUL byte and is built with its length, 4; taken as a C string it
  // would be empty. It shows that the body is sent by length.
  const Case cases[] = {
      {"GET", "", "GET||X-One=1|X-Empty=|Accept=text/x|Host=h.example"},
      {"POST", "a=1&b", "POST|a=1&b|X-One=1|X-Empty=|Accept=text/x|Host=h.example"},
      {"PUT", std::string("\0bin", 4), "PUT|" + std::string("\0bin", 4) + "|X-One=1|X-Empty=|Accept=text/x|Host=h.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Host and Accept replace the client's own; an empty value is sent, not dropped.
    auto r = fetch({.method = c.method,
                    .url = url("/echo"),
                    .headers = {{"X-One", "1"}, {"X-Empty", ""}, {"Accept", "text/x"}, {"Host", "h.example"}},
                    .body = c.body});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, c.seen);
  }
}

TEST_F(AgainstEngine, FollowsRedirectsOnlyWhenAsked) {
  const std::string to_plain = url("/redirect?to=/plain");
  struct Case {
    std::string method;
    std::string target;
    int max_redirects;
    long status;
    std::string body;  // or the failure's "<url>: <reason>"
  };
  // A status of 0 marks a case that must fail. In the third, the first redirect uses up the limit
  // of 1, and the second fails under the address it would have gone to, /plain. In the last, the
  // engine decodes %20 to a space, so the Location does not parse and the failure carries the
  // address of the redirecting step instead.
  const Case cases[] = {
      {"GET", "/redirect?to=/plain", 0, 302, "moved"},
      {"GET", "/redirect?to=/plain", 1, 201, "plain body"},
      {"GET", "/redirect?to=" + url("/redirect?to=/plain"), 1, 0, url("/plain") + ": stopped after 1 redirects"},
      {"GET", "/redirect?to=/plain&status=301", 10, 201, "plain body"},
      {"GET", "/redirect?to=/plain&status=308", 10, 201, "plain body"},
      {"GET", "/loop", 10, 0, url("/loop") + ": stopped after 10 redirects"},
      // 303 goes on with GET and without the body; 307 keeps both.
      {"POST", "/redirect?to=/echo&status=303", 10, 200, "GET||X-One absent"},
      {"PUT", "/redirect?to=/echo&status=307", 10, 200, "PUT|data|X-One absent"},
      {"GET", "/redirect?to=file:///etc/passwd", 10, 0, "file:///etc/passwd: unsupported protocol scheme \"file\""},
      {"GET", "/redirect?to=http://h/a%20b", 10, 0,
       url("/redirect?to=http://h/a%20b") + ": failed to parse Location header \"http://h/a b\": parse \"http://h/a b\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " at most " + std::to_string(c.max_redirects));
    auto r = fetch({.method = c.method, .url = url(c.target), .body = c.method == "GET" ? "" : "data",
                    .max_redirects = c.max_redirects});
    if (c.status == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, Failure::Kind::kPolicy);
      // A redirect's own head does not count as the answer's head, though it came in complete.
      EXPECT_FALSE(r.error().head_received);
      // Only the beginning is compared, because the expected text of the last case stops where the
      // parser's reason starts.
      EXPECT_THAT(r.error().url + ": " + r.error().message(), StartsWith(c.body));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_THAT(r->body, StartsWith(c.body));
  }
}

TEST_F(AgainstEngine, FieldsForOneOriginStayBehindElsewhere) {
  testsupport::Served other;
  std::mutex mutex;
  std::vector<std::string> seen;  // "port:X-Secret"
  auto record = [&](testsupport::Served& at) {
    // Takes the address of the port, not its value: the handler is made before start() and reads
    // the port when a request comes.
    return [&, port = &at.port](web::Context& c) {
      // The two engines run their handlers on threads of their own, and both append to `seen`.
      std::lock_guard lock(mutex);
      seen.push_back(std::to_string(*port) + ":" + c.header("X-Secret"));
      c.text(200, "ok");
    };
  };
  other.engine.get("/seen", record(other));
  other.start();
  testsupport::Served home;
  home.engine.get("/seen", record(home));
  home.engine.get("/away", [&](web::Context& c) {
    c.set_header("Location", "http://127.0.0.1:" + std::to_string(other.port) + "/seen");
    c.status(302);
  });
  home.start();
  const std::string home_url = "http://127.0.0.1:" + std::to_string(home.port);
  auto origin = parse_url(home_url + "/");
  ASSERT_TRUE(origin);

  // /seen is answered at home and gets the field; /away leads to the other server, which must be
  // reached without it.
  for (const char* target : {"/seen", "/away"}) {
    auto r = fetch({.url = home_url + target, .headers = {{"X-Secret", "s"}}, .headers_origin = *origin, .max_redirects = 1});
    ASSERT_TRUE(r) << r.error().message();
  }
  // No step of this request has port 1, so even the first one goes out without the field.
  auto elsewhere = parse_url("http://127.0.0.1:1/");
  ASSERT_TRUE(fetch({.url = home_url + "/seen", .headers = {{"X-Secret", "s"}}, .headers_origin = *elsewhere}));
  const std::string h = std::to_string(home.port), o = std::to_string(other.port);
  // With home on port 40001 and the other on 40002 this is "40001:s", "40002:", "40001:". Each
  // handler records before it answers, so the list is complete once the fetches have returned.
  EXPECT_THAT(seen, ::testing::ElementsAre(h + ":s", o + ":", h + ":"));
}

TEST_F(AgainstEngine, ReadsTheBodyLineByLineOrChunkByChunk) {
  Transfer lines({.url = url("/lines")});
  std::vector<std::string> got;
  for (;;) {
    auto line = lines.next_line();
    ASSERT_TRUE(line) << line.error().message();
    // Two levels: the Outcome tells failure from success, and the optional inside it tells a line
    // from the end of the body. An empty line is a value and does not end the loop.
    if (!*line) break;
    got.push_back(**line);
  }
  EXPECT_EQ(lines.status(), 200);
  // "last" is missing because it has no line end; the chunks below do deliver it.
  EXPECT_THAT(got, ::testing::ElementsAre("one", "two", "", std::string(100000, 'x')));

  Transfer chunks({.url = url("/lines")});
  std::string whole;
  for (;;) {
    auto chunk = chunks.next_chunk();
    ASSERT_TRUE(chunk) << chunk.error().message();
    if (!*chunk) break;
    EXPECT_FALSE((*chunk)->empty());
    // The view lasts only until the next call, so the bytes are copied out at once. Where the
    // chunks are cut is left open; only their sum is compared.
    whole += **chunk;
  }
  EXPECT_EQ(whole, "one\ntwo\n\n" + std::string(100000, 'x') + "\nlast");
}

// The gate stays shut throughout, so /hold never answers and nothing but the deadline can end the
// request.
TEST_F(AgainstEngine, DeadlinesFire) {
  struct Case {
    const char* name;
    Deadlines deadlines;
    const char* reason;
  };
  const Case cases[] = {
      {"total", {.total = 200ms}, "Operation timed out after "},
      {"idle", {.idle = 1s}, "Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fetch({.url = url("/hold"), .deadlines = c.deadlines});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Failure::Kind::kTransport);
    EXPECT_EQ(r.error().reason, "Timeout was reached");
    // Both deadlines give the same kind and reason; only libcurl's detail shows which of the two
    // fired.
    EXPECT_THAT(r.error().detail, StartsWith(c.reason));
  }
}

TEST_F(AgainstEngine, CancelEndsABlockedReadFromAnotherThread) {
  Transfer t({.url = url("/hold")});
  std::thread canceller([&] {
    // Once the request is in the handler, the reader is blocked waiting for the answer.
    if (wait_until([&] { return gate_.entered() > 0; })) t.cancel();
  });
  auto head = t.await_head();
  // Joined before the first assertion: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable would end the whole program.
  canceller.join();
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, Failure::Kind::kCancelled);
  EXPECT_FALSE(head.error().head_received);
  EXPECT_EQ(t.next_line().error().kind, Failure::Kind::kCancelled) << "it stays cancelled";

  // Cancelled before the first read, nothing is sent.
  Transfer early({.url = url("/hold")});
  early.cancel();
  EXPECT_EQ(early.await_end().error().kind, Failure::Kind::kCancelled);
  // Still the one request of the first transfer: the one cancelled early never reached the
  // handler.
  EXPECT_EQ(gate_.entered(), 1);
}

TEST_F(AgainstEngine, AStopRequestedForTheRequestEndsItLikeCancel) {
  std::stop_source stop;
  std::thread stopper([&] {
    if (wait_until([&] { return gate_.entered() > 0; })) stop.request_stop();
  });
  // The calling thread is blocked inside fetch(), which gives out no Transfer to cancel; the token
  // is the only way to reach the exchange.
  auto answer = fetch({.url = url("/hold"), .stop = stop.get_token()});
  stopper.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Failure::Kind::kCancelled);

  // Requested before the transfer is made: nothing is sent.
  Transfer late({.url = url("/hold"), .stop = stop.get_token()});
  // The source was already stopped above, so the token arrives in its requested state and no later
  // signal comes to end the read.
  EXPECT_EQ(late.await_end().error().kind, Failure::Kind::kCancelled);
  EXPECT_EQ(gate_.entered(), 1);

  // A stop that is never requested changes nothing, and one requested after the transfer has
  // gone reaches nothing.
  std::stop_source unused;
  {
    auto plain = fetch({.url = url("/plain"), .stop = unused.get_token()});
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(plain->body, "plain body");
  }
  // request_stop() runs the callbacks still registered on this thread, so one left behind by the
  // finished fetch would be called here, after its transfer had gone.
  unused.request_stop();
}

TEST(UnixSocket, ServesThroughTheSocketWhateverTheHost) {
  // Held in an optional so that the directory can be removed in the middle of the test.
  std::optional<testsupport::TempDir> dir(std::in_place, "http-test");
  const std::string socket = (dir->path() / "engine.sock").string();
  web::Engine engine;
  engine.get("/v1/ping", [](web::Context& c) { c.text(200, "pong " + c.header("Host")); });
  ASSERT_TRUE(engine.listen_unix(socket));
  // serve() holds its thread until stop(), so it needs one of its own.
  std::thread serving([&] { (void)engine.serve(); });

  auto r = fetch({.url = "http://docker/v1/ping", .unix_socket = socket});
  // The answer is checked only after the engine has stopped and its thread is joined, so a failed
  // ASSERT cannot leave the thread joinable.
  engine.stop();
  serving.join();
  dir.reset();  // the socket's file goes with it
  ASSERT_TRUE(r) << r.error().message();
  // The host of the address is never resolved; it only travels in the Host field.
  EXPECT_EQ(r->body, "pong docker");

  auto gone = fetch({.url = "http://docker/v1/ping", .unix_socket = socket});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().reason, "Couldn't connect to server");
  // With the socket's file gone, connecting fails with ENOENT, where a closed TCP port gives
  // ECONNREFUSED.
  EXPECT_EQ(gone.error().os_errno, ENOENT);
}

TEST(BrokenExchange, SaysHowFarTheAnswerCame) {
  struct Case {
    const char* name;
    std::string bytes;
    Failure::Kind kind;
    bool head_received;
  };
  // The exchange breaks off before any byte, inside the head, and after 10 of the 100 promised
  // body bytes. Only the last has a complete head, and only the second counts as kNoAnswer.
  const Case cases[] = {
      {"nothing", "", Failure::Kind::kTransport, false},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Ty", Failure::Kind::kNoAnswer, false},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nten bytes.", Failure::Kind::kTransport, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RawPeer peer(c.bytes);
    // A Transfer instead of fetch(), since a failed Outcome holds no Response, while body() can
    // still be read after the failure.
    Transfer t({.url = peer.url()});
    auto end = t.await_end();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, c.kind);
    EXPECT_EQ(end.error().head_received, c.head_received);
    EXPECT_EQ(end.error().url, peer.url());
    if (c.head_received) {
      EXPECT_EQ(t.body(), "ten bytes.") << "what came stays readable";
    }
  }
}

TEST(Refused, NamesTheAddressAndTheSystemsError) {
  const int port = testsupport::free_port();
  auto r = fetch({.url = "http://127.0.0.1:" + std::to_string(port) + "/x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Failure::Kind::kTransport);
  EXPECT_EQ(r.error().reason, "Couldn't connect to server");
  // message() prefers libcurl's detail, which names the address and port, to the general text in
  // `reason`.
  EXPECT_THAT(r.error().message(), StartsWith("Failed to connect to 127.0.0.1 port " + std::to_string(port)));
  EXPECT_EQ(r.error().os_errno, ECONNREFUSED);
  EXPECT_FALSE(r.error().head_received);
}

// The steps run in order on one connection, each after one that set something it must not inherit:
// a body, fields, a method or a redirect limit.
TEST_F(AgainstEngine, AClientSendsNothingOfOneRequestWithTheNext) {
  Client client;
  auto get = [&](Request r) {
    auto answer = client.fetch(std::move(r));
    // Turns a failure into text too, so that a step that fails shows up as a readable mismatch.
    return answer ? std::to_string(answer->status) + " " + answer->body : "failed: " + answer.error().message();
  };
  // The client's end of the connection, compared again after all the steps: the same address and
  // port mean that the connection was kept throughout.
  const std::string first = get({.url = url("/who")});
  const std::string host = "Host=127.0.0.1:" + std::to_string(served_.port);
  struct Step {
    Request request;
    std::string answer;
  };
  // The GET after the PUT must show no body, no X-One and libcurl's own Accept again. The GET
  // after the HEAD must have its body back, and the last step must not follow the redirect that
  // the one before it was allowed to follow.
  const Step steps[] = {
      {{.method = "PUT", .url = url("/echo"), .headers = {{"X-One", "1"}, {"Accept", "text/x"}}, .body = "data"},
       "200 PUT|data|X-One=1|X-Empty absent|Accept=text/x|" + host},
      {{.url = url("/echo")}, "200 GET||X-One absent|X-Empty absent|Accept=*/*|" + host},
      {{.method = "POST", .url = url("/echo"), .headers = {{"X-Empty", ""}, {"Host", "h.example"}}, .body = "a=1"},
       "200 POST|a=1|X-One absent|X-Empty=|Accept=*/*|Host=h.example"},
      {{.url = url("/echo")}, "200 GET||X-One absent|X-Empty absent|Accept=*/*|" + host},
      {{.method = "HEAD", .url = url("/plain")}, "201 "},
      {{.url = url("/plain")}, "201 plain body"},
      {{.url = url("/redirect?to=/plain"), .max_redirects = 1}, "201 plain body"},
      {{.url = url("/redirect?to=/plain")}, "302 moved"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.request.method + " " + step.request.url);
    EXPECT_EQ(get(step.request), step.answer);
  }
  EXPECT_EQ(get({.url = url("/who")}), first) << "all on one connection";

  // A unix socket given once is not used again, though the address is the same.
  std::optional<testsupport::TempDir> dir(std::in_place, "http-test");
  const std::string socket = (dir->path() / "engine.sock").string();
  web::Engine on_socket;
  on_socket.get("/who", [](web::Context& c) { c.text(200, "on the socket"); });
  ASSERT_TRUE(on_socket.listen_unix(socket));
  std::thread serving([&] { (void)on_socket.serve(); });
  // The address is the same as before; only unix_socket differs. An answer from the TCP engine
  // would mean that the kept connection was used in spite of it.
  const std::string through_socket = get({.url = url("/who"), .unix_socket = socket});
  const std::string after = get({.url = url("/who")});
  on_socket.stop();
  serving.join();
  EXPECT_EQ(through_socket, "200 on the socket");
  // Only the beginning is compared: the request must be back on TCP, but whether on the old
  // connection or a new one is left open.
  EXPECT_THAT(after, StartsWith("200 127.0.0.1:"));
}

// Serves "/who" (as mount() does) and "/held?gate=<i>", whose answer waits for gates[i].
class HeldPeer {
 public:
  // The handlers are registered before start(), so no request can find a route missing.
  explicit HeldPeer(testsupport::Transport transport = testsupport::Transport::kPlain) : transport_(transport) {
    served_.engine.get("/who", [this](web::Context& c) {
      std::lock_guard lock(mutex_);
      seen_.push_back(c.request().remote_address);
      c.text(200, c.request().remote_address);
    });
    served_.engine.get("/held", [this](web::Context& c) {
      const auto i = static_cast<std::size_t>(std::stoi(c.query("gate")));
      {
        // The lock ends with this block, before the wait at the gate. Held any longer, it would
        // stop the other handlers and held(), which the tests call while requests are waiting.
        std::lock_guard lock(mutex_);
        held_[i].push_back(c.request().remote_address);
      }
      // The connection is recorded before the gate counts the request, so a test that has seen
      // entered() rise finds the connection in held().
      gates[i].pass();
      c.text(200, "late");
    });
    served_.start(transport);
  }
  ~HeldPeer() {
    for (auto& g : gates) g.open();  // before the engine waits for its handlers
  }

  // Over TLS the request names the test certificate's chain as its authority. It takes no proxy,
  // because the tests using this peer do not clear the proxy variables.
  Request request(std::string target) const {
    const bool tls = transport_ == testsupport::Transport::kTls;
    return {.url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(served_.port) + target,
            .ca_file = tls ? testsupport::process_test_certificate().certificate_chain_file : "",
            .proxy = Proxy::kNone};
  }
  // The client ends of the connections of the requests held at gate i.
  std::vector<std::string> held(std::size_t i) {
    // Returns a copy made under the lock, which stays valid while handlers add more.
    std::lock_guard lock(mutex_);
    return held_[i];
  }

  std::array<Gate, 4> gates;

 private:
  testsupport::Transport transport_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
  std::array<std::vector<std::string>, 4> held_;
  // Declared last and so destroyed first, while the gates, the lock and the lists its handlers use
  // still exist.
  testsupport::Served served_;
};

// Runs once over plain TCP and once over TLS.
class KeptConnections : public ::testing::TestWithParam<testsupport::Transport> {};

TEST_P(KeptConnections, RequestsOneAfterAnotherShareOneConnection) {
  HeldPeer peer(GetParam());
  Client client;
  // A set, so that five answers naming the same client end leave one entry.
  std::set<std::string> ends;
  for (int i = 0; i < 5; ++i) {
    auto r = client.fetch(peer.request("/who"));
    ASSERT_TRUE(r) << r.error().message();
    ends.insert(r->body);
  }
  EXPECT_EQ(ends.size(), 1u) << "one connection, over TLS one handshake";
  auto alone = fetch(peer.request("/who"));
  ASSERT_TRUE(alone) << alone.error().message();
  EXPECT_FALSE(ends.contains(alone->body)) << "a request without a Client has a connection of its own";
}

INSTANTIATE_TEST_SUITE_P(Transports, KeptConnections,
                         ::testing::Values(testsupport::Transport::kPlain, testsupport::Transport::kTls),
                         [](const auto& p) { return std::string(testsupport::name(p.param)); });

TEST(KeptConnection, ClosedByThePeerIsReplacedForTheNextRequest) {
  // The peer answers as if it kept the connection, then closes it.
  testsupport::RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  Client client;
  // From the second round on, the connection used before has been closed by the peer; the request
  // must succeed all the same, without the caller seeing a failure.
  for (int i = 0; i < 3; ++i) {
    auto r = client.fetch({.url = peer.url()});
    ASSERT_TRUE(r) << i << ": " << r.error().message();
    EXPECT_EQ(r->body, "ok");
  }
}

TEST(KeptConnection, OneEndedEarlyIsNotReused) {
  // Each ends a request whose answer is held back; were its connection reused, that answer
  // ("late", sent once the gate opens) would be taken for the next request's.
  struct Case {
    const char* name;
    // Ends the request in its own way and gives back the failure; the gate tells it when the
    // request has reached the handler.
    std::function<Outcome<Response>(Client&, Request, Gate&)> end;
    Failure::Kind kind;
  };
  const Case cases[] = {
      {"cancel",
       [](Client& client, Request r, Gate& gate) -> Outcome<Response> {
         // cancel() belongs to Transfer, so this case makes one on the Client instead of calling
         // fetch().
         Transfer t(client, std::move(r));
         std::thread canceller([&] {
           if (wait_until([&] { return gate.entered() > 0; })) t.cancel();
         });
         auto end = t.await_end();
         canceller.join();
         if (!end) return unexpected(end.error());
         // Reached only if the exchange succeeded after all; the value makes the caller's
         // ASSERT_FALSE fail.
         return Response{};
       },
       Failure::Kind::kCancelled},
      {"stop requested",
       [](Client& client, Request r, Gate& gate) {
         std::stop_source stop;
         std::thread stopper([&] {
           if (wait_until([&] { return gate.entered() > 0; })) stop.request_stop();
         });
         r.stop = stop.get_token();
         auto answer = client.fetch(std::move(r));
         stopper.join();
         return answer;
       },
       Failure::Kind::kCancelled},
      {"deadline",
       [](Client& client, Request r, Gate&) {
         // The gate is still shut, so the 200 ms run out before any answer.
         r.deadlines.total = 200ms;
         return client.fetch(std::move(r));
       },
       Failure::Kind::kTransport},
  };
  HeldPeer peer;
  Client client;
  // Case i uses gate i, so opening the gate of one case leaves the requests of the later ones
  // held.
  std::size_t i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ended = c.end(client, peer.request("/held?gate=" + std::to_string(i)), peer.gates[i]);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind, c.kind);
    // Opened only after the request has ended and before the next one: the late answer is let go
    // just when a reused connection would mistake it for the next.
    peer.gates[i].open();
    auto next = client.fetch(peer.request("/who"));
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body.find("late"), std::string::npos) << next->body;
    // held(i) has the client end the ended request used; a different one shows that its connection
    // was given up.
    EXPECT_NE(next->body, peer.held(i).at(0)) << "on a new connection";
    ++i;
  }
}

TEST(KeptConnection, ManyThreadsShareOneClientAndItKeepsAtMostItsBound) {
  constexpr std::size_t kBound = Client::kMaxIdle;
  // `count` requests at once, held until each has a connection of its own; the client ends of
  // those connections.
  auto burst = [](Client& client, HeldPeer& peer, std::size_t gate, std::size_t count) {
    std::atomic<std::size_t> answered{0};
    {
      // The jthreads join at the end of this block, so `answered` is final and every fetch has
      // returned before the counts are checked.
      std::vector<std::jthread> threads;
      for (std::size_t t = 0; t < count; ++t)
        threads.emplace_back([&] {
          auto r = client.fetch(peer.request("/held?gate=" + std::to_string(gate)));
          if (r && r->body == "late") ++answered;
        });
      // All requests are in the handler at once before any is answered. An HTTP/1 connection
      // carries one at a time, so none can share a connection or take over one just freed.
      EXPECT_TRUE(wait_until([&] { return peer.gates[gate].entered() == static_cast<int>(count); }));
      peer.gates[gate].open();
    }
    EXPECT_EQ(answered, count);
    auto held = peer.held(gate);
    std::set<std::string> ends(held.begin(), held.end());
    EXPECT_EQ(ends.size(), count) << "one connection each";
    return ends;
  };
  // After `first` requests at once, a burst larger than the bound finds the connections kept.
  struct Case {
    std::size_t first;
    std::size_t kept;
  };
  // With the bound at 8, bursts of 7, 8, 9 and 16 must leave 7, 8, 8 and 8 connections: below the
  // bound all are kept, above it the surplus is closed.
  const Case cases[] = {{kBound - 1, kBound - 1}, {kBound, kBound}, {kBound + 1, kBound}, {2 * kBound, kBound}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " at once");
    // A new peer and Client for each case, so that the gates are shut again and no connection is
    // left over from the case before.
    HeldPeer peer;
    Client client;
    const auto first = burst(client, peer, 0, c.first);
    // Sixteen at once is twice the bound, so every kept connection is taken and the rest are new.
    // It waits at gate 1, since gate 0 was opened by the first burst.
    const auto second = burst(client, peer, 1, 2 * kBound);
    std::vector<std::string> again;
    // set_intersection needs sorted ranges, which std::set provides. What is in both bursts are
    // the connections kept between them.
    std::ranges::set_intersection(first, second, std::back_inserter(again));
    EXPECT_EQ(again.size(), c.kept);
  }
}

TEST(Origin, SchemeHostAndPortMustAllMatch) {
  auto base = parse_url("https://Box.drowsel.box/sys/debug/pprof/all.json");
  ASSERT_TRUE(base);
  struct Case {
    const char* url;
    bool same;
  };
  const Case cases[] = {
      {"https://box.drowsel.box/sys/debug/pprof/proxy/a.sock/heap", true},
      {"https://box.drowsel.box:443/x", true},
      {"HTTPS://BOX.DROWSEL.BOX/x", true},
      {"http://box.drowsel.box/x", false},
      {"https://box.drowsel.box:8443/x", false},
      {"https://box.drowsel.box.evil.example/x", false},
      {"https://box.drowsel.box@evil.example/x", false},
      {"https://evil.example/box.drowsel.box", false},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(same_origin(*u, *base), c.same) << c.url;
  }
  // The first has no scheme; the second has a broken percent escape and a space.
  EXPECT_FALSE(parse_url("no address"));
  EXPECT_FALSE(parse_url("http://h/%zz x"));
}

TEST(Fields, HopByHopAndNamesWithoutCase) {
  for (const char* name : {"Connection", "keep-alive", "TE", "Transfer-Encoding", "upgrade", "Proxy-Authorization"})
    EXPECT_TRUE(is_hop_by_hop(name)) << name;
  // "Connections" differs from a listed name by one letter: whole names are compared, not
  // beginnings.
  for (const char* name : {"Content-Length", "Cookie", "Host", "Connections"}) EXPECT_FALSE(is_hop_by_hop(name)) << name;
  // Two fields match without regard to case, and the first one's value, "2", is given.
  EXPECT_EQ(header_value({{"a", "1"}, {"X-Y", "2"}, {"x-y", "3"}}, "x-Y"), "2");
  EXPECT_EQ(header_value({{"a", "1"}}, "b"), "");
}

}  // namespace
}  // namespace qarn::http
