#pragma once
// The lab's HTTP API: set-up of the store, the engine, the platform connections and every
// route, in one fixed order (RunServer).
#include <string>

#include "libs/errors/errors.hpp"
#include "libs/hoststat/hoststat.hpp"
#include "libs/web/web.hpp"

namespace qarn::api {

// Settings whose values are the lab's own, read once from the environment at start.
struct Settings {
  std::string lab_host;         // QARN_LAB_HOST: the address the HTTP API listens on
  std::string cidwatch_host;    // QARN_CIDWATCH_HOST
  std::string platform_domain;  // QARN_PLATFORM_DOMAIN
  std::string pprof_viewer;     // QARN_PPROF_VIEWER: command line with a port (%d) and a file (%s)
  std::string trace_viewer;     // QARN_TRACE_VIEWER
  // SSL_CERT_FILE: a PEM file of authorities that the profiling page's HTTPS client trusts
  // besides the system's, as the platform's default client reads it; empty: the system's only.
  std::string ssl_cert_file;
  std::string box_name;  // DROWSEL_BOX_NAME: the box's name in the platform's export-list address
  // TMPDIR (default "/tmp"): where the profiling page keeps downloaded profiles and the
  // profiling socket names a CPU profile's pipe
  std::string temp_dir;
  hoststat::Roots host_roots;  // HOST_PROC, HOST_SYS: where the host's /proc and /sys are read

  static Settings from_environment();
};

// Opens the store, connects to the platform, mounts the routes and serves until the server
// fails; returns that failure or the set-up failure that ended it.
Result<void> RunServer(int port, const std::string& dbpath, const Settings& settings);

// Logs every answer with status 400 or more: status, method, path and the request's private
// errors, joined with blanks.
web::Middleware excpLogger();

}  // namespace qarn::api
