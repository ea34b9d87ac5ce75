// The output of `btrfs --format json qgroup show`, decoded; each group's path as the cleaner
// takes it for a subvolume to delete; and the backup disk's configuration file.
#include "backend/backuprestore/backuprestore.hpp"
#include "backend/backuprestore/detail/parse.hpp"
#include "fuzz/support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qarn::backuprestore;
  std::string_view input = qarn::fuzz::text(data, size);
  if (auto shown = detail::parse_qgroup_show(input)) {
    for (const auto& g : shown->QGroups) {
      (void)detail::subvolume_below("/mnt/sdb1", g.Path);
      (void)g.Path.ends_with("20240102T0304");
    }
  }
  if (auto doc = qarn::json::parse(input)) (void)detail::decode_backup_diskonfig(*doc, input);
  return 0;
}
