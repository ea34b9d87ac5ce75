// The profiling page against real peers: a TLS stand-in of the platform's export list, plain
// HTTP profile servers, stand-in viewers on the fixed viewer ports, and headless Chromium.
#include "backend/qarnpprof/qarnpprof.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <gtest/gtest.h>

#include "backend/qarnpprof/detail/export_list.hpp"
#include "libs/exec/exec.hpp"
#include "tests/support/pprof_peers.hpp"
#include "tests/support/small_tmpfs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/web_client.hpp"

namespace qarn::qarnpprof {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::header_value;
using testsupport::HttpAnswer;
using testsupport::wait_until;

using testsupport::slurp;

// Escapes all but unreserved characters, so that the "?", "&" and "=" of a profile's address stay
// inside the one sockurl value instead of splitting the lab's own query.
std::string query_escape(std::string_view s) { return boost::urls::encode(s, boost::urls::unreserved_chars); }

// A running process, or one that has ended but waits to be reaped.
bool process_alive(pid_t pid) {
  // Signal 0 sends nothing and only asks whether the process can be signalled. It succeeds for a
  // zombie too, hence the look at the state below.
  if (::kill(pid, 0) != 0) return false;
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or ")", so the state is
  // counted from the last one: in "42 (sh) S 1" the letter stands two characters after it. "Z", a
  // zombie, counts as ended, and so does a stat file that is gone by now.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The page on an engine, owned as the lab owns them: the viewers are stopped while the engine
// stands, and the page outlives the engine's handlers.
struct PageOnEngine {
  explicit PageOnEngine(Config config, bool quiet = false) : page(std::move(config), viewers) {
    if (quiet) engine.silence_debug_lines();
    Serve(engine, page);
  }
  // Runs before any member is destroyed. A viewer's task calls engine.remove() when its process
  // ends, so the tasks have to be through while the engine can still be called.
  ~PageOnEngine() { viewers.stop(); }

  // The order of these members matters. The page's constructor takes the group, so the group comes
  // first; destruction runs backwards, so the engine and its handlers, which refer to the page, go
  // before the page does.
  concurrent::TaskGroup viewers;
  Page page;
  web::Engine engine;
};

// A scripted HTTP peer: answers by path, records every request.
class Peer {
 public:
  struct Answer {
    int status = 200;
    std::string content_type = "text/plain";
    std::string body{};
    std::vector<web::Header> headers = {};
  };

  Peer() {
    // One route catches every path. The request is recorded before the lookup, so a test can also
    // see requests that nothing was scripted for. The lock is held while the entry is read, as
    // answer() may replace it from the test's thread.
    engine.get("/*p", [this](web::Context& c) {
      seen.add(c.request());
      std::lock_guard lock(mutex_);
      auto it = answers_.find(c.request().path);
      if (it == answers_.end()) return c.text(404, "no answer scripted for " + c.request().path);
      for (const auto& h : it->second.headers) c.response().headers.push_back(h);
      c.data(it->second.status, it->second.content_type, it->second.body);
    });
  }
  // May be called while the peer is serving; a second answer for a path replaces the first.
  void answer(const std::string& path, Answer a) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(a);
  }

  web::Engine engine;
  testsupport::Recorder seen;

 private:
  // Guards answers_, which the test's thread writes and the engine's handlers read.
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
};

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // libcurl takes proxies from these variables. With one set, requests meant for the local peers
    // could be sent to that proxy instead.
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      ::unsetenv(v);
    fs::create_directories(dir_.path() / "tmp");
    // The name has to be the host that the page builds from box_name "box" and platform_domain
    // "localhost:<port>", or the certificate check would refuse the connection.
    auto ca = testsupport::make_test_ca(dir_.path(), "box.localhost");
    ASSERT_TRUE(ca) << ca.error().message();
    ca_ = *ca;
    platform_tls_ = std::make_unique<testsupport::TlsServer>(platform_->engine, ca_);
    other_http_ = std::make_unique<testsupport::HttpServer>(other_.engine);
    export_list_url_ = "https://box.localhost:" + std::to_string(platform_tls_->port()) + "/sys/debug/pprof/all.json";

