// A program that moves apart from the machine and then does what its arguments say, in order:
//   exit N      ends with exit status N
//   raise N     sends itself signal N
//   sleep S     sleeps S seconds
//   cwd         prints its working folder
//   list DIR    prints every path below DIR, sorted
//   touch FILE  makes an empty file
// Ends with status 0 after the last; with 2 when it could not move apart or an argument is off.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/apart.hpp"

namespace {

namespace fs = std::filesystem;

void list(const fs::path& dir) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) paths.push_back(entry.path().string());
  std::ranges::sort(paths);
  for (const auto& p : paths) std::printf("%s\n", p.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  qarn::testsupport::run_apart_from_machine();
  if (const auto& why = qarn::testsupport::why_not_apart(); !why.empty()) {
    std::fprintf(stderr, "not apart: %s\n", why.c_str());
    return 2;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& action = args[i];
    if (action == "cwd") {
      std::printf("%s\n", fs::current_path().c_str());
      continue;
    }
    if (i + 1 == args.size()) {
      std::fprintf(stderr, "%s wants an argument\n", action.c_str());
      return 2;
    }
    const std::string& arg = args[++i];
    std::fflush(stdout);
    if (action == "exit") {
      std::exit(std::stoi(arg));
    } else if (action == "raise") {
      std::raise(std::stoi(arg));
    } else if (action == "sleep") {
      ::sleep(static_cast<unsigned>(std::stoi(arg)));
    } else if (action == "list") {
      list(arg);
    } else if (action == "touch") {
      std::ofstream{arg};
    } else {
      std::fprintf(stderr, "what is %s?\n", action.c_str());
      return 2;
    }
  }
  return 0;
}
