/*
 * Lets tests start programs, talk HTTP to them and prepare the files they need. A started
 * program's stdout and stderr go to files in a temporary folder owned by its Process, so output
 * can be read while it runs or after it ends, but not after the Process is gone. Waiting is done
 * by polling, and a program still running when its Process is destroyed is killed and reaped. The
 * certificate code builds on the same path by running openssl and turning a failed command into an
 * error. FixedPaths lends a test real system paths under a lock shared between processes and puts
 * back what was there.
 */
#include "tests/support/support.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <curl/curl.h>

extern char** environ;

namespace qarn::testsupport {
namespace fs = std::filesystem;

// The condition runs at least once, even with a zero timeout. A call to cond is not interrupted,
// so a slow one can overrun the timeout.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts as met.
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(10ms);
  }
}

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the X's inside the string itself, hence the writable copy, and path_ must be
  // taken from it afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error-code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

// A file that cannot be opened reads as empty, the same as a program that has printed nothing yet.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds the child's environment: the test's own entries minus those unset or overridden, then the
// overrides. With A=0 inherited and A=1 in spawn.env, the inherited entry is dropped and A=1
// appended, so the child sees one A. A name both unset and given in spawn.env ends up set.
std::vector<std::string> environment(const Spawn& spawn) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& u : spawn.unset_env) drop |= name == u;
    for (const auto& [k, v] : spawn.env) drop |= name == k;
    if (!drop) env.emplace_back(entry);
  }
  for (const auto& [k, v] : spawn.env) env.push_back(k + "=" + v);
  return env;
}