    // The stand-in viewer records its arguments and its process, then, when it has a fourth
    // argument, runs for that many seconds or until the test's process is gone (a viewer that
    // starts after the test's end is not left behind), else ends.
    std::ofstream(dir_.path() / "viewer.sh")
        << "echo $$ > " << (dir_.path() / "pid-$2").string() << "\n"
        << "echo $$ >> " << (dir_.path() / "pids").string() << "\n"
        << "echo \"$1 $2 $3\" > " << (dir_.path() / "viewer-$2").string() << "\n"
        << "[ -n \"$4\" ] || exit 0\n"
        << "end=$(($(date +%s) + $4))\n"
        << "while kill -0 " << ::getpid() << " 2>/dev/null && [ \"$(date +%s)\" -lt \"$end\" ]; do sleep 0.2; done\n";
  }

  void TearDown() override {
    // The server goes first, so that no request opens another viewer while the recorded processes
    // are being ended.
    lab_http_.reset();
    // Whatever a viewer left running goes with its process group: every viewer's, also of one
    // that a later viewer on the same port took the place of.
    std::ifstream pids(dir_.path() / "pids");
    // Viewers append to "pids", whereas "pid-<port>" holds just the latest one on that port.
    for (pid_t pid; pids >> pid;) {
      // getpgid gives -1 for a process that is gone, and killpg with 0 would signal the test's own
      // group; the check on group keeps both out.
      if (pid_t group = ::getpgid(pid); group > 0 && process_alive(pid)) ::killpg(group, SIGKILL);
      EXPECT_TRUE(wait_until([&] { return !process_alive(pid); })) << "viewer " << pid << " lives on";
    }
  }

  // By default the stand-in viewer runs on (sleeping), so its routes and file stay while a
  // test looks at them; "" makes it end at once.
  Config config(std::string viewer_extra = "600") const {
    const std::string script = "sh " + (dir_.path() / "viewer.sh").string();
    return Config{.box_name = "box",
                  .platform_domain = "localhost:" + std::to_string(platform_tls_->port()),
                  .pprof_viewer = script + " pprof %d %s " + viewer_extra,
                  .trace_viewer = script + " trace %d %s " + viewer_extra,
                  .ca_file = ca_.ca_crt.string(),
                  .temp_dir = (dir_.path() / "tmp").string()};
  }

  // The server refers to the engine inside lab_, so it is made after the lab and has to go before
  // it; TearDown and the order of the members both see to that.
  void start_lab(Config c) {
    lab_.emplace(std::move(c));
    lab_http_ = std::make_unique<testsupport::HttpServer>(lab_->engine);
  }
  void start_lab() { start_lab(config()); }

  std::string lab(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(lab_http_->port()) + std::string(target);
  }
  std::string platform(std::string_view path) const {
    return "https://box.localhost:" + std::to_string(platform_tls_->port()) + std::string(path);
  }
  std::string other(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(other_http_->port()) + std::string(path);
  }

  // Whoever opens viewers, or listens where they would, holds the viewer ports.
  void hold_viewer_ports() {
    // Taken once and kept until the fixture goes; later calls do nothing, so open() can call this
    // each time. The check has no lock of its own: a test that opens viewers from several threads
    // calls it before starting them.
    if (!ports_lock_) ports_lock_.emplace();
  }
  HttpAnswer open(const std::string& sockurl, const http::Headers& headers = {}) {
    hold_viewer_ports();
    return testsupport::http("GET", lab("/qarnpprof?sockurl=" + query_escape(sockurl)), "", headers);
  }
  // The viewer id that the viewer page loads.
  static std::string id_of(const HttpAnswer& page) {
    // Matches the address in the viewer page, where the id is a UUID's 36 characters. A page
    // without one gives an empty string, which the callers' checks on the id's size or emptiness
    // turn into a failure.
    std::smatch m;
    if (!std::regex_search(page.body, m, std::regex(R"(/api/([0-9a-f-]{36})/flamegraph2)"))) return {};
    return m[1];
  }
  // "pprof 20001 /tmp/.../sockdir-XXXXXX", as the stand-in viewer on that port was started.
  std::string viewer_started(int port) const {
    // The script writes this record last, after both pid files, so these can be read once this
    // returns. Waiting for the newline avoids reading a half-written line. An empty string means
    // that no viewer started in time.
    const auto record = dir_.path() / ("viewer-" + std::to_string(port));
    if (!wait_until([&] { return slurp(record).ends_with("\n"); })) return {};
    std::string s = slurp(record);
    return s.substr(0, s.size() - 1);
  }
  fs::path downloaded_file(int port) const {
    // The file is the last word of the record, which holds as long as the temporary path has no
    // space in it. When no viewer started, rfind gives npos, npos + 1 wraps to 0 and the result is
    // an empty path.
    std::string started = viewer_started(port);
    return started.substr(started.rfind(' ') + 1);
  }

  void serve_export_list(std::string json) {
    platform_->answer("/sys/debug/pprof/all.json", {.content_type = "application/json", .body = std::move(json)});
  }

  // Members are destroyed from the bottom up: the lab's server, the lab with its viewers, the
  // peers' servers, the peers and then the directory. The viewers' files are thus taken back while
  // their directory exists, and no server outlives the engine it serves.
  std::optional<testsupport::ViewerPortsLock> ports_lock_;  // released last
  testsupport::TempDir dir_{"qarnpprof-test"};
  testsupport::TestCa ca_;
  // Optional so that a test can take the platform away while the lab runs.
  std::optional<Peer> platform_{std::in_place};  // the platform's HTTPS endpoint: export list and relayed profiles
  Peer other_;     // a profile server on another host
  std::unique_ptr<testsupport::TlsServer> platform_tls_;
  std::unique_ptr<testsupport::HttpServer> other_http_;
  std::string export_list_url_;
  std::optional<PageOnEngine> lab_;
  std::unique_ptr<testsupport::HttpServer> lab_http_;
};

TEST_F(PageTest, ListPageKeepsThePublishedOrderAndSortsApplications) {
  // The "&" and the space in the socket's name show whether the page's links escape the address;
  // unescaped, "&" would end the sockurl value early.
  const std::string sock = platform("/sys/debug/pprof/proxy/a&b c.sock");
  // The keys vary in case ("sysSOCKS", "sockname"), one application is null and one field is
  // unknown; none of this may keep the list from being read.
  serve_export_list(R"({"sysSOCKS":[{"SockName":"<zeta>","SockUrl":"https://z.example/z"},
                                     {"sockname":"alpha","sockurl":")" + sock + R"("}],
                        "BaseOsSocks":[{"SockName":"base-one","SockUrl":"https://b.example/b"}],
                        "AppSocks":{"zapp":[{"SockName":"z-sock","SockUrl":"https://z.example/app"}],
                                    "app1":[{"SockName":"a-sock","SockUrl":"https://a.example/app"}],
                                    "empty":null},
                        "Unknown":42})");
  start_lab();

  // An empty sockurl counts as none, so both addresses have to give the list page.
  for (const char* target : {"/qarnpprof", "/qarnpprof?sockurl="}) {
    SCOPED_TRACE(target);
    HttpAnswer page = testsupport::http("GET", lab(target), "", {{"Cookie", "session=1"}});
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    const std::string& b = page.body;
    // "zapp" is published before "app1" but shown after it, as applications are sorted, while
    // "<zeta>" stays ahead of "alpha" as published. The null application keeps its heading without
    // any rows.
    std::vector<std::string> in_order = {"<h2>Qarnos</h2>", "&lt;zeta&gt;",    "<b>alpha</b>",       "<h2>Baseos</h2>",
                                         "<b>base-one</b>", "<h2>Qarnapp</h2>", "appid: app1",       "<b>a-sock</b>",
                                         "appid: empty",    "appid: zapp",      "<b>z-sock</b>",     "使用方法：传入 pprof sock文件访问地址",
                                         "URL例子：https://", "SockfileUrl: ",   "value=\"SUBMIT\""};
    std::size_t at = 0;
    // Each search starts where the last text was found, so a text that stands only further up
    // counts as missing.
    for (const auto& text : in_order) {
      auto found = b.find(text, at);
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text;
      at = found;
    }
    // In a query value ":" becomes %3A, "&" becomes %26 and the space becomes "+", while "/"
    // stays. The kind is appended after the escaped address, which makes it the last part of the
    // profile's path.
    const std::string escaped = "https%3A//box.localhost%3A" + std::to_string(platform_tls_->port()) +
                                "/sys/debug/pprof/proxy/a%26b+c.sock";
    for (const char* kind : {"allocs", "block", "goroutine", "mutex", "heap", "profile", "threadcreate"}) {
      std::string link = "<a href=\"/api/qarnpprof?sockurl=" + escaped + "/" + kind + "\" target=\"_blank\">" + kind + "</a>";
      EXPECT_NE(b.find(link), std::string::npos) << link;
    }
    // The trace link differs from the others: it leads to "/debug/trace", with the page's own
    // address nested in its sockurl.
    EXPECT_NE(b.find("<a href=\"/debug/trace?sockurl=/api/qarnpprof?sockurl=" + escaped + "/trace\">trace</a>"),
              std::string::npos);
    EXPECT_NE(b.find("alertTrace('/api/qarnpprof?sockurl=" + escaped + "/trace')"), std::string::npos);
    EXPECT_NE(b.find("<form method=\"get\">"), std::string::npos);
    EXPECT_NE(b.find("name=\"sockurl\""), std::string::npos);
  }

  auto asked = platform_->seen.last("/sys/debug/pprof/all.json");
  ASSERT_TRUE(asked);
  EXPECT_EQ(header_value(asked->headers, "Cookie"), "session=1") << "the caller's fields go to the export list";
  // Host is the one field that must not be the caller's: the platform has to see its own name and
  // port, not the lab's.
  EXPECT_EQ(header_value(asked->headers, "Host"), "box.localhost:" + std::to_string(platform_tls_->port()));
}

