// Resident memory of a server while many clients hold unfinished request heads, each within
// every per-request limit, and after they leave; and how soon an ordinary request is answered
// meanwhile.
//   held_heads <port> <pid> [connections] [path] [head bytes] [hold seconds]
// Opens `connections` (default 1000) connections to 127.0.0.1:<port>; each sends a request head
// of `head bytes` (default 64 lines of 16 KB: about 1 MiB) in lines of at most 16 KB, without the
// blank line that would end it. Meanwhile it samples the resident memory of process <pid> and
// times GET <path> (default "/") on a connection of its own every 100 ms. Once every head is
// sent or refused, the clients hold them for `hold seconds` (default 2), then leave, and the
// memory is sampled for 10 s more. For the lab (scripts/run-lab) and for cidwatch:
//   build/bench/held_heads 53441 $(pgrep -x qarn-lab) 1000 /uptime
//   build/bench/held_heads 8080 $(pgrep -x cidwatch)
// Heads just under the 1 MiB limit, held for 20 s:
//   build/bench/held_heads 53441 $(pgrep -x qarn-lab) 200 /uptime 1048000 20
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/lib/process_stats.hpp"

namespace {

using qarn::bench::mib;
using qarn::bench::resident_kib;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int connect_to(int port, bool blocking) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One ordinary GET on a connection of its own: the time to its whole answer head, or a negative
// number when none came within 5 s.
double timed_get(int port, const std::string& path) {
  auto start = Clock::now();
  int fd = connect_to(port, true);
  if (fd < 0) return -1;
  timeval five{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  double took = -1;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      got.append(buffer, static_cast<std::size_t>(n));
      if (got.find("\r\n\r\n") != std::string::npos) {
        took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        break;
      }
    }
  }
  ::close(fd);
  return took;
}

struct Holder {
  int fd = -1;
  std::size_t sent = 0;
  bool ended = false;  // answered or closed by the server
  int status = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s port pid [connections] [path] [head bytes] [hold seconds]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int pid = std::atoi(argv[2]);
  const int connections = argc > 3 ? std::atoi(argv[3]) : 1000;
  const std::string path = argc > 4 ? argv[4] : "/";
  const std::size_t head_bytes = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 0;
  const auto hold_for = std::chrono::seconds(argc > 6 ? std::atoi(argv[6]) : 2);

  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  std::string head = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n";
  for (int i = 0; head_bytes == 0 ? i < 64 : head.size() < head_bytes; ++i) {
    std::string name = "X-Held-" + std::to_string(i) + ": ";
    std::size_t line = head_bytes == 0 ? 16000 : std::min<std::size_t>(16000, head_bytes - head.size());
    if (line < name.size() + 3) line = name.size() + 3;
    head += name + std::string(line - name.size() - 2, 'h') + "\r\n";
  }
  std::printf("heads of %zu bytes\n", head.size());

  const long idle = resident_kib(pid);
  if (idle < 0) {
    std::fprintf(stderr, "no process %d\n", pid);
    return 1;
  }
  std::printf("idle: %.1f MiB resident; GET %s %.2f ms\n", mib(idle), path.c_str(), timed_get(port, path));

