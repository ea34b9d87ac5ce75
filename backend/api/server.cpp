#include <SQLiteCpp/Database.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "backend/api/api.hpp"
#include "backend/store/store.hpp"
#include "sdk/sdkgateway/sdkgateway.hpp"

#include "backend/backuprestore/backuprestore.hpp"
#include "backend/containers/containers.hpp"
#include "backend/pinger/pinger.hpp"
#include "backend/platform/platform.hpp"
#include "backend/qarnpprof/qarnpprof.hpp"
#include "backend/systeminfo/systeminfo.hpp"

namespace qarn::api {

Result<void> RunServer(int port, const std::string& dbpath, const Settings& settings) {
  // The store stays open for as long as the server runs; nothing reads or writes it yet.
  auto db = store::InitDB(dbpath);
  if (!db) return fail(db.error());  // the caller logs it

  auto engine = std::make_unique<web::Engine>();
  engine->use(excpLogger());  // outermost; the engine's crash recovery sits inside it

  // ---- routes, in the order they are mounted ----

  // GET /qarnpprof: the profiling page; it keeps the engine to add viewer routes later.
  qarnpprof::Serve(*engine, qarnpprof::Config{.box_name = settings.box_name,
                                              .platform_domain = settings.platform_domain,
                                              .pprof_viewer = settings.pprof_viewer,
                                              .trace_viewer = settings.trace_viewer,
                                              .ca_file = settings.ssl_cert_file,
                                              .temp_dir = settings.temp_dir});

  // The platform API gateway. No deadline: no route is served while it cannot be reached.
  auto apiConn = sdkgateway::NewAPIConn(sdkgateway::Context::background());
  if (!apiConn) return fail(Error::wrap("failed to create api CONN, ", apiConn.error()));

  // GET /datadisk/list, POST /datadisk/add, POST /datadisk/remove, on apiConn.
  platform::RegisterDataDiskService(engine->group("/datadisk"),
                                    cloud::drowsel::apis::common::DataDiskService::NewStub(*apiConn));

  // GET and POST /brcleaner/.
  backuprestore::RegisterBackupRestoreCleaner(engine->group("/brcleaner"));

  // The state that /sysinfo, /sensors, /process and /uptime share for the whole run.
  auto sysinfo = std::make_shared<systeminfo::State>(settings.host_roots);

  // The hardware-abstraction service, one channel for the whole run. Making the channel does not
  // connect, so start-up never waits for this socket; a call made while the service is down
  // fails, and the channel reconnects by itself for a later one.
  std::shared_ptr<grpc::Channel> halConn = grpc::CreateChannel(platform::kHalTarget, grpc::InsecureChannelCredentials());
  platform::HalServiceClient hal = cloud::drowsel::apis::sys::HalService::NewStub(halConn);

  // GET /applist, /sysinfo, /boxinfo (on halConn), /sensors.
  engine->get("/applist", platform::app_list());
  engine->get("/sysinfo", systeminfo::Info(sysinfo));
  engine->get("/boxinfo", platform::box_info(settings.host_roots, hal));
  engine->get("/sensors", systeminfo::sensors(sysinfo));

  // GET /fanctl/get, POST /fanctl/set, on halConn.
  engine->get("/fanctl/get", platform::fan_get(hal));
  engine->post("/fanctl/set", platform::fan_set(hal));
  hal.reset();  // the routes hold it

  // GET /process, /uptime.
  engine->get("/process", systeminfo::processes(sysinfo));
  engine->get("/uptime", systeminfo::uptime(sysinfo));

  // GET /docker, /qarnapp, /cidwatch: both container engines, their pollers, the cidwatch relay.
  // The monitor owns the engines' clients and tasks for as long as the server runs.
  containers::Monitor docker_monitor({.cidwatch_url = containers::cidwatch_url(settings.cidwatch_host)});
  containers::RegisterDocker(*engine, docker_monitor);

  // GET /ping.
  pinger::RegisterPing(*engine);

  auto served = engine->run(settings.lab_host, port);
  // The routes hold clients of both connections: release them first, then the connections.
  engine.reset();
  halConn.reset();
  apiConn->reset();
  return served;
}

}  // namespace qarn::api
