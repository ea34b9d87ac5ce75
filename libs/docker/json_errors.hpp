#pragma once
// A type mismatch in the engine's answers, named as the engine's own client names it:
//   json: cannot unmarshal string into field Config.Labels of type string
#include <string_view>

#include <boost/json/value.hpp>

#include "libs/errors/errors.hpp"
#include "libs/json/json.hpp"

namespace qarn::docker {

// what: "field Config.Labels", "the container list", ...
inline Error json_type_error(const boost::json::value& v, std::string_view what, std::string_view type) {
  return json::mismatch_error(json::kind_name(v), what, type);
}

}  // namespace qarn::docker
