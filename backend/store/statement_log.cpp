/*
 * Formats store failures as coloured text and passes each to logger_ as one message. Both forms
 * begin with the source position; failed adds the time, row count and SQL of the statement.
 */
#include "backend/store/detail/statement_log.hpp"

#include <fmt/format.h>

namespace qarn::store::detail {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kRedBold = "\x1b[31;1m";
constexpr std::string_view kMagentaBold = "\x1b[35;1m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kBlueBold = "\x1b[34;1m";

}  // namespace

void StatementLog::failed(const std::source_location& where, std::string_view error,
                          std::chrono::nanoseconds elapsed, long long rows, std::string_view sql) {
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  // Zero is a real count and prints as 0; only a negative one becomes a dash.
  const std::string count = rows < 0 ? "-" : std::to_string(rows);
  // The time keeps its fraction: 1,500,000 ns prints as [1.500ms].
  logger_.info(fmt::format("{}{}:{} {}{}\n{}{}[{:.3f}ms] {}[rows:{}]{} {}", kRedBold, where.file_name(), where.line(),
                           kMagentaBold, error, kReset, kYellow, ms, kBlueBold, count, kReset, sql));
}

void StatementLog::store_error(const std::source_location& where, std::string_view text) {
  logger_.info(fmt::format("{}{}:{}\n{}{}[error] {}{}", kRedBold, where.file_name(), where.line(), kReset, kRed,
                           kReset, text));
}

}  // namespace qarn::store::detail