TEST_F(PageTest, ExportListFailuresAnswer500) {
  start_lab();
  struct Case {
    const char* name;
    Peer::Answer answer;
    std::string body;  // exact, or a prefix when it ends in "..."
  };
  // list_page() puts the decoder's message right behind "exp", so an empty body reads "expEOF".
  // The status plays no part: the 502 and 404 answers fail because their bodies are not JSON.
  const Case cases[] = {
      {"wrong type", {.body = R"({"SysSocks":"x"})"},
       R"(get sys/debug/pprof/export expjson: cannot unmarshal string into field "SysSocks" of type array of SockItem)"},
      {"empty body, even with status 200", {.body = ""}, "get sys/debug/pprof/export expEOF"},
      {"an error page is decoded too", {.status = 502, .content_type = "text/html", .body = "<html>bad gateway</html>"},
       "get sys/debug/pprof/export exp..."},
      {"not found", {.status = 404, .body = "404 page not found"}, "get sys/debug/pprof/export exp..."},
  };
  // One lab serves all cases. The list is fetched anew for each request, so replacing the
  // platform's answer is enough.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_->answer("/sys/debug/pprof/all.json", c.answer);
    HttpAnswer r = testsupport::http("GET", lab("/qarnpprof"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    if (c.body.ends_with("...")) {
      std::string prefix = c.body.substr(0, c.body.size() - 3);
      EXPECT_TRUE(r.body.starts_with(prefix) && r.body.size() > prefix.size()) << r.body;
    } else {
      EXPECT_EQ(r.body, c.body);
    }
  }

  // Down, the platform answers on no connection, also none that the lab has kept.
  platform_tls_.reset();
  // After its server, which refers to the peer's engine.
  platform_.reset();
  HttpAnswer down = testsupport::http("GET", lab("/qarnpprof"));
  EXPECT_EQ(down.status, 500);
  // Just the front of the message is compared, since the reason behind it comes from the failed
  // connection.
  EXPECT_TRUE(down.body.starts_with("get sys/debug/pprof/export expGet \"" + export_list_url_ + "\": ")) << down.body;
}

TEST_F(PageTest, ExportListIsTrustedOnlyThroughTheCertificateStore) {
  // A valid list is scripted, so that a lab which accepted the connection would answer 200 and
  // fail the test.
  serve_export_list(R"({"SysSocks":[]})");
  Config untrusted = config();
  untrusted.ca_file.clear();  // the system's store, which does not hold the test authority
  start_lab(untrusted);
  HttpAnswer r = testsupport::http("GET", lab("/qarnpprof"));
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with("get sys/debug/pprof/export expGet \"" + export_list_url_ + "\": ")) << r.body;
  // The reason has to name the certificate; a platform that could not be reached would pass the
  // checks above as well.
  EXPECT_NE(r.body.find("certificate"), std::string::npos) << r.body;
  EXPECT_TRUE(platform_->seen.all().empty()) << "no request may cross an unverified connection";
}

TEST_F(PageTest, CallerFieldsGoOnlyToTheExportListOrigin) {
  start_lab();
  // One field of the caller's own beside the two well-known ones, so that the rule is seen to
  // cover more than credentials.
  const http::Headers caller = {{"Cookie", "session=secret"}, {"Authorization", "Bearer t"}, {"X-Custom", "1"}};
  platform_->answer("/sys/debug/pprof/proxy/s.sock/heap", {.body = "platform profile"});
  platform_->answer("/sys/debug/pprof/proxy/s.sock/moved", {.status = 302, .headers = {{"Location", other("/elsewhere")}}});
  other_.answer("/p/heap", {.body = "other profile"});
  other_.answer("/elsewhere", {.body = "moved profile"});

  struct Case {
    std::string sockurl;
    Peer* downloaded_from;
    std::string path;
    bool with_fields;
    std::string content;
  };
  // An origin is scheme, host and port together. The first address shares all three with the
  // export list; the second differs in each, the third in scheme and port. The last starts at the
  // platform and is sent on by its 302.
  const Case cases[] = {
      {platform("/sys/debug/pprof/proxy/s.sock/heap"), &*platform_, "/sys/debug/pprof/proxy/s.sock/heap", true, "platform profile"},
      {other("/p/heap"), &other_, "/p/heap", false, "other profile"},
      // Same host, another scheme and port: not the export list's origin.
      {"http://box.localhost:" + std::to_string(other_http_->port()) + "/p/heap", &other_, "/p/heap", false, "other profile"},
      // A redirect away from the platform leaves the fields behind.
      {platform("/sys/debug/pprof/proxy/s.sock/moved"), &other_, "/elsewhere", false, "moved profile"},
  };
  // Each open() takes the next port, so the first case's viewer is on 20001 and the fourth's on
  // 20004.
  int port = 20000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sockurl);
    ++port;
    HttpAnswer page = open(c.sockurl, caller);
    ASSERT_EQ(page.status, 200) << page.body;
    auto seen = c.downloaded_from->seen.last(c.path);
    ASSERT_TRUE(seen);
    // The fields travel together: all three arrive or none does.
    for (const char* name : {"Cookie", "Authorization", "X-Custom"})
      EXPECT_EQ(header_value(seen->headers, name).empty(), !c.with_fields) << name;
    // The content tells which peer's answer was stored, which for the last case shows that the
    // redirect was followed.
    EXPECT_EQ(slurp(downloaded_file(port)), c.content);
  }
  // The platform itself still gets the fields on the first request; they are dropped at the step
  // to another origin.
  auto first_hop = platform_->seen.last("/sys/debug/pprof/proxy/s.sock/moved");
  ASSERT_TRUE(first_hop);
  EXPECT_EQ(header_value(first_hop->headers, "Cookie"), "session=secret");
}