// The result points into the given strings and ends with the null that posix_spawn expects. The
// vector must outlive the call and must not change meanwhile, since growing it could move the
// characters.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Follows the shell's convention for signals: a program killed by SIGKILL, which is 9, gives 137.
// An exit with status 3 gives 3.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// Needs a non-empty spawn.argv. On failure the temporary folder goes with the local pointer; on
// success it moves into the Process, which keeps the output files alive.
Result<Process> Process::start(const Spawn& spawn) {
  auto dir = std::make_unique<TempDir>("qarn-proc");
  const std::string out = (dir->path() / "stdout").string();
  const std::string err = (dir->path() / "stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Reading from /dev/null gives the child end-of-file at once, so it cannot wait for input from
  // the test's terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> args = spawn.argv;
  // Changes only the name the child sees as its own; the file to execute still comes from
  // spawn.argv[0] below.
  if (spawn.arg0) args[0] = *spawn.arg0;
  auto env = environment(spawn);
  auto argp = pointers(args);
  auto envp = pointers(env);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path. It returns the error number
  // instead of setting errno, which is why rc goes to strerror.
  const int rc = ::posix_spawn(&pid, spawn.argv[0].c_str(), &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail("spawn " + spawn.argv[0] + ": " + std::strerror(rc));
  return Process(pid, std::move(dir));
}

// The source gets pid -1 so that its destructor does not kill the child now owned here. Its dir_
// is empty too, so out() and err() must not be called on it.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_), dir_(std::move(other.dir_)) {}

Process::~Process() {
  // exit_status() reaps a child that has already ended, so the kill goes to one that is still
  // ours. The blocking waitpid then leaves no zombie, and it finishes before the output folder, a
  // member, is removed.
  if (pid_ > 0 && !exit_status()) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

// Reaps the child without blocking, and empty means it is still running. The status is kept
// because a child can be waited for once: after that its pid may belong to another process, so
// waitpid must not be asked again.
std::optional<int> Process::exit_status() {
  if (status_ || pid_ <= 0) return status_;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = decode_status(st);
  return status_;
}

// Empty after the timeout; the child then keeps running and may be waited for again or signalled.
std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
  wait_until([&] { return exit_status().has_value(); }, timeout);
  return status_;
}

void Process::signal(int sig) {
  // Checking first avoids signalling a pid that was reaped earlier and may have been reused.
  if (pid_ > 0 && !exit_status()) ::kill(pid_, sig);
}

std::string Process::out() const { return slurp(dir_->path() / "stdout"); }
std::string Process::err() const { return slurp(dir_->path() / "stderr"); }

bool wait_serving(Process& standin, std::chrono::milliseconds timeout) {
  auto serving = [&] { return standin.out().find("serving on") != std::string::npos; };
  // Stops early when the program ends, so one that fails at start does not use up the whole
  // timeout. The output is read once more afterwards, so a line printed just before the exit is
  // still found.
  wait_until([&] { return serving() || standin.exit_status().has_value(); }, timeout);
  return serving();
}

// Returns stdout followed by stderr, not interleaved as they were written. A program still running
// after 120 seconds is an error, and p's destructor kills it on return.
Result<std::string> run(const std::vector<std::string>& argv) {
  Spawn s{.argv = argv, .arg0 = {}, .env = {}, .unset_env = {}};
  auto p = Process::start(s);
  if (!p) return fail(p.error());
  auto status = p->wait_exit(120s);
  const std::string output = p->out() + p->err();
  if (!status) return fail(argv[0] + " did not end");
  if (*status != 0) return fail(argv[0] + " ended with status " + std::to_string(*status) + ": " + output);
  return output;
}

namespace {

// Makes a self-signed certificate with CA:TRUE and the right to sign others. The key is left
// unencrypted by -nodes, so later commands need no passphrase.
Result<void> make_authority(const fs::path& dir, const std::string& name) {
  auto r = run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", (dir / (name + ".key")).string(), "-out", (dir / (name + ".crt")).string(), "-days", "2",
                "-subj", "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                "keyUsage=critical,keyCertSign,cRLSign"});
  if (!r) return fail(r.error());
  return {};
}

// Expects the authority's .crt and .key to be in dir already. The leaf is made in two steps: a key
// with a signing request, then the authority's signature over that request.
Result<void> make_leaf(const fs::path& dir, const std::string& name, const std::string& ca,
                       const std::string& extensions) {
  const auto key = dir / (name + ".key");
  const auto csr = dir / (name + ".csr");
  const auto ext = dir / (name + ".ext");
  // The temporary stream closes at the end of this statement, so the extensions are on disk before
  // openssl reads them. They come from a file because x509 -req does not by default copy
  // extensions from the request.
  std::ofstream(ext) << extensions;
  auto req = run({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-keyout", key.string(), "-out", csr.string(), "-subj", "/CN=" + name});
  if (!req) return fail(req.error());
  auto sign = run({"/usr/bin/openssl", "x509", "-req", "-in", csr.string(), "-CA", (dir / (ca + ".crt")).string(),
                   "-CAkey", (dir / (ca + ".key")).string(), "-CAcreateserial", "-out",
                   (dir / (name + ".crt")).string(), "-days", "2", "-extfile", ext.string()});
  if (!sign) return fail(sign.error());
  return {};
}

}  // namespace

// Both authorities come first, since the leaves are signed with their keys. The first failing step
// ends the whole call and may leave earlier files in dir.
Result<Certs> make_certs(const fs::path& dir) {
  fs::create_directories(dir);
  for (const char* ca : {"box-ca", "foreign-ca"}) {
    if (auto r = make_authority(dir, ca); !r) return fail(r.error());
  }
  const std::string server_ext = "subjectAltName=DNS:gateway.qarnapp.test\nextendedKeyUsage=serverAuth\n";
  const std::string client_ext = "subjectAltName=DNS:qarn-lab\nextendedKeyUsage=clientAuth\n";
  if (auto r = make_leaf(dir, "gateway", "box-ca", server_ext); !r) return fail(r.error());
  if (auto r = make_leaf(dir, "app", "box-ca", client_ext); !r) return fail(r.error());
  // Uses the same extensions as the real gateway, so what sets this certificate apart for a client
  // is its issuer and not its host name.
  if (auto r = make_leaf(dir, "foreign-gateway", "foreign-ca", server_ext); !r) return fail(r.error());
  return Certs{
      .ca_crt = dir / "box-ca.crt",
      .ca_key = dir / "box-ca.key",
      .app_crt = dir / "app.crt",
      .app_key = dir / "app.key",
      .server_crt = dir / "gateway.crt",
      .server_key = dir / "gateway.key",
      .foreign_ca_crt = dir / "foreign-ca.crt",
      .foreign_server_crt = dir / "foreign-gateway.crt",
      .foreign_server_key = dir / "foreign-gateway.key",
  };
}

void install_app_certs(const Certs& certs, const fs::path& dir) {
  fs::create_directories(dir);
  // Without this option copy_file fails when the target exists, as it does on a second install
  // into the same folder.
  const auto opt = fs::copy_options::overwrite_existing;
  fs::copy_file(certs.ca_crt, dir / "box.crt", opt);
  fs::copy_file(certs.app_crt, dir / "app.crt", opt);
  fs::copy_file(certs.app_key, dir / "app.key", opt);
}

// Waits for the lock before touching the paths, so tests in different processes take turns. The
// lock belongs to the open file, so a second FixedPaths created while this one lives blocks, even
// in the same process.
FixedPaths::FixedPaths(std::vector<fs::path> paths) : paths_(std::move(paths)) {
  lock_fd_ = ::open("/tmp/qarnapp-fixed-paths.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX) != 0) std::abort();
  for (const auto& p : paths_) {
    std::error_code ec;
    // Records missing parents without creating them. For /run/a/b/f where only /run exists, it
    // notes /run/a/b and then /run/a, to be removed later if the test made them.
    for (auto dir = p.parent_path(); !dir.empty() && dir != dir.root_path() && !fs::exists(dir, ec);
         dir = dir.parent_path())
      created_dirs_.push_back(dir);  // deepest first
    // symlink_status looks at the link itself, so a dangling symlink counts as present and is
    // moved aside too.
    if (!fs::exists(fs::symlink_status(p, ec))) continue;
    fs::path aside = p;
    // The suffix keeps the saved copy in the same folder, so rename stays on one filesystem in the
    // usual case.
    aside += ".saved-by-test";
    fs::remove_all(aside, ec);
    fs::rename(p, aside);
    saved_.emplace_back(p, aside);
  }
}

FixedPaths::~FixedPaths() {
  std::error_code ec;
  // The test's own files go first, because a rename cannot replace a non-empty folder. The lock is
  // released last, so the next holder finds the paths restored.
  for (const auto& p : paths_) fs::remove_all(p, ec);
  for (const auto& [original, aside] : saved_) fs::rename(aside, original, ec);
  // Deepest first, so that a parent is empty by the time its turn comes.
  std::ranges::sort(created_dirs_, [](const fs::path& a, const fs::path& b) { return a.native().size() > b.native().size(); });
  for (const auto& dir : created_dirs_) fs::remove(dir, ec);  // only when empty
  ::flock(lock_fd_, LOCK_UN);
  ::close(lock_fd_);
}

namespace {

// curl may call this many times for one body, so it appends. Returning a count other than the one
// received would make curl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

size_t header_line(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  auto* answer = static_cast<HttpAnswer*>(out);
  // The prefix is 9 characters long and is compared without regard to case. "Location: /a" with
  // its line ending leaves " /a" and CRLF, from which b = 1 and e = 2 cut "/a".
  if (line.size() > 9 && strncasecmp(line.c_str(), "location:", 9) == 0) {
    std::string v = line.substr(9);
    const auto b = v.find_first_not_of(' ');
    const auto e = v.find_last_not_of("\r\n ");
    answer->location = b == std::string::npos ? "" : v.substr(b, e - b + 1);
  }
  return size * n;
}

// Takes over the handle and frees it on the way out, so callers must not use it again. When the
// transfer fails, status and content_type keep their initial values, while body may hold what had
// arrived.
HttpAnswer perform(CURL* curl, const std::string& method, const std::string& body) {
  HttpAnswer a;
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // An empty POST still needs POSTFIELDS so that it is sent with a length of 0. curl does not copy
  // these bytes, so body must live until the transfer ends.
  if (!body.empty() || method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_line);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &a);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
    char* ct = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &ct);
    // The string belongs to the handle and must be copied before the cleanup below.
    if (ct) a.content_type = ct;
  }
  curl_easy_cleanup(curl);
  return a;
}

}  // namespace

HttpAnswer http(const std::string& method, const std::string& url, const std::string& body) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  return perform(curl, method, body);
}

HttpAnswer http_unix(const std::string& socket_path, const std::string& method, const std::string& path) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, socket_path.c_str());
  // The connection goes through the socket file, so localhost is not looked up and merely fills
  // the Host header.
  const std::string url = "http://localhost" + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  return perform(curl, method, "");
}

// Binds port 0 so that the kernel picks a free port, then reads it back. Nothing reserves the port
// after the close, so it should be used soon.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A connect succeeds once the kernel has queued the connection, even before the program accepts
// it. The program then sees a client that closes without sending anything.
bool tcp_accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A last line without a newline is included, and an empty needle matches every line.
std::vector<std::string> lines_with(const std::string& text, std::string_view needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

// Counts links that read like socket:[4711]. A descriptor closed between the listing and the read
// is skipped, and a process that is gone or may not be inspected gives 0.
int open_sockets(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const auto target = fs::read_symlink(it->path(), link_ec);
    if (!link_ec && target.native().starts_with("socket:")) ++n;
  }
  return n;
}

int open_sockets() { return open_sockets(::getpid()); }

}  // namespace qarn::testsupport
