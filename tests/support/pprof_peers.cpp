/*
 * Stores received requests behind a mutex, and adds two GET routes to an engine: one forwards a
 * profiling request to a unix socket, the other lists the sockets that accept a connection. The
 * list builds its URLs on the relay's path, so a client that follows an entry reaches the relay
 * with the socket's file name as the parameter. Both handlers copy the directory path, because
 * they run after the mounting call has returned.
 */
#include "tests/support/pprof_peers.hpp"

#include <algorithm>

#include <boost/json.hpp>

#include "libs/http/http.hpp"
#include "tests/support/http.hpp"

namespace qarn::testsupport {
namespace fs = std::filesystem;

void Recorder::add(const web::Request& r) {
  std::lock_guard lock(mutex_);
  seen_.push_back(r);
}

// Copies under the lock, so the caller can walk the result while other threads keep adding.
std::vector<web::Request> Recorder::all() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::optional<web::Request> Recorder::last(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  for (auto it = seen_.rbegin(); it != seen_.rend(); ++it)
    if (it->target.starts_with(prefix)) return *it;
  return std::nullopt;
}

void mount_pprof_relay(web::Engine& engine, const fs::path& sockets_dir) {
  engine.get("/sys/debug/pprof/proxy/:sock/*kind", [sockets_dir](web::Context& c) {
    const std::string socket = (sockets_dir / c.param("sock")).string();
    const std::string& query = c.request().raw_query;
    // The kind parameter brings its own leading slash: ".../proxy/a.sock/heap?debug=1" asks a.sock
    // for "/debug/pprof/heap?debug=1".
    qarn::http::Transfer answer({.url = "http://localhost/debug/pprof" + c.param("kind") + (query.empty() ? "" : "?" + query),
                                 .unix_socket = socket});
    // Zero marks a transfer that did not complete, and becomes 502 below.
    const long status = answer.await_end() ? answer.status() : 0;
    c.data(status ? static_cast<int>(status) : 502, "application/octet-stream", std::move(answer.body()));
  });
}

void mount_export_list(web::Engine& engine, const fs::path& sockets_dir, const std::string& base_url) {
  engine.get("/sys/debug/pprof/all.json", [sockets_dir, base_url](web::Context& c) {
    std::vector<fs::path> live;
    // With ec, a folder that cannot be opened gives an empty list, not an exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(sockets_dir, ec))
      if (entry.path().extension() == ".sock" && unix_accepts(entry.path().string())) live.push_back(entry.path());
    // Directory iteration has no defined order.
    std::ranges::sort(live);
    boost::json::array services;
    for (const auto& socket : live)
      services.push_back({{"SockName", socket.stem().string()},
                          {"SockUrl", base_url + "/sys/debug/pprof/proxy/" + socket.filename().string()}});
    boost::json::object list{{"SysSocks", std::move(services)}, {"BaseOsSocks", boost::json::array()},
                             {"AppSocks", boost::json::object()}};
    c.data(200, "application/json", boost::json::serialize(list));
  });
}

}  // namespace qarn::testsupport
