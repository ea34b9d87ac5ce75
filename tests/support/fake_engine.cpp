/*
 * Answers container engine requests from state that the test can change meanwhile, guarded by one
 * mutex. Plain requests are answered by the web engine's handlers; a statistics request has its
 * connection taken from the engine and given to a thread, which writes the HTTP response by hand.
 * send and end change a stream's slot under the mutex and wake its thread through a pipe.
 * Destruction stops the engine first, then wakes and joins the stream threads.
 */
#include "tests/support/fake_engine.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "libs/web/web.hpp"
#include "tests/support/raw_peer.hpp"

namespace qarn::testsupport {
namespace {

void not_found(web::Context& c) { c.data(404, "application/json", R"({"message":"page not found"})"); }

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The size is in hex: 26 bytes go out as 1a, CRLF, the bytes, CRLF. Empty input would give the
// chunk that ends the body, so stream() skips it.
std::string chunk(std::string_view bytes) { return fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes); }

}  // namespace

struct FakeEngine::Impl {
  // One open statistics stream; its thread sleeps until woken through the pipe.
  struct Slot {
    std::string pending;
    bool ended = false;
    int wake[2] = {-1, -1};
  };
  struct PerContainer {
    int opened = 0;
    // Slots live on the stack of their stream's thread, which removes its entry before it returns,
    // so a pointer from here is good only while the mutex is held.
    std::list<Slot*> open;
  };

  std::string path;
  std::string api_version;

  mutable std::mutex mutex;
  std::vector<FakeContainer> running;
  int listing_status = 200;
  std::map<std::string, PerContainer> streams;
  std::vector<std::string> requests;
  std::vector<std::thread> stream_threads;
  bool stopping = false;
  // Last, so that it ends (waiting for its handlers) while what they use still exists.
  web::Engine engine;
  std::thread serving;

  void mount() {
    engine.silence_debug_lines();
    engine.use([this](web::Context& c, const web::Next& next) {
      {
        // Released before next(): the handlers lock the same mutex, which is not recursive.
        std::lock_guard lock(mutex);
        requests.push_back(c.request().target);
      }
      next();
    });
    engine.get("/_ping", [this](web::Context& c) {
      if (!api_version.empty()) c.set_header("Api-Version", api_version);
      c.data(200, "text/plain; charset=utf-8", "OK");
    });
    engine.get("/:version/containers/json", [this](web::Context& c) {
      if (!versioned(c)) return not_found(c);
      list(c);
    });
    engine.get("/:version/containers/:id/json", [this](web::Context& c) {
      if (!versioned(c)) return not_found(c);
      if (auto found = find(c)) inspect(c, *found);
    });
    engine.get("/:version/containers/:id/stats", [this](web::Context& c) {
      if (!versioned(c) || c.request().raw_query != "stream=true") return not_found(c);
      if (auto found = find(c)) stats(c, *found);
    });
    engine.get("/*path", not_found);
  }

  static bool versioned(const web::Context& c) {
    // The whole segment must match: v1.41 passes, v1 and 1.41 get a 404.
    static const std::regex kVersion(R"(v[0-9]+\.[0-9]+)");
    return std::regex_match(c.param("version"), kVersion);
  }

  // The container named in the path; without one the request is answered 404.
  std::optional<FakeContainer> find(web::Context& c) {
    const std::string id = c.param("id");
    {
      std::lock_guard lock(mutex);
      // Returned as a copy, so the handler can use it after the lock is gone, even if set_running
      // replaces the list.
      for (const auto& ct : running)
        if (ct.id == id) return ct;
    }
    c.data(404, "application/json", fmt::format(R"({{"message":"no such container: {}"}})", id));
    return std::nullopt;
  }

  void list(web::Context& c) {
    std::string body = "[";
    int status;
    {
      std::lock_guard lock(mutex);
      status = listing_status;
      for (const auto& ct : running) {
        if (body.size() > 1) body += ',';
        std::string names;
        for (const auto& n : ct.names) names += (names.empty() ? "" : ",") + json_string(n);
        body += fmt::format(R"({{"Id":{},"Names":[{}],"Image":"busybox","State":"running","Labels":{}}})",
                            json_string(ct.id), names, ct.labels);
      }
    }
    body += "]";
    if (status != 200) return c.data(status, "application/json", R"({"message":"listing failed"})");
    c.data(200, "application/json", body);
  }

  void inspect(web::Context& c, const FakeContainer& ct) {
    if (ct.inspect_status != 200) return c.data(ct.inspect_status, "application/json", R"({"message":"inspect failed"})");
    c.data(200, "application/json",
           fmt::format(R"({{"Id":{},"Name":{},"State":{{"Running":true}},"Config":{{"Image":"busybox","Labels":{}}}}})",
                       json_string(ct.id), json_string(ct.names.empty() ? "" : ct.names.front()), ct.labels));
  }

