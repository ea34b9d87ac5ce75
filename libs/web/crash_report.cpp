/*
 * Reports an exception being handled, with the stack of its throw where that was kept. A
 * ThrowStackScope turns capture on for its thread, capture_throw_stack() keeps the latest throw's
 * address and frames, and report_crash() matches that address to the current exception. The report
 * must be made on the same thread before the outermost scope ends, which clears both.
 */
#include "libs/web/detail/crash_report.hpp"

#include <cxxabi.h>

#include <chrono>
#include <typeinfo>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>

#include "libs/web/detail/output.hpp"

namespace qarn::web::detail {

extern const bool kThrowHookLinked;

namespace {

constexpr std::size_t kMaxFrames = 64;

thread_local bool t_capturing = false;
thread_local const void* t_thrown = nullptr;
thread_local boost::stacktrace::stacktrace t_stack(0, 0);

}  // namespace

bool capturing_throw_stacks() { return t_capturing; }

void capture_throw_stack(void* thrown) {
  t_capturing = false;  // a throw inside the capture (out of memory) must not capture again
  // The two innermost frames are this function and the throw entry.
  t_stack = boost::stacktrace::stacktrace(2, kMaxFrames);
  t_thrown = thrown;
  t_capturing = true;
}

// A nested scope finds capture already on, so outer_ is false and its end leaves the kept stack
// alone.
ThrowStackScope::ThrowStackScope() : outer_(!t_capturing) {
  t_capturing = kThrowHookLinked;
}

ThrowStackScope::~ThrowStackScope() {
  if (!outer_) return;
  t_capturing = false;
  t_thrown = nullptr;
  t_stack = boost::stacktrace::stacktrace(0, 0);
}

// Needs an exception being handled: a bare throw without one terminates the program.
std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return boost::core::demangle(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type != nullptr ? boost::core::demangle(type->name()) : std::string("unknown exception");
  }
}

void report_crash(const Request& request) {
  std::string what = describe_current_exception();
  // The stack kept at the throw belongs to this exception unless another was thrown since.
  const void* current = nullptr;
  try {
    throw;
  } catch (const std::exception& e) {
    // Gives the address of the whole object; that of its std::exception base may differ.
    current = dynamic_cast<const void*>(&e);
  } catch (...) {
    // No typed object to take an address from, so the latest captured throw counts as this one.
    current = t_thrown;
  }
  // The fallback shows where the report is made, not where the throw was.
  std::string stack = current != nullptr && current == t_thrown && !t_stack.empty()
                          ? boost::stacktrace::to_string(t_stack)
                          : boost::stacktrace::to_string(boost::stacktrace::stacktrace(0, kMaxFrames));
  std::string report = "[Recovery] " + clock_text(std::chrono::system_clock::now()) + " panic recovered:\n" +
                       request.method + " " + request.target + "\n" + what + "\n" + stack + "\n";
  write_err(report);
}

}  // namespace qarn::web::detail
