/*
 * Serves HTTP on a unix socket and answers the engine calls of a client from data the test has
 * set. One thread accepts connections and gives each its own thread, which reads one request,
 * answers it and closes. A statistics request stays open instead: its thread sleeps in poll until
 * send or end changes its Slot and wakes it through a pipe. Containers, open streams and recorded
 * requests are shared under one mutex.
 */
#include "libs/docker/fake_engine.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace qarn::docker::testing {
namespace {

// send may take only a part of the bytes, so each round drops what went out. MSG_NOSIGNAL makes a
// peer that has left an error return here; the SIGPIPE raised otherwise would end the whole test
// process.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// extra_headers must be whole header lines, each with its "\r\n", because "Connection: close"
// follows it directly.
bool answer(int fd, int status, std::string_view content_type, std::string_view body,
            std::string_view extra_headers = {}) {
  return send_all(fd, fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n{}",
                                  status, reason(status), content_type, body.size(), extra_headers, body));
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The size goes ahead in hexadecimal: 26 bytes start with "1a\r\n". An empty chunk would read as
// "0\r\n\r\n", the end of the body, so stats calls this only with bytes to send.
std::string chunk(std::string_view bytes) { return fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes); }

}  // namespace

// path, api_version and the descriptors are set before the acceptor starts and read without the
// lock; what stands below the mutex changes while threads run.
struct FakeEngine::Impl {
  // One open statistics stream; its thread sleeps until woken through the pipe.
  struct Slot {
    // Bytes not yet sent. Several sends before the thread wakes are joined into one chunk.
    std::string pending;
    bool ended = false;
    int wake[2] = {-1, -1};
  };
  struct PerContainer {
    // Counts every stream ever opened and does not fall when one closes.
    int opened = 0;
    // The slots live on the stacks of their serving threads, so a pointer is valid only while it
    // is listed here. In a list, erasing one leaves the iterators of the others valid.
    std::list<Slot*> open;
  };

  std::string path;
  std::string api_version;
  int listen_fd = -1;
  int stop[2] = {-1, -1};
  std::thread acceptor;

