// The viewer proxy of the profiling page.
//   BM_ProxyGet: a keep-alive client asks the lab's engine for "/<id>/page", which the proxy
//   sends on to a viewer stand-in (another engine) on loopback; against BM_DirectGet, the same
//   page asked of the viewer itself, the difference is what the proxy adds per request.
//   BM_ExportListView: a keep-alive client asks the lab's engine for "/qarnpprof", whose page
//   fetches the export list over HTTPS from a local stand-in of the platform and renders it.
//   BM_RelativeLinks: the HTML rewriting of traces' pages, per byte of HTML.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "backend/qarnpprof/detail/reverse_proxy.hpp"
#include "backend/qarnpprof/qarnpprof.hpp"
#include "libs/concurrent/concurrent.hpp"
#include "libs/web/web.hpp"
#include "tests/support/certs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/web_client.hpp"

namespace qarn::qarnpprof::detail {
namespace {

class Served {
 public:
  explicit Served(web::Engine& e) : engine_(e) {
    port_ = *engine_.listen("127.0.0.1", 0);
    thread_ = std::thread([this] { (void)engine_.serve(); });
  }
  ~Served() {
    engine_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  web::Engine& engine_;
  int port_ = 0;
  std::thread thread_;
};

// One keep-alive connection for the whole loop; the answer is framed by its Content-Length and
// dropped as it comes, so that the client costs next to nothing beside what is measured.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  }
  ~Client() { ::close(fd_); }

  // The answer's status; 0 when the exchange failed.
  int get(const std::string& target) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    if (!connected_ || ::write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return 0;
    std::size_t end;
    while ((end = buffered_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return 0;
    const std::string head = buffered_.substr(0, end + 4);
    buffered_.erase(0, end + 4);
    auto length_at = head.find("Content-Length: ");
    if (length_at == std::string::npos || head.size() < 12) return 0;
    std::size_t left = std::stoul(head.substr(length_at + 16));
    const std::size_t have = std::min(left, buffered_.size());
    buffered_.erase(0, have);
    left -= have;
    char sink[64 << 10];
    while (left > 0) {
      ssize_t n = ::read(fd_, sink, std::min(left, sizeof sink));
      if (n <= 0) return 0;
      left -= static_cast<std::size_t>(n);
    }
    return std::stoi(head.substr(9, 3));
  }

 private:
  bool fill() {
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffered_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffered_;
};

void get_loop(benchmark::State& state, int port, const std::string& target) {
  Client client(port);
  for (auto _ : state) {
    if (client.get(target) != 200) state.SkipWithError("request failed");
  }
}

std::string viewer_page(std::size_t size) {
  std::string page;
  while (page.size() < size) page += R"(<tr><td><a href="/trace?start=1">trace</a></td><td>load('/jsontrace?x')</td></tr>)";
  return page;
}

struct Setup {
  web::Engine viewer, lab;
  Served viewer_at{viewer};
  Served lab_at{lab};
  Setup(std::size_t body_size, bool intercept) : body(viewer_page(body_size)) {
    viewer.get("/ui/page", [this](web::Context& c) { c.html(200, body); });
    Transport t = intercept ? Transport(interceptTransport{}) : Transport(DefaultTransport{});
    auto proxy = std::make_shared<ReverseProxy>("http://127.0.0.1:" + std::to_string(viewer_at.port()), "/ui", t);
    lab.get("/id/*p", [proxy](web::Context& c) { proxy->serve(c, c.request().target.substr(3)); });
  }
  std::string body;
};

void BM_DirectGet(benchmark::State& state) {
  Setup s(static_cast<std::size_t>(state.range(0)), false);
  get_loop(state, s.viewer_at.port(), "/ui/page");
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ProxyGet(benchmark::State& state) {
  Setup s(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  get_loop(state, s.lab_at.port(), "/id/page");
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Ten platform services and three applications of two sockets each, as the platform lists them.
std::string export_list(const std::string& base) {
  auto item = [&](const std::string& name) {
    return R"({"SockName":")" + name + R"(","SockUrl":")" + base + "/sys/debug/pprof/proxy/" + name + R"(.sock"})";
  };
  std::string sys;
  for (int i = 0; i < 10; ++i) sys += (i ? "," : "") + item("service-" + std::to_string(i));
  std::string apps;
  for (int a = 0; a < 3; ++a) {
    const std::string app = "app-" + std::to_string(a);
    apps += (a ? "," : "") + ("\"" + app + "\":[" + item(app + "-web") + "," + item(app + "-worker") + "]");
  }
  return R"({"SysSocks":[)" + sys + R"(],"BaseOsSocks":[)" + item("base") + R"(],"AppSocks":{)" + apps + "}}";
}

void BM_ExportListView(benchmark::State& state) {
  testsupport::TempDir dir("qarnpprof-bench");
  auto ca = testsupport::make_test_ca(dir.path(), "box.localhost");
  if (!ca) return state.SkipWithError(ca.error().message().c_str());
  web::Engine platform, lab;
  testsupport::TlsServer platform_at(platform, *ca);
  const std::string domain = "localhost:" + std::to_string(platform_at.port());
  const std::string list = export_list("https://box." + domain);
  platform.get("/sys/debug/pprof/all.json", [&](web::Context& c) { c.data(200, "application/json", list); });
  concurrent::TaskGroup viewers;
  Page page(Config{.box_name = "box", .platform_domain = domain, .ca_file = ca->ca_crt.string()}, viewers);
  Serve(lab, page);
  Served lab_at(lab);
  get_loop(state, lab_at.port(), "/qarnpprof");
}

void BM_RelativeLinks(benchmark::State& state) {
  const std::string page = viewer_page(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(relative_links(page));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
}

BENCHMARK(BM_DirectGet)->Arg(4 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_ProxyGet)->Args({4 << 10, 0})->Args({4 << 10, 1})->Args({1 << 20, 0})->Args({1 << 20, 1})->UseRealTime();
BENCHMARK(BM_ExportListView)->UseRealTime();
BENCHMARK(BM_RelativeLinks)->Arg(64 << 10)->Arg(4 << 20);

}  // namespace
}  // namespace qarn::qarnpprof::detail

BENCHMARK_MAIN();
