/*
 * Sends GET requests to a container engine over its unix socket and turns the JSON answers into
 * plain structs. A call goes through get(), which settles the API version, opens a Transfer and
 * waits for the answer's head. From there read_json collects a finite body, while container_stats
 * hands the open Transfer to a Stream for reading line by line. The settled version is shared
 * between calls under the client's mutex, and a Context lets another thread cancel a call.
 */
#include <cctype>
#include <charconv>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "libs/docker/docker.hpp"
#include "libs/docker/detail/transfer.hpp"
#include "libs/json/json.hpp"

namespace qarn::docker {
namespace {

using detail::Transfer;

// Compared in declaration order, major before minor, and as numbers: 1.9 is older than 1.41, which
// a text comparison would get wrong.
struct ApiVersion {
  int major = 0;
  int minor = 0;
  auto operator<=>(const ApiVersion&) const = default;
};

// Each number must fill its side of the first dot: "1.41" gives 1 and 41, while "v2", "1." and
// "1.41.2" give nothing, as does the empty text of an absent header.
std::optional<ApiVersion> parse_version(std::string_view text) {
  ApiVersion v;
  auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto a = std::from_chars(text.data(), text.data() + dot, v.major);
  auto b = std::from_chars(text.data() + dot + 1, text.data() + text.size(), v.minor);
  if (a.ec != std::errc{} || a.ptr != text.data() + dot || b.ec != std::errc{} || b.ptr != text.data() + text.size())
    return std::nullopt;
  return v;
}

// The highest version this client speaks, as a number to compare.
const ApiVersion kOwnVersion = *parse_version(kMaxApiVersion);

// Container ids come from the engine; escaped all the same so that none can change the path.
std::string path_escape(std::string_view s) {
  std::string out;
  // Bytes are taken as unsigned, since isalnum is undefined for negative values. A slash becomes
  // %2F and a question mark %3F, so an id stays one path segment.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// An answer other than success: the engine's own message when it sent one.
Error engine_failure(Transfer& t, std::string_view host) {
  (void)t.await_end();
  // The raw body stands in when there is no JSON "message". The result of the wait is dropped, so
  // an answer cut short is still reported with its status.
  std::string message = t.body();
  if (auto v = json::parse(t.body()); v && v->is_object()) {
    if (auto* m = v->as_object().if_contains("message"); m && m->is_string()) message = std::string(m->as_string());
  }
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return Error(fmt::format("engine at {} answered {}: {}", host, t.status(), message));
}

Result<boost::json::value> read_json(Transfer& t, std::string_view host) {
  if (auto end = t.await_end(); !end) return fail(end.error());
  if (t.status() != 200) return fail(engine_failure(t, host));
  auto v = json::parse(t.body());
  if (!v) return fail(Error::wrap(fmt::format("engine at {}: ", host), v.error()));
  return v;
}

// A value of the wrong type fails as the engine's own client words it:
//   json: cannot unmarshal string into field Config.Labels of type string
Result<std::vector<std::string>> read_strings(const boost::json::value* v, std::string_view what) {
  std::vector<std::string> out;
  // A missing or null field is an empty list; a null element below keeps its place as an empty
  // string.
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return fail(json::mismatch_error(json::kind_name(*v), what, "array"));
  for (const auto& e : v->as_array()) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.emplace_back(e.as_string());
    } else {
      return fail(json::mismatch_error(json::kind_name(e), what, "string"));
    }
  }
  return out;
}

}  // namespace

// ---- Context ----

void Context::cancel() {
  std::lock_guard lock(mutex_);
  if (cancelled_) return;
  cancelled_ = true;
  // The wakers run with mutex_ held, so a waker must not call back into this Context.
  for (auto& [token, wake] : wakers_) wake();
  cv_.notify_all();
}

bool Context::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

// True when the full time has passed, false when cancelled, at once if that happened before the
// call.
bool Context::sleep(std::chrono::steady_clock::duration d) {
  std::unique_lock lock(mutex_);
  return !cv_.wait_for(lock, d, [&] { return cancelled_; });
}

std::uint64_t Context::add_waker(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  // A cancel() that came first has already run through the list, so a late waker is called here;
  // otherwise it would miss the cancellation.
  if (cancelled_) wake();
  wakers_.emplace_back(++next_token_, std::move(wake));
  return next_token_;
}

// Waits for a cancel() that is running the wakers. Once this returns, the waker is not called
// again, so its owner may destroy what it uses.
void Context::remove_waker(std::uint64_t token) {
  std::lock_guard lock(mutex_);
  std::erase_if(wakers_, [&](const auto& w) { return w.first == token; });
}

// ---- Stream ----

