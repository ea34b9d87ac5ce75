// Request bytes as a client sends them, in pieces of varying size, through the reader a
// connection uses, then through routing, parameters, query decoding and the middleware chain.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/web/detail/request_reader.hpp"
#include "libs/web/web.hpp"

namespace {

using namespace qarn::web;

Engine& engine() {
  static Engine* e = [] {
    set_release_mode(true);
    auto* made = new Engine;
    made->use([](Context& c, const Next& next) {
      next();
      (void)c.response().status;
    });
    made->get("/", [](Context& c) { c.text(200, "root"); });
    made->get("/items/:id", [](Context& c) { c.text(200, c.param("id")); });
    made->post("/items/:id/tags", [](Context& c) { c.text(200, c.request().body); });
    made->get("/files/*path", [](Context& c) { c.text(200, c.param("path")); });
    made->get("/query", [](Context& c) { c.json(200, c.query("a") + c.query("b+c") + c.header("Host")); });
    Group api = made->group("/api");
    api.get("/v1/", [](Context& c) { c.status(204); });
    return made;
  }();
  return *e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets how much each read brings, as a slow or a fast client would: 1 to 64
  // bytes, times 1, 16, 256 or 4096. A large input is never cut into more than 65,536 reads.
  std::size_t piece = std::size_t{1 + (data[0] & 63u)} << ((data[0] >> 6) * 4);
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  piece = std::max(piece, bytes.size() >> 16);
  detail::RequestReader reader;
  std::size_t at = 0, end = 0;
  // Each round either reads more or takes a whole request, so this bound is never reached.
  for (std::size_t rounds = 0; rounds < 2 * bytes.size() + 2; ++rounds) {
    std::size_t taken = 0;
    auto step = reader.feed(bytes.substr(at, end - at), taken);
    at += taken;
    if (step == detail::RequestReader::Step::kRefused) break;
    // Whatever waits for more is bounded: a line or a header never piles up past its bound.
    if (step == detail::RequestReader::Step::kNeedMore && end - at > detail::kHeaderLimit) __builtin_trap();
    if (step == detail::RequestReader::Step::kComplete) {
      engine().serve_for_test(reader.take("192.0.2.1:40000"));
      reader.reset();
      continue;
    }
    if (end == bytes.size()) break;
    end = std::min(bytes.size(), end + piece);
  }
  return 0;
}
