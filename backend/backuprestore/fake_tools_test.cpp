// The cleaner's steps against stand-ins for lsblk, mount and btrfs on PATH: the failures that
// the real tools do not produce on demand, and the exact commands run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "backend/backuprestore/backuprestore.hpp"
#include "backend/backuprestore/detail/cleaner.hpp"
#include "backend/backuprestore/detail/parse.hpp"
#include "libs/web/web.hpp"
#include "tests/support/headers.hpp"
#include "tests/support/serve.hpp"
#include "tests/support/temp_dir.hpp"

namespace qarn::backuprestore {
namespace {

using namespace detail;

namespace fs = std::filesystem;
using namespace std::chrono;

using testsupport::slurp;

class BrcleanerFakeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    disk_ = dir_ / "disk";
    fs::create_directories(disk_ / kConfigDir);
    // The temporary directory's own suffix goes into the device name: "brcleaner_fake-XYZ" gives
    // "/dev/qarn-fake-XYZ" and the mount point "/mnt/qarn-fake-XYZ". Two tests with different
    // directories so never share a directory under /mnt.
    device_ = "/dev/qarn-fake-" + dir_.filename().string().substr(std::string("brcleaner_fake-").size());
    point_ = mount_point_for(device_);

    // The .rc file is absent by default, which gives exit code 0; a test writes it to make the
    // tool fail. The JSON is printed in both cases.
    tool("lsblk", "cat @D@/lsblk.json\nexit $(cat @D@/lsblk.rc 2>/dev/null || echo 0)");
    // Nothing is really mounted, so point_ stays an empty directory. The listing reads disk_
    // instead, because lsblk.json reports that as the mount point; only paths built from the
    // device name lead to point_.
    tool("mount", "exit $(cat @D@/mount.rc 2>/dev/null || echo 0)");
    // The failure counter goes down by one with each failed listing: "1" fails the first and lets
    // the second through. In the mode "warning" the exit code is 0 but a line precedes the JSON;
    // another mode prints an error and exits 1. Deleting a path that contains "fail" is refused.
    tool("btrfs", R"sh(case "$*" in
"--format json qgroup show "*)
  n=$(cat @D@/qgroup.failures 2>/dev/null || echo 0)
  if [ "$n" -gt 0 ]; then
    echo $((n-1)) > @D@/qgroup.failures
    if [ "$(cat @D@/qgroup.failmode)" = warning ]; then
      echo "WARNING: qgroup data inconsistent, rescan recommended"; cat @D@/qgroup.json; exit 0
    fi
    echo "ERROR: cannot list qgroups"; exit 1
  fi
  cat @D@/qgroup.json ;;
"quota rescan -w "*) echo "quota rescan started"; exit $(cat @D@/rescan.rc 2>/dev/null || echo 0) ;;
"filesystem usage --raw "*) cat @D@/usage.txt ;;
"subvolume delete "*)
  case "$3" in *fail*) echo "ERROR: Could not destroy subvolume/snapshot: Operation not permitted"; exit 1 ;; esac
  echo "Delete subvolume (no-commit): '$3'" ;;