Stream::Stream(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Stream::~Stream() = default;

Result<std::optional<std::string>> Stream::read_line() {
  if (!transfer_) return fail("read on a closed stream");
  return transfer_->next_line();
}

// Destroys the Transfer, so no other thread may be inside read_line(); cancelling the Context is
// the way to end a blocked read.
void Stream::close() { transfer_.reset(); }

// ---- Client ----

Result<std::shared_ptr<Client>> Client::make(std::string_view host) {
  constexpr std::string_view kScheme = "unix://";
  if (!host.starts_with(kScheme)) return fail(fmt::format("engine address \"{}\" is not a unix socket (unix:///path)", host));
  std::string path(host.substr(kScheme.size()));
  if (path.empty() || path.front() != '/') return fail(fmt::format("engine address \"{}\" names no socket path", host));
  return std::shared_ptr<Client>(new Client(std::string(host), std::move(path)));
}

Result<std::string> Client::version(Context& ctx) {
  {
    std::lock_guard lock(mutex_);
    if (!version_.empty()) return version_;
  }
  // The lock is not held during the ping, so first calls made together may each ping; the first to
  // store its result decides for the others.
  Transfer ping(ctx, socket_path_, "/_ping", host_);
  if (auto end = ping.await_end(); !end) return fail(end.error());

  auto theirs = parse_version(ping.header("Api-Version"));
  std::string settled;
  if (theirs) {
    settled = *theirs < kOwnVersion ? fmt::format("{}.{}", theirs->major, theirs->minor) : std::string(kMaxApiVersion);
  } else if (ping.status() != 200) {
    // An engine that cannot answer its ping may be starting: ask it again next time.
    return std::string(kFallbackApiVersion);
  } else {
    // The ping succeeded but named no usable version. Unlike the case above, this is final, and
    // the fallback is kept for later calls.
    settled = kFallbackApiVersion;
  }
  std::lock_guard lock(mutex_);
  if (version_.empty()) version_ = settled;
  return version_;
}

Result<std::unique_ptr<Transfer>> Client::get(Context& ctx, std::string_view path) {
  auto v = version(ctx);
  if (!v) return fail(v.error());
  auto t = std::make_unique<Transfer>(ctx, socket_path_, "/v" + *v + std::string(path), host_);
  if (auto head = t->await_head(); !head) return fail(head.error());
  return t;
}

Result<std::vector<Container>> Client::container_list(Context& ctx) {
  auto t = get(ctx, "/containers/json");
  if (!t) return fail(t.error());
  auto v = read_json(**t, host_);
  if (!v) return fail(v.error());
  std::vector<Container> out;
  if (v->is_null()) return out;
  if (!v->is_array()) return fail(json::mismatch_error(json::kind_name(*v), "the container list", "array"));
  for (const auto& e : v->as_array()) {
    Container c;
    if (e.is_null()) {
      out.push_back(std::move(c));
      continue;
    }
    if (!e.is_object()) return fail(json::mismatch_error(json::kind_name(e), "a container list entry", "object"));
    const auto& o = e.as_object();
    if (auto* id = json::find_member(o, "Id"); id && !id->is_null()) {
      if (!id->is_string()) return fail(json::mismatch_error(json::kind_name(*id), "field Id", "string"));
      c.Id = std::string(id->as_string());
    }
    auto names = read_strings(json::find_member(o, "Names"), "field Names");
    if (!names) return fail(names.error());
    c.Names = std::move(*names);
    out.push_back(std::move(c));
  }
  return out;
}

// Reads the labels alone. A null answer, or a null or absent Config or Labels, yields no labels; a
// wrong type is an error.
Result<ContainerJSON> Client::container_inspect(Context& ctx, std::string_view id) {
  auto t = get(ctx, "/containers/" + path_escape(id) + "/json");
  if (!t) return fail(t.error());
  auto v = read_json(**t, host_);
  if (!v) return fail(v.error());
  ContainerJSON out;
  if (v->is_null()) return out;
  if (!v->is_object()) return fail(json::mismatch_error(json::kind_name(*v), "the container", "object"));
  const auto* config = json::find_member(v->as_object(), "Config");
  if (!config || config->is_null()) return out;
  if (!config->is_object()) return fail(json::mismatch_error(json::kind_name(*config), "field Config", "object"));
  const auto* labels = json::find_member(config->as_object(), "Labels");
  if (!labels || labels->is_null()) return out;
  if (!labels->is_object())
    return fail(json::mismatch_error(json::kind_name(*labels), "field Config.Labels", "object"));
  for (const auto& [key, value] : labels->as_object()) {
    if (!value.is_string() && !value.is_null())
      return fail(json::mismatch_error(json::kind_name(value), "field Config.Labels", "string"));
    out.Labels.emplace_back(std::string(key), value.is_string() ? std::string(value.as_string()) : "");
  }
  return out;
}

Result<std::unique_ptr<Stream>> Client::container_stats(Context& ctx, std::string_view id) {
  auto t = get(ctx, "/containers/" + path_escape(id) + "/stats?stream=true");
  if (!t) return fail(t.error());
  // Only the head has been awaited, as a live stream's body may not end by itself. The Transfer
  // keeps a reference to ctx, so ctx must outlive the Stream.
  if ((*t)->status() != 200) return fail(engine_failure(**t, host_));
  return std::make_unique<Stream>(std::move(*t));
}

}  // namespace qarn::docker
