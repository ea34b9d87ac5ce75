// How soon a request beyond the handler limit gets its 503 while every handler is parked, with
// the engine's real limit. Two ways: the limit filled first and then one request at a time, and
// everything sent at once (the 503s then come while the loops still hand parked handlers on).
//   web_over_limit [extra]      (default 100)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/web/web.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

void send_get(int fd, const char* path) {
  std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: b\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    std::perror("send");
    std::exit(1);
  }
}

// Parked handlers wait on a condition of their own, so that one more parking wakes only the
// counter's waiter, not every handler parked before it.
struct Parking {
  std::mutex mutex;
  std::condition_variable counted, released_cv;
  std::size_t parked = 0;
  bool released = false;
  Clock::time_point full;  // when the last handler the limit allows parked

  void park(std::size_t limit) {
    std::unique_lock lock(mutex);
    if (++parked == limit) full = Clock::now();
    counted.notify_one();
    released_cv.wait(lock, [&] { return released; });
  }
  Clock::time_point wait_parked(std::size_t n) {
    std::unique_lock lock(mutex);
    counted.wait(lock, [&] { return parked >= n; });
    return full;
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    released_cv.notify_all();
  }
};

void print_latencies(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return (void)std::printf("%s: none\n", what);
  std::printf("%s: %zu answers 503, min %.2f ms, median %.2f ms, p99 %.2f ms, max %.2f ms\n", what, v.size(), v.front(),
              v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back());
}

// Reads every socket until its first bytes; the parked ones never answer while parked.
std::vector<double> wait_for_503s(const std::vector<int>& fds, const std::vector<Clock::time_point>& sent,
                                  std::size_t expected) {
  std::vector<pollfd> polls;
  for (int fd : fds) polls.push_back({fd, POLLIN, 0});
  std::vector<bool> done(fds.size());
  std::vector<double> latencies;
  auto give_up = Clock::now() + std::chrono::seconds(60);
  while (latencies.size() < expected && Clock::now() < give_up) {
    if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
    auto now = Clock::now();
    for (std::size_t i = 0; i < polls.size(); ++i) {
      if (done[i] || (polls[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      done[i] = true;
      polls[i].fd = -1;
      char buf[64] = {};
      if (::recv(fds[i], buf, sizeof buf - 1, 0) > 12 && std::string(buf).starts_with("HTTP/1.1 503"))
        latencies.push_back(ms(now - sent[i]));
    }
  }
  return latencies;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t extra = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  qarn::web::set_release_mode(true);
  qarn::web::raise_descriptor_limit();
  const std::size_t limit = qarn::web::kMaxHandlers;

  for (int round = 0; round < 2; ++round) {
    bool at_once = round == 1;
    Parking parking;
    qarn::web::Engine engine;
    engine.get("/park", [&](qarn::web::Context& c) {
      parking.park(limit);
      c.text(200, "parked");
    });
    auto port = engine.listen("127.0.0.1", 0);
    if (!port) return 1;
    std::thread serving([&] { (void)engine.serve(); });

    std::vector<int> fds;
    std::vector<Clock::time_point> sent;
    auto start = Clock::now();
    for (std::size_t i = 0; i < limit + (at_once ? extra : 0); ++i) {
      fds.push_back(connect_to(*port));
      sent.push_back(Clock::now());
      send_get(fds.back(), "/park");
    }
    if (at_once) {
      auto latencies = wait_for_503s(fds, sent, extra);
      auto last_503 = Clock::now();
      auto full = parking.wait_parked(limit);
      print_latencies("all sent at once, 503 after its own send", latencies);
      std::printf("  the burst took %.0f ms to send; %zu parked %.0f ms after the first send; the last 503 came %.1f ms after that\n",
                  ms(sent.back() - start), limit, ms(full - start), ms(last_503 - full));
    } else {
      auto full = parking.wait_parked(limit);
      std::printf("%zu handlers parked in %.0f ms\n", limit, ms(full - start));
      std::vector<double> latencies;
      for (std::size_t i = 0; i < extra; ++i) {
        int fd = connect_to(*port);
        auto t = Clock::now();
        send_get(fd, "/");
        auto one = wait_for_503s({fd}, {t}, 1);
        latencies.insert(latencies.end(), one.begin(), one.end());
        ::close(fd);
      }
      print_latencies("limit filled first, then one at a time", latencies);
    }
    parking.release();
    for (int fd : fds) ::close(fd);
    engine.stop();
    serving.join();
  }
}
