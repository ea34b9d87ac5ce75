/*
 * Builds raw HTTP/1.1 requests sized to the byte around the request reader's limits, sends them to
 * a running server and notes what comes back. Small helpers pad a request to an exact length, and
 * framing_cases pairs each size with the status due once it passes its limit. run_framing_cases
 * first sends a plain GET to learn what the routes answer, then puts each case through exchange,
 * which opens a connection, writes from a second thread and reads to the end. Requests go out as
 * bytes on plain sockets, so no client library reshapes them.
 */
#include "tests/support/framing_table.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "libs/text/text.hpp"
#include "libs/web/detail/request_reader.hpp"
#include "tests/support/raw_peer.hpp"

namespace qarn::testsupport {

namespace {

namespace web = qarn::web::detail;

const std::string kClose = "Connection: close\r\n";

// Field lines of `total` bytes together, line ends included, each under the field bound.
std::string field_lines(std::size_t total) {
  std::string lines;
  for (int n = 0; total > 0; ++n) {
    std::size_t line = std::min<std::size_t>(total, 8192);
    // With 8194 bytes to go, a full line of 8192 would leave 2, too few for a name, so this line
    // shrinks to 8160 and the last one gets 34. A line needs at least 15 bytes: 13 for the name
    // with its colon and 2 for the line end.
    if (total - line > 0 && total - line < 32) line -= 32;  // leaves the last line room for its name
    std::string name = fmt::format("X-Fill-{:05}:", n);
    lines += name + std::string(line - name.size() - 2, 'a') + "\r\n";
    total -= line;
  }
  return lines;
}

// A header of exactly `total` bytes, request line and blank line included.
std::string header_of(std::string_view target, std::size_t total) {
  std::string head = fmt::format("GET {} HTTP/1.1\r\nHost: t\r\n{}", target, kClose);
  // The 2 set aside is the blank line that ends the header; the filler takes whatever the head and
  // that line leave of `total`.
  return head + field_lines(total - head.size() - 2) + "\r\n";
}

// The header is complete here, blank line included. The caller's part starts at the first
// chunk-size line and has to bring the last chunk and the closing blank line itself.
std::string chunked(std::string_view target, std::string_view body_and_trailers) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n{}\r\n{}", target, kClose,
                     body_and_trailers);
}

int connect_to(const FramingServer& server) {
  int fd = -1;
  if (server.socket_path.empty()) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(server.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd = (::close(fd), -1);
  } else {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The last byte is never written, so the zeroed struct keeps the path terminated.
    std::strncpy(addr.sun_path, server.socket_path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd = (::close(fd), -1);
  }
  if (fd < 0) throw std::runtime_error("framing table: cannot connect: " + std::string(std::strerror(errno)));
  timeval patience{.tv_sec = 30, .tv_usec = 0};  // a server that never answers fails the row, not the run
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  return fd;
}

// Everything the server sends until it closes (or stays silent past the receive timeout).
FramingAnswer exchange(const FramingServer& server, const FramingCase& c) {
  int fd = connect_to(server);
  // Writing first and reading afterwards on one thread could block for good, with the server stuck
  // sending its answer while this side is stuck sending the request.
  std::thread writer([&] { (void)send_all(fd, c.bytes); });
  std::string got;
  char buf[16384];
  bool closed = false;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // A server that closes with request bytes still unread causes a reset, which counts as a close
    // just like an orderly end. A receive timeout sets another errno and counts as still open.
    closed = n == 0 || errno == ECONNRESET;
    break;
  }
  ::shutdown(fd, SHUT_RDWR);  // ends a writer the server no longer reads from
  // The descriptor is closed only after the join, since the writer may be using it until then and
  // a closed number can be handed out again.
  writer.join();
  ::close(fd);
  FramingAnswer a{.row = c.row};
  // The version and its space take 9 bytes, so "HTTP/1.1 431 ..." yields 431 from bytes 9 to 11.
  // With any other start the status stays 0.
  if (got.starts_with("HTTP/1.1 ") && got.size() >= 12) a.status = std::atoi(got.substr(9, 3).c_str());
  std::string head = got.substr(0, got.find("\r\n\r\n"));
  const std::string_view close_line = std::string_view(kClose).substr(0, kClose.size() - 2);
  bool says_close = false;
  // Each line end leads to the line after it, so the status line itself is not compared. The
  // offset at + 2 is at most the size of head, which keeps substr from throwing.
  for (std::size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos; at += 2)
    says_close = says_close || text::iequals(std::string_view(head).substr(at + 2, close_line.size()), close_line);
  a.closed = closed && says_close;
  return a;
}

}  // namespace

