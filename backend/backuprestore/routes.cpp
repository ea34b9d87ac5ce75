// GET and POST "/brcleaner/".
#include <memory>

#include "backend/backuprestore/backuprestore.hpp"
#include "libs/log/log.hpp"
#include "libs/web/web.hpp"

namespace qarn::backuprestore {

void RegisterBackupRestoreCleaner(web::Group& group) {
  auto cleaner = std::make_shared<const BRCleaner>();

  group.get("/", [cleaner](web::Context& c) {
    auto disks = cleaner->ListBackupDisks();
    c.json(200, disks.value_or(std::vector<BackupDisk>{}));
  });

  group.post("/", [cleaner](web::Context& c) {
    auto parsed = json::parse(c.request().body);
    auto body = parsed ? decodeBackupDisks(*parsed) : fail(parsed.error());
    if (!body) {
      log::error(log::joined("list backup disks", body.error()));
      c.text(500, body.error().message());
      return;
    }
    // Only disks that are backup disks now are touched, whatever the body claims.
    auto current = cleaner->loadBackupDisks();
    for (const auto& disk : *body) {
      bool known = std::any_of(current.begin(), current.end(), [&](const auto& d) { return d.Path == disk.Path; });
      if (!known) continue;
      cleaner->CleanPoints(disk);
      if (auto rescanned = QuotaRescan(disk.Path); !rescanned)
        log::error(fmt::format("quota rescan {}, {}", disk, rescanned.error().message()));
    }
    c.status(200);
  });
}

}  // namespace qarn::backuprestore
