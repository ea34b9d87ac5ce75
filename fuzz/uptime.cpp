// The output of `uptime`, parsed as GET "/uptime" does, and the answer written.
#include "backend/systeminfo/detail/uptime.hpp"
#include "backend/systeminfo/systeminfo.hpp"
#include "fuzz/support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qarn;
  std::string_view input = fuzz::text(data, size);
  // Made once: the harness's stand-in for the lab's start-up.
  static const systeminfo::State kState{hoststat::Roots{}};
  if (auto info = kState.ParseUptime(input)) {
    json::Writer w;
    write_json(w, *info);
    (void)std::move(w).finish();
  }
  (void)systeminfo::detail::parseUptimeDuration(input);
  return 0;
}
