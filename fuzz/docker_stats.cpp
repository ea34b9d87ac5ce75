// One line of a container's statistics stream, decoded and turned into the lab's record, which
// is written as JSON and as a log line.
#include "backend/containers/containers.hpp"
#include "backend/containers/detail/stats.hpp"
#include "fuzz/support.hpp"
#include "libs/docker/docker.hpp"
#include "libs/json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qarn;
  auto stats = docker::decode_stats(fuzz::text(data, size));
  if (!stats) return 0;
  docker::Container ct{.Id = "c1", .Names = {"/web"}};
  auto record = containers::detail::compute_stats(ct, *stats, {});
  json::Writer w;
  write_json(w, record);
  (void)std::move(w).finish();
  (void)containers::detail::fields_text(record);
  return 0;
}
