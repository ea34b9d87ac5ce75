#pragma once
// The process logger, the second text logger of the default form, and the named structured logger.
//
// Every logger here writes to standard error, one whole line per write, so lines of concurrent
// callers never interleave. Threshold: info (the levels in use are error, warning and info).
//
// The process form, after configure():
//   ESC[36mINFOESC[0m[2025-03-05 14:07:09.042]backend/main.cpp:42 qarn::main() message-padded-to-44 \n
// - the level's colour (31 error, 33 warning, 36 info) and its name cut to four letters;
// - local time with milliseconds, no zone;
// - the caller: its file relative to the repository root, the line, and the function's qualified
//   name without return type, parameters or template arguments; a lambda reads as the enclosing
//   function followed by "::{lambda}" (one per nesting level); an anonymous namespace is left out;
// - the message padded with blanks to 44 characters (Unicode characters, not bytes) and one blank;
//   one trailing line end of the message is dropped.
//
// The default form (a TextLogger that was not configured, e.g. the process logger before
// configure()): no caller; on a terminal "ESC[36mINFOESC[0m[0004] message-padded-to-44 " with the
// seconds since the program started; elsewhere
//   time="2025-03-05T14:07:09+08:00" level=info msg="release version:  0123abc"
// a value is quoted ("%q") when it holds anything but letters, digits and - . _ / @ ^ +.
//
// Two ways of building a message from several values:
//   joined(...)       one blank between every two values ("api server: " "x" -> "api server:  x")
//   run_together(...) a blank only between two values neither of which is text
// A value is written in its plain form: an Error as its message, numbers in decimal (floating
// point in the shortest form that reads back, with an exponent from 1e+06 and below 1e-04),
// true/false, a list in brackets with its elements joined by blanks.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <optional>
#include <ranges>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "libs/errors/errors.hpp"
#include "libs/json/fields.hpp"
#include "libs/log/detail/plain.hpp"

namespace qarn::log {

enum class Level { kError, kWarning, kInfo };

class TextLogger {
 public:
  // Switches to the process form: caller reporting, forced colours, full time stamps.
  void configure() { configured_.store(true, std::memory_order_release); }
  bool configured() const { return configured_.load(std::memory_order_acquire); }

  void write(Level level, std::string_view message, const std::source_location& where);
  void error(std::string_view m, const std::source_location& w = std::source_location::current()) { write(Level::kError, m, w); }
  void warning(std::string_view m, const std::source_location& w = std::source_location::current()) { write(Level::kWarning, m, w); }
  void info(std::string_view m, const std::source_location& w = std::source_location::current()) { write(Level::kInfo, m, w); }

 private:
  std::atomic<bool> configured_{false};
};

// The one process-wide logger behind info/warning/error below: standard error is the process's own.
TextLogger& process_logger();

// Configures the process logger: caller reporting, forced colours, full time stamps.
inline void configure() { process_logger().configure(); }

inline void write(Level level, std::string_view message, const std::source_location& where) {
  process_logger().write(level, message, where);
}
inline void error(std::string_view m, const std::source_location& w = std::source_location::current()) { write(Level::kError, m, w); }
inline void warning(std::string_view m, const std::source_location& w = std::source_location::current()) { write(Level::kWarning, m, w); }
inline void info(std::string_view m, const std::source_location& w = std::source_location::current()) { write(Level::kInfo, m, w); }

// The named structured logger (one per subsystem name). Its lines carry the name:
//   time="2025-03-05T14:07:09+08:00" level=error msg="cannot mount" system=brcleaner
// Only error-level lines are written.
class Named {
 public:
  explicit Named(std::string system) : system_(std::move(system)) {}
  const std::string& system() const { return system_; }
  void error(std::string_view message) const;
  void info(std::string_view message) const;  // below the threshold: written nowhere

 private:
  std::string system_;
};

// A text in double quotes: backslash before '"' and '\\', escapes for control characters, for
// characters that cannot be printed ("\u2028") and for bytes that are not UTF-8 ("\xff").
std::string quote(std::string_view text);


// A value as "%v" writes it, or with the field names of records as "%+v" does.
template <class T>
std::string plain(const T& v, bool with_names) {
  std::string out;
  detail::append_plain(out, v, with_names);
  return out;
}

// fmt support for plain forms: "{}" writes a value in its plain form ("%v"), "{:+}" with the field
// names ("%+v"). Every declared record (libs/json/fields.hpp) has it.
struct PlainFormatter {
  bool with_names = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '+') {
      with_names = true;
      ++it;
    }
    return it;
  }
  template <class T>
  auto format(const T& v, fmt::format_context& ctx) const {
    std::string text;
    detail::append_plain(text, v, with_names);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};

template <class... Ts>
std::string joined(const Ts&... values) {
  std::string out;
  bool first = true;
  ((out += (first ? "" : " "), out += detail::plain(values), first = false), ...);
  return out;
}

template <class... Ts>
std::string run_together(const Ts&... values) {
  std::string out;
  bool prev_text = true;  // no blank before the first value
  auto add = [&]<class T>(const T& v) {
    constexpr bool kText = detail::kIsText<T>;
    if (!kText && !prev_text) out += ' ';
    out += detail::plain(v);
    prev_text = kText;
  };
  (add(values), ...);
  return out;
}

}  // namespace qarn::log

template <class T>
  requires qarn::json::Described<T>
struct fmt::formatter<T> : qarn::log::PlainFormatter {};
