#pragma once
// How a parsed document wrote one of its numbers, read again from its text when a failure names
// the number (parse.cpp); the parse itself keeps no texts.
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "libs/json/json.hpp"

namespace qarn::json::detail {

// The text that source.text wrote the number found with, when found is source.root or a value
// inside it and still holds the number written there; none otherwise (an empty source, a copy
// standing elsewhere, a value assigned since).
std::optional<std::string> written_number(const Source& source, const boost::json::value& found);

}  // namespace qarn::json::detail
