/*
 * Sets up real peers on the loopback address and provides the calls that question them. A served
 * engine is bound first and then runs on a thread of its own until its object is destroyed;
 * make_test_ca writes the certificate files that the TLS form needs. The two mount functions
 * belong together: the export list probes the sockets in a directory and hands out URLs under the
 * relay's route, so both need the same directory, and base_url must lead to the engine that
 * carries the relay.
 */
#include "backend/qarnpprof/test_peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <boost/json.hpp>

#include "libs/exec/exec.hpp"
#include "libs/http/http.hpp"

namespace qarn::qarnpprof::testing {
namespace fs = std::filesystem;

ViewerPortsLock::ViewerPortsLock() {
  // The file stays in place after use, since removing it would let two processes lock different
  // files under the same name. O_CLOEXEC keeps the descriptor out of started programs, which could
  // otherwise hold the lock on after this process died.
  fd_ = ::open("/tmp/qarn-viewer-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // Waits without a time limit while another holder has the lock.
  if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) std::abort();
}

ViewerPortsLock::~ViewerPortsLock() {
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

namespace {

Result<void> openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  auto done = exec::run({.argv = std::move(args), .capture = exec::Capture::kCombinedOutput});
  if (!done.status) return fail("openssl: " + done.status.error().message() + ": " + done.output);
  return {};
}

}  // namespace

Result<TestCa> make_test_ca(const fs::path& dir, const std::string& host) {
  TestCa ca{dir / "ca.crt", dir / "server.crt", dir / "server.key"};
  const auto ca_key = dir / "ca.key", csr = dir / "server.csr", ext = dir / "server.ext";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it. The directory must exist already.
  std::ofstream(ext) << "subjectAltName=DNS:" << host << ",IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
  // The order matters, because the last step reads what the others wrote: first the self-signed
  // authority, then the server's key and signing request, then the certificate signed by the
  // authority. -nodes leaves the keys without a passphrase, so openssl does not ask for one.
  for (auto step : std::vector<std::vector<std::string>>{
           {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            ca_key.string(), "-out", ca.ca_crt.string(), "-days", "2", "-subj", "/CN=qarnpprof test authority",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
           {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            ca.server_key.string(), "-out", csr.string(), "-subj", "/CN=" + host},
           {"x509", "-req", "-in", csr.string(), "-CA", ca.ca_crt.string(), "-CAkey", ca_key.string(),
            "-CAcreateserial", "-out", ca.server_crt.string(), "-days", "2", "-extfile", ext.string()}}) {
    if (auto r = openssl(step); !r) return fail(r.error());
  }
  return ca;
}

ServedEngine::ServedEngine(web::Engine& engine, Result<int> bound) : engine_(engine) {
  // Throwing before the thread starts leaves nothing to join; the destructor does not run for an
  // object whose constructor threw.
  if (!bound) throw std::runtime_error(bound.error().message());
  port_ = *bound;
  thread_ = std::thread([this] { (void)engine_.serve(); });
}

ServedEngine::~ServedEngine() {
  // stop must come before join, which waits for serve to return. The engine is held by reference
  // and has to outlive this object.
  engine_.stop();
  thread_.join();
}

TlsServer::TlsServer(web::Engine& engine, const TestCa& ca)
    : ServedEngine(engine, engine.listen_tls("127.0.0.1", 0, {ca.server_crt.string(), ca.server_key.string()})) {}

HttpServer::HttpServer(web::Engine& engine, int port) : ServedEngine(engine, engine.listen("127.0.0.1", port)) {}

void Recorder::add(const web::Request& r) {
  std::lock_guard lock(mutex_);
  seen_.push_back(r);
}

std::vector<web::Request> Recorder::all() const {
  std::lock_guard lock(mutex_);
  // The copy is made under the lock, so the caller can read it while add goes on.
  return seen_;
}

std::optional<web::Request> Recorder::last(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  // The search runs backwards, so the first match is the newest request. An empty prefix matches
  // any request.
  for (auto it = seen_.rbegin(); it != seen_.rend(); ++it)
    if (it->target.starts_with(prefix)) return *it;
  return std::nullopt;
}

std::string header(const std::vector<web::Header>& headers, std::string_view name) {
  // Sizes are compared first because strncasecmp alone would accept a longer name with the same
  // beginning, such as "Host-X" for "Host". A missing field and an empty value both give an empty
  // string.
  for (const auto& h : headers)
    if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0) return h.value;
  return {};
}

Reply get(const std::string& url, const std::vector<web::Header>& headers) {
  qarn::http::Request request{.url = url, .deadlines = {.total = std::chrono::seconds(120)}, .proxy = qarn::http::Proxy::kNone};
  for (const auto& h : headers) request.headers.push_back({h.name, h.value});
  Reply reply;
  auto answer = qarn::http::fetch(std::move(request));
  if (!answer) {
    reply.error = answer.error().reason;
    return reply;
  }
  reply.status = answer->status;
  for (auto& h : answer->headers) reply.headers.push_back({std::move(h.name), std::move(h.value)});
  reply.body = std::move(answer->body);
  return reply;
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // If socket() failed, connect on -1 fails too and the answer is false. On success the peer sees
  // a connection that closes without sending anything.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  ::close(fd);
  return ok;
}

namespace {

bool unix_accepts(const fs::path& socket_path) {
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  // The path needs room for its closing null byte, which the copy below includes; a longer path
  // counts as not accepting.
  if (path.size() >= sizeof at.sun_path) return false;
  std::memcpy(at.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Connecting tells a live socket from a file left behind by a process that has ended, which
  // refuses the connection.
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

}  // namespace

void mount_pprof_relay(web::Engine& engine, const fs::path& sockets_dir) {
  engine.get("/sys/debug/pprof/proxy/:sock/*kind", [sockets_dir](web::Context& c) {
    const std::string socket = (sockets_dir / c.param("sock")).string();
    const std::string& query = c.request().raw_query;
    // kind is joined without a slash, so the route parameter has to bring its own leading one. The
    // connection goes to the unix socket, not to the host in the URL.
    qarn::http::Transfer answer({.url = "http://localhost/debug/pprof" + c.param("kind") + (query.empty() ? "" : "?" + query),
                                 .unix_socket = socket});
    const long status = answer.await_end() ? answer.status() : 0;
    c.data(status ? static_cast<int>(status) : 502, "application/octet-stream", std::move(answer.body()));
  });
}

void mount_export_list(web::Engine& engine, const fs::path& sockets_dir, const std::string& base_url) {
  engine.get("/sys/debug/pprof/all.json", [sockets_dir, base_url](web::Context& c) {
    std::vector<fs::path> live;
    std::error_code ec;
    // With ec given, a directory that cannot be opened yields an empty list instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(sockets_dir, ec))
      if (entry.path().extension() == ".sock" && unix_accepts(entry.path())) live.push_back(entry.path());
    // Directory iteration has no defined order.
    std::ranges::sort(live);
    // The name drops the extension and the URL keeps it: "a.sock" is listed as "a" with a URL
    // ending in "/proxy/a.sock".
    boost::json::array services;
    for (const auto& socket : live)
      services.push_back({{"SockName", socket.stem().string()},
                          {"SockUrl", base_url + "/sys/debug/pprof/proxy/" + socket.filename().string()}});
    boost::json::object list{{"SysSocks", std::move(services)}, {"BaseOsSocks", boost::json::array()},
                             {"AppSocks", boost::json::object()}};
    c.data(200, "application/json", boost::json::serialize(list));
  });
}

}  // namespace qarn::qarnpprof::testing
