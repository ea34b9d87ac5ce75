// cidwatch: serves which container each host process belongs to, on port 8080.
#include <malloc.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "cidwatch/cidwatch.hpp"
#include "libs/log/log.hpp"
#include "libs/web/web.hpp"

namespace {
// The source revision this program was built from; empty for development builds.
constexpr std::string_view Commit = QARN_COMMIT;
}  // namespace

int main() {
  using namespace qarn;
  // Each GET "/" builds an answer of several hundred KiB on whichever thread serves it. With one
  // heap for all threads, that memory is reused by the next request instead of staying behind in
  // a heap per thread, which would double the program's resident size.
  mallopt(M_ARENA_MAX, 1);
  web::raise_descriptor_limit();
  if (!Commit.empty()) web::set_release_mode(true);
  // Declared before the engine, so that it outlives a request still being answered when the
  // engine is destroyed on the way out.
  cidwatch::ProcessMap processMap;
  // Makes no thread yet: the event loops start with the listener, whose failure run() returns.
  web::Engine engine;
  if (Commit.empty()) {
    engine.use(web::access_log());
  } else {
    // Before the logger is configured, so in its default form.
    log::info(log::joined("release version: ", Commit));
  }
  log::configure();

  auto scan = cidwatch::ScanTask::start(std::string(cidwatch::kHostProc), processMap, cidwatch::kScanPause);
  if (!scan) {
    log::error(scan.error().message());
    return 1;
  }
  cidwatch::mount_routes(engine, processMap);

  auto served = engine.run("", cidwatch::kPort);
  // Serving ends only when the server fails (the port is taken, the listener broke, no thread
  // for an event loop).
  log::error(served ? std::string("server stopped") : served.error().message());
  return 1;
}
