// The output of `lsblk --json --bytes --output-all`, decoded and put in a log line, and the
// backup-disk rule and mount point taken from each device.
#include "backend/backuprestore/backuprestore.hpp"
#include "backend/backuprestore/detail/cleaner.hpp"
#include "backend/libs/lsblk/detail/parse.hpp"
#include "backend/libs/lsblk/lsblk.hpp"
#include "fuzz/support.hpp"

namespace {

void visit(const qarn::lsblk::BlockDevice& d) {
  (void)qarn::log::plain(d, true);
  (void)qarn::backuprestore::detail::is_backup_disk(d);
  (void)qarn::backuprestore::detail::mount_point_for(d.Path);
  for (const auto& child : d.Children) visit(child);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto devices = qarn::lsblk::detail::parse_block_devices(qarn::fuzz::text(data, size));
  if (!devices) return 0;
  for (const auto& d : *devices) visit(d);
  return 0;
}
