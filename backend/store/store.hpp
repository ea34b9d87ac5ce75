#pragma once
// The lab's store: one SQLite file whose schema is created and migrated at start.
#include <memory>
#include <string>

#include "libs/errors/errors.hpp"

namespace SQLite {
class Database;
}

namespace qarn::store {

// Opens (creating it when missing) and migrates the SQLite store at path; its directory must
// exist. Failing statements are written to the statement log on standard error.
Result<std::unique_ptr<SQLite::Database>> InitDB(const std::string& path);

}  // namespace qarn::store
