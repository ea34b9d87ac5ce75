#pragma once
// The lab's own run-time profiling endpoints, served over HTTP on a unix socket.
//
//   /debug/pprof/                index page
//   /debug/pprof/cmdline         the command line, arguments separated by NUL bytes
//   /debug/pprof/profile         CPU profile over ?seconds=N (default 30), gperftools format;
//                                500 with the reason when none can be made
//   /debug/pprof/symbol          address -> function name (GET ?0x..+0x.. or POST body)
//   /debug/pprof/heap, allocs    tcmalloc's heap sample (in-use objects; TCMALLOC_SAMPLE_PARAMETER)
// Kinds with no counterpart in this program (goroutine, threadcreate, block, mutex, trace)
// answer 404 with a text that says so.
#include <string>
#include <vector>

#include "libs/web/web.hpp"

namespace qarn::pprofsock {

struct Options {
  std::vector<std::string> command_line{};  // the program's arguments, as "cmdline" reports them
};

// Mounts the endpoints on an engine of their own: they answer every path (with their own
// 404 texts) for every common method; "profile" holds its handler for its duration, or until
// its client leaves.
void mount(web::Engine& engine, Options options);

// Samples the heap every 512 KiB allocated unless TCMALLOC_SAMPLE_PARAMETER says otherwise;
// without it the heap sample would be empty. Call first thing in main.
void enable_heap_sampling();

}  // namespace qarn::pprofsock
