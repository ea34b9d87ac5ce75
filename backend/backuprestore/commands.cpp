// The command wrappers: each runs one program with a fixed argument vector.
#include "backend/backuprestore/backuprestore.hpp"
#include "libs/exec/exec.hpp"
#include "tolqutils/tolqutils.hpp"

namespace qarn::backuprestore {
namespace {

exec::Completed combined(std::vector<std::string> argv) {
  return exec::run({.argv = std::move(argv), .capture = exec::Capture::combined_output});
}

// The whole output must be one JSON value: a warning printed around it fails the decoding.
Result<boost::json::value> parse_whole(std::string_view text) {
  auto v = json::parse_document(text);
  if (!v) return fail("json: " + v.error().message());
  return v;
}

}  // namespace

Result<void> mount(const std::string& device, const std::string& point) {
  if (auto made = tolqutils::EnsureDir(point); !made) return made;
  return combined({"mount", device, point}).status;
}

Result<void> QuotaRescan(const std::string& path) {
  auto done = combined({"btrfs", "quota", "rescan", "-w", path});
  if (!done.status) return fail(Error::wrap("out: " + done.output + " ,", done.status.error()));
  return {};
}

Result<QGroupShowResult> QGroupShow(const std::string& path) {
  if (auto found = exec::look_path("btrfs"); !found) return fail(found.error());
  auto done = combined({"btrfs", "--format", "json", "qgroup", "show", path});
  if (!done.status) return fail(done.output);
  auto doc = parse_whole(done.output);
  if (!doc) return fail(doc.error());
  return decodeQGroupShowResult(*doc);
}

Result<BtrfsUsage> BtrfsFilesystemUsage(const std::string& path) {
  if (auto found = exec::look_path("btrfs"); !found) return fail(found.error());
  auto done = combined({"btrfs", "filesystem", "usage", "--raw", path});
  if (!done.status) return fail(done.output);
  return parseSimpleUsage(done.output, path);
}

Result<void> BtrfsSubvolumeDelete(const std::string& path) {
  auto done = combined({"btrfs", "subvolume", "delete", path});
  if (!done.status) return fail(Error::wrap("std: " + done.output + ", err: ", done.status.error()));
  return {};
}

}  // namespace qarn::backuprestore
