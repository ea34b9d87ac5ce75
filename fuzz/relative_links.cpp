// A viewer's HTML page with its links made relative by the proxy; the first line is also joined
// to the proxy's base path as a request path is.
#include "backend/qarnpprof/detail/reverse_proxy.hpp"
#include "fuzz/support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qarn::qarnpprof::detail;
  std::string_view input = qarn::fuzz::text(data, size);
  (void)relative_links(input);
  std::string_view first = input.substr(0, input.find('\n'));
  (void)single_joining_slash("/ui", first);
  (void)single_joining_slash(first, "/flamegraph");
  return 0;
}
