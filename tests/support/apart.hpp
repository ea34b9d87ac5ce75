#pragma once
// A test program apart from the machine it runs on. The whole-program tests run the lab and
// cidwatch on the device's fixed paths (/qarnapp, /lvar, /host_proc) and ports (8080): on a
// machine that runs the lab itself, those are the machine's own. Apart, the program sees a root
// of its own: the machine's folders bound in, but empty folders of its own at those paths and at
// the container engine's state; its own loopback network; and its own process numbers, so that
// everything it starts ends with it, also when it is killed.
#include <sys/types.h>

#include <string>

namespace qarn::testsupport {

// Moves the rest of the program apart from the machine, when it runs as root. Call it first in
// main, before any thread starts: it forks, and only the copy that runs apart returns. The
// process that the caller started stays behind, outside, and ends as that copy ends (with its
// status, or its signal); killed, it takes everything started apart with it. Where the machine
// cannot give a program a root of its own, the program goes on where it is, and why_not_apart()
// says why.
void run_apart_from_machine();

// Empty when this process runs apart from the machine; otherwise why not (the whole-program
// tests skip with it: on the machine's own paths they would touch what is not theirs).
const std::string& why_not_apart();

// The process id the machine knows this program by: unique on the machine while the program
// runs, unlike the small numbers of the program's own process table.
pid_t machine_pid();

}  // namespace qarn::testsupport
