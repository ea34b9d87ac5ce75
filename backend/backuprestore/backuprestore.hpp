#pragma once
// The backup-disk cleaner: finds the backup disks among the block devices, mounts them under
// "/mnt", lists their savepoints with dates and exclusive sizes from the btrfs quota groups,
// and deletes the subvolumes of chosen savepoints. Everything is read from what lsblk, mount
// and btrfs print; nothing is kept between calls, so one BRCleaner serves concurrent requests.
// Failures belong to one disk, savepoint or subvolume: they are logged through the "brcleaner"
// logger and that item is skipped.
#include <chrono>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

#include "libs/errors/errors.hpp"
#include "libs/json/record.hpp"

namespace qarn::web {
class Group;
}

namespace qarn::backuprestore {

// ---- the routes' JSON: GET answers a list of BackupDisk, POST reads one ----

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

// A savepoint's date: "2024-01-02T03:04:00Z" in JSON (read as any RFC 3339 text, fraction
// digits dropped), "2024-01-02 03:04:00 +0000 UTC" in log lines.
struct UtcSeconds {
  static void write(json::Writer& w, std::chrono::sys_seconds t);
  static Result<void> read(json::Reader& r, const boost::json::value& v, std::chrono::sys_seconds& out);
  static void plain(std::string& out, std::chrono::sys_seconds t);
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

// GET and POST "/" on the group (mounted under "/brcleaner"), sharing one BRCleaner made here,
// once, with the module's logger. The group is a handle, taken by value so that
// engine.group("/brcleaner") can be passed directly.
void RegisterBackupRestoreCleaner(web::Group group);

}  // namespace qarn::backuprestore
