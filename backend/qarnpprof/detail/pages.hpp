#pragma once
// The two pages: the templates of templFs, parsed once, and their rendering.
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "backend/qarnpprof/detail/export_list.hpp"
#include "backend/qarnpprof/detail/templ_fs.hpp"
#include "libs/errors/errors.hpp"

namespace ctemplate {
class Template;
}

namespace qarn::qarnpprof::detail {

// The profile kinds linked from every row of the list page, in their order.
inline constexpr std::string_view kProfileKinds[] = {"allocs", "block",   "goroutine",   "mutex",
                                                     "heap",   "profile", "threadcreate"};

class Pages {
 public:
  // Parses every "*.html" file (ctemplate syntax); fails for one that does not parse.
  static Result<Pages> parse(std::span<const EmbeddedFile> files);
  Pages(Pages&&) noexcept;
  Pages& operator=(Pages&&) noexcept;
  ~Pages();

  // "index.html" on the export list.
  Result<std::string> index(const PprofExport& list) const;
  // "go.html" for one viewer.
  Result<std::string> go(std::string_view uuid) const;

 private:
  Pages() = default;
  std::map<std::string, std::unique_ptr<ctemplate::Template>, std::less<>> templates_;
};

}  // namespace qarn::qarnpprof::detail
