// Reading what the tools and the backup feature write: dates in savepoint names, the usage
// report, configuration entry names.
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "backend/backuprestore/detail/parse.hpp"

namespace qarn::backuprestore::detail {
namespace {

// Turns usage reports, date texts and entry names into values, keeping no state between calls. A
// report goes line by line through trim and fields to parseSize, which answers 0 for a bad number,
// so the whole report fails if either figure ends as 0. The date reader instead names the first
// element that fails. The blanks include \r, so CRLF line ends do no harm.
constexpr std::string_view kBlanks = " \t\n\v\f\r";

std::string_view trim(std::string_view s) {
  auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  while (true) {
    auto start = line.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) return out;
    line.remove_prefix(start);
    auto end = line.find_first_of(kBlanks);
    out.push_back(line.substr(0, end));
    if (end == std::string_view::npos) return out;
    line.remove_prefix(end);
  }
}

}  // namespace

Result<std::chrono::sys_seconds> parseBtrbkDate(std::string_view text) {
  // With exactly 13 bytes, every offset in kElements and text[8] below is in range.
  if (text.size() != 13) return fail("invalid time format, expected YYYYMMDDThhmm");
  // The layout's elements: where each starts in the text, its width and its name in the layout.
  struct Element {
    size_t at, width;
    std::string_view layout;
  };
  static constexpr Element kElements[] = {{0, 4, "2006"}, {4, 2, "01"}, {6, 2, "02"}, {9, 2, "15"}, {11, 2, "04"}};
  int values[5] = {};
  for (int i = 0; i < 5; ++i) {
    const auto& e = kElements[i];
    // Checked just before the hour, so errors come out in text order: 2024010x_0304 is reported
    // for its day, not its underscore.
    if (i == 3 && text[8] != 'T')
      return fail(fmt::format("parsing time \"{}\" as \"20060102T1504\": cannot parse \"{}\" as \"T\"", text, text.substr(8)));
    auto digits = text.substr(e.at, e.width);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), values[i]);
    // from_chars stops at the first non-digit and accepts a leading minus, so without these checks
    // 0x would pass as 0 and -1 as a value.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.front() == '-' || digits.front() == '+')
      return fail(fmt::format("parsing time \"{}\" as \"20060102T1504\": cannot parse \"{}\" as \"{}\"", text,
                              text.substr(e.at), e.layout));
  }
  auto out_of_range = [&](std::string_view what) {
    return fail(fmt::format("parsing time \"{}\": {} out of range", text, what));
  };
  using namespace std::chrono;
  if (values[1] < 1 || values[1] > 12) return out_of_range("month");
  year_month_day date{year(values[0]), month(static_cast<unsigned>(values[1])), day(static_cast<unsigned>(values[2]))};
  // The month is already known to be good, so this fails for the day alone: 0, or past the month's
  // end as in 20230229.
  if (!date.ok()) return out_of_range("day");
  if (values[3] > 23) return out_of_range("hour");
  if (values[4] > 59) return out_of_range("minute");
  return sys_seconds(sys_days(date) + hours(values[3]) + minutes(values[4]));
}

// Commas are dropped wherever they stand, so 1,0,0,0 gives 1000. Empty, signed, padded or
// overflowing text gives 0, the same as a real 0.
std::uint64_t parseSize(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c != ',') digits += c;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

Result<BtrfsUsage> parseSimpleUsage(std::string_view output, std::string_view path) {
  BtrfsUsage usage{.Path = std::string(path)};
  size_t pos = 0;
  while (pos <= output.size()) {
    auto end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = trim(output.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;
    auto f = fields(line);
    // A figure line cut short has no third field to read; it sets nothing.
    if (f.size() < 3) continue;
    // The label's two words are fields 0 and 1, so the figure is f[2]. A repeated line overwrites
    // the earlier figure.
    if (line.starts_with("Device size")) usage.Size = parseSize(f[2]);
    else if (line.starts_with("Device allocated")) usage.Used = parseSize(f[2]);
  }
  if (usage.Size == 0 || usage.Used == 0) return fail("failed to parse size and used values");
  return usage;
}

// Takes what lies between the first dot and the next one, or the end: a.20240102T0304_1.json gives
// 20240102T0304_1. Without a dot there is no name, while "a." gives an empty one.
std::optional<std::string> savepoint_name(std::string_view entry) {
  auto first = entry.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto rest = entry.substr(first + 1);
  return std::string(rest.substr(0, rest.find('.')));
}

}  // namespace qarn::backuprestore::detail
