/*
 * Runs InitDB on real files in a temporary directory and reads the outcome back over separate
 * SQLite connections. The cases are a new file, an older one with rows, a path in a missing
 * directory and a file that is no database. kSchema holds the exact CREATE texts, so a change to
 * the models or to the way the store writes its SQL has to be repeated there.
 */
#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "backend/store/store.hpp"
#include "tests/support/temp_dir.hpp"

namespace qarn::store {
namespace {

namespace fs = std::filesystem;

// The schema as SQLite keeps it: object name -> its CREATE statement.
std::map<std::string, std::string> schema(const fs::path& file) {
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  // The filter leaves out SQLite's own objects, such as sqlite_sequence and the automatic index
  // behind the text key of version_tags, which has no SQL text.
  SQLite::Statement q(db, "SELECT name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
  std::map<std::string, std::string> out;
  while (q.executeStep()) out[q.getColumn(0).getString()] = q.getColumn(1).getString();
  return out;
}

// SQLite keeps a CREATE statement largely as it was written, so spacing and quotes count in the
// comparison.
const std::map<std::string, std::string> kSchema = {
    {"idx_ping_latencies_deleted_at", "CREATE INDEX `idx_ping_latencies_deleted_at` ON `ping_latencies`(`deleted_at`)"},
    {"ping_latencies",
     "CREATE TABLE `ping_latencies` (`id` integer PRIMARY KEY AUTOINCREMENT,`created_at` datetime,"
     "`updated_at` datetime,`deleted_at` datetime,`rtt` integer)"},
    {"version_tags", "CREATE TABLE `version_tags` (`url` text,`tag` text,PRIMARY KEY (`url`))"},
};

class Store : public ::testing::Test {
 protected:
  // Must be declared before dir_, which is initialised from it.
  testsupport::TempDir temp_{"store-test"};
  const fs::path& dir_ = temp_.path();
};

TEST_F(Store, CreatesTheSchema) {
  const auto file = dir_ / "lab.db";
  testing::internal::CaptureStderr();
  auto db = InitDB(file.string());
  // The capture ends before the ASSERT below, which would leave the test on failure with standard
  // error still redirected.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a successful start logs no statement";
  ASSERT_TRUE(db) << db.error().message();
  // Closes the store's connection before the file is read through another one.
  db->reset();
  EXPECT_EQ(schema(file), kSchema);
  // The key column counts up from 1, as AUTOINCREMENT keeps it.
  SQLite::Database check(file.string(), SQLite::OPEN_READONLY);
  // SQLite creates sqlite_sequence when the first AUTOINCREMENT table is made, so its presence
  // shows that the keyword took effect.
  EXPECT_EQ(check.execAndGet("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_sequence'").getInt(), 1);
}

TEST_F(Store, MigratesAnOlderFileWithoutTouchingRows) {
  const auto file = dir_ / "old.db";
  {
    SQLite::Database old(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Two of the five columns exist, so the migration has to add three, among them deleted_at,
    // which the index needs.
    old.exec("CREATE TABLE `ping_latencies` (`id` integer PRIMARY KEY AUTOINCREMENT,`created_at` datetime)");
    old.exec("INSERT INTO ping_latencies (created_at) VALUES ('2024-01-02 03:04:05'), (NULL)");
    // A table that no model knows must come through unchanged.
    old.exec("CREATE TABLE other (x)");
    old.exec("INSERT INTO other VALUES (42)");
  }
  auto db = InitDB(file.string());
  ASSERT_TRUE(db) << db.error().message();
  db->reset();

  SQLite::Database after(file.string(), SQLite::OPEN_READONLY);
  // The table is checked by its columns and not against kSchema, because ALTER TABLE leaves a
  // different CREATE text from that of a new table.
  SQLite::Statement cols(after, "SELECT name, lower(type) FROM pragma_table_info('ping_latencies') ORDER BY cid");
  std::vector<std::string> columns;
  while (cols.executeStep()) columns.push_back(cols.getColumn(0).getString() + " " + cols.getColumn(1).getString());
  EXPECT_EQ(columns, (std::vector<std::string>{"id integer", "created_at datetime", "updated_at datetime",
                                                "deleted_at datetime", "rtt integer"}));
  const auto s = schema(file);
  EXPECT_EQ(s.at("idx_ping_latencies_deleted_at"), kSchema.at("idx_ping_latencies_deleted_at"));
  EXPECT_EQ(s.at("version_tags"), kSchema.at("version_tags"));
  // The NULL of the second row shows as a dash, so the expected text proves that ids and values
  // both survived.
  EXPECT_EQ(after.execAndGet("SELECT group_concat(id || ':' || ifnull(created_at, '-'), ',') FROM ping_latencies")
                .getString(),
            "1:2024-01-02 03:04:05,2:-");
  EXPECT_EQ(after.execAndGet("SELECT x FROM other").getInt(), 42);

  // A second start finds nothing to do.
  auto again = InitDB(file.string());
  ASSERT_TRUE(again);
  again->reset();
  EXPECT_EQ(schema(file), s);
}

TEST_F(Store, MissingDirectoryFailsWithTheStoresOwnLine) {
  const auto file = dir_ / "absent" / "lab.db";
  testing::internal::CaptureStderr();
  auto db = InitDB(file.string());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "unable to open database file");
  EXPECT_FALSE(fs::exists(file.parent_path())) << "the directory is not created";
  EXPECT_NE(err.find("level=info msg="), std::string::npos) << err;
  // The doubled backslash stands for the characters \x1b in the log: the text logger writes the
  // escape byte in escaped form, which keeps the message on one line.
  EXPECT_NE(err.find("[error] \\x1b[0mfailed to initialize database, got error unable to open database file\""),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("backend/store/store.cpp:"), std::string::npos) << err;
}

TEST_F(Store, FailingStatementIsLoggedWithoutParameters) {
  const auto file = dir_ / "not-a-store.db";
  // SQLite opens this file without complaint and rejects it only when a query reads its header, so
  // the failure comes from a statement and not from opening.
  std::ofstream(file) << std::string(4096, 'x');
  testing::internal::CaptureStderr();
  auto db = InitDB(file.string());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "file is not a database");
  EXPECT_NE(err.find("file is not a database\\n"), std::string::npos) << err;
  // The dash shows that no row count was known, and the question mark stands where the table name
  // was bound.
  EXPECT_NE(err.find("ms] \\x1b[34;1m[rows:-]\\x1b[0m SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                     "name = ?\"\n"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace qarn::store
