// Keeps the stack of an exception at the moment it is thrown: by the time a handler's exception
// reaches the recovery, its stack has been unwound. The runtime's throw entry is wrapped; only
// threads inside a ThrowStackScope pay for the capture.
//
// This file must not include the runtime's ABI header: its declaration of the entry differs.
#include <dlfcn.h>

#include <cstdlib>

namespace qarn::web::detail {
bool capturing_throw_stacks();
void capture_throw_stack(void* thrown);
extern const bool kThrowHookLinked = true;
}  // namespace qarn::web::detail

extern "C" {

using ThrowEntry = void (*)(void*, void*, void (*)(void*));

[[noreturn]] void __cxa_throw(void* thrown, void* type, void (*destroy)(void*)) {
  static const ThrowEntry kNext = reinterpret_cast<ThrowEntry>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (kNext == nullptr) std::abort();
  if (qarn::web::detail::capturing_throw_stacks()) qarn::web::detail::capture_throw_stack(thrown);
  kNext(thrown, type, destroy);
  __builtin_unreachable();
}

}  // extern "C"
