#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <system_error>

#include "cidwatch/cidwatch.hpp"
#include "cidwatch/detail/scan.hpp"
#include "libs/log/log.hpp"

namespace qarn::cidwatch::detail {
namespace {

// A longer line makes the reading of a control-group file fail.
constexpr std::size_t kMaxLine = 64 * 1024 - 1;
// Names per pool task: enough that taking a task costs little beside its file reads, few enough
// that a large table spreads over every thread.
constexpr std::size_t kNamesPerTask = 256;

Error os_error(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + std::strerror(err));
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// The id of the first segment "<kind>-<id>.scope" of one line: the field after the first "-".
std::optional<std::string_view> container_id_in_line(std::string_view line) {
  for (std::string_view segment : filterMinus(split(line, '/'))) {
    std::string_view rest = segment.substr(segment.find('-') + 1);
    std::string_view field = rest.substr(0, rest.find('-'));
    if (field.ends_with(".scope")) return field.substr(0, field.size() - 6);
  }
  return std::nullopt;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool is_directory(int dir_fd, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat st;
  return fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool isNumeric(std::string_view s) {
  // Bytes of a multi-byte UTF-8 character are all above 0x7F, so a byte test is a character test.
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string_view> filterMinus(const std::vector<std::string_view>& arr) {
  std::vector<std::string_view> kept;
  for (std::string_view s : arr) {
    if (s.find('-') != std::string_view::npos) kept.push_back(s);
  }
  return kept;
}

namespace {

// extractContainerID with the path taken relative to an open directory (AT_FDCWD: as it is), so
// that a pass does not resolve the root once per process.
Result<std::string> extract_container_id_at(int dir_fd, const std::string& cgroup_path) {
  FileDescriptor fd(::openat(dir_fd, cgroup_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error("open", cgroup_path, errno));

  auto too_long = [&] { return fail("read " + cgroup_path + ": line longer than 64 KiB"); };
  auto scan_line = [](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    return container_id_in_line(line);
  };

  std::string pending;  // the start of a line whose end has not been read yet
  char chunk[16 * 1024];
  std::optional<Error> read_error;
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_error = os_error("read", cgroup_path, errno);
      break;
    }
    if (n == 0) break;
    std::string_view data(chunk, static_cast<std::size_t>(n));
    for (std::size_t end; (end = data.find('\n')) != std::string_view::npos; data.remove_prefix(end + 1)) {
      std::string_view line = data.substr(0, end);
      if (!pending.empty()) line = pending.append(line);
      if (line.size() > kMaxLine) return too_long();
      if (auto id = scan_line(line)) return std::string(*id);
      pending.clear();
    }
    pending.append(data);
    if (pending.size() > kMaxLine) return too_long();
  }
  // The last line needs no line end.
  if (!pending.empty()) {
    if (auto id = scan_line(pending)) return std::string(*id);
  }
  if (read_error) return fail(*read_error);
  return std::string();
}

}  // namespace

Result<std::string> extractContainerID(const std::string& cgroup_path) {
  return extract_container_id_at(AT_FDCWD, cgroup_path);
}

Result<void> ReadAndStoreContainerIDs(const std::string& root, ContainerMap& container_map,
                                      concurrent::WorkerPool& pool) {
  auto failed = [](const Error& cause) { return fail(Error::wrap("failed to read /proc directory: ", cause)); };

  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.c_str()), ::closedir);
  if (!dir) return failed(os_error("open", root, errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return failed(os_error("readdirent", root, errno));
      break;
    }
    if (isNumeric(entry->d_name) && is_directory(::dirfd(dir.get()), *entry)) names.emplace_back(entry->d_name);
  }
  // In the map's order, so that each pair goes in at its end without a search; views sort faster.
  std::vector<std::string_view> sorted(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end());

  // Opening a file costs a few microseconds of system time, so a large table is read by the pool
  // in tasks of consecutive names.
  const int dir_fd = ::dirfd(dir.get());
  std::vector<std::string> ids(sorted.size());
  pool.run((sorted.size() + kNamesPerTask - 1) / kNamesPerTask, [&](std::size_t task) {
    const std::size_t end = std::min(sorted.size(), (task + 1) * kNamesPerTask);
    for (std::size_t i = task * kNamesPerTask; i < end; ++i) {
      // A process that ended meanwhile, or runs outside any container, gives no id.
      if (auto id = extract_container_id_at(dir_fd, std::string(sorted[i]) + "/cgroup")) ids[i] = std::move(*id);
    }
  });
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (!ids[i].empty()) container_map.insert_or_assign(container_map.end(), std::string(sorted[i]), std::move(ids[i]));
  }
  return {};
}

Result<void> scan_once(const std::string& root, ProcessMap& processMap, concurrent::WorkerPool& pool) {
  ContainerMap pass;
  if (auto done = ReadAndStoreContainerIDs(root, pass, pool); !done) return done;
  processMap.publish(std::move(pass));
  return {};
}

}  // namespace qarn::cidwatch::detail

namespace qarn::cidwatch {

void ProcessMap::publish(ContainerMap pass) {
  auto next = std::make_shared<const ContainerMap>(std::move(pass));
  std::lock_guard lock(mutex_);
  current_.swap(next);
  // The previous pass is freed outside the lock, unless a reader still holds it.
}

std::shared_ptr<const ContainerMap> ProcessMap::snapshot() const {
  std::lock_guard lock(mutex_);
  return current_;
}

ScanTask::ScanTask(std::string root, ProcessMap& processMap, std::chrono::milliseconds pause)
    : pool_(concurrent::usable_cpus()),
      thread_([this, root = std::move(root), &processMap, pause](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        while (!stop.stop_requested()) {
          if (auto done = detail::scan_once(root, processMap, pool_); !done) log::error(done.error().message());
          std::unique_lock lock(mutex);
          wake.wait_for(lock, stop, pause, [] { return false; });
        }
      }) {}

Result<std::unique_ptr<ScanTask>> ScanTask::start(std::string root, ProcessMap& processMap,
                                                   std::chrono::milliseconds pause) {
  try {
    return std::unique_ptr<ScanTask>(new ScanTask(std::move(root), processMap, pause));
  } catch (const std::system_error& e) {
    return fail(std::string("start the scan task: ") + e.what());
  }
}

ScanTask::~ScanTask() = default;

}  // namespace qarn::cidwatch
