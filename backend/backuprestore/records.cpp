// The records' JSON forms and their plain forms in log lines.
#include <boost/json/value.hpp>

#include <charconv>
#include <limits>

#include "backend/backuprestore/backuprestore.hpp"

namespace qarn::backuprestore {
namespace {

namespace bj = boost::json;
using std::chrono::sys_seconds;

// Each record's fields once, with JSON key and name: decoding, writing and log lines walk these.
template <class R, class F>
  requires std::is_same_v<std::remove_const_t<R>, SavePoint>
void for_each_field(R& r, F&& f) {
  f("exclusive", "Exclusive", r.Exclusive);
  f("datestr", "DateStr", r.DateStr);
  f("date", "Date", r.Date);
}

template <class R, class F>
  requires std::is_same_v<std::remove_const_t<R>, BackupDisk>
void for_each_field(R& r, F&& f) {
  f("name", "Name", r.Name);
  f("uuid", "UUID", r.UUID);
  f("path", "Path", r.Path);
  f("allocated", "Allocated", r.Allocated);
  f("size", "Size", r.Size);
  f("savepoints", "SavePoints", r.SavePoints);
}

template <class R, class F>
  requires std::is_same_v<R, BtrbkSettings>
void for_each_field(R& r, F&& f) {
  f("target_preserve", "TargetPreserve", r.TargetPreserve);
  f("target_preserve_min", "TargetPreserveMin", r.TargetPreserveMin);
  f("snapshot_create", "SnapshotCreate", r.SnapshotCreate);
}

template <class R, class F>
  requires std::is_same_v<R, BoxIdentity>
void for_each_field(R& r, F&& f) {
  f("name", "Name", r.Name);
  f("boxId", "BoxId", r.BoxId);
}

template <class R, class F>
  requires std::is_same_v<R, BackupDiskonfig>
void for_each_field(R& r, F&& f) {
  f("name", "Name", r.Name);
  f("interval", "Interval", r.Interval);
  f("btrbk", "Btrbk", r.Btrbk);
  f("box", "Box", r.Box);
}

// A qgroup counter: a number, or the same number as a decimal text.
struct Counter {
  std::uint64_t& value;
};

template <class R, class F>
  requires std::is_same_v<R, QGroup>
void for_each_field(R& r, F&& f) {
  f("qgroupid", "QgroupID", r.QgroupID);
  f("referenced", "Referenced", Counter{r.Referenced});
  f("exclusive", "Exclusive", Counter{r.Exclusive});
  f("refer_limit", "ReferLimit", Counter{r.ReferLimit});
  f("excl_limit", "ExclLimit", Counter{r.ExclLimit});
  f("max_refer", "MaxRefer", Counter{r.MaxRefer});
  f("max_excl", "MaxExcl", Counter{r.MaxExcl});
  f("usage", "Usage", Counter{r.Usage});
  f("path", "Path", r.Path);
}

template <class R, class F>
  requires std::is_same_v<R, QGroupShowResult>
void for_each_field(R& r, F&& f) {
  f("qgroup-show", "QGroups", r.QGroups);
}

// ---- decoding ----

using json::read_value;  // texts and integers

// The value under key in the object (nothing when absent), then its typed reading.
template <class T>
Result<void> read_member(const bj::value& obj, std::string_view key, T&& out);

Result<void> read_value(const bj::value& v, std::string_view key, std::uint64_t& out) {
  if (v.is_null()) return {};
  if (v.is_uint64()) out = v.get_uint64();
  else if (v.is_int64() && v.get_int64() >= 0) out = static_cast<std::uint64_t>(v.get_int64());
  else return fail(json::type_error(v, key, "uint64"));
  return {};
}

Result<void> read_value(const bj::value& v, std::string_view key, Counter out) {
  if (!v.is_string()) return read_value(v, key, out.value);
  std::string_view text = v.get_string();
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out.value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return fail(fmt::format("json: cannot unmarshal string {:?} into field \"{}\" of type uint64", text, key));
  return {};
}

Result<sys_seconds> parse_rfc3339(std::string_view s);

Result<void> read_value(const bj::value& v, std::string_view key, sys_seconds& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(json::type_error(v, key, "time"));
  auto t = parse_rfc3339(v.get_string());
  if (!t) return fail(t.error());
  out = *t;
  return {};
}

template <class R>
  requires requires(R& r) { for_each_field(r, [](auto, auto, auto&&) {}); }
Result<void> read_value(const bj::value& v, std::string_view key, R& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return fail(json::type_error(v, key, "object"));
  Result<void> result;
  for_each_field(out, [&](std::string_view k, std::string_view, auto&& field) {
    if (result) result = read_member(v, k, field);
  });
  return result;
}

template <class R>
Result<void> read_value(const bj::value& v, std::string_view key, std::vector<R>& out) {
  return json::read_array(v, key, out, [&](const bj::value& e, R& o) { return read_value(e, key, o); });
}

template <class T>
Result<void> read_member(const bj::value& obj, std::string_view key, T&& out) {
  const bj::value* m = json::find_member(obj.get_object(), key);
  if (!m) return {};
  return read_value(*m, key, out);
}

template <class R>
Result<R> decode_record(const bj::value& v) {
  R r;
  if (auto ok = read_value(v, "", r); !ok) return fail(ok.error());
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
    if (!number(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !number(pos + 4, 2, om) || oh > 23 ||
        om > 59)
      return bad();
    offset_minutes = (s[pos] == '-' ? -1 : 1) * (oh * 60 + om);
    pos += 6;
  } else {
    return bad();
  }
  using namespace std::chrono;
  year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (pos != s.size() || !date.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  return sys_seconds(sys_days(date) + hours(h) + minutes(mi) + seconds(sec) - minutes(offset_minutes));
}

// Date and time of day in UTC as "2024-01-02" + sep + "03:04:00".
std::string utc_text(sys_seconds t, char sep) {
  using namespace std::chrono;
  auto days = floor<std::chrono::days>(t);
  year_month_day date(days);
  hh_mm_ss time(t - days);
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), sep, time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

// ---- plain forms ----

void append_plain(std::string& out, std::int64_t v, bool) { out += std::to_string(v); }
void append_plain(std::string& out, std::uint64_t v, bool) { out += std::to_string(v); }
void append_plain(std::string& out, const std::string& v, bool) { out += v; }
void append_plain(std::string& out, sys_seconds t, bool) { out += utc_text(t, ' ') + " +0000 UTC"; }
void append_plain(std::string& out, const SavePoint& p, bool with_names) { out += plain(p, with_names); }
template <class T>
void append_plain(std::string& out, const std::vector<T>& v, bool with_names) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    append_plain(out, v[i], with_names);
  }
  out += ']';
}

template <class R>
std::string plain_record(const R& r, bool with_names) {
  std::string out = "{";
  bool first = true;
  for_each_field(r, [&](std::string_view, std::string_view name, const auto& field) {
    if (!first) out += ' ';
    first = false;
    if (with_names) out += fmt::format("{}:", name);
    append_plain(out, field, with_names);
  });
  return out + "}";
}

}  // namespace