TEST_F(PageTest, TwoViewersTakeConsecutivePortsAndBothRouteSetsAnswer) {
  // Taken before the servers below listen on viewer ports, which happens ahead of the first
  // open().
  hold_viewer_ports();
  start_lab();
  Peer viewer1, viewer2;
  testsupport::HttpServer at1(viewer1.engine, 20001), at2(viewer2.engine, 20002);
  // Both peers know the paths with and without "/ui", so a wrong prefix shows in the recorded
  // request instead of ending as a 404. Keep-Alive is a hop-by-hop field that the proxy has to
  // hold back; X-Viewer is one it has to pass.
  for (auto* v : {&viewer1, &viewer2})
    for (const char* path : {"/ui/", "/ui/flamegraph2", "/ui/a/b", "/", "/flamegraph2"})
      v->answer(path, {.body = std::string("viewer page ") + path, .headers = {{"X-Viewer", "yes"}, {"Keep-Alive", "timeout=5"}}});
  // The length is given because of the NUL inside: two bytes, eight for " profile", the NUL and
  // five for "bytes" make 16. Without it the string would end at the NUL, and the test could not
  // tell whether the copy is binary-proof.
  other_.answer("/p/heap", {.content_type = "application/octet-stream", .body = std::string("\x1f\x8b profile\0bytes", 16)});
  // "/trace" in the address picks the trace viewer, which is served at the root. The status is 500
  // because the download keeps whatever body arrives.
  other_.answer("/p/trace", {.status = 500, .body = "trace failed"});

  HttpAnswer profile = open(other("/p/heap"));
  HttpAnswer trace = open(other("/p/trace"));
  ASSERT_EQ(profile.status, 200) << profile.body;
  ASSERT_EQ(trace.status, 200) << "an error answer is still handed to the viewer";
  EXPECT_EQ(profile.header("Content-Type"), "text/html; charset=utf-8");
  const std::string id1 = id_of(profile), id2 = id_of(trace);
  ASSERT_EQ(id1.size(), 36u) << profile.body;
  ASSERT_EQ(id2.size(), 36u) << trace.body;
  EXPECT_NE(id1, id2);
  EXPECT_NE(profile.body.find("加载网页中..."), std::string::npos);

  const std::string tmp = (dir_.path() / "tmp" / "sockdir-").string();
  EXPECT_TRUE(viewer_started(20001).starts_with("pprof 20001 " + tmp)) << viewer_started(20001);
  EXPECT_TRUE(viewer_started(20002).starts_with("trace 20002 " + tmp)) << viewer_started(20002);
  EXPECT_EQ(slurp(downloaded_file(20001)), std::string("\x1f\x8b profile\0bytes", 16));
  EXPECT_EQ(slurp(downloaded_file(20002)), "trace failed");

  struct Case {
    std::string target;
    Peer* viewer;
    std::string reached;
  };
  // proxy_handler() takes every "/<id>" out of the target and the proxy puts its base in front.
  // "/<id1>" becomes "" and then "/ui/"; "/<id1>/a/<id1>/b" becomes "/a/b" and then "/ui/a/b". The
  // trace viewer has no base, so "/<id2>" ends as "/". The query passes unchanged, %2F included.
  const Case cases[] = {
      {"/" + id1 + "/flamegraph2?si=cpu&x=%2F", &viewer1, "/ui/flamegraph2?si=cpu&x=%2F"},
      {"/" + id1, &viewer1, "/ui/"},
      {"/" + id1 + "/", &viewer1, "/ui/"},
      {"/" + id1 + "/a/" + id1 + "/b", &viewer1, "/ui/a/b"},
      {"/" + id2 + "/flamegraph2", &viewer2, "/flamegraph2"},
      {"/" + id2, &viewer2, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Connection names X-Drop, which makes that field belong to this one connection although its
    // name is not a known hop-by-hop one.
    HttpAnswer r =
        testsupport::http("GET", lab(c.target), "", {{"Cookie", "c=1"}, {"Connection", "X-Drop"}, {"X-Drop", "1"}});
    EXPECT_EQ(r.status, 200);
    auto seen = c.viewer->seen.last(c.reached);
    ASSERT_TRUE(seen) << "the viewer was not asked for " << c.reached;
    EXPECT_EQ(seen->target, c.reached);
    EXPECT_EQ(r.body, "viewer page " + seen->path);
    EXPECT_EQ(r.header("X-Viewer"), "yes");
    EXPECT_EQ(r.header("Keep-Alive"), "") << "hop-by-hop fields stay behind";
    EXPECT_EQ(header_value(seen->headers, "Cookie"), "c=1");
    EXPECT_EQ(header_value(seen->headers, "X-Drop"), "") << "fields named by Connection stay behind";
    EXPECT_EQ(header_value(seen->headers, "X-Forwarded-For"), "127.0.0.1");
    // The viewer is shown the Host that the caller used, the lab's, and not its own address on
    // port 20001 or 20002.
    EXPECT_EQ(header_value(seen->headers, "Host"), "127.0.0.1:" + std::to_string(lab_http_->port()));
  }
}

TEST_F(PageTest, ViewersOpenedAtOnceNeverShareAPort) {
  start_lab();
  other_.answer("/p/heap", {.body = "profile"});
  hold_viewer_ports();  // before the callers, which all open
  // Enough callers at once to make two of them meet at the port counter, the ids and the engine's
  // routes.
  constexpr int kViewers = 12;
  std::vector<std::string> ids(kViewers);
  std::vector<std::thread> callers;
  // Each thread writes its own element of ids, so no lock is needed; the elements are read after
  // the joins.
  for (int i = 0; i < kViewers; ++i) callers.emplace_back([&, i] { ids[i] = id_of(open(other("/p/heap"))); });
  // The list page is served while routes are being added.
  serve_export_list(R"({"SysSocks":[]})");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(testsupport::http("GET", lab("/qarnpprof")).status, 200);
  for (auto& t : callers) t.join();

  // A failed open gives an empty id, and a second empty one would make this set too small.
  std::set<std::string> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kViewers));
  std::set<fs::path> files;
  // Which caller got which port is left open. A record for each port from 20001 to 20012 shows
  // that the twelve viewers took twelve ports without a gap.
  for (int port = 20001; port <= 20000 + kViewers; ++port) {
    EXPECT_TRUE(viewer_started(port).starts_with("pprof " + std::to_string(port) + " ")) << port;
    files.insert(downloaded_file(port));
  }
  EXPECT_EQ(files.size(), static_cast<std::size_t>(kViewers)) << "one file per viewer";
  for (const auto& id : ids) {
    ASSERT_EQ(id.size(), 36u);
    // No viewer listens here: each route answers, through the proxy's error.
    EXPECT_TRUE(testsupport::http("GET", lab("/" + id + "/top")).body.starts_with("访问出错,")) << id;
  }
}