esac)sh");

    // One device matches by UUID and is already mounted. Its child does not match, and the
    // grandchild has the backup label but lies a level too deep for the rule, so a listing yields
    // exactly one disk.
    write("lsblk.json", R"({"blockdevices": [
        {"name": "fake", "path": "@DEVICE@", "uuid": "aa-1a2ca5-bb", "label": null, "mountpoint": "@DISK@", "children": [
          {"name": "part", "path": "/dev/qarn-not-a-backup", "label": "data", "children": [
            {"name": "deep", "path": "/dev/qarn-grandchild", "label": "Vexa微服备份盘"}]}]},
        {"name": "other", "path": "/dev/qarn-other", "uuid": "nope", "label": "other"}]})");
    // Text after the JSON value must not spoil this file, unlike the qgroup output, which has to
    // be one JSON value as a whole.
    write(disk_ / kConfigFile, R"({"name": "家里的备份", "interval": "daily",
        "btrbk": {"target_preserve": "14d", "target_preserve_min": "1d", "snapshot_create": "always"},
        "box": {"name": "box", "boxId": "b-1"}} trailing text is ignored)");
    // Of these entries only the first gives a savepoint: "note" holds no ".", "2024-01-02" has the
    // wrong form and "20241302T0304" has month 13.
    for (auto entry : {"a.20240102T0304_1.json", "note", "x.2024-01-02", "x.20241302T0304"})
      write(disk_ / kConfigDir / entry, "{}");
    // A directory counts as an entry just like a file, so this one gives the second savepoint.
    fs::create_directory(disk_ / kConfigDir / "b.20240102T0304");
    // Counters appear both as text and as numbers. The suffix "20240102T0304" selects groups 0/256
    // and 0/257, 1000 + 2000 = 3000 exclusive bytes; 0/258 ends with "_1" and belongs to the other
    // savepoint with its 300.
    write("qgroup.json", R"({"__header": {"version": "1"}, "qgroup-show": [
        {"qgroupid": "0/5", "referenced": "16384", "exclusive": "16384", "path": ""},
        {"qgroupid": "0/256", "referenced": "1000", "exclusive": "1000", "path": "snaps/home.20240102T0304"},
        {"qgroupid": "0/257", "referenced": 2000, "exclusive": 2000, "path": "snaps/root.20240102T0304"},
        {"qgroupid": "0/258", "referenced": "300", "exclusive": "300", "path": "snaps/home.20240102T0304_1"}]})");
    // The comma checks that "1,000" is read as 1000.
    write("usage.txt", "Overall:\n    Device size:\t\t 1,000\n    Device allocated:\t\t 200\n");
  }

  void TearDown() override {
    std::error_code ignored;
    // Removes the directory only while it is empty, and the error code keeps a failure from
    // throwing.
    fs::remove(point_, ignored);  // the empty directory that mount() made
  }

  static void replace_all(std::string& text, std::string_view from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text is not replaced again.
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  }

  void tool(const std::string& name, std::string body) {
    replace_all(body, "@D@", dir_.string());
    // The call is recorded before the body runs, so a tool that exits with an error is in the list
    // too. "$*" joins the arguments with single spaces, hence the plain strings that the tests
    // compare.
    std::ofstream(dir_ / "bin" / name) << "#!/bin/sh\necho \"" << name << " $*\" >> " << (dir_ / "calls").string()
                                       << "\n" << body << "\n";
    // The owner needs the execute bit, or the lookup on PATH would pass over the script.
    fs::permissions(dir_ / "bin" / name, fs::perms::owner_all);
  }

  // A relative name lands in dir_, an absolute one is used as it is. The old content is replaced,
  // so a test can override what SetUp wrote. device_ and disk_ must be set before the first call,
  // since their values go into the text.
  void write(const fs::path& file, std::string text) {
    replace_all(text, "@DEVICE@", device_);
    replace_all(text, "@DISK@", disk_.string());
    std::ofstream(file.is_absolute() ? file : dir_ / file) << text;
  }

  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    std::istringstream in(slurp(dir_ / "calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Runs f with standard error captured; returns what was logged.
  template <class F>
  std::string logged(F&& f) {
    ::testing::internal::CaptureStderr();
    f();
    return ::testing::internal::GetCapturedStderr();
  }

  std::string lsblk_call() const { return "lsblk --json --bytes --output-all"; }
  std::string show_call(const std::string& at) const { return "btrfs --format json qgroup show " + at; }

  testsupport::TempDir tmp_{"brcleaner_fake"};
  // The order of these members matters: dir_ is read from tmp_ and path_ is built from dir_, and
  // members are initialised in the order of their declaration.
  const fs::path dir_ = tmp_.path();
  testsupport::ScopedEnv path_{"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"};
  fs::path disk_;
  std::string device_, point_;
  BRCleaner cleaner_;
};

sys_seconds utc(int y, unsigned mo, unsigned d, int h, int mi) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi);
}

// The parameter is the text for qgroup.failmode, so the same expectations hold for both kinds of
// failure.
class BrcleanerFailedListing : public BrcleanerFakeTools, public ::testing::WithParamInterface<const char*> {};

