/*
 * Drives the web engine mostly through real sockets: a test registers routes, starts a server on a
 * local port and compares what a client reads back, while rules that need no connection go through
 * serve_for_test. Handlers run on the engine's threads, so tests steer them with promises, gates
 * and condition variables, and poll with wait_until for effects that may follow the reply. Objects
 * a handler refers to are mostly declared before its server, because destruction runs in reverse
 * and the server waits for its handlers. Release mode, the redirected standard streams and the
 * release gate are shared by the whole process, so tests that turn release mode on turn it off
 * again before they end.
 */
#include "libs/web/web.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "libs/web/detail/loop_set.hpp"
#include "tests/support/gate.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/web_client.hpp"

using namespace std::chrono_literals;

namespace qarn::web {
namespace {

// The engine hands freed memory back through MallocExtension_ReleaseFreeMemory where the
// allocator has one. Armed, this one holds the monitor inside it until the test opens it, so
// a handler can start exactly while the monitor is away.
class ReleaseGate {
 public:
  // Resets the two other flags as well, so that an open() left from an earlier round cannot let
  // the next held call straight through.
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
    entered_ = open_ = false;
  }
  // Returns false after 60 seconds instead of hanging, so the caller can assert on it.
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 60s, [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // Runs on whichever thread hands memory back. An unarmed call is only counted. An armed one
  // wakes wait_entered() and then sleeps until open(); the wait gives up the mutex, so open() and
  // calls() still work meanwhile.
  void pass() {
    std::unique_lock lock(mutex_);
    ++calls_;
    if (!armed_) return;
    // Disarmed before the wait, so one arm() holds one call and a second call in the meantime
    // passes through.
    armed_ = false;
    entered_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, 60s, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool armed_ = false, entered_ = false, open_ = false;
  // Counts held and unheld calls alike and is not reset by arm(). Other tests in the process add
  // to it, so compare it with an earlier reading, not with zero.
  int calls_ = 0;

 public:
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
};

// A local static is built on first use, under the language's own locking. That matters because an
// engine thread may call the hook in a test that does not touch the gate itself.
ReleaseGate& release_gate() {
  static ReleaseGate gate;
  return gate;
}

}  // namespace
}  // namespace qarn::web

// C linkage keeps the name unmangled, so that the engine's use of the symbol ends up here. No
// memory is released: the call itself is what the tests observe.
extern "C" void MallocExtension_ReleaseFreeMemory() { qarn::web::release_gate().pass(); }

namespace qarn::web {
namespace {

using testsupport::Client;
using testsupport::Gate;
using testsupport::fetch;
using testsupport::Reply;
using testsupport::Served;
using testsupport::Transport;
using testsupport::Trust;
using testsupport::wait_until;
using namespace std::chrono_literals;

// What one standard stream receives while this lives.
class Captured {
 public:
  // Replaces the descriptor for the whole process, so output from the engine's threads is caught
  // too. The flush comes first so that text still sitting in stdio buffers goes to the old stream
  // and not into the capture.
  explicit Captured(int fd) : fd_(fd) {
    std::fflush(nullptr);
    file_ = std::tmpfile();
    // Keeps a second descriptor to the original stream, since dup2 closes the one it replaces and
    // the destructor needs a way back.
    saved_ = ::dup(fd_);
    ::dup2(::fileno(file_), fd_);
  }
  // Flushes before switching back; otherwise text printed during the capture but still buffered
  // would appear on the restored stream.
  ~Captured() {
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    std::fclose(file_);
  }
  // May be called repeatedly while the capture goes on, and each call returns everything since the
  // start.
  std::string text() const {
    std::fflush(nullptr);
    std::string out;
    char buf[4096];
    off_t at = 0;
    // pread takes its own offset and leaves the file position alone. The redirected descriptor
    // shares that position, so moving it would make later output land in the wrong place. With
    // 5000 bytes captured the reads return 4096, 904 and then 0, which ends the loop; an error
    // (-1) ends it too.
    for (ssize_t n; (n = ::pread(::fileno(file_), buf, sizeof buf, at)) > 0; at += n) out.append(buf, n);
    return out;
  }

 private:
  int fd_;
  int saved_;
  std::FILE* file_;
};

// Records what middleware sees after the rest of the chain ran.
struct Seen {
  // Guards both vectors, since requests on different connections may finish on different threads.
  std::mutex mutex;
  std::vector<std::pair<std::string, int>> requests;  // "METHOD path", status
  // Filled together with requests under one lock, so the same index means the same request in
  // both.
  std::vector<std::vector<std::string>> errors;

