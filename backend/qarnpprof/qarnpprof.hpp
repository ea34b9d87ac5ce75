#pragma once
// The profiling page. GET "/qarnpprof" lists the profiling endpoints that the platform exports;
// with ?sockurl= it downloads that profile or trace, opens it in a local viewer program and
// shows the viewer through a reverse proxy under two routes added to the running engine:
// "/<id>" and "/<id>/*p". Once the viewer's process has ended, both routes and the downloaded
// file go: its paths then answer as any unknown path does.
#include <chrono>
#include <memory>
#include <string>

#include "libs/concurrent/concurrent.hpp"
#include "libs/web/web.hpp"

namespace qarn::qarnpprof {
namespace detail {
struct PageState;
}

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

// The page's state for the whole run: its settings, the export-list address, the parsed page
// templates and the viewer-port counter, at 20000 (the first viewer gets 20001). Each viewer
// runs on a task of `viewers`; stopping that group kills every running viewer's process group,
// and each takes back its routes and file as it ends.
class Page {
 public:
  // Parses the page templates: a template that does not parse stops the program.
  Page(Config config, concurrent::TaskGroup& viewers);
  ~Page();
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

 private:
  friend void Serve(web::Engine& engine, Page& page);
  std::unique_ptr<detail::PageState> state_;
};

// Mounts GET "/qarnpprof" on the engine, its handler holding `page`. The viewers it opens add
// their routes to the engine and take them back when they end. So the owner stops the viewers'
// group while the engine stands, and keeps the page until the engine (and its handlers) has gone.
void Serve(web::Engine& engine, Page& page);

}  // namespace qarn::qarnpprof