// Both ways a listing fails: a non-zero exit, and a warning around the JSON that spoils it.
TEST_P(BrcleanerFailedListing, ListsTheDiskAfterOneRescan) {
  // One failure only: the first listing takes the counter to 0, and the listing after the rescan
  // succeeds.
  write("qgroup.failures", "1");
  write("qgroup.failmode", GetParam());
  std::vector<BackupDisk> disks;
  std::string log = logged([&] { disks = cleaner_.ListBackupDisks().value(); });

  ASSERT_EQ(disks.size(), 1u) << log;
  const BackupDisk& d = disks[0];
  EXPECT_EQ(d.Name, "家里的备份");
  EXPECT_EQ(d.UUID, "aa-1a2ca5-bb");
  EXPECT_EQ(d.Path, device_);
  EXPECT_EQ(d.Size, 1000u);
  EXPECT_EQ(d.Allocated, 200u);
  ASSERT_EQ(d.SavePoints.size(), 2u) << log;
  // The order follows the entry names, "a.20240102T0304_1.json" before "b.20240102T0304", not the
  // savepoint names.
  EXPECT_EQ(d.SavePoints[0].DateStr, "20240102T0304_1");
  EXPECT_EQ(d.SavePoints[0].Exclusive, 300);
  // The "_1" is no part of the time: both savepoints carry the same date and differ only in
  // DateStr.
  EXPECT_EQ(d.SavePoints[0].Date, utc(2024, 1, 2, 3, 4));
  EXPECT_EQ(d.SavePoints[1].DateStr, "20240102T0304");
  EXPECT_EQ(d.SavePoints[1].Exclusive, 3000);
  EXPECT_EQ(d.SavePoints[1].Date, utc(2024, 1, 2, 3, 4));

  const std::string m = disk_.string();
  // lsblk runs twice because the mount points are read again after mounting. Each of the four
  // names then gets its own listing, even the two whose date is refused, while "note" has no name
  // and causes none. The usage is asked for once, at the end.
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         lsblk_call(), "mount " + device_ + " " + point_, lsblk_call(),
                         show_call(m), "btrfs quota rescan -w " + m, show_call(m),  // 20240102T0304_1
                         show_call(m), show_call(m), show_call(m),  // 20240102T0304, 2024-01-02, 20241302T0304
                         "btrfs filesystem usage --raw " + m}));
  EXPECT_TRUE(fs::is_directory(point_));
  EXPECT_NE(log.find("system=brcleaner"), std::string::npos) << log;
  EXPECT_NE(log.find("load mounted config note"), std::string::npos) << log;
  // A wrong form and an impossible date fail at different points: the first gets the message about
  // the expected form, the second the time parser's error.
  EXPECT_NE(log.find("parse btrbk date 2024-01-02 invalid time format, expected YYYYMMDDThhmm"), std::string::npos) << log;
  EXPECT_NE(log.find("parse btrbk date 20241302T0304 parsing time"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(ListingFailures, BrcleanerFailedListing, ::testing::Values("exit", "warning"));

TEST_F(BrcleanerFakeTools, ListingThatFailsAgainDropsTheSavepointName) {
  // Far more failures than the test can use up: four names with two listings each make eight.
  write("qgroup.failures", "1000");
  write("qgroup.failmode", "exit");
  std::vector<BackupDisk> disks;
  std::string log = logged([&] { disks = cleaner_.ListBackupDisks().value(); });
  ASSERT_EQ(disks.size(), 1u);
  // Losing its savepoints does not remove the disk itself from the answer.
  EXPECT_TRUE(disks[0].SavePoints.empty());
  auto all = calls();
  // One rescan for each of the four names; a failed name does not stop the next, and no name gets
  // a second rescan.
  EXPECT_EQ(std::count(all.begin(), all.end(), "btrfs quota rescan -w " + disk_.string()), 4);
  EXPECT_NE(log.find(disk_.string() + ",err:ERROR: cannot list qgroups"), std::string::npos) << log;
}

TEST_F(BrcleanerFakeTools, FailedRescanIsTheSavepointsFailure) {
  write("qgroup.failures", "1000");
  write("qgroup.failmode", "exit");
  write("rescan.rc", "1");
  auto groups = cleaner_.loadQgroupItemsBySuffix(disk_.string(), "20240102T0304");
  ASSERT_FALSE(groups);
  // The newline is the one that echo printed, kept between "out: " and " ,". The run error follows
  // as text and is also kept as the cause, which the next checks read.
  EXPECT_EQ(groups.error().message(), "out: quota rescan started\n ,exit status 1");
  ASSERT_NE(groups.error().cause(), nullptr);
  EXPECT_EQ(groups.error().cause()->message(), "exit status 1");
  EXPECT_EQ(calls().size(), 2u);  // one listing, one rescan, no further listing
}

TEST_F(BrcleanerFakeTools, UsageWithoutSizeLeavesTheDiskOut) {
  // A size of 0 counts as not parsed, even though the allocated figure is good, and a disk without
  // usable figures is not listed.
  write("usage.txt", "Device size: 0\nDevice allocated: 200\n");
  std::vector<BackupDisk> disks;
  std::string log = logged([&] { disks = cleaner_.ListBackupDisks().value(); });
  EXPECT_TRUE(disks.empty());
  EXPECT_NE(log.find(", cant get btrfs filesystem usage, failed to parse size and used values"), std::string::npos) << log;
  EXPECT_NE(log.find("{Alignment:0 Dax:false"), std::string::npos) << log;
}

TEST_F(BrcleanerFakeTools, MissingConfigurationFileSkipsTheDisk) {
  // Only the file at the root goes; the savepoint directory and the tools still work, so the skip
  // is due to this file alone.
  fs::remove(disk_ / kConfigFile);
  std::vector<BackupDisk> disks;
  std::string log = logged([&] { disks = cleaner_.ListBackupDisks().value(); });
  EXPECT_TRUE(disks.empty());
  EXPECT_NE(log.find("cant read {Alignment:"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string(kConfigFile) + " file, open "), std::string::npos) << log;
  auto all = calls();
  // The configuration file is read before btrfs is used, so a disk without it costs no btrfs
  // command.
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](auto& c) { return c.starts_with("btrfs"); }), 0);
}