  mutable std::mutex mutex;
  std::vector<FakeContainer> running;
  int listing_status = 200;
  std::map<std::string, PerContainer> streams;
  std::vector<std::string> requests;
  std::vector<std::thread> connections;
  bool stopping = false;

  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      // The destructor's byte in the stop pipe ends the loop, even when a connection is waiting
      // too.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex);
      connections.emplace_back([this, fd] {
        // The descriptor is closed here whichever way serve returns, so the handlers must not
        // close it.
        serve(fd);
        ::close(fd);
      });
    }
  }

  void serve(int fd) {
    std::string head;
    char buf[4096];
    // The head may arrive in pieces and is complete at its blank line. A peer that closes earlier
    // is neither recorded nor answered.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    // In "GET /_ping HTTP/1.1" the spaces stand at 3 and 10, so the target is the 6 characters
    // from 4 on: "/_ping". The method is not looked at.
    auto sp1 = head.find(' ');
    auto sp2 = head.find(' ', sp1 + 1);
    std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::lock_guard lock(mutex);
      // Recorded before the answer goes out, so a client that has its answer finds its request in
      // requests().
      requests.push_back(target);
    }
    if (target == "/_ping") {
      // With an empty api_version the header is left out, which is how a test plays an engine that
      // names no version.
      std::string extra = api_version.empty() ? "" : fmt::format("Api-Version: {}\r\n", api_version);
      answer(fd, 200, "text/plain; charset=utf-8", "OK", extra);
      return;
    }
    // Any version number is accepted: "/v1.43/containers/json" leaves "/containers/json". A path
    // without one gets 404, which exposes a client that skips the version.
    static const std::regex versioned(R"(^/v[0-9]+\.[0-9]+(/containers/.*)$)");
    std::smatch m;
    if (!std::regex_match(target, m, versioned)) {
      answer(fd, 404, "application/json", R"({"message":"page not found"})");
      return;
    }
    std::string path = m[1];
    if (path == "/containers/json") return list(fd);
    static const std::regex per_container(R"(^/containers/([^/]+)/(json|stats\?stream=true)$)");
    if (!std::regex_match(path, m, per_container)) {
      answer(fd, 404, "application/json", R"({"message":"page not found"})");
      return;
    }
    // find hands out a copy, so the answer is built without the lock and a set_running meanwhile
    // does not affect it.
    auto c = find(m[1].str());
    if (!c) {
      answer(fd, 404, "application/json", fmt::format(R"({{"message":"no such container: {}"}})", std::string(m[1])));
      return;
    }
    if (m[2] == "json") return inspect(fd, *c);
    stats(fd, *c);
  }

  std::optional<FakeContainer> find(const std::string& id) {
    std::lock_guard lock(mutex);
    for (const auto& c : running)
      if (c.id == id) return c;
    return std::nullopt;
  }

  void list(int fd) {
    std::string body = "[";
    int status;
    {
      // Status and containers are read under one lock and so belong together; sending waits until
      // it is released, so a slow client does not hold up the others.
      std::lock_guard lock(mutex);
      status = listing_status;
      for (const auto& c : running) {
        if (body.size() > 1) body += ',';
        std::string names;
        for (const auto& n : c.names) names += (names.empty() ? "" : ",") + json_string(n);
        // labels goes in unquoted: it must already be JSON text, while ids and names are quoted by
        // json_string.
        body += fmt::format(R"({{"Id":{},"Names":[{}],"Image":"busybox","State":"running","Labels":{}}})",
                            json_string(c.id), names, c.labels);
      }
    }
    body += "]";
    if (status != 200) {
      answer(fd, status, "application/json", R"({"message":"listing failed"})");
      return;
    }
    answer(fd, 200, "application/json", body);
  }

  void inspect(int fd, const FakeContainer& c) {
    if (c.inspect_status != 200) {
      answer(fd, c.inspect_status, "application/json", R"({"message":"inspect failed"})");
      return;
    }
    answer(fd, 200, "application/json",
           fmt::format(R"({{"Id":{},"Name":{},"State":{{"Running":true}},"Config":{{"Image":"busybox","Labels":{}}}}})",
                       json_string(c.id), json_string(c.names.empty() ? "" : c.names.front()), c.labels));
  }

  void stats(int fd, const FakeContainer& c) {
    if (c.stats_status != 200) {
      answer(fd, c.stats_status, "application/json", R"({"message":"stats failed"})");
      return;
    }
    Slot slot;
    // Non-blocking for both ends: the drain loop below stops once the pipe is empty, and wake,
    // called with the mutex held, cannot hang on a full one.
    if (::pipe2(slot.wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
    for (const auto& l : c.lines) slot.pending += l + "\n";
    slot.ended = c.end_after_lines;
    std::list<Slot*>::iterator me;
    {
      // From here on send and end reach the slot. The container's own lines were put in before, so
      // they go out first.
      std::lock_guard lock(mutex);
      auto& per = streams[c.id];
      ++per.opened;
      me = per.open.insert(per.open.end(), &slot);
    }
    bool alive = send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nApi-Version: " + api_version +
                                  "\r\nTransfer-Encoding: chunked\r\n\r\n");
    while (alive) {
      std::string out;
      bool ended;
      {
        std::lock_guard lock(mutex);
        // Bytes and the end flag are taken in one step, so whatever was fed before end is sent
        // ahead of the closing chunk.
        out.swap(slot.pending);
        ended = slot.ended || stopping;
      }
      if (!out.empty()) alive = send_all(fd, chunk(out));
      if (ended) {
        if (alive) send_all(fd, "0\r\n\r\n");
        break;
      }
      // Asleep until fed, ended, or the client goes away.
      pollfd fds[2] = {{fd, POLLIN | POLLRDHUP, 0}, {slot.wake[0], POLLIN, 0}};
      // A wake that comes between the unlock above and this poll is not lost: its byte stays in
      // the pipe and poll returns at once.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[0].revents) break;  // a client sends nothing more on a stream: it left
      char drain[64];
      while (::read(slot.wake[0], drain, sizeof drain) > 0) {
      }
    }
    {
      // The slot must be unlisted before its pipe closes and it goes out of scope, since send, end
      // and the destructor write to listed slots under this mutex.
      std::lock_guard lock(mutex);
      streams[c.id].open.erase(me);
    }
    ::close(slot.wake[0]);
    ::close(slot.wake[1]);
  }

  // The caller holds the mutex, which keeps the slot alive. If the pipe is full the byte is
  // dropped, but then a wake is already waiting.
  static void wake(Slot* s) {
    char one = 1;
    (void)!::write(s->wake[1], &one, 1);
  }
};