std::vector<FramingCase> framing_cases(std::string_view target) {
  struct Bound {
    const char* what;
    std::size_t limit;
    int refusal;
    std::string (*request)(std::string_view target, std::size_t size);
  };
  // A row's builder reads `size` as the length of just the part its limit bounds. The lambdas
  // capture nothing, which is what lets them convert to the plain function pointer in Bound.
  static const Bound kBounds[] = {
      {"header name", web::kFieldLimit, 431,
       [](std::string_view t, std::size_t n) {
         return fmt::format("GET {} HTTP/1.1\r\nHost: t\r\n{}: v\r\n{}\r\n", t, std::string(n, 'A'), kClose);
       }},
      {"header value", web::kFieldLimit, 431,
       [](std::string_view t, std::size_t n) {
         return fmt::format("GET {} HTTP/1.1\r\nHost: t\r\nX-Big:{}\r\n{}\r\n", t, std::string(n, 'a'), kClose);
       }},
      {"trailer value", web::kFieldLimit, 431,
       [](std::string_view t, std::size_t n) {
         return chunked(t, fmt::format("1\r\na\r\n0\r\nX-Trailer:{}\r\n\r\n", std::string(n, 'a')));
       }},
      {"trailer total", web::kTrailerLimit, 431,
       [](std::string_view t, std::size_t n) { return chunked(t, "1\r\na\r\n0\r\n" + field_lines(n) + "\r\n"); }},
      {"request line", web::kRequestLineLimit, 414,
       [](std::string_view t, std::size_t n) {
         // The length counts the whole request line without its line end. For the target "/x" and
         // n = 8192, the fixed parts take 5 + 2 + 9 = 16 bytes and the query 8176.
         std::size_t query = n - (std::string_view("GET ?").size() + t.size() + std::string_view(" HTTP/1.1").size());
         return fmt::format("GET {}?{} HTTP/1.1\r\nHost: t\r\n{}\r\n", t, std::string(query, 'q'), kClose);
       }},
      {"header total", web::kHeaderLimit, 431, [](std::string_view t, std::size_t n) { return header_of(t, n); }},
      {"chunk-size line", web::kChunkLineLimit, 400,
       [](std::string_view t, std::size_t n) {
         // "1;x=" is 4 bytes, so the chunk-size line has n bytes before its line end; the
         // extension grows while the chunk stays one byte.
         return chunked(t, fmt::format("1;x={}\r\na\r\n0\r\n\r\n", std::string(n - 4, 'e')));
       }},
      {"body", web::kBodyLimit, 413,
       [](std::string_view t, std::size_t n) {
         return fmt::format("POST {} HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n{}\r\n{}", t, n, kClose,
                            std::string(n, 'b'));
       }},
  };
  std::vector<FramingCase> cases;
  // The limit itself still passes: with a limit of 16384, sizes 16383 and 16384 get refusal 0,
  // while 16385 and the three sizes around 64 KiB get the row's status.
  for (const auto& bound : kBounds)
    for (std::size_t size : {bound.limit - 1, bound.limit, bound.limit + 1, std::size_t{65534}, std::size_t{65536},
                             std::size_t{65538}})
      cases.push_back({fmt::format("{} {}", bound.what, size), bound.request(target, size),
                       size > bound.limit ? bound.refusal : 0});
  return cases;
}

std::vector<FramingAnswer> run_framing_cases(const FramingServer& server, std::string_view target) {
  int routes_answer =
      exchange(server, {"plain", fmt::format("GET {} HTTP/1.1\r\nHost: t\r\n{}\r\n", target, kClose)}).status;
  std::vector<FramingAnswer> answers;
  for (const auto& c : framing_cases(target)) {
    FramingAnswer a = exchange(server, c);
    // A refusal of 0 means the request gets through, so the status of the plain GET is what it
    // must match.
    a.expected = c.refusal != 0 ? c.refusal : routes_answer;
    answers.push_back(std::move(a));
  }
  return answers;
}

std::string framing_report(const std::vector<FramingAnswer>& answers) {
  std::string out;
  for (const auto& a : answers)
    out += fmt::format("{:<24} {:>3} (expected {}){}\n", a.row, a.status, a.expected, a.closed ? ", closed" : "");
  return out;
}

}  // namespace qarn::testsupport
