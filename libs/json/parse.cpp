#include <limits>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parser.hpp>

#include "libs/json/detail/number_text.hpp"
#include "libs/json/json.hpp"

namespace qarn::json {

namespace bj = boost::json;

namespace {

bj::error_code parse_into(bj::parser& p, std::string_view text, bool whole) {
  bj::error_code ec;
  if (whole) p.write(text.data(), text.size(), ec);
  else p.write_some(text.data(), text.size(), ec);
  return ec;
}

Result<bj::value> parse_text(std::string_view text, const bj::parse_options& options, bool whole) {
  unsigned char temp[BOOST_JSON_STACK_BUFFER_SIZE];
  bj::parser p(bj::storage_ptr(), options, temp, sizeof temp);
  if (auto ec = parse_into(p, text, whole)) return fail(ec.message());
  return p.release();
}

}  // namespace

Result<bj::value> parse(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return fail("EOF");
  bj::parse_options options;
  options.max_depth = 1000;
  options.allow_invalid_utf8 = true;
  return parse_text(body, options, false);
}

Result<bj::value> parse_document(std::string_view text, const bj::parse_options& options) {
  return parse_text(text, options, true);
}

namespace detail {

namespace {

// One step down from a container: a member by its key, or an element by its place.
struct Step {
  bool member = false;
  std::string key;
  std::size_t index = 0;
  bool operator==(const Step&) const = default;
};

// The steps from root down to the value at target; false when target is not inside root. Walked
// with a stack of its own, as a document may nest deeper than calls should.
bool path_to(const bj::value& root, const bj::value* target, std::vector<Step>& path) {
  if (&root == target) return true;
  struct Open {
    const bj::value* container;
    std::size_t next;
  };
  std::vector<Open> open{{&root, 0}};
  while (!open.empty()) {
    Open& top = open.back();
    const bj::value* child = nullptr;
    Step step;
    if (const bj::object* o = top.container->if_object(); o && top.next < o->size()) {
      const bj::key_value_pair& m = o->begin()[top.next];
      step = {true, std::string(m.key()), 0};
      child = &m.value();
    } else if (const bj::array* a = top.container->if_array(); a && top.next < a->size()) {
      step = {false, {}, top.next};
      child = &(*a)[top.next];
    }
    if (!child) {
      open.pop_back();
      continue;
    }
    ++top.next;
    path.resize(open.size());
    path.back() = std::move(step);
    if (child == target) return true;
    if (child->is_structured()) open.push_back({child, 0});
  }
  path.clear();
  return false;
}

// Follows the parse of a text to the value at one path and notes the number written there. A
// repeated key keeps its last value in a parsed tree, so the last number met at the path is the
// one the tree holds.
class NumberAt {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  explicit NumberAt(const std::vector<Step>& path) : path_(path) {}

  std::optional<std::string> text;
  bj::value value;  // the number as parsed from text

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return open(true); }
  bool on_object_end(std::size_t, bj::error_code&) { return close(); }
  bool on_array_begin(bj::error_code&) { return open(false); }
  bool on_array_end(std::size_t, bj::error_code&) { return close(); }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    at_.back().key.assign(part_).append(s.data(), s.size());
    part_.clear();
    return true;
  }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code&) { return next(); }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view s, bj::error_code&) { return number(i, s); }
  bool on_uint64(std::uint64_t u, bj::string_view s, bj::error_code&) { return number(u, s); }
  bool on_double(double d, bj::string_view s, bj::error_code&) { return number(d, s); }
  bool on_bool(bool, bj::error_code&) { return next(); }
  bool on_null(bj::error_code&) { return next(); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  bool open(bool object) {
    at_.push_back({object, {}, 0});
    return true;
  }
  bool close() {
    at_.pop_back();
    return next();
  }
  // A value is done: the array holding it moves on to its next place.
  bool next() {
    if (!at_.empty() && !at_.back().member) ++at_.back().index;
    return true;
  }
  template <class N>
  bool number(N n, bj::string_view last) {
    if (at_ == path_) {
      text = part_;
      text->append(last.data(), last.size());
      value = n;
    }
    part_.clear();
    return next();
  }

  const std::vector<Step>& path_;
  std::vector<Step> at_;  // the place of the value read now
  std::string part_;      // a key or number met in pieces
};

bool same_number(const bj::value& a, const bj::value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is_double()) return a.get_double() == b.get_double();
  if (a.is_int64()) return a.get_int64() == b.get_int64();
  return a.is_uint64() && a.get_uint64() == b.get_uint64();
}

}  // namespace

std::optional<std::string> written_number(const Source& source, const bj::value& found) {
  if (!source.root || !found.is_number()) return std::nullopt;
  std::vector<Step> path;
  if (!path_to(*source.root, &found, path)) return std::nullopt;
  // The text parsed once already; read it again as leniently as any reading of it may have been.
  bj::parse_options options;
  options.max_depth = std::numeric_limits<std::size_t>::max();
  options.allow_comments = true;
  options.allow_trailing_commas = true;
  options.allow_invalid_utf8 = true;
  bj::basic_parser<NumberAt> p(options, path);
  bj::error_code ec;
  p.write_some(false, source.text.data(), source.text.size(), ec);
  const NumberAt& seen = p.handler();
  if (!seen.text || !same_number(seen.value, found)) return std::nullopt;
  return seen.text;
}

}  // namespace detail

}  // namespace qarn::json
