/*
 * Builds the two schemas as function-local statics: the first call fills each table, and the
 * references handed out stay valid until the program ends.
 */
#include "backend/models/models.hpp"

namespace qarn::models {

const Table& PingLatency::table() {
  static const Table kTable{
      .name = "ping_latencies",
      .columns = {{"id", "integer", "PRIMARY KEY AUTOINCREMENT"},
                  {"created_at", "datetime", ""},
                  {"updated_at", "datetime", ""},
                  {"deleted_at", "datetime", ""},
                  {"rtt", "integer", ""}},
      .primary_key = {},
      .indexes = {{"idx_ping_latencies_deleted_at", "deleted_at"}},
  };
  return kTable;
}

const Table& VersionTag::table() {
  // The key stands at table level, so url has no inline constraint; ping_latencies does the
  // reverse, as SQLite refuses two primary keys.
  static const Table kTable{
      .name = "version_tags",
      .columns = {{"url", "text", ""}, {"tag", "text", ""}},
      .primary_key = {"url"},
      .indexes = {},
  };
  return kTable;
}

}  // namespace qarn::models
