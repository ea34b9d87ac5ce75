#pragma once
// The one form of a type mismatch in the engine's answers:
//   json: cannot unmarshal string into field memory_stats.usage of type uint64
#include <string_view>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "libs/errors/errors.hpp"

namespace qarn::docker {

inline const char* json_kind_name(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: return "string";
    case boost::json::kind::object: return "object";
    case boost::json::kind::array: return "array";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::null: return "null";
    default: return "number";
  }
}

// found: "string", "number -1", ...; what: "field Config.Labels", "the container list", ...
inline Error json_unmarshal_error(std::string_view found, std::string_view what, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into {} of type {}", found, what, type));
}

inline Error json_type_error(const boost::json::value& v, std::string_view what, std::string_view type) {
  return json_unmarshal_error(json_kind_name(v), what, type);
}

}  // namespace qarn::docker
