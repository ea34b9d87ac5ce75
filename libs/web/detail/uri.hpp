#pragma once
// Pieces of a request target.
#include <optional>
#include <string>
#include <string_view>

namespace qarn::web::detail {

// The path of a target as sent, without the query; the origin form ("/a?b") and the absolute
// form ("http://host/a?b") are understood. Empty when the target has no path ("*", "a").
std::string_view raw_path(std::string_view target);

// The query of a target as sent, after "?"; empty when there is none.
std::string_view raw_query(std::string_view target);

// %XX escapes decoded (and "+" as a blank where asked); nullopt for a broken escape.
std::optional<std::string> percent_decode(std::string_view s, bool plus_is_blank);

}  // namespace qarn::web::detail
