// The cleaner on real btrfs filesystems on loop devices (as root, with udevd running so that
// lsblk sees labels and UUIDs). The cleaner mounts under "/mnt", the test program's own apart
// from the machine; loop devices are the machine's all the same, so the suite holds a lock for
// its whole life and cleans up every mount, loop device and directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include "backend/backuprestore/backuprestore.hpp"
#include "backend/backuprestore/detail/cleaner.hpp"
#include "backend/backuprestore/detail/records.hpp"
#include "libs/exec/exec.hpp"
#include "libs/web/web.hpp"
#include "tests/support/serve.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace qarn::backuprestore {
namespace {

using namespace detail;

namespace fs = std::filesystem;
using namespace std::chrono;

// The folder of the disk images, under /tmp. A loop device names its file from where the
// reader stands: one that a killed test left shows it from the folder's own bind mount,
// "/brcleaner_disks-.../a.img", so its name is looked for anywhere in the path.
constexpr std::string_view kImageFolder = "brcleaner_disks";
constexpr std::string_view kBackupLabel = "Vexa微服备份盘";

// Runs a setup command; its failure is the test's failure, and the caller stops.
bool sh(std::vector<std::string> argv, std::string* output = nullptr) {
  auto done = exec::run({.argv = argv, .capture = exec::Capture::kCombinedOutput});
  if (output) *output = done.output;
  if (done.status) return true;
  std::string line;
  for (const auto& a : argv) line += a + " ";
  ADD_FAILURE() << line << ": " << done.output;
  return false;
}

bool ok(std::vector<std::string> argv) {
  return exec::run({.argv = std::move(argv), .capture = exec::Capture::kCombinedOutput}).status.has_value();
}

// Mount points whose source is the device, from the kernel's own table.
std::vector<std::string> mounts_of(const std::string& device) {
  std::ifstream in("/proc/self/mountinfo");
  std::vector<std::string> points;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, parent, majmin, root, point, word;
    f >> id >> parent >> majmin >> root >> point;
    while (f >> word && word != "-") {
    }
    std::string type, source;
    f >> type >> source;
    if (source == device) points.push_back(point);
  }
  return points;
}

void unmount_all(const std::string& device) {
  // A disk may be mounted several times over (each GET mounts again).
  for (int round = 0; round < 50; ++round) {
    auto points = mounts_of(device);
    if (points.empty()) return;
    for (auto it = points.rbegin(); it != points.rend(); ++it) ok({"umount", *it});
  }
}

std::string random_uuid(std::mt19937_64& rng, bool backup) {
  std::string hex;
  const char* digits = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) hex += digits[rng() % 16];
  if (backup) hex.replace(2, 6, "1a2ca5");
  else if (hex.find("1a2ca5") != std::string::npos) hex[0] = hex[0] == '0' ? '1' : '0';
  hex[12] = '4';
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

struct Disk {
  std::string loop;    // /dev/loopN
  std::string device;  // what holds the filesystem: the loop device or its partition
  std::string uuid;
  std::int64_t bytes = 0;
};

