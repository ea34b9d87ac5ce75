#include "backend/api/api.hpp"

namespace qarn::api {

Result<void> RunServer(int port, const std::string& dbpath, const Settings& settings) {
  auto lab = Lab::open(dbpath, settings);
  if (!lab) return fail(lab.error());
  return (*lab)->serve(port);
}

}  // namespace qarn::api
