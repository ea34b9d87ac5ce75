// The command line: arguments separated by NUL bytes, parsed by the lab's own option set.
#include "fuzz/support.hpp"
#include "libs/flags/flags.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qarn;
  std::vector<std::string> args;
  std::string_view rest = fuzz::text(data, size);
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  flags::Set options("qarn-lab");
  options.integer("port", 53441, "http server");
  options.text("dbpath", "/qarnapp/var/razuzideve.db", "db path");
  options.boolean("v", false, "verbose");
  (void)options.parse(args);
  return 0;
}
