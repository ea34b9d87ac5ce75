#pragma once
// The page templates compiled into the program: every html/*.html under its base name.
#include <span>
#include <string_view>

namespace qarn::qarnpprof::detail {

struct EmbeddedFile {
  std::string_view name;     // "index.html"
  std::string_view content;
};

std::span<const EmbeddedFile> templFs();

}  // namespace qarn::qarnpprof::detail