TEST_F(PageTest, HtmlIsRewrittenWhenTheAddressSaysTrace) {
  // Held before the loop, whose servers listen on the viewer ports ahead of each open().
  hold_viewer_ports();
  start_lab();
  const std::string html = R"(<a href="/x">x</a><img src="/y"><script>load('/jsontrace?start=0')</script>)";
  const std::string rewritten = R"(<a href="./x">x</a><img src="./y"><script>load('./jsontrace?start=0')</script>)";
  // This and the image below hold the very patterns that are rewritten in HTML. They have to come
  // through untouched, since the content type decides and not the text.
  const std::string json = R"({"link":"=\"/x"})";
  // The 22 bytes take in the literal's closing NUL, so the image carries a zero byte as well.
  const std::string png = std::string("\x89PNG =\"/x '/jsontrace", 22);
  Peer viewers[3];
  // Declared after the peers, so that the servers go before the engines they serve. They stay up
  // across the cases, each on its own port.
  std::vector<std::unique_ptr<testsupport::HttpServer>> served;
  struct Case {
    std::string sockurl;
    std::string base;  // where the viewer serves
    bool rewritten;
  };
  // Two separate searches are at work: "/trace" picks the viewer and its base, a bare "trace"
  // switches the rewriting on. "/p/stacktraces.sock/heap" has the second but not the first, so it
  // is served under "/ui" and still rewritten.
  const Case cases[] = {
      {other("/p/trace"), "", true},                       // the trace viewer
      {other("/p/stacktraces.sock/heap"), "/ui", true},    // "trace" inside a word: profile viewer, rewritten
      {other("/p/heap"), "/ui", false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.sockurl);
    Peer& v = viewers[i];
    // The case's index gives its port: the first open() takes 20001, the second 20002 and the
    // third 20003.
    served.push_back(std::make_unique<testsupport::HttpServer>(v.engine, 20001 + static_cast<int>(i)));
    v.answer(c.base + "/page", {.content_type = "text/html; charset=utf-8", .body = html});
    v.answer(c.base + "/data", {.content_type = "application/json", .body = json});
    v.answer(c.base + "/image", {.content_type = "image/png", .body = png});
    // other("") is the scheme, host and port alone; cutting off its length leaves the path to
    // script.
    other_.answer(c.sockurl.substr(other("").size()), {.body = "profile"});

    const std::string id = id_of(open(c.sockurl));
    ASSERT_FALSE(id.empty());
    HttpAnswer page = testsupport::http("GET", lab("/" + id + "/page"));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, c.rewritten ? rewritten : html);
    // Each of the three links grows by one character, so the viewer's own Content-Length would cut
    // the rewritten page three bytes short.
    EXPECT_EQ(page.header("Content-Length"), std::to_string(page.body.size()));
    EXPECT_EQ(testsupport::http("GET", lab("/" + id + "/data")).body, json);
    EXPECT_EQ(testsupport::http("GET", lab("/" + id + "/image")).body, png);
  }
}

// The real trace viewer ("go tool trace") on an execution trace of a small Go program: its
// absolute links come back relative, so that they resolve below "/<id>/".
TEST_F(PageTest, TraceViewerPagesLinkBelowTheirRoutes) {
  // The program, its build cache and the trace all stay in the test's directory and go with it.
  const fs::path go = dir_.path() / "go";
  fs::create_directories(go);
  // Writes the trace to standard output. The four goroutines give the viewer some events to show.
  std::ofstream(go / "main.go") << R"(package main

import (
	"os"
	"runtime/trace"
	"sync"
)

func main() {
	trace.Start(os.Stdout)
	var wg sync.WaitGroup
	for i := 0; i < 4; i++ {
		wg.Add(1)
		go func() { defer wg.Done(); s := 0; for j := 0; j < 1000000; j++ { s += j }; _ = s }()
	}
	wg.Wait()
	trace.Stop()
}
)";
  // HOME and GOCACHE point into the test's directory and GOPROXY=off forbids module downloads, so
  // the run depends on the installed toolchain alone. The cache starts empty and the standard
  // library may have to be built first, hence the long deadline.
  auto traced = exec::run({.argv = {"sh", "-c",
                                    "cd " + go.string() + " && HOME=" + go.string() + " GOCACHE=" + (go / "cache").string() +
                                        " GOPROXY=off go run main.go > trace.out"},
                           .capture = exec::Capture::kCombinedOutput,
                           .deadline = 300s});
  ASSERT_TRUE(traced.status) << traced.output;
  other_.answer("/p/trace", {.content_type = "application/octet-stream", .body = slurp(go / "trace.out")});

  // Called with the port and the file only, so here $1 is the port. exec keeps the shell's process
  // id, which makes the recorded pid that of the go command that TearDown has to end.
  std::ofstream(dir_.path() / "go-trace.sh") << "echo $$ > " << (dir_.path() / "pid-$1").string() << "\n"
                                             << "echo $$ >> " << (dir_.path() / "pids").string() << "\n"
                                             << "exec go tool trace -http=127.0.0.1:$1 $2\n";
  Config c = config();
  c.trace_viewer = "sh " + (dir_.path() / "go-trace.sh").string() + " %d %s";
  start_lab(c);
  const std::string id = id_of(open(other("/p/trace")));
  ASSERT_FALSE(id.empty());
  // The page is answered without waiting for the viewer. Until the tool listens, the proxy would
  // answer with its error text, again with status 200, and the checks below would fail on that.
  ASSERT_TRUE(wait_until([] { return testsupport::tcp_accepts(20001); }, 120s));

  HttpAnswer index = testsupport::http("GET", lab("/" + id + "/"));
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find(R"(<a href="./trace">View trace</a>)"), std::string::npos) << index.body;
  // Looks for the pattern itself, so it covers links that the test does not list.
  EXPECT_EQ(index.body.find("=\"/"), std::string::npos) << "an absolute link is left";
  EXPECT_EQ(index.header("Content-Length"), std::to_string(index.body.size()));

  HttpAnswer trace = testsupport::http("GET", lab("/" + id + "/trace"));
  EXPECT_EQ(trace.status, 200);
  EXPECT_NE(trace.body.find("'./jsontrace?"), std::string::npos) << trace.body;
  EXPECT_NE(trace.body.find(R"(src="./static/webcomponents.min.js")"), std::string::npos);
  // What the rewritten links ask for, relative to "/<id>/trace", is served.
  HttpAnswer script = testsupport::http("GET", lab("/" + id + "/static/webcomponents.min.js"));
  EXPECT_EQ(script.status, 200);
  EXPECT_GT(script.body.size(), 1000u);
  HttpAnswer events = testsupport::http("GET", lab("/" + id + "/jsontrace"));
  EXPECT_EQ(events.status, 200);
  // The events come from the tool's reading of the downloaded file, so they also show that the
  // binary trace arrived whole.
  EXPECT_NE(events.body.find("\"traceEvents\""), std::string::npos) << events.body.substr(0, 300);
}

