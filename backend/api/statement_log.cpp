/*
 * Formats failed statements and store errors as coloured, two-line messages and passes them to a
 * text logger, which hands each finished entry to its sink in one call. The logger picks the
 * terminal or logfmt form by a flag fixed at construction. The message colours do not depend on
 * that flag: in logfmt, quoting turns the escape bytes and line breaks into visible text.
 */
#include "backend/api/statement_log.hpp"

#include <unistd.h>

#include <ctime>

#include <fmt/format.h>

namespace qarn::api {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kRedBold = "\x1b[31;1m";
constexpr std::string_view kMagentaBold = "\x1b[35;1m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kBlueBold = "\x1b[34;1m";
constexpr std::string_view kRed = "\x1b[31m";

std::string rfc3339_seconds(std::time_t t) {
  std::tm local{};
  ::localtime_r(&t, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(date) + "Z";
  // The sign is printed separately, so the division works on the magnitude: -12600 seconds gives 3
  // hours and 1800 / 60 = 30 minutes, "-03:30".
  const long abs = offset < 0 ? -offset : offset;
  return fmt::format("{}{}{:02}:{:02}", date, offset < 0 ? '-' : '+', abs / 3600, abs % 3600 / 60);
}

std::string position(const std::source_location& where) {
  return fmt::format("{}:{}", where.file_name(), where.line());
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  // Unsigned matters: as negative chars, UTF-8 bytes from 0x80 up would pass the < 0x20 test and
  // be escaped instead of copied.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

TextLogger::TextLogger()
    : TextLogger([](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); },
                 ::isatty(STDERR_FILENO) == 1) {}

TextLogger::TextLogger(Sink sink, bool terminal)
    : sink_(std::move(sink)), terminal_(terminal), start_(std::chrono::steady_clock::now()) {}

void TextLogger::info(std::string_view message) const {
  if (terminal_) {
    // Whole seconds since the logger was made, on the steady clock, so changes to the wall clock
    // do not disturb the count.
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_);
    sink_(fmt::format("\x1b[36mINFO\x1b[0m[{:04}] {}\n", since.count(), message));
    return;
  }
  sink_(fmt::format("time=\"{}\" level=info msg={}\n", rfc3339_seconds(std::time(nullptr)), quote(message)));
}

void StatementLog::failed(const std::source_location& where, std::string_view error,
                          std::chrono::nanoseconds elapsed, long long rows, std::string_view sql) const {
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  // A negative count prints as "-", which keeps an unknown count distinct from a real 0.
  const std::string count = rows < 0 ? "-" : std::to_string(rows);
  logger_.info(fmt::format("{}{} {}{}\n{}{}[{:.3f}ms] {}[rows:{}]{} {}", kRedBold, position(where), kMagentaBold,
                           error, kReset, kYellow, ms, kBlueBold, count, kReset, sql));
}

void StatementLog::store_error(const std::source_location& where, std::string_view text) const {
  logger_.info(fmt::format("{}{}\n{}{}[error] {}{}", kRedBold, position(where), kReset, kRed, kReset, text));
}

}  // namespace qarn::api
