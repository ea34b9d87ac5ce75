#include "backend/qarnpprof/qarnpprof.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "backend/qarnpprof/detail/export_list.hpp"
#include "backend/qarnpprof/detail/fetch.hpp"
#include "backend/qarnpprof/detail/pages.hpp"
#include "backend/qarnpprof/detail/reverse_proxy.hpp"
#include "backend/qarnpprof/detail/templ_fs.hpp"
#include "backend/qarnpprof/detail/viewer.hpp"
#include "libs/log/log.hpp"

namespace qarn::qarnpprof {

// Made once and held by reference by the page's route and the viewers it opens.
struct detail::PageState {
  Config config;
  Result<http::Url> export_url;
  detail::Pages pages;
  // Viewer ports: each viewer takes the result of one increment; none is given back.
  std::atomic<std::int32_t> pPort{20000};
  concurrent::TaskGroup& viewers;
  // Keeps the connections to the platform's address, asked for every list and profile; used
  // by many requests at once.
  mutable http::Client platform{};
};

namespace {

using detail::PprofExport;

// Runs at every way out of a scope.
template <class F>
class Finally {
 public:
  explicit Finally(F f) : f_(std::move(f)) {}
  ~Finally() { f_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F f_;
};

// The downloaded profile: a "sockdir-*" file in the temporary directory, kept on disk for as
// long as its viewer runs.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The file goes too: a copy cut short by a full disk would hold on to what room is left.
  void remove() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
  }

  Result<void> create(std::string_view dir) {
    std::string name = std::string(dir.empty() ? "/tmp" : dir) + "/sockdir-XXXXXX";
    int fd = ::mkstemp(name.data());
    if (fd < 0) return fail("open " + name + ": " + std::strerror(errno));
    fd_ = fd;
    path_ = std::move(name);
    return {};
  }

  Result<void> write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("write " + path_ + ": " + std::strerror(errno));
      data.remove_prefix(static_cast<std::size_t>(n));
      written_ += static_cast<std::size_t>(n);
    }
    return {};
  }

  bool created() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  std::size_t written() const { return written_; }

 private:
  int fd_ = -1;
  std::string path_;
  std::size_t written_ = 0;
};

std::string new_id() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

// The export list, fetched on behalf of the caller's request (with its header fields) and read
// whatever the answer's status.
Result<PprofExport> getPprofExport(const detail::PageState& page, const web::Request& request, std::stop_token stop) {
  if (!page.export_url) return fail(page.export_url.error());
  http::Transfer answer = detail::fetch(page.platform, detail::Fetch{.url = *page.export_url,
                                                                   .caller_headers = request.headers,
                                                                   .header_origin = *page.export_url,
                                                                   .ca_file = page.config.ca_file,
                                                                   .stop = std::move(stop)});
  if (auto done = answer.await_end(); !done) return fail(detail::fetch_error(done.error()));
  return detail::decode_export(answer.body());
}

void list_page(const detail::PageState& page, web::Context& c) {
  auto list = getPprofExport(page, c.request(), c.cancellation());
  if (!list) return c.text(500, "get sys/debug/pprof/export exp" + list.error().message());
  auto html = page.pages.index(*list);
  if (!html) {
    log::error(html.error().message());
    return c.status(500);
  }
  c.html(200, std::move(*html));
}

void proxy_handler(const detail::ReverseProxy& proxy, const std::string& id, web::Context& c) {
  std::string target = c.request().target;
  const std::string prefix = "/" + id;
  for (auto at = target.find(prefix); at != std::string::npos; at = target.find(prefix, at)) target.erase(at, prefix.size());
  proxy.serve(c, target);
}

