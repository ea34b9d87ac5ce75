/*
 * Formats local wall-clock times and writes text to stdout or stderr, dropping debug lines while a
 * process-wide atomic flag is set.
 */
#include "libs/web/detail/output.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "libs/web/web.hpp"

namespace qarn::web {

namespace {
std::atomic<bool> g_release{false};
}

void set_release_mode(bool release) { g_release.store(release, std::memory_order_relaxed); }
bool release_mode() { return g_release.load(std::memory_order_relaxed); }

namespace detail {

std::string clock_text(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // tm counts years from 1900 and months from 0, so 124 and 0 print as 2024/01.
  return fmt::format("{:04}/{:02}/{:02} - {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace {
void write_to(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  // Without the flush, stdout sent to a pipe or file would hold the text in its buffer.
  std::fflush(f);
}
}  // namespace

void write_out(std::string_view text) { write_to(stdout, text); }
void write_err(std::string_view text) { write_to(stderr, text); }

void debug_line(std::string_view text) {
  if (release_mode()) return;
  write_out(fmt::format("[WEB-debug] {}\n", text));
}

}  // namespace detail
}  // namespace qarn::web
