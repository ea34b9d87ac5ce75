/*
 * Keeps routes as a tree of path segments for each method and finds the handler and parameter
 * values for a request path. with() and without() leave their table as it is: they copy the nodes
 * on the way to the route, share the rest through shared_ptr and return a new table. find() walks
 * the same tree, going back where a branch fails. All three check for a leading slash before they
 * cut the path with split(), which relies on it.
 */
#include "libs/web/detail/router.hpp"

#include <span>
#include <stdexcept>

namespace qarn::web::detail {

// A null handler means that no route ends at this node, though longer ones may pass through it.
// Nodes are linked as const because several tables may share them, so a change needs a copy.
struct RouteTable::Node {
  std::map<std::string, std::shared_ptr<const Node>, std::less<>> statics;
  std::shared_ptr<const Node> param;
  std::string param_name;
  std::shared_ptr<const Node> catch_all;  // a leaf: it takes the rest of the path
  std::string catch_all_name;
  std::shared_ptr<const Handler> handler;
};

namespace {

// "/a/b/" -> "a", "b", "": a trailing slash is a last, empty segment.
std::vector<std::string_view> split(std::string_view path) {
  // The views point into the caller's path, so they last only as long as its text; what a node
  // keeps is copied into a std::string. "/" gives one empty segment.
  std::vector<std::string_view> segments;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// Throwing halfway through with() leaves the caller's table intact, because the insertion works on
// copies.
[[noreturn]] void refuse(std::string_view method, std::string_view path, std::string_view why) {
  throw std::logic_error("web: route " + std::string(method) + " " + std::string(path) + ": " + std::string(why));
}

}  // namespace

RouteTable RouteTable::with(std::string_view method, std::string_view path, Handler handler) const {
  if (path.empty() || path.front() != '/') refuse(method, path, "path must begin with \"/\"");
  auto segments = split(path);
  auto shared_handler = std::make_shared<const Handler>(std::move(handler));

  // Copies the nodes along the new route's way; the rest stays shared.
  auto insert = [&](auto& self, const std::shared_ptr<const Node>& at, std::span<const std::string_view> rest)
      -> std::shared_ptr<const Node> {
    auto node = at ? std::make_shared<Node>(*at) : std::make_shared<Node>();
    if (rest.empty()) {
      if (node->handler) refuse(method, path, "already registered");
      node->handler = shared_handler;
      return node;
    }
    std::string_view segment = rest.front();
    if (!segment.empty() && segment.front() == ':') {
      auto name = segment.substr(1);
      if (name.empty()) refuse(method, path, "parameter without a name");
      // One position has one parameter name: after "/u/:id", the route "/u/:id/x" joins the same
      // node, while "/u/:name/x" is refused.
      if (node->param && node->param_name != name)
        refuse(method, path, "parameter :" + std::string(name) + " conflicts with :" + node->param_name);
      node->param = self(self, node->param, rest.subspan(1));
      node->param_name = name;
    } else if (!segment.empty() && segment.front() == '*') {
      auto name = segment.substr(1);
      if (name.empty()) refuse(method, path, "catch-all without a name");
      if (rest.size() > 1) refuse(method, path, "catch-all must end the path");
      if (node->catch_all) refuse(method, path, "already registered");
      auto leaf = std::make_shared<Node>();
      leaf->handler = shared_handler;
      node->catch_all = std::move(leaf);
      node->catch_all_name = name;
    } else {
      // An empty segment lands here too, as a static child named "", which keeps "/a/" a route
      // apart from "/a".
      auto it = node->statics.find(segment);
      auto child = self(self, it == node->statics.end() ? nullptr : it->second, rest.subspan(1));
      node->statics.insert_or_assign(std::string(segment), std::move(child));
    }
    return node;
  };

  RouteTable table = *this;
  auto it = roots_.find(method);
  table.roots_.insert_or_assign(std::string(method), insert(insert, it == roots_.end() ? nullptr : it->second, segments));
  return table;
}

// Returns nullopt when there is no such route. Parameter and catch-all names must be those given
// to with(): "/u/:x" does not remove "/u/:id".
std::optional<RouteTable> RouteTable::without(std::string_view method, std::string_view path) const {
  auto root = roots_.find(method);
  if (root == roots_.end() || path.empty() || path.front() != '/') return std::nullopt;
  const auto segments = split(path);
  bool removed = false;

  // Copies the nodes along the route's way; a node left empty comes back as null.
  auto erase = [&](auto& self, const std::shared_ptr<const Node>& at, std::span<const std::string_view> rest)
      -> std::shared_ptr<const Node> {
    auto node = std::make_shared<Node>(*at);
    const std::string_view segment = rest.empty() ? std::string_view() : rest.front();
    if (rest.empty()) {
      removed = node->handler != nullptr;
      node->handler.reset();
    } else if (segment.starts_with(':')) {
      if (!node->param || node->param_name != segment.substr(1)) return at;
      node->param = self(self, node->param, rest.subspan(1));
      if (!node->param) node->param_name.clear();
    } else if (segment.starts_with('*')) {
      if (!node->catch_all || node->catch_all_name != segment.substr(1) || rest.size() > 1) return at;
      removed = true;
      node->catch_all.reset();
      node->catch_all_name.clear();
    } else {
      auto it = node->statics.find(segment);
      if (it == node->statics.end()) return at;
      if (auto child = self(self, it->second, rest.subspan(1))) it->second = std::move(child);
      else node->statics.erase(it);
    }
    // Nothing was removed further down, so the copy is dropped and the old node goes back
    // unchanged.
    if (!removed) return at;
    const bool empty = !node->handler && node->statics.empty() && !node->param && !node->catch_all;
    return empty ? nullptr : std::shared_ptr<const Node>(std::move(node));
  };

  auto next_root = erase(erase, root->second, segments);
  if (!removed) return std::nullopt;
  RouteTable table = *this;
  auto slot = table.roots_.find(method);
  // A method that loses its last route loses its root too, so lookups can dereference a root they
  // find.
  if (next_root) slot->second = std::move(next_root);
  else table.roots_.erase(slot);
  return table;
}

// The handler pointer belongs to a node, so this table, or another that shares the node, must
// outlive the use of the match.
std::optional<RouteTable::Match> RouteTable::find(std::string_view method, std::string_view path) const {
  auto root = roots_.find(method);
  if (root == roots_.end() || path.empty() || path.front() != '/') return std::nullopt;
  auto segments = split(path);
  Params params;

  auto walk = [&](auto& self, const Node& node, std::span<const std::string_view> rest) -> const Handler* {
    if (rest.empty()) return node.handler.get();
    std::string_view segment = rest.front();
    // Static children come first, then the parameter, then the catch-all, and a dead end falls
    // back to the next. With "/a/x" and "/:p/y", the path "/a/y" enters "a", finds no "y" there
    // and matches with p = "a".
    if (auto it = node.statics.find(segment); it != node.statics.end())
      if (const Handler* h = self(self, *it->second, rest.subspan(1))) return h;
    if (node.param && !segment.empty()) {
      params.emplace_back(node.param_name, std::string(segment));
      if (const Handler* h = self(self, *node.param, rest.subspan(1))) return h;
      // Takes back the value of a failed branch, or it would show up in a later match.
      params.pop_back();
    }
    if (node.catch_all) {
      std::string value;
      for (auto s : rest) {
        value += '/';
        value += s;
      }
      params.emplace_back(node.catch_all_name, std::move(value));
      return node.catch_all->handler.get();
    }
    return nullptr;
  };

  const Handler* handler = walk(walk, *root->second, segments);
  if (handler == nullptr) return std::nullopt;
  return Match{handler, std::move(params)};
}

bool RouteTable::has_slash_variant(std::string_view method, std::string_view path) const {
  // "/" has no variant, since dropping its slash would leave an empty path.
  if (path.size() <= 1) return false;
  std::string variant(path);
  if (variant.back() == '/') variant.pop_back();
  else variant += '/';
  return find(method, variant).has_value();
}

}  // namespace qarn::web::detail
