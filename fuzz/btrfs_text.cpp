// What the cleaner reads as text: the report of `btrfs filesystem usage --raw`, and the names
// of the configuration entries with the dates they carry.
#include "backend/backuprestore/backuprestore.hpp"
#include "backend/backuprestore/detail/parse.hpp"
#include "fuzz/support.hpp"
#include "libs/log/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qarn::backuprestore;
  using namespace qarn::backuprestore::detail;
  std::string_view input = qarn::fuzz::text(data, size);
  (void)parseSimpleUsage(input, "/mnt/sdb1");
  // Each line as a configuration entry's name, as the cleaner reads them.
  std::size_t pos = 0;
  while (pos <= input.size()) {
    auto nl = input.find('\n', pos);
    std::string_view line = input.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (auto name = savepoint_name(line)) {
      std::string_view n = *name;
      if (auto date = parseBtrbkDate(n.substr(0, n.find('_')))) {
        SavePoint p{.DateStr = *name, .Date = *date};
        (void)qarn::log::plain(p, true);
        qarn::json::Writer w;
        write_json(w, p);
        (void)std::move(w).finish();
      }
    }
    (void)parseBtrbkDate(line);
    (void)parseSize(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return 0;
}