class BrcleanerRealDisks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for loop devices and mounts";
    lock_fd_ = ::open("/run/lock/qarn-brcleaner-disks.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock_fd_, 0);
    ASSERT_EQ(::flock(lock_fd_, LOCK_EX), 0);
    // Asked over its control socket: its process is not in this test's process table.
    ASSERT_TRUE(ok({"udevadm", "control", "--ping", "--timeout=10"}))
        << "lsblk needs udevd for labels: run scripts/start-test-services";
    remove_leftovers();

    tmp_.emplace(kImageFolder, "/tmp");
    dir_ = tmp_->path();
    std::mt19937_64 rng(std::random_device{}());

    bool made = make_disk(a_, "a", 256, std::string(kBackupLabel), random_uuid(rng, false), false) &&
                make_disk(b_, "b", 256, "", random_uuid(rng, true), false) &&
                make_disk(c_, "c", 256, "plain-data", random_uuid(rng, false), false) &&
                make_disk(d_, "d", 300, std::string(kBackupLabel), random_uuid(rng, false), true) &&
                fill(a_, "disk-a", {"a.20240102T0304_1.json", "b.20240102T0304/", "note", "x.2024-01-02"},
                     {{"snaps/home.20240102T0304", 1024}, {"snaps/root.20240102T0304", 2048},
                      {"snaps/home.20240102T0304_1", 512}, {"snaps/home.20240305T0607", 0}}) &&
                fill(b_, "disk-b", {}, {}) &&
                fill(c_, "disk-c", {"a.20240102T0304"}, {{"snaps/home.20240102T0304", 64}}) &&
                fill(d_, "disk-d", {"c.20240708T0910.json"}, {{"c.20240708T0910", 256}}) &&
                wait_listed(a_) && wait_listed(b_) && wait_listed(c_) && wait_listed(d_);
    ASSERT_TRUE(made);
    auto group = engine_.group("/brcleaner");
    RegisterBackupRestoreCleaner(group);
  }

  void TearDown() override {
    for (const Disk* disk : {&a_, &b_, &c_, &d_}) release(*disk);
    tmp_.reset();
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  // Loop devices and image folders of an earlier run that died before its clean-up: under the
  // lock, no other run has any.
  void remove_leftovers() {
    std::istringstream in(exec::run({.argv = {"losetup", "--list", "--noheadings", "--output", "NAME,BACK-FILE"}}).output);
    for (std::string name, file; in >> name >> file;) {
      if (file.find("/" + std::string(kImageFolder) + "-") == std::string::npos) continue;
      Disk leftover;
      leftover.loop = name;
      leftover.device = name + "p1";
      unmount_all(leftover.device);
      leftover.device = name;
      release(leftover);
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/tmp", ec))
      if (entry.path().filename().string().starts_with(std::string(kImageFolder) + "-")) fs::remove_all(entry.path(), ec);
  }

  void release(const Disk& disk) {
    if (disk.loop.empty()) return;
    unmount_all(disk.device);
    std::error_code ignored;
    fs::remove(mount_point_for(disk.device), ignored);  // only when empty
    ok({"losetup", "-d", disk.loop});
  }

  // The loop device is recorded in disk as soon as it exists, so that TearDown releases it.
  bool make_disk(Disk& disk, const std::string& name, int mib, const std::string& label, const std::string& uuid,
                 bool partitioned) {
    disk.uuid = uuid;
    fs::path image = dir_ / (name + ".img");
    std::ofstream(image).close();
    fs::resize_file(image, static_cast<std::uintmax_t>(mib) << 20);
    disk.bytes = static_cast<std::int64_t>(mib) << 20;
    if (partitioned) {
      // One MBR partition from sector 2048 to the end.
      std::uint32_t start = 2048, sectors = (static_cast<std::uint32_t>(mib) << 11) - start;
      unsigned char entry[16] = {0, 0, 0, 0, 0x83, 0, 0, 0};
      std::memcpy(entry + 8, &start, 4);
      std::memcpy(entry + 12, &sectors, 4);
      std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(446);
      f.write(reinterpret_cast<const char*>(entry), 16);
      f.seekp(510);
      f.write("\x55\xaa", 2);
      disk.bytes = static_cast<std::int64_t>(sectors) * 512;
    }
    std::vector<std::string> setup = {"losetup", "--find", "--show"};
    if (partitioned) setup.push_back("--partscan");
    setup.push_back(image.string());
    std::string out;
    if (!sh(setup, &out)) return false;
    disk.loop = out.substr(0, out.find('\n'));
    disk.device = partitioned ? disk.loop + "p1" : disk.loop;
    // Without a partition parser in the kernel, partx adds the partition from user space.
    if (partitioned && !fs::exists(disk.device) && !sh({"partx", "--add", disk.loop})) return false;
    if (!testsupport::wait_until([&] { return fs::exists(disk.device); }, 5s)) {
      ADD_FAILURE() << disk.device << " did not appear";
      return false;
    }
    std::vector<std::string> mkfs = {"mkfs.btrfs", "-q", "-f", "-U", uuid};
    if (!label.empty()) mkfs.insert(mkfs.end(), {"-L", label});
    mkfs.push_back(disk.device);
    return sh(mkfs);
  }

  // Configuration file and entries, quota, and subvolumes holding kib KiB of data each.
  bool fill(const Disk& disk, const std::string& name, const std::vector<std::string>& entries,
            const std::vector<std::pair<std::string, int>>& subvolumes) {
    fs::path m = dir_ / ("m-" + fs::path(disk.device).filename().string());
    fs::create_directories(m);
    if (!sh({"mount", disk.device, m.string()})) return false;
    if (!sh({"btrfs", "quota", "enable", m.string()})) return false;
    std::ofstream(m / kConfigFile) << R"({"name": ")" << name << R"(", "interval": "daily", "btrbk": {}, "box": {"name": "box", "boxId": "1"}})";
    fs::create_directories(m / kConfigDir);
    for (const auto& e : entries) {
      if (e.ends_with('/')) fs::create_directory(m / kConfigDir / e.substr(0, e.size() - 1));
      else std::ofstream(m / kConfigDir / e) << "{}";
    }
    std::mt19937 rng(7);
    for (const auto& [path, kib] : subvolumes) {
      fs::create_directories((m / path).parent_path());
      if (!sh({"btrfs", "subvolume", "create", (m / path).string()})) return false;
      std::ofstream data(m / path / "data", std::ios::binary);
      std::string block(1024, '\0');
      for (int i = 0; i < kib; ++i) {
        for (auto& ch : block) ch = static_cast<char>(rng());
        data.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    return sh({"sync", "-f", m.string()}) && sh({"btrfs", "quota", "rescan", "-w", m.string()}) &&
           sh({"umount", m.string()});
  }

  // lsblk knows a filesystem only once udev has probed it.
  bool wait_listed(const Disk& disk) {
    ok({"udevadm", "settle", "--timeout=10"});
    for (int i = 0; i < 100; ++i) {
      auto listed = lsblk::Lslbk({disk.device});
      if (listed && !listed->empty() && listed->front().Uuid == disk.uuid) return true;
      ok({"udevadm", "trigger", "--action=change", disk.device});
      ok({"udevadm", "settle", "--timeout=10"});
    }
    ADD_FAILURE() << "lsblk never showed the filesystem on " << disk.device;
    return false;
  }

  // Whether the subvolume still stands on the disk, seen through the cleaner's mount.
  bool subvolume_exists(const Disk& disk, const std::string& path) {
    return fs::exists(fs::path(mount_point_for(disk.device)) / path / "data");
  }

  template <class F>
  std::string logged(F&& f) {
    ::testing::internal::CaptureStderr();
    f();
    return ::testing::internal::GetCapturedStderr();
  }

  web::Response serve(std::string method, std::string body = "") {
    return testsupport::serve(engine_, std::move(method), "/brcleaner/", std::move(body));
  }

  // GET "/brcleaner/", its answer read back into records.
  std::vector<BackupDisk> get_disks(std::string* log = nullptr) {
    web::Response r;
    std::string captured = logged([&] { r = serve("GET"); });
    if (log) *log = captured;
    EXPECT_EQ(r.status, 200) << captured;
    auto parsed = json::parse(r.body);
    EXPECT_TRUE(parsed) << r.body;
    if (!parsed) return {};
    auto disks = decode_backup_disks(*parsed, r.body);
    EXPECT_TRUE(disks) << r.body;
    return disks.value_or(std::vector<BackupDisk>{});
  }

  // POST "/brcleaner/" with the disks as body; returns what was logged.
  std::string post(const std::vector<BackupDisk>& disks) {
    web::Response r;
    std::string log = logged([&] { r = serve("POST", json::encode(disks).value()); });
    EXPECT_EQ(r.status, 200) << log;
    EXPECT_EQ(r.body, "");
    return log;
  }

  web::Engine engine_;
  int lock_fd_ = -1;
  std::optional<testsupport::TempDir> tmp_;  // made and removed while the lock is held
  fs::path dir_;
  Disk a_, b_, c_, d_;
};

const BackupDisk* find(const std::vector<BackupDisk>& disks, const std::string& path) {
  for (const auto& d : disks)
    if (d.Path == path) return &d;
  return nullptr;
}

void expect_between(std::int64_t value, std::int64_t low_kib, std::int64_t slack_kib, const std::string& what) {
  EXPECT_GE(value, low_kib * 1024) << what;
  EXPECT_LE(value, (low_kib + slack_kib) * 1024) << what;
}

TEST_F(BrcleanerRealDisks, GetListsAndMountsTheBackupDisks) {
  std::string log;
  std::vector<BackupDisk> disks = get_disks(&log);

  std::vector<std::string> paths;
  for (const auto& d : disks) paths.push_back(d.Path);
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> want = {a_.device, b_.device, d_.device};
  std::sort(want.begin(), want.end());
  ASSERT_EQ(paths, want) << log;

  const BackupDisk* a = find(disks, a_.device);
  EXPECT_EQ(a->Name, "disk-a");
  EXPECT_EQ(a->UUID, a_.uuid);
  EXPECT_EQ(a->Size, static_cast<std::uint64_t>(a_.bytes));
  EXPECT_GT(a->Allocated, 0u);
  EXPECT_LE(a->Allocated, a->Size);
  ASSERT_EQ(a->SavePoints.size(), 2u) << log;
  EXPECT_EQ(a->SavePoints[0].DateStr, "20240102T0304_1");
  EXPECT_EQ(a->SavePoints[1].DateStr, "20240102T0304");
  for (const auto& p : a->SavePoints) EXPECT_EQ(p.Date, sys_days(2024y / 1 / 2) + 3h + 4min);
  expect_between(a->SavePoints[0].Exclusive, 512, 128, "home.20240102T0304_1");
  expect_between(a->SavePoints[1].Exclusive, 1024 + 2048, 256, "home + root .20240102T0304");

  const BackupDisk* b = find(disks, b_.device);
  EXPECT_EQ(b->Name, "disk-b");
  EXPECT_EQ(b->UUID, b_.uuid);
  EXPECT_TRUE(b->SavePoints.empty());

  const BackupDisk* d = find(disks, d_.device);
  EXPECT_EQ(d->Name, "disk-d");
  EXPECT_EQ(d->Size, static_cast<std::uint64_t>(d_.bytes));
  ASSERT_EQ(d->SavePoints.size(), 1u);
  EXPECT_EQ(d->SavePoints[0].DateStr, "20240708T0910");
  expect_between(d->SavePoints[0].Exclusive, 256, 128, "c.20240708T0910");

  for (const Disk* disk : {&a_, &b_, &d_}) {
    auto points = mounts_of(disk->device);
    EXPECT_NE(std::find(points.begin(), points.end(), mount_point_for(disk->device)), points.end()) << disk->device;
  }
  EXPECT_TRUE(mounts_of(c_.device).empty());
  EXPECT_TRUE(mounts_of(d_.loop).empty());
  EXPECT_NE(log.find("load mounted config note"), std::string::npos) << log;
  EXPECT_NE(log.find("parse btrbk date 2024-01-02 invalid time format"), std::string::npos) << log;
}

TEST_F(BrcleanerRealDisks, PostDeletesExactlyTheNamedSavepoints) {
  auto listed = get_disks();  // mounts them, as the page does before a clean-up
  const BackupDisk* listed_a = find(listed, a_.device);
  ASSERT_NE(listed_a, nullptr);
  BackupDisk on_a = *listed_a;
  ASSERT_EQ(on_a.SavePoints.size(), 2u);
  on_a.SavePoints.erase(on_a.SavePoints.begin());  // keep 20240102T0304 only
  BackupDisk on_c;
  on_c.Path = c_.device;  // not a backup disk: untouched even with a matching name
  on_c.SavePoints = {{.DateStr = "20240102T0304"}};
  std::string log = post({on_c, on_a});

  EXPECT_FALSE(subvolume_exists(a_, "snaps/home.20240102T0304")) << log;
  EXPECT_FALSE(subvolume_exists(a_, "snaps/root.20240102T0304")) << log;
  EXPECT_TRUE(subvolume_exists(a_, "snaps/home.20240102T0304_1"));
  EXPECT_TRUE(subvolume_exists(a_, "snaps/home.20240305T0607"));
  EXPECT_TRUE(mounts_of(c_.device).empty());
  // The rescan is given the device path, which btrfs-progs refuses (it wants a mounted path).
  EXPECT_NE(log.find("quota rescan {disk-a " + a_.uuid + " " + a_.device + " "), std::string::npos) << log;
  EXPECT_NE(log.find("out: ERROR: not a directory: " + a_.device), std::string::npos) << log;
  EXPECT_EQ(log.find(c_.device), std::string::npos) << log;

  // The next listing counts what is left.
  auto disks = get_disks();
  const BackupDisk* a = find(disks, a_.device);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->SavePoints.size(), 2u);
  EXPECT_EQ(a->SavePoints[1].Exclusive, 0);
  expect_between(a->SavePoints[0].Exclusive, 512, 128, "home.20240102T0304_1");

  // Disk c still holds its savepoint.
  fs::path m = dir_ / "check-c";
  fs::create_directories(m);
  ASSERT_TRUE(sh({"mount", c_.device, m.string()}));
  EXPECT_TRUE(fs::exists(m / "snaps/home.20240102T0304/data"));
  sh({"umount", m.string()});
}

TEST_F(BrcleanerRealDisks, PostWithEmptyOrForeignNamesTouchesNothing) {
  get_disks();
  BackupDisk on_a;
  on_a.Path = a_.device;
  // Besides names of nothing: tails of listed savepoints, which end the paths of their
  // subvolumes, and the name of a subvolume that the configuration directory does not list.
  const std::vector<std::string> unlisted = {"../../", "/", "20991231T2359", "0304", "4_1", "20240305T0607"};
  on_a.SavePoints = {{.DateStr = ""}};
  for (const auto& name : unlisted) on_a.SavePoints.push_back({.DateStr = name});
  BackupDisk unknown;
  unknown.Path = "/dev/qarn-no-such-disk";
  unknown.SavePoints = {{.DateStr = "20240102T0304"}};
  std::string log = post({on_a, unknown});
  for (auto path : {"snaps/home.20240102T0304", "snaps/root.20240102T0304", "snaps/home.20240102T0304_1",
                    "snaps/home.20240305T0607"})
    EXPECT_TRUE(subvolume_exists(a_, path)) << path << "\n" << log;
  for (const auto& name : unlisted) {
    std::string line = R"(level=error msg="savepoint \")" + name + R"(\" is not listed on disk )" + a_.device +
                       R"(" system=brcleaner)";
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("btrfs subvolume delete"), std::string::npos) << log;
}

}  // namespace
}  // namespace qarn::backuprestore
