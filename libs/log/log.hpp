#pragma once
// The process logger and the named structured logger.
//
// Line form of the process logger (standard error, colours always on):
//   ESC[36mINFOESC[0m[2025-03-05 14:07:09.042]backend/main.cpp:42 qarn::main() message-padded-to-44 \n
// Two ways of building a message from several values:
//   joined(...)       one blank between every two values ("api server: " "x" -> "api server:  x")
//   run_together(...) a blank only between two values neither of which is text
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "libs/errors/errors.hpp"

namespace qarn::log {

enum class Level { error, warning, info };

// Configures the process logger: caller reporting, forced colours, full time stamps.
void configure();

void write(Level level, std::string_view message, const std::source_location& where);

inline void error(std::string_view m, const std::source_location& w = std::source_location::current()) { write(Level::error, m, w); }
inline void warning(std::string_view m, const std::source_location& w = std::source_location::current()) { write(Level::warning, m, w); }
inline void info(std::string_view m, const std::source_location& w = std::source_location::current()) { write(Level::info, m, w); }

// One formatted line, kept for tests: the exact text written for a call.
std::string format_line(Level level, std::string_view message, const std::source_location& where,
                        std::string_view timestamp);

// A value's plain form in a message: an error as its message, numbers in decimal.
namespace detail {
template <class T>
constexpr bool is_text = std::is_convertible_v<const T&, std::string_view>;
template <class T>
std::string plain(const T& v) {
  if constexpr (std::is_same_v<T, Error>) return v.message();
  else if constexpr (is_text<T>) return std::string(std::string_view(v));
  else return fmt::format("{}", v);
}
}  // namespace detail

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
  bool first = true;
  auto add = [&]<class T>(const T& v) {
    constexpr bool text = detail::is_text<T>;
    if (!first && !text && !prev_text) out += ' ';
    out += detail::plain(v);
    prev_text = text;
    first = false;
  };
  (add(values), ...);
  return out;
}

// The named structured logger (one per subsystem name): its lines carry the name;
// only error-level lines are written by default, to standard error.
class Named {
 public:
  explicit Named(std::string system) : system_(std::move(system)) {}
  const std::string& system() const { return system_; }
  void error(std::string_view message, const std::source_location& w = std::source_location::current()) const;
  void info(std::string_view message, const std::source_location& w = std::source_location::current()) const;

 private:
  std::string system_;
};

}  // namespace qarn::log
