/*
 * Cuts a request target into its path and query and decodes percent escapes. Cutting works on the
 * undecoded text, so an escaped "?" (%3F) does not start a query. The views returned point into
 * the caller's target and must not outlive it.
 */
#include "libs/web/detail/uri.hpp"

namespace qarn::web::detail {

namespace {

std::string_view without_query(std::string_view target) { return target.substr(0, target.find('?')); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view raw_path(std::string_view target) {
  std::string_view t = without_query(target);
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.size() >= scheme.size() && t.substr(0, scheme.size()) == scheme) {
      t.remove_prefix(scheme.size());
      auto slash = t.find('/');
      return slash == std::string_view::npos ? std::string_view() : t.substr(slash);
    }
  }
  return !t.empty() && t.front() == '/' ? t : std::string_view();
}

std::string_view raw_query(std::string_view target) {
  auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

std::optional<std::string> percent_decode(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist: "%4" has size 2, and 0 + 2 >= 2 rejects it.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F" this is 2 * 16 + 15 = 47, a slash.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace qarn::web::detail
