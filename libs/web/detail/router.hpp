#pragma once
// The route table: one segment tree per method. A table never changes once built; adding or
// removing a route makes a new table that shares every untouched subtree with the old one, so requests
// may keep looking up in the old table while the new one is published.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/web/web.hpp"

namespace qarn::web::detail {

using Params = std::vector<std::pair<std::string, std::string>>;

class RouteTable {
 public:
  struct Match {
    const Handler* handler;
    Params params;
  };

  // A table with one more route. Throws std::logic_error for a malformed path ("/a/:", "/*p/x",
  // no leading "/"), a route already present, or a parameter named differently from one that
  // already stands at the same place.
  RouteTable with(std::string_view method, std::string_view path, Handler handler) const;

  // A table without the route that was added as `path` (spelled as added: "/x/:id", "/x/*p");
  // nothing when there is no such route. Branches left without routes go too, so a table that
  // adds and removes routes for as long as the program runs does not grow.
  std::optional<RouteTable> without(std::string_view method, std::string_view path) const;

  // Static segments first, then a parameter (never empty), then a catch-all, backtracking.
  std::optional<Match> find(std::string_view method, std::string_view path) const;

  // Whether `method` has a route for `path` with its trailing slash removed, or with one added
  // when it has none ("/" itself never redirects).
  bool has_slash_variant(std::string_view method, std::string_view path) const;

 private:
  struct Node;
  std::map<std::string, std::shared_ptr<const Node>, std::less<>> roots_;
};

}  // namespace qarn::web::detail