TEST_F(BrcleanerFakeTools, MissingConfigurationDirectorySkipsTheDisk) {
  // Takes the savepoint directory away with its parent, while the configuration file at the root
  // stays readable, so the listing gets as far as the savepoints.
  fs::remove_all(disk_ / "data");
  std::vector<BackupDisk> disks;
  std::string log = logged([&] { disks = cleaner_.ListBackupDisks().value(); });
  EXPECT_TRUE(disks.empty());
  EXPECT_NE(log.find(" savepoints open " + (disk_ / kConfigDir).string()), std::string::npos) << log;
}

TEST_F(BrcleanerFakeTools, FailedMountIsLoggedAndTheListingGoesOn) {
  write("mount.rc", "32");
  std::vector<BackupDisk> disks;
  std::string log = logged([&] { disks = cleaner_.ListBackupDisks().value(); });
  // lsblk still reports a mount point for the disk, and the listing relies on that rather than on
  // the result of mount.
  EXPECT_EQ(disks.size(), 1u);
  EXPECT_NE(log.find(" mount , exit status 32"), std::string::npos) << log;
}

TEST_F(BrcleanerFakeTools, LsblkFailingOrPrintingAWrongTypeMeansNoDisks) {
  const std::pair<const char*, const char*> cases[] = {
      {"lsblk.rc", "1"},
      {"lsblk.json", R"({"blockdevices": [{"path": "/dev/sdz", "uuid": "1a2ca5", "size": "1000"}]})"},
  };
  for (const auto& [file, content] : cases) {
    write(file, content);
    // Each round starts with an empty record, so the two calls expected below are its own.
    fs::remove(dir_ / "calls");
    std::vector<BackupDisk> disks;
    std::string log = logged([&] { disks = cleaner_.ListBackupDisks().value(); });
    EXPECT_TRUE(disks.empty()) << file;
    // One call to find what to mount and one to list; with no disk found, neither mount nor btrfs
    // runs.
    EXPECT_EQ(calls(), (std::vector<std::string>{lsblk_call(), lsblk_call()})) << file;
    EXPECT_NE(log.find("lsblk "), std::string::npos) << log;
  }
}

