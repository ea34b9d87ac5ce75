// A request body bound with libs/json: the backup cleaner's POST body (a list of disks with their
// savepoints and dates), read, written back and put in a log line; and the typed member reads.
#include "backend/backuprestore/backuprestore.hpp"
#include "backend/backuprestore/detail/records.hpp"
#include "fuzz/support.hpp"
#include "libs/json/json.hpp"
#include "libs/log/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qarn;
  auto parsed = json::parse(fuzz::text(data, size));
  if (!parsed) return 0;

  if (auto disks = backuprestore::detail::decode_backup_disks(*parsed)) {
    json::Writer w;
    write_json(w, *disks);
    (void)std::move(w).finish();
    for (const auto& d : *disks) (void)log::plain(d, true);
  }

  // Each typed read over the same members, as a route's own record would bind them.
  std::string s;
  bool b = false;
  std::int64_t i = 0;
  double x = 0;
  std::vector<std::string> list;
  for (std::string_view key : {"percentage", "speedType", "name", "Path", "list"}) {
    (void)json::read(*parsed, key, s);
    (void)json::read(*parsed, key, b);
    (void)json::read(*parsed, key, i);
    (void)json::read(*parsed, key, x);
    (void)json::read(*parsed, key, list);
  }
  (void)json::valid_utf8(s);
  json::Writer w;
  w.begin_object();
  w.field("s", s);
  w.field("i", i);
  w.field("x", x);
  w.field("list", list);
  w.end_object();
  (void)std::move(w).finish();
  return 0;
}
