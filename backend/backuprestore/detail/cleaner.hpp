#pragma once
// The cleaner behind the two routes: its commands, the backup-disk rule and the steps of GET
// and POST.
#include <string>
#include <string_view>
#include <vector>

#include "backend/backuprestore/detail/records.hpp"
#include "backend/libs/lsblk/lsblk.hpp"
#include "libs/log/log.hpp"

namespace qarn::backuprestore::detail {

// Where the cleaner mounts a disk: kMountRoot joined with the base name of its device path.
inline constexpr std::string_view kMountRoot = "/mnt";
// On a mounted backup disk.
inline constexpr std::string_view kConfigFile = ".drowsel_microserver_backup.json";
inline constexpr std::string_view kConfigDir = "data/qarn_backup_restore_config";

// ---- the commands (fixed argument vectors) ----

// EnsureDir(point), then "mount" device point.
Result<void> mount(const std::string& device, const std::string& point);
// "btrfs quota rescan -w path"; error "out: <output> ,<run error>".
Result<void> QuotaRescan(const std::string& path);
// "btrfs --format json qgroup show path"; a failed run's error is its output.
Result<QGroupShowResult> QGroupShow(const std::string& path);
// "btrfs filesystem usage --raw path", read by parseSimpleUsage.
Result<BtrfsUsage> BtrfsFilesystemUsage(const std::string& path);
// "btrfs subvolume delete path"; error "std: <output>, err: <run error>".
Result<void> BtrfsSubvolumeDelete(const std::string& path);

// kMountRoot joined with the last element of the device path.
std::string mount_point_for(std::string_view device_path);

// The backup-disk rule: the UUID holds "1a2ca5", or the label holds "Vexa微服备份盘".
bool is_backup_disk(const lsblk::BlockDevice& device);

class BRCleaner {
 public:
  // Makes the module's named logger; the routes' one cleaner is made once at start.
  BRCleaner();

  // Mounts every backup disk and lists them; the error is always empty.
  Result<std::vector<BackupDisk>> ListBackupDisks() const;
  // Deletes the subvolumes of the disk's savepoints (each named by a non-empty DateStr).
  void CleanPoints(const BackupDisk& disk) const;

  // The devices that the backup-disk rule selects (top-level devices and their direct
  // children); empty when lsblk fails.
  std::vector<lsblk::BlockDevice> loadBackupDisks() const;
  // Mounts each backup disk, then lists them again so that each carries its mount point.
  std::vector<lsblk::BlockDevice> loadMounts() const;
  // The savepoint names of the disk mounted at mountpoint, in byte order of the entries.
  Result<std::vector<std::string>> loadMountedConfigs(const std::string& mountpoint) const;
  // The quota groups whose path ends with suffix; one rescan when the listing fails.
  Result<std::vector<QGroup>> loadQgroupItemsBySuffix(const std::string& mountpoint, std::string_view suffix) const;

  // "brcleaner": every line of the cleaner, at error level.
  const log::Named logger;
};

// What POST does with its body: CleanPoints, then QuotaRescan of the device path, for each
// listed disk that is a backup disk now; the others are skipped. Of a disk's savepoints only
// those that its configuration directory lists now (as GET answers them) are cleaned; each
// other non-empty name is logged and skipped.
void clean_listed_disks(const BRCleaner& cleaner, const std::vector<BackupDisk>& disks);

}  // namespace qarn::backuprestore::detail