  // The returned function keeps a pointer to this object, which therefore has to outlive the
  // engine it is given to.
  Middleware middleware() {
    return [this](Context& c, const Next& next) {
      // Runs outside the lock, so that a parked handler does not block other requests from being
      // recorded. Nothing is recorded if this throws; the recovery tests rely on it returning
      // normally after a handler threw.
      next();
      std::lock_guard lock(mutex);
      requests.emplace_back(c.request().method + " " + c.request().path, c.response().status);
      errors.push_back(c.private_errors());
    };
  }
  // Meant for polling. Once it has reached the expected number, the tests read the vectors without
  // the lock because no further request is on its way.
  std::size_t count() {
    std::lock_guard lock(mutex);
    return requests.size();
  }
};

// Sets only the method and the raw target. The path that middleware reads is left for the engine
// to derive from the target.
Request request(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  return r;
}

Handler answer(std::string text) {
  // The text is captured by value, so the handler does not depend on the caller's string.
  return [text](Context& c) { c.text(200, text); };
}

TEST(Router, RoutesRedirectsAndNotFound) {
  Seen seen;
  Served s;
  s.engine.use(seen.middleware());
  Engine& e = s.engine;
  e.get("/", answer("root"));
  e.get("/sysinfo", answer("sysinfo"));
  e.get("/user/:id", [](Context& c) { c.text(200, "user " + c.param("id")); });
  // Registered after /user/:id on purpose: the fixed segment has to win over the parameter
  // whatever the order.
  e.get("/user/new", answer("new user"));
  e.get("/user/:id/files/*path", [](Context& c) { c.text(200, "user " + c.param("id") + " files " + c.param("path")); });
  e.get("/files/*path", [](Context& c) { c.text(200, "files " + c.param("path")); });
  auto cleaner = e.group("/brcleaner");
  cleaner.get("/", answer("get cleaner"));
  cleaner.post("/", answer("post cleaner"));
  // Group prefixes are joined with a slash where one is missing: "/datadisk", "disks" and "list"
  // give /datadisk/disks/list.
  e.group("/datadisk").group("disks").get("list", answer("disk list"));
  e.get("/u1", answer("viewer root"));
  e.get("/u1/*p", [](Context& c) { c.text(200, "viewer " + c.param("p")); });
  // The three lookups cover a repeated key, a decoded value and an absent key. For
  // x=1&x=2&y=a+b%21 the answer is "1|a b!|": the first x counts, plus and %21 are decoded, and an
  // absent key reads as empty.
  e.get("/query", [](Context& c) { c.text(200, c.query("x") + "|" + c.query("y") + "|" + c.query("none")); });
  s.start();

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* location;
  };
  // A path that differs from a route only by its last slash is redirected, but only if the route
  // exists for that method: GET /sysinfo/ gives 301 while POST /sysinfo/ gives 404. A redirected
  // POST gets 307, which makes the client keep method and body. The query string is carried over
  // undecoded.
  const Case cases[] = {
      {"GET", "/", 200, "root", ""},
      {"GET", "/sysinfo", 200, "sysinfo", ""},
      {"GET", "http://test/sysinfo", 200, "sysinfo", ""},
      {"GET", "/sysinfo/", 301, "", "/sysinfo"},
      {"GET", "/sysinfo/?a=1&b=%20", 301, "", "/sysinfo?a=1&b=%20"},
      {"POST", "/sysinfo", 404, "404 page not found", ""},
      {"POST", "/sysinfo/", 404, "404 page not found", ""},
      {"HEAD", "/sysinfo", 404, "", ""},
      {"GET", "/nothing", 404, "404 page not found", ""},
      {"GET", "/user/42", 200, "user 42", ""},
      {"GET", "/user/new", 200, "new user", ""},
      {"GET", "/user/a%20b", 200, "user a b", ""},
      {"GET", "/user/42/", 301, "", "/user/42"},
      {"GET", "/user/", 404, "404 page not found", ""},
      {"GET", "/user/7/files/a/b.txt", 200, "user 7 files /a/b.txt", ""},
      {"GET", "/files/", 200, "files /", ""},
      {"GET", "/files/x/y/", 200, "files /x/y/", ""},
      {"GET", "/files", 301, "", "/files/"},
      {"GET", "/brcleaner/", 200, "get cleaner", ""},
      {"POST", "/brcleaner/", 200, "post cleaner", ""},
      {"GET", "/brcleaner", 301, "", "/brcleaner/"},
      {"POST", "/brcleaner?x=1", 307, "", "/brcleaner/?x=1"},
      {"PUT", "/brcleaner", 404, "404 page not found", ""},
      {"GET", "/datadisk/disks/list", 200, "disk list", ""},
      {"GET", "/u1", 200, "viewer root", ""},
      {"GET", "/u1/flamegraph2?x=1", 200, "viewer /flamegraph2", ""},
      {"GET", "/u1/", 200, "viewer /", ""},
      {"GET", "/query?x=1&x=2&y=a+b%21&bad=%zz", 200, "1|a b!|", ""},
  };
  Client client(s.port);  // all on one kept-alive connection
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Reply r = client.request(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Location"), c.location);
    // "404 page not found" is 18 bytes long. The HEAD row reports the same length although its
    // body is empty.
    if (c.status == 404) {
      EXPECT_EQ(r.header("Content-Type"), "text/plain");
      EXPECT_EQ(r.header("Content-Length"), "18");
    } else if (c.status == 200) {
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // Every request went through the middleware, 404s and redirects included.
  ASSERT_TRUE(wait_until([&] { return seen.count() == std::size(cases); }));
  // Row i can be compared with record i because one connection carries the requests strictly one
  // after another.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(seen.requests[i].second, cases[i].status) << cases[i].target;
  EXPECT_EQ(seen.requests[5].first, "POST /sysinfo");
}

// Each refused registration must also leave the table as it was, which the two requests at the end
// check on the route that was attacked most.
TEST(Router, RefusesMalformedAndConflictingRoutes) {
  set_release_mode(true);
  Engine e;
  e.get("/a/:id", answer("a"));
  e.get("/f/*p", answer("f"));
  EXPECT_THROW(e.get("/a/:id", answer("again")), std::logic_error);
  // Two names for a parameter at the same place would make it unclear which one param() knows, so
  // this conflicts even though the paths match the same requests.
  EXPECT_THROW(e.get("/a/:other", answer("renamed")), std::logic_error);
  EXPECT_THROW(e.get("/f/*q", answer("second catch-all")), std::logic_error);
  EXPECT_THROW(e.get("/g/*p/x", answer("catch-all inside")), std::logic_error);
  EXPECT_THROW(e.get("/h/:", answer("nameless")), std::logic_error);
  EXPECT_THROW(e.get("relative", answer("no slash")), std::logic_error);
  // Conflicts are counted per method: the same pattern is free for POST although GET has it.
  e.post("/a/:id", answer("other method"));
  EXPECT_EQ(e.serve_for_test(request("POST", "/a/1")).body, "other method");
  EXPECT_EQ(e.serve_for_test(request("GET", "/a/1")).body, "a");
  set_release_mode(false);
}

TEST(Router, RemovedRoutesAnswerAsUnknownPaths) {
  set_release_mode(true);
  Engine e;
  e.get("/u1", answer("viewer root"));
  e.get("/u1/*p", [](Context& c) { c.text(200, "viewer " + c.param("p")); });
  e.get("/user/:id", [](Context& c) { c.text(200, "user " + c.param("id")); });
  e.get("/user/new", answer("new user"));
  e.get("/user/:id/files/*path", [](Context& c) { c.text(200, "files of " + c.param("id")); });
  e.get("/a/b/c", answer("deep"));
  e.get("/a", answer("a"));
  e.post("/u1", answer("posted"));
  e.get("/p/:id", answer("p"));
  e.get("/", answer("root"));

  // Only a route named as it was added goes, once.
  const struct {
    const char* method;
    const char* path;
    bool removed;
  } removals[] = {
      {"GET", "/u1", true},          {"GET", "/u1", false},          {"GET", "/u1/*q", false},
      {"GET", "/u1/*p", true},       {"GET", "/user/:other", false}, {"GET", "/user/:id", true},
      {"GET", "/user/new", true},    {"GET", "/a/b", false},         {"GET", "/a/b/c", true},
      {"PUT", "/a", false},          {"GET", "relative", false},     {"GET", "/nothing/here", false},
      {"GET", "/p/:id", true},      {"GET", "/", true},
  };
  for (const auto& r : removals) EXPECT_EQ(e.remove(r.method, r.path), r.removed) << r.method << " " << r.path;

  const struct {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } answers[] = {
      {"GET", "/u1", 404, "404 page not found"},
      {"GET", "/u1/", 404, "404 page not found"},
      {"GET", "/u1/flamegraph", 404, "404 page not found"},
      {"POST", "/u1", 200, "posted"},
      {"GET", "/user/42", 404, "404 page not found"},
      {"GET", "/user/new", 404, "404 page not found"},
      {"GET", "/user/7/files/x", 200, "files of 7"},
      {"GET", "/a/b/c", 404, "404 page not found"},
      {"GET", "/a", 200, "a"},
      {"GET", "/", 404, "404 page not found"},
  };
  for (const auto& a : answers) {
    Response r = e.serve_for_test(request(a.method, a.target));
    EXPECT_EQ(r.status, a.status) << a.method << " " << a.target;
    EXPECT_EQ(r.body, a.body) << a.method << " " << a.target;
  }

  // Nothing of a removed route is left to conflict with a new one at its place.
  e.get("/u1/*other", [](Context& c) { c.text(200, "again " + c.param("other")); });
  // Here a parameter takes the place of the removed fixed segment "c", so /a/b/c now yields "b c".
  // A leftover of the old segment would catch the request first.
  e.get("/a/b/:name", [](Context& c) { c.text(200, "b " + c.param("name")); });
  // A leftover :id at this place would make the registration throw, as a renamed parameter does on
  // a live route.
  e.get("/p/:other", [](Context& c) { c.text(200, "p " + c.param("other")); });
  EXPECT_EQ(e.serve_for_test(request("GET", "/u1/x")).body, "again /x");
  EXPECT_EQ(e.serve_for_test(request("GET", "/a/b/c")).body, "b c");
  EXPECT_EQ(e.serve_for_test(request("GET", "/p/1")).body, "p 1");
  set_release_mode(false);
}

TEST(Routes, RemovedWhileServingDoNotDisturbConcurrentRequests) {
  // Held by the request that is routed to it while its route is removed; declared before the
  // server, which waits for that request's handler.
  std::promise<void> entered, go_on;
  Served s;
  s.engine.get("/existing", answer("existing"));
  // share() turns the future into one that can be copied, so the handler that holds it can be
  // copied as well.
  s.engine.get("/leaving", [&, go = go_on.get_future().share()](Context& c) {
    // A promise can be set only once, so this handler must run once. The second request for
    // /leaving comes after the removal and gets 404 without reaching it.
    entered.set_value();
    go.wait();
    c.text(200, "finished");
  });
  s.start();

  auto leaving = std::async(std::launch::async, [&] { return fetch(s.port, "GET", "/leaving"); });
  // Without this wait the removal might come before the request was routed, and the request would
  // get 404 instead.
  entered.get_future().wait();
  EXPECT_TRUE(s.engine.remove("GET", "/leaving"));

  constexpr int kClients = 8, kRequests = 200, kRounds = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      // An exception that left a thread's function would end the whole process, so a lost
      // connection is counted as a failure here.
      try {
        Client client(s.port);
        for (int k = 0; k < kRequests; ++k) {
          Reply r = client.request("GET", "/existing");
          if (r.status != 200 || r.body != "existing") ++failures;
        }
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  // Adds and removes 200 routes while eight clients send up to 1600 requests, so that lookups
  // overlap with changes in both directions.
  for (int n = 0; n < kRounds; ++n) {
    s.engine.get("/coming/" + std::to_string(n) + "/*p", answer("coming"));
    EXPECT_TRUE(s.engine.remove("GET", "/coming/" + std::to_string(n) + "/*p"));
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);

  // Released only after all the rounds, so the held request has outlived not just its own route
  // but 200 further changes to the table.
  go_on.set_value();
  Reply r = leaving.get();
  EXPECT_EQ(r.status, 200) << "a request routed before the removal runs to its end";
  EXPECT_EQ(r.body, "finished");
  EXPECT_EQ(fetch(s.port, "GET", "/leaving").status, 404);
  EXPECT_EQ(fetch(s.port, "GET", "/coming/0/x").status, 404);
}

TEST(Middleware, RunsInOrderAroundTheHandlerAndMayEndTheRequest) {
  set_release_mode(true);
  Engine e;
  std::vector<std::string> trace;
  e.use([&](Context&, const Next& next) {
    trace.push_back("outer in");
    next();
    trace.push_back("outer out");
  });
  e.use([&](Context& c, const Next& next) {
    // Returning without calling next() ends the request: later middleware and the handler are
    // skipped, while the outer middleware still gets control back and records "outer out".
    if (c.request().path == "/denied") return c.text(401, "no");
    trace.push_back("inner in");
    next();
    trace.push_back("inner out");
  });
  e.get("/ok", [&](Context& c) {
    trace.push_back("handler");
    c.text(200, "ok");
  });
  e.get("/denied", [&](Context&) { trace.push_back("denied handler"); });
  EXPECT_EQ(e.serve_for_test(request("GET", "/ok")).body, "ok");
  EXPECT_EQ(trace, (std::vector<std::string>{"outer in", "inner in", "handler", "inner out", "outer out"}));
  trace.clear();
  Response denied = e.serve_for_test(request("GET", "/denied"));
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(trace, (std::vector<std::string>{"outer in", "outer out"}));
  set_release_mode(false);
}

// Must keep a stack frame of its own, because a test looks for this function's name in the
// reported stack.
[[gnu::noinline]] void throw_from_deep_inside(const std::string& what) { throw std::runtime_error(what); }

TEST(Recovery, AnExceptionAnswers500WithEmptyBodyAndAReportWithTheThrowStack) {
  Seen seen;
  Served s;
  s.engine.use(seen.middleware());
  s.engine.get("/boom", [](Context& c) {
    // Sets a status, a body and a content type before the throw. All three have to be gone from
    // the 500 answer.
    c.text(200, "half done");
    throw_from_deep_inside("boom");
  });
  // Something that is not a std::exception has no message, so the report is expected to show just
  // its type, "int".
  s.engine.get("/int", [](Context&) { throw 42; });
  s.engine.get("/fine", answer("fine"));
  s.start();

  Captured err(STDERR_FILENO);
  Client client(s.port);
  Reply boom = client.request("GET", "/boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "");
  EXPECT_EQ(boom.header("Content-Type"), "");
  Reply odd = client.request("GET", "/int");
  EXPECT_EQ(odd.status, 500);
  EXPECT_EQ(client.request("GET", "/fine").body, "fine");  // the connection lives on

  std::string report = err.text();
  EXPECT_NE(report.find("[Recovery] "), std::string::npos) << report;
  EXPECT_NE(report.find("panic recovered:\nGET /boom\nstd::runtime_error: boom\n"), std::string::npos) << report;
  EXPECT_NE(report.find("throw_from_deep_inside"), std::string::npos) << report;
  EXPECT_NE(report.find("GET /int\nint\n"), std::string::npos) << report;
  ASSERT_TRUE(wait_until([&] { return seen.count() == 3; }));
  EXPECT_EQ(seen.requests[0].second, 500);
  // The exception goes into the report on standard error and not into the request's private
  // errors.
  EXPECT_TRUE(seen.errors[0].empty());
}

TEST(Recovery, AFailingMiddlewareAnswers500) {
  set_release_mode(true);
  Engine e;
  e.use([](Context& c, const Next& next) {
    // Throws before next(), so recovery has to cover the middleware chain too and not just the
    // handler.
    if (c.request().path == "/before") throw std::logic_error("before");
    next();
  });
  e.get("/before", answer("never"));
  Captured err(STDERR_FILENO);
  Response r = e.serve_for_test(request("GET", "/before"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_NE(err.text().find("std::logic_error: before"), std::string::npos);
  set_release_mode(false);
}

TEST(Rendering, AValueThatIsNotJsonAnswers500WithTheErrorText) {
  Seen seen;
  Served s;
  s.engine.use(seen.middleware());
  // The value that cannot be written comes second, after a valid 1. Neither the started array nor
  // the requested status 200 may reach the client.
  s.engine.get("/nan", [](Context& c) { c.json(200, std::vector<double>{1, std::nan("")}); });
  s.engine.get("/ok", [](Context& c) { c.json(201, std::map<std::string, std::string>{{"b", "<&>"}, {"a", "x"}}); });
  s.start();
  Reply nan = fetch(s.port, "GET", "/nan");
  EXPECT_EQ(nan.status, 500);
  EXPECT_EQ(nan.body, "json: unsupported value: NaN");
  EXPECT_EQ(nan.header("Content-Type"), "text/plain; charset=utf-8");
  Reply ok = fetch(s.port, "GET", "/ok");
  EXPECT_EQ(ok.status, 201);
  EXPECT_EQ(ok.body, R"({"a":"x","b":"\u003c\u0026\u003e"})");
  EXPECT_EQ(ok.header("Content-Type"), "application/json; charset=utf-8");
  ASSERT_TRUE(wait_until([&] { return seen.count() == 2; }));
  EXPECT_EQ(seen.errors[0], (std::vector<std::string>{"json: unsupported value: NaN"}));
}

TEST(Rendering, ProxiedAnswersKeepStatusHeadersAndBody) {
  set_release_mode(true);
  Served s;
  s.engine.get("/proxied", [](Context& c) {
    // Appended directly to the list rather than through set_header, because both cookies have to
    // survive under one name.
    c.response().headers.push_back({"Set-Cookie", "a=1"});
    c.response().headers.push_back({"Set-Cookie", "b=2"});
    c.set_header("Content-Length", "999");  // the engine frames the body itself
    // A line break inside a value would start a new header line on the wire. The client must not
    // see a header named Evil.
    c.set_header("X-Injected", "v\r\nEvil: yes");
    // The length 7 is given explicitly because the bytes contain a zero, at which a plain C string
    // would end after four.
    c.data(418, "image/png", std::string("\x89PNG\0\r\n", 7));
  });
  s.start();
  Reply r = fetch(s.port, "GET", "/proxied");
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.body, std::string("\x89PNG\0\r\n", 7));
  EXPECT_EQ(r.header("Content-Type"), "image/png");
  EXPECT_EQ(r.header("Content-Length"), "7");
  EXPECT_EQ(r.header("Evil"), "");
  int cookies = 0;
  for (const auto& h : r.headers) cookies += h.name == "Set-Cookie";
  EXPECT_EQ(cookies, 2);
  set_release_mode(false);
}

TEST(Recovery, ABrokenClientConnectionJoinsThePrivateErrors) {
  Seen seen;
  std::promise<void> started, client_gone;  // before the server, which waits for the handler
  Served s;
  s.engine.use(seen.middleware());
  auto gone = client_gone.get_future().share();
  s.engine.get("/big", [&, gone](Context& c) {
    started.set_value();
    gone.wait();
    // 32 MiB is far more than socket buffers usually take, so the write cannot finish before the
    // broken connection shows.
    c.data(200, "application/octet-stream", std::string(32 << 20, 'x'));
  });
  s.start();

  Captured err(STDERR_FILENO);
  {
    Client client(s.port);
    client.send_raw("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
    started.get_future().wait();
    // Comes after the handler has started and before it is let go, so the failure hits the writing
    // of the answer and not the reading of the request.
    client.reset();
  }
  client_gone.set_value();
  ASSERT_TRUE(wait_until([&] { return seen.count() == 1; }));
  EXPECT_EQ(seen.requests[0].second, 200);  // the status chosen stays
  ASSERT_EQ(seen.errors[0].size(), 1u);
  // rfind with start position 0 compares only at the front, so this checks the prefix and leaves
  // the port and the system's error text open.
  EXPECT_EQ(seen.errors[0][0].rfind("write 127.0.0.1:", 0), 0u) << seen.errors[0][0];
  // A client that went away is no fault of the handler, so no recovery report is expected.
  EXPECT_EQ(err.text().find("[Recovery]"), std::string::npos);
}

TEST(Routes, AddedWhileServingDoNotDisturbConcurrentRequests) {
  Served s;
  s.engine.get("/existing", answer("existing"));
  s.start();

  constexpr int kClients = 16, kRequests = 300, kAdded = 200;
  // published is the number of routes already registered; every index below it can be requested.
  std::atomic<int> published{0}, answered{0}, failures{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      try {
        Client client(s.port);
        for (int k = 0; k < kRequests; ++k) {
          int ready = published.load();
          if (k % 2 == 1 && ready > 0) {
            // Spreads the clients over the routes that exist so far. With k = 3, i = 2 and ready =
            // 10 this gives 23 % 10 = 3, hence /added/3. The check for ready > 0 above keeps the
            // remainder from dividing by zero.
            int n = (k * 7 + i) % ready;
            Reply r = client.request("GET", "/added/" + std::to_string(n));
            if (r.status != 200 || r.body != "added " + std::to_string(n)) ++failures;
          } else {
            Reply r = client.request("GET", "/existing");
            if (r.status != 200 || r.body != "existing") ++failures;
          }
          ++answered;
        }
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  // Starts adding only once requests are flowing, so that the additions really overlap with them.
  ASSERT_TRUE(wait_until([&] { return answered.load() > 0; }));
  for (int n = 0; n < kAdded; ++n) {
    s.engine.get("/added/" + std::to_string(n), answer("added " + std::to_string(n)));
    // Stored after the registration. The other way round, a client could ask for a route that is
    // not there yet and count a false failure.
    published.store(n + 1);
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 16 clients with 300 requests each make 4800. A client that stopped early would leave the count
  // short.
  EXPECT_EQ(answered.load(), kClients * kRequests);
  EXPECT_EQ(fetch(s.port, "GET", "/added/" + std::to_string(kAdded - 1)).body, "added " + std::to_string(kAdded - 1));
}

TEST(Connections, KeepAliveForHttp11AndForHttp10WhenAsked) {
  Served s;
  s.engine.post("/echo", [](Context& c) { c.text(200, c.request().body); });
  s.engine.get("/v", answer("v"));
  s.start();

  Client client(s.port);
  for (int i = 0; i < 3; ++i) {
    Reply r = client.request("POST", "/echo", "body " + std::to_string(i));
    EXPECT_EQ(r.body, "body " + std::to_string(i));
    // Staying open is the default in HTTP/1.1, so the header is left out.
    EXPECT_EQ(r.header("Connection"), "");
  }
  // Two requests in one write are answered in order.
  client.send_raw("GET /v HTTP/1.1\r\nHost: t\r\n\r\nPOST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(client.read_reply().body, "v");
  EXPECT_EQ(client.read_reply().body, "hi");
  // The chunks carry "hi" (2 bytes) and "!" (1 byte), and the zero chunk ends the body, so the
  // handler sees "hi!".
  client.send_raw("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n1\r\n!\r\n0\r\n\r\n");
  EXPECT_EQ(client.read_reply().body, "hi!");

  Client old(s.port);
  old.send_raw("GET /v HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  Reply kept = old.read_reply();
  EXPECT_EQ(kept.body, "v");
  EXPECT_EQ(kept.header("Connection"), "keep-alive");
  // HTTP/1.0 closes by default. The request before it asked to stay open, and that must not carry
  // over to this one.
  old.send_raw("GET /v HTTP/1.0\r\n\r\n");
  Reply last = old.read_reply();
  EXPECT_EQ(last.body, "v");
  EXPECT_EQ(last.header("Connection"), "close");
  EXPECT_TRUE(old.server_closed());

  Client closing(s.port);
  Reply r = closing.request("GET", "/v", "", {{"Connection", "close"}});
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(closing.server_closed());
}

// The framing rules are the same over a plain and a TLS listener.
class OverEachTransport : public ::testing::TestWithParam<Transport> {};
// Runs each TEST_P of this class once per transport and uses the transport's name, not a number,
// in the test's name.
INSTANTIATE_TEST_SUITE_P(Connections, OverEachTransport, ::testing::Values(Transport::kPlain, Transport::kTls),
                         [](const auto& instance) { return std::string(name(instance.param)); });

TEST_P(OverEachTransport, MalformedRequestsGet400AndTheConnectionCloses) {
  Seen seen;
  Served s;
  s.engine.use(seen.middleware());
  s.engine.get("/", answer("root"));
  s.start(GetParam());
  struct Case {
    const char* name;
    const char* bytes;
    int status;
  };
  // The rows about body framing carry a valid Host wherever HTTP/1.1 needs one, so that their 400
  // can only come from the framing.
  const Case cases[] = {
      {"not http", "GARBAGE\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost t\r\n\r\n", 400},
      {"broken escape in path", "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"target without slash", "GET root HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", 400},
      {"other major version", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 400},
      // Framing two readers could disagree on; the smuggled request after it is never read.
      {"transfer coding other than chunked",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"coding that only contains chunked",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"chunked not last",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"chunked twice over two lines",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"transfer coding in HTTP/1.0",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /smuggled HTTP/1.0\r\n\r\n", 400},
      {"length and transfer coding",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"folded header line", "GET / HTTP/1.1\r\nHost: t\r\nX-A: a\r\n b\r\n\r\n", 400},
      {"folded with a tab", "GET / HTTP/1.1\r\nHost: t\r\nX-A: a\r\n\tb\r\n\r\n", 400},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: t\r\nHost: t\r\n\r\n", 400},
      {"Host with two values", "GET / HTTP/1.1\r\nHost: t, u\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a fresh connection because the server closes it after the error.
    Client client(s.port, GetParam());
    client.send_raw(c.bytes);
    Reply r = client.read_reply();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(client.server_closed());
  }
  // The refusals happen before routing, so not even the middleware saw a request. A smuggled one
  // that got through would be counted here.
  EXPECT_EQ(seen.count(), 0u);
}

TEST(Tls, ServesRoutesWithKeepAliveAndTheClientsAddress) {
  Served s;
  std::string remote;
  s.engine.post("/echo", [&](Context& c) {
    remote = c.request().remote_address;
    c.text(200, c.request().body);
  });
  Handler big = [](Context& c) { c.data(200, "application/octet-stream", std::string(4 << 20, 'x')); };
  s.engine.get("/big", big);
  // GET routes do not answer HEAD, so the handler is registered for it separately.
  s.engine.handle("HEAD", "/big", big);
  s.start(Transport::kTls);

  Client client(s.port, Transport::kTls);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.request("POST", "/echo", "body " + std::to_string(i)).body, "body " + std::to_string(i));
  EXPECT_TRUE(remote.starts_with("127.0.0.1:")) << remote;
  // Larger than any socket buffer: the loop writes what the client does not take at once.
  EXPECT_EQ(client.request("GET", "/big").body, std::string(4 << 20, 'x'));
  Reply missing = client.request("GET", "/nowhere");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found");
  Reply head = client.request("HEAD", "/big");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(4 << 20));
  // Shows that the HEAD answer sent no body: stray bytes of the announced 4 MiB would be taken for
  // the start of this reply.
  EXPECT_EQ(client.request("POST", "/echo", "after head").body, "after head");

  // Plain HTTP to the TLS port is not served.
  Client plain(s.port);
  plain.send_raw("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(plain.server_closed());
}

TEST(Connections, AHandlerMayTakeTheConnectionAndWriteItsOwnAnswer) {
  Seen seen;
  std::atomic<int> taken{-1};
  std::string refused;
  Served s;
  s.engine.use(seen.middleware());
  // Once the descriptor is taken, the handler writes the whole answer itself, framing included.
  // When taking fails it answers through the context as usual, which the calls without a plain
  // connection use further down.
  s.engine.get("/take", [&](Context& c) {
    auto fd = testsupport::take_connection(c);
    if (!fd) {
      refused = fd.error().message();
      return c.text(200, "kept");
    }
    std::string_view raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nraw\r\n0\r\n\r\n";
    EXPECT_EQ(::write(*fd, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
    // Left open on purpose and passed to the test, so that the engine finishes with the request
    // while the client could still receive something.
    taken = *fd;
  });
  s.start_takeable();

  Client client(s.port);
  EXPECT_EQ(client.request("GET", "/take").body, "raw");
  ASSERT_TRUE(wait_until([&] { return seen.count() == 1; }));  // the engine is done with the request
  ::close(taken);
  EXPECT_TRUE(client.server_closed()) << "the engine wrote nothing of its own";

  // Without a plain connection there is nothing to take.
  EXPECT_EQ(s.engine.serve_for_test(request("GET", "/take")).body, "kept");
  EXPECT_EQ(refused, "web: no connection to take");
  // A second server with its own handler, since the transport is chosen for the whole listener.
  Served tls;
  tls.engine.get("/take", [&](Context& c) { refused = testsupport::take_connection(c).error().message(); c.text(200, "kept"); });
  tls.start(Transport::kTls);
  EXPECT_EQ(Client(tls.port, Transport::kTls).request("GET", "/take").body, "kept");
  EXPECT_EQ(refused, "web: a TLS connection cannot be taken over");
}

TEST(Tls, ACertificateThatCannotBeLoadedFailsTheListen) {
  Engine engine;
  const auto& made = testsupport::process_test_certificate();
  // Port 0 asks the system for a free port. The error text names the address as it was given,
  // hence ":0".
  auto no_cert = testsupport::listen_tls(engine, "127.0.0.1", 0, {"/nonexistent/server.crt", made.private_key_file});
  ASSERT_FALSE(no_cert);
  EXPECT_TRUE(no_cert.error().message().starts_with("listen tls 127.0.0.1:0: certificate /nonexistent/server.crt: "))
      << no_cert.error().message();
  // A key that does not belong to the certificate.
  auto wrong_key = testsupport::listen_tls(engine, "127.0.0.1", 0, {made.certificate_chain_file, made.certificate_chain_file});
  ASSERT_FALSE(wrong_key);
  // The certificate itself loads this time, so the error has to name the key.
  EXPECT_TRUE(wrong_key.error().message().starts_with("listen tls 127.0.0.1:0: key ")) << wrong_key.error().message();
}

TEST(Connections, BodiesAboveOneMebibyteGet413) {
  Served s;
  s.engine.post("/size", [](Context& c) { c.text(200, std::to_string(c.request().body.size())); });
  s.start();

  // Exactly 1,048,576 bytes are still accepted, so the limit itself is allowed.
  EXPECT_EQ(fetch(s.port, "POST", "/size", std::string(1 << 20, 'a')).body, std::to_string(1 << 20));

  Client declared(s.port);
  // Announces 2 MiB but sends only 64 KiB. The 413 has to come from the announced length, since
  // the rest of the body does not arrive.
  declared.send_raw("POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 2097152\r\n\r\n" + std::string(64 << 10, 'a'));
  EXPECT_EQ(declared.read_reply().status, 413);
  EXPECT_TRUE(declared.server_closed());

  Client chunked(s.port);
  chunked.send_raw("POST /size HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
  // The chunk size is hexadecimal: 100000 is 1,048,576, exactly the limit. The one-byte chunk
  // after it takes the body over, which can be found only by adding up chunks as they come.
  std::string chunk = "100000\r\n" + std::string(1 << 20, 'a') + "\r\n";
  chunked.send_raw(chunk);
  chunked.send_raw("1\r\na\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.read_reply().status, 413);
}

TEST(Connections, ExpectContinueGetsTheInterimAnswer) {
  Served s;
  s.engine.post("/echo", [](Context& c) { c.text(200, c.request().body); });
  s.start();
  Client client(s.port);
  client.send_raw("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // Read before any of the body is sent. An engine that waited for the five bytes first would
  // leave both sides waiting.
  EXPECT_EQ(client.read_reply().status, 100);
  client.send_raw("hello");
  Reply r = client.read_reply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
}

TEST(Workers, SlowHandlersDoNotHoldBackAFastOne) {
  // Before the server, which waits for the handlers that use them.
  std::mutex m;
  std::condition_variable cv;
  int parked = 0;
  bool release = false;
  Served s;
  s.engine.get("/slow", [&](Context& c) {
    std::unique_lock lock(m);
    ++parked;
    cv.notify_all();
    // Gives up the mutex while parked, so the other slow handlers can enter and be counted.
    cv.wait(lock, [&] { return release; });
    c.text(200, "slow");
  });
  s.engine.get("/fast", answer("fast"));
  s.start();

  // More parked handlers than the pool keeps threads, so the pool has to grow.
  const int parked_wanted = static_cast<int>(std::thread::hardware_concurrency()) * 4 + 8;
  std::vector<std::future<Reply>> slow;
  for (int i = 0; i < parked_wanted; ++i) slow.push_back(std::async(std::launch::async, [&] { return fetch(s.port, "GET", "/slow"); }));
  {
    std::unique_lock lock(m);
    // All of them have to be inside their handlers at the same time, which a pool of fixed size
    // could not reach.
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return parked == parked_wanted; }));
  }
  EXPECT_EQ(fetch(s.port, "GET", "/fast").body, "fast");  // while every slow one still waits
  {
    std::lock_guard lock(m);
    EXPECT_EQ(parked, parked_wanted);
    release = true;
  }
  cv.notify_all();
  for (auto& f : slow) EXPECT_EQ(f.get().body, "slow");
}

TEST(Workers, BlockedHandlersGetTheirLoopHandedOnAndSpareThreadsEndWhenIdle) {
  // Starts with one driver thread for each of the two loops, the number the set has to come back
  // to at the end.
  detail::LoopSet loops(2, 100, 50ms);
  EXPECT_EQ(loops.threads(), 2u);
  std::mutex m;
  std::condition_variable cv;
  int running = 0, done = 0;
  bool release = false;
  // Six handlers on one loop: each blocks its thread, and the loop goes on with another.
  for (int i = 0; i < 6; ++i) {
    // All six go to loop 0. Without a hand-off the first would block the only thread that drives
    // it, and running would stay at 1.
    boost::asio::post(loops.loop(0).context, [&] {
      // Marks the stretch in which the thread is busy with a handler, up to finish(), so that the
      // loop can be given to another thread meanwhile.
      detail::LoopSet::HandlerRun run(loops.loop(0));
      {
        std::unique_lock lock(m);
        ++running;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        ++done;
        cv.notify_all();
      }
      run.finish();
    });
  }
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return running == 6; }));
  }
  // A driver per loop and a thread per blocked handler, once the last one was handed on too.
  EXPECT_TRUE(wait_until([&] { return loops.threads() == 8; })) << loops.threads();
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return done == 6; }));
  }
  // Of the eight threads, six are no longer needed once their handlers are done, and two drivers
  // stay.
  EXPECT_TRUE(wait_until([&] { return loops.threads() == 2; }));
}

// Lets blocked handlers go on every way out of a test, before their server waits for them.
struct ReleaseOnExit {
  Gate& a;
  Gate& b;
  // Also runs when a failed ASSERT returns from the test early. A gate may have been opened
  // already by then, so opening it again must do no harm.
  ~ReleaseOnExit() {
    a.open();
    b.open();
  }
};

// The monitor lets its lock go to hand memory back after spare threads ended; a handler that
// blocks its loop's thread from just then on must still be handed off before the monitor sleeps.
TEST(Workers, AHandlerThatStartsWhileTheMonitorIsAwayStillGetsItsLoopHandedOn) {
  // Armed before the loops exist, so the first hand-back they cause is the one that is held.
  release_gate().arm();
  Gate first, second;
  detail::LoopSet loops(1, 100, 20ms);
  ReleaseOnExit release_holds{first, second};  // before the loops wait for their handlers
  auto& loop = loops.loop(0);
  // Posts a handler that holds the loop's thread until its gate opens. The gate is captured by
  // reference and has to outlive the handler.
  auto block_on_loop = [&](Gate& hold) {
    boost::asio::post(loop.context, [&] {
      detail::LoopSet::HandlerRun run(loop);
      hold.pass();
      run.finish();
    });
  };
  // A spare thread that ends makes the monitor hand memory back: one handed-off handler.
  block_on_loop(first);
  ASSERT_TRUE(first.wait_entered(1));
  // One thread is blocked in the handler and one has taken over the loop. Opening the gate before
  // that would leave no spare thread to end.
  ASSERT_TRUE(wait_until([&] { return loops.threads() == 2; }));
  first.open();
  ASSERT_TRUE(release_gate().wait_entered());
  // The monitor is held inside the hook at this point, so it cannot notice this handler starting;
  // it has to find it when it comes back.
  block_on_loop(second);
  ASSERT_TRUE(second.wait_entered(1));
  release_gate().open();

  auto start = std::chrono::steady_clock::now();
  std::promise<void> quick;
  // Queued behind the blocked handler on the same loop, so it runs only if another thread drives
  // that loop.
  boost::asio::post(loop.context, [&] { quick.set_value(); });
  // Without a hand-off it would wait as long as the blocked handler.
  EXPECT_EQ(quick.get_future().wait_for(30s), std::future_status::ready);
  // The time is printed for information; only the 30-second bound above is checked.
  std::printf("quick task behind the blocked handler: %.1f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}

// Serves GET / with spare threads that do not end: memory then goes back to the system only
// because the engine says it was freed.
void start_with_lasting_threads(Served& s, Limits limits) {
  // Far longer than a test runs, so the end of a thread cannot be what triggers the hand-back.
  limits.spare_thread_idle = std::chrono::hours(1);
  s.engine.set_limits(limits);
  s.engine.get("/", answer("root"));
  s.start();
  // A complete request shows that the server is up before the caller takes its first reading of
  // the counter.
  EXPECT_EQ(fetch(s.port, "GET", "/").body, "root");
}

// 56 lines of 16,000 bytes (about 900 KB) without the blank line that would end the head.
std::string unfinished_large_head() {
  std::string head = "GET / HTTP/1.1\r\nHost: t\r\n";
  // 56 times 16,000 is 896,000 bytes of padding, plus the header names. That stays below 1 MiB,
  // and the missing blank line keeps the engine waiting for more.
  for (int i = 0; i < 56; ++i) head += "X-Pad-" + std::to_string(i) + ": " + std::string(16000, 'p') + "\r\n";
  return head;
}

// Memory that a burst of large requests freed goes back to the system on its own: no thread
// has to end for it, and no further request has to come.
TEST(Memory, WhatABurstOfLargeRequestsFreedGoesBackOnItsOwn) {
  Served s;
  start_with_lasting_threads(s, Limits{});
  // Read after the first request, so that only hand-backs from here on count.
  const int released_before = release_gate().calls();
  {
    // The clients leave with their heads unfinished; the engine reads each to its end first.
    std::vector<std::unique_ptr<Client>> burst;
    // Sixteen heads add up to roughly 14 MB, all held at the same time because the clients stay in
    // the vector until the block ends.
    for (int i = 0; i < 16; ++i) {
      burst.push_back(std::make_unique<Client>(s.port));
      burst.back()->send_raw(unfinished_large_head());
    }
  }
  EXPECT_TRUE(wait_until([&] { return release_gate().calls() > released_before; }, 20s));
}

// What refused requests held goes back to the system as well, while the clients that sent them,
// and the requests the budget kept, still hold on.
TEST(Memory, WhatRefusedRequestsHeldGoesBackWhileTheirClientsStillHoldOn) {
  Served s;
  // 4 MiB for all unfinished requests together, so that some of the sixteen have to be refused.
  start_with_lasting_threads(s, Limits{.unfinished_request_budget = 4 << 20});
  const int released_before = release_gate().calls();
  // About 1 MiB each: the budget keeps four, and the twelve or so it refuses free more than the
  // engine waits for before it hands memory back.
  std::vector<std::unique_ptr<Client>> holding;
  for (int i = 0; i < 16; ++i) {
    holding.push_back(std::make_unique<Client>(s.port));
    try {
      // The engine may close a refused connection while the client is still sending. That is an
      // expected outcome here, and the client is kept either way.
      holding.back()->send_raw(unfinished_large_head());
    } catch (const std::exception&) {  // refused before it had sent everything
    }
  }
  EXPECT_TRUE(wait_until([&] { return release_gate().calls() > released_before; }, 20s));
}

// glibc raises its mmap threshold past each large block freed and keeps the next ones in its
// heap after they go, out of the system's reach until a trim. Once an engine runs, every block
// from 128 KiB up goes back to the system as it is freed: refused requests give their memory
// back at once.
TEST(Memory, LargeBlocksGoBackToTheSystemAsTheyAreFreed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator keeps its own blocks";
#else
  Served s;
  s.engine.get("/", answer("root"));
  s.start();
  // volatile makes the compiler keep the stored pointer; otherwise it could drop an allocation
  // that is never used.
  static void* volatile block = nullptr;
  // From large to small on purpose: freeing the 4 MiB block would raise an adaptive threshold, and
  // the 1 MiB and 256 KiB blocks would then come from the heap and fail the checks.
  for (const std::size_t size : {std::size_t{4} << 20, std::size_t{1} << 20, std::size_t{256} << 10}) {
    SCOPED_TRACE(size);
    // hblkhd is the number of bytes in blocks that malloc mapped separately. The comparison holds
    // only if no other thread maps or frees such a block in between.
    const std::size_t mapped = ::mallinfo2().hblkhd;
    block = std::malloc(size);
    // At least the size, not exactly, since a mapping has a header and is rounded up to whole
    // pages.
    EXPECT_GE(::mallinfo2().hblkhd, mapped + size);
    std::free(block);
    EXPECT_EQ(::mallinfo2().hblkhd, mapped);
  }
#endif
}

// The same through an engine with one event loop, as a program's side server has.
TEST(Workers, OneLoopEngineAnswersBehindAHandlerThatStartedWhileTheMonitorWasAway) {
  release_gate().arm();
  Limits limits;
  // With a single loop all three routes share one driver, so a missed hand-off shows in /fast.
  limits.event_loops = 1;
  limits.spare_thread_idle = 20ms;
  Gate first, second;
  Served s;
  s.engine.set_limits(limits);
  s.engine.get("/first", [&](Context& c) {
    first.pass();
    c.text(200, "first");
  });
  s.engine.get("/second", [&](Context& c) {
    second.pass();
    c.text(200, "second");
  });
  s.engine.get("/fast", answer("fast"));
  s.start();
  ReleaseOnExit release_holds{first, second};

  auto first_reply = std::async(std::launch::async, [&] { return fetch(s.port, "GET", "/first"); });
  ASSERT_TRUE(first.wait_entered(1));
  EXPECT_EQ(fetch(s.port, "GET", "/fast").body, "fast");  // handed on: a spare thread drives the loop
  first.open();
  EXPECT_EQ(first_reply.get().body, "first");
  ASSERT_TRUE(release_gate().wait_entered());  // that thread ended; the monitor hands memory back
  auto second_reply = std::async(std::launch::async, [&] { return fetch(s.port, "GET", "/second"); });
  // From here the loop's thread is blocked while the monitor is still held in the hook, which is
  // the situation to be tested.
  ASSERT_TRUE(second.wait_entered(1));
  release_gate().open();

  auto start = std::chrono::steady_clock::now();
  // Fetched on another thread so that the wait can be limited; a direct call would hang as long as
  // /second does.
  auto fast = std::async(std::launch::async, [&] { return fetch(s.port, "GET", "/fast"); });
  ASSERT_EQ(fast.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(fast.get().body, "fast");
  std::printf("GET /fast behind the blocked handler: %.1f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  second.open();
  EXPECT_EQ(second_reply.get().body, "second");
}

TEST(Listening, ABindFailureReturnsAtOnceAndHostNamesAreResolved) {
  Served first;
  first.engine.get("/", answer("first"));
  first.start();
  Engine second;
  // run() would go on serving if it could bind. The port belongs to the first server, so it has to
  // come back with an error.
  auto taken = second.run("127.0.0.1", first.port);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().message().rfind("listen tcp 127.0.0.1:" + std::to_string(first.port) + ": bind: ", 0), 0u)
      << taken.error().message();

  Served by_name;
  by_name.engine.get("/", answer("by name"));
  // Only the binding is checked, so the name has to resolve and no request is sent.
  auto bound = by_name.engine.listen("localhost", 0);
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
}

// A transport that cannot be made costs only its own connection: the listener goes on.
TEST(Listening, AFactoryThatMakesNoTransportDropsOnlyThatConnection) {
  Engine e;
  e.silence_debug_lines();
  e.get("/", answer("served"));
  std::atomic<int> calls{0};
  auto plain = testsupport::takeable_sockets();
  // Called once for each accepted connection. The first gets no transport, the second an
  // exception, and later ones a working transport.
  auto bound = e.listen("127.0.0.1", 0, [&](int socket, boost::asio::io_context& loop) -> std::unique_ptr<web::Transport> {
    switch (calls++) {
      case 0:
        ::close(socket);
        // The socket has been handed to the factory, so it closes it itself on the two failing
        // paths; this is also what the client waits to see.
        return nullptr;
      case 1:
        ::close(socket);
        throw std::bad_alloc();
      default:
        return plain(socket, loop);
    }
  });
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  // Joins when it goes out of scope, which works only because stop() at the end makes serve()
  // return.
  std::jthread serving([&] { (void)e.serve(); });
  for (const char* refused : {"null", "throws"}) {
    Client client(*bound);
    client.send_raw("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(client.server_closed()) << refused;
  }
  EXPECT_EQ(Client(*bound).request("GET", "/").body, "served");
  EXPECT_EQ(calls, 3);
  e.stop();
}

// Connections that come one at a time take the loops in turn, as a burst's do: the loop a
// connection gets is told to its listener's transport factory.
TEST(Listening, ConnectionsThatComeOneAtATimeTakeTheLoopsInTurn) {
  constexpr std::size_t kLoops = 4;
  constexpr int kPerLoop = 10;
  std::mutex mutex;
  // Keyed by the loop's address, which is enough to tell the loops apart. The factory may run on
  // several threads, hence the mutex.
  std::map<const boost::asio::io_context*, int> connections_of;
  Engine e;
  e.silence_debug_lines();
  e.set_limits(Limits{.event_loops = kLoops});
  e.get("/", answer("served"));
  auto plain = testsupport::takeable_sockets();
  testsupport::ServedEngine served(e, e.listen("127.0.0.1", 0, [&](int socket, boost::asio::io_context& loop) {
    {
      std::lock_guard lock(mutex);
      ++connections_of[&loop];
    }
    return plain(socket, loop);
  }));
  // Keeps all 40 connections open, so the later ones are placed while the earlier ones still
  // exist.
  std::vector<std::unique_ptr<Client>> kept_alive;
  for (std::size_t i = 0; i < kLoops * kPerLoop; ++i) {
    kept_alive.push_back(std::make_unique<Client>(served.port()));
    // Waiting for the reply makes sure that each connection is fully accepted before the next one
    // is opened.
    ASSERT_EQ(kept_alive.back()->request("GET", "/").body, "served") << i;
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(connections_of.size(), kLoops);
  // Strict turns give exactly 10 connections to each of the 4 loops; an assignment by chance or by
  // load could differ.
  for (const auto& entry : connections_of) EXPECT_EQ(entry.second, kPerLoop);
}

TEST(Listening, ServesOnAUnixSocket) {
  // Declared first, so the directory outlives the engine whose socket file lies in it.
  testsupport::TempDir dir("web-test");
  std::string path = (dir.path() / "s.sock").string();
  Engine e;
  e.get("/", answer("over unix"));
  ASSERT_TRUE(e.listen_unix(path).has_value());
  std::jthread serving([&] { (void)e.serve(); });
  Client client(path);
  EXPECT_EQ(client.request("GET", "/").body, "over unix");
  Engine again;
  EXPECT_FALSE(again.listen_unix(path).has_value());  // the file is there
  e.stop();
}

TEST(Output, DebugLinesOnlyOutsideReleaseMode) {
  {
    // Set up before the routes are added, because their lines are printed at registration.
    Captured out(STDOUT_FILENO);
    set_release_mode(false);
    Served s;
    s.engine.use([](Context&, const Next& next) { next(); });
    s.engine.get("/path", answer("x"));
    s.engine.group("/g").post("/p", answer("y"));
    s.start();
    std::string text = out.text();
    // The count of 2 is the middleware plus the handler. The route in the group has 2 as well, so
    // it takes over the engine's middleware.
    EXPECT_NE(text.find("[WEB-debug] GET    /path                     --> 2 handlers\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[WEB-debug] POST   /g/p                      --> 2 handlers\n"), std::string::npos) << text;
    // Names the address as requested, so it shows port 0 and not the one the system chose.
    EXPECT_NE(text.find("[WEB-debug] Listening and serving HTTP on 127.0.0.1:0\n"), std::string::npos) << text;
  }
  {
    Captured out(STDOUT_FILENO);
    set_release_mode(true);
    Served s;
    s.engine.get("/path", answer("x"));
    s.start();
    EXPECT_EQ(fetch(s.port, "GET", "/path").body, "x");
    EXPECT_EQ(out.text(), "");
    set_release_mode(false);
  }
  {
    Captured out(STDOUT_FILENO);
    Served s;
    // Silences this one engine while the process stays outside release mode.
    s.engine.silence_debug_lines();
    s.engine.get("/path", answer("x"));
    s.start();
    EXPECT_EQ(fetch(s.port, "GET", "/path").body, "x");
    EXPECT_EQ(out.text(), "");
  }
  {
    Captured out(STDOUT_FILENO);
    Served s;
    s.start(Transport::kTls);
    // Compared as a whole: with no routes registered, the listening line is the only output, and
    // it says HTTPS.
    EXPECT_EQ(out.text(), "[WEB-debug] Listening and serving HTTPS on 127.0.0.1:0\n");
  }
}

TEST(Output, AccessLogLinePerRequest) {
  set_release_mode(true);
  Served s;
  s.engine.use(access_log());
  s.engine.get("/x", answer("x"));
  // Infinity cannot be written as JSON, so the request ends as a 500 and its private error adds a
  // second line to the log.
  s.engine.get("/nan", [](Context& c) { c.json(200, std::numeric_limits<double>::infinity()); });
  s.start();
  Captured out(STDOUT_FILENO);
  fetch(s.port, "GET", "/x?q=1");
  fetch(s.port, "GET", "/nan");
  fetch(s.port, "GET", "/odd%07%22%ff");
  // Lines follow their answers, in any order.
  auto complete = [&] { return std::ranges::count(out.text(), '\n') == 4; };
  ASSERT_TRUE(wait_until(complete)) << out.text();
  std::string text = out.text();
  // Starts at the beginning or after a line break, since the order is open. Time and duration
  // match by their form only, and the query string has to be part of the path.
  std::regex ok(
      R"((^|\n)\[WEB\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| 200 \| +[0-9.]+(ns|µs|ms|s) \| +127\.0\.0\.1 \| GET +"/x\?q=1"\n)");
  std::regex failed(R"((^|\n)\[WEB\] [^|]+\| 500 \|[^|]+\|[^|]+\| GET +"/nan"\nError #01: json: unsupported value: \+Inf\n)");
  EXPECT_TRUE(std::regex_search(text, ok)) << text;
  EXPECT_TRUE(std::regex_search(text, failed)) << text;
  // The path quoted (%q): escapes for control characters, quotes and bytes that are not UTF-8.
  std::regex odd(R"((^|\n)\[WEB\] [^|]+\| 404 \|[^|]+\|[^|]+\| GET +"/odd\\a\\"\\xff"\n)");
  EXPECT_TRUE(std::regex_search(text, odd)) << text;
  set_release_mode(false);
}

}  // namespace
}  // namespace qarn::web
