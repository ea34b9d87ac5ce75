// The store: one SQLite file, its schema created and migrated at start.
#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <source_location>

#include <fmt/format.h>

#include "backend/store/store.hpp"
#include "backend/store/detail/statement_log.hpp"
#include "backend/models/models.hpp"

namespace qarn::store {
namespace {

using Clock = std::chrono::steady_clock;
using detail::StatementLog;

// The name goes between the backquotes unchanged, so it must not contain one itself.
std::string quoted_name(std::string_view name) { return fmt::format("`{}`", name); }

std::string column_definition(const models::Column& c) {
  std::string def = quoted_name(c.name) + " " + c.type;
  if (!c.constraint.empty()) def += " " + c.constraint;
  return def;
}

std::string create_table_sql(const models::Table& t) {
  std::vector<std::string> parts;
  for (const auto& c : t.columns) parts.push_back(column_definition(c));
  // A table whose key is part of a column's constraint must leave primary_key empty, since SQLite
  // rejects a second primary key. With the key "url" the last part is PRIMARY KEY (`url`).
  if (!t.primary_key.empty()) {
    std::vector<std::string> keys;
    for (const auto& k : t.primary_key) keys.push_back(quoted_name(k));
    parts.push_back(fmt::format("PRIMARY KEY ({})", fmt::join(keys, ",")));
  }
  return fmt::format("CREATE TABLE {} ({})", quoted_name(t.name), fmt::join(parts, ","));
}

// Runs statements against the store; every failing statement goes to the statement log.
class Migrator {
 public:
  Migrator(SQLite::Database& db, StatementLog& log) : db_(db), log_(log) {}

  // Brings one table up to its model by adding what is missing; it drops nothing and changes no
  // existing column. Each step looks before it acts, so a repeated run does nothing. The steps
  // share no transaction: after a failure the earlier ones stay, and the next start goes on from
  // there.
  Result<void> migrate(const models::Table& t) {
    auto exists = count("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {t.name});
    if (!exists) return fail(exists.error());
    if (*exists == 0) {
      if (auto r = exec(create_table_sql(t)); !r) return r;
    } else {
      auto present = column_names(t.name);
      if (!present) return fail(present.error());
      for (const auto& c : t.columns) {
        // Only names are compared, so a column with another type counts as present.
        if (std::ranges::find(*present, c.name) != present->end()) continue;
        // SQLite puts the new column last, whatever its place in the model, and it cannot add one
        // that is PRIMARY KEY or UNIQUE this way.
        auto r = exec(fmt::format("ALTER TABLE {} ADD {}", quoted_name(t.name), column_definition(c)));
        if (!r) return r;
      }
    }
    // Indexes come after the columns because an index may cover a column that was added just
    // above.
    for (const auto& idx : t.indexes) {
      auto found = count("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND name = ?",
                         {t.name, idx.name});
      if (!found) return fail(found.error());
      if (*found > 0) continue;
      auto r = exec(fmt::format("CREATE INDEX {} ON {}({})", quoted_name(idx.name), quoted_name(t.name),
                                quoted_name(idx.column)));
      if (!r) return r;
    }
    return {};
  }

 private:
  // The default argument is evaluated at the call, so the log shows the line in migrate that ran
  // the statement and not this helper.
  Result<void> exec(const std::string& sql, const std::source_location where = std::source_location::current()) {
    const auto start = Clock::now();
    try {
      db_.exec(sql);
      return {};
    } catch (const SQLite::Exception& e) {
      log_.failed(where, e.what(), Clock::now() - start, 0, sql);
      return fail(e.what());
    }
  }

  // The query must yield a row, as count(*) does even when nothing matches. Parameters are bound
  // from 1, and a failure logs the SQL with its question marks, not their values.
  Result<long long> count(const std::string& sql, const std::vector<std::string>& params,
                          const std::source_location where = std::source_location::current()) {
    const auto start = Clock::now();
    try {
      SQLite::Statement q(db_, sql);
      for (std::size_t i = 0; i < params.size(); ++i) q.bind(static_cast<int>(i + 1), params[i]);
      q.executeStep();
      return q.getColumn(0).getInt64();
    } catch (const SQLite::Exception& e) {
      log_.failed(where, e.what(), Clock::now() - start, -1, sql);
      return fail(e.what());
    }
  }

  Result<std::vector<std::string>> column_names(const std::string& table,
                                                const std::source_location where = std::source_location::current()) {
    const std::string sql = "SELECT name FROM pragma_table_info(?)";
    const auto start = Clock::now();
    try {
      SQLite::Statement q(db_, sql);
      q.bind(1, table);
      std::vector<std::string> names;
      while (q.executeStep()) names.push_back(q.getColumn(0).getString());
      return names;
    } catch (const SQLite::Exception& e) {
      log_.failed(where, e.what(), Clock::now() - start, -1, sql);
      return fail(e.what());
    }
  }

  SQLite::Database& db_;
  StatementLog& log_;
};

}  // namespace

Result<std::unique_ptr<SQLite::Database>> InitDB(const std::string& path) {
  StatementLog log;
  std::unique_ptr<SQLite::Database> db;
  try {
    // The directory is not created: a store in a missing directory is a set-up fault.
    db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX,
                                            5000);
  } catch (const SQLite::Exception& e) {
    log.store_error(std::source_location::current(), fmt::format("failed to initialize database, got error {}", e.what()));
    return fail(e.what());
  }
  // Opening does not read the file's content, so a file that is no database gets this far and
  // fails at the first query of migrate. The migrator refers to the database object itself, which
  // stays where it is when the pointer is returned.
  Migrator migrator(*db, log);
  for (const auto* table : {&models::PingLatency::table(), &models::VersionTag::table()}) {
    // The first failure ends the start, and leaving the function closes the database through its
    // unique_ptr.
    if (auto r = migrator.migrate(*table); !r) return fail(r.error());
  }
  return db;
}

}  // namespace qarn::store
