#pragma once
// The lab's HTTP API: the lab object, which owns the store, the platform connections, the
// routes' shared state, the background tasks and the engine, and mounts every route in one
// fixed order; RunServer makes one and serves.
#include <memory>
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
  // TMPDIR (default "/tmp"): where the profiling page keeps downloaded profiles
  std::string temp_dir;
  hoststat::Roots host_roots;  // HOST_PROC, HOST_SYS: where the host's /proc and /sys are read

  static Settings from_environment();
};

// Everything the lab runs on, made once. Destroying it ends the background tasks (the viewers'
// processes are killed), then the engine, waiting for its running handlers, then the parts
// those used, the platform connections last.
class Lab {
 public:
  // Opens the store and connects to the platform API gateway (no deadline: it waits until the
  // gateway accepts), then makes the rest and mounts every route. Fails with the store's error,
  // which it logs, or "failed to create api CONN, " and the connection's, which it does not.
  static Result<std::unique_ptr<Lab>> open(const std::string& dbpath, const Settings& settings);
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // Serves on the settings' listen host until the server fails; returns that failure.
  Result<void> serve(int port);

 private:
  struct Parts;
  explicit Lab(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

// Makes the lab (Lab::open) and serves until the server fails; returns that failure or the
// set-up failure that ended it. The lab goes before it returns.
Result<void> RunServer(int port, const std::string& dbpath, const Settings& settings);

// Logs every answer with status 400 or more: status, method, path and the request's private
// errors, joined with blanks.
web::Middleware excpLogger();

}  // namespace qarn::api
