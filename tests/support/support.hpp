#pragma once
// The tests' shared support, one header for all of it: temporary folders and environment
// variables, fixture trees of /proc and /sys files, programs started and awaited, certificates
// made with openssl, the device's fixed paths, HTTP, podman's engine and the whole lab.
#include "tests/support/certs.hpp"        // IWYU pragma: export
#include "tests/support/fixed_paths.hpp"  // IWYU pragma: export
#include "tests/support/fixture_tree.hpp" // IWYU pragma: export
#include "tests/support/http.hpp"         // IWYU pragma: export
#include "tests/support/lab.hpp"          // IWYU pragma: export
#include "tests/support/podman_service.hpp"  // IWYU pragma: export
#include "tests/support/process.hpp"      // IWYU pragma: export
#include "tests/support/temp_dir.hpp"     // IWYU pragma: export