// A socket file left at the path would make bind fail, so it is unlinked first. The socket listens
// before the constructor returns, so a client may connect at once.
FakeEngine::FakeEngine(std::string socket_path, std::string api_version) : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(socket_path);
  impl_->api_version = std::move(api_version);
  ::unlink(impl_->path.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit too: with the 108 bytes of Linux the longest path has 107.
  if (impl_->path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + impl_->path);
  std::memcpy(addr.sun_path, impl_->path.c_str(), impl_->path.size() + 1);
  impl_->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->listen_fd < 0 || ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listen_fd, 128) != 0 || ::pipe2(impl_->stop, O_CLOEXEC) != 0)
    throw std::runtime_error("cannot listen at " + impl_->path + ": " + std::strerror(errno));
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

// The acceptor is joined first, so no connection is added while the rest are ended and joined.
FakeEngine::~FakeEngine() {
  char one = 1;
  (void)!::write(impl_->stop[1], &one, 1);
  impl_->acceptor.join();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    for (auto& [id, per] : impl_->streams)
      for (auto* s : per.open) Impl::wake(s);
  }
  // Joined without the lock, because each stream thread needs it to unlist itself; holding it here
  // would deadlock.
  for (auto& t : impl_->connections) t.join();
  ::close(impl_->listen_fd);
  ::close(impl_->stop[0]);
  ::close(impl_->stop[1]);
  ::unlink(impl_->path.c_str());
}

std::string FakeEngine::address() const { return "unix://" + impl_->path; }

void FakeEngine::set_running(std::vector<FakeContainer> containers) {
  std::lock_guard lock(impl_->mutex);
  impl_->running = std::move(containers);
}

void FakeEngine::set_listing_status(int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->listing_status = status;
}

// Sends the bytes as they are, adding no line end, so a test can feed a line in pieces. Returns
// how many streams were reached; with 0 the bytes are not kept for a later one.
int FakeEngine::send(const std::string& id, const std::string& bytes) {
  std::lock_guard lock(impl_->mutex);
  auto& per = impl_->streams[id];
  for (auto* s : per.open) {
    s->pending += bytes;
    Impl::wake(s);
  }
  return static_cast<int>(per.open.size());
}

// Ends the streams open now, after their pending bytes; one opened later is not affected.
void FakeEngine::end(const std::string& id) {
  std::lock_guard lock(impl_->mutex);
  for (auto* s : impl_->streams[id].open) {
    s->ended = true;
    Impl::wake(s);
  }
}

int FakeEngine::streams_opened(const std::string& id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->streams.find(id);
  return it == impl_->streams.end() ? 0 : it->second.opened;
}

// Falls only once the serving thread has noticed that its client left, so a test has to wait for
// the number rather than read it once.
int FakeEngine::streams_open(const std::string& id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->streams.find(id);
  return it == impl_->streams.end() ? 0 : static_cast<int>(it->second.open.size());
}

std::vector<std::string> FakeEngine::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace qarn::docker::testing
