/*
 * Builds the settings from environment variables, falling back to a built-in value for each string
 * that is missing.
 */
#include <cstdlib>

#include "backend/api/api.hpp"

namespace qarn::api {
namespace {

std::string env_or(const char* name, const char* fallback) {
  // A variable set to the empty string counts as unset, so exporting TMPDIR="" still gives "/tmp";
  // a default cannot be switched off that way.
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

}  // namespace

Settings Settings::from_environment() {
  return Settings{
      .lab_host = env_or("QARN_LAB_HOST", "lab.qarnapp.internal"),
      .cidwatch_host = env_or("QARN_CIDWATCH_HOST", "cidwatch"),
      .platform_domain = env_or("QARN_PLATFORM_DOMAIN", "drowsel.box"),
      .pprof_viewer = env_or("QARN_PPROF_VIEWER", "go tool pprof -http=127.0.0.1:%d -no_browser %s"),
      .trace_viewer = env_or("QARN_TRACE_VIEWER", "go tool trace -http=127.0.0.1:%d %s"),
      .ssl_cert_file = env_or("SSL_CERT_FILE", ""),
      .box_name = env_or("DROWSEL_BOX_NAME", ""),
      .temp_dir = env_or("TMPDIR", "/tmp"),
      .host_roots = hoststat::Roots::from_environment(),
  };
}

}  // namespace qarn::api
