// GET "/uptime": the output of `uptime`, parsed.
#include <charconv>

#include <re2/re2.h>

#include "backend/systeminfo/internal.hpp"
#include "libs/log/log.hpp"

namespace qarn::systeminfo {
namespace {

const RE2 uptimeRegex(
    R"((\d{2}:\d{2}:\d{2}) up\s+(.+?),\s+(\d+)\s+users?,\s+load average:\s+([\d.]+),\s+([\d.]+),\s+([\d.]+))");

// An integer as the whole text, with an optional sign; 0 when it is not one.
std::int64_t integer_or_zero(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty() ? v : 0;
}

double number_or_zero(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty() ? v : 0;
}

std::string_view first_field(std::string_view s) {
  auto b = s.find_first_not_of(" \t\n");
  if (b == std::string_view::npos) return {};
  s.remove_prefix(b);
  return s.substr(0, s.find_first_of(" \t\n"));
}

// Appends a code point as UTF-8.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes one UTF-8 sequence at the start of s; length 0 when it is not valid.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  std::size_t len = c >= 0xF5 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (len == 0 || s.size() < len) return {0, 0};
  char32_t cp = c & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

bool printable(char32_t cp) {
  if (cp < 0xA0) return false;  // C1 controls; ASCII is handled before
  return !(cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0xE000 && cp <= 0xF8FF) || (cp & 0xFFFE) == 0xFFFE);
}

}  // namespace

namespace detail {

std::chrono::minutes parseUptimeDuration(std::string_view duration) {
  std::int64_t minutes = 0;
  for (;;) {
    auto sep = duration.find(", ");
    std::string_view part = duration.substr(0, sep);
    if (part.find("day") != std::string_view::npos) {
      minutes += integer_or_zero(first_field(part)) * 1440;
    } else if (part.find("min") != std::string_view::npos) {
      minutes += integer_or_zero(first_field(part));
    } else if (auto colon = part.find(':'); colon != std::string_view::npos) {
      // The pieces are read as they stand: " 4" (padded hours) counts 0.
      std::string_view rest = part.substr(colon + 1);
      minutes += integer_or_zero(part.substr(0, colon)) * 60 + integer_or_zero(rest.substr(0, rest.find(':')));
    }
    if (sep == std::string_view::npos) break;
    duration.remove_prefix(sep + 2);
  }
  return std::chrono::minutes(minutes);
}

std::string quote(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  while (!text.empty()) {
    unsigned char c = static_cast<unsigned char>(text[0]);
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
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      text.remove_prefix(1);
      continue;
    }
    auto [cp, len] = decode_utf8(text);
    if (len == 0) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
      text.remove_prefix(1);
      continue;
    }
    if (printable(cp)) {
      append_utf8(out, cp);
    } else {
      bool wide = cp > 0xFFFF;
      out += wide ? "\\U" : "\\u";
      for (int shift = wide ? 28 : 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 0xF];
    }
    text.remove_prefix(len);
  }
  out += '"';
  return out;
}

}  // namespace detail

Result<UptimeInfo> ParseUptime(std::string_view output) {
  std::string clock, duration, users, load1, load5, load15;
  if (!RE2::PartialMatch(output, uptimeRegex, &clock, &duration, &users, &load1, &load5, &load15))
    return fail("unexpected uptime format: " + detail::quote(output));
  UptimeInfo u;
  u.Uptime = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                     detail::parseUptimeDuration(duration))
                                     .count());
  u.Users = integer_or_zero(users);
  u.CurrentTime = std::chrono::system_clock::now();
  u.Load1Min = number_or_zero(load1);
  u.Load5Min = number_or_zero(load5);
  u.Load15Min = number_or_zero(load15);
  return u;
}

Result<UptimeInfo> GetUptime() {
  auto output = detail::runCommand({"uptime"});
  if (!output) {
    log::error("Failed to run uptime command: " + output.error().message());
    return fail(output.error());
  }
  auto info = ParseUptime(*output);
  if (!info) log::error("Failed to parse uptime output: " + info.error().message());
  return info;
}

void Uptime(web::Context& c) {
  auto info = GetUptime();
  if (!info) return c.text(500, info.error().message());
  c.json(200, *info);
}

void write_json(json::Writer& w, const UptimeInfo& u) {
  w.begin_object();
  w.field("current_time", u.CurrentTime);
  w.field("uptime", u.Uptime);
  w.field("users", u.Users);
  w.field("load_1_min", u.Load1Min);
  w.field("load_5_min", u.Load5Min);
  w.field("load_15_min", u.Load15Min);
  w.end_object();
}

}  // namespace qarn::systeminfo