TEST_F(PageTest, ViewerThatDoesNotListenAnswers200WithTheError) {
  start_lab();
  other_.answer("/p/heap", {.body = "profile"});
  const std::string id = id_of(open(other("/p/heap")));
  ASSERT_FALSE(id.empty());
  // Makes sure that the error below comes from a closed port and not from some other program's
  // answer.
  ASSERT_FALSE(testsupport::tcp_accepts(20001));
  HttpAnswer r = testsupport::http("GET", lab("/" + id + "/flamegraph2"));
  // The proxy reports a viewer it cannot reach in the body, not in the status. A viewer that is
  // slow to start gives the same answer, so the status alone does not show that it is up.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(r.body.starts_with("访问出错,")) << r.body;
  EXPECT_NE(r.body.find("127.0.0.1"), std::string::npos) << r.body;
}

TEST_F(PageTest, DownloadFailuresTakeAPortAndAddNoRoute) {
  start_lab();
  int closed_port;
  {
    // The server lives for the one statement that reads its port. Nothing listens there
    // afterwards, which gives an address that refuses connections.
    web::Engine gone;
    closed_port = testsupport::HttpServer(gone).port();
  }
  // Redirects to itself, so following it ends only at the limit on redirects.
  other_.answer("/loop", {.status = 302, .headers = {{"Location", "/loop"}}});
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/p/heap";
  struct Case {
    std::string sockurl;
    long status;
    std::string body;  // a prefix when it ends in "...", else exact
  };
  // The first three addresses parse and fail while being fetched, which answers 500 with the
  // reason. "no address" does not parse, so nothing is fetched and the answer is an empty 200.
  // "file" parses like any other scheme and is refused by the fetch.
  const Case cases[] = {
      {refused, 500, "download sorck url Get \"" + refused + "\": ..."},
      {"file:///etc/passwd", 500, "download sorck url Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"\n"},
      {other("/loop"), 500, "download sorck url Get \"" + other("/loop") + "\": stopped after 10 redirects\n"},
      {"no address", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sockurl);
    HttpAnswer r = open(c.sockurl);
    EXPECT_EQ(r.status, c.status);
    if (c.body.ends_with("...")) {
      std::string prefix = c.body.substr(0, c.body.size() - 3);
      EXPECT_TRUE(r.body.starts_with(prefix) && r.body.ends_with("\n")) << r.body;
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // The file is made only after the answer's head has arrived, which none of these cases reaches.
  EXPECT_TRUE(fs::is_empty(dir_.path() / "tmp")) << "no file is made for a failed download";

  // Every failure took a port; the next viewer gets the one after them.
  other_.answer("/p/heap", {.body = "profile"});
  ASSERT_EQ(open(other("/p/heap")).status, 200);
  // The port is taken before the address is parsed, so all four cases used one, 20001 to 20004,
  // and this viewer gets 20005.
  EXPECT_TRUE(viewer_started(20001 + static_cast<int>(std::size(cases))).starts_with("pprof"));
}

// A temporary directory that is missing or runs out mid-copy: logged, an empty 200 as for any
// failed download, no file left behind; once the directory is back, the next profile opens.
TEST_F(PageTest, TemporaryDirectoryMissingOrFull) {
  hold_viewer_ports();
  // 64 KiB of room against the 256 KiB of "/p/big", so the copy starts and then runs out of space.
  testsupport::SmallTmpfs small("size=64k");
  struct Case {
    std::string name;
    fs::path dir;
    std::function<void()> make_room;
  };
  // The missing directory has to be created before a profile can open. The full one needs nothing,
  // because the failed copy removes its own partial file.
  std::vector<Case> cases = {{"missing", dir_.path() / "absent", [&] { fs::create_directory(dir_.path() / "absent"); }}};
  if (small.mounted()) cases.push_back({"full", small.path(), [] {}});
  other_.answer("/p/big", {.body = std::string(256 * 1024, 'x')});
  other_.answer("/p/heap", {.body = "profile"});
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Config c = config();
    c.temp_dir = k.dir.string();
    // A lab per case, since the directory is a setting read once. Its port counter starts afresh,
    // so in each case the failure takes 20001 and the next viewer 20002.
    PageOnEngine lab(c, /*quiet=*/true);
    testsupport::HttpServer served(lab.engine);
    auto open_at = [&](const std::string& path) {
      return testsupport::http(
          "GET", "http://127.0.0.1:" + std::to_string(served.port()) + "/qarnpprof?sockurl=" + query_escape(other(path)));
    };

    // The download itself succeeds; it is the local copy that fails, and that is answered with an
    // empty 200 and not with the 500 of a failed download.
    HttpAnswer failed = open_at("/p/big");
    EXPECT_EQ(failed.status, 200);
    EXPECT_EQ(failed.body, "");
    EXPECT_TRUE(!fs::exists(k.dir) || fs::is_empty(k.dir)) << "a partial copy stays behind";

    k.make_room();
    HttpAnswer opened = open_at("/p/heap");
    ASSERT_EQ(opened.status, 200);
    EXPECT_EQ(id_of(opened).size(), 36u) << opened.body;
    EXPECT_EQ(slurp(downloaded_file(20002)), "profile") << "the failure took port 20001";
    // Its viewer still runs: the file goes with it at the end of the test.
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      if (entry.path().filename().string().starts_with("pid-")) {
        // The next case uses port 20002 again. This viewer is ended and its records are removed,
        // so that the next look at "viewer-20002" waits for the new viewer instead of reading the
        // old line.
        const pid_t pid = std::stoi(slurp(entry.path()));
        if (pid_t group = ::getpgid(pid); group > 0) ::killpg(group, SIGKILL);
        fs::remove(entry.path());
        fs::remove(dir_.path() / "viewer-20002");
      }
  }
  // Stands at the end so that the missing directory is still checked where nothing can be mounted.
  if (!small.mounted()) GTEST_SKIP() << "the full case needs root to mount a small tmpfs";
}

TEST_F(PageTest, ViewerIsKilledWhenItsLifetimeEnds) {
  Config c = config("600");  // the stand-in viewer sleeps instead of ending
  c.viewer_lifetime = 1s;
  start_lab(c);
  other_.answer("/p/heap", {.body = "profile"});
  const std::string id = id_of(open(other("/p/heap")));
  ASSERT_FALSE(id.empty());
  const auto pid_file = dir_.path() / "pid-20001";
  // The newline shows that the number is written in full before it is read.
  ASSERT_TRUE(wait_until([&] { return slurp(pid_file).ends_with("\n"); }));
  const pid_t pid = std::stoi(slurp(pid_file));
  EXPECT_TRUE(wait_until([&] { return !process_alive(pid); })) << "the viewer outlived its lifetime";
  // The killed viewer's routes and file go with it.
  EXPECT_TRUE(wait_until([&] { return testsupport::http("GET", lab("/" + id + "/flamegraph2")).status == 404; }));
  // Waited for, because the viewer's task takes back its routes and file some time after the
  // process has ended.
  EXPECT_TRUE(wait_until([&] { return fs::is_empty(dir_.path() / "tmp"); }));
}

// The lab ends while a viewer would run for a day: its process group is killed and its file
// goes before the end returns, while the engine still stands; nothing waits for the lifetime,
// and nothing touches the page or the engine after they have gone (AddressSanitizer).
TEST_F(PageTest, EndingTheLabEndsItsRunningViewers) {
  Config c = config("86400");
  c.viewer_lifetime = 24h;
  start_lab(c);
  other_.answer("/p/heap", {.body = "profile"});
  other_.answer("/p/trace", {.body = "trace"});
  ASSERT_EQ(id_of(open(other("/p/heap"))).size(), 36u);
  ASSERT_EQ(id_of(open(other("/p/trace"))).size(), 36u);
  std::vector<pid_t> viewers;
  // Both viewers have to be running before the lab ends; otherwise the test would only show that
  // viewers which had not started yet are not left behind.
  for (int port : {20001, 20002}) {
    const auto pid_file = dir_.path() / ("pid-" + std::to_string(port));
    ASSERT_TRUE(wait_until([&] { return slurp(pid_file).ends_with("\n"); }));
    viewers.push_back(std::stoi(slurp(pid_file)));
  }
  // The files are there now, so finding none later means that they were removed.
  EXPECT_FALSE(fs::is_empty(dir_.path() / "tmp"));

  // The server first, as it serves the lab's engine. Destroying the lab then stops the viewers'
  // group, well ahead of both the 24 h lifetime and the script's own 86400 s.
  lab_http_.reset();
  lab_.reset();
  // Checked without waiting: the files have to be gone by the time the lab's destructor returns.
  EXPECT_TRUE(fs::is_empty(dir_.path() / "tmp")) << "a viewer's file outlived the lab";
  for (pid_t pid : viewers) EXPECT_TRUE(wait_until([&] { return !process_alive(pid); })) << "viewer " << pid;
}

TEST_F(PageTest, ViewerThatEndsLeavesNeitherRoutesNorFile) {
  // Asked for by hand, since this test sends its requests to labs of its own and not through
  // open().
  hold_viewer_ports();
  struct Case {
    std::string pprof_viewer;
    std::string sockurl_path;  // "/trace" picks the trace viewer: the stand-in, ending at once
  };
  // Four ways to end at once. In the second the shell leaves at "exit 3;" and never reaches the
  // port and file behind it. In the third sh reports a command that was not found. The last does
  // not use pprof_viewer at all: "/trace" picks trace_viewer, which config("") made a script that
  // exits after its records.
  const Case cases[] = {
      {"true %d %s", "/p/heap"},
      {"exit 3; %d %s", "/p/heap"},                 // ends with an error status
      {"no-such-viewer-program %d %s", "/p/heap"},  // cannot be found
      {"true %d %s", "/p/trace"},
  };
  other_.answer("/p/heap", {.body = "profile"});
  other_.answer("/p/trace", {.body = "trace"});
  for (const auto& k : cases) {
    SCOPED_TRACE(k.pprof_viewer + " " + k.sockurl_path);
    // A lab of its own per setting: the page reads its settings once.
    Config c = config("");
    c.pprof_viewer = k.pprof_viewer;
    PageOnEngine lab(c, /*quiet=*/true);
    testsupport::HttpServer served(lab.engine);
    auto at = [&](const std::string& target) { return "http://127.0.0.1:" + std::to_string(served.port()) + target; };

    HttpAnswer page = testsupport::http("GET", at("/qarnpprof?sockurl=" + query_escape(other(k.sockurl_path))));
    // Still a full page: it does not depend on how the viewer fares, which may have ended before
    // the page is sent.
    ASSERT_EQ(page.status, 200) << page.body;
    const std::string id = id_of(page);
    ASSERT_EQ(id.size(), 36u) << page.body;
    for (const std::string& target : {"/" + id, "/" + id + "/", "/" + id + "/flamegraph2"}) {
      HttpAnswer gone;
      // The 404 tells a removed route from one that still stands without its viewer, which would
      // answer 200 with the proxy's error. The last answer is kept in gone for the check on its
      // body.
      EXPECT_TRUE(wait_until([&] { return (gone = testsupport::http("GET", at(target))).status == 404; })) << target;
      EXPECT_EQ(gone.body, "404 page not found") << target;
    }
    EXPECT_TRUE(wait_until([&] { return fs::is_empty(dir_.path() / "tmp"); }))
        << fs::directory_iterator(dir_.path() / "tmp")->path();
  }
}

// Headless Chromium renders both pages; the list page's links open viewers for the right
// addresses once the front end's "/api" prefix is taken off.
TEST_F(PageTest, ChromiumRendersBothPages) {
  const std::string sock = platform("/sys/debug/pprof/proxy/qarn-hal.sock");
  // One row is enough here: the test follows its link from the rendered page to the stored
  // profile.
  serve_export_list(R"({"SysSocks":[{"SockName":"qarn-hal","SockUrl":")" + sock + R"("}]})");
  platform_->answer("/sys/debug/pprof/proxy/qarn-hal.sock/heap", {.body = "heap profile"});
  hold_viewer_ports();  // Chromium's requests open viewers too
  start_lab();

  auto chromium = [&](std::vector<std::string> extra, const std::string& url) {
    // Runs with the same number of extra arguments share a user data directory, which works
    // because they run one after another and never at the same time.
    const auto profile = dir_.path() / ("chromium-" + std::to_string(::getpid()) + "-" + std::to_string(extra.size()));
    // Chromium does not start as root with its sandbox on, hence --no-sandbox. The switches for
    // background networking, updates and sync keep the browser to the requests under test.
    std::vector<std::string> argv = {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                     "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                     "--disable-sync", "--user-data-dir=" + profile.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    return exec::run({.argv = argv, .capture = exec::Capture::kStandardOutput, .deadline = 120s});
  };

  const auto shot = dir_.path() / "list.png";
  auto taken = chromium({"--window-size=1200,800", "--screenshot=" + shot.string()}, lab("/qarnpprof"));
  ASSERT_TRUE(taken.status) << taken.status.error().message();
  std::string png = slurp(shot);
  EXPECT_TRUE(png.starts_with("\x89PNG")) << "no screenshot";
  EXPECT_GT(png.size(), 5000u);

  auto list = chromium({"--dump-dom"}, lab("/qarnpprof"));
  ASSERT_TRUE(list.status) << list.status.error().message();
  std::smatch m;
  // The group leaves out the "/api" in front, so m[1] is the path as the lab itself serves it.
  ASSERT_TRUE(std::regex_search(list.output, m, std::regex(R"(href="/api(/qarnpprof\?sockurl=[^"]*/heap)\")")))
      << list.output;
  EXPECT_NE(list.output.find("<b>qarn-hal</b>"), std::string::npos);
  EXPECT_NE(list.output.find("使用方法"), std::string::npos);
  // The front end takes "/api" off: the link opens a viewer for the row's heap profile.
  HttpAnswer opened = testsupport::http("GET", lab(std::regex_replace(m[1].str(), std::regex("&amp;"), "&")));
  EXPECT_EQ(opened.status, 200);
  // The list pages loaded before took no port, as only a request with a sockurl does, so this is
  // the first viewer and has 20001.
  EXPECT_EQ(slurp(downloaded_file(20001)), "heap profile");

  const auto page_shot = dir_.path() / "viewer.png";
  // Loading this address opens one more viewer on the next port, as does the run after it; the
  // browser's request is an ordinary one to the page.
  auto viewer_png = chromium({"--window-size=1200,800", "--screenshot=" + page_shot.string()},
                             lab("/qarnpprof?sockurl=" + query_escape(sock + "/heap")));
  ASSERT_TRUE(viewer_png.status) << viewer_png.status.error().message();
  EXPECT_TRUE(slurp(page_shot).starts_with("\x89PNG"));

  // Past the page's one-second wait the frame loads the flame graph's address (this lab has
  // no "/api" prefix in front, so the frame shows a 404) and the message is cleared.
  auto viewer = chromium({"--virtual-time-budget=5000", "--dump-dom"},
                         lab("/qarnpprof?sockurl=" + query_escape(sock + "/heap")));
  ASSERT_TRUE(viewer.status) << viewer.status.error().message();
  // The frame gets its address from the page's script, so this checks the document after the
  // script has run, with a whole UUID in the path.
  EXPECT_TRUE(std::regex_search(viewer.output, std::regex(R"(<iframe id="frame" src="/api/[0-9a-f-]{36}/flamegraph2")")))
      << viewer.output;
  EXPECT_NE(viewer.output.find("<div id=\"msg\"></div>"), std::string::npos) << viewer.output;
}

TEST(ExportList, DecodesAsPublished) {
  struct Case {
    std::string json;
    std::string error;  // empty: decodes
    // Expected sizes, compared only when the text decodes.
    std::size_t sys = 0, base = 0, apps = 0;
  };
  // Null is accepted in many places: as the whole document, as a list, as an application's list
  // and as an item, where it counts as an empty one, so the first case has two system sockets.
  // Text behind the first JSON value is ignored. A value of the wrong type is refused with the
  // field's published spelling and the type it needed.
  const Case cases[] = {
      {R"({"SysSocks":[{"SockName":"a","SockUrl":"u"},null],"baseossocks":[],"APPSOCKS":{"x":[],"y":null}})", "", 2, 0, 2},
      {R"(null)", "", 0, 0, 0},
      {R"({"SysSocks":null,"BaseOsSocks":[{"SockName":"b"}]} trailing)", "", 0, 1, 0},
      {R"([])", "json: cannot unmarshal array into PprofExport"},
      {R"({"AppSocks":[]})", R"(json: cannot unmarshal array into field "AppSocks" of type object of arrays of SockItem)"},
      {R"({"AppSocks":{"x":{}}})", R"(json: cannot unmarshal object into field "AppSocks" of type array of SockItem)"},
      {R"({"BaseOsSocks":[1]})", R"(json: cannot unmarshal number into field "BaseOsSocks" of type SockItem)"},
      {R"({"SysSocks":[{"SockUrl":7}]})", R"(json: cannot unmarshal number 7 into field "SockUrl" of type string)"},
      {"", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = detail::decode_export(c.json);
    // A refused text has nothing to count, so the sizes below are skipped.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->SysSocks.size(), c.sys);
    EXPECT_EQ(got->BaseOsSocks.size(), c.base);
    EXPECT_EQ(got->AppSocks.size(), c.apps);
  }
  // The counts above do not look at the values. This checks that fields whose keys are spelled in
  // another case are filled, and not merely tolerated.
  auto first = detail::decode_export(R"({"SysSocks":[{"sockName":"a","SOCKURL":"https://h/x"}]})");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->SysSocks.at(0).SockName, "a");
  EXPECT_EQ(first->SysSocks.at(0).SockUrl, "https://h/x");
}

}  // namespace
}  // namespace qarn::qarnpprof
