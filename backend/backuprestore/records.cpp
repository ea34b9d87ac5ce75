// The records' JSON forms and their plain forms in log lines, beyond what their declarations give.
#include <boost/json/value.hpp>

#include <charconv>

#include <fmt/format.h>

#include "backend/backuprestore/backuprestore.hpp"
#include "backend/backuprestore/detail/records.hpp"

namespace qarn::backuprestore {
namespace {

namespace bj = boost::json;
using std::chrono::sys_seconds;

// Converts records between JSON values, C++ structs and log text. The decode functions at the end
// all go through decode_record, which applies this one style and passes on the first error. Dates
// are held as UTC seconds: reading goes through parse_rfc3339, which removes the zone offset, and
// both written forms come from utc_text.
constexpr json::ReadStyle kStyle{};

template <class R>
Result<R> decode_record(const bj::value& v, std::string_view text) {
  R r;
  if (auto ok = json::decode(v, text, r, kStyle); !ok) return fail(ok.error());
  return r;
}

// ---- RFC 3339 ----

// Fraction digits are accepted and dropped.
Result<sys_seconds> parse_rfc3339(std::string_view s) {
  auto bad = [&] { return fail(fmt::format("parsing time {:?}: not RFC 3339 text", s)); };
  auto number = [&](size_t at, size_t width, int& out) {
    if (at + width > s.size()) return false;
    for (size_t i = at; i < at + width; ++i)
      if (s[i] < '0' || s[i] > '9') return false;
    std::from_chars(s.data() + at, s.data() + at + width, out);
    return true;
  };
  int y, mo, d, h, mi, sec;
  // Twenty bytes are the 19 of date and time plus at least one for the zone, so the fixed indexes
  // and s[19] below are in range. The || chain stops at the first failure, so no number is used
  // before it is set.
  if (s.size() < 20 || !number(0, 4, y) || s[4] != '-' || !number(5, 2, mo) || s[7] != '-' || !number(8, 2, d) ||
      s[10] != 'T' || !number(11, 2, h) || s[13] != ':' || !number(14, 2, mi) || s[16] != ':' || !number(17, 2, sec))
    return bad();
  size_t pos = 19;
  if (s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return bad();
  }
  int offset_minutes = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The length test must precede s[pos + 3], since the text may end right after the offset's
    // hour.
    if (!number(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !number(pos + 4, 2, om) || oh > 23 ||
        om > 59)
      return bad();
    // Local time is ahead of UTC for a plus sign, so the offset is subtracted at the end:
    // 11:04+08:00 has offset 480 and gives 03:04 UTC.
    offset_minutes = (s[pos] == '-' ? -1 : 1) * (oh * 60 + om);
    pos += 6;
  } else {
    return bad();
  }
  using namespace std::chrono;
  year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Text left after the zone is refused here, as is a leap second written as 60.
  if (pos != s.size() || !date.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  return sys_seconds(sys_days(date) + hours(h) + minutes(mi) + seconds(sec) - minutes(offset_minutes));
}

// Date and time of day in UTC as "2024-01-02" + sep + "03:04:00".
std::string utc_text(sys_seconds t, char sep) {
  using namespace std::chrono;
  // floor, not a truncating cast: for times before 1970 truncation would round up to the next day
  // and leave a negative time of day.
  auto days = floor<std::chrono::days>(t);
  year_month_day date(days);
  hh_mm_ss time(t - days);
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), sep, time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

}  // namespace

void UtcSeconds::write(json::Writer& w, sys_seconds t) { w.string(utc_text(t, 'T') + "Z"); }

Result<void> UtcSeconds::read(json::Reader& r, const bj::value& v, sys_seconds& out) {
  // A null is no error and leaves out as it was.
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(r.mismatch(v, "time", json::Reader::Target::kScalar));
  auto t = parse_rfc3339(v.get_string());
  if (!t) return fail(t.error());
  out = *t;
  return {};
}

void UtcSeconds::plain(std::string& out, sys_seconds t) { out += utc_text(t, ' ') + " +0000 UTC"; }

namespace detail {

// Accepts a JSON number or a text of decimal digits. The text must be consumed whole and fit 64
// bits, so "none", "-1" and "" fail with a mismatch that quotes them.
Result<void> Counter::read(json::Reader& r, const bj::value& v, std::uint64_t& out) {
  if (!v.is_string()) return r.read(v, out);
  std::string_view text = v.get_string();
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return fail(r.mismatch(fmt::format("string {:?}", text), "uint64"));
  return {};
}

Result<std::vector<BackupDisk>> decode_backup_disks(const bj::value& v, std::string_view text) {
  return decode_record<std::vector<BackupDisk>>(v, text);
}

Result<BackupDiskonfig> decode_backup_diskonfig(const bj::value& v, std::string_view text) {
  return decode_record<BackupDiskonfig>(v, text);
}

Result<QGroupShowResult> decode_qgroup_show_result(const bj::value& v, std::string_view text) {
  return decode_record<QGroupShowResult>(v, text);
}

}  // namespace detail

}  // namespace qarn::backuprestore