void write_json(json::Writer& w, const SavePoint& p) {
  w.begin_object();
  w.field("exclusive", p.Exclusive);
  w.field("datestr", p.DateStr);
  w.field("date", utc_text(p.Date, 'T') + "Z");
  w.end_object();
}

void write_json(json::Writer& w, const BackupDisk& d) {
  w.begin_object();
  w.field("name", d.Name);
  w.field("uuid", d.UUID);
  w.field("path", d.Path);
  w.field("allocated", d.Allocated);
  w.field("size", d.Size);
  w.field("savepoints", d.SavePoints);
  w.end_object();
}

Result<std::vector<BackupDisk>> decodeBackupDisks(const bj::value& v) {
  std::vector<BackupDisk> disks;
  if (auto ok = read_value(v, "", disks); !ok) return fail(ok.error());
  return disks;
}

Result<BackupDiskonfig> decodeBackupDiskonfig(const bj::value& v) { return decode_record<BackupDiskonfig>(v); }

Result<QGroupShowResult> decodeQGroupShowResult(const bj::value& v) { return decode_record<QGroupShowResult>(v); }

std::string plain(const SavePoint& p, bool with_names) { return plain_record(p, with_names); }
std::string plain(const BackupDisk& d, bool with_names) { return plain_record(d, with_names); }

}  // namespace qarn::backuprestore
