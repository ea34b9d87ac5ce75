// Well named itself; the header it includes is not.
#include "scripts/testdata/names/misnamed.hpp"

namespace qarn::fixture {

int size_of(const disk_entry& entry) { return entry.size; }

}  // namespace qarn::fixture
