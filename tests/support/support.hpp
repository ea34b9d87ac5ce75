#pragma once
// The tests' shared support, one header for all of it: temporary folders and environment variables,
// fixture trees of /proc and /sys files, bounded waits, a gate that holds handlers, programs
// started and awaited, certificates made with openssl, the device's fixed paths, HTTP, podman's
// engine and the whole lab (qarn_testsupport, qarn_testsupport_lab); peers served by libs/web: a
// byte-level client, served engines, the raw peer, the scripted container engine and the profiling
// page's peers (qarn_testsupport_web). The gRPC stand-ins of the platform services need the
// generated definitions and have their own headers: standin_gateway.hpp, standin_services.hpp
// (qarn_testsupport_standins); so do the gateway package's settings for tests, gateway_settings.hpp
// (header-only, with qarn_sdkgateway).
#include "tests/support/apart.hpp"           // IWYU pragma: export
#include "tests/support/certs.hpp"           // IWYU pragma: export
#include "tests/support/fake_engine.hpp"     // IWYU pragma: export
#include "tests/support/fixed_paths.hpp"     // IWYU pragma: export
#include "tests/support/fixture_tree.hpp"    // IWYU pragma: export
#include "tests/support/framing_table.hpp"   // IWYU pragma: export
#include "tests/support/gate.hpp"            // IWYU pragma: export
#include "tests/support/headers.hpp"         // IWYU pragma: export
#include "tests/support/heap.hpp"            // IWYU pragma: export
#include "tests/support/http.hpp"            // IWYU pragma: export
#include "tests/support/lab.hpp"             // IWYU pragma: export
#include "tests/support/podman_service.hpp"  // IWYU pragma: export
#include "tests/support/pprof_peers.hpp"     // IWYU pragma: export
#include "tests/support/process.hpp"         // IWYU pragma: export
#include "tests/support/raw_peer.hpp"        // IWYU pragma: export
#include "tests/support/serve.hpp"           // IWYU pragma: export
#include "tests/support/small_tmpfs.hpp"     // IWYU pragma: export
#include "tests/support/temp_dir.hpp"        // IWYU pragma: export
#include "tests/support/transports.hpp"      // IWYU pragma: export
#include "tests/support/wait.hpp"            // IWYU pragma: export
#include "tests/support/web_client.hpp"      // IWYU pragma: export
