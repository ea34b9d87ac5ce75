#pragma once
// The block-device lister: what `lsblk --json --bytes --output-all` prints, decoded.
//
// Optional texts are absent when their key is missing or null; a null anywhere else leaves the
// field at its zero value. A value of another JSON type than the field's fails the whole listing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "libs/errors/errors.hpp"
#include "libs/json/fields.hpp"
#include "libs/log/log.hpp"

namespace qarn::lsblk {

struct BlockDevice {
  std::int64_t Alignment = 0;
  bool Dax = false;
  std::vector<std::string> Fsroots;
  std::int64_t Fssize = 0;
  std::string Fstype;
  std::int64_t Fsused = 0;
  std::string FsusePercent;
  std::optional<std::string> Fsver;
  std::string Group;
  std::optional<std::string> Hctl;
  bool Hotplug = false;
  std::string Kname;
  std::optional<std::string> Label;
  std::string MajMin;
  std::string Mode;
  std::optional<std::string> Model;
  std::string Name;
  std::string Owner;
  std::optional<std::string> Partflags;
  std::optional<std::string> Partlabel;
  std::string Parttype;
  std::vector<BlockDevice> Children;
  std::string Parttypename;
  std::string Partuuid;
  std::string Path;
  std::optional<std::string> Pkname;
  std::string Pttype;
  std::string Ptuuid;
  std::int64_t Ra = 0;
  bool Rand = false;
  std::optional<std::string> Rev;
  bool Rm = false;
  bool Ro = false;
  bool Rota = false;
  std::string Sched;
  std::optional<std::string> Serial;
  std::int64_t Size = 0;
  std::int64_t Start = 0;
  std::optional<std::string> State;
  std::string Subsystems;
  std::string Mountpoint;
  std::vector<std::string> Mountpoints;
  std::optional<std::string> Tran;
  std::string Type;
  std::string Uuid;
  std::optional<std::string> Vendor;
  std::string Wwn;
  std::string Zoned;

  bool operator==(const BlockDevice&) const = default;
};

// Runs "lsblk" "--json" "--bytes" "--output-all" followed by args and returns the top-level
// devices (their partitions under Children). The run error or the decoder's error unchanged.
Result<std::vector<BlockDevice>> Lslbk(const std::vector<std::string>& args = {});

// A device in a log line ("{}" or "{:+}"): its field values in braces, with "{:+}" each preceded by
// its name and a colon ("{Alignment:0 Dax:false ...}"); an absent optional text reads <nil>.
constexpr auto record_fields(std::type_identity<BlockDevice>) {
  using R = BlockDevice;
  return json::record(
      "BlockDevice", QARN_FIELD(Alignment, "alignment"), QARN_FIELD(Dax, "dax"), QARN_FIELD(Fsroots, "fsroots"),
      QARN_FIELD(Fssize, "fssize"), QARN_FIELD(Fstype, "fstype"), QARN_FIELD(Fsused, "fsused"),
      QARN_FIELD(FsusePercent, "fsuse%"), QARN_FIELD(Fsver, "fsver"), QARN_FIELD(Group, "group"),
      QARN_FIELD(Hctl, "hctl"), QARN_FIELD(Hotplug, "hotplug"), QARN_FIELD(Kname, "kname"),
      QARN_FIELD(Label, "label"), QARN_FIELD(MajMin, "maj:min"), QARN_FIELD(Mode, "mode"),
      QARN_FIELD(Model, "model"), QARN_FIELD(Name, "name"), QARN_FIELD(Owner, "owner"),
      QARN_FIELD(Partflags, "partflags"), QARN_FIELD(Partlabel, "partlabel"), QARN_FIELD(Parttype, "parttype"),
      QARN_FIELD(Children, "children"), QARN_FIELD(Parttypename, "parttypename"),
      QARN_FIELD(Partuuid, "partuuid"), QARN_FIELD(Path, "path"), QARN_FIELD(Pkname, "pkname"),
      QARN_FIELD(Pttype, "pttype"), QARN_FIELD(Ptuuid, "ptuuid"), QARN_FIELD(Ra, "ra"), QARN_FIELD(Rand, "rand"),
      QARN_FIELD(Rev, "rev"), QARN_FIELD(Rm, "rm"), QARN_FIELD(Ro, "ro"), QARN_FIELD(Rota, "rota"),
      QARN_FIELD(Sched, "sched"), QARN_FIELD(Serial, "serial"), QARN_FIELD(Size, "size"),
      QARN_FIELD(Start, "start"), QARN_FIELD(State, "state"), QARN_FIELD(Subsystems, "subsystems"),
      QARN_FIELD(Mountpoint, "mountpoint"), QARN_FIELD(Mountpoints, "mountpoints"), QARN_FIELD(Tran, "tran"),
      QARN_FIELD(Type, "type"), QARN_FIELD(Uuid, "uuid"), QARN_FIELD(Vendor, "vendor"), QARN_FIELD(Wwn, "wwn"),
      QARN_FIELD(Zoned, "zoned"));
}

}  // namespace qarn::lsblk