  // The stream is written by a thread of its own on the connection taken from the engine, so
  // that the test decides when each chunk goes and when the stream ends.
  void stats(web::Context& c, const FakeContainer& ct) {
    if (ct.stats_status != 200) return c.data(ct.stats_status, "application/json", R"({"message":"stats failed"})");
    auto fd = take_connection(c);
    if (!fd) return c.text(500, fd.error().message());
    std::lock_guard lock(mutex);
    // Checked under the lock that the destructor takes to set it and collect the threads: a
    // handler still running after that must not start a thread that nobody would join.
    if (stopping) {
      ::close(*fd);
      return;
    }
    stream_threads.emplace_back([this, socket = *fd, ct] {
      stream(socket, ct);
      ::close(socket);
    });
  }

  void stream(int fd, const FakeContainer& c) {
    Slot slot;
    // Non-blocking at both ends: the drain loop stops when the pipe is empty, and a wake under the
    // mutex cannot hang on a full one.
    if (::pipe2(slot.wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
    for (const auto& l : c.lines) slot.pending += l + "\n";
    slot.ended = c.end_after_lines;
    std::list<Slot*>::iterator me;
    {
      std::lock_guard lock(mutex);
      auto& per = streams[c.id];
      // Counted before the response head goes out, so a client that has seen the 200 is already in
      // streams_opened.
      ++per.opened;
      me = per.open.insert(per.open.end(), &slot);
    }
    bool alive = send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nApi-Version: " + api_version +
                                  "\r\nTransfer-Encoding: chunked\r\n\r\n");
    while (alive) {
      std::string out;
      bool ended;
      {
        // Bytes and end flag are taken together but sent without the lock, so a slow client does
        // not hold up the others. With two bytes pending and the end set, a chunk of size 2 goes
        // first, then the closing 0 chunk.
        std::lock_guard lock(mutex);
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
      // A wake that came since the swap above has left its byte in the pipe, so poll returns at
      // once and the new bytes do not wait.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[0].revents) break;  // a client sends nothing more on a stream: it left
      char drain[64];
      while (::read(slot.wake[0], drain, sizeof drain) > 0) {
      }
    }
    {
      // Unlisted before the pipe closes, or send() could write to a descriptor number already
      // closed or reused.
      std::lock_guard lock(mutex);
      streams[c.id].open.erase(me);
    }
    ::close(slot.wake[0]);
    ::close(slot.wake[1]);
  }

  // The caller holds the mutex, which keeps the slot and its pipe alive. A write refused by a full
  // pipe does no harm: the bytes in it wake the thread anyway.
  static void wake(Slot* s) {
    char one = 1;
    (void)!::write(s->wake[1], &one, 1);
  }
};

FakeEngine::FakeEngine(std::string socket_path, std::string api_version) : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(socket_path);
  impl_->api_version = std::move(api_version);
  impl_->mount();
  ::unlink(impl_->path.c_str());
  // Listening before the constructor returns, so a client can connect right away; when it fails,
  // the serving thread has not started and there is nothing to join.
  if (auto listening = impl_->engine.listen_unix(impl_->path, takeable_sockets()); !listening)
    throw std::runtime_error("cannot listen at " + impl_->path + ": " + listening.error().message());
  impl_->serving = std::thread([impl = impl_.get()] { (void)impl->engine.serve(); });
}

FakeEngine::~FakeEngine() {
  impl_->engine.stop();
  impl_->serving.join();
  std::vector<std::thread> stream_threads;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    for (auto& [id, per] : impl_->streams)
      for (auto* s : per.open) Impl::wake(s);
    // Moved out so that the joins run without the lock, which the stream threads need to see
    // stopping and to unlist themselves.
    stream_threads.swap(impl_->stream_threads);
  }
  for (auto& t : stream_threads) t.join();
  ::unlink(impl_->path.c_str());
}

std::string FakeEngine::address() const { return "unix://" + impl_->path; }

// Open streams keep their own copy of the container and go on; later requests see the new list.
void FakeEngine::set_running(std::vector<FakeContainer> containers) {
  std::lock_guard lock(impl_->mutex);
  impl_->running = std::move(containers);
}

void FakeEngine::set_listing_status(int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->listing_status = status;
}

int FakeEngine::send(const std::string& id, const std::string& bytes) {
  std::lock_guard lock(impl_->mutex);
  // An unknown id gets an empty entry and the result 0; the bytes are not kept for streams opened
  // later.
  auto& per = impl_->streams[id];
  for (auto* s : per.open) {
    s->pending += bytes;
    Impl::wake(s);
  }
  return static_cast<int>(per.open.size());
}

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

// Falls only once the stream's thread has unlisted itself, so shortly after end() or a client's
// leaving it may still count that stream.
int FakeEngine::streams_open(const std::string& id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->streams.find(id);
  return it == impl_->streams.end() ? 0 : static_cast<int>(it->second.open.size());
}

std::vector<std::string> FakeEngine::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace qarn::testsupport
