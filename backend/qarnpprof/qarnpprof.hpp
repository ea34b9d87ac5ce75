#pragma once
// The profiling page. GET "/qarnpprof" lists the profiling endpoints that the platform exports;
// with ?sockurl= it downloads that profile or trace, opens it in a local viewer program and
// shows the viewer through a reverse proxy under two routes added to the running engine:
// "/<id>" and "/<id>/*p".
#include <chrono>
#include <string>

#include "libs/web/web.hpp"

namespace qarn::qarnpprof {

struct Config {
  // The export list is "https://" + $DROWSEL_BOX_NAME + "." + platform_domain +
  // "/sys/debug/pprof/all.json".
  std::string platform_domain{};
  // Viewer command lines, run with "sh -c" after the port and the downloaded file are put in
  // ("%d", then "%s"); the profile viewer serves under "/ui", the trace viewer at the root.
  std::string pprof_viewer{};
  std::string trace_viewer{};
  // A PEM file of certificate authorities to trust (the lab takes SSL_CERT_FILE); empty: the
  // system's store only.
  std::string ca_file{};
  // A viewer's process group is killed this long after its start.
  std::chrono::seconds viewer_lifetime{1020};
};

// Sets the viewer-port counter to 20000 (the first viewer gets 20001), parses the page
// templates (a template that does not parse stops the program) and mounts GET "/qarnpprof".
// The engine must stay alive as long as it serves: viewer routes are added to it.
void Serve(web::Engine& engine, Config config);

}  // namespace qarn::qarnpprof
