#pragma once
// What the tools and the backup feature write, as records, and the decoders of the JSON forms.
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

#include "backend/backuprestore/backuprestore.hpp"
#include "libs/errors/errors.hpp"
#include "libs/json/record.hpp"

namespace qarn::backuprestore::detail {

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

// A qgroup counter: a number, or the same number as a decimal text, since btrfs-progs versions
// print either.
struct Counter {
  static Result<void> read(json::Reader& r, const boost::json::value& v, std::uint64_t& out);
};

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
// value of another type fails, naming a number as text (what v was parsed from) wrote it.
Result<std::vector<BackupDisk>> decode_backup_disks(const boost::json::value& v, std::string_view text);
Result<BackupDiskonfig> decode_backup_diskonfig(const boost::json::value& v, std::string_view text);
Result<QGroupShowResult> decode_qgroup_show_result(const boost::json::value& v, std::string_view text);

}  // namespace qarn::backuprestore::detail