TEST_F(BrcleanerFakeTools, BackupDiskRuleLooksOneLevelDown) {
  write("lsblk.json", R"({"blockdevices": [
      {"path": "/dev/a", "label": "Vexa微服备份盘", "children": [{"path": "/dev/a1", "uuid": "x1a2ca5x"}]},
      {"path": "/dev/b", "children": [{"path": "/dev/b1", "children": [{"path": "/dev/b1x", "uuid": "1a2ca5"}]},
                                      {"path": "/dev/b2", "label": "my Vexa微服备份盘"}]},
      {"path": "/dev/c", "label": null, "uuid": "0-1a2ca5-0"}]})");
  std::vector<std::string> paths;
  for (const auto& d : cleaner_.loadBackupDisks()) paths.push_back(d.Path);
  // /dev/a and its child both match and both appear, the parent first. /dev/b does not match, yet
  // its child /dev/b2 is found; /dev/b1x is a grandchild and is left out despite its UUID.
  EXPECT_EQ(paths, (std::vector<std::string>{"/dev/a", "/dev/a1", "/dev/b2", "/dev/c"}));
  EXPECT_EQ(cleaner_.loadBackupDisks()[0].Children.size(), 1u);  // the whole record
}

TEST_F(BrcleanerFakeTools, CleanPointsDeletesTheMatchingSubvolumesBelowTheMountPoint) {
  // Five paths end with the savepoint name. Three lead to a deletion; the ones with ".." and "."
  // are refused before any command, since they could point outside the mount point or at its top
  // level. 0/257 fails on purpose and stands before 0/258 to show that the loop goes on.
  write("qgroup.json", R"({"qgroup-show": [
      {"qgroupid": "0/5", "exclusive": "16384", "path": ""},
      {"qgroupid": "0/256", "exclusive": "1", "path": "snaps/home.20240102T0304"},
      {"qgroupid": "0/257", "exclusive": "1", "path": "snaps/fail.20240102T0304"},
      {"qgroupid": "0/258", "exclusive": "1", "path": "snaps/root.20240102T0304"},
      {"qgroupid": "0/259", "exclusive": "1", "path": "snaps/home.20240102T0304_1"},
      {"qgroupid": "0/260", "exclusive": "1", "path": "../../etc/20240102T0304"},
      {"qgroupid": "0/261", "exclusive": "1", "path": "./20240102T0304"}]})");
  BackupDisk disk;
  disk.Path = device_;
  // An empty name has to be skipped: as a suffix it would match every path, and so select the
  // whole disk. The single listing in the expected calls belongs to the one real name.
  disk.SavePoints = {{.DateStr = ""}, {.DateStr = "20240102T0304"}, {.DateStr = ""}};
  std::string log = logged([&] { cleaner_.CleanPoints(disk); });
  // The paths start at point_, worked out from the device path; lsblk is not asked, and the mount
  // point it would report plays no part here.
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         show_call(point_),
                         "btrfs subvolume delete " + point_ + "/snaps/home.20240102T0304",
                         "btrfs subvolume delete " + point_ + "/snaps/fail.20240102T0304",
                         "btrfs subvolume delete " + point_ + "/snaps/root.20240102T0304"}));
  EXPECT_NE(log.find("btrfs subvolume delete std: ERROR: Could not destroy"), std::string::npos) << log;
  EXPECT_NE(log.find("is not below " + point_), std::string::npos) << log;
}

TEST_F(BrcleanerFakeTools, CleanPointsLogsASavepointWhoseGroupsCannotBeListed) {
  write("qgroup.failures", "1000");
  write("qgroup.failmode", "exit");
  BackupDisk disk;
  disk.Path = device_;
  disk.SavePoints = {{.DateStr = "20240102T0304"}};
  std::string log = logged([&] { cleaner_.CleanPoints(disk); });
  EXPECT_NE(log.find("failed to get qgroups, {Exclusive:0 DateStr:20240102T0304 Date:"), std::string::npos) << log;
  auto all = calls();
  // Without a list of groups nothing may be deleted for the savepoint.
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](auto& c) { return c.starts_with("btrfs subvolume"); }), 0);
}

