// GET and POST "/brcleaner/".
#include <memory>

#include "backend/backuprestore/backuprestore.hpp"
#include "backend/backuprestore/detail/cleaner.hpp"
#include "libs/log/log.hpp"
#include "libs/web/web.hpp"

namespace qarn::backuprestore {

// Mounts both handlers on the given group; each copies the shared_ptr, so the cleaner lives as
// long as either route.
void RegisterBackupRestoreCleaner(web::Group group) {
  auto cleaner = std::make_shared<const detail::BRCleaner>();

  group.get("/", [cleaner](web::Context& c) {
    auto disks = cleaner->ListBackupDisks();
    // A listing that yields no value answers 200 with an empty array.
    c.json(200, disks.value_or(std::vector<BackupDisk>{}));
  });

  group.post("/", [cleaner](web::Context& c) {
    auto parsed = json::parse(c.request().body);
    // A parse error is carried over into body, so malformed JSON and undecodable disks share one
    // failure branch, before anything is cleaned.
    auto body = parsed ? detail::decode_backup_disks(*parsed, c.request().body) : fail(parsed.error());
    if (!body) {
      log::error(log::joined("list backup disks", body.error()));
      c.text(500, body.error().message());
      return;
    }
    detail::clean_listed_disks(*cleaner, *body);
    c.status(200);
  });
}

}  // namespace qarn::backuprestore
