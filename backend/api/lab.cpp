#include <SQLiteCpp/Database.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "backend/api/api.hpp"
#include "backend/backuprestore/backuprestore.hpp"
#include "backend/containers/containers.hpp"
#include "backend/pinger/pinger.hpp"
#include "backend/platform/platform.hpp"
#include "backend/qarnpprof/qarnpprof.hpp"
#include "backend/store/store.hpp"
#include "backend/systeminfo/systeminfo.hpp"
#include "libs/concurrent/concurrent.hpp"
#include "libs/log/log.hpp"
#include "sdk/sdkgateway/sdkgateway.hpp"

namespace qarn::api {
namespace {

qarnpprof::Config page_config(const Settings& settings) {
  return {.box_name = settings.box_name,
          .platform_domain = settings.platform_domain,
          .pprof_viewer = settings.pprof_viewer,
          .trace_viewer = settings.trace_viewer,
          .ca_file = settings.ssl_cert_file,
          .temp_dir = settings.temp_dir};
}

}  // namespace

// The members come in the order they depend on each other and go in the reverse order. The
// engine comes last, so it goes first: its handlers hold references to the parts above it.
struct Lab::Parts {
  Parts(std::unique_ptr<SQLite::Database> db, sdkgateway::Conn gateway, const Settings& s)
      : settings(s),
        store(std::move(db)),
        apiConn(std::move(gateway)),
        // Making the channel does not connect, so start-up never waits for this socket; a call
        // made while the service is down fails, and the channel reconnects for a later one.
        halConn(grpc::CreateChannel(platform::kHalTarget, grpc::InsecureChannelCredentials())),
        datadisk(cloud::drowsel::apis::common::DataDiskService::NewStub(apiConn)),
        hal(cloud::drowsel::apis::sys::HalService::NewStub(halConn)),
        sysinfo(settings.host_roots),
        docker_monitor({.cidwatch_url = containers::cidwatch_url(settings.cidwatch_host)}),
        pprof_page(page_config(settings), background) {
    mount();
  }

  // The viewers' tasks take their routes back from the engine, so they end while it stands;
  // from here on the group refuses what a handler still running would start.
  ~Parts() { background.stop(); }

  // Every route, in the order they are mounted.
  void mount() {
    engine.use(excpLogger());  // outermost; the engine's crash recovery sits inside it
    // GET /qarnpprof: the profiling page; its viewers add their routes to the engine later.
    qarnpprof::Serve(engine, pprof_page);
    // GET /datadisk/list, POST /datadisk/add, POST /datadisk/remove, on apiConn.
    platform::RegisterDataDiskService(engine.group("/datadisk"), *datadisk);
    // GET and POST /brcleaner/.
    backuprestore::RegisterBackupRestoreCleaner(engine.group("/brcleaner"));
    // GET /applist, /sysinfo, /boxinfo (a connection of its own per request), /sensors.
    engine.get("/applist", platform::app_list());
    engine.get("/sysinfo", systeminfo::Info(sysinfo));
    engine.get("/boxinfo", platform::box_info(settings.host_roots, platform::kHalTarget));
    engine.get("/sensors", systeminfo::sensors(sysinfo));
    // GET /fanctl/get, POST /fanctl/set, on halConn.
    engine.get("/fanctl/get", platform::fan_get(*hal));
    engine.post("/fanctl/set", platform::fan_set(*hal));
    // GET /process, /uptime.
    engine.get("/process", systeminfo::processes(sysinfo));
    engine.get("/uptime", systeminfo::uptime(sysinfo));
    // GET /docker, /qarnapp, /cidwatch: both container engines, their pollers, the cidwatch relay.
    containers::RegisterDocker(engine, docker_monitor);
    // GET /ping.
    pinger::RegisterPing(engine);
  }

  const Settings settings;
  // Open for as long as the lab runs; nothing reads or writes it yet.
  std::unique_ptr<SQLite::Database> store;
  // The platform API gateway, and the hardware-abstraction service (closed before it).
  sdkgateway::Conn apiConn;
  std::shared_ptr<grpc::Channel> halConn;
  // Their clients, which the routes hold by reference.
  platform::DataDiskServiceClient datadisk;
  platform::HalServiceClient hal;
  // What /sysinfo, /sensors, /process and /uptime share.
  systeminfo::State sysinfo;
  // The container engines' clients, maps, pollers and watchers.
  containers::Monitor docker_monitor;
  // The lab's background tasks: the profiling page's viewers.
  concurrent::TaskGroup background;
  qarnpprof::Page pprof_page;
  web::Engine engine;
};

Result<std::unique_ptr<Lab>> Lab::open(const std::string& dbpath, const Settings& settings) {
  auto db = store::InitDB(dbpath);
  if (!db) {
    // Here as the store's failure; the caller logs it again as the server's end.
    log::error(db.error().message());
    return fail(db.error());
  }
  auto apiConn = sdkgateway::NewAPIConn(sdkgateway::Context::background());
  if (!apiConn) return fail(Error::wrap("failed to create api CONN, ", apiConn.error()));
  return std::unique_ptr<Lab>(new Lab(std::make_unique<Parts>(std::move(*db), std::move(*apiConn), settings)));
}

Lab::Lab(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Lab::~Lab() = default;

Result<void> Lab::serve(int port) { return parts_->engine.run(parts_->settings.lab_host, port); }

}  // namespace qarn::api
