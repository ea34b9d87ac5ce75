#pragma once
// The engine's own lines: debug lines and the access log on standard output, recovery reports
// on standard error. Each line goes out in one write, so lines of concurrent requests stay whole.
#include <chrono>
#include <string>
#include <string_view>

namespace qarn::web::detail {

// Local time as "2025/03/05 - 14:07:09".
std::string clock_text(std::chrono::system_clock::time_point t);

void write_out(std::string_view text);
void write_err(std::string_view text);

// "[WEB-debug] " + text + a line end on standard output, unless in release mode.
void debug_line(std::string_view text);

}  // namespace qarn::web::detail
