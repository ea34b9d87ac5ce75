#pragma once
// The recovery report of an exception that escaped a handler, with the stack where it was thrown.
#include <exception>
#include <string>

#include "libs/web/web.hpp"

namespace qarn::web::detail {

// While one lives on a thread, exceptions thrown on that thread keep the stack of their throw.
class ThrowStackScope {
 public:
  ThrowStackScope();
  ~ThrowStackScope();
  ThrowStackScope(const ThrowStackScope&) = delete;
  ThrowStackScope& operator=(const ThrowStackScope&) = delete;

 private:
  bool outer_;
};

// Writes the report of the exception being handled (call from inside a catch block) to
// standard error, as one write.
void report_crash(const Request& request);

// The first line of the report: what was thrown ("std::runtime_error: boom").
std::string describe_current_exception();

}  // namespace qarn::web::detail
