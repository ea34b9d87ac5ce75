// Resident memory and CPU of a server of libs/web while clients hold requests whose
// "100 Continue" cannot be written. Each client pipelines small GETs and reads nothing, so that
// their answers fill the socket's buffer, then sends a POST with "Expect: 100-continue",
// "Content-Length: 1048576" and about 1 MB of header lines: the engine reads that head and its
// "100 Continue" sticks. The server is a child process with the engine's defaults (64 MiB
// budget, 60 s write timeout) and 4 event loops.
//   stuck_continue [connections] [opened per second] [hold seconds] [field line bytes]
// Defaults: 100 connections, all at once (0), held 20 s after the last is opened, lines of
// about 1,000 bytes. Opened at 3.3 a second: stuck_continue 100 3.3
//
// The clients come over a unix socket. Over TCP, where the answers stop depends on how the
// kernel grew each connection's buffers (here it varied by some 300 KB between connections), so
// no number of GETs makes the "100 Continue" the write that sticks on more than a few of them.
// On a unix socket every answer is one buffer of the same size and the way is full after the
// same number of them: a probe connection counts them (the bytes the server has written for it,
// all waiting in the client's receive queue), and every client asks for that many. Where each
// one stuck is counted the same way at the end.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/lib/process_stats.hpp"
#include "libs/web/web.hpp"

namespace {

using qarn::bench::mib;
using qarn::bench::resident_kib;
using qarn::bench::cpu_seconds;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kContinueSize = sizeof("HTTP/1.1 100 Continue\r\n\r\n") - 1;

// The server: the engine's defaults with 4 loops, on the unix socket `path`. Ends with the bench.
pid_t start_server(const std::string& path) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid != 0) {
    ::close(ready[1]);
    char ok = 0;
    const bool started = pid > 0 && ::read(ready[0], &ok, 1) == 1;
    ::close(ready[0]);
    return started ? pid : -1;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::close(ready[0]);
  qarn::web::set_release_mode(true);
  qarn::web::raise_descriptor_limit();
  qarn::web::Engine engine;
  engine.set_limits(qarn::web::Limits{.event_loops = 4});
  engine.get("/", [](qarn::web::Context& c) { c.text(200, "ok"); });
  engine.post("/", [](qarn::web::Context& c) { c.text(200, std::to_string(c.request().body.size())); });
  if (!engine.listen_unix(path)) ::_exit(1);
  (void)!::write(ready[1], "1", 1);
  (void)engine.serve();
  ::_exit(1);
}

int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  path.copy(to.sun_path, sizeof to.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

struct Client {
  int fd = -1;
  std::string out;  // what it sends
  std::size_t sent = 0;
  long written = 0;   // what the server has written for it, at the last look
};

long in_queue(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCINQ, &n) == 0 ? n : -1;
}

// Pushes what the clients still have to send; the bytes sent so far, by all of them.
std::size_t push(std::vector<Client>& clients) {
  std::size_t total = 0;
  for (auto& c : clients) {
    while (c.sent < c.out.size()) {
      ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      c.sent += static_cast<std::size_t>(n);
    }
    total += c.sent;
  }
  return total;
}

// Updates what the server has written for each client (all of it waits in the client's
// receive queue); true when nothing changed.
bool look(std::vector<Client>& clients) {
  bool same = true;
  for (auto& c : clients) {
    const long now = in_queue(c.fd);
    same = same && now == c.written;
    c.written = now;
  }
  return same;
}

