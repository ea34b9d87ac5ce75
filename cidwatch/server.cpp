#include "cidwatch/cidwatch.hpp"
#include "cidwatch/detail/encode.hpp"
#include "libs/json/json.hpp"
#include "libs/web/web.hpp"

namespace qarn::cidwatch {

std::string detail::encode_process_map(const ContainerMap& pairs) {
  json::Writer w;
  // The exact size when nothing needs escaping: one allocation for answers of several hundred KiB.
  std::size_t size = 2;
  for (const auto& [pid, id] : pairs) size += pid.size() + id.size() + 8;
  w.buffer().reserve(size);
  w.begin_array();
  for (const auto& [pid, id] : pairs) {
    w.begin_array();
    w.string(pid);
    w.string(id);
    w.end_array();
  }
  w.end_array();
  // Texts only: the writer has nothing here that it could refuse.
  return std::move(std::move(w).finish()).value();
}

void mount_routes(web::Engine& engine, const ProcessMap& processMap) {
  engine.get("/", [&processMap](web::Context& c) {
    c.json_text(200, detail::encode_process_map(*processMap.snapshot()));
  });
}

}  // namespace qarn::cidwatch