  std::vector<Holder> holders(static_cast<std::size_t>(connections));
  for (auto& h : holders) h.fd = connect_to(port, false);
  const auto start = Clock::now();
  long peak = idle;
  std::vector<double> gets;
  int get_failures = 0;
  auto sample = [&] {
    peak = std::max(peak, resident_kib(pid));
    double took = timed_get(port, path);
    if (took >= 10)
      std::printf("  GET took %.1f ms, answered %.0f ms into the run\n", took,
                  std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (took < 0) ++get_failures;
    else gets.push_back(took);
  };

  auto next_sample = start;
  Clock::time_point hold_until{};
  long long reported_second = 0;
  for (;;) {
    std::vector<pollfd> polled;
    std::vector<Holder*> who;
    for (auto& h : holders) {
      if (h.fd < 0 || h.ended) continue;
      short events = POLLIN;
      if (h.sent < head.size()) events |= POLLOUT;
      polled.push_back({h.fd, events, 0});
      who.push_back(&h);
    }
    // Once every head is in (or refused), held for a while more, still watching for answers.
    const bool all_sent = std::all_of(holders.begin(), holders.end(),
                                      [&](const Holder& h) { return h.fd < 0 || h.ended || h.sent == head.size(); });
    if ((all_sent || Clock::now() - start > 120s) && hold_until == Clock::time_point{}) {
      hold_until = Clock::now() + hold_for;
      std::printf("all sent or refused %.1f s into the run; held for %llds\n",
                  std::chrono::duration<double>(Clock::now() - start).count(),
                  static_cast<long long>(hold_for.count()));
    }
    if (hold_until != Clock::time_point{} && Clock::now() >= hold_until) break;
    // The resident memory every whole second of the hold.
    if (hold_until != Clock::time_point{}) {
      const auto into = hold_for - std::chrono::ceil<std::chrono::seconds>(hold_until - Clock::now());
      if (into.count() > reported_second) {
        reported_second = into.count();
        const long now = resident_kib(pid);
        std::printf("%2lld s into the hold: %.1f MiB resident (idle + %.1f)\n", static_cast<long long>(reported_second),
                    mib(now), mib(now - idle));
      }
    }
    ::poll(polled.data(), polled.size(), 50);
    for (std::size_t i = 0; i < polled.size(); ++i) {
      Holder& h = *who[i];
      if (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buffer[256];
        ssize_t n = ::recv(h.fd, buffer, sizeof buffer, 0);
        if (n > 12 && std::strncmp(buffer, "HTTP/1.1 ", 9) == 0) h.status = std::atoi(buffer + 9);
        if (n >= 0 || (errno != EAGAIN && errno != EINTR)) h.ended = true;
      } else if (polled[i].revents & POLLOUT) {
        ssize_t n = ::send(h.fd, head.data() + h.sent, head.size() - h.sent, MSG_NOSIGNAL);
        if (n > 0) h.sent += static_cast<std::size_t>(n);
        else if (errno != EAGAIN && errno != EINTR) h.ended = true;
      }
    }
    if (Clock::now() >= next_sample) {
      sample();
      next_sample = Clock::now() + 100ms;
    }
  }

  int held = 0, refused = 0, failed_to_connect = 0;
  std::vector<int> statuses;
  for (const auto& h : holders) {
    if (h.fd < 0) ++failed_to_connect;
    else if (h.ended) {
      ++refused;
      if (h.status != 0 && std::find(statuses.begin(), statuses.end(), h.status) == statuses.end())
        statuses.push_back(h.status);
    } else {
      ++held;
    }
  }
  std::sort(gets.begin(), gets.end());
  auto at = [&](double q) { return gets.empty() ? -1.0 : gets[static_cast<std::size_t>(q * static_cast<double>(gets.size() - 1))]; };
  std::printf("%d connections: %d held to the end, %d refused or closed by the server", connections, held, refused);
  for (int s : statuses) std::printf(" (%d)", s);
  std::printf(", %d could not connect\n", failed_to_connect);
  const auto slow = std::count_if(gets.begin(), gets.end(), [](double ms) { return ms >= 10; });
  std::printf("while held: peak %.1f MiB resident (idle + %.1f); GET %s median %.2f ms, p90 %.2f ms, max %.2f ms; "
              "%td of %zu took 10 ms or more, %d had no answer in 5 s\n",
              mib(peak), mib(peak - idle), path.c_str(), at(0.5), at(0.9), at(1.0), slow,
              gets.size() + static_cast<std::size_t>(get_failures), get_failures);

  for (auto& h : holders)
    if (h.fd >= 0) ::close(h.fd);
  const auto left = Clock::now();
  for (int s = 1; s <= 10; ++s) {
    std::this_thread::sleep_until(left + std::chrono::seconds(s));
    if (s == 1 || s == 2 || s == 5 || s == 10) {
      const long now = resident_kib(pid);
      std::printf("%2d s after they left: %.1f MiB resident (idle + %.1f)\n", s, mib(now), mib(now - idle));
    }
  }
  std::printf("targets: peak within idle + 256 MiB, GET under 10 ms, within idle + 40 MiB 10 s after\n");
  return 0;
}