TEST_F(BrcleanerFakeTools, PostCleansOnlyCurrentBackupDisksAndRescansTheirDevicePaths) {
  BackupDisk listed, empty_name, stranger;
  listed.Path = device_;
  listed.SavePoints = {{.DateStr = "20240102T0304_1"}};
  empty_name.Path = device_;
  empty_name.SavePoints = {{.DateStr = ""}};
  stranger.Path = "/dev/qarn-other";  // listed by lsblk, but not a backup disk
  stranger.SavePoints = {{.DateStr = "20240102T0304"}};
  // Both rescans fail, which shows that the failure for the first disk does not keep the last one
  // from being handled.
  write("rescan.rc", "1");
  std::string log = logged([&] { clean_listed_disks(cleaner_, {listed, stranger, empty_name}); });
  // lsblk is asked once for the three disks. The stranger causes no command at all. The disk with
  // the empty name causes no listing or deletion, but its rescan still runs.
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         lsblk_call(),
                         show_call(point_),
                         "btrfs subvolume delete " + point_ + "/snaps/home.20240102T0304_1",
                         "btrfs quota rescan -w " + device_,
                         "btrfs quota rescan -w " + device_}));
  // The record is printed as bare values: the two spaces after the brace come from the empty name
  // and UUID, then follow the path, the two zero sizes and the savepoints.
  EXPECT_NE(log.find("quota rescan {  " + device_ + " 0 0 [{0 20240102T0304_1 "), std::string::npos) << log;
  // In this raw string the backslash and "n" are two characters, because the log line writes the
  // newline escaped.
  EXPECT_NE(log.find(R"(out: quota rescan started\n ,exit status 1)"), std::string::npos) << log;
}

TEST_F(BrcleanerFakeTools, PostCleansOnlySavepointsTheDiskListsNow) {
  BackupDisk disk;
  disk.Path = device_;
  // Tails of listed names, which end the paths of their groups; an entry's name that is not a
  // date; names of no entry.
  const std::vector<std::string> unlisted = {"1", "0304", "T0304_1", "20241302T0304", "2024-01-02", "note", "x"};
  for (const auto& name : unlisted) disk.SavePoints.push_back({.DateStr = name});
  disk.SavePoints.push_back({.DateStr = "20240102T0304_1"});
  std::string log = logged([&] { clean_listed_disks(cleaner_, {disk}); });
  // A single qgroup listing: the unlisted names are dropped before the group lookup, where a
  // suffix such as "0304" would have matched two subvolumes.
  EXPECT_EQ(calls(), (std::vector<std::string>{lsblk_call(), show_call(point_),
                                               "btrfs subvolume delete " + point_ + "/snaps/home.20240102T0304_1",
                                               "btrfs quota rescan -w " + device_}));
  for (const auto& name : unlisted) {
    std::string line = R"(level=error msg="savepoint \")" + name + R"(\" is not listed on disk )" + device_ +
                       R"(" system=brcleaner)";
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("load mounted config"), std::string::npos) << "the listing logs nothing of its own: " << log;
}

TEST_F(BrcleanerFakeTools, PostOnADiskWhoseConfigurationCannotBeReadDeletesNothing) {
  fs::remove_all(disk_ / kConfigDir);
  BackupDisk disk;
  disk.Path = device_;
  disk.SavePoints = {{.DateStr = "20240102T0304"}};
  std::string log = logged([&] { clean_listed_disks(cleaner_, {disk}); });
  // With no readable directory no name counts as listed, so neither a qgroup listing nor a
  // deletion runs; the rescan of the disk does.
  EXPECT_EQ(calls(), (std::vector<std::string>{lsblk_call(), "btrfs quota rescan -w " + device_}));
  EXPECT_NE(log.find(device_ + " savepoints open " + (disk_ / kConfigDir).string() + ": No such file or directory"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"(savepoint \"20240102T0304\" is not listed on disk )" + device_), std::string::npos) << log;
}

// ---- the routes, through the engine ----

class BrcleanerRoutes : public BrcleanerFakeTools {
 protected:
  void SetUp() override {
    BrcleanerFakeTools::SetUp();
    auto group = engine_.group("/brcleaner");
    RegisterBackupRestoreCleaner(group);
  }
  web::Response serve(std::string method, std::string path, std::string body = "") {
    return testsupport::serve(engine_, std::move(method), std::move(path), std::move(body));
  }
  static std::string header(const web::Response& r, std::string_view name) {
    return testsupport::header_value(r.headers, name);
  }
  web::Engine engine_;
};

