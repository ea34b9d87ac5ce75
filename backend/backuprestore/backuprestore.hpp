#pragma once
// The backup-disk cleaner: finds the backup disks among the block devices, mounts them under
// "/mnt", lists their savepoints with dates and exclusive sizes from the btrfs quota groups,
// and deletes the subvolumes of chosen savepoints. Everything is read from what lsblk, mount
// and btrfs print; nothing is kept between calls, so one BRCleaner serves concurrent requests.
// Failures belong to one disk, savepoint or subvolume: they are logged through the "brcleaner"
// logger and that item is skipped.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "backend/libs/lsblk/lsblk.hpp"
#include "libs/errors/errors.hpp"
#include "libs/json/record.hpp"
#include "libs/log/log.hpp"

namespace qarn::web {
class Group;
}

namespace qarn::backuprestore {

// Where the cleaner mounts a disk: kMountRoot joined with the base name of its device path.
inline constexpr std::string_view kMountRoot = "/mnt";
// On a mounted backup disk.
inline constexpr std::string_view kConfigFile = ".drowsel_microserver_backup.json";
inline constexpr std::string_view kConfigDir = "data/qarn_backup_restore_config";

struct SavePoint {
  std::int64_t Exclusive = 0;  // bytes held only by the savepoint's subvolumes
  std::string DateStr;         // the name taken from the configuration directory
  // Whole seconds: savepoint names carry minutes, and seconds reach any year a name can hold.
  std::chrono::sys_seconds Date{};
};

struct BackupDisk {
  std::string Name;  // from the disk's configuration file
  std::string UUID;
  std::string Path;  // the device path, not the mount point
  std::uint64_t Allocated = 0;
  std::uint64_t Size = 0;
  std::vector<SavePoint> SavePoints;
};

struct BtrbkSettings {
  std::string TargetPreserve;
  std::string TargetPreserveMin;
  std::string SnapshotCreate;
};

struct BoxIdentity {
  std::string Name;
  std::string BoxId;
};

// The configuration file at the root of a backup disk; only Name is used.
struct BackupDiskonfig {
  std::string Name;
  std::string Interval;
  BtrbkSettings Btrbk;
  BoxIdentity Box;
};

struct QGroup {
  std::string QgroupID;
  std::uint64_t Referenced = 0;
  std::uint64_t Exclusive = 0;
  std::uint64_t ReferLimit = 0;
  std::uint64_t ExclLimit = 0;
  std::uint64_t MaxRefer = 0;
  std::uint64_t MaxExcl = 0;
  std::uint64_t Usage = 0;
  std::string Path;
};

struct QGroupShowResult {
  std::vector<QGroup> QGroups;
};

struct BtrfsUsage {
  std::string Path;
  std::uint64_t Size = 0;
  std::uint64_t Used = 0;  // the "Device allocated" figure
};

// ---- JSON and log forms ----

// A savepoint's date: "2024-01-02T03:04:00Z" in JSON (read as any RFC 3339 text, fraction
// digits dropped), "2024-01-02 03:04:00 +0000 UTC" in log lines.
struct UtcSeconds {
  static void write(json::Writer& w, std::chrono::sys_seconds t);
  static Result<void> read(json::Reader& r, const boost::json::value& v, std::chrono::sys_seconds& out);
  static void plain(std::string& out, std::chrono::sys_seconds t);
};

// A qgroup counter: a number, or the same number as a decimal text, since btrfs-progs versions
// print either.
struct Counter {
  static Result<void> read(json::Reader& r, const boost::json::value& v, std::uint64_t& out);
};

constexpr auto record_fields(std::type_identity<SavePoint>) {
  using R = SavePoint;
  return json::record("SavePoint", QARN_FIELD(Exclusive, "exclusive"), QARN_FIELD(DateStr, "datestr"),
                      QARN_FIELD(Date, "date", UtcSeconds));
}

constexpr auto record_fields(std::type_identity<BackupDisk>) {
  using R = BackupDisk;
  return json::record("BackupDisk", QARN_FIELD(Name, "name"), QARN_FIELD(UUID, "uuid"), QARN_FIELD(Path, "path"),
                      QARN_FIELD(Allocated, "allocated"), QARN_FIELD(Size, "size"),
                      QARN_FIELD(SavePoints, "savepoints"));
}

constexpr auto record_fields(std::type_identity<BtrbkSettings>) {
  using R = BtrbkSettings;
  return json::record("BtrbkSettings", QARN_FIELD(TargetPreserve, "target_preserve"),
                      QARN_FIELD(TargetPreserveMin, "target_preserve_min"),
                      QARN_FIELD(SnapshotCreate, "snapshot_create"));
}

constexpr auto record_fields(std::type_identity<BoxIdentity>) {
  using R = BoxIdentity;
  return json::record("BoxIdentity", QARN_FIELD(Name, "name"), QARN_FIELD(BoxId, "boxId"));
}

constexpr auto record_fields(std::type_identity<BackupDiskonfig>) {
  using R = BackupDiskonfig;
  return json::record("BackupDiskonfig", QARN_FIELD(Name, "name"), QARN_FIELD(Interval, "interval"),
                      QARN_FIELD(Btrbk, "btrbk"), QARN_FIELD(Box, "box"));
}

constexpr auto record_fields(std::type_identity<QGroup>) {
  using R = QGroup;
  return json::record("QGroup", QARN_FIELD(QgroupID, "qgroupid"), QARN_FIELD(Referenced, "referenced", Counter),
                      QARN_FIELD(Exclusive, "exclusive", Counter), QARN_FIELD(ReferLimit, "refer_limit", Counter),
                      QARN_FIELD(ExclLimit, "excl_limit", Counter), QARN_FIELD(MaxRefer, "max_refer", Counter),
                      QARN_FIELD(MaxExcl, "max_excl", Counter), QARN_FIELD(Usage, "usage", Counter),
                      QARN_FIELD(Path, "path"));
}

constexpr auto record_fields(std::type_identity<QGroupShowResult>) {
  using R = QGroupShowResult;
  return json::record("QGroupShowResult", QARN_FIELD(QGroups, "qgroup-show"));
}

// Keys matched without regard to case, unknown keys ignored, null leaves a field at zero; a
// value of another type fails.
Result<std::vector<BackupDisk>> decodeBackupDisks(const boost::json::value& v);
Result<BackupDiskonfig> decodeBackupDiskonfig(const boost::json::value& v);
Result<QGroupShowResult> decodeQGroupShowResult(const boost::json::value& v);

// ---- parsing what the tools print ----

// "YYYYMMDDThhmm" in UTC, or "invalid time format, expected YYYYMMDDThhmm" / the time parser's error.
Result<std::chrono::sys_seconds> parseBtrbkDate(std::string_view text);
// The "Device size" and "Device allocated" figures of `btrfs filesystem usage --raw`, or
// "failed to parse size and used values" unless both are non-zero.
Result<BtrfsUsage> parseSimpleUsage(std::string_view output, std::string_view path);
// An unsigned decimal with "," ignored; 0 when it does not parse.
std::uint64_t parseSize(std::string_view text);
// The savepoint name of a configuration entry: between its first "." and the next "." or the
// end ("a.20240102T0304_1.json" -> "20240102T0304_1"); nothing when the name holds no ".".
std::optional<std::string> savepointName(std::string_view entry);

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
std::string mountPointFor(std::string_view device_path);

class BRCleaner {
 public:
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
};

// What POST does with its body: CleanPoints, then QuotaRescan of the device path, for each
// listed disk that is a backup disk now; the others are skipped. Of a disk's savepoints only
// those that its configuration directory lists now (as GET answers them) are cleaned; each
// other non-empty name is logged and skipped.
void cleanListedDisks(const BRCleaner& cleaner, const std::vector<BackupDisk>& disks);

// The backup-disk rule: the UUID holds "1a2ca5", or the label holds "Vexa微服备份盘".
bool isBackupDisk(const lsblk::BlockDevice& device);

// GET and POST "/" on the group (mounted under "/brcleaner"), sharing one BRCleaner. The group
// is a handle, taken by value so that engine.group("/brcleaner") can be passed directly.
void RegisterBackupRestoreCleaner(web::Group group);

}  // namespace qarn::backuprestore
