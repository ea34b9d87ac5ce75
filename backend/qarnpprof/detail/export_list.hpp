#pragma once
// The platform's export list of profiling endpoints, as it publishes it.
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "libs/errors/errors.hpp"
#include "libs/json/fields.hpp"

namespace qarn::qarnpprof::detail {

struct SockItem {
  std::string SockName;  // shown
  std::string SockUrl;   // a profile kind's address is SockUrl + "/" + kind
};

struct PprofExport {
  std::map<std::string, std::vector<SockItem>> AppSocks;  // by application id
  std::vector<SockItem> SysSocks;                          // the platform's own services
  std::vector<SockItem> BaseOsSocks;                       // the base OS's services
};

constexpr auto record_fields(std::type_identity<SockItem>) {
  using R = SockItem;
  return json::record("SockItem", QARN_FIELD(SockName, "SockName"), QARN_FIELD(SockUrl, "SockUrl"));
}

// Read in this order, which decides the failure named when several fields are wrong.
constexpr auto record_fields(std::type_identity<PprofExport>) {
  using R = PprofExport;
  return json::record("PprofExport", QARN_FIELD(SysSocks, "SysSocks"), QARN_FIELD(BaseOsSocks, "BaseOsSocks"),
                      QARN_FIELD(AppSocks, "AppSocks"));
}

// Reads the first JSON value of body: keys matched without regard to case, others ignored,
// null leaving a field empty; a value of another type fails.
Result<PprofExport> decode_export(std::string_view body);

}  // namespace qarn::qarnpprof::detail
