/*
 * Builds the Roots, letting a non-empty HOST_PROC or HOST_SYS replace the matching member's
 * default.
 */
#include <cstdlib>

#include "libs/hoststat/hoststat.hpp"

namespace qarn::hoststat {

Roots Roots::from_environment() {
  Roots r;
  if (const char* p = std::getenv("HOST_PROC"); p && *p) r.proc = p;
  if (const char* s = std::getenv("HOST_SYS"); s && *s) r.sys = s;
  return r;
}

}  // namespace qarn::hoststat
