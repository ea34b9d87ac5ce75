#pragma once
// The store's statement log: failing statements and the store layer's own failures, each an
// info line of a text logger of its own in the default form (not the process logger).
#include <chrono>
#include <source_location>
#include <string_view>

#include "libs/log/log.hpp"

namespace qarn::store::detail {

class StatementLog {
 public:
  // rows < 0: the store has no count for the statement.
  void failed(const std::source_location& where, std::string_view error, std::chrono::nanoseconds elapsed,
              long long rows, std::string_view sql);
  void store_error(const std::source_location& where, std::string_view text);

 private:
  log::TextLogger logger_;  // never configured: the default form
};

}  // namespace qarn::store::detail
