// GET "/uptime": the output of `uptime`, parsed.
#include <charconv>
#include <limits>
#include <optional>

#include <re2/re2.h>

#include "backend/systeminfo/detail/uptime.hpp"
#include "backend/systeminfo/systeminfo.hpp"
#include "libs/exec/exec.hpp"
#include "libs/log/log.hpp"

namespace qarn::systeminfo {
namespace {

// An integer as the whole text, with an optional sign; 0 when it is not one.
std::int64_t integer_or_zero(std::string_view s) {
  // from_chars reads a minus sign but refuses a plus, so the plus is taken off first.
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Text left over after the number, as in "5x", gives 0, and so does a value outside 64 bits.
  return ec == std::errc() && end == s.data() + s.size() && !s.empty() ? v : 0;
}

double number_or_zero(std::string_view s) {
  double v = 0;
  // The fixed format takes no exponent: "1e3" stops at the "e" and, like "1.2.3", counts as 0.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty() ? v : 0;
}

std::string_view trim_blanks(std::string_view s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::string_view first_field(std::string_view s) {
  auto b = s.find_first_not_of(" \t\n");
  if (b == std::string_view::npos) return {};
  s.remove_prefix(b);
  // Without a later blank find_first_of gives npos, and substr then takes the whole rest.
  return s.substr(0, s.find_first_of(" \t\n"));
}

}  // namespace

namespace detail {

// Sums the parts between ", " separators: "3 days,  4:05" gives 3 * 1440 + 4 * 60 + 5 = 4565. A
// part of no known form adds nothing, so an empty text is 0 minutes rather than a failure.
std::optional<std::chrono::minutes> parseUptimeDuration(std::string_view duration) {
  // A sum that leaves the range of the minutes, or of their seconds, is no uptime.
  constexpr std::int64_t kMaxMinutes = std::numeric_limits<std::int64_t>::max() / 60;
  std::int64_t minutes = 0;
  // Returns false when the product or the new sum leaves 64 bits; the caller must then give up,
  // since the total is no longer usable.
  auto add = [&minutes](std::int64_t value, std::int64_t unit) {
    std::int64_t product = 0;
    return !__builtin_mul_overflow(value, unit, &product) && !__builtin_add_overflow(minutes, product, &minutes);
  };
  for (;;) {
    auto sep = duration.find(", ");
    std::string_view part = duration.substr(0, sep);
    if (part.find("day") != std::string_view::npos) {
      if (!add(integer_or_zero(first_field(part)), 1440)) return std::nullopt;
    } else if (part.find("min") != std::string_view::npos) {
      if (!add(integer_or_zero(first_field(part)), 1)) return std::nullopt;
    } else if (auto colon = part.find(':'); colon != std::string_view::npos) {
      // After a day count, `uptime` pads single-digit hours with a blank ("3 days,  4:05").
      std::string_view rest = part.substr(colon + 1);
      // The hours need the trim because from_chars skips no blanks: " 4" would otherwise read as
      // 0. The minutes end at a second colon, if there is one, and are not trimmed.
      if (!add(integer_or_zero(trim_blanks(part.substr(0, colon))), 60) ||
          !add(integer_or_zero(rest.substr(0, rest.find(':'))), 1))
        return std::nullopt;
    }
    if (sep == std::string_view::npos) break;
    // Only the comma and one blank are removed, so a padded hour still begins with a blank in the
    // next round.
    duration.remove_prefix(sep + 2);
  }
  // Checked on the final total, in both directions, so that ParseUptime can multiply the minutes
  // by 60 without overflow.
  if (minutes > kMaxMinutes || minutes < -kMaxMinutes) return std::nullopt;
  return std::chrono::minutes(minutes);
}

}  // namespace detail

Result<UptimeInfo> State::ParseUptime(std::string_view output) const {
  std::string clock, duration, users, load1, load5, load15;
  // The captures are filled by position, so the order of these six strings must stay that of the
  // pattern's groups. A partial match lets other text, such as the final newline, surround the
  // matched part.
  if (!RE2::PartialMatch(output, *uptimeRegex, &clock, &duration, &users, &load1, &load5, &load15))
    return fail("unexpected uptime format: " + log::quote(output));
  auto minutes = detail::parseUptimeDuration(duration);
  if (!minutes) return fail("unexpected uptime format: " + log::quote(output));
  UptimeInfo u;
  u.Uptime = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(*minutes).count());
  // Unreadable counts and loads become 0 here; only a failed match or a duration out of range
  // makes the whole parse fail.
  u.Users = integer_or_zero(users);
  u.CurrentTime = std::chrono::system_clock::now();
  u.Load1Min = number_or_zero(load1);
  u.Load5Min = number_or_zero(load5);
  u.Load15Min = number_or_zero(load15);
  return u;
}

Result<UptimeInfo> State::GetUptime() const {
  auto done = exec::run({.argv = {"uptime"}});
  if (!done.status) {
    log::error("Failed to run uptime command: " + done.status.error().message());
    return fail(done.status.error());
  }
  auto info = ParseUptime(done.output);
  // Both failures are logged in this method, which is why the handler only passes the message on
  // with status 500.
  if (!info) log::error("Failed to parse uptime output: " + info.error().message());
  return info;
}

web::Handler uptime(State& state) {
  return [&state](web::Context& c) {
    auto info = state.GetUptime();
    if (!info) return c.text(500, info.error().message());
    c.json(200, *info);
  };
}

}  // namespace qarn::systeminfo