TEST_F(BrcleanerRoutes, GetAnswersTheListing) {
  web::Response r;
  logged([&] { r = serve("GET", "/brcleaner/"); });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "Content-Type"), "application/json; charset=utf-8");
  // Compared as text, so the order of the keys and the form of the dates, UTC with a "Z", are
  // fixed here as well as the values.
  EXPECT_EQ(r.body, R"([{"name":"家里的备份","uuid":"aa-1a2ca5-bb","path":")" + device_ +
                        R"(","allocated":200,"size":1000,"savepoints":[)"
                        R"({"exclusive":300,"datestr":"20240102T0304_1","date":"2024-01-02T03:04:00Z"},)"
                        R"({"exclusive":3000,"datestr":"20240102T0304","date":"2024-01-02T03:04:00Z"}]}])");
}

TEST_F(BrcleanerRoutes, GetWithoutBackupDisksAnswersAnEmptyArray) {
  write("lsblk.rc", "1");
  web::Response r;
  logged([&] { r = serve("GET", "/brcleaner/"); });
  EXPECT_EQ(r.status, 200);
  // A failing lsblk reaches the client as an empty array with status 200, not as null or an error.
  EXPECT_EQ(r.body, "[]");
  EXPECT_EQ(serve("GET", "/brcleaner").status, 301);
}

TEST_F(BrcleanerRoutes, PostBodyThatDoesNotDecodeIsA500AndRunsNothing) {
  // An empty body, a wrong outer type, a date without a time and a number sent as text. The last
  // is refused here although qgroup counters accept decimal text.
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF"},
      {"{}", "json: cannot unmarshal object into value of type array"},
      {R"([{"path": "/dev/x", "savepoints": [{"date": "2024-01-02"}]}])", R"(parsing time "2024-01-02": not RFC 3339 text)"},
      {R"([{"size": "1000"}])", R"(json: cannot unmarshal string into field "size" of type uint64)"},
  };
  for (const auto& [body, message] : cases) {
    web::Response r;
    std::string log = logged([&] { r = serve("POST", "/brcleaner/", body); });
    EXPECT_EQ(r.status, 500) << body;
    EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, message) << body;
    EXPECT_NE(log.find("list backup disks"), std::string::npos) << log;
  }
  // The file appears with the first command, so its absence shows that not even lsblk ran: the
  // body is decoded before the cleaner does anything.
  EXPECT_FALSE(fs::exists(dir_ / "calls"));
}

TEST_F(BrcleanerRoutes, PostOfNullCleansNothing) {
  web::Response r = serve("POST", "/brcleaner/", "null");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // null decodes to an empty list of disks; the current backup disks are still looked up once.
  EXPECT_EQ(calls(), std::vector<std::string>{lsblk_call()});
}

TEST_F(BrcleanerRoutes, PostCleansTheNamedSavepoints) {
  web::Response r;
  logged([&] {
    // The name differs from the one in the disk's configuration and the UUID is missing, yet the
    // disk is cleaned: its path is what selects it.
    r = serve("POST", "/brcleaner/",
              R"([{"name": "x", "path": ")" + device_ + R"(", "savepoints": [{"datestr": "20240102T0304_1",)"
              R"( "date": "2024-01-02T03:04:00Z", "exclusive": 300}]}])");
  });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(calls(), (std::vector<std::string>{lsblk_call(), show_call(point_),
                                               "btrfs subvolume delete " + point_ + "/snaps/home.20240102T0304_1",
                                               "btrfs quota rescan -w " + device_}));
}

TEST_F(BrcleanerFakeTools, MissingBtrfsIsTheLookupError) {
  fs::remove(dir_ / "bin" / "btrfs");
  ::setenv("PATH", (dir_ / "bin").c_str(), 1);
  EXPECT_EQ(QGroupShow("/x").error().message(), "exec: \"btrfs\": executable file not found in $PATH");
  EXPECT_EQ(BtrfsFilesystemUsage("/x").error().message(), "exec: \"btrfs\": executable file not found in $PATH");
}

}  // namespace
}  // namespace qarn::backuprestore
