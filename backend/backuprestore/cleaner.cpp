// The cleaner's steps: find, mount and list the backup disks; delete chosen savepoints.
#include <algorithm>
#include <filesystem>
#include <ranges>

#include "backend/backuprestore/detail/cleaner.hpp"
#include "backend/backuprestore/detail/parse.hpp"
#include "libs/log/log.hpp"
#include "tolqutils/tolqutils.hpp"

namespace qarn::backuprestore::detail {
namespace {

// a joined with b by one "/"; b alone when a is empty (then relative to the working directory).
std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (!out.ends_with('/')) out += '/';
  while (b.starts_with('/')) b.remove_prefix(1);
  return out + std::string(b);
}

}  // namespace

Result<std::string> subvolume_below(const std::string& point, std::string_view group_path) {
  bool named = false, dotted = false;
  for (auto part : std::views::split(group_path, '/')) {
    std::string_view element(part.begin(), part.end());
    dotted = dotted || element == "." || element == "..";
    named = named || !element.empty();
  }
  if (!named || dotted) return fail(fmt::format("subvolume path {:?} is not below {}", group_path, point));
  return join(point, group_path);
}

namespace {

// The names of the configuration directory's entries below the mount point, in byte order.
Result<std::vector<std::string>> config_entries(const std::string& mountpoint) {
  namespace fs = std::filesystem;
  std::string dir = join(mountpoint, kConfigDir);
  std::error_code ec;
  std::vector<std::string> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path().filename().string());
  if (ec) return fail("open " + dir + ": " + ec.message());
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The date at the front of a savepoint name.
Result<std::chrono::sys_seconds> date_of(std::string_view name) {
  return parseBtrbkDate(name.substr(0, name.find('_')));
}

// The disk with only those of its named savepoints that the disk lists now, as GET answers them:
// a name of its configuration directory that carries a date. Quota groups are chosen by the end
// of their path, so any other name ("1", the tail of a date) would delete savepoints nobody named.
BackupDisk listed_only(const BackupDisk& disk, const std::string& mountpoint, const log::Named& logger) {
  BackupDisk kept = disk;
  kept.SavePoints.clear();
  std::vector<std::string> listed;
  bool named = std::any_of(disk.SavePoints.begin(), disk.SavePoints.end(), [](auto& p) { return !p.DateStr.empty(); });
  // A disk that is not mounted lists nothing.
  if (named && !mountpoint.empty()) {
    auto entries = config_entries(mountpoint);
    if (!entries) logger.error(log::joined(disk.Path, "savepoints", entries.error()));
    for (const auto& entry : entries.value_or(std::vector<std::string>{})) {
      auto name = savepoint_name(entry);
      if (name && date_of(*name)) listed.push_back(std::move(*name));
    }
  }
  for (const auto& savepoint : disk.SavePoints) {
    // An empty name deletes nothing and is passed on as it is.
    if (savepoint.DateStr.empty() || std::ranges::find(listed, savepoint.DateStr) != listed.end())
      kept.SavePoints.push_back(savepoint);
    else
      logger.error(fmt::format("savepoint {:?} is not listed on disk {}", savepoint.DateStr, disk.Path));
  }
  return kept;
}

}  // namespace

bool is_backup_disk(const lsblk::BlockDevice& device) {
  return device.Uuid.find("1a2ca5") != std::string::npos ||
         (device.Label && device.Label->find("Vexa微服备份盘") != std::string::npos);
}

std::string mount_point_for(std::string_view device_path) {
  while (device_path.size() > 1 && device_path.ends_with('/')) device_path.remove_suffix(1);
  auto base = device_path.substr(device_path.rfind('/') + 1);
  if (base.empty() || base == "." || base == "..") return std::string(kMountRoot);
  return join(kMountRoot, base);
}

BRCleaner::BRCleaner() : logger(tolqutils::Logger("brcleaner")) {}

std::vector<lsblk::BlockDevice> BRCleaner::loadBackupDisks() const {
  auto devices = lsblk::Lslbk();
  if (!devices) {
    logger.error(log::joined("lsblk", devices.error()));
    return {};
  }
  std::vector<lsblk::BlockDevice> disks;
  for (const auto& device : *devices) {
    if (is_backup_disk(device)) disks.push_back(device);
    for (const auto& child : device.Children)
      if (is_backup_disk(child)) disks.push_back(child);
  }
  return disks;
}

std::vector<lsblk::BlockDevice> BRCleaner::loadMounts() const {
  for (const auto& disk : loadBackupDisks()) {
    if (auto mounted = mount(disk.Path, mount_point_for(disk.Path)); !mounted)
      logger.error(log::joined(disk, "mount ,", mounted.error()));
  }
  return loadBackupDisks();
}

