/*
 * Builds JSON text in one growing string, to which each call appends its piece. Every key, value
 * or opening bracket first passes through separate(), which decides whether a comma is due from
 * after_key_ and from first_, a stack with one flag per open container. An unsupported number does
 * not stop the writing: the first error stays in error_, and finish() returns it in place of the
 * text. Callers must pair the begin and end calls and follow each key with exactly one value.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include "libs/json/detail/utf8.hpp"
#include "libs/json/json.hpp"

namespace qarn::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Plain bytes are copied in runs: plain_from marks where the run not yet copied begins, and each
// escape flushes that run before writing itself.
void append_escaped(std::string& out, std::string_view s) {
  out += '"';
  std::size_t plain_from = 0;
  auto flush = [&](std::size_t upto) { out.append(s.data() + plain_from, upto - plain_from); };
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      plain_from = ++i;
      continue;
    }
    std::size_t n = detail::utf8_length(s, i);
    if (n == 0) {
      flush(i);
      out += "\\ufffd";
      plain_from = ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in script code.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The bytes are E2 80 A8 or E2 80 A9; the mask 0xFE above drops the one bit in which they
      // differ.
      flush(i);
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      plain_from = i + 3;
    }
    i += n;
  }
  flush(s.size());
  out += '"';
}

template <class F>
std::string_view nonfinite_name(F v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// Plain decimal inside [1e-6, 1e21), exponent form outside, each in its shortest round-trip
// spelling; a one-digit negative exponent loses its leading zero ("1e-07" -> "1e-7"). Written
// into buf (64 bytes); the length.
template <class F>
std::size_t write_number(char* buf, F v) {
  F a = std::fabs(v);
  // The limits are converted to F, so a float is compared with the float nearest 1e-6. Zero is
  // excluded, or it would be written as 0e+00.
  bool exponent = a != 0 && (a < F(1e-6) || a >= F(1e21));
  auto r = std::to_chars(buf, buf + 64, v, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = r.ptr - buf;
  // "1e-10" is left alone, having a 1 where the zero is tested.
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  return n;
}

template <class F>
void append_number(std::string& out, F v) {
  char buf[64];
  out.append(buf, write_number(buf, v));
}

// v must lie in 0 to 99, as each half becomes a single digit.
void append_two(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

void Writer::fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
}

// A value after a key takes no comma and uses up the flag. Outside any container nothing is
// written. Otherwise the first item clears its container's flag and later ones get a comma.
void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_ += ',';
  first_.back() = false;
}

void Writer::begin_object() {
  separate();
  out_ += '{';
  // Pushed after separate(), which has to see the flag of the enclosing container.
  first_.push_back(true);
}

void Writer::end_object() {
  out_ += '}';
  if (!first_.empty()) first_.pop_back();
}

void Writer::key(std::string_view name) {
  separate();
  append_escaped(out_, name);
  out_ += ':';
  after_key_ = true;
}

void Writer::begin_array() {
  separate();
  out_ += '[';
  first_.push_back(true);
}

void Writer::end_array() {
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
}

void Writer::null() {
  separate();
  out_ += "null";
}

void Writer::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
}

void Writer::integer(std::int64_t v) {
  separate();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::unsigned_integer(std::uint64_t v) {
  separate();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::number(double v) {
  separate();
  if (!std::isfinite(v)) return fail("json: unsupported value: " + std::string(nonfinite_name(v)));
  append_number(out_, v);
}

// Formatted as a float, so 0.1f gives 0.1; widened to double first, it would give
// 0.10000000149011612.
void Writer::number32(float v) {
  separate();
  if (!std::isfinite(v)) return fail("json: unsupported value: " + std::string(nonfinite_name(v)));
  append_number(out_, v);
}

void Writer::string(std::string_view v) {
  separate();
  append_escaped(out_, v);
}

void Writer::time(std::chrono::system_clock::time_point t) {
  separate();
  using namespace std::chrono;
  auto since = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = since / 1'000'000'000;
  std::int64_t frac = since % 1'000'000'000;
  // Division truncates toward zero, so one nanosecond before the epoch gives secs 0 and frac -1;
  // borrowing a second makes that -1 and 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);

  out_ += '"';
  char year[8];
  int year_value = tm.tm_year + 1900;
  auto r = std::to_chars(year, year + sizeof year, year_value);
  // Pads the year to four digits: 987 becomes 0987.
  out_.append(4 - std::min<std::size_t>(4, r.ptr - year), '0');
  out_.append(year, r.ptr);
  out_ += '-';
  append_two(out_, tm.tm_mon + 1);
  out_ += '-';
  append_two(out_, tm.tm_mday);
  out_ += 'T';
  append_two(out_, tm.tm_hour);
  out_ += ':';
  append_two(out_, tm.tm_min);
  out_ += ':';
  append_two(out_, tm.tm_sec);
  if (frac != 0) {
    char digits[9];
    // Filled from the right to keep leading zeros: 42 ms is 042000000, written as .042. As frac is
    // not zero, the trimming below stops at a nonzero digit.
    for (int k = 8; k >= 0; --k, frac /= 10) digits[k] = static_cast<char>('0' + frac % 10);
    int n = 9;
    while (digits[n - 1] == '0') --n;
    out_ += '.';
    out_.append(digits, n);
  }
  long offset_min = tm.tm_gmtoff / 60;
  if (offset_min == 0) {
    out_ += 'Z';
  } else {
    out_ += offset_min < 0 ? '-' : '+';
    // The sign is already written, so the parts come from the absolute value: -210 minutes gives
    // -03:30.
    long a = offset_min < 0 ? -offset_min : offset_min;
    append_two(out_, static_cast<int>(a / 60));
    out_ += ':';
    append_two(out_, static_cast<int>(a % 60));
  }
  out_ += '"';
}

// encoded must be one complete JSON value, since it is appended without escaping.
void Writer::raw(std::string_view encoded) {
  separate();
  out_ += encoded;
}

Result<std::string> Writer::finish() && {
  if (!error_.empty()) return qarn::fail(std::move(error_));
  return std::move(out_);
}

}  // namespace qarn::json
