#pragma once
// The exact lines of the loggers, kept apart from the clock and the terminal for tests.
#include <source_location>
#include <string>
#include <string_view>

#include "libs/log/log.hpp"

namespace qarn::log::detail {

// timestamp: "2025-03-05 14:07:09.042"
std::string format_line(Level level, std::string_view message, const std::source_location& where,
                        std::string_view timestamp);
// The default form off a terminal; time: "2025-03-05T14:07:09+08:00". extra: further
// " key=value" pairs, already formed, appended after msg.
std::string format_logfmt_line(Level level, std::string_view message, std::string_view time,
                               std::string_view extra = {});
// The default form on a terminal.
std::string format_terminal_line(Level level, std::string_view message, long seconds_since_start);
// "qarn::api::RunServer" from source_location::function_name().
std::string function_display_name(std::string_view function_name);

}  // namespace qarn::log::detail
