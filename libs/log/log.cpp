/*
 * Formats log messages as single lines and writes them to standard error. TextLogger::write picks
 * one of three forms: the detailed line with source position when configured() holds, a short
 * coloured line on a terminal, and key=value pairs otherwise; Named::error uses the pairs
 * regardless of the terminal. The format functions take the time as an argument, and the callers
 * read the clocks. Finished lines go through emit(), whose lock keeps them whole across threads.
 * Function names are cut down from the compiler's full signature, and quote() escapes values that
 * cannot stand bare.
 */
#include "libs/log/log.hpp"

#include "libs/log/detail/format.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>
#include <mutex>

namespace qarn::log {
namespace {

// The zero point for the seconds on terminal lines; a steady clock does not jump when the system
// time is set.
const auto kProgramStart = std::chrono::steady_clock::now();

// ANSI foreground codes: red, yellow and cyan. A level outside the enumeration gives 0, which
// resets the style.
int colour(Level level) {
  switch (level) {
    case Level::kError: return 31;
    case Level::kWarning: return 33;
    case Level::kInfo: return 36;
  }
  return 0;
}

std::string_view short_name(Level level) {
  switch (level) {
    case Level::kError: return "ERRO";
    case Level::kWarning: return "WARN";
    case Level::kInfo: return "INFO";
  }
  return "";
}

std::string_view long_name(Level level) {
  switch (level) {
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
  }
  return "";
}

// Drops one final newline, because the formats add their own; any others stay in the message.
std::string_view without_line_end(std::string_view message) {
  if (message.ends_with('\n')) message.remove_suffix(1);
  return message;
}

// The message padded to 44 characters, counting UTF-8 sequences rather than bytes.
void append_padded(std::string& out, std::string_view message) {
  std::size_t characters = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so a two-byte "é" counts
  // once.
  for (unsigned char c : message) characters += (c & 0xC0) != 0x80;
  out += message;
  if (characters < 44) out.append(44 - characters, ' ');
}

void append_level_head(std::string& out, Level level) {
  out += fmt::format("\x1b[{}m{}\x1b[0m", colour(level), short_name(level));
}

// Returns value itself if every character may stand bare, else its quoted form kept in storage.
// The result is a view, so both value and storage must outlive its use. A blank, '=' or ':' forces
// quotes, which is why the time is always quoted.
std::string_view logfmt_value_storage(std::string_view value, std::string& storage) {
  bool plain = true;
  for (char c : value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) {
      plain = false;
      break;
    }
  }
  if (plain) return value;
  storage = quote(value);
  return storage;
}

void append_pair(std::string& out, std::string_view key, std::string_view value) {
  // Holds the quoted text until the append below has copied it.
  std::string storage;
  if (!out.empty()) out += ' ';
  out += key;
  out += '=';
  out += logfmt_value_storage(value, storage);
}

std::tm local_time(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string clock_timestamp() {
  auto now = std::chrono::system_clock::now();
  // Taken from the same reading of the clock as the seconds, so the two belong together.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm = local_time(std::chrono::system_clock::to_time_t(now));
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

std::string clock_rfc3339() {
  std::tm tm = local_time(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
  std::string zone = "Z";
  if (tm.tm_gmtoff != 0) {
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // -12600 seconds gives -03:30: the sign is set apart above, then 12600 / 3600 is 3 and 210 %
    // 60 is 30.
    zone = fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
}

// One write per line, under a lock, so that no two lines ever mix (a pipe splits writes larger
// than its atomic size). The lock is the process's own, as standard error is.
void emit(std::string_view line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  // write() may take only part of the line, so the loop continues with the rest.
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other error drops the rest of the line without a report to the caller.
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Whether the keyword operator stands at i as a whole word. The characters on both sides are
// checked, so that names such as my_operator or operators do not match.
bool is_operator_at(std::string_view f, std::size_t i) {
  if (f.substr(i, 8) != "operator") return false;
  if (i > 0 && f[i - 1] != ':' && f[i - 1] != ' ') return false;
  char next = i + 8 < f.size() ? f[i + 8] : '\0';
  return !(std::isalnum(static_cast<unsigned char>(next)) || next == '_');
}

// End of an operator name that starts at i: "operator()", "operator<", "operator bool".
std::size_t operator_end(std::string_view f, std::size_t i) {
  std::size_t j = i + 8;
  if (f.substr(j, 2) == "()" || f.substr(j, 2) == "[]") return j + 2;
  // A conversion operator, or one such as operator new: the name runs up to its parameter list.
  if (j < f.size() && f[j] == ' ') {
    while (j < f.size() && f[j] != '(') ++j;
    return j;
  }
  while (j < f.size() && std::string_view("<>=!+-*/%^&|~,").find(f[j]) != std::string_view::npos) ++j;
  return j;
}

// End of the bracket group that opens at i (its closing character included).
std::size_t group_end(std::string_view f, std::size_t i) {
  // One depth serves all bracket kinds, which are not matched against each other.
  int depth = 0;
  for (std::size_t j = i; j < f.size(); ++j) {
    char c = f[j];
    if (c == '<' || c == '(' || c == '[' || c == '{') ++depth;
    else if (c == '>' || c == ')' || c == ']' || c == '}') {
      if (--depth == 0) return j + 1;
    } else if (is_operator_at(f, j)) {
      // Skips the whole operator name, so that the '<' of operator< is not counted as a bracket.
      // The -1 makes up for the ++j of the loop.
      j = operator_end(f, j) - 1;
    }
  }
  // A group that never closes extends to the end of the text.
  return f.size();
}

// Beyond ASCII: C1 controls, the invisible format characters, line and paragraph separators,
// private use and noncharacters are escaped by quote().
bool printable(char32_t cp) {
  if (cp < 0xA0) return false;
  return !(cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0xE000 && cp <= 0xF8FF) || (cp & 0xFFFE) == 0xFFFE);
}

}  // namespace

TextLogger& process_logger() {
  // Process-wide by nature: every module logs through the one logger of the process.
  static TextLogger logger;
  return logger;
}

void TextLogger::write(Level level, std::string_view message, const std::source_location& where) {
  if (configured()) {
    emit(detail::format_line(level, message, where, clock_timestamp()));
  } else if (isatty(STDERR_FILENO)) {
    // The seconds since kProgramStart, cut to whole ones, stand in place of a date.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kProgramStart);
    emit(detail::format_terminal_line(level, message, static_cast<long>(seconds.count())));
  } else {
    emit(detail::format_logfmt_line(level, message, clock_rfc3339()));
  }
}

void Named::error(std::string_view message) const {
  std::string system;
  append_pair(system, "system", system_);
  // format_logfmt_line appends extra as it is, so the separating blank has to be supplied here.
  emit(detail::format_logfmt_line(Level::kError, message, clock_rfc3339(), " " + system));
}

void Named::info(std::string_view) const {}

std::string detail::format_line(Level level, std::string_view message, const std::source_location& where,
                        std::string_view timestamp) {
  std::string out;
  append_level_head(out, level);
  out += fmt::format("[{}]{}:{} {}() ", timestamp, where.file_name(), where.line(),
                     detail::function_display_name(where.function_name()));
  append_padded(out, without_line_end(message));
  out += " \n";
  return out;
}

std::string detail::format_logfmt_line(Level level, std::string_view message, std::string_view time,
                               std::string_view extra) {
  std::string out;
  append_pair(out, "time", time);
  append_pair(out, "level", long_name(level));
  append_pair(out, "msg", without_line_end(message));
  out += extra;
  out += '\n';
  return out;
}

std::string detail::format_terminal_line(Level level, std::string_view message, long seconds_since_start) {
  std::string out;
  append_level_head(out, level);
  // Padded to at least four digits: 75 seconds gives [0075], while larger counts simply grow
  // wider.
  out += fmt::format("[{:04}] ", seconds_since_start);
  append_padded(out, without_line_end(message));
  out += " \n";
  return out;
}

// Works in two passes: the first finds where the qualified name starts, the second copies it
// without bracket groups. "void ns::f<int>(int) const" starts after "void ", copies ns::f, skips
// <int> and (int), and stops at the blank before const.
std::string detail::function_display_name(std::string_view f) {
  if (auto with = f.find(" [with "); with != std::string_view::npos) f = f.substr(0, with);

  // The name starts after the return type: the last blank outside brackets before the
  // parameter list.
  std::size_t start = 0;
  int depth = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (is_operator_at(f, i)) {
      // Jumping over the operator name keeps the blank in "operator bool" from being taken for the
      // end of a return type.
      i = operator_end(f, i) - 1;
    } else if (c == '(' && depth == 0) {
      break;
    } else if (c == '<' || c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == '>' || c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ' ' && depth == 0) {
      // Later blanks overwrite earlier ones, so "static int ns::f()" ends with start at ns.
      start = i + 1;
    }
  }

  std::string out;
  for (std::size_t i = start; i < f.size();) {
    char c = f[i];
    if (is_operator_at(f, i)) {
      std::size_t end = operator_end(f, i);
      out += f.substr(i, end - i);
      i = end;
    } else if (f.substr(i, 13) == "{anonymous}::") {
      // Tested before the general bracket case, which would drop only {anonymous} and leave a
      // doubled "::" behind.
      i += 13;
    } else if (c == '<' || c == '(' || c == '[' || c == '{') {
      std::size_t end = group_end(f, i);
      // A lambda keeps a marker: "ns::f()::<lambda(int)>" becomes ns::f::{lambda}.
      if (f.substr(i, 7) == "<lambda") out += "{lambda}";
      i = end;  // parameters, template arguments and ABI tags are clutter here
    } else if (c == ' ') {
      break;  // qualifiers after the parameter list (" const")
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // A well-formed UTF-8 sequence stays as it is unless it cannot be printed; anything else
    // is written byte by byte.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    char32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    // A continuation byte in leading position has len 0 and fails here; so does a sequence cut off
    // by the end of the text.
    bool valid = len != 0 && c <= 0xF4 && i + len <= text.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      valid = (cc & 0xC0) == 0x80;
      // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 0x29 = 0xE9.
      cp = (cp << 6) | (cc & 0x3F);
    }
    constexpr char32_t kMinForLen[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, surrogates and values past the Unicode range. C0 80 decodes to 0,
    // below the minimum 0x80 for two bytes, and is written as \xc0\x80.
    valid = valid && cp >= kMinForLen[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!valid) {
      out += fmt::format("\\x{:02x}", c);
      // Only the leading byte is consumed; the next one is examined afresh and may begin a valid
      // sequence.
      ++i;
    } else if (!printable(cp)) {
      out += cp > 0xFFFF ? fmt::format("\\U{:08x}", static_cast<unsigned>(cp))
                         : fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
      i += len;
    } else {
      out += text.substr(i, len);
      i += len;
    }
  }
  return out + "\"";
}

namespace detail {
// Formats in scientific form first, to learn the decimal exponent, then again in fixed form if
// that exponent lies in -4 to 5. Both are the shortest text that reads back as v.
std::string plain_float(double v) {
  if (v != v) return "NaN";
  if (v == std::numeric_limits<double>::infinity()) return "+Inf";
  if (v == -std::numeric_limits<double>::infinity()) return "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr);
  int exponent = 0;
  auto e = s.find('e');
  // from_chars accepts a minus sign but no plus, so a '+' is stepped over: "1e+06" is parsed from
  // "06", "1e-05" from "-05".
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exponent);
  // 100000 has exponent 5 and stays plain, while 1000000 becomes 1e+06; 0.0001 stays plain, while
  // 0.00001 becomes 1e-05.
  if (exponent < -4 || exponent >= 6) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}
}  // namespace detail

}  // namespace qarn::log
