/*
 * Lists block devices by running lsblk and decoding the JSON it prints; Lslbk does the run and
 * hands the output to parse_block_devices, which works on any text.
 */
#include "backend/libs/lsblk/lsblk.hpp"
#include "backend/libs/lsblk/detail/parse.hpp"

#include "libs/exec/exec.hpp"
#include "libs/json/record.hpp"

namespace qarn::lsblk {
namespace {

// What lsblk prints: {"blockdevices": [...]}.
struct Listing {
  std::vector<BlockDevice> blockdevices;
};

constexpr auto record_fields(std::type_identity<Listing>) {
  using R = Listing;
  return json::record("", QARN_FIELD(blockdevices, "blockdevices"));
}

constexpr json::ReadStyle kStyle{.record_names = true};

}  // namespace

namespace detail {

Result<std::vector<BlockDevice>> parse_block_devices(std::string_view json) {
  auto parsed = json::parse_document(json);
  // Only syntax errors get the prefix here; decode errors pass through unchanged.
  if (!parsed) return fail("json: " + parsed.error().message());
  Listing listing;
  if (auto r = json::decode(*parsed, json, listing, kStyle); !r) return fail(r.error());
  // Moved explicitly: a member of a local isn't moved implicitly on return.
  return std::move(listing.blockdevices);
}

}  // namespace detail

Result<std::vector<BlockDevice>> Lslbk(const std::vector<std::string>& args) {
  exec::Command command{.argv = {"lsblk", "--json", "--bytes", "--output-all"}};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  auto done = exec::run(command);
  // A failed run discards its output, even a valid listing.
  if (!done.status) return fail(done.status.error());
  return detail::parse_block_devices(done.output);
}

}  // namespace qarn::lsblk