void open_viewer(detail::PageState& page, web::Engine& engine, web::Context& c, const std::string& sockurl) {
  log::info(log::run_together("sockurl: ", sockurl));
  Finally ok([&] { log::info("proxy " + sockurl + " ok."); });

  const int port = ++page.pPort;
  const std::string id = new_id();

  auto url = http::parse_url(sockurl);
  if (!url) {
    log::error(log::joined("new request err", url.error()));
    return c.status(200);
  }

  // The caller's header fields go to the platform's own address only.
  http::Transfer download =
      detail::fetch(page.platform, detail::Fetch{.url = *url,
                                                 .caller_headers = c.request().headers,
                                                 .header_origin = page.export_url ? *page.export_url : http::Url{},
                                                 .ca_file = page.config.ca_file,
                                                 .stop = c.cancellation()});
  if (auto head = download.await_head(); !head) {
    Error error = detail::fetch_error(head.error());
    log::error(log::joined("download sorck url", error));
    return c.text(500, "download sorck url " + error.message() + "\n");
  }
  TempFile file;
  if (auto created = file.create(page.config.temp_dir); !created) {
    log::error(log::joined("create tmp", created.error()));
    return c.status(200);
  }
  auto copy_failed = [&](const Error& error) {
    log::error(log::joined("copy tmp", error));
    file.remove();
    c.status(200);
  };
  for (;;) {
    auto chunk = download.next_chunk();
    if (!chunk) return copy_failed(detail::fetch_error(chunk.error()));
    if (!*chunk) break;
    if (auto written = file.write(**chunk); !written) return copy_failed(written.error());
  }
  log::info(log::joined("Copy File Len,", file.written()));

  const bool trace_viewer = sockurl.find("/trace") != std::string::npos;
  detail::Transport transport = detail::DefaultTransport{};
  if (sockurl.find("trace") != std::string::npos) transport = detail::interceptTransport{};
  auto proxy = std::make_shared<const detail::ReverseProxy>("http://127.0.0.1:" + std::to_string(port),
                                                            trace_viewer ? "" : "/ui", std::move(transport));
  // The routes stand before the viewer starts, so that one which ends at once still finds
  // them to take back.
  // The routes stand before the viewer starts, so that one which ends at once still finds
  // them to take back.
  const web::Handler handler = [proxy, id](web::Context& request) { proxy_handler(*proxy, id, request); };
  engine.get("/" + id, handler);
  engine.get("/" + id + "/*p", handler);
  // The viewers' group is stopped while the engine stands: the task may hold on to it.
  detail::start_viewer_task(
      page.viewers,
      detail::viewer_command(trace_viewer ? page.config.trace_viewer : page.config.pprof_viewer, port, file.path()),
      page.config.viewer_lifetime, [&engine, id, path = file.path()] {
        engine.remove("GET", "/" + id);
        engine.remove("GET", "/" + id + "/*p");
        ::unlink(path.c_str());
      });

  auto html = page.pages.go(id);
  if (!html) {
    log::error(html.error().message());
    return c.status(500);
  }
  c.html(200, std::move(*html));
}

void serve_page(detail::PageState& page, web::Engine& engine, web::Context& c) {
  log::info(log::joined(c.header("Host"), c.request().target));
  std::string sockurl = c.query("sockurl");
  if (sockurl.empty()) return list_page(page, c);
  open_viewer(page, engine, c, sockurl);
}

}  // namespace

Page::Page(Config config, concurrent::TaskGroup& viewers) {
  auto pages = detail::Pages::parse(detail::templFs());
  if (!pages) {
    // The templates are part of the program: one that does not parse is a broken build.
    log::error(pages.error().message());
    std::abort();
  }
  auto export_url =
      http::parse_url("https://" + config.box_name + "." + config.platform_domain + "/sys/debug/pprof/all.json");
  // Built in place: the counter cannot move.
  state_.reset(new detail::PageState{.config = std::move(config),
                                     .export_url = std::move(export_url),
                                     .pages = std::move(*pages),
                                     .viewers = viewers});
}

Page::~Page() = default;

void Serve(web::Engine& engine, Page& page) {
  engine.get("/qarnpprof", [&engine, &page = *page.state_](web::Context& c) { serve_page(page, engine, c); });
}

}  // namespace qarn::qarnpprof
