#pragma once
// The lab's store records and the tables that hold them. Nothing reads or writes rows yet:
// the schema is all the lab puts into its store.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qarn::models {

// The schema of one table, as the store creates and migrates it.
struct Column {
  std::string name;
  std::string type;        // SQLite type name
  std::string constraint;  // inline column constraint, empty when none
};

struct Index {
  std::string name;
  std::string column;
};

struct Table {
  std::string name;
  std::vector<Column> columns;      // in field order
  std::vector<std::string> primary_key;  // a table-level PRIMARY KEY, empty when a column has one
  std::vector<Index> indexes;
};

using Time = std::chrono::system_clock::time_point;

// The store's standard record fields followed by the round-trip time.
struct PingLatency {
  std::uint64_t ID = 0;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;  // set when the record counts as deleted
  std::int64_t Rtt = 0;           // JSON key "rtt"

  static const Table& table();
};

struct VersionTag {
  std::string Url;  // JSON key "url", primary key
  std::string Tag;  // JSON key "tag"

  static const Table& table();
};

}  // namespace qarn::models