// Pushes and looks until nothing has moved either way for half a second: everything is sent,
// or the server reads no more.
void settle(std::vector<Client>& clients, const std::function<void()>& sample) {
  auto still_since = Clock::now();
  for (std::size_t sent = 0;;) {
    const std::size_t now = push(clients);
    const bool same = look(clients);
    if (now != sent || !same) still_since = Clock::now();
    sent = now;
    if (Clock::now() - still_since >= 500ms) return;
    sample();
    std::this_thread::sleep_for(20ms);
  }
}

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: b\r\n\r\n"; }

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 100;
  const double per_second = argc > 2 ? std::atof(argv[2]) : 0;
  const auto hold = std::chrono::seconds(argc > 3 ? std::atoi(argv[3]) : 20);
  const std::size_t line_bytes = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 1000;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("stuck_continue-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string path = folder / "web.sock";
  const pid_t server = start_server(path);
  if (server < 0) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  auto open_client = [&](std::string out) {
    Client c;
    c.fd = connect_to(path);
    c.out = std::move(out);
    return c;
  };

  // The size of one answer to GET /, then the probe: far more of them than fit.
  std::vector<Client> probe{open_client(get("/"))};
  settle(probe, [] {});
  const long answer = probe[0].written;
  ::close(probe[0].fd);
  std::string many;
  for (int i = 0; i < 20000; ++i) many += get("/");
  probe = {open_client(many)};
  settle(probe, [] {});
  ::close(probe[0].fd);
  const long fit = probe[0].written / answer;
  std::printf("answers of %ld bytes; %ld of them (%ld bytes) fill a connection's way\n", answer, fit,
              probe[0].written);

  std::string post = "POST / HTTP/1.1\r\nHost: b\r\nExpect: 100-continue\r\nContent-Length: 1048576\r\n";
  for (int i = 0; post.size() + line_bytes + 2 < 1'040'000; ++i) {
    std::string name = "X-" + std::to_string(i) + ": ";
    post += name + std::string(line_bytes > name.size() + 3 ? line_bytes - name.size() - 2 : 1, 'h') + "\r\n";
  }
  post += "\r\n";
  std::string pipeline;
  for (long i = 0; i < fit; ++i) pipeline += get("/");
  const long expected = fit * answer;
  std::printf("each client: %ld pipelined GETs, then a POST head of %zu bytes in lines of %zu\n", fit, post.size(),
              line_bytes);

  const long idle = resident_kib(server);
  long peak = idle;
  std::printf("server idle: %.1f MiB resident\n", mib(idle));
  const auto start = Clock::now();
  auto sample = [&] { peak = std::max(peak, resident_kib(server)); };

  std::vector<Client> clients;
  clients.reserve(static_cast<std::size_t>(connections));
  auto open_one = [&] { clients.push_back(open_client(pipeline + post)); };
  if (per_second <= 0) {
    for (int i = 0; i < connections; ++i) open_one();
  } else {
    const auto every = std::chrono::duration<double>(1.0 / per_second);
    for (int i = 0; i < connections; ++i) {
      open_one();
      const auto next = start + std::chrono::duration_cast<Clock::duration>(every * (i + 1));
      while (Clock::now() < next) {
        push(clients);
        sample();
        std::this_thread::sleep_for(20ms);
      }
    }
  }
  settle(clients, sample);
  const double opened = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("all sent and nothing moving %.1f s after the first was opened; peak so far %.1f MiB\n", opened,
              mib(peak));

  // The hold: the memory every second, and the server's CPU time over it.
  const double cpu_before = cpu_seconds(server);
  const auto hold_start = Clock::now();
  for (int s = 1; s <= hold.count(); ++s) {
    while (Clock::now() < hold_start + std::chrono::seconds(s)) {
      sample();
      std::this_thread::sleep_for(50ms);
    }
    if (s == 1 || s % 5 == 0) std::printf("%3d s into the hold: %.1f MiB resident\n", s, mib(resident_kib(server)));
  }
  const double busy = (cpu_seconds(server) - cpu_before) /
                      std::chrono::duration<double>(Clock::now() - hold_start).count();
  look(clients);
  int at_continue = 0, before = 0, past = 0;
  for (const auto& c : clients) {
    const long into = c.written - expected;
    if (into < 0) ++before;
    else if (into < static_cast<long>(kContinueSize)) ++at_continue;
    else ++past;
  }
  std::printf("%d connections: %d stuck in their \"100 Continue\", %d in an answer before it, %d past it\n",
              connections, at_continue, before, past);
  std::printf("peak %.1f MiB resident (idle %.1f); the server's CPU over the hold: %.2f CPU-s/s\n", mib(peak),
              mib(idle), busy);
  std::printf("target: peak within the budget (64 MiB) + 36 MiB = 100 MiB, and the loops idle\n");
  for (auto& c : clients) ::close(c.fd);
  const auto left = Clock::now();
  std::this_thread::sleep_until(left + 5s);
  std::printf("5 s after they left: %.1f MiB resident\n", mib(resident_kib(server)));
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  std::filesystem::remove_all(folder);
  return 0;
}