Result<std::vector<std::string>> BRCleaner::loadMountedConfigs(const std::string& mountpoint) const {
  auto entries = config_entries(mountpoint);
  if (!entries) return fail(entries.error());
  std::vector<std::string> names;
  for (const auto& entry : *entries) {
    if (auto name = savepoint_name(entry)) names.push_back(std::move(*name));
    else logger.error(fmt::format("load mounted config {} \n", entry));
  }
  return names;
}

Result<std::vector<QGroup>> BRCleaner::loadQgroupItemsBySuffix(const std::string& mountpoint,
                                                              std::string_view suffix) const {
  auto doc = QGroupShow(mountpoint);
  if (!doc) {
    // Counters left inconsistent (for example after a deletion) make the listing fail until
    // a rescan has run.
    if (auto rescanned = QuotaRescan(mountpoint); !rescanned) return fail(rescanned.error());
    doc = QGroupShow(mountpoint);
    if (!doc) return fail(doc.error());
  }
  std::vector<QGroup> groups;
  for (auto& group : doc->QGroups)
    if (group.Path.ends_with(suffix)) groups.push_back(std::move(group));
  return groups;
}

Result<std::vector<BackupDisk>> BRCleaner::ListBackupDisks() const {
  std::vector<BackupDisk> result;
  for (const auto& disk : loadMounts()) {
    const std::string& m = disk.Mountpoint;

    boost::json::value config_json;
    Result<BackupDiskonfig> config = fail(Error());
    if (auto read = tolqutils::FileToJSON(join(m, kConfigFile), config_json); !read) config = fail(read.error());
    // The file's text stays inside FileToJSON: a number found is named in the writer's form.
    else config = decode_backup_diskonfig(config_json, {});
    if (!config) {
      logger.error(fmt::format("cant read {:+}, {} file, {} \n", disk, kConfigFile, config.error().message()));
      continue;
    }

    auto names = loadMountedConfigs(m);
    if (!names) {
      logger.error(log::joined(disk, "savepoints", names.error()));
      continue;
    }

    std::vector<SavePoint> points;
    for (const auto& c : *names) {
      auto groups = loadQgroupItemsBySuffix(m, c);
      if (!groups) {
        logger.error(fmt::format("{},err:{}", m, groups.error().message()));
        continue;
      }
      std::int64_t exclusive = 0;
      for (const auto& g : *groups) exclusive += static_cast<std::int64_t>(g.Exclusive);
      auto date = date_of(c);
      if (!date) {
        logger.error(log::joined("parse btrbk date", c, date.error()));
        continue;
      }
      points.push_back({.Exclusive = exclusive, .DateStr = c, .Date = *date});
    }

    auto usage = BtrfsFilesystemUsage(m);
    if (!usage) {
      logger.error(fmt::format("{:+}, cant get btrfs filesystem usage, {}", disk, usage.error().message()));
      continue;
    }
    result.push_back({.Name = config->Name,
                      .UUID = disk.Uuid,
                      .Path = disk.Path,
                      .Allocated = usage->Used,
                      .Size = usage->Size,
                      .SavePoints = std::move(points)});
  }
  return result;
}

void BRCleaner::CleanPoints(const BackupDisk& disk) const {
  const std::string point = mount_point_for(disk.Path);
  for (const auto& savepoint : disk.SavePoints) {
    if (savepoint.DateStr.empty()) continue;
    auto groups = loadQgroupItemsBySuffix(point, savepoint.DateStr);
    if (!groups) {
      logger.error(fmt::format("failed to get qgroups, {:+}, {} ", savepoint, groups.error().message()));
      continue;
    }
    for (const auto& group : *groups) {
      auto path = subvolume_below(point, group.Path);
      auto deleted = path ? BtrfsSubvolumeDelete(*path) : fail(path.error());
      if (!deleted) logger.error(fmt::format("btrfs subvolume delete {}", deleted.error().message()));
    }
  }
}

void clean_listed_disks(const BRCleaner& cleaner, const std::vector<BackupDisk>& disks) {
  // Only disks that are backup disks now are touched, whatever the body claims.
  auto current = cleaner.loadBackupDisks();
  for (const auto& disk : disks) {
    auto now = std::find_if(current.begin(), current.end(), [&](const auto& d) { return d.Path == disk.Path; });
    if (now == current.end()) continue;
    cleaner.CleanPoints(listed_only(disk, now->Mountpoint, cleaner.logger));
    if (auto rescanned = QuotaRescan(disk.Path); !rescanned)
      log::error(fmt::format("quota rescan {}, {}", disk, rescanned.error().message()));
  }
}

}  // namespace qarn::backuprestore::detail
