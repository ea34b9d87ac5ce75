/*
 * Turns each request under /debug/pprof/ into a complete response held in memory. The handler that
 * mount registers passes the request, the shared options and the connection's stop token to serve,
 * which splits the raw target into path and query and picks one function by the rest of the path.
 * Those functions read their parameters from the query and build their answers through a few
 * response helpers. Nothing here changes between requests; the CPU and heap profiles draw on the
 * profiler and allocator state of the whole process.
 */
#include <dlfcn.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <stop_token>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "backend/pprofsock/pprofsock.hpp"
#include "backend/pprofsock/detail/cpu_profile.hpp"

#ifdef QARN_PPROF_TCMALLOC
#include <gperftools/malloc_extension.h>

// tcmalloc reads its sampling period from the environment when it loads, before main can set
// anything there; this exported flag is where it keeps the value.
namespace FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead {
extern std::int64_t FLAGS_tcmalloc_sample_parameter;
}
#endif

namespace qarn::pprofsock {
namespace {

constexpr std::string_view kPrefix = "/debug/pprof/";

using web::Request;
using web::Response;

Response text(int status, std::string body) {
  return {status,
          {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
          std::move(body),
          true};
}

// The name goes between the quotes unescaped, so it must hold no quote or line break; the callers
// pass only fixed words such as "profile" and "heap".
Response attachment(std::string name, std::string body) {
  return {200,
          {{"Content-Type", "application/octet-stream"},
           {"Content-Disposition", fmt::format("attachment; filename=\"{}\"", name)},
           {"X-Content-Type-Options", "nosniff"}},
          std::move(body),
          true};
}

struct Target {
  std::string path;
  std::string raw_query;
  // Gives the decoded value of the first parameter of that name. A missing parameter, an empty one
  // and a query that does not parse all give an empty string, so callers cannot tell them apart.
  std::string param(std::string_view name) const {
    // The origin form must begin with a slash, so the bare query gets a "/?" in front before it is
    // parsed.
    const std::string text = "/?" + raw_query;  // the view below points into it
    auto url = boost::urls::parse_origin_form(text);
    if (!url) return {};
    auto params = url->params();
    auto it = params.find(name);
    return it == params.end() ? std::string() : std::string((*it).value);
  }
};

Target split(const std::string& target) {
  const auto q = target.find('?');
  if (q == std::string::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

// Zero stands for absent, malformed and out of range alike: "15" gives 15, but "15s" gives 0
// because the parse ends before the "s". Negative numbers pass through, so callers test the sign.
long long int_param(const Target& t, std::string_view name) {
  const std::string v = t.param(name);
  long long n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && end == v.data() + v.size() ? n : 0;
}

Response index_page() {
  std::string body = R"(<html>
<head><title>/debug/pprof/</title></head>
<body>
/debug/pprof/<br>
<br>
Types of profiles available:
<table>
<tr><td><a href="allocs?debug=1">allocs</a></td><td>tcmalloc's sample of the objects in use (the same as heap)</td></tr>
<tr><td><a href="cmdline">cmdline</a></td><td>the command line of this program</td></tr>
<tr><td><a href="heap?debug=1">heap</a></td><td>tcmalloc's sample of the objects in use</td></tr>
<tr><td><a href="profile">profile</a></td><td>CPU profile; ?seconds=N sets its length (default 30)</td></tr>
<tr><td><a href="symbol">symbol</a></td><td>looks up the functions of program counters</td></tr>
</table>
<p>goroutine, threadcreate, block, mutex and trace have no counterpart in this program.</p>
</body>
</html>
)";
  return {200, {{"Content-Type", "text/html; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}}, body, true};
}

Response cmdline(const std::vector<std::string>& command_line) {
  std::string body;
  for (std::size_t i = 0; i < command_line.size(); ++i) {
    // The separator goes before every argument but the first, so the body does not end in a NUL.
    if (i) body += '\0';
    body += command_line[i];
  }
  return text(200, std::move(body));
}

Response cpu_profile(const Target& t, std::stop_token client_gone) {
  long long seconds = int_param(t, "seconds");
  if (seconds <= 0) seconds = 30;
  // A client that leaves ends the profile early, which frees the profiler for the next one.
  auto profile = detail::profile_cpu(seconds, std::move(client_gone));
  if (!profile) return text(500, profile.error().message() + "\n");
  return attachment("profile", std::move(*profile));
}

Response heap(const Target& t, std::string_view name) {
  // Refused ahead of the build switch, so that both builds give this same answer; an empty
  // "seconds=" counts as not given.
  if (!t.param("seconds").empty())
    return text(404, fmt::format("{} over an interval (seconds) has no counterpart in this program\n", name));
#ifdef QARN_PPROF_TCMALLOC
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  if (int_param(t, "debug") > 0) return text(200, std::move(sample));
  return attachment(std::string(name), std::move(sample));
#else
  return text(404, fmt::format("{}: this build does not use tcmalloc, so there is no heap sample\n", name));
#endif
}

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  // A plain C name is no mangled name, so the call reports failure and the name is returned as it
  // came. The result is copied into a string before the buffer is freed.
  return status == 0 && out ? out.get() : name;
}

// Words that are not numbers and addresses without a known symbol are left out without an error,
// so the reply may hold fewer lines than the request had words. Each line repeats the address
// asked for, not the start of its function.
Response symbol(const Request& r, const Target& t) {
  std::string body = "num_symbols: 1\n";
  const std::string& words = r.method == "POST" ? r.body : t.raw_query;
  std::size_t start = 0;
  while (start < words.size()) {
    std::size_t end = words.find('+', start);
    if (end == std::string::npos) end = words.size();
    const std::string word = words.substr(start, end - start);
    // After the last word this is one past the size, which ends the loop.
    start = end + 1;
    char* stop = nullptr;
    // Base 0 takes the base from the prefix: "0x1f" and "31" are the same address.
    const unsigned long long pc = std::strtoull(word.c_str(), &stop, 0);
    if (word.empty() || *stop != '\0') continue;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(pc), &info) == 0 || info.dli_sname == nullptr) continue;
    body += fmt::format("{:#x} {}\n", pc, demangle(info.dli_sname));
  }
  return text(200, std::move(body));
}

constexpr std::string_view kNoCounterpart[] = {"goroutine", "threadcreate", "block", "mutex", "trace"};

// Answers by the target as sent, not by the engine's decoded path.
Response serve(const Request& request, const Options& options, std::stop_token client_gone) {
  const Target t = split(request.target);
  // The index page's links are relative: without the trailing slash, "heap" would lead to
  // /debug/heap.
  if (t.path == "/debug/pprof") return {301, {{"Location", "/debug/pprof/"}}, {}, true};
  if (!t.path.starts_with(kPrefix)) return text(404, "404 page not found\n");
  const std::string name = t.path.substr(kPrefix.size());
  if (name.empty()) return index_page();
  if (name == "cmdline") return cmdline(options.command_line);
  if (name == "profile") return cpu_profile(t, std::move(client_gone));
  if (name == "symbol") return symbol(request, t);
  if (name == "heap" || name == "allocs") return heap(t, name);
  for (auto kind : kNoCounterpart) {
    if (name == kind) return text(404, fmt::format("profile \"{}\" has no counterpart in this program\n", name));
  }
  return text(404, "Unknown profile\n");
}

}  // namespace

void mount(web::Engine& engine, Options options) {
  // Every handler holds a share of one constant copy, so the options outlive this call and are
  // read without a lock.
  auto shared = std::make_shared<const Options>(std::move(options));
  for (const char* method : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"})
    engine.handle(method, "/*path",
                  [shared](web::Context& c) { c.response() = serve(c.request(), *shared, c.cancellation()); });
}

void enable_heap_sampling() {
#ifdef QARN_PPROF_TCMALLOC
  // The variable counts as soon as it exists, even when empty; the value tcmalloc took at load
  // then stays.
  if (std::getenv("TCMALLOC_SAMPLE_PARAMETER") == nullptr)
    FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead::FLAGS_tcmalloc_sample_parameter = 512 * 1024;
#endif
}

}  // namespace qarn::pprofsock
