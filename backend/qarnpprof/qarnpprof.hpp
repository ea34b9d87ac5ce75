#pragma once
// The profiling page. GET "/qarnpprof" lists the profiling endpoints that the platform exports;
// with ?sockurl= it downloads that profile or trace, opens it in a local viewer program and
// shows the viewer through a reverse proxy under two routes added to the running engine:
// "/<id>" and "/<id>/*p". Once the viewer's process has ended, both routes and the downloaded
// file go: its paths then answer as any unknown path does.
#include <chrono>
#include <string>

#include "libs/web/web.hpp"

namespace qarn::qarnpprof {

// The page's settings, read from the environment once at start (api::Settings).
struct Config {
  // The export list is "https://" + box_name + "." + platform_domain + "/sys/debug/pprof/all.json";
  // box_name is the platform's DROWSEL_BOX_NAME (empty when unset).
  std::string box_name{};
  std::string platform_domain{};
  // Viewer command lines, run with "sh -c" after the port and the downloaded file are put in
  // ("%d", then "%s"); the profile viewer serves under "/ui", the trace viewer at the root.
  std::string pprof_viewer{};
  std::string trace_viewer{};
  // A PEM file of certificate authorities to trust (the lab takes SSL_CERT_FILE); empty: the
  // system's store only.
  std::string ca_file{};
  // Where downloaded profiles go ("sockdir-*" files): TMPDIR; empty: "/tmp".
  std::string temp_dir{"/tmp"};
  // A viewer's process group is killed this long after its start.
  std::chrono::seconds viewer_lifetime{1020};
};

// Makes the page's state with the viewer-port counter at 20000 (the first viewer gets 20001),
// parses the page templates (a template that does not parse stops the program) and mounts
// GET "/qarnpprof". The engine must stay alive as long as it serves: viewer routes are added to it.
void Serve(web::Engine& engine, Config config);

}  // namespace qarn::qarnpprof
