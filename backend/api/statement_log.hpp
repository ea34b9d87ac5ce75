#pragma once
// The store's statement log: failing statements and the store layer's own failures, written
// as info lines of a plain text logger of its own (not the process logger).
#include <chrono>
#include <cstdio>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace qarn::api {

// A text logger in its default form: on a terminal "ESC[36mINFOESC[0m[0007] message", else
// one logfmt line  time="2025-03-05T14:07:09+08:00" level=info msg="quoted message".
class TextLogger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  TextLogger();  // standard error; colours only when it is a terminal
  TextLogger(Sink sink, bool terminal);
  void info(std::string_view message) const;

 private:
  Sink sink_;
  bool terminal_;
  std::chrono::steady_clock::time_point start_;
};

// Go-style %q: double quotes, backslash escapes, \xNN for other control bytes.
std::string quote(std::string_view text);

class StatementLog {
 public:
  explicit StatementLog(TextLogger logger) : logger_(std::move(logger)) {}
  // rows < 0: the store has no count for the statement.
  void failed(const std::source_location& where, std::string_view error,
              std::chrono::nanoseconds elapsed, long long rows, std::string_view sql) const;
  void store_error(const std::source_location& where, std::string_view text) const;

 private:
  TextLogger logger_;
};

}  // namespace qarn::api
