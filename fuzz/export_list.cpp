// The platform's export list of profiling endpoints, as the profiling page fetches it.
#include "backend/qarnpprof/detail/export_list.hpp"
#include "fuzz/support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)qarn::qarnpprof::detail::decode_export(qarn::fuzz::text(data, size));
  return 0;
}
