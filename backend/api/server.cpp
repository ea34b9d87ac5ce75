#include <SQLiteCpp/Database.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "backend/api/api.hpp"
#include "libs/log/log.hpp"
#include "sdk/sdkgateway/sdkgateway.hpp"

// Route modules are mounted when they are part of the build.
#ifdef QARN_HAVE_QARNPPROF
#include "backend/qarnpprof/qarnpprof.hpp"
#endif
#ifdef QARN_HAVE_SYSTEMINFO
#include "backend/systeminfo/systeminfo.hpp"
#endif
#ifdef QARN_HAVE_BACKUPRESTORE
#include "backend/backuprestore/backuprestore.hpp"
#endif
#ifdef QARN_HAVE_PINGER
#include "backend/pinger/pinger.hpp"
#endif

namespace qarn::api {
namespace {

constexpr const char* kHalTarget = "unix:///qarnapp/run/sys/qarn-hal.sock";

}  // namespace

Result<void> RunServer(int port, const std::string& dbpath, const Settings& settings) {
  // The store stays open for as long as the server runs; nothing reads or writes it yet.
  auto db = InitDB(dbpath);
  if (!db) {
    log::error(db.error().message());
    return fail(db.error());
  }

  auto engine = std::make_unique<web::Engine>();
  engine->use(excpLogger());  // outermost; the engine's crash recovery sits inside it

  // ---- routes, in the order they are mounted ----
  //  1. GET  /qarnpprof                            profiling page (adds viewer routes later)
  //  2. --   connection to the platform API gateway (waits until the gateway is ready)
  //  3. GET  /datadisk/list, POST /datadisk/add, POST /datadisk/remove
  //  4. GET  /brcleaner/, POST /brcleaner/
  //  5. GET  /applist, /sysinfo, /boxinfo, /sensors
  //  6. --   client of the hardware-abstraction service (connects on first use)
  //  7. GET  /fanctl/get, POST /fanctl/set
  //  8. GET  /process, /uptime
  //  9. GET  /docker, /qarnapp, /cidwatch           container engines and their pollers
  // 10. GET  /ping

  // 1.
#ifdef QARN_HAVE_QARNPPROF
  qarnpprof::Serve(*engine);
#endif

  // 2. No deadline: no route is served while the gateway cannot be reached.
  auto apiConn = sdkgateway::NewAPIConn(sdkgateway::Context::Background());
  if (!apiConn) return fail(Error::wrap("failed to create api CONN, ", apiConn.error()));

  // 3.
#ifdef QARN_HAVE_SYSTEMINFO
  {
    auto datadisk = engine->group("/datadisk");
    systeminfo::RegisterDataDiskService(datadisk, *apiConn);
  }
#endif

  // 4.
#ifdef QARN_HAVE_BACKUPRESTORE
  {
    auto brcleaner = engine->group("/brcleaner");
    backuprestore::RegisterBackupRestoreCleaner(brcleaner);
  }
#endif

  // 5.
#ifdef QARN_HAVE_SYSTEMINFO
  engine->get("/applist", systeminfo::AppList);
  engine->get("/sysinfo", systeminfo::Info);
  engine->get("/boxinfo", systeminfo::BoxInfo);
  engine->get("/sensors", systeminfo::Sensors);
#endif

  // 6. Making the channel does not connect, so start-up never waits for this socket; a call
  // made while the service is down fails and a later one tries again.
  std::shared_ptr<grpc::Channel> halConn = grpc::CreateChannel(kHalTarget, grpc::InsecureChannelCredentials());

  // 7. and 8.
#ifdef QARN_HAVE_SYSTEMINFO
  systeminfo::RegisterFanControl(*engine, halConn);
  engine->get("/process", systeminfo::Process);
  engine->get("/uptime", systeminfo::Uptime);

  // 9.
  systeminfo::RegisterDocker(*engine, settings.cidwatch_host);
#endif

  // 10.
#ifdef QARN_HAVE_PINGER
  pinger::RegisterPing(*engine);
#endif

  auto served = engine->run(settings.lab_host, port);
  // The routes hold clients of both connections: release them first, then the connections.
  engine.reset();
  halConn.reset();
  apiConn->reset();
  return served;
}

}  // namespace qarn::api
