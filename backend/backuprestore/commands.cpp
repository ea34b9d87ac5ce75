// The command wrappers: each runs one program with a fixed argument vector.
#include "backend/backuprestore/detail/cleaner.hpp"
#include "backend/backuprestore/detail/parse.hpp"
#include "libs/exec/exec.hpp"
#include "tolqutils/tolqutils.hpp"

namespace qarn::backuprestore::detail {
namespace {

// Standard output and standard error land in one string, so a wrapper can put a tool's complaint
// into its error.
exec::Completed combined(std::vector<std::string> argv) {
  return exec::run({.argv = std::move(argv), .capture = exec::Capture::kCombinedOutput});
}

}  // namespace

// The whole output must be one JSON value: a warning printed around it fails the decoding.
Result<QGroupShowResult> parse_qgroup_show(std::string_view output) {
  auto doc = json::parse_document(output);
  if (!doc) return fail("json: " + doc.error().message());
  // The text goes along with the parsed value because the decoder's errors name a number as the
  // text wrote it.
  return decode_qgroup_show_result(*doc, output);
}

Result<void> mount(const std::string& device, const std::string& point) {
  // The directory has to exist before mount runs; when it cannot be made, no command is started.
  if (auto made = tolqutils::EnsureDir(point); !made) return made;
  return combined({"mount", device, point}).status;
}

Result<void> QuotaRescan(const std::string& path) {
  // With -w the command returns only when the rescan is over, so a listing made next reads the new
  // counts.
  auto done = combined({"btrfs", "quota", "rescan", "-w", path});
  if (!done.status) return fail(Error::wrap("out: " + done.output + " ,", done.status.error()));
  return {};
}

Result<QGroupShowResult> QGroupShow(const std::string& path) {
  // Looked up first so that a missing program gets its own message: a failed run below reports the
  // output alone, without the run error.
  if (auto found = exec::look_path("btrfs"); !found) return fail(found.error());
  auto done = combined({"btrfs", "--format", "json", "qgroup", "show", path});
  if (!done.status) return fail(done.output);
  return parse_qgroup_show(done.output);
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

}  // namespace qarn::backuprestore::detail
