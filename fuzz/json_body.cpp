// A request body bound with libs/json: the backup cleaner's POST body (a list of disks with their
// savepoints and dates), read, written back and put in a log line; and the typed reads of members
// as a declared record's fields read them, a failure naming a number as the body wrote it.
#include "backend/backuprestore/backuprestore.hpp"
#include "backend/backuprestore/detail/records.hpp"
#include "fuzz/support.hpp"
#include "libs/json/json.hpp"
#include "libs/json/record.hpp"
#include "libs/log/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qarn;
  std::string_view body = fuzz::text(data, size);
  auto parsed = json::parse(body);
  if (!parsed) return 0;

  if (auto disks = backuprestore::detail::decode_backup_disks(*parsed, body)) {
    json::Writer w;
    write_json(w, *disks);
    (void)std::move(w).finish();
    for (const auto& d : *disks) (void)log::plain(d, true);
  }

  // Each typed read over the same members, in each way a failure may be worded.
  std::string s;
  bool b = false;
  std::int64_t i = 0;
  std::uint32_t u = 0;
  double x = 0;
  std::vector<std::string> list;
  std::string messages;
  const json::Source doc{body, &*parsed};
  constexpr json::ReadStyle kStyles[] = {{}, {.dotted_paths = true, .number_text_for_scalars = false}};
  if (const auto* obj = parsed->if_object()) {
    for (const json::ReadStyle& style : kStyles) {
      for (std::string_view key : {"percentage", "speedType", "name", "Path", "list"}) {
        const boost::json::value* m = json::find_member(*obj, key);
        if (!m) continue;
        auto note = [&](Result<void> r) {
          if (!r) messages += r.error().message();
        };
        json::Reader reader(style, "value", doc);
        note(reader.read_member(key, *m, s));
        note(reader.read_member(key, *m, b));
        note(reader.read_member(key, *m, i));
        note(reader.read_member(key, *m, u));
        note(reader.read_member(key, *m, x));
        note(reader.read_member(key, *m, list));
      }
    }
  }
  (void)json::valid_utf8(s);
  json::Writer w;
  w.begin_object();
  w.field("s", s);
  w.field("i", i);
  w.field("x", x);
  w.field("list", list);
  w.field("messages", messages);
  w.end_object();
  (void)std::move(w).finish();
  return 0;
}
